/*
 * Checks how triangles are grouped into components, how union-find merges sets with one thread or
 * many, and how a mesh is split into bodies. Component tests work on face indices alone, while
 * body tests also pass coordinates, because there corners join by equal position. The fan builder
 * appends to a growing mesh, so the order of its calls fixes the vertex and face numbers that
 * later expectations name.
 */
#include "geom/components.hpp"

#include "mesh_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

using namespace morcela::geom;

namespace {

Eigen::MatrixX3i faces(std::initializer_list<std::array<int, 3>> rows) { return morcela::test::face_matrix(rows); }

}  // namespace

TEST(Components, EdgeAndVertexLinksTable) {
    struct Case {
        const char* what;
        Eigen::MatrixX3i F;
        int points;
        int by_edge;
        int by_vertex;
    };
    // The bow-tie's faces meet only at point 2, so edge links give 2 components and vertex links
    // 1. In the chain, edges 1-2 and 2-3 tie the first three faces, and {5, 6, 7} stays apart.
    const std::vector<Case> cases = {
        {"empty", Eigen::MatrixX3i(0, 3), 0, 0, 0},
        {"one triangle", faces({{0, 1, 2}}), 3, 1, 1},
        {"two sharing an edge", faces({{0, 1, 2}, {2, 1, 3}}), 4, 1, 1},
        {"bow-tie sharing one point", faces({{0, 1, 2}, {2, 3, 4}}), 5, 2, 1},
        {"two apart", faces({{0, 1, 2}, {3, 4, 5}}), 6, 2, 2},
        {"chain through edges", faces({{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {5, 6, 7}}), 8, 2, 2},
        {"degenerate face links by its edge", faces({{0, 0, 1}, {0, 1, 2}}), 3, 1, 1},
        {"unused points", faces({{0, 1, 2}}), 10, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connected_components(c.F, c.points, FaceLink::Edge).count, c.by_edge) << c.what;
        EXPECT_EQ(connected_components(c.F, c.points, FaceLink::Vertex).count, c.by_vertex) << c.what;
    }
}

TEST(Components, LabelsFollowFirstFaceOrder) {
    // Faces 0 and 2 share edge 4-5, faces 1 and 3 share edge 1-2. Face 0 comes first, so its
    // component gets label 0 although its points have the higher numbers.
    const auto F = faces({{3, 4, 5}, {0, 1, 2}, {4, 5, 6}, {1, 2, 7}});
    const auto c = connected_components(F, 8, FaceLink::Edge);
    EXPECT_EQ(c.face_label, (std::vector<int>{0, 1, 0, 1}));
    const auto groups = c.groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<int>{0, 2}));
    EXPECT_EQ(groups[1], (std::vector<int>{1, 3}));
}

TEST(Components, RefusesIndicesOutsidePoints) {
    EXPECT_THROW(connected_components(faces({{0, 1, 3}}), 3, FaceLink::Edge), std::invalid_argument);
    EXPECT_THROW(connected_components(faces({{0, -1, 2}}), 3, FaceLink::Vertex), std::invalid_argument);
}

TEST(UnionFind, UniteAndFind) {
    UnionFind uf(5);
    EXPECT_TRUE(uf.unite(0, 1));
    EXPECT_TRUE(uf.unite(3, 4));
    // The result tells whether two sets were merged; 0 and 1 are already together, in either
    // argument order.
    EXPECT_FALSE(uf.unite(1, 0));
    EXPECT_TRUE(uf.unite(1, 4));
    EXPECT_EQ(uf.find(0), uf.find(3));
    EXPECT_NE(uf.find(0), uf.find(2));
}

TEST(ConcurrentUnionFind, JoinsFromManyThreadsGiveTheSetsOfOneThread) {
    // Pairs that chain far-apart elements, joined from every thread at once.
    constexpr std::uint32_t n = 200000;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::uint32_t state = 12345;
    // Unsigned arithmetic wraps, so the fixed seed repeats the same sequence. Which argument of
    // emplace_back is evaluated first is unspecified, but that only swaps the ends of a pair.
    const auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int i = 0; i < 150000; ++i) pairs.emplace_back(next() % n, next() % n);
    UnionFind serial(n);
    for (const auto& [a, b] : pairs) serial.unite(a, b);
    ConcurrentUnionFind shared(n);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes pairs t, t + 8, t + 16 and so on, so each pair is joined once and
            // only the shared structure is written concurrently.
            for (std::size_t i = t; i < pairs.size(); i += 8) shared.unite(pairs[i].first, pairs[i].second);
        });
    for (auto& thread : threads) thread.join();
    // Same partition: one root per serial set, one serial set per root.
    std::map<std::uint32_t, std::uint32_t> root_of_set, set_of_root;
    for (std::uint32_t i = 0; i < n; ++i) {
        // emplace keeps an existing entry, so the first element of a set fixes the root its later
        // elements must match. Both directions are needed: had everything collapsed into one set,
        // root_of_set alone would still agree.
        const auto [a, fresh_a] = root_of_set.emplace(serial.find(i), shared.find(i));
        const auto [b, fresh_b] = set_of_root.emplace(shared.find(i), serial.find(i));
        ASSERT_EQ(a->second, shared.find(i)) << i;
        ASSERT_EQ(b->second, serial.find(i)) << i;
    }
}

namespace {

// A fan of n triangles around (cx, cy, 0), its rim on a unit circle.
void add_fan(Eigen::MatrixX3d& V, Eigen::MatrixX3i& F, double cx, double cy, int n) {
    const auto p0 = V.rows(), f0 = F.rows();
    V.conservativeResize(p0 + n + 2, 3);
    F.conservativeResize(f0 + n, 3);
    V.row(p0) << cx, cy, 0.0;
    // A fan of n triangles needs n + 1 rim points. At 0.05 radians a step, 100 triangles span 5
    // radians, short of a full turn, so the rim never meets itself.
    for (int i = 0; i <= n; ++i) V.row(p0 + 1 + i) << cx + std::cos(i * 0.05), cy + std::sin(i * 0.05), 0.0;
    for (int i = 0; i < n; ++i) F.row(f0 + i) << int(p0), int(p0 + 1 + i), int(p0 + 2 + i);
}

}  // namespace

TEST(SplitBodies, OrderBySizeThenSmallestVertex) {
    Eigen::MatrixX3d V(0, 3);
    Eigen::MatrixX3i F(0, 3);
    add_fan(V, F, 50, 0, 40);   // body C: 40 triangles, smallest vertex x ~ 50
    add_fan(V, F, 0, 0, 100);   // body A: 100 triangles
    add_fan(V, F, -50, 0, 40);  // body B: 40 triangles, smallest vertex x ~ -50
    const auto bodies = split_bodies(V, F);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0].size(), 100u);
    // Faces are numbered 0 to 39, 40 to 139 and 140 to 179 in call order, so a body's first face
    // identifies its fan.
    EXPECT_EQ(bodies[0].front(), 40);
    EXPECT_EQ(bodies[1].front(), 140);  // the body at x = -50 comes before the one at x = 50
    EXPECT_EQ(bodies[2].front(), 0);
    for (const auto& body : bodies) EXPECT_TRUE(std::is_sorted(body.begin(), body.end()));

    EXPECT_TRUE(split_bodies(Eigen::MatrixX3d(0, 3), Eigen::MatrixX3i(0, 3)).empty());
}

TEST(SplitBodies, ExactVertexIdentity) {
    // Two triangles with their own corners: one shared point joins them, a point one bit
    // away does not.
    const double touch = 1.0, apart = std::nextafter(1.0, 2.0);
    // The triangles share no index, so only equal coordinates can join them; any tolerance would
    // wrongly give 1 body for the second case.
    for (const auto& [second_x, bodies] : {std::pair{touch, 1u}, std::pair{apart, 2u}}) {
        Eigen::MatrixX3d V(6, 3);
        V << 0, 0, 0, 1, 0, 0, 0, 1, 0,  //
            second_x, 0, 0, 2, 0, 0, 2, 1, 0;
        Eigen::MatrixX3i F(2, 3);
        F << 0, 1, 2, 3, 4, 5;
        EXPECT_EQ(split_bodies(V, F).size(), bodies) << second_x;
    }
}

TEST(SplitBodies, BodyMeshKeepsUsedPointsInOrder) {
    Eigen::MatrixX3d V(0, 3);
    Eigen::MatrixX3i F(0, 3);
    add_fan(V, F, 0, 0, 3);
    add_fan(V, F, 9, 0, 2);
    // The first fan takes points 0 to 4 and faces 0 to 2, so faces 3 and 4 use points 5 to 8,
    // renumbered from 0.
    const BodyMesh body = body_mesh(V, F, {3, 4});
    EXPECT_EQ(body.original_points, (std::vector<int>{5, 6, 7, 8}));
    EXPECT_EQ(body.F.rows(), 2);
    EXPECT_EQ(body.F.row(0), Eigen::RowVector3i(0, 1, 2));
    EXPECT_EQ(body.V.row(3), V.row(8));
}
