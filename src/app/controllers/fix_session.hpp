#pragma once

// "Try to fix" at the window: the repairs of the focused layer run on the file as it is on disk,
// each result becomes one entry of an undo/redo history, and Save modifications writes the
// shown repair as the new body. The history holds every state as a diff over one shared copy
// of the welded file (analyse/fix_state), so its memory stays bounded on large bodies. Nothing
// touches the disk before Save.
//
// Entry points for the Analyze panel (one FixSession per open analysis display):
//   try_fix(window, result, layer, hooks)       <- Try to fix (unpinches when the focused layer
//                                                 is "pinched", else repairs the foldovers)
//   undo(), redo()                              <- Undo / Redo buttons and their shortcuts
//   can_undo(), can_redo(), can_save()          <- enabling Undo, Redo, Save modifications
//   view()                                      <- the arrays to show (none: the analysis)
//   current()                                   <- its layer key and left count (label "12 → 3")
//   save(window, hooks)                         <- Save modifications (zero-delay timer)
//   clear()                                     <- whenever the analysis display is torn down
// on_state_changed is called after every change of the shown state.

#include "analyse/fix_state.hpp"
#include "controllers/analyze_bodies.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace morcela::services {
class WindowServices;
}

namespace morcela::controllers {

struct FixSaveReport {
    bool saved = false;
    std::optional<analyse::FixSaveOutcome> written;
    bool loaded = false;
    std::string error;
};

class FixSession {
public:
    // Shows the state; null for the analysis itself.
    std::function<void(const analyse::FixState* state)> on_state_changed;

    // Runs the repair of the focused layer and shows its result; the messages of the tries
    // ("No foldovers to fix.", "Fixed 2 foldover group(s); 1 left intact." ...) go through the
    // hooks' prompts. Returns how it ended; a read or engine failure is only logged.
    analyse::TryOutcome try_fix(services::WindowServices& window, const analyse::AnalysisResult& result,
                                const std::string& focused_layer, const AnalyzeHooks& hooks);

    bool undo();
    bool redo();
    bool can_undo() const { return history_.can_undo(); }
    bool can_redo() const { return history_.can_redo(); }
    bool can_save() const { return history_.can_save(); }
    const std::optional<analyse::FixState>& current() const { return history_.current(); }
    // The shown state as full arrays; none for the analysis.
    std::optional<analyse::FixView> view() const;

    // Writes the shown repair (backup copy in _backup_<stem>/, then <stem>.ply or .stl), ends the
    // display and the body history, makes the written file the current body (an uncoloured PLY
    // it replaces goes to _backup/) and starts a new analysis. A failure shows the save error
    // and keeps the state and the history.
    FixSaveReport save(services::WindowServices& window, const AnalyzeHooks& hooks);

    // Forgets the state and both stacks (no call of on_state_changed).
    void clear() { history_.clear(); }

private:
    void changed();
    analyse::FixHistory history_;
};

}  // namespace morcela::controllers
