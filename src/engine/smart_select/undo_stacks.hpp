#pragma once

// The selection's undo history, shared by Extract and Colorize (never open together): every
// gesture that changes the selection first pushes the state of before; undo and redo exchange
// the current state with the top of the other stack. An entry holds the seed, the selection and
// the frozen snapshot, never the tolerance, the latches or the brushes.

#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace morcela::smart_select {

inline constexpr std::size_t UNDO_MAX = 50;

// "clean": the state pushed by the click that latches Clean.
enum class StateTag { none, clean };

struct SelectionState {
    FaceId seed = -1;
    FaceSet selected;
    FaceSet frozen;  // the frozen snapshot (empty when there is none)
    StateTag tag = StateTag::none;
};

// What the stacks act on: the active selector (Extract's, else Colorize's; null when none), the
// window's frozen snapshot and frozen seed, and Extract's purge of its undone extractions (absent
// for Colorize).
struct SelectionTarget {
    SmartSelector* selector = nullptr;
    FaceSet* frozen_snapshot = nullptr;
    FaceId* frozen_seed = nullptr;
    std::function<void()> drop_extract_redo;
};

class SelectionUndoStacks {
public:
    // Before a selection change. When the top entry already holds this selection nothing is
    // pushed (a tag given re-tags the top entry); otherwise the state goes on the stack (the
    // oldest dropped past UNDO_MAX), the redo stack is emptied and Extract's undone
    // extractions are purged. Nothing without a selector.
    void push_undo(const SelectionTarget& target, StateTag tag = StateTag::none);
    // True when an entry was restored.
    bool undo(const SelectionTarget& target);
    bool redo(const SelectionTarget& target);
    // The tag of the entry the last undo restored; none after a redo or a clear.
    StateTag last_undone_tag() const { return last_tag_; }
    void clear_stacks();

    // The target's current state with the tag, or nothing without a selector.
    static std::optional<SelectionState> _get_state(const SelectionTarget& target, StateTag tag = StateTag::none);
    // Puts a state back: seed, selection, frozen snapshot and frozen seed.
    static void _restore_state(const SelectionTarget& target, const SelectionState& state);

    // Oldest first. Extract keeps copies with an extraction and puts them back after undoing it.
    std::vector<SelectionState>& undo_stack() { return undo_; }
    std::vector<SelectionState>& redo_stack() { return redo_; }
    void set_last_undone_tag(StateTag tag) { last_tag_ = tag; }

private:
    std::vector<SelectionState> undo_;
    std::vector<SelectionState> redo_;
    StateTag last_tag_ = StateTag::none;
};

}  // namespace morcela::smart_select
