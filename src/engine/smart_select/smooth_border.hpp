#pragma once

// The Smooth border option: the stair-stepped border of a selection replaced by its guide
// lines. Around each border loop a band of faces is removed on both sides and replaced by two
// strips zipped onto the loop's guide line; the selection follows the line. The engine's mesh
// is never modified: the result is a new indexed mesh with its selection, colours and
// provenance. A loop that cannot be rebuilt keeps its jagged border while the others are
// rebuilt. SmoothBorderCache keeps one result per selection engine, keyed on everything the
// result depends on.

#include "core/text_error.hpp"
#include "geom/indexed_mesh.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/smooth_border_band.hpp"
#include "smart_select/smooth_border_guide.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::smart_select {

class SmartSelector;

inline constexpr double MIN_LOOP_PERIM_MM = 12.0;

struct SmoothBorderResult {
    PointArray points;  // the input points at their own indices, then the guide points
    FaceArray faces;    // the kept faces in ascending input id, then the strips
    std::optional<std::vector<geom::Rgb>> colours;
    std::optional<std::vector<std::int32_t>> provenance;  // strips carry SRC_RESEWN
    FaceSet selection;
    std::shared_ptr<const FaceAdjacency> adjacency;  // only when asked for
};

// What a rebuild leaves for the display and the warnings.
struct SmoothBorderDebug {
    std::optional<core::LocalText> fail_reason;
    std::optional<std::string> partial_reason;
    struct JaggedLoop {
        int loop = 0;
        PointArray points;
        bool closed = true;
    };
    std::vector<JaggedLoop> jagged_loops;
    std::vector<FaceId> adjust_in, adjust_out;
    std::vector<FaceId> new_srcface;
    std::vector<FaceId> cut_faces;
    struct ReducedBorder {
        std::vector<Eigen::Vector3d> points;
        bool selection_side = true;
    };
    std::vector<ReducedBorder> reduced_borders;
    std::vector<Eigen::Vector3d> fail_points, anchor_points, corner_candidates;
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> zip_starts;
    std::vector<std::string> notes;
};

struct SmoothBorderOptions {
    const std::vector<geom::Rgb>* colours = nullptr;
    const std::vector<std::int32_t>* provenance = nullptr;
    const std::vector<FaceSet>* components = nullptr;  // none: one part
    std::function<void(const std::string&)> progress;
    SmoothBorderDebug* debug = nullptr;
    std::optional<double> step_mm;  // guide-line step, mm; STEP_MM when absent or not above 0
    bool need_adj = true;
    const std::vector<SelectionLoop>* loops = nullptr;
    const BodySurface* body = nullptr;
    const DefectNeighbours* defect = nullptr;
};

// None when every loop keeps its jagged border (the reason, if any, in the debug record).
std::optional<SmoothBorderResult> materialize_smooth_border(const PointArray& pts, const FaceArray& faces,
                                                            const FaceSet& selection,
                                                            const SmoothBorderOptions& options = {});

// One rebuild per selection engine and key. The key holds a fingerprint of the engine's mesh
// (recomputed only when the engine's mesh revision or identity changes), the selection, the
// effective step, the contents of the colour and provenance arrays and the number of expected
// parts. A failure is kept like a result. Results are shared, never copied.
class SmoothBorderCache {
public:
    std::shared_ptr<const SmoothBorderResult> get(SmartSelector& selector, const SmoothBorderOptions& options);
    // Reason of the kept failure; partial reason of the kept success.
    std::optional<core::LocalText> fail_reason() const;
    std::optional<std::string> partial_reason() const;
    // Rebuilds run so far (for tests and the benchmark).
    int rebuilds() const { return rebuilds_; }
    void clear() { entry_.reset(); }

private:
    struct Key {
        std::uint64_t mesh = 0, selection = 0, colours = 0, provenance = 0;
        std::size_t selected = 0;
        double step = 0;
        long parts = -1;
        bool operator==(const Key&) const = default;
    };
    struct Entry {
        Key key;
        std::shared_ptr<SmoothBorderResult> res;
        SmoothBorderDebug dbg;
    };
    std::optional<Entry> entry_;
    const void* mesh_owner_ = nullptr;
    std::uint64_t mesh_revision_ = 0, mesh_hash_ = 0;
    std::size_t mesh_faces_ = 0, mesh_points_ = 0;
    int rebuilds_ = 0;
};

// A 64-bit fingerprint of a byte range (not cryptographic).
std::uint64_t content_hash(const void* data, std::size_t bytes, std::uint64_t seed = 0);

}  // namespace morcela::smart_select
