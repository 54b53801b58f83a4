/*
 * Puts the main window together in a fixed order: services, tools, interface, then the features
 * that attach to menus and events of the built interface. The tools and installers reach the
 * window through the one services object. A small factory supplies the side trees and the Explode
 * view on request. Events go to a shared filter before the base class, and the destructor waits
 * for background work while the window's members still exist.
 */
#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "widgets/guarded.hpp"
#include "widgets/wheel_focus.hpp"

#include "colorize/colorize_tool.hpp"
#include "controllers/analysis_fix_ops.hpp"
#include "controllers/analysis_launch.hpp"
#include "controllers/body_history.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/pre_analysis_ops.hpp"
#include "controllers/presplit.hpp"
#include "controllers/projects.hpp"
#include "controllers/recent_workzones.hpp"
#include "controllers/show_folders.hpp"
#include "controllers/simplify.hpp"
#include "controllers/update_check.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_spline_mode.hpp"
#include "extract/extract_tool.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/repair/repair_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "ui/main_window_services.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/mouse_route.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/pane_factory.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/printer_ops.hpp"
#include "ui/section_view.hpp"
#include "ui/sidebars/explode_files.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/step_viewer.hpp"
#include "workers/split_worker.hpp"

#include <QApplication>
#include <QTimer>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window"); }

// The program's side trees and Explode view.
class WindowPanes final : public PaneFactory {
public:
    explicit WindowPanes(MainWindow& win) : win_(win) {}

    QWidget* make_workzone_tree(QWidget* parent) override {
        // Turns a path that is not set into an empty QString. Both paths are read once, when the
        // tree is made; the tree gets the values of that moment.
        const auto text = [](const std::optional<std::filesystem::path>& path) {
            return path ? QString::fromStdString(path->string()) : QString();
        };
        auto* tree = new sidebars::PrepareFilesSidebar(parent, text(win_.project_dir()), text(win_.current_stl_path()));
        // The window is the connection's context object, so the connection ends with it. The
        // lambda reaches the window through this factory, which therefore has to live as long as
        // the tree can emit.
        QObject::connect(tree, &sidebars::PrepareFilesSidebar::persist_project_requested, &win_,
                         [this] { controllers::_persist_project_snapshot(win_); });
        return tree;
    }
    QWidget* make_results_tree(QWidget* parent) override { return new sidebars::ExplodeFilesSidebar(parent); }
    QWidget* make_explode_view(QWidget* parent) override { return new widgets::ExplodeViewWidget(parent); }

private:
    MainWindow& win_;
};

}  // namespace

MainWindow::MainWindow() {
    morcela::widgets::install_wheel_focus_rule();
    // Must come before the tools, each of which is built on a reference to these services.
    window_services = std::make_unique<MainWindowServices>(*this);
    // Deleted in the reverse order, before the services they reach the window by.
    auto& analysis_tool = tools.make<tools::AnalysisTool>(*window_services);
    auto& simplify_tool = tools.make<tools::SimplifyTool>(*window_services);
    tools.make<tools::ScaleTool>(*window_services);
    tools.make<tools::RotateTool>(*window_services);
    tools.make<tools::HollowTool>(*window_services);
    tools.make<tools::RepairTool>(*window_services);
    tools.make<optimizesplit::OptimizeTool>(*window_services, presplit());
    new PrepareTools(*this);
    controllers::install_pre_analysis(*window_services, analysis_tool, *this);
    // The analysis tool is looked up when the callback runs and dereferenced without a test, so it
    // has to stay registered in tools for as long as the callback can be called.
    controllers::install_analysis_fix_operations(
        analysis_tool, [this] { controllers::start_analysis_thread(*tools.get<tools::AnalysisTool>()); });
    controllers::install_simplify_command(simplify_tool);
    init_printer_sets(*this);  // before the build fills the printer selectors
    install_section_view(*this);
    build_interface();
    controllers::connect_file_menu_operations(*this);
    controllers::install_presplit_operations(*this);
    // The menus hang on the form, so this follows build_interface(). Without a form, null pointers
    // are passed instead of reading members through a null ui.
    _recent_workzones_menu = controllers::install_recent_workzones_menu(*window_services, ui ? ui->menuFile : nullptr,
                                                                        ui ? ui->actionSave : nullptr);
    controllers::install_show_folders_actions(*window_services, ui ? ui->menuProject : nullptr);
    // The route is set only when a tool was installed. Spline mode is asked for at each event,
    // because it may be absent; the route then answers false and the event goes on.
    if (auto* cut = tools.adopt(cut_by_plane::install_cut_by_plane(*window_services)))
        set_mouse_route(*this, [cut](QObject* source, QEvent* event) {
            return cut->spline_mode() && cut->spline_mode()->handle_mouse_event(source, event);
        });
    tools.adopt(extract_ui::install_extract_tool(*window_services));
    tools.adopt(colorize_ui::install_colorize_tool(*window_services));
    pane_factory = std::make_unique<WindowPanes>(*this);
    morcela::widgets::guarded_debug(logger(), "_apply_prepare_selection_styles",
                                    [&] { _apply_prepare_selection_styles(*this); });
    _install_printer_combobox_key_filter(*this);
    // The quiet update check runs while the splash screen still shows.
    QTimer::singleShot(0, this, [this] { _startup_update_worker = controllers::check_for_updates_on_startup(this); });
}

// Returning true ends the event here: neither the base class nor the watched object gets it.
bool MainWindow::eventFilter(QObject* source, QEvent* event) {
    if (filter_main_window_event(*this, source, event)) return true;
    return MainWindowUI::eventFilter(source, event);
}

// A worker thread must never be destroyed while it runs.
MainWindow::~MainWindow() {
    // Comes first, so that the waits and the teardown below run without application events
    // entering eventFilter.
    qApp->removeEventFilter(this);
    // Tools are looked up and tested for null, so a window lacking one can still close. The waits
    // run in the destructor's body, before the members that the threads may use are destroyed.
    if (auto* analysis = tools.get<tools::AnalysisTool>()) analysis->wait_before_exit();
    controllers::wait_sew_worker_before_exit(*this);
    view::close_step_viewers();  // a split thread may wait for one
    // Has to follow the closing of the viewers: a split thread still blocked on one would not end,
    // and this wait would not return.
    workers::wait_split_workers_before_exit();
    if (auto* hollow = tools.get<tools::HollowTool>()) hollow->wait_before_exit();
    controllers::wait_fine_display_before_exit(*this);
    controllers::wait_export_worker_before_exit(*this);
    // Null when the window goes before the event loop has run the timer that starts the check.
    if (_startup_update_worker) _startup_update_worker->wait();
}

}  // namespace morcela::ui
