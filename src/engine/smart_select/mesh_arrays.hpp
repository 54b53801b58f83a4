#pragma once

// The array types of the selection engine: points and faces as row-major matrices (one row
// per point or face, contiguous), face ids as 32-bit integers.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <vector>

namespace morcela::smart_select {

using FaceId = std::int32_t;
using VertexId = std::int32_t;

// m x 3 coordinates in millimetres.
using PointArray = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
// n x 3 vertex ids; the winding (a, b, c) gives the front side by the right-hand rule.
using FaceArray = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3, Eigen::RowMajor>;

// Two faces that share an edge; rows are unordered, and so is a list of them.
using FacePair = std::array<FaceId, 2>;
using PairList = std::vector<FacePair>;

// One flag per face (or per point): 0 or 1.
using Mask = std::vector<std::uint8_t>;

}  // namespace morcela::smart_select
