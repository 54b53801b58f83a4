#pragma once

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <stdexcept>

namespace morcela::surfacic {

// A PLY file that cannot be read: bad header, truncated data, a count or an index
// out of range.
class PlyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads an ASCII or binary PLY: vertex x y z as float points, vertex red green blue
// as the point array "RGB", face red green blue as the cell array "RGB", faces from
// "vertex_indices" (or "vertex_index") as polygons; faces of fewer than 3 corners
// are skipped. Every count and index is checked; throws PlyError.
vtkSmartPointer<vtkPolyData> read_ply(const std::filesystem::path& path);

// Writes the polygons of a mesh as binary little-endian PLY with shared vertices:
// float x y z per point, uchar red green blue from the point array "RGB" when
// present, faces as "list uchar int vertex_indices". Vertex, line and strip cells are
// not written. Through a temporary file; throws on failure.
void write_ply_point_rgb(vtkPolyData* polydata, const std::filesystem::path& path);

}  // namespace morcela::surfacic
