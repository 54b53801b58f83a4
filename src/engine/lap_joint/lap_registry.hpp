#pragma once

// Verdicts of the lap faces of a Split, passed from the box that decides them to the box
// across the face, and the order in which boxes are queued so that a waited-for box has
// always started first.

#include "geom/geos_context.hpp"
#include "planning/cubes.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morcela::lap_joint {

inline constexpr double LAP_WAIT_TIMEOUT_S = 120.0;
inline constexpr double LAP_POLL_SLICE_S = 0.5;
inline constexpr double LAP_SLOW_WAIT_S = 0.05;

// What a face got: built (lip or groove) or not, why, and for a dug groove its region in
// the face's (u, v) frame (kept as rings so that any thread can rebuild it).
struct FaceVerdict {
    bool built = false;
    std::string reason;
    std::optional<std::vector<geom::PolygonRings>> region;

    // The region as a geometry of the calling thread; null when there is none.
    geom::GeosGeom region_geometry() const;
};

// Shared by every box task of one Split.
class LapRegistry {
public:
    // How many parts of box will give a verdict on each face. A face of a box announced so is
    // settled once all its parts have given theirs, combined (built when one part built it,
    // the grooves of all); otherwise the first verdict settles it.
    void expect_parts(const std::string& box, const planning::PerFace<int>& parts_per_face);
    void set_face(const std::string& box, planning::BoxFace face, bool built, const std::string& reason = "",
                  const GEOSGeometry* region = nullptr);
    void mark_cube_done(const std::string& box);
    void abort();
    // The verdict of (box, face) once there is one; else an unbuilt verdict as soon as the box
    // is finished, the Split is aborted or timeout_s has passed.
    FaceVerdict wait_face(const std::string& box, planning::BoxFace face, double timeout_s = LAP_WAIT_TIMEOUT_S);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<std::string, planning::BoxFace>, FaceVerdict> verdicts_;
    std::map<std::pair<std::string, planning::BoxFace>, int> given_;     // verdicts given so far
    std::map<std::pair<std::string, planning::BoxFace>, std::set<std::string>> reasons_;  // of several parts
    std::map<std::string, planning::PerFace<int>> expected_;             // per announced box
    std::set<std::string> done_;
    bool aborted_ = false;
};

// The boxes in dispatch order: every box after the boxes across its positive faces.
std::vector<planning::CubeSpec> dispatch_order(const std::vector<planning::CubeSpec>& cubes);

}  // namespace morcela::lap_joint
