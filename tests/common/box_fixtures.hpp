#pragma once

// Box records of a regular grid, as the Split receives them.

#include "planning/cubes.hpp"

#include <array>
#include <vector>

namespace morcela::test {

// Grid boxes over [lo, hi] with n cells per axis, neighbours set.
inline std::vector<planning::CubeSpec> grid_boxes(const planning::Vec3& lo, const planning::Vec3& hi,
                                                  const std::array<int, 3>& n) {
    std::array<std::vector<double>, 3> positions;
    planning::Vec3 cell{};
    for (int a = 0; a < 3; ++a) {
        cell[a] = (hi[a] - lo[a]) / n[a];
        for (int i = 0; i < n[a]; ++i) positions[a].push_back(lo[a] + i * cell[a]);
    }
    auto cubes = planning::generate_grid_cubes(positions, cell);
    planning::compute_cube_neighbors(cubes);
    return cubes;
}

}  // namespace morcela::test
