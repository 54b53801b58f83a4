// The pivot camera on a big mesh, in a shown 3D view (run under xvfb-run -a without a
// display): one depth-buffer pick, one whole press (pick and cross), the nearest-point
// fallback, one rotation step with its frame and one frame, each the median of several
// runs; the pick is measured again on a small mesh for comparison. Prints one JSON line.
//
//   pivot_bench [--triangles N] [--small N] [--runs N] [--width W] [--height H]

#include "bench_clock.hpp"
#include "bench_args.hpp"
#include "bench_mesh.hpp"
#include "geom/polydata.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <vtkCommand.h>
#include <vtkPolyData.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morcela;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    long long triangles = 5'000'000;
    long long small = 50'000;
    int runs = 15;
    int width = 1280, height = 800;
};

using bench::parse_count;

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
        const char* value = argv[++i];
        if (arg == "--triangles") o.triangles = parse_count(value, "--triangles", 100, 200'000'000);
        else if (arg == "--small") o.small = parse_count(value, "--small", 100, 200'000'000);
        else if (arg == "--runs") o.runs = int(parse_count(value, "--runs", 1, 1000));
        else if (arg == "--width") o.width = int(parse_count(value, "--width", 64, 8192));
        else if (arg == "--height") o.height = int(parse_count(value, "--height", 64, 8192));
        else throw std::invalid_argument("unknown option " + arg);
    }
    return o;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::median;

// Waits until the GPU has drawn everything asked so far (llvmpipe draws behind the calls).
void finish_gl(view::VtkView& v) {
    v.makeCurrent();
    v.context()->functions()->glFinish();
}

// Median time of step over runs, each run prepared (untimed) by before.
double time_median(int runs, const std::function<void()>& step, const std::function<void()>& before = {}) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        if (before) before();
        const auto start = Clock::now();
        step();
        times.push_back(ms_since(start));
    }
    return median(times);
}

// A pixel that shows the mesh, nearest to the centre on a coarse spiral of rings.
std::optional<std::array<int, 2>> pixel_on_model(vtkRenderer* renderer, int w, int h) {
    for (int r = 0; r < std::min(w, h) / 2; r += 4)
        for (int k = 0; k < 16; ++k) {
            const double a = k * 2 * M_PI / 16;
            const int x = w / 2 + int(r * std::cos(a)), y = h / 2 + int(r * std::sin(a));
            if (view::zbuffer_pick(renderer, x, y)) return std::array<int, 2>{x, y};
        }
    return std::nullopt;
}

vtkSmartPointer<vtkPolyData> knot(long long triangles) {
    return geom::to_polydata(bench::make_knot_mesh(triangles));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pivot_bench: %s\n", e.what());
        return 2;
    }
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

    auto start = Clock::now();
    auto mesh = knot(o.triangles);
    const double mesh_ms = ms_since(start);

    view::VtkView v;
    v.resize(o.width, o.height);
    view::Plotter plotter(&v);
    view::hook_plotter_user_mode(plotter);
    plotter.add_mesh(mesh, "body");
    plotter.set_background(0.16, 0.16, 0.16);
    plotter.reset_camera();
    v.show();
    QElapsedTimer waited;
    waited.start();
    while (!v.isValid() && waited.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!v.isValid()) {
        std::fprintf(stderr, "pivot_bench: the view never got an OpenGL context (no display? run under xvfb-run -a)\n");
        return 1;
    }
    plotter.show();
    vtkRenderer* renderer = plotter.renderer();
    vtkRenderWindowInteractor* interactor = plotter.interactor();
    const int w = renderer->GetSize()[0], h = renderer->GetSize()[1];

    start = Clock::now();
    plotter.render_now();
    finish_gl(v);
    const double first_frame_ms = ms_since(start);

    const auto on_model = pixel_on_model(renderer, w, h);
    const int bx = 2, by = 2;  // a corner: background
    if (!on_model || view::zbuffer_pick(renderer, bx, by)) {
        std::fprintf(stderr, "pivot_bench: the mesh is not where it should be on screen\n");
        return 1;
    }
    const int x = (*on_model)[0], y = (*on_model)[1];

    const double pick_ms = time_median(o.runs * 4, [&] { view::zbuffer_pick(renderer, x, y); });
    const double nearest_ms = time_median(o.runs, [&] { view::nearest_visible_point(renderer, bx, by); });
    const double press_ms = time_median(
        o.runs * 4,
        [&] {
            interactor->SetEventInformation(x, y, 0, 0);
            interactor->LeftButtonPressEvent();
        },
        [&] {
            interactor->SetEventInformation(x, y, 0, 0);
            interactor->LeftButtonReleaseEvent();
        });
    const bool pivot_found = view::current_pivot(interactor->GetInteractorStyle()).has_value();

    // Rotation: small moves of a held button, each with its frame.
    int step = 0;
    const double rotate_step_ms = time_median(o.runs, [&] {
        ++step;
        interactor->SetEventInformation(x + 4 * step, y + 2 * step, 0, 0);
        interactor->MouseMoveEvent();
        plotter.render_now();
        finish_gl(v);
    });
    interactor->SetEventInformation(x + 4 * step, y + 2 * step, 0, 0);
    interactor->LeftButtonReleaseEvent();

    const double frame_ms = time_median(o.runs, [&] {
        plotter.render_now();
        finish_gl(v);
    });

    // The same pick on a small mesh.
    auto small = knot(o.small);
    plotter.add_mesh(small, "body");
    plotter.reset_camera();
    plotter.render_now();
    finish_gl(v);
    const auto small_pixel = pixel_on_model(renderer, w, h);
    double pick_small_ms = -1;
    if (small_pixel)
        pick_small_ms = time_median(o.runs * 4, [&] { view::zbuffer_pick(renderer, (*small_pixel)[0], (*small_pixel)[1]); });
    QApplication::processEvents();

    std::printf(
        "{\"bench\": \"pivot\", \"triangles\": %lld, \"points\": %lld, \"window\": [%d, %d], \"runs\": %d, "
        "\"mesh_build_ms\": %.1f, \"first_frame_ms\": %.1f, \"pick_ms\": %.4f, \"press_ms\": %.4f, "
        "\"pivot_found\": %s, \"nearest_ms\": %.3f, \"rotate_step_ms\": %.2f, \"frame_ms\": %.2f, "
        "\"small_triangles\": %lld, \"pick_small_ms\": %.4f}\n",
        static_cast<long long>(mesh->GetNumberOfCells()), static_cast<long long>(mesh->GetNumberOfPoints()), w, h,
        o.runs, mesh_ms, first_frame_ms, pick_ms, press_ms, pivot_found ? "true" : "false", nearest_ms,
        rotate_step_ms, frame_ms, static_cast<long long>(small->GetNumberOfCells()), pick_small_ms);
    return 0;
}
