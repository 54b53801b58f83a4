#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace morcela::geom {

// Disjoint sets with path halving and union by size.
class UnionFind {
public:
    explicit UnionFind(std::size_t n = 0);
    void reset(std::size_t n);
    std::size_t size() const { return parent_.size(); }
    std::uint32_t find(std::uint32_t x);
    // Returns true when x and y were in different sets.
    bool unite(std::uint32_t x, std::uint32_t y);

private:
    std::vector<std::uint32_t> parent_;
    std::vector<std::uint32_t> size_;
};

enum class FaceLink {
    Edge,    // faces are connected when they share an edge
    Vertex,  // faces are connected when they share a point
};

struct Components {
    std::vector<int> face_label;  // one label per face, 0..count-1 in order of first face
    int count = 0;

    // Face indices of each component, in face order.
    std::vector<std::vector<int>> groups() const;
};

// Connected components of the faces of F (point indices must lie in [0, num_points)).
Components connected_components(const Eigen::MatrixX3i& F, Eigen::Index num_points, FaceLink link);

}  // namespace morcela::geom
