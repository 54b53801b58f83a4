#pragma once

// The pieces of a spline cut staged into the plane cut's output session, each with its own
// provenance: a face-coloured piece as a PLY with three vertices per face and the sidecar of
// its own SRC_TRI, a vertex-coloured one as the working PLY (with the sidecar of its SRC_TRI
// when it has one), an uncoloured one as a binary STL. A piece never takes the cut body's
// sidecar: its faces are not the body's.

#include "cut_by_plane/cut_output.hpp"
#include "geom/indexed_mesh.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <Eigen/Core>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace morcela::spline {

enum class ColourKind { Cell, Point, None };

// A cell array RGB, else a point array RGB, else none.
ColourKind colour_kind(vtkPolyData* piece);

// Writes one piece at path (".ply" for a coloured kind, ".stl" otherwise); throws on failure.
using PieceWriter = std::function<void(vtkPolyData* piece, const std::filesystem::path& path, ColourKind kind,
                                       const std::optional<Eigen::Matrix4d>& paint_xform)>;
void write_spline_piece(vtkPolyData* piece, const std::filesystem::path& path, ColourKind kind,
                        const std::optional<Eigen::Matrix4d>& paint_xform);

// The closed engine's pieces as polydata with their cell arrays.
std::vector<vtkSmartPointer<vtkPolyData>> pieces_polydata(const std::vector<geom::IndexedMesh>& pieces);

// Stages every piece in the session, in order, registered with its volume; the colour kind is
// the first piece's. Throws on the first failure: the caller then drops the session, so the
// pieces staged so far never reach a later cut.
void stage_spline_pieces(cut_by_plane::CutOutputSession& session, const std::vector<vtkSmartPointer<vtkPolyData>>& pieces,
                         const std::optional<Eigen::Matrix4d>& paint_xform = std::nullopt, const PieceWriter& writer = {});

}  // namespace morcela::spline
