#include "optimizesplit/optimize_state.hpp"

#include "core/log.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "ui/main_window.hpp"

#include <QTimer>

namespace morcela::optimizesplit {

OptimizeState& optimize_state(ui::MainWindow& win) {
    if (!win._optimize_state) win._optimize_state = std::make_shared<OptimizeState>();
    return *win._optimize_state;
}

void run_unnested(ui::MainWindow& win, const std::function<void()>& refresh) {
    OptimizeState& st = optimize_state(win);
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
    st.refreshing = false;
    if (st.refresh_pending) {
        st.refresh_pending = false;
        QTimer::singleShot(0, &win, [&win] { refresh_silhouettes(win); });
    }
}

}  // namespace morcela::optimizesplit
