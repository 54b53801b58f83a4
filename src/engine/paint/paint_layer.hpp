#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace morcela::paint {

inline constexpr std::string_view PAINT_DIR = "_paint";
inline constexpr std::string_view TABLE_NAME = "source_paint.npz";
inline constexpr int TABLE_ZIP_LEVEL = 1;
inline constexpr std::int32_t SRC_NONE = -1;    // face added without paint
inline constexpr std::int32_t SRC_RESEWN = -2;  // face re-sewn by border smoothing

// <workzone>/_paint and <workzone>/_paint/source_paint.npz.
std::filesystem::path paint_dir(const std::filesystem::path& workzone);
std::filesystem::path table_path(const std::filesystem::path& workzone);

// R p + t for every row, with R and t from xform; the points unchanged without one.
Eigen::MatrixX3d apply_xform(const std::optional<Eigen::Matrix4d>& xform, const Eigen::MatrixX3d& points);

// True when src_tri is exactly 0, 1, ..., n-1 (false without provenance).
bool is_identity_src(const std::vector<std::int32_t>& src_tri, std::int64_t n);
bool is_identity_src(const std::optional<std::vector<std::int32_t>>& src_tri, std::int64_t n);

// The paint table for a mesh: the workzone's when given and present, else the first
// <folder>/_paint/source_paint.npz found from the mesh's folder up through at most
// five folders, never above the workzone's root for a mesh inside it. None for an STL.
std::optional<std::filesystem::path> find_paint_table(const std::filesystem::path& mesh_path,
                                                      const std::optional<std::filesystem::path>& workzone = std::nullopt);

}  // namespace morcela::paint
