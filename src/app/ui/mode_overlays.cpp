/*
 * Supplies the HUD text and the overlay callbacks that go with each application mode.
 * _configure_mode_overlays hands the overlay manager show and hide callbacks keyed by mode; they
 * run later, when a mode handler activates or deactivates its mode. The refresh methods write text
 * lines into the shared _overlay_engine, lay them out again and then render, in that order, so
 * that the frame has the new layout. Without an engine or a manager these methods return at once,
 * and failures while refreshing go to the debug log, so a HUD problem does not stop the caller.
 */
#include "ui/main_window.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "support/i18n.hpp"
#include "ui/empty_hint.hpp"
#include "ui/hud_templates.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"

#include <vtkPolyData.h>

#include <cmath>

namespace morcela::ui {

namespace {

using modes::AppMode;
using modes::ModeContext;

const core::Logger& logger() { return core::get_logger("morcela.ui.mode_overlays"); }

constexpr int HUD_FONT_SIZE = 14;

// The Scale bar's button and the tool bar panel, shown while Prepare lasts.
void show_prepare_controls(MainWindow& window) {
    // This comes before the null check because the bars may not exist yet, or may have been
    // destroyed since the last time.
    window._ensure_scale_ui();
    if (window.mode_controls_panel) {
        window.mode_controls_panel->setVisible(true);
        window.mode_controls_panel->raise();
    }
    // This last call settles whether the panel stays: it is hidden again when none of its bars is
    // visible.
    window._update_mode_controls_panel_visibility();
}

void hide_prepare_controls(MainWindow& window) {
    // The bar goes off first, so that the visibility check after it no longer counts the Scale
    // bar.
    if (PrepareTools* tools = prepare_tools_of(window)) tools->toggle_scale_bar(false);
    window._update_mode_controls_panel_visibility();
}

}  // namespace

std::string MainWindowUI::model_size_line() const {
    double bounds[6];
    // Empty data must be caught here: VTK gives it the inverted bounds 1 to -1, whose difference
    // of -2 is finite and would pass the test below.
    if (polydata && polydata->GetNumberOfPoints() > 0) {
        polydata->GetBounds(bounds);
        // Bounds come as min and max pairs per axis. With 0 to 120.4, 0 to 80 and 0 to 35.6 the
        // line reads 120 × 80 × 36 mm, since the format keeps no decimals.
        const double x = bounds[1] - bounds[0], y = bounds[3] - bounds[2], z = bounds[5] - bounds[4];
        if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
            try {
                return core::format_text(support::_("Model Size (X,Y,Z): {x:.0f} \u00d7 {y:.0f} \u00d7 {z:.0f} mm"),
                                         {{"x", x}, {"y", y}, {"z", z}});
            } catch (const core::TextFormatError& e) {
                logger().debug("Model size line: ", e.what());
            }
        }
    }
    // Reached without a body, with no points, with a size that is not finite, or when the
    // translated template cannot be formatted.
    return support::_("Model Size (X,Y,Z): N/A");
}

void MainWindowUI::update_mode_overlay_labels() {
    if (!_overlay_engine) return;
    try {
        // Index 0 puts the size first; refresh_presplit_overlays writes the same key at index 4,
        // after its own three lines.
        _overlay_engine->add_text_line("model_size", model_size_line(), 0, HUD_FONT_SIZE);
        _overlay_engine->relayout_texts();
        if (plt) plt->render();
    } catch (const std::exception& e) {
        logger().debug("Model size line: ", e.what());
    }
}

void MainWindowUI::refresh_presplit_overlays() {
    if (!_overlay_engine) return;
    // The texts are read as the tools last stored them; nothing is computed here but the model
    // size. One try covers all the steps, so an exception at one line also skips the lines after
    // it and the render.
    try {
        _overlay_engine->add_text_line("perf", presplit()._presplit_perf_text, 1, HUD_FONT_SIZE);
        _overlay_engine->add_text_line("stats", presplit()._presplit_stats_text, 2, HUD_FONT_SIZE);
        _overlay_engine->add_text_line("optimize_boxes", tools.get<optimizesplit::OptimizeTool>()->_optimize_boxes_text, 3, HUD_FONT_SIZE);
        _overlay_engine->add_text_line("model_size", model_size_line(), 4, HUD_FONT_SIZE);
        _overlay_engine->relayout_texts();
        if (plt) plt->render();
    } catch (const std::exception& e) {
        logger().debug("PreSplit HUD lines: ", e.what());
    }
}

void MainWindowUI::refresh_always_on_overlays() {
    if (!overlay_manager) return;
    try {
        overlay_manager->refresh_always_on();
    } catch (const std::exception& e) {
        logger().debug("Always-on overlays: ", e.what());
    }
}

void MainWindowUI::_configure_mode_overlays() {
    if (!overlay_manager) return;
    modes::ModeOverlayManager& overlays = *overlay_manager;
    const auto window_of = [](ModeContext& context) -> MainWindow* { return context.window; };
    const auto ignore = [](const char* what, const std::function<void()>& step) {
        try {
            step();
        } catch (const std::exception& e) {
            logger().debug(what, ": ", e.what());
        }
    };

    overlays.register_mode_overlay(AppMode::PRESPLIT, "presplit-cleanup", [window_of, ignore](ModeContext& context) {
        if (MainWindow* window = window_of(context)) ignore("Overlay labels", [&] { window->_remove_overlay_labels(); });
    });
    register_presplit_template(overlays);
    register_prepare_template(overlays);
    // No hide callback is given, as removing labels leaves nothing to undo.
    overlays.register_mode_overlay(AppMode::WAITING, "clear-viewer-overlays",
                                   [](ModeContext& context) { context.window->_remove_overlay_labels(); });
    overlays.register_mode_overlay(
        AppMode::WAITING, "empty-hint", [](ModeContext& context) { show_empty_hint(*context.window); },
        [](ModeContext& context) { hide_empty_hint(*context.window, true); });
    overlays.register_mode_overlay(AppMode::WAITING, "hide-mode-controls",
                                   [](ModeContext& context) { hide_prepare_controls(*context.window); });
    overlays.register_mode_overlay(
        AppMode::PREPARE, "viewer-overlays", [](ModeContext& context) { context.window->update_overlay_labels(); },
        [](ModeContext& context) { context.window->_remove_overlay_labels(); });
    overlays.register_mode_overlay(
        AppMode::PREPARE, "prepare-controls", [](ModeContext& context) { show_prepare_controls(*context.window); },
        [](ModeContext& context) { hide_prepare_controls(*context.window); });
    overlays.register_mode_overlay(
        AppMode::PRESPLIT, "viewer-overlays", [](ModeContext& context) { context.window->update_overlay_labels(); },
        [](ModeContext& context) { context.window->_remove_overlay_labels(); });
    overlays.register_mode_overlay(AppMode::PRESPLIT, "move-mode-help", [](ModeContext&) {}, [](ModeContext&) {});
    // Both callbacks look at explode_widget anew, because the view may be absent.
    // ExplodeMode::enter sets the widget and results_dir before it activates this overlay, and
    // exit deactivates it while the widget still exists.
    overlays.register_mode_overlay(
        AppMode::EXPLODE, "explode-overlays",
        [](ModeContext& context) {
            MainWindow* window = context.window;
            if (!window->explode().explode_widget) return;
            if (auto* help = dynamic_cast<widgets::ExplodeViewApi*>(window->explode().explode_widget.data())) help->show_help();
            auto* view = dynamic_cast<widgets::ExplodeViewApi*>(window->explode().explode_widget.data());
            if (view && window->explode().results_dir)
                view->show_results_message(QString::fromStdString(window->explode().results_dir->string()));
        },
        [](ModeContext& context) {
            MainWindow* window = context.window;
            if (!window->explode().explode_widget) return;
            if (auto* help = dynamic_cast<widgets::ExplodeViewApi*>(window->explode().explode_widget.data())) help->hide_help();
            if (auto* view = dynamic_cast<widgets::ExplodeViewApi*>(window->explode().explode_widget.data()))
                view->hide_results_message();
        });
}

}  // namespace morcela::ui
