#pragma once

// A wavy painted sheet for the fine paint tests of the interface: its paint table in a
// Workzone and pieces of it written as working PLYs (dominant colours, three own points per
// face) with their provenance sidecars.

#include "controllers/paint_display.hpp"
#include "io/sidecar.hpp"
#include "io/working_ply.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::test {

struct PaintedSheet {
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i faces;
};

// Writes the table of a side x side sheet (2 side^2 faces) into zone and returns the sheet.
// paint_of: the paint string of a face, in place of the mixed default pattern, when it gives one.
inline PaintedSheet write_sheet_table(
    const std::filesystem::path& zone, int side,
    const std::function<std::optional<std::string>(Eigen::Index face, int i, int j)>& paint_of = {}) {
    PaintedSheet s;
    s.verts.resize((side + 1) * (side + 1), 3);
    for (int j = 0; j <= side; ++j)
        for (int i = 0; i <= side; ++i)
            s.verts.row(j * (side + 1) + i) << 2.0 * i, 2.0 * j, 4.0 * std::sin(0.3 * i) * std::cos(0.2 * j);
    s.faces.resize(2 * side * side, 3);
    for (int j = 0, f = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const int a = j * (side + 1) + i, b = a + 1, c = a + side + 1, d = c + 1;
            s.faces.row(f++) << a, b, d;
            s.faces.row(f++) << a, d, c;
        }
    static const char* const kPaint[] = {"800C43", "8", "", "3084C43", "C", "4"};
    std::vector<std::string> paint;
    std::vector<std::array<std::uint8_t, 3>> base;
    for (Eigen::Index f = 0; f < s.faces.rows(); ++f) {
        const auto own = paint_of ? paint_of(f, int(f / 2) % side, int(f / 2) / side) : std::nullopt;
        paint.emplace_back(own ? *own : kPaint[(f * 5 + f / 7) % 6]);
        base.push_back({220, 220, 220});
    }
    paint::write_paint_table(zone, s.verts, s.faces, paint, base, {{{200, 30, 30}}, {{30, 160, 60}}, {{40, 80, 210}}});
    return s;
}

// The sheet's faces rows, shifted by offset, as a working PLY with the sidecar src (none: no sidecar).
inline void write_sheet_piece(const PaintedSheet& s, const std::vector<std::int32_t>& rows,
                              const std::filesystem::path& ply, const std::optional<std::vector<std::int32_t>>& src,
                              double offset = 0.0) {
    paint::FineSoup shown;
    for (std::int32_t r : rows) {
        paint::Tri3 tri;
        for (int k = 0; k < 3; ++k) {
            const auto v = s.faces(r, k);
            tri[static_cast<std::size_t>(k)] = {s.verts(v, 0) + offset, s.verts(v, 1), s.verts(v, 2)};
        }
        shown.append_triangle(tri, {220, 220, 220});
    }
    std::filesystem::create_directories(ply.parent_path());
    io::write_ply_from_polydata(controllers::fine_soup_polydata(shown), ply);
    if (src) io::write_sidecar(ply, *src);
}

// The working body of the whole sheet with its identity sidecar.
inline std::filesystem::path write_sheet_body(const PaintedSheet& s, const std::filesystem::path& ply) {
    std::vector<std::int32_t> rows(static_cast<std::size_t>(s.faces.rows()));
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int32_t>(i);
    write_sheet_piece(s, rows, ply, rows);
    return ply;
}

}  // namespace morcela::test
