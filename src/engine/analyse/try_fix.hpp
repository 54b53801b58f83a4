#pragma once

// The two repairs of "Try to fix": small groups of foldover faces replaced by a flat patch
// welded to the border of their hole, and pinched vertices split so that every extra fan of
// faces gets its own copy of the vertex. Pure geometry: what cannot be repaired safely stays
// exactly as it was and is counted; no hole is ever left.

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace morcela::analyse {

using Rgba = std::array<std::uint8_t, 4>;

inline constexpr int FIX_MAX_GROUP_FACES = 10;
// Distance of a vertex copy from its pinched vertex: above the slicers' 0.001 mm merge.
inline constexpr double UNPINCH_OFFSET_MM = 0.002;

// Kept input faces first, in input order, then the new or moved faces.
struct FixResult {
    Eigen::MatrixX3d V;  // input vertices unchanged and in order, then the added ones
    Eigen::MatrixX3i F;
    std::optional<std::vector<Rgba>> colors;  // one per row of V, when colours were given
    std::int64_t n_fixed = 0;
    std::int64_t n_left = 0;
    std::vector<std::uint8_t> keep_mask;  // per input face: 1 when kept unchanged

    std::int64_t kept_count() const;
};

// Repairs the connected groups of the given foldover faces (ids outside the mesh are refused
// with std::invalid_argument) of at most max_group_faces faces. vertex_colors is used only
// with one row per vertex.
FixResult repair_foldovers(const Eigen::MatrixX3d& vertices, const Eigen::MatrixX3i& faces,
                           const std::optional<std::vector<Rgba>>& vertex_colors,
                           const std::vector<std::int64_t>& foldover_indices,
                           int max_group_faces = FIX_MAX_GROUP_FACES);

// Gives every fan of faces around a pinched vertex after the first a copy of the vertex,
// offset_mm toward the fan's centre. Without pinched_ids they are found on this mesh.
FixResult unpinch(const Eigen::MatrixX3d& vertices, const Eigen::MatrixX3i& faces,
                  const std::optional<std::vector<Rgba>>& vertex_colors,
                  const std::optional<std::vector<std::int64_t>>& pinched_ids = std::nullopt,
                  double offset_mm = UNPINCH_OFFSET_MM);

// The most frequent colour; ties go to the smallest R*65536 + G*256 + B. Black for none.
std::array<std::uint8_t, 3> most_frequent_rgb(const std::vector<std::array<std::uint8_t, 3>>& colours);

}  // namespace morcela::analyse
