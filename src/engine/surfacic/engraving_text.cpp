/*
 * Builds planar geometry for engraved labels in two independent steps. One fills a glyph's raw
 * contours by the even-odd rule, repairing or dropping bad rings first; the other shifts copies of
 * ready glyph polygons along x and merges them. The glyph set is only read, and both steps return
 * a null geometry when nothing with an interior remains.
 */
#include "surfacic/engraving_text.hpp"

#include "core/log.hpp"

#include <utility>

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.engraving_text"); }

GEOSContextHandle_t ctx() { return geom::geos_context(); }

// GEOS predicates return 2 on error, so comparing with exactly 0 and 1 also rejects a geometry
// whose check failed.
bool usable(const GEOSGeometry* g) {
    return g && GEOSisEmpty_r(ctx(), g) == 0 && GEOSisValid_r(ctx(), g) == 1;
}

}  // namespace

geom::GeosGeom contours_to_shape(const std::vector<geom::Ring>& contours) {
    std::vector<geom::GeosGeom> polygons;
    for (const auto& ring : contours) {
        if (ring.rows() < 3) continue;
        geom::GeosGeom poly;
        try {
            poly = geom::make_polygon(ring);
        } catch (const std::exception&) {
            continue;
        }
        if (GEOSisValid_r(ctx(), poly.get()) != 1) {
            // A zero-width buffer rebuilds an invalid ring as valid area, but may leave nothing,
            // hence the second check below.
            GEOSGeometry* fixed = GEOSBuffer_r(ctx(), poly.get(), 0.0, 8);
            if (!fixed) continue;
            poly.reset(fixed);
        }
        if (usable(poly.get())) polygons.push_back(std::move(poly));
    }
    if (polygons.empty()) return {};
    // Cloned because the union fallback still needs the first polygon.
    geom::GeosGeom shape = polygons.front().clone();
    bool failed = false;
    for (std::size_t i = 1; i < polygons.size() && !failed; ++i) {
        // A 10 x 10 square followed by a 4 x 4 one inside it leaves 100 - 16 = 84; a third inside
        // that hole is filled again.
        GEOSGeometry* next = GEOSSymDifference_r(ctx(), shape.get(), polygons[i].get());
        if (!next) failed = true;
        else shape.reset(next);
    }
    if (failed) {
        std::vector<GEOSGeometry*> parts;
        // The collection takes ownership of its members, so each wrapper must let go.
        for (auto& p : polygons) parts.push_back(p.release());
        geom::GeosGeom all(GEOSGeom_createCollection_r(ctx(), GEOS_GEOMETRYCOLLECTION, parts.data(),
                                                         static_cast<unsigned>(parts.size())));
        if (!all) return {};
        shape.reset(GEOSUnaryUnion_r(ctx(), all.get()));
    }
    if (!shape || GEOSisEmpty_r(ctx(), shape.get())) return {};
    return shape;
}

geom::GeosGeom compose_label(std::string_view label, const GlyphSet* glyph_set) {
    if (label.empty() || !glyph_set || glyph_set->glyphs.empty()) return {};
    std::vector<geom::PolygonRings> placed;
    double x = 0.0;
    for (char c : label) {
        const auto it = glyph_set->glyphs.find(c);
        if (it != glyph_set->glyphs.end()) {
            // Taken by value: the shift must not move the shared glyphs.
            for (auto p : it->second) {
                p.exterior.col(0).array() += x;
                for (auto& h : p.holes) h.col(0).array() += x;
                placed.push_back(std::move(p));
            }
        }
        // With an advance of 5, the third character starts at x = 10 even if the second has no
        // glyph.
        x += glyph_set->advance;
    }
    if (placed.empty()) return {};
    try {
        geom::GeosGeom all = geom::make_multipolygon(placed);
        if (!all) return {};
        geom::GeosGeom merged(GEOSUnaryUnion_r(ctx(), all.get()));
        if (!merged || GEOSisEmpty_r(ctx(), merged.get())) return {};
        // Starting from zero, a failed area call also yields null.
        double a = 0.0;
        GEOSArea_r(ctx(), merged.get(), &a);
        if (a <= 0.0) return {};
        return merged;
    } catch (const std::exception& e) {
        logger().debug("compose_label failed: ", e.what());
        return {};
    }
}

}  // namespace morcela::surfacic
