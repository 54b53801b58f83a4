#include "ui/main_window_ui.hpp"

namespace morcela::ui {

void MainWindowUI::_ensure_scale_ui() {}
void MainWindowUI::_update_mode_controls_panel_visibility() {}
void MainWindowUI::_reposition_mode_controls_panel() {}

}  // namespace morcela::ui
