// The GUI thread's own time in each interaction of a big body in the shown main window, apart
// from the frames it draws (run under xvfb-run -a; Mesa draws in software there):
//   window_gui_bench [--mesh FILE.stl | --triangles N] [--dir FOLDER] [--moves N] [--overlaps 1,100,1000]
//                    [--only open,colorize_open,dab,stroke,overlap,ctrl_click,colour_ok,save]
// The body (a generated knot unless --mesh is given) is opened as File > Open does, Colorize is
// opened on it, the brush paints a dab and a stroke of --moves mouse moves (one every 8 ms, a
// 125 Hz mouse; the moves due while the GUI thread was busy come back to back, as the window
// system queues them), strokes are laid over one another (--overlaps: after 1, 100 and 1,000
// strokes over the same place, one stroke more is measured), a Ctrl+click scans a region (and a
// second one while it scans), OK gives it the current colour and Save writes the body.
// One JSON line per interaction: the longest hold of the GUI thread without its frames
// (gui_own_max_s: the longest gap between 5 ms timer ticks less the frame drawing inside it),
// the longest gap with them, the frames drawn and their time, the big meshes whose geometry was
// sent to the view again (cell counts), and what the interaction itself reports (dabs landed).
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "modal_answer.hpp"
#include "colorize/colorize_brush.hpp"
#include "colorize/colorize_tool.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "io/stl.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSurfaceFormat>
#include <QTimer>

#include <vtkActor.h>
#include <vtkActorCollection.h>
#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkOpenGLPolyDataMapper.h>
#include <vtkOpenGLVertexBufferObject.h>
#include <vtkOpenGLVertexBufferObjectGroup.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Ticks of the GUI thread and the frames VTK draws, accounted per interaction.
class Meter {
public:
    explicit Meter(ui::MainWindow& win) : win_(win) {
        vtkRenderWindow* rw = win.plt->render_window();
        start_cb_ = vtkSmartPointer<vtkCallbackCommand>::New();
        start_cb_->SetClientData(this);
        start_cb_->SetCallback([](vtkObject*, unsigned long, void* self, void*) {
            static_cast<Meter*>(self)->draw_start_ = Clock::now();
        });
        end_cb_ = vtkSmartPointer<vtkCallbackCommand>::New();
        end_cb_->SetClientData(this);
        end_cb_->SetCallback([](vtkObject*, unsigned long, void* self, void*) { static_cast<Meter*>(self)->frame_end(); });
        rw->AddObserver(vtkCommand::StartEvent, start_cb_);
        rw->AddObserver(vtkCommand::EndEvent, end_cb_);
        tick_.setInterval(5);
        QObject::connect(&tick_, &QTimer::timeout, [this] { on_tick(); });
        tick_.start();
        last_ = Clock::now();
    }

    void begin() {
        at_begin_ = Clock::now();
        last_ = at_begin_;
        draw_at_last_ = draw_total_;
        draw_at_begin_ = draw_total_;
        frames_at_begin_ = frames_;
        longest_own_ = longest_gap_ = 0.0;
        sent_.clear();
        answerer_.clear();
        on_frame = {};
    }

    json end(const std::string& name) {
        on_tick();
        json line;
        line["interaction"] = name;
        line["wall_s"] = since(at_begin_);
        line["gui_own_max_s"] = longest_own_;
        line["gui_gap_max_s"] = longest_gap_;
        line["frames"] = frames_ - frames_at_begin_;
        line["draw_s"] = draw_total_ - draw_at_begin_;
        line["geometry_sent_cells"] = sent_;
        if (!answerer_.seen().empty()) line["dialogs"] = answerer_.seen();
        return line;
    }

    // The GUI thread's own time in a call made on it, less the frames it drew.
    template <typename F>
    double own(F&& f) {
        const double draw0 = draw_total_;
        const auto t0 = Clock::now();
        f();
        return since(t0) - (draw_total_ - draw0);
    }

    double draw_total() const { return draw_total_; }
    int frames() const { return frames_; }
    std::function<void()> on_frame;

private:
    void frame_end() {
        draw_total_ += since(draw_start_);
        ++frames_;
        // Big meshes whose points went to the view again in this frame.
        vtkRenderer* renderer = win_.plt->renderer();
        vtkActorCollection* actors = renderer ? renderer->GetActors() : nullptr;
        if (actors) {
            actors->InitTraversal();
            while (vtkActor* actor = actors->GetNextActor()) {
                auto* mapper = vtkOpenGLPolyDataMapper::SafeDownCast(actor->GetMapper());
                if (!mapper || !mapper->GetVBOs()) continue;
                vtkOpenGLVertexBufferObject* vbo = mapper->GetVBOs()->GetVBO("vertexMC");
                if (!vbo) continue;
                const vtkMTimeType upload = vbo->GetUploadTime().GetMTime();
                vtkMTimeType& seen = uploads_[mapper];
                if (upload != seen) {
                    seen = upload;
                    vtkPolyData* pd = mapper->GetInput();
                    if (pd && pd->GetNumberOfCells() >= 100000) sent_.push_back(pd->GetNumberOfCells());
                }
            }
        }
        if (on_frame) on_frame();
    }

    void on_tick() {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double>(now - last_).count();
        const double drawn = draw_total_ - draw_at_last_;
        longest_gap_ = std::max(longest_gap_, gap);
        longest_own_ = std::max(longest_own_, gap - drawn);
        last_ = now;
        draw_at_last_ = draw_total_;
        // A question of the program: the default answer (the bench records which).
        answerer_.poll();
    }

    ui::MainWindow& win_;
    QTimer tick_;
    vtkSmartPointer<vtkCallbackCommand> start_cb_, end_cb_;
    Clock::time_point draw_start_, last_, at_begin_;
    double draw_total_ = 0, draw_at_last_ = 0, draw_at_begin_ = 0;
    int frames_ = 0, frames_at_begin_ = 0;
    double longest_own_ = 0, longest_gap_ = 0;
    std::vector<long long> sent_;
    bench::ModalAnswerer answerer_;
    std::map<vtkOpenGLPolyDataMapper*, vtkMTimeType> uploads_;
};

bool spin_until(const std::function<bool()>& done, double limit_s = 900.0) {
    const auto start = Clock::now();
    while (!done()) {
        if (since(start) > limit_s) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A pixel of the body near the view's centre with room for a stroke of half-length reach on
// either side (VTK display coordinates), from the depth of the last frame.
std::optional<std::pair<int, int>> body_pixel(ui::MainWindow& win, int reach) {
    win.plt->render_now();
    vtkRenderWindow* rw = win.plt->render_window();
    const int* size = rw->GetSize();
    const int w = size[0], h = size[1];
    std::vector<float> z(std::size_t(w) * std::size_t(h));
    rw->GetZbufferData(0, 0, w - 1, h - 1, z.data());
    const auto on_body = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        const float d = z[std::size_t(y) * std::size_t(w) + std::size_t(x)];
        return d > 0.0f && d < 0.9999f;
    };
    std::optional<std::pair<int, int>> best;
    double best_d = 1e30;
    for (int y = reach; y < h - reach; y += 2)
        for (int x = reach; x < w - reach; x += 2) {
            bool ok = true;
            for (int dx = -reach; dx <= reach && ok; dx += 2) ok = on_body(x + dx, y) && on_body(x + dx, y + 3) && on_body(x + dx, y - 3);
            if (!ok) continue;
            const double d = std::hypot(x - w / 2.0, y - h / 2.0);
            if (d < best_d) best_d = d, best = std::make_pair(x, y);
        }
    return best;
}

class Driver {
public:
    explicit Driver(ui::MainWindow& win) : win_(win) {}
    QPoint qt(int x, int y) const {
        const int h = win_.vtk_widget->height();
        return QPoint(x, h - 1 - y);
    }
    void mouse(QEvent::Type type, QPoint pos, Qt::KeyboardModifiers mods, bool held) {
        QWidget* view = win_.vtk_widget;
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(pos), QPointF(view->mapToGlobal(pos)), button,
                          held ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(Qt::NoButton), mods);
        QApplication::sendEvent(view, &event);
    }

private:
    ui::MainWindow& win_;
};

std::set<std::string> split_list(const std::string& text) {
    std::set<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) if (!item.empty()) out.insert(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t triangles = 5'000'000;
    std::optional<fs::path> mesh_file;
    fs::path dir = fs::temp_directory_path() / ("morcela_window_gui_bench_" + std::to_string(::getpid()));
    int moves = 40;
    std::vector<int> overlaps{1, 100, 1000};
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has = i + 1 < argc;
        if (arg == "--triangles" && has) triangles = std::atoll(argv[++i]);
        else if (arg == "--mesh" && has) mesh_file = fs::path(argv[++i]);
        else if (arg == "--dir" && has) dir = argv[++i];
        else if (arg == "--moves" && has) moves = std::max(2, std::atoi(argv[++i]));
        else if (arg == "--only" && has) only = split_list(argv[++i]);
        else if (arg == "--overlaps" && has) {
            overlaps.clear();
            for (const std::string& k : split_list(argv[++i])) overlaps.push_back(std::max(1, std::atoi(k.c_str())));
            std::sort(overlaps.begin(), overlaps.end());
        } else {
            std::cerr << "window_gui_bench: unknown argument " << arg << "\n";
            return 2;
        }
    }
    const auto wanted = [&only](const char* name) { return only.empty() || only.count(name) > 0; };
    // The run stops after the last interaction asked for.
    const std::vector<std::string> order{"open", "colorize_open", "dab", "stroke", "overlap", "ctrl_click", "colour_ok", "save"};
    std::size_t last = order.size() - 1;
    if (!only.empty()) {
        last = 0;
        for (std::size_t i = 0; i < order.size(); ++i)
            if (only.count(order[i])) last = i;
    }
    struct Finished {};
    const auto after = [&](const char* name) {
        if (order[last] == name) throw Finished{};
    };
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    ::setenv("MORCELA_USER_CONFIG_DIR", (dir / "config").c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    int status = 0;
    try {
        const fs::path wz = dir / "wz";
        fs::create_directories(wz);
        const fs::path body = wz / "body.stl";
        if (mesh_file) fs::copy_file(*mesh_file, body);
        else io::write_stl(body, bench::make_knot_mesh(triangles));

        ui::MainWindow win;
        win.resize(1280, 800);
        win.show();
        spin_until([&] { return win.isVisible() && win.plt && win.vtk_widget && win.vtk_widget->isValid(); }, 60);
        // One frame of the empty view first: the GL driver's own start is no step of ours.
        win.plt->render_now();
        QCoreApplication::processEvents();
        Meter meter(win);
        Driver drive(win);
        const auto print = [](const json& line) { std::cout << line.dump() << std::endl; };

        // File > Open, after the file dialog.
        meter.begin();
        bool opened = false;
        QTimer::singleShot(0, &win, [&] { opened = controllers::open_path(win, body, false); });
        const bool open_done = spin_until([&] {
            return opened && win.polydata && !win._loading_body && !controllers::sew_busy(win) && win.cell_locator;
        });
        win.set_project_dir(wz);
        {
            json line = meter.end("open");
            line["triangles"] = win.n_cells;
            line["settled"] = open_done;
            if (wanted("open")) print(line);
        }
        after("open");
        if (!open_done) throw std::runtime_error("the body did not open");
        win.plt->reset_camera();
        win.plt->render_now();

        // Colorize opened from the toolbar.
        auto* tool = win.tools.get<colorize_ui::ColorizeTool>();
        if (!tool) throw std::runtime_error("no Colorize tool");
        meter.begin();
        QTimer::singleShot(0, &win, [&] { tool->toggle(true); });
        const bool tool_open = spin_until([&] {
            return tool->active() && !tool->starting() && tool->brush() && tool->brush()->mode() && tool->selector();
        });
        {
            json line = meter.end("colorize_open");
            line["settled"] = tool_open;
            if (wanted("colorize_open")) print(line);
        }
        after("colorize_open");
        if (!tool_open) throw std::runtime_error("Colorize did not open");
        colorize_ui::ColorizeBrush& brush = *tool->brush();
        std::pair<bool, bool> mods{false, false};
        brush.set_modifier_source([&mods] { return mods; });

        const int reach = 30;
        const auto pixel = body_pixel(win, reach);
        if (!pixel) throw std::runtime_error("no pixel of the body with room for a stroke");
        const auto [px, py] = *pixel;
        const QPoint from = drive.qt(px - reach, py), to = drive.qt(px + reach, py);

        // One dab: Ctrl + click.
        {
            mods = {true, false};
            drive.mouse(QEvent::MouseMove, from, Qt::ControlModifier, false);
            spin_until([&] { return brush.cursor_shown(); }, 10);
            win.plt->render_now();
            QCoreApplication::processEvents();
            const std::size_t before = brush.dabs();
            meter.begin();
            double press_own = 0, release_own = 0, first_pixel = -1;
            const auto t0 = Clock::now();
            meter.on_frame = [&] {
                if (first_pixel < 0 && brush.dabs() > before) first_pixel = since(t0);
            };
            press_own = meter.own([&] { drive.mouse(QEvent::MouseButtonPress, from, Qt::ControlModifier, true); });
            const bool landed = spin_until([&] { return brush.dabs() > before && first_pixel >= 0; }, 120);
            release_own = meter.own([&] { drive.mouse(QEvent::MouseButtonRelease, from, Qt::ControlModifier, false); });
            spin_until([&] { return !brush.painting(); }, 10);
            json line = meter.end("dab");
            line["press_own_s"] = press_own;
            line["release_own_s"] = release_own;
            line["first_pixel_s"] = first_pixel;
            line["dabs"] = brush.dabs() - before;
            line["settled"] = landed;
            if (wanted("dab")) print(line);
        }
        after("dab");

        // A stroke of `moves` moves, one every 8 ms; the brush keeps every one.
        const auto measured_stroke = [&](const char* name, int count, json extra) {
            mods = {true, false};
            drive.mouse(QEvent::MouseMove, from, Qt::ControlModifier, false);
            spin_until([&] { return brush.cursor_shown(); }, 10);
            win.plt->render_now();
            QCoreApplication::processEvents();
            const std::size_t before = brush.dabs();
            const std::size_t segments_before = brush.segments();
            const double painter_before = brush.painter_seconds();
            meter.begin();
            double move_own_max = 0, move_own_sum = 0;
            const double press_own =
                meter.own([&] { drive.mouse(QEvent::MouseButtonPress, from, Qt::ControlModifier, true); });
            int sent = 0;
            QTimer mover;
            mover.setInterval(8);
            const auto t0 = Clock::now();
            // The moves due by now, back to back, as the window system queues them while the
            // GUI thread is busy.
            QObject::connect(&mover, &QTimer::timeout, [&] {
                const int due = std::min(count, int(since(t0) / 0.008) + 1);
                while (sent < due) {
                    ++sent;
                    const QPoint at = from + (to - from) * sent / count;
                    const double own = meter.own([&] { drive.mouse(QEvent::MouseMove, at, Qt::ControlModifier, true); });
                    move_own_max = std::max(move_own_max, own);
                    move_own_sum += own;
                }
            });
            mover.start();
            spin_until([&] { return sent >= count; }, 600);
            mover.stop();
            const double release_own =
                meter.own([&] { drive.mouse(QEvent::MouseButtonRelease, to, Qt::ControlModifier, false); });
            const std::size_t expected = std::size_t(count) + 1;
            const bool settled = spin_until([&] { return brush.dabs() - before >= expected; }, 600);
            const double settle_s = since(t0);
            // The last dab on screen.
            const int frames_then = meter.frames();
            win.plt->render();
            spin_until([&] { return meter.frames() > frames_then; }, 60);
            json line = meter.end(name);
            for (auto& [k, v] : extra.items()) line[k] = v;
            line["moves"] = count;
            line["dabs"] = brush.dabs() - before;
            // The painter's thread: segments the dabs were merged into, its time per segment.
            const std::size_t segments = brush.segments() - segments_before;
            line["segments"] = segments;
            line["painter_s_per_segment"] = (brush.painter_seconds() - painter_before) / double(std::max<std::size_t>(segments, 1));
            line["press_own_s"] = press_own;
            line["move_own_max_s"] = move_own_max;
            line["move_own_mean_s"] = move_own_sum / std::max(1, count);
            line["release_own_s"] = release_own;
            line["moves_to_settled_s"] = settle_s;
            line["settled"] = settled;
            return line;
        };
        if (wanted("stroke")) print(measured_stroke("stroke", moves, json::object()));
        after("stroke");

        // Strokes laid over one another on the same place, then one more measured.
        if (wanted("overlap")) {
            vtkRenderWindowInteractor* iren = win.plt->interactor();
            int laid = 0;
            const colorize_ui::Rgb8 colours[2] = {{200, 30, 30}, {30, 30, 200}};
            for (int target : overlaps) {
                const auto t_lay = Clock::now();
                while (laid < target) {
                    tool->set_current_color(colours[laid % 2]);
                    mods = {true, false};
                    const int y = py + (laid % 5) - 2;
                    // The brush reads Ctrl from the event the interactor holds.
                    iren->SetControlKey(1);
                    iren->SetAltKey(0);
                    iren->SetEventPosition(px - reach, y);
                    brush.on_press();
                    for (int k = 1; k <= 10; ++k) {
                        iren->SetEventPosition(px - reach + 2 * reach * k / 10, y);
                        brush.on_move();
                    }
                    brush.on_release();
                    // Painted without drawing a frame for each stroke.
                    brush.settle();
                    ++laid;
                }
                spin_until([&] { return !brush.painting() && brush.queued() == 0; }, 600);
                win.plt->render_now();
                json extra;
                extra["strokes_before"] = laid;
                extra["lay_s"] = since(t_lay);
                print(measured_stroke("overlap", 10, extra));
                ++laid;  // the measured stroke lies there too
            }
        }
        after("overlap");

        // Selection: Ctrl+click scans from the clicked face.
        tool->exit_brush();
        smart_select::SmartSelectSession* session = tool->session();
        if (!session) throw std::runtime_error("no selection session");
        const QPoint click = drive.qt(px, py);
        const auto ctrl_click = [&] {
            drive.mouse(QEvent::MouseButtonPress, click, Qt::ControlModifier, true);
            drive.mouse(QEvent::MouseButtonRelease, click, Qt::ControlModifier, false);
        };
        {
            meter.begin();
            const double click_own = meter.own(ctrl_click);
            const bool done = spin_until([&] {
                return !session->scan_running() && tool->selector() && !tool->selector()->_sel.empty() &&
                       !tool->preview_colours_pending();
            }, 600);
            json line = meter.end("ctrl_click");
            line["click_own_s"] = click_own;
            line["selected"] = tool->selector() ? tool->selector()->_sel.size() : 0;
            line["settled"] = done;
            if (wanted("ctrl_click")) print(line);
        }
        after("ctrl_click");
        {
            // A second Ctrl+click while the first scans: the window keeps answering.
            tool->reset();
            meter.begin();
            const double first_own = meter.own(ctrl_click);
            const double second_own = meter.own(ctrl_click);
            const bool done = spin_until([&] {
                return !session->scan_running() && tool->selector() && !tool->selector()->_sel.empty() &&
                       !tool->preview_colours_pending();
            }, 600);
            json line = meter.end("ctrl_click_while_scanning");
            line["first_click_own_s"] = first_own;
            line["second_click_own_s"] = second_own;
            line["settled"] = done;
            if (wanted("ctrl_click")) print(line);
        }

        // OK: the selection takes the current colour; only colours go to the view.
        {
            tool->set_current_color({30, 160, 60});
            win.plt->render_now();
            QCoreApplication::processEvents();
            meter.begin();
            const int frames_then = meter.frames();
            const double ok_own = meter.own([&] { tool->apply(); });
            spin_until([&] { return meter.frames() > frames_then; }, 60);
            json line = meter.end("colour_ok");
            line["ok_own_s"] = ok_own;
            if (wanted("colour_ok")) print(line);
        }
        after("colour_ok");

        // Save: the body, its paint table and sidecar written, the coloured body shown.
        {
            meter.begin();
            QTimer::singleShot(0, &win, [&] { tool->save(); });
            const bool saved = spin_until([&] {
                return !tool->active() && win.polydata && !win._loading_body && !controllers::sew_busy(win);
            }, 900);
            json line = meter.end("save");
            line["settled"] = saved;
            line["body"] = win.current_stl_path() ? win.current_stl_path()->filename().string() : std::string();
            if (wanted("save")) print(line);
        }
        after("save");
        win.project_modified = false;
    } catch (const Finished&) {
    } catch (const std::exception& error) {
        std::cerr << "window_gui_bench: " << error.what() << "\n";
        status = 1;
    }
    if (status == 0) {
        json tail;
        tail["interaction"] = "end";
        tail["peak_rss_mb"] = bench::peak_rss_mb();
        std::cout << tail.dump() << std::endl;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
