/*
 * Tries repairs on the current body, keeps the results that changed something and writes the shown
 * one back as the body. Each successful try, undo or redo alters the history first and then calls
 * changed(), which hands the state now current to the panel's callback. Saving reads that same
 * current state, and only once the write has succeeded does it take down the display, empty the
 * history and swap the body. An attempt that fails or fixes nothing leaves the history as it was.
 */
#include "controllers/fix_session.hpp"

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QApplication>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.fix_session"); }

// Not translated, because it is a key: save() ends the body history under this kind and then
// records the replacement under the same one.
constexpr const char* HISTORY_KIND = "Try to fix";

QString title() { return widgets::translated("analysis dialog title", "Analyze STL"); }

// Qt stacks override cursors, so each set needs exactly one restore. The destructor gives it on
// every way out, including an exception from a repair or a save; a copy would restore twice.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

// The pointer leads into the history itself, so the callback must not keep it past the next push,
// undo, redo or clear.
void FixSession::changed() {
    if (!on_state_changed) return;
    widgets::guarded_error(logger(), "Showing the repair failed", [&] {
        const auto& state = history_.current();
        on_state_changed(state ? &*state : nullptr);
    });
}

analyse::TryOutcome FixSession::try_fix(services::WindowServices& window, const analyse::AnalysisResult& result,
                                        const std::string& focused_layer, const AnalyzeHooks& hooks) {
    using Status = analyse::TryOutcome::Status;
    const bool pinched = focused_layer == "pinched";
    analyse::TryOutcome out;
    const auto body = window.current_file();
    // For foldovers a missing index list counts the same as an empty one.
    const bool nothing = pinched ? result.pinched_count <= 0
                                 : !result.foldover_face_indices || result.foldover_face_indices->empty();
    // Decided from the analysis alone, before the body is looked at, so the "none to fix" message
    // also appears without a body.
    if (nothing) {
        out.status = Status::none_to_fix;
    } else {
        if (!body || body->empty()) return out;
        // Lives only in this branch: the normal cursor is back before a message box opens below.
        WaitCursor wait;
        out = pinched ? analyse::try_unpinch(*body, result, history_.newest_base())
                      : analyse::try_fix_foldovers(*body, result, history_.newest_base());
    }
    const core::TextArgs counts{{"fixed", static_cast<long long>(out.fixed)}, {"left", static_cast<long long>(out.left)}};
    switch (out.status) {
    // No prompt here; the outcome goes back to the caller and the shown state stays.
    case Status::failed: break;
    case Status::none_to_fix:
        hooks.prompts.show_information(window, title(),
                                       pinched ? widgets::translated("analysis unpinch none", "No pinched point to fix.")
                                               : widgets::translated("analysis fix none", "No foldovers to fix."));
        break;
    case Status::nothing_fixed:
        hooks.prompts.show_information(
            window, title(),
            pinched ? widgets::translated("analysis unpinch nothing", "No pinched point could be fixed ({left} left intact).", counts)
                    : widgets::translated("analysis fix nothing", "No foldover group could be fixed ({left} left intact).", counts));
        break;
    case Status::fixed:
        // Pushed before changed(), which reads the current state from the history.
        history_.push(std::move(*out.state));
        // Moving from an optional leaves it engaged, so it is reset: the caller gets the counts
        // and the status but no hollow state.
        out.state.reset();
        changed();
        hooks.prompts.show_information(
            window, title(),
            pinched ? widgets::translated("analysis unpinch done", "Unpinched {fixed} point(s); {left} left intact.", counts)
                    : widgets::translated("analysis fix done", "Fixed {fixed} foldover group(s); {left} left intact.", counts));
        break;
    }
    return out;
}

bool FixSession::undo() {
    if (!history_.undo()) return false;
    changed();
    return true;
}

bool FixSession::redo() {
    if (!history_.redo()) return false;
    changed();
    return true;
}

std::optional<analyse::FixView> FixSession::view() const {
    if (!history_.current()) return std::nullopt;
    return analyse::materialise(*history_.current());
}

// The report tells three endings apart: saved false with an empty error means there was nothing to
// save, saved false with an error means the write failed, and saved true with loaded false means
// the file is on disk but could not be opened.
FixSaveReport FixSession::save(services::WindowServices& window, const AnalyzeHooks& hooks) {
    FixSaveReport report;
    const auto body = window.current_file();
    if (!history_.current() || !body || body->empty()) return report;
    const fs::path source = *body;
    try {
        WaitCursor wait;
        report.written = analyse::save_fix(*history_.current(), source, window.project_dir());
    } catch (const std::exception& e) {
        logger().error("Try to fix: save failed: ", e.what());
        report.error = e.what();
        hooks.prompts.show_critical(window, title(),
                                    widgets::translated("analysis fix save error", "Could not save the repaired model: {error}",
                                                        {{"error", report.error}}));
        return report;
    }
    // Set before the reopening, since the file is on disk from here on whatever the later steps
    // do.
    report.saved = true;
    window.show_status(widgets::translated("analysis fix saved", "Repaired model saved."), 5000);
    if (hooks.teardown) widgets::guarded_error(logger(), "Closing the analysis display failed", hooks.teardown);
    // The states are diffs over the body as it was before this save, so they cannot go on with the
    // new file.
    history_.clear();
    // Must come before replace_body, which records the new exchange under the same kind; the other
    // way round that fresh entry could go with the old ones.
    widgets::guarded_error(logger(), "Dropping the body history failed", [&] { window.end_body_history(HISTORY_KIND); });
    // The written body becomes the current one; any other body of its folder (an uncoloured PLY
    // that the new STL replaces) goes to _backup/, and that exchange can be undone.
    report.loaded = window.replace_body(HISTORY_KIND, report.written->output, source, &report.error);
    if (!report.loaded) {
        hooks.prompts.show_critical(window, title(),
                                    widgets::translated("analysis fix save error",
                                                        "The repaired model was saved as {name} but could not be opened: {error}",
                                                        {{"name", report.written->output.filename().string()}, {"error", report.error}}));
        return report;
    }
    if (hooks.start_analysis) widgets::guarded_error(logger(), "Starting the analysis failed", hooks.start_analysis);
    return report;
}

}  // namespace morcela::controllers
