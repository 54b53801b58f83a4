#pragma once

#include <array>
#include <string>

// The active theme of the views and the colours of the 3D views that match it. The theme
// loader makes a theme active once its style sheet is applied.
namespace morcela::view {

// Colours of the 3D views that match a theme.
struct ViewportColors {
    std::string bg;                  // view background
    std::string text_color;          // 2D texts over a view
    std::string text_bg;             // their background
    double text_alpha = 0.0;         // opacity of that background
    std::array<double, 3> label_fg{};  // 3D labels, RGB in 0..1
    std::array<double, 3> label_bg{};
    double label_bg_opacity = 0.0;
};

// "dark" (the start) or "light".
std::string current_theme();

// Makes theme the active one.
void set_current_theme(const std::string& theme);

// A copy of the active theme's 3D-view colours (any unknown theme gives the dark ones).
ViewportColors get_viewport_colors();

}  // namespace morcela::view
