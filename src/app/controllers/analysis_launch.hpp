#pragma once

// The Analyze command: its guards, the worker behind a modal progress dialog, the analysis
// number that makes a result arriving after a cancel harmless, and the hand-over of the result
// to the display.

#include "workers/analysis_worker.hpp"

#include <QString>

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
// Makes every running analysis stale and asks it to stop; true when one was running.
bool cancel_running_analysis(MainWindow& win);

// Slots of the worker's signals.
void _on_analysis_progress(MainWindow& win, const QString& label, int percent);
void _on_analysis_finished(MainWindow& win, const workers::AnalysisResultPtr& result);

// Engine settings of the next workers (tests and measurements).
void set_analysis_options(const analyse::AnalysisOptions& options);

// At exit: asks a running analysis to stop and waits for its thread.
void wait_analysis_worker_before_exit(MainWindow& win);

// Binds the Analyze operations of the window.
void install_analysis_operations(MainWindow& win);

}  // namespace morcela::controllers
