#pragma once

// The Analyze panel's "Export report (PDF)": pictures of every defect layer taken on the main
// view (one overview and up to ten close-ups each), the view put back exactly as it was, then
// the PDF written at the Workzone root and opened.

#include "tools/analysis/analysis_report.hpp"

#include <vector>

namespace morcela::tools {

class AnalysisTool;

// The pictures of the displayed analysis, in report order; the view, layers, colours, widths
// and 2D actors are restored afterwards, also on failure.
std::vector<ReportPicture> take_report_pictures(AnalysisTool& tool);

// Writes the report of the displayed analysis, or tells why it cannot.
void _analysis_export_report(AnalysisTool& tool);

}  // namespace morcela::tools
