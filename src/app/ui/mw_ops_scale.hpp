#pragma once

// The Scale bar (compact line and full box) and the Scale command of the Prepare mode.

#include <QString>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

class QWidget;

namespace morcela::ui {

class MainWindow;

inline constexpr char SCALE_MM_HINT[] = "mm";
inline constexpr char SCALE_COMPACT_SETTING[] = "scale_compact_box";
inline constexpr char SCALE_UNIFORM_SETTING[] = "scale_uniform";
inline constexpr char SCALE_ACCENT[] = "#FF6B2B";
inline constexpr char SCALE_ACCENT_DARK[] = "#E55A1B";

// Binds the Scale operations of the window (before its interface is built).
void install_scale_operations(MainWindow& win);

// Shows, hides or (none) flips the bar; shown only in PREPARE.
void toggle_scale_bar(MainWindow& win, std::optional<bool> show = std::nullopt);
QString scale_bar_style(const std::optional<std::string>& theme = std::nullopt);

// The full box's factors; throws geom::ScaleError.
std::array<double, 3> _scale_box_factors(MainWindow& win);
// The compact fields' factors for the reference body; throws geom::ScaleError.
std::array<double, 3> _parse_scale_fields(MainWindow& win, const std::array<std::string, 3>& texts);
// Scales the displayed body from the reference body about the origin; throws geom::ScaleError.
void _apply_scale_factors(MainWindow& win, double sx, double sy, double sz);
std::optional<std::filesystem::path> _scaled_mesh_target_path(MainWindow& win);
// The OK of the bar.
void apply_scale_from_fields(MainWindow& win);

// The user text of a refusal of the Scale fields.
QString scale_error_text(const std::exception& error);

}  // namespace morcela::ui
