// The Section view on a big body in the real window (run under xvfb-run -a): one drag frame
// (the plane moved by the gizmo, the clipping plane updated and the section line recut, then
// drawn), one orbit frame (the camera turned: clipping on the graphics card, no recut) and one
// still frame, each the median of several runs, and whether each kind recut the line. Prints
// one JSON line.
//
//   section_view_bench [--triangles N] [--runs N] [--width W] [--height H] [--coloured]

#include "bench_args.hpp"
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "controllers/mesh_loader.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "geom/polydata.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/section_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <vtkCamera.h>
#include <vtkCutter.h>
#include <vtkMatrix4x4.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    long long triangles = 5'000'000;
    int runs = 15;
    int width = 1400, height = 900;
    bool coloured = false;
};

using bench::parse_count;

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--coloured") {
            o.coloured = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
        const char* value = argv[++i];
        if (arg == "--triangles") o.triangles = parse_count(value, "--triangles", 100, 200'000'000);
        else if (arg == "--runs") o.runs = int(parse_count(value, "--runs", 1, 1000));
        else if (arg == "--width") o.width = int(parse_count(value, "--width", 64, 8192));
        else if (arg == "--height") o.height = int(parse_count(value, "--height", 64, 8192));
        else throw std::invalid_argument("unknown option " + arg);
    }
    return o;
}

using bench::median;

struct Timing {
    double median_ms = 0, worst_ms = 0;
    bool recut = false;  // the line's cutter ran again during these frames
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "section_view_bench: %s\n", e.what());
        return 2;
    }
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

    const auto start_build = Clock::now();
    vtkSmartPointer<vtkPolyData> body = geom::to_polydata(bench::make_knot_mesh(o.triangles));
    if (o.coloured) {
        // A painted look: one stripe of another colour across the body.
        auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
        rgb->SetName(geom::kRgbArray);
        rgb->SetNumberOfComponents(3);
        rgb->SetNumberOfTuples(body->GetNumberOfPoints());
        double b[6];
        body->GetBounds(b);
        for (vtkIdType i = 0; i < body->GetNumberOfPoints(); ++i) {
            const double x = body->GetPoint(i)[0];
            const bool stripe = x > (b[0] + b[1]) / 2 && x < (b[0] + 3 * b[1]) / 4;
            const unsigned char c[3] = {static_cast<unsigned char>(stripe ? 30 : 200), 120,
                                        static_cast<unsigned char>(stripe ? 220 : 40)};
            rgb->SetTypedTuple(i, c);
        }
        body->GetPointData()->AddArray(rgb);
    }
    const double build_s = bench::seconds_since(start_build);

    ui::MainWindow win;
    win.resize(o.width, o.height);
    win.show();
    QElapsedTimer waited;
    waited.start();
    while ((!win.vtk_widget || !win.vtk_widget->isValid()) && waited.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!win.vtk_widget || !win.vtk_widget->isValid() || !win.plt) {
        std::fprintf(stderr, "section_view_bench: the view never got an OpenGL context (run under xvfb-run -a)\n");
        return 1;
    }
    const fs::path fake = fs::temp_directory_path() / (o.coloured ? "section_bench.ply" : "section_bench.stl");
    controllers::show_body(win, fake, io::BodyRead{body, false, std::nullopt, {}, {}});
    win.set_current_stl_path(fake);
    if (win.mode_manager->current_mode() != ui::modes::AppMode::PREPARE)
        win.mode_manager->request(ui::modes::AppMode::PREPARE);
    QApplication::processEvents();
    win.plt->render_now();

    const auto start_open = Clock::now();
    ui::set_active(win, true);
    ui::SectionView* view = ui::section_view(win);
    if (!view || !win.mesh) {
        std::fprintf(stderr, "section_view_bench: the Section did not open\n");
        return 1;
    }
    const auto finish_gl = [&] {
        win.vtk_widget->makeCurrent();
        win.vtk_widget->context()->functions()->glFinish();
    };
    win.plt->render_now();
    finish_gl();
    const double open_ms = bench::seconds_since(start_open) * 1000.0;
    const auto line = view->lines.find(win.mesh.Get());
    if (line == view->lines.end()) {
        std::fprintf(stderr, "section_view_bench: the body got no section line\n");
        return 1;
    }
    vtkCutter* cutter = line->second.cutter;

    const auto time_frames = [&](const std::function<void(int)>& change) {
        Timing t;
        std::vector<double> times;
        for (int i = 0; i < o.runs; ++i) {
            const vtkMTimeType before = cutter->GetOutput()->GetMTime();
            const auto start = Clock::now();
            change(i);
            win.plt->render_now();
            finish_gl();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            t.recut = t.recut || cutter->GetOutput()->GetMTime() != before;
        }
        t.median_ms = median(times);
        t.worst_ms = *std::max_element(times.begin(), times.end());
        return t;
    };

    // A drag of the X arrow: the plane slides by 1 mm a frame, as the gizmo moves it.
    auto m = vtkSmartPointer<vtkMatrix4x4>::New();
    const Timing drag = time_frames([&](int i) {
        m->DeepCopy(view->gizmo->transform->GetMatrix());
        m->SetElement(0, 3, m->GetElement(0, 3) + (i % 2 ? -1.0 : 1.0) * (1 + i % 3));
        view->gizmo->transform->SetMatrix(m);
    });
    const vtkIdType line_points = cutter->GetOutput()->GetNumberOfPoints();
    vtkCamera* camera = win.plt->renderer()->GetActiveCamera();
    const Timing orbit = time_frames([&](int) { camera->Azimuth(2.0); });
    const Timing still = time_frames([](int) {});

    std::printf(
        "{\"bench\": \"section_view\", \"triangles\": %lld, \"coloured\": %s, \"window\": [%d, %d], \"runs\": %d, "
        "\"build_s\": %.2f, \"open_ms\": %.1f, \"drag_frame_ms\": %.1f, \"drag_frame_worst_ms\": %.1f, "
        "\"drag_recut\": %s, \"orbit_frame_ms\": %.1f, \"orbit_recut\": %s, \"still_frame_ms\": %.1f, "
        "\"still_recut\": %s, \"line_points\": %lld, \"peak_rss_mb\": %ld}\n",
        static_cast<long long>(body->GetNumberOfCells()), o.coloured ? "true" : "false", o.width, o.height, o.runs,
        build_s, open_ms, drag.median_ms, drag.worst_ms, drag.recut ? "true" : "false", orbit.median_ms,
        orbit.recut ? "true" : "false", still.median_ms, still.recut ? "true" : "false",
        static_cast<long long>(line_points), bench::peak_rss_mb());
    ui::set_active(win, false);
    return drag.recut && !orbit.recut && !still.recut ? 0 : 3;
}
