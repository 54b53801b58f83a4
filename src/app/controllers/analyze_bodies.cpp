/*
 * Carries out the actions on separate bodies after an analysis: writing them to files, sorting
 * them by colour, or deleting one. Both entry points read the current file again and compare its
 * face count with the analysis before they write, since the result is applied to that fresh mesh.
 * A split or a deletion then closes the analysis display, ends the body history, opens the new
 * body and analyses it, in that order. A colour sort leaves the current body in place and shows
 * the results folder instead. The returned report holds whatever was reached before an early exit.
 */
#include "controllers/analyze_bodies.hpp"

#include "analyse/multibody.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "services/window_services.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QMessageBox>

#include <algorithm>

#include <system_error>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analyze_bodies"); }

// The body history's name for these actions.
constexpr const char* HISTORY_KIND = "Analyze";

QString title() { return widgets::translated("analysis multibody title", "Multiple bodies detected"); }

// Plain text format keeps file names and error texts from being interpreted as markup.
QMessageBox::StandardButton box(services::WindowServices& window, QMessageBox::Icon icon, const QString& title,
                                const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
    services::Message message;
    message.icon = icon;
    message.title = title;
    message.text = text;
    message.format = Qt::PlainText;
    message.buttons = buttons;
    return window.show_message(message);
}

// Goes through the prompt hooks rather than straight to a dialog, so a caller that supplies its
// own critical handler receives these errors too.
void export_error(services::WindowServices& window, const AnalyzeHooks& hooks, const std::string& error) {
    hooks.prompts.show_critical(window, title(),
                                widgets::translated("analysis multibody export error", "Unable to export split bodies: {error}",
                                                    {{"error", error}}));
}

std::string stale_text() {
    return widgets::translated("analysis multibody stale", "The analysis must be run again before applying this action.").toStdString();
}

// Ties the wait cursor to a scope, so it is removed on exceptions as well. Copying is disabled
// because a second destructor would pop a cursor it never pushed.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The current file read again and checked against the analysis; none after a reported failure
// or without a current file.
std::optional<analyse::RawMesh> reload_raw(services::WindowServices& window, const analyse::AnalysisResult& result,
                                           const AnalyzeHooks& hooks) {
    // No current file is a silent end, unlike the two failures below, which show an error first.
    const auto current = window.current_file();
    if (!current || current->empty()) return std::nullopt;
    analyse::RawMesh raw;
    try {
        // Declared inside the try block, so the cursor is already restored when the handler opens
        // its error box.
        WaitCursor wait;
        raw = analyse::load_raw_mesh(*current);
    } catch (const std::exception& e) {
        logger().error("Re-reading ", current->string(), " failed: ", e.what());
        export_error(window, hooks, e.what());
        return std::nullopt;
    }
    // Results computed for one mesh must not be applied to another. If 12000 faces were analysed
    // and the file now has 11500, the action stops and asks for a new analysis.
    if (raw.F.rows() != result.face_count) {
        export_error(window, hooks,
                     widgets::translated("analysis multibody file changed",
                                         "The file has {now} faces but {then} were analysed. Run the analysis again.",
                                         {{"now", static_cast<long long>(raw.F.rows())}, {"then", static_cast<long long>(result.face_count)}})
                         .toStdString());
        return std::nullopt;
    }
    return raw;
}

// Hooks are optional: an empty function is skipped, and a set one runs through the guarded helper
// with its own log text.
void call(const std::function<void()>& fn, const char* what) {
    if (fn) widgets::guarded_error(logger(), what, fn);
}

// The body history pointed at files that were renamed or rewritten: it ends here.
void end_history(services::WindowServices& window) {
    widgets::guarded_error(logger(), "Dropping the body history failed", [&] { window.end_body_history(HISTORY_KIND); });
}

bool load_new_body(services::WindowServices& window, const fs::path& body, const AnalyzeHooks& hooks) {
    // Starts as false, so a load that does not complete counts as not loaded and no analysis is
    // started on the wrong body.
    bool loaded = false;
    widgets::guarded_error(logger(), "Loading the new body failed", [&] { loaded = window.open_body(body); });
    if (loaded) call(hooks.start_analysis, "Starting the analysis failed");
    return loaded;
}

}  // namespace

// A supplied callback replaces the dialog entirely. In the dialog, only OK counts as consent; any
// other way of closing it is a refusal.
bool AnalyzePrompts::ask(services::WindowServices& window, const QString& title, const QString& text) const {
    if (confirm) return confirm(title, text);
    return box(window, QMessageBox::Warning, title, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

// As with the two notices below, a set callback takes over completely and the message box is only
// the default.
void AnalyzePrompts::show_critical(services::WindowServices& window, const QString& title, const QString& text) const {
    if (critical) return critical(title, text);
    box(window, QMessageBox::Critical, title, text);
}

void AnalyzePrompts::show_warning(services::WindowServices& window, const QString& title, const QString& text) const {
    if (warning) return warning(title, text);
    box(window, QMessageBox::Warning, title, text);
}

void AnalyzePrompts::show_information(services::WindowServices& window, const QString& title, const QString& text) const {
    if (information) return information(title, text);
    box(window, QMessageBox::Information, title, text);
}

// Writes the chosen bodies to files. Sorting by colour has its own branch with its own folder and
// ending; every other action writes split bodies, hides the source and opens the first new file.
BodyActionReport apply_multibody_action(services::WindowServices& window, const analyse::AnalysisResult& result,
                                        analyse::MultiBodyAction action, int count, const AnalyzeHooks& hooks) {
    BodyActionReport report;
    const auto groups = analyse::analysis_body_groups(result);
    // No groups at all means the analysis cannot support the action and the user is told to run it
    // again; an empty list just means there is nothing to do.
    if (!groups) {
        export_error(window, hooks, stale_text());
        return report;
    }
    if (groups->empty()) return report;
    const bool every = action == analyse::MultiBodyAction::all || action == analyse::MultiBodyAction::sort_color;
    // The question comes before any folder or file is touched. Exactly 50 groups go ahead without
    // asking, 51 ask first, and the remaining actions never ask.
    if (every && groups->size() > 50 &&
        !hooks.prompts.ask(window, title(),
                           widgets::translated("analysis multibody confirm message",
                                               "This will export {count} bodies into separate files. This may take a while. Do you want to continue?",
                                               {{"count", static_cast<long long>(groups->size())}})))
        return report;

    const auto zone = window.workzone_root();
    // The error code overloads keep file system problems from throwing; the directory test
    // afterwards decides. The WorkZone is required for every action, since it holds the colour
    // results and is the fallback folder for split bodies.
    std::error_code ec;
    if (zone) fs::create_directories(*zone, ec);
    if (!zone || !fs::is_directory(*zone, ec)) {
        hooks.prompts.show_warning(window, QString(), widgets::translated("", "Unable to locate the WorkZone directory."));
        return report;
    }
    const auto raw = reload_raw(window, result, hooks);
    if (!raw) return report;
    // Dereferencing relies on the reload above, which returns a mesh only when there is a current
    // file.
    const fs::path current = *window.current_file();
    const auto paint_src = analyse::analysis_paint_source(current, raw->F.rows(), window.project_dir());
    const auto selected = analyse::select_groups(*groups, action, count);
    std::string stem = current.stem().string();
    // The output names are built from the stem, so an empty one gets a neutral replacement.
    if (stem.empty()) stem = "model";
    const QString no_files = widgets::translated("", "No files were created.");
    const auto saved_text = [&](std::size_t n) {
        return widgets::translated("analysis multibody export success", "Saved {count} split bodies to the WorkZone.",
                                   {{"count", static_cast<long long>(n)}});
    };

    if (action == analyse::MultiBodyAction::sort_color) {
        // The display is closed before writing in this branch, whereas the split below closes it
        // only once files exist.
        call(hooks.teardown, "Closing the analysis display failed");
        const fs::path results = core::results_dir_for(*zone, current, "color");
        analyse::BodyExport out;
        {
            WaitCursor wait;
            out = analyse::write_bodies_by_colour(*raw, result, *groups, selected, results, stem, paint_src);
        }
        report.written = out.written;
        if (out.written.empty()) {
            export_error(window, hooks, no_files.toStdString());
            return report;
        }
        // Success is recorded before the results are shown, so a failed switch of view does not
        // turn a finished export into a failure.
        report.done = true;
        report.results_dir = results;
        window.show_status(saved_text(out.written.size()), 5000);
        widgets::guarded_error(logger(), "Failed to switch to Explode after color sort", [&] { window.show_results(results); });
        return report;
    }

    // Split bodies go next to their source. A path without a parent, such as a bare "model.stl",
    // gives an empty folder that fails the directory test, and the WorkZone is used instead.
    fs::path folder = current.parent_path();
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) folder = *zone;
    analyse::BodyExport out;
    {
        WaitCursor wait;
        out = analyse::write_split_bodies(*raw, result, *groups, selected, folder, stem, paint_src);
    }
    report.written = out.written;
    // With nothing written, the function leaves here while the source is still visible, the
    // display open and the history intact.
    if (out.written.empty()) {
        export_error(window, hooks, no_files.toStdString());
        return report;
    }
    report.done = true;
    // The source is hidden only now that at least one body file stands in for it. The path was
    // copied earlier, so it does not depend on what the window reports later.
    report.hidden = analyse::hide_source(current);
    logger().info("Multi-body ", analyse::multibody_action_key(action), ": ", out.written.size(), " body file(s) written",
                  report.hidden ? ", source hidden as " + report.hidden->filename().string() : std::string());
    window.show_status(saved_text(out.written.size()), 5000);
    // The old display and history refer to the body being replaced, so both go before the new one
    // is opened. Only the first written file is loaded; the report lists them all.
    call(hooks.teardown, "Closing the analysis display failed");
    end_history(window);
    report.loaded = load_new_body(window, out.written.front(), hooks);
    return report;
}

// Removes one component and continues with the rest as the new current body. Consent is asked
// first, and the file is read again before anything is changed on disk.
BodyActionReport delete_analysis_body(services::WindowServices& window, const analyse::AnalysisResult& result, int component,
                                      const AnalyzeHooks& hooks) {
    BodyActionReport report;
    if (!hooks.prompts.ask(window, title(),
                           widgets::translated("analysis delete body confirm",
                                               "Remove the focused body from the piece? The original is moved to the backup folder (use Restore to bring it back).")))
        return report;
    const auto current = window.current_file();
    if (!current || current->empty()) return report;
    const auto& comps = result.components;
    // With three components, indices 0 to 2 are valid, while -1 or 3 count as stale. Face ids are
    // required on every component, not just the one to be deleted.
    const bool stale = comps.empty() || component < 0 || std::size_t(component) >= comps.size() ||
                       std::any_of(comps.begin(), comps.end(), [](const analyse::MeshComponent& c) { return !c.face_ids; });
    if (stale) {
        export_error(window, hooks, stale_text());
        return report;
    }
    const auto raw = reload_raw(window, result, hooks);
    if (!raw) return report;
    // Kept as a separate copy because the name is still needed for the log after the deletion.
    const fs::path source = *current;
    const auto paint_src = analyse::analysis_paint_source(source, raw->F.rows(), window.project_dir());
    analyse::DeleteOutcome out;
    {
        WaitCursor wait;
        out = analyse::delete_component(*raw, result, component, source, paint_src);
    }
    // Copied before the outcome is examined, so the failure returns carry it as well.
    report.archived = out.archived;
    switch (out.status) {
    case analyse::DeleteOutcome::Status::stale: export_error(window, hooks, stale_text()); return report;
    // Ends without a message and without marking the action done; display and history stay as they
    // are.
    case analyse::DeleteOutcome::Status::nothing_left: return report;
    // The history is dropped although no new body is loaded, but the analysis display is not torn
    // down.
    case analyse::DeleteOutcome::Status::write_failed:
        // The source stays in _backup, where Restore finds it.
        end_history(window);
        export_error(window, hooks, widgets::translated("", "No files were created.").toStdString());
        return report;
    case analyse::DeleteOutcome::Status::done: break;
    }
    report.done = true;
    // The kept file is dereferenced on the strength of the done status, the only one that reaches
    // this line.
    report.written = {*out.kept};
    report.removed = out.removed;
    logger().info("Deleted component ", component, " of ", source.filename().string(), "; kept body ",
                  out.kept->filename().string());
    window.show_status(
        widgets::translated("analysis delete body success", "Removed 1 body; kept piece updated in the WorkZone."), 5000);
    call(hooks.teardown, "Closing the analysis display failed");
    end_history(window);
    // The report can be done but not loaded: the deletion stands even if opening the kept body
    // fails.
    report.loaded = load_new_body(window, *out.kept, hooks);
    return report;
}

}  // namespace morcela::controllers
