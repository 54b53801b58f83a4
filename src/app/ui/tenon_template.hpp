#pragma once

// The tenon template of the Split: the built-in pyramid, or a custom STL the user picks (from
// their tenon library, seeded with the shipped tenons), copied into the Workzone.

#include <QString>

#include <filesystem>
#include <optional>

namespace morcela::ui {

class MainWindow;

// Documents/<app>/Tenons, completed with the shipped tenons (never default_tenon.stl, never
// over a file of the user) when seed; none when no documents folder can be used.
std::optional<std::filesystem::path> user_tenons_dir(bool seed = true);

// The reason a file cannot be a custom tenon, or none: an STL by name whose text header or
// binary triangle count fits the file.
std::optional<QString> custom_tenon_error(const std::filesystem::path& path);

// Wires the Pyramide and Custom radio buttons of the tenon group.
void connect_custom_tenon_placeholder(MainWindow& win);

}  // namespace morcela::ui
