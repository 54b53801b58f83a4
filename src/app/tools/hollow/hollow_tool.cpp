/*
 * Hollows the current body: reads a wall thickness from the tool's bar, settles the voxel size
 * with the user, runs the computation on a worker thread and replaces the body with its output.
 * The bar leads through apply_duzezorur_from_fields and start_duzezorur to start_thread, which
 * creates the worker, its progress dialog and a bridge object that brings the signals back to the
 * GUI thread. on_finished releases the three, then loads the file and shows a summary. Closing the
 * progress dialog counts as a request to cancel, and it stays open until the worker has reported
 * its end.
 */
#include "tools/hollow/hollow_tool.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/text_format.hpp"
#include "duzezorur/shell_names.hpp"
#include "duzezorur/voxel_ops.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morcela::tools {

namespace fs = std::filesystem;

using widgets::guarded_debug;
using widgets::translated;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.hollow_tool"); }

constexpr char DIALOG_TITLE_CTX[] = "duzezorur dialog title";
constexpr char PROGRESS_DIALOG_CTX[] = "duzezorur progress dialog";

QString plain(const std::string& text) { return QString::fromStdString(support::_(text)); }

QString title() { return translated(DIALOG_TITLE_CTX, "DuzeZorur"); }

// The shortest general notation of a number (3, 5.5), with a decimal point.
std::string short_number(double value) {
    char text[64];
    // snprintf takes its decimal sign from the C locale, so this object has to be alive while the
    // number is written.
    core::ClassicNumbers classic;
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

QString filled_plain(const std::string& key, const core::TextArgs& args) {
    return QString::fromStdString(support::translate_text("", key, args));
}

// The upper limit of the thickness, from the general parameters or 100 mm when they are unreadable
// or not finite. It is never below MIN_THICKNESS_MM, which the std::clamp calls rely on: a lower
// bound above the upper one is undefined behaviour.
double thickness_max() {
    double max_mm = 100.0;
    try {
        max_mm = core::get_general_parameters()->duzezorur_thickness_max_mm;
    } catch (const std::exception& e) {
        logger().debug("General parameters unreadable: ", e.what());
    }
    return std::isfinite(max_mm) ? std::max(core::MIN_THICKNESS_MM, max_mm) : 100.0;
}

double configured_voxel() {
    double voxel = core::DEFAULT_DUZEZORUR_VOXEL_RESOLUTION_MM;
    try {
        voxel = core::get_general_parameters()->voxel_resolution;
    } catch (const std::exception&) {
    }
    if (!std::isfinite(voxel)) voxel = core::DEFAULT_DUZEZORUR_VOXEL_RESOLUTION_MM;
    return std::max(0.1, voxel);
}

// The requested output beside the current body; only its folder and extension reach the engine.
std::optional<fs::path> target_path(const std::optional<fs::path>& current) {
    if (!current || current->empty()) return std::nullopt;
    // The output keeps the format of the body: "part.ply" gives "part+She.ply", and another
    // extension than PLY gives ".stl".
    const std::string extension = core::real_suffix(*current) == core::PLY_SUFFIX ? ".ply" : ".stl";
    return current->parent_path() / (current->stem().string() + "+She" + extension);
}

// The dialog's thread is never destroyed while it runs: a worker still running is deleted when it ends.
void dispose_worker(QThread* worker) {
    if (!worker) return;
    if (worker->isRunning()) QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    else worker->deleteLater();
}

// The text last typed into the thickness field, kept even when the field refuses it (a value
// below its minimum): the field then shows its previous value again when it loses the focus,
// and OK must not run with that value in silence.
constexpr char TYPED_THICKNESS[] = "typedThickness";

void track_typed_thickness(QDoubleSpinBox* field) {
    // The bar calls this at each opening; the property on the field keeps the signals from being
    // connected a second time.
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
    // The line edit's text includes the suffix of the spin box, which would make the number
    // unreadable.
    if (!field->suffix().isEmpty() && text.endsWith(field->suffix())) text.chop(field->suffix().size());
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    // The field's own locale is tried first, then the C notation, so that "2.5" is understood
    // where the locale writes "2,5".
    double typed = field->locale().toDouble(text.trimmed(), &ok);
    if (!ok) typed = text.trimmed().toDouble(&ok);
    // Text that is no number gives none, as does a value within the limits. With a maximum of 100,
    // a typed 250 is returned and 100 itself is not.
    if (!ok || !std::isfinite(typed) || (typed >= low && typed <= high)) return std::nullopt;
    return typed;
}

// The shortest notation of a number of millimetres (6, 2.5).
QString mm_text(double value) { return QString::number(value, 'g', 6); }

// One decimal, a point for the decimal sign.
std::string tenths(double value) {
    char text[64];
    core::ClassicNumbers classic;
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The wall the model received beside the one asked: the voxels round it up.
QString wall_line(double asked_mm, double voxel_mm, const std::optional<duzezorur::WallThickness>& built) {
    core::TextArgs args{{"thickness", short_number(asked_mm)}, {"voxel", short_number(voxel_mm)}};
    // The two ends are compared as they will be printed: 2.96 and 3.04 both read "3.0" and give a
    // single value, while 3.04 and 3.06 give "3.0 to 3.1".
    if (built && tenths(built->min_mm) == tenths(built->max_mm)) {
        args.push_back({"wall", tenths(built->min_mm)});
        return translated("duzezorur summary",
                          "Wall thickness: {wall} mm ({thickness} mm asked, rounded up to whole voxels of {voxel} mm)", args);
    }
    if (built) {
        args.push_back({"min", tenths(built->min_mm)});
        args.push_back({"max", tenths(built->max_mm)});
        return translated("duzezorur summary",
                          "Wall thickness: {min} to {max} mm ({thickness} mm asked, rounded up to whole voxels of "
                          "{voxel} mm)",
                          args);
    }
    // Without a measured wall the line promises a minimum, the erosion radius times the voxel
    // size: a radius of 4 at 0.5 mm reads 2 mm. If the radius cannot be computed, one voxel is
    // taken.
    int radius = 1;
    try {
        radius = duzezorur::erosion_radius(asked_mm, voxel_mm);
    } catch (const std::exception&) {
    }
    args.push_back({"least", short_number(radius * voxel_mm)});
    return translated("duzezorur summary",
                      "Wall thickness: at least {least} mm ({thickness} mm asked, rounded up to whole voxels of "
                      "{voxel} mm)",
                      args);
}

}  // namespace

// ---- Progress dialog ----

DuzeZorurProgressDialog::DuzeZorurProgressDialog(QWidget* parent) : QProgressDialog(parent) {
    // Otherwise the dialog would reset and hide itself on reaching its last step, while the worker
    // may still be finishing. It is closed by on_finished instead.
    setAutoClose(false);
    setAutoReset(false);
    connect(this, &QProgressDialog::canceled, this, &DuzeZorurProgressDialog::request_cancel);
}

// The common path of the Cancel button, the Escape key and the window's close button. It asks for
// the stop once, however often it is called, and leaves the dialog open in a busy state until the
// worker ends.
void DuzeZorurProgressDialog::request_cancel() {
    // QProgressDialog hides itself when canceled. The queued call shows it again once that
    // handling is over, unless the run has ended in the meantime.
    if (!allow_close) QMetaObject::invokeMethod(this, [this] { if (!allow_close) show(); }, Qt::QueuedConnection);
    if (cancelling_) return;
    cancelling_ = true;
    setLabelText(translated(PROGRESS_DIALOG_CTX, "Cancelling\u2026"));
    // The button may be the sender of this request: hidden now, removed on the next turn.
    for (QPushButton* button : findChildren<QPushButton*>()) button->hide();
    QMetaObject::invokeMethod(this, [this] { setCancelButton(nullptr); }, Qt::QueuedConnection);
    // An empty range turns the bar into a busy indicator, as the time left until the worker stops
    // is unknown.
    setRange(0, 0);
    emit cancel_requested();
}

void DuzeZorurProgressDialog::reject() {
    if (allow_close) {
        QProgressDialog::reject();
        return;
    }
    request_cancel();
}

void DuzeZorurProgressDialog::closeEvent(QCloseEvent* event) {
    if (allow_close) {
        // Calls QDialog's handler and skips the one of QProgressDialog, which would emit canceled
        // for a run that has already ended.
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    request_cancel();
}

// ---- Free helpers ----

double recommended_voxel_mm(const std::array<double, 6>& bounds, double thickness_mm, double configured_voxel_mm) {
    return duzezorur::recommended_voxel_mm(bounds, thickness_mm, configured_voxel_mm, VOXEL_TARGET_COUNT);
}

bool looks_shelled(const fs::path& path) { return duzezorur::looks_shelled(path); }

// Tries stem_001.stl to stem_999.stl and returns the first free name, so shells kept earlier are
// not overwritten. With external_shell_001.stl present, the next one is external_shell_002.stl.
std::optional<fs::path> free_kept_shell_path(const fs::path& root, const std::string& stem) {
    for (int n = 1; n <= 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "_%03d.stl", n);
        const fs::path candidate = root / (stem + name);
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // a taken name.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    logger().warning("Every ", stem, "_NNN.stl name is taken in ", root.string(), "; this shell is not kept");
    return std::nullopt;
}

// ---- The tool ----

HollowTool::HollowTool(services::WindowServices& window, QObject* parent) : QObject(parent), services(window) {}

HollowTool::~HollowTool() = default;

// Shows or hides the bar; without an argument it flips the present state. Opening also loads the
// last thickness used and puts the focus in the field.
void HollowTool::toggle_duzezorur_bar(std::optional<bool> show_in) {
    services.ensure_mode_controls();
    QWidget* bar = duzezorur_bar;
    if (!bar) return;
    // isVisible is false as well while a parent is hidden, so the flip goes by what is on screen.
    bool show = show_in.value_or(!bar->isVisible());
    // Opening closes the other tools; it is refused outside Prepare without a HUD.
    if (show && !services.open_tool_view(services::ToolId::Hollow)) show = false;
    if (!show) {
        bar->setVisible(false);
        duzezorur_bar_visible = false;
        if (QWidget* view = services.view_widget()) view->setFocus();
        guarded_debug(logger(), "mode controls panel", [&] { services.tool_views_changed(); });
        guarded_debug(logger(), "render", [&] { services.render(); });
        return;
    }
    bar->setVisible(true);
    bar->raise();
    duzezorur_bar_visible = true;

    const double high = thickness_max();
    double value = core::DEFAULT_THICKNESS_MM;
    guarded_debug(logger(), "Last thickness", [&] {
        // A stored value that is missing, unreadable or not finite leaves the default in place.
        bool ok = false;
        const double stored = widgets::app_settings()->value(DUZEZORUR_LAST_THICKNESS_SETTING, value).toDouble(&ok);
        if (ok && std::isfinite(stored)) value = stored;
    });
    if (auto* field = qobject_cast<QDoubleSpinBox*>(duzezorur_thickness.data())) {
        track_typed_thickness(field);
        // The range comes before the value, because setValue clamps to the range in force at that
        // moment.
        field->setRange(core::MIN_THICKNESS_MM, high);
        field->setValue(std::clamp(value, core::MIN_THICKNESS_MM, high));
        field->setFocus();
        field->selectAll();
    }
    services.show_mode_controls();
    QPointer<QWidget> guard = bar;
    for (int delay : {0, 50})
        QTimer::singleShot(delay, bar, [this, guard] {
            if (guard && guard->isVisible()) services.show_mode_controls();
        });
    guarded_debug(logger(), "mode controls panel", [&] { services.tool_views_changed(); });
    guarded_debug(logger(), "DuzeZorur bar placement", [&] { services.place_tool_bar(services::ToolId::Hollow); });
    guarded_debug(logger(), "render", [&] { services.render(); });
}

// Checks the typed text before the field's value, since the spin box may already have gone back to
// its former number. The accepted value is clamped, remembered for the next opening and passed to
// the run.
void HollowTool::apply_duzezorur_from_fields() {
    auto* field = qobject_cast<QDoubleSpinBox*>(duzezorur_thickness.data());
    if (const auto typed = typed_outside(field, core::MIN_THICKNESS_MM, thickness_max())) {
        QMessageBox::warning(services.window_widget(), title(),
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
    guarded_debug(logger(), "Remembering the thickness",
                  [&] { widgets::app_settings()->setValue(DUZEZORUR_LAST_THICKNESS_SETTING, value); });
    if (field) field->setValue(value);
    start_duzezorur(value);
    // start_duzezorur returns nothing, so the worker pointer tells whether a run is under way. If
    // the start was refused, the bar stays open for another try.
    if (duzezorur_worker) {
        toggle_duzezorur_bar(false);
    } else if (field) {
        field->setFocus();
    }
}

// Returns the configured size unless the user accepts the recommended one. Without a body, without
// a usable recommendation or after an exception, the configured size is kept and no question is
// asked.
double HollowTool::confirm_voxel_size(double thickness_mm, double configured_voxel_mm) {
    try {
        vtkPolyData* body = services.body_polydata();
        if (!body || body->GetNumberOfPoints() == 0) return configured_voxel_mm;
        std::array<double, 6> bounds{};
        body->GetBounds(bounds.data());
        const double advice = recommended_voxel_mm(bounds, thickness_mm, configured_voxel_mm);
        // Written as a negated comparison so that NaN is turned away together with zero and
        // negative values.
        if (!(advice > 0.0) || std::abs(advice - configured_voxel_mm) <= 1e-6) return configured_voxel_mm;
        // Below 1 the configured voxels are finer than advised: 0.2 mm against 0.8 mm gives 0.25.
        // The question is asked only when the ratio leaves the band from VOXEL_MIN_RATIO to
        // VOXEL_MAX_RATIO.
        const double ratio = configured_voxel_mm / advice;
        if (ratio >= VOXEL_MIN_RATIO && ratio <= VOXEL_MAX_RATIO) return configured_voxel_mm;
        const core::TextArgs args{{"v", short_number(configured_voxel_mm)}, {"rec", short_number(advice)}};
        const QString warning =
            ratio < VOXEL_MIN_RATIO
                ? filled_plain("The voxel size ({v} mm) looks too small for this part: the computation may take a long "
                               "time and use a lot of memory.",
                               args)
                : filled_plain("The voxel size ({v} mm) looks too large for this part: details may be lost inside.",
                               args);
        const QString text = warning + "\n\n" + filled_plain("We recommend {rec} mm. Use this value?", args);
        const auto answer = QMessageBox::question(services.window_widget(), title(), text,
                                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        return answer == QMessageBox::Yes ? advice : configured_voxel_mm;
    } catch (const std::exception& e) {
        logger().warning("Voxel advice failed: ", e.what());
        return configured_voxel_mm;
    }
}

void HollowTool::start_duzezorur(std::optional<double> thickness_mm) {
    // The analysis view is closed first, and stays closed even if the body turns out not to be
    // ready for an edit.
    guarded_debug(logger(), "Closing the analysis", [&] { services.close_analysis_view(); });
    if (!services.ready_for_body_edit()) return;
    start_thread(thickness_mm);
}

void HollowTool::start_thread(std::optional<double> thickness_mm) {
    // One run at a time: the worker, dialog and bridge members can hold a single run, and
    // on_finished releases whatever they point to.
    if (duzezorur_worker && duzezorur_worker->isRunning()) {
        logger().info("DuzeZorur already running; ignoring duplicate request");
        return;
    }
    const auto current = services.current_file();
    if (!current || current->empty()) return;
    const std::optional<fs::path> requested = target_path(current);
    QWidget* window = services.window_widget();
    if (!requested) {
        QMessageBox::warning(window, title(), plain("Unable to determine a target filename."));
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*current, ec)) {
        QMessageBox::warning(window, title(), plain("Source file not found on disk."));
        return;
    }
    double thickness = thickness_mm.value_or(core::DEFAULT_THICKNESS_MM);
    // std::clamp would let NaN through, so a value that is not finite is replaced before the
    // clamping.
    if (!std::isfinite(thickness)) thickness = core::DEFAULT_THICKNESS_MM;
    thickness = std::clamp(thickness, core::MIN_THICKNESS_MM, thickness_max());
    const double voxel = confirm_voxel_size(thickness, configured_voxel());

    // An empty path means that the shell is not kept. Both stay empty without a Workzone or when
    // the parameters do not ask for them.
    std::optional<fs::path> external, internal;
    if (const auto root = services.workzone_root()) {
        try {
            fs::create_directories(*root);
            const auto params = core::get_general_parameters();
            if (params->keep_external_shell) external = free_kept_shell_path(*root, "external_shell");
            if (params->keep_internal_shell) internal = free_kept_shell_path(*root, "internal_shell");
        } catch (const std::exception& e) {
            logger().warning("Workzone root unusable, no voxel shell is kept: ", e.what());
            // Both are dropped, since the exception may come after the first name was already
            // chosen. The hollowing itself goes on without the kept shells.
            external.reset();
            internal.reset();
        }
    }

    auto* worker = new workers::DuzeZorurWorker(*current, *requested, thickness, voxel,
                                                duzezorur::DEFAULT_PADDING_MM, external, internal, window);
    auto* dialog = new DuzeZorurProgressDialog(window);
    dialog->setObjectName(QStringLiteral("duzezorur_progress_dialog"));
    dialog->setLabelText(plain("DuzeZorur in progress"));
    dialog->setCancelButtonText(plain("Cancel"));
    dialog->setRange(0, workers::DuzeZorurWorker::maximum_step);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(translated(PROGRESS_DIALOG_CTX, "DuzeZorur Progress"));
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    dialog->show();

    // As a child of the dialog, the bridge is destroyed with it, which also ends the connections
    // made through it.
    auto* bridge = new QObject(dialog);  // lives on the GUI thread: the worker's signals arrive queued
    bridge->setObjectName(QStringLiteral("duzezorur_bridge"));
    QObject::connect(worker, &workers::DuzeZorurWorker::progress, bridge,
                     [this](int step, const QString& label) { on_progress(step, label); });
    QObject::connect(worker, &workers::DuzeZorurWorker::shell_finished, bridge,
                     [this](const workers::DuzeZorurResult& result) { on_finished(result); });
    // The worker object was created on this thread, so the lambda runs here at once and does not
    // wait for the computation. requestInterruption sets a flag and stops nothing by itself.
    QObject::connect(dialog, &DuzeZorurProgressDialog::cancel_requested, worker, [worker] {
        logger().info("DuzeZorur: cancel requested; the run stops after its current step");
        worker->requestInterruption();
    });
    // The members are set before the thread starts, so the slots find them filled. Thickness and
    // voxel size are kept for the summary, because the field may hold another value by then.
    duzezorur_worker = worker;
    duzezorur_progress = dialog;
    duzezorur_bridge = bridge;
    duzezorur_thickness_mm = thickness;
    duzezorur_voxel_mm = voxel;
    logger().info("DuzeZorur: ", current->string(), ", thickness ", thickness, " mm, voxel ", voxel, " mm");
    worker->start();
}

void HollowTool::on_progress(int step, const QString& label) {
    auto* dialog = qobject_cast<DuzeZorurProgressDialog*>(duzezorur_progress.data());
    // While a cancel is pending, a late step would replace the "Cancelling" label and disturb the
    // busy bar.
    if (!dialog || dialog->cancelling()) return;
    dialog->setLabelText(label);
    dialog->setValue(std::clamp(step, 0, workers::DuzeZorurWorker::maximum_step));
}

// Ends a run in a fixed order: close the dialog, release the worker, clear the members, then
// report. A cancel is tested before success, so that it is not shown as a failure.
void HollowTool::on_finished(const workers::DuzeZorurResult& result) {
    // Noted before replace_body, which takes the former file as an argument.
    const std::optional<fs::path> previous = services.current_file();
    if (auto* dialog = qobject_cast<DuzeZorurProgressDialog*>(duzezorur_progress.data())) {
        // Must come before close(), or closeEvent would ignore the request and start a cancel.
        dialog->allow_close = true;
        dialog->close();
        dialog->deleteLater();
    }
    if (duzezorur_bridge) duzezorur_bridge->deleteLater();
    if (QThread* worker = duzezorur_worker.data()) {
        // The signal can arrive shortly before the thread ends. The wait is limited so that the
        // window does not freeze for good; a thread still running after that is left to
        // dispose_worker.
        if (!worker->wait(QDeadlineTimer(10000))) logger().warning("DuzeZorur worker still running after 10 s");
        dispose_worker(worker);
    }
    // Cleared before the message boxes below: these run an event loop of their own, in which the
    // pointers of the finished run must no longer be found.
    duzezorur_progress = nullptr;
    duzezorur_bridge = nullptr;
    duzezorur_worker = nullptr;

    QWidget* window = services.window_widget();
    if (result.canceled) {
        logger().info("DuzeZorur canceled");
        services.show_status(translated("duzezorur", "DuzeZorur canceled: the model is unchanged."), 10000);
        return;
    }
    if (!result.success) {
        QMessageBox::critical(window, title(),
                              result.error.isEmpty() ? plain("DuzeZorur failed to generate the internal shell.")
                                                     : result.error);
        return;
    }
    const fs::path output = result.output.toStdString();
    std::error_code ec;
    // A reported success is not enough: the file has to be on disk before the body is replaced.
    if (result.output.isEmpty() || !fs::is_regular_file(output, ec)) {
        QMessageBox::critical(window, title(), plain("DuzeZorur completed but no output file was produced."));
        return;
    }
    // When loading fails, the output file stays on disk and no summary is shown.
    if (!services.replace_body("DuzeZorur", output, previous)) {
        QMessageBox::warning(window, title(), plain("The DuzeZorur file was created but could not be loaded."));
        return;
    }
    logger().info("DuzeZorur: ", output.string(), " is the current body");
    const core::TextArgs args{{"thickness", short_number(duzezorur_thickness_mm)},
                              {"voxel", short_number(duzezorur_voxel_mm)},
                              {"path", output.string()}};
    const QStringList lines{translated("duzezorur summary", "Hollowing: OK"),
                            wall_line(duzezorur_thickness_mm, duzezorur_voxel_mm, result.wall),
                            translated("duzezorur summary", "Voxel size: {voxel} mm", args),
                            filled_plain("Output saved to {path}", args)};
    // The summary shows beside the window.
    auto* box = new QMessageBox(QMessageBox::Information, translated("duzezorur summary title", "DuzeZorur summary"),
                                lines.join("\n"), QMessageBox::Ok, window);
    box->setObjectName(QStringLiteral("duzezorur_summary"));
    box->setWindowModality(Qt::NonModal);
    // The box is shown without blocking and outlives this function, so it deletes itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

// Returns true when the operation may go on: the model does not look shelled, or the user chose to
// continue. An exception in the check also gives true, so a failing guard does not block cutting.
bool HollowTool::confirm_operation_on_shelled_model() {
    try {
        const auto current = services.current_file();
        if (!current || !looks_shelled(*current)) return true;
        const QString text =
            plain("This model has an internal shell (DuzeZorur). Cutting or extracting a piece from it leaves the "
                  "shell sticking out of the cut face.") +
            "\n\n" + plain("Cut or extract the pieces first, then apply DuzeZorur to each piece.") + "\n\n" +
            plain("Continue anyway?");
        services::Message question;
        question.icon = QMessageBox::Question;
        question.text = text;
        question.title = title();
        question.object_name = QStringLiteral("shelled_model_question");
        question.format = Qt::PlainText;
        question.buttons = QMessageBox::Yes | QMessageBox::No;
        // Pressing Enter without reading declines the operation.
        question.default_button = QMessageBox::No;
        return services.show_message(question) == QMessageBox::Yes;
    } catch (const std::exception& e) {
        logger().warning("Shelled-model guard failed: ", e.what());
        return true;
    }
}

void HollowTool::wait_before_exit() {
    QThread* worker = duzezorur_worker.data();
    if (!worker || !worker->isRunning()) return;
    logger().info("Exit: DuzeZorur still running, cancelling and waiting\u2026");
    worker->requestInterruption();
    // Waits without a time limit, because the thread must have ended before the program tears down
    // its objects. How long this takes depends on when the worker next looks at the interruption
    // flag.
    worker->wait();
    logger().info("Exit: DuzeZorur worker stopped");
}

}  // namespace morcela::tools
