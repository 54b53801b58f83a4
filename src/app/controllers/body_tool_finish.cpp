/*
 * Completes a tool that has written a new body file: loads it, archives what it replaced, records
 * the undo entry and saves the project. The order matters, since archiving waits for a confirmed
 * load and its list of moves is what record_operation searches for the previous body. A failure to
 * record or save is logged and the result is still true.
 */
#include "controllers/body_tool_finish.hpp"

#include "controllers/body_history.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "paint/workzone_backup.hpp"
#include "ui/main_window.hpp"

#include <system_error>
#include <vector>

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.body_tool_finish"); }

// Compares the files on disk, so two spellings of one path match; an error, such as a missing
// file, counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

bool finish_body_replacement(ui::MainWindow& win, const std::string& kind, const std::filesystem::path& new_body,
                             const std::optional<std::filesystem::path>& previous_body) {
    bool loaded = false;
    ui::guarded_error(logger(), "Loading the new body failed",
                      [&] { loaded = load_stl_from_path(win, new_body, true, false, true); });
    // Archiving after a failed reload would leave the Workzone without the body on screen.
    if (!loaded || !win.current_stl_path() || !same_file(*win.current_stl_path(), new_body)) {
        logger().warning(kind, ": the new body ", new_body.string(), " did not load; nothing archived");
        return false;
    }
    // Set before the snapshot at the end, so a failed save leaves the project marked as changed.
    win.project_modified = true;
    std::vector<paint::MovePair> pairs;
    paint::archive_after_op(new_body, &pairs);
    ui::guarded_error(logger(), "Recording the operation failed",
                      [&] { record_operation(win, kind, new_body, previous_body, pairs); });
    ui::guarded_debug(logger(), "update_action_states", [&] { win.update_action_states(); });
    ui::guarded_debug(logger(), "history hint", [&] { refresh_hint(win); });
    ui::guarded_error(logger(), "Saving the project failed", [&] { _persist_project_snapshot(win); });
    return true;
}

}  // namespace morcela::controllers
