#pragma once

// The Optimize controls of the PreSplit panel (Optimize, Centered, Equal pieces, Invert,
// Hide), their states and enabling rules, and the binding of the Optimize operations.

namespace morcela::ui {
class MainWindow;
}

namespace morcela::optimizesplit {

using ui::MainWindow;

// True when the control exists and is checked.
bool is_optimize_active(const MainWindow& win);
bool is_centered_active(const MainWindow& win);
bool is_swap_active(const MainWindow& win);
bool is_equal_pieces_active(const MainWindow& win);
// In the PreSplit mode, or entering it.
bool is_presplit_context(const MainWindow& win);

// The Optimize and Centered row and Equal pieces at the place of the "Move Planes Step" group.
void install_optimize_buttons(MainWindow& win);
// Invert and Hide in a column beside the "Move Planes Step" group.
void install_side_buttons(MainWindow& win);
// Optimize unchecked and greyed while the legacy split engine is selected.
void update_optimize_for_legacy(MainWindow& win);
// Invert enabled exactly when Optimize is on and Centered off.
void _update_swap_enabled(MainWindow& win);
// Handle planes at a default side move to the other side, then the sweep runs again.
void _swap_toggled(MainWindow& win);

}  // namespace morcela::optimizesplit
