#pragma once

// The border of a selected patch: its chains of points with the face of each border edge, and
// the field pointing across it away from the patch.

#include <Eigen/Core>

#include <map>
#include <utility>
#include <vector>

namespace morcela::offset {

// Border chains of a patch: point indices in walking order, and the face of each border edge.
struct BorderLoop {
    std::vector<int> points;
    bool closed = false;
};
using EdgeKey = std::pair<int, int>;  // smaller index first
inline EdgeKey key_of(int a, int b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }
struct BorderLoops {
    std::vector<BorderLoop> loops;
    std::map<EdgeKey, int> edge_face;
};
BorderLoops _border_loops(const Eigen::MatrixX3i& F);

// Per border point (in loop order): the direction across the border away from the patch, in
// the surface and smoothed along the loop, and the point's normal. fn holds the face normals.
struct BorderOutField {
    std::vector<int> point;
    std::vector<Eigen::Vector3d> out, normal;
};
BorderOutField _border_out_field(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const Eigen::MatrixX3d& fn,
                                 const BorderLoops& bl);

}  // namespace morcela::offset
