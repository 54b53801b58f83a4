// One sphere-brush dab on a body of 5 million faces whose selection already holds 50 strokes:
// the pick (closest engine face to the depth-buffer point), the faces wholly inside the sphere,
// the selection and stroke update, and the stroke overlay's mesh (what the view redraws).
//   bench_sphere_brush [--benchmark_filter=...]
#include "bench_mesh.hpp"
#include "geom/polydata.hpp"
#include "smart_select/brush_stroke.hpp"
#include "smart_select/smart_selector.hpp"

#include <benchmark/benchmark.h>

#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <map>
#include <memory>

using namespace morcela;
using namespace morcela::smart_select;

namespace {

struct Body {
    std::unique_ptr<SmartSelector> engine;
    std::vector<Eigen::Vector3d> path;  // surface points a brush passes over
};

Body& body(std::int64_t faces) {
    static std::map<std::int64_t, Body> bodies;
    Body& b = bodies[faces];
    if (b.engine) return b;
    const geom::IndexedMesh mesh = bench::make_knot_mesh(faces);
    b.engine = std::make_unique<SmartSelector>();
    b.engine->ingest_mesh(geom::to_polydata(mesh, geom::PointPrecision::Float));
    const auto& s = *b.engine;
    // Points along the tube, a stroke's dabs apart: centroids of faces in the tube's order.
    const Eigen::Index step = std::max<Eigen::Index>(1, s._faces.rows() / 20000);
    for (Eigen::Index f = 0; f < s._faces.rows(); f += step)
        b.path.push_back((s._pts.row(s._faces(f, 0)) + s._pts.row(s._faces(f, 1)) + s._pts.row(s._faces(f, 2))).transpose() / 3.0);
    return b;
}

// One dab as the brush makes it during a stroke.
void dab(SmartSelector& s, BrushStroke& stroke, vtkPoints* points, const Eigen::Vector3d& aimed, double radius) {
    const auto hit = pick_locator(s)->closest_point(s._pts, s._faces, aimed);
    const std::vector<FaceId> faces = sphere_faces(s, hit->point, radius);
    apply_dab(s, faces, false);
    stroke.record(faces, false);
    auto overlay = faces_polydata(points, s._faces, stroke.added());
    benchmark::DoNotOptimize(overlay->GetNumberOfCells());
}

void BM_SphereDab(benchmark::State& state) {
    Body& b = body(state.range(0));
    SmartSelector& s = *b.engine;
    const double radius = _SPHERE_RADIUS_DEFAULT;
    auto points = shared_engine_points(s);
    s._sel.clear();
    // Strokes of 30 dabs along the path, 50 of them applied before the timing; each aimed point
    // lies a little off the surface, as the depth-buffer point does under the overlays' offset.
    const auto aimed = [&](std::size_t stroke_no, int d) {
        Eigen::Vector3d p = b.path[(stroke_no * 97 + std::size_t(d)) % b.path.size()];
        p.array() += 0.05;
        return p;
    };
    for (std::size_t stroke_no = 0; stroke_no < 50; ++stroke_no) {
        BrushStroke stroke;
        for (int d = 0; d < 30; ++d) dab(s, stroke, points, aimed(stroke_no, d), radius);
    }
    std::size_t stroke_no = 50;
    BrushStroke stroke;
    int d = 0;
    for (auto _ : state) {
        dab(s, stroke, points, aimed(stroke_no, d), radius);
        if (++d == 30) {
            state.PauseTiming();
            stroke.clear();
            d = 0;
            ++stroke_no;
            state.ResumeTiming();
        }
    }
    state.counters["selected"] = double(s._sel.size());
}

}  // namespace

BENCHMARK(BM_SphereDab)->Arg(5'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
