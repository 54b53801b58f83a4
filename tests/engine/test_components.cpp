#include "geom/components.hpp"

#include <gtest/gtest.h>

using namespace morcela::geom;

namespace {

Eigen::MatrixX3i faces(std::initializer_list<std::array<int, 3>> rows) {
    Eigen::MatrixX3i F(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& r : rows) F.row(i++) << r[0], r[1], r[2];
    return F;
}

}  // namespace

TEST(Components, EdgeAndVertexLinksTable) {
    struct Case {
        const char* what;
        Eigen::MatrixX3i F;
        int points;
        int by_edge;
        int by_vertex;
    };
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
    EXPECT_FALSE(uf.unite(1, 0));
    EXPECT_TRUE(uf.unite(1, 4));
    EXPECT_EQ(uf.find(0), uf.find(3));
    EXPECT_NE(uf.find(0), uf.find(2));
}
