#pragma once

// The grid of axis-aligned cut planes as numbers: cut steps, plane positions of a new grid,
// the boundary rule, the layout after a drag, cell sizes of a stored configuration and the
// HUD texts. The display of the planes lives in the interface.

#include "planning/cubes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::planning {

// xmin, xmax, ymin, ymax, zmin, zmax
using Bounds = std::array<double, 6>;

// Axis of a plane normal: first component 1 is X (0), else second component 1 is Y (1), else Z (2).
int axis_of_normal(const Vec3& normal);
Vec3 axis_normal(int axis);
// 0, 1, 2 for "x", "y", "z" in either case; none for any other text.
std::optional<int> axis_from_letter(std::string_view letter);
// "X", "Y" or "Z".
std::string axis_upper_letter(int axis);

// The bounds grown by margin on all six sides.
Bounds margin_box(const Bounds& bounds, double margin);

// The cut step of each axis: the size less the protrusion (negative protrusion counts as 0),
// never below 1 mm.
Vec3 cut_step_sizes(const Vec3& sizes, double protrusion);

// The planes of a new grid: sorted positions per axis, the cell sizes and the extent of the
// quads on each axis (lo, hi).
struct GridLayout {
    std::array<std::vector<double>, 3> positions;
    Vec3 cell_sizes{};
    std::array<std::array<double, 2>, 3> quad_extent{};
};

// X and Y centred on the body, nx = max(1, ceil(margin-box width / step)) cells; Z from the
// bottom of the margin box up to its top. With equal_pieces, each axis cut in the fewest
// equal shares of at most one step, the end planes one margin beyond the body.
GridLayout grid_layout(const Bounds& bounds, const Vec3& steps, double margin, bool equal_pieces);

// The planes of a layout as the PreSplit lays them: the X positions, then Y, then Z, each
// plane through the body's centre on the other two axes.
std::vector<GridPlane> grid_planes(const GridLayout& layout, const Bounds& bounds);

// The boundary rule on one axis: of the planes strictly below lo all but the highest go (or,
// with none below, one is added at the lowest coordinate less spacing), and the same above hi.
struct BoundaryEdit {
    std::vector<std::size_t> remove;  // indexes into the sorted coordinates
    std::vector<double> add;          // coordinates of new planes
};
BoundaryEdit boundary_edit(const std::vector<double>& sorted, double lo, double hi, double spacing);
// The coordinates after the edit, sorted.
std::vector<double> apply_boundary_rule(std::vector<double> coordinates, double lo, double hi, double spacing);

// The planes of one axis when the cut step goes from old_step to new_step (another joint
// protrusion) while the user's placement stays: every gap between neighbours changes by the
// same amount (never below 1 mm), the plane nearest to the first plane of a fresh grid at the
// old step (fresh_first_old) keeps its offset from it at the new step (fresh_first_new), and planes are
// added or dropped at the ends so that exactly one lies beyond each end of [lo, hi]. Sorted.
std::vector<double> respaced_axis(std::vector<double> coordinates, double old_step, double new_step,
                                  double fresh_first_old, double fresh_first_new, double lo, double hi);

// Planes to move after a drag, as (index in sorted, new coordinate): the gap the plane was
// pushed into stays, the planes on the side it left are laid out at spacing from it.
std::vector<std::pair<std::size_t, double>> redistribution_moves(const std::vector<double>& sorted,
                                                                 std::size_t dragged, double now,
                                                                 std::optional<double> start, double spacing);

// Cell sizes after rebuilding planes from a configuration: the gap of the first two distinct
// coordinates of an axis; with fewer, the current size, or the fallback when that is 0.
Vec3 config_cell_sizes(const std::vector<GridPlane>& config, const Vec3& current, const Vec3& fallback);

// What a stored grid may hold: more than this no printer needs, and building it would take
// gigabytes. An axis of many planes must also keep them at least about a cut apart.
inline constexpr std::size_t MAX_GRID_PLANES = 3000;
inline constexpr std::uint64_t MAX_GRID_BOXES = 100000;
inline constexpr std::size_t CROWDED_AXIS_GAPS = 10;
inline constexpr double MIN_MEDIAN_PLANE_GAP_MM = 1.0;
inline constexpr double MIN_MEDIAN_GAP_OF_CUT = 0.05;

// Why a stored plane configuration is refused, or none when it may be used: more planes or
// boxes than the limits, or an axis of more than CROWDED_AXIS_GAPS gaps whose median gap is
// under 1 mm or under a twentieth of that axis's cut size (sizes of 0 or less are unknown).
std::optional<std::string> grid_config_problem(const std::vector<GridPlane>& config, const Vec3& cut_sizes);

// Section statistics of one axis.
struct AxisSectionStats {
    int count = 0;        // polylines
    double length = 0.0;  // millimetres
};

// "X Plane : {count} curves - {length:.1f} mm" per axis, "Cubes (data)   : {n}", and
// "Cubes (visibles): {n}" when n > 0, joined by line breaks.
std::string presplit_stats_text(const std::array<AxisSectionStats, 3>& stats, std::size_t data_count,
                                std::size_t visible_count);
// "Planes moved | Time: {ms:.1f} ms | Points: {points}"
std::string plane_move_perf_text(double elapsed_ms, long long points);

}  // namespace morcela::planning
