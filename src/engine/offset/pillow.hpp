#pragma once

// The pillow: the closed iso-surface at distance R around the patch's face centres, taken from
// a distance grid of step s.

#include <Eigen/Core>

#include <cstdint>

namespace morcela::offset {

struct Pillow {
    Eigen::MatrixX3d V;
    Eigen::MatrixX3i F;
    Eigen::MatrixX3d N;  // point normals
};

// The distance grid around the centres: its corner, its samples per axis and their product
// (as a double: it is checked against a bound before anything is allocated).
struct PillowGrid {
    Eigen::Vector3d lo;
    std::int64_t nx = 0, ny = 0, nz = 0;
    double samples = 0.0;
};
PillowGrid pillow_grid(const Eigen::MatrixX3d& centres, double R, double s);

// The iso-surface at R of the grid; empty when it has no triangle. The grid's samples are
// allocated here: check them first.
Pillow build_pillow(const Eigen::MatrixX3d& centres, double R, double s, const PillowGrid& grid);

}  // namespace morcela::offset
