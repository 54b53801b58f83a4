// The cost of one brush dab on faces that earlier strokes painted over and over:
//   overlap_dab_bench [--faces N] [--benchmark_filter=...]
// BM_OverlappingDab/k: k strokes of 20 dabs laid over the same place of a knot of --faces faces
// (default 1,000,000), in two colours by turns (not timed), then strokes of 20 dabs more over
// it, each dab with its footprints, its record in the journal and the display triangles of the
// faces it changed. A journal that keeps every dab makes this grow with k; one that keeps what
// each face shows does not.
#include "bench_args.hpp"
#include "bench_mesh.hpp"
#include "colorize/stroke_journal.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

using namespace morcela;
using namespace morcela::colorize;

namespace {

std::int64_t g_faces = 1'000'000;

struct Body {
    geom::IndexedMesh mesh;
    std::optional<SoupView> soup;
    double radius = 1.0;
};

Body& body() {
    static Body b;
    if (b.soup) return b;
    b.mesh = bench::make_knot_mesh(g_faces);
    b.soup = build_soup_view(b.mesh.V, b.mesh.F.cast<std::int64_t>());
    // A brush of about eight faces across.
    b.radius = 4.0 * b.soup->max_edge.mean();
    return b;
}

ViewBasis facing(const SoupView& s, std::int64_t f) {
    const Eigen::Vector3d p0 = s.vertex(f, 0);
    const Eigen::Vector3d n = (s.vertex(f, 1) - p0).cross(s.vertex(f, 2) - p0).normalized();
    ViewBasis b;
    b.d = -n;
    const Eigen::Vector3d up = std::abs(n.z()) < 0.9 ? Eigen::Vector3d(0, 0, 1) : Eigen::Vector3d(1, 0, 0);
    b.ex = up.cross(b.d).normalized();
    b.ey = b.d.cross(b.ex);
    return b;
}

// One stroke of 20 dabs along consecutive faces from start, the changed faces' triangles made.
std::size_t stroke(const SoupView& s, StrokeJournal& j, std::int64_t start, double r, const Rgb& rgb) {
    std::optional<Eigen::Vector3d> prev;
    std::size_t points = 0;
    for (int d = 0; d < 20; ++d) {
        const std::int64_t f = (start + 2 * d) % s.n;
        const Eigen::Vector3d p = s.centroids.row(f).transpose();
        const FootprintMap fps = stroke_footprints(s, prev, p, facing(s, f), r, f);
        prev = p;
        for (std::int64_t changed : j.apply_footprints(fps, rgb))
            if (auto arrays = j.face_arrays(s, changed)) points += arrays->point_count();
    }
    return points;
}

void BM_OverlappingDab(benchmark::State& state) {
    Body& b = body();
    const SoupView& s = *b.soup;
    const std::int64_t place = s.n / 3;
    const Rgb colours[2] = {{200, 30, 30}, {30, 30, 200}};
    StrokeJournal j;
    for (std::int64_t k = 0; k < state.range(0); ++k) stroke(s, j, place + (k % 3), b.radius, colours[k % 2]);
    std::size_t points = 0, dabs = 0;
    std::int64_t k = state.range(0);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        points += stroke(s, j, place + (k % 3), b.radius, colours[k % 2]);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        dabs += 20;
        ++k;
    }
    state.counters["earlier_strokes"] = double(state.range(0));
    state.counters["journal_faces"] = double(j.face_count());
    state.counters["ms_per_dab"] = 1000.0 * seconds / double(std::max<std::size_t>(dabs, 1));
    state.counters["display_points_per_dab"] = double(points) / double(std::max<std::size_t>(dabs, 1));
}

}  // namespace

BENCHMARK(BM_OverlappingDab)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--faces") == 0) {
            try {
                if (i + 1 >= argc) throw std::invalid_argument("--faces wants a value");
                g_faces = bench::parse_count(argv[++i], "--faces", 1000, 50'000'000);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "overlap_dab_bench: %s\n", e.what());
                return 2;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
