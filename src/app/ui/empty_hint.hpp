#pragma once

#include <string>

namespace morcela::ui {

class MainWindowOps;

// The two translated lines of the hint, joined by a line break.
std::string hint_text();

// Shows the centred hint in the main view, unless it is done or the view has no renderer.
void show_empty_hint(MainWindowOps& win);

// Removes the hint; with mark_done it never comes back while the program runs.
void hide_empty_hint(MainWindowOps& win, bool mark_done = true);

}  // namespace morcela::ui
