/*
 * Lets one Optimize refresh run at a time and folds the requests made meanwhile into a single
 * later one.
 */
#include "optimizesplit/optimize_state.hpp"

#include "core/log.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "optimizesplit/optimize_tool.hpp"

#include <QTimer>

namespace morcela::optimizesplit {

void run_unnested(OptimizeTool& tool, const std::function<void()>& refresh) {
    OptimizeState& st = tool._optimize_state;
    if (st.refreshing) {
        st.refresh_pending = true;
        return;
    }
    st.refreshing = true;
    try {
        refresh();
    } catch (const std::exception& e) {
        core::get_logger("morcela.optimizesplit.optimize_state").error("Optimize refresh failed: ", e.what());
    }
    // Reached after a caught exception too, so a failed refresh does not block later ones.
    st.refreshing = false;
    if (st.refresh_pending) {
        st.refresh_pending = false;
        // The zero delay lets the current call return to the event loop first.
        QTimer::singleShot(0, &tool, [&tool] { refresh_silhouettes(tool); });
    }
}

}  // namespace morcela::optimizesplit
