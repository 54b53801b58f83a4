#pragma once

// PLY files: ASCII and binary in both byte orders on reading, binary little-endian with
// three own vertices per triangle and a colour per vertex on writing.

#include "geom/indexed_mesh.hpp"

#include <filesystem>
#include <vector>

namespace morcela::io {

// The faces of a PLY file as triangles: vertex x y z (as float values), faces from
// "vertex_indices" (or "vertex_index"), a polygon split as a fan from its first corner, a
// face of fewer than 3 corners skipped. Each face's colour is the colour of its first
// vertex when the vertices carry red, green and blue, else the face's own when the faces
// do, else there is none. When only some face elements carry colours, the faces of the
// others get geom::DEFAULT_RGB. Unused vertices stay. Every count and index is checked
// against the file; throws FormatError.
// When vertex_rgb is given, it receives a colour per vertex when the vertices carry red, green
// and blue, and is emptied otherwise.
geom::IndexedMesh read_ply(const std::filesystem::path& path, std::vector<geom::Rgb>* vertex_rgb = nullptr);

// Writes the triangles of a mesh that has a colour per face as binary little-endian PLY:
// three own vertices per triangle with float x y z and uchar red green blue (the face's
// colour), faces as "list uchar int vertex_indices", in face order. Through a temporary
// file. Throws InternalError without a colour per face, for a face that refers to
// a missing point or for too many faces; std::runtime_error on I/O.
void write_ply(const std::filesystem::path& path, const geom::IndexedMesh& mesh);

}  // namespace morcela::io
