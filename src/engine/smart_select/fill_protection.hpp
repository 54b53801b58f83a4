#pragma once

// The regions Fill must never take: inside a ring-shaped selection (a selected band with two
// border curves), the region across the second curve, when it is big, is a part of the body the
// user means to keep apart, not a hole. Extract's ring route relies on the same rule.

#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

namespace morcela::smart_select {

// The switch of the ring route and of this protection.
inline constexpr bool ANNULAR_INTERLOCK = true;
// An enclosed region is protected from this many faces on, or from this many times its
// selection component's face count.
inline constexpr std::int64_t PROTECT_MIN_FACES = 5000;
inline constexpr double PROTECT_SEL_FRACTION = 1.0;

// One border loop of a selection component, found topologically: its area (of the polygon of
// its start vertices), the label of the unselected region beyond it (the most frequent one over
// its edges, the smaller on ties; -1 when none) and its edge count. Largest area first.
struct ComponentLoop {
    double area = 0.0;
    std::int32_t label = -1;
    std::size_t edges = 0;
};
// labels: per face, as _unsel_component_labels gives them (null: every label -1).
std::vector<ComponentLoop> component_border_loops(const SmartSelector& selector, const FaceSet& component,
                                                  const std::vector<std::int32_t>* labels);

// The unselected faces Fill must leave alone on this selection: for each selection component
// with two loops or more, when the region across its second loop is a real region other than
// the one across its largest loop and holds at least PROTECT_MIN_FACES faces or
// PROTECT_SEL_FRACTION times the component's faces, all that region. Empty when the switch is
// off, the selection is empty, or the engine has no adjacency, points or faces (a warning
// without engine).
FaceSet protected_regions(SmartSelector* selector, const FaceSet& selection);

}  // namespace morcela::smart_select
