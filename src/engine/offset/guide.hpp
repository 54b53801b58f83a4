#pragma once

// The guide the second cut follows along each waterline loop (hairpin runs kept point for point,
// the rest resampled at a regular step) and the zipper strip that joins a waterline loop to the
// patch's border.

#include <Eigen/Core>

#include <array>
#include <optional>
#include <vector>

namespace morcela::offset {

using V3s = std::vector<Eigen::Vector3d>;

// The points as the rows of a matrix.
Eigen::MatrixX3d to_matrix(const V3s& pts);

// Hairpin flags of one loop: points where two stretches within 2 g of each other, more than
// 4 g apart along the loop, run in opposite directions, and the points within 2 g of them.
std::vector<char> _danger_mask(const std::vector<Eigen::Vector3d>& P, bool closed, double g);
// Points at a regular arc step g; none when the polyline is shorter than 4 g or has fewer
// than 5 points.
std::optional<std::vector<Eigen::Vector3d>> _resample(const std::vector<Eigen::Vector3d>& P, bool closed, double g);
// The guide of one loop: hairpin runs kept point for point, the others resampled.
std::vector<Eigen::Vector3d> _hybrid_guide(const std::vector<Eigen::Vector3d>& P, bool closed,
                                           const std::vector<char>& mask, double g);

// The zipper strip between a border sequence B and a waterline sequence T.
using Tri3 = std::array<Eigen::Vector3d, 3>;
std::vector<Tri3> _zipper(const std::vector<Eigen::Vector3d>& B, const std::vector<Eigen::Vector3d>& T,
                          bool closed = true);

}  // namespace morcela::offset
