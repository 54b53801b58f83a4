#pragma once

// The DuzeZorur bar of the Prepare mode: the wall thickness field and its start.

#include <optional>

namespace morcela::ui {

class MainWindow;

inline constexpr char DUZEZORUR_LAST_THICKNESS_SETTING[] = "duzezorur_last_thickness";

// Binds the bar's operations on the window (before its interface is built).
void install_duzezorur_operations(MainWindow& win);

// At exit: a running hollowing is asked to stop and awaited.
void wait_duzezorur_before_exit(MainWindow& win);

// Shows, hides or (none) flips the bar; shown only in PREPARE or under a HUD.
void toggle_duzezorur_bar(MainWindow& win, std::optional<bool> show = std::nullopt);
// The bar's OK: the clamped thickness is remembered and the run started.
void apply_duzezorur_from_fields(MainWindow& win);

}  // namespace morcela::ui
