#pragma once

// The fine render of a paint table: every row decoded into its coloured leaf triangles, as a
// triangle soup with a colour per point and, per fine triangle, the table row it came from.
// Display only; the paint table stays the reference.

#include "core/fill_buffer.hpp"
#include "paint/paint_codec.hpp"
#include "paint/paint_table.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace morcela::paint {

inline constexpr int DETAIL_DIVISOR = 3000;

// A triangle soup: triangle k owns points 3k, 3k+1, 3k+2 (float x y z each) and their colours.
// resize leaves new elements unset: every writer fills what it sizes (no serial zeroing of
// buffers of a hundred megabytes that a parallel copy overwrites).
struct FineSoup {
    core::FillBuffer<float> points;         // 9 per triangle
    core::FillBuffer<std::uint8_t> rgb;     // 9 per triangle: one colour per point
    std::size_t triangles() const { return points.size() / 9; }
    bool consistent() const { return points.size() % 9 == 0 && rgb.size() == points.size(); }
    void append_triangle(const Tri3& tri, const Rgb8& colour);
};

struct FineRender {
    FineSoup soup;
    std::vector<std::int32_t> src_of_fine;  // the table row of each fine triangle
    bool consistent() const { return soup.consistent() && src_of_fine.size() == soup.triangles(); }
};

// Leaf size target: the largest extent of the table's vertices over the divisor; 0 (no cap)
// when either is not positive.
double fine_leaf_target(const PaintTable& table, int detail_divisor);

// Colour of a leaf state: base colour for 0 and below, palette row s-1, palette row 0 beyond
// the palette, grey (128, 128, 128) with an empty palette.
Rgb8 fine_leaf_colour(int state, const Rgb8& base, const std::vector<Rgb8>& palette);

// Decodes rows grouped by base colour (increasing colour key, rows in increasing order), the
// leaves conforming within each group. emit: rows to emit (empty: every row); rows not emitted
// only constrain their neighbours' leaves. Progress spans the whole call; throws Cancelled.
FineRender decode_table_rows(const PaintTable& table, const std::vector<std::int64_t>& rows,
                             const std::vector<bool>& emit, double target_mm, const ProgressCallback& progress = {},
                             const CancelProbe& cancel = {});

// The whole table's fine render: by the compute_color helper when present and answering well,
// else in-process (the same triangles). None for a table without rows or vertices, or without
// leaves. Throws Cancelled.
std::optional<FineRender> build_fine_polydata(const PaintTable& table, int detail_divisor = DETAIL_DIVISOR,
                                              const ProgressCallback& progress = {},
                                              const CancelProbe& cancel = {});

// The in-process path alone.
std::optional<FineRender> build_fine_in_process(const PaintTable& table, int detail_divisor = DETAIL_DIVISOR,
                                                const ProgressCallback& progress = {},
                                                const CancelProbe& cancel = {});

}  // namespace morcela::paint
