#pragma once

// Carrying out the sorting chosen after a pre-analysis at the window: the checks and their
// messages, the writing behind a modal progress dialog, the history entry, then the loading
// of the first new file. The history entry is recorded also when that loading fails.

#include "analyse/pre_analysis.hpp"
#include "geom/sewing.hpp"

#include <functional>
#include <string>

namespace morcela::services {
class WindowServices;
}

namespace morcela::controllers {

// The pre-analysis view's own steps, called by the apply.
struct PreApplyHooks {
    std::function<void()> teardown;                  // removes the pre-analysis view
    std::function<void(bool ask)> finish;            // teardown, then the question when ask
    std::function<void()> ask_full_analysis;         // offers the full analysis
};

// action: "per_body", "one_file" or "keep_all". True when files were written and loaded.
bool pre_apply(services::WindowServices& services, const std::string& action, const analyse::PreAnalysisResult& result,
               const analyse::Triage& triage, const geom::SewnArrays& arrays, const PreApplyHooks& hooks);

}  // namespace morcela::controllers
