#include "extract/patch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <utility>

using namespace morcela::extract;

namespace {

Eigen::MatrixX3d circle_loop(int n, double r, const Eigen::Vector3d& tilt = Eigen::Vector3d::Zero()) {
    Eigen::MatrixX3d L(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * i / n;
        const double x = r * std::cos(a), y = r * std::sin(a);
        L.row(i) << x, y, tilt.x() * x + tilt.y() * y;
    }
    return L;
}

// Undirected edges used by exactly one face.
std::set<std::pair<int, int>> border_edges(const Eigen::MatrixX3i& F) {
    std::map<std::pair<int, int>, int> uses;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = F(f, k), b = F(f, (k + 1) % 3);
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    std::set<std::pair<int, int>> out;
    for (const auto& [e, n] : uses)
        if (n == 1) out.insert(e);
    return out;
}

std::set<std::pair<int, int>> loop_edges(int n) {
    std::set<std::pair<int, int>> out;
    for (int i = 0; i < n; ++i) out.insert({std::min(i, (i + 1) % n), std::max(i, (i + 1) % n)});
    return out;
}

// A horseshoe border (outer radius 20, inner 12, open over 90 degrees) whose arms rise towards
// their tips: far from planar, with a narrow mouth across its width.
Eigen::MatrixX3d u_loop() {
    const int k = 20;
    Eigen::MatrixX3d L(2 * k, 3);
    for (int i = 0; i < k; ++i) {
        const double a = (-135.0 + 270.0 * i / (k - 1)) * std::numbers::pi / 180.0;
        const double z = 15.0 * (1.0 - std::cos(a));
        L.row(i) << 20 * std::cos(a), 20 * std::sin(a), z;
        L.row(2 * k - 1 - i) << 12 * std::cos(a), 12 * std::sin(a), z;
    }
    return L;
}

}  // namespace

TEST(ExtractPatch, PlanarConvexLoopKeepsItsPointsAndEdges) {
    const Eigen::Vector3d tilt(0.3, -0.2, 0.0);
    const Eigen::MatrixX3d loop = circle_loop(40, 25.0, tilt);
    const PatchResult p = try_build_patch(loop);
    ASSERT_TRUE(p.ok()) << p.message;
    EXPECT_EQ(p.message.rfind("harmonic: OK (nV=", 0), 0u);
    // Bit for bit, in order.
    for (int i = 0; i < 40; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(p.vertices(i, c), loop(i, c));
    EXPECT_EQ(border_edges(p.faces), loop_edges(40));
    // Interior points lie in the loop's plane (linear positions are reproduced).
    EXPECT_GT(p.vertices.rows(), 40);
    for (Eigen::Index i = 40; i < p.vertices.rows(); ++i) {
        const double x = p.vertices(i, 0), y = p.vertices(i, 1);
        EXPECT_NEAR(p.vertices(i, 2), tilt.x() * x + tilt.y() * y, 1e-9);
        EXPECT_LT(std::hypot(x, y), 25.0);
    }
    // A loop given closed patches the same.
    Eigen::MatrixX3d closed(41, 3);
    closed.topRows(40) = loop;
    closed.row(40) = loop.row(0);
    const PatchResult q = try_build_patch(closed);
    EXPECT_EQ(q.vertices, p.vertices);
    EXPECT_EQ(q.faces, p.faces);
}

TEST(ExtractPatch, ULoopIsSplitByOneChord) {
    const Eigen::MatrixX3d loop = u_loop();
    const int n = int(loop.rows());
    const auto pair = _find_split_points(loop);
    ASSERT_TRUE(pair);
    const int gap = std::abs(pair->first - pair->second);
    EXPECT_GE(std::min(gap, n - gap), std::max(3, n / 4));

    const PatchResult p = try_build_patch(loop);
    ASSERT_TRUE(p.ok()) << p.message;
    EXPECT_EQ(p.message.rfind("split: OK", 0), 0u) << p.message;
    // Every loop point once, as a vertex of the patch.
    std::set<std::array<double, 3>> loop_pts, patch_pts;
    for (int i = 0; i < n; ++i) loop_pts.insert({loop(i, 0), loop(i, 1), loop(i, 2)});
    std::map<std::array<double, 3>, int> index_of;
    for (Eigen::Index i = 0; i < p.vertices.rows(); ++i) {
        const std::array<double, 3> key{p.vertices(i, 0), p.vertices(i, 1), p.vertices(i, 2)};
        if (loop_pts.count(key)) {
            EXPECT_TRUE(index_of.emplace(key, int(i)).second) << "loop point twice";
        }
    }
    EXPECT_EQ(index_of.size(), std::size_t(n));
    // The border is the loop; the chord is an inner edge.
    std::set<std::pair<int, int>> expected;
    for (int i = 0; i < n; ++i) {
        const int a = index_of.at({loop(i, 0), loop(i, 1), loop(i, 2)});
        const int b = index_of.at({loop((i + 1) % n, 0), loop((i + 1) % n, 1), loop((i + 1) % n, 2)});
        expected.insert({std::min(a, b), std::max(a, b)});
    }
    EXPECT_EQ(border_edges(p.faces), expected);
    const int A = index_of.at({loop(pair->first, 0), loop(pair->first, 1), loop(pair->first, 2)});
    const int B = index_of.at({loop(pair->second, 0), loop(pair->second, 1), loop(pair->second, 2)});
    int chord_uses = 0;
    for (Eigen::Index f = 0; f < p.faces.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = p.faces(f, k), b = p.faces(f, (k + 1) % 3);
            chord_uses += (a == A && b == B) || (a == B && b == A);
        }
    EXPECT_EQ(chord_uses, 2);
}

TEST(ExtractPatch, SelfCrossingProjectionIsLaidOutOnACircle) {
    // A figure eight in one plane, and one whose lobes rise apart: their projections cross
    // themselves. The patch still has the loop's points first and exactly its edges as border,
    // each inner edge between two faces, the same on every run.
    for (const double lift : {0.0, 6.0}) {
        Eigen::MatrixX3d loop(60, 3);
        for (int i = 0; i < 60; ++i) {
            const double t = 2.0 * std::numbers::pi * (i + 0.5) / 60;
            loop.row(i) << 30.0 * std::sin(t), 15.0 * std::sin(2 * t), lift * std::sin(t);
        }
        EXPECT_FALSE(_polygon_2d_is_valid(loop.leftCols(2)));
        const PatchResult a = try_build_patch(loop);
        const PatchResult b = try_build_patch(loop);
        ASSERT_TRUE(a.ok()) << a.message;
        EXPECT_EQ(a.vertices, b.vertices);
        EXPECT_EQ(a.faces, b.faces);
        EXPECT_GT(a.vertices.rows(), 60);  // points inside
        for (int i = 0; i < 60; ++i) EXPECT_EQ(a.vertices.row(i), loop.row(i));
        EXPECT_EQ(border_edges(a.faces), loop_edges(60)) << lift;
        std::map<std::pair<int, int>, int> uses;
        for (Eigen::Index f = 0; f < a.faces.rows(); ++f)
            for (int k = 0; k < 3; ++k) {
                const int u = a.faces(f, k), v = a.faces(f, (k + 1) % 3);
                ++uses[{std::min(u, v), std::max(u, v)}];
            }
        for (const auto& [e, n] : uses) EXPECT_LE(n, 2) << e.first << "-" << e.second;
        EXPECT_TRUE(a.vertices.allFinite());
    }
}

TEST(ExtractPatch, MergedProjectionKeepsEveryLoopPointOnTheBorder) {
    // Two consecutive loop points at one place, and one a hair away: the projection merges
    // them, yet the vertices are the loop's own in order and every loop edge is a border edge.
    Eigen::MatrixX3d base = circle_loop(16, 10.0);
    Eigen::MatrixX3d loop(18, 3);
    loop.topRows(5) = base.topRows(5);
    loop.row(5) = base.row(4);
    loop.middleRows(6, 8) = base.middleRows(5, 8);
    loop.row(14) = base.row(12) + Eigen::RowVector3d(1e-12, 0, 0);
    loop.bottomRows(3) = base.bottomRows(3);
    const PatchResult p = try_build_patch(loop);
    ASSERT_TRUE(p.ok()) << p.message;
    for (int i = 0; i < 18; ++i) EXPECT_EQ(p.vertices.row(i), loop.row(i));
    const auto border = border_edges(p.faces);
    for (const auto& e : loop_edges(18)) EXPECT_TRUE(border.count(e)) << e.first << "-" << e.second;
}

TEST(ExtractPatch, SmallLoopsAndFailures) {
    // A triangle: no interior point, no system to solve, the loop's own triangle.
    Eigen::MatrixX3d tri(3, 3);
    tri << 0, 0, 0, 10, 0, 0, 0, 10, 0;
    const PatchResult t = try_build_patch(tri);
    ASSERT_TRUE(t.ok()) << t.message;
    EXPECT_EQ(t.vertices.rows(), 3);
    EXPECT_EQ(t.faces.rows(), 1);

    // Non-planar loops of 4 to 6 points have no split pair: patched whole.
    for (int n : {4, 5, 6}) {
        Eigen::MatrixX3d L(n, 3);
        for (int i = 0; i < n; ++i) {
            const double a = 2.0 * std::numbers::pi * i / n;
            L.row(i) << 10 * std::cos(a), 10 * std::sin(a), (i % 2) * 8.0;
        }
        EXPECT_FALSE(_find_split_points(L)) << n;
        const PatchResult p = try_build_patch(L);
        EXPECT_TRUE(p.ok()) << n << ": " << p.message;
        EXPECT_EQ(p.message.rfind("harmonic: OK", 0), 0u) << p.message;
    }

    EXPECT_EQ(try_build_patch(tri.topRows(2)).message, "harmonic: boundary too small");
    EXPECT_EQ(try_build_patch(tri, "minarea").message, "Patch disabled");
    Eigen::MatrixX3d flat(5, 3);  // all on one line: no area
    for (int i = 0; i < 5; ++i) flat.row(i) << i, 0, 0;
    const PatchResult f = try_build_patch(flat);
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.message, "harmonic: triangulation failed");
}

namespace {

// A saddle lobe of nine points and a small bay, both through the point (10, 0, 0): the lobe
// closes there before the bay leaves it. The two visits are the loop's closest pair.
Eigen::MatrixX3d saddle_with_bay() {
    Eigen::MatrixX3d L(12, 3);
    for (int i = 0; i < 9; ++i) {
        const double a = 2.0 * std::numbers::pi * i / 9;
        L.row(i) << 10 * std::cos(a), 10 * std::sin(a), 6 * std::sin(2 * a);
    }
    L.row(9) = L.row(0);
    L.row(10) << 14, -2, 1;
    L.row(11) << 14, 2, -1;
    return L;
}

// A square ring in a tilted plane whose hole reaches the outer border at one corner: the outer
// square counter-clockwise, then the hole clockwise from the same corner.
Eigen::MatrixX3d pinched_ring() {
    const double xy[][2] = {{0, 0}, {5, 0}, {10, 0}, {10, 5}, {10, 10}, {5, 10}, {0, 10}, {0, 5},
                            {0, 0}, {2, 6}, {6, 6}, {6, 2}};
    Eigen::MatrixX3d L(12, 3);
    for (int i = 0; i < 12; ++i) L.row(i) << xy[i][0], xy[i][1], 0.2 * xy[i][0] + 0.1 * xy[i][1];
    return L;
}

// Three flat lobes through the origin; with twice_at_once, the second visit of the origin is
// two points there (a border edge of no length).
Eigen::MatrixX3d clover(bool twice_at_once = false) {
    std::vector<Eigen::RowVector3d> pts;
    for (int k = 0; k < 3; ++k) {
        pts.emplace_back(0, 0, 0);
        if (k == 1 && twice_at_once) pts.emplace_back(0, 0, 0);
        for (int s = 0; s < 3; ++s) {
            const double a = (120.0 * k + 20.0 * (s - 1)) * std::numbers::pi / 180.0;
            pts.emplace_back(10 * std::cos(a), 10 * std::sin(a), 0);
        }
    }
    Eigen::MatrixX3d L(Eigen::Index(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) L.row(Eigen::Index(i)) = pts[i];
    return L;
}

// The patch closes the loop: its first vertices are the loop's points; seen by position (faces
// crushed there left out, as the sewing does), every loop edge is used by one face and runs the
// way of the loop (or every one against it), and every other edge by two faces running it
// opposite ways.
void expect_patch_closes(const PatchResult& p, const Eigen::MatrixX3d& loop) {
    ASSERT_TRUE(p.ok()) << p.message;
    const int n = int(loop.rows());
    ASSERT_GE(p.vertices.rows(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(p.vertices.row(i), loop.row(i)) << i;
    ASSERT_GE(p.faces.minCoeff(), 0);
    ASSERT_LT(p.faces.maxCoeff(), p.vertices.rows());
    std::map<std::array<double, 3>, int> id_of;
    std::vector<int> id(std::size_t(p.vertices.rows()));
    for (Eigen::Index v = 0; v < p.vertices.rows(); ++v)
        id[std::size_t(v)] = id_of.emplace(std::array<double, 3>{p.vertices(v, 0), p.vertices(v, 1), p.vertices(v, 2)},
                                           int(id_of.size()))
                                 .first->second;
    std::map<std::pair<int, int>, int> directed;
    for (Eigen::Index f = 0; f < p.faces.rows(); ++f) {
        const int a = id[std::size_t(p.faces(f, 0))], b = id[std::size_t(p.faces(f, 1))], c = id[std::size_t(p.faces(f, 2))];
        if (a == b || b == c || c == a) continue;
        ++directed[{a, b}];
        ++directed[{b, c}];
        ++directed[{c, a}];
    }
    std::set<std::pair<int, int>> along;
    for (int i = 0; i < n; ++i)
        if (id[std::size_t(i)] != id[std::size_t((i + 1) % n)]) along.insert({id[std::size_t(i)], id[std::size_t((i + 1) % n)]});
    int with = 0, against = 0;
    for (const auto& [a, b] : along) {
        const int fw = directed.count({a, b}) ? directed.at({a, b}) : 0, bw = directed.count({b, a}) ? directed.at({b, a}) : 0;
        EXPECT_EQ(fw + bw, 1) << "loop edge " << a << "-" << b;
        with += fw;
        against += bw;
    }
    EXPECT_TRUE(with == 0 || against == 0) << with << " loop edges along the loop, " << against << " against it";
    for (const auto& [e, uses] : directed) {
        if (along.count(e) || along.count({e.second, e.first})) continue;
        EXPECT_EQ(uses, 1) << "edge " << e.first << "-" << e.second;
        EXPECT_TRUE(directed.count({e.second, e.first})) << "edge " << e.first << "-" << e.second << " on the border";
    }
}

}  // namespace

TEST(ExtractPatch, LoopTouchingItselfIsPatchedPerRun) {
    struct Case {
        const char* name;
        Eigen::MatrixX3d loop;
    };
    // A triangle and a run on one line, through one point: the border round a sliver of no area.
    Eigen::MatrixX3d sliver(6, 3);
    sliver << 0, 0, 0, 4, 0, 0, 2, 0, 0, 0, 0, 0, 0, 5, 0, -5, 0, 0;
    for (const Case& c : {Case{"saddle with a bay", saddle_with_bay()}, Case{"pinched ring", pinched_ring()},
                          Case{"clover", clover()}, Case{"clover through the origin twice at once", clover(true)},
                          Case{"sliver", sliver}}) {
        SCOPED_TRACE(c.name);
        const PatchResult p = try_build_patch(c.loop);
        EXPECT_EQ(p.message.rfind("touch: OK", 0), 0u) << p.message;
        expect_patch_closes(p, c.loop);
    }
    // Its closest pair being one point, the saddle is where the split of a warped loop used to
    // be asked to join two arcs closed on themselves.
    const auto pair = _find_split_points(saddle_with_bay());
    ASSERT_TRUE(pair);
    EXPECT_EQ(saddle_with_bay().row(pair->first), saddle_with_bay().row(pair->second));
    EXPECT_EQ(_split_and_patch(saddle_with_bay()).message, "split: the split points are at one place");
}

TEST(ExtractPatch, SplitHalvesWindTheSameWay) {
    expect_patch_closes(try_build_patch(u_loop()), u_loop());
}
