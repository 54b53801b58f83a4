#pragma once

// The whole-extraction undo of the open Extract tool: the operation stacks (held by the tool),
// the selection history an extraction carries, and undo/redo of the newest operation with what
// the user is told. The file moves themselves are the engine's (extract/extraction_undo).

#include "extract/extraction_undo.hpp"

#include <QString>

#include <filesystem>
#include <optional>

namespace morcela::smart_select {
class SmartSelectSession;
}

namespace morcela::extract_ui {

using extract::ExtractOperation;
using extract::ExtractOperationStacks;
using extract::SelectionHistory;

// The selection and copies of both selection stacks; none without a selector.
std::optional<SelectionHistory> capture_selection_history(smart_select::SmartSelectSession* session);

// After the engine was rebuilt on the previous body: the selection and its undo stack come
// back, the redo stack is emptied. False (warning logged) for no history, no selector, or a
// face id the rebuilt engine does not have.
bool restore_selection_history(smart_select::SmartSelectSession* session, const std::optional<SelectionHistory>& history);

// The result of a key press: the body to reload (after a move that succeeded), or why nothing
// happened (empty when there was nothing to undo or redo).
struct ExtractUndoStep {
    std::optional<std::filesystem::path> reload;
    std::optional<SelectionHistory> history;  // to restore after an undo's rebuild
    QString failure;                          // translated, for a warning box
};
ExtractUndoStep undo_extraction(ExtractOperationStacks& stacks);
ExtractUndoStep redo_extraction(ExtractOperationStacks& stacks);

}  // namespace morcela::extract_ui
