#pragma once

// The bytes of a mesh file, for the readers.

#include "core/mapped_file.hpp"

#include <filesystem>
#include <optional>

namespace morcela::io {

// The file mapped into file; FormatError when it is missing or cannot be read.
void map_mesh_file(const std::filesystem::path& path, std::optional<core::MappedFile>& file);

}  // namespace morcela::io
