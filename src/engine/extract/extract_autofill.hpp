#pragma once

// How far each border loop of a selection leaves a plane, against its extent in that plane:
// the options panel pre-fills the Offset value from the worst loop. The automatic fill-mode
// suggestion built on it is switched off.

#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <vector>

namespace morcela::extract {

inline constexpr bool AUTOFILL_SUGGEST = false;
inline constexpr double RATIO_OFFSET_MIN = 0.5;
inline constexpr double RATIO_PATCH_MIN = 0.25;

struct LoopComplexity {
    double max_dev = 0.0;  // farthest point from the median plane
    double obb_L = 0.0, obb_W = 0.0, obb_H = 0.0;
    double width = 0.0;
    double h_w = 0.0, h_l = 0.0, depth_w = 0.0;
    double ratio = 0.0;
    double diameter = 0.0;
    std::size_t n_pts = 0;
    double area = 0.0;
};

struct BorderComplexity {
    double worst_ratio = 0.0;
    std::vector<LoopComplexity> loops;
};

// Every border loop of the selection mesh (coincident points merged), in the order of the
// boundary-loop detection.
BorderComplexity measure_border_complexity(const geom::IndexedMesh& sel_mesh);

// The largest distance between two loop points that are vertices of the loop's convex hull in
// the (u, v) plane; between any two points when there is no hull.
double _loop_diameter(const Eigen::MatrixX3d& loop_pts, const Eigen::Vector3d& ax_u, const Eigen::Vector3d& ax_v,
                      const Eigen::Vector3d& center);

}  // namespace morcela::extract
