#pragma once

// The exact point merge of a displayed mesh: points of bit-identical coordinates (0 and -0
// alike) become one point, numbered in the order the faces first use them; points no face uses
// disappear. Works on the mesh's own arrays (float or double points, 32- or 64-bit corner ids)
// on every core, so that a soup of five million triangles merges in a fraction of a second.

#include "smart_select/mesh_arrays.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morcela::smart_select {

// x, y, z per point, single or double precision (exactly one of the pointers set).
struct PointView {
    const float* floats = nullptr;
    const double* doubles = nullptr;
    std::size_t count = 0;

    double coordinate(std::size_t point, int axis) const {
        return floats ? double(floats[3 * point + std::size_t(axis)]) : doubles[3 * point + std::size_t(axis)];
    }
};

// Three point ids per triangle, 32- or 64-bit (exactly one of the pointers set).
struct CornerView {
    const std::int32_t* ids32 = nullptr;
    const std::int64_t* ids64 = nullptr;
    std::size_t count = 0;  // corners: 3 per triangle

    std::int64_t operator[](std::size_t c) const { return ids32 ? std::int64_t(ids32[c]) : ids64[c]; }
};

struct MergedCorners {
    PointArray points;       // the merged points, in order of first use
    FaceArray corner_point;  // the merged point of each corner, one row per triangle
};

// Throws std::invalid_argument for a corner outside the points or a corner count that is not
// a multiple of 3, std::length_error past 2^31 points or corners.
MergedCorners merge_corners_exact(const PointView& points, const CornerView& corners);

}  // namespace morcela::smart_select
