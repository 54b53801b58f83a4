#pragma once

// The cut planes of the PreSplit in the 3D view: each plane's quad and section lines, the
// grid build, moves, the boundary rule, the plane configuration, picking, hover and drag.

#include "planning/plane_sections.hpp"
#include "planning/planes.hpp"
#include "view/plane_spec.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QEvent;
class QObject;

namespace morcela::ui {

class MainWindow;
using PlanePtr = std::shared_ptr<view::PlaneSpec>;

// The body's bounds; none without a body.
std::optional<planning::Bounds> body_bounds(MainWindow& win);
// The window's cell size of an axis, 1 when it has none.
double cell_size(const MainWindow& win, int axis);
void set_cell_size(MainWindow& win, int axis, double value);
// The X, Y, Z size spin boxes (0 for a missing one).
planning::Vec3 size_fields(const MainWindow& win);

// ---- Planes (grid, moves, configuration) ----
planning::Vec3 cut_step_sizes(MainWindow& win);
void build_grid_planes(MainWindow& win);
// After the cut steps changed from old_steps (another joint protrusion): the planes the user
// moved or dragged keep their placement, every gap changing by the step's change, and the
// boxes follow. False, changing nothing, when there are no planes or they lie where a new
// grid of the old steps would put them (a new grid then does the same job).
bool respace_grid_planes(MainWindow& win, const planning::Vec3& old_steps);
PlanePtr _create_plane(MainWindow& win, int axis, double coordinate);
void _remove_plane(MainWindow& win, const PlanePtr& plane);
void _ensure_boundary_planes(MainWindow& win);
// Moves the planes of one axis ("x", "y", anything else Z) by the step times direction.
void move_planes(MainWindow& win, const std::string& axis, int direction);
void toggle_planes_visibility(MainWindow& win);
void create_planes_from_config(MainWindow& win, const std::vector<planning::GridPlane>& config);
bool planes_config_fits_model(MainWindow& win, const std::vector<planning::GridPlane>& config,
                              const std::optional<planning::Vec3>& sizes, bool optimize);
void clear_planes(MainWindow& win);
void enforce_plane_colors_after_load(MainWindow& win);
std::array<planning::AxisSectionStats, 3> compute_presplit_axis_stats(MainWindow& win);
void update_presplit_stats_overlay(MainWindow& win);
std::vector<planning::GridPlane> current_planes_config(const MainWindow& win);
// Quads and lines of every plane visible again.
void show_existing_planes(MainWindow& win);

// ---- Picking, hover and drag ----
void set_presplit_drag_axis_filter(MainWindow& win, const std::optional<std::string>& axis);
void dim_inactive_planes(MainWindow& win, const std::string& axis);
void restore_all_planes_opacity(MainWindow& win);
void _update_plane_hover(MainWindow& win, QObject* source, QEvent* event);
void _clear_hover_state(MainWindow& win);
bool _begin_plane_drag(MainWindow& win, int x, int y);
void _update_plane_drag(MainWindow& win, int x, int y);
void _end_plane_drag(MainWindow& win);
void _cancel_plane_drag(MainWindow& win);
PlanePtr pick_plane_at(MainWindow& win, int x, int y, const std::optional<std::string>& axis_filter);
// Widget pixels to VTK display pixels: x * ratio, H - y * ratio.
std::array<double, 2> widget_to_display(MainWindow& win, double x, double y);
std::optional<double> world_to_display_depth(MainWindow& win, const planning::Vec3& point);
std::optional<planning::Vec3> display_to_world_at_depth(MainWindow& win, double x, double y, double depth);
std::optional<double> display_to_world_on_axis(MainWindow& win, double x, double y, const view::PlaneSpec& plane,
                                               std::optional<double> depth);
// Moves one plane to a coordinate of its axis; no limit applied.
void move_single_plane_to(MainWindow& win, const PlanePtr& plane, double value, bool highlight = false);
void redistribute_following_planes(MainWindow& win, const PlanePtr& dragged, std::optional<double> original);

}  // namespace morcela::ui
