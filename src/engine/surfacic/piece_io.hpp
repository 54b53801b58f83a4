#pragma once

#include "geom/indexed_mesh.hpp"
#include "surfacic/contour_set.hpp"
#include "surfacic/box_clip.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <Eigen/Core>

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

namespace morcela::surfacic {

// Outward unit normal of each box face, in the order of BOX_FACES.
inline constexpr std::array<Xyz, 6> FACE_OUTWARD_NORMALS = {
    Xyz{1.0, 0.0, 0.0}, Xyz{-1.0, 0.0, 0.0}, Xyz{0.0, 1.0, 0.0},
    Xyz{0.0, -1.0, 0.0}, Xyz{0.0, 0.0, 1.0}, Xyz{0.0, 0.0, -1.0}};

// How many groups of polygons connected through shared points the mesh holds.
std::size_t part_count(vtkPolyData* polydata);

// One mesh per group of polygons connected through shared points, ordered by their
// lowest face id; each keeps only the points it uses, in their original order, with
// the point and cell arrays. The input itself, alone, when it has at most one group.
std::vector<vtkSmartPointer<vtkPolyData>> separate_parts(vtkPolyData* polydata);

// One mesh per value of an integer cell array (in order of each value's first polygon), each
// keeping only the points it uses, with the point and cell arrays; labels gets the values.
// Empty when the mesh has no such array.
std::vector<vtkSmartPointer<vtkPolyData>> separate_by_label(vtkPolyData* polydata, const char* cell_array,
                                                            std::vector<int>& labels);

// Binary STL of the mesh's polygons (triangulated when needed), through a temporary
// file. Throws InternalError for a mesh without faces, std::runtime_error on I/O.
void export_stl(vtkPolyData* polydata, const std::filesystem::path& filepath);

// Writes a piece and returns the path written: a per-face-colour PLY when the mesh
// has cell "RGB", or point "RGB" (each face then takes its first point's colour), with
// the sidecar of SRC_TRI and the body's paint transform when given; else a binary STL (a
// ".ply" path then becomes ".stl").
std::filesystem::path export_piece(vtkPolyData* polydata, const std::filesystem::path& filepath,
                                   const std::optional<Eigen::Matrix4d>& paint_xform = std::nullopt);

// Binary little-endian PLY with three own vertices per triangle carrying its cell
// "RGB". Returns the triangulated mesh written (faces in file order). Throws
// InternalError without cell "RGB", std::runtime_error on I/O.
vtkSmartPointer<vtkPolyData> write_ply_cell_rgb(vtkPolyData* polydata, const std::filesystem::path& filepath);

// The sidecar of a written piece from its SRC_TRI (one value per face) with the paint
// transform of the body it was cut from, or removal of a stale one for good. Never throws.
void write_piece_sidecar(vtkPolyData* polydata, const std::filesystem::path& filepath,
                         const std::optional<Eigen::Matrix4d>& paint_xform = std::nullopt);

// In-place cell arrays (nothing for a mesh without cells): RGB of each cell's first
// point; one RGB on every cell; SRC_TRI from the file's sidecar when its length
// matches; SRC_TRI = -1 on every cell.
void add_cell_rgb_from_points(vtkPolyData* polydata);
void set_uniform_cell_rgb(vtkPolyData* polydata, const geom::Rgb& rgb);
void add_cell_src_from_sidecar(vtkPolyData* polydata, const std::filesystem::path& filepath);
void set_no_provenance_cells(vtkPolyData* polydata);

}  // namespace morcela::surfacic
