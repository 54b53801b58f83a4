#pragma once

// The Optimize box sweep: the body arrays of the current body, the three sweeps with their
// memo, the winner, its wireframe, the HUD line and the boxes a Split cuts.

#include "optimizesplit/box_sweep.hpp"

#include <vtkSmartPointer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class vtkActor;

namespace morcela::optimizesplit {

class OptimizeTool;

// The body arrays of the current body, rebuilt when the body changes; null without a body
// or when it is not made of triangles only.
std::shared_ptr<BodyArrays> _ensure_cache(OptimizeTool& tool);
// The off-screen rasteriser, or the processor one when the off-screen window cannot render.
MaskRasterizer& mask_rasterizer(OptimizeTool& tool);
// Releases the off-screen window (the close guard).
void finalize_offscreen(OptimizeTool& tool);

// Sweeps (memoised per axis), winner, HUD line, wireframe and the Split's boxes. A refresh
// asked for while one runs is merged into one more refresh (through the refresh entry) after it.
void refresh_cut_boxes(OptimizeTool& tool);
void clear_cut_boxes(OptimizeTool& tool);
// The winner's boxes; none without a winner or slab.
std::optional<std::vector<planning::CubeSpec>> build_optimize_cubes(OptimizeTool& tool);
// The position of the axis's handle plane while it is in the plane list.
std::optional<double> optimize_axis_anchor(OptimizeTool& tool, int axis);
inline constexpr char OPTIMIZE_WIREFRAME[] = "optimize_boxes";
inline constexpr char STANDARD_WIREFRAME[] = "standard_preview_boxes";

// One wireframe actor for the boxes, added to the view under name (replacing the one there);
// null for none.
vtkSmartPointer<vtkActor> _boxes_wireframe(OptimizeTool& tool, const std::vector<std::array<double, 6>>& boxes,
                                           const std::string& name = OPTIMIZE_WIREFRAME);
void _set_boxes_overlay_text(OptimizeTool& tool, const std::string& text);
// Shows or hides the preview boxes of the sweep and of the grid.
void set_preview_boxes_visibility(OptimizeTool& tool, bool visible);

}  // namespace morcela::optimizesplit
