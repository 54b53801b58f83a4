#pragma once

// Pictures of a plotter's view: the image on screen and numbered PNG snapshots.

#include <QImage>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morcela::view {

class Plotter;

inline constexpr int SNAPSHOT_MAX_NUMBER = 99999;

// "<stem><number, at least three digits>.png": View001.png, View1000.png.
std::string snapshot_file_name(std::string_view stem, int number);

// The view as shown on screen, a detached copy (RGB, or RGBA when the picture has alpha);
// none when nothing could be read. Reads the plotter's own render window first, then
// falls back to the widget's picture.
std::optional<QImage> capture_plotter_image(Plotter* plotter);

// Writes the view into the first free "<stem>NNN.png" of directory (made when missing);
// the written path, or none when no number up to 99999 is free or nothing was written.
std::optional<std::filesystem::path> save_plotter_snapshot(Plotter* plotter, const std::filesystem::path& directory,
                                                           std::string_view stem = "View");

// Encodes image as PNG and puts it in place of target in one rename; throws on failure.
void write_png(const QImage& image, const std::filesystem::path& target);

}  // namespace morcela::view
