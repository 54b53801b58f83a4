#pragma once

// The Optimize handle planes (one per axis, the anchors of the sweeps), the refresh entry
// of every Optimize change, and the grid mode's preview of occupied cells.

#include "planning/planes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morcela::optimizesplit {

class OptimizeTool;

// The body's bounds; none without a body.
std::optional<planning::Bounds> body_bounds(const OptimizeTool& tool);
// Three handle planes at the default positions; the plane list must be empty.
void build_optimize_planes(OptimizeTool& tool);
// The refresh entry: the sweep in Optimize mode, the standard preview in grid mode; nothing
// outside the PreSplit. axes: letters "x", "y", "z" (all when empty).
void refresh_silhouettes(OptimizeTool& tool, const std::vector<std::string>& axes = {});
// The refresh entry after a plane move, delay_ms later; a new request restarts the delay.
void _schedule_optimize_refresh(OptimizeTool& tool, int delay_ms = 500);
void clear_silhouettes(OptimizeTool& tool);
// True when three handle planes exist, adopting the plane list when it holds one per axis.
bool ensure_ref_planes(OptimizeTool& tool);
void prune_extra_planes(OptimizeTool& tool);
void hide_plane_cut_curves(OptimizeTool& tool);
// Grid mode: the wireframe of the cells that hold material and their count in the HUD.
void refresh_standard_preview(OptimizeTool& tool);
void clear_standard_preview(OptimizeTool& tool);

}  // namespace morcela::optimizesplit
