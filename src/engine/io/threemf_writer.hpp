#pragma once

// 3MF packages of one mesh object.

#include "geom/indexed_mesh.hpp"

#include <filesystem>
#include <string>

namespace morcela::io {

// Writes mesh as a 3MF package holding one object in millimetres, without colour:
// 3D/3dmodel.model, [Content_Types].xml and _rels/.rels, through a temporary file renamed
// into place. Coordinates are written as the shortest decimal that reads back the same value.
// Triangles that name one point twice are left out, as 3MF forbids them. Throws
// InternalError for a face that refers to a missing point or a point that is not
// finite (before any file is made), and on I/O.
void write_3mf(const std::filesystem::path& path, const geom::IndexedMesh& mesh, const std::string& object_name = {});

}  // namespace morcela::io
