/*
 * Runs a mesh repair from the options dialog to the summary box. start_repair applies its guards
 * and hands over to start_repair_thread, which turns the chosen options into worker parameters,
 * opens a progress dialog and starts the worker thread. The worker reports back through queued
 * signals, so the handlers update the dialog, swap the body and build the summary outside the
 * worker's thread. The tool object carries the shared state between these calls: the worker, the
 * progress dialog, the step total and the flag for percentage mode. Both pointers are cleared at
 * the end of a run.
 */
#include "controllers/repair_command.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "repair/repair_mode.hpp"
#include "services/progress_dialog.hpp"
#include "services/model_guard.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "tools/repair/repair_tool.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRadioButton>
#include <QVBoxLayout>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.repair_command"); }

// Function-local static, built on first use and returned by reference, so set_repair_environment
// can overwrite it and later calls see the new value.
workers::RepairEnvironment& environment() {
    static workers::RepairEnvironment env;
    return env;
}

// An is_windows function in the environment wins over the compiled platform, so the layout of the
// dialog and the step number in the summary follow it together. Without one, the answer is fixed
// at build time.
bool on_windows() {
    const auto& env = environment();
    if (env.is_windows) return env.is_windows();
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// A translated text without context, its placeholders filled (unfilled when they do not fit).
QString filled(const std::string& text, const core::TextArgs& args) {
    // A translation may carry placeholders that do not match the arguments. The exception is
    // caught here so that a bad translation shows its raw text and does not interrupt the repair.
    try {
        return QString::fromStdString(core::format_text(text, args));
    } catch (const std::exception&) {
        return QString::fromStdString(text);
    }
}

// The plain result of the options dialog. Its defaults describe a soft run of the program's own
// repair, but ask_repair_options sets all four fields before returning one.
struct RepairChoice {
    bool run_native = false;
    bool run_trimesh = true;
    repair::RepairMode mode = repair::RepairMode::soft;
    bool fix_foldovers = false;
};

// The options dialog; none when cancelled.
std::optional<RepairChoice> ask_repair_options(QWidget* parent) {
    const bool windows = on_windows();
    QDialog dialog(parent);
    dialog.setObjectName("repair_options_dialog");
    dialog.setWindowTitle(widgets::translated("repair dialog title", "Repair STL"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* intro = new QLabel(
        QString::fromStdString(support::_("This command will attempt to repair the currently loaded file.\nThis may take a few minutes.")), &dialog);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    layout->addSpacing(8);
    layout->addWidget(new QLabel(QString::fromStdString(support::_("Please choose a repair option")), &dialog));

    // A QButtonGroup is exclusive by default, so exactly one repair option is checked: the native
    // one at first on Windows, the own one elsewhere. The run_native and run_trimesh flags read
    // from it are therefore never both true or both false.
    auto* options = new QButtonGroup(&dialog);
    QRadioButton* native = nullptr;
    QRadioButton* own = nullptr;
    if (windows) {
        native = new QRadioButton(QString::fromStdString(support::_("1 - Repair with standard repair algorithms")), &dialog);
        native->setObjectName("repair_native_option");
        native->setChecked(true);
        native->setToolTip(widgets::translated(
            "repair tooltips",
            "<b>Standard repair</b><br/>Repair the file with the standard Windows repair service: fast and reliable for "
            "the common defects (holes, flipped triangles). Only available on Windows. Try it first; use the Morcela "
            "repair if defects remain."));
        options->addButton(native);
        layout->addWidget(native);
        own = new QRadioButton(QString::fromStdString(support::_("2 - Repair with morcela algorithms (Organic part / AI part)")), &dialog);
    } else {
        own = new QRadioButton(QString::fromStdString(support::_("1 - Repair with morcela algorithms (organic part)")), &dialog);
        own->setChecked(true);
    }
    own->setObjectName("repair_own_option");
    own->setToolTip(widgets::translated(
        "repair tooltips",
        "<b>Morcela repair</b><br/>Repair with Morcela's own algorithms, using one of the two profiles below depending "
        "on the type of model. Deeper than the standard repair; may take a few minutes on large files."));
    options->addButton(own);
    layout->addWidget(own);

    // The two profiles sit in their own frame and their own button group, so choosing a profile
    // does not uncheck the repair option above, and hiding the frame hides both at once.
    auto* frame = new QFrame(&dialog);
    frame->setObjectName("repair_profile_frame");
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(24, 4, 0, 4);
    auto* organic = new QRadioButton(QString::fromStdString(support::_("Organic / AI Files: deep repair (may alter flat surfaces)")), frame);
    organic->setObjectName("repair_profile_soft");
    organic->setChecked(true);
    organic->setToolTip(widgets::translated(
        "repair tooltips",
        "<b>Organic / AI files</b><br/>Deep repair for sculpted, scanned or AI-generated models: rebuilds the "
        "problematic areas aggressively. It may smooth or alter flat surfaces and sharp edges, so avoid it on "
        "mechanical parts."));
    auto* mechanical = new QRadioButton(
        QString::fromStdString(support::_("Mechanical: conservative repair (preserves flat surfaces and sharp edges)")), frame);
    mechanical->setObjectName("repair_profile_mechanical");
    mechanical->setToolTip(widgets::translated(
        "repair tooltips",
        "<b>Mechanical</b><br/>Conservative repair that preserves flat surfaces and sharp edges. Choose it for technical "
        "parts; some deep defects may remain unrepaired."));
    auto* profiles = new QButtonGroup(frame);
    profiles->addButton(organic);
    profiles->addButton(mechanical);
    frame_layout->addWidget(organic);
    frame_layout->addWidget(mechanical);
    layout->addWidget(frame);

    auto* foldovers = new QCheckBox(QString::fromStdString(support::_("Try to repair foldovers")), &dialog);
    foldovers->setObjectName("repair_foldovers");
    foldovers->setToolTip(widgets::translated(
        "repair tooltips",
        "<b>Try to repair foldovers</b><br/>Also repair the foldovers (triangles folded back over their neighbours) "
        "during the Morcela repair. The same repair is available piece by piece in the Analysis tool."));
    layout->addWidget(foldovers);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    // The profiles and the foldover box apply to the own repair only, so they follow its radio
    // button. The pointers are captured by value, because the signals call this lambda again while
    // the dialog runs.
    const auto update = [frame, foldovers, own] {
        frame->setVisible(own->isChecked());
        foldovers->setVisible(own->isChecked());
    };
    QObject::connect(own, &QRadioButton::toggled, &dialog, update);
    if (native) QObject::connect(native, &QRadioButton::toggled, &dialog, update);
    // The signals fire only on a change, so the first state has to be applied by hand. On Windows
    // the native option starts checked and this call hides the frame and the foldover box.
    update();

    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    RepairChoice choice;
    // The native pointer stays null when the platform is not Windows, hence the test before
    // reading its state.
    choice.run_native = native && native->isChecked();
    choice.run_trimesh = own->isChecked();
    // Hidden widgets keep their state. If the user picks Mechanical and then goes back to the
    // native option, mechanical is still checked, and the test of run_trimesh brings the mode back
    // to soft.
    choice.mode = choice.run_trimesh && mechanical->isChecked() ? repair::RepairMode::mechanical : repair::RepairMode::soft;
    // Same precaution for a hidden tick: foldovers ticked under the own repair and then left for
    // the native one gives false here.
    choice.fix_foldovers = foldovers->isChecked() && !choice.run_native;
    return choice;
}

// The English status doubles as the translation key, so callers must pass the literal words of the
// catalogue, such as "OK" or "Failed".
QString status_text(const char* status) { return widgets::translated("repair summary status", status); }

}  // namespace

// Takes effect at the next start, when the worker is built with environment(), and at the next
// on_windows call.
void set_repair_environment(workers::RepairEnvironment env) { environment() = std::move(env); }

// The analysis view is closed before the two checks, so it is closed even when one of them then
// refuses the repair. Either refusal ends the command before the options dialog appears.
void start_repair(tools::RepairTool& tool) {
    widgets::guarded_debug(logger(), "Closing the analysis", [&] { tool.services.close_analysis_view(); });
    if (!tool.services.body_sewn()) return;
    if (!tool.services.workzone_ready()) return;
    start_repair_thread(tool);
}

void start_repair_thread(tools::RepairTool& tool) {
    services::WindowServices& services = tool.services;
    // One run at a time: the tool holds a single worker and a single progress dialog, and a second
    // start would overwrite both pointers while the first run still reports through them.
    if (tool._repair_worker && tool._repair_worker->isRunning()) {
        logger().info("Repair already running; request ignored");
        return;
    }
    // The model is checked before the options are asked, so the user does not fill in a dialog for
    // a file that cannot be repaired. An empty result ends the command.
    const std::optional<fs::path> current = services::guarded_model_file(
        services, {.title = widgets::translated("repair dialog title", "Repair STL"),
                   .no_model = QString::fromStdString(support::_("No model loaded. Please load an STL/OBJ before running Repair.")),
                   .file_gone = QString::fromStdString(support::_("The current file does not exist on disk anymore."))});
    if (!current) return;
    const std::optional<RepairChoice> choice = ask_repair_options(services.window_widget());
    if (!choice) return;

    workers::RepairParams params;
    params.input_path = *current;
    params.run_native = choice->run_native;
    params.run_trimesh = choice->run_trimesh;
    params.trimesh_mode = choice->mode;
    params.fix_foldovers = choice->fix_foldovers;
    // Counts the chosen repairs. With the native option alone this is 1 + 0 = 1, and the label
    // below reads "Step 1/1". The tool's copy is held at 1 or more, as a maximum of 0 would turn
    // the bar into a busy indicator.
    params.total_steps = (choice->run_native ? 1 : 0) + (choice->run_trimesh ? 1 : 0);
    tool._repair_total_steps = std::max(1, *params.total_steps);
    // A flag left over from an earlier run would keep the first percentage from setting the 0 to
    // 100 range.
    tool._repair_sub_mode = false;

    QProgressDialog* dialog = services::open_progress_dialog(
        services.window_widget(), {.label = filled(support::_("Repair in progress: Step 1/{total}"),
                               {{"total", static_cast<long long>(tool._repair_total_steps)}}),
               .cancel_text = QString::fromStdString(support::_("Cancel")),
               .title = widgets::translated("repair progress dialog", "Repair Progress"),
               .object_name = QStringLiteral("repair_progress_dialog"),
               .maximum = tool._repair_total_steps});
    tool._repair_progress = dialog;

    auto* worker = new workers::RepairWorker(params, environment(), services.window_widget());
    tool._repair_worker = worker;
    // Cancel only asks the thread to stop. The run still ends through repair_finished, which is
    // where the dialog is closed and the worker released.
    QObject::connect(dialog, &QProgressDialog::canceled, worker, [worker] { worker->requestInterruption(); });
    // The queued connections deliver these signals in the thread of the tool, where widgets may be
    // touched. Having the tool as receiver also drops the connections when it is destroyed, so the
    // captured reference is not used after that.
    QObject::connect(worker, &workers::RepairWorker::progress, &tool,
                     [&tool](int step, const QString& label) { _on_repair_progress(tool, step, label); },
                     Qt::QueuedConnection);
    QObject::connect(worker, &workers::RepairWorker::sub_progress, &tool,
                     [&tool](int pct, const QString& detail) { _on_repair_sub_progress(tool, pct, detail); },
                     Qt::QueuedConnection);
    QObject::connect(worker, &workers::RepairWorker::repair_finished, &tool,
                     [&tool](const workers::RepairResults& results) { _on_repair_finished(tool, results); },
                     Qt::QueuedConnection);
    // Started last, once the pointers are stored and the signals connected, so that even the
    // earliest signal finds its handler and its dialog.
    worker->start();
}

// Shows a whole step. Step 1 gets the range 0 to 0, which Qt draws as a busy bar, since nothing
// measurable is known yet; later steps are set against the step total. Clearing the flag makes the
// next percentage switch the range again.
void _on_repair_progress(tools::RepairTool& tool, int step, const QString& label) {
    QProgressDialog* dialog = tool._repair_progress;
    // The pointer is null once the run has been wound up, so a progress signal still in the queue
    // is dropped here.
    if (!dialog) return;
    dialog->setLabelText(label);
    tool._repair_sub_mode = false;
    if (step == 1) {
        dialog->setRange(0, 0);
    } else {
        dialog->setRange(0, tool._repair_total_steps);
        dialog->setValue(step);
    }
}

// Shows progress inside a step. The first percentage after a step change sets the range to 0 to
// 100, and the following ones only move the value. Out-of-range input is clamped: 120 gives 100
// and -5 gives 0.
void _on_repair_sub_progress(tools::RepairTool& tool, int pct, const QString& detail) {
    QProgressDialog* dialog = tool._repair_progress;
    if (!dialog) return;
    if (!tool._repair_sub_mode) {
        dialog->setRange(0, 100);
        tool._repair_sub_mode = true;
    }
    dialog->setValue(std::clamp(pct, 0, 100));
    dialog->setLabelText(detail);
}

// Winds up the run in a fixed order: release the worker, gather one summary line per outcome, put
// the new body in place if there is one, check the volume, close the progress dialog, then show
// the lines in a box.
void _on_repair_finished(tools::RepairTool& tool, const workers::RepairResults& results) {
    services::WindowServices& services = tool.services;
    // Read before replace_body is called: it is compared with the output path below and passed on
    // as the file being replaced.
    const std::optional<fs::path> previous = services.current_file();
    if (workers::RepairWorker* worker = tool._repair_worker) {
        // The result signal can arrive before the thread has left its run function, so the handler
        // waits for it, at most 10 seconds. The object itself is deleted later, from the event
        // loop.
        worker->wait(10000);
        worker->deleteLater();
    }
    tool._repair_worker = nullptr;

    QStringList lines;
    if (results.native_ran) {
        QString status;
        // The order of the tests decides the status: cancelled, then skipped, then OK. An empty
        // native_repair counts as failed. A reason is added in brackets only when there is one, as
        // in "Skipped (reason)".
        if (results.native_info.canceled) status = status_text("Canceled");
        else if (results.native_info.skipped) {
            status = status_text("Skipped");
            if (!results.native_info.skip_reason.empty())
                status += " (" + QString::fromStdString(results.native_info.skip_reason) + ")";
        } else if (results.native_repair.value_or(false)) {
            status = status_text("OK");
        } else {
            status = status_text("Failed");
            if (!results.native_info.error.empty()) status += " (" + QString::fromStdString(results.native_info.error) + ")";
        }
        lines << widgets::translated("repair summary", "Native 3MF repair: {status}", {{"status", status.toStdString()}});
    }
    if (results.trimesh) {
        // Matches the number of the option in the dialog, not the position in this run: the own
        // repair is option 2 on Windows, where the native one comes first, and option 1 elsewhere.
        const long long number = on_windows() ? 2 : 1;
        // Cancelled is tested first and unchanged second, so neither is reported as OK or Failed
        // whatever value the result holds.
        const char* status = results.canceled            ? "Canceled"
                             : results.trimesh_unchanged ? "Nothing to repair"
                             : *results.trimesh          ? "OK"
                                                         : "Failed";
        lines << widgets::translated("repair summary", "STL repair step {step}: {status}",
                                     {{"step", number}, {"status", status_text(status).toStdString()}});
        if (!results.canceled && !*results.trimesh && results.trimesh_info.contains("error") &&
            results.trimesh_info["error"].is_string()) {
            // The reason, already in the user's language: the body stays as it was.
            const std::string error = results.trimesh_info["error"].get<std::string>();
            logger().warning("Repair step failed: ", error);
            lines << QString::fromStdString(error);
        }
    }
    if (results.canceled) lines << widgets::translated("repair summary", "Repair canceled: the model is unchanged.");
    std::error_code ec;
    // A cancelled run never succeeds. The own repair succeeds on its result alone, while the
    // native one also needs its output file on disk. The error_code overload of exists returns
    // false instead of throwing.
    const bool success = !results.canceled &&
                         ((results.trimesh && *results.trimesh) ||
                          (results.native_repair.value_or(false) && results.output && fs::exists(*results.output, ec)));
    std::optional<bool> volume;
    bool replaced = false;
    // The body is swapped only for an output that exists and differs from the current file. A
    // successful run without such a file leaves the model as it is, and replaced stays false.
    if (success && results.output && fs::exists(*results.output, ec) && (!previous || *results.output != *previous)) {
        if (QProgressDialog* dialog = tool._repair_progress) {
            dialog->setRange(0, 0);
            dialog->setLabelText(widgets::translated("repair progress dialog", "Loading repaired model…"));
        }
        // Lets the busy bar and the new label be painted before the call below occupies this
        // thread.
        QApplication::processEvents();
        std::string error;
        if (services.replace_body("Repair", *results.output, previous, &error)) {
            replaced = true;
            // Uses the worker's own volume check when it made one, and reads the output file only
            // when it did not.
            volume = results.volume_ok ? *results.volume_ok : workers::is_stl_volume(*results.output);
            lines << filled(support::_("Output saved to {path}"), {{"path", results.output->string()}});
        } else {
            lines << widgets::translated("repair summary", "The repaired model could not be loaded: {error}",
                                         {{"error", error}});
        }
    }
    // Covers every case without a swap, including a repaired file that could not be loaded. With
    // no current file either, volume stays empty and its line is left out.
    if (const auto current = services.current_file(); !replaced && current) volume = workers::is_stl_volume(*current);
    // Without a new body the check is the one of the model kept as it was, not of a repair.
    if (volume)
        lines << filled(support::_(replaced ? "Volume check: {status}" : "Volume check (model unchanged): {status}"),
                        {{"status", status_text(*volume ? "OK" : "Failed").toStdString()}});
    // Three states: empty means there is nothing to say about colours, false reports the loss with
    // its details, and true names the way they were carried over.
    if (results.color_preserved) {
        if (!*results.color_preserved)
            lines << widgets::translated("repair summary", "Painted colors could not be preserved ({details})",
                                         {{"details", results.color_error}});
        else if (results.color_mode == "points")
            lines << widgets::translated("repair summary", "Colors preserved (copied point by point)");
        else
            lines << widgets::translated("repair summary", "Painted colors preserved ({n} faces repainted with dominant color)",
                                         {{"n", results.color_n_dominant.value_or(0)}});
    }
    // Closed before the summary appears, then cleared so that the progress handlers ignore
    // anything still queued.
    services::finish_progress_dialog(tool._repair_progress);
    tool._repair_progress = nullptr;

    // The box is shown without blocking, so it must outlive this function: it is allocated on the
    // heap and deletes itself when closed.
    auto* box = new QMessageBox(QMessageBox::NoIcon, widgets::translated("repair dialog title", "Repair Summary"),
                                lines.join("\n"), QMessageBox::Ok, services.window_widget());
    box->setObjectName("repair_summary");
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    QApplication::processEvents();
}

}  // namespace morcela::controllers
