/*
 * Keeps the PreSplit planes, the boxes derived from them and their preview actors in step. A
 * rebuild clears the old state, makes planes through either the Optimize tool or the regular grid,
 * computes boxes, and stores the planes' configuration as pending so that a later clear can
 * preserve it. The ghost display runs beside this: a flag on the PreSplit tool decides the body's
 * look, and the former look is held per window until the ghost ends. Planes must exist before
 * their configuration is read, and it must be read before they are cleared.
 */
#include "controllers/presplit.hpp"

#include "controllers/printers.hpp"
#include "core/log.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "widgets/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/presplit_guard.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"

#include <QAction>
#include <QTimer>

#include <vtkActor.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>

#include <map>
#include <string>

namespace morcela::controllers {

using planning::CubeSpec;
using planning::GridPlane;
using widgets::guarded_debug;
using widgets::guarded_error;
using ui::modes::AppMode;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.presplit"); }

void render(MainWindow& win) {
    if (win.plt) guarded_debug(logger(), "Render", [&] { win.plt->render(); });
}

// The tool is dereferenced unchecked, so it must be registered in win.tools before this is called.
bool optimize_on(const MainWindow& win) { return optimizesplit::is_optimize_active(*win.tools.get<optimizesplit::OptimizeTool>()); }

bool in_presplit(MainWindow& win) {
    return win.mode_manager && win.mode_manager->current_mode() == AppMode::PRESPLIT;
}

// In the PreSplit, or entering it.
bool presplit_context(MainWindow& win) {
    // During a mode change current_mode may not name the PreSplit yet, so the pending next_mode
    // counts too.
    return in_presplit(win) || (win.mode_manager && win.mode_manager->context().next_mode == AppMode::PRESPLIT);
}

// Actors leave the renderer before the list is cleared, because the list is what this function
// finds them by.
void remove_grid_actors(MainWindow& win) {
    ui::PresplitTool& presplit = win.presplit();
    for (const auto& prop : presplit.cube_grid_actors)
        if (prop && win.plt && win.plt->renderer()) guarded_debug(logger(), "Grid object", [&] {
                win.plt->renderer()->RemoveViewProp(prop);
            });
    presplit.cube_grid_actors.clear();
}

// The controller: the grid of planes, or the boxes of the planes already there.
void build_or_refresh(MainWindow& win) {
    // An unchecked PreSplit action turns the whole call into a no-op; a window without that action
    // goes on.
    if (win.ui && win.ui->actionPreSplitPart && !win.ui->actionPreSplitPart->isChecked()) return;
    if (!win.mesh || !win.polydata) {
        logger().warning("No STL file loaded. Use 'Open' to load a file.");
        return;
    }
    // Existing planes are kept as they stand: only the boxes and the overlay are recomputed, and
    // the project is not marked as modified on this path.
    if (!win.presplit().planes.empty()) {
        generate_grid_cubes_list(win, ui::current_planes_config(win));
        guarded_error(logger(), "Failed to refresh PreSplit overlay for existing planes",
                      [&] { ui::update_presplit_stats_overlay(win); });
        render(win);
        return;
    }
    remove_grid_actors(win);
    ui::clear_planes(win);
    if (optimize_on(win)) {
        optimizesplit::build_optimize_planes(*win.tools.get<optimizesplit::OptimizeTool>());
    } else {
        // Silhouettes belong to the Optimize display, so they are cleared before the regular grid
        // is drawn.
        guarded_debug(logger(), "Optimize silhouettes", [&] { optimizesplit::clear_silhouettes(*win.tools.get<optimizesplit::OptimizeTool>()); });
        ui::build_grid_planes(win);
        guarded_error(logger(), "Failed to refresh the standard PreSplit preview",
                      [&] { optimizesplit::refresh_standard_preview(*win.tools.get<optimizesplit::OptimizeTool>()); });
    }
    // This has to follow the plane building, because the configuration is read from the planes
    // just made.
    generate_grid_cubes_list(win, ui::current_planes_config(win));
    guarded_error(logger(), "Failed to refresh PreSplit overlay after rebuilding the grid",
                  [&] { ui::update_presplit_stats_overlay(win); });
    render(win);
    win.project_modified = true;
}

// The body's look before the ghost display, per window.
struct GhostSaved {
    // Owning the actor keeps its address from being reused, so comparing it with win.mesh reliably
    // tells whether the body was replaced.
    vtkSmartPointer<vtkActor> actor;
    double opacity = 1.0;
    vtkTypeBool pickable = 1;
};
// An empty optional means that no look is saved for that window, so its body is not currently
// ghosted by this code.
std::map<const MainWindow*, std::optional<GhostSaved>>& ghost_saved_looks() {
    static std::map<const MainWindow*, std::optional<GhostSaved>> looks;
    return looks;
}

// Creates the timer on first use and returns the same one afterwards. The timeout is connected
// only at creation, so repeated calls do not stack up callbacks, and a different timeout passed
// later has no effect. The QPointer turns null if the timer is destroyed, and then a new one is
// made.
QTimer* single_shot_timer(MainWindow& win, QPointer<QTimer>& field, const char* name,
                          const std::function<void()>& timeout) {
    if (!field) {
        field = new QTimer(&win);
        field->setObjectName(name);
        field->setSingleShot(true);
        QObject::connect(field, &QTimer::timeout, &win, timeout);
    }
    return field;
}

void rebuild_if_ready(MainWindow& win) { rebuild_presplit_if_ready(win); }

}  // namespace

// Planes already present survive this call, since build_or_refresh only refreshes them;
// rebuild_presplit is the way to start from none.
void show_cube_grid(MainWindow& win) {
    ui::PresplitTool& presplit = win.presplit();
    build_or_refresh(win);
    presplit.planes_created = true;
    presplit.planes_visible = true;
    presplit.show_planes = true;
    win._remove_overlay_labels();
    guarded_debug(logger(), "Action states", [&] { win.update_action_states(); });
    render(win);
}

void rebuild_presplit(MainWindow& win) {
    ui::PresplitTool& presplit = win.presplit();
    // Clearing empties the plane list, which sends build_or_refresh down its building path, and
    // false drops the pending configuration too. The visibility flags are set afterwards because
    // clearing turns them off.
    clear_presplit(win, false);
    presplit.planes_visible = true;
    presplit.show_planes = true;
    presplit.planes_created = false;
    show_cube_grid(win);
}

void clear_presplit(MainWindow& win, bool preserve_config) {
    ui::PresplitTool& presplit = win.presplit();
    // Forced, so the body's own look is restored even when the flag already says the ghost is off.
    set_presplit_ghost_only(win, false, true);
    guarded_debug(logger(), "Drag axis", [&] {
        presplit._presplit_drag_axis_filter.reset();
        ui::_clear_hover_state(win);
        ui::restore_all_planes_opacity(win);
    });
    // Says whether a usable configuration outlives the clearing. Live planes with a readable
    // configuration replace the pending one; live planes without one drop it; with no planes at
    // all, an earlier pending configuration stays and counts if it is not empty.
    bool kept = false;
    if (preserve_config) {
        guarded_error(logger(), "Failed to capture current PreSplit configuration", [&] {
            // Must run before clear_planes below, because the configuration is read from the live
            // planes.
            const auto config = ui::current_planes_config(win);
            if (!config.empty()) {
                presplit.pending_presplit_planes = config;
                kept = true;
            } else if (!presplit.planes.empty()) {
                presplit.pending_presplit_planes.reset();
            } else {
                kept = presplit.pending_presplit_planes && !presplit.pending_presplit_planes->empty();
            }
        });
    } else {
        presplit.pending_presplit_planes.reset();
    }
    guarded_error(logger(), "Failed to clear PreSplit planes", [&] { ui::clear_planes(win); });
    guarded_error(logger(), "Failed to clear Optimize silhouettes",
                  [&] { optimizesplit::clear_silhouettes(*win.tools.get<optimizesplit::OptimizeTool>()); });
    for (auto* list : {&win.tools.get<optimizesplit::OptimizeTool>()->_standard_box_actors, &win.tools.get<optimizesplit::OptimizeTool>()->_optimize_box_actors}) {
        for (const auto& prop : *list)
            if (prop && win.plt && win.plt->renderer())
                guarded_debug(logger(), "Preview box", [&] { win.plt->renderer()->RemoveViewProp(prop); });
        list->clear();
    }
    remove_grid_actors(win);
    // The boxes stay when the configuration does, so the two remain a matching pair.
    if (!kept) presplit.grid_cubes.clear();
    presplit.planes.clear();
    presplit.planes_created = false;
    presplit.planes_visible = false;
    presplit.show_planes = false;
    presplit.move_plane_mode = false;
    guarded_debug(logger(), "Action states", [&] { win.update_action_states(); });
    guarded_debug(logger(), "Overlay labels", [&] { win._remove_overlay_labels(); });
    // Replaces whatever interaction style was set with a fresh trackball camera, so normal view
    // navigation returns.
    guarded_debug(logger(), "Camera style", [&] {
        if (win.plt)
            if (vtkRenderWindowInteractor* interactor = win.plt->interactor())
                interactor->SetInteractorStyle(view::make_trackball_style());
    });
    render(win);
}

// With Optimize on, the boxes come from its sweep and config is ignored; otherwise they are cut
// from config and the cell sizes. The result is both stored in grid_cubes and returned, and it
// replaces the stored boxes even when it is empty.
std::vector<CubeSpec> generate_grid_cubes_list(MainWindow& win, const std::vector<GridPlane>& config) {
    ui::PresplitTool& presplit = win.presplit();
    std::vector<CubeSpec> boxes;
    if (optimize_on(win)) {
        // An empty optional means the sweep threw or gave no result, which the caller treats like
        // an empty list.
        auto sweep_boxes = [&win] {
            std::optional<std::vector<CubeSpec>> found;
            guarded_error(logger(), "Optimize boxes", [&] { found = optimizesplit::build_optimize_cubes(*win.tools.get<optimizesplit::OptimizeTool>()); });
            return found;
        };
        auto found = sweep_boxes();
        // One retry: missing boxes, or boxes without preview actors, trigger a silhouette refresh
        // and a second sweep. This is limited to being in or entering the PreSplit, so other modes
        // do not pay for it.
        if ((!found || found->empty() || win.tools.get<optimizesplit::OptimizeTool>()->_optimize_box_actors.empty()) && presplit_context(win)) {
            guarded_error(logger(), "Optimize refresh", [&] { optimizesplit::refresh_silhouettes(*win.tools.get<optimizesplit::OptimizeTool>()); });
            found = sweep_boxes();
        }
        if (found && !found->empty()) {
            // Inside the PreSplit, missing boxes are an error; elsewhere, including while still
            // entering it, they are only worth a debug line.
            boxes = std::move(*found);
        } else if (in_presplit(win)) {
            logger().error("Optimize is on but no box sweep is available");
        } else {
            logger().debug("Optimize: box generation skipped outside PreSplit");
        }
    } else {
        planning::Vec3 sizes{ui::cell_size(win, 0), ui::cell_size(win, 1), ui::cell_size(win, 2)};
        // Without live planes, as when config comes from elsewhere, the sizes are derived from
        // config, with the cube sizes and size fields as further input.
        if (presplit.planes.empty())
            sizes = planning::config_cell_sizes(config, {presplit.cube_size_x, presplit.cube_size_y, presplit.cube_size_z},
                                                ui::size_fields(win));
        boxes = planning::generate_grid_cubes(config, sizes);
    }
    presplit.grid_cubes = boxes;
    // Guarded by live planes because storing reads the current ones: with none, an empty
    // configuration would wipe the pending one.
    if (!presplit.planes.empty())
        guarded_error(logger(), "Failed to update pending PreSplit configuration",
                      [&] { _store_pending_presplit_config(win); });
    return boxes;
}

void _store_pending_presplit_config(MainWindow& win, const std::optional<std::vector<GridPlane>>& config) {
    ui::PresplitTool& presplit = win.presplit();
    // A configuration passed in wins over the live planes, even an empty one, which then resets
    // the pending entry.
    std::vector<GridPlane> chosen = config ? *config : ui::current_planes_config(win);
    if (chosen.empty()) presplit.pending_presplit_planes.reset();
    else presplit.pending_presplit_planes = std::move(chosen);
}

void _on_manual_build_volume_change(MainWindow& win) {
    guarded_error(logger(), "Failed to schedule PreSplit grid rebuild after manual size change", [&] {
        // Starting a running timer restarts it, so quick edits merge: changes at 0, 200 and 400 ms
        // give one rebuild at about 900 ms.
        single_shot_timer(win, win.presplit()._presplit_rebuild_timer, "_presplit_rebuild_timer", [&win] { rebuild_if_ready(win); })
            ->start(500);
    });
}

void enforce_presplit_primary_selection(MainWindow& win, std::optional<bool> ghost_only) {
    guarded_error(logger(), "Failed to clear Prepare previews before enforcing Presplit focus",
                  [&] { ui::_clear_prepare_preview_meshes(win); });
    // Without an argument the stored flag decides; this function never changes that flag itself.
    const bool ghost = ghost_only.value_or(win.presplit()._presplit_ghost_only);
    // The body itself becomes the ghost: translucent and out of the picks; its own look
    // comes back when the ghost ends.
    if (win.mesh)
        guarded_debug(logger(), "Body look", [&] {
            auto& saved = ghost_saved_looks()[&win];
            // The look is saved once per actor. Saving again while ghosted would record the ghost
            // opacity as the body's own, so an opacity of 1.0 could never come back. A replaced
            // body is a different actor and gets its own saved look.
            if (ghost && (!saved || saved->actor != win.mesh)) {
                saved = GhostSaved{win.mesh, win.mesh->GetProperty()->GetOpacity(), win.mesh->GetPickable()};
                win.mesh->GetProperty()->SetOpacity(win.selection_ghost_alpha);
                win.mesh->PickableOff();
            } else if (!ghost && saved) {
                // If the body was replaced meanwhile, the saved look is dropped without being
                // applied to the new actor.
                if (saved->actor == win.mesh) {
                    win.mesh->GetProperty()->SetOpacity(saved->opacity);
                    win.mesh->SetPickable(saved->pickable);
                }
                saved.reset();
            }
        });
    if (auto* tree = qobject_cast<ui::sidebars::PrepareFilesSidebar*>(win._prepare_sidebar_widget.data()))
        guarded_debug(logger(), "Prepare tree highlight", [&] {
            // The tree highlight is the ghost's opposite: checked files are highlighted only while
            // the body has its normal look.
            tree->set_highlight_checked(!ghost);
            if (!ghost) tree->enforce_highlight_checked_only();
        });
    // Previews were cleared at the top, so leaving the ghost has to rebuild them. If that throws,
    // at least the selection styles are applied.
    if (!ghost) {
        try {
            ui::_refresh_prepare_preview_state(win);
        } catch (const std::exception& e) {
            logger().error("Failed to refresh Prepare preview after Presplit focus change: ", e.what());
            guarded_debug(logger(), "Selection styles",
                          [&] { ui::_apply_prepare_selection_styles(win); });
        }
    }
    render(win);
}

// An unchanged value returns early unless force is set; force re-applies the look, as
// clear_presplit needs.
void set_presplit_ghost_only(MainWindow& win, bool enabled, bool force) {
    ui::PresplitTool& presplit = win.presplit();
    if (!force && presplit._presplit_ghost_only == enabled) return;
    presplit._presplit_ghost_only = enabled;
    enforce_presplit_primary_selection(win, enabled);
}

void toggle_presplit_ghost_mode(MainWindow& win) { set_presplit_ghost_only(win, !win.presplit()._presplit_ghost_only); }

void handle_presplit_ghost_hotkey(MainWindow& win) {
    // Acts only once the PreSplit is the current mode, not while it is being entered.
    if (in_presplit(win)) toggle_presplit_ghost_mode(win);
}

void disable_presplit_if_active(MainWindow& win) {
    try {
        if (!in_presplit(win)) return;
        // Leaves through the mode manager instead of clearing here, so the change of mode takes
        // its usual route.
        win.mode_manager->request(AppMode::PREPARE);
        logger().info("PreSplit disabled because the context changed");
    } catch (const std::exception& e) {
        logger().debug("Leaving the PreSplit: ", e.what());
    }
}

void move_planes_by_step(MainWindow& win, const std::string& axis, int direction) {
    ui::move_planes(win, axis, direction);
    // The Optimize boxes depend on where the planes are, so a refresh is scheduled after each
    // move.
    optimizesplit::_schedule_optimize_refresh(*win.tools.get<optimizesplit::OptimizeTool>());
}

// Call it once per window: the monitor is created only if absent, but the signal connection has no
// such check, and a second one would rebuild twice per request.
void install_presplit_operations(MainWindow& win) {
    ui::PresplitTool& presplit = win.presplit();
    MainWindow* w = &win;
    // With win as the context object, Qt drops the connection when the window is destroyed, so the
    // captured pointer is not used after that.
    QObject::connect(&win, &ui::MainWindowOps::presplit_rebuild_requested, &win, [w] { rebuild_presplit(*w); });

    win._connect_build_volume_spinboxes();
    if (!presplit.presplit_prereq_monitor) presplit.presplit_prereq_monitor = new ui::PresplitPrerequisiteMonitor(win);
}

}  // namespace morcela::controllers
