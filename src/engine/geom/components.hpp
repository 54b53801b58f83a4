#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <memory>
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

// Disjoint sets that several threads may join at once (lock-free: a root is linked under the
// smaller root by compare-and-swap). The sets do not depend on the order of the joins; which
// element is a set's root does.
class ConcurrentUnionFind {
public:
    explicit ConcurrentUnionFind(std::size_t n);
    std::size_t size() const { return n_; }
    std::uint32_t find(std::uint32_t x) const;
    void unite(std::uint32_t x, std::uint32_t y);

private:
    std::atomic_ref<std::uint32_t> at(std::uint32_t x) const { return std::atomic_ref<std::uint32_t>(parent_[x]); }

    std::size_t n_;
    std::unique_ptr<std::uint32_t[]> parent_;  // read and written through atomic_ref only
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

// The bodies of a triangle mesh as triangle indices, largest body first. Points equal in all
// three coordinates (exactly) are one vertex; the sides of a triangle join its vertices; a
// triangle goes to the body of its first vertex. Each body lists its triangles in increasing
// order; bodies of as many triangles keep the order of their smallest vertex in (x, y, z)
// order. No body without triangles. Throws std::invalid_argument for an index outside V.
std::vector<std::vector<int>> split_bodies(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F);

// One body as a mesh of its own: the points its triangles use, in increasing original order
// with their coordinates untouched, the triangles (in the given order) renumbered onto them,
// and the original number of each kept point.
struct BodyMesh {
    Eigen::MatrixX3d V;
    Eigen::MatrixX3i F;
    std::vector<int> original_points;
};
BodyMesh body_mesh(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const std::vector<int>& triangles);

}  // namespace morcela::geom
