#pragma once

#include "geom/indexed_mesh.hpp"

#include <filesystem>

namespace morcela::core {

// Writes the triangles of mesh as binary STL (float coordinates, facet normals
// computed from the corners), through a temporary file renamed into place.
void write_stl_binary(const std::filesystem::path& path, const geom::IndexedMesh& mesh);

}  // namespace morcela::core
