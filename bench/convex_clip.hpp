#pragma once

// Convex polyhedra clipped by axis planes, in long double: the exact reference of the scenes.

#include "cad_scenes.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace morcela::bench {

using Point3L = Eigen::Matrix<long double, 3, 1>;

// A convex polyhedron as face loops (counter-clockwise seen from outside); counted[f] tells
// whether face f belongs to the measured boundary.
struct ClipPolyhedron {
    std::vector<std::vector<Point3L>> faces;
    std::vector<bool> counted;

    bool empty() const { return faces.empty(); }
};

// The tile's faces; its surface faces are counted.
ClipPolyhedron clip_polyhedron(const ConvexTile& tile);

// Keeps the part where x[axis] <= value (keep_below) or x[axis] >= value; the new face on the
// plane is counted. A polyhedron wholly on the kept side is left as it is.
void clip_axis(ClipPolyhedron& poly, int axis, bool keep_below, long double value);

// Volume by the divergence theorem, taken around the first corner.
long double clip_volume(const ClipPolyhedron& poly);

// Area of the counted faces.
long double counted_area(const ClipPolyhedron& poly);

}  // namespace morcela::bench
