/*
 * Serves the File menu's exports, the Explode actions and the shared steps around changing a body.
 * Exporting one part happens directly on the GUI thread, whereas the Workzone export scans the
 * folder, starts a worker and follows it through queued signals, with its worker and dialog held
 * in the window's _export3mf fields until the finish handler clears them. finish_body_replacement
 * is the common end of tools that produced a new body: it reads and shows the file before
 * archiving, recording and saving anything. ensure_project_for_stl_edit decides beforehand whether
 * such a tool may start.
 */
#include "controllers/file_ops.hpp"

#include "controllers/export_workzone_worker.hpp"

#include "controllers/body_history.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_loader.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "io/body_files.hpp"
#include "io/mesh_conversion.hpp"
#include "widgets/failure_text.hpp"
#include "widgets/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "widgets/multi_progress_dialog.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"
#include "workers/background_call.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;
using ui::modes::AppMode;
using widgets::MultiProgressDialog;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.file_ops"); }

constexpr char EXPORT_CTX[] = "export dialog";
constexpr char FILTER_CTX[] = "file filter";

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// ---- Export Part ----

struct ExportFormat {
    // Lower case, as find_format lowers its input before comparing.
    std::string_view key;
    std::string_view label;
    // Includes the dot, because it is appended to a stem and compared with the suffix of the
    // chosen path.
    std::string_view extension;
    const char* filter;
};

constexpr std::array<ExportFormat, 3> EXPORT_FORMATS{{
    {"obj", "OBJ", ".obj", "OBJ Files (*.obj)"},
    {"stl", "STL", ".stl", "STL Files (*.stl)"},
    {"3mf", "3MF", ".3mf", "3MF Files (*.3mf)"},
}};

// Ignores surrounding blanks and letter case, so " STL " finds the entry "stl". The result points
// into the constant table and stays valid; null means an unknown format. The lambdas take unsigned
// char because isspace and tolower are undefined for negative char values.
const ExportFormat* find_format(std::string_view file_format) {
    std::string key(file_format);
    key.erase(key.begin(), std::find_if(key.begin(), key.end(), [](unsigned char c) { return !std::isspace(c); }));
    key.erase(std::find_if(key.rbegin(), key.rend(), [](unsigned char c) { return !std::isspace(c); }).base(),
              key.end());
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const ExportFormat& format : EXPORT_FORMATS)
        if (format.key == key) return &format;
    return nullptr;
}

void export_warning(MainWindow& win, const char* title, const QString& text) {
    QMessageBox::warning(&win, widgets::translated(EXPORT_CTX, title), text);
}

// The export file chosen in a save dialog at the body's folder, or none.
std::optional<fs::path> ask_export_path(MainWindow& win, const fs::path& body, const ExportFormat& format) {
    // For part.ply exported as OBJ the dialog proposes part.obj in the same folder.
    const fs::path proposed = body.parent_path() / (body.stem().string() + std::string(format.extension));
    QFileDialog dialog(&win, widgets::translated(EXPORT_CTX, "Export Part"), qpath(body.parent_path()),
                       widgets::translated(FILTER_CTX, format.filter));
    dialog.setObjectName(QStringLiteral("exportPartDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.selectFile(qpath(proposed));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const QString chosen = dialog.selectedFiles().front();
    if (chosen.isEmpty()) return std::nullopt;
    fs::path path = chosen.toStdString();
    if (core::real_suffix(path) != format.extension) path.replace_extension(fs::path(std::string(format.extension)));
    return path;
}

// ---- Workzone export ----

MultiProgressDialog* export_dialog(MainWindow& win) {
    // Null once the export has finished or the dialog is gone, which lets progress still waiting
    // in the event queue be dropped by the handlers below.
    return qobject_cast<MultiProgressDialog*>(win._export3mf_progress.data());
}

void on_export_progress(MainWindow& win, int index, int total, const QString& name) {
    MultiProgressDialog* dialog = export_dialog(win);
    if (!dialog) return;
    widgets::guarded_debug(logger(), "Export progress", [&] {
        // The bar was sized from the scan made before the start. The total reported by the worker
        // takes over if it differs, for instance when files were added in between.
        if (total > 0 && dialog->overall_bar()->maximum() != total) dialog->overall_bar()->setMaximum(total);
        // Without a name there is nothing to show as a label, so only the count moves.
        if (name.isEmpty()) {
            dialog->set_overall(index);
            return;
        }
        dialog->set_overall(index, widgets::translated(EXPORT_CTX, "Exporting: {name} ({index}/{total})",
                                                       {{"name", name.toStdString()},
                                                   {"index", static_cast<long long>(index)},
                                                   {"total", static_cast<long long>(total)}}));
    });
}

void on_export_thread_progress(MainWindow& win, int worker, int pct, const QString& label) {
    if (MultiProgressDialog* dialog = export_dialog(win))
        widgets::guarded_debug(logger(), "Export worker progress", [&] { dialog->set_thread(worker, pct, label); });
}

void on_export_cancel(MainWindow& win) {
    logger().info("Workzone export cancelled by the user; the export finishes its current batch of faces");
    // Nothing is closed here. The dialog and the window's pointers stay until the worker emits
    // export_finished, which then reports how many files were written.
    if (win._export3mf_worker) win._export3mf_worker->requestInterruption();
}

// A finished worker is deleted now, a worker still ending once its thread has ended.
void dispose_worker(QThread* worker) {
    if (!worker) return;
    // Connected before the state is tested: a thread ending between the two steps is then caught
    // by one or the other. Both may apply, which is harmless because repeated deleteLater calls
    // delete the object once.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (worker->isFinished() || !worker->isRunning()) worker->deleteLater();
}

void on_export_finished(MainWindow& win, const WorkzoneExportResult& result) {
    const QPointer<MultiProgressDialog> dialog = export_dialog(win);
    const QPointer<QThread> worker = win._export3mf_worker;
    // Cleared before any message box opens. The box runs a nested event loop in which the user
    // could start another export, and clearing later would wipe the new export's pointers.
    win._export3mf_progress = nullptr;
    win._export3mf_worker = nullptr;
    widgets::guarded_debug(logger(), "Export dialog close", [&] {
        if (!dialog) return;
        // After a cancel the bar keeps its position instead of jumping to full.
        if (!result.cancelled) dialog->overall_bar()->setValue(dialog->overall_bar()->maximum());
        dialog->accept();
        dialog->deleteLater();
    });
    widgets::guarded_debug(logger(), "Export worker disposal", [&] { dispose_worker(worker); });

    const QString title = widgets::translated(EXPORT_CTX, "Export WorkZone");
    if (result.error && !result.error->empty()) {
        QMessageBox::warning(&win, title, widgets::translated(EXPORT_CTX, "Export failed: {error}", {{"error", *result.error}}));
        return;
    }
    const core::TextArgs args{{"ok", static_cast<long long>(result.exported.size())},
                              {"err", static_cast<long long>(result.errors.size())},
                              {"dir", result.output_dir.string()}};
    QString text;
    // A cancelled export is reported as such even if some files also failed, so the error count
    // appears only for a run that went to its end. With 5 files written and 1 failed the text
    // gives both numbers.
    if (result.cancelled)
        text = widgets::translated(EXPORT_CTX, "Export cancelled: {ok} file(s) exported to:\n{dir}", args);
    else if (!result.errors.empty())
        text = widgets::translated(EXPORT_CTX, "{ok} file(s) exported to:\n{dir}\n\n{err} error(s) occurred.", args);
    else
        text = widgets::translated(EXPORT_CTX, "{ok} file(s) exported to:\n{dir}", args);
    QMessageBox::information(&win, title, text);
}

// The files of the Workzone to export, behind a busy box; none when listing failed (reported).
std::optional<std::vector<fs::path>> scan_workzone(MainWindow& win, const WorkzoneExporter& exporter) {
    QProgressDialog busy(widgets::translated(EXPORT_CTX, "Scanning workzone\u2026"), widgets::translated(EXPORT_CTX, "Cancel"), 0,
                         0, &win);
    busy.setObjectName(QStringLiteral("scanningWorkzoneBox"));
    busy.setWindowModality(Qt::WindowModal);
    busy.setMinimumDuration(0);
    busy.show();
    // The listing below blocks the GUI thread, so the box gets its chance to be painted first.
    QCoreApplication::processEvents();
    std::vector<fs::path> files;
    try {
        files = exporter.list_export_files(*win.project_dir());
    } catch (const std::exception& e) {
        busy.close();
        const std::string text = widgets::failure_text(logger(), "Listing the Workzone's files failed", e);
        QMessageBox::warning(&win, widgets::translated(EXPORT_CTX, "Export WorkZone"),
                             widgets::translated(EXPORT_CTX, "Export failed: {error}", {{"error", text}}));
        return std::nullopt;
    }
    busy.close();
    return files;
}

// ---- Explode ----

// The Explode view while it exists and is shown.
QWidget* shown_explode_view(MainWindow& win) {
    // The widget may exist while hidden, and the Explode actions must then do nothing. Callers
    // rely on dynamic_cast of a null pointer giving null again.
    QWidget* view = win.explode().explode_widget.data();
    return view && view->isVisible() ? view : nullptr;
}

void explode_step(MainWindow& win, int direction) {
    if (auto* view = dynamic_cast<ui::widgets::ExplodeViewApi*>(shown_explode_view(win))) view->explode_step(direction);
}

// Asks the mode manager for mode unless it is there already.
void request_mode(MainWindow& win, AppMode mode, std::string_view what) {
    // Asking for the mode already shown is skipped, so repeated menu actions cause no second
    // switch.
    if (!win.mode_manager || win.mode_manager->current_mode() == mode) return;
    widgets::guarded_error(logger(), what, [&] { win.mode_manager->request(mode); });
}

}  // namespace

// Works in two phases. Until the new body is read and shown, a failure returns with loaded false
// and an error text, and nothing has been archived or recorded. After that, loaded is true and
// stays so whatever the refreshes and the save do. The caller therefore tests loaded, not the
// project's saved state.
BodyReplacement finish_body_replacement(MainWindow& win, const std::string& kind, const fs::path& new_body,
                                        const std::optional<fs::path>& previous_body) {
    BodyReplacement outcome;
    // The new body must read before anything of the Workzone changes; what was read is shown.
    io::BodyRead body;
    try {
        const std::optional<fs::path> project_dir = win.project_dir();
        // The lambda owns copies of the path and project folder because it runs on another thread.
        // Its result is handed to load_stl_from_path below, so the file is not read a second time
        // for display.
        body = workers::call_in_background<io::BodyRead>(
            &win, widgets::translated("load dialog title", "Opening"),
            widgets::translated("load dialog", "Loading {name}...", {{"name", new_body.filename().string()}}),
            [new_body, project_dir] { return io::read_body_file(new_body, project_dir); });
        // A file that reads without error but holds no cells is treated as a failure too, since an
        // empty mesh would otherwise replace a usable body.
        if (!body.polydata || body.polydata->GetNumberOfCells() == 0)
            throw std::runtime_error("no triangle in " + new_body.filename().string());
    } catch (const std::exception& e) {
        outcome.error = e.what();
        logger().error(kind, ": the new body ", new_body.string(), " cannot be loaded: ", e.what(),
                       "; the previous body stays");
        return outcome;
    }
    std::error_code same_error;
    // A true return is not taken as proof: the window's current path must exist and refer to the
    // same file on disk. fs::equivalent compares files rather than spelling, so a relative and an
    // absolute path to one file match, and an error while comparing counts as not shown.
    const bool shown = load_stl_from_path(win, new_body, std::move(body), false, false, false) &&
                       win.current_stl_path() &&
                       fs::equivalent(*win.current_stl_path(), new_body, same_error) && !same_error;
    if (!shown) {
        outcome.error = "the new body could not be shown";
        logger().error(kind, ": ", new_body.string(), " could not be shown; the previous body comes back");
        // The failed attempt may already have changed the view, so the earlier body is loaded
        // again. The function reports failure whether or not that reload works.
        if (previous_body)
            widgets::guarded_error(logger(), "Reloading the previous body failed",
                                   [&] { load_stl_from_path(win, *previous_body, false, false, false); });
        return outcome;
    }
    outcome.loaded = true;
    // Archiving fills outcome.archived, and record_operation then needs that list for the history,
    // so these two calls cannot be swapped.
    paint::archive_after_op(new_body, &outcome.archived);
    record_operation(win, kind, new_body, previous_body, outcome.archived);
    widgets::guarded_debug(logger(), "Prepare tree refresh", [&] {
        if (auto* tree = qobject_cast<ui::sidebars::PrepareFilesSidebar*>(win._prepare_sidebar_widget.data()))
            tree->refresh();
    });
    widgets::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
    widgets::guarded_debug(logger(), "history hint", [&] { refresh_hint(win); });
    // Set before the save, so the project counts as modified even when it has no file to save to
    // or the save fails.
    win.project_modified = true;
    if (win.project_dir() && win.project_file)
        widgets::guarded_error(logger(), "Saving the project after " + kind + " failed", [&] { save_project(win); });
    return outcome;
}

// True means the editing tool may go on. An open project is enough, and so is any mode other than
// Prepare. In Prepare without a project there must be a loaded body with a path, and the user then
// has to complete the save prompt; an exception from it counts as a refusal.
bool ensure_project_for_stl_edit(MainWindow& win) {
    if (win.project_dir()) return true;
    std::optional<AppMode> mode;
    if (win.mode_manager) mode = win.mode_manager->context().effective_mode(win.mode_manager->current_mode());
    // An empty optional differs from every mode, so a window without a mode manager is let through
    // here as well.
    if (mode != AppMode::PREPARE) return true;
    if (!win.polydata || !win.current_stl_path()) return false;
    try {
        return prompt_save_project_for_split(win);
    } catch (const std::exception& e) {
        logger().error("Project save wizard failed: ", e.what());
        return false;
    }
}

// For callers that cannot react to a failed save: both a false return and an exception end in the
// log only. Without a project folder and file it does nothing.
void _persist_project_snapshot(MainWindow& win) {
    if (!win.project_dir() || !win.project_file) return;
    try {
        if (!save_project(win)) logger().warning("Project snapshot not saved");
    } catch (const std::exception& e) {
        logger().error("Project snapshot failed: ", e.what());
    }
}

// Checks selection, then the file on disk, then the format, and asks for a target only when all
// three hold. A missing body is explained to the user, while an unknown format is only logged,
// because that string comes from the calling code. Cancelling the dialog ends quietly.
void export_active_part(MainWindow& win, std::string_view file_format) {
    const auto& body = win.current_stl_path();
    if (!body || body->empty()) {
        export_warning(win, "Export Part",
                       widgets::translated(EXPORT_CTX, "Please select an active part in Prepare before exporting."));
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*body, ec)) {
        export_warning(win, "Export Part", widgets::translated(EXPORT_CTX, "The active part could not be found on disk."));
        return;
    }
    const ExportFormat* format = find_format(file_format);
    if (!format) {
        logger().error("Unknown export format: '", file_format, "'");
        return;
    }
    const auto target = ask_export_path(win, *body, *format);
    if (!target) return;
    try {
        io::export_mesh(*body, *target);
    } catch (const std::exception& e) {
        logger().error("Export of ", body->string(), " as ", format->label, " to ", target->string(), " failed: ",
                       e.what());
        export_warning(win, "Export Part",
                       widgets::translated(EXPORT_CTX, "Unable to export the part: {error}", {{"error", std::string(e.what())}}));
        return;
    }
    logger().info("Exported ", body->string(), " as ", format->label, " to ", target->string());
    const QString done = widgets::translated(EXPORT_CTX, "Exported part to {path}", {{"path", target->string()}});
    // The message box is the fallback for when the status message could not be delivered, so a
    // success is confirmed in either case.
    if (!ui::_emit_status_message(win, done, 5000))
        QMessageBox::information(&win, widgets::translated(EXPORT_CTX, "Export Part"), done);
}

// Returns a modifiable reference to one shared exporter, created on the first call. Whoever
// replaces its functions changes later exports for every window, and leaving one of them empty
// makes export_workzone_as_3mf answer that the export is not available.
WorkzoneExporter& workzone_exporter() {
    static WorkzoneExporter exporter = workzone_3mf_exporter();
    return exporter;
}

void export_workzone_as_3mf(MainWindow& win) {
    const QString title = widgets::translated(EXPORT_CTX, "Export WorkZone");
    if (!win.project_dir()) {
        QMessageBox::warning(&win, title, widgets::translated(EXPORT_CTX, "No workzone is currently open."));
        return;
    }
    const WorkzoneExporter& exporter = workzone_exporter();
    if (!exporter.list_export_files || !exporter.make_worker) {
        QMessageBox::information(&win, title,
                                 widgets::translated(EXPORT_CTX, "This version cannot export the WorkZone to colored 3MF yet."));
        return;
    }
    // Stays set from the start of an export until its finish handler, so a cancelled export that
    // is still winding down also blocks a new one.
    if (win._export3mf_worker) {
        logger().warning("A Workzone export is already running");
        return;
    }
    const auto files = scan_workzone(win, exporter);
    if (!files) return;
    if (files->empty()) {
        QMessageBox::information(&win, title, widgets::translated(EXPORT_CTX, "No PLY or STL files found in the workzone."));
        return;
    }

    WorkzoneExportThread* worker = nullptr;
    try {
        worker = exporter.make_worker(*win.project_dir());
    } catch (const std::exception& e) {
        const std::string text = widgets::failure_text(logger(), "Workzone export worker not made", e);
        QMessageBox::warning(&win, title, widgets::translated(EXPORT_CTX, "Export failed: {error}", {{"error", text}}));
        return;
    }
    if (!worker) return;
    // A worker that came with a parent keeps it; otherwise the window becomes the owner, so the
    // object does not leak if the window closes first.
    if (!worker->parent()) worker->setParent(&win);
    // The dialog needs at least one progress row, even when a worker reports zero threads. Four
    // threads give four rows, addressed by the id in thread_progress.
    const int workers = std::max(1, worker->num_workers());
    auto* dialog = new MultiProgressDialog(
        workers, static_cast<int>(files->size()), &win, widgets::translated(EXPORT_CTX, "Export Progress..."),
        widgets::translated(EXPORT_CTX, "Export ({count})", {{"count", static_cast<long long>(workers)}}),
        widgets::translated(EXPORT_CTX, "Export {index}"));
    dialog->setObjectName(QStringLiteral("exportProgressDialog"));
    dialog->show();
    win._export3mf_worker = worker;
    win._export3mf_progress = dialog;

    // The signals are emitted while the worker runs, so delivery is queued to the window's thread,
    // where widgets may be touched. All connections are made before start() so that no early
    // progress or quick finish is missed.
    QObject::connect(
        worker, &WorkzoneExportThread::sub_progress, &win,
        [&win](int index, int total, const QString& name, int) { on_export_progress(win, index, total, name); },
        Qt::QueuedConnection);
    QObject::connect(
        worker, &WorkzoneExportThread::thread_progress, &win,
        [&win](int id, int pct, const QString& label) { on_export_thread_progress(win, id, pct, label); },
        Qt::QueuedConnection);
    QObject::connect(
        worker, &WorkzoneExportThread::export_finished, &win,
        [&win](const WorkzoneExportResult& result) { on_export_finished(win, result); }, Qt::QueuedConnection);
    QObject::connect(dialog, &MultiProgressDialog::cancel_requested, &win, [&win] { on_export_cancel(win); });
    worker->start();
}

// Bounded by timeout_ms so that a slow export cannot hold up the exit for good; running out of
// time is only logged and the thread may then still be working.
void wait_export_worker_before_exit(MainWindow& win, int timeout_ms) {
    QThread* worker = win._export3mf_worker.data();
    if (!worker || !worker->isRunning()) return;
    logger().info("Exit: workzone export still running, cancelling and waiting...");
    worker->requestInterruption();
    if (worker->wait(QDeadlineTimer(timeout_ms)))
        logger().info("Exit: workzone export stopped");
    else
        logger().warning("Exit: workzone export still running after ", timeout_ms, " ms");
}

void enter_explode_mode(MainWindow& win) { request_mode(win, AppMode::EXPLODE, "Entering Explode failed"); }

void exit_explode_mode(MainWindow& win) { request_mode(win, AppMode::PREPARE, "Leaving Explode failed"); }

// Out is +1 and in is -1 for the view's step; without a visible Explode view both do nothing.
void explode_step_out(MainWindow& win) { explode_step(win, 1); }

void explode_step_in(MainWindow& win) { explode_step(win, -1); }

void toggle_explode_labels(MainWindow& win) {
    if (auto* view = dynamic_cast<ui::widgets::ExplodeViewApi*>(shown_explode_view(win))) view->toggle_labels_visibility();
}

void connect_file_menu_operations(MainWindow& win) {
    // Queued signals carry their arguments by meta type, so the result type is registered before a
    // menu action can start an export. The static local makes this happen once, even if several
    // windows connect their menus.
    static const int result_type = qRegisterMetaType<WorkzoneExportResult>();
    (void)result_type;
    if (win.ui) {
        auto& form = *win.ui;
        widgets::connect_if(form.actionExportObj, &QAction::triggered, &win, [&win] { export_active_part(win, "obj"); });
        widgets::connect_if(form.actionExportStl, &QAction::triggered, &win, [&win] { export_active_part(win, "stl"); });
        // Exports the active part alone as 3MF through io::export_mesh, while the Workzone action
        // below takes the whole folder through the worker.
        widgets::connect_if(form.actionExport3mf, &QAction::triggered, &win, [&win] { export_active_part(win, "3mf"); });
        widgets::connect_if(form.actionExportWorkzone3mf, &QAction::triggered, &win, [&win] { export_workzone_as_3mf(win); });
    }
}

}  // namespace morcela::controllers
