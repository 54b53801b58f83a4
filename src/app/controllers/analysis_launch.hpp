#pragma once

// The Analyze tool's run: the guards and the arrays of the displayed body handed to a worker
// that the tool runs.

#include "workers/analysis_worker.hpp"

namespace morcela::tools {
class AnalysisTool;
}

namespace morcela::controllers {

// Starts the full analysis of the current body now.
void start_analysis_thread(tools::AnalysisTool& tool);
// Engine settings of the next workers (tests and measurements).
void set_analysis_options(const analyse::AnalysisOptions& options);

}  // namespace morcela::controllers
