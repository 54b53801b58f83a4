// Whole-mesh toolkit operations on generated meshes of growing size.
#include "bench_mesh.hpp"
#include "geom/components.hpp"
#include "geom/kdtree.hpp"
#include "geom/polydata.hpp"

#include <benchmark/benchmark.h>

#include <map>

using namespace morcela;

namespace {

// Generates a mesh the first time a size is asked for and keeps it until the program ends, so
// generation stays outside the timed loops. References into a std::map stay valid when other sizes
// are added.
const geom::IndexedMesh& mesh_of(std::int64_t triangles) {
    static std::map<std::int64_t, geom::IndexedMesh> cache;
    auto it = cache.find(triangles);
    if (it == cache.end()) it = cache.emplace(triangles, bench::make_knot_mesh(triangles)).first;
    return it->second;
}

void BM_KdTreeBuild(benchmark::State& state) {
    const auto& mesh = mesh_of(state.range(0));
    for (auto _ : state) {
        // The tree is local to the loop body, so its destruction is timed along with its
        // construction.
        geom::KdTree tree(mesh.V);
        benchmark::DoNotOptimize(tree.size());
    }
    state.SetItemsProcessed(state.iterations() * mesh.V.rows());
}

void BM_KdTreeNearest(benchmark::State& state) {
    const auto& mesh = mesh_of(state.range(0));
    // Built once before the loop, which leaves the queries alone in the timing.
    geom::KdTree tree(mesh.V);
    Eigen::Index i = 0;
    for (auto _ : state) {
        // Queries walk the vertices in order and start over at the end. The offset moves each one
        // about 0.37 mm away from its vertex, so it doesn't start at distance zero.
        const Eigen::Vector3d q = mesh.V.row(i++ % mesh.V.rows()).transpose() + Eigen::Vector3d(0.1, 0.2, 0.3);
        benchmark::DoNotOptimize(tree.nearest(q));
    }
}

void BM_EdgeComponents(benchmark::State& state) {
    const auto& mesh = mesh_of(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(geom::connected_components(mesh.F, mesh.V.rows(), geom::FaceLink::Edge).count);
    state.SetItemsProcessed(state.iterations() * mesh.F.rows());
}

void BM_PolydataRoundTrip(benchmark::State& state) {
    const auto& mesh = mesh_of(state.range(0));
    for (auto _ : state) {
        auto pd = geom::to_polydata(mesh);
        // Using the row count of the mesh read back keeps the compiler from dropping the
        // conversion as unused.
        benchmark::DoNotOptimize(geom::from_polydata(pd).F.rows());
    }
    state.SetItemsProcessed(state.iterations() * mesh.F.rows());
}

}  // namespace

BENCHMARK(BM_KdTreeBuild)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KdTreeNearest)->Arg(1'000'000);
BENCHMARK(BM_EdgeComponents)->Arg(100'000)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolydataRoundTrip)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
