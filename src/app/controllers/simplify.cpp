/*
 * Runs a mesh simplification in a worker thread and reports its outcome. The tool's run_requested
 * signal leads to start_simplify_thread, which checks the model, opens the progress dialog and
 * starts the worker with the sewn arrays of the displayed body when they are at hand. Queued
 * signals then bring progress and the result back to the handlers, the last of which puts the new
 * body in place and shows a summary. The worker and dialog pointers kept in the tool link these
 * calls and are cleared at the end.
 */
#include "controllers/simplify.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "services/progress_dialog.hpp"
#include "services/model_guard.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QProgressDialog>

#include <cmath>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.simplify"); }

// Holds the program path given to each new worker. It is empty until set_simplify_child_program is
// called, and a change applies from the next run on.
fs::path& child_program() {
    static fs::path program;
    return program;
}

// An absent icon file gives an empty result, so the dialogs go without an icon instead of loading
// a bad path.
std::optional<fs::path> simplify_icon() {
    const fs::path path = core::resource_path({"resources", "icons", "prepare", "simplify.png"});
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

QString status_text(const char* status) { return widgets::translated("simplify summary status", status); }

}  // namespace

void set_simplify_child_program(fs::path program) { child_program() = std::move(program); }

void start_simplify_thread(tools::SimplifyTool& tool, double target_reduction, bool volume_preservation,
                           bool check_flipped) {
    services::WindowServices& services = tool.services;
    // The tool keeps one worker and one dialog, so a request during a run is dropped before it can
    // overwrite them.
    if (tool.simplify_worker && tool.simplify_worker->isRunning()) {
        logger().info("Simplify already running; request ignored");
        return;
    }
    if (!services.body_sewn()) return;
    const std::optional<fs::path> edited = services::guarded_model_file(
        services, {.title = widgets::translated("simplify dialog title", "Simplify mesh"),
                   .no_model = widgets::translated("simplify", "No model loaded. Please load an STL before running Simplify."),
                   .file_gone = widgets::translated("simplify", "The current file does not exist on disk anymore.")});
    if (!edited) return;
    const fs::path input = *edited;
    // Whole per cent for the label only, rounded down: 0.755 gives 75. The worker receives the
    // exact fraction.
    const long long pct = static_cast<long long>(std::floor(100.0 * target_reduction));
    const auto icon = simplify_icon();
    QProgressDialog* dialog = services::open_progress_dialog(
        services.window_widget(), {.label = widgets::translated("simplify progress label", "Simplify in progress… ({pct}% reduction)",
                                       {{"pct", pct}}),
               .cancel_text = widgets::translated("simplify progress cancel", "Cancel"),
               .title = widgets::translated("simplify dialog title", "Simplify mesh"),
               .object_name = QStringLiteral("simplify_progress_dialog"),
               .modality = Qt::ApplicationModal,
               .icon = icon ? QIcon(QString::fromStdString(icon->string())) : QIcon()});

    // The arrays are optional. They are taken only when the services return some for this very
    // file and they are sewn; otherwise the worker gets an empty value along with the input path.
    std::optional<geom::SewnArrays> arrays;
    widgets::guarded_debug(logger(), "Displayed arrays", [&] {
        if (auto shown = services.body_arrays(input); shown && shown->sewn) arrays = std::move(shown->arrays);
    });
    // The arrays are moved into the worker and must not be read here afterwards.
    auto* worker = new workers::SimplifyWorker(input, target_reduction, volume_preservation, check_flipped,
                                               std::move(arrays), child_program(), services.window_widget());
    tool.simplify_worker = worker;
    tool.simplify_progress = dialog;
    // Queued, so the handlers run in the tool's thread and may touch widgets. The connections are
    // made before start, so no early signal is lost.
    QObject::connect(worker, &workers::SimplifyWorker::sub_progress, &tool,
                     [&tool](int p, const QString& text) { _on_simplify_sub_progress(tool, p, text); },
                     Qt::QueuedConnection);
    QObject::connect(worker, &workers::SimplifyWorker::finished_result, &tool,
                     [&tool](const simplify::SimplifyResult& results) { _on_simplify_finished(tool, results); },
                     Qt::QueuedConnection);
    // Cancel sets the interruption flag and nothing more. The same flag is read again in
    // _on_simplify_finished to tell a cancelled run from a failed one.
    QObject::connect(dialog, &QProgressDialog::canceled, worker, [worker] { worker->requestInterruption(); });
    worker->start();
}

// A negative percentage means the progress is unknown and gives the busy bar with its range 0 to
// 0. Other values are capped, so 130 shows as 100. The range is set on each call, so the two modes
// can alternate.
void _on_simplify_sub_progress(tools::SimplifyTool& tool, int pct, const QString& detail) {
    QProgressDialog* dialog = tool.simplify_progress;
    if (!dialog) return;
    if (pct < 0) {
        dialog->setRange(0, 0);
    } else {
        dialog->setRange(0, 100);
        dialog->setValue(std::min(pct, 100));
    }
    dialog->setLabelText(detail);
}

void _on_simplify_finished(tools::SimplifyTool& tool, const simplify::SimplifyResult& results) {
    services::WindowServices& services = tool.services;
    const std::optional<fs::path> previous = services.current_file();
    // The flipped-face option and the cancel flag live in the worker, so they are copied before it
    // is released. These are the values used when there is no worker.
    bool check_flipped = true;
    bool cancel_requested = false;
    services::finish_progress_dialog(tool.simplify_progress);
    if (workers::SimplifyWorker* worker = tool.simplify_worker) {
        check_flipped = worker->check_flipped();
        cancel_requested = worker->isInterruptionRequested();
        // The result can arrive just before the thread ends, so it is given up to 10 seconds to
        // finish. Deletion is left to the event loop.
        worker->wait(10000);
        worker->deleteLater();
    }
    tool.simplify_progress = nullptr;
    tool.simplify_worker = nullptr;

    QStringList lines;
    std::error_code ec;
    // Success needs both a good result and its file on disk. It also outranks a cancel: if the
    // user clicks Cancel when the output is already complete, the run is still reported as OK and
    // the body is replaced.
    const bool success = results.ok && results.output && fs::exists(*results.output, ec);
    // A run stopped by Cancel is told as such, not as a failure (the child killed on Cancel
    // may also come back as an engine failure).
    const bool cancelled = !success && (results.cancelled || cancel_requested);
    if (cancelled) {
        lines << widgets::translated("simplify summary", "Simplification: {status}",
                                     {{"status", status_text("Cancelled").toStdString()}});
        lines << widgets::translated("simplify summary", "Nothing was written: the model is unchanged.");
    } else if (success) {
        lines << widgets::translated("simplify summary", "Simplification: {status}", {{"status", status_text("OK").toStdString()}});
        // The percentage is the reduction reached, not the one asked for, rounded down: 0.497
        // shows as 49.
        lines << widgets::translated("simplify summary detail", "Triangles: {before:,} → {after:,}  (−{pct} %)",
                                     {{"before", results.n_cells_before},
                                 {"after", results.n_cells_after},
                                 {"pct", static_cast<long long>(std::floor(100.0 * results.actual_reduction))}});
        if (results.duplicates_removed > 0)
            lines << widgets::translated("simplify summary detail", "Duplicate triangles removed: {count} ({folds} zero-thickness fold(s))",
                                         {{"count", results.duplicates_removed}, {"folds", results.duplicate_folds}});
        // The good news is given only when the check was switched on and counted no flipped face,
        // because a count of zero means nothing when nobody looked.
        if (results.flipped_warning)
            lines << widgets::translated("simplify summary warning", "⚠ {count} flipped face(s) detected — consider running Repair.",
                                         {{"count", results.flipped_faces}});
        else if (check_flipped && results.flipped_faces == 0)
            lines << widgets::translated("simplify summary", "Normal check: OK (no flipped faces)");
        // The text comes from the translations, and one with unsuitable placeholders makes
        // format_text throw. The plain English line then still tells the user where the file is.
        try {
            lines << QString::fromStdString(core::format_text(support::_("Output saved to {path}"), {{"path", results.output->string()}}));
        } catch (const std::exception&) {
            lines << "Output saved to " + QString::fromStdString(results.output->string());
        }
        // Only a refused replacement adds a line. The simplified file remains on disk at the path
        // given above in that case too.
        widgets::guarded_error(logger(), "Putting the simplified body in place failed", [&] {
            std::string error;
            if (!services.replace_body("Simplify", *results.output, previous, &error))
                lines << widgets::translated("simplify summary", "The simplified model could not be loaded: {error}",
                                             {{"error", error}});
        });
        // Hidden on success only, so after a failure or a cancel the panel is left as it was for
        // another try.
        tool.hide_panel();
    } else {
        lines << widgets::translated("simplify summary", "Simplification: {status}", {{"status", status_text("Failed").toStdString()}});
        if (results.error && !results.error->empty()) lines << QString::fromStdString(*results.error);
        if (results.damaged_hint)
            lines << widgets::translated("simplify summary",
                                         "Simplify could not process this file. It may be damaged: run Analyze, then Repair, "
                                         "and try Simplify again.");
    }
    // A cancelled run is the user's own choice and gets the information icon. A failure gets the
    // warning icon, and so does a success with flipped faces.
    const bool warn = (!success && !cancelled) || results.flipped_warning;
    // Shown without blocking the window, hence allocated on the heap and set to delete itself on
    // closing.
    auto* box = new QMessageBox(warn ? QMessageBox::Warning : QMessageBox::Information,
                                widgets::translated("simplify summary title", "Simplify summary"), lines.join("\n"),
                                QMessageBox::Ok, services.window_widget());
    box->setObjectName("simplify_summary");
    if (const auto icon = simplify_icon()) box->setWindowIcon(QIcon(QString::fromStdString(icon->string())));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    QApplication::processEvents();
}

// Call once per tool, since each further call would add another connection and one click would
// then request several runs.
void install_simplify_command(tools::SimplifyTool& tool) {
    QObject::connect(&tool, &tools::SimplifyTool::run_requested, &tool,
                     [&tool](double reduction, bool volume, bool flipped) {
                         start_simplify_thread(tool, reduction, volume, flipped);
                     });
}

}  // namespace morcela::controllers
