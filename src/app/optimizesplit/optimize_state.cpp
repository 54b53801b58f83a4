#include "optimizesplit/optimize_state.hpp"

#include "ui/main_window.hpp"

namespace morcela::optimizesplit {

OptimizeState& optimize_state(ui::MainWindow& win) {
    if (!win._optimize_state) win._optimize_state = std::make_shared<OptimizeState>();
    return *win._optimize_state;
}

}  // namespace morcela::optimizesplit
