#pragma once

// The one front door for mesh files: which format a path holds, and reading it.

#include "geom/indexed_mesh.hpp"
#include "io/stl.hpp"

#include <array>
#include <filesystem>
#include <vector>

namespace morcela::io {

enum class MeshFormat { Stl, Ply, Obj };

// The format of a mesh file by its extension (letter case ignored): ".ply", ".obj", anything
// else STL.
MeshFormat mesh_format(const std::filesystem::path& path);

struct MeshReadOptions {
    StlPoints stl_points = StlPoints::Shared;  // how an STL's triangles get their points
    // When given, a colour per vertex when a PLY's vertices carry red, green and blue; emptied
    // otherwise and for other formats.
    std::vector<geom::Rgb>* vertex_rgb = nullptr;
};

// The triangles of a mesh file through the reader of its mesh_format: read_ply, read_obj or
// read_stl. Throws FormatError.
geom::IndexedMesh read_mesh(const std::filesystem::path& path, const MeshReadOptions& options = {});

// The bounds (xmin, xmax, ymin, ymax, zmin, zmax) of the points of a mesh file's triangles;
// an STL's without building its mesh. All 0 without triangles. Throws FormatError.
std::array<double, 6> read_mesh_bounds(const std::filesystem::path& path);

}  // namespace morcela::io
