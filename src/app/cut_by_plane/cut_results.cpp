/*
 * Turns the files written by one cut step into saved pieces, and handles undo and redo of finished
 * cuts. A step folder enters through _process_cut_results, which stages the smaller half in the
 * shared session_ and keeps the bigger one as the work file, the body for the next step of a
 * sequence. _finalize_cut_session closes the session, pushes one CutOperation on undo_stack_ and
 * shows the pieces, so a whole sequence is undone as one cut. Failures go through fail_cut, which
 * rolls the session back and reloads the source. session_ is moved out of the member before it is
 * ended, so the next cut opens a fresh one.
 */
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_command_shared.hpp"
#include "cut_by_plane/cut_spline_mode.hpp"
#include "cut_by_plane/local_cut.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "io/mesh_polydata.hpp"
#include "io/sidecar.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "workers/local_cut_worker.hpp"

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
#include <vtkCutter.h>
#include <vtkMatrix4x4.h>
#include <vtkPlane.h>
#include <vtkPlaneSource.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkStripper.h>
#include <vtkTransform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
using morcela::widgets::guarded_debug;
using morcela::widgets::guarded_error;

namespace morcela::cut_by_plane {

using namespace detail;

namespace {

QString missing_output_text() { return QString::fromStdString(support::_("Cut failed. Output files missing.")); }

// The order of piece_suffixes() decides which file wins when a stem exists with several suffixes.
// The error_code overload makes an unreadable path count as absent instead of throwing.
std::optional<fs::path> find_piece(const fs::path& folder, const std::string& stem) {
    for (std::string_view suffix : core::piece_suffixes()) {
        const fs::path candidate = folder / (stem + std::string(suffix));
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// ---- Results, output and undo ----

CutOutputSession* CutByPlaneCommand::ensure_session(const fs::path& source, const fs::path& root) {
    // Later steps of a sequence reuse the open session, so source and root count only on the first
    // call; the backup stays that of the body before the first step.
    if (session_) return session_.get();
    try {
        auto session = std::make_unique<CutOutputSession>(root, source);
        session->backup_source();
        // Stored only after backup_source() has succeeded, so session_ never holds a session
        // without a backup to roll back to.
        session_ = std::move(session);
    } catch (const std::exception& error) {
        logger().warning("Cut session failed: ", error.what());
        warn(widgets::translated("cut by plane dialog", "Cut failed. Output files missing."));
        return nullptr;
    }
    return session_.get();
}

// Adds the step's tenon count to the session, which books it only in commit_tenons() after a
// successful finalize. Counts matter only for a pending cut with femfem set; for other cuts the
// file is read and removed without a note.
void CutByPlaneCommand::note_cut_tenons(const fs::path& step_folder) {
    const fs::path json = step_folder / "tenons.json";
    std::error_code ec;
    if (!fs::exists(json, ec)) return;
    const auto count = static_cast<long long>(load_tenon_centers(json).size());
    // Removed once counted, so a second pass over the same folder would find no file and add
    // nothing.
    fs::remove(json, ec);
    if (session_ && pending_ && pending_->femfem && count > 0)
        session_->note_tenons(pending_->template_path, pending_->size_mm, count);
}

// Collects the check's remarks over the steps of a session, for say_cut_check to report once at
// the end. Needs session_ to be open, hence the call after ensure_session.
void CutByPlaneCommand::note_cut_check(const fs::path& step_folder) {
    const fs::path json = step_folder / CHECK_NOTES;
    std::error_code ec;
    if (!session_ || !fs::exists(json, ec)) return;
    try {
        const nlohmann::ordered_json notes = core::load_json(json);
        const auto add = [&](const char* key, std::vector<std::string>& to) {
            // A missing key or a value that is not a string is skipped. The find below keeps one
            // copy of a repeated text, so three steps with the same joint remark give one line.
            if (!notes.contains(key) || !notes[key].is_string()) return;
            const std::string text = notes[key].get<std::string>();
            if (std::find(to.begin(), to.end(), text) == to.end()) to.push_back(text);
        };
        if (session_->unchecked.empty()) add("unchecked", session_->unchecked);  // the first step's body says it
        add("joints", session_->check_notes);
    } catch (const std::exception& error) {
        logger().warning("Cut check notes unreadable: ", error.what());
        // Unreadable notes count as a reason for not being checked, so the user is told that
        // instead of seeing a plain success.
        session_->unchecked.push_back("the check's notes could not be read");
    }
}

// Takes in one finished step. With sequence set, the session stays open and the bigger half is
// loaded as the next body; otherwise the session is finalized here. Example: a body of 1000 cut
// into 300 and 700, then the 700 into 200 and 500, leaves 300 and 200 staged and 500 as the work
// file.
void CutByPlaneCommand::_process_cut_results(const fs::path& step_folder, bool sequence) {
    const auto a1 = find_piece(step_folder, "A1");
    const auto a2 = find_piece(step_folder, "A2");
    std::error_code ec;
    // A missing A2 is accepted only with the marker, meaning the cut was made but left one
    // connected part. When A2 exists the marker is not looked at.
    const bool joined = !a2 && fs::exists(step_folder / JOINED_MARKER, ec);
    if (!a1 || (!a2 && !joined)) {
        fail_cut(missing_output_text());
        return;
    }
    vtkSmartPointer<vtkPolyData> mesh1;
    vtkSmartPointer<vtkPolyData> mesh2;
    // A read that throws leaves its mesh null, so the null check below handles a thrown error and
    // an empty result alike.
    try {
        mesh1 = io::read_piece_polydata(*a1);
        if (a2) mesh2 = io::read_piece_polydata(*a2);
    } catch (const std::exception& error) {
        logger().warning("Cut pieces unreadable: ", error.what());
    }
    if (!mesh1 || (a2 && !mesh2)) {
        fail_cut(missing_output_text());
        return;
    }
    // A Cut All step may have cut a piece an earlier step set aside instead of the body.
    std::optional<fs::path> holder;
    if (fs::exists(step_folder / workers::HOLDER_FILE, ec)) {
        std::ifstream in(step_folder / workers::HOLDER_FILE);
        std::string text;
        std::getline(in, text);
        // An empty first line leaves holder unset, and the step is then treated as a cut of the
        // body.
        if (!text.empty()) holder = fs::path(text);
    }
    const bool coloured = a1->extension() == ".ply";
    fs::path big = *a1;
    std::optional<fs::path> small;
    double big_volume = mesh_volume(mesh1);
    double small_volume = 0.0;
    if (joined) {
        services_.show_message({.icon = QMessageBox::Information,
                                .text = widgets::translated("cut by plane dialog", "This cut does not separate the model: the part beyond the cut line is still joined to the rest of "
                "the model somewhere else.") +
                "\n\n" +
                widgets::translated("cut by plane dialog", "The cut was made anyway. Both faces are closed and kept 0.05 mm apart, so the part will come "
                    "off cleanly once you cut the other connection."),
                                .title = title(),
                                .object_name = QStringLiteral("cut_joined_notice")});
    } else {
        const double v2 = mesh_volume(mesh2);
        // The bigger half carries on as the body. With A1 at 1200 and A2 at 3400 the two swap, so
        // A1 is staged and A2 goes on; at equal volumes A1 stays the big one. A joined cut skips
        // this and has no small piece.
        if (v2 > big_volume) {
            small = *a1;
            small_volume = big_volume;
            big = *a2;
            big_volume = v2;
        } else {
            small = *a2;
            small_volume = v2;
        }
    }
    const auto root = workzone_root();
    if (!root) {
        warn(widgets::translated("cut by plane dialog", "No open workzone. Open a project first."));
        return;
    }
    const auto source = services_.current_file();
    if (!source) return;
    const std::string suffix = coloured ? ".ply" : ".stl";
    CutOutputSession* session = ensure_session(*source, *root);
    if (!session) return;
    // Both notes write into session_, so they have to follow ensure_session.
    note_cut_tenons(step_folder);
    note_cut_check(step_folder);
    try {
        // The copy comes before register_piece, so the session only learns of a staged file that
        // is complete. The original path is passed along as well as the staged one.
        if (small) {
            const fs::path staged = session->stage_path(suffix);
            fs::copy_file(*small, staged, fs::copy_options::overwrite_existing);
            session->register_piece(staged, small_volume, *small);
        }
        if (holder) {
            // The bigger half takes the place of the piece it was cut from; the body stays.
            if (!session->restage_piece(*holder, big, big_volume))
                throw std::runtime_error("the piece this step cut is not among the staged pieces");
            return;
        }
        // Copied under a .part name first and then renamed over the work file. A copy that breaks
        // off halfway leaves the work file of the step before intact.
        const fs::path work = *root / (session->work_stem() + suffix);
        const fs::path tmp = *root / (session->work_stem() + suffix + ".part");
        fs::copy_file(big, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, work);
        io::copy_sidecar(big, work);
        // Set only after the file is in place. _finalize_cut_session later adds this path and
        // volume as the last piece.
        session->work_path = work;
        session->work_volume = big_volume;
    } catch (const std::exception& error) {
        logger().warning("Cut step output failed: ", error.what());
        fail_cut(widgets::translated("cut by plane dialog", "Cut failed. Output files missing."));
        return;
    }
    // Old outputs are cleared before the new body is loaded. The session stays open and nothing
    // goes on the undo stack yet.
    if (sequence) {
        _clear_cut_by_plane_outputs();
        services_.load_body(*session->work_path);
        return;
    }
    _finalize_cut_session();
}

// Ends a cut that went wrong: drops the queued steps, takes back what the session did and tells
// the user why. Without a session there is nothing to take back, and the message says that nothing
// was changed.
void CutByPlaneCommand::fail_cut(const QString& why) {
    queue_.clear();
    skipped_.clear();
    QString outcome = widgets::translated("cut by plane dialog", "Nothing was changed.");
    // Moved out first, so session_ is already empty while the rollback and the reload run, and
    // stays empty even if one of them throws.
    std::unique_ptr<CutOutputSession> session = std::move(session_);
    if (session) {
        try {
            session->roll_back();
            services_.load_body(session->source_path());
        } catch (const std::exception& error) {
            logger().error("Cut not taken back: ", error.what());
            outcome = widgets::translated("cut by plane dialog", "The cut could not be taken back: {why}",
                                          {{"why", error.what()}});
        }
    }
    services_.show_message({.icon = QMessageBox::Warning,
                            .text = why + "\n" + outcome,
                            .title = QString::fromStdString(support::_("Error")),
                            .object_name = QStringLiteral("cut_output_missing")});
}

// Drops an unfinished session without a message and without reloading the body, unlike fail_cut.
void CutByPlaneCommand::abandon_cut_session() {
    if (!session_) return;
    std::unique_ptr<CutOutputSession> session = std::move(session_);
    guarded_error(logger(), "Cut session abandon", [&] { session->abandon(); });
}

// Writes the final pieces, then books tenons, updates the stacks and shows the result. Returns
// true only when at least one piece was written; a false return has either gone through fail_cut,
// found no session or written no piece.
bool CutByPlaneCommand::_finalize_cut_session() {
    if (!session_) return false;
    std::vector<fs::path> pieces;
    try {
        std::error_code ec;
        // The body left over after the last step becomes a piece too. It is added before
        // finalize(), which builds the list of pieces from what the session holds.
        if (session_->work_path && fs::exists(*session_->work_path, ec))
            session_->add_piece(*session_->work_path, session_->work_volume);
        pieces = session_->finalize();
        // The work files go only after finalize() has returned pieces; if it throws, they are
        // still there for the rollback.
        if (!pieces.empty()) session_->discard_work_files();
    } catch (const FinalizeError& error) {
        // finalize took the cut back already.
        logger().warning("Cut output failed: ", error.what());
        // Taking the session out here makes fail_cut find none, so it does not roll back a second
        // time and only shows the message.
        std::unique_ptr<CutOutputSession> session = std::move(session_);
        services_.load_body(session->source_path());
        fail_cut(widgets::translated("cut by plane dialog", "Cut failed: {why}", {{"why", error.what()}}));
        return false;
    } catch (const std::exception& error) {
        logger().warning("Cut output failed: ", error.what());
        fail_cut(widgets::translated("cut by plane dialog", "Cut failed: {why}", {{"why", error.what()}}));
        return false;
    }
    std::unique_ptr<CutOutputSession> session = std::move(session_);
    session->close();
    const std::vector<std::string> unchecked = session->unchecked, notes = session->check_notes;
    std::vector<std::string> problems = session->written_problems();
    problems.insert(problems.end(), session->cut_problems.begin(), session->cut_problems.end());
    if (pieces.empty()) {
        logger().warning("Cut wrote no piece");
        return false;
    }
    // Past this point the cut stands. If the stock update throws, the error is logged, batches
    // stays empty and the operation is built without any tenon batches.
    std::vector<TenonBatch> batches;
    try {
        batches = session->commit_tenons();
    } catch (const std::exception& error) {
        logger().warning("Tenon stock update failed: ", error.what());
    }
    // A new cut makes the undone ones unreachable, so they are purged before the stack lets go of
    // them.
    for (CutOperation& op : redo_stack_) guarded_error(logger(), "purge", [&] { op.purge(); });
    redo_stack_.clear();
    undo_stack_.push_back(session->build_operation(pieces, batches));
    guarded_error(logger(), "Body history", [&] { services_.end_body_history("Cut"); });
    // Shown before the check is reported, because _display_cut_pieces sets its own status text;
    // the check's texts then come last.
    _display_cut_pieces(pieces);
    say_cut_check(pieces, unchecked, notes, problems);
    return true;
}

// Tells which zones were left out. The list is emptied before the message, so the same zones are
// not named again after the next cut.
void CutByPlaneCommand::say_skipped_zones(bool cut) {
    if (skipped_.isEmpty()) return;
    const QString zones = skipped_.join("\n");
    skipped_.clear();
    if (cut)
        warn(widgets::translated("cut by plane dialog", "Cut All finished, but these zones were not cut:\n{zones}",
                                 {{"zones", zones.toStdString()}}));
    else
        warn(widgets::translated("cut by plane dialog", "Nothing was cut:\n{zones}", {{"zones", zones.toStdString()}}));
}

// The three kinds of remark are independent, so one cut can give a status text and two warnings.
// Skipped checks only reach the status line, while failed checks and joint notes are raised as
// warnings.
void CutByPlaneCommand::say_cut_check(const std::vector<fs::path>& pieces, const std::vector<std::string>& unchecked,
                                      const std::vector<std::string>& notes, const std::vector<std::string>& problems) {
    QStringList names;
    for (const fs::path& piece : pieces) names << QString::fromStdString(piece.filename().string());
    if (!unchecked.empty()) {
        QStringList why;
        for (const std::string& u : unchecked) why << QString::fromStdString(u);
        status(widgets::translated("cut by plane dialog", "Cut finished. Saved {names}. The pieces were not checked: {why}.",
                                   {{"names", names.join(", ").toStdString()}, {"why", why.join("; ").toStdString()}}),
               10000);
    }
    if (!problems.empty()) {
        QStringList what;
        for (const std::string& p : problems) what << QString::fromStdString(p);
        warn(widgets::translated("cut by plane dialog",
                                 "Cut finished. Saved {names}, but these pieces failed the check; you will probably "
                                 "need to repair them before slicing:\n{what}",
                                 {{"names", names.join(", ").toStdString()}, {"what", what.join("\n").toStdString()}}));
    }
    if (notes.empty()) return;
    QStringList what;
    for (const std::string& n : notes) what << QString::fromStdString(n);
    warn(widgets::translated("cut by plane dialog", "Cut finished. Saved {names}, with flat cut faces: {what}.",
                             {{"names", names.join(", ").toStdString()}, {"what", what.join("\n").toStdString()}}));
}

// Shows the first piece as the body and the rest ghosted beside it. Undo passes just the source,
// which leaves nothing to ghost. An empty list returns early, since front() and begin() + 1 need
// an element.
void CutByPlaneCommand::_display_cut_pieces(const std::vector<fs::path>& pieces) {
    if (pieces.empty()) return;
    // The gizmo's pose is copied before the outputs are cleared and the body is replaced;
    // restore_visuals puts it back, so the plane stays where the user left it.
    if (gizmo_) {
        std::array<double, 16> m{};
        vtkMatrix4x4::DeepCopy(m.data(), gizmo_->transform->GetMatrix());
        saved_matrix_ = m;
    }
    _clear_cut_by_plane_outputs();
    services_.load_body(pieces.front());
    QCoreApplication::processEvents();
    const std::vector<fs::path> others(pieces.begin() + 1, pieces.end());
    bool previewed = true;
    guarded_error(logger(), "Prepare previews of the pieces", [&] {
        // Stays false only if one of the two calls below throws. The loop after this then draws
        // the pieces itself.
        previewed = false;
        // The other pieces are shown in the tree, ghosted, and ghosted in the view.
        services_.show_ghosted_beside_body(others);
        services_.render();
        previewed = true;
    });
    // Fallback drawing, starting at 1 because piece 0 is already the body. Three pieces give the
    // names cut_piece_1 and cut_piece_2, kept in fallback_names_. A piece that cannot be read is
    // skipped without stopping the others.
    for (std::size_t i = 1; i < pieces.size() && !previewed; ++i) {
        vtkSmartPointer<vtkPolyData> mesh;
        guarded_error(logger(), "Piece read", [&] { mesh = io::read_piece_polydata(pieces[i]); });
        view::Plotter* plt = services_.plotter();
        if (!mesh || !plt) continue;
        view::MeshStyle style;
        const auto base = services_.part_colour();
        style.colour = {base[0], base[1], base[2]};
        style.opacity = 0.3;
        const std::string name = "cut_piece_" + std::to_string(i);
        plt->add_mesh(mesh, name, style);
        fallback_names_.push_back(name);
    }
    restore_visuals();
    toggle_cut_by_plane_ghost(false);
    _update_cut_by_plane_progress(100, widgets::translated("cut by plane dialog", "Cut finished."));
    QStringList names;
    for (const fs::path& piece : pieces) names << QString::fromStdString(piece.filename().string());
    status(widgets::translated("cut by plane dialog", "Cut finished. Saved {names}", {{"names", names.join(", ").toStdString()}}), 5000);
}

// Rebuilds the cutting tools on a newly loaded body. An active spline drawing follows the body and
// the plane gizmo is not set up; otherwise the gizmo gets its saved pose back. Does nothing once
// the command is inactive.
void CutByPlaneCommand::restore_visuals() {
    if (!active()) return;
    if (spline_->spline_active()) {
        // The body changed: the drawing follows it.
        spline_->follow_body();
        return;
    }
    _setup_cut_by_plane_visuals();
    if (saved_matrix_ && gizmo_) {
        auto matrix = vtkSmartPointer<vtkMatrix4x4>::New();
        matrix->DeepCopy(saved_matrix_->data());
        // The pose goes in first, then the scale for the current camera, and the plane is read
        // from the gizmo last. The surfaces are generated after that, so they match the restored
        // plane.
        gizmo_->transform->SetMatrix(matrix);
        gizmo_->_update_scale_from_camera();
        _update_cut_plane_from_gizmo(false, false);
    }
    _generate_cut_plane_surfaces(true);
}

// Starts by calling remove_undo_shortcuts, which avoids double bindings but also empties both undo
// stacks. Installing again therefore forgets earlier cuts.
void CutByPlaneCommand::install_undo_shortcuts() {
    remove_undo_shortcuts();
    QWidget* window = services_.window_widget();
    auto* undo = new QShortcut(QKeySequence::Undo, window);
    auto* redo = new QShortcut(QKeySequence::Redo, window);
    shortcuts_ = {undo, redo};
    // Ctrl+Y redoes too where the platform's Redo lacks it (a second binding would be ambiguous).
    const QKeySequence ctrl_y(Qt::CTRL | Qt::Key_Y);
    if (!QKeySequence::keyBindings(QKeySequence::Redo).contains(ctrl_y))
        shortcuts_.push_back(new QShortcut(ctrl_y, window));
    for (QPointer<QShortcut>& shortcut : shortcuts_) shortcut->setContext(Qt::WindowShortcut);
    connect(undo, &QShortcut::activated, this, &CutByPlaneCommand::undo_cut);
    // Index 0 is undo and whatever follows is redo, which makes one or two entries depending on
    // whether Ctrl+Y was added.
    for (std::size_t i = 1; i < shortcuts_.size(); ++i)
        connect(shortcuts_[i], &QShortcut::activated, this, &CutByPlaneCommand::redo_cut);
}

// Also ends the undo history: the operations on both stacks are purged, so cuts made before this
// can no longer be undone or redone.
void CutByPlaneCommand::remove_undo_shortcuts() {
    for (QPointer<QShortcut>& shortcut : shortcuts_)
        if (shortcut) {
            // Disabled at once because deleteLater waits for the event loop, and the shortcut
            // could still fire until then.
            shortcut->setEnabled(false);
            shortcut->deleteLater();
        }
    shortcuts_.clear();
    for (CutOperation& op : redo_stack_) guarded_error(logger(), "purge", [&] { op.purge(); });
    for (CutOperation& op : undo_stack_) guarded_error(logger(), "purge", [&] { op.purge(); });
    redo_stack_.clear();
    undo_stack_.clear();
    guarded_debug(logger(), "prepared mesh cache", [] { clear_prepared_mesh_cache(); });
}

// The spline drawing gets the first chance, so its own steps are undone before any cut is, even
// while a cut is running. After that a running cut blocks undo, as it does redo.
void CutByPlaneCommand::undo_cut() {
    if (spline_->session_undo()) return;
    if (running()) {
        status(widgets::translated("cut by plane dialog", "A cut is running."), 3000);
        return;
    }
    if (undo_stack_.empty()) {
        status(widgets::translated("cut by plane dialog", "Nothing to undo."), 3000);
        return;
    }
    CutOperation op = undo_stack_.back();
    undo_stack_.pop_back();
    try {
        op.undo();
    } catch (const std::exception& error) {
        logger().warning("Cut undo failed: ", error.what());
    }
    redo_stack_.push_back(op);
    // Drops cached previews of the pieces, since the cut that made them has been taken back.
    for (const fs::path& piece : op.pieces())
        guarded_error(logger(), "preview cache", [&] { services_.forget_file_preview(piece); });
    _display_cut_pieces({op.source_path()});
    // "Cut finished." at 100 % spoke of the cut now undone.
    _show_cut_by_plane_idle(widgets::translated("cut by plane dialog", "Cut undone."));
    status(widgets::translated("cut by plane dialog", "Cut undone."), 3000);
}

// Mirror of undo_cut without the spline step: the operation moves back to the undo stack and its
// pieces are shown again, the first one as the body.
void CutByPlaneCommand::redo_cut() {
    if (running()) {
        status(widgets::translated("cut by plane dialog", "A cut is running."), 3000);
        return;
    }
    if (redo_stack_.empty()) {
        status(widgets::translated("cut by plane dialog", "Nothing to redo."), 3000);
        return;
    }
    CutOperation op = redo_stack_.back();
    redo_stack_.pop_back();
    try {
        op.redo();
    } catch (const std::exception& error) {
        logger().warning("Cut redo failed: ", error.what());
    }
    undo_stack_.push_back(op);
    _display_cut_pieces(op.pieces());
    _show_cut_by_plane_idle(widgets::translated("cut by plane dialog", "Cut redone."));
    status(widgets::translated("cut by plane dialog", "Cut redone."), 3000);
}

// ---- Window binding ----

CutByPlaneCommand* install_cut_by_plane(services::WindowServices& services) { return new CutByPlaneCommand(services); }

}  // namespace morcela::cut_by_plane
