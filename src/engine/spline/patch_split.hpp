#pragma once

// The exact split of one triangle along the pieces of cut line that cross it: the triangle's
// contour is cut by the chords, closed chains inside it become islands, and every region is
// triangulated on its own points only (no point moved, merged or added) and filed on one side
// of the cut by the arrow of the chunk that borders it.

#include "geom/geos_context.hpp"
#include "spline/curve.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace morcela::spline {

// What a chunk end is on its triangle.
inline constexpr std::int8_t END_CORNER = 0;  // a corner (index: the corner)
inline constexpr std::int8_t END_EDGE = 1;    // a crossing of side k (corner k to k+1) at a fraction
inline constexpr std::int8_t END_INSIDE = 2;  // a point inside

struct EndLabel {
    std::int8_t kind = END_INSIDE;
    std::int8_t index = 0;
    double fraction = 0.0;
};

// One chunk of cut line in a triangle: its end numbers, their labels and its arrow (the side
// called plus).
struct SplitItem {
    std::int64_t a = 0, b = 0;
    EndLabel la, lb;
    Vec3 arrow = Vec3::Zero();
};

using TriIds = std::array<std::int64_t, 3>;

struct SplitResult {
    std::vector<TriIds> material;  // regions on the side opposite to their arrow
    std::vector<TriIds> exterior;  // regions on the side the arrow points to
};

// Nothing when the triangle is degenerate or no region bordered by a chunk came out.
std::optional<SplitResult> split_exact(const std::array<Vec3, 3>& corners, const TriIds& corner_ids,
                                       const std::vector<SplitItem>& items,
                                       const std::function<Vec3(std::int64_t)>& lookup);

// Shoelace area of a closed ring, positive counter-clockwise.
double signed_area_2d(const std::vector<Eigen::Vector2d>& ring);
// The points as a GEOS ring (open, n x 2).
geom::Ring to_ring(const std::vector<Eigen::Vector2d>& pts);
// Crossing-number test without tolerance.
bool point_in_ring(const Eigen::Vector2d& p, const std::vector<Eigen::Vector2d>& ring);

// The triangles of a polygon (counter-clockwise ring, then its holes) on its own points, as
// indices into the ring's points followed by each hole's; nothing when the triangulation would
// add points or fails. Small hole-free rings are done without the triangulator: a triangle as
// it is, a convex quadrilateral by its Delaunay diagonal.
std::optional<std::vector<std::array<int, 3>>> triangulate_polygon(const std::vector<Eigen::Vector2d>& ring,
                                                                   const std::vector<std::vector<Eigen::Vector2d>>& holes,
                                                                   const char* who);

}  // namespace morcela::spline
