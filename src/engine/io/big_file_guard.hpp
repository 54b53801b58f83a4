#pragma once

// How big a model file is before it is loaded, and whether loading it deserves a warning.

#include "io/mesh_header.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morcela::io {

inline constexpr std::uint64_t ALWAYS_WARN_TRIANGLES = 5000000;
inline constexpr int FEW_CORES = 4;
inline constexpr std::uint64_t FEW_CORES_TRIANGLES = ALWAYS_WARN_TRIANGLES / 2;
inline constexpr double MEMORY_PER_MILLION_TRIANGLES_GB = 0.4;
inline constexpr double MEMORY_SHARE = 0.5;
inline constexpr std::uint64_t ASCII_STL_BYTES_PER_TRIANGLE = 250;

// The triangle count of a model file without loading it: known when given; a binary STL's
// announced count when the size matches it, else size / 250 for a text STL; a PLY's
// ply_face_count, at most what the file's size can hold; an OBJ's faces counted by a scan
// (a face of n corners is n - 2 triangles); none otherwise or on any failure.
std::optional<std::uint64_t> estimate_triangles(const std::filesystem::path& path,
                                                std::optional<std::uint64_t> known = std::nullopt);

// Whether loading n triangles deserves the warning, and why. need_gb: the memory the load
// takes when known otherwise; none: n x MEMORY_PER_MILLION_TRIANGLES_GB.
struct BigFileAssessment {
    bool warn = false;
    bool memory_short = false;  // the need exceeds MEMORY_SHARE of a known ram
    bool few_cores = false;     // known and at most FEW_CORES
    double need_gb = 0.0;
};
BigFileAssessment assess_big_file(std::uint64_t triangles, std::optional<double> ram_gb, std::optional<int> cores,
                                  std::optional<double> need_gb = std::nullopt);

}  // namespace morcela::io
