#pragma once

// An independent check that a closed mesh does not cross itself (CGAL, exact predicates).

#include "geom/indexed_mesh.hpp"

#include <cstddef>

namespace morcela::bench {

// Pairs of faces that meet other than along the edges and corners they share, plus the
// faces with no area; identical points are taken as one. 0 for a sound mesh.
std::size_t self_crossings(const geom::IndexedMesh& mesh);

// The same pairs, and how many of them lie in one plane (faces lying on each other, as where two
// touching bodies were joined into one surface).
struct CrossingCount {
    std::size_t pairs = 0;
    std::size_t flat = 0;
};
CrossingCount count_self_crossings(const geom::IndexedMesh& mesh);

}  // namespace morcela::bench
