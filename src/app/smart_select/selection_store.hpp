#pragma once

// Saved selections of the Extract session: Ctrl+S writes the selection with a picture of the
// view into "_selections" beside the current body, Ctrl+L browses that folder and loads a file
// back by matching its triangles onto the engine's faces, and the pending pair of an extraction
// is written, cleared, or kept as a crash copy. Also the generic file browser (saved curves use
// it too) and the developer's dump of the selection and the rest of the body.

#include <nlohmann/json.hpp>

#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QWidget;

namespace morcela::view {
class Plotter;
}

namespace morcela::smart_select {

class SmartSelectSession;

std::optional<std::filesystem::path> _selections_dir(const SmartSelectSession& session, bool create = false);
void save_selection(SmartSelectSession& session);
bool _apply_selection(SmartSelectSession& session, const std::filesystem::path& ply);
void load_selection_dialog(SmartSelectSession& session);
// The view as it stands, 320 pixels wide, as PNG; false (logged) when it cannot be written.
bool _write_preview(SmartSelectSession& session, const std::filesystem::path& png);
// The same from a plotter.
bool write_view_preview(view::Plotter* plt, const std::filesystem::path& png);

struct PendingSelection {
    std::filesystem::path ply;
    std::filesystem::path json;
};
std::optional<PendingSelection> write_pending_selection(SmartSelectSession& session,
                                                        const nlohmann::ordered_json& settings = {});
void clear_pending_selection(const std::optional<PendingSelection>& pending);
// Renames the pair to "_Sel_crash_<stamp>" (with a counter when that name is taken): the kept
// PLY, the pending PLY when its renaming failed, or nothing without a PLY on disk.
std::optional<std::filesystem::path> keep_pending_selection(const std::optional<PendingSelection>& pending);

// The developer's dump: the selection and the unselected faces as two PLY files beside the
// body when it lies in the Workzone, else at the Workzone's root (never outside it); nothing
// without a Workzone. The written files.
std::vector<std::filesystem::path> _save_selection_debug(SmartSelectSession& session);

// ---- the generic browser ----

struct BrowserTexts {
    QString empty, rename_title, rename_prompt, exists, delete_question, no_preview;
};
using NameRule = std::function<std::optional<std::string>(const std::string&)>;

enum class RenameResult { renamed, same, invalid, exists, failed };
// Renames <folder>/<old><ext> (and its PNG) to the typed name: trimmed, a typed ext dropped,
// checked (no separator, control character, reserved character, ".", "..", trailing dot or
// space), normalised by the rule; the new file always stays in folder.
RenameResult rename_entry(const std::filesystem::path& folder, const std::string& old_stem, const std::string& typed,
                          const std::string& ext, const NameRule& rule, std::string* new_stem = nullptr);

void browse_files_dialog(QWidget* parent, const std::filesystem::path& folder, const std::string& ext,
                         const QString& title, const std::function<bool(const std::filesystem::path&)>& on_load,
                         const BrowserTexts& texts, const NameRule& name_rule = {},
                         const std::function<void(const QString&)>& status = {});

}  // namespace morcela::smart_select
