// Pointing of the spline drawing on a body of 5 million faces, per mouse move: the pick on the
// skin (the pixel's ray to the body and the projection onto its skin, the path taken whenever
// the depth buffer does not give the body), the pass point or handle under the cursor (hover),
// and, once per drag, the intersection preview of an open curve's sheet; and, once per entry
// into spline mode, the skin built ahead on its thread: the time until it is ready and the
// GUI thread's longest stall meanwhile (its share of entering included: the world copy of
// the body and the start of the build).
//   bench_spline_pick [--benchmark_filter=...]
#include "bench_mesh.hpp"
#include "cut_by_plane/draw_session.hpp"
#include "cut_by_plane/skin_build.hpp"
#include "geom/polydata.hpp"
#include "spline/local_cut.hpp"
#include "ui/main_window_ops.hpp"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <vtkActor.h>
#include <vtkPolyDataMapper.h>

#include <vtkCamera.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>

#include <chrono>
#include <memory>

using namespace morcela;
using morcela::cut_by_plane::SplineDrawSession;

namespace {

struct Scene {
    vtkSmartPointer<vtkPolyData> body;
    std::unique_ptr<spline::Skin> skin;
    vtkSmartPointer<vtkRenderWindow> window;
    vtkSmartPointer<vtkRenderer> renderer;
    spline::Bounds bounds{};
    double skin_build_ms = 0.0;
    std::vector<std::pair<int, int>> pixels;  // pixels over the body
};

Scene& scene() {
    static Scene s = [] {
        Scene out;
        out.body = geom::to_polydata(bench::make_knot_mesh(5'000'000));
        out.body->GetBounds(out.bounds.data());
        const auto t0 = std::chrono::steady_clock::now();
        out.skin = std::make_unique<spline::Skin>(out.body);
        out.skin_build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // A window that is never drawn: only its size serves the coordinate conversions.
        out.window = vtkSmartPointer<vtkRenderWindow>::New();
        out.window->SetSize(1280, 800);
        out.renderer = vtkSmartPointer<vtkRenderer>::New();
        out.window->AddRenderer(out.renderer);
        out.renderer->ResetCamera(out.bounds.data());
        for (int y = 100; y < 700 && out.pixels.size() < 400; y += 7)
            for (int x = 100; x < 1180 && out.pixels.size() < 400; x += 11) {
                out.renderer->SetDisplayPoint(x, y, 0.0);
                out.renderer->DisplayToWorld();
                double a[4], b[4];
                out.renderer->GetWorldPoint(a);
                out.renderer->SetDisplayPoint(x, y, 1.0);
                out.renderer->DisplayToWorld();
                out.renderer->GetWorldPoint(b);
                if (out.skin->ray_hit(spline::Vec3(a[0] / a[3], a[1] / a[3], a[2] / a[3]),
                                      spline::Vec3(b[0] / b[3], b[1] / b[3], b[2] / b[3])))
                    out.pixels.emplace_back(x, y);
            }
        return out;
    }();
    return s;
}

void BM_PickOnSkin(benchmark::State& state) {
    Scene& s = scene();
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        const auto [x, y] = s.pixels[i++ % s.pixels.size()];
        const auto p = cut_by_plane::pick_on_skin(s.renderer, *s.skin, x, y, std::nullopt);
        hits += p ? 1 : 0;
        benchmark::DoNotOptimize(p);
    }
    state.counters["faces"] = double(s.body->GetNumberOfCells());
    state.counters["hit_ratio"] = double(hits) / double(std::max<std::size_t>(1, i));
    state.counters["skin_build_ms"] = s.skin_build_ms;
}
BENCHMARK(BM_PickOnSkin)->Unit(benchmark::kMillisecond);

void BM_HoverPick(benchmark::State& state) {
    Scene& s = scene();
    SplineDrawSession session(nullptr, s.bounds, {}, nullptr, false, nullptr);
    session.renderer = s.renderer;
    for (std::size_t k = 0; k < 12; ++k) {
        const auto [x, y] = s.pixels[k * s.pixels.size() / 12];
        if (const auto p = cut_by_plane::pick_on_skin(s.renderer, *s.skin, x, y, std::nullopt)) session.curve.append_point(*p);
    }
    session.state = SplineDrawSession::State::editing;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto [x, y] = s.pixels[i++ % s.pixels.size()];
        benchmark::DoNotOptimize(session._pick(x, y));
    }
}
BENCHMARK(BM_HoverPick)->Unit(benchmark::kMillisecond);

// Once per drag end: the outline the band cutter would follow, drawn as the preview.
void BM_IntersectionPreview(benchmark::State& state) {
    Scene& s = scene();
    static const Eigen::MatrixX3d P = spline::points_array(s.skin->triangles());
    static const spline::Triangles64 T = spline::triangles_array(s.skin->triangles());
    vtkCamera* camera = s.renderer->GetActiveCamera();
    const auto plane = spline::creation_plane_from_view(spline::Vec3(camera->GetPosition()), spline::Vec3(camera->GetFocalPoint()),
                                                        spline::Vec3(camera->GetViewUp()), s.bounds);
    spline::SplineCurve curve(false);
    const spline::Vec3 c = plane->origin;
    const double w = s.bounds[1] - s.bounds[0];
    for (int k = -2; k <= 2; ++k) curve.append_point(c + plane->u * (k * w / 5) + plane->v * ((k % 2) * w / 10));
    const auto sheet = spline::extend_open_curve(curve, *plane, s.bounds);
    std::size_t segments = 0;
    for (auto _ : state) segments = spline::band_contour(P, T, sheet->line, *plane).size();
    state.counters["segments"] = double(segments);
}
BENCHMARK(BM_IntersectionPreview)->Unit(benchmark::kMillisecond)->Iterations(5);

// Entering spline mode: the GUI thread takes the body's world copy and starts the skin build,
// then turns its event loop (a zero-interval timer stands for the window's work) until the
// skin is ready. enter_gui_ms: the entering steps; loop_stall_ms: the longest gap between two
// turns of the loop while the skin is built; gui_stall_ms: the longer of the two.
void BM_SkinBuildAhead(benchmark::State& state) {
    Scene& s = scene();
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(s.body);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    double stall_ms = 0.0, enter_ms = 0.0, loop_ms = 0.0, thread_ms = 0.0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto world = ui::MainWindowOps::_get_world_polydata(actor);
        cut_by_plane::SkinBuild build(world);
        build.start();
        auto last = Clock::now();
        enter_ms = std::chrono::duration<double, std::milli>(last - start).count();
        double longest = 0.0;
        QEventLoop loop;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            const auto now = Clock::now();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            if (build.ready()) loop.quit();
        });
        tick.start(0);
        loop.exec();
        build.wait();
        benchmark::DoNotOptimize(build.skin());
        loop_ms = longest;
        stall_ms = std::max(enter_ms, longest);
        thread_ms = build.build_ms();
    }
    state.counters["enter_gui_ms"] = enter_ms;
    state.counters["loop_stall_ms"] = loop_ms;
    state.counters["gui_stall_ms"] = stall_ms;
    state.counters["thread_ms"] = thread_ms;
}
BENCHMARK(BM_SkinBuildAhead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
