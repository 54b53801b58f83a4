/*
 * Opens and closes the thickness bar and starts a run with the value entered there. Opening fills
 * the field from the stored setting; applying checks the value, stores it and hands it to the
 * controller, then closes the bar if a worker exists. Between the two, a property on the field
 * holds the raw typed text, because the spin box's value alone does not tell that it refused an
 * entry. The window's optional_ops hooks lead to both steps.
 */
#include "ui/mw_ops_duzezorur.hpp"

#include "controllers/duzezorur.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/qt_helpers.hpp"
#include "ui/ui_helpers.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.mw_ops_duzezorur"); }

// Upper limit of the thickness. It is 100 mm when the parameters cannot be read or hold a number
// that is not finite, and never below MIN_THICKNESS_MM, since std::clamp needs low <= high.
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

// The text last typed into the thickness field, kept even when the field refuses it (a value
// below its minimum): the field then shows its previous value again when it loses the focus,
// and OK must not run with that value in silence.
constexpr char TYPED_THICKNESS[] = "typedThickness";

// Called at each opening of the bar; the property on the field makes sure the signals are
// connected only once.
void track_typed_thickness(QDoubleSpinBox* field) {
    if (!field || field->property("typedThicknessTracked").toBool()) return;
    field->setProperty("typedThicknessTracked", true);
    if (auto* edit = field->findChild<QLineEdit*>())
        QObject::connect(edit, &QLineEdit::textEdited, field,
                         [field](const QString& text) { field->setProperty(TYPED_THICKNESS, text); });
    // A value taken by the arrows or the wheel replaces what was typed (valueChanged comes
    // before textEdited while typing, so a typed text survives its own value).
    QObject::connect(field, &QDoubleSpinBox::valueChanged, field, [field] { field->setProperty(TYPED_THICKNESS, QVariant()); });
}

// The typed thickness when it lies outside [low, high], or none.
std::optional<double> typed_outside(QDoubleSpinBox* field, double low, double high) {
    if (!field) return std::nullopt;
    QString text = field->property(TYPED_THICKNESS).toString().trimmed();
    // The line edit's text can include the suffix, which would make the number unreadable.
    if (!field->suffix().isEmpty() && text.endsWith(field->suffix())) text.chop(field->suffix().size());
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    double typed = field->locale().toDouble(text.trimmed(), &ok);
    // A text the field's locale refuses is tried again in the C locale, which takes a decimal
    // point whatever the user's language.
    if (!ok) typed = text.trimmed().toDouble(&ok);
    // With limits of, say, 1 and 100, a typed 0.5 is returned, while 1, 100 and unreadable text
    // give none.
    if (!ok || !std::isfinite(typed) || (typed >= low && typed <= high)) return std::nullopt;
    return typed;
}

// The shortest notation of a number of millimetres (6, 2.5).
QString mm_text(double value) { return QString::number(value, 'g', 6); }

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
        // Outside PREPARE the bar needs an overlay engine; without one, a request to show turns
        // into a hide.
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
        track_typed_thickness(field);
        // The range comes first, as setValue clips to the range in force. The clamp fits a stored
        // value to the present limits: 80 becomes 50 under a maximum of 50.
        field->setRange(core::MIN_THICKNESS_MM, high);
        field->setValue(std::clamp(value, core::MIN_THICKNESS_MM, high));
        field->setFocus();
        field->selectAll();
    }
    raise_panel(win);
    QPointer<QWidget> guard = bar;
    MainWindow* w = &win;
    // Raises the panel again at the next turn of the event loop and 50 ms later, above widgets
    // raised meanwhile. The bar is the timers' context, so they end with it, and a bar closed in
    // between is left alone.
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
    // Checked before value() is read, which would give the earlier accepted number in place of a
    // refused one.
    if (const auto typed = typed_outside(field, core::MIN_THICKNESS_MM, thickness_max())) {
        QMessageBox::warning(&win, translated("duzezorur dialog title", "DuzeZorur"),
                             translated("duzezorur", "The wall thickness must lie between {min} and {max} mm: {typed} mm is "
                                                     "outside. Type a thickness in that range.",
                                        {{"min", mm_text(core::MIN_THICKNESS_MM).toStdString()},
                                         {"max", mm_text(thickness_max()).toStdString()},
                                         {"typed", mm_text(*typed).toStdString()}}));
        field->setProperty(TYPED_THICKNESS, QVariant());  // told once: OK again takes the value shown
        field->setFocus();
        field->selectAll();
        return;
    }
    double value = field ? field->value() : core::DEFAULT_THICKNESS_MM;
    if (!std::isfinite(value)) value = core::DEFAULT_THICKNESS_MM;
    value = std::clamp(value, core::MIN_THICKNESS_MM, thickness_max());
    // Stored before the start, so the next opening offers this value even if no run begins.
    guarded_debug(logger(), "Remembering the thickness",
                  [&] { app_settings()->setValue(DUZEZORUR_LAST_THICKNESS_SETTING, value); });
    if (field) field->setValue(value);
    controllers::start_duzezorur(win, value);
    // A worker present after the call closes the bar; without one it stays open, with the field
    // focused for another try.
    if (controllers::duzezorur_run(win).worker) {
        toggle_duzezorur_bar(win, false);
    } else if (field) {
        field->setFocus();
    }
}

void wait_duzezorur_before_exit(MainWindow& win) { controllers::wait_duzezorur_worker_before_exit(win); }

void install_duzezorur_operations(MainWindow& win) {
    MainWindow* w = &win;
    // The hook takes a plain bool, so a call through it sets the state and never flips it.
    win.optional_ops.toggle_duzezorur_bar = [w](bool show) { toggle_duzezorur_bar(*w, show); };
    win.optional_ops.apply_duzezorur_from_fields = [w] { apply_duzezorur_from_fields(*w); };
}

}  // namespace morcela::ui
