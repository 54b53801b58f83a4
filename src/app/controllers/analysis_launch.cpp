#include "controllers/analysis_launch.hpp"

#include "controllers/analysis_report_export.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "core/log.hpp"
#include "support/i18n.hpp"
#include "ui/analysis_display.hpp"
#include "ui/main_window.hpp"
#include "ui/optional_operations.hpp"
#include "ui/ui_helpers.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analysis_launch"); }

analyse::AnalysisOptions& next_options() {
    static analyse::AnalysisOptions options;
    return options;
}

QString dialog_title() { return ui::translated("analysis dialog title", "Analyze STL"); }

// A message box whose text is shown as written (it may hold a file name).
void plain_box(MainWindow& win, QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, dialog_title(), text, QMessageBox::Ok, &win);
    box.setObjectName(QStringLiteral("analysis_message"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

void set_analysis_options(const analyse::AnalysisOptions& options) { next_options() = options; }

void start_analysis(MainWindow& win) {
    if (win._extract_selector.has_value())
        ui::guarded_error(logger(), "Failed to stop the Extract session before the analysis", [&] {
            const auto stop = win._extract_stop_fn;
            const auto sync = win._extract_sync_fn;
            if (stop) stop(win);
            if (sync) sync(win, false);
        });
    ui::guarded_debug(logger(), "_close_analysis_if_active", [&] { ui::_close_analysis_if_active(win); });
    if (!ensure_sewn_ready(win)) return;
    if (!ensure_project_for_stl_edit(win)) return;
    if (!ui::call_optional(win.optional_ops.start_pre_analysis)) start_analysis_thread(win);
}

void start_analysis_thread(MainWindow& win) {
    if (win._analysis_worker && win._analysis_worker->isRunning()) {
        logger().info("Analysis already running; ignoring duplicate request");
        return;
    }
    const auto current = win.current_stl_path();
    if (!current || current->empty()) {
        QMessageBox::information(&win, dialog_title(),
                                 QString::fromStdString(support::_("No model loaded. Please load an STL/OBJ before running analysis.")));
        return;
    }
    std::error_code ec;
    if (!fs::exists(*current, ec) && !ec) {
        QMessageBox::warning(&win, dialog_title(),
                             QString::fromStdString(support::_("The current file does not exist on disk anymore.")));
        return;
    }
    try {
        if (!ensure_project_for_stl_edit(win)) return;
    } catch (const std::exception& e) {
        logger().error("Project guard failed before analysis: ", e.what());
        return;
    }

    auto* dialog = new QProgressDialog(ui::translated("analysis progress dialog", "Analyzing model"),
                                       ui::translated("analysis progress dialog", "Cancel"), 0, 100, &win);
    dialog->setObjectName(QStringLiteral("analysis_progress_dialog"));
    dialog->setWindowTitle(dialog_title());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    dialog->show();
    win._analysis_progress = dialog;
    QApplication::processEvents();

    std::optional<geom::SewnArrays> arrays;
    bool sewn = true;
    std::optional<bool> has_colors;
    try {
        arrays = sewn_arrays_for(win, *current);
        if (!arrays) {
            if (auto shown = display_arrays_for(win, *current)) {
                arrays = std::move(shown->arrays);
                sewn = false;
                has_colors = shown->has_rgb;
            }
        }
    } catch (const std::exception& e) {
        logger().debug("Arrays of the displayed body unavailable: ", e.what());
        arrays.reset();
        sewn = true;
        has_colors.reset();
    }

    auto* worker = new workers::AnalysisWorker(*current, nullptr, std::move(arrays), sewn, has_colors);
    worker->set_options(next_options());
    worker->analysis_number = win._analysis_token;
    win._analysis_worker = worker;
    QObject::connect(worker, &workers::AnalysisWorker::progress, &win,
                     [&win](const QString& text, int percent) { _on_analysis_progress(win, text, percent); },
                     Qt::QueuedConnection);
    // The worker object is passed along: a late result must be matched with its own worker.
    QObject::connect(worker, &workers::AnalysisWorker::finished, &win,
                     [&win, worker](const workers::AnalysisResultPtr& result) {
                         if (win._analysis_worker != worker) {
                             // Superseded and already forgotten: only release it.
                             logger().info("Analysis result discarded: the project changed meanwhile");
                             worker->wait();
                             worker->deleteLater();
                             return;
                         }
                         _on_analysis_finished(win, result);
                     },
                     Qt::QueuedConnection);
    QObject::connect(dialog, &QProgressDialog::canceled, worker, [worker] { worker->requestInterruption(); });
    worker->start();
}

void _on_analysis_progress(MainWindow& win, const QString& label, int percent) {
    QProgressDialog* dialog = win._analysis_progress;
    if (!dialog) return;
    ui::guarded_debug(logger(), "Analysis progress", [&] {
        dialog->setLabelText(label);
        dialog->setValue(std::clamp(percent, 0, 100));
    });
}

void _on_analysis_finished(MainWindow& win, const workers::AnalysisResultPtr& result) {
    if (QProgressDialog* dialog = win._analysis_progress) {
        dialog->setValue(dialog->maximum());
        dialog->close();
        dialog->deleteLater();
    }
    win._analysis_progress = nullptr;
    bool stale = false;
    if (workers::AnalysisWorker* worker = win._analysis_worker) {
        stale = worker->analysis_number != win._analysis_token;
        worker->wait();  // its finished signal is its last act
        worker->deleteLater();
    }
    win._analysis_worker = nullptr;
    if (stale || !win.current_stl_path()) {
        logger().info("Analysis result discarded: the project changed meanwhile");
        return;
    }
    if (!result) return;
    if (result->canceled) return;
    if (result->error) {
        plain_box(win, QMessageBox::Critical,
                  ui::translated("analysis error", "Analysis failed: {error}", {{"error", *result->error}}));
        return;
    }
    ui::guarded_error(logger(), "Failed to display analysis result", [&] { ui::display_analysis_result(win, result); });
}

bool cancel_running_analysis(MainWindow& win) {
    win._analysis_token += 1;
    bool running = false;
    if (workers::AnalysisWorker* worker = win._analysis_worker; worker && worker->isRunning()) {
        running = true;
        worker->requestInterruption();
        logger().info("Analysis interrupted (New or another project loaded)");
    }
    if (QProgressDialog* dialog = win._analysis_progress) {
        dialog->close();
        dialog->deleteLater();
    }
    win._analysis_progress = nullptr;
    return running;
}

void wait_analysis_worker_before_exit(MainWindow& win) {
    if (workers::AnalysisWorker* worker = win._analysis_worker) {
        worker->requestInterruption();
        worker->wait();
        delete worker;
    }
    win._analysis_worker = nullptr;
}

void install_analysis_operations(MainWindow& win) {
    ui::OptionalOperations& ops = win.optional_ops;
    ops.start_analysis = [&win] { start_analysis(win); };
    ops.start_analysis_thread = [&win] { start_analysis_thread(win); };
    ops.cancel_running_analysis = [&win] { return cancel_running_analysis(win); };
    ops.toggle_analysis_bar = [&win](bool show) { ui::toggle_analysis_bar(win, show); };
    ops.close_analysis_view = [&win] { ui::close_analysis_view(win); };
    ops._teardown_analysis_visuals = [&win] { ui::_teardown_analysis_visuals(win); };
    ops._analysis_export_report = [&win] { _analysis_export_report(win); };
}

}  // namespace morcela::controllers
