#pragma once

// Brush strokes made real geometry: every brushed face is re-triangulated along its stroke
// borders (one colour per piece), the untouched neighbours are fan-split at the points forced
// onto their edges, and the shared edges are made to conform at single precision, so the new
// soup has no T-junction and no open edge where the old one had none.

#include "colorize/smooth_strings.hpp"
#include "colorize/stroke_journal.hpp"

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace morcela::colorize {

inline constexpr const char* TRIANGLE_OPTS = "pq";
inline constexpr double TARGET_EDGE_MM = 0.5;
inline constexpr double _EPS_UV = 1e-6;
inline constexpr double _CONFORM_T_TOL = 1e-7;

// A point on the border of the unit domain: its edge (0, 1, 2) and its parameter there.
struct DomEdgeT {
    int edge;
    double t;
};
// The one edge of a border point, corners excluded.
std::optional<DomEdgeT> _edge_of(const Uv& p);
// Every edge holding the point (a corner lies on two).
std::vector<DomEdgeT> _dom_edges_t(const Uv& p);

// Faces need not share point indices: common edges are found by coordinates. face_rgb is
// copied, never changed. Failures of one face's re-triangulation keep that face; other errors
// propagate.
SmoothResult materialize_strokes(const Eigen::MatrixX3d& spts, const Eigen::MatrixX3i& sfaces,
                                 const std::vector<Rgb>& face_rgb, const BrushRegions& brush_regions,
                                 double target_mm = TARGET_EDGE_MM, const std::function<void(double)>& progress_cb = {});

}  // namespace morcela::colorize
