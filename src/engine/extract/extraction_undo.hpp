#pragma once

// Undo and redo of a whole extraction by moving files, never computing again: undo parks the
// pieces and the remainder in the operation's own undo folder and moves the previous body back
// from its backup; redo moves everything back the other way. Each operation has a folder of its
// own, checks what it is about to move before moving anything, and says why when it refuses.

#include "smart_select/undo_stacks.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morcela::extract {

// The selection as it was before an extraction, with copies of both selection stacks.
struct SelectionHistory {
    smart_select::SelectionState state;
    std::vector<smart_select::SelectionState> undo_stack;
    std::vector<smart_select::SelectionState> redo_stack;
};

class ExtractOperation {
public:
    ExtractOperation(std::filesystem::path original_path, std::filesystem::path remain_path,
                     std::filesystem::path backup_path, std::vector<std::filesystem::path> pieces,
                     std::filesystem::path undo_dir, std::optional<SelectionHistory> history = std::nullopt);

    // _undo/<YYYYmmdd_HHMMSS> (local time) in the backup folder, else with _1, _2, ... : the first
    // name that neither exists nor is in taken. Nothing is created.
    static std::filesystem::path new_undo_dir(const std::filesystem::path& backup_folder,
                                              const std::set<std::filesystem::path>& taken = {});

    // True when the previous body is back at original_path. Refused (false, why set, nothing
    // moved) when the backup or the remainder is missing.
    bool undo(std::string* why = nullptr);
    // True when the remainder is back at remain_path. Refused likewise when the parked remainder
    // or the body at original_path is missing.
    bool redo(std::string* why = nullptr);
    // Deletes the undo folder (and _undo when it is left empty); logged on failure.
    void purge();

    std::filesystem::path parked_remain() const;

    std::filesystem::path original_path, remain_path, backup_path;
    std::vector<std::filesystem::path> pieces;
    std::filesystem::path undo_dir;
    std::optional<SelectionHistory> history;
    bool undone = false;
};

// What an undo or redo of the stacks did: the operation (null when the stack was empty), and
// whether its files moved; a refused one stays on its stack.
struct OperationStep {
    ExtractOperation* op = nullptr;
    bool ok = false;
    std::string why;
};

// The two stacks of the open tool, newest last, without a length limit.
class ExtractOperationStacks {
public:
    // The redo side purged and emptied, then op on top of the undo stack.
    void push(ExtractOperation op);
    OperationStep undo_extraction();
    OperationStep redo_extraction();
    // Purges and empties the redo side (a new extraction, a recorded selection change).
    void drop_redo();
    // Purges both sides and empties them (the tool closes): extractions not undone stay.
    void purge_all();
    bool has_undoable() const { return !undo_.empty(); }
    bool has_redoable() const { return !redo_.empty(); }
    // A free undo folder that no recorded operation holds either.
    std::filesystem::path new_undo_dir(const std::filesystem::path& backup_folder) const;

    const std::vector<ExtractOperation>& undo_stack() const { return undo_; }
    const std::vector<ExtractOperation>& redo_stack() const { return redo_; }

private:
    std::vector<ExtractOperation> undo_;
    std::vector<ExtractOperation> redo_;
};

}  // namespace morcela::extract
