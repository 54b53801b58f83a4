/*
 * Carries out what the window does on entering and leaving each of its four modes. A handler's
 * enter fills the side panes, prepares the 3D content and then activates the mode's overlays; exit
 * undoes this, and update_action_states sets the checked states of the mode actions. The handlers
 * share state through the window: the pre-split planes and the Explode view live in its tools, not
 * in the handlers. Explode is the heaviest mode, since it puts a second 3D view in place of the
 * body view and links it with the results tree. Most steps are guarded one by one, so that a
 * failing step is logged and the transition goes on.
 */
#include "core/log.hpp"
#include "ui/modes/mode_handlers.hpp"
#include "widgets/guarded.hpp"

#include "controllers/presplit.hpp"
#include "core/utils.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "surfacic/split_results.hpp"
#include "ui/close_guard.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/pane_factory.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/sidebar_manager.hpp"
#include "ui/sidebars/explode_files.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QMetaMethod>
#include <QSplitter>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantMap>

#include <vtkCamera.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkCommand.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <vector>

namespace morcela::ui::modes {

using morcela::widgets::guarded_debug;
using morcela::widgets::guarded_error;

namespace {

namespace fs = std::filesystem;

const core::Logger& logger() { return core::get_logger("morcela.ui.modes.mode_handlers"); }

void activate_overlays(ModeContext& context, AppMode mode) {
    if (context.overlays) context.overlays->activate(mode);
}

void deactivate_overlays(ModeContext& context, AppMode mode) {
    if (context.overlays) context.overlays->deactivate(mode);
}

// Signals are blocked because the toggled handlers of these actions switch modes themselves; a
// plain setChecked during a transition could start another one.
void set_checked_quietly(QAction* action, bool checked) {
    if (!action) return;
    const morcela::widgets::SignalBlocker blocker{action};
    action->setChecked(checked);
}

// The Explode and Presplit actions of a mode; move mode goes off unless keep_move_mode.
void sync_mode_actions(ModeContext& context, bool explode, bool presplit, bool keep_move_mode) {
    MainWindow* window = context.window;
    if (!window) return;
    // Done before the check on ui, so move mode goes off even when there are no actions to update.
    // Only PresplitMode passes keep_move_mode as true.
    if (!keep_move_mode)
        guarded_debug(logger(), "enable_move_mode", [&] { enable_move_mode(*window, false); });
    if (!window->ui) return;
    set_checked_quietly(window->ui->actionExplode, explode);
    set_checked_quietly(window->ui->actionPreSplitPart, presplit);
}

// Shows widget in a side pane (null hides it); a failure is logged and ignored.
void show_in_pane(SidebarManager* pane, QWidget* widget, AppMode owner) {
    if (!pane) return;
    guarded_debug(logger(), "Side pane", [&] { pane->show(widget, owner); });
}

void set_move_mode(MainWindow& window, bool on) {
    guarded_debug(logger(), "enable_move_mode", [&] { enable_move_mode(window, on); });
}

// Leaves the ghost-only focus of the pre-split.
void leave_ghost_only(MainWindow& window) {
    guarded_debug(logger(), "Ghost-only focus", [&] {
        controllers::set_presplit_ghost_only(window, false, true);
    });
}

// The Prepare side tree, keeping only its ticked files highlighted; null without one.
QWidget* prepare_tree(MainWindow& window) {
    QWidget* tree = window.get_prepare_sidebar();
    // A tree of another type is still returned and shown, just without the highlight step.
    if (auto* files = qobject_cast<sidebars::PrepareFilesSidebar*>(tree)) files->enforce_highlight_checked_only();
    return tree;
}

// No path becomes an empty string, which ExplodeMode::enter reads as "no project" and passes on as
// "no results folder".
QString text_of(const std::optional<fs::path>& path) {
    return path ? QString::fromStdString(path->string()) : QString();
}

std::vector<fs::path> paths_of(const QStringList& texts) {
    std::vector<fs::path> out;
    for (const QString& text : texts) out.emplace_back(text.toStdString());
    return out;
}

// The links between the results tree and the Explode view, by signature; a side that lacks
// a signal or a slot is skipped.
struct Link {
    // True makes the tree the sender and the view the receiver; false turns the link round.
    bool from_tree;
    const char* signal;
    const char* slot;
};

// The signatures are looked up as text in Qt's meta-object, so they must keep Qt's normalized
// form: no spaces, and no const or reference in the argument types. A misspelt entry does not fail
// the build; its link is just skipped.
constexpr Link EXPLODE_LINKS[] = {
    {true, "visibility_toggled(QString,bool)", "set_piece_visible(QString,bool)"},
    {true, "ghost_mode_changed(QString,bool)", "set_piece_ghosted(QString,bool)"},
    {true, "paths_deleted(QStringList)", "remove_pieces(QStringList)"},
    {true, "paths_merged(QString)", "add_piece(QString)"},
    {true, "merge_starting()", "reset_view()"},
    {false, "undo_requested()", "undo_merge()"},
    {false, "redo_requested()", "redo_merge()"},
    {true, "selection_changed(QStringList)", "set_selected_paths(QStringList)"},
    {false, "context_menu_requested(QPoint,QStringList)", "show_context_menu_for_paths(QPoint,QStringList)"},
    {false, "delete_requested(QStringList)", "delete_paths(QStringList)"},
};

// Returns an empty connection, which tests as false, when an object is null or lacks the named
// signal or slot. That lets the caller store real connections only.
QMetaObject::Connection connect_by_signature(QObject* sender, const char* signal, QObject* receiver, const char* slot) {
    if (!sender || !receiver) return {};
    const int signal_index = sender->metaObject()->indexOfSignal(signal);
    const int slot_index = receiver->metaObject()->indexOfMethod(slot);
    if (signal_index < 0 || slot_index < 0) return {};
    return QObject::connect(sender, sender->metaObject()->method(signal_index), receiver,
                            receiver->metaObject()->method(slot_index));
}

// The window's answer to a selection made in the Explode view.
class ExplodeSelectionRelay : public QObject {
    Q_OBJECT
public:
    // The parent is the Explode view, so the relay is deleted with it and needs no clean-up of its
    // own.
    ExplodeSelectionRelay(QObject* parent, MainWindow& window) : QObject(parent), window_(window) {
        setObjectName(QStringLiteral("explodeSelectionRelay"));
    }
    // Q_INVOKABLE puts the method in the meta-object, where connect_by_signature finds it by name;
    // without it the link would be skipped.
    Q_INVOKABLE void forward(const QStringList& paths) {
        guarded_debug(logger(), "Explode view selection",
                      [&] { _on_explode_view_selection_changed(window_, paths_of(paths)); });
    }

private:
    MainWindow& window_;
};

// One list for the whole program, filled by link_explode_view and emptied by unlink_explode_view.
// It fits a single linked Explode view at a time.
std::vector<QMetaObject::Connection>& explode_connections() {
    static std::vector<QMetaObject::Connection> connections;
    return connections;
}

void link_explode_view(MainWindow& window, QWidget* view, QWidget* tree) {
    auto& connections = explode_connections();
    for (const Link& link : EXPLODE_LINKS) {
        QObject* sender = link.from_tree ? static_cast<QObject*>(tree) : view;
        QObject* receiver = link.from_tree ? static_cast<QObject*>(view) : tree;
        // Each link is guarded on its own, so a failure in one leaves the others to be made.
        guarded_debug(logger(), link.signal, [&] {
            if (auto c = connect_by_signature(sender, link.signal, receiver, link.slot)) connections.push_back(c);
        });
    }
    // The view's selection signal has two receivers: the relay here, which tells the window, and
    // the tree or view links from the table, which are separate.
    auto* relay = new ExplodeSelectionRelay(view, window);
    if (auto c = connect_by_signature(view, "selection_changed(QStringList)", relay, "forward(QStringList)"))
        connections.push_back(c);
}

void unlink_explode_view() {
    for (const auto& connection : explode_connections()) QObject::disconnect(connection);
    // Emptied so that the next view starts with no stale handles.
    explode_connections().clear();
}

// The Explode view's own plot: its VTK widget's renderer and interactor.
view::Plotter* plotter_of(QWidget* view) { return view ? view->findChild<view::Plotter*>() : nullptr; }

// Gives the Explode view the viewpoint the user had on the body. DeepCopy copies the values, so
// the two cameras move independently afterwards. The clipping range is then computed again,
// because the copied one was fitted to the body's scene and could cut off pieces.
void copy_camera(MainWindow& window, QWidget* view) {
    view::Plotter* target = plotter_of(view);
    if (!window.plt || !target || !window.plt->renderer() || !target->renderer()) return;
    target->renderer()->GetActiveCamera()->DeepCopy(window.plt->renderer()->GetActiveCamera());
    target->renderer()->ResetCameraClippingRange();
}

// The file-tree state applied to the view: selection, visibility and ghosting.
void apply_tree_state(QWidget* tree, QWidget* view) {
    if (!tree || !view) return;
    auto* results_tree = dynamic_cast<sidebars::ResultsTreeApi*>(tree);
    if (auto* shown = dynamic_cast<widgets::ExplodeViewApi*>(view); shown && results_tree)
        shown->set_selected_paths(results_tree->selected_paths());
    auto* results = qobject_cast<sidebars::ExplodeFilesSidebar*>(tree);
    auto* pieces = dynamic_cast<widgets::ExplodeViewApi*>(view);
    if (!results || !pieces) return;
    const QVariantMap checks = results->check_states();
    // Any state but 0 shows the piece, so both 1 and 2 count as visible.
    for (auto it = checks.cbegin(); it != checks.cend(); ++it) pieces->set_piece_visible(it.key(), it.value().toInt() != 0);
    const QVariantMap ghosts = results->ghost_states();
    for (auto it = ghosts.cbegin(); it != ghosts.cend(); ++it) pieces->set_piece_ghosted(it.key(), it.value().toBool());
}

}  // namespace

// Brings back the body view that ExplodeMode::enter hid and disabled. Showing and rendering are
// guarded apart, so the plot is still rendered if the widget step fails. The clipping range is
// fitted to the scene before the render that uses it.
void restore_prepare_view(ModeContext& context) {
    MainWindow* window = context.window;
    if (!window) return;
    guarded_debug(logger(), "Main view back", [&] {
        if (!window->vtk_widget) return;
        window->vtk_widget->setVisible(true);
        window->vtk_widget->setEnabled(true);
        window->vtk_widget->setFocus();
    });
    guarded_debug(logger(), "Main plot render", [&] {
        if (!window->plt) return;
        if (vtkRenderer* renderer = window->plt->renderer()) renderer->ResetCameraClippingRange();
        window->plt->render();
    });
}

// Keeps track of a colour worker that may outlive its Explode view, and deletes it once its thread
// has ended. Destroying a QThread that is still running aborts the program, so the worker cannot
// simply go with the view.
void _retain_fine_zombie(MainWindow& window, QObject* worker) {
    if (!worker) return;
    window.explode()._explode_fine_zombies.emplace_back(worker);
    QPointer<QObject> guard = worker;
    // Drops this worker's entry together with entries whose object is already gone, then schedules
    // the deletion. The QPointer turns null when the worker is deleted elsewhere, so a later call
    // does not touch a dead object.
    const auto release = [&window, guard] {
        auto& zombies = window.explode()._explode_fine_zombies;
        zombies.erase(std::remove_if(zombies.begin(), zombies.end(),
                                     [&](const QPointer<QObject>& z) { return !z || z == guard; }),
                      zombies.end());
        if (guard) guard->deleteLater();
    };
    auto* thread = qobject_cast<QThread*>(worker);
    if (thread) {
        // Queued with the window as context, so release runs in the window's thread and not in the
        // worker's, and does not run once the window is gone.
        if (!QObject::connect(thread, &QThread::finished, &window, release, Qt::QueuedConnection))
            logger().debug("explode: keeping the fine colour worker failed");
    }
    // Tested after connecting: a thread that ends between the two steps is caught by the signal or
    // by this test. A worker that is no thread, or is not running, is released at once.
    if (!thread || !thread->isRunning()) {
        release();
        return;
    }
    logger().info("explode: fine colours still loading when leaving Explode; the thread is kept until it ends");
}

// ---- WAITING ----

void WaitingMode::enter(ModeContext& context) {
    // Both panes are emptied before their containers are shown below, so no page of the previous
    // mode stays in them.
    show_in_pane(context.presplit_panel(), nullptr, app_mode());
    show_in_pane(context.sidebar(), nullptr, app_mode());
    if (MainWindow* window = context.window) {
        guarded_debug(logger(), "Side panes", [&] {
            if (window->sidebar_container) window->sidebar_container->show();
            if (window->presplit_panel_container) window->presplit_panel_container->show();
            // The sizes follow the pane order: side tree, 3D view, options. Any other number of
            // panes means the splitter is not the expected one, and its sizes are left alone. The
            // middle value is 1 because QSplitter takes 0 as a collapsed pane.
            if (auto* splitter = qobject_cast<QSplitter*>(window->main_splitter.data()); splitter && splitter->count() == 3)
                splitter->setSizes({250, 1, 240});
        });
        guarded_debug(logger(), "Options titles", [&] {
            // The options page and its titles are hidden directly, outside the pane managers, so
            // exit has to show them again for the next mode.
            if (window->presplit_panel_scroll) window->presplit_panel_scroll->hide();
            for (QLabel* title : window->findChildren<QLabel*>(QStringLiteral("optionsPanelTitle"))) title->hide();
        });
    }
    activate_overlays(context, app_mode());
}

void WaitingMode::exit(ModeContext& context) {
    if (MainWindow* window = context.window)
        guarded_debug(logger(), "Options titles", [&] {
            // Only as the page its pane shows: under the Prepare page it would stay live unseen.
            if (QWidget* scroll = window->presplit_panel_scroll) {
                const auto* stack = qobject_cast<QStackedWidget*>(scroll->parentWidget());
                // A page that sits in no stacked widget has no sibling to cover it and is shown as
                // well.
                if (!stack || stack->currentWidget() == scroll) scroll->show();
            }
            for (QLabel* title : window->findChildren<QLabel*>(QStringLiteral("optionsPanelTitle"))) title->show();
        });
    deactivate_overlays(context, app_mode());
}

// With no body there is nothing to cut or move: both actions are unchecked and move mode goes off.
void WaitingMode::update_action_states(ModeContext& context) { sync_mode_actions(context, false, false, false); }

// ---- PREPARE ----

void PrepareMode::enter(ModeContext& context) {
    if (MainWindow* window = context.window) {
        guarded_debug(logger(), "Prepare side tree", [&] {
            // The tree is fetched first, so that it exists when the preview state is refreshed,
            // and is shown after that. Without a tree the pane keeps what it had.
            QWidget* tree = prepare_tree(*window);
            _refresh_prepare_preview_state(*window);
            if (tree) show_in_pane(context.sidebar(), tree, app_mode());
        });
        if (window->prepare_options_panel)
            show_in_pane(context.presplit_panel(), window->prepare_options_panel, app_mode());
    }
    // The body view comes back before the overlays, which write their labels on it.
    restore_prepare_view(context);
    activate_overlays(context, app_mode());
}

void PrepareMode::exit(ModeContext& context) {
    // Open tools are closed while the mode's overlays are still up; the overlays are taken down
    // after that.
    if (context.window)
        guarded_error(logger(), "Prepare exit: closing active tools failed",
                      [&] { context.window->_close_other_overlays(std::nullopt); });
    deactivate_overlays(context, app_mode());
}

void PrepareMode::update_action_states(ModeContext& context) { sync_mode_actions(context, false, false, false); }

// ---- PRESPLIT ----

void PresplitMode::enter(ModeContext& context) {
    MainWindow* window = context.window;
    if (!window) {
        activate_overlays(context, app_mode());
        return;
    }
    guarded_debug(logger(), "Prepare side tree", [&] {
        if (QWidget* tree = prepare_tree(*window)) show_in_pane(context.sidebar(), tree, app_mode());
    });
    PresplitTool& presplit = window->presplit();
    // The scroll page is preferred because it holds the panel; the bare panel serves when there is
    // no scroll page.
    QWidget* options = window->presplit_panel_scroll ? window->presplit_panel_scroll : window->presplit_panel;
    if (options) show_in_pane(context.presplit_panel(), options, app_mode());
    // The mode can be entered by other ways than this action, so the action is checked here,
    // quietly, to match.
    if (window->ui && window->ui->actionPreSplitPart && !window->ui->actionPreSplitPart->isChecked())
        set_checked_quietly(window->ui->actionPreSplitPart, true);
    presplit.planes_visible = true;
    presplit.show_planes = true;
    leave_ghost_only(*window);

    // A stored configuration that no longer fits the body is dropped.
    std::vector<planning::GridPlane> pending = presplit.pending_presplit_planes.value_or(std::vector<planning::GridPlane>{});
    // The fit is tested only when the stored planes would be used. Say two planes are stored and
    // do not fit: the local copy and the stored one are both emptied, and the default grid is made
    // below. If the test itself throws, the planes are kept and the rebuild is still tried.
    if (!pending.empty() && presplit.planes.empty()) {
        try {
            const bool optimize = optimizesplit::is_optimize_active(*window->tools.get<optimizesplit::OptimizeTool>());
            if (!planes_config_fits_model(*window, pending, std::nullopt, optimize)) {
                pending.clear();
                presplit.pending_presplit_planes.reset();
            }
        } catch (const std::exception& e) {
            logger().error("Checking the kept cut planes failed: ", e.what());
        }
    }

    // Tells whether the grid could be shown; the result decides planes_created, so a failure
    // leaves it false.
    const auto default_grid = [&] {
        presplit.cube_grid_actors.clear();
        try {
            // The grid the saved settings give is no change of the user's: a saved project
            // stays saved (File > Open asks nothing).
            const bool modified = window->project_modified;
            controllers::show_cube_grid(*window);
            window->project_modified = modified;
            return true;
        } catch (const std::exception& e) {
            logger().debug("Default grid: ", e.what());
            return false;
        }
    };
    // Set only where stored or existing planes came back, as the last step of that path. A rebuild
    // that throws halfway therefore leaves it false.
    bool refresh_actions = false;
    if (presplit.planes.empty() && !pending.empty()) {
        try {
            create_planes_from_config(*window, pending);
            // The cubes are derived from the same configuration as the planes, so that the two
            // agree.
            presplit.grid_cubes = controllers::generate_grid_cubes_list(*window, pending);
            presplit.planes_created = true;
            refresh_actions = true;
        } catch (const std::exception& e) {
            logger().error("Failed to restore PreSplit planes from saved configuration: ", e.what());
            // A failed rebuild may have left some planes and actors behind. They are dropped
            // before the fallback, so the default grid is not mixed with them.
            presplit.planes_created = false;
            presplit.planes.clear();
            presplit.cube_grid_actors.clear();
            if (default_grid()) presplit.planes_created = true;
        }
    } else if (presplit.planes.empty()) {
        presplit.planes_created = default_grid();
    } else {
        guarded_debug(logger(), "Planes shown again", [&] { show_existing_planes(*window); });
        guarded_error(logger(), "Failed to regenerate cube grid after restoring existing planes", [&] {
            // The cube list is computed from the planes as they stand now, not from the stored
            // configuration, which may differ from them.
            presplit.grid_cubes = controllers::generate_grid_cubes_list(*window, current_planes_config(*window));
        });
        presplit.planes_created = true;
        refresh_actions = true;
    }
    if (refresh_actions)
        guarded_error(logger(), "Failed to refresh action states after restoring PreSplit geometry",
                      [&] { window->update_action_states(); });
    set_move_mode(*window, true);
    guarded_error(logger(), "Failed to refresh the standard PreSplit preview",
                  [&] { optimizesplit::refresh_standard_preview(*window->tools.get<optimizesplit::OptimizeTool>()); });
    activate_overlays(context, app_mode());
}

// Runs backwards through enter: move mode off, options hidden, ghost focus left, overlays down.
// The geometry is cleared last, so it is still there while the overlays' hide callbacks run.
void PresplitMode::exit(ModeContext& context) {
    MainWindow* window = context.window;
    if (window) set_move_mode(*window, false);
    show_in_pane(context.presplit_panel(), nullptr, app_mode());
    if (window) leave_ghost_only(*window);
    deactivate_overlays(context, app_mode());
    if (window) controllers::clear_presplit(*window, true);
}

// The only mode that keeps move mode on, since enter has just switched it on for dragging the
// cuts.
void PresplitMode::update_action_states(ModeContext& context) { sync_mode_actions(context, false, true, true); }

// ---- EXPLODE ----

namespace {

// A results folder kept though its Split did not complete says so, once per session.
void tell_if_incomplete(MainWindow& window, const fs::path& root) {
    // No record means there is nothing to report about this folder.
    const auto record = surfacic::incomplete_record(root);
    if (!record) return;
    const QString text = morcela::widgets::translated(
        "split outcome",
        "This split result is incomplete: {failed} of its boxes or pieces did not reach the disk. Split again for a "
        "whole set.",
        {{"failed", static_cast<long long>(std::max<std::size_t>(record->failures.size(), 1))}});
    _emit_status_message(window, text, 0);
    // The set remembers each folder told about. insert gives false for a known one, so a second
    // visit repeats the status message but not the dialog.
    if (!window._incomplete_results_told.insert(root).second) return;
    QPointer<MainWindow> guard = &window;
    // A modal box runs its own event loop. The zero timer puts it off until control is back in the
    // main loop, so it does not open in the middle of the mode change. The guard covers a window
    // closed in the meantime.
    QTimer::singleShot(0, &window, [guard, text] {
        if (guard) QMessageBox::warning(guard.data(), morcela::widgets::translated("split dialog title", "Split"), text);
    });
}

}  // namespace

// Tries the most specific choice first: the folder chosen by hand, then the one matching the
// source body, then the project's only results folder. With two folders and no match it returns
// nothing rather than pick one.
std::optional<fs::path> ExplodeMode::_resolve_results_root(MainWindow& window, const std::optional<fs::path>& project_dir,
                                                          const std::optional<fs::path>& source) {
    std::error_code ec;
    // The chosen folder is tested each time, as it may have been deleted or emptied since; if so,
    // the search goes on as if none were chosen. The error code overload keeps is_directory from
    // throwing.
    if (window.explode()._explode_chosen_root && fs::is_directory(*window.explode()._explode_chosen_root, ec) &&
        core::has_split_result_files(*window.explode()._explode_chosen_root))
        return window.explode()._explode_chosen_root;
    if (!project_dir || project_dir->empty()) return std::nullopt;
    if (source && !source->empty())
        if (auto found = core::find_results_dir(*project_dir, *source)) return found;
    const std::vector<fs::path> all = core::list_results_dirs(*project_dir);
    if (all.size() == 1) return all.front();
    return std::nullopt;
}

// Shows the results tree and, when a results folder is found, builds the Explode view over the
// body view. It can stop early without a view, and then the body view stays in place and the
// Explode overlays are not activated. The build order matters: pieces, tree state, camera, swap of
// the views, labels, overlays.
void ExplodeMode::enter(ModeContext& context) {
    MainWindow* window = context.window;
    if (!window) return;
    // The side panes resize the body view, which the Explode view replaces: it is not rendered
    // for that size (a resize renders a GL view at once).
    const morcela::widgets::PaintsHeld body_paints{window->vtk_widget};
    QWidget* tree = nullptr;
    // A tree that cannot be made leaves the pointer null; the view is then built without links or
    // tree state.
    try {
        tree = window->get_explode_sidebar();
    } catch (const std::exception& e) {
        logger().debug("Explode side tree: ", e.what());
    }
    show_in_pane(context.sidebar(), tree, app_mode());
    show_in_pane(context.presplit_panel(), nullptr, app_mode());

    const QString project = text_of(window->project_dir());
    const QString body = text_of(window->current_stl_path());
    auto* results = dynamic_cast<sidebars::ResultsTreeApi*>(tree);
    const auto apply_root = [&](const QString& folder) {
        if (results) results->apply_root_from_paths(project, body, folder);
    };
    // A view from before is kept: only the tree is pointed at the current folder, and nothing is
    // loaded again.
    if (window->explode().explode_widget) {
        apply_root(text_of(window->explode().results_dir));
        return;
    }
    if (project.isEmpty()) return;
    const std::optional<fs::path> root = _resolve_results_root(*window, window->project_dir(), window->current_stl_path());
    if (results) results->set_split_source_path(body);
    // An empty folder tells the tree that there are no results to list.
    if (!root) {
        apply_root(QString());
        return;
    }
    // Stored before the view is made, because the overlay callback and a later enter read the
    // folder from here.
    window->explode().results_dir = root;
    apply_root(text_of(root));
    guarded_debug(logger(), "Incomplete result notice", [&] { tell_if_incomplete(*window, *root); });

    if (!window->pane_factory) return;
    // The form's 3D area is the preferred parent; the central widget stands in when the form has
    // none.
    QWidget* host = window->ui && window->ui->openGLWidget ? window->ui->openGLWidget : window->centralWidget();
    QWidget* view = window->pane_factory->make_explode_view(host);
    if (!view) return;
    // Showing a GL view renders it at once, and the scene, its labels and the overlays ask for
    // renders of their own after: it paints once, when this returns with all of them in.
    const morcela::widgets::PaintsHeld view_paints{view};
    if (tree) link_explode_view(*window, view, tree);
    window->explode().explode_widget = view;
    if (window->vtk_layout) window->vtk_layout->addWidget(view);

    if (view::Plotter* plotter = plotter_of(view)) {
        guarded_debug(logger(), "Explode keys", [&] {
            // The plotter's own key observers go first, so a key press reaches only the window's
            // handler and is not handled twice.
            plotter->remove_all_observers(vtkCommand::KeyPressEvent);
            plotter->add_callback("key press", vtkCommand::KeyPressEvent,
                                  [window](vtkRenderWindowInteractor* interactor, unsigned long) {
                                      // VTK may give no key name, so null is tested before the
                                      // handler is called.
                                      const char* sym = interactor ? interactor->GetKeySym() : nullptr;
                                      if (sym) on_key_press(*window, sym);
                                  });
            if (auto* interactor = plotter->interactor()) interactor->SetInteractorStyle(view::make_trackball_style());
        });
    }
    auto* pieces = dynamic_cast<widgets::ExplodeViewApi*>(view);
    // The file list is kept, since the labels are placed for these files after the camera is set.
    const QStringList files = pieces ? pieces->load_all_final_stl(QString::fromStdString(root->string())) : QStringList{};
    guarded_debug(logger(), "Explode tree state", [&] { apply_tree_state(tree, view); });
    guarded_debug(logger(), "Explode camera", [&] { copy_camera(*window, view); });

    if (window->vtk_widget) {
        // Hidden and disabled, so the body view takes no input under the Explode view;
        // restore_prepare_view reverses both.
        window->vtk_widget->hide();
        window->vtk_widget->setEnabled(false);
    }
    view->show();
    // Key presses reach the callback above only while the VTK widget itself has the focus, so it
    // is preferred to the outer view.
    if (view::Plotter* plotter = plotter_of(view); plotter && plotter->widget()) plotter->widget()->setFocus();
    else view->setFocus();
    // Labels and overlays before the first frame (labels are placed again at every render).
    guarded_debug(logger(), "Explode labels", [&] {
        if (pieces) pieces->finalize_after_camera_set(files);
    });
    // Comes last because the overlay callbacks need the view and its folder, both in place by now.
    guarded_error(logger(), "Explode overlays", [&] { activate_overlays(context, app_mode()); });
}

// Takes the Explode view apart in a fixed order: overlays, links, worker, scene, render window,
// widget. The overlays go first because their hide callbacks still speak to the view, and the
// links go before the teardown so that it sends nothing to the tree.
void ExplodeMode::exit(ModeContext& context) {
    deactivate_overlays(context, app_mode());
    MainWindow* window = context.window;
    if (!window) return;
    if (window->explode().explode_widget && window->explode()._explode_sidebar_widget) unlink_explode_view();
    if (QWidget* view = window->explode().explode_widget.data()) {
        guarded_debug(logger(), "Explode fine worker", [&] {
            // The worker is taken from the view before the view is cleared and disposed of, so
            // that a thread still loading does not go down with it.
            if (auto* pieces = dynamic_cast<widgets::ExplodeViewApi*>(view))
                if (QObject* worker = pieces->release_fine_worker()) _retain_fine_zombie(*window, worker);
        });
        guarded_debug(logger(), "Explode scene", [&] {
            if (auto* pieces = dynamic_cast<widgets::ExplodeViewApi*>(view)) pieces->clear_scene();
        });
        guarded_debug(logger(), "Explode dispose", [&] {
            if (auto* pieces = dynamic_cast<widgets::ExplodeViewApi*>(view)) pieces->dispose();
        });
        // The render window is finalized while the widget still has its parent and its native
        // window, before it is detached.
        finalize_render_window(view, "Explode view (leaving the mode)");
        view->setParent(nullptr);
        // Deletion waits for the event loop, as events for the view may still be pending. The
        // pointer is cleared at once, so a new enter builds a fresh view.
        view->deleteLater();
        window->explode().explode_widget = nullptr;
    }
    if (window->explode()._explode_sidebar_widget) window->release_explode_sidebar();
    // PrepareMode::enter restores the body view itself, so doing it here too would render twice.
    // Going from Explode to Presplit, or leaving with no target set, restores it here, because
    // PresplitMode::enter does not.
    if (context.next_mode != AppMode::PREPARE) restore_prepare_view(context);
}

void ExplodeMode::update_action_states(ModeContext& context) { sync_mode_actions(context, true, false, false); }

}  // namespace morcela::ui::modes

#include "mode_handlers.moc"
