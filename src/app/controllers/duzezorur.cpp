/*
 * Hollows the current body on a worker thread and puts the resulting file in its place. A start
 * passes the guards, settles thickness and voxel size, then builds a worker, a progress dialog and
 * a signal bridge and records them in the window's DuzeZorurRun before the thread runs. Worker
 * signals return through the bridge to the progress and finish handlers on the GUI thread.
 * Cancelling only requests an interruption; the finish handler still does the teardown, and only
 * after that reports or loads the output. The question asked before cutting a shelled model and
 * the wait at exit stand beside this path.
 */
#include "controllers/duzezorur.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/paint_display.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/text_format.hpp"
#include "duzezorur/shell_names.hpp"
#include "duzezorur/voxel_ops.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/optional_operations.hpp"
#include "ui/scene_capture.hpp"
#include "ui/ui_helpers.hpp"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.duzezorur"); }

constexpr char DIALOG_TITLE_CTX[] = "duzezorur dialog title";
constexpr char PROGRESS_DIALOG_CTX[] = "duzezorur progress dialog";

QString plain(const std::string& text) { return QString::fromStdString(support::_(text)); }

QString title() { return ui::translated(DIALOG_TITLE_CTX, "DuzeZorur"); }

// The shortest general notation of a number (3, 5.5), with a decimal point.
std::string short_number(double value) {
    char text[64];
    // Must stay in scope across the snprintf: %g takes its decimal separator from the C locale, so
    // a comma locale would give 5,5. %g also drops trailing zeros and keeps six significant
    // digits, so 3.0 is shown as 3.
    core::ClassicNumbers classic;
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

QString filled_plain(const std::string& key, const core::TextArgs& args) {
    return QString::fromStdString(support::translate_text("", key, args));
}

// Returns {low, high} for the wall thickness. An unreadable or non-finite setting ends up as 100
// mm, and std::max keeps high from dropping below low, because the std::clamp in
// start_duzezorur_thread has undefined behaviour when its limits are reversed.
std::pair<double, double> thickness_bounds() {
    double max_mm = 100.0;
    try {
        max_mm = core::get_general_parameters()->duzezorur_thickness_max_mm;
    } catch (const std::exception& e) {
        logger().debug("General parameters unreadable: ", e.what());
    }
    if (!std::isfinite(max_mm)) max_mm = 100.0;
    return {core::MIN_THICKNESS_MM, std::max(core::MIN_THICKNESS_MM, max_mm)};
}

double configured_voxel() {
    double voxel = core::DEFAULT_DUZEZORUR_VOXEL_RESOLUTION_MM;
    try {
        voxel = core::get_general_parameters()->voxel_resolution;
    } catch (const std::exception&) {
    }
    // Tested before the lower limit is applied, since an infinite setting would pass through
    // std::max unchanged. Only a minimum is enforced here: 0.04 becomes 0.1, while a large value
    // is left for _confirm_voxel_size to question.
    if (!std::isfinite(voxel)) voxel = core::DEFAULT_DUZEZORUR_VOXEL_RESOLUTION_MM;
    return std::max(0.1, voxel);
}

// The requested output beside the current body; only its folder and extension reach the engine.
std::optional<fs::path> target_path(MainWindow& win) {
    const auto& current = win.current_stl_path();
    if (!current || current->empty()) return std::nullopt;
    // A PLY body keeps its format and everything else is written as STL: part.ply leads to
    // part+She.ply beside it.
    const std::string extension = core::real_suffix(*current) == core::PLY_SUFFIX ? ".ply" : ".stl";
    return current->parent_path() / (current->stem().string() + "+She" + extension);
}

// The dialog's thread is never destroyed while it runs: a worker still running is deleted when it ends.
void dispose_worker(QThread* worker) {
    if (!worker) return;
    if (worker->isRunning()) QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    else worker->deleteLater();
}

constexpr char RUN_STATE_NAME[] = "duzezorurRunState";

}  // namespace

// Finds the run record by object name among the window's direct children and creates it on first
// use, so callers may ask for it at any time. DuzeZorurRun has no Q_OBJECT macro, hence the search
// for a plain QObject followed by a static_cast; no other direct child may carry this name. The
// window owns the record as its parent.
DuzeZorurRun& duzezorur_run(MainWindow& win) {
    if (auto* found = win.findChild<QObject*>(RUN_STATE_NAME, Qt::FindDirectChildrenOnly))
        return *static_cast<DuzeZorurRun*>(found);
    auto* created = new DuzeZorurRun(&win);
    created->setObjectName(RUN_STATE_NAME);
    return *created;
}

DuzeZorurProgressDialog::DuzeZorurProgressDialog(QWidget* parent) : QProgressDialog(parent) {
    // With Qt's defaults, reaching the maximum step would reset and hide the dialog by itself.
    // Here it has to stay until _on_duzezorur_finished closes it.
    setAutoClose(false);
    setAutoReset(false);
    connect(this, &QProgressDialog::canceled, this, &DuzeZorurProgressDialog::request_cancel);
}

void DuzeZorurProgressDialog::request_cancel() {
    // QProgressDialog hides itself when canceled is emitted, so the dialog is shown again on the
    // next event-loop turn. allow_close is tested a second time there because the run may have
    // finished in between, and a closed dialog must not reappear.
    if (!allow_close) QMetaObject::invokeMethod(this, [this] { if (!allow_close) show(); }, Qt::QueuedConnection);
    // Everything below happens once per dialog, however often Cancel, Escape or the close button
    // is used. Only the re-show above is repeated.
    if (cancelling_) return;
    cancelling_ = true;
    setLabelText(ui::translated(PROGRESS_DIALOG_CTX, "Cancelling\u2026"));
    // The button may be the sender of this request: hidden now, removed on the next turn.
    for (QPushButton* button : findChildren<QPushButton*>()) button->hide();
    QMetaObject::invokeMethod(this, [this] { setCancelButton(nullptr); }, Qt::QueuedConnection);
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
        // Goes to QDialog's handler and skips QProgressDialog's, which emits canceled and would
        // turn the normal close at the end of a run into a cancel request.
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    request_cancel();
}

double recommended_voxel_mm(const std::array<double, 6>& bounds, double thickness_mm, double configured_voxel_mm) {
    return duzezorur::recommended_voxel_mm(bounds, thickness_mm, configured_voxel_mm, VOXEL_TARGET_COUNT);
}

// Opens a question only when the configured voxel is far from the advice. No mesh, an empty mesh,
// unusable advice or an exception all return the configured size, so this step never stops a run.
// It blocks on a modal box and therefore belongs before the worker is created.
double _confirm_voxel_size(MainWindow& win, double thickness_mm, double configured_voxel_mm) {
    try {
        if (!win.polydata || win.polydata->GetNumberOfPoints() == 0) return configured_voxel_mm;
        std::array<double, 6> bounds{};
        win.polydata->GetBounds(bounds.data());
        const double advice = recommended_voxel_mm(bounds, thickness_mm, configured_voxel_mm);
        // Written as a negated comparison so that a NaN advice is rejected along with zero and
        // negative ones.
        if (!(advice > 0.0) || std::abs(advice - configured_voxel_mm) <= 1e-6) return configured_voxel_mm;
        const double ratio = configured_voxel_mm / advice;
        // Between 0.6 and 1.6 times the advice nothing is asked. With an advice of 1 mm, 1.5 mm
        // passes silently, 0.5 mm gives the warning about time and memory, and 2 mm the one about
        // lost details.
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
        const auto answer =
            QMessageBox::question(&win, title(), text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        return answer == QMessageBox::Yes ? advice : configured_voxel_mm;
    } catch (const std::exception& e) {
        logger().warning("Voxel advice failed: ", e.what());
        return configured_voxel_mm;
    }
}

// The entry point with all guards. The analysis view is closed first, then each guard may end the
// command by returning false, before any worker or dialog exists.
void start_duzezorur(MainWindow& win, std::optional<double> thickness_mm) {
    ui::guarded_debug(logger(), "Closing the analysis", [&] { tools::close_analysis_view(*win.analysis_tool); });
    if (!ensure_fine_ready(win)) return;
    if (!ensure_project_for_stl_edit(win)) return;
    start_duzezorur_thread(win, thickness_mm);
}

std::optional<fs::path> free_kept_shell_path(const fs::path& root, const std::string& stem) {
    for (int n = 1; n <= 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "_%03d.stl", n);
        const fs::path candidate = root / (stem + name);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling symbolic link also counts as a taken
        // name. With _001 and _002 present the result ends in _003.stl.
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
    logger().warning("Every ", stem, "_NNN.stl name is taken in ", root.string(), "; this shell is not kept");
    return std::nullopt;
}

void start_duzezorur_thread(MainWindow& win, std::optional<double> thickness_mm) {
    // One run per window: the record holds a single worker, dialog and bridge, and a second start
    // would overwrite the pointers the finish handler needs for its teardown.
    if (duzezorur_run(win).worker && duzezorur_run(win).worker->isRunning()) {
        logger().info("DuzeZorur already running; ignoring duplicate request");
        return;
    }
    const auto current = win.current_stl_path();
    if (!current || current->empty()) return;
    try {
        if (!ensure_project_for_stl_edit(win)) return;
    } catch (const std::exception& e) {
        logger().error("Project guard failed: ", e.what());
        return;
    }
    const std::optional<fs::path> requested = target_path(win);
    if (!requested) {
        QMessageBox::warning(&win, title(), plain("Unable to determine a target filename."));
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*current, ec)) {
        QMessageBox::warning(&win, title(), plain("Source file not found on disk."));
        return;
    }
    const auto [low, high] = thickness_bounds();
    double thickness = thickness_mm.value_or(core::DEFAULT_THICKNESS_MM);
    // std::clamp does not repair a NaN, so non-finite input is replaced by the default before the
    // limits are applied.
    if (!std::isfinite(thickness)) thickness = core::DEFAULT_THICKNESS_MM;
    thickness = std::clamp(thickness, low, high);
    const double voxel = _confirm_voxel_size(win, thickness, configured_voxel());

    // These paths ask the worker to keep the voxel shells as separate files in the Workzone root.
    // They are optional extras: without a root, or when the folder or the settings cannot be used,
    // both stay empty and the hollowing goes on. Both are reset on an exception so that one shell
    // is not kept without the other after a half-finished setup.
    std::optional<fs::path> external, internal;
    if (const auto root = ui::resolve_workzone_root(win)) {
        try {
            fs::create_directories(*root);
            const auto params = core::get_general_parameters();
            if (params->keep_external_shell) external = free_kept_shell_path(*root, "external_shell");
            if (params->keep_internal_shell) internal = free_kept_shell_path(*root, "internal_shell");
        } catch (const std::exception& e) {
            logger().warning("Workzone root unusable, no voxel shell is kept: ", e.what());
            external.reset();
            internal.reset();
        }
    }

    auto* worker = new workers::DuzeZorurWorker(*current, *requested, thickness, voxel,
                                                duzezorur::DEFAULT_PADDING_MM, external, internal, &win);
    auto* dialog = new DuzeZorurProgressDialog(&win);
    dialog->setObjectName(QStringLiteral("duzezorur_progress_dialog"));
    dialog->setLabelText(plain("DuzeZorur in progress"));
    dialog->setCancelButtonText(plain("Cancel"));
    dialog->setRange(0, workers::DuzeZorurWorker::maximum_step);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(ui::translated(PROGRESS_DIALOG_CTX, "DuzeZorur Progress"));
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    dialog->show();

    // As a child of the dialog, the bridge goes away with it at the latest, and its connections go
    // too. The handlers capture the window by reference, which holds because the window is the
    // dialog's parent and so outlives the bridge.
    auto* bridge = new QObject(dialog);  // lives on the GUI thread: the worker's signals arrive queued
    bridge->setObjectName(QStringLiteral("duzezorur_bridge"));
    QObject::connect(worker, &workers::DuzeZorurWorker::progress, bridge,
                     [&win](int step, const QString& label) { _on_duzezorur_progress(win, step, label); });
    QObject::connect(worker, &workers::DuzeZorurWorker::shell_finished, bridge,
                     [&win](const workers::DuzeZorurResult& result) { _on_duzezorur_finished(win, result); });
    // The worker object belongs to the GUI thread that created it, so this runs at once even while
    // its thread is busy. requestInterruption only sets a flag that the running code has to poll.
    QObject::connect(dialog, &DuzeZorurProgressDialog::cancel_requested, worker, [worker] {
        logger().info("DuzeZorur: cancel requested; the run stops after its current step");
        worker->requestInterruption();
    });
    // Filled in before start(), because the progress and finish handlers look up the dialog,
    // worker and parameters here rather than receiving them.
    duzezorur_run(win).worker = worker;
    duzezorur_run(win).progress = dialog;
    duzezorur_run(win).bridge = bridge;
    duzezorur_run(win).thickness_mm = thickness;
    duzezorur_run(win).voxel_mm = voxel;
    logger().info("DuzeZorur: ", current->string(), ", thickness ", thickness, " mm, voxel ", voxel, " mm");
    worker->start();
}

void _on_duzezorur_progress(MainWindow& win, int step, const QString& label) {
    auto* dialog = qobject_cast<DuzeZorurProgressDialog*>(duzezorur_run(win).progress.data());
    // Progress already queued when the user cancels would otherwise overwrite the "Cancelling"
    // text and turn the busy bar back into a step count.
    if (!dialog || dialog->cancelling()) return;
    dialog->setLabelText(label);
    dialog->setValue(std::clamp(step, 0, workers::DuzeZorurWorker::maximum_step));
}

namespace {

// The summary of a finished run, beside the window.
void show_summary(MainWindow& win, const QStringList& lines) {
    auto* box = new QMessageBox(QMessageBox::Information, ui::translated("duzezorur summary title", "DuzeZorur summary"),
                                lines.join("\n"), QMessageBox::Ok, &win);
    box->setObjectName(QStringLiteral("duzezorur_summary"));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

}  // namespace

// The order matters: read what the summary needs, dismantle the run, then act on the result. The
// message boxes further down run their own event loops, so by then the record must already be
// empty and ready for another start.
void _on_duzezorur_finished(MainWindow& win, const workers::DuzeZorurResult& result) {
    // Copied before the replacement, which changes the window's current path; it is passed on as
    // the body to return to.
    const std::optional<fs::path> previous = win.current_stl_path();
    const double thickness = duzezorur_run(win).thickness_mm;
    const double voxel = duzezorur_run(win).voxel_mm;
    if (auto* dialog = qobject_cast<DuzeZorurProgressDialog*>(duzezorur_run(win).progress.data())) {
        // Has to precede close(), since closeEvent ignores the event and requests a cancel while
        // this is false.
        dialog->allow_close = true;
        dialog->close();
        dialog->deleteLater();
    }
    if (duzezorur_run(win).bridge) duzezorur_run(win).bridge->deleteLater();
    if (QThread* worker = duzezorur_run(win).worker.data()) {
        // The result signal can be handled before the thread has fully ended. The wait is bounded
        // to keep the window from hanging, and dispose_worker copes with a thread that is still
        // running afterwards.
        if (!worker->wait(QDeadlineTimer(10000))) logger().warning("DuzeZorur worker still running after 10 s");
        dispose_worker(worker);
    }
    duzezorur_run(win).progress = nullptr;
    duzezorur_run(win).bridge = nullptr;
    duzezorur_run(win).worker = nullptr;

    // Checked before success so that a cancelled run gives a status message instead of an error
    // box.
    if (result.canceled) {
        logger().info("DuzeZorur canceled");
        ui::_emit_status_message(win, ui::translated("duzezorur", "DuzeZorur canceled: the model is unchanged."), 10000);
        return;
    }
    if (!result.success) {
        QMessageBox::critical(&win, title(),
                              result.error.isEmpty() ? plain("DuzeZorur failed to generate the internal shell.")
                                                     : result.error);
        return;
    }
    const fs::path output = result.output.toStdString();
    std::error_code ec;
    // A reported success is not enough: the path must be non-empty and name a regular file before
    // the current body is replaced.
    if (result.output.isEmpty() || !fs::is_regular_file(output, ec)) {
        QMessageBox::critical(&win, title(), plain("DuzeZorur completed but no output file was produced."));
        return;
    }
    const BodyReplacement outcome = finish_body_replacement(win, "DuzeZorur", output, previous);
    if (!outcome.loaded) {
        QMessageBox::warning(&win, title(), plain("The DuzeZorur file was created but could not be loaded."));
        return;
    }
    logger().info("DuzeZorur: ", output.string(), " is the current body");
    const core::TextArgs args{{"thickness", short_number(thickness)},
                              {"voxel", short_number(voxel)},
                              {"path", output.string()}};
    show_summary(win, {ui::translated("duzezorur summary", "Hollowing: OK"),
                       ui::translated("duzezorur summary", "Wall thickness: {thickness} mm", args),
                       ui::translated("duzezorur summary", "Voxel size: {voxel} mm", args),
                       filled_plain("Output saved to {path}", args)});
}

bool looks_shelled(const fs::path& path) { return duzezorur::looks_shelled(path); }

// Returns true straight away for an unshelled body or none at all. An exception also returns true,
// so a failure in this check does not block the cutting tools. Closing the box without choosing
// Yes counts as a refusal.
bool confirm_operation_on_shelled_model(MainWindow& win) {
    try {
        const auto& current = win.current_stl_path();
        if (!current || !looks_shelled(*current)) return true;
        const QString text =
            plain("This model has an internal shell (DuzeZorur). Cutting or extracting a piece from it leaves the "
                  "shell sticking out of the cut face.") +
            "\n\n" + plain("Cut or extract the pieces first, then apply DuzeZorur to each piece.") + "\n\n" +
            plain("Continue anyway?");
        QMessageBox box(QMessageBox::Question, title(), text, QMessageBox::Yes | QMessageBox::No, &win);
        box.setObjectName(QStringLiteral("shelled_model_question"));
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    } catch (const std::exception& e) {
        logger().warning("Shelled-model guard failed: ", e.what());
        return true;
    }
}

// Waits without a time limit, unlike the Workzone export at exit, so the thread has ended before
// the window that owns the worker goes away. The length of the wait depends on how soon the run
// notices the interruption.
void wait_duzezorur_worker_before_exit(MainWindow& win) {
    QThread* worker = duzezorur_run(win).worker.data();
    if (!worker || !worker->isRunning()) return;
    logger().info("Exit: DuzeZorur still running, cancelling and waiting\u2026");
    worker->requestInterruption();
    worker->wait();
    logger().info("Exit: DuzeZorur worker stopped");
}

}  // namespace morcela::controllers
