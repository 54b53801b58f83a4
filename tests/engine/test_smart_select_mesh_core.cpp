#include "selection_fixtures.hpp"
#include "smart_select/edge_pairing.hpp"
#include "smart_select/inner_shells.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/selection_components.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace morcela;
using namespace morcela::smart_select;
using morcela::test::rows_of;
using morcela::test::face_rows;

namespace {

// A brute-force adjacency by the rule: neighbours in the order their shared edge first occurs
// when faces are scanned in order, each face's edges in slot order.
std::vector<std::vector<FaceId>> slow_rows(const FaceArray& F) {
    const auto n = F.rows();
    std::vector<std::vector<std::pair<int, FaceId>>> tagged(static_cast<std::size_t>(n));
    for (Eigen::Index p = 0; p < 3 * n; ++p) {
        const int a = F(p / 3, p % 3), b = F(p / 3, (p % 3 + 1) % 3);
        std::vector<Eigen::Index> same;
        for (Eigen::Index q = 0; q < 3 * n; ++q) {
            const int c = F(q / 3, q % 3), d = F(q / 3, (q % 3 + 1) % 3);
            if (std::min(a, b) == std::min(c, d) && std::max(a, b) == std::max(c, d)) same.push_back(q);
        }
        if (same.size() != 2) continue;
        const Eigen::Index other = same[0] == p ? same[1] : same[0];
        tagged[std::size_t(p / 3)].push_back({int(std::min(p, other)), FaceId(other / 3)});
    }
    std::vector<std::vector<FaceId>> out;
    for (auto& t : tagged) {
        std::stable_sort(t.begin(), t.end(), [](auto& x, auto& y) { return x.first < y.first; });
        std::vector<FaceId> row;
        for (auto& [tag, g] : t) row.push_back(g);
        out.push_back(row);
    }
    return out;
}

}  // namespace

// The tiny meshes of the topology core: adjacency rows, pairs, incoherent count, repair counts.
TEST(SmartSelectMeshCore, TinyMeshTable) {
    struct Case {
        const char* what;
        FaceArray F;
        std::vector<std::vector<FaceId>> rows;
        std::size_t pairs;
        std::int64_t incoherent;
        std::int64_t reversed, before, after, blocks;
    };
    const std::vector<Case> cases = {
        {"empty", FaceArray(0, 3), {}, 0, 0, 0, 0, 0, 0},
        {"coherent pair", face_rows({{0, 1, 2}, {2, 1, 3}}), {{1}, {0}}, 1, 0, 0, 0, 0, 0},
        // Same direction through 1 -> 2: adjacent, one incoherent edge; the tie keeps face 0.
        {"incoherent pair", face_rows({{0, 1, 2}, {1, 2, 3}}), {{1}, {0}}, 1, 1, 1, 1, 0, 1},
        // An edge of three faces links none of them.
        {"three faces on one edge", face_rows({{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}), {{}, {}, {}}, 0, 0, 0, 0, 0, 0},
        // Two fans touching at vertex 0 only.
        {"bow tie", face_rows({{0, 1, 2}, {0, 2, 3}, {0, 4, 5}, {0, 5, 6}}), {{1}, {0}, {3}, {2}}, 2, 0, 0, 0, 0, 0},
        // A face sharing two edges with one neighbour lists it twice.
        {"twin by two edges", face_rows({{0, 1, 2}, {2, 1, 0}}), {{1, 1, 1}, {0, 0, 0}}, 3, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FaceAdjacency adj = build_adjacency_only(c.F, std::size_t(c.F.rows()));
        EXPECT_EQ(rows_of(adj), c.rows);
        EXPECT_EQ(adj.pairs_int32().size(), c.pairs);
        EXPECT_EQ(face_pairs(c.F).size(), c.pairs);
        EXPECT_EQ(count_incoherent_edges(c.F, c.F.rows() > 0 ? c.F.maxCoeff() + 1 : 0), c.incoherent);
        const WindingRepair r = reorient_coherent_counted(c.F);
        EXPECT_EQ(r.reversed, c.reversed);
        EXPECT_EQ(r.before, c.before);
        EXPECT_EQ(r.after, c.after);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(count_incoherent_edges(r.faces, r.faces.rows() > 0 ? r.faces.maxCoeff() + 1 : 0), c.after);
    }
}

TEST(SmartSelectMeshCore, RepairReversesTheSmallerClassAndKeepsNonOrientableBlocks) {
    // A closed fan of four faces, two against two: the class of face 0 keeps its winding.
    const FaceArray fan = face_rows({{0, 1, 2}, {0, 2, 3}, {4, 3, 0}, {1, 4, 0}});
    WindingRepair r = reorient_coherent_counted(fan);
    EXPECT_EQ(r.reversed, 2);
    EXPECT_EQ(r.after, 0);
    EXPECT_EQ(r.faces.topRows(2), fan.topRows(2));
    EXPECT_EQ(r.faces.row(2), (Eigen::RowVector3i(0, 3, 4)));
    EXPECT_EQ(count_incoherent_edges(r.faces, 5), 0);

    // The five-vertex Moebius strip: non-orientable, nothing reversed, its five contradictions after.
    const FaceArray strip = face_rows({{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 0}, {4, 0, 1}});
    r = reorient_coherent_counted(strip);
    EXPECT_EQ(r.reversed, 0);
    EXPECT_EQ(r.before, 5);
    EXPECT_EQ(r.after, 5);
    EXPECT_EQ(r.faces, strip);

    // A body without incoherent pairs comes back as it was, counts 0 and no block count.
    const FaceArray cube = test::subdivided_cube(2).F;
    r = reorient_coherent_counted(cube);
    EXPECT_EQ(r.faces, cube);
    EXPECT_EQ(r.before + r.after + r.blocks + r.reversed, 0);
}

TEST(SmartSelectMeshCore, AdjacencyMatchesTheRuleOnRandomMeshes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const int n = 1 + int(rng() % 40), v = 3 + int(rng() % 12);
        FaceArray F(n, 3);
        for (int f = 0; f < n; ++f) {
            F(f, 0) = int(rng() % v);
            do F(f, 1) = int(rng() % v); while (F(f, 1) == F(f, 0));
            do F(f, 2) = int(rng() % v); while (F(f, 2) == F(f, 0) || F(f, 2) == F(f, 1));
        }
        EXPECT_EQ(rows_of(build_adjacency_only(F, std::size_t(n))), slow_rows(F));
        // The repair never leaves more incoherent pairs than it found.
        const WindingRepair r = reorient_coherent_counted(F);
        EXPECT_LE(r.after, r.before);
        EXPECT_EQ(count_incoherent_edges(r.faces, v), r.after);
    }
}

TEST(SmartSelectMeshCore, AdjacencyRowsAndRebuild) {
    const FaceArray grid = test::flat_grid(3, 2).F;
    const FaceAdjacency adj = build_adjacency_only(grid, std::size_t(grid.rows()) + 2);
    EXPECT_EQ(adj.size(), std::size_t(grid.rows()) + 2);
    EXPECT_TRUE(adj.row(FaceId(grid.rows())).empty());
    EXPECT_THROW(adj[-1], std::out_of_range);
    EXPECT_THROW(adj[std::int64_t(adj.size())], std::out_of_range);
    EXPECT_THROW(build_adjacency_only(grid, 2), std::invalid_argument);
    EXPECT_THROW(build_adjacency_only(face_rows({{0, -1, 2}}), 1), std::invalid_argument);

    const FaceAdjacency changed = adj.rebuilt_with_rows({{1, {5, 0}}, {3, {}}});
    for (std::size_t f = 0; f < adj.size(); ++f) {
        const auto r = changed.row(FaceId(f));
        const std::vector<FaceId> got(r.begin(), r.end());
        if (f == 1) EXPECT_EQ(got, (std::vector<FaceId>{5, 0}));
        else if (f == 3) EXPECT_TRUE(got.empty());
        else EXPECT_EQ(got, std::vector<FaceId>(adj.row(FaceId(f)).begin(), adj.row(FaceId(f)).end()));
    }
    EXPECT_THROW(adj.rebuilt_with_rows({{0, {99}}}), std::out_of_range);
    EXPECT_THROW(FaceAdjacency({0, 2}, {0}), std::invalid_argument);
}

TEST(SmartSelectMeshCore, InnerShellIsEnclosedAndABodyBesideIsNot) {
    // An outer cube of side 6, an inner cube of side 2 in its middle, a third cube beside.
    geom::IndexedMesh outer = test::subdivided_cube(3, 2.0), inner = test::subdivided_cube(2, 1.0),
                      beside = test::subdivided_cube(1, 1.0);
    inner.V.rowwise() += Eigen::RowVector3d(2, 2, 2);
    beside.V.rowwise() += Eigen::RowVector3d(10, 0, 0);
    PointArray P(outer.V.rows() + inner.V.rows() + beside.V.rows(), 3);
    P << outer.V, inner.V, beside.V;
    FaceArray F(outer.F.rows() + inner.F.rows() + beside.F.rows(), 3);
    F << outer.F, (inner.F.array() + int(outer.V.rows())).matrix(),
        (beside.F.array() + int(outer.V.rows() + inner.V.rows())).matrix();
    Mask changed(std::size_t(F.rows()), 0);
    for (Eigen::Index f = outer.F.rows(); f < F.rows(); ++f) changed[std::size_t(f)] = 1;
    const Mask enclosed = _enclosed_separate_faces(P, F, changed);
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        const bool in_inner = f >= outer.F.rows() && f < outer.F.rows() + inner.F.rows();
        EXPECT_EQ(enclosed[std::size_t(f)] != 0, in_inner) << f;
    }
    // Nothing changed, nothing examined.
    EXPECT_EQ(std::count(enclosed.begin(), enclosed.end(), 1), inner.F.rows());
    const Mask none = _enclosed_separate_faces(P, F, Mask(std::size_t(F.rows()), 0));
    EXPECT_EQ(std::count(none.begin(), none.end(), 1), 0);

    // The parity test, with queries on a vertex's line and an edge's line of the cube.
    PointArray q(4, 3);
    q << 3, 3, 3, 3, 2, 2, 7, 3, 3, -1, 2, 2;
    const Mask inside = _points_inside_surface(outer.V, outer.F, q);
    EXPECT_EQ(inside, (Mask{1, 1, 0, 0}));
}

TEST(SmartSelectMeshCore, VertexNormalsAndConsistentWinding) {
    geom::IndexedMesh cube = test::subdivided_cube(2);
    cube.V.conservativeResize(cube.V.rows() + 1, 3);
    cube.V.row(cube.V.rows() - 1) << 50, 50, 50;  // used by no face
    // Turn the whole cube inside out and reverse one face on top: both come back outward.
    FaceArray F = cube.F;
    for (Eigen::Index f = 0; f < F.rows(); ++f) std::swap(F(f, 0), F(f, 2));
    std::swap(F(5, 0), F(5, 2));
    const NormalsAndCentroids nc = ensure_consistent_cell_normals(cube.V, F);
    EXPECT_EQ(F, cube.F);
    const Eigen::Vector3d centre(1, 1, 1);
    for (Eigen::Index f = 0; f < F.rows(); ++f) EXPECT_GT(nc.normals.row(f).dot(nc.centroids.row(f) - centre.transpose()), 0);
    const PointArray vn = compute_vertex_normals(nc.normals, F, cube.V.rows());
    EXPECT_EQ(vn.row(vn.rows() - 1).norm(), 0.0);
    EXPECT_NEAR(vn.row(0).norm(), 1.0, 1e-12);
    EXPECT_THROW(compute_vertex_normals(nc.normals, F, 3), std::invalid_argument);
    EXPECT_NEAR(estimate_float_eps(cube.V.topRows(cube.V.rows() - 1), 0.5), std::sqrt(12.0) / 2, 1e-12);
}

TEST(SmartSelectMeshCore, PairingFindsEveryNonManifoldGroup) {
    const FaceArray F = face_rows({{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {2, 1, 5}});
    const EdgePartners p = pair_face_edges(F, true, true);
    ASSERT_EQ(p.many_begin.size(), 2u);
    EXPECT_EQ(std::vector<std::int32_t>(p.many.begin(), p.many.end()), (std::vector<std::int32_t>{0, 3, 6}));
    EXPECT_EQ(p.partner[1], 9);  // 1 -> 2 of face 0 meets 2 -> 1 of face 3
}

// Vertex normals are summed on every core in face order: the same bits as one thread's sums,
// whether the faces use their points in order of first use or not.
TEST(SmartSelectMeshCore, VertexNormalsMatchOneThreadsSums) {
    const geom::IndexedMesh grid = test::grid_surface(300, 300, 1.0, [](double x, double y) { return std::sin(x / 7) * std::cos(y / 5); });
    FaceArray F = grid.F;  // 180,000 faces in first-use order
    for (int round = 0; round < 2; ++round) {
        PointArray normals;
        face_normals_and_centroids(grid.V, F, &normals, nullptr);
        PointArray expected = PointArray::Zero(grid.V.rows(), 3);
        for (Eigen::Index f = 0; f < F.rows(); ++f)
            for (int k = 0; k < 3; ++k) expected.row(F(f, k)) += normals.row(f);
        for (Eigen::Index v = 0; v < expected.rows(); ++v)
            if (expected.row(v).norm() > 0) expected.row(v) /= expected.row(v).norm();
        EXPECT_TRUE(compute_vertex_normals(normals, F, grid.V.rows()) == expected) << "round " << round;
        // Then the faces shuffled: points no longer met in order.
        std::vector<Eigen::Index> order(std::size_t(F.rows()));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
        FaceArray shuffled(F.rows(), 3);
        for (std::size_t i = 0; i < order.size(); ++i) shuffled.row(Eigen::Index(i)) = F.row(order[i]);
        F = shuffled;
    }
}
