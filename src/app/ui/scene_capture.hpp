#pragma once

#include <QImage>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morcela::view {
class Plotter;
}

namespace morcela::ui {

class MainWindow;
class MainWindowOps;

inline constexpr char WORKZONE_CACHE_DIRNAME[] = "_cache";
inline constexpr char WORKZONE_THUMBNAIL_NAME[] = "thumbnail.png";
inline constexpr int WORKZONE_THUMBNAIL_WIDTH = 320;  // pixels
inline constexpr int SNAPSHOT_MAX_NUMBER = 99999;

// "<stem><number, at least three digits>.png": View001.png, View1000.png.
std::string snapshot_file_name(std::string_view stem, int number);

// The view as shown on screen, a detached copy (RGB, or RGBA when the picture has alpha);
// none when nothing could be read. Reads the plotter's own render window first, then
// falls back to the widget's picture.
std::optional<QImage> capture_plotter_image(view::Plotter* plotter);

// Writes the view into the first free "<stem>NNN.png" of directory (made when missing);
// the written path, or none when no number up to 99999 is free or nothing was written.
std::optional<std::filesystem::path> save_plotter_snapshot(view::Plotter* plotter,
                                                           const std::filesystem::path& directory,
                                                           std::string_view stem = "View");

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
