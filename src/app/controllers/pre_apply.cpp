/*
 * Turns a triaged set of pieces into new body files on disk. The chosen action first passes a
 * chain of early exits; then grouping and writing run in the calling thread, and their callbacks
 * drive the progress dialog. When writing throws or produces no file, no hook is called, so the
 * view is left as it was. Once files exist the order is fixed: teardown, opening the first file,
 * the history entry, then the offer of the full analysis.
 */
#include "controllers/pre_apply.hpp"

#include "analyse/pre_analysis_apply.hpp"
#include "core/log.hpp"
#include "io/sew_cache.hpp"
#include "paint/workzone_backup.hpp"
#include "services/window_services.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QProgressDialog>

#include <algorithm>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.pre_apply"); }

QString title() { return widgets::translated("pre-analysis panel", "Pre-analysis"); }
QString panel_text(const char* key) { return widgets::translated("pre-analysis panel", key); }

// Invoking an empty std::function throws std::bad_function_call, so a hook the caller left unset
// is skipped.
void call(const std::function<void()>& fn) {
    if (fn) fn();
}

void tell(services::WindowServices& services, QMessageBox::Icon icon, const QString& text) {
    services::Message box;
    box.icon = icon;
    box.text = text;
    box.title = title();
    services.show_message(box);
}

}  // namespace

bool pre_apply(services::WindowServices& services, const std::string& action_key, const analyse::PreAnalysisResult& result,
               const analyse::Triage& triage, const geom::SewnArrays& arrays, const PreApplyHooks& hooks) {
    // An unknown key ends here without a message.
    const auto action = analyse::pre_action_from_key(action_key);
    if (!action) return false;
    // Keeping everything writes nothing, so this closes the view with the question and still
    // answers false, since true stands for files written and loaded.
    if (*action == analyse::PreAction::keep_all) {
        if (hooks.finish) hooks.finish(true);
        return false;
    }
    // There must be one label per triangle: with 1000 labels and 998 faces, the labels would
    // belong to a different mesh than the one being written.
    if (std::size_t(result.face_count) != arrays.num_faces() || result.labels.size() != arrays.num_faces()) return false;
    // The two refusals differ in what they leave behind: without a large body the view stays open
    // so the limit can be lowered, while with nothing to remove the view is finished.
    switch (analyse::pre_apply_gate(triage, *action)) {
    case analyse::PreApplyGate::no_large_body:
        tell(services, QMessageBox::Information, panel_text("No large body at this limit: lower the limit first."));
        return false;
    case analyse::PreApplyGate::nothing_to_remove:
        tell(services, QMessageBox::Information, panel_text("Nothing to remove at this limit."));
        if (hooks.finish) hooks.finish(true);
        return false;
    case analyse::PreApplyGate::go: break;
    }
    const auto body = services.current_file();
    if (!body) return false;
    if (!fs::exists(*body)) {
        tell(services, QMessageBox::Warning, panel_text("The current file does not exist on disk anymore."));
        return false;
    }

    QProgressDialog dialog(widgets::translated("pre-analysis dialog", "Writing the files..."), QString(), 0, 100,
                           services.window_widget());
    dialog.setWindowTitle(title());
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setCancelButton(nullptr);
    // With auto close and auto reset left on, Qt would hide the dialog as soon as the value
    // reached 100, even with work still to come.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    // Qt otherwise waits a few seconds before it shows a progress dialog.
    dialog.setMinimumDuration(0);
    dialog.setValue(0);
    dialog.show();
    // The work blocks the event loop, so events are pumped by hand at each step to repaint the
    // dialog. Values are clamped to the dialog's range: 104 becomes 100.
    const auto step = [&](const QString& label, int value) {
        dialog.setLabelText(label);
        dialog.setValue(std::clamp(value, 0, 100));
        QApplication::processEvents();
    };

    // Both live outside the try block because the log line and the steps after writing still read
    // them.
    analyse::PreApplyOutcome outcome;
    analyse::PreGroups groups;
    try {
        step(widgets::translated("pre-analysis dialog", "Preparing the files..."), 1);
        // For a shell with several possible hosts, pre_groups hands the candidates to this
        // callback, which settles the host with exact_host on the mesh itself. The bar stays at 2
        // meanwhile; only the label's body count advances.
        groups = analyse::pre_groups(result, triage, *action,
                                     [&](std::int64_t shell, const std::vector<std::int64_t>& candidates, int done, int total) {
                                         step(widgets::translated("analysis progress label", "Attaching inner shells... body {done}/{total}",
                                                                  {{"done", static_cast<long long>(done)}, {"total", static_cast<long long>(total)}}),
                                              2);
                                         return analyse::exact_host(arrays.points, arrays.faces, result.labels, shell, candidates);
                                     });
        analyse::PreApplyRequest request;
        request.body_path = *body;
        request.points = arrays.points;
        request.faces = arrays.faces;
        request.labels = result.labels;
        // Copied, not moved: shells_without_host is still read from groups for the log line.
        request.groups = groups;
        request.action = *action;
        if (const auto zone = services.project_dir()) request.cache_hint = *zone / io::SEW_CACHE_DIR / "pending";
        outcome = analyse::write_pre_apply(request, [&](analyse::PreApplyStep kind, int done, int total, const std::string& name, int percent) {
            if (kind == analyse::PreApplyStep::writing)
                step(widgets::translated("pre-analysis dialog", "Writing file {done}/{total}: {name}",
                                         {{"done", static_cast<long long>(done)}, {"total", static_cast<long long>(total)}, {"name", name}}),
                     percent);
            else
                step(widgets::translated("pre-analysis dialog", "Saving the removed fragments..."), percent);
        });
    } catch (const std::exception& e) {
        // The modal dialog closes before the message opens, so the two do not compete for the
        // window.
        dialog.close();
        logger().error("Pre-analysis apply failed: ", e.what());
        tell(services, QMessageBox::Critical,
             widgets::translated("analysis multibody export error", "Unable to export split bodies: {error}",
                                 {{"error", std::string(e.what())}}));
        return false;
    }
    dialog.close();
    // Writing can also fail without throwing. An empty reason and the known English text both
    // become the translated text; any other reason is shown as it came.
    if (outcome.written.empty()) {
        const std::string reason = outcome.error.empty() || outcome.error == "no file was created"
                                       ? widgets::translated("pre-analysis panel", "no file was created").toStdString()
                                       : outcome.error;
        tell(services, QMessageBox::Critical,
             widgets::translated("analysis multibody export error", "Unable to export split bodies: {error}",
                                 {{"error", reason}}));
        return false;
    }
    logger().info("Pre-analysis apply (", action_key, "): ", outcome.written.size(), " file(s) written, ", outcome.removed_tris,
                  " triangle(s) removed", outcome.removed_file ? " into " + outcome.removed_file->string() : std::string(),
                  ", ", groups.shells_without_host, " shell(s) without host");
    services.show_status(
        widgets::translated("pre-analysis panel", "Saved {count} file(s); the original and the removed fragments are in the backup folder.",
                            {{"count", static_cast<long long>(outcome.written.size())}}),
        5000);
    // From here on result, triage and arrays are no longer read, since teardown may release what
    // they refer to. Later steps must take their data from outcome.
    call(hooks.teardown);

    // The history takes the step whether or not the loading succeeds: the files have changed.
    bool loaded = false;
    // An exception in open_body leaves loaded false, the same as a refused load.
    widgets::guarded_error(logger(), "Loading the first new file failed",
                           [&] { loaded = services.open_body(outcome.written.front()); });
    if (outcome.archived)
        widgets::guarded_error(logger(), "Recording the pre-analysis in the history failed", [&] {
            const std::vector<paint::MovePair> pairs{*outcome.archived};
            // The first file is passed on its own, so extra holds the rest: a, b, c gives b and c,
            // and a single file gives an empty list.
            const std::vector<fs::path> extra(outcome.written.begin() + 1, outcome.written.end());
            services.record_body_edit("Pre-analysis", outcome.written.front(), outcome.archived->first, pairs, extra);
        });
    if (!loaded) return false;
    call(hooks.ask_full_analysis);
    return true;
}

}  // namespace morcela::controllers
