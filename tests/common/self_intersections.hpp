#pragma once

// An independent check that a closed mesh does not cross itself (CGAL, exact predicates).

#include "geom/indexed_mesh.hpp"

#include <cstddef>

namespace morcela::test {

// Pairs of faces that meet other than along the edges and corners they share, plus the
// faces with no area; identical points are taken as one. 0 for a sound mesh.
std::size_t self_intersections(const geom::IndexedMesh& mesh);

}  // namespace morcela::test
