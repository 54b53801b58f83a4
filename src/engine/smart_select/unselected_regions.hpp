#pragma once

// The pockets of a selection found from its border: every unselected component that the
// selection reaches (by adjacency, or by the defect links of defect faces) is explored by a
// search that heads for the nearest wall of the bounding box. A component that meets an outside
// seed is the outside and is left at once; one that runs out of faces is a pocket. So Fill and
// the hole count cost what the selection and its pockets cost, not what the body does.
//
// The answer is the one the labelling of all unselected components gives: a component holding
// an outside seed (region_masks) is outside, and pockets that the selection does not reach have
// nothing for Fill (the pocket rule keeps nothing of them).

#include "smart_select/smart_selector.hpp"

#include <vector>

namespace morcela::smart_select {

struct Pocket {
    std::vector<FaceId> faces;  // breadth-first from its lowest face
    bool touches = false;       // one of its faces has a selected adjacency neighbour
};

// The pockets the selection reaches, by increasing lowest face.
std::vector<Pocket> reachable_pockets(SmartSelector& selector, const Mask& selected, double eps_ratio);

// Lists, once per engine mesh, the faces of most extreme centroid in each direction, where the
// outside seeds are looked for (the first search does it when nobody did before).
void prepare_outside_search(SmartSelector& selector);

}  // namespace morcela::smart_select
