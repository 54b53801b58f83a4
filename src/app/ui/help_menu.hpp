#pragma once

// The Help menu (getting-started page, guided tour, About, Check for Updates) and File > New
// at the head of the File menu.

#include <QString>

class QWidget;
class Ui_MainWindow;

namespace morcela::ui {

inline constexpr const char* HELP_URL = "https://morcela.app/docs/getting-started";
inline constexpr const char* TOUR_URL_TEMPLATE = "https://morcela.app/tour/tour_{lang}.html?lang={lang}";

void open_help(QWidget* parent);
// The guided tour in the interface language: French or English.
QString tour_url();
void show_about_dialog(QWidget* parent);

// Wires the Help menu's actions and adds "Guided tour" between Help and About.
void setup_help_about(Ui_MainWindow& ui, QWidget* parent);
// Puts File > New first in the File menu.
void insert_file_new_action(Ui_MainWindow& ui);

}  // namespace morcela::ui
