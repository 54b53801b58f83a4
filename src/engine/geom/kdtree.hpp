#pragma once

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace morcela::geom {

// k-d tree over the rows of an n x 3 point matrix (it keeps its own copy).
// Distances returned are Euclidean, not squared.
class KdTree {
public:
    explicit KdTree(Eigen::MatrixX3d points);
    ~KdTree();
    KdTree(KdTree&&) noexcept;
    KdTree& operator=(KdTree&&) noexcept;

    Eigen::Index size() const { return points_.rows(); }
    const Eigen::MatrixX3d& points() const { return points_; }

    struct Hit {
        Eigen::Index index;
        double distance;
    };

    // Nearest point; index -1 when the tree is empty.
    Hit nearest(const Eigen::Vector3d& query) const;
    // The k nearest, closest first (fewer when the tree holds fewer points).
    std::vector<Hit> k_nearest(const Eigen::Vector3d& query, std::size_t k) const;
    // Every point closer than radius, closest first.
    std::vector<Hit> within_radius(const Eigen::Vector3d& query, double radius) const;
    // Nearest point for each row of queries.
    std::vector<Hit> nearest_all(const Eigen::MatrixX3d& queries) const;

private:
    struct Index;
    Eigen::MatrixX3d points_;
    std::unique_ptr<Index> index_;
};

}  // namespace morcela::geom
