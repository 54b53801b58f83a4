// The Optimize sweep on a large body with the processor rasteriser: the three axes' sweeps of
// one refresh (body arrays and face bounds built first, as a refresh after the first finds
// them), the one-time body arrays, and the joint zones of the winner at Split time.
#include "bench_mesh.hpp"
#include "optimizesplit/box_sweep.hpp"
#include "optimizesplit/split_zones.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace morcela;
using namespace morcela::optimizesplit;

namespace {

const geom::IndexedMesh& mesh_of(std::int64_t triangles) {
    static std::map<std::int64_t, geom::IndexedMesh> cache;
    auto it = cache.find(triangles);
    if (it == cache.end()) it = cache.emplace(triangles, bench::make_knot_mesh(triangles)).first;
    return it->second;
}

// Cut steps of a printer of 60 mm less a small protrusion: a few slabs and cells per axis.
SweepOptions options() {
    SweepOptions o;
    o.steps = {58, 58, 58};
    return o;
}

std::array<std::optional<Sweep>, 3> sweep_all(const BodyArrays& arrays, MaskRasterizer& raster, MaskCounters* counters) {
    std::array<std::optional<Sweep>, 3> out;
    for (int a = 0; a < 3; ++a)
        out[static_cast<std::size_t>(a)] =
            sweep_axis_boxes(arrays, raster, a, arrays.bounds()[static_cast<std::size_t>(2 * a)] - 1.0, options(), {}, counters);
    return out;
}

void BM_OptimizeSweepThreeAxes(benchmark::State& state) {
    const BodyArrays arrays = body_arrays_of(mesh_of(state.range(0)));
    for (int a = 0; a < 3; ++a) arrays.axis_tri_ranges(a);
    CpuMaskRasterizer raster;
    MaskCounters counters;
    std::size_t boxes = 0;
    for (auto _ : state) {
        const auto sweeps = sweep_all(arrays, raster, &counters);
        boxes = sweeps[0]->boxes.size() + sweeps[1]->boxes.size() + sweeps[2]->boxes.size();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["boxes"] = static_cast<double>(boxes);
    state.counters["masks"] = static_cast<double>(counters.slabs) / runs;
    state.counters["select_s"] = counters.select_s / runs;
    state.counters["render_s"] = counters.render_s / runs;
    state.counters["fill_s"] = counters.fill_s / runs;
}

void BM_OptimizeBodyArrays(benchmark::State& state) {
    const geom::IndexedMesh& mesh = mesh_of(state.range(0));
    for (auto _ : state) {
        const BodyArrays arrays = body_arrays_of(mesh);
        for (int a = 0; a < 3; ++a) benchmark::DoNotOptimize(arrays.axis_tri_ranges(a).first.data());
    }
}

void BM_OptimizeJointZones(benchmark::State& state) {
    const BodyArrays arrays = body_arrays_of(mesh_of(state.range(0)));
    CpuMaskRasterizer raster;
    auto sweeps = sweep_all(arrays, raster, nullptr);
    const int w = *pick_winner({&*sweeps[0], &*sweeps[1], &*sweeps[2]});
    std::size_t faces = 0;
    for (auto _ : state) {
        Sweep sweep = *sweeps[static_cast<std::size_t>(w)];
        sweep.zones = SplitZones{};
        compute_split_zones(arrays, sweep);
        faces = sweep.zones.tenon_zones.size();
    }
    state.counters["boxes_with_zones"] = static_cast<double>(faces);
}

}  // namespace

BENCHMARK(BM_OptimizeSweepThreeAxes)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OptimizeBodyArrays)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OptimizeJointZones)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
