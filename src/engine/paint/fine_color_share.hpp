#pragma once

// Which faces show a colour in the fine paint: each table row's fine triangles are weighed by
// area, and a face follows the majority colour of its whole source row.

#include "paint/fine_render.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace morcela::paint {

// A row shows the colour when strictly more than this share of its fine area has it.
inline constexpr double FINE_COLOR_MIN_SHARE = 0.5;

// Per face: 1 when src_tri[f] >= 0 and its row shows the colour, else 0. None when no fine
// triangle has the colour, no face qualifies, or the render is not consistent. Fine
// triangles with a negative source are ignored.
std::optional<std::vector<std::uint8_t>> fine_color_face_mask(const FineRender& render, const Rgb8& colour,
                                                              const std::vector<std::int32_t>& src_tri);

}  // namespace morcela::paint
