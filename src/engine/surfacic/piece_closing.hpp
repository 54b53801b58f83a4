#pragma once

// Closing a clipped piece: its caps triangulated once each and welded to it.

#include "geom/indexed_mesh.hpp"
#include "surfacic/caps.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

// Parts of a cap polygon smaller than this are not triangulated by the polygon path (mm²).
inline constexpr double MIN_CAP_PART_AREA = 0.5;

// A mesh that exists, has points and cells, and only finite coordinates.
bool is_valid_mesh(vtkPolyData* mesh);

// The triangles of one face's cap, facing outward, with extra hole rings (tenon or marking
// footprints) carved. The exact contour is used when the face has one; otherwise, or when
// it gives no triangle, each part of the cap polygon (minus the footprints) of at least
// MIN_CAP_PART_AREA. Empty when nothing could be triangulated (the face then stays open).
std::vector<vtkSmartPointer<vtkPolyData>> triangulate_face_cap(const CapResult& caps, BoxFace face,
                                                               double plane_value,
                                                               const std::vector<std::vector<Uv>>& footprints = {},
                                                               vtkPolyData* piece = nullptr);

// Appends the added meshes to the piece and merges coincident points (within merge_tolerance
// of the bounding-box diagonal, 0 for identical points only; an added point joins the nearest
// point), then computes cell normals. Added meshes get the cell colour when
// one is given and SRC_TRI -1 when the piece carries provenance. The piece itself is
// returned when nothing valid is added or when the result would be invalid.
// With Auto and KeepApart, the piece's own points only merge with each other when
// bit-identical and the added meshes' inner points join nothing; Plain merges them all like
// any other points. Without normals the weld leaves them out (for a weld that another follows).
enum class PieceMerge { Auto, Plain, KeepApart };
vtkSmartPointer<vtkPolyData> weld_to_piece(vtkPolyData* piece, const std::vector<vtkSmartPointer<vtkPolyData>>& added,
                                           const std::optional<geom::Rgb>& color = std::nullopt,
                                           double merge_tolerance = 1e-5, PieceMerge mode = PieceMerge::Auto,
                                           bool normals = true);

// The piece with its pinholes closed: open loops of at most a few edges whose points lie within
// max_size of each other (float rounding left them where caps meet), each filled by a fan of
// triangles turned as the faces around it. The piece itself when it has none.
vtkSmartPointer<vtkPolyData> close_pinholes(vtkPolyData* piece, double max_size,
                                            const std::optional<geom::Rgb>& color = std::nullopt);

// The bounds of a mesh's points as (x, y, z) min and max; empty bounds for none.
std::array<Xyz, 2> bounds_of(vtkPolyData* mesh);

// Every edge shared by exactly two triangles walking it in opposite directions.
bool is_closed_manifold(vtkPolyData* mesh);

// Every cap of the piece triangulated and welded: the piece closed without joints.
vtkSmartPointer<vtkPolyData> close_piece_with_caps(vtkPolyData* piece, const CapResult& caps, const Xyz& center,
                                                   const Xyz& size,
                                                   const std::optional<geom::Rgb>& color = std::nullopt);

}  // namespace morcela::surfacic
