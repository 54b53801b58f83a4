#include "ui/main_window_ui.hpp"

namespace morcela::ui {

void MainWindowUI::_layout_top_toolbars() {}
void MainWindowUI::_ensure_prepare_actions() {}
QWidget* MainWindowUI::get_prepare_sidebar() { return nullptr; }
QWidget* MainWindowUI::get_explode_sidebar() { return nullptr; }
void MainWindowUI::_release_sidebar_widget(QPointer<QWidget>& field) { field = nullptr; }
void MainWindowUI::release_explode_sidebar() { _release_sidebar_widget(_explode_sidebar_widget); }
void MainWindowUI::_on_project_dir_changed(const OptPath&) {}
void MainWindowUI::_update_tenon_option_zones(bool) {}
void MainWindowUI::_connect_build_volume_spinboxes() {}

}  // namespace morcela::ui
