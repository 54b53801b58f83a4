#pragma once

// The engraving glyph set, built from the program's monospace font through Qt's font outlines.

#include "core/general_parameters.hpp"
#include "surfacic/engraving_text.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace morcela::workers {

// Pixel size at which outlines are taken before scaling to millimetres.
inline constexpr int GLYPH_REF_PIXELS = 1000;

// The bundled font file (resources/fonts/FiraMono-Bold.ttf).
std::filesystem::path engraving_font_path();

// One outline per character of CHARSET, the digit "8" height_mm tall. Nullopt for a height of
// 0 or less, without a GUI application, or when no glyph could be built. GUI thread only.
// font_file overrides the bundled font; a missing file falls back to Qt's default font.
std::optional<surfacic::GlyphSet> build_glyph_set(double height_mm,
                                                  const std::optional<std::filesystem::path>& font_file = std::nullopt);

// The glyphs a Split engraves with under these settings (engraving_enabled, engraving_height_mm),
// for its request (surfacic::SplitRequest::glyphs); none when engraving is off or no glyph could
// be built (logged). GUI thread only.
std::shared_ptr<const surfacic::GlyphSet> split_glyph_set(const core::GeneralParameters& settings);

}  // namespace morcela::workers
