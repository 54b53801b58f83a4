#pragma once

// The colour table of a Colorize session: one colour per displayed face, its copy at the start,
// the displayed soup it is indexed by, the selection's engine faces mapped back to displayed
// faces, and the 16-filament guard over the table and the brush's colours.

#include "paint/paint_codec.hpp"
#include "smart_select/face_set.hpp"

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

class vtkPolyData;

namespace morcela::smart_select {
class SmartSelector;
}

namespace morcela::colorize_ui {

using Rgb8 = paint::Rgb8;

inline constexpr int MAX_SLOTS = 16;
inline constexpr Rgb8 NEUTRAL{180, 180, 180};
inline constexpr Rgb8 DEFAULT_RGB{255, 0, 0};
inline constexpr Rgb8 FIXED_PALETTE[8] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                          {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {0, 0, 0}};

// Each face's colour at its first vertex in the point array "RGB"; the neutral grey for every
// face when the array is missing or short.
std::vector<Rgb8> initial_colours(vtkPolyData* polydata, std::int64_t faces);

// Engine faces to displayed faces through the engine's pick map (identity without one).
std::vector<std::int64_t> engine_to_soup(const smart_select::SmartSelector& selector, const smart_select::FaceSet& ids);
// The same as a mask over the first `faces` displayed faces (1: the face's engine face is in ids).
std::vector<std::uint8_t> soup_mask(const smart_select::SmartSelector& selector, const smart_select::FaceSet& ids,
                                    std::size_t faces);

// Faces whose colour differs from the start; none when the tables differ in length.
std::vector<std::int64_t> changed_faces(const std::vector<Rgb8>& table, const std::vector<Rgb8>& start);

struct PaletteSlots {
    std::set<Rgb8> table;  // filaments of the paint table
    std::set<Rgb8> fresh;  // colours in use that are not filaments
};

// The table's filaments, and the new colours used by the brush's painting entries and by the
// changed faces.
PaletteSlots palette_slots(const std::optional<std::vector<Rgb8>>& table_palette, const std::set<Rgb8>& journal_colours,
                           const std::vector<Rgb8>& table, const std::vector<Rgb8>& start);
// The same with the colours of the changed faces worked out already (changed_colours).
PaletteSlots palette_slots(const std::optional<std::vector<Rgb8>>& table_palette, const std::set<Rgb8>& journal_colours,
                           const std::set<Rgb8>& table_colours);
// The distinct colours of the faces whose colour differs from the start.
std::set<Rgb8> changed_colours(const std::vector<Rgb8>& table, const std::vector<Rgb8>& start);

// A colour passes when it is a filament or already in use, or while slots remain.
bool slot_available(const PaletteSlots& result, const Rgb8& rgb);

// The overflow detail line: empty without colours, else a line break and the first eight.
QString overflow_detail(const std::vector<Rgb8>& fresh);

}  // namespace morcela::colorize_ui
