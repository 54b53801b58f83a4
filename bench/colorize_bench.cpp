// The Colorize brush and Save:
//  BM_BrushDab: one dab (footprints, journal append, display triangles of the faces it touched)
//    on a 5M-face body whose journal already holds 200 strokes;
//  BM_SavePainted / BM_WritePly: the Save of a 1M-face body painted with 200 strokes (new table,
//    backup, PLY, table, sidecar) and the PLY write alone; the Save case also times one PLY
//    write per run and reports the ratio (save_over_ply_write). Second argument 1: the stroke
//    faces were encoded after the strokes (as the brush does in the background, not timed),
//    0: the Save encodes them all.
//   colorize_bench [--faces N] [--keep DIR] [--benchmark_filter=...]
//  --faces: the body of the Save, PLY and payload cases (default 1,000,000; smaller while iterating).
//  --keep: the files are written in DIR and left there (the last Save's body, table and sidecar);
//    otherwise in a folder of this run's own, removed at the end.
#include "bench_args.hpp"
#include "bench_mesh.hpp"
#include "colorize/colorize_save.hpp"
#include "colorize/stroke_journal.hpp"
#include "colorize/stroke_strings.hpp"
#include "colorize/table_payload.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace morcela;
using namespace morcela::colorize;
namespace fs = std::filesystem;

namespace {

// Where the Save and PLY cases write: one folder per run, so that two runs never share it.
fs::path g_dir;

struct Body {
    geom::IndexedMesh mesh;
    std::optional<SoupView> soup;
    double radius = 1.0;
};

Body& body(std::int64_t faces) {
    static std::map<std::int64_t, Body> bodies;
    Body& b = bodies[faces];
    if (b.soup) return b;
    b.mesh = bench::make_knot_mesh(faces);
    b.soup = build_soup_view(b.mesh.V, b.mesh.F.cast<std::int64_t>());
    // A brush of about eight faces across.
    b.radius = 4.0 * b.soup->max_edge.mean();
    return b;
}

ViewBasis facing(const SoupView& s, std::int64_t f) {
    const Eigen::Vector3d p0 = s.vertex(f, 0);
    Eigen::Vector3d n = (s.vertex(f, 1) - p0).cross(s.vertex(f, 2) - p0).normalized();
    ViewBasis b;
    b.d = -n;
    const Eigen::Vector3d up = std::abs(n.z()) < 0.9 ? Eigen::Vector3d(0, 0, 1) : Eigen::Vector3d(1, 0, 0);
    b.ex = up.cross(b.d).normalized();
    b.ey = b.d.cross(b.ex);
    return b;
}

// One dab of a stroke along consecutive faces; the changed faces' display triangles built.
std::size_t dab(const SoupView& s, StrokeJournal& j, std::int64_t f, std::optional<Eigen::Vector3d>& prev, double r,
                const Rgb& rgb) {
    const Eigen::Vector3d p = s.centroids.row(f).transpose();
    const FootprintMap fps = stroke_footprints(s, prev, p, facing(s, f), r, f);
    prev = p;
    std::size_t pts = 0;
    for (std::int64_t changed : j.apply_footprints(fps, rgb))
        if (auto arr = j.face_arrays(s, changed)) pts += arr->point_count();
    return pts;
}

// 200 strokes of 20 dabs spread over the body, two colours.
void paint_strokes(const SoupView& s, StrokeJournal& j, double r, int strokes) {
    for (int k = 0; k < strokes; ++k) {
        std::optional<Eigen::Vector3d> prev;
        const std::int64_t start = (static_cast<std::int64_t>(k) * 7919 * 101) % s.n;
        for (int d = 0; d < 20; ++d)
            dab(s, j, (start + 6 * d) % s.n, prev, r, k % 2 ? Rgb{200, 30, 30} : Rgb{30, 30, 200});
    }
}

void BM_BrushDab(benchmark::State& state) {
    Body& b = body(state.range(0));
    const SoupView& s = *b.soup;
    StrokeJournal j;
    paint_strokes(s, j, b.radius, 200);
    std::optional<Eigen::Vector3d> prev;
    std::int64_t f = s.n / 3;
    std::size_t pts = 0, dabs = 0;
    for (auto _ : state) {
        pts += dab(s, j, f, prev, b.radius, Rgb{10, 200, 10});
        f = (f + 6) % s.n;
        if (++dabs % 20 == 0) prev.reset();
    }
    state.counters["journal_faces"] = double(j.face_count());
    state.counters["display_points_per_dab"] = double(pts) / double(std::max<std::size_t>(dabs, 1));
}

struct Painted {
    SaveRequest request;
    std::shared_ptr<const StrokeStrings> known;
    fs::path dir;
};

Painted& painted(std::int64_t faces) {
    static std::map<std::int64_t, Painted> all;
    Painted& p = all[faces];
    if (!p.dir.empty()) return p;
    Body& b = body(faces);
    StrokeJournal j;
    paint_strokes(*b.soup, j, b.radius, 200);
    p.dir = g_dir / ("faces_" + std::to_string(faces));
    fs::remove_all(p.dir);
    fs::create_directories(p.dir);
    p.request.pts = b.mesh.V;
    p.request.faces = b.mesh.F;
    p.request.face_rgb.assign(static_cast<std::size_t>(b.mesh.F.rows()), Rgb{128, 128, 128});
    p.request.face_rgb0 = p.request.face_rgb;
    // What the brush's background encodes leave after the strokes.
    auto strings = std::make_shared<StrokeStrings>();
    const SoupView& s = *b.soup;
    strings->encode(j.snapshot(), [&s](std::int64_t f) {
        return std::array<Eigen::Vector3d, 3>{s.vertex(f, 0), s.vertex(f, 1), s.vertex(f, 2)};
    });
    p.request.regions = j.get_regions();
    p.known = strings;
    p.request.project_dir = p.dir;
    return p;
}

void BM_SavePainted(benchmark::State& state) {
    Painted& p = painted(state.range(0));
    double save_s = 0.0, ply_s = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(p.dir);
        fs::create_directories(p.dir);
        // The PLY of the same body written once, in the same conditions, for the ratio.
        const auto ply_start = std::chrono::steady_clock::now();
        write_colorized_ply(p.request.pts, p.request.faces, p.request.face_rgb, p.dir / "plain.ply");
        ply_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - ply_start).count();
        fs::remove(p.dir / "plain.ply");
        const fs::path stl = p.dir / "body.stl";
        std::ofstream(stl) << "solid body\nendsolid body\n";
        p.request.source_path = stl;
        p.request.known = state.range(1) ? p.known : nullptr;
        state.ResumeTiming();
        const auto save_start = std::chrono::steady_clock::now();
        const SaveResult r = run_colorize_save(p.request);
        save_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - save_start).count();
        if (r.outcome != SaveOutcome::Saved) state.SkipWithError(save_message_text(r).c_str());
    }
    state.counters["stroke_faces"] = double(p.request.regions.size());
    // The target: the Save under three times the PLY write.
    state.counters["save_over_ply_write"] = ply_s > 0.0 ? save_s / ply_s : 0.0;
}

void BM_NewTablePayload(benchmark::State& state) {
    Painted& p = painted(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(build_new_table_payload(p.request.pts, p.request.faces, p.request.face_rgb,
                                                         p.request.regions));
}

void BM_WritePly(benchmark::State& state) {
    Painted& p = painted(state.range(0));
    for (auto _ : state) write_colorized_ply(p.request.pts, p.request.faces, p.request.face_rgb, p.dir / "plain.ply");
}

}  // namespace

BENCHMARK(BM_BrushDab)->Arg(5'000'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // --faces N is taken out before the benchmark library reads the rest.
    std::int64_t faces = 1'000'000;
    std::optional<fs::path> keep;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--faces") == 0) {
            try {
                if (i + 1 >= argc) throw std::invalid_argument("--faces wants a value");
                faces = bench::parse_count(argv[++i], "--faces", 1000, 50'000'000);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "colorize_bench: %s\n", e.what());
                return 2;
            }
            continue;
        }
        if (std::strcmp(argv[i], "--keep") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "colorize_bench: --keep wants a folder\n");
                return 2;
            }
            keep = fs::path(argv[++i]);
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::RegisterBenchmark("BM_SavePainted", BM_SavePainted)
        ->Args({faces, 1})
        ->Args({faces, 0})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_NewTablePayload", BM_NewTablePayload)
        ->Arg(faces)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_WritePly", BM_WritePly)->Arg(faces)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    g_dir = keep ? *keep : fs::temp_directory_path() / ("morcela_colorize_bench_" + std::to_string(::getpid()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!keep) {
        std::error_code ec;
        fs::remove_all(g_dir, ec);
    }
    return 0;
}
