#pragma once

// The guide line of a selection's border: each border loop resampled at a regular step,
// smoothed by a centred moving average that holds structural corners fixed, kept close to the
// raw border and laid back onto the body's surface. The mesh is never modified.

#include "smart_select/face_locator.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"
#include "smart_select/selection_loops.hpp"

#include <Eigen/Core>

#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace morcela::smart_select {

inline constexpr double STEP_MM = 1.0;
inline constexpr double WINDOW_FACTOR = 3.0;   // half window, in median edge lengths
inline constexpr double MAX_DEV_FACTOR = 1.5;  // drift bound, in median edge lengths
inline constexpr double CORNER_ANGLE_DEG = 60.0;
inline constexpr double CORNER_SPAN_MM = 3.0;
inline constexpr double CORNER_LOG_FLOOR_DEG = 20.0;

using Samples = std::vector<Eigen::Vector3d>;

struct CornerCandidate {
    int index;
    double angle_deg;
    Eigen::Vector3d before;  // position before smoothing
};

struct GuideLine {
    Samples points;  // closed, single-precision values
    std::vector<FaceId> cells;
    std::vector<int> anchors;
    std::vector<CornerCandidate> candidates;
};

// The body and its closest-point search.
struct BodySurface {
    const PointArray* points;
    const FaceArray* faces;
    FaceLocator locator;
    BodySurface(const PointArray& p, const FaceArray& f)
        : points(&p), faces(&f), locator(p, f) {}
};
// The closest point of the surface and its face.
std::pair<Eigen::Vector3d, FaceId> _project(const BodySurface& body, const Eigen::Vector3d& p);

// Positions of the loops whose closing link is not a single-face border edge of the selection,
// or whose ends are one vertex.
std::set<int> _open_loop_ids(const FaceArray& faces, const FaceSet& selection,
                             const std::vector<SelectionLoop>& loops);

// max(8, round(length / step)) samples at a regular arc step; none for a loop of no length.
std::optional<Samples> _resample_closed(const PointArray& loop, double step);

GuideLine _smooth_centered(const Samples& samples, const BodySurface& body, const PointArray& raw, double median_edge,
                           double step = STEP_MM);

// The guide lines of every closed loop of the selection; none when no loop could be smoothed.
std::optional<std::vector<Samples>> smooth_border_preview(const PointArray& points, const FaceArray& faces,
                                                          const FaceSet& selection,
                                                          std::optional<double> step_mm = std::nullopt,
                                                          const std::vector<SelectionLoop>* loops = nullptr,
                                                          const BodySurface* body = nullptr);

struct MedianPlane {
    Eigen::Vector3d centre, normal, axis_u, axis_v;
};
MedianPlane _plane_median_and_normal(const Eigen::MatrixX3d& pts);

}  // namespace morcela::smart_select
