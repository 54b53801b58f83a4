#pragma once

// Reading the model, clipping it by one box into an open surface, and writing a piece, as the
// older per-box engine does: VTK clips by the six box planes, then close points merge.

#include "surfacic/contour_set.hpp"
#include "cutkit/face_grid.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>

namespace morcela::surfacic_legacy {

// Points of a clipped surface closer than this fraction of its diagonal merge.
inline constexpr double CLIP_MERGE_TOL = 1e-6;

// The model as triangles with its per-face colours (cell "RGB"), identical points merged; no
// provenance is carried (this engine writes no paint sidecar). Throws io::FormatError on an
// unreadable file.
vtkSmartPointer<vtkPolyData> load_mesh(const std::filesystem::path& path);

// The surface inside the box (centre, size): a private copy of the faces near the box (all of
// them without a grid), its points that the merge below would pull onto a box plane (and within
// surfacic::on_plane_band of it) moved onto it, clipped by the planes positiveX, negativeX, ...
// each keeping the box's side; cut triangles are split at the plane, point arrays interpolated
// and cell arrays copied; then points within CLIP_MERGE_TOL of the diagonal merge and
// degenerate triangles drop. Null when nothing is left. The mesh is only read, so threads may
// share it.
vtkSmartPointer<vtkPolyData> clip_by_box(vtkPolyData* mesh, const surfacic::Xyz& center, const surfacic::Xyz& size,
                                         const cutkit::FaceGrid* grid = nullptr);

}  // namespace morcela::surfacic_legacy
