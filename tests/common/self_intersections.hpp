#pragma once

// An independent check that a closed mesh does not cross itself (CGAL, exact predicates); it
// lives beside the generated meshes, which the scene runner shares.

#include "geom/indexed_mesh.hpp"
#include "self_crossings.hpp"

#include <cstddef>

namespace morcela::test {

// Pairs of faces that meet other than along the edges and corners they share, plus the
// faces with no area; identical points are taken as one. 0 for a sound mesh.
inline std::size_t self_intersections(const geom::IndexedMesh& mesh) { return bench::self_crossings(mesh); }

}  // namespace morcela::test
