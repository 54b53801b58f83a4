// The two "Try to fix" repairs: foldover groups patched flat, pinched vertices split per fan.
#include "analyse/detectors.hpp"
#include "analyse/mesh_edges.hpp"
#include "analyse/try_fix.hpp"
#include "geom/direct_patch.hpp"

#include "body_fixtures.hpp"
#include "grid_box.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <set>

using namespace morcela;
using namespace morcela::analyse;

namespace {

Eigen::Vector3d face_normal(const Eigen::MatrixX3d& V, const Eigen::RowVector3i& f) {
    const Eigen::Vector3d a = V.row(f[0]).transpose();
    return (V.row(f[1]).transpose() - a).cross(V.row(f[2]).transpose() - a).normalized();
}

std::vector<Rgba> colours_for(Eigen::Index n, Rgba c) { return std::vector<Rgba>(std::size_t(n), c); }

// Each undirected edge used by exactly two faces, in opposite directions.
bool closed_and_consistent(const Eigen::MatrixX3i& F) {
    std::map<std::pair<int, int>, int> directed;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int c = 0; c < 3; ++c) ++directed[{F(f, c), F(f, (c + 1) % 3)}];
    for (const auto& [e, n] : directed)
        if (n != 1 || directed.count({e.second, e.first}) == 0 || directed.at({e.second, e.first}) != 1) return false;
    return true;
}

}  // namespace

TEST(DirectPatch, SquareIsTriangulatedOnItsPlane) {
    Eigen::MatrixX3d loop(4, 3);
    loop << 0, 0, 1, 2, 0, 1, 2, 2, 1, 0, 2, 1;
    const auto patch = geom::try_build_direct_triangle_patch(loop);
    ASSERT_TRUE(patch.ok()) << patch.message;
    EXPECT_EQ(patch.message.rfind("direct_triangle: OK", 0), 0u);
    EXPECT_NEAR(patch.points.col(2).minCoeff(), 1.0, 1e-12);
    EXPECT_NEAR(patch.points.col(2).maxCoeff(), 1.0, 1e-12);
    double area = 0;
    for (Eigen::Index t = 0; t < patch.triangles.rows(); ++t) {
        const Eigen::Vector3d a = patch.points.row(patch.triangles(t, 0)).transpose();
        area += 0.5 * (patch.points.row(patch.triangles(t, 1)).transpose() - a)
                          .cross(patch.points.row(patch.triangles(t, 2)).transpose() - a)
                          .norm();
    }
    EXPECT_NEAR(area, 4.0, 1e-9);
}

TEST(DirectPatch, RefusesBadLoops) {
    Eigen::MatrixX3d two(2, 3);
    two << 0, 0, 0, 1, 0, 0;
    EXPECT_EQ(geom::try_build_direct_triangle_patch(two).message, "direct_triangle: boundary too small");
    Eigen::MatrixX3d bow(4, 3);  // a bow tie: its projection crosses itself
    bow << 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0;
    const auto crossed = geom::try_build_direct_triangle_patch(bow);
    EXPECT_FALSE(crossed.ok());
    EXPECT_EQ(crossed.message, "direct_triangle: 2D polygon self-intersecting (skipped pqY)");
    Eigen::MatrixX3d same(4, 3);
    same << 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0;
    EXPECT_EQ(geom::try_build_direct_triangle_patch(same).message, "direct_triangle: degenerate boundary");
}

TEST(RepairFoldovers, NothingToDoGivesTheInput) {
    const auto grid = test::grid_mesh(3);
    for (const auto& ids : {std::vector<std::int64_t>{}}) {
        const auto r = repair_foldovers(grid.V, grid.F, std::nullopt, ids);
        EXPECT_EQ(r.n_fixed, 0);
        EXPECT_EQ(r.n_left, 0);
        EXPECT_TRUE(r.V == grid.V);
        EXPECT_TRUE(r.F == grid.F);
        EXPECT_EQ(r.kept_count(), grid.F.rows());
    }
    EXPECT_THROW(repair_foldovers(grid.V, grid.F, std::nullopt, {grid.F.rows()}), std::invalid_argument);
}

TEST(RepairFoldovers, SingleFlippedFaceTakesItsNeighboursOrientation) {
    auto box = test::grid_box(4, 0, 8);
    const int f = test::grid_box_top_face(4, 1, 1, 0);
    const Eigen::RowVector3i before = box.F.row(f);
    std::swap(box.F(f, 1), box.F(f, 2));
    const std::vector<Rgba> colours = colours_for(box.V.rows(), {200, 10, 10, 255});
    const auto r = repair_foldovers(box.V, box.F, colours, {f});
    EXPECT_EQ(r.n_fixed, 1);
    EXPECT_EQ(r.n_left, 0);
    EXPECT_EQ(r.V.rows(), box.V.rows());  // a loop of three adds no point
    ASSERT_TRUE(r.colors);
    EXPECT_EQ(r.colors->size(), std::size_t(box.V.rows()));
    EXPECT_EQ(r.keep_mask[std::size_t(f)], 0);
    EXPECT_EQ(r.kept_count(), box.F.rows() - 1);
    const Eigen::RowVector3i last = r.F.row(r.F.rows() - 1);
    EXPECT_EQ((std::set<int>{last[0], last[1], last[2]}), (std::set<int>{before[0], before[1], before[2]}));
    EXPECT_GT(face_normal(r.V, last).z(), 0.99);
    EXPECT_TRUE(closed_and_consistent(r.F));
}

TEST(RepairFoldovers, DetectedGroupIsPatchedClosedWithTheLoopColour) {
    auto box = test::grid_box(4, 0, 8);
    const int f = test::grid_box_top_face(4, 1, 1, 1);
    std::swap(box.F(f, 1), box.F(f, 2));
    const EdgeTable edges(box.F, box.V.rows());
    const auto folds = detect_foldovers_angle(edges, box.F, box.V);
    ASSERT_GE(folds.size(), 2u);
    std::vector<Rgba> colours = colours_for(box.V.rows(), {0, 0, 255, 255});
    colours[0] = {255, 0, 0, 255};
    const auto r = repair_foldovers(box.V, box.F, colours, folds);
    ASSERT_EQ(r.n_fixed, 1);
    EXPECT_EQ(r.kept_count(), box.F.rows() - Eigen::Index(folds.size()));
    EXPECT_TRUE(closed_and_consistent(r.F));
    for (Eigen::Index t = r.kept_count(); t < r.F.rows(); ++t) EXPECT_GT(face_normal(r.V, r.F.row(t)).z(), 0.99);
    for (std::size_t v = std::size_t(box.V.rows()); v < r.colors->size(); ++v)
        EXPECT_EQ((*r.colors)[v], (Rgba{0, 0, 255, 255}));
    // Kept faces come first, unchanged and in input order.
    Eigen::Index row = 0;
    for (Eigen::Index g = 0; g < box.F.rows(); ++g)
        if (r.keep_mask[std::size_t(g)]) {
            EXPECT_TRUE(r.F.row(row++) == box.F.row(g));
        }
}

TEST(RepairFoldovers, GroupsLeftIntact) {
    // Eleven connected faces: too large.
    const auto grid = test::grid_mesh(6);
    std::vector<std::int64_t> strip{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11};  // face 10 would join only through 11
    auto r = repair_foldovers(grid.V, grid.F, std::nullopt, strip);
    EXPECT_EQ(r.n_fixed, 0);
    EXPECT_EQ(r.n_left, 1);
    EXPECT_TRUE(r.F == grid.F);
    // A closed piece has no border.
    const auto box = test::box_mesh(0, 1);
    r = repair_foldovers(box.V, box.F, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12);
    EXPECT_EQ(r.n_fixed, 0);
    EXPECT_EQ(r.n_left, 1);
    EXPECT_EQ(r.kept_count(), 12);
}

TEST(RepairFoldovers, PatchOverAnEdgeOfTheKeptMeshClashes) {
    // Two triangles of a box side as the group; their square's other diagonal is free, but a
    // third face outside the group carries it: the patch would make that edge non-manifold.
    auto box = test::box_mesh(0, 1);
    // Faces 0 and 1 are the bottom square (0,2,1), (1,2,3): loop 0-2-3-1, diagonals 1-2 and 0-3.
    geom::IndexedMesh m = box;
    m.F.conservativeResize(13, 3);
    m.F.row(12) << 0, 3, 5;  // carries 0-3
    const auto r1 = repair_foldovers(m.V, m.F, std::nullopt, {0, 1});
    m.F.row(12) << 1, 2, 5;  // carries 1-2
    const auto r2 = repair_foldovers(m.V, m.F, std::nullopt, {0, 1});
    // Whichever diagonal the patch takes, one of the two meshes refuses it, never both repaired badly.
    EXPECT_EQ(r1.n_fixed + r2.n_fixed, 1);
    EXPECT_EQ(r1.n_left + r2.n_left, 1);
    for (const auto* r : {&r1, &r2})
        if (r->n_left) {
            EXPECT_EQ(r->kept_count(), 13);
        }
}

TEST(Unpinch, ConesTipToTip) {
    // Vertex 0 at the origin, a cone of four faces up (ids 0-3), one down (ids 4-7).
    Eigen::MatrixX3d V(9, 3);
    V.row(0) << 0, 0, 0;
    for (int i = 0; i < 4; ++i) {
        const double a = i * M_PI / 2;
        V.row(1 + i) << std::cos(a), std::sin(a), 1;
        V.row(5 + i) << std::cos(a), std::sin(a), -1;
    }
    Eigen::MatrixX3i F(8, 3);
    for (int i = 0; i < 4; ++i) {
        F.row(i) << 0, 1 + i, 1 + (i + 1) % 4;
        F.row(4 + i) << 0, 5 + (i + 1) % 4, 5 + i;
    }
    const auto r = unpinch(V, F, colours_for(9, {1, 2, 3, 255}));
    EXPECT_EQ(r.n_fixed, 1);
    EXPECT_EQ(r.n_left, 0);
    ASSERT_EQ(r.V.rows(), 10);
    EXPECT_NEAR((r.V.row(9) - Eigen::RowVector3d(0, 0, -UNPINCH_OFFSET_MM)).norm(), 0.0, 1e-12);
    EXPECT_EQ((*r.colors)[9], (Rgba{1, 2, 3, 255}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.keep_mask[std::size_t(i)], 1);
        EXPECT_EQ(r.keep_mask[std::size_t(4 + i)], 0);
        EXPECT_TRUE(r.F.row(i) == F.row(i));
        EXPECT_EQ(r.F(4 + i, 0), 9);  // moved, in ascending id order
        EXPECT_EQ(r.F(4 + i, 1), F(4 + i, 1));
    }
    EXPECT_TRUE(pinched_vertices(r.F, r.V.rows()).empty());
}

TEST(Unpinch, ThreeFansTwoCopiesAndTheCasesLeftAlone) {
    // Three single-face fans around vertex 0.
    Eigen::MatrixX3d V(7, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 1, 0, -1, 0, 1, -1, 1, 1, 0, -1, -1, 1, -1, -1;
    Eigen::MatrixX3i F(3, 3);
    F << 0, 1, 2, 0, 3, 4, 0, 5, 6;
    auto r = unpinch(V, F, std::nullopt);
    EXPECT_EQ(r.n_fixed, 1);
    EXPECT_EQ(r.V.rows(), 9);
    EXPECT_FALSE(r.colors);

    // Given as pinched, but a single fan here: nothing changes, counted nowhere.
    r = unpinch(V, F.topRows(1), std::nullopt, std::vector<std::int64_t>{0});
    EXPECT_EQ(r.n_fixed, 0);
    EXPECT_EQ(r.n_left, 0);
    EXPECT_EQ(r.kept_count(), 1);

    // The second fan's centre is the vertex itself: left, the input returned.
    Eigen::MatrixX3d W(7, 3);
    W << 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, -1, -1, 0, 9, 9, 9;
    Eigen::MatrixX3i G(3, 3);
    G << 0, 1, 2, 0, 3, 4, 0, 4, 5;
    r = unpinch(W, G, std::nullopt);
    EXPECT_EQ(r.n_fixed, 0);
    EXPECT_EQ(r.n_left, 1);
    EXPECT_TRUE(r.V == W);
    EXPECT_TRUE(r.F == G);
    EXPECT_EQ(r.kept_count(), 3);
}

TEST(MostFrequentRgb, TiesGoToTheSmallestPackedValue) {
    EXPECT_EQ(most_frequent_rgb({{255, 0, 0}, {0, 0, 255}}), (std::array<std::uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(most_frequent_rgb({{255, 0, 0}, {0, 0, 255}, {255, 0, 0}}), (std::array<std::uint8_t, 3>{255, 0, 0}));
}
