/*
 * Turns a paint table into coloured triangles for display. build_fine_polydata asks the helper
 * program first and falls back to build_fine_in_process, which sends every row through
 * decode_table_rows; the store calls that same decoder with fewer rows to patch an older render.
 * Decoding handles one base colour at a time, and each group is appended to the soup after the
 * previous one. Points, colours and source rows are parallel arrays, so all three must grow
 * together.
 */
#include "paint/fine_render.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "paint/compute_color.hpp"
#include "paint/fine_exchange.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

namespace morcela::paint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.fine_render"); }

// Packs red, green and blue into one ordered number: (1, 2, 3) gives 65536 + 512 + 3 = 66051.
// Different colours give different keys, so a group holds exactly one base colour.
std::uint32_t colour_key(const Rgb8& c) {
    return static_cast<std::uint32_t>(c[0]) * 65536u + static_cast<std::uint32_t>(c[1]) * 256u + c[2];
}

}  // namespace

void FineSoup::append_triangle(const Tri3& tri, const Rgb8& colour) {
    for (const Point3& p : tri) {
        for (double x : p) points.push_back(static_cast<float>(x));
        rgb.insert(rgb.end(), colour.begin(), colour.end());
    }
}

// An extent of 300 with divisor 3000 gives 0.1. Zero makes decode_table_rows set no size target,
// and the test on rows comes first because minCoeff and maxCoeff need at least one vertex.
double fine_leaf_target(const PaintTable& table, int detail_divisor) {
    if (table.verts.rows() == 0 || detail_divisor <= 0) return 0.0;
    const Eigen::RowVector3d extent = table.verts.colwise().maxCoeff() - table.verts.colwise().minCoeff();
    const double e = extent.maxCoeff();
    return e > 0.0 ? e / static_cast<double>(detail_divisor) : 0.0;
}

// States count from 1: with three palette colours, state 1 takes entry 0, state 3 takes entry 2,
// and state 5 falls back to entry 0.
Rgb8 fine_leaf_colour(int state, const Rgb8& base, const std::vector<Rgb8>& palette) {
    if (state <= 0) return base;
    if (palette.empty()) return {128, 128, 128};
    const auto i = static_cast<std::size_t>(state - 1);
    return i < palette.size() ? palette[i] : palette[0];
}

FineRender decode_table_rows(const PaintTable& table, const std::vector<std::int64_t>& rows,
                             const std::vector<bool>& emit, double target_mm, const ProgressCallback& progress,
                             const CancelProbe& cancel) {
    std::map<std::uint32_t, std::vector<std::size_t>> groups;  // colour key -> positions in rows
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
    // groups holds positions in rows, not row numbers, because emit is indexed by position too.
    // The sort above puts each group's members in increasing row order; at throws on a row beyond
    // base_rgb.
    for (std::size_t i : order) groups[colour_key(table.base_rgb.at(static_cast<std::size_t>(rows[i])))].push_back(i);

    const auto colour_of = [&](int state) { return fine_leaf_colour(state, {128, 128, 128}, table.palette); };
    const double n = std::max<double>(1.0, static_cast<double>(rows.size()));
    FineRender out;
    std::size_t done = 0;
    for (const auto& [key, members] : groups) {
        std::vector<PaintedTriangle> tris;
        std::vector<bool> flags;
        tris.reserve(members.size());
        for (std::size_t m : members) {
            const auto row = static_cast<std::size_t>(rows[m]);
            const auto begin = table.paint_offsets[row];
            const auto end = table.paint_offsets[row + 1];
            PaintedTriangle t;
            for (int k = 0; k < 3; ++k) t.v[static_cast<std::size_t>(k)] = table.faces(static_cast<Eigen::Index>(row), k);
            // A view into the table's own bytes, with nothing copied: the table must outlive tris.
            t.paint = std::string_view(reinterpret_cast<const char*>(table.paint_bytes.data()) + begin,
                                       static_cast<std::size_t>(end - begin));
            tris.push_back(t);
            if (!emit.empty()) flags.push_back(emit[m]);
        }
        const Rgb8 base = table.base_rgb[static_cast<std::size_t>(rows[members.front()])];
        ConformingOptions options;
        options.progress = progress;
        // Each group gets a share of the progress by its row count: of 100 rows in groups of 30
        // and 70, the second starts at 0.3 and spans 0.7.
        options.prog_base = static_cast<double>(done) / n;
        options.prog_span = static_cast<double>(members.size()) / n;
        options.target_mm = target_mm > 0.0 ? std::optional<double>(target_mm) : std::nullopt;
        options.should_cancel = cancel;
        options.emit_flags = emit.empty() ? nullptr : &flags;
        const ConformingParts parts = conforming_leaf_parts(table.verts, tris, colour_of, base, options);
        // Parts land at known offsets: the soup is filled in parallel.
        std::vector<std::size_t> offset{out.src_of_fine.size()};
        // With 10 triangles already there and parts of 4, 0 and 3 leaves, offset becomes 10, 14,
        // 14, 17: part w owns offset[w] up to offset[w + 1], so no two workers write the same
        // triangle.
        for (const auto& part : parts.leaves) offset.push_back(offset.back() + part.size());
        if (parts.positions.size() != parts.leaves.size()) throw std::logic_error("fine render: parts differ");
        out.soup.points.resize(9 * offset.back());
        out.soup.rgb.resize(9 * offset.back());
        out.src_of_fine.resize(offset.back());
        const auto& group = members;  // a structured binding cannot be captured everywhere
        core::parallel_ranges(parts.leaves.size(), 1, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t w = begin; w < end; ++w) {
                const auto& leaves = parts.leaves[w];
                const auto& positions = parts.positions[w];
                if (positions.size() != leaves.size()) throw std::logic_error("fine render: leaf and row counts differ");
                for (std::size_t k = 0; k < leaves.size(); ++k) {
                    const std::size_t t = offset[w] + k;
                    for (std::size_t c = 0; c < 3; ++c) {
                        for (std::size_t x = 0; x < 3; ++x)
                            out.soup.points[9 * t + 3 * c + x] = static_cast<float>(leaves[k].pts[c][x]);
                        std::memcpy(&out.soup.rgb[9 * t + 3 * c], leaves[k].rgb.data(), 3);
                    }
                    // Two steps back to the table: positions[k] indexes the group, the group gives
                    // a position in rows, and rows gives the table row.
                    out.src_of_fine[t] = static_cast<std::int32_t>(rows[group[static_cast<std::size_t>(positions[k])]]);
                }
            }
        });
        done += members.size();
    }
    return out;
}

std::optional<FineRender> build_fine_in_process(const PaintTable& table, int detail_divisor,
                                                const ProgressCallback& progress, const CancelProbe& cancel) {
    if (table.rows() == 0 || table.verts.rows() == 0) return std::nullopt;
    std::vector<std::int64_t> rows(table.rows());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>(i);
    FineRender render = decode_table_rows(table, rows, {}, fine_leaf_target(table, detail_divisor), progress, cancel);
    if (render.src_of_fine.empty()) return std::nullopt;
    return render;
}

std::optional<FineRender> build_fine_polydata(const PaintTable& table, int detail_divisor,
                                              const ProgressCallback& progress, const CancelProbe& cancel) {
    if (table.rows() == 0 || table.verts.rows() == 0) return std::nullopt;
    if (const auto exe = compute_color_exe()) {
        // An empty answer from the helper is not fatal: control leaves the block and the table is
        // decoded here.
        if (auto render = fine_render_via_exe(*exe, table, fine_leaf_target(table, detail_divisor), progress, cancel))
            return render;
        logger().warning("compute_color gave no fine render: decoding in-process");
    } else {
        logger().warning("compute_color not found: decoding the fine render in-process");
    }
    return build_fine_in_process(table, detail_divisor, progress, cancel);
}

}  // namespace morcela::paint
