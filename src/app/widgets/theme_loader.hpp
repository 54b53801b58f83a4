#pragma once

#include <filesystem>
#include <string>

class QApplication;
class QWidget;

namespace morcela::widgets {

// Applies <themes>/<theme>.qss to the whole application (with @THEME_DIR@ in it
// replaced by the theme folder), makes it the active theme
// and sets the palette's link colours. Throws std::runtime_error
// "Theme file not found: <path>" when the file is missing, changing nothing.
void load_theme(QApplication& app, const std::string& theme = "dark");

// Loads the other theme and returns its name; the caller stores the choice.
std::string toggle_theme(QApplication& app);

// On Windows, colours the native title bar of window after the active theme;
// does nothing elsewhere and never fails.
void apply_titlebar_theme(QWidget* window);

// The folder of the style sheets: the first candidate holding dark.qss, found once.
std::filesystem::path theme_dir();

// Points the theme folder elsewhere (tests); an empty path restores the search.
void set_theme_dir(const std::filesystem::path& dir);

}  // namespace morcela::widgets
