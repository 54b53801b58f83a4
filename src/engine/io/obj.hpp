#pragma once

// Wavefront OBJ files: points and polygon faces.

#include "geom/indexed_mesh.hpp"

#include <filesystem>

namespace morcela::io {

// The faces of an OBJ file as triangles, polygons split as fans from their first corner.
// "v x y z" gives a point (a fourth or further number after the three is ignored); "f" a face
// of three corners or more, each "i", "i/t", "i//n" or "i/t/n" with i counted from 1, or from
// the end of the points read so far when negative. Other statements (vt, vn, o, g, s, usemtl,
// mtllib, l, p, comments) are skipped. Every point is kept, used or not. A file without faces
// gives a mesh without faces. Throws FormatError, naming the line, on a point with a missing,
// malformed or non-finite coordinate, a face of fewer than three corners, an index of 0 or
// beyond the points read so far, and on a missing or unreadable file.
geom::IndexedMesh read_obj(const std::filesystem::path& path);

// Writes the points and triangles of mesh as OBJ text ("v" lines with the shortest decimal
// that reads back the same value, "f" lines counted from 1) through a temporary file renamed
// into place. Throws InternalError for a face that refers to a missing point,
// std::runtime_error on I/O.
void write_obj(const std::filesystem::path& path, const geom::IndexedMesh& mesh);

}  // namespace morcela::io
