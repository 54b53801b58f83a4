#pragma once

// The Analyze command: its guards and the arrays of the displayed body handed to a worker that
// the Analyze tool runs.

#include "workers/analysis_worker.hpp"

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// The user's command: closes Extract and any open analysis, applies the sewing and Workzone
// guards, then starts the pre-analysis (or the full analysis when there is none).
void start_analysis(MainWindow& win);
// Starts the full analysis of the current body now.
void start_analysis_thread(MainWindow& win);
// Engine settings of the next workers (tests and measurements).
void set_analysis_options(const analyse::AnalysisOptions& options);

}  // namespace morcela::controllers
