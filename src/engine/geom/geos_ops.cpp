/*
 * Builds, combines and measures planar regions held as GEOS geometries, using the context that
 * ctx() fetches for each call. Null and empty operands are settled before the overlay calls, so
 * those see two non-empty regions. Polygons travel in two forms: GEOS geometries, and plain
 * coordinate rings, which make_multipolygon turns back into a geometry. For snapping,
 * float_grid_of supplies the steps that snap_to_grid then rounds to.
 */
#include "geom/geos_ops.hpp"

#include <algorithm>
#include <cmath>

namespace morcela::geom {

namespace {

GEOSContextHandle_t ctx() { return geos_context(); }

void collect_parts(const GEOSGeometry* g, std::vector<GeosGeom>& out) {
    if (!g || GEOSisEmpty_r(ctx(), g) == 1) return;
    const int type = GEOSGeomTypeId_r(ctx(), g);
    if (type == GEOS_POLYGON) {
        // Cloned because a part from GEOSGetGeometryN_r still belongs to its collection and would
        // dangle once that is freed.
        out.push_back(geos_checked(GEOSGeom_clone_r(ctx(), g), "clone polygon"));
        return;
    }
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
        const int n = GEOSGetNumGeometries_r(ctx(), g);
        for (int i = 0; i < n; ++i) collect_parts(GEOSGetGeometryN_r(ctx(), g, i), out);
    }
}

// Null gives null, while an empty geometry is cloned and so stays an empty geometry.
GeosGeom copy_of(const GEOSGeometry* g) {
    if (!g) return {};
    return geos_checked(GEOSGeom_clone_r(ctx(), g), "clone");
}

}  // namespace

GeosGeom make_multipolygon(const std::vector<PolygonRings>& polygons) {
    std::vector<GEOSGeometry*> parts;
    parts.reserve(polygons.size());
    for (const auto& p : polygons) {
        try {
            // Ownership leaves the smart pointer here because the collection call below takes over
            // raw pointers; the reserve above means push_back does not reallocate in between.
            parts.push_back(make_polygon(p.exterior, p.holes).release());
        } catch (const std::exception&) {
            // a degenerate polygon is skipped
        }
    }
    if (parts.empty()) return {};
    if (parts.size() == 1) return GeosGeom(parts.front());
    return geos_checked(
        GEOSGeom_createCollection_r(ctx(), GEOS_MULTIPOLYGON, parts.data(), static_cast<unsigned>(parts.size())),
        "multipolygon");
}

GeosGeom make_rectangle(double u0, double u1, double v0, double v1) {
    Ring ring(4, 2);
    // Eigen fills row by row, so each pair is one corner, counterclockwise when u0 < u1 and v0 <
    // v1.
    ring << u0, v0, u1, v0, u1, v1, u0, v1;
    return make_polygon(ring);
}

// GEOSisEmpty_r answers 2 on an error, which counts as not empty here.
bool is_empty(const GEOSGeometry* g) { return !g || GEOSisEmpty_r(ctx(), g) == 1; }

double area_of(const GEOSGeometry* g) { return is_empty(g) ? 0.0 : area(g); }

std::vector<GeosGeom> polygon_parts(const GEOSGeometry* g) {
    std::vector<GeosGeom> out;
    collect_parts(g, out);
    return out;
}

GeosGeom buffer(const GEOSGeometry* g, double distance, int quad_segs) {
    if (is_empty(g)) return copy_of(g);
    return geos_checked(GEOSBuffer_r(ctx(), g, distance, quad_segs), "buffer");
}

FloatGrid float_grid_of(const GEOSGeometry* extent) {
    if (is_empty(extent)) return {};
    double u0 = 0, u1 = 0, v0 = 0, v1 = 0;
    if (!GEOSGeom_getXMin_r(ctx(), extent, &u0) || !GEOSGeom_getXMax_r(ctx(), extent, &u1) ||
        !GEOSGeom_getYMin_r(ctx(), extent, &v0) || !GEOSGeom_getYMax_r(ctx(), extent, &v1))
        return {};
    // A float's spacing in [2^(e-1), 2^e) is 2^(e-24); multiples of it up to 2^e are floats.
    auto step = [](double lo, double hi) {
        const double m = std::max(std::abs(lo), std::abs(hi));
        // A zero, infinite or NaN magnitude gives step 0, which snap_to_grid takes as no grid.
        if (!(m > 0.0) || !std::isfinite(m)) return 0.0;
        int e = 0;
        // For m = 100, frexp gives 0.78125 * 2^7, so e = 7 and the step is 2^-17.
        std::frexp(m, &e);
        return std::ldexp(1.0, e - 24);
    };
    return {step(u0, u1), step(v0, v1)};
}

GeosGeom snap_to_grid(const GEOSGeometry* g, FloatGrid grid) {
    if (is_empty(g)) return {};
    // A step of 0 on either axis would make its reciprocal below infinite, so the region is
    // returned unsnapped.
    if (!(grid.u > 0.0) || !(grid.v > 0.0)) return copy_of(g);
    // Scaling by powers of two is exact: snap on the unit grid of the scaled plane.
    struct Scale {
        double u, v;
    };
    auto by = [](double* x, double* y, void* data) {
        const auto* s = static_cast<const Scale*>(data);
        *x *= s->u;
        *y *= s->v;
        // GEOS reads 0 from this callback as failure.
        return 1;
    };
    Scale down{1.0 / grid.u, 1.0 / grid.v};
    GeosGeom scaled = geos_checked(GEOSGeom_transformXY_r(ctx(), g, by, &down), "scale to grid");
    // GEOS takes a single grid size, while the u and v steps may differ; scaling each axis first
    // lets 1.0 serve both. With a step of 2^-17, 0.1 becomes 13107.2 and snaps to 13107.
    GeosGeom snapped = geos_checked(GEOSGeom_setPrecision_r(ctx(), scaled.get(), 1.0, 0), "snap to grid");
    // Built anew rather than scaled back: the snapped geometry keeps its unit grid, which
    // every later operation on it would round to.
    std::vector<PolygonRings> parts = polygon_rings(snapped.get());
    for (auto& part : parts) {
        part.exterior.col(0) *= grid.u;
        part.exterior.col(1) *= grid.v;
        for (auto& h : part.holes) {
            h.col(0) *= grid.u;
            h.col(1) *= grid.v;
        }
    }
    return make_multipolygon(parts);
}

GeosGeom intersection(const GEOSGeometry* a, const GEOSGeometry* b) {
    if (is_empty(a)) return copy_of(a);
    if (is_empty(b)) return copy_of(b);
    return geos_checked(GEOSIntersection_r(ctx(), a, b), "intersection");
}

GeosGeom difference(const GEOSGeometry* a, const GEOSGeometry* b) {
    if (is_empty(a) || is_empty(b)) return copy_of(a);
    return geos_checked(GEOSDifference_r(ctx(), a, b), "difference");
}

GeosGeom unite(const GEOSGeometry* a, const GEOSGeometry* b) {
    if (is_empty(a)) return copy_of(b);
    if (is_empty(b)) return copy_of(a);
    return geos_checked(GEOSUnion_r(ctx(), a, b), "union");
}

GeosGeom union_all(const std::vector<const GEOSGeometry*>& regions) {
    std::vector<GEOSGeometry*> parts;
    // Flattened to single polygons in a plain collection, since the regions may overlap, which a
    // valid multipolygon does not allow.
    for (const GEOSGeometry* r : regions)
        for (auto& p : polygon_parts(r)) parts.push_back(p.release());
    if (parts.empty()) return {};
    GeosGeom all = geos_checked(
        GEOSGeom_createCollection_r(ctx(), GEOS_GEOMETRYCOLLECTION, parts.data(), static_cast<unsigned>(parts.size())),
        "collection");
    return geos_checked(GEOSUnaryUnion_r(ctx(), all.get()), "union");
}

std::optional<std::array<double, 2>> representative_point(const GEOSGeometry* g) {
    if (is_empty(g)) return std::nullopt;
    // Not the centroid, which can fall outside a concave region. A failed call gives no point
    // here.
    GeosGeom p(GEOSPointOnSurface_r(ctx(), g));
    if (!p || GEOSisEmpty_r(ctx(), p.get()) == 1) return std::nullopt;
    double x = 0.0, y = 0.0;
    if (!GEOSGeomGetX_r(ctx(), p.get(), &x) || !GEOSGeomGetY_r(ctx(), p.get(), &y)) return std::nullopt;
    return std::array<double, 2>{x, y};
}

}  // namespace morcela::geom
