#pragma once

// Glyph outlines of the engraving labels as plain data, and labels composed from them.
// The glyph set is filled once (by the application, from a font) and only read afterwards.

#include "geom/geos_context.hpp"
#include "geom/geos_ops.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::surfacic {

// The characters that have glyphs, in order.
inline constexpr std::string_view CHARSET = "0123456789._-";

// One outline per character in millimetres: baseline y = 0 (digits extend toward +y),
// pen origin at x = 0; one advance for every character (monospace font).
struct GlyphSet {
    std::map<char, std::vector<geom::PolygonRings>> glyphs;
    double advance = 0.0;  // pen advance per character (mm)
    double height = 0.0;   // requested height: that of the digit "8" (mm)
};

// Even-odd fill of closed contours (open rings): the symmetric difference of the valid
// polygons taken in order, so inner contours become holes; their union when that fails.
// Null when no contour makes a polygon.
geom::GeosGeom contours_to_shape(const std::vector<geom::Ring>& contours);

// The label as one planar geometry: the glyphs side by side at the set's advance, first pen
// position at x = 0. A character without a glyph leaves a blank of one advance. Null for an
// empty label, an empty set, or a label without any glyph. Safe from any thread.
geom::GeosGeom compose_label(std::string_view label, const GlyphSet* glyph_set);

}  // namespace morcela::surfacic
