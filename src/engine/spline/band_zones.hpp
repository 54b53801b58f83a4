#pragma once

// The zones of one triangle cut by segments of cut line: the triangle's sides and the cut
// segments form a planar graph whose faces bordered by a cut segment are the zones, each
// triangulated alone and filed by the outward arrow of the segment that borders it.

#include "spline/cut_engine.hpp"

#include <array>
#include <utility>
#include <vector>

namespace morcela::spline {

using Triangle3 = std::array<Vec3, 3>;

// (material zones, exterior zones): material lies on the side opposite to the segment's arrow.
// Zone triangles keep the winding of A, B, C. Both empty when the triangle is degenerate, when
// no segment cuts it, or when no zone came out.
std::pair<std::vector<Triangle3>, std::vector<Triangle3>> zones_material(const Vec3& a, const Vec3& b, const Vec3& c,
                                                                         const std::vector<Segment3>& segs,
                                                                         const std::vector<Vec3>& outs);

}  // namespace morcela::spline
