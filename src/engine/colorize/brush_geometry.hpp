#pragma once

// Planar geometry of the brush in a face's (u, v) frame (corners (0,0), (1,0), (0,1)): the
// brush polygon, convex clipping, grid snapping, one dab painted over what a face shows and the
// triangulation of regions. Regions are immutable GEOS geometries shared between the stroke
// journal, its snapshots and the Save.

#include "geom/geos_context.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace morcela::colorize {

using Uv = std::array<double, 2>;
using UvTri = std::array<Uv, 3>;
using Rgb = std::array<std::uint8_t, 3>;
// One immutable region of a face; never modified once made.
using Region = std::shared_ptr<const geom::GeosGeom>;

inline constexpr int _CIRCLE_SEGS = 24;
inline constexpr double _AREA_EPS = 1e-10;
inline constexpr double SNAP_GRID = 1e-7;
inline constexpr UvTri _DOMAIN_UV{{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}};

Region make_region(geom::GeosGeom g);

// The whole unit triangle, one object for the whole run: a face wholly under a dab gets this
// very region, recognised by identity later.
const Region& _domain_poly();
bool is_domain(const Region& region);

// Convex counter-clockwise brush polygon circumscribed about the circle of radius r: a round
// dab of segs vertices when pp is absent, else a capsule from pp (previous centre, relative to
// the current one) of 2 (max(4, segs / 2) + 1) vertices.
std::vector<Uv> _capsule_poly(const std::optional<Uv>& pp, double r, int segs = _CIRCLE_SEGS);

// Sutherland-Hodgman clip by a convex counter-clockwise window; points on an edge are inside.
std::vector<Uv> _clip_convex(const std::vector<Uv>& subject, const std::vector<Uv>& window);

// The geometry on the 1e-7 grid (GEOS set-precision); a copy of it unchanged on any error.
geom::GeosGeom _snap(const GEOSGeometry* g);

// The polygons of a polygon, multipolygon or collection (recursively); nothing else.
std::vector<const GEOSGeometry*> _iter_polys(const GEOSGeometry* g);

// Triangles covering a region: the domain region gives _DOMAIN_UV; convex hole-free
// polygons are fanned, the others go through the contour triangulator (fan of the exterior
// ring when that fails). Polygons smaller than _AREA_EPS are skipped.
std::vector<UvTri> _triangulate_geom(const Region& region);
std::vector<UvTri> _triangulate_geom(const GEOSGeometry* g);
std::vector<UvTri> _triangulate_pslg(const GEOSGeometry* polygon);

// Edge colours of the triangles preview: light colours darkened, dark ones lightened.
std::vector<Rgb> _edge_tint(const std::vector<Rgb>& colors);

struct RegionPiece {
    Region geom;
    Rgb rgb{};
};

// One dab on a face that shows pieces (oldest first, disjoint up to the snapping grid): each
// piece less the footprint g (a piece g misses is kept as it is, one it covers goes), then g
// itself in rgb (none: the eraser, which only takes away). changed tells whether the face shows
// anything else now. Errors of the boolean operations are not caught.
std::vector<RegionPiece> _paint_over(const std::vector<RegionPiece>& pieces, const Region& g,
                                     const std::optional<Rgb>& rgb, bool& changed);

}  // namespace morcela::colorize
