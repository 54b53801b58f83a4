// The Explode view on the pieces of a big model, in a shown view (run under xvfb-run -a
// without a display): a generated knot of N triangles is cut into P
// piece files (binary STL, named as a Split names them), then the view loads the folder,
// builds its labels and HUD, and draws frames: still, while the camera turns, after explode
// steps; a pick and a reset are timed too. Each frame time is the median of several runs.
// Prints one JSON line.
//
//   explode_bench [--triangles N] [--pieces P] [--runs N] [--width W] [--height H] [--keep]

#include "bench_clock.hpp"
#include "bench_args.hpp"
#include "bench_mesh.hpp"
#include "io/stl.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>

#include <vtkCamera.h>
#include <vtkRenderer.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The defaults apply when a flag is absent. parse() passes the accepted range for each number to
// parse_count, so a new numeric option needs its limits there too.
struct Options {
    long long triangles = 5'000'000;
    int pieces = 100;
    int runs = 9;
    int width = 1280, height = 800;
    bool keep = false;
};

using bench::parse_count;

// Each flag except --keep consumes the argument after it. The missing-value check runs before the
// name is looked at, so an unknown flag in last place is reported as lacking a value. Errors are
// thrown, and main turns them into exit code 2.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            o.keep = true;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + arg);
        const char* value = argv[++i];
        if (arg == "--triangles") o.triangles = parse_count(value, "--triangles", 1000, 200'000'000);
        else if (arg == "--pieces") o.pieces = int(parse_count(value, "--pieces", 1, 10000));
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

// The step runs `runs` times in a row without anything being restored in between, so its side
// effects add up from run to run. parse() asks for at least one run, which gives median() a value
// to work on.
double time_median(int runs, const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        step();
        times.push_back(ms_since(start));
    }
    return median(times);
}

// Waits until the GPU has drawn everything asked so far (llvmpipe draws behind the calls).
void finish_gl(view::VtkView& v) {
    // glFinish acts on whichever context is current, so the view's own context has to be made
    // current first.
    v.makeCurrent();
    v.context()->functions()->glFinish();
}

// Writes mesh cut into `pieces` runs of consecutive faces (tube segments of the knot, each
// about the same size) into dir as "<k>.0.0_1.stl"; returns the file count.
int write_pieces(const geom::IndexedMesh& mesh, const fs::path& dir, int pieces) {
    // Eigen::Index is wide enough on a 64-bit build for faces * k below: 200,000,000 faces times
    // 10,000 pieces is 2e12, far beyond an int.
    const Eigen::Index faces = mesh.F.rows();
    // remap[v] is the index of model point v in the current piece, and it holds only while
    // stamp[v] equals k. Comparing stamps avoids clearing both arrays for each piece; the initial
    // -1 matches no piece number.
    std::vector<int> remap(static_cast<std::size_t>(mesh.V.rows()), -1), stamp(remap.size(), -1);
    int written = 0;
    for (int k = 0; k < pieces; ++k) {
        // Each range starts where the one before it ended, so no face is lost or written twice.
        // Ten faces in three pieces give 0-3, 3-6 and 6-10, the end being exclusive.
        const Eigen::Index first = faces * k / pieces, last = faces * (k + 1) / pieces;
        // With more pieces than faces some ranges are empty and get no file, though k still
        // advances. Two faces in four pieces produce only files 1 and 3.
        if (last <= first) continue;
        geom::IndexedMesh piece;
        piece.F.resize(last - first, 3);
        std::vector<int> points;
        for (Eigen::Index f = first; f < last; ++f)
            for (int j = 0; j < 3; ++j) {
                const int v = mesh.F(f, j);
                // First use of this point in piece k: it takes the next free index. A point on the
                // border of two pieces is copied into both, since the stamp differs.
                if (stamp[static_cast<std::size_t>(v)] != k) {
                    stamp[static_cast<std::size_t>(v)] = k;
                    remap[static_cast<std::size_t>(v)] = int(points.size());
                    points.push_back(v);
                }
                piece.F(f - first, j) = remap[static_cast<std::size_t>(v)];
            }
        // The number of distinct points is known only after all faces of the piece have been
        // walked.
        piece.V.resize(static_cast<Eigen::Index>(points.size()), 3);
        for (std::size_t p = 0; p < points.size(); ++p) piece.V.row(static_cast<Eigen::Index>(p)) = mesh.V.row(points[p]);
        io::write_stl(dir / (std::to_string(k) + ".0.0_1.stl"), piece);
        ++written;
    }
    return written;
}

// Resident memory now, from /proc/self/statm (0 when it cannot be read).
double rss_mb() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second field of statm is the resident size in pages, hence the multiplication by the
        // page size below.
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return double(pages_resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_rss_mb() {
    // Linux gives ru_maxrss in kilobytes. It is a high-water mark for the whole process, so it
    // also covers generating the knot and writing the pieces.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "explode_bench: %s\n", e.what());
        return 2;
    }
    // The default format is set before the application and the view exist, so that the contexts
    // created later pick it up.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    // Qt is shown only the program name, not the benchmark's own options. QApplication keeps a
    // reference to this variable, so it must live as long as app.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

    const fs::path dir = fs::temp_directory_path() / ("morcela_explode_bench_" + std::to_string(::getpid())) /
                         "splits_knot";
    fs::create_directories(dir);
    auto start = Clock::now();
    int files = 0;
    long long triangles = 0;
    {
        // The inner scope frees the mesh before the memory reading that follows. The time written
        // as write_pieces_ms includes generating the knot.
        const geom::IndexedMesh mesh = bench::make_knot_mesh(o.triangles);
        triangles = mesh.F.rows();
        files = write_pieces(mesh, dir, o.pieces);
    }
    const double write_ms = ms_since(start);
    const double rss_before_mb = rss_mb();

    auto* view = new ui::widgets::ExplodeViewWidget();
    view->resize(o.width, o.height);
    view->show();
    view::VtkView& v = *view->vtk_widget();
    QElapsedTimer waited;
    // The context is created while Qt handles events, so the loop keeps processing them, up to 50
    // ms at a time, until the view is valid or 10 seconds have gone.
    waited.start();
    while (!v.isValid() && waited.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!v.isValid()) {
        std::fprintf(stderr, "explode_bench: the view never got an OpenGL context (no display? run under xvfb-run -a)\n");
        return 1;
    }
    view::Plotter& plotter = *view->plotter();
    // Waiting for the GPU makes a timing cover the drawing itself and not just the issuing of the
    // calls.
    const auto frame = [&] {
        plotter.render_now();
        finish_gl(v);
    };

    start = Clock::now();
    const QStringList loaded = view->load_all_final_stl(QString::fromStdString(dir.string()));
    const double load_ms = ms_since(start);
    const double rss_loaded_mb = rss_mb();
    vtkRenderer* renderer = plotter.renderer();
    renderer->GetActiveCamera()->SetPosition(1, -1, 0.8);
    renderer->GetActiveCamera()->SetFocalPoint(0, 0, 0);
    renderer->GetActiveCamera()->SetViewUp(0, 0, 1);
    view->_reset_camera_view();
    start = Clock::now();
    view->finalize_after_camera_set(loaded);
    view->show_help();
    view->show_results_message(QString::fromStdString(dir.string()));
    const double labels_hud_ms = ms_since(start);
    // The first frame is timed once and alone, because work done only on first drawing would
    // disappear in a median.
    start = Clock::now();
    frame();
    const double first_frame_ms = ms_since(start);
    const double rss_frame_mb = rss_mb();
    const double ready_ms = load_ms + labels_hud_ms + first_frame_ms;

    const double frame_ms = time_median(o.runs, frame);
    // The camera turns 5 degrees further on each run, 45 degrees over the default nine. The
    // clipping range is recomputed because the old near and far planes may cut the model from the
    // new position.
    const double rotate_frame_ms = time_median(o.runs, [&] {
        renderer->GetActiveCamera()->Azimuth(5.0);
        renderer->ResetCameraClippingRange();
        frame();
    });
    const double explode_step_ms = time_median(o.runs, [&] {
        view->explode_step(1);
        frame();
    });
    // This measures plain frames with the pieces as the explode steps left them, so it has to stay
    // between the outward and the inward steps.
    const double spread_frame_ms = time_median(o.runs, frame);
    // As many steps inward as were made outward above.
    const double tighten_step_ms = time_median(o.runs, [&] {
        view->explode_step(-1);
        frame();
    });
    const double multicolor_ms = time_median(o.runs, [&] {
        view->toggle_multicolor();
        frame();
    });
    const QPointF centre(v.width() / 2.0, v.height() / 2.0);
    bool picked = false;
    const double rss_before_pick_mb = rss_mb();
    // No frame is drawn here, so the time is that of the pick alone. `picked` keeps the outcome of
    // the last run.
    const double pick_ms = time_median(o.runs, [&] { picked = view->_pick_normalized_path(centre).has_value(); });
    const double rss_after_pick_mb = rss_mb();
    // Two untimed steps outward give the reset something to undo.
    view->explode_step(1);
    view->explode_step(1);
    start = Clock::now();
    view->reset_view();
    frame();
    const double reset_ms = ms_since(start);
    const double rss_end_mb = rss_mb();
    const double peak_mb = peak_rss_mb();

    // "pieces" is the number of files written, which can be below the number asked for, and
    // "window" is the view's actual size rather than the requested one.
    std::printf(
        "{\"bench\": \"explode\", \"triangles\": %lld, \"pieces\": %d, \"loaded\": %d, \"window\": [%d, %d], "
        "\"runs\": %d, \"write_pieces_ms\": %.0f, \"load_ms\": %.1f, \"labels_hud_ms\": %.1f, "
        "\"first_frame_ms\": %.1f, \"ready_ms\": %.1f, \"frame_ms\": %.2f, \"rotate_frame_ms\": %.2f, "
        "\"explode_step_frame_ms\": %.2f, \"spread_frame_ms\": %.2f, \"tighten_step_frame_ms\": %.2f, "
        "\"multicolor_frame_ms\": %.2f, \"pick_ms\": %.2f, \"picked\": %s, \"reset_frame_ms\": %.2f, "
        "\"rss_before_view_mb\": %.0f, \"rss_loaded_mb\": %.0f, \"rss_first_frame_mb\": %.0f, "
        "\"rss_before_pick_mb\": %.0f, \"rss_after_pick_mb\": %.0f, \"rss_end_mb\": %.0f, \"peak_rss_mb\": %.0f}\n",
        triangles, files, int(loaded.size()), v.width(), v.height(), o.runs, write_ms, load_ms, labels_hud_ms,
        first_frame_ms, ready_ms, frame_ms, rotate_frame_ms, explode_step_ms, spread_frame_ms, tighten_step_ms,
        multicolor_ms, pick_ms, picked ? "true" : "false", reset_ms, rss_before_mb, rss_loaded_mb, rss_frame_mb,
        rss_before_pick_mb, rss_after_pick_mb, rss_end_mb,
        peak_mb);

    // The view is disposed of and deleted by hand while app still exists, since widgets must not
    // outlive the QApplication.
    view->dispose();
    delete view;
    if (!o.keep) {
        // Removing the parent takes the per-process folder along with splits_knot. The error_code
        // overload does not throw, so a failed cleanup leaves the exit code at 0.
        std::error_code error;
        fs::remove_all(dir.parent_path(), error);
    } else {
        // This goes to stderr so that stdout holds nothing but the JSON line.
        std::fprintf(stderr, "explode_bench: pieces kept in %s\n", dir.string().c_str());
    }
    return 0;
}
