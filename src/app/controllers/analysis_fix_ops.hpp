#pragma once

// The Analyze panel's repair row and body actions, bound to the window: Try to fix with its
// Undo, Redo and Save modifications (one FixSession per displayed analysis, the shown repair
// in place of the analysed body), the multi-body Apply and the Delete of a focused body.

#include <functional>

namespace morcela::tools {
class AnalysisTool;
}

namespace morcela::controllers {

class FixSession;

// Connects the Analyze tool's requests of the repair row and the body actions; start_analysis
// analyses the current body again after a body action or a saved repair.
void install_analysis_fix_operations(tools::AnalysisTool& tool, std::function<void()> start_analysis);

// The repair session of the displayed analysis; null when none was started.
FixSession* analysis_fix_session(tools::AnalysisTool& tool);

}  // namespace morcela::controllers
