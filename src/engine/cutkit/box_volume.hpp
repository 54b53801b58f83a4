#pragma once

// The volume of a closed model inside an axis-aligned box, from the model's own triangles and
// nothing a cut builds: the divergence theorem over the triangles clipped to the box, the box
// faces' share read from the model's sections by the face planes, and those sections' share
// from where they cross the face edges. Every point on a box plane counts as outside the box,
// so a face of the model lying in a plane is taken once, on one side; overlapping bodies count
// as many times as they cover a point (the winding number).

#include "cutkit/face_grid.hpp"
#include "cutkit/model_surface.hpp"

#include <vector>

namespace morcela::cutkit {

// The volume of the model (closed, outward-oriented) inside [lo, hi] (mm³). grid bins the
// same model's faces. Meaningless for a model with holes. near, when given, lists the faces
// whose bounds may meet the box, ascending (every one that does among them; a cut's own list),
// but those wholly inside it whose share (six times their flux about lo) a caller has summed
// already in inside_flux6. skip, when given, marks faces left out (1), with their bodies: what
// remains must be closed on its own.
double volume_in_box(const ModelSurface& model, const FaceGrid& grid, const Xyz& lo, const Xyz& hi,
                     const std::vector<vtkIdType>* near = nullptr, double inside_flux6 = 0.0,
                     const std::vector<char>* skip = nullptr);

}  // namespace morcela::cutkit
