#include "ui/main_window_ui.hpp"

#include "support/app_identity.hpp"

namespace morcela::ui {

std::string MainWindowUI::_title_version_text() const { return support::VERSION; }
void MainWindowUI::_apply_presplit_tooltips() {}
void MainWindowUI::_apply_toolbar_tooltips() {}
void MainWindowUI::_update_plotter_title() {}
void MainWindowUI::apply_translations() {}
void MainWindowUI::_force_full_refresh() {}
void MainWindowUI::_on_pyr_base_changed(double) {}
void MainWindowUI::_pyr_notice_arm(double) {}
void MainWindowUI::_pyr_notice_check() {}
void MainWindowUI::_on_tenon_margin_changed(double) {}
void MainWindowUI::_margin_notice_arm(double) {}
void MainWindowUI::_margin_notice_check() {}
void MainWindowUI::changeEvent(QEvent* event) { MainWindowOps::changeEvent(event); }
void MainWindowUI::showEvent(QShowEvent* event) { MainWindowOps::showEvent(event); }

}  // namespace morcela::ui
