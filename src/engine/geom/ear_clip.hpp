#pragma once

// Ear clipping over a polygon's own points: the triangulation that still closes a ring
// which crosses itself by a hair, where a constrained triangulation would have to add
// points at the crossings.

#include <array>
#include <cstddef>
#include <vector>

namespace morcela::geom {

using Point2 = std::array<double, 2>;

// Triangles of the polygon bounded by exterior and holes (rings without a closing point,
// any orientation, holes inside the exterior and apart from each other), using only the
// rings' points: indices run over the exterior's points, then each hole's in turn. Every ring
// edge belongs to exactly one triangle and every other edge to two, walked both ways; the
// triangles wind as the exterior made counter-clockwise, holes the other way. Where a ring
// crosses itself by a hair the edges still close up, with a few thin triangles turned over.
// Empty for an exterior of fewer than 3 points or rings of more than max_points in all (the
// cost grows with the square of the points, the cube where rings cross).
std::vector<std::array<int, 3>> ear_clip(const std::vector<Point2>& exterior,
                                         const std::vector<std::vector<Point2>>& holes,
                                         std::size_t max_points = 20000);

}  // namespace morcela::geom
