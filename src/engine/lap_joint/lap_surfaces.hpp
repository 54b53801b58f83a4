#pragma once

// The stepped surfaces that replace the flat cap of a lap face: the cap with the lap region
// cut out, the walls, a 45-degree chamfer band and the lip's plateau or the groove's floor.

#include "geom/geos_context.hpp"
#include "lap_joint/lap_budget.hpp"
#include "surfacic/contour_set.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <optional>
#include <string>
#include <vector>

namespace morcela::lap_joint {

inline constexpr double CHAMFER_MM = 0.5;
inline constexpr double FEMALE_DEPTH_FACTOR = 1.05;
inline constexpr double FEMALE_FLAT_RATIO = 0.1;
inline constexpr double DEDUP_SQ = 1e-14;
// Largest part of the lap region allowed outside the cap (mm²).
inline constexpr double LAP_OVERFLOW_MM2 = 1e-6;

// Depth of the groove floor's slopes: 0.45 x the groove width, 0 for a width <= 0.
double female_extra_depth(double groove_width);
// How deep a groove of that width goes into its piece, the floor's slopes included.
double groove_depth(double height, double groove_width);

// The surfaces of one stepped face in world coordinates (float points), or nullopt when
// the face must stay flat. lap_region is CM for a lip and CF for a groove; groove_width
// (lip width plus clearance) shapes the groove floor. The surfaces are only returned when
// together they close the face: their open edges are exactly the cap's outline. The points the
// surfaces may have are taken from budget (when given) before any is made; throws
// LapBudgetExceeded when it has not enough left. The lap curves are snap-rounded to the cap's
// float grid, or to a grid of at least min_step (mm, rounded up to a power of two) when the
// surfaces are stored in other coordinates than they are built in (a cut across the axes).
std::optional<std::vector<vtkSmartPointer<vtkPolyData>>> build_lap_face(const surfacic::ContourSet& cs,
                                                                       const GEOSGeometry* lap_region, bool is_male,
                                                                       double height, const std::string& tag,
                                                                       double groove_width = 0.0,
                                                                       LapBudget* budget = nullptr,
                                                                       double min_step = 0.0);

namespace detail {
// Points handed to Triangle for flat surfaces whose components have these many ring points:
// the points, and what the refinement may add to each.
std::size_t flat_points(const std::vector<std::size_t>& component_points);
// Drops each point within DEDUP_SQ (squared) of the last kept one, then trailing points
// within it of the first.
std::vector<surfacic::Uv> dedup_ring(const std::vector<surfacic::Uv>& points);
// +1 when (u, v, fixed) is (0, 1, 2), (1, 2, 0) or (2, 0, 1), else -1.
int perm_sign(int u_idx, int v_idx, int fixed_idx);
// Whether the surfaces form one patch whose open edges are exactly the outline of the cap
// region at the plane (points compared as stored, in float).
bool surfaces_close_cap(const std::vector<vtkSmartPointer<vtkPolyData>>& surfaces, const GEOSGeometry* cap_region,
                        int u_idx, int v_idx, int fixed_idx, double plane_value);
}  // namespace detail

}  // namespace morcela::lap_joint
