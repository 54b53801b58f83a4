// One PreSplit plane move on a large body, without the frame: the section of the moved plane
// through the slab buckets and its line object for the view; the slab buckets' one-time
// build; a keyboard move of every plane of one axis; and a whole-body contour filter for
// comparison.
#include "bench_mesh.hpp"
#include "geom/polydata.hpp"
#include "planning/plane_sections.hpp"
#include "ui/body_sections.hpp"
#include "ui/presplit_planes.hpp"

#include <benchmark/benchmark.h>

#include <vtkCutter.h>
#include <vtkPlane.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cmath>
#include <map>

using namespace morcela;

namespace {

// The body is built on the first request for a triangle count and kept in the static map, so
// benchmarks asking for the same size share one mesh. The map owns it, and the raw pointer stays
// good because entries are not removed.
vtkPolyData* body_of(std::int64_t triangles) {
    static std::map<std::int64_t, vtkSmartPointer<vtkPolyData>> cache;
    auto it = cache.find(triangles);
    if (it == cache.end()) it = cache.emplace(triangles, geom::to_polydata(bench::make_knot_mesh(triangles), geom::PointPrecision::Float)).first;
    return it->second;
}

// X positions swept across the body, as a drag passes them.
double swept(vtkPolyData* body, std::int64_t i) {
    double b[6];
    body->GetBounds(b);
    // Runs through 97 evenly spaced positions from 5% to 95% of the width: i = 0 gives t = 0.05, i
    // = 48 gives 0.5, i = 96 gives 0.95, and i = 97 starts over.
    const double t = 0.05 + 0.9 * static_cast<double>(i % 97) / 96.0;
    return b[0] + t * (b[1] - b[0]);
}

// Times one section and the refill of one line object per iteration. The buckets of axis 0 are
// prepared before the loop, so their build stays out of the figure.
void BM_PlaneDragStep(benchmark::State& state) {
    vtkPolyData* body = body_of(state.range(0));
    const auto cache = ui::make_plane_section_cache(body);
    cache->sectioner->prepare(0);
    auto lines = vtkSmartPointer<vtkPolyData>::New();
    std::int64_t i = 0, points = 0;
    for (auto _ : state) {
        const planning::SectionLines section = cache->sectioner->cut(0, swept(body, i++));
        benchmark::DoNotOptimize(planning::section_stats(section).length);
        points += ui::fill_section(lines, section);
    }
    // i was raised once per iteration, so this is the mean number of section points per move.
    state.counters["points/move"] = benchmark::Counter(static_cast<double>(points) / static_cast<double>(i));
}

void BM_PlaneKeyMoveOfFourPlanes(benchmark::State& state) {
    vtkPolyData* body = body_of(state.range(0));
    const auto cache = ui::make_plane_section_cache(body);
    cache->sectioner->prepare(0);
    std::array<vtkSmartPointer<vtkPolyData>, 4> lines;
    for (auto& l : lines) l = vtkSmartPointer<vtkPolyData>::New();
    double b[6];
    body->GetBounds(b);
    const double step = (b[1] - b[0]) / 3.0;
    double shift = 0.0;
    for (auto _ : state) {
        shift += 5.0;
        for (int p = 0; p < 4; ++p) {
            // fmod keeps the planes a third of the width apart while they move 5 mm per iteration
            // and fall back after one spacing: with a step of 60, a shift of 65 gives an offset of
            // 5 again.
            const double x = b[0] - 1.0 + p * step + std::fmod(shift, step);
            const planning::SectionLines section = cache->sectioner->cut(0, x);
            benchmark::DoNotOptimize(planning::section_stats(section).count);
            ui::fill_section(lines[static_cast<std::size_t>(p)], section);
        }
    }
}

// A new cache in each iteration makes prepare(0) build the buckets again; a cache kept across
// iterations would have them after the first.
void BM_SlabBuildOneAxis(benchmark::State& state) {
    vtkPolyData* body = body_of(state.range(0));
    for (auto _ : state) {
        const auto cache = ui::make_plane_section_cache(body);
        cache->sectioner->prepare(0);
        benchmark::DoNotOptimize(cache->sectioner->triangle_count());
    }
}

// What entering the PreSplit pays once per body.
void BM_SlabBuildThreeAxes(benchmark::State& state) {
    vtkPolyData* body = body_of(state.range(0));
    for (auto _ : state) {
        const auto cache = ui::make_plane_section_cache(body);
        cache->sectioner->prepare_all();
        benchmark::DoNotOptimize(cache->sectioner->triangle_count());
    }
}

void BM_ContourFilterWholeBody(benchmark::State& state) {
    vtkPolyData* body = body_of(state.range(0));
    auto plane = vtkSmartPointer<vtkPlane>::New();
    plane->SetNormal(1, 0, 0);
    auto cutter = vtkSmartPointer<vtkCutter>::New();
    cutter->SetCutFunction(plane);
    cutter->SetInputData(body);
    std::int64_t i = 0;
    for (auto _ : state) {
        // Moving the origin marks the plane as modified, which makes Update cut again; with an
        // unchanged plane VTK would keep its earlier output. The positions follow the same
        // sequence as in the drag benchmark.
        plane->SetOrigin(swept(body, i++), 0, 0);
        cutter->Update();
        benchmark::DoNotOptimize(cutter->GetOutput()->GetNumberOfPoints());
    }
}

}  // namespace

BENCHMARK(BM_PlaneDragStep)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaneKeyMoveOfFourPlanes)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlabBuildOneAxis)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SlabBuildThreeAxes)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ContourFilterWholeBody)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
