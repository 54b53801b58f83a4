#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "geom/seam_repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace morcela::geom;

namespace {

// A unit cube, outward-facing, with each face's index as its source triangle. Extra points go
// after the eight corners; faces replace the cube's own list when given.
IndexedMesh cube(const std::vector<Eigen::RowVector3d>& extra = {}, const std::vector<Eigen::RowVector3i>& faces = {}) {
    IndexedMesh m;
    m.V.resize(8 + static_cast<Eigen::Index>(extra.size()), 3);
    m.V.topRows(8) << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1;
    for (std::size_t i = 0; i < extra.size(); ++i) m.V.row(8 + static_cast<Eigen::Index>(i)) = extra[i];
    std::vector<Eigen::RowVector3i> list = faces;
    if (list.empty())
        list = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    m.F.resize(static_cast<Eigen::Index>(list.size()), 3);
    for (std::size_t i = 0; i < list.size(); ++i) {
        m.F.row(static_cast<Eigen::Index>(i)) = list[i];
        m.src_tri.push_back(static_cast<std::int32_t>(i));
    }
    return m;
}

}  // namespace

TEST(SeamRepair, OpenEdgeSplitAtTheWallPointLyingOnIt) {
    // The front wall meets the top along 4-5 through its own point 8 (two edges 5-8, 8-4), the
    // top's triangle 4-5-6 along one edge: a T-junction, three open edges. Point 8 lies on
    // the top's edge, a hair off it, or too far off to be joined.
    const std::vector<Eigen::RowVector3i> faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 8},
                                                   {0, 8, 4}, {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6},
                                                   {1, 6, 5}};
    struct Case {
        double off;
        bool joined;
    };
    for (const Case c : {Case{0.0, true}, Case{1e-7, true}, Case{-1e-7, true}, Case{1e-3, false}}) {
        const std::string what = "off " + std::to_string(c.off);
        const auto pd = to_polydata(cube({{0.3, 0.0, 1.0 + c.off}}, faces));
        EXPECT_EQ(edge_report(from_polydata(pd)).boundary, 3u) << what;
        std::size_t inserted = 99;
        const auto repaired = split_t_junctions(pd, 1e-5, &inserted);
        ASSERT_TRUE(repaired) << what;
        const IndexedMesh out = from_polydata(repaired);
        if (!c.joined) {
            EXPECT_EQ(repaired.Get(), pd.Get()) << what;
            EXPECT_EQ(inserted, 0u) << what;
            continue;
        }
        EXPECT_EQ(inserted, 1u) << what;
        EXPECT_TRUE(edge_report(out).closed_manifold()) << what;
        EXPECT_NEAR(signed_volume(out), 1.0, 1e-6) << what;
        ASSERT_EQ(out.num_faces(), 14) << what;
        // The top's triangle became two, both still the top's.
        EXPECT_EQ(std::count(out.src_tri.begin(), out.src_tri.end(), 2), 2) << what;
    }
    // A closed mesh, or no tolerance, is left as it is.
    const auto closed = to_polydata(cube());
    EXPECT_EQ(split_t_junctions(closed, 1e-5).Get(), closed.Get());
    const auto gap = to_polydata(cube({{0.3, 0.0, 1.0}}, faces));
    EXPECT_EQ(split_t_junctions(gap, 0.0).Get(), gap.Get());
    EXPECT_FALSE(split_t_junctions(nullptr, 1e-5));
}

TEST(SeamRepair, TwoPointsOnOneEdgeAndPointsOnTwoEdges) {
    // The front wall holds two points on the top's edge 4-5, the right wall one on its edge
    // 5-6: the top's triangle 4-5-6 is split along both of its edges.
    const std::vector<Eigen::RowVector3i> faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 9},
                                                   {0, 9, 8}, {0, 8, 4}, {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3},
                                                   {1, 2, 6}, {1, 6, 10}, {1, 10, 5}};
    const auto pd = to_polydata(cube({{0.25, 0, 1}, {0.75, 0, 1}, {1, 0.5, 1}}, faces));
    std::size_t inserted = 0;
    const IndexedMesh out = from_polydata(split_t_junctions(pd, 1e-5, &inserted));
    EXPECT_EQ(inserted, 3u);
    EXPECT_TRUE(edge_report(out).closed_manifold());
    EXPECT_NEAR(signed_volume(out), 1.0, 1e-9);
}

TEST(SeamRepair, OppositeTwinsDropInPairs) {
    // The top's triangle 4-5-6 twice more, once reversed: the reversed one and one copy go.
    auto with_twins = cube();
    with_twins.F.conservativeResize(14, 3);
    with_twins.F.row(12) << 6, 5, 4;
    with_twins.F.row(13) << 5, 6, 4;
    with_twins.src_tri.push_back(12);
    with_twins.src_tri.push_back(13);
    const auto pd = to_polydata(with_twins);
    EXPECT_EQ(edge_report(from_polydata(pd)).non_manifold, 3u);
    std::size_t dropped = 0;
    const IndexedMesh out = from_polydata(drop_opposite_twins(pd, &dropped));
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(out.num_faces(), 12);
    EXPECT_TRUE(edge_report(out).closed_manifold());
    EXPECT_NEAR(signed_volume(out), 1.0, 1e-9);

    const auto closed = to_polydata(cube());
    EXPECT_EQ(drop_opposite_twins(closed).Get(), closed.Get());
}
