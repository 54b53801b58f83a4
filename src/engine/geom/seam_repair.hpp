#pragma once

// Seams left by pieces assembled from parts: T-junctions, and faces doubled back on themselves.

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <cstddef>

namespace morcela::geom {

// Splits every triangle whose open edge (used by one triangle) has an open vertex lying on it,
// within tol of the edge and strictly between its ends, at that vertex: the edge then meets
// the two edges on the other side point for point. Orientation and the cell data of a split
// triangle are kept on its parts; non-triangle cells are dropped. Returns the input itself
// when no edge holds such a vertex; inserted (when given) counts the vertices inserted.
vtkSmartPointer<vtkPolyData> split_t_junctions(vtkPolyData* mesh, double tol, std::size_t* inserted = nullptr);

// Drops each pair of triangles on the same three points with opposite orientations (they
// enclose nothing, and make their edges used more than twice). Cell data of the kept
// triangles is carried; non-triangle cells are dropped. Returns the input itself when there
// is no such pair; dropped (when given) counts the triangles dropped.
vtkSmartPointer<vtkPolyData> drop_opposite_twins(vtkPolyData* mesh, std::size_t* dropped = nullptr);

}  // namespace morcela::geom
