#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace morcela::geom {

using Rgb = std::array<std::uint8_t, 3>;

// The neutral grey of a surface that carries no colour of its own.
inline constexpr Rgb DEFAULT_RGB = {180, 180, 180};

// A triangle mesh as arrays: V (n x 3 points), F (m x 3 point indices).
// Per-face arrays are empty when the mesh does not carry them.
struct IndexedMesh {
    Eigen::MatrixX3d V;
    Eigen::MatrixX3i F;
    std::vector<Rgb> face_rgb;           // cell array "RGB"
    std::vector<std::int32_t> src_tri;   // cell array "SRC_TRI"

    Eigen::Index num_points() const { return V.rows(); }
    Eigen::Index num_faces() const { return F.rows(); }
    bool has_rgb() const { return !face_rgb.empty(); }
    bool has_src_tri() const { return !src_tri.empty(); }
};

}  // namespace morcela::geom
