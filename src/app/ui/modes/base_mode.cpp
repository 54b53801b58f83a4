/*
 * Defines what the mode header only declares: the mode names, and the context's reads of window
 * members, which give null without a window and need the full MainWindow type.
 */
#include "ui/modes/base_mode.hpp"

#include "ui/main_window.hpp"

namespace morcela::ui::modes {

std::string_view mode_value(AppMode mode) {
    switch (mode) {
        case AppMode::WAITING: return "waiting";
        case AppMode::PREPARE: return "prepare";
        case AppMode::PRESPLIT: return "presplit";
        case AppMode::EXPLODE: return "explode";
    }
    // Reached only by a value outside the four enumerators.
    return "unknown";
}

view::Plotter* ModeContext::plotter() const { return window ? window->plt.get() : nullptr; }
SidebarManager* ModeContext::sidebar() const { return window ? window->sidebar_manager : nullptr; }
SidebarManager* ModeContext::presplit_panel() const { return window ? window->presplit_panel_manager : nullptr; }

void BaseMode::update_action_states(ModeContext&) {}

}  // namespace morcela::ui::modes
