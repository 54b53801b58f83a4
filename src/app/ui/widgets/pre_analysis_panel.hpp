#pragma once

// The pre-analysis panel in the Options pane: what was found, the fragment limit, the counts,
// the large bodies one by one, and the choice of what to write.

#include "analyse/pre_analysis.hpp"

#include <QString>

#include <cstdint>
#include <optional>

class QBoxLayout;

namespace morcela::controllers {
class PreAnalysisOps;
}

namespace morcela::ui::widgets {

// Builds the panel of the pre-analysis into the layout (an earlier one is removed first);
// nothing without a layout.
void show_pre_analysis_panel(controllers::PreAnalysisOps& ops, QBoxLayout* layout);
// Takes the panel out and deletes it later; nothing without one.
void hide_pre_analysis_panel(controllers::PreAnalysisOps& ops);

// The texts the panel refreshes.
QString pre_finding_text(const analyse::PreAnalysisResult& result, const analyse::Triage& triage);
QString pre_limit_text(double limit_pct, const analyse::Triage& triage);
QString pre_counts_text(const analyse::Triage& triage);
QString pre_nav_text(const analyse::PreAnalysisResult& result, const analyse::Triage& triage,
                     std::optional<std::int64_t> focus, std::int64_t nav_index);

}  // namespace morcela::ui::widgets
