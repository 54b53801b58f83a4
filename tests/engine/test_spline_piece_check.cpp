// The judge of a spline cut's pieces: sound pieces pass, each fault is named by its piece, a
// body that is not closed leaves the pieces unchecked, and the pieces come as the file holds them.
#include "spline/piece_check.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"

#include "mesh_fixtures.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::spline;

namespace {

geom::IndexedMesh slab(double z0, double z1) { return test::extrude(test::rect_ring(0, 0, 20, 10), {}, {z0, z1}); }

geom::IndexedMesh without_first(geom::IndexedMesh m) {
    m.F = m.F.bottomRows(m.F.rows() - 1).eval();
    return m;
}

}  // namespace

TEST(SplinePieceCheck, EachFaultIsNamedByItsPiece) {
    const cut_by_plane::CheckedBody body = cut_by_plane::checked_body(geom::to_polydata(slab(0, 10)));
    ASSERT_TRUE(body.unchecked.empty());
    std::vector<geom::IndexedMesh> sound{slab(0, 4), slab(4, 10)};
    EXPECT_TRUE(check_spline_pieces(body, sound).sound());

    std::vector<geom::IndexedMesh> open{slab(0, 4), without_first(slab(4, 10))};
    const PiecesVerdict v = check_spline_pieces(body, open);
    ASSERT_EQ(v.pieces.size(), 2u);
    EXPECT_TRUE(v.pieces[0].empty());
    EXPECT_NE(v.pieces[1].find("open edge"), std::string::npos) << v.pieces[1];

    // Closed pieces holding more than the body: the cut as a whole is named.
    std::vector<geom::IndexedMesh> more{slab(0, 5), slab(4, 10)};
    const PiecesVerdict w = check_spline_pieces(body, more);
    EXPECT_FALSE(w.sound());
    ASSERT_EQ(w.cut.size(), 1u);
    EXPECT_NE(w.cut[0].find("the pieces hold 2200 mm³ of material where the body has 2000 mm³"), std::string::npos)
        << w.cut[0];
    // A slit takes material away on purpose: not counted.
    std::vector<geom::IndexedMesh> slit{slab(0, 3.9), slab(4.1, 10)};
    EXPECT_TRUE(check_spline_pieces(body, slit, true).sound());
}

TEST(SplinePieceCheck, ABodyThatIsNotClosedLeavesThePiecesUnchecked) {
    const cut_by_plane::CheckedBody body = cut_by_plane::checked_body(geom::to_polydata(without_first(slab(0, 10))));
    std::vector<geom::IndexedMesh> open{without_first(slab(0, 4)), slab(4, 10)};
    const PiecesVerdict v = check_spline_pieces(body, open);
    EXPECT_TRUE(v.sound());
    EXPECT_EQ(v.unchecked, "the body is not closed (3 open edges)");
}

TEST(SplinePieceCheck, PiecesComeAsTheFileHoldsThem) {
    // A point a tenth of a float step from its neighbour on the slab's top edge: once written they
    // are one, and the triangle between them goes.
    geom::IndexedMesh top = slab(4, 10);
    const Eigen::Index n = top.V.rows();
    top.V.conservativeResize(n + 1, 3);
    top.V.row(n) << 20.0 - 1e-7, 0.0, 10.0;
    // Split every face holding the edge (20, 0, 10) - (0, 0, 10) at the new point.
    std::vector<Eigen::RowVector3i> faces;
    const auto at = [&](double x, double y, double z) {
        for (Eigen::Index i = 0; i < n; ++i)
            if (top.V(i, 0) == x && top.V(i, 1) == y && top.V(i, 2) == z) return int(i);
        return -1;
    };
    const int a = at(20, 0, 10), b = at(0, 0, 10);
    ASSERT_TRUE(a >= 0 && b >= 0);
    for (Eigen::Index f = 0; f < top.F.rows(); ++f) {
        Eigen::RowVector3i t = top.F.row(f);
        int k = -1;
        for (int j = 0; j < 3; ++j)
            if ((t[j] == a && t[(j + 1) % 3] == b) || (t[j] == b && t[(j + 1) % 3] == a)) k = j;
        if (k < 0) {
            faces.push_back(t);
            continue;
        }
        Eigen::RowVector3i first = t, second = t;
        first[(k + 1) % 3] = int(n);
        second[k] = int(n);
        faces.push_back(first);
        faces.push_back(second);
    }
    top.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f) top.F.row(Eigen::Index(f)) = faces[f];
    ASSERT_TRUE(geom::edge_report(top).closed_manifold());
    const Eigen::Index before = top.F.rows();
    const cut_by_plane::CheckedBody body = cut_by_plane::checked_body(geom::to_polydata(slab(0, 10)));
    std::vector<geom::IndexedMesh> pieces{slab(0, 4), top};
    EXPECT_TRUE(check_spline_pieces(body, pieces).sound());
    EXPECT_EQ(pieces[1].F.rows(), before - 2);
    EXPECT_TRUE(geom::edge_report(pieces[1]).closed_manifold());
}

