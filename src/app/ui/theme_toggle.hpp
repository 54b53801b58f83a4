#pragma once

// Project > Toggle Theme (Dark/Light): switches the theme, remembers it and recolours the
// window's own parts.

namespace morcela::ui {

class MainWindow;

void connect_theme_toggle(MainWindow& win);
// What the action runs.
void toggle_window_theme(MainWindow& win);

}  // namespace morcela::ui
