#include "geom/mesh_metrics.hpp"

#include "bench_mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <utility>

using namespace morcela::geom;

namespace {

IndexedMesh unit_cube() {
    IndexedMesh m;
    m.V.resize(8, 3);
    for (int i = 0; i < 8; ++i) m.V.row(i) << (i & 1), (i >> 1) & 1, (i >> 2) & 1;
    m.F.resize(12, 3);
    m.F << 0, 2, 1, 1, 2, 3,  // z = 0, facing -z
        4, 5, 6, 5, 7, 6,      // z = 1
        0, 1, 4, 1, 5, 4,      // y = 0
        2, 6, 3, 3, 6, 7,      // y = 1
        0, 4, 2, 2, 4, 6,      // x = 0
        1, 3, 5, 3, 7, 5;      // x = 1
    return m;
}

}  // namespace

TEST(MeshMetrics, CubeIsClosedWithUnitVolume) {
    const auto cube = unit_cube();
    EXPECT_NEAR(signed_volume(cube), 1.0, 1e-12);
    EXPECT_NEAR(surface_area(cube), 6.0, 1e-12);
    EXPECT_TRUE(edge_report(cube).closed_manifold());
    EXPECT_EQ(edge_report(cube).edges, 18u);
}

TEST(MeshMetrics, ReportsEachKindOfDefect) {
    auto open = unit_cube();
    open.F.conservativeResize(11, 3);
    EXPECT_EQ(edge_report(open).boundary, 3u);

    auto flipped = unit_cube();
    std::swap(flipped.F(0, 1), flipped.F(0, 2));
    EXPECT_GT(edge_report(flipped).misoriented, 0u);

    auto fin = unit_cube();
    fin.V.conservativeResize(9, 3);
    fin.V.row(8) << 0.5, -1, 0;
    fin.F.conservativeResize(13, 3);
    fin.F.row(12) << 0, 1, 8;  // a third face on edge 0-1
    EXPECT_EQ(edge_report(fin).non_manifold, 1u);

    auto degenerate = unit_cube();
    degenerate.F.conservativeResize(13, 3);
    degenerate.F.row(12) << 0, 0, 1;
    EXPECT_EQ(edge_report(degenerate).degenerate_faces, 1u);
}

TEST(MeshMetrics, EdgeCountsOfAMessyMeshMatchAPlainCount) {
    // Random faces over few points: edges used once, twice either way and many times, repeated
    // corners, and a face naming no point; each count against a plain map of the edges.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> point(0, 39);
    IndexedMesh messy;
    messy.V = Eigen::MatrixX3d::Zero(40, 3);
    messy.F.resize(600, 3);
    for (Eigen::Index f = 0; f < messy.F.rows(); ++f) messy.F.row(f) << point(rng), point(rng), point(rng);
    messy.F.row(17) << 3, -1, 5;
    EdgeReport want;
    std::map<std::pair<int, int>, std::pair<int, int>> uses;  // (lo, hi) -> (count, walked lo to hi)
    for (Eigen::Index f = 0; f < messy.F.rows(); ++f) {
        const int a = messy.F(f, 0), b = messy.F(f, 1), c = messy.F(f, 2);
        if (a < 0 || b < 0 || c < 0 || a == b || b == c || a == c) {
            ++want.degenerate_faces;
            continue;
        }
        for (const auto& [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
            auto& [count, forward] = uses[{std::min(p, q), std::max(p, q)}];
            ++count;
            forward += p < q;
        }
    }
    for (const auto& [edge, use] : uses) {
        ++want.edges;
        if (use.first == 1) ++want.boundary;
        else if (use.first > 2) ++want.non_manifold;
        else if (use.second != 1) ++want.misoriented;
    }
    const EdgeReport got = edge_report(messy);
    EXPECT_EQ(got.edges, want.edges);
    EXPECT_EQ(got.boundary, want.boundary);
    EXPECT_EQ(got.non_manifold, want.non_manifold);
    EXPECT_EQ(got.misoriented, want.misoriented);
    EXPECT_EQ(got.degenerate_faces, want.degenerate_faces);
    EXPECT_GT(want.boundary * want.non_manifold * want.misoriented * want.degenerate_faces, 0u);
}

TEST(MeshMetrics, MergeIdenticalPointsRestoresConnectivity) {
    // A triangle soup: every face owns its corners.
    const auto cube = unit_cube();
    IndexedMesh soup;
    soup.V.resize(36, 3);
    soup.F.resize(12, 3);
    for (int f = 0; f < 12; ++f)
        for (int c = 0; c < 3; ++c) {
            soup.V.row(3 * f + c) = cube.V.row(cube.F(f, c));
            soup.F(f, c) = 3 * f + c;
        }
    EXPECT_FALSE(edge_report(soup).closed_manifold());
    const auto merged = merge_identical_points(soup);
    EXPECT_EQ(merged.V.rows(), 8);
    EXPECT_TRUE(edge_report(merged).closed_manifold());
}

TEST(MeshMetrics, MergeIdenticalPointsJoinsOnlyBitIdenticalPoints) {
    // First occurrences kept in order; a point one bit away and points with a NaN stay apart.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    IndexedMesh mesh;
    mesh.V.resize(7, 3);
    mesh.V << 1, 2, 3, std::nextafter(1.0, 2.0), 2, 3, 1, 2, 3, nan, 0, 0, nan, 0, 0, 4, 5, 6, 4, 5, 6;
    mesh.F.resize(3, 3);
    mesh.F << 0, 1, 2, 2, 3, 4, 5, 6, 0;
    const auto merged = merge_identical_points(mesh);
    ASSERT_EQ(merged.V.rows(), 5);
    for (const auto& [row, from] : {std::pair{0, 0}, {1, 1}, {4, 5}})
        EXPECT_EQ(merged.V.row(row), mesh.V.row(from)) << row;
    EXPECT_TRUE(std::isnan(merged.V(2, 0)) && std::isnan(merged.V(3, 0)));
    Eigen::MatrixX3i want(3, 3);
    want << 0, 1, 0, 0, 2, 3, 4, 4, 0;
    EXPECT_EQ(merged.F, want);

    // A soup of a large closed mesh comes back to its own points, closed again.
    const auto knot = morcela::bench::make_knot_mesh(20'000);
    IndexedMesh soup;
    soup.V.resize(3 * knot.F.rows(), 3);
    soup.F.resize(knot.F.rows(), 3);
    for (Eigen::Index f = 0; f < knot.F.rows(); ++f)
        for (int c = 0; c < 3; ++c) {
            soup.V.row(3 * f + c) = knot.V.row(knot.F(f, c));
            soup.F(f, c) = static_cast<int>(3 * f + c);
        }
    const auto welded = merge_identical_points(soup);
    EXPECT_EQ(welded.V.rows(), knot.V.rows());
    EXPECT_TRUE(edge_report(welded).closed_manifold());
}

TEST(MeshMetrics, GeneratedKnotVolumeIsPositive) {
    const auto knot = morcela::bench::make_knot_mesh(20'000);
    EXPECT_TRUE(edge_report(knot).closed_manifold());
    EXPECT_GT(signed_volume(knot), 0.0);
}

// The merge of bit-identical points: raw bits, so 0 and -0 stay apart; a NaN point equals
// nothing; points in their own order, unused ones kept; every face kept, a collapsed one too.
TEST(MeshMetrics, MergeIdenticalPointsKeepsZeroSignsAndNansApart) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    IndexedMesh m;
    m.V.resize(8, 3);
    m.V << 1, 2, 3,  0, 0, 0,  1, 2, 3,  -0.0, 0, 0,  nan, 0, 0,  nan, 0, 0,  7, 7, 7,  0, 0, 0;
    m.F.resize(3, 3);
    m.F << 0, 1, 3, 2, 7, 4, 0, 2, 5;
    m.src_tri = {4, 5, 6};
    const IndexedMesh out = merge_identical_points(m);
    ASSERT_EQ(out.V.rows(), 6);  // 0, 1, 3, 4, 5, 6
    EXPECT_TRUE(std::signbit(out.V(2, 0)));
    EXPECT_TRUE(std::isnan(out.V(3, 0)) && std::isnan(out.V(4, 0)));
    EXPECT_EQ(out.V.row(5), Eigen::RowVector3d(7, 7, 7));
    ASSERT_EQ(out.F.rows(), 3);
    EXPECT_EQ(out.F.row(0), Eigen::RowVector3i(0, 1, 2));
    EXPECT_EQ(out.F.row(1), Eigen::RowVector3i(0, 1, 3));
    EXPECT_EQ(out.F.row(2), Eigen::RowVector3i(0, 0, 4));
    EXPECT_EQ(out.src_tri, m.src_tri);
}
