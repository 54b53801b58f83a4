#pragma once

// Plane polylines and polygons of the cap geometry: rows of (x, y).

#include <Eigen/Core>

namespace morcela::extract {

using Polyline2 = Eigen::MatrixX2d;

// The first point, then every point farther than eps from the last one kept; the last point is
// not compared with the first.
Polyline2 _dedupe_consecutive(const Polyline2& poly, double eps = 1e-9);
// Unchanged below 2 points or when the last point lies within eps of the first; else the first
// point appended.
Polyline2 _ensure_closed_polyline(const Polyline2& poly, double eps = 1e-9);
// Even-odd crossing test; false below 3 points. A last point within 1e-12 of the first is
// dropped first. A point exactly on an edge may fall either way.
bool _point_in_poly_2d(const Eigen::Vector2d& pt, const Polyline2& poly);
// Signed shoelace area of the open polygon (positive counter-clockwise).
double _poly_area_2d(const Polyline2& poly);
// A simple ring with area in GEOS's sense (edges neither cross nor touch); false when the
// polygon is not, or when the test itself fails.
bool _polygon_2d_is_valid(const Polyline2& poly);

}  // namespace morcela::extract
