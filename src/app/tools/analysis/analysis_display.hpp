#pragma once

// A finished analysis over the 3D view: the bodies in place of the working body and one group
// of actors per defect layer, the Analyze panel beside it, the two warnings, and the teardown
// that gives the normal Prepare view back.

#include "workers/analysis_worker.hpp"

#include <QString>

#include <cstdint>
#include <vector>

namespace morcela::tools {

class AnalysisTool;

// Shows a result (nothing for a null one): layers, panel, HUD, then the warnings it calls for.
void display_analysis_result(AnalysisTool& tool, const workers::AnalysisResultPtr& result);
// Opens (true) or closes (false) the analysis view state; it stays closed when the window's
// mode has no room for it.
void toggle_analysis_bar(AnalysisTool& tool, bool show);
// Closes the analysis view and puts the Prepare view back.
void close_analysis_view(AnalysisTool& tool);
// Closes the analysis view when it is open.
void _close_analysis_if_active(AnalysisTool& tool);
// Removes every analysis actor and resets the state; the open flag stays as it is.
void _teardown_analysis_visuals(AnalysisTool& tool);

// The texts of the two warnings (rich text, no file names in them). A model whose open
// surfaces stand beside closed bodies is told which bodies are open and what the Split does.
QString no_thickness_warning_text(const analyse::AnalysisResult& result);
// "3, 7 and 12".
QString body_list(const std::vector<int>& numbers);
// A share of 0..1 as a whole percent, rounded down (never 100 for less than all).
QString volume_percent(double share);
QString crossings_cap_warning_text(std::int64_t cap, std::int64_t estimate);

}  // namespace morcela::tools
