#pragma once

// Stepping from one defect of a focused layer to the next: the defects are grouped into stops
// (padded boxes), the camera frames each stop from outside everything visible and zooms with
// its view angle, the focused body stands out among dimmed ones, and Delete removes it.

#include "analyse/analysis_result.hpp"

#include <array>
#include <string>
#include <vector>

class vtkCamera;
class vtkRenderer;

namespace morcela::tools {

class AnalysisTool;

using NavBox = std::array<double, 6>;  // x0, x1, y0, y1, z0, z1

inline constexpr std::size_t _CLUSTER_MAX = 300000;
inline constexpr int _BODY_DIM_ALPHA = 45;

// The box of count points (three doubles each), widened on every side by 0.15 times its
// largest extent (at least 1e-6).
NavBox _bounds_with_padding(const double* xyz, std::size_t count);
NavBox _bounds_with_padding(const analyse::PointArray& points);

// Edges that share end points (rounded to 6 decimals): one stop per connected group, in the
// order of each group's lexicographically smallest point.
std::vector<NavBox> _segment_clusters(const analyse::SegmentArray& segments);
// Face sets: one stop per group of faces connected through their vertices.
std::vector<NavBox> _face_clusters(const analyse::PointArray& vertices, const analyse::FaceArray& faces);
// Crossing segments: midpoints within 2 % of their spread chain into one stop; largest first.
std::vector<NavBox> _crossing_clusters(const analyse::SegmentArray& segments);

// The stops of a layer from the displayed result (none on failure, logged).
std::vector<NavBox> _compute_targets(AnalysisTool& tool, const std::string& key);
// The cached stops of a layer, computed at first use.
const std::vector<NavBox>& _ensure_targets(AnalysisTool& tool, const std::string& key);

// Label button click: focuses the layer and frames its first stop.
void _start_layer_nav(AnalysisTool& tool, const std::string& key);
// Prev (-1) and Next (+1), wrapping around.
void _nav_step(AnalysisTool& tool, int delta);
// Asks for the focused body to be deleted (Delete, after the click).
void _delete_active_body(AnalysisTool& tool);

// Frames the camera on a box, from outside the visible scene.
void _frame_bounds(AnalysisTool& tool, const NavBox& box);
// Moves the camera back along its direction until it is outside the visible props, narrowing a
// perspective view angle so that the picture stays the same.
void _push_camera_outside(vtkRenderer* renderer, vtkCamera* camera);

// Several bodies: all but the body at this position of the body order dimmed.
void _highlight_body(AnalysisTool& tool, int position);
void _restore_bodies(AnalysisTool& tool);

void _set_active_layer_label(AnalysisTool& tool, const std::string& key);
void _update_nav_label(AnalysisTool& tool);

}  // namespace morcela::tools
