#pragma once

// The pyramid tenon of a cap: a square pyramid straddling the cap is intersected with it, the
// cap is cut exactly along the intersection, the part inside the pyramid is dropped and the
// peg walls rise from the intersection to the apex. Cap and peg share the intersection points
// bit for bit; untouched cap points keep their coordinates. No tolerance, no state.

#include "geom/indexed_mesh.hpp"

#include <Eigen/Core>

#include <optional>

namespace morcela::extract {

inline constexpr double DEFAULT_TENON_SIZE_RATIO = 0.6;

// The square pyramid of base side T = characteristic size x ratio, height T / 2, apex at T / 4
// along the direction from the centre and base T / 4 behind it: points 0..3 the base square
// ((h, h), (-h, h), (-h, -h), (h, -h) with h = T / 2 in the frame whose Z is the direction),
// 4 the apex; faces (4, 0, 1), (4, 1, 2), (4, 2, 3), (4, 3, 0) then the base (0, 2, 1), (0, 3, 2),
// all facing out of the pyramid.
geom::IndexedMesh tenon_pyramid(const Eigen::Vector3d& centre, const Eigen::Vector3d& direction, double size);

// The 4 x 4 rotation taking +Z onto the unit direction.
Eigen::Matrix4d rotation_z_to_normal(const Eigen::Vector3d& direction);

// The cap (triangles, welded) with its pyramid peg standing out along the direction; nothing
// (warning logged) when the pyramid misses the cap, when nothing of the cap is left outside
// it, when the peg is empty, when the cap reaches the pyramid's base, or on any error. Cap
// triangles keep their orientation; the peg faces out of the pyramid.
std::optional<geom::IndexedMesh> apply_tenon_to_meshes(const geom::IndexedMesh& cap, const Eigen::Vector3d& centre,
                                                       const Eigen::Vector3d& direction, double characteristic_size,
                                                       double tenon_size_ratio = DEFAULT_TENON_SIZE_RATIO);

}  // namespace morcela::extract
