/*
 * Saves and restores selection states on two stacks so that selection changes can be undone and
 * redone. push_undo records the state before a change and empties the redo stack, while undo and
 * redo move one entry across and write it into the target. The tag of the last undone entry is
 * kept for the caller to query.
 */
#include "smart_select/undo_stacks.hpp"

#include "core/log.hpp"

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.undo_stacks"); }

const char* tag_text(StateTag tag) { return tag == StateTag::clean ? "clean" : "None"; }

}  // namespace

std::optional<SelectionState> SelectionUndoStacks::_get_state(const SelectionTarget& target, StateTag tag) {
    if (!target.selector) return std::nullopt;
    SelectionState state;
    state.seed = target.selector->_seed;
    state.selected = target.selector->_sel;
    // Without a snapshot pointer the entry's frozen set stays empty.
    if (target.frozen_snapshot) state.frozen = *target.frozen_snapshot;
    state.tag = tag;
    return state;
}

void SelectionUndoStacks::_restore_state(const SelectionTarget& target, const SelectionState& state) {
    if (!target.selector) return;
    target.selector->_seed = state.seed;
    target.selector->_sel = state.selected;
    if (target.frozen_snapshot) *target.frozen_snapshot = state.frozen;
    // The frozen seed is not stored separately; it takes the restored selector seed.
    if (target.frozen_seed) *target.frozen_seed = state.seed;
}

void SelectionUndoStacks::push_undo(const SelectionTarget& target, StateTag tag) {
    std::optional<SelectionState> state = _get_state(target, tag);
    if (!state) return;
    // Compares the selected faces alone, so a change of seed or frozen set does not add an entry.
    // This early return also leaves the redo stack intact.
    if (!undo_.empty() && undo_.back().selected == state->selected) {
        if (tag != StateTag::none) undo_.back().tag = tag;
        return;
    }
    undo_.push_back(std::move(*state));
    // Erases from the oldest end down to UNDO_MAX entries: 51 lose one. It copes with a larger
    // excess, as undo_stack() lets callers edit the vector.
    if (undo_.size() > UNDO_MAX) undo_.erase(undo_.begin(), undo_.end() - std::ptrdiff_t(UNDO_MAX));
    redo_.clear();
    if (target.drop_extract_redo) target.drop_extract_redo();
    logger().debug("[Undo] pushed  stack=", undo_.size());
}

bool SelectionUndoStacks::undo(const SelectionTarget& target) {
    if (undo_.empty()) {
        logger().debug("[Undo] stack empty");
        return false;
    }
    // Captured before anything is popped, so a target without a selector leaves both stacks
    // untouched.
    std::optional<SelectionState> current = _get_state(target);
    if (!current) return false;
    SelectionState entry = std::move(undo_.back());
    undo_.pop_back();
    redo_.push_back(std::move(*current));
    _restore_state(target, entry);
    last_tag_ = entry.tag;
    logger().debug("[Undo] undo  stack=", undo_.size(), "  redo=", redo_.size(), "  tag=", tag_text(entry.tag));
    return true;
}

bool SelectionUndoStacks::redo(const SelectionTarget& target) {
    if (redo_.empty()) {
        logger().debug("[Undo] redo stack empty");
        return false;
    }
    std::optional<SelectionState> current = _get_state(target);
    if (!current) return false;
    // Pushed directly because push_undo would empty the redo stack that is being read.
    undo_.push_back(std::move(*current));
    SelectionState entry = std::move(redo_.back());
    redo_.pop_back();
    _restore_state(target, entry);
    last_tag_ = StateTag::none;
    logger().debug("[Undo] redo  stack=", undo_.size(), "  redo=", redo_.size());
    return true;
}

void SelectionUndoStacks::clear_stacks() {
    undo_.clear();
    redo_.clear();
    last_tag_ = StateTag::none;
}

}  // namespace morcela::smart_select
