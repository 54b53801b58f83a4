#pragma once

#include "geom/indexed_mesh.hpp"

#include <vtkCellArray.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <vector>

namespace morcela::geom {

// Names of the per-face arrays every component carries through.
inline constexpr const char* kRgbArray = "RGB";
inline constexpr const char* kSrcTriArray = "SRC_TRI";

// Precision of the points of a polydata made from arrays.
enum class PointPrecision { Double, Float };

// Triangles with double (or float) points; RGB (3 x uint8) and SRC_TRI (int32) become cell arrays.
vtkSmartPointer<vtkPolyData> to_polydata(const IndexedMesh& mesh, PointPrecision precision = PointPrecision::Double);

// The triangles of a polydata as arrays, with its RGB and SRC_TRI cell arrays when
// present. Vertex and line cells are skipped; a polygon that is not a triangle, a
// strip or an index outside the points is refused with std::invalid_argument.
IndexedMesh from_polydata(vtkPolyData* polydata);

// The points of a polydata as rows (none for null).
Eigen::MatrixX3d point_matrix(vtkPolyData* polydata);

// A cell array from its offsets (cells + 1 entries) and connectivity, both copied.
vtkSmartPointer<vtkCellArray> make_cell_array(const std::vector<vtkIdType>& offsets,
                                              const std::vector<vtkIdType>& connectivity);

}  // namespace morcela::geom
