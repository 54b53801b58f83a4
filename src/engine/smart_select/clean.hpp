#pragma once

// Clean: removes from the selection every face that would give it a fragile border (defect faces
// on the border, ears and spikes, faces hanging by one neighbour, tiny separate islands), then
// detects the staircase tips (border_tips). It only removes faces from the selection.

#include "smart_select/fill.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

#include <set>
#include <utility>

namespace morcela::smart_select {

// A selection component of a smaller total area (mm^2) is an island: Clean drops it, and the
// extraction leaves it on the body, unless every component is that small.
inline constexpr double MIN_COMPONENT_AREA_MM2 = 2.0;
inline constexpr int CLEAN_TOPOLOGY_PASSES = 10;
inline constexpr int CLEAN_SMOOTH_PASSES = 10;

// The five steps in order; a failing step sends its text to log_cb and the next one runs.
void do_clean(SmartSelector& selector, const LogLine& log_cb = {});

// Selected defect faces with an unselected defect neighbour leave (one pass). Returns how many.
std::int64_t remove_twin_faces(SmartSelector& selector);

// The faces find_topology_faces_to_remove names among the selected ones leave. Returns how many.
std::int64_t clean_selection_topology(SmartSelector& selector, int iterations = CLEAN_TOPOLOGY_PASSES);
// Pure: local face indices to remove from faces (edges keyed by vertex pair among the active
// faces): per pass, every active face with two or three edges used by no other active face
// leaves, all at once; at most `iterations` passes.
std::set<std::int64_t> find_topology_faces_to_remove(const FaceArray& faces, int iterations = CLEAN_TOPOLOGY_PASSES);

// Per pass, every selected face with at most one selected adjacency neighbour (counted from the
// selection at the start of the pass) leaves. Returns the total removed.
std::int64_t smooth_selection_borders(SmartSelector& selector, int max_iterations = CLEAN_SMOOTH_PASSES);

// Components under MIN_COMPONENT_AREA_MM2 leave, unless none reaches it or they hold a defect
// face. Returns (islands, their faces).
std::pair<std::int64_t, std::int64_t> remove_tiny_islands(SmartSelector& selector);

}  // namespace morcela::smart_select
