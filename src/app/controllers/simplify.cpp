#include "controllers/simplify.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "services/progress_dialog.hpp"
#include "support/i18n.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "ui/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "ui/ui_helpers.hpp"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QProgressDialog>

#include <cmath>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.simplify"); }

fs::path& child_program() {
    static fs::path program;
    return program;
}

std::optional<fs::path> simplify_icon() {
    const fs::path path = core::resource_path({"resources", "icons", "prepare", "simplify.png"});
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

QString status_text(const char* status) { return ui::translated("simplify summary status", status); }

}  // namespace

void set_simplify_child_program(fs::path program) { child_program() = std::move(program); }

void start_simplify_thread(MainWindow& win, double target_reduction, bool volume_preservation, bool check_flipped) {
    if (win.simplify_tool->simplify_worker && win.simplify_tool->simplify_worker->isRunning()) {
        logger().info("Simplify already running; request ignored");
        return;
    }
    if (!ensure_sewn_ready(win)) return;
    const auto& current = win.current_stl_path();
    if (!current || current->empty()) {
        QMessageBox::information(&win, ui::translated("simplify dialog title", "Simplify mesh"),
                                 ui::translated("simplify", "No model loaded. Please load an STL before running Simplify."));
        return;
    }
    std::error_code ec;
    if (!fs::exists(*current, ec)) {
        QMessageBox::warning(&win, ui::translated("simplify dialog title", "Simplify mesh"),
                             ui::translated("simplify", "The current file does not exist on disk anymore."));
        return;
    }
    try {
        if (!ensure_project_for_stl_edit(win)) return;
    } catch (const std::exception& e) {
        logger().error("Project guard failed: ", e.what());
        return;
    }
    const fs::path input = *win.current_stl_path();
    const long long pct = static_cast<long long>(std::floor(100.0 * target_reduction));
    const auto icon = simplify_icon();
    QProgressDialog* dialog = services::open_progress_dialog(
        &win, {.label = ui::translated("simplify progress label", "Simplify in progress… ({pct}% reduction)",
                                       {{"pct", pct}}),
               .cancel_text = ui::translated("simplify progress cancel", "Cancel"),
               .title = ui::translated("simplify dialog title", "Simplify mesh"),
               .object_name = QStringLiteral("simplify_progress_dialog"),
               .modality = Qt::ApplicationModal,
               .icon = icon ? QIcon(QString::fromStdString(icon->string())) : QIcon()});

    std::optional<geom::SewnArrays> arrays;
    ui::guarded_debug(logger(), "Displayed arrays", [&] { arrays = sewn_arrays_for(win, input); });
    auto* worker = new workers::SimplifyWorker(input, target_reduction, volume_preservation, check_flipped,
                                               std::move(arrays), child_program(), &win);
    win.simplify_tool->simplify_worker = worker;
    win.simplify_tool->simplify_progress = dialog;
    QObject::connect(worker, &workers::SimplifyWorker::sub_progress, &win,
                     [&win](int p, const QString& text) { _on_simplify_sub_progress(win, p, text); }, Qt::QueuedConnection);
    QObject::connect(worker, &workers::SimplifyWorker::finished_result, &win,
                     [&win](const simplify::SimplifyResult& results) { _on_simplify_finished(win, results); },
                     Qt::QueuedConnection);
    QObject::connect(dialog, &QProgressDialog::canceled, worker, [worker] { worker->requestInterruption(); });
    worker->start();
}

void _on_simplify_sub_progress(MainWindow& win, int pct, const QString& detail) {
    QProgressDialog* dialog = win.simplify_tool->simplify_progress;
    if (!dialog) return;
    if (pct < 0) {
        dialog->setRange(0, 0);
    } else {
        dialog->setRange(0, 100);
        dialog->setValue(std::min(pct, 100));
    }
    dialog->setLabelText(detail);
}

void _on_simplify_finished(MainWindow& win, const simplify::SimplifyResult& results) {
    const std::optional<fs::path> previous = win.current_stl_path();
    bool check_flipped = true;
    bool cancel_requested = false;
    services::finish_progress_dialog(win.simplify_tool->simplify_progress);
    if (workers::SimplifyWorker* worker = win.simplify_tool->simplify_worker) {
        check_flipped = worker->check_flipped();
        cancel_requested = worker->isInterruptionRequested();
        worker->wait(10000);
        worker->deleteLater();
    }
    win.simplify_tool->simplify_progress = nullptr;
    win.simplify_tool->simplify_worker = nullptr;

    QStringList lines;
    std::error_code ec;
    const bool success = results.ok && results.output && fs::exists(*results.output, ec);
    // A run stopped by Cancel is told as such, not as a failure (the child killed on Cancel
    // may also come back as an engine failure).
    const bool cancelled = !success && (results.cancelled || cancel_requested);
    if (cancelled) {
        lines << ui::translated("simplify summary", "Simplification: {status}",
                                {{"status", status_text("Cancelled").toStdString()}});
        lines << ui::translated("simplify summary", "Nothing was written: the model is unchanged.");
    } else if (success) {
        lines << ui::translated("simplify summary", "Simplification: {status}", {{"status", status_text("OK").toStdString()}});
        lines << ui::translated("simplify summary detail", "Triangles: {before:,} → {after:,}  (−{pct} %)",
                                {{"before", results.n_cells_before},
                                 {"after", results.n_cells_after},
                                 {"pct", static_cast<long long>(std::floor(100.0 * results.actual_reduction))}});
        if (results.duplicates_removed > 0)
            lines << ui::translated("simplify summary detail", "Duplicate triangles removed: {count} ({folds} zero-thickness fold(s))",
                                    {{"count", results.duplicates_removed}, {"folds", results.duplicate_folds}});
        if (results.flipped_warning)
            lines << ui::translated("simplify summary warning", "⚠ {count} flipped face(s) detected — consider running Repair.",
                                    {{"count", results.flipped_faces}});
        else if (check_flipped && results.flipped_faces == 0)
            lines << ui::translated("simplify summary", "Normal check: OK (no flipped faces)");
        try {
            lines << QString::fromStdString(core::format_text(support::_("Output saved to {path}"), {{"path", results.output->string()}}));
        } catch (const std::exception&) {
            lines << "Output saved to " + QString::fromStdString(results.output->string());
        }
        ui::guarded_error(logger(), "Putting the simplified body in place failed", [&] {
            const BodyReplacement outcome = finish_body_replacement(win, "Simplify", *results.output, previous);
            if (!outcome.loaded)
                lines << ui::translated("simplify summary", "The simplified model could not be loaded: {error}",
                                        {{"error", outcome.error}});
        });
        win.simplify_tool->hide_panel();
        ui::guarded_debug(logger(), "Prepare tree mark", [&] {
            auto* tree = dynamic_cast<ui::sidebars::WorkzoneTreeApi*>(win._prepare_sidebar_widget.data());
            if (tree && win.current_stl_path())
                tree->set_current_stl_path(QString::fromStdString(win.current_stl_path()->string()));
        });
    } else {
        lines << ui::translated("simplify summary", "Simplification: {status}", {{"status", status_text("Failed").toStdString()}});
        if (results.error && !results.error->empty()) lines << QString::fromStdString(*results.error);
        if (results.damaged_hint)
            lines << ui::translated("simplify summary",
                                    "Simplify could not process this file. It may be damaged: run Analyze, then Repair, "
                                    "and try Simplify again.");
    }
    const bool warn = (!success && !cancelled) || results.flipped_warning;
    auto* box = new QMessageBox(warn ? QMessageBox::Warning : QMessageBox::Information,
                                ui::translated("simplify summary title", "Simplify summary"), lines.join("\n"),
                                QMessageBox::Ok, &win);
    box->setObjectName("simplify_summary");
    if (const auto icon = simplify_icon()) box->setWindowIcon(QIcon(QString::fromStdString(icon->string())));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    QApplication::processEvents();
}

void install_simplify_command(MainWindow& win) {
    tools::SimplifyTool* tool = win.simplify_tool.get();
    QObject::connect(tool, &tools::SimplifyTool::run_requested, &win,
                     [&win](double reduction, bool volume, bool flipped) { start_simplify_thread(win, reduction, volume, flipped); });
}

}  // namespace morcela::controllers
