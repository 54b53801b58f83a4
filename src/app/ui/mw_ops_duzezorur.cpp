#include "ui/mw_ops_duzezorur.hpp"

#include "controllers/duzezorur.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/qt_helpers.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QDoubleSpinBox>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.mw_ops_duzezorur"); }

double thickness_max() {
    double max_mm = 100.0;
    try {
        max_mm = core::get_general_parameters()->duzezorur_thickness_max_mm;
    } catch (const std::exception&) {
    }
    return std::isfinite(max_mm) ? std::max(core::MIN_THICKNESS_MM, max_mm) : 100.0;
}

QDoubleSpinBox* thickness_field(MainWindow& win) { return qobject_cast<QDoubleSpinBox*>(win.duzezorur_thickness.data()); }

void render(MainWindow& win) {
    if (win.plt) guarded_debug(logger(), "render", [&] { win.plt->render(); });
}

void raise_panel(MainWindow& win) {
    if (!win.mode_controls_panel) return;
    win.mode_controls_panel->setVisible(true);
    win.mode_controls_panel->raise();
}

}  // namespace

void toggle_duzezorur_bar(MainWindow& win, std::optional<bool> show_in) {
    win._ensure_scale_ui();
    QWidget* bar = win.duzezorur_bar;
    if (!bar) return;
    bool show = show_in.value_or(!bar->isVisible());
    if (show) {
        std::optional<modes::AppMode> mode;
        if (win.mode_manager) {
            const auto current = win.mode_manager->current_mode();
            mode = win.mode_context ? win.mode_context->effective_mode(current) : current;
        }
        if (mode != modes::AppMode::PREPARE && !win._overlay_engine) show = false;
    }
    if (!show) {
        bar->setVisible(false);
        win._duzezorur_bar_visible = false;
        if (win.vtk_widget) win.vtk_widget->setFocus();
        guarded_debug(logger(), "mode controls panel", [&] { win._update_mode_controls_panel_visibility(); });
        render(win);
        return;
    }
    win._close_other_overlays("duzezorur");
    bar->setVisible(true);
    bar->raise();
    win._duzezorur_bar_visible = true;

    const double high = thickness_max();
    double value = core::DEFAULT_THICKNESS_MM;
    guarded_debug(logger(), "Last thickness", [&] {
        bool ok = false;
        const double stored = app_settings()->value(DUZEZORUR_LAST_THICKNESS_SETTING, value).toDouble(&ok);
        if (ok && std::isfinite(stored)) value = stored;
    });
    if (QDoubleSpinBox* field = thickness_field(win)) {
        field->setRange(core::MIN_THICKNESS_MM, high);
        field->setValue(std::clamp(value, core::MIN_THICKNESS_MM, high));
        field->setFocus();
        field->selectAll();
    }
    raise_panel(win);
    QPointer<QWidget> guard = bar;
    MainWindow* w = &win;
    for (int delay : {0, 50})
        QTimer::singleShot(delay, bar, [guard, w] {
            if (guard && guard->isVisible()) raise_panel(*w);
        });
    guarded_debug(logger(), "mode controls panel", [&] { win._update_mode_controls_panel_visibility(); });
    guarded_debug(logger(), "DuzeZorur bar placement", [&] { call_optional(win.optional_ops._reposition_duzezorur_controls); });
    render(win);
}

void apply_duzezorur_from_fields(MainWindow& win) {
    QDoubleSpinBox* field = thickness_field(win);
    double value = field ? field->value() : core::DEFAULT_THICKNESS_MM;
    if (!std::isfinite(value)) value = core::DEFAULT_THICKNESS_MM;
    value = std::clamp(value, core::MIN_THICKNESS_MM, thickness_max());
    guarded_debug(logger(), "Remembering the thickness",
                  [&] { app_settings()->setValue(DUZEZORUR_LAST_THICKNESS_SETTING, value); });
    if (field) field->setValue(value);
    controllers::start_duzezorur(win, value);
    if (controllers::duzezorur_run(win).worker) {
        toggle_duzezorur_bar(win, false);
    } else if (field) {
        field->setFocus();
    }
}

void wait_duzezorur_before_exit(MainWindow& win) { controllers::wait_duzezorur_worker_before_exit(win); }

void install_duzezorur_operations(MainWindow& win) {
    MainWindow* w = &win;
    win.optional_ops.toggle_duzezorur_bar = [w](bool show) { toggle_duzezorur_bar(*w, show); };
    win.optional_ops.apply_duzezorur_from_fields = [w] { apply_duzezorur_from_fields(*w); };
}

}  // namespace morcela::ui
