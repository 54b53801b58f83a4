// One box of a Split on generated models: clip, caps and weld, with the peak memory.
//   bench_box_caps --benchmark_filter=BoxCaps/1000000
#include "bench_mesh.hpp"
#include "geom/polydata.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"

#include <benchmark/benchmark.h>

#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <sys/resource.h>

#include <map>

using namespace morcela;

namespace {

// The model as the engine receives it from a reader: float points.
vtkSmartPointer<vtkPolyData> model_of(std::int64_t triangles) {
    static std::map<std::int64_t, vtkSmartPointer<vtkPolyData>> cache;
    auto it = cache.find(triangles);
    if (it != cache.end()) return it->second;
    auto pd = geom::to_polydata(bench::make_knot_mesh(triangles));
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToFloat();
    pts->DeepCopy(pd->GetPoints());
    pd->SetPoints(pts);
    return cache.emplace(triangles, pd).first->second;
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_BoxCaps(benchmark::State& state) {
    auto model = model_of(state.range(0));
    double b[6];
    model->GetBounds(b);
    // A box over one octant of the knot's bounds: about an eighth of the surface, cut on three faces.
    const surfacic::Xyz size{(b[1] - b[0]) / 2, (b[3] - b[2]) / 2, (b[5] - b[4]) / 2};
    const surfacic::Xyz center{b[0] + size[0] * 1.03, b[2] + size[1] * 0.97, b[4] + size[2] * 1.01};
    std::size_t faces = 0;
    for (auto _ : state) {
        auto clipped = surfacic::clip_by_box(model, center, size);
        auto parts = surfacic::separate_parts(clipped);
        faces = 0;
        for (auto& part : parts) {
            const auto caps = surfacic::build_all_caps(model, part, center, size);
            auto closed = surfacic::close_piece_with_caps(part, caps, center, size);
            faces += static_cast<std::size_t>(closed->GetNumberOfCells());
        }
        benchmark::DoNotOptimize(faces);
    }
    state.counters["piece_faces"] = static_cast<double>(faces);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_ClipOnly(benchmark::State& state) {
    auto model = model_of(state.range(0));
    double b[6];
    model->GetBounds(b);
    const surfacic::Xyz size{(b[1] - b[0]) / 2, (b[3] - b[2]) / 2, (b[5] - b[4]) / 2};
    const surfacic::Xyz center{b[0] + size[0] * 1.03, b[2] + size[1] * 0.97, b[4] + size[2] * 1.01};
    for (auto _ : state) benchmark::DoNotOptimize(surfacic::clip_by_box(model, center, size));
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

}  // namespace

BENCHMARK(BM_ClipOnly)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BoxCaps)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
