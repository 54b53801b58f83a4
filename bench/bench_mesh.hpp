#pragma once

#include "geom/indexed_mesh.hpp"

#include <cstdint>

namespace morcela::bench {

// A closed, manifold, outward-oriented tube around a (2,3) torus knot with a bumpy
// cross-section, about 180 mm across. The triangle count is the even number closest
// to the request that the tube's grid allows (exact when triangles/2 has a divisor
// near the ideal ring size, as round counts like 1,000,000 do).
geom::IndexedMesh make_knot_mesh(std::int64_t triangles);

}  // namespace morcela::bench
