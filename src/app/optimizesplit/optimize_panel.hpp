#pragma once

// The Optimize controls of the PreSplit panel (Optimize, Centered, Equal pieces, Invert,
// Hide), their states and enabling rules, and the binding of the Optimize operations.

namespace morcela::optimizesplit {

class OptimizeTool;

// True when the control exists and is checked.
bool is_optimize_active(const OptimizeTool& tool);
bool is_centered_active(const OptimizeTool& tool);
bool is_swap_active(const OptimizeTool& tool);
bool is_equal_pieces_active(const OptimizeTool& tool);
// In the PreSplit mode, or entering it.
bool is_presplit_context(const OptimizeTool& tool);

// The Optimize and Centered row and Equal pieces at the place of the "Move Planes Step" group.
void install_optimize_buttons(OptimizeTool& tool);
// Invert and Hide in a column beside the "Move Planes Step" group.
void install_side_buttons(OptimizeTool& tool);
// Optimize unchecked and greyed while the legacy split engine is selected.
void update_optimize_for_legacy(OptimizeTool& tool);
// Invert enabled exactly when Optimize is on and Centered off.
void _update_swap_enabled(OptimizeTool& tool);
// Handle planes at a default side move to the other side, then the sweep runs again.
void _swap_toggled(OptimizeTool& tool);

}  // namespace morcela::optimizesplit
