#pragma once

#include "geom/indexed_mesh.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace morcela::geom {

// Which points of a merge may join which.
struct MergeRules {
    // The first fixed_prefix points only merge with each other when bit-identical.
    std::size_t fixed_prefix = 0;
    // A later point whose flag is 0 joins one of the first points, or another later point,
    // only when bit-identical; nor does any point join it otherwise.
    const std::vector<char>* joins_leading = nullptr;
    // When set, only the points it accepts (given the absolute tolerance) take part: the
    // others keep themselves and no point joins them.
    std::function<bool(const double* p, double tol)> region;
};

// Merges points within tol: each used point joins the nearest earlier kept point within tol,
// else is kept. xyz holds x, y, z per point; rep[i] is the kept point of point i (-1 for a
// point not used). Without a usable tolerance only bit-identical points merge. Linear: a hash
// grid of cells of 16 tol.
std::vector<std::int64_t> merge_points(const std::vector<double>& xyz, const std::vector<char>& used, double tol,
                                       const MergeRules& rules = {});

// The polydata with its points merged within tol (times the bounding-box diagonal of the used
// points when relative), the triangles that collapse dropped, unused points removed; point
// precision, point data of the kept points and cell data of the kept triangles are carried.
// Vertex, line and strip cells are dropped. Null when no triangle is left.
vtkSmartPointer<vtkPolyData> merge_close_points(vtkPolyData* polydata, double tol, bool relative = true,
                                                const MergeRules& rules = {});

// The exact merge of a mesh as a file holds it: points of bit-identical coordinates (0 and -0
// alike) become one, numbered in order of first use by the faces; a point no face uses is
// dropped; a face left with a repeated point is dropped with its colour and provenance, its
// points staying. Linear. With source_faces, the input face of each output face.
IndexedMesh weld_identical_points(const IndexedMesh& mesh, std::vector<Eigen::Index>* source_faces = nullptr);

// The faces with a repeated point dropped, with their colour and provenance; points untouched.
void drop_collapsed_faces(IndexedMesh& mesh);

}  // namespace morcela::geom
