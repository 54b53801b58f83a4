#pragma once

// Painted tables for the fine-render tests: the generated painted knot written as a
// Workzone's paint table, and helpers to compare renders.

#include "bench_mesh.hpp"
#include "paint/fine_render.hpp"
#include "paint/paint_table.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

namespace morcela::test {

inline std::filesystem::path write_knot_table(const std::filesystem::path& workzone, std::int64_t triangles,
                                              const std::function<void(bench::PaintedMesh&)>& edit = {}) {
    bench::PaintedMesh knot = bench::make_painted_knot(triangles);
    if (edit) edit(knot);
    return paint::write_paint_table(workzone, knot.mesh.V, knot.mesh.F, knot.paint, knot.base_rgb, knot.palette);
}

// The triangles of a render as sorted (row, points, colours) records: equal renders up to order.
using FineRecord = std::tuple<std::int32_t, std::vector<float>, std::vector<std::uint8_t>>;
inline std::vector<FineRecord> fine_records(const paint::FineRender& render) {
    std::vector<FineRecord> out;
    for (std::size_t t = 0; t < render.src_of_fine.size(); ++t)
        out.emplace_back(render.src_of_fine[t],
                         std::vector<float>(render.soup.points.begin() + 9 * t, render.soup.points.begin() + 9 * t + 9),
                         std::vector<std::uint8_t>(render.soup.rgb.begin() + 9 * t, render.soup.rgb.begin() + 9 * t + 9));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace morcela::test
