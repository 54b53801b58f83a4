#pragma once

// The undo/redo history of the operations that replace the current body (Repair, Simplify,
// Scale, Rotate, DuzeZorur, pre-analysis), driven by Ctrl+Z and Ctrl+Y in Prepare. Undoing
// never recomputes nor deletes: it exchanges files between the Workzone root and _backup/,
// then reloads the body. Valid while the body stays in its folder and nothing else changes it.

#include "paint/workzone_backup.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QEvent;

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

inline constexpr std::size_t HISTORY_MAX = 50;
// The operations that install a new paint table generation; their undo and redo exchange it.
inline constexpr std::array<std::string_view, 2> TABLE_GENERATION_KINDS{"Simplify", "Repair"};

// One undoable operation.
struct BodyOperation {
    std::string kind;                  // shown in the messages as it is
    std::filesystem::path workzone;    // folder of the new body
    std::string before_name;           // the body before the operation
    std::filesystem::path before_backup;  // where it lies in _backup/; replaced after a redo
    std::string after_name;            // the body the operation wrote
    std::optional<std::filesystem::path> after_backup;  // where it went when undone
    std::optional<paint::MeshSignature> before_sig;
    std::optional<paint::MeshSignature> after_sig;
    std::vector<std::string> after_extra;  // other bodies the operation wrote at the root
    std::vector<std::pair<std::string, std::filesystem::path>> after_extra_backup;
};

// Pushes the operation just archived by archive_after_op(new_body_path, pairs), when the
// previous body is among the pairs; the redo stack is emptied, the 50 newest entries kept.
void record_operation(MainWindow& win, const std::string& kind, const std::filesystem::path& new_body_path,
                      const std::optional<std::filesystem::path>& previous_body_path,
                      const std::vector<paint::MovePair>& pairs,
                      const std::vector<std::filesystem::path>& extra_paths = {});
// The body was changed by another path: the history ends, kind is told at the next Ctrl+Z.
void invalidate(MainWindow& win, const std::string& kind);
// Empties both stacks without a message (new project).
void clear(MainWindow& win);

// The top entry after the validity check, or null.
const BodyOperation* can_undo(MainWindow& win);
const BodyOperation* can_redo(MainWindow& win);
// True when something was attempted (also when it failed with a message).
bool undo(MainWindow& win);
bool redo(MainWindow& win);

// The shortcut hint of the Prepare options panel, enabled while something can be undone or redone.
void refresh_hint(MainWindow& win);

// Ctrl+Z / Ctrl+Y in Prepare, unless a dialog, a text field or a tool has the keys; true when
// taken. A held key undoes once.
bool handle_key_event(MainWindow& win, QEvent* event);

}  // namespace morcela::controllers
