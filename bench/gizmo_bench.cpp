// The cut-plane gizmo over a big mesh in a shown 3D view (run under xvfb-run -a without a
// display): one hover move (pick among the gizmo's own actors), one drag step of a
// translation arrow and of a ring without the frame, the same steps with their frame, and one
// frame alone, each the median of several runs; the drag step is measured again on a small
// mesh for comparison. Prints one JSON line.
//
//   gizmo_bench [--triangles N] [--small N] [--runs N] [--width W] [--height H]

#include "bench_clock.hpp"
#include "bench_args.hpp"
#include "bench_mesh.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "geom/polydata.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <vtkActor.h>
#include <vtkMatrix4x4.h>
#include <vtkPolyData.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morcela;
using Clock = std::chrono::steady_clock;

namespace {

// parse replaces these defaults one option at a time, so an option left out keeps its value here,
// and one given twice takes the last.
struct Options {
    long long triangles = 5'000'000;
    long long small = 50'000;
    int runs = 15;
    int width = 1280, height = 800;
};

using bench::parse_count;

// Reads the command line as name and value pairs: i stops on each name and the body steps it over
// the value. The check for a value comes before the name is looked at, so an unknown option
// standing last is reported as missing its value. Bad input throws, which main turns into exit
// code 2.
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
    // glFinish acts on the context current in this thread, so the view's own has to be made
    // current first.
    v.makeCurrent();
    v.context()->functions()->glFinish();
}

// Calls the same step again and again, so counters the step captures carry on from one run to the
// next. The first run counts too; the median keeps one slow run from moving the result. parse
// holds runs at 1 or more, so the list is not empty.
double time_median(int runs, const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        step();
        times.push_back(ms_since(start));
    }
    return median(times);
}

// A time of -1 means not measured: without frames, translate_frame_ms and frame_ms stay that way.
struct Steps {
    double hover_ms = -1, translate_step_ms = -1, rotate_step_ms = -1, translate_frame_ms = -1, frame_ms = -1;
    double moved_mm = 0, turned_deg = 0;  // what the drags did, to show they ran
    bool dragged = false;
};

// Display position of a gizmo-local point.
std::array<int, 2> display_of(cut_by_plane::CutByPlaneGizmo& g, vtkRenderer* r, std::array<double, 3> local) {
    // Handle positions are given in gizmo units, so they are scaled before the transform: with a
    // base_scale of 20, {1.5, 0, 0} becomes 30 along x.
    for (double& c : local) c *= g.base_scale;
    double w[3];
    g.transform->TransformPoint(local.data(), w);
    r->SetWorldPoint(w[0], w[1], w[2], 1.0);
    r->WorldToDisplay();
    double d[3];
    r->GetDisplayPoint(d);
    return {int(std::lround(d[0])), int(std::lround(d[1]))};
}

// Plays the mouse through the interactor, with no Qt events. The order matters: the camera is set
// before the gizmo is scaled, and both before display_of works out where to press.
Steps measure(view::VtkView& v, view::Plotter& plotter, vtkPolyData* mesh, int runs, bool frames) {
    plotter.add_mesh(mesh, "body");
    plotter.reset_camera();
    vtkRenderer* renderer = plotter.renderer();
    vtkRenderWindowInteractor* interactor = plotter.interactor();
    auto target = vtkSmartPointer<vtkActor>::New();  // a hidden target, as the section tools use
    target->VisibilityOff();
    cut_by_plane::CutByPlaneGizmo gizmo(renderer, interactor, target, 100);
    double b[6];
    mesh->GetBounds(b);
    gizmo.set_world_position({(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2});
    gizmo._update_scale_from_camera();
    // One finished frame before the clock starts keeps the work of the first draw out of the timed
    // steps.
    plotter.render_now();
    finish_gl(v);

    Steps s;
    auto move = [&](int x, int y) {
        // Observers read the position from the interactor, so it is set before the event is fired.
        interactor->SetEventInformation(x, y, 0, 0);
        interactor->MouseMoveEvent();
    };
    const auto shaft = display_of(gizmo, renderer, {1.5, 0, 0});  // beyond the rings
    int k = 0;
    // Odd moves land 300 pixels to the right of the shaft and even ones on it, so the pick result
    // can change with each move. The count is a multiple of four, so the last move ends on the
    // shaft.
    s.hover_ms = time_median(runs * 4, [&] { move(shaft[0] + (++k % 2) * 300, shaft[1]); });

    interactor->SetEventInformation(shaft[0], shaft[1], 0, 0);
    interactor->LeftButtonPressEvent();
    // The press counts only if it took hold of the expected handle; otherwise the moves below
    // would time something else.
    s.dragged = gizmo.dragging && gizmo.current_handle == cut_by_plane::HandleType::TX;
    k = 0;
    // Each move goes 3 pixels further, so no step repeats a position: 15 runs make 60 moves and
    // 180 pixels. k is not reset for the steps with a frame, which carry on from there.
    s.translate_step_ms = time_median(runs * 4, [&] { move(shaft[0] + 3 * (++k), shaft[1]); });
    if (frames) {
        s.translate_frame_ms = time_median(runs, [&] {
            move(shaft[0] + 3 * (++k), shaft[1]);
            plotter.render_now();
            finish_gl(v);
        });
    }
    s.moved_mm = gizmo._translate_last_snapped;
    interactor->LeftButtonReleaseEvent();

    // Puts the press at 45 degrees, between the X and Y axes: c is about 0.849, so {c, c, 0} lies
    // 1.2 units from the centre.
    const double c = std::cos(M_PI / 4) * 1.2;
    const auto ring = display_of(gizmo, renderer, {c, c, 0});
    interactor->SetEventInformation(ring[0], ring[1], 0, 0);
    interactor->LeftButtonPressEvent();
    // Keeps the result of the first press, so one failed drag is enough to leave this false.
    s.dragged = s.dragged && gizmo.dragging && gizmo.current_handle == cut_by_plane::HandleType::RZ;
    k = 0;
    s.rotate_step_ms = time_median(runs * 4, [&] {
        ++k;
        move(ring[0] - 2 * k, ring[1] + 2 * k);
    });
    s.turned_deg = gizmo._rotate_last_snapped;
    interactor->LeftButtonReleaseEvent();

    // No pointer move comes between these frames, so they give the cost of drawing alone, to set
    // against translate_frame_ms.
    if (frames) s.frame_ms = time_median(runs, [&] {
        plotter.render_now();
        finish_gl(v);
    });
    gizmo.dispose();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gizmo_bench: %s\n", e.what());
        return 2;
    }
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    // Qt is shown only the program name, so it doesn't see the bench's options. QApplication keeps
    // a reference to this count, which therefore has to outlive it.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

    auto big = geom::to_polydata(bench::make_knot_mesh(o.triangles));
    view::VtkView v;
    v.resize(o.width, o.height);
    view::Plotter plotter(&v);
    view::hook_plotter_user_mode(plotter);
    plotter.set_background(0.16, 0.16, 0.16);
    v.show();
    QElapsedTimer waited;
    // The context arrives only while events are processed, so the loop below turns them for up to
    // 10 seconds.
    waited.start();
    while (!v.isValid() && waited.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!v.isValid()) {
        std::fprintf(stderr, "gizmo_bench: the view never got an OpenGL context (no display? run under xvfb-run -a)\n");
        return 1;
    }
    plotter.show();

    const Steps s = measure(v, plotter, big, o.runs, true);
    auto small = geom::to_polydata(bench::make_knot_mesh(o.small));
    const Steps t = measure(v, plotter, small, o.runs, false);
    QApplication::processEvents();
    // Checked before printing, so no line reports drag times for moves that dragged nothing.
    if (!s.dragged || !t.dragged) {
        std::fprintf(stderr, "gizmo_bench: a press on a handle started no drag\n");
        return 1;
    }
    std::printf(
        "{\"bench\": \"gizmo\", \"triangles\": %lld, \"window\": [%d, %d], \"runs\": %d, \"hover_ms\": %.4f, "
        "\"translate_step_ms\": %.4f, \"rotate_step_ms\": %.4f, \"translate_step_with_frame_ms\": %.2f, "
        "\"frame_ms\": %.2f, \"moved_mm\": %.1f, \"turned_deg\": %.1f, \"small_triangles\": %lld, \"small_translate_step_ms\": %.4f, "
        "\"small_rotate_step_ms\": %.4f}\n",
        static_cast<long long>(big->GetNumberOfCells()), o.width, o.height, o.runs, s.hover_ms, s.translate_step_ms,
        s.rotate_step_ms, s.translate_frame_ms, s.frame_ms, s.moved_mm, s.turned_deg, static_cast<long long>(small->GetNumberOfCells()),
        t.translate_step_ms, t.rotate_step_ms);
    return 0;
}
