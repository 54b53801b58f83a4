#pragma once

#include "paint/workzone_backup.hpp"

// The File menu's exports, the Workzone guard of the tools that rewrite the current body, and
// the Explode key commands.

#include "workers/job.hpp"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// ---- Body-file services ----

// True when the current body may be rewritten: a Workzone is open, the mode (the one being
// entered while a change runs) is not PREPARE, or the save wizard created a Workzone. False
// without a body, when the wizard was cancelled or failed. Tools stop on false.
bool ensure_project_for_stl_edit(MainWindow& win);
// Re-saves the project file of the open Workzone after the body changed; a failure is logged.
void _persist_project_snapshot(MainWindow& win);

// How a body-replacing tool ended.
struct BodyReplacement {
    bool loaded = false;
    std::string error;                     // why the new body was not taken, when it was not
    std::vector<paint::MovePair> archived;  // the bodies moved into _backup/
};

// The shared end of every tool that wrote a new body beside the current one (Repair, Simplify,
// DuzeZorur, Scale, Rotate), on the GUI thread: the new body is read and checked first; only
// when it holds triangles is it shown as the current body, every other body of the folder
// archived into _backup/, the operation recorded for Ctrl+Z under kind, the actions refreshed
// and the project saved. A body that cannot be read leaves the previous body, the Workzone and
// the project file as they were.
BodyReplacement finish_body_replacement(MainWindow& win, const std::string& kind,
                                        const std::filesystem::path& new_body,
                                        const std::optional<std::filesystem::path>& previous_body);

// ---- Export of the current body ----

// Asks where to export the body file as "obj", "stl" or "3mf" (letter case and spaces
// ignored) and writes it. Refusals and failures are shown in message boxes; an unknown
// format is logged and does nothing.
void export_active_part(MainWindow& win, std::string_view file_format);

// ---- Export of the whole Workzone ----

// How a Workzone export ended.
struct WorkzoneExportResult {
    std::vector<std::filesystem::path> exported;
    std::vector<std::string> errors;  // one per file that failed
    std::filesystem::path output_dir;
    bool cancelled = false;
    std::optional<std::string> error;  // the export failed as a whole
};

// The Workzone export's worker as the window drives it: a thread that converts the files,
// reports through these signals and reads its interruption request between batches of faces
// and between files, never leaving a half-written file.
class WorkzoneExportThread : public workers::Job {
    Q_OBJECT

public:
    using workers::Job::Job;
    // Its worker threads, one progress bar each.
    virtual int num_workers() const { return 1; }

signals:
    // File index of total (total also counts the other jobs of the export); no name in the
    // final report.
    void sub_progress(int index, int total, const QString& name, int pct);
    void thread_progress(int worker, int pct, const QString& label);
    void export_finished(const morcela::controllers::WorkzoneExportResult& result);
};

// What the coloured Workzone export needs from the paint subsystem: the files it converts
// (PLY then STL, outside the export and technical folders) and its worker. Empty while that
// subsystem is not part of the build; the File menu's export then says so.
struct WorkzoneExporter {
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& project_dir)> list_export_files;
    std::function<WorkzoneExportThread*(const std::filesystem::path& project_dir)> make_worker;
};
WorkzoneExporter& workzone_exporter();

// File > Export > "Export WorkZone to colored 3MF": counts the files, then runs the worker
// behind a multi-bar progress dialog and reports what was written.
void export_workzone_as_3mf(MainWindow& win);
// Asks a running Workzone export to stop and waits for it at most timeout_ms (window shutdown only).
void wait_export_worker_before_exit(MainWindow& win, int timeout_ms = 60000);

// ---- Explode commands (single keys) ----

// EXPLODE from the mode manager, unless already there.
void enter_explode_mode(MainWindow& win);
// Back to PREPARE, unless already there.
void exit_explode_mode(MainWindow& win);
// While the Explode view is shown: one step outward, one step inward, labels on or off.
void explode_step_out(MainWindow& win);
void explode_step_in(MainWindow& win);
void toggle_explode_labels(MainWindow& win);

// Connects the File > Export actions.
void connect_file_menu_operations(MainWindow& win);

}  // namespace morcela::controllers

Q_DECLARE_METATYPE(morcela::controllers::WorkzoneExportResult)
