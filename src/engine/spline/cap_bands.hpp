#pragma once

// The cap of an open-curve cut made band by band on the unrolled sheet: the outline's area is
// cut along the fold lines, each strip piece triangulated flat on its own (with shared ladder
// points on the folds) and rolled back, so no triangle spans a fold and every cap point lies on
// the sheet. Outline points keep their exact coordinates.

#include "spline/cap_builder.hpp"

namespace morcela::spline {

// Throws CapError.
CapMesh build_cap_on_bands(const HalfMesh& half, const std::vector<Vec3>& line, const CreationPlane& plane);

}  // namespace morcela::spline
