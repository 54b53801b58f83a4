#pragma once

// A finished analysis over the 3D view: the bodies in place of the working body and one group
// of actors per defect layer, the Analyze panel beside it, the two warnings, and the teardown
// that gives the normal Prepare view back.

#include "workers/analysis_worker.hpp"

#include <QString>

#include <cstdint>
#include <optional>

namespace morcela::ui {

class MainWindow;

// Shows a result (nothing for a null one): layers, panel, HUD, then the warnings it calls for.
void display_analysis_result(MainWindow& win, const workers::AnalysisResultPtr& result);
// Opens (true) or closes (false) the analysis view state; none opens.
void toggle_analysis_bar(MainWindow& win, std::optional<bool> show);
// Closes the analysis view and puts the Prepare view back.
void close_analysis_view(MainWindow& win);
// Closes the pre-analysis view and the analysis view when either is open.
void _close_analysis_if_active(MainWindow& win);
// Removes every analysis actor and resets the state; the open flag stays as it is.
void _teardown_analysis_visuals(MainWindow& win);

// The texts of the two warnings (rich text, no file names in them).
QString no_thickness_warning_text();
QString crossings_cap_warning_text(std::int64_t cap, std::int64_t estimate);

}  // namespace morcela::ui
