#pragma once

#include "geom/geos_context.hpp"
#include "surfacic/contour_set.hpp"

#include <Eigen/Core>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <optional>
#include <vector>

namespace morcela::surfacic {

// A cap is a flat triangle surface in one face plane: float points (u and v from the
// 2D vertex, fixed_val on the fixed axis), triangles that all face the outward normal,
// cell and point "Normals", no other array. Unused points may remain until the weld.

// One cap per outer region that produced triangles, in loop order. Outer regions are the
// loops not flagged as holes, and flagged loops nested at an even depth (an island inside
// a hole). With a single outer region every hole loop goes to it; otherwise each hole goes
// to the innermost outer region that holds it, and a hole in none is not used. Empty for a
// broken ContourSet or one without loops. GEOS errors propagate.
std::vector<vtkSmartPointer<vtkPolyData>> triangulate_contourset(const ContourSet& cs, const Xyz& outward_normal);

// Points the quality refinement of a cap may add: this many per outline point, at least the
// minimum.
inline constexpr long long CAP_STEINER_PER_POINT = 2;
inline constexpr long long CAP_MIN_STEINER_POINTS = 64;

// One region (exterior and hole rings, open or closed, any orientation) triangulated with
// Triangle "pqY" (added points bounded as above): the cap's boundary vertices are the ring points unchanged, except where
// an invalid region had to be repaired. Rings that cross only by a hair are ear-clipped
// over their own points instead, so the cap keeps every ring edge. An invalid region that falls apart is triangulated
// part by part into the same cap. Null when nothing could be triangulated, or when a hole
// has no interior point to carve from (the hole is never covered over).
vtkSmartPointer<vtkPolyData> triangulate_rings(const std::vector<Uv>& exterior, const std::vector<std::vector<Uv>>& holes,
                                               int u_idx, int v_idx, int fixed_idx, double fixed_val,
                                               const Xyz& outward_normal);

// Cap of a planar polygon (every part of a multipolygon or collection); null on failure.
vtkSmartPointer<vtkPolyData> vtk_cdt_cap(const GEOSGeometry* polygon, int u_idx, int v_idx, int fixed_idx,
                                         double fixed_val, const Xyz& outward_normal);

// How build_vtk_cap orients its triangles: each by its own corners (triangles of area
// <= 1e-10 mm² dropped), or all as given, counter-clockwise in (u, v), every one kept.
enum class CapWinding { per_triangle, as_given };

// Cap from 2D vertices and zero-based triangles, facing the outward normal.
// Null without points or triangles, with a non-finite coordinate or an index out of range.
vtkSmartPointer<vtkPolyData> build_vtk_cap(const Eigen::MatrixX2d& points_2d, const Eigen::MatrixX3i& triangles,
                                           int u_idx, int v_idx, int fixed_idx, double fixed_val,
                                           const Xyz& outward_normal, CapWinding winding = CapWinding::per_triangle);

// Even-odd test of a point against a ring given without its closing point.
// A point exactly on an edge may fall either way.
bool point_in_ring(const Uv& point, const std::vector<Uv>& ring);

// A point strictly inside the ring (GEOS point-on-surface, else the centroid of the
// largest triangle of the ring's own triangulation); none for a ring without area.
std::optional<Uv> hole_seed(const std::vector<Uv>& ring);

namespace detail {
// The triangulation fallback of hole_seed alone.
std::optional<Uv> hole_seed_by_triangulation(const std::vector<Uv>& ring);
}  // namespace detail

}  // namespace morcela::surfacic
