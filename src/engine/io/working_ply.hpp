#pragma once

// The working PLY file that the program exchanges: binary little-endian, float x y z per
// vertex, then uchar red green blue when the polydata has a point array "RGB", faces as
// "list uchar int vertex_indices"; the polydata's own points, shared points staying shared.

#include <vtkPolyData.h>

#include <filesystem>
#include <ostream>

namespace morcela::io {

// Writes the working PLY of polydata to path through a temporary file renamed into place.
// Throws std::invalid_argument (before anything is written) for a null polydata, when a
// polygon is not a triangle or refers to a missing point, when "RGB" holds fewer than 3
// numbers per point or a count does not fit the format; std::runtime_error on I/O. RGB values
// are clamped to 0..255. Vertices, lines and strips and every other array are not written.
void write_ply_from_polydata(vtkPolyData* polydata, const std::filesystem::path& path);

// The same to an open binary stream, which stays open.
void write_ply_from_polydata(vtkPolyData* polydata, std::ostream& out);

}  // namespace morcela::io
