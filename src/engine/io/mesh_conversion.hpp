#pragma once

// Whole-mesh conversions between the file types the program reads and writes.

#include "geom/indexed_mesh.hpp"

#include <filesystem>
#include <vector>

namespace morcela::io {

// Writes a mesh with a colour per vertex as the working PLY: its own vertices (as floats)
// with red, green and blue, and its faces. Throws InternalError when the colours are
// not one per vertex or a face names a missing vertex; std::runtime_error on I/O.
void write_trimesh_ply_colored(const geom::IndexedMesh& mesh, const std::vector<geom::Rgb>& vertex_rgb,
                               const std::filesystem::path& output_path);

// Reads input (STL, PLY or OBJ, as read_mesh does) as one mesh and writes it to output in the
// type its extension names: ".stl" binary STL, ".obj", ".3mf" (one object, no colour), ".ply"
// (face colours kept when the input had them). Throws FormatError "Mesh is empty or invalid: <input>" for a mesh without
// faces, FormatError for an output type it cannot write, and the readers' and writers' errors.
void export_mesh(const std::filesystem::path& input_path, const std::filesystem::path& output_path);

// Writes a mesh in the type output's extension names, as export_mesh does; source names the
// mesh in the error of an empty one ("Mesh is empty or invalid: <source>").
void export_mesh_as(const geom::IndexedMesh& mesh, const std::filesystem::path& source,
                    const std::filesystem::path& output_path);

}  // namespace morcela::io
