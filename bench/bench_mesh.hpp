#pragma once

#include "geom/indexed_mesh.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morcela::bench {

// A closed, manifold, outward-oriented tube around a (2,3) torus knot with a bumpy
// cross-section, about 180 mm across. The triangle count is the even number closest
// to the request that the tube's grid allows (exact when triangles/2 has a divisor
// near the ideal ring size, as round counts like 1,000,000 do).
geom::IndexedMesh make_knot_mesh(std::int64_t triangles);

// A closed, manifold, outward-oriented spindle along x, 200 mm long and about 60 mm thick, with
// a bumpy cross-section: a body thick enough for tenons wherever a plane crosses its middle. The triangle count is the even number closest to the request that its grid allows
// (exact for round counts, as for the knot).
geom::IndexedMesh make_spindle_mesh(std::int64_t triangles);

// A comb of strips: closed boxes 4 mm wide along x, 2 mm apart, 60 mm long in y and 20 mm
// high, side by side from x = 0. A cut across y meets every strip: a dense lap section.
geom::IndexedMesh make_comb_mesh(int strips);

// The knot with slicer paint: strings of one to three levels cycling over the faces, two base
// colours (by half of the knot) and a four-colour palette; ready for a paint table.
struct PaintedMesh {
    geom::IndexedMesh mesh;
    std::vector<std::string> paint;
    std::vector<std::array<std::uint8_t, 3>> base_rgb;
    std::vector<std::array<std::uint8_t, 3>> palette;
};
PaintedMesh make_painted_knot(std::int64_t triangles);

// The closed loops of a mesh's section by the plane z = h, largest enclosed area first, each
// resampled to n points evenly spread along its length: curves around a body for cuts.
std::vector<Eigen::MatrixX3d> section_loops(const geom::IndexedMesh& mesh, double h, int n);

// A closed curve as drawn between clicks on the skin around the body: the largest loop of the
// section at lo.z + fraction x height (256 points), moved inward by inset_mm and waved out of
// the section plane by +-wave_mm.
Eigen::MatrixX3d drawn_section_loop(const geom::IndexedMesh& mesh, double fraction, double inset_mm, double wave_mm);

}  // namespace morcela::bench
