#pragma once

// A mesh file read straight into polydata with float points, as the files hold them.

#include "io/stl.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>

namespace morcela::io {

// An STL built once into polydata: StlPoints::Shared merges its points straight into the point
// array (as read_stl does) with 32-bit cells, collapsed triangles dropped; PerTriangle gives a
// soup of three own points per triangle in file order. Throws FormatError.
vtkSmartPointer<vtkPolyData> read_stl_polydata(const std::filesystem::path& path, StlPoints points);

// A mesh file as read_mesh reads it, as polydata: an STL through read_stl_polydata; a PLY or OBJ
// with its points as stored, a PLY's vertex colours as point "RGB" when its vertices carry them,
// else its face colours as cell "RGB". Throws FormatError.
vtkSmartPointer<vtkPolyData> read_mesh_polydata(const std::filesystem::path& path, StlPoints stl_points);

// A model or a piece as the split and the cuts read it, with float points: an STL through
// read_stl_polydata with shared points; a PLY through read_mesh, its face colours as cell "RGB"
// and its provenance (the sidecar's src_tri when its length fits) as cell "SRC_TRI", then
// identical points merged and degenerate faces dropped; an OBJ with its points shared as the
// file gives them and collapsed faces dropped. A file without triangles gives an empty mesh.
// Throws FormatError.
vtkSmartPointer<vtkPolyData> read_piece_polydata(const std::filesystem::path& path);

}  // namespace morcela::io
