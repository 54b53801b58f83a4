#pragma once

// A glyph set for engraving tests, with no font: every digit a block frame 10 mm tall with
// one counter, "." and "_" small bars.

#include "surfacic/engraving_text.hpp"

#include "mesh_fixtures.hpp"

namespace morcela::test {

inline geom::Ring as_geom_ring(const Ring2& pts) {
    geom::Ring r(static_cast<Eigen::Index>(pts.size()), 2);
    for (std::size_t i = 0; i < pts.size(); ++i) r.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1];
    return r;
}

inline surfacic::GlyphSet block_digit_glyphs() {
    surfacic::GlyphSet g;
    g.height = 10.0;
    g.advance = 7.0;
    for (char c = '0'; c <= '9'; ++c)
        g.glyphs[c] = {geom::PolygonRings{as_geom_ring(rect_ring(0, 0, 6, 10)), {as_geom_ring(rect_ring(2, 2, 4, 8))}}};
    g.glyphs['.'] = {geom::PolygonRings{as_geom_ring(rect_ring(2, 0, 4, 2)), {}}};
    g.glyphs['_'] = {geom::PolygonRings{as_geom_ring(rect_ring(0, -2, 6, -1)), {}}};
    return g;
}

}  // namespace morcela::test
