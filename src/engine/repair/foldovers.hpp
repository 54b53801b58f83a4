#pragma once

// Foldovers: two triangles over one edge folded back onto each other. Their detection, their
// neighbourhood and the fix that deletes them and seals the hole.

#include "geom/indexed_mesh.hpp"

#include <functional>
#include <string>
#include <vector>

namespace morcela::repair {

// Threshold between the normals of two triangles over an edge, in degrees.
inline constexpr double FOLDOVER_ANGLE_DEG = 179.0;
inline constexpr int FOLDOVER_MAX_ROUNDS = 10;

// Sorted indices of the triangles whose normal is more than angle_deg away from that of the
// other triangle over one of their edges (edges of exactly two triangles only). One sort of
// 64-bit edge keys, no per-edge table.
std::vector<int> _detect_foldovers_angle(const Eigen::MatrixX3i& faces, const Eigen::MatrixX3d& vertices,
                                         double angle_deg = FOLDOVER_ANGLE_DEG);

// The foldovers and the triangles sharing a point with them, ring by ring; with vertices, a
// neighbour larger than max_area_ratio times the mean foldover area is left out. Sorted.
std::vector<int> _expand_to_neighbors(const Eigen::MatrixX3i& faces, const std::vector<int>& bad, int rings = 1,
                                      const Eigen::MatrixX3d* vertices = nullptr, double max_area_ratio = 20.0);

// Text-only reports (the percentage is -1).
using FoldoverProgress = std::function<void(int pct, const std::string& detail)>;

// Rounds of detect, expand, delete, seal and clean, until none is left, the count stops
// falling or max_rounds. May throw when the final merge of a round fails.
geom::IndexedMesh fix_foldovers(const geom::IndexedMesh& mesh, double angle_deg = FOLDOVER_ANGLE_DEG,
                                int max_rounds = FOLDOVER_MAX_ROUNDS, const FoldoverProgress& progress = {});

}  // namespace morcela::repair
