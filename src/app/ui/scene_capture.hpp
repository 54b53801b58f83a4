#pragma once

#include <filesystem>
#include <optional>

namespace morcela::view {
class Plotter;
}

namespace morcela::ui {

class MainWindow;
class MainWindowOps;

inline constexpr char WORKZONE_CACHE_DIRNAME[] = "_cache";
inline constexpr char WORKZONE_THUMBNAIL_NAME[] = "thumbnail.png";
inline constexpr int WORKZONE_THUMBNAIL_WIDTH = 320;  // pixels

// The window's Workzone, else the folder of its current body (the path itself when it is
// a folder); none without either.
std::optional<std::filesystem::path> resolve_workzone_root(const MainWindowOps& window);

// <project_dir>/_cache/thumbnail.png; none without a Workzone.
std::optional<std::filesystem::path> workzone_thumbnail_path(const std::optional<std::filesystem::path>& project_dir);

// The plotter of the view shown for the current mode: the Explode view's in EXPLODE when it
// has one, else the main plotter (possibly null).
view::Plotter* active_plotter(MainWindow& window);

// Refreshes the Workzone thumbnail from the active view. Keeps the previous file and gives
// none without a Workzone, without a picture, with a uniform picture or on a write failure.
std::optional<std::filesystem::path> save_workzone_thumbnail(MainWindow& window);

// "Save Scene": the main view into the next free View NNN.png at the Workzone root; warns
// when there is no Workzone or nothing was written, else shows the path in the status bar.
std::optional<std::filesystem::path> save_scene_snapshot(MainWindow& window);

// "Copy Scene": the main view onto the clipboard; silently nothing without a picture.
void copy_scene_to_clipboard(MainWindow& window);

}  // namespace morcela::ui
