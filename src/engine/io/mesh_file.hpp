#pragma once

// Reading a mesh file of any supported type.

#include "geom/indexed_mesh.hpp"

#include <filesystem>

namespace morcela::io {

// The triangles of a mesh file by its extension (letter case ignored): ".ply" through
// read_ply, anything else through read_stl. Throws FormatError.
geom::IndexedMesh read_mesh(const std::filesystem::path& path);

}  // namespace morcela::io
