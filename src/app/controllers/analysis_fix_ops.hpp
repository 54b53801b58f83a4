#pragma once

// The Analyze panel's repair row and body actions, bound to the window: Try to fix with its
// Undo, Redo and Save modifications (one FixSession per displayed analysis, the shown repair
// in place of the analysed body), the multi-body Apply and the Delete of a focused body.

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

class FixSession;

// Connects the Analyze tool's requests of the repair row and the body actions.
void install_analysis_fix_operations(ui::MainWindow& win);

// The repair session of the displayed analysis; null when none was started.
FixSession* analysis_fix_session(ui::MainWindow& win);

}  // namespace morcela::controllers
