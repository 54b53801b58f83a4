#pragma once

#include <array>
#include <filesystem>
#include <string>

class QApplication;
class QWidget;

namespace morcela::ui {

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

// Applies <themes>/<theme>.qss to the whole application (with @THEME_DIR@ in it
// replaced by the theme folder), makes it the active theme
// and sets the palette's link colours. Throws std::runtime_error
// "Theme file not found: <path>" when the file is missing, changing nothing.
void load_theme(QApplication& app, const std::string& theme = "dark");

// Loads the other theme and returns its name; the caller stores the choice.
std::string toggle_theme(QApplication& app);

// "dark" (the start) or "light".
std::string current_theme();

// On Windows, colours the native title bar of window after the active theme;
// does nothing elsewhere and never fails.
void apply_titlebar_theme(QWidget* window);

// A copy of the active theme's 3D-view colours (any unknown theme gives the dark ones).
ViewportColors get_viewport_colors();

// The folder of the style sheets: the first candidate holding dark.qss, found once.
std::filesystem::path theme_dir();

// Points the theme folder elsewhere (tests); an empty path restores the search.
void set_theme_dir(const std::filesystem::path& dir);

}  // namespace morcela::ui
