#pragma once

// The Optimize handle planes (one per axis, the anchors of the sweeps), the refresh entry
// of every Optimize change, and the grid mode's preview of occupied cells.

#include <string>
#include <vector>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::optimizesplit {

using ui::MainWindow;

// Three handle planes at the default positions; the plane list must be empty.
void build_optimize_planes(MainWindow& win);
// The refresh entry: the sweep in Optimize mode, the standard preview in grid mode; nothing
// outside the PreSplit. axes: letters "x", "y", "z" (all when empty).
void refresh_silhouettes(MainWindow& win, const std::vector<std::string>& axes = {});
void clear_silhouettes(MainWindow& win);
// True when three handle planes exist, adopting the plane list when it holds one per axis.
bool ensure_ref_planes(MainWindow& win);
void prune_extra_planes(MainWindow& win);
void hide_plane_cut_curves(MainWindow& win);
// Grid mode: the wireframe of the cells that hold material and their count in the HUD.
void refresh_standard_preview(MainWindow& win);
void clear_standard_preview(MainWindow& win);

}  // namespace morcela::optimizesplit
