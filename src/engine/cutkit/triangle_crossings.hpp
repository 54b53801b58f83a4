#pragma once

// Pairs of triangles of one mesh that meet other than along the edge or the corner they share,
// by exact predicates (points are compared by their ids, so equal ids are one point).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace morcela::cutkit {

using Point = std::array<double, 3>;
using Tri = std::array<std::int32_t, 3>;

// The pairs of triangles that pass through each other (contacts along an edge or at a corner do
// not count) between the tested triangles and the others (indexes into triangles; a tested
// triangle should be among others too), each pair once, at most limit of them (0: no limit).
// Triangles without area are skipped: they are faults of their own. keep, when given, decides
// whether a found pair counts. A crossing no deeper than noise (mm), or a flat overlap no wider
// than flat_noise (noise when negative), is float rounding and does not count.
std::vector<std::pair<std::size_t, std::size_t>> crossing_pairs(
    const std::vector<Point>& points, const std::vector<Tri>& triangles, const std::vector<std::size_t>& tested,
    const std::vector<std::size_t>& others, std::size_t limit = 0,
    const std::function<bool(std::size_t, std::size_t)>& keep = {}, double noise = 0.0, double flat_noise = -1.0);

}  // namespace morcela::cutkit
