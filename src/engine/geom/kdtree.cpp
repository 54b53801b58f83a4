/*
 * Answers nearest-neighbour and radius queries over a fixed set of 3D points with a nanoflann
 * tree. The constructor stores the matrix, then builds the index over that stored copy through an
 * adaptor holding a pointer to it. Queries run on squared distances inside nanoflann, and roots
 * are taken as the hits are written out.
 */
#include "geom/kdtree.hpp"

#include <nanoflann.hpp>

#include <cmath>
#include <stdexcept>

namespace morcela::geom {

namespace {

struct MatrixAdaptor {
    const Eigen::MatrixX3d* points;
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->rows()); }
    double kdtree_get_pt(std::size_t row, std::size_t dim) const {
        return (*points)(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(dim));
    }
    // Returning false makes nanoflann compute the bounding box itself.
    template <class Box> bool kdtree_get_bbox(Box&) const { return false; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<double, MatrixAdaptor>, MatrixAdaptor, 3, std::size_t>;

}  // namespace

// The tree keeps a reference to the adaptor, so adaptor must be declared before tree and an Index
// must not change address; the owning unique_ptr lets a KdTree move without moving it.
struct KdTree::Index {
    MatrixAdaptor adaptor;
    Tree tree;
    explicit Index(const Eigen::MatrixX3d* points)
        : adaptor{points}, tree(3, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(16)) {
        tree.buildIndex();
    }
};

KdTree::KdTree(Eigen::MatrixX3d points) : points_(std::move(points)) {
    if (!points_.allFinite()) throw std::invalid_argument("k-d tree: points must be finite");
    index_ = std::make_unique<Index>(&points_);
}

KdTree::~KdTree() = default;

// The index points at points_, so a move must re-seat the adaptor on the new matrix;
// Eigen moves the heap buffer, so the tree's data stays valid.
KdTree::KdTree(KdTree&& other) noexcept
    : points_(std::move(other.points_)), index_(std::move(other.index_)) {
    if (index_) index_->adaptor.points = &points_;
}

KdTree& KdTree::operator=(KdTree&& other) noexcept {
    points_ = std::move(other.points_);
    index_ = std::move(other.index_);
    if (index_) index_->adaptor.points = &points_;
    return *this;
}

KdTree::Hit KdTree::nearest(const Eigen::Vector3d& query) const {
    auto hits = k_nearest(query, 1);
    return hits.empty() ? Hit{-1, INFINITY} : hits.front();
}

std::vector<KdTree::Hit> KdTree::k_nearest(const Eigen::Vector3d& query, std::size_t k) const {
    // Clamped so that no more neighbours are asked for than there are points; an empty tree ends
    // with k = 0 and no search.
    k = std::min<std::size_t>(k, static_cast<std::size_t>(points_.rows()));
    std::vector<Hit> hits;
    if (k == 0) return hits;
    std::vector<std::size_t> indices(k);
    std::vector<double> dist_sq(k);
    const std::size_t found = index_->tree.knnSearch(query.data(), k, indices.data(), dist_sq.data());
    hits.reserve(found);
    for (std::size_t i = 0; i < found; ++i)
        hits.push_back({static_cast<Eigen::Index>(indices[i]), std::sqrt(dist_sq[i])});
    return hits;
}

std::vector<KdTree::Hit> KdTree::within_radius(const Eigen::Vector3d& query, double radius) const {
    std::vector<Hit> hits;
    // Written as a negation so that a NaN radius is turned away along with negative ones.
    if (!(radius >= 0.0) || points_.rows() == 0) return hits;
    std::vector<std::pair<std::size_t, double>> matches;
    // The metric is squared, so the radius must be too; the last argument asks for sorted matches.
    index_->tree.radiusSearch(query.data(), radius * radius, matches, nanoflann::SearchParams(32, 0.0f, true));
    hits.reserve(matches.size());
    for (const auto& [index, d2] : matches) hits.push_back({static_cast<Eigen::Index>(index), std::sqrt(d2)});
    return hits;
}

std::vector<KdTree::Hit> KdTree::nearest_all(const Eigen::MatrixX3d& queries) const {
    std::vector<Hit> hits(static_cast<std::size_t>(queries.rows()));
    for (Eigen::Index i = 0; i < queries.rows(); ++i)
        hits[static_cast<std::size_t>(i)] = nearest(queries.row(i).transpose());
    return hits;
}

}  // namespace morcela::geom
