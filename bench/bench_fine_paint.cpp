// Fine paint on a generated painted knot: the full render of the table, the incremental
// refresh after a table rewrite (table read back, or handed over as the Save does), and the
// derivation of the 27 pieces of a 3x3x3 grid.
// Run with MORCELA_COMPUTE_COLOR_EXE=0 to time the in-process decoder alone.
#include "bench_mesh.hpp"
#include "colorize/colorize_save.hpp"
#include "core/large_pages.hpp"
#include "paint/fine_render.hpp"
#include "paint/fine_cache.hpp"
#include "paint/fine_store.hpp"
#include "paint/file_digest.hpp"
#include "paint/paint_table.hpp"
#include "paint/piece_fine.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

const bench::PaintedMesh& knot_of(std::int64_t triangles) {
    static std::map<std::int64_t, bench::PaintedMesh> cache;
    auto it = cache.find(triangles);
    if (it == cache.end()) it = cache.emplace(triangles, bench::make_painted_knot(triangles)).first;
    return it->second;
}

const paint::PaintTable& table_of(std::int64_t triangles) {
    static std::map<std::int64_t, paint::PaintTable> cache;
    auto it = cache.find(triangles);
    if (it == cache.end()) {
        const auto& k = knot_of(triangles);
        const fs::path dir = fs::temp_directory_path() / ("morcela_bench_fine_table_" + std::to_string(triangles));
        fs::remove_all(dir);
        const fs::path path = paint::write_paint_table(dir, k.mesh.V, k.mesh.F, k.paint, k.base_rgb, k.palette);
        it = cache.emplace(triangles, paint::load_paint_table(path)).first;
        fs::remove_all(dir);
    }
    return it->second;
}

void BM_FullFineRender(benchmark::State& state) {
    const paint::PaintTable& table = table_of(state.range(0));
    std::size_t leaves = 0;
    for (auto _ : state) {
        const auto render = paint::build_fine_in_process(table);
        leaves = render ? render->src_of_fine.size() : 0;
        benchmark::DoNotOptimize(leaves);
    }
    state.counters["fine_triangles"] = static_cast<double>(leaves);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One Colorize-like rewrite of 200 rows, then the refresh (memory at once, disk cache in the
// background). Second argument: 0, the new table read back from its file; 1, handed over in
// memory with its file's digest read back after the write (timed); 2, handed over with the
// digest taken while the table is written, as the Save does. The table write itself is not
// timed; its mean is the counter table_write_ms (which holds the digest in case 2).
void BM_RefreshAfterRewrite(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const std::int64_t how = state.range(1);
    bench::PaintedMesh knot = knot_of(n);
    const fs::path dir = fs::temp_directory_path() / "morcela_bench_fine_refresh";
    fs::remove_all(dir);
    const fs::path table = paint::write_paint_table(dir, knot.mesh.V, knot.mesh.F, knot.paint, knot.base_rgb, knot.palette);
    paint::clear_fine_memory();
    paint::get_table_fine(table);
    std::vector<std::int64_t> changed;
    for (std::int64_t i = 0; i < 200; ++i) changed.push_back((i * 4999) % n);
    int round = 0;
    double cache_write_s = 0.0, ply_s = 0.0, refresh_s = 0.0, table_write_s = 0.0;
    auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    for (auto _ : state) {
        state.PauseTiming();
        // The knot's PLY soup written once, the yardstick of the Colorize Save.
        const auto ply_start = std::chrono::steady_clock::now();
        colorize::write_colorized_ply(knot.mesh.V, knot.mesh.F, knot.base_rgb, dir / "plain.ply");
        ply_s += since(ply_start);
        fs::remove(dir / "plain.ply");
        const auto waited = std::chrono::steady_clock::now();
        paint::wait_fine_cache_writes();  // the previous round's disk cache
        cache_write_s += since(waited);
        const std::string old_digest = paint::_file_digest(table);
        ++round;
        for (std::int64_t r : changed) knot.paint[static_cast<std::size_t>(r)] = round % 2 ? "C" : "3084C43";
        auto rewritten = std::make_shared<const paint::PaintTable>(
            paint::make_paint_table(knot.mesh.V, knot.mesh.F, knot.paint, knot.base_rgb, knot.palette));
        std::string digest;
        const auto write_start = std::chrono::steady_clock::now();
        paint::write_paint_table(dir, *rewritten, how == 2 ? &digest : nullptr);
        table_write_s += since(write_start);
        state.ResumeTiming();
        const auto refresh_start = std::chrono::steady_clock::now();
        std::optional<paint::WrittenTable> written;
        if (how == 1) digest = paint::_file_digest(table);
        if (how != 0) written = paint::WrittenTable{rewritten, digest};
        if (!paint::refresh_fine_after_table_rewrite(table, changed, old_digest, paint::DETAIL_DIVISOR, std::nullopt,
                                                     std::nullopt, written))
            state.SkipWithError("refresh failed");
        refresh_s += since(refresh_start);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["refresh_over_ply_write"] = ply_s > 0.0 ? refresh_s / ply_s : 0.0;
    state.counters["table_write_ms"] = 1000.0 * table_write_s / iterations;
    const auto waited = std::chrono::steady_clock::now();
    paint::wait_fine_cache_writes();
    cache_write_s += since(waited);
    state.counters["background_cache_write_ms"] = 1000.0 * cache_write_s / iterations;
    paint::clear_fine_memory();
    fs::remove_all(dir);
}

// The knot's triangles clipped to one box of a 3x3x3 grid: whole faces inside, cut faces
// (fans of the clipped polygons) along the box's planes, each face with its table row.
paint::PieceMesh clip_to_box(const paint::PaintTable& t, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi,
                             std::vector<std::int32_t>& src) {
    std::vector<Eigen::Vector3d> pts;
    std::vector<Eigen::Vector3i> faces;
    for (Eigen::Index f = 0; f < t.faces.rows(); ++f) {
        std::vector<Eigen::Vector3d> poly;
        for (int k = 0; k < 3; ++k) poly.push_back(t.verts.row(t.faces(f, k)).transpose());
        for (int axis = 0; axis < 3 && !poly.empty(); ++axis)
            for (int side = 0; side < 2 && !poly.empty(); ++side) {
                const double bound = side ? hi[axis] : lo[axis];
                auto inside = [&](const Eigen::Vector3d& p) { return side ? p[axis] <= bound : p[axis] >= bound; };
                std::vector<Eigen::Vector3d> out;
                for (std::size_t i = 0; i < poly.size(); ++i) {
                    const Eigen::Vector3d& a = poly[i];
                    const Eigen::Vector3d& b = poly[(i + 1) % poly.size()];
                    if (inside(a)) out.push_back(a);
                    if (inside(a) != inside(b)) out.push_back(a + (bound - a[axis]) / (b[axis] - a[axis]) * (b - a));
                }
                poly = std::move(out);
            }
        for (std::size_t i = 1; i + 1 < poly.size(); ++i) {
            const int base = static_cast<int>(pts.size());
            pts.push_back(poly[0]);
            pts.push_back(poly[i]);
            pts.push_back(poly[i + 1]);
            faces.emplace_back(base, base + 1, base + 2);
            src.push_back(static_cast<std::int32_t>(f));
        }
    }
    paint::PieceMesh piece;
    piece.points.resize(static_cast<Eigen::Index>(pts.size()), 3);
    piece.faces.resize(static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) piece.points.row(static_cast<Eigen::Index>(i)) = pts[i].transpose();
    for (std::size_t i = 0; i < faces.size(); ++i) piece.faces.row(static_cast<Eigen::Index>(i)) = faces[i].transpose();
    return piece;
}

void BM_DeriveGridPieces(benchmark::State& state) {
    const paint::PaintTable& table = table_of(state.range(0));
    const auto render = paint::build_fine_in_process(table);
    const Eigen::Vector3d lo = table.verts.colwise().minCoeff().transpose();
    const Eigen::Vector3d step = (table.verts.colwise().maxCoeff().transpose() - lo) / 3.0;
    std::vector<paint::PieceMesh> pieces;
    std::vector<std::vector<std::int32_t>> srcs;
    for (int i = 0; i < 27; ++i) {
        const Eigen::Vector3d a = lo + Eigen::Vector3d(i % 3, (i / 3) % 3, i / 9).cwiseProduct(step);
        srcs.emplace_back();
        pieces.push_back(clip_to_box(table, a, a + step, srcs.back()));
    }
    std::size_t triangles = 0;
    for (auto _ : state) {
        triangles = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (!paint::piece_matches_table(pieces[i], srcs[i], table)) state.SkipWithError("guard refused a piece");
            const auto soup = paint::build_piece_fine_polydata(pieces[i], srcs[i], *render, &table);
            triangles += soup ? soup->triangles() : 0;
        }
        benchmark::DoNotOptimize(triangles);
    }
    state.counters["piece_fine_triangles"] = static_cast<double>(triangles);
}

}  // namespace

BENCHMARK(BM_FullFineRender)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshAfterRewrite)
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_DeriveGridPieces)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's own processes run
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
