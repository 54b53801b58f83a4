#pragma once

// The cap regions of the older per-box engine: a piece's open boundary edges on each box face,
// at the piece's own coordinates (edges meeting on one 0.001 mm node cancel out), chained into
// polylines, closed along the face rectangle into loops and made planar regions with holes.
// Cap and piece are welded later by merging close points.

#include "geom/geos_context.hpp"
#include "surfacic/contour_set.hpp"

#include <vtkPolyData.h>

#include <array>
#include <string>
#include <vector>

namespace morcela::surfacic_legacy {

using surfacic::BoxFace;
using surfacic::PerFace;
using surfacic::Uv;
using surfacic::Xyz;

// Smallest loop, repaired loop and cap region kept (mm²).
inline constexpr double CAP_MIN_AREA = 1e-4;
// A boundary edge lies on a face plane when both ends are at most this far from it (mm).
inline constexpr double CAP_SEGMENT_PLANE_TOL = 0.001;
// A piece with three points this close to a face plane and no open edge there gets the whole face (mm).
inline constexpr double CAP_WHOLE_FACE_TOL = 0.05;
// Slack of the test whether a piece reaches a face, and reach of the end snapping (mm).
inline constexpr double CAP_REACH_MM = 0.5;
// Most steps of one loop trace.
inline constexpr int CAP_MAX_TRACE_STEPS = 1000;

// The cap region (Polygon or MultiPolygon, in the face's (u, v) frame) of every box face the
// piece reaches and closes; null where none. Never throws: a failing face has no cap, a piece
// that cannot be prepared has none at all.
PerFace<geom::GeosGeom> build_all_caps(vtkPolyData* piece, const Xyz& center, const Xyz& size,
                                       const std::string& label = "");

namespace detail {

// Rounded to 3 decimals (the node grid of the caps).
double round3(double x);

// The directed sides of a face rectangle, clockwise with u right and v up, as four corners
// (u_min, v_max), (u_max, v_max), (u_max, v_min), (u_min, v_min), rounded to 3 decimals.
std::array<Uv, 4> face_rectangle(double u_min, double u_max, double v_min, double v_max);

// A polyline's end node moved onto the nearest side of the rectangle (sides within
// CAP_REACH_MM first, in the order v_max, v_min, u_max, u_min), other coordinate clamped.
Uv snap_to_rect_edge(const Uv& p, const std::array<Uv, 4>& corners);

// Each rectangle side cut at the split points lying on it, as directed pieces from its
// first corner to its second, zero-length pieces dropped.
std::vector<std::pair<Uv, Uv>> split_rect_edges(const std::array<Uv, 4>& corners, const std::vector<Uv>& split_points);

// Loops (not repeated at the end) traced greedily: from the start of each polyline, follow
// an unused polyline starting at the current node, else the first unused rectangle piece;
// loops that do not close within CAP_MAX_TRACE_STEPS, or stall, are dropped. With in_loop,
// marks the open polylines that a kept loop took.
std::vector<std::vector<Uv>> trace_cap_loops(const std::vector<std::vector<Uv>>& polylines,
                                             const std::vector<std::pair<Uv, Uv>>& rect_pieces,
                                             std::vector<char>* in_loop = nullptr);

// A loop whose polygon is invalid replaced by its best valid single-node removal (largest
// area, above CAP_MIN_AREA); otherwise the loop itself.
std::vector<Uv> repair_loop(const std::vector<Uv>& loop);

// Loops made polygons (repaired when invalid), nested into exteriors with holes, as one
// polygon or a multipolygon whose parts may overlap where the model's sheets cross one
// another; null when nothing of at least CAP_MIN_AREA is left.
geom::GeosGeom regions_from_loops(const std::vector<std::vector<Uv>>& loops);

}  // namespace detail

}  // namespace morcela::surfacic_legacy
