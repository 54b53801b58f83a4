#pragma once

// A cut of a triangle surface along the edges whose two points lie on different sides of a
// flag: the triangles wholly on the flagged side, the cut triangles, the cut point of each cut
// edge and the cut's chains, closed or open.

#include "offset/border.hpp"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace morcela::offset {

struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& k) const noexcept {
        return std::hash<std::uint64_t>()((std::uint64_t(std::uint32_t(k.first)) << 32) | std::uint32_t(k.second));
    }
};

// A cut triangle: w alone on its side, a and b on the other; kwa and kwb its cut edges.
struct Mixed {
    int tri;
    int w, a, b;
    EdgeKey kwa, kwb;
};
struct ChainLoop {
    std::vector<EdgeKey> keys;
    bool closed = false;
    std::vector<int> tris;  // indices into Chained::mixed, in visiting order
};
struct Chained {
    std::vector<int> full;
    std::vector<Mixed> mixed;
    std::unordered_map<EdgeKey, Eigen::Vector3d, EdgeKeyHash> cut;
    std::vector<ChainLoop> loops;
    std::vector<EdgeKey> open_ends;
};

// The point where the edge (p, q) is cut.
using CutPoint = std::function<Eigen::Vector3d(int p, int q)>;

// The cut of tris by flag (per point); each cut edge's point is asked once. Chains follow the
// cut triangles through shared cut edges, the lowest unvisited triangle first.
Chained split_and_chain(const Eigen::MatrixX3i& tris, const std::vector<char>& flag, const CutPoint& cut_point);

}  // namespace morcela::offset
