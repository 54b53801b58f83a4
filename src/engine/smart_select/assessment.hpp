#pragma once

// What Extract asks of a selection before it previews or cuts it out: how many holes it encloses
// (exactly what Fill would fill by itself), how many of its border loops are degenerate, and how
// many of its border chains fail to close. The counts never change the selection, and a count
// that cannot run gives 0, so that it never blocks Extract.

#include "smart_select/fill.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smart_selector.hpp"

#include <utility>

namespace morcela::smart_select {

// Pockets of at most holes_max_faces faces, holding no protected face, of which the pocket rule
// keeps at least one face.
std::int64_t count_enclosed_holes(SmartSelector& selector, std::size_t holes_max_faces = FILL_HOLES_MAX_FACES,
                                  double eps_ratio = FILL_EPS_RATIO);
// Border loops of the selected faces (degenerate ones kept, open chains included) of an area
// under area_eps.
std::int64_t count_damaged_borders(SmartSelector& selector, double area_eps = DEGENERATE_LOOP_AREA);
// Border chains of the selected faces that do not close.
std::int64_t count_broken_borders(SmartSelector& selector);
// (holes, damaged borders) with the defaults.
std::pair<std::int64_t, std::int64_t> assess_selection(SmartSelector& selector);

}  // namespace morcela::smart_select
