/*
 * Checks the k-d tree against a plain scan. One test draws 2000 points and 50 queries from fixed
 * seeds, sorts the distances from each query and expects the tree to give the same nearest point,
 * the same seven neighbours in order and the right count inside a radius. The others cover an
 * empty tree, a request for more neighbours than there are points, moves, and a NaN coordinate,
 * which must throw.
 */
#include "geom/kdtree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using morcela::geom::KdTree;

namespace {

Eigen::MatrixX3d random_points(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-50.0, 50.0);
    Eigen::MatrixX3d P(n, 3);
    for (int i = 0; i < n; ++i) P.row(i) << u(rng), u(rng), u(rng);
    return P;
}

// Sorting the pairs orders them by distance first and by index on equal distances, so the expected
// order is well defined.
std::vector<std::pair<double, Eigen::Index>> brute_sorted(const Eigen::MatrixX3d& P, const Eigen::Vector3d& q) {
    std::vector<std::pair<double, Eigen::Index>> d;
    for (Eigen::Index i = 0; i < P.rows(); ++i) d.emplace_back((P.row(i).transpose() - q).norm(), i);
    std::sort(d.begin(), d.end());
    return d;
}

}  // namespace

TEST(KdTree, AgreesWithBruteForce) {
    const auto P = random_points(2000, 1);
    KdTree tree(P);
    const auto queries = random_points(50, 2);
    for (Eigen::Index qi = 0; qi < queries.rows(); ++qi) {
        const Eigen::Vector3d q = queries.row(qi).transpose();
        const auto brute = brute_sorted(P, q);

        const auto nearest = tree.nearest(q);
        EXPECT_EQ(nearest.index, brute[0].second);
        EXPECT_NEAR(nearest.distance, brute[0].first, 1e-12);

        const auto knn = tree.k_nearest(q, 7);
        ASSERT_EQ(knn.size(), 7u);
        for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(knn[k].index, brute[k].second);

        // Halfway between the 21st and 22nd distances, so exactly 21 points lie inside and
        // rounding at the edge cannot change the count.
        const double radius = 0.5 * (brute[20].first + brute[21].first);
        const auto ball = tree.within_radius(q, radius);
        ASSERT_EQ(ball.size(), 21u);
        for (std::size_t k = 0; k + 1 < ball.size(); ++k) EXPECT_LE(ball[k].distance, ball[k + 1].distance);
    }
}

TEST(KdTree, EmptySmallAndMoved) {
    KdTree empty(Eigen::MatrixX3d(0, 3));
    EXPECT_EQ(empty.nearest(Eigen::Vector3d::Zero()).index, -1);
    EXPECT_TRUE(empty.k_nearest(Eigen::Vector3d::Zero(), 3).empty());
    EXPECT_TRUE(empty.within_radius(Eigen::Vector3d::Zero(), 10).empty());

    Eigen::MatrixX3d two(2, 3);
    two << 0, 0, 0, 1, 0, 0;
    KdTree tree(two);
    EXPECT_EQ(tree.k_nearest(Eigen::Vector3d(0.9, 0, 0), 5).size(), 2u);

    KdTree moved(std::move(tree));
    EXPECT_EQ(moved.nearest(Eigen::Vector3d(0.9, 0, 0)).index, 1);
    KdTree assigned(Eigen::MatrixX3d(0, 3));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.nearest(Eigen::Vector3d(0.1, 0, 0)).index, 0);
}

TEST(KdTree, RefusesNonFinitePoints) {
    Eigen::MatrixX3d P(1, 3);
    P << 0, std::nan(""), 0;
    EXPECT_THROW(KdTree{P}, std::invalid_argument);
}
