#pragma once

// Reading a mesh file of any supported type.

#include "geom/indexed_mesh.hpp"

#include <array>
#include <filesystem>

namespace morcela::io {

// The triangles of a mesh file by its extension (letter case ignored): ".ply" through
// read_ply, ".obj" through read_obj, anything else through read_stl. Throws FormatError.
geom::IndexedMesh read_mesh(const std::filesystem::path& path);

// The bounds (xmin, xmax, ymin, ymax, zmin, zmax) of the points of a mesh file's triangles;
// an STL's without building its mesh. All 0 without triangles. Throws FormatError.
std::array<double, 6> read_mesh_bounds(const std::filesystem::path& path);

}  // namespace morcela::io
