#pragma once

// The part of a model inside a box, cut exactly: no point of the model moves or merges with
// another, and the points made on the box planes are shared by every face that meets them.

#include "surfacic/contour_set.hpp"
#include "cutkit/face_grid.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <vector>

namespace morcela::surfacic {

// How far from a box plane of this value a point still counts as lying on it (mm).
double on_plane_band(double plane_value);

// The open surface of the mesh inside the box (centre, size). Faces strictly inside are kept
// as they are; the others are cut by the six box planes in the order of BOX_FACES, each
// keeping its inner side. A cut point is made once per edge and plane, from the edge's
// lower-id end, with the plane's value on its fixed axis, so neighbouring faces share it. A
// point within a few float steps of a plane counts as lying on it (it is neither cut nor
// moved), the same decision for both boxes of that plane; a face lying in a plane is dropped
// by both, the caps close that area. A cut point within the band of a plane that cuts its face
// is stored on that plane, and none is stored beyond a box plane. Faces whose kept part has no area
// are dropped; the others become triangles (fans from their first corner). The points used
// keep their order and come first, the cut points follow; point arrays are interpolated,
// cell arrays follow their faces.
//
// Null when nothing is left, for a null or empty mesh and for a box with a size <= 0 or a
// non-finite value. Only polygons are considered. The input is only read, so threads may
// share it. With a face grid of the mesh, only the faces it lists near the box are looked
// at. Throws std::invalid_argument when a face looked at uses a missing point or one with a
// non-finite coordinate.
vtkSmartPointer<vtkPolyData> clip_by_box(vtkPolyData* polydata, const Xyz& center, const Xyz& size,
                                         const cutkit::FaceGrid* grid = nullptr);

// The faces of the mesh that clip_by_box with its face grid looks at, ascending: to share them.
std::vector<vtkIdType> clip_candidates(const Xyz& center, const Xyz& size, const cutkit::FaceGrid& grid);

// What the clip saw of the mesh's faces on the way, for the mesh's own volume in the box: those
// that may cross its faces (ascending), and six times the flux about the box's low corner of the
// triangles wholly inside. Not known for a box or a mesh it could not read so.
struct ClipFaces {
    std::vector<vtkIdType> crossing;
    double inside_flux6 = 0.0;
    bool known = false;
};

// The same, looking only at the listed faces (ascending ids, every face that may meet the box
// among them): the caller knows which faces lie far from it. The result is the one the whole
// mesh gives. With seen, what the clip saw of the faces.
vtkSmartPointer<vtkPolyData> clip_by_box(vtkPolyData* polydata, const Xyz& center, const Xyz& size,
                                         const std::vector<vtkIdType>& candidates, ClipFaces* seen = nullptr);

}  // namespace morcela::surfacic
