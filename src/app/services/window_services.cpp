/*
 * Asks the plotter for a frame; does nothing without one.
 */
#include "services/window_services.hpp"

#include "view/plotter.hpp"

namespace morcela::services {

void WindowServices::render() {
    if (view::Plotter* view = plotter()) view->render();
}

}  // namespace morcela::services
