/*
 * Keeps the active theme's name in one process-wide string and picks between two constant colour
 * sets by it; only the exact name "light" gives the light set.
 */
#include "view/viewport_colors.hpp"

namespace morcela::view {

namespace {

std::string g_current_theme = "dark";

const ViewportColors DARK_VIEWPORT{"#2A2A2A", "white", "#1E1E1E", 0.5, {1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, 0.2};
const ViewportColors LIGHT_VIEWPORT{"white", "black", "white", 0.3, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, 0.2};

}  // namespace

std::string current_theme() { return g_current_theme; }

void set_current_theme(const std::string& theme) { g_current_theme = theme; }

ViewportColors get_viewport_colors() { return g_current_theme == "light" ? LIGHT_VIEWPORT : DARK_VIEWPORT; }

}  // namespace morcela::view
