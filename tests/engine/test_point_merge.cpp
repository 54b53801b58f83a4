#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCellData.h>
#include <vtkDataArray.h>

#include <map>
#include <random>

using namespace morcela::geom;

TEST(PointMerge, MergesWithinToleranceAndDropsCollapsedTriangles) {
    // Two triangles sharing an edge through near-duplicate points, and a sliver whose two
    // corners merge into one.
    IndexedMesh m;
    m.V.resize(7, 3);
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0,   // triangle A
        1, 1e-9, 0, 1, 1, 0, 0, 1, 0,    // triangle B: its first point is A's second, 1e-9 away
        1, 0, 1e-9;                      // collapses onto point 1
    m.F.resize(3, 3);
    m.F << 0, 1, 2, 3, 4, 5, 0, 1, 6;
    m.src_tri = {10, 11, 12};
    m.face_rgb = {{{1, 2, 3}}, {{4, 5, 6}}, {{7, 8, 9}}};
    auto pd = to_polydata(m);

    auto merged = merge_close_points(pd, 1e-6, true);
    ASSERT_TRUE(merged);
    const IndexedMesh out = from_polydata(merged);
    EXPECT_EQ(out.V.rows(), 4);  // 0, 1, 2 and B's far corner
    ASSERT_EQ(out.F.rows(), 2);  // the sliver is gone
    EXPECT_EQ(out.src_tri, (std::vector<std::int32_t>{10, 11}));  // cell data follows its faces
    EXPECT_EQ(out.face_rgb[1], (Rgb{4, 5, 6}));
    EXPECT_EQ(out.F(1, 0), out.F(0, 1));  // B now shares A's point
    EXPECT_EQ(merged->GetPoints()->GetDataType(), pd->GetPoints()->GetDataType());

    // Without tolerance only identical points merge: nothing collapses here.
    auto exact = merge_close_points(pd, 0.0, false);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->GetNumberOfPolys(), 3);
    EXPECT_EQ(exact->GetNumberOfPoints(), 6);  // point 5 equals point 2 exactly

    EXPECT_FALSE(merge_close_points(nullptr, 1e-6, true));
}

TEST(PointMerge, LeadingPointsOnlyMergeWhenIdentical) {
    // Points 0-2 belong to the piece, 1e-4 apart; point 3 is added, 1e-5 from point 2, and
    // point 4 lies on point 0.
    const std::vector<double> xyz = {0, 0, 0, 1e-4, 0, 0, 2e-4, 0, 0, 2e-4, 1e-5, 0, 0, 0, 0};
    const std::vector<char> used(5, 1);
    EXPECT_EQ(merge_points(xyz, used, 1e-3), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
    MergeRules rules;
    rules.fixed_prefix = 3;
    EXPECT_EQ(merge_points(xyz, used, 1e-3, rules), (std::vector<std::int64_t>{0, 1, 2, 2, 0}));
    // An added point not allowed to join the leading points within the tolerance keeps apart
    // from them, but still joins an identical one.
    const std::vector<char> joins = {1, 1, 1, 0, 0};
    rules.joins_leading = &joins;
    EXPECT_EQ(merge_points(xyz, used, 1e-3, rules), (std::vector<std::int64_t>{0, 1, 2, 3, 0}));
    // Two added points near each other: open-edge points (flag 1) join, an inner point (flag 0)
    // joins neither its neighbour nor is joined, unless identical.
    const std::vector<double> added = {0, 0, 0, 5, 0, 0, 5, 1e-5, 0, 5, 2e-5, 0, 5, 2e-5, 0};
    rules.fixed_prefix = 1;
    const std::vector<char> open = {1, 1, 1, 0, 0};
    rules.joins_leading = &open;
    EXPECT_EQ(merge_points(added, used, 1e-3, rules), (std::vector<std::int64_t>{0, 1, 1, 3, 3}));
    // Only the points of a region merge: here those with x >= 1e-4, so points 0 and 4 stay
    // apart even though they are identical, and 3 joins 1, the first of the region.
    MergeRules region;
    region.region = [](const double* p, double) { return p[0] >= 1e-4; };
    EXPECT_EQ(merge_points(xyz, used, 1e-3, region), (std::vector<std::int64_t>{0, 1, 1, 1, 4}));
}

TEST(PointMerge, WeldIdenticalPointsKeepsTheOrderOfFirstUse) {
    IndexedMesh m;
    m.V.resize(8, 3);
    m.V << 1, 0, 0,   // 0
        0, 0, 0,      // 1
        0, 1, 0,      // 2
        -0.0, 0, 0,   // 3: the same point as 1
        5, 5, 5,      // 4: used by no face
        1, 0, 0,      // 5: the same point as 0
        7, 7, 7,      // 6: only in a face that collapses
        0, 0, 1;      // 7
    m.F.resize(4, 3);
    m.F << 2, 1, 0,  // first use: 2, 1, 0
        3, 5, 7,     // 3 and 5 are 1 and 0 again
        6, 1, 3,     // collapses: 1 and 3 are one point
        0, 2, 7;
    m.face_rgb = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
    m.src_tri = {10, 11, 12, 13};
    const auto w = weld_identical_points(m);
    ASSERT_EQ(w.V.rows(), 5);  // 2, 1, 0, 7, 6: the collapsed face's own point stays
    EXPECT_EQ(w.V.row(0), Eigen::RowVector3d(0, 1, 0));
    EXPECT_EQ(w.V.row(3), Eigen::RowVector3d(0, 0, 1));
    EXPECT_EQ(w.V.row(4), Eigen::RowVector3d(7, 7, 7));
    ASSERT_EQ(w.F.rows(), 3);
    EXPECT_EQ(w.F.row(1), Eigen::RowVector3i(1, 2, 3));
    EXPECT_EQ(w.face_rgb, (std::vector<Rgb>{{1, 1, 1}, {2, 2, 2}, {4, 4, 4}}));
    EXPECT_EQ(w.src_tri, (std::vector<std::int32_t>{10, 11, 13}));
    m.F(0, 0) = 8;
    EXPECT_THROW(weld_identical_points(m), std::invalid_argument);
}

// Many points on a coarse lattice (round coordinates, -0 among them, each position used by
// several ids, some never used) against the merge done the plain way: a map of positions.
TEST(PointMerge, WeldIdenticalPointsOnManyPointsMatchesAPlainMap) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(-20, 20), pick(0, 59999);
    IndexedMesh m;
    m.V.resize(60000, 3);
    for (Eigen::Index i = 0; i < m.V.rows(); ++i)
        for (int k = 0; k < 3; ++k) {
            const int c = coord(rng);
            m.V(i, k) = c == 0 && i % 2 ? -0.0 : 0.5 * c;
        }
    m.F.resize(40000, 3);
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) m.F(f, k) = pick(rng);
    m.src_tri.resize(std::size_t(m.F.rows()));
    for (std::size_t f = 0; f < m.src_tri.size(); ++f) m.src_tri[f] = std::int32_t(f);

    std::map<std::array<double, 3>, int> ids;  // -0 and 0 compare equal as keys
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<int, 3>> faces;
    std::vector<std::int32_t> src;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        std::array<int, 3> t{};
        for (int k = 0; k < 3; ++k) {
            const std::array<double, 3> p{m.V(m.F(f, k), 0), m.V(m.F(f, k), 1), m.V(m.F(f, k), 2)};
            const auto [it, fresh] = ids.emplace(p, int(points.size()));
            if (fresh) points.push_back(p);
            t[std::size_t(k)] = it->second;
        }
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) {
            faces.push_back(t);
            src.push_back(std::int32_t(f));
        }
    }
    ASSERT_LT(points.size(), 60000u);  // positions repeat
    ASSERT_LT(faces.size(), 40000u);   // and some faces collapse

    const IndexedMesh w = weld_identical_points(m);
    ASSERT_EQ(w.V.rows(), Eigen::Index(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            // The first use's own coordinates, the sign of a zero included.
            ASSERT_EQ(std::signbit(w.V(Eigen::Index(i), k)), std::signbit(points[i][std::size_t(k)])) << i;
            ASSERT_EQ(w.V(Eigen::Index(i), k), points[i][std::size_t(k)]) << i;
        }
    ASSERT_EQ(w.F.rows(), Eigen::Index(faces.size()));
    for (std::size_t f = 0; f < faces.size(); ++f)
        ASSERT_EQ(w.F.row(Eigen::Index(f)), Eigen::RowVector3i(faces[f][0], faces[f][1], faces[f][2])) << f;
    EXPECT_EQ(w.src_tri, src);
}

TEST(PointMerge, DropCollapsedFacesKeepsTheOthersInOrder) {
    IndexedMesh m;
    m.V = Eigen::MatrixX3d::Zero(4, 3);
    m.F.resize(4, 3);
    m.F << 0, 1, 2,  //
        1, 1, 3,     // collapsed
        1, 2, 3,     //
        3, 0, 3;     // collapsed
    m.src_tri = {10, 11, 12, 13};
    IndexedMesh kept = m;
    drop_collapsed_faces(kept);
    ASSERT_EQ(kept.F.rows(), 2);
    EXPECT_EQ(kept.F.row(1), Eigen::RowVector3i(1, 2, 3));
    EXPECT_EQ(kept.src_tri, (std::vector<std::int32_t>{10, 12}));
    // None collapsed: nothing moves.
    kept.src_tri.clear();
    IndexedMesh same = kept;
    drop_collapsed_faces(same);
    EXPECT_EQ(same.F, kept.F);
}
