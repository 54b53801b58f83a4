// How long the GUI thread goes without turning its event loop while "Extract geometry" runs on a
// 1M-triangle body in the shown main window (run under xvfb-run -a):
//   extract_gui_bench [--triangles N] [--faces N] [--dir FOLDER]
// A patch of --faces faces grown from one face is extracted with the interlocking cap. One JSON
// line: the longest gap between 10 ms timer ticks over the whole call, the longest while the busy
// box was up (the geometry and the files, off the GUI thread), the longest until the tool is
// ready again (the engine rebuilt on the new body in the background, the body sewn), and the
// GUI-thread steps alone (selection checks, ring test, pending selection, body reload), each
// timed once before the run.
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "extract/extract_pipeline.hpp"
#include "extract/extract_tool.hpp"
#include "extract/isolated_triangulation.hpp"
#include "extract/ring_classification.hpp"
#include "io/stl.hpp"
#include "smart_select/assessment.hpp"
#include "smart_select/selection_store.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QEvent>
#include <QProgressDialog>
#include <QSurfaceFormat>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

namespace fs = std::filesystem;
using namespace morcela;
using Clock = std::chrono::steady_clock;

namespace {

// This program also plays the cap-top child, as the program itself does.
const bool plays_triangle_worker = [] {
    const char* flag = std::getenv(extract::TRIANGLE_ENGINE_ENV);
    if (flag && std::string(flag) == "1") {
        const int code = extract::run_worker();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return false;
}();

void spin_until(const std::function<bool()>& done, const char* what, double limit_s = 900.0) {
    const auto start = Clock::now();
    while (!done()) {
        if (bench::seconds_since(start) > limit_s) throw std::runtime_error(std::string("timed out: ") + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// The first count faces a breadth-first walk from seed reaches.
smart_select::FaceSet grown_patch(const smart_select::SmartSelector& s, smart_select::FaceId seed, std::size_t count) {
    std::vector<smart_select::FaceId> order{seed};
    std::vector<std::uint8_t> seen(s.face_count(), 0);
    seen[std::size_t(seed)] = 1;
    for (std::size_t i = 0; i < order.size() && order.size() < count; ++i)
        for (smart_select::FaceId g : s._adj->row(order[i]))
            if (!seen[std::size_t(g)] && order.size() < count) seen[std::size_t(g)] = 1, order.push_back(g);
    return smart_select::FaceSet::from_unsorted(order);
}

// Calls back on every event of one type that reaches a widget.
class EventWatch : public QObject {
public:
    EventWatch(QWidget* target, QEvent::Type type, std::function<void()> seen)
        : type_(type), seen_(std::move(seen)) {
        if (target) target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) seen_();
        return false;
    }

private:
    QEvent::Type type_;
    std::function<void()> seen_;
};

template <typename F>
double timed(F&& f) {
    const auto start = Clock::now();
    f();
    return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t triangles = 1'000'000;
    std::size_t patch = 5000;
    fs::path dir = fs::temp_directory_path() / "morcela_extract_gui_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--triangles" && i + 1 < argc) triangles = std::atoll(argv[++i]);
        else if (arg == "--faces" && i + 1 < argc) patch = std::size_t(std::atoll(argv[++i]));
        else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    }
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    ::setenv("MORCELA_USER_CONFIG_DIR", (dir / "config").c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    try {
        const fs::path wz = dir / "wz";
        fs::create_directories(wz);
        const fs::path body = wz / "knot.stl";
        io::write_stl(body, bench::make_knot_mesh(triangles));

        ui::MainWindow win;
        win.resize(1280, 800);
        win.show();
        spin_until([&] { return win.isVisible(); }, "window shown");
        win.set_project_dir(wz);
        if (!controllers::load_stl_from_path(win, body, false, false, false)) throw std::runtime_error("load failed");
        spin_until([&] { return !controllers::sew_busy(win); }, "sewing");
        auto* tool = win.tools.get<extract_ui::ExtractTool>();
        tool->toggle(true);
        spin_until([&] { return tool->session() && tool->session()->_selector(); }, "tool open");
        smart_select::SmartSelectSession* session = tool->session();
        smart_select::SmartSelector& eng = *session->_selector();
        eng._sel = grown_patch(eng, 0, patch);

        nlohmann::ordered_json line;
        line["triangles"] = eng.face_count();
        line["selected"] = eng._sel.size();
        // The GUI-thread steps alone.
        line["assess_s"] = timed([&] { smart_select::assess_selection(eng); });
        line["broken_borders_s"] = timed([&] { smart_select::count_broken_borders(eng); });
        line["ring_test_s"] = timed([&] {
            bool relaxed = false;
            extract::classify_for_panel(eng._pts, eng._faces, eng._sel, *eng._adj, extract::FillMode::Interlocking,
                                        false, relaxed, {});
        });
        line["pending_selection_s"] = timed([&] {
            smart_select::clear_pending_selection(smart_select::write_pending_selection(*session));
        });

        // One draw of the scene (software OpenGL under Xvfb): the floor of any stall that repaints.
        win.plt->render_now();
        line["render_s"] = timed([&] { win.plt->render_now(); });
        QCoreApplication::processEvents();  // the repaint that render_now asks for, before the clock starts
        double longest = 0, longest_busy = 0;
        auto last = Clock::now();
        auto start = last;
        // Every stall over 100 ms: when it began (s from the call's start), how long, busy box up.
        nlohmann::ordered_json stalls = nlohmann::ordered_json::array();
        // When the 3D view began to paint (s from the call's start): each paint draws the scene.
        nlohmann::ordered_json paints = nlohmann::ordered_json::array();
        EventWatch watch_paints(win.plt->widget(), QEvent::Paint,
                                       [&] { paints.push_back(std::chrono::duration<double>(Clock::now() - start).count()); });
        QTimer tick;
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            const double gap = std::chrono::duration<double>(now - last).count();
            longest = std::max(longest, gap);
            const bool busy = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()) != nullptr;
            if (busy) longest_busy = std::max(longest_busy, gap);
            if (gap > 0.1)
                stalls.push_back({std::chrono::duration<double>(last - start).count(), gap, busy});
            last = now;
        });
        extract_ui::ExtractOperationStacks ops;
        extract_ui::ExtractPipelineRequest request{*win.window_services, session, tool->state(), ops, {}, {}, nullptr, {}};
        // The tool's own engine rebuild, on its background worker: only its start is on this thread.
        double rebuild_at = 0;
        request.hooks.start_rebuild = [&](const fs::path& path, vtkSmartPointer<vtkPolyData> mesh) {
            rebuild_at = bench::seconds_since(start);
            tool->start_selector_rebuild(path, std::move(mesh));
        };
        const auto settled = [&] { return !tool->rebuilding() && !controllers::sew_busy(win); };
        tick.start();
        start = Clock::now();
        last = start;
        const auto report = extract_ui::run_extract_pipeline(request);
        line["extract_s"] = bench::seconds_since(start);
        QCoreApplication::processEvents();
        const double longest_call = longest;
        // Until the tool is ready again: the engine rebuilt on the new body, the body sewn.
        spin_until(settled, "engine rebuild");
        line["ready_s"] = bench::seconds_since(start);
        tick.stop();
        if (report.outcome != extract_ui::ExtractOutcome::done)
            throw std::runtime_error("extraction failed: " + report.message.toStdString());
        if (tool->engine_failed()) throw std::runtime_error("engine rebuild failed");
        line["pieces"] = report.pieces.size();
        line["longest_gui_gap_s"] = longest_call;
        line["longest_gui_gap_busy_s"] = longest_busy;
        line["longest_gui_gap_until_ready_s"] = longest;
        line["reload_done_at_s"] = rebuild_at;
        line["stalls"] = stalls;
        line["paints"] = paints;
        // The reload alone (the body read and shown, the tool's events reconnected).
        line["reload_s"] = timed([&] { extract_ui::reload_body_for_session(request, body); });
        spin_until(settled, "engine rebuild after the reload");
        line["peak_rss_mb"] = bench::peak_rss_mb();
        std::cout << line.dump() << std::endl;
        ops.purge_all();
        fs::remove_all(dir);
    } catch (const std::exception& error) {
        std::cerr << "extract_gui_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
