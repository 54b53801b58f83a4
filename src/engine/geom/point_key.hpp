#pragma once

// A point identified by its exact coordinates (0 and -0 alike): the weld's key, for hash maps
// that find points again by their coordinates.

#include "geom/exact_weld.hpp"

#include <Eigen/Core>

#include <cstddef>

namespace morcela::geom {

using PointKey = WeldKey<double>;

struct PointKeyHash {
    std::size_t operator()(const PointKey& k) const { return static_cast<std::size_t>(weld_hash(k)); }
};

inline PointKey point_key(const Eigen::Vector3d& p) { return weld_key(p.data()); }
inline PointKey point_key(const double* p) { return weld_key(p); }

}  // namespace morcela::geom
