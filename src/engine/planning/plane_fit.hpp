#pragma once

// Whether a stored plane configuration still fits a body.

#include "planning/cubes.hpp"

#include <array>
#include <optional>
#include <vector>

namespace morcela::planning {

// True without planes. Per axis, over the distinct positions of the planes of that axis (an
// axis without planes is skipped): with optimize, the first position may not lie below the
// body's minimum less margin less 0.5 mm, nor the last above its maximum plus margin plus
// 0.5 mm; without, the span from the first position to the last plus one spacing (the first
// gap, or the axis's size when there is one position and sizes are given) must reach the
// body's minimum and maximum within 0.5 mm. bounds: xmin, xmax, ymin, ymax, zmin, zmax.
bool planes_fit_bounds(const std::vector<GridPlane>& planes, const std::optional<std::array<double, 3>>& sizes,
                       bool optimize, const std::array<double, 6>& bounds, double margin);

}  // namespace morcela::planning
