#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morcela::paint {

// Writes <workzone>/_paint/source_paint.npz (folder created): verts (float64 n x 3), faces
// (int32 m x 3), paint_offsets (int64, m + 1) and paint_bytes (uint8, the strings joined),
// base_rgb (uint8 m x 3), palette (uint8 k x 3) and n_import (int64, m). Returns the table
// path; throws on inconsistent sizes or a failed write (a previous table then stays whole).
std::filesystem::path write_paint_table(const std::filesystem::path& workzone, const Eigen::MatrixX3d& verts,
                                        const Eigen::MatrixX3i& faces, const std::vector<std::string>& paint_strs,
                                        const std::vector<std::array<std::uint8_t, 3>>& base_rgb,
                                        const std::vector<std::array<std::uint8_t, 3>>& palette);

}  // namespace morcela::paint
