/*
 * Carries out cuts along a drawn curve, from saving the curve to writing the pieces. An open curve
 * is cut at once on the calling thread; a closed one goes to a worker whose result becomes a
 * preview, and its pieces are written when that preview is confirmed. The curve is saved before
 * the cut, so a later step either records an outcome on it or discards it. job_ carries the inputs
 * from the start of a closed cut to its end, and preview_ holds the result on screen. The client
 * can leave while a worker runs, so worker results are checked against the session that asked for
 * them.
 */
#include "cut_by_plane/spline_cut_run.hpp"

#include "core/log.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_command_shared.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "geom/polydata.hpp"
#include "io/sidecar.hpp"
#include "services/window_services.hpp"
#include "smart_select/selection_store.hpp"
#include "spline/debug_dump.hpp"
#include "view/plotter.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkPolyDataNormals.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.spline_run"); }

QString tr_dialog(std::string_view key, const core::TextArgs& args = {}) {
    return widgets::translated("cut by plane dialog", key, args);
}

// Front and back of a cut face get different colours, so its orientation can be seen in the
// preview.
constexpr std::array<double, 3> PREVIEW_CAP_COLOR = {0.3, 0.6, 0.95};
constexpr std::array<double, 3> PREVIEW_CAP_BACK = {0.95, 0.85, 0.1};
constexpr std::array<double, 3> PREVIEW_LINE_COLOR = {0.9, 0.15, 0.1};
constexpr const char* PREVIEW_PREFIX = "cut_spline_preview_";
// A replay of the tenon starts this long after the last size step, not after the first.
constexpr int TENON_DEBOUNCE_MS = 1000;

// Four significant digits without trailing zeros: 12.3456 gives "12.35" and 2.0 gives "2".
std::string format_g(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", value);
    return text;
}

// Restores the cursor whatever happens.
struct WaitCursor {
    // Qt keeps override cursors on a stack, so each set needs its own restore. Declared inside a
    // try block, this object is gone before the handler opens a message box, which therefore shows
    // the normal cursor.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Two absent settings are equal, an absent and a present one are not. Otherwise size_pct and
// invert decide.
bool same_tenon(const std::optional<spline::TenonSettings>& a, const std::optional<spline::TenonSettings>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->size_pct == b->size_pct && a->invert == b->invert);
}

}  // namespace

SplineCutRun::SplineCutRun(CutByPlaneCommand& command)
    : QObject(&command), services_(command.services()), command_(command) {
    setObjectName(QStringLiteral("spline_cut_run"));
}

SplineCutRun::~SplineCutRun() { _stop_cut_spline_worker(); }

// Created at the first request and then reused. The command is its QObject parent and so deletes
// it.
SplineCutRun& spline_cut_run(CutByPlaneCommand& command) {
    if (!command._spline_run) command._spline_run = new SplineCutRun(command);
    return *command._spline_run;
}

// Passing null means leaving Spline mode. The cleanup runs while client_ still points at the old
// client; replacing one client directly by another does no cleanup, and a late result of the old
// one is then turned away by the session check in on_done.
void SplineCutRun::set_client(SplineCutClient* client) {
    if (client_ == client) return;
    if (!client) {
        // Spline mode is left: the preview is abandoned and a running cut asked to stop.
        _exit_cut_spline_preview(std::string("preview abandoned"));
        _stop_cut_spline_worker();
        close_dialog();
    }
    client_ = client;
}

void SplineCutRun::status(const QString& text, int ms) {
    services_.show_status(text, ms);
}

void SplineCutRun::warn(const QString& text) {
    services_.show_message({.icon = QMessageBox::Warning,
                            .text = text,
                            .title = detail::title(),
                            .object_name = QStringLiteral("cut_spline_warning")});
}

void SplineCutRun::refresh() {
    if (client_) client_->refresh_buttons();
}

// The question about a shelled model comes first and its refusal ends the check. The preview skips
// that question, as the pieces are written later through execute_cut_spline, which asks it.
bool SplineCutRun::guards_pass(bool shelled_question) {
    if (shelled_question && !services_.confirm_edit_of_shelled_model()) return false;
    return services_.workzone_ready();
}

// ---- Curve files ----

std::optional<spline::SaveRecord> SplineCutRun::save_curve(const fs::path& source, const fs::path& workzone, double area) {
    // Saving is not a condition for cutting: a failure is logged and gives an empty record, which
    // the later steps accept. A curve that was already saved gives its existing record with is_new
    // false.
    if (!client_) return std::nullopt;
    std::optional<spline::SaveRecord> saved;
    try {
        saved = spline::save_curve_files(workzone, client_->state_dict(), source, area);
    } catch (const std::exception& error) {
        logger().warning("Spline: curve not saved: ", error.what());
    }
    if (!saved) return std::nullopt;
    const QString name = QString::fromStdString(saved->stem);
    if (saved->is_new) {
        // The view is captured only for a new record, so a curve already saved keeps its picture.
        if (saved->png && services_.plotter()) smart_select::write_view_preview(services_.plotter(), *saved->png);
        status(tr_dialog("Curve saved as {name}.", {{"name", saved->stem}}));
    } else {
        status(tr_dialog("Curve already saved as {name}.", {{"name", saved->stem}}));
    }
    (void)name;
    return saved;
}

// Closes the record of a curve that produced no pieces. Files made for this attempt are removed; a
// curve saved earlier is kept and gets the outcome text instead.
void SplineCutRun::no_cut(const std::optional<spline::SaveRecord>& saved, const std::string& outcome) {
    if (!saved) return;
    if (saved->is_new) spline::discard_curve_files(*saved);
    else spline::set_outcome(saved->json, outcome);
}

// ---- Commands ----

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> SplineCutRun::body_and_workzone() const {
    const auto source = services_.current_file();
    const auto workzone = services_.workzone_root();
    if (!source || !workzone) {
        logger().warning("Spline: no piece file or Workzone");
        return std::nullopt;
    }
    return std::make_pair(*source, *workzone);
}

// Common entry for both modes. A closed curve is not computed here: its pieces come from the
// preview, and without one confirm_preview asks for it. An open curve is cut directly.
void SplineCutRun::execute_cut_spline() {
    if (!client_ || !client_->editing()) return;
    if (!guards_pass(true)) return;
    // worker_ is set from the start of a closed cut until its thread has finished, so a second cut
    // cannot begin in between.
    if (worker_) {
        logger().info("Spline: a cut is already running");
        return;
    }
    if (client_->closed_mode()) {
        confirm_preview();
        return;
    }
    if (const auto files = body_and_workzone()) execute_open(files->first, files->second);
}

// Runs the whole open cut on the calling thread under a wait cursor. Missing inputs return before
// anything is saved; after that point each early return goes through no_cut so that the curve's
// record is settled.
void SplineCutRun::execute_open(const fs::path& source, const fs::path& workzone) {
    const auto inputs = client_->open_inputs();
    if (!inputs) {
        status(tr_dialog("Draw a curve before cutting."));
        return;
    }
    const auto [area, surface] = client_->recut_areas();
    // Saved ahead of the cut, so that a curve that was already on file can have its refusal or
    // failure noted.
    const auto saved = save_curve(source, workzone, area);
    spline::SplineCutResult result;
    try {
        WaitCursor wait;
        const auto world = command_.world_body();
        if (!world) throw std::runtime_error("no body");
        // Welded as the closed run and the plane cut take it: a painted body's file gives every
        // face points of its own, and the band cutter follows the skin across shared points.
        const auto body = prepare_mesh(world, command_._cut_mesh_cache_key(world));
        if (!body) throw std::runtime_error("the body has no triangle");
        double b[6];
        body->GetBounds(b);
        spline::SplineCutOptions options;
        // The debug folder and the curve's state travel with the request, as the cut itself has no
        // access to the client.
        options.debug_dir = client_->debug_dir();
        options.state = client_->state_dict();
        result = spline::run_spline_cut(body, inputs->line, inputs->plane, {b[0], b[1], b[2], b[3], b[4], b[5]}, options);
    } catch (const spline::SplineCutError& error) {
        // A refusal is kept apart from other failures because it carries the places where the
        // curve is ambiguous, which the client shows before the message refers to them.
        logger().warning("Spline: open cut refused: ", error.what());
        no_cut(saved, std::string("refused: ") + error.what());
        client_->show_defects(error.defects);
        warn(tr_dialog("The cut could not be completed.\n\n{error}\n\nWhere a red ball is shown, the curve runs so close to an "
                       "edge or a corner of the mesh that the cut becomes ambiguous: the part and the cut surface no longer "
                       "agree on the same points.\n\nMove one of the curve points slightly, or add one nearby, and cut again. "
                       "A small shift is usually enough.\n\nRe-cut settings used: part {area}, cut surface {surface}.",
                       {{"error", std::string(error.what())}, {"area", format_g(area)}, {"surface", format_g(surface)}}));
        return;
    } catch (const std::exception& error) {
        logger().error("Spline: open cut failed: ", error.what());
        no_cut(saved, "error");
        warn(tr_dialog("Cut failed. Output files missing."));
        return;
    }
    // One piece or none means that the curve did not separate anything; nothing is written.
    if (result.pieces.size() < 2) {
        logger().info("Spline: the curve does not split the piece (", result.pieces.size(), " piece)");
        no_cut(saved, "no split");
        warn(tr_dialog("The curve does not split this part."));
        return;
    }
    _write_cut_spline_pieces(result.pieces, source, workzone, saved, false, nullptr, &result.verdict);
}

// Acts as a toggle: with a preview on screen it removes it, otherwise it starts a closed cut. The
// early returns that refresh do so to bring the client's buttons back in line with the real state.
void SplineCutRun::preview_cut_spline() {
    if (preview_) {
        // Closing counts as a cut not made, so no_cut discards a newly saved curve or marks an
        // older one.
        _exit_cut_spline_preview(std::string("preview closed"));
        status(tr_dialog("Preview removed."));
        refresh();
        return;
    }
    if (!client_ || !client_->editing() || !client_->closed_mode()) {
        refresh();
        return;
    }
    if (!guards_pass(false)) {
        refresh();
        return;
    }
    if (worker_) {
        logger().info("Spline: a cut is already running");
        refresh();
        return;
    }
    const auto patches = client_->all_patches();
    // No patch has two causes: the surface could not be built, in which case the client has an
    // error to show, or nothing has been drawn yet.
    if (patches.empty()) {
        if (const auto error = client_->patch_error())
            warn(tr_dialog("The cutting surface could not be built.\n\n{error}", {{"error", std::string(*error)}}));
        else
            status(tr_dialog("Draw a curve before cutting."));
        return;
    }
    const auto files = body_and_workzone();
    if (!files) return;
    const auto saved = save_curve(files->first, files->second, client_->recut_areas().first);
    execute_closed(files->first, files->second, saved);
    refresh();
}

// Gathers what the worker needs while still on the calling thread, then starts it. A failure on
// the way settles the saved curve and leaves job_ as it was, because job_ is replaced after the
// preparation has succeeded.
void SplineCutRun::execute_closed(const fs::path& source, const fs::path& workzone,
                                  const std::optional<spline::SaveRecord>& saved) {
    auto job = std::make_shared<Job>();
    // Remembered so that on_done, on_refused and confirm_preview can tell whether the client that
    // asked is still the current one.
    job->session = client_;
    job->saved = saved;
    job->source_file = source;
    job->workzone = workzone;
    try {
        WaitCursor wait;
        const auto body = command_.world_body();
        if (!body) throw std::runtime_error("no body");
        const auto key = command_._cut_mesh_cache_key(body);
        job->cache_key = key.value_or(std::string());
        const auto prepared = prepare_mesh(body, key);
        if (!prepared) throw std::runtime_error("the body has no triangle");
        // Held by shared pointer to const, so the request copied for the worker, and again for a
        // pre-cut, shares one mesh.
        job->request.mesh = std::make_shared<const geom::IndexedMesh>(geom::from_polydata(prepared));
        job->request.cap_rgb = dominant_rgb(prepared);
        job->request.patches = client_->all_patches();
        // The list is checked again here, since it is taken afresh from the client for this
        // request.
        if (job->request.patches.empty()) {
            no_cut(saved, "refused: no cutting surface");
            warn(tr_dialog("The cutting surface could not be built."));
            return;
        }
        job->request.outward = spline::outward_directions(job->request.patches, *job->request.mesh);
        // Earlier work is offered to the worker only if it was stored under the same body key;
        // with another body, or without a key, the cut starts from nothing.
        if (key && reuse_ && reuse_->first == *key) job->request.reuse = reuse_->second;
    } catch (const std::exception& error) {
        logger().error("Spline: closed cut preparation: ", error.what());
        no_cut(saved, "error");
        warn(tr_dialog("Cut failed. Output files missing."));
        return;
    }
    // Removes the curves that an earlier refusal may have left on screen.
    client_->clear_section_curves();
    job->request.tenon = client_->tenon_settings();
    job_ = job;
    start_worker(job->request.patches, job->request.reuse, 0.0);
}

// Used for the first closed cut and again for the pre-cut that may follow it; job_ must be set.
// The half gap is 0 in the first case and JOINED_HALF_GAP_MM in the second.
void SplineCutRun::start_worker(const std::vector<spline::PatchPtr>& patches, std::shared_ptr<spline::PatchReuse> reuse,
                                double half_gap) {
    // A copy, so that the patches, reuse and gap of this run do not alter the job's own request.
    spline::ClosedRunRequest request = job_->request;
    request.patches = patches;
    request.reuse = std::move(reuse);
    request.half_gap = half_gap;
    auto* worker = new SplineCutWorker(std::move(request), services_.window_widget(), engine_);
    worker_ = worker;
    auto* dialog = open_cut_progress_dialog(services_.window_widget(), tr_dialog("Cutting…"), 100, "cut_spline_progress_dialog");
    dialog_ = dialog;
    // The worker is deleted after its thread finishes, possibly before the dialog goes, hence the
    // guarded pointer. Cancelling asks for an interruption and does not stop the thread by force.
    connect(dialog, &QProgressDialog::canceled, this, [worker = QPointer<SplineCutWorker>(worker)] {
        if (worker && worker->isRunning()) {
            logger().info("Spline: cancel requested");
            worker->requestInterruption();
        }
    });
    connect(worker, &SplineCutWorker::progress, this, [this](int value, const QString& text) {
        // Progress can still arrive after close_dialog has cleared dialog_. setValue comes last
        // because on a modal dialog it can process events, during which the dialog may be closed.
        if (dialog_) {
            dialog_->setLabelText(text);
            dialog_->setValue(value);
        }
    });
    connect(worker, &SplineCutWorker::done, this, [this, worker] { on_done(worker); });
    connect(worker, &SplineCutWorker::refused, this, [this, worker] { on_refused(worker); });
    connect(worker, &SplineCutWorker::failed, this, &SplineCutRun::on_failed);
    connect(worker, &SplineCutWorker::cancelled, this, &SplineCutRun::on_cancelled);
    // worker_ is cleared only if it still names this worker. When on_done starts a pre-cut,
    // worker_ already points at the second worker while the first one is finishing, and clearing
    // it would make the running cut look ended.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (worker_ == worker) worker_ = nullptr;
        worker->deleteLater();
    });
    worker->start();
}

// dialog_ is cleared before closing, so code that runs during the close finds no dialog. Calling
// this without a dialog does nothing.
void SplineCutRun::close_dialog() {
    QProgressDialog* dialog = dialog_;
    dialog_ = nullptr;
    if (!dialog) return;
    // Closing a progress dialog emits its canceled signal: that is no user's cancel.
    disconnect(dialog, &QProgressDialog::canceled, this, nullptr);
    dialog->close();
    dialog->deleteLater();
}

// Forgets the worker first, then asks it to stop and blocks for at most wait_ms. A worker that
// outlasts the wait is left to run to its end and is reported in the log.
void SplineCutRun::_stop_cut_spline_worker(int wait_ms) {
    SplineCutWorker* worker = worker_;
    worker_ = nullptr;
    if (!worker) return;
    try {
        if (worker->isRunning()) {
            worker->requestInterruption();
            if (!worker->wait(QDeadlineTimer(wait_ms)))
                logger().warning("Spline: cut worker still running after ", wait_ms, " ms");
        }
    } catch (const std::exception& error) {
        logger().warning("Spline: worker stop: ", error.what());
    }
}

// ---- Worker outcomes ----

void SplineCutRun::on_done(SplineCutWorker* worker) {
    close_dialog();
    const auto job = job_;
    if (!job || !worker->result()) return;
    // The client left or was replaced while the cut ran, so there is no session to preview the
    // result in.
    if (job->session != client_ || !client_) {
        logger().info("Spline: result ignored, Spline mode was left");
        return;
    }
    // Everything is taken from the worker now: the question below turns the event loop, in which
    // the ended worker may be deleted.
    spline::PatchCutResult result = *worker->result();
    const std::shared_ptr<spline::PatchReuse> reuse = worker->reuse();
    // Stored before the outcome is examined, so the work serves the next cut of this body even if
    // this one ends without pieces.
    if (reuse) reuse_ = std::make_pair(job->cache_key, reuse);
    // The patches the worker reports are preferred to the requested ones; the preview and a
    // pre-cut go on from these.
    std::vector<spline::PatchPtr> trial = worker->trial().empty() ? job->request.patches : worker->trial();
    worker = nullptr;

    // The part still hangs on somewhere else, so the user chooses between another curve, a pre-cut
    // and giving up. A run that is already a pre-cut skips the question.
    if (result.joined && !job->precut) {
        const std::string answer = _ask_cut_spline_joined(detail::title(), int(trial.size()));
        if (answer == "add") {
            // The record is marked instead of going through no_cut, which would delete a newly
            // saved curve although the user keeps it for the combined cut.
            if (job->saved) spline::set_outcome(job->saved->json, "joined: another curve");
            client_->add_current_to_finished();
            status(tr_dialog("Curve kept. Draw another closed curve, then Cut."));
        } else if (answer == "precut") {
            logger().info("Spline: pre-cut requested");
            // Set before the second run starts, so that its on_done neither asks again nor
            // requires two pieces.
            job->precut = true;
            start_worker(trial, reuse, spline::JOINED_HALF_GAP_MM);
            return;
        } else {
            no_cut(job->saved, "joined: cancelled");
        }
        refresh();
        return;
    }
    // A pre-cut may leave a single piece, because the part is still joined elsewhere. It is turned
    // away below only if there is no piece at all.
    if (!job->precut && result.pieces.size() < 2) {
        logger().info("Spline: the curve does not split the piece");
        no_cut(job->saved, "no split");
        warn(tr_dialog("The curve does not split this part."));
        refresh();
        return;
    }
    if (result.pieces.empty()) {
        no_cut(job->saved, "no piece");
        warn(tr_dialog("Cut failed. Output files missing."));
        refresh();
        return;
    }
    enter_preview(std::move(result), std::move(trial));
}

// Settles the curve's record and keeps the reusable work before looking at the session, so both
// happen even if the client has left; the display and the message need the current client.
void SplineCutRun::on_refused(SplineCutWorker* worker) {
    close_dialog();
    const auto job = job_;
    const auto refusal = worker->refusal();
    if (!job || !refusal) return;
    logger().warning("Spline: closed cut refused: ", refusal->what());
    no_cut(job->saved, std::string("refused: ") + refusal->what());
    if (worker->reuse()) reuse_ = std::make_pair(job->cache_key, worker->reuse());
    if (job->session != client_ || !client_) return;
    // A positive value means the worker had already tried moving the surface by up to that
    // distance. The curves shown are then the original ones where available, as the user has to
    // adjust the curve that was drawn.
    const double shift = refusal->shift_exhausted.value_or(0.0);
    if (shift > 0.0) {
        client_->show_section_curves(refusal->original_curves.value_or(refusal->section_curves));
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", shift);
        warn(tr_dialog("The cutting surface only grazes the part along the curve, even after shifting it by up to {shift} mm. "
                       "Adjust the curve (move some points away from flat areas) and try again.",
                       {{"shift", std::string(text)}}));
    } else {
        client_->show_section_curves(refusal->section_curves);
        warn(tr_dialog("The cut could not be completed.\n\n{error}", {{"error", std::string(refusal->what())}}));
    }
    refresh();
}

// The worker's own message goes to the log, while the user sees the general text.
void SplineCutRun::on_failed(const QString& message) {
    close_dialog();
    logger().warning("Spline: failure: ", message.toStdString());
    if (job_) no_cut(job_->saved, "error");
    warn(tr_dialog("Cut failed. Output files missing."));
    refresh();
}

void SplineCutRun::on_cancelled() {
    close_dialog();
    if (job_) no_cut(job_->saved, "cancelled");
    logger().info("Spline: cut cancelled");
    status(tr_dialog("Cut cancelled."));
    refresh();
}

// Returns "add", "precut" or "cancel", which on_done compares literally. Enter takes "add"; Escape
// or closing the box counts as "cancel". The number of curves only selects the wording.
std::string SplineCutRun::_ask_cut_spline_joined(const QString& title, int n_curves) {
    QMessageBox box(QMessageBox::Question, title,
                    n_curves > 1 ? tr_dialog("The part is still joined to the rest of the model somewhere else, so these "
                                             "curves alone cannot separate it.")
                                 : tr_dialog("The part is still joined to the rest of the model somewhere else, so this "
                                             "curve alone cannot separate it."),
                    QMessageBox::NoButton, services_.window_widget());
    box.setObjectName(QStringLiteral("cut_spline_joined_question"));
    QPushButton* add = box.addButton(widgets::translated("dialog button", "Add another curve"), QMessageBox::ActionRole);
    QPushButton* precut = box.addButton(widgets::translated("dialog button", "Pre-cut now"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(widgets::translated("dialog button", "Cancel"), QMessageBox::RejectRole);
    add->setObjectName(QStringLiteral("add"));
    precut->setObjectName(QStringLiteral("precut"));
    cancel->setObjectName(QStringLiteral("cancel"));
    box.setDefaultButton(add);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == add) return "add";
    if (box.clickedButton() == precut) return "precut";
    return "cancel";
}

// ---- Preview ----

void SplineCutRun::enter_preview(spline::PatchCutResult result, std::vector<spline::PatchPtr> trial) {
    // Filled completely before it is moved into preview_, since the functions called next read it
    // from there.
    Preview preview;
    preview.job = job_;
    preview.result = std::move(result);
    preview.trial = std::move(trial);
    // A pre-cut is previewed without a tenon, whatever the client's settings were when the job
    // started.
    preview.tenon = job_->precut ? std::nullopt : job_->request.tenon;
    preview_ = std::move(preview);
    show_preview_caps();
    // The body is faded so that the cut faces inside it can be seen; _exit_cut_spline_preview sets
    // it back to opaque.
    if (vtkActor* body = services_.body_actor()) body->GetProperty()->SetOpacity(0.3);
    services_.render();
    const auto& closure = preview_->result.closure;
    logger().info("Spline: preview of ", preview_->result.pieces.size(), " piece(s), tenon ",
                  closure.tenon.value_or("none"), ", ", preview_->result.stats.seconds, " s");
    // A missing tenon does not block the cut: the pieces can still be written as shown, and the
    // message says so.
    if (preview_->tenon && closure.tenon.value_or("") != "ok")
        status(tr_dialog("Preview ready, but no tenon could be placed on the cut face. Click Cut to write the pieces as shown."));
    else
        status(tr_dialog("Preview ready: check the cut faces and the tenon, then click Cut."));
    refresh();
}

// Draws the result held in preview_ and notes the name of each actor added, which is what
// remove_preview_caps works from. A face that cannot be shown is logged and the others still
// appear.
void SplineCutRun::show_preview_caps() {
    view::Plotter* plt = services_.plotter();
    if (!preview_ || !plt) return;
    int index = 0;
    for (const auto& cap : preview_->result.caps) {
        if (!cap || cap->F.rows() == 0) continue;
        const std::string name = PREVIEW_PREFIX + std::to_string(index++);
        try {
            vtkSmartPointer<vtkPolyData> pd = geom::to_polydata(*cap);
            auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
            normals->SetInputData(pd);
            // Without splitting, points stay shared across sharp edges, so the face is not broken
            // up into separately shaded parts.
            normals->SplittingOff();
            normals->Update();
            pd = normals->GetOutput();
            view::MeshStyle style;
            style.colour = PREVIEW_CAP_COLOR;
            style.pickable = false;
            vtkActor* actor = plt->add_mesh(pd, name, style);
            if (actor) {
                vtkProperty* front = actor->GetProperty();
                front->BackfaceCullingOff();
                front->SetAmbient(0.7);
                front->SetDiffuse(0.5);
                // Copied from the front so that both sides keep the same lighting settings and
                // differ only in colour.
                auto back = vtkSmartPointer<vtkProperty>::New();
                back->DeepCopy(front);
                back->SetColor(PREVIEW_CAP_BACK[0], PREVIEW_CAP_BACK[1], PREVIEW_CAP_BACK[2]);
                actor->SetBackfaceProperty(back);
            }
            preview_->actors.push_back(name);
        } catch (const std::exception& error) {
            logger().warning("Spline: cut face not shown: ", error.what());
        }
    }
    // The exact cut line, drawn from the segments the cut itself computed.
    if (!preview_->result.contour.empty()) {
        const std::string name = PREVIEW_PREFIX + std::string("line");
        view::MeshStyle style;
        style.colour = PREVIEW_LINE_COLOR;
        style.pickable = false;
        style.line_width = 3.0;
        plt->add_mesh(spline::contour_polydata(preview_->result.contour), name, style);
        preview_->actors.push_back(name);
    }
    // The cut faces are open surfaces that may be seen from behind, so their back sides have to be
    // lit as well.
    if (auto* renderer = plt->renderer()) renderer->TwoSidedLightingOn();
    plt->render();
}

// The list is emptied even if a removal failed, so the names can be filled in afresh by the next
// show_preview_caps.
void SplineCutRun::remove_preview_caps() {
    view::Plotter* plt = services_.plotter();
    if (!preview_ || !plt) return;
    for (const auto& name : preview_->actors) {
        try {
            plt->remove_actor(name, false);
        } catch (const std::exception& error) {
            logger().warning("Spline: cut face not removed: ", error.what());
        }
    }
    preview_->actors.clear();
}

// Looks the actors up by name at each call, leaving out names that no longer lead to an actor.
std::vector<vtkActor*> SplineCutRun::preview_actors() const {
    std::vector<vtkActor*> out;
    view::Plotter* plt = services_.plotter();
    if (!preview_ || !plt) return out;
    for (const auto& name : preview_->actors)
        if (auto* actor = vtkActor::SafeDownCast(plt->actor(name))) out.push_back(actor);
    return out;
}

// With an outcome the preview is given up and the curve's record is settled through no_cut.
// Without one the cut is going ahead, and the record is left for _write_cut_spline_pieces to
// complete.
void SplineCutRun::_exit_cut_spline_preview(const std::optional<std::string>& outcome) {
    if (!preview_) return;
    // A size step still waiting would otherwise fire after its preview has gone.
    if (tenon_timer_) tenon_timer_->stop();
    remove_preview_caps();
    // Taken out and reset before the record and the view are touched, so a call coming back in
    // here finds no preview and returns.
    Preview preview = std::move(*preview_);
    preview_.reset();
    if (outcome) {
        no_cut(preview.job ? preview.job->saved : std::nullopt, *outcome);
        logger().info("Spline: preview left (", *outcome, ")");
    }
    if (vtkActor* body = services_.body_actor()) body->GetProperty()->SetOpacity(1.0);
    services_.render();
}

// Redoes the last stage of the cut with the client's present tenon settings, starting from the
// prepared cut kept in the result, so no worker is needed. It does nothing for a pre-cut, for a
// joined part or when the settings equal those shown.
void SplineCutRun::_refinalize_cut_spline_preview() {
    if (!preview_ || !preview_->job || preview_->job->precut || !preview_->result.prepared) return;
    if (preview_->result.prepared->joined() || !client_) return;
    const auto tenon = client_->tenon_settings();
    if (same_tenon(tenon, preview_->tenon)) return;
    // Computed into a separate result, so an exception leaves the preview on screen untouched.
    spline::PatchCutResult result;
    try {
        WaitCursor wait;
        result = preview_->result.prepared->finalize(tenon);
        // Carries the prepared cut over if the new result lacks it; without it the next tenon
        // change could not be replayed.
        if (!result.prepared) result.prepared = preview_->result.prepared;
    } catch (const std::exception& error) {
        logger().warning("Spline: tenon not replayed: ", error.what());
        status(tr_dialog("The tenon could not be updated; the preview is unchanged."));
        return;
    }
    remove_preview_caps();
    preview_->result = std::move(result);
    preview_->tenon = tenon;
    // The job is kept in step with the preview, so both describe the same tenon.
    preview_->job->request.tenon = tenon;
    show_preview_caps();
    if (tenon && preview_->result.closure.tenon.value_or("") != "ok")
        status(tr_dialog("Preview updated, but no tenon could be placed on the cut face."));
    else
        status(tr_dialog("Preview updated."));
}

// Size steps are gathered by a timer that restarts each time: steps at 0, 300 and 600 ms cause one
// replay at about 1600 ms. Other changes are replayed at once.
void SplineCutRun::tenon_changed(bool size_step) {
    if (!preview_) return;
    if (!size_step) {
        // The replay below reads the current settings, so it covers a waiting size step too.
        if (tenon_timer_) tenon_timer_->stop();
        _refinalize_cut_spline_preview();
        return;
    }
    if (!tenon_timer_) {
        tenon_timer_ = new QTimer(this);
        tenon_timer_->setSingleShot(true);
        tenon_timer_->setInterval(TENON_DEBOUNCE_MS);
        connect(tenon_timer_, &QTimer::timeout, this, &SplineCutRun::_refinalize_cut_spline_preview);
    }
    tenon_timer_->start();
}

// Writes the result already on screen without cutting again. A size step still waiting on the
// timer is dropped with the preview, so the pieces are the ones shown.
void SplineCutRun::confirm_preview() {
    if (!preview_) {
        status(tr_dialog("Run Preview first: Cut writes exactly what the preview shows."));
        refresh();
        return;
    }
    const auto job = preview_->job;
    if (!job || job->session != client_) {
        logger().info("Spline: the preview session is no longer the current session");
        _exit_cut_spline_preview(std::string("no session"));
        refresh();
        return;
    }
    // Copied first, because leaving the preview on the next line destroys the original, while the
    // pieces, closure and verdict are needed for writing.
    const spline::PatchCutResult result = preview_->result;
    _exit_cut_spline_preview(std::nullopt);
    _write_cut_spline_pieces(spline::pieces_polydata(result.pieces), job->source_file, job->workzone, job->saved, true,
                             &result, &result.verdict);
    refresh();
}

// ---- Saved curves ----

void SplineCutRun::load_cut_spline_curve() {
    if (!client_) return;
    const auto workzone = services_.workzone_root();
    if (!workzone) return;
    const auto folder = spline::store_root(*workzone);
    if (!folder) return;
    smart_select::BrowserTexts texts{tr_dialog("No saved curves found."), tr_dialog("Rename curve"), tr_dialog("New name:"),
                                     tr_dialog("A curve with this name already exists."), tr_dialog("Delete curve {name}?"),
                                     tr_dialog("No preview")};
    // The dialog calls back with the chosen path, and the boolean tells it whether the curve was
    // taken.
    smart_select::browse_files_dialog(
        services_.window_widget(), *folder, ".json", tr_dialog("Load saved curve"), [this](const fs::path& path) { return _load_cut_spline_file(path); },
        texts, {}, [this](const QString& text) { status(text); });
}

// The checks on the file, on its mode and on an unfinished drawing come before anything is
// changed, so a file turned away by them leaves the preview and the current curve alone.
bool SplineCutRun::_load_cut_spline_file(const fs::path& path) {
    if (!client_) return false;
    spline::CurveFile file;
    try {
        file = spline::read_curve_file(path);
    } catch (const spline::CurveFileRefused& e) {
        status(tr_dialog("This curve file cannot be used: {error}.", {{"error", e.reason()}}));
        return false;
    }
    if (file.curve.closed != client_->closed_mode()) {
        status(tr_dialog("This curve was drawn in the other Spline mode (open / closed)."));
        return false;
    }
    if (client_->drawing()) {
        status(tr_dialog("Finish or clear the current curve first."));
        return false;
    }
    // The preview belongs to the curve that is about to change, so it cannot be confirmed any
    // more.
    _exit_cut_spline_preview(std::string("curve changed"));
    // A closed curve on screen is kept, to be cut together with the loaded one.
    if (client_->editing() && client_->closed_mode()) client_->add_current_to_finished();
    if (!client_->load_state(file.state)) {
        status(tr_dialog("This curve file cannot be used."));
        return false;
    }
    status(tr_dialog("Curve {name} loaded.", {{"name", path.stem().string()}}));
    return true;
}

// ---- Pieces ----

bool SplineCutRun::_write_cut_spline_pieces(const std::vector<vtkSmartPointer<vtkPolyData>>& pieces,
                                            const fs::path& source_file, const fs::path& workzone,
                                            const std::optional<spline::SaveRecord>& saved, bool closed,
                                            const spline::PatchCutResult* result, const spline::PiecesVerdict* verdict) {
    // Shared last stage of both modes: stage the pieces in a cut session, attach what the verdict
    // says, finalize, then record success. It returns true only if finalizing succeeded, and each
    // failure settles the curve's record.
    CutOutputSession* session = command_.open_cut_session(source_file, workzone);
    if (!session) {
        no_cut(saved, "no cut session");
        return false;
    }
    try {
        WaitCursor wait;
        spline::stage_spline_pieces(*session, pieces, io::load_sidecar_xform(source_file), writer_);
        if (verdict) {
            // The pieces just staged are the last ones; what is wrong with them goes with their files.
            const auto staged = session->staged_pieces();
            // The session may hold pieces from before, so the new ones are found by counting from
            // the end: with 5 staged and 2 just added, first is 3 and verdict entry 1 belongs to
            // staged[4].
            const std::size_t first = staged.size() >= pieces.size() ? staged.size() - pieces.size() : 0;
            for (std::size_t i = 0; i < verdict->pieces.size() && first + i < staged.size(); ++i)
                if (!verdict->pieces[i].empty()) session->note_piece_problem(staged[first + i], verdict->pieces[i]);
            // Problems of the cut as a whole have no piece to go with and are kept on the session
            // itself, as is the note on what was left unchecked.
            for (const std::string& problem : verdict->cut) session->cut_problems.push_back(problem);
            if (!verdict->unchecked.empty()) session->unchecked.push_back(verdict->unchecked);
        }
    } catch (const std::exception& error) {
        logger().error("Spline: pieces not written: ", error.what());
        // Staging may have stopped halfway, so the session is given up instead of being finalized
        // with some of its pieces.
        command_.abandon_cut_session();
        no_cut(saved, "error");
        warn(tr_dialog("Cut failed. Output files missing."));
        return false;
    }
    if (closed && result) {
        const auto& c = result->closure;
        logger().info("Spline: closure, welds ", c.welds_1e7, "/", c.welds_1e4, ", forced ", c.forced,
                      ", fan caps ", c.fan_caps, ", flat pairs ", c.flat_pairs, ", tenon ",
                      c.tenon.value_or("none"));
    }
    if (!command_._finalize_cut_session()) {
        no_cut(saved, "error");
        warn(tr_dialog("Cut failed. Output files missing."));
        return false;
    }
    // Only now that the pieces are on disk: the curve file and the session's flag record the cut.
    if (saved) spline::set_outcome(saved->json, "cut: " + std::to_string(pieces.size()) + " pieces");
    // Finished closed curves took part in this cut and are cleared so that they do not enter the
    // next one. For an open cut just the flag is set.
    if (client_) {
        if (closed) client_->clear_finished();
        client_->set_cut_since_edit(true);
    }
    // Forced closures or fan caps mean that the cut face is approximate. The pieces are already
    // written at this point, so this is advice and the result is still true.
    if (closed && result && (result->closure.forced != 0 || result->closure.fan_caps != 0))
        warn(tr_dialog("Due to the geometry of the part and of the selection curve, the cut face could not be built "
                       "precisely. You will probably need to repair the files before slicing."));
    return true;
}

}  // namespace morcela::cut_by_plane
