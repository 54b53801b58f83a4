#pragma once

// What a mesh file's header says, read without reading the mesh.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace morcela::io {

inline constexpr std::uint64_t STL_HEADER_BYTES = 84;
inline constexpr std::uint64_t STL_RECORD_BYTES = 50;

// The face count announced by a PLY header: the first line before "end_header" (within the
// first 65536 bytes) of exactly the three words "element", "face" and a number; none without
// such a line, without "end_header" or on any failure.
std::optional<std::uint64_t> ply_face_count(const std::filesystem::path& path);

// Whether a PLY header's vertex element has red, green and blue properties; false for a file
// that is not ".ply", without "end_header" in its first 65536 bytes, or unreadable.
bool ply_vertex_has_colors(const std::filesystem::path& path);

// The start of an STL file.
struct StlHead {
    std::uint64_t size = 0;                  // of the whole file
    bool text = false;                       // it begins with "solid" (any case)
    std::optional<std::uint32_t> announced;  // the binary triangle count, with 84 bytes or more
};

// None when the file cannot be read or holds fewer than 5 bytes.
std::optional<StlHead> read_stl_head(const std::filesystem::path& path);

}  // namespace morcela::io
