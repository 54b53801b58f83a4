#pragma once

// Region operations on GEOS geometries of this thread's context. A null or empty
// geometry stands for the empty region throughout.

#include "geom/geos_context.hpp"

#include <array>
#include <optional>
#include <vector>

namespace morcela::geom {

// One polygon per entry (a degenerate one is skipped); a multipolygon when there are
// several, null when none is left.
GeosGeom make_multipolygon(const std::vector<PolygonRings>& polygons);

// Axis-aligned rectangle [u0, u1] x [v0, v1].
GeosGeom make_rectangle(double u0, double u1, double v0, double v1);

// Null, or a geometry without points.
bool is_empty(const GEOSGeometry* g);
// Area of a region, 0 for the empty region.
double area_of(const GEOSGeometry* g);

// The polygons of a region (a polygon, the parts of a multipolygon, the polygons and
// multipolygons inside a collection), each as its own copy; lines and points dropped.
std::vector<GeosGeom> polygon_parts(const GEOSGeometry* g);

// Buffer with round joins and quad_segs segments per quarter circle. The empty region
// stays empty.
GeosGeom buffer(const GEOSGeometry* g, double distance, int quad_segs);
// Binary operations; an empty operand is handled without calling GEOS where the answer is known.
GeosGeom intersection(const GEOSGeometry* a, const GEOSGeometry* b);
GeosGeom difference(const GEOSGeometry* a, const GEOSGeometry* b);
GeosGeom unite(const GEOSGeometry* a, const GEOSGeometry* b);
// Union of every non-empty region; null when there is none.
GeosGeom union_all(const std::vector<const GEOSGeometry*>& regions);

// The steps of a grid on which every point of a region is a float: per axis, the float
// spacing at the largest coordinate magnitude of extent (a power of two; 0 for an empty extent).
struct FloatGrid {
    double u = 0.0, v = 0.0;
};
FloatGrid float_grid_of(const GEOSGeometry* extent);
// The region snap-rounded to the grid (GEOS keeps it valid: rings neither cross nor fold), so
// it stays sound once its points are stored as floats. Thin parts may collapse away; points
// beyond the grid's extent are not guaranteed to be floats. Null for an empty region.
GeosGeom snap_to_grid(const GEOSGeometry* g, FloatGrid grid);

// A point inside the region's area (GEOS point-on-surface); none for an empty region.
std::optional<std::array<double, 2>> representative_point(const GEOSGeometry* g);

}  // namespace morcela::geom
