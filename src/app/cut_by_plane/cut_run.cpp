/*
 * Runs plane cuts on worker threads, either one cut for the selected zone or a chain of cuts over
 * the zones that are shown. Each cut takes a fresh copy of the body, a temporary folder and the
 * panel's options into a worker, and its signals lead to processing the results, reporting a
 * failure or skipping the zone. worker_ names the current worker: a handler whose own worker no
 * longer matches it leaves the current run's dialog and results alone. A batch takes zones from
 * queue_ one at a time, and the done and skipped handlers schedule the next one. The step folder
 * is removed on each of these outcomes, after its results have been read.
 */
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_command_shared.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/text_format.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "geom/polydata.hpp"
#include "io/sidecar.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkCellPicker.h>
#include <vtkCellData.h>
#include <vtkIntArray.h>
#include <vtkMatrix4x4.h>
#include <vtkPlane.h>
#include <vtkPlaneSource.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace fs = std::filesystem;
using morcela::widgets::guarded_debug;
using morcela::widgets::guarded_error;

namespace morcela::cut_by_plane {

using namespace detail;

// ---- Workers ----

std::optional<fs::path> CutByPlaneCommand::workzone_root() const { return services_.workzone_root(); }

// Makes an empty folder under the system's temporary directory and records it in step_dirs_, which
// discard_step_folder requires before it deletes anything. Returns nullopt when there is no
// temporary directory or when a hundred attempts have made no folder.
std::optional<fs::path> CutByPlaneCommand::new_step_folder() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        const fs::path candidate = base / ("morcela_cut_" + std::to_string(tick) + "_" + std::to_string(attempt));
        // create_directory returns true just when it made the folder. A name that is already taken
        // gives false, so the loop tries another tick and attempt number and two steps do not
        // share a folder.
        if (fs::create_directory(candidate, ec)) {
            step_dirs_.push_back(candidate);
            return candidate;
        }
    }
    return std::nullopt;
}

// Removes the folder with all its contents. The entry leaves step_dirs_ before the deletion, so a
// second call for the same folder does nothing, and a deletion that fails is logged and not tried
// again here.
void CutByPlaneCommand::discard_step_folder(const fs::path& folder) {
    const auto it = std::find(step_dirs_.begin(), step_dirs_.end(), folder);
    if (it == step_dirs_.end()) return;  // only folders this command made
    step_dirs_.erase(it);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) logger().debug("Cut step folder not removed: ", folder.string(), ": ", ec.message());
}

// Works on the polydata passed in, which world_body makes a private copy. With no current file the
// polydata is left as it is.
void CutByPlaneCommand::_attach_paint_provenance(vtkPolyData* main_poly) const {
    if (const auto body = services_.current_file()) workers::attach_paint_provenance(main_poly, *body);
}

// Builds the key from the file path, its modification time, the cell count and the body's
// placement, so a change in one of them gives a new key. A file with no readable time counts as 0,
// as in "path|0.000000000|1200|" followed by the matrix. An exception gives nullopt.
std::optional<std::string> CutByPlaneCommand::_cut_mesh_cache_key(vtkPolyData* main_poly) const {
    try {
        const auto body = services_.current_file();
        const std::string path = body ? body->string() : std::string();
        double mtime = 0.0;
        std::error_code ec;
        if (body) {
            const auto stamp = fs::last_write_time(*body, ec);
            if (!ec)
                mtime = std::chrono::duration<double>(stamp.time_since_epoch()).count();
        }
        const long long cells = main_poly ? static_cast<long long>(main_poly->GetNumberOfCells()) : 0;
        const core::ClassicNumbers classic;
        std::string key = path + "|";
        // The buffer holds just the numeric parts. The path has no length limit, so it is added to
        // the string directly.
        char text[64];
        std::snprintf(text, sizeof text, "%.9f|%lld|", mtime, cells);
        key += text;
        // Moving the body changes neither its file nor its cell count, so the actor's matrix has
        // to be part of the key. Without an actor the key ends after the cell count.
        if (vtkActor* shown = services_.body_actor()) {
            auto matrix = vtkSmartPointer<vtkMatrix4x4>::New();
            shown->GetMatrix(matrix);
            for (int i = 0; i < 16; ++i) {
                // Rounding to six decimals keeps tiny numeric noise from changing the key:
                // 0.12345649 becomes 0.123456, and -0.0000002 becomes a negative zero that the
                // next line turns into plain zero. The index runs by rows, so i = 6 reads row 1,
                // column 2.
                double value = std::round(matrix->GetElement(i / 4, i % 4) * 1e6) / 1e6;
                if (value == 0.0) value = 0.0;  // no "-0"
                std::snprintf(text, sizeof text, "%.6f,", value);
                key += text;
            }
        }
        return key;
    } catch (const std::exception& error) {
        logger().debug("No cut cache key: ", error.what());
        return std::nullopt;
    }
}

// Gives the worker's input in world coordinates, or null without a body. The shallow copy shares
// the geometry arrays but keeps its own attribute lists, so an array added to the copy does not
// appear on the polydata the services returned.
vtkSmartPointer<vtkPolyData> CutByPlaneCommand::world_body() const {
    auto world = services_.body_world_polydata();
    if (!world) return nullptr;
    auto body = vtkSmartPointer<vtkPolyData>::New();
    body->ShallowCopy(world);
    _attach_paint_provenance(body);
    return body;
}

// Opens the dialog at once and leaves its closing to close_dialog. With auto close and auto reset
// off, reaching the maximum does not hide it or set it back, which matters when the last zone of a
// batch brings the value to its maximum.
QProgressDialog* open_cut_progress_dialog(QWidget* parent, const QString& label, int maximum, const char* name) {
    auto* dialog = new QProgressDialog(label, widgets::translated("dialog button", "Cancel"), 0, maximum, parent);
    dialog->setObjectName(QString::fromUtf8(name));
    dialog->setWindowTitle(title());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setValue(0);
    dialog->show();
    return dialog;
}

// Prepares a worker but does not start it: the caller connects its signals first and then calls
// start(). Returns null when there is no body or no folder could be made. The body comes first, so
// no folder is created for a cut that cannot run.
workers::LocalCutWorker* CutByPlaneCommand::start_worker(const ZoneRecord& zone, const StepOptions& step) {
    auto body = world_body();
    const auto folder = body ? new_step_folder() : std::nullopt;
    if (!folder) return nullptr;
    workers::LocalCutInput input;
    input.body = body;
    input.polyline = zone.polyline;
    input.origin = zone.origin;
    input.normal = zone.normal;
    input.output_dir = *folder;
    input.options = step.options;
    input.options.mesh_cache_key = _cut_mesh_cache_key(body);
    // In a running session the pieces staged by earlier steps go along with the input.
    if (session_) input.set_aside = session_->staged_pieces();
    pending_ = step.pending;
    // Set here for both kinds of run. The handlers of the callers clear it when the run ends, and
    // so does kill_previous_worker.
    _is_cutting_processing = true;
    // A factory, when one is set, supplies the worker in place of the constructor. Either way the
    // input is moved away and must not be read after this.
    auto* worker = worker_factory_ ? worker_factory_(std::move(input), this)
                                   : new workers::LocalCutWorker(std::move(input), this);
    // By the time a stopped thread finishes, worker_ may already name its successor, so it is
    // cleared just when it still names this one. deleteLater frees the worker from the event loop,
    // after its thread has ended.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker_ == worker) worker_ = nullptr;
        worker->deleteLater();
    });
    worker_ = worker;
    return worker;
}

// Asks the worker to stop and blocks for at most CANCEL_WAIT_MS. worker_ is dropped even when the
// wait runs out: the thread may go on, its late signals fail the identity checks in the handlers,
// and the finished connection from start_worker deletes it.
void CutByPlaneCommand::kill_previous_worker() {
    if (worker_) {
        worker_->requestInterruption();
        if (!worker_->wait(CANCEL_WAIT_MS)) logger().warning("Cut worker still running after the stop request");
        worker_ = nullptr;
    }
    _is_cutting_processing = false;
}

// Takes down the progress dialog, first filling the bar when to_maximum is set. It can be called
// again without effect once dialog_ is null.
void CutByPlaneCommand::close_dialog(bool to_maximum) {
    QProgressDialog* dialog = dialog_;
    // Cleared first because setValue on a modal dialog processes pending events, and a handler run
    // from there must not find a dialog that is being closed.
    dialog_ = nullptr;
    if (!dialog) return;
    // Closing a progress dialog emits its canceled signal: that is no user's cancel.
    disconnect(dialog, &QProgressDialog::canceled, this, nullptr);
    if (to_maximum) dialog->setValue(dialog->maximum());
    dialog->close();
    dialog->deleteLater();
}

// The queue is emptied before the worker is stopped, so a cut_all_next already waiting on its
// timer finds nothing to start and ends the run. If a batch worker was at work, its cancel report
// later reaches the failed handler, which finalizes the steps already done.
void CutByPlaneCommand::cancel_cut_by_plane() {
    queue_.clear();
    close_dialog(false);
    kill_previous_worker();
    _update_cut_by_plane_progress(0, widgets::translated("cut by plane dialog", "Cancelling cut…"));
}

// Cuts with the selected zone alone. A worker still at work is stopped before the other conditions
// are checked, so even a request that is then refused ends the earlier cut.
void CutByPlaneCommand::execute_cut_by_plane() {
    if (!services_.fine_paint_ready()) return;
    if (running()) kill_previous_worker();
    if (!active() || selected_ < 0 || selected_ >= int(zones_.size())) {
        warn(widgets::translated("cut by plane dialog", "Select one cut plane before cutting."));
        return;
    }
    if (!services_.body_actor()) return;
    if (!workzone_root()) {
        warn(widgets::translated("cut by plane dialog", "No open workzone. Open a project first."));
        return;
    }
    const ZoneRecord zone = zones_[selected_];
    auto* worker = start_worker(zone, read_options());
    if (!worker) return;
    auto* dialog = open_cut_progress_dialog(services_.window_widget(), widgets::translated("cut by plane dialog", "Cutting…"), 100, "cut_progress_dialog");
    dialog_ = dialog;
    connect(dialog, &QProgressDialog::canceled, this, &CutByPlaneCommand::cancel_cut_by_plane);
    connect(worker, &workers::LocalCutWorker::progress, this, [this, worker](int value, const QString& text) {
        // Progress queued by a replaced worker must not move the bar of the current one.
        if (worker_ != worker) return;
        if (dialog_) {
            dialog_->setLabelText(text);
            dialog_->setValue(value);
        }
        _update_cut_by_plane_progress(value, text);
    });
    // Read before the thread starts and captured by value, so each handler can remove the folder
    // whatever worker_ names by then.
    const fs::path step_folder = worker->output_dir();
    // The results are read from the folder before it is discarded; the other order would leave
    // nothing to process. A worker that has been replaced just loses its folder. The false marks a
    // single cut, where Cut All passes true and finalizes the session at the end of the run.
    connect(worker, &workers::LocalCutWorker::done, this, [this, worker, step_folder](const QString& folder) {
        if (worker_ == worker) {
            close_dialog(true);
            _is_cutting_processing = false;
            _update_cut_by_plane_progress(100, widgets::translated("cut by plane dialog", "Cut finished."));
            _process_cut_results(folder.toStdString(), false);
        }
        discard_step_folder(step_folder);
    });
    // Nothing is read from a failed step, so its folder goes at once. The dialog and flag are
    // reset just for the current worker, and a report that stems from a cancel raises no warning.
    connect(worker, &workers::LocalCutWorker::failed, this, [this, worker, step_folder](const QString& text) {
        discard_step_folder(step_folder);
        if (worker_ == worker) {
            close_dialog(false);
            _is_cutting_processing = false;
            _update_cut_by_plane_progress(0, QString());
        }
        if (!workers::is_cut_cancel_report(text)) warn(text);
    });
    // With a single zone there is nothing to go on to, so a skipped cut is reported as a failure
    // with its reason. Cut All instead collects the reason and continues.
    connect(worker, &workers::LocalCutWorker::skipped, this, [this, worker, step_folder](const QString& text) {
        discard_step_folder(step_folder);
        if (worker_ == worker) {
            close_dialog(false);
            _is_cutting_processing = false;
            _update_cut_by_plane_progress(0, QString());
        }
        fail_cut(widgets::translated("cut by plane dialog", "Cut failed: {why}", {{"why", text.toStdString()}}));
    });
    // Started last, with the handlers connected, so that no signal can be missed.
    worker->start();
}

// Queues a copy of each zone that has no mesh or whose mesh is visible, in the order of zones_,
// and starts the first step. A hidden zone is left out, and later edits to zones_ do not reach the
// queued copies.
void CutByPlaneCommand::execute_cut_all_by_plane() {
    if (!services_.fine_paint_ready()) return;
    if (running()) kill_previous_worker();
    queue_.clear();
    for (const ZoneRecord& zone : zones_)
        if (!zone.mesh || zone.mesh->GetVisibility()) queue_.push_back(zone);
    if (queue_.empty()) {
        warn(widgets::translated("cut by plane dialog", "No intersection detected."));
        return;
    }
    if (!gizmo_) return;
    run_total_ = int(queue_.size());
    run_index_ = 0;
    skipped_.clear();
    // Read once for the whole run, so changes in the panel do not affect the later steps.
    // cut_all_next looks up just the tenon template and the pending tenons again.
    run_options_ = read_options();
    // The bar counts zones, not percent, so its maximum is the number of zones queued.
    auto* dialog = open_cut_progress_dialog(services_.window_widget(), widgets::translated("cut by plane dialog", "Cut All…"), run_total_, "cut_progress_dialog");
    dialog_ = dialog;
    connect(dialog, &QProgressDialog::canceled, this, &CutByPlaneCommand::cancel_cut_by_plane);
    cut_all_next();
}

// Ends the run when the queue is empty, the body is gone or a worker could not be made. The
// session is finalized in each case, so the steps already processed are kept, and the zones
// skipped on the way are reported.
void CutByPlaneCommand::end_cut_all() {
    queue_.clear();
    _is_cutting_processing = false;
    close_dialog(true);
    say_skipped_zones(_finalize_cut_session());
}

// Runs one step and returns; the worker's done or skipped signal schedules the next call.
// start_worker asks for the body again each time, so a step works on the body as it is at that
// moment.
void CutByPlaneCommand::cut_all_next() {
    if (queue_.empty() || !services_.body_actor()) {
        end_cut_all();
        return;
    }
    // Copied, because pop_front destroys the element that front() refers to.
    ZoneRecord zone = queue_.front();
    queue_.pop_front();
    ++run_index_;
    const QString label = widgets::translated("cut by plane dialog", "Cut All ({current}/{total})",
                                              {{"current", std::to_string(run_index_)}, {"total", std::to_string(run_total_)}});
    if (dialog_) {
        dialog_->setLabelText(label + ": " + widgets::translated("cut by plane dialog", "Starting cut…"));
        // Shows the zones already dealt with. For three zones the bar stands at 0 when the first
        // starts and at 1 when it is done, then goes from 1 to 2 and from 2 to 3.
        dialog_->setValue(run_index_ - 1);
    }
    // The run's tenon options; the template is resolved anew.
    StepOptions step = run_options_.value_or(StepOptions{});
    step.options.tenon_stl_path = _resolve_cut_by_plane_tenon_stl();
    step.pending = pending_tenons(step.options);
    auto* worker = start_worker(zone, step);
    if (!worker) {
        end_cut_all();
        return;
    }
    _update_cut_by_plane_progress(5, label + ": " + widgets::translated("cut by plane dialog", "Starting cut…"));
    // The worker's percentage goes to the panel's progress alone, since the dialog's bar is
    // counting zones.
    connect(worker, &workers::LocalCutWorker::progress, this, [this, worker, label](int value, const QString& text) {
        if (worker_ == worker) _update_cut_by_plane_progress(value, label + ": " + text);
    });
    const fs::path step_folder = worker->output_dir();
    connect(worker, &workers::LocalCutWorker::done, this, [this, worker, label, step_folder](const QString& folder) {
        if (worker_ != worker) {
            discard_step_folder(step_folder);
            return;
        }
        const QString text = label + ": " + widgets::translated("cut by plane dialog", "Finalizing cut results…");
        _update_cut_by_plane_progress(90, text);
        if (dialog_) {
            dialog_->setLabelText(text);
            dialog_->setValue(run_index_);
        }
        // Must come before the folder is discarded, because the results are read from it.
        _process_cut_results(folder.toStdString(), true);
        discard_step_folder(step_folder);
        // The delay returns control to the event loop between two steps, so a cancel can arrive
        // there. The call then finds an empty queue and finalizes.
        QTimer::singleShot(STEP_DELAY_MS, this, [this] { cut_all_next(); });
    });
    // A skipped zone does not stop the batch. Its reason is kept with the step's label, as in "Cut
    // All (2/5): reason", and shown when the run ends.
    connect(worker, &workers::LocalCutWorker::skipped, this, [this, worker, label, step_folder](const QString& text) {
        discard_step_folder(step_folder);
        if (worker_ != worker) return;
        skipped_ << label + ": " + text;
        QTimer::singleShot(STEP_DELAY_MS, this, [this] { cut_all_next(); });
    });
    // A failure ends the whole batch. After a cancel worker_ is already null, so comparing it
    // alone would drop the report; the running() test lets it through when no other step is under
    // way, and the finished steps are then finalized.
    connect(worker, &workers::LocalCutWorker::failed, this, [this, worker, step_folder](const QString& text) {
        discard_step_folder(step_folder);
        if (worker_ != worker && running()) return;  // a late report of a stopped step
        _update_cut_by_plane_progress(0, QString());
        close_dialog(false);
        _is_cutting_processing = false;
        queue_.clear();
        if (workers::is_cut_cancel_report(text)) {
            say_skipped_zones(_finalize_cut_session());  // the steps done before the cancel are kept
            return;
        }
        fail_cut(text);
    });
    worker->start();
}

}  // namespace morcela::cut_by_plane
