// The crossing and overlap tests of face pairs, the broad phase and the cap of the search.

#include "analyse/analysis_result.hpp"
#include "analyse/self_intersection.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

using namespace morcela;
using namespace morcela::analyse;

namespace {

// Nine coordinates, read as three corners of x, y, z.
Triangle tri(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return {Eigen::Vector3d(a, b, c), Eigen::Vector3d(d, e, f), Eigen::Vector3d(g, h, i)};
}

// Every triangle gets three vertices of its own, the second one 3, 4 and 5, so faces that touch
// share coordinates but never vertex indices.
geom::IndexedMesh soup(const std::vector<Triangle>& tris) {
    geom::IndexedMesh mesh;
    mesh.V.resize(Eigen::Index(3 * tris.size()), 3);
    mesh.F.resize(Eigen::Index(tris.size()), 3);
    for (std::size_t t = 0; t < tris.size(); ++t) {
        for (int c = 0; c < 3; ++c) mesh.V.row(Eigen::Index(3 * t) + c) = tris[t][std::size_t(c)].transpose();
        mesh.F.row(Eigen::Index(t)) << int(3 * t), int(3 * t + 1), int(3 * t + 2);
    }
    return mesh;
}

Triangle moved(Triangle t, const Eigen::Vector3d& by) {
    for (auto& p : t) p += by;
    return t;
}

// n X pairs 100 mm apart along x.
std::vector<Triangle> x_pairs(int n) {
    // Each pair is only 10 mm wide, so it cannot meet the next one: n pairs give exactly n
    // crossings among 2n faces, with faces 2i and 2i + 1 crossing each other.
    std::vector<Triangle> out;
    for (int i = 0; i < n; ++i) {
        const Eigen::Vector3d at(100.0 * i, 0, 0);
        out.push_back(moved(tri(0, 0, 0, 10, 0, 0, 5, 0, 10), at));
        out.push_back(moved(tri(5, -5, 5, 5, 5, 5, 5, 0, -5), at));
    }
    return out;
}

}  // namespace

TEST(Crossing, XPairHasTwoHitsAlongTheCommonLine) {
    // On the common line the first face covers z from 0 to 10 and the second from -5 to 5, so they
    // share 0 to 5. Each end is a hit of one face's edge through the other face.
    const auto c = triangle_crossing(tri(0, 0, 0, 10, 0, 0, 5, 0, 10), tri(5, -5, 5, 5, 5, 5, 5, 0, -5));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hits, 2);
    // Both ends on the line x = 5, y = 0 common to both planes.
    for (const auto& p : {c->start, c->end}) {
        EXPECT_NEAR(p.x(), 5.0, 1e-12);
        EXPECT_NEAR(p.y(), 0.0, 1e-12);
    }
    EXPECT_GT((c->end - c->start).norm(), 1.0);
}

TEST(Crossing, SmallTrianglePiercingALargeOneIsFound) {
    const auto large = tri(-100, -100, 0, 100, -100, 0, 0, 100, 0);
    // Both hits come from the small face: its edges from the corner at z = -1 pass z = 0 at (0.5,
    // 0, 0) and (0, 0.5, 0). No edge of the large face comes near.
    const auto small = tri(0, 0, -1, 1, 0, 1, 0, 1, 1);
    const auto c = triangle_crossing(large, small);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hits, 2);
    EXPECT_NEAR(c->start.z(), 0.0, 1e-12);
    // The same with a triangle of a micrometre: the parallel test follows the faces' own size.
    const auto tiny = tri(0, 0, -1e-3, 1e-3, 0, 1e-3, 0, 1e-3, 1e-3);
    // Both argument orders are tried, since the piercing edges belong to the second face in one
    // and to the first in the other.
    EXPECT_TRUE(triangle_crossing(large, tiny));
    EXPECT_TRUE(triangle_crossing(tiny, large));
}

TEST(Crossing, NeighboursAndContactsAreNoCrossing) {
    // Sharing an edge (folded or flat), sharing a corner, a segment ending on the other face.
    EXPECT_FALSE(triangle_crossing(tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(10, 0, 0, 0, 0, 0, 5, -10, 3)));
    // These two lie in one plane and even cover a common area of 25 mm2; that is a matter for
    // triangle_overlap, not a crossing.
    EXPECT_FALSE(triangle_crossing(tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(10, 0, 0, 0, 0, 0, 10, 10, 0)));
    EXPECT_FALSE(triangle_crossing(tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(0, 0, 0, -10, 0, 5, 0, -10, 5)));
    // Only the corner (2, 2, 0) touches the first face; the other two stand at z = 5, so nothing
    // passes through.
    EXPECT_FALSE(triangle_crossing(tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(2, 2, 0, 3, 2, 5, 2, 3, 5)));
}

TEST(Crossing, SingleHitKeepsAPoint) {
    // The edge y = 0 of the first face runs through the second, whose corner rests on the first.
    const auto c = triangle_crossing(tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(5, -1, -1, 5, -1, 1, 5, 1, 0));
    ASSERT_TRUE(c);
    // The edge y = 0 meets the second face at (5, 0, 0), the one hit. The second face's edge at y
    // = -1 passes z = 0 outside the first face, and its corner (5, 1, 0) only rests on it, which
    // does not count.
    EXPECT_EQ(c->hits, 1);
    EXPECT_EQ(c->start, c->end);
}

TEST(Overlap, CommonAreaAboveTheMinimum) {
    struct Case {
        const char* name;
        Triangle a, b;
        std::optional<double> area;
    };
    // Legs of right triangles with a chosen area: s * s / 2 = 1 and t * t / 2 = 0.01.
    const double s = std::sqrt(2.0), t = std::sqrt(2 * 0.01);
    const std::vector<Case> cases = {
        {"opposite normals, 1 mm2", tri(0, 0, 0, s, 0, 0, 0, s, 0), tri(0, 0, 0, 0, s, 0, s, 0, 0), 1.0},
        {"same normals, 1 mm2 corner of a larger face", tri(0, 0, 0, s, 0, 0, 0, s, 0), tri(0, 0, 0, 10, 0, 0, 0, 10, 0), 1.0},
        {"exactly 0.01 mm2", tri(0, 0, 0, t, 0, 0, 0, t, 0), tri(0, 0, 0, 0, t, 0, t, 0, 0), std::nullopt},
        {"sharing an edge only", tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(10, 0, 0, 10, 10, 0, 0, 10, 0), std::nullopt},
        {"parallel 0.05 mm apart", tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(0, 0, 0.05, 10, 0, 0.05, 0, 10, 0.05), 50.0},
        {"parallel 0.5 mm apart", tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(0, 0, 0.5, 10, 0, 0.5, 0, 10, 0.5), std::nullopt},
        {"tilted 10 degrees", tri(0, 0, 0, 10, 0, 0, 0, 10, 0), tri(0, 0, 0, 10, 0, 0, 0, 10, 1.76), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = triangle_overlap(c.a, c.b);
        // Fatal on a mismatch, so that *c.area below is read only when the row has one.
        ASSERT_EQ(o.has_value(), c.area.has_value());
        if (!o) continue;
        EXPECT_NEAR(o->area, *c.area, 1e-9);
    }
    // The common area of the first row is the whole right triangle with legs s, whose centroid
    // lies at s / 3 along both axes.
    const auto o = triangle_overlap(cases[0].a, cases[0].b);
    EXPECT_NEAR(o->center.x(), s / 3, 1e-9);
    EXPECT_NEAR(o->center.y(), s / 3, 1e-9);
}

TEST(SelfIntersectionSearch, ParallelFacesAreFoundWhateverTheirOrientation) {
    // 0.05 mm apart: perpendicular to an axis their boxes do not meet until widened by the plane
    // tolerance; tilted by 45 degrees they do. Both are overlaps.
    const auto a = tri(0, 0, 0, 10, 0, 0, 0, 10, 0);
    const auto b = tri(0, 0, 0.05, 10, 0, 0.05, 0, 10, 0.05);
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitX()).toRotationMatrix();
    for (bool tilted : {false, true}) {
        SCOPED_TRACE(tilted ? "tilted" : "axis-aligned");
        auto mesh = soup({a, b});
        // Vertices are rows, so the rotation is applied from the right with its transpose.
        if (tilted) mesh.V = (mesh.V * tilt.transpose()).eval();
        AnalysisResult result;
        ASSERT_TRUE(search_self_intersections(mesh, {}, result, {}, {}));
        // Pairs and faces are counted separately: one pair makes two overlapping faces.
        EXPECT_EQ(result.overlap_pair_count, 1);
        EXPECT_EQ(result.overlap_count, 2);
        EXPECT_EQ(result.self_intersection_count, 0);
    }
}

TEST(SelfIntersectionSearch, ShortCrossingsAreIgnoredAndSingleHitsKept) {
    const auto base = tri(0, 0, 0, 10, 0, 0, 0, 10, 0);
    // Meets the first face along 0.0005 mm of the line y = 5 at its long edge.
    const auto short_cross = tri(4.9995, 5, -1, 4.9995, 5, 1, 5.5, 5, 0);
    AnalysisResult result;
    SearchStats stats;
    ASSERT_TRUE(search_self_intersections(soup({base, short_cross}), {}, result, {}, {}, {}, &stats));
    // The crossing is found and then dropped for its length, which the statistics record while the
    // result stays empty.
    EXPECT_EQ(stats.short_ignored, 1);
    EXPECT_EQ(result.self_intersection_pair_count, 0);
    EXPECT_FALSE(result.self_intersections);

    AnalysisResult single;
    // A single hit has length zero, yet it is kept: the minimum length applies to crossings with
    // two ends.
    ASSERT_TRUE(search_self_intersections(soup({base, tri(5, -1, -1, 5, -1, 1, 5, 1, 0)}), {}, single, {}, {}));
    ASSERT_EQ(single.self_intersection_pair_count, 1);
    // A row holds the start in its first three values and the end in its last three.
    EXPECT_EQ(single.self_intersection_segments->row(0).head<3>(), single.self_intersection_segments->row(0).tail<3>());
}

TEST(SelfIntersectionSearch, AttachedCavitySetIsSearchedApart) {
    const auto mesh = soup(x_pairs(1));
    AnalysisResult together, apart;
    ASSERT_TRUE(search_self_intersections(mesh, {}, together, {}, {}));
    // Face 1 forms a set of its own and faces are compared only within a set, so the one crossing
    // pair is never tested.
    ASSERT_TRUE(search_self_intersections(mesh, {{1}}, apart, {}, {}));
    EXPECT_EQ(together.self_intersection_pair_count, 1);
    EXPECT_EQ(apart.self_intersection_pair_count, 0);
}

// The mesh has 200 crossings among 400 faces, far above the cap of 10.
TEST(SelfIntersectionSearch, CapStopsTheSearchAndEstimates) {
    SearchOptions options;
    options.cap = 10;
    options.region_min_tris = 4;  // many regions, so the cap leaves some unsearched
    options.workers = 1;
    AnalysisResult result;
    SearchStats stats;
    ASSERT_TRUE(search_self_intersections(soup(x_pairs(200)), {}, result, {}, {}, options, &stats));
    EXPECT_EQ(result.self_intersection_cap, 10);
    EXPECT_EQ(result.self_intersection_pair_count, 10);
    EXPECT_EQ(result.self_intersection_pairs->rows(), 10);
    EXPECT_EQ(result.self_intersection_segments->rows(), 10);
    EXPECT_LT(stats.faces_searched, stats.faces);
    // The pairs share no face, so 10 crossings involve at least 20 faces.
    EXPECT_GE(result.self_intersection_count, 20);  // every crossing merged keeps its faces
    EXPECT_GT(result.self_intersection_pair_estimate, 10);
    // The estimate is extrapolated from the part searched, so it is only held to a range, up to
    // twice the true 200.
    EXPECT_LE(result.self_intersection_pair_estimate, 400);
}

// Reaching the cap does not by itself mark a result as cut short. With nothing left to search, the
// cap field stays 0 and no estimate is given.
TEST(SelfIntersectionSearch, ExactlyTheCapWithEverythingSearchedIsNoCap) {
    SearchOptions options;
    options.cap = 10;
    AnalysisResult result;
    ASSERT_TRUE(search_self_intersections(soup(x_pairs(10)), {}, result, {}, {}, options));
    EXPECT_EQ(result.self_intersection_pair_count, 10);
    EXPECT_EQ(result.self_intersection_cap, 0);
    EXPECT_EQ(result.self_intersection_pair_estimate, 0);
}

TEST(SelfIntersectionSearch, EstimateRoundsToTwoDigits) {
    // The count grows by the two ratios 40/10 and 2/0.5: 5230 * 4 * 4 = 83680, rounded to 84000.
    // In the next two lines both ratios are 1, so the counts come back unchanged.
    EXPECT_EQ(estimate_crossings(5230, 40'000'000, 10'000'000, 2'000'000, 500'000), 84000);
    EXPECT_EQ(estimate_crossings(5000, 100, 100, 10, 10), 5000);
    EXPECT_EQ(estimate_crossings(7, 1, 1, 1, 1), 7);
}

TEST(SelfIntersectionSearch, OneFaceSearchesNothingAndReportsTwenty) {
    std::vector<int> percents;
    AnalysisResult result;
    ASSERT_TRUE(search_self_intersections(soup({tri(0, 0, 0, 1, 0, 0, 0, 1, 0)}), {}, result,
                                          [&](const Progress& p) { percents.push_back(p.percent); }, {}));
    // Progress is reported even though one face forms no pair, and the result fields stay unset.
    EXPECT_EQ(percents.front(), 20);
    EXPECT_FALSE(result.self_intersection_pairs);
    EXPECT_FALSE(result.overlap_pairs);
}

TEST(SelfIntersectionSearch, InterruptionLeavesTheFieldsEmpty) {
    AnalysisResult result;
    // The mesh holds three crossings and the stop request is true from the first time it is asked,
    // so the empty fields come from the interruption and not from a lack of findings.
    EXPECT_FALSE(search_self_intersections(soup(x_pairs(3)), {}, result, {}, [] { return true; }));
    EXPECT_FALSE(result.self_intersection_pairs);
    EXPECT_EQ(result.self_intersection_count, 0);
}

TEST(SelfIntersectionSearch, RegionsPartitionTheSet) {
    std::vector<double> centers;
    // Three coordinates per face in one flat list, which makes 1000 centres.
    for (int i = 0; i < 1000; ++i) centers.insert(centers.end(), {double(i % 17), double(i % 31), double(i)});
    const auto regions = si_regions(centers, 64);
    std::vector<int> seen(1000, 0);
    for (const auto& r : regions) {
        EXPECT_LE(r.size(), 64u);
        for (auto i : r) ++seen[i];
    }
    // Exactly once means that no face is lost between regions and none is searched twice.
    for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(SelfIntersectionSearch, SizeClassesByPowersOfTwo) {
    int count = 0;
    // 1.0 and 1.5 lie in [1, 2), 2.0 and 3.9 in [2, 4) and 9.0 in [8, 16). Classes are numbered
    // without gaps, so 9.0 gets class 2 although its level is 3.
    const auto cls = si_size_classes({1.0, 1.5, 2.0, 9.0, 3.9}, &count);
    EXPECT_EQ(count, 3);  // levels 0, 1 and 3; level 2 is empty and skipped
    EXPECT_EQ(cls, (std::vector<std::uint16_t>{0, 0, 1, 2, 1}));
}
