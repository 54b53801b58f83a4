#pragma once

// Box records of a regular grid, as the Split receives them.

#include "planning/cubes.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

namespace morcela::test {

// Grid boxes over [lo, hi] with n cells per axis, neighbours set, in cube_to_dict form.
inline std::vector<nlohmann::ordered_json> grid_boxes(const planning::Vec3& lo, const planning::Vec3& hi,
                                                      const std::array<int, 3>& n) {
    std::array<std::vector<double>, 3> positions;
    planning::Vec3 cell{};
    for (int a = 0; a < 3; ++a) {
        cell[a] = (hi[a] - lo[a]) / n[a];
        for (int i = 0; i < n[a]; ++i) positions[a].push_back(lo[a] + i * cell[a]);
    }
    auto cubes = planning::generate_grid_cubes(positions, cell);
    planning::compute_cube_neighbors(cubes);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& c : cubes) out.push_back(planning::cube_to_dict(c));
    return out;
}

}  // namespace morcela::test
