/*
 * Moves two kinds of undo data between the Extract tool and the rest of the program. One pair of
 * functions copies the selection out of a session and puts it back on a rebuilt engine. The other
 * pair steps the operation stacks and turns the outcome into a path to reload or a translated
 * message. An undo also hands over the history that restore_selection_history takes after the
 * reload; a redo hands over only a path.
 */
#include "extract/extract_undo.hpp"

#include "core/log.hpp"
#include "smart_select/smart_select_session.hpp"
#include "widgets/translation.hpp"

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.extract_undo"); }

}  // namespace

std::optional<SelectionHistory> capture_selection_history(smart_select::SmartSelectSession* session) {
    if (!session) return std::nullopt;
    const auto state = smart_select::SelectionUndoStacks::_get_state(session->target());
    if (!state) return std::nullopt;
    SelectionHistory h;
    h.state = *state;
    h.undo_stack = session->undo_stacks().undo_stack();
    h.redo_stack = session->undo_stacks().redo_stack();
    return h;
}

bool restore_selection_history(smart_select::SmartSelectSession* session, const std::optional<SelectionHistory>& history) {
    if (!history || !session || !session->_selector()) return false;
    const std::size_t n = session->_selector()->face_count();
    // Looks only at the last id, so it relies on ids() being ascending. With 100 faces a set
    // ending in 99 fits and one ending in 100 does not.
    const auto fits = [n](const smart_select::FaceSet& s) { return s.empty() || std::size_t(s.ids().back()) < n; };
    if (!fits(history->state.selected) || !fits(history->state.frozen)) {
        logger().warning("Selection history does not fit the rebuilt engine (", n, " faces): not restored");
        return false;
    }
    // Both sets were checked before this point, so a refused history leaves the session untouched.
    smart_select::SelectionUndoStacks::_restore_state(session->target(), history->state);
    session->has_frozen_snapshot = !history->state.frozen.empty();
    auto& stacks = session->undo_stacks();
    stacks.undo_stack() = history->undo_stack;
    stacks.redo_stack().clear();
    stacks.set_last_undone_tag(smart_select::StateTag::none);
    return true;
}

ExtractUndoStep undo_extraction(ExtractOperationStacks& stacks) {
    ExtractUndoStep out;
    const extract::OperationStep step = stacks.undo_extraction();
    // Without an operation the result stays wholly empty, which tells the caller to show nothing.
    if (!step.op) return out;
    if (step.ok) {
        out.reload = step.op->original_path;
        out.history = step.op->history;
    } else {
        out.failure = widgets::translated("extract", "The extraction could not be undone: {reason}", {{"reason", step.why}});
    }
    return out;
}

ExtractUndoStep redo_extraction(ExtractOperationStacks& stacks) {
    ExtractUndoStep out;
    const extract::OperationStep step = stacks.redo_extraction();
    if (!step.op) return out;
    if (step.ok)
        out.reload = step.op->remain_path;
    else
        out.failure = widgets::translated("extract", "The extraction could not be redone: {reason}", {{"reason", step.why}});
    return out;
}

}  // namespace morcela::extract_ui
