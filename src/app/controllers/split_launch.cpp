/*
 * Takes a Split from the menu command to its settled result, with the cutting done on a worker
 * thread and the rest on the GUI thread. generate_split_models checks model, project and boxes,
 * opens the progress window and starts the worker, whose signals return as queued calls to the
 * _on_ handlers. _on_finished undoes the launch state and passes a copy of the outcome to
 * settle_split_result, which either discards the staging folder or commits it as the results and
 * enters Explode. The window holds the state of the run: _split_worker marks it as running, and
 * _split_dialog, _split_body_paints_held and the Split action have to be restored on whichever
 * path ends it.
 */
#include "controllers/split_launch.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/io.hpp"
#include "controllers/paint_display.hpp"
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "lap_joint/lap_joints.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "optimizesplit/split_preparation.hpp"
#include "support/i18n.hpp"
#include "surfacic/split_results.hpp"
#include "ui/joint_radios.hpp"
#include "ui/main_window.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "view/vtk_view.hpp"
#include "widgets/failure_text.hpp"
#include "widgets/guarded.hpp"
#include "widgets/multi_progress_dialog.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"
#include "workers/engraving_glyphs.hpp"
#include "workers/piece_read_ahead.hpp"
#include "workers/split_worker.hpp"

#include <QAction>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <string>
#include <vector>

namespace morcela::controllers {

namespace fs = std::filesystem;
using widgets::MultiProgressDialog;
using workers::DynamicBatchWorker;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.split_launch"); }

constexpr char TITLE_CTX[] = "split dialog title";

// Titles are looked up under their own translation context, while text() below looks a message up
// by its wording alone.
QString title(const char* text) { return widgets::translated(TITLE_CTX, text); }
QString text(const char* message) { return QString::fromStdString(support::_(message)); }

// A form without this spin box yields the fallback, so callers need no null check of their own.
double value_of(const QDoubleSpinBox* box, double fallback) { return box ? box->value() : fallback; }

// Each size falls back to the default LapParams already carries, so a box absent from the form
// leaves that default standing.
lap_joint::LapParams lap_params_of(const ui::Ui_MainWindow& form) {
    lap_joint::LapParams p;
    p.d1_mm = value_of(form.doubleSpinBox_LapD1, p.d1_mm);
    p.width_mm = value_of(form.doubleSpinBox_LapWidth, p.width_mm);
    p.height_mm = value_of(form.doubleSpinBox_LapHeight, p.height_mm);
    p.clearance_mm = value_of(form.doubleSpinBox_LapClearance, p.clearance_mm);
    return p;
}

void set_split_enabled(MainWindow& win, bool enabled) {
    if (win.ui && win.ui->actionSplit_Part_2) win.ui->actionSplit_Part_2->setEnabled(enabled);
}

// The Optimize boxes and their joint zones; without Optimize the grid stands.
bool prepare_split_cubes(MainWindow& win, QString& why) {
    // Without Optimize there is nothing to prepare, and true means that the boxes already in the
    // presplit state are to be cut as they are.
    if (!optimizesplit::is_optimize_active(*win.tools.get<optimizesplit::OptimizeTool>())) return true;
    // A refusal by the tool can carry its reason in why. An exception goes to the log instead, so
    // callers must expect false with an empty why.
    try {
        return optimizesplit::prepare_split_cubes(*win.tools.get<optimizesplit::OptimizeTool>(), &why);
    } catch (const std::exception& e) {
        logger().error("Optimized cut preparation failed: ", e.what());
        return false;
    }
}

constexpr char OUTCOME_CTX[] = "split outcome";
// Lines of a list a message shows before "and N more".
constexpr std::size_t LISTED_LINES = 8;

// The first lines, one bullet each, and how many more there are.
QString bullet_list(const std::vector<std::string>& lines) {
    // Every line starts with its own line break, so the list can be appended straight to a
    // sentence, and an empty list adds nothing at all.
    QString out;
    for (std::size_t i = 0; i < lines.size() && i < LISTED_LINES; ++i)
        out += "\n• " + QString::fromStdString(lines[i]);
    // With 11 lines, 8 are shown and the last bullet reads "and 3 more"; with exactly 8 there is
    // no such bullet.
    if (lines.size() > LISTED_LINES)
        out += "\n• " + widgets::translated(OUTCOME_CTX, "and {n} more",
                                            {{"n", static_cast<long long>(lines.size() - LISTED_LINES)}});
    return out;
}

core::TextArgs check_count(const surfacic::SplitOutcome& outcome) {
    return {{"checked", static_cast<long long>(outcome.check_failures.size())}};
}

// Why the pieces were not checked, with the way out; empty when they were.
QString unchecked_text(const surfacic::SplitOutcome& outcome) {
    // This return also protects the access to why[0] below, which needs at least one character.
    if (outcome.unchecked.empty()) return {};
    QString why = QString::fromStdString(outcome.unchecked);
    // The reason opens the sentence of the message, hence the capital.
    why[0] = why[0].toUpper();
    return widgets::translated(OUTCOME_CTX, "{why}. Prepare > Repair closes it.", {{"why", why.toStdString()}});
}

// A kept result whose pieces failed their check, or were not checked, says so once.
void tell_check(MainWindow& win, const surfacic::SplitOutcome& outcome) {
    const QString unchecked = unchecked_text(outcome);
    // With no failed check, the note about unchecked pieces stands alone as information. With
    // failures it is appended to the warning instead, so one box tells both.
    if (outcome.check_failures.empty()) {
        if (unchecked.isEmpty()) return;
        QMessageBox box(QMessageBox::Information, title("Split"), unchecked, QMessageBox::Ok, &win);
        box.setObjectName(QStringLiteral("uncheckedSplitNote"));
        box.exec();
        return;
    }
    logger().warning("Split: ", outcome.check_failures.size(), " check failure(s), their boxes' pieces lie in to-check/");
    QString message = widgets::translated(OUTCOME_CTX, "The Split finished, but {checked} of its boxes or pieces failed "
                                          "the check before they were written and lie in to-check/:",
                                          check_count(outcome)) +
                      bullet_list(outcome.check_failures);
    if (!unchecked.isEmpty()) message += "\n\n" + unchecked;
    QMessageBox box(QMessageBox::Warning, title("Split"), message, QMessageBox::Ok, &win);
    box.setObjectName(QStringLiteral("checkFailedSplitWarning"));
    box.exec();
}

// Closes the progress window of a Split that could not start.
void abandon_launch(MainWindow& win, const QString& why) {
    // The progress window is already on screen when the worker's constructor throws, so it has to
    // be closed here: no finished signal will come to do it.
    if (auto* dialog = win._split_dialog.data()) {
        dialog->accept();
        dialog->deleteLater();
    }
    // From here the state set by generate_split_models is taken back before the message box
    // blocks, so the window behind it is usable again once the user confirms.
    win._split_dialog = nullptr;
    win._split_body_paints_held.reset();
    set_split_enabled(win, true);
    widgets::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
    QMessageBox::warning(&win, title("Split"), why);
}

}  // namespace

// Reads widgets and the presplit state, so it has to run on the GUI thread; the worker receives
// the finished request and needs no access to the form.
surfacic::SplitRequest split_request_of(const MainWindow& win) {
    surfacic::SplitRequest request;
    if (win.current_stl_path()) request.model_path = *win.current_stl_path();
    request.boxes = win.presplit().grid_cubes;
    request.material = win.presplit().current_material;
    request.project_tenon_base_mm = win.presplit().project_pyr_base;
    request.tenon_template_kind = win.presplit().tenon_template_kind;
    request.custom_tenon_template = win.presplit().tenon_template_project_path;
    const core::GeneralParametersPtr settings = core::get_general_parameters();
    // A setting of 0 becomes 1 and one of 20 becomes 12. generate_split_models applies the same
    // clamp to the number of progress bars, and the two must agree, since thread reports name a
    // bar by its index.
    request.max_parallel = std::clamp(settings->max_parallel, 1, MAX_SPLIT_WORKERS);
    request.glyphs = workers::split_glyph_set(*settings);
    // Without a form the request keeps its default joint mode and clearance.
    if (!win.ui) return request;
    const ui::Ui_MainWindow& form = *win.ui;
    request.joint_mode = ui::joint_mode_of(form);
    request.clearance_mm = value_of(form.doubleSpinBox_Clearance, 0.0);
    // Lap joints are built for their own mode only; in the other modes the request's lap_joints
    // stays as constructed.
    if (request.joint_mode == core::JointMode::LapJoint)
        request.lap_joints = lap_joint::lap_joints_factory(lap_params_of(form));
    return request;
}

// Runs its checks from cheap to costly and changes the launch state only after the last of them.
// Each return before that point leaves _split_worker unset, which is how a caller tells that no
// run began.
void generate_split_models(MainWindow& win) {
    if (win._split_worker) {
        logger().warning("A Split is already running");
        return;
    }
    if (!win.ui) return;
    if (!ensure_fine_ready(win)) return;
    if (!win.mesh || !win.polydata) {
        QMessageBox::warning(&win, title("No model loaded"), text("Please load an STL first."));
        return;
    }
    // The results go into the project folder, so a model without a project must be saved first. A
    // declined or failed save ends the command.
    if (!win.project_dir()) {
        try {
            if (!prompt_save_project_for_split(win)) return;
        } catch (const std::exception& e) {
            logger().error("Project save wizard failed: ", e.what());
            return;
        }
    }
    // Both are tested after the save prompt, because the lines below dereference them.
    if (!win.current_stl_path() || !win.project_dir()) return;
    // An empty grid may simply mean that Optimize has not written its boxes yet, so they are
    // prepared here before the user is told to enable PreSplit.
    if (win.presplit().grid_cubes.empty()) {
        // An Optimize plan refused for a reason says so; otherwise there is no plan yet.
        QString why;
        // A refusal without a reason is not reported here: it falls through to the test of the
        // grid, which is then still empty or not.
        if (!prepare_split_cubes(win, why) && !why.isEmpty()) {
            QMessageBox::warning(&win, title("Split"), text("Optimized cut preparation failed.") + "\n\n" + why);
            return;
        }
        if (win.presplit().grid_cubes.empty()) {
            QMessageBox::information(&win, title("PreSplit required"), text("Enable PreSplit before splitting."));
            return;
        }
    }
    const fs::path model = *win.current_stl_path();
    // Asked before the boxes are prepared for the run, so that a user who cancels does not wait
    // for that work.
    if (const auto previous = core::find_results_dir(*win.project_dir(), model, "split");
        previous && core::has_split_result_files(*previous)) {
        const QString question = text("A split result already exists for this model.") + "\n" +
                                 text("Splitting again will DELETE the previous result and replace it.") + "\n" +
                                 text("Do you want to continue?");
        // Cancel is the default button, so pressing Enter does not agree to the replacement, and
        // closing the box counts as a refusal too.
        const auto answer = QMessageBox::warning(&win, title("Split"), question,
                                                 QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
        if (answer != QMessageBox::Yes) return;
    }

    // Reached also when the grid was filled beforehand: with Optimize active, the boxes and joint
    // zones are prepared from the tool's present state right before the request is read from them.
    if (QString why; !prepare_split_cubes(win, why)) {
        QString message = text("Optimized cut preparation failed.") + "\n" + text("Please rebuild the PreSplit and try again.");
        if (!why.isEmpty()) message += "\n\n" + why;
        QMessageBox::warning(&win, title("Split"), message);
        return;
    }
    // Counted after the preparation, which may have changed the grid; this is the total given to
    // the progress window.
    const int boxes = static_cast<int>(win.presplit().grid_cubes.size());
    const int workers = std::clamp(core::get_general_parameters()->max_parallel, 1, MAX_SPLIT_WORKERS);

    // The body view keeps its last frame until the Explode view shows or the Split ends.
    win._split_body_paints_held = std::make_unique<widgets::PaintsHeld>(win.vtk_widget);
    auto* dialog = new MultiProgressDialog(workers, boxes, &win);
    dialog->setObjectName(QStringLiteral("splitProgressDialog"));
    dialog->show();
    win._split_dialog = dialog;
    // The disabled action keeps a second Split from being asked for during the run, beside the
    // test of _split_worker at the top.
    set_split_enabled(win, false);

    DynamicBatchWorker* worker = nullptr;
    try {
        // The request is built inside the try as well, so a failure in reading the settings,
        // glyphs or lap joints takes the same way out as one in the worker's constructor.
        worker = new DynamicBatchWorker(split_request_of(win), win.project_dir(), &win);
    } catch (const std::exception& e) {
        logger().error("Split not started: ", e.what());
        abandon_launch(win, text("The Split could not prepare its results folder.") + "\n" +
                                QString::fromStdString(e.what()));
        return;
    }
    win._split_worker = worker;

    // The worker emits from its own thread, so the calls are queued to the GUI thread, where
    // widgets may be touched. The window is the context object, which drops the connection if the
    // window is destroyed.
    QObject::connect(
        worker, &DynamicBatchWorker::progress, &win,
        [&win](int step, const QString& label) { _on_overall(win, step, label); }, Qt::QueuedConnection);
    QObject::connect(
        worker, &DynamicBatchWorker::thread_progress, &win,
        [&win](int bar, int pct, const QString& label) { _on_thread(win, bar, pct, label); }, Qt::QueuedConnection);
    QObject::connect(dialog, &MultiProgressDialog::cancel_requested, &win, [&win] { _on_cancel(win); });
    QObject::connect(
        worker, &DynamicBatchWorker::split_finished, &win, [&win] { _on_finished(win); }, Qt::QueuedConnection);

    // The worker is registered and its signals are connected before it starts, so even a very
    // short run is tracked and reported.
    workers::track_split_worker(worker);
    worker->start();
}

// Reports are queued and can arrive once _on_finished has cleared the dialog pointer; the cast
// then gives null and the report is dropped.
void _on_overall(MainWindow& win, int step, const QString& label) {
    if (auto* dialog = qobject_cast<MultiProgressDialog*>(win._split_dialog.data())) dialog->set_overall(step, label);
}

void _on_thread(MainWindow& win, int bar, int percent, const QString& label) {
    if (auto* dialog = qobject_cast<MultiProgressDialog*>(win._split_dialog.data()))
        dialog->set_thread(bar, percent, label);
}

// requestInterruption only sets a flag for the worker to look at. The window state stays as it is
// until split_finished arrives, and the normal end of the run then settles it as cancelled.
void _on_cancel(MainWindow& win) {
    logger().info("Split: cancel requested by user, waiting for in-flight cubes");
    if (QThread* worker = win._split_worker.data()) worker->requestInterruption();
}

void _on_finished(MainWindow& win) {
    // _split_worker is cleared at the end of this handler, so a repeated signal finds null here
    // and cannot settle the same result twice.
    auto* worker = qobject_cast<DynamicBatchWorker*>(win._split_worker.data());
    if (!worker) {
        logger().info("Split: finished received again, ignored");
        return;
    }
    widgets::guarded_error(logger(), "Closing the Split progress window failed", [&] {
        if (auto* dialog = qobject_cast<MultiProgressDialog*>(win._split_dialog.data())) {
            // A sound run fills the overall bar before the window closes; otherwise the bar stays
            // where the run stopped.
            if (worker->outcome().sound() && dialog->overall_bar())
                dialog->set_overall(dialog->overall_bar()->maximum());
            dialog->accept();
            dialog->deleteLater();
        }
    });
    win._split_dialog = nullptr;
    set_split_enabled(win, true);
    // The outcome and the paths are copied out of the worker, because the message boxes of the
    // settling run their own event loops, in which the worker may already be deleted.
    const surfacic::SplitOutcome outcome = worker->outcome();
    const fs::path staging = worker->output_dir();
    const fs::path results = worker->results_dir();
    // Deleted once its thread has really ended.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // split_finished may be handled before or after the thread ends. If it has already ended, the
    // connection above came too late to see its signal, so the deletion is requested directly.
    if (worker->isFinished()) worker->deleteLater();
    widgets::guarded_error(logger(), "Post-split result handling failed",
                           [&] { settle_split_result(win, outcome, staging, results); });
    // Released after the settling, so the body view stays still until Explode has been entered or
    // the user has read why it was not.
    win._split_body_paints_held.reset();
    win._split_worker = nullptr;
    // What the Explode view did not take (a result not kept, a view not shown) goes.
    workers::piece_read_ahead().clear();
    widgets::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
}

// Tests the outcome in a fixed order: fatal error, cancellation, no piece, incomplete, complete.
// Each of the first three discards staging and returns, so the code further down can count on at
// least one written piece.
void settle_split_result(MainWindow& win, const surfacic::SplitOutcome& outcome, const fs::path& staging,
                         const fs::path& results) {
    constexpr const char* CTX = OUTCOME_CTX;
    // Read before anything is moved, since it decides whether the messages speak of a previous
    // result that stays or of none at all.
    const bool previous = core::has_split_result_files(results);
    const QString kept = previous ? widgets::translated(CTX, "The previous result is kept.")
                                  : widgets::translated(CTX, "No split result was kept.");
    const auto discard = [&] {
        // Pieces that could not be removed are only logged; the user's message about the run stays
        // the same.
        if (!surfacic::discard_split_staging(staging))
            logger().warning("Split: the discarded pieces were not all removed from ", staging.string());
    };
    // One set of arguments serves several messages, and each uses just the names in its own text.
    const core::TextArgs counts{{"finished", static_cast<long long>(outcome.finished)},
                                {"boxes", static_cast<long long>(outcome.boxes)},
                                {"pieces", static_cast<long long>(outcome.pieces)},
                                {"failed", static_cast<long long>(outcome.failures.size())}};
    // Tested first, so a run that both failed and was cancelled is reported as failed, with its
    // error.
    if (outcome.fatal) {
        logger().error("Split failed: ", *outcome.fatal);
        discard();
        QMessageBox::critical(&win, title("Split"),
                              widgets::translated(CTX, "The Split failed: {error}.", {{"error", *outcome.fatal}}) + "\n" + kept);
        return;
    }
    // The pieces of a cancelled run are dropped even if some boxes were finished: only a run that
    // went to its end may offer an incomplete result.
    if (outcome.cancelled) {
        logger().info("Split cancelled after ", outcome.finished, " of ", outcome.boxes, " boxes: pieces discarded");
        discard();
        QMessageBox::information(
            &win, title("Split"),
            widgets::translated(CTX, "Split cancelled: {finished} of {boxes} boxes were cut before it stopped, and their "
                                "pieces were discarded.",
                                counts) +
                "\n" + kept);
        return;
    }
    const QString failures = bullet_list(outcome.failures);
    // No piece and no failure means that the boxes miss the model; with failures, these are listed
    // as the cause.
    if (outcome.pieces == 0) {
        logger().warning("Split made no piece (", outcome.failures.size(), " failure(s))");
        discard();
        const QString why = outcome.failures.empty()
                                ? widgets::translated(CTX, "The Split made no piece: no box holds any part of the model.")
                                : widgets::translated(CTX, "The Split made no piece:") + failures;
        QMessageBox::warning(&win, title("Split"), why + "\n\n" + kept);
        return;
    }
    const bool incomplete = !outcome.complete();
    if (incomplete) {
        logger().warning("Split incomplete: ", outcome.failures.size(), " failure(s), ", outcome.finished, " of ",
                         outcome.boxes, " boxes");
        QString question = widgets::translated(CTX, "The Split did not complete: {failed} of its boxes or pieces did not "
                                               "reach the disk.",
                                               counts) +
                           failures;
        // What the check found is said here too, not in a second message.
        if (!outcome.check_failures.empty())
            question += "\n\n" +
                        widgets::translated(CTX, "{checked} of its boxes or pieces failed the check before they were "
                                            "written and lie in to-check/:",
                                            check_count(outcome)) +
                        bullet_list(outcome.check_failures);
        if (const QString unchecked = unchecked_text(outcome); !unchecked.isEmpty()) question += "\n\n" + unchecked;
        question += "\n\n" +
                           (previous ? widgets::translated(CTX, "Keep the {pieces} pieces written as an incomplete result, "
                                                           "in place of the previous result?",
                                                           counts)
                                     : widgets::translated(CTX, "Keep the {pieces} pieces written as an incomplete result?",
                                                           counts));
        QMessageBox box(QMessageBox::Warning, title("Split"), question, QMessageBox::NoButton, &win);
        box.setObjectName(QStringLiteral("incompleteSplitQuestion"));
        QPushButton* keep = box.addButton(widgets::translated(CTX, "Keep incomplete result"), QMessageBox::AcceptRole);
        QPushButton* drop = box.addButton(widgets::translated(CTX, "Discard"), QMessageBox::RejectRole);
        // Keeping is a deliberate choice: Discard is the default, and any way of leaving the box
        // other than the keep button ends in the discard below.
        box.setDefaultButton(drop);
        box.exec();
        if (box.clickedButton() != keep) {
            discard();
            QMessageBox::information(&win, title("Split"),
                                     widgets::translated(CTX, "The incomplete pieces were discarded.") + "\n" + kept);
            return;
        }
        try {
            // The mark is written into staging before the commit, so it arrives in the results
            // together with the pieces. If it cannot be written the set is dropped, since it would
            // otherwise pass for a complete one.
            surfacic::record_incomplete(staging, outcome);
        } catch (const std::exception& e) {
            logger().error("Split: ", e.what());
            discard();
            QMessageBox::warning(&win, title("Split"),
                                 widgets::translated(CTX, "The incomplete result could not be marked as such, so it was "
                                                     "discarded: {error}",
                                                     {{"error", std::string(e.what())}}) +
                                     "\n" + kept);
            return;
        }
        // The user has just been asked about this set, so its final folder, not staging, is noted
        // as already told.
        win._incomplete_results_told.insert(results);
    }
    // The read-ahead works on files in staging, so it has to come to rest before that folder is
    // moved.
    workers::piece_read_ahead().wait();
    try {
        // A false return still means that the new result is in place; it is the exception below
        // that means it is not.
        if (!surfacic::commit_split_results(staging, results))
            logger().warning("Split: parts of the previous result stay hidden beside the new one");
    } catch (const std::exception& e) {
        // This local string hides the function text() up to the end of the block.
        const std::string text = widgets::failure_text(logger(), "Split result not put in place", e);
        discard();
        QMessageBox::critical(&win, title("Split"),
                              widgets::translated(CTX, "The Split finished, but its pieces could not take the place of "
                                                  "the results folder: {error}",
                                                  {{"error", text}}) +
                                  "\n" + kept);
        return;
    }
    // The pieces were read under their staging paths, so the read-ahead is told the new folder
    // before Explode asks for them.
    workers::piece_read_ahead().move_folder(staging, results);
    _post_split_models(win);
    // An incomplete set had its check failures listed in the question, so only a complete one is
    // reported here, after Explode has been entered.
    if (!incomplete) tell_check(win, outcome);
}

// Looks the result up again from the window's project and model instead of taking a path, and does
// nothing to the Explode state when no result files are found. An error here is logged and leaves
// the committed result on disk.
void _post_split_models(MainWindow& win) {
    try {
        if (win.project_dir() && win.current_stl_path()) {
            const auto found = core::find_results_dir(*win.project_dir(), *win.current_stl_path());
            if (found && core::has_split_result_files(*found)) {
                win.explode().results_dir = found;
                win.explode()._explode_chosen_root = found;  // the new result, not a folder chosen before
                // Stays null if the sidebar cannot be had. The cast below then gives null as well,
                // the tree is left alone and Explode is entered all the same.
                QWidget* shown = nullptr;
                widgets::guarded_debug(logger(), "Explode side tree", [&] { shown = win.get_explode_sidebar(); });
                if (auto* tree = dynamic_cast<ui::sidebars::ResultsTreeApi*>(shown)) {
                    // The tree learns its project and source model before the mode is entered, so
                    // it already has both when Explode shows.
                    const QString project = QString::fromStdString(win.project_dir()->string());
                    const QString source = QString::fromStdString(win.current_stl_path()->string());
                    widgets::guarded_debug(logger(), "set_project_dir", [&] { tree->set_project_dir(project); });
                    widgets::guarded_debug(logger(), "set_split_source_path", [&] { tree->set_split_source_path(source); });
                }
                enter_explode_mode(win);
            }
        }
    } catch (const std::exception& e) {
        logger().error("Explode auto-enter skipped due to error: ", e.what());
    }
    // Outside the try, so the actions are refreshed whether or not Explode could be entered.
    widgets::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
}

}  // namespace morcela::controllers
