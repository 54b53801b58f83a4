/*
 * Maps a mesh file into the caller's optional and reports a path that is no regular file, or a
 * failed mapping, as FormatError.
 */
#include "io/file_bytes.hpp"

#include "io/format_error.hpp"

#include <stdexcept>

namespace morcela::io {

void map_mesh_file(const std::filesystem::path& path, std::optional<core::MappedFile>& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw FormatError(path, "no such file");
    try {
        file.emplace(path);
    } catch (const std::runtime_error&) {
        throw FormatError(path, "cannot read the file");
    }
}

}  // namespace morcela::io
