#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace morcela::core {

// The only place that knows which extensions a piece file may have.
inline constexpr std::string_view STL_SUFFIX = ".stl";
inline constexpr std::string_view PLY_SUFFIX = ".ply";
// PLY first: a lookup by name finds the coloured file first.
inline constexpr std::array<std::string_view, 2> CLEAR_SUFFIXES{PLY_SUFFIX, STL_SUFFIX};

std::array<std::string_view, 2> piece_suffixes();
std::array<std::string_view, 2> piece_globs();

// Extension of the file name from its last dot, lower-cased; "" when there is none.
std::string real_suffix(const std::filesystem::path& path);

bool is_piece_file(const std::filesystem::path& path);
bool is_ply_piece(const std::filesystem::path& path);
bool is_stl_piece(const std::filesystem::path& path);

// The same path with the piece extension suffix (".ply" or ".stl"); any other
// suffix throws std::invalid_argument.
std::filesystem::path with_type(const std::filesystem::path& path, std::string_view suffix);

// True when a file or folder exists at path; never throws.
bool any_exists(const std::filesystem::path& path);

}  // namespace morcela::core
