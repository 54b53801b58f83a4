// The exact split of one triangle along its chunks of cut line.
#include "spline/patch_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace morcela::spline;

namespace {

// Corners 0, 1, 2 of a right triangle in z = 0; new points numbered from 10.
struct Fixture {
    std::array<Vec3, 3> corners{Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(0, 10, 0)};
    TriIds ids{0, 1, 2};
    std::map<std::int64_t, Vec3> points{{0, Vec3(0, 0, 0)}, {1, Vec3(10, 0, 0)}, {2, Vec3(0, 10, 0)}};
    std::vector<SplitItem> items;

    // An equal position gives back the id it already has, so chunks that meet at a point share one
    // id. The comparison is exact, with no tolerance. The map starts with the three corners and is
    // measured before the insertion, so the first new point gets id 13, the next 14.
    std::int64_t point(const Vec3& p) {
        for (const auto& [id, q] : points)
            if (q == p) return id;
        const std::int64_t id = 10 + std::int64_t(points.size());
        points[id] = p;
        return id;
    }
    void chunk(std::int64_t a, EndLabel la, std::int64_t b, EndLabel lb, const Vec3& arrow) {
        items.push_back({a, b, la, lb, arrow});
    }
    // The lookup uses at(), which throws for an unknown id, so a chunk's ends must come from
    // point() or be one of the corner ids.
    std::optional<SplitResult> split() {
        return split_exact(corners, ids, items, [&](std::int64_t id) { return points.at(id); });
    }
    // Signed area seen from +z: a clockwise triangle counts as negative. The sum is the covered
    // area only while the triangles all wind counter-clockwise.
    double area(const std::vector<TriIds>& list) const {
        double a = 0;
        for (const auto& t : list)
            a += 0.5 * (points.at(t[1]) - points.at(t[0])).cross(points.at(t[2]) - points.at(t[0])).z();
        return a;
    }
};

// Side i runs from corner i to the next one and f is the fraction along it: on side 1, from (10,
// 0) to (0, 10), 0.4 is the point (6, 4).
EndLabel edge(int side, double f) { return {END_EDGE, std::int8_t(side), f}; }
EndLabel corner(int c) { return {END_CORNER, std::int8_t(c), 0.0}; }
EndLabel inside() { return {END_INSIDE, 0, 0.0}; }

bool uses(const std::vector<TriIds>& list, std::int64_t id) {
    for (const auto& t : list)
        if (std::find(t.begin(), t.end(), id) != t.end()) return true;
    return false;
}

}  // namespace

TEST(SplinePatchSplit, ChunkFromSideZeroToSideOne) {
    Fixture f;
    const auto a = f.point(Vec3(6, 0, 0)), b = f.point(Vec3(6, 4, 0));  // sides 0 and 1
    f.chunk(a, edge(0, 0.6), b, edge(1, 0.4), Vec3(1, 0, 0));          // plus side towards corner 1
    const auto r = f.split();
    ASSERT_TRUE(r);
    // The corner-1 triangle lies on the arrow's side, the quadrilateral with corners 2 and 0 behind.
    EXPECT_NEAR(f.area(r->exterior), 0.5 * 4 * 4, 1e-12);
    EXPECT_NEAR(f.area(r->material), 50.0 - 8.0, 1e-12);
    EXPECT_TRUE(uses(r->exterior, 1));
    EXPECT_FALSE(uses(r->exterior, 0));
    EXPECT_TRUE(uses(r->material, 0) && uses(r->material, 2));
    // Each triangle is measured alone, since a flipped one could hide in the sum of the list.
    for (const auto& t : r->material) EXPECT_GT(f.area({t}), 0.0);  // counter-clockwise as the parent
    // A chunk repeating the same edge changes nothing.
    f.chunk(b, edge(1, 0.4), a, edge(0, 0.6), Vec3(-1, 0, 0));
    const auto again = f.split();
    EXPECT_NEAR(f.area(again->exterior), 8.0, 1e-12);
}

TEST(SplinePatchSplit, ChunkThroughACornerGivesTwoTriangles) {
    Fixture f;
    const auto b = f.point(Vec3(5, 5, 0));  // middle of side 1
    f.chunk(0, corner(0), b, edge(1, 0.5), Vec3(1, -1, 0));
    const auto r = f.split();
    ASSERT_TRUE(r);
    // One triangle on each side of the cut: no zero-area sliver is left at corner 0, where the
    // chunk starts.
    ASSERT_EQ(r->material.size() + r->exterior.size(), 2u);
    EXPECT_NEAR(f.area(r->exterior), 25.0, 1e-12);
    EXPECT_TRUE(uses(r->exterior, 1));
}

TEST(SplinePatchSplit, IslandGivesARegionWithAHoleAndTheIslandOpposite) {
    Fixture f;
    const auto p = f.point(Vec3(2, 2, 0)), q = f.point(Vec3(4, 2, 0)), s = f.point(Vec3(2, 4, 0));
    // Arrows point out of the island: the island is material, the rest exterior.
    f.chunk(p, inside(), q, inside(), Vec3(0, -1, 0));
    f.chunk(q, inside(), s, inside(), Vec3(1, 1, 0));
    f.chunk(s, inside(), p, inside(), Vec3(-1, 0, 0));
    const auto r = f.split();
    ASSERT_TRUE(r);
    EXPECT_NEAR(f.area(r->material), 2.0, 1e-12);
    // 50 less the island's 2. Had the hole been filled over, this would read 50.
    EXPECT_NEAR(f.area(r->exterior), 48.0, 1e-12);
}

TEST(SplinePatchSplit, ChordsSharingBothEndsGoWhereTheirInnerPointLies) {
    Fixture f;
    const auto a = f.point(Vec3(4, 0, 0)), b = f.point(Vec3(0, 4, 0));
    const auto m1 = f.point(Vec3(1, 1, 0)), m2 = f.point(Vec3(3, 3, 0));
    // Both paths run from a to b, so their ends cannot tell them apart. The straight line between
    // those ends is x + y = 4: m1 has sum 2 and lies towards corner 0, m2 has sum 6 and lies
    // beyond.
    f.chunk(a, edge(0, 0.4), m1, inside(), Vec3(-1, -1, 0));
    f.chunk(m1, inside(), b, edge(2, 0.6), Vec3(-1, -1, 0));
    f.chunk(a, edge(0, 0.4), m2, inside(), Vec3(1, 1, 0));
    f.chunk(m2, inside(), b, edge(2, 0.6), Vec3(1, 1, 0));
    const auto r = f.split();
    ASSERT_TRUE(r);
    EXPECT_NEAR(f.area(r->material) + f.area(r->exterior), 50.0, 1e-12);
    // Three regions: the corner-0 triangle, the lens between the chords, the rest.
    EXPECT_NEAR(f.area(r->material), 8.0, 1e-12);
    EXPECT_TRUE(uses(r->material, m1) && uses(r->material, m2));
}

TEST(SplinePatchSplit, NothingWithoutARegion) {
    Fixture dangling;
    const auto a = dangling.point(Vec3(5, 0, 0)), b = dangling.point(Vec3(5, 2, 0));
    // The chunk enters from side 0 and stops inside, so it separates nothing and the result is
    // empty.
    dangling.chunk(a, edge(0, 0.5), b, inside(), Vec3(1, 0, 0));
    EXPECT_FALSE(dangling.split());
    Fixture flat;
    // Collinear corners enclose no area, so there is no split even though both ends of the chunk
    // lie properly on sides.
    flat.corners = {Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(20, 0, 0)};
    const auto c = flat.point(Vec3(5, 0, 0)), d = flat.point(Vec3(15, 0, 0));
    flat.chunk(c, edge(0, 0.5), d, edge(1, 0.5), Vec3(0, 1, 0));
    EXPECT_FALSE(flat.split());
}

TEST(SplinePatchSplit, RingHelpers) {
    const std::vector<Eigen::Vector2d> square{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    EXPECT_DOUBLE_EQ(signed_area_2d(square), 4.0);
    EXPECT_TRUE(point_in_ring({1, 1}, square));
    EXPECT_FALSE(point_in_ring({3, 1}, square));
    // A convex quadrilateral is split along its Delaunay diagonal.
    const std::vector<Eigen::Vector2d> kite{{0, 0}, {10, -1}, {20, 0}, {10, 1}};
    // The circle through points 0, 1 and 2 has its centre at (10, 49.5) and radius 50.5. Point 3
    // is 48.5 from that centre, hence inside, which rules out the long diagonal 0-2.
    const auto tris = *triangulate_polygon(kite, {}, "test");
    ASSERT_EQ(tris.size(), 2u);
    std::set<int> shared;
    // The vertices found in both triangles are the ends of the diagonal they share.
    for (int v : tris[0])
        if (std::count(tris[1].begin(), tris[1].end(), v)) shared.insert(v);
    EXPECT_EQ(shared, (std::set<int>{1, 3}));
}
