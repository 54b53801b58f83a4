#include "geom/geos_ops.hpp"

namespace morcela::geom {

namespace {

GEOSContextHandle_t ctx() { return geos_context(); }

void collect_parts(const GEOSGeometry* g, std::vector<GeosGeom>& out) {
    if (!g || GEOSisEmpty_r(ctx(), g) == 1) return;
    const int type = GEOSGeomTypeId_r(ctx(), g);
    if (type == GEOS_POLYGON) {
        out.push_back(geos_checked(GEOSGeom_clone_r(ctx(), g), "clone polygon"));
        return;
    }
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
        const int n = GEOSGetNumGeometries_r(ctx(), g);
        for (int i = 0; i < n; ++i) collect_parts(GEOSGetGeometryN_r(ctx(), g, i), out);
    }
}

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
    ring << u0, v0, u1, v0, u1, v1, u0, v1;
    return make_polygon(ring);
}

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
    GeosGeom p(GEOSPointOnSurface_r(ctx(), g));
    if (!p || GEOSisEmpty_r(ctx(), p.get()) == 1) return std::nullopt;
    double x = 0.0, y = 0.0;
    if (!GEOSGeomGetX_r(ctx(), p.get(), &x) || !GEOSGeomGetY_r(ctx(), p.get(), &y)) return std::nullopt;
    return std::array<double, 2>{x, y};
}

}  // namespace morcela::geom
