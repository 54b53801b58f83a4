/*
 * Carries out the requests that tools make of the main window by forwarding them to the window's
 * members, to controllers and to the Prepare preview helpers. The shared state is the window
 * itself, reached through win_: its body actor and locator, its mode controls, its pre-split and
 * explode state, and its tool registry. Where a request takes several steps, their order is fixed
 * here, such as setting a folder before a mode is entered or clearing planes before their flags.
 * UI follow-ups that may fail are wrapped in the guarded helpers, and a missing widget, engine or
 * locator mostly turns into an empty result or no action.
 */
#include "ui/main_window_services.hpp"

#include "controllers/body_history.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/presplit.hpp"
#include "controllers/printers.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "ui/hud_templates.hpp"
#include "ui/joint_radios.hpp"
#include "ui/main_window.hpp"
#include "ui/main_window_form.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/modes/base_mode.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/scene_capture.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/guarded.hpp"

#include <QBoxLayout>
#include <QGroupBox>
#include <QRadioButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTimer>

#include <vtkCameraOrientationWidget.h>
#include <vtkStaticCellLocator.h>

namespace morcela::ui {

using morcela::widgets::guarded_debug;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window_services"); }

}  // namespace

view::Plotter* MainWindowServices::plotter() { return win_.plt.get(); }

vtkActor* MainWindowServices::body_actor() { return win_.mesh; }

vtkActor* MainWindowServices::paint_display_actor() { return win_._paint_display_actor; }

vtkPolyData* MainWindowServices::body_polydata() { return win_.polydata; }

long long MainWindowServices::body_cell_count() { return static_cast<long long>(win_.n_cells); }

bool MainWindowServices::triangles_preview() { return win_._paint_triangles_preview; }

// With apply set, the controller switches the display first and the flag follows, so the flag
// stays as it was if the controller throws. Without apply the flag alone changes, which suits a
// caller that updates the display by itself.
void MainWindowServices::set_triangles_preview(bool on, bool apply) {
    if (apply) controllers::set_triangles_preview(win_, on);
    win_._paint_triangles_preview = on;
}

vtkStaticCellLocator* MainWindowServices::body_cell_locator() { return win_.cell_locator; }

vtkSmartPointer<vtkPolyData> MainWindowServices::body_world_polydata() {
    return MainWindowOps::_get_world_polydata(win_.mesh);
}

// Asks the locator for the closest cell and reports its id with the squared distance: a point 3
// units off the surface yields 9, so compare it with a squared limit or take the root. The point
// must be in the coordinates of the data the locator was built on. No locator gives an empty
// result.
std::optional<services::BodyCell> MainWindowServices::nearest_body_cell(const std::array<double, 3>& point) {
    if (!win_.cell_locator) return std::nullopt;
    double q[3] = {point[0], point[1], point[2]}, closest[3];
    // Starting at -1 makes a search that finds no cell recognisable below, since valid VTK cell
    // ids start at 0.
    vtkIdType cell = -1;
    int sub = 0;
    double distance2 = 0;
    win_.cell_locator->FindClosestPoint(q, closest, cell, sub, distance2);
    if (cell < 0) return std::nullopt;
    return services::BodyCell{cell, distance2};
}

vtkCameraOrientationWidget* MainWindowServices::orientation_widget() { return win_._cam_orient_widget; }

bool MainWindowServices::body_shown() { return win_._current_mesh_visible; }

// Scales the 0 to 255 channels to the 0 to 1 range VTK colours use: a channel of 51 becomes 0.2.
// The divisor is a double, so the division cannot truncate to 0.
std::array<double, 3> MainWindowServices::part_colour() {
    const core::Rgb colour = win_._part_colour;
    return {colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0};
}

QWidget* MainWindowServices::window_widget() { return &win_; }

// Prefers the inner options widget and falls back to the panel. A scroll area is replaced by the
// widget it scrolls, because that is where the controls sit, and this widget may be null. The
// result is null when there is no host or its layout is not a box layout, so callers must check
// it.
QBoxLayout* MainWindowServices::options_pane_layout() {
    QWidget* host = win_.prepare_options_inner ? win_.prepare_options_inner.data() : win_.prepare_options_panel.data();
    if (auto* scroll = qobject_cast<QScrollArea*>(host)) host = scroll->widget();
    return host ? qobject_cast<QBoxLayout*>(host->layout()) : nullptr;
}

// Makes the mode controls ready, checks the mode, closes the other tools and then brings the panel
// to the front. False means that the tool must not open: either the mode in effect is not Prepare
// and there is no overlay engine, or another tool refused to close. A missing panel is no refusal.
bool MainWindowServices::open_tool_view(services::ToolId tool) {
    guarded_debug(logger(), "_ensure_scale_ui", [&] { win_._ensure_scale_ui(); });
    if (win_.mode_manager) {
        const auto current = win_.mode_manager->current_mode();
        // The mode context may map the current mode to another one, and the mapped mode is what
        // counts. An empty mode passes the test below, as does a window without a mode manager.
        const auto target = win_.mode_context ? win_.mode_context->effective_mode(current) : current;
        if (target && *target != modes::AppMode::PREPARE && !win_._overlay_engine) return false;
    }
    // Starts as true so that the tool is held back by an explicit refusal from
    // _close_other_overlays, not by a call that ended before giving an answer.
    bool closed = true;
    guarded_debug(logger(), "_close_other_overlays", [&] { closed = win_._close_other_overlays(tool); });
    if (!closed) return false;
    if (QWidget* panel = win_.mode_controls_panel) {
        panel->setVisible(true);
        panel->raise();
        // The panel is raised again from the event loop, first as soon as it runs and again after
        // 50 ms, so that widgets stacked above it by work still queued now end up below. The panel
        // is the timers' context object and the guard is checked too, so a panel deleted meanwhile
        // is not touched.
        QPointer<QWidget> guard(panel);
        for (int delay : {0, 50})
            QTimer::singleShot(delay, panel, [guard] {
                if (guard) guard->raise();
            });
    }
    return true;
}

bool MainWindowServices::close_other_tools(services::ToolId keep) { return win_._close_other_overlays(keep); }

void MainWindowServices::tool_views_changed() {
    // The Analyze controls live in the options pane: their bar among the mode controls stays hidden.
    if (win_.analysis_bar) win_.analysis_bar->hide();
    guarded_debug(logger(), "_update_mode_controls_panel_visibility",
                  [&] { win_._update_mode_controls_panel_visibility(); });
}

void MainWindowServices::refresh_hud() { win_._refresh_prepare_overlay_texts(); }

// The analysis tool must already be registered in the window's tools, because the pointer found
// there is dereferenced directly.
void MainWindowServices::close_analysis_view() { tools::close_analysis_view(*win_.tools.get<tools::AnalysisTool>()); }

// Does nothing without an overlay engine. The relayout comes after the line is added so that the
// new text takes part in the placement.
void MainWindowServices::set_hud_line(const std::string& key, const std::string& text, int row, int font_size) {
    if (!win_._overlay_engine) return;
    win_._overlay_engine->add_text_line(key, text, row, font_size);
    win_._overlay_engine->relayout_texts();
}

QMenu* MainWindowServices::view_context_menu() { return _ensure_scene_context_menu(win_); }

// The connection ends by itself when context is destroyed. A caller that wants to stop earlier can
// disconnect the returned handle.
QMetaObject::Connection MainWindowServices::watch_general_parameters(QObject* context, std::function<void()> changed) {
    return QObject::connect(&win_, &MainWindowOps::general_parameters_changed, context, std::move(changed));
}

QWidget* MainWindowServices::view_widget() { return win_.vtk_widget; }

void MainWindowServices::ensure_mode_controls() { win_._ensure_scale_ui(); }

// Does not build the controls: while the panel pointer is null this does nothing, so
// ensure_mode_controls belongs before it.
void MainWindowServices::show_mode_controls() {
    if (QWidget* panel = win_.mode_controls_panel) {
        panel->setVisible(true);
        panel->raise();
    }
}

QWidget* MainWindowServices::mode_controls() { return win_.mode_controls_panel; }

void MainWindowServices::place_tool_bar(services::ToolId tool) {
    place_prepare_bar(win_, tool);
}

// Judges by the effective mode, as open_tool_view does. Without a mode manager the current mode is
// empty, and an empty optional compares unequal to PREPARE, so the answer is then false unless the
// mode context supplies a mode.
bool MainWindowServices::prepare_mode_shown() {
    const auto current = win_.mode_manager ? win_.mode_manager->current_mode() : std::nullopt;
    const auto shown = win_.mode_context ? win_.mode_context->effective_mode(current) : current;
    return shown == modes::AppMode::PREPARE;
}

// The project check runs after the fine check has passed, because && stops at the first false.
// Either one failing means the edit must not start.
bool MainWindowServices::ready_for_body_edit() {
    return controllers::ensure_fine_ready(win_) && controllers::ensure_project_for_stl_edit(win_);
}

bool MainWindowServices::body_sewn() { return controllers::ensure_sewn_ready(win_); }

bool MainWindowServices::confirm_edit_of_shelled_model() { return win_.tools.get<tools::HollowTool>()->confirm_operation_on_shelled_model(); }

// Leaves the mode first, then drops the planes. The two steps are guarded separately, so an error
// in leaving is reported under its own message and is kept apart from the cleanup.
void MainWindowServices::discard_presplit() {
    morcela::widgets::guarded_error(logger(), "Leaving PreSplit failed", [&] { controllers::disable_presplit_if_active(win_); });
    morcela::widgets::guarded_error(logger(), "Discarding the pre-split failed", [&] {
        // Planes count as present when they were created, or when they are shown and the list is
        // not empty. With show_planes set but an empty list and planes_created false, the clearing
        // is skipped and just the pending planes are dropped. The flags are reset after
        // clear_presplit, since this condition reads them.
        if (win_.presplit().planes_created || (win_.presplit().show_planes && !win_.presplit().planes.empty())) {
            controllers::clear_presplit(win_, false);
            win_.presplit().planes_visible = false;
            win_.presplit().show_planes = false;
            win_.presplit().planes_created = false;
        }
        win_.presplit().pending_presplit_planes.reset();
    });
}

void MainWindowServices::body_changed() { win_._refresh_mesh(); }

std::optional<std::filesystem::path> MainWindowServices::write_body(const std::optional<std::filesystem::path>& target) {
    return controllers::sync_current_mesh_to_stl(win_, target);
}

void MainWindowServices::record_body_edit(const std::string& kind, const std::filesystem::path& new_body,
                                          const std::optional<std::filesystem::path>& previous,
                                          const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved,
                                          const std::vector<std::filesystem::path>& extra) {
    controllers::record_operation(win_, kind, new_body, previous, moved, extra);
}

// Uses the same load flags as load_read_body and open_written_body. open_body differs from them in
// the second flag alone, so keep the four calls in step when the loader's signature changes.
bool MainWindowServices::load_body(const std::filesystem::path& file) {
    return controllers::load_stl_from_path(win_, file, true, false, false);
}

// Hands the already read body on to the loader by move, so the caller must not count on its
// contents afterwards.
bool MainWindowServices::load_read_body(const std::filesystem::path& file, io::BodyRead&& body) {
    return controllers::load_stl_from_path(win_, file, std::move(body), true, false, false);
}

// Works in three passes: load a preview for each file, bring the tree up to date, then apply the
// ghost look to the previews. The tree is refreshed before its states are set because those states
// are addressed by path. Without a tree the ghost look is still applied in the last pass, and a
// warning is logged.
void MainWindowServices::show_ghosted_beside_body(const std::vector<std::filesystem::path>& files) {
    for (const std::filesystem::path& file : files) _show_prepare_preview_mesh(win_, file);
    auto* tree = qobject_cast<sidebars::PrepareFilesSidebar*>(win_._prepare_sidebar_widget.data());
    if (tree) {
        tree->refresh();
        for (const std::filesystem::path& file : files)
            guarded_debug(logger(), "Tree check state",
                          [&] { tree->set_check_state_for_path(QString::fromStdString(file.string()), true); });
        QStringList texts;
        for (const std::filesystem::path& file : files) texts << QString::fromStdString(file.string());
        morcela::widgets::guarded_error(logger(), "Tree ghost state", [&] { tree->set_ghost_for_paths(texts, true); });
    } else {
        logger().warning("The Prepare tree cannot keep ghost states");
    }
    for (const std::filesystem::path& file : files) _update_prepare_ghost_for_path(win_, file, true);
}

void MainWindowServices::forget_file_preview(const std::filesystem::path& file) {
    _invalidate_prepare_preview_cache_for_path(win_, file);
}

// The error text is copied out on success as well as on failure, so an old message in the caller's
// string is overwritten. Passing null skips it, and the return value alone tells whether the new
// body was loaded.
bool MainWindowServices::replace_body(const std::string& kind, const std::filesystem::path& written,
                                      const std::optional<std::filesystem::path>& previous, std::string* error) {
    const controllers::BodyReplacement replaced = controllers::finish_body_replacement(win_, kind, written, previous);
    if (error) *error = replaced.error;
    return replaced.loaded;
}

void MainWindowServices::end_body_history(const std::string& kind) { controllers::invalidate(win_, kind); }

bool MainWindowServices::open_body(const std::filesystem::path& file) {
    return controllers::load_stl_from_path(win_, file, true, true, false);
}

// enter_explode_mode receives no folder, so both paths in the explode state have to be set before
// the call.
void MainWindowServices::show_results(const std::filesystem::path& folder) {
    win_.explode()._explode_chosen_root = folder;
    win_.explode().results_dir = folder;
    controllers::enter_explode_mode(win_);
}

bool MainWindowServices::workzone_ready() { return controllers::ensure_project_for_stl_edit(win_); }

// Sewn arrays are preferred and marked with true; their colour flag stays empty because nothing is
// known about it here. Otherwise the displayed arrays are used, marked false, with their has_rgb
// value. An empty result means neither source had the file.
std::optional<services::BodyArrays> MainWindowServices::body_arrays(const std::filesystem::path& file) {
    if (auto sewn = controllers::sewn_arrays_for(win_, file)) return services::BodyArrays{std::move(*sewn), true, std::nullopt};
    if (auto shown = controllers::display_arrays_for(win_, file))
        return services::BodyArrays{std::move(shown->arrays), false, shown->has_rgb};
    return std::nullopt;
}

bool MainWindowServices::create_workzone() { return controllers::prompt_save_project_for_split(win_); }

// The modified flag is raised before writing, so the project still counts as changed if the
// snapshot throws.
void MainWindowServices::save_project_snapshot() {
    win_.project_modified = true;
    controllers::_persist_project_snapshot(win_);
}

// Extract maps to its own action and any other tool id falls to the Colorize action, so a further
// session tool needs its own case here.
void MainWindowServices::set_tool_action_checked(services::SessionTool tool, bool checked) {
    QAction* action = nullptr;
    if (win_.ui) action = tool.id() == services::ToolId::Extract ? win_.ui->actionPrepareExtract : win_.ui->actionPrepareColorize;
    if (!action) return;
    // setChecked would emit toggled and run the handlers as if the user had clicked. The blocker
    // keeps this to a change of appearance.
    const QSignalBlocker block(action);
    action->setChecked(checked);
}

bool MainWindowServices::fine_paint_ready() { return controllers::ensure_fine_ready(win_); }

bool MainWindowServices::fine_paint_busy() { return controllers::fine_busy(win_); }

// Switching on starts the display just when there is no paint display actor yet and a body file is
// current, so repeating the call while the actor exists starts nothing new.
void MainWindowServices::show_fine_paint(bool on) {
    if (!on) {
        controllers::clear_fine_display(win_);
    } else if (!win_._paint_display_actor) {
        if (const auto& body = win_.current_stl_path()) controllers::maybe_start_fine_display(win_, *body);
    }
}

// Makes the written file current, loads it and, on success, marks the project modified and saves
// it if it has both a folder and a project file. If that save throws, the result is still true,
// because it reports the load and not the save.
bool MainWindowServices::open_written_body(const std::filesystem::path& written) {
    bool loaded = false;
    try {
        win_.set_current_stl_path(written);
        loaded = controllers::load_stl_from_path(win_, written, true, false, false);
        if (loaded) {
            win_.project_modified = true;
            if (win_.project_dir() && win_.project_file) controllers::save_project(win_);
            guarded_debug(logger(), "update_action_states", [&] { win_.update_action_states(); });
        }
    } catch (const std::exception& e) {
        logger().error("Loading the written body failed: ", e.what());
    }
    // Runs whether or not the load succeeded, so the tree is also refreshed after a failure.
    guarded_debug(logger(), "Prepare tree refresh", [&] {
        if (auto* tree = qobject_cast<sidebars::PrepareFilesSidebar*>(win_._prepare_sidebar_widget.data()))
            tree->refresh();
    });
    return loaded;
}

// Combines the joint type read from the form with the tenon template. Custom wins: if the stored
// kind is custom, the result is custom even while the pyramid button is checked. If neither case
// applies, template_kind keeps the default of PresplitJoint. Without a form the result is empty.
std::optional<services::PresplitJoint> MainWindowServices::presplit_joint() {
    const Ui_MainWindow* form = win_.ui.get();
    if (!form) return std::nullopt;
    services::PresplitJoint out;
    out.joint = joint_mode_of(*form);
    if (win_.presplit().tenon_template_kind == core::TenonTemplateKind::custom ||
        (form->radioButton_Custom && form->radioButton_Custom->isChecked()))
        out.template_kind = core::TenonTemplateKind::custom;
    else if (form->radioButton_Pyramide && form->radioButton_Pyramide->isChecked())
        out.template_kind = core::TenonTemplateKind::pyramide;
    return out;
}

std::optional<std::filesystem::path> MainWindowServices::project_tenon_template() {
    return win_.presplit().tenon_template_project_path;
}

// Setting the path also switches the stored kind to custom, and presplit_joint then reports custom
// whatever the radio buttons show.
void MainWindowServices::set_project_tenon_template(const std::filesystem::path& path) {
    win_.presplit().tenon_template_project_path = path;
    win_.presplit().tenon_template_kind = core::TenonTemplateKind::custom;
}

core::GeneralParametersPtr MainWindowServices::general_parameters() { return win_.general_parameters; }

// In Qt a timeout of 0 keeps the message until it is cleared or replaced.
void MainWindowServices::show_status(const QString& text, int timeout_ms) {
    if (QStatusBar* bar = win_.statusBar()) bar->showMessage(text, timeout_ms);
}

// Blocks in exec until the user answers, while the event loop keeps running, so window state may
// have changed on return. An empty title falls back to the window's title, and NoButton leaves the
// choice of default button to Qt.
QMessageBox::StandardButton MainWindowServices::show_message(const services::Message& message) {
    QMessageBox box(message.icon, message.title.isEmpty() ? win_.windowTitle() : message.title, message.text,
                    message.buttons, &win_);
    if (!message.object_name.isEmpty()) box.setObjectName(message.object_name);
    box.setTextFormat(message.format);
    if (message.default_button != QMessageBox::NoButton) box.setDefaultButton(message.default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

std::optional<std::filesystem::path> MainWindowServices::current_file() const { return win_.current_stl_path(); }

std::optional<std::filesystem::path> MainWindowServices::project_dir() const { return win_.project_dir(); }

std::optional<std::filesystem::path> MainWindowServices::workzone_root() { return resolve_workzone_root(win_); }

std::optional<std::string> MainWindowServices::model_size_text() { return _prepare_model_size_text(win_); }

// A refused save prompt stops everything before any state changes. The folder is remembered before
// loading, so it is kept even if the load fails. The overlays are closed with no tool to keep,
// ahead of the project being replaced.
bool MainWindowServices::open_workzone(const std::filesystem::path& project_file) {
    if (!controllers::_prompt_save_workzone_if_needed(win_)) return false;
    controllers::_store_last_workzone_dir(project_file);
    win_._close_other_overlays(std::nullopt);
    return controllers::load_project(win_, project_file);
}

}  // namespace morcela::ui
