/*
 * Runs an analysis on a worker thread and brings its result back to the GUI thread. The worker is
 * stamped with the current token when it starts, and cancelling raises the token, so a result that
 * arrives late is recognised and dropped. The caller opens the progress dialog before starting the
 * worker, because the dialog's cancel signal is connected at the start. A result that is current,
 * complete and without error goes on to the display code.
 */
#include "tools/analysis/analysis_tool.hpp"

#include "core/log.hpp"
#include "services/progress_dialog.hpp"
#include "services/window_services.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QApplication>

#include <algorithm>

namespace morcela::tools {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.analysis_tool"); }

QString dialog_title() { return widgets::translated("analysis dialog title", "Analyze STL"); }

}  // namespace

AnalysisTool::AnalysisTool(services::WindowServices& window, QObject* parent) : QObject(parent), services(window) {}

AnalysisTool::~AnalysisTool() = default;

bool AnalysisTool::running() const { return analysis_worker && analysis_worker->isRunning(); }

// The HUD lines count too, so the view can be active with neither the bar nor an actor showing.
bool AnalysisTool::view_active() const {
    return analysis_bar_visible || !analysis_actors.empty() || !analysis_text_lines.empty();
}

void AnalysisTool::show_progress() {
    analysis_progress = services::open_progress_dialog(
        services.window_widget(), {.label = widgets::translated("analysis progress dialog", "Analyzing model"),
                                   .cancel_text = widgets::translated("analysis progress dialog", "Cancel"),
                                   .title = dialog_title(),
                                   .object_name = QStringLiteral("analysis_progress_dialog")});
    // Lets the dialog appear before the caller goes on with its work on this thread.
    QApplication::processEvents();
}

void AnalysisTool::start(workers::AnalysisWorker* worker) {
    // The stamp that on_finished compares with the token of that moment.
    worker->analysis_number = analysis_token;
    analysis_worker = worker;
    // The worker emits from its own thread; the queued connection runs the slot on this object's
    // thread, where widgets may be touched.
    connect(worker, &workers::AnalysisWorker::progress, this,
            [this](const QString& text, int percent) { on_progress(text, percent); }, Qt::QueuedConnection);
    // The worker object is passed along: a late result must be matched with its own worker.
    connect(worker, &workers::AnalysisWorker::finished, this,
            [this, worker](const workers::AnalysisResultPtr& result) {
                if (analysis_worker != worker) {
                    // Superseded and already forgotten: only release it.
                    logger().info("Analysis result discarded: the project changed meanwhile");
                    // The signal can arrive before the thread has quite ended, and a QThread must
                    // not be deleted while it runs.
                    worker->wait();
                    worker->deleteLater();
                    return;
                }
                on_finished(result);
            },
            Qt::QueuedConnection);
    // Needs the dialog from show_progress; without one the run simply has no cancel button. The
    // request sets a flag that the worker has to look at.
    if (QProgressDialog* dialog = analysis_progress)
        connect(dialog, &QProgressDialog::canceled, worker, [worker] { worker->requestInterruption(); });
    worker->start();
}

void AnalysisTool::on_progress(const QString& label, int percent) {
    QProgressDialog* dialog = analysis_progress;
    // A queued progress signal can still arrive after cancel_running has dropped the dialog.
    if (!dialog) return;
    widgets::guarded_debug(logger(), "Analysis progress", [&] {
        dialog->setLabelText(label);
        dialog->setValue(std::clamp(percent, 0, 100));
    });
}

void AnalysisTool::on_finished(const workers::AnalysisResultPtr& result) {
    services::finish_progress_dialog(analysis_progress);
    analysis_progress = nullptr;
    bool stale = false;
    if (workers::AnalysisWorker* worker = analysis_worker) {
        // Read before the worker is handed over for deletion.
        stale = worker->analysis_number != analysis_token;
        worker->wait();  // its finished signal is its last act
        worker->deleteLater();
    }
    analysis_worker = nullptr;
    // Without a current file there is no model left to lay the result over.
    if (stale || !services.current_file()) {
        logger().info("Analysis result discarded: the project changed meanwhile");
        return;
    }
    // Neither a null result nor a canceled one gets a message.
    if (!result) return;
    if (result->canceled) return;
    if (result->error) {
        // Shown as written: the text may hold a file name.
        services.show_message({QMessageBox::Critical,
                               widgets::translated("analysis error", "Analysis failed: {error}", {{"error", *result->error}}),
                               dialog_title(), QStringLiteral("analysis_message"), Qt::PlainText});
        return;
    }
    widgets::guarded_error(logger(), "Failed to display analysis result", [&] { display_analysis_result(*this, result); });
}

bool AnalysisTool::cancel_running() {
    // Raised even when no thread runs: a worker may have ended with its result still in the event
    // queue, and that result must count as stale too. The worker pointer stays set, so that
    // on_finished can release the worker.
    analysis_token += 1;
    bool was_running = false;
    if (workers::AnalysisWorker* worker = analysis_worker; worker && worker->isRunning()) {
        was_running = true;
        worker->requestInterruption();
        logger().info("Analysis interrupted (New or another project loaded)");
    }
    if (QProgressDialog* dialog = analysis_progress) {
        dialog->close();
        dialog->deleteLater();
    }
    analysis_progress = nullptr;
    return was_running;
}

void AnalysisTool::wait_before_exit() {
    if (workers::AnalysisWorker* worker = analysis_worker) {
        worker->requestInterruption();
        // Waits without a time limit, so the thread has ended before the direct delete. That
        // delete does not depend on the event loop turning again.
        worker->wait();
        delete worker;
    }
    analysis_worker = nullptr;
}

}  // namespace morcela::tools
