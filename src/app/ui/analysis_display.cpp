/*
 * Shows the result of a mesh analysis in the 3D view and puts the normal view back afterwards.
 * display_analysis_result clears any earlier view, hides the ordinary body, adds actors for the
 * bodies and the defect layers, and then opens the view through toggle_analysis_bar. The ways of
 * closing it end in _teardown_analysis_visuals, which removes the actors, restores what was hidden
 * and resets the camera. The state they share lives in the main window's _analysis_ members. Most
 * steps are guarded one by one, so a failure in one does not keep the rest from running.
 */
#include "ui/analysis_display.hpp"

#include "core/log.hpp"
#include "ui/analysis_layers.hpp"
#include "ui/analysis_panel.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/base_mode.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/optional_operations.hpp"
#include "ui/ui_helpers.hpp"
#include "view/plotter.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <vtkCamera.h>
#include <vtkRenderer.h>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.analysis_display"); }

void ignore_failure(std::string_view what, const std::function<void()>& step) { guarded_debug(logger(), what, step); }

QString with_separators(std::int64_t value) {
    QString digits = QString::number(value < 0 ? -value : value);
    // Commas go in from the right, so earlier positions stay valid: 1234567 becomes 1234,567 at
    // index 4 and 1,234,567 at index 1. The loop stops before index 0, so 123456 gets no leading
    // comma. The minus sign is added last and doesn't disturb the count.
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return value < 0 ? QStringLiteral("-") + digits : digits;
}

void remove_prop(view::Plotter& plt, vtkProp* prop) {
    if (!prop) return;
    // The plotter removes actors by name, so the name is looked up from the prop itself. Leaving
    // right after the removal also avoids walking on through a list that has just changed.
    for (const auto& name : plt.actor_names())
        if (plt.actor(name) == prop) {
            plt.remove_actor(name, false);
            return;
        }
    // A prop the plotter has no name for may still be in the renderer and is taken out there.
    if (vtkRenderer* renderer = plt.renderer()) renderer->RemoveViewProp(prop);
}

void show_warning(MainWindow& win, const QString& text) {
    guarded_error(logger(), "Failed to show the analysis warning", [&] {
        QMessageBox box(QMessageBox::Warning, translated("analysis", "Analysis"), text, QMessageBox::Ok, &win);
        box.setObjectName(QStringLiteral("analysis_warning"));
        box.setTextFormat(Qt::RichText);
        // This blocks until the user closes the box, which is why display_analysis_result calls it
        // through a timer.
        box.exec();
    });
}

}  // namespace

QString no_thickness_warning_text() {
    return translated("analysis",
                      "<b>This part has no thickness.</b><br/><br/>It is an open surface, not a closed solid: there is "
                      "no material between two faces. Morcela cannot cut it.<br/><br/>Give the surface a thickness in "
                      "your CAD software, then analyse it again.");
}

QString crossings_cap_warning_text(std::int64_t cap, std::int64_t estimate) {
    return translated("analysis",
                      "<b>This file has more than {cap} crossings</b> (estimated at about {count}).<br/><br/>Only the "
                      "first {cap} are shown. Repair the file, then analyse it again.",
                      {{"cap", with_separators(cap).toStdString()}, {"count", with_separators(estimate).toStdString()}});
}

void display_analysis_result(MainWindow& win, const workers::AnalysisResultPtr& result) {
    if (!result) return;
    // The teardown also clears the stored result and layers, so it has to run before the new ones
    // are set.
    ignore_failure("Analysis teardown", [&] { _teardown_analysis_visuals(win); });
    win._analysis_result = result;
    std::map<std::string, std::vector<vtkSmartPointer<vtkProp>>> layers;
    // Indexing creates an empty list for each known layer, so a layer without defects still has an
    // entry.
    for (const char* key : ANALYSIS_LAYER_KEYS) layers[key];
    std::vector<vtkSmartPointer<vtkProp>> actors;
    std::vector<std::string> names;

    if (win.mesh && win.mesh->GetVisibility()) {
        win.mesh->SetVisibility(false);
        // The flag is set only when the mesh was visible, so the teardown does not reveal a mesh
        // that something else had hidden. The paint actor below follows the same rule.
        win._analysis_hidden_base_mesh = true;
    }
    if (win._paint_display_actor && win._paint_display_actor->GetVisibility()) {
        win._paint_display_actor->SetVisibility(false);
        win._analysis_hidden_paint_actor = true;
    }
    if (!win.plt) {
        win._analysis_layer_actors = std::move(layers);
        return;
    }
    view::Plotter& plt = *win.plt;
    int serial = 0;
    const auto add = [&](const std::string& key, vtkActor* actor) {
        // The shared counter gives names such as analysis_0 and analysis_1, so bodies and defect
        // actors can't replace each other in the plotter.
        const std::string name = "analysis_" + std::to_string(serial++);
        plt.add_actor(actor, name);
        actors.emplace_back(actor);
        names.push_back(name);
        layers[key].emplace_back(actor);
    };
    // If the bodies can't be built, the defect layers are still added below.
    guarded_error(logger(), "Failed to build the analysis bodies", [&] {
        BodiesScene bodies = build_bodies_scene(result->components);
        if (!bodies.actor) return;
        add("bodies", bodies.actor);
        win._analysis_bodies_actor = bodies.actor;
        win._analysis_body_base_colors = std::move(bodies.base_colors);
        win._analysis_body_order = std::move(bodies.order);
        win._analysis_body_cell_ranges = std::move(bodies.cell_ranges);
    });
    for (const auto& [key, actor] : build_defect_layers(*result)) add(key, actor);
    // The lists must be stored before the bar is toggled, because that call may close the view
    // again and the teardown finds the actors through them.
    win._analysis_actors = std::move(actors);
    win._analysis_actor_names = std::move(names);
    win._analysis_layer_actors = std::move(layers);
    win._analysis_text_lines.clear();

    toggle_analysis_bar(win, true);
    if (!win._analysis_bar_visible) return;  // not in Prepare: the view was closed again
    guarded_error(logger(), "Failed to show the Analyze panel", [&] { show_analysis_options_panel(win); });
    guarded_error(logger(), "Failed to refresh the HUD texts", [&] { win._refresh_prepare_overlay_texts(); });
    plt.render();

    QPointer<MainWindow> guard(&win);
    // The warnings wait for the event loop, so the result is drawn and this function has returned
    // before a box blocks. The guard covers a window deleted in the meantime.
    if (result->no_thickness)
        QTimer::singleShot(0, &win, [guard] {
            if (guard) show_warning(*guard, no_thickness_warning_text());
        });
    if (result->self_intersection_cap > 0) {
        // The text is made now, so the timer needs only a copy of it and not the result.
        const QString text = crossings_cap_warning_text(result->self_intersection_cap, result->self_intersection_pair_estimate);
        QTimer::singleShot(0, &win, [guard, text] {
            if (guard) show_warning(*guard, text);
        });
    }
}

void toggle_analysis_bar(MainWindow& win, std::optional<bool> show) {
    ignore_failure("_ensure_scale_ui", [&] { win._ensure_scale_ui(); });
    bool open = show.value_or(!(win.analysis_bar && win.analysis_bar->isVisible()));
    if (win.mode_manager) {
        const auto current = win.mode_manager->current_mode();
        const auto target = win.mode_context ? win.mode_context->effective_mode(current) : current;
        // Outside PREPARE a request to open becomes a close, unless an overlay engine is set. An
        // unknown mode does not prevent opening.
        if (target && *target != modes::AppMode::PREPARE && !win._overlay_engine) open = false;
    }
    if (open) {
        ignore_failure("_close_other_overlays", [&] { win._close_other_overlays("analysis"); });
    } else {
        // Closing removes the actors too, so display_analysis_result checks _analysis_bar_visible
        // after this call before it goes on.
        ignore_failure("_teardown_analysis_visuals", [&] { _teardown_analysis_visuals(win); });
        ignore_failure("_refresh_prepare_overlay_texts", [&] { win._refresh_prepare_overlay_texts(); });
    }
    // The bar widget is hidden in both cases; whether the view is open is told by
    // _analysis_bar_visible.
    if (win.analysis_bar) win.analysis_bar->hide();
    win._analysis_bar_visible = open;
    if (open && win.mode_controls_panel) {
        QWidget* panel = win.mode_controls_panel;
        panel->setVisible(true);
        panel->raise();
        QPointer<QWidget> guard(panel);
        // The panel is raised again once pending events are handled and once more after 50 ms, so
        // it ends up above widgets raised in between. The timers belong to the panel and end with
        // it.
        for (int delay : {0, 50})
            QTimer::singleShot(delay, panel, [guard] {
                if (guard) guard->raise();
            });
    }
    ignore_failure("_update_mode_controls_panel_visibility", [&] { win._update_mode_controls_panel_visibility(); });
    if (win.plt) win.plt->render();
}

void close_analysis_view(MainWindow& win) {
    if (win.analysis_bar) win.analysis_bar->hide();
    // Closes the view in any mode, without the mode check and without touching the controls panel,
    // unlike toggle_analysis_bar.
    win._analysis_bar_visible = false;
    ignore_failure("_teardown_analysis_visuals", [&] { _teardown_analysis_visuals(win); });
    ignore_failure("_refresh_prepare_overlay_texts", [&] { win._refresh_prepare_overlay_texts(); });
    if (win.plt) win.plt->render();
}

void _close_analysis_if_active(MainWindow& win) {
    guarded_error(logger(), "Failed to close pre-analysis before switching tool",
                  [&] { call_optional(win.optional_ops.close_pre_analysis); });
    // Any one trace is enough to close, since actors or text lines can remain while the bar flag
    // is false.
    if (win._analysis_bar_visible || !win._analysis_actors.empty() || !win._analysis_text_lines.empty())
        guarded_error(logger(), "Failed to close analysis overlay before switching tool", [&] { close_analysis_view(win); });
}

void _teardown_analysis_visuals(MainWindow& win) {
    // A body refresh tears down too: the camera is reset only when an analysis was shown.
    const bool shown = !win._analysis_actors.empty() || win._analysis_result || win._analysis_view_angle0;
    if (win.plt) {
        // Actors are first removed by the names they were added under. The second loop takes out
        // those still in the renderer, for example when a removal by name failed.
        for (std::size_t i = 0; i < win._analysis_actor_names.size(); ++i)
            ignore_failure("Removing an analysis actor", [&] { win.plt->remove_actor(win._analysis_actor_names[i], false); });
        for (const auto& prop : win._analysis_actors)
            ignore_failure("Removing an analysis actor", [&] {
                if (win.plt->renderer() && win.plt->renderer()->HasViewProp(prop)) win.plt->renderer()->RemoveViewProp(prop);
            });
    }
    win._analysis_actors.clear();
    win._analysis_actor_names.clear();

    // The repaired body has to leave the scene before its pointer is dropped, as it is not in the
    // lists cleared above.
    if (win._analysis_fix_actor && win.plt)
        ignore_failure("Removing the repaired body", [&] { remove_prop(*win.plt, win._analysis_fix_actor); });
    win._analysis_fix_actor = nullptr;
    win._analysis_fix_orig_bodies_actor = nullptr;
    win._analysis_fix_state.reset();
    win._analysis_fix_hidden_layer.reset();
    win._analysis_fix_undo_stack.clear();
    win._analysis_fix_redo_stack.clear();
    win._analysis_fix_undo_btn = nullptr;
    win._analysis_fix_redo_btn = nullptr;
    win._analysis_fix_save_btn = nullptr;

    // Only what the analysis itself had hidden is shown again. Clearing the flags makes a second
    // teardown harmless to the visibility.
    if (win._analysis_hidden_base_mesh && win.mesh) win.mesh->SetVisibility(true);
    win._analysis_hidden_base_mesh = false;
    if (win._analysis_hidden_paint_actor && win._paint_display_actor) win._paint_display_actor->SetVisibility(true);
    win._analysis_hidden_paint_actor = false;

    win._analysis_text_lines.clear();
    win._analysis_layer_actors.clear();
    win._analysis_layer_targets.clear();
    win._analysis_result = nullptr;
    win._analysis_bodies_actor = nullptr;
    win._analysis_body_base_colors.clear();
    win._analysis_body_cell_ranges.clear();
    win._analysis_body_order.clear();
    guarded_error(logger(), "Failed to remove the Analyze panel", [&] { hide_analysis_options_panel(win); });

    // The value worked out at the start is used, because the members it was taken from have been
    // cleared by now.
    if (!shown || !win.plt || !win.plt->renderer()) return;
    guarded_debug(logger(), "Restoring the camera", [&] {
        vtkRenderer* renderer = win.plt->renderer();
        if (win._analysis_view_angle0) {
            // A stored angle means the view angle was changed during the analysis. It is put back
            // before the reset, since the camera distance depends on it.
            renderer->GetActiveCamera()->SetViewAngle(*win._analysis_view_angle0);
            win._analysis_view_angle0.reset();
        }
        // VTK frames the props that are visible, so this must come after the ordinary body has
        // been shown again and the analysis actors are gone.
        renderer->ResetCamera();
        renderer->ResetCameraClippingRange();
        win.plt->render();
    });
}

}  // namespace morcela::ui
