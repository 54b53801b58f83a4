// The window's Split against the engine alone on the same job, one JSON line per round:
//   xvfb-run -a split_window_bench MODEL.stl --printer X Y Z [--mode female_female|male_female|lap_joint|none]
//                                  [--threads N] [--rounds R] [--no-engrave] [--debug]
// A shown main window opens the model (not timed) and enters PreSplit with a printer of X by Y by
// Z mm. Each round: the model read into a mesh and written back as STL once (base_s, the floor);
// the job the window built run straight on the engine into a folder of its own (engine_s: no
// window, same boxes, threads and glyphs, the glyphs' build timed as the window builds them at
// each press: glyphs_s); then Split pressed in the window (window_s: from the press to the Explode
// view's first frame with every piece on screen; settled_s: until the window's event loop is free
// again after it, repaints included; split_thread_s: from the press to the end of the split's
// thread; explode_load_s: the Explode view loading and showing those pieces once more; leave_s:
// from the Explode view back to PreSplit until a frame with the body drawn is on screen, the
// body drawn leave_draws times up to the next turn of the event loop).
// overhead is window_s / engine_s - 1. --debug: the program's debug log on stderr.
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "modal_answer.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "controllers/split_launch.hpp"
#include "core/general_parameters.hpp"
#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "surfacic/split_job.hpp"
#include "surfacic/split_runner.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "workers/split_worker.hpp"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <vtkCallbackCommand.h>
#include <vtkRenderWindow.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using Clock = std::chrono::steady_clock;

namespace {

// Turns the event loop until ready() holds; false after timeout_s. The loop sleeps until an
// event comes (a tick looks at the time): spinning would take a core from the Split it times.
bool wait_for(const std::function<bool()>& ready, double timeout_s) {
    QTimer tick;
    tick.start(20);
    const auto start = Clock::now();
    while (!ready()) {
        if (bench::seconds_since(start) > timeout_s) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

int usage() {
    std::cerr << "usage: split_window_bench MODEL.stl --printer X Y Z [--mode female_female|male_female|lap_joint|none] "
                 "[--threads N] [--rounds R] [--no-engrave] [--debug]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's GUI process runs (the watchdog asks for it)
    if (argc < 2) return usage();
    const fs::path model = fs::absolute(argv[1]);
    std::array<int, 3> printer{0, 0, 0};
    int threads = 0, rounds = 3;
    std::string mode = "female_female";
    bool engrave = true;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--printer" && i + 3 < argc)
            for (int& size : printer) size = std::atoi(argv[++i]);
        else if (arg == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (arg == "--mode" && i + 1 < argc) mode = argv[++i];
        else if (arg == "--no-engrave") engrave = false;
        else if (arg == "--debug") core::set_log_level(core::LogLevel::Debug);
        else return usage();
    }
    const std::map<std::string, const char*> radios{{"female_female", "radioButton_FemFem"},
                                                    {"male_female", "radioButton_MaleFem"},
                                                    {"lap_joint", "radioButton_LapJoint"},
                                                    {"none", "radioButton_NoTenon"}};
    const std::optional<core::JointMode> joint = core::joint_mode_from_name(mode);
    if (*std::min_element(printer.begin(), printer.end()) <= 0 || rounds <= 0 || !radios.count(mode) || !joint)
        return usage();

    // A settings folder and a Workzone of this run's own.
    char pattern[] = "/tmp/split_window_bench_XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path work = pattern;
    ::setenv("MORCELA_USER_CONFIG_DIR", (work / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    const fs::path zone = work / "zone";
    fs::create_directories(zone);
    const fs::path copy = zone / model.filename();
    fs::copy_file(model, copy);

    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    int code = 0;
    try {
        core::update_general_parameters([&](core::GeneralParameters& p) {
            p.engraving_enabled = engrave;
            if (threads > 0) p.max_parallel = threads;
        });
        auto win = std::make_unique<ui::MainWindow>();
        win->resize(1400, 900);
        win->show();
        if (!controllers::load_stl_from_path(*win, copy, false, false, false))
            throw std::runtime_error("the window could not open " + copy.string());
        if (!wait_for([&] { return !controllers::sew_busy(*win); }, 600))
            throw std::runtime_error("the model's sewing did not end");
        win->set_project_dir(zone);
        win->update_action_states();
        win->ui->XspinBox->setValue(printer[0]);
        win->ui->YYspinBox_2->setValue(printer[1]);
        win->ui->ZspinBox_3->setValue(printer[2]);
        win->findChild<QRadioButton*>(radios.at(mode))->setChecked(true);
        win->mode_manager->request(ui::modes::AppMode::PRESPLIT);
        wait_for([&] { return !win->presplit()._presplit_rebuild_timer || !win->presplit()._presplit_rebuild_timer->isActive(); }, 60);
        if (win->presplit().grid_cubes.empty()) throw std::runtime_error("PreSplit gave no boxes");
        const fs::path results = core::results_dir_for(zone, copy, "split");

        for (int round = 1; round <= rounds; ++round) {
            nlohmann::ordered_json line{{"round", round}, {"model", model.string()}, {"mode", mode},
                                        {"engrave", engrave}, {"boxes", win->presplit().grid_cubes.size()}};
            line["base_s"] = bench::read_and_write_stl(copy, work / "copy.stl").total_s();

            // The engine alone on the job the window builds.
            {
                const auto start = Clock::now();
                surfacic::SplitRequest request = controllers::split_request_of(*win);
                line["glyphs_s"] = bench::seconds_since(start);
                request.output_dir = surfacic::recreate_split_results_dir(work / "engine", copy);
                surfacic::SplitJob job = surfacic::make_split_job(request, *core::get_general_parameters());
                surfacic::PipelineStats stats;
                surfacic::SplitCallbacks callbacks;
                surfacic::run_surfacic_split(job, callbacks, &stats);
                line["engine_s"] = bench::seconds_since(start);
                line["engine_pieces"] = stats.pieces.load();
                line["threads"] = job.max_parallel;
                fs::remove_all(work / "engine");
            }

            // The window: a fresh results folder (no question), then Split pressed.
            fs::remove_all(results);
            win->mode_manager->request(ui::modes::AppMode::PRESPLIT);
            if (!win->ui->actionSplit_Part_2->isEnabled()) throw std::runtime_error("Split is not enabled");
            const auto start = Clock::now();
            win->ui->actionSplit_Part_2->trigger();
            // When the split's own thread ends (before the window takes its pieces in).
            std::atomic<double> thread_s{-1.0};
            if (QThread* thread = win->_split_worker.data())
                QObject::connect(
                    thread, &QThread::finished, thread, [&thread_s, start] { thread_s = bench::seconds_since(start); },
                    Qt::DirectConnection);
            // The Explode view has shown its pieces once its frame with them reached the screen:
            // its frames are watched from the moment the window enters the Explode mode, before
            // the window's event loop turns again (the first frame may come in that turn).
            bool shown = false;
            double shown_s = 0.0;
            QMetaObject::Connection frames;
            const QMetaObject::Connection entered = QObject::connect(
                win->mode_manager.get(), &ui::modes::ModeManager::mode_changed, win.get(),
                [&](ui::modes::AppMode, ui::modes::AppMode now) {
                    auto* owner = qobject_cast<ui::widgets::ExplodeViewWidget*>(win->explode().explode_widget.data());
                    auto* gl = owner ? owner->findChild<view::VtkView*>() : nullptr;
                    if (now != ui::modes::AppMode::EXPLODE || !gl || frames) return;
                    frames = QObject::connect(gl, &QOpenGLWidget::frameSwapped, gl, [&shown, &shown_s, owner, start] {
                        if (shown || owner->piece_count() == 0) return;
                        shown = true;
                        shown_s = bench::seconds_since(start);
                    });
                },
                Qt::DirectConnection);
            // What the window asks or says at the end (an open model's unchecked boxes, a
            // piece refused) gets its default answer; the line names the boxes.
            bench::ModalAnswerer answerer;
            QTimer answer_tick;
            QObject::connect(&answer_tick, &QTimer::timeout, [&answerer] { answerer.poll(); });
            answer_tick.start(50);
            ui::widgets::ExplodeViewWidget* view = nullptr;
            const bool done = wait_for(
                [&] {
                    view = qobject_cast<ui::widgets::ExplodeViewWidget*>(win->explode().explode_widget.data());
                    return !win->_split_worker && win->mode_manager->current_mode() == ui::modes::AppMode::EXPLODE &&
                           view && view->piece_count() > 0 && shown;
                },
                1800);
            QObject::disconnect(entered);
            QObject::disconnect(frames);
            answer_tick.stop();
            if (!answerer.seen().empty()) line["dialogs"] = answerer.seen();
            if (!done) throw std::runtime_error("the window's Split did not land in the Explode view");
            line["window_s"] = shown_s;
            line["settled_s"] = bench::seconds_since(start);
            line["split_thread_s"] = thread_s.load();
            line["window_pieces"] = view->piece_count();
            // The Explode view's own load of those pieces, again.
            const auto load_start = Clock::now();
            view->load_all_final_stl(QString::fromStdString(results.string()));
            line["explode_load_s"] = bench::seconds_since(load_start);
            // Back to PreSplit: the body view draws and shows its frame.
            {
                int draws = 0;
                auto counter = vtkSmartPointer<vtkCallbackCommand>::New();
                counter->SetClientData(&draws);
                counter->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
                const unsigned long tag = win->plt->render_window()->AddObserver(vtkCommand::StartEvent, counter);
                bool swapped = false;
                const QMetaObject::Connection frame = QObject::connect(
                    win->vtk_widget, &QOpenGLWidget::frameSwapped, win.get(), [&] { swapped = swapped || draws > 0; });
                const auto leave_start = Clock::now();
                win->mode_manager->request(ui::modes::AppMode::PRESPLIT);
                const bool back = wait_for([&] { return swapped; }, 600);
                line["leave_s"] = bench::seconds_since(leave_start);
                QObject::disconnect(frame);
                QCoreApplication::processEvents();
                win->plt->render_window()->RemoveObserver(tag);
                line["leave_draws"] = draws;
                if (!back) throw std::runtime_error("the body view did not show after leaving the Explode view");
            }
            line["overhead"] = line["window_s"].get<double>() / line["engine_s"].get<double>() - 1.0;
            line["engine_ratio"] = line["engine_s"].get<double>() / line["base_s"].get<double>();
            line["window_ratio"] = line["window_s"].get<double>() / line["base_s"].get<double>();
            line["peak_rss_mb"] = bench::peak_rss_mb();
            std::cout << line.dump() << std::endl;
        }
        win->project_modified = false;
        win.reset();
    } catch (const std::exception& e) {
        std::cerr << "split_window_bench: " << e.what() << "\n";
        code = 1;
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return code;
}
