/*
 * Feeds planar outlines and switch strings to triangulate and judges the meshes by geometry rather
 * than by stored results: input points kept in front, counter-clockwise triangles, areas that add
 * up to the outline's. An input is a set of points, segments that index them and one seed point
 * per hole, which the helpers build. Bad input, runaway refinement and a failed allocation must
 * surface as TriangulateError, whereas hitting the Steiner limit still returns a mesh, with a flag
 * set. The last tests cover the process around the calls: several threads at once, and a forked
 * child under a memory limit.
 */
#include "geom/triangle_wrapper.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace morcela::geom;

// Triangle's random seed (its library global).
extern "C" unsigned long randomseed;

namespace {

Eigen::MatrixX2d pts(std::initializer_list<std::pair<double, double>> rows) {
    Eigen::MatrixX2d P(static_cast<Eigen::Index>(rows.size()), 2);
    Eigen::Index i = 0;
    for (const auto& [x, y] : rows) P.row(i++) << x, y;
    return P;
}

Eigen::MatrixX2i segs(std::initializer_list<std::pair<int, int>> rows) {
    Eigen::MatrixX2i S(static_cast<Eigen::Index>(rows.size()), 2);
    Eigen::Index i = 0;
    for (const auto& [a, b] : rows) S.row(i++) << a, b;
    return S;
}

// Closed chains of segments over consecutive points, one per ring size.
Eigen::MatrixX2i ring_segments(std::initializer_list<int> ring_sizes) {
    std::vector<std::pair<int, int>> rows;
    int start = 0;
    for (int n : ring_sizes) {
        // The modulo closes each ring. Sizes {4, 4} give 0-1, 1-2, 2-3, 3-0 and then 4-5, 5-6,
        // 6-7, 7-4, so the points must be listed ring after ring without gaps.
        for (int i = 0; i < n; ++i) rows.emplace_back(start + i, start + (i + 1) % n);
        start += n;
    }
    Eigen::MatrixX2i S(static_cast<Eigen::Index>(rows.size()), 2);
    for (std::size_t k = 0; k < rows.size(); ++k) S.row(static_cast<Eigen::Index>(k)) << rows[k].first, rows[k].second;
    return S;
}

// Square [0, s]^2 with a square hole [0.4 s, 0.6 s]^2, shifted by (dx, dy).
TriangulateInput square_with_hole(double s = 10.0, double dx = 0.0, double dy = 0.0) {
    TriangulateInput in;
    in.points = pts({{0, 0},
                     {s, 0},
                     {s, s},
                     {0, s},
                     {0.4 * s, 0.4 * s},
                     {0.6 * s, 0.4 * s},
                     {0.6 * s, 0.6 * s},
                     {0.4 * s, 0.6 * s}});
    in.points.col(0).array() += dx;
    in.points.col(1).array() += dy;
    in.segments = ring_segments({4, 4});
    // The inner ring alone is just more segments; this seed point marks its inside as a hole. It
    // has to move with the points, or it would land elsewhere and empty the wrong region. The area
    // left is 0.96 s^2, since the hole takes (0.2 s)^2.
    in.holes = pts({{0.5 * s + dx, 0.5 * s + dy}});
    return in;
}

double signed_area(const TriangulateResult& r, Eigen::Index t) {
    const Eigen::Vector2d a = r.points.row(r.triangles(t, 0)), b = r.points.row(r.triangles(t, 1)),
                          c = r.points.row(r.triangles(t, 2));
    // Half the cross product of two edges, positive when the corners run counter-clockwise. In a
    // sum over a mesh, a flipped triangle therefore subtracts.
    return 0.5 * ((b - a).x() * (c - a).y() - (b - a).y() * (c - a).x());
}

double min_angle_degrees(const TriangulateResult& r, Eigen::Index t) {
    double least = 180.0;
    for (int k = 0; k < 3; ++k) {
        const Eigen::Vector2d a = r.points.row(r.triangles(t, k)), b = r.points.row(r.triangles(t, (k + 1) % 3)),
                              c = r.points.row(r.triangles(t, (k + 2) % 3));
        const double cosine = (b - a).normalized().dot((c - a).normalized());
        // Rounding can push the cosine of nearly parallel edges just past 1, where acos returns
        // NaN; the clamp prevents that.
        least = std::min(least, std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI);
    }
    return least;
}

std::set<std::pair<int, int>> undirected(const Eigen::MatrixX2i& S) {
    std::set<std::pair<int, int>> out;
    // Puts the lower index first and sorts through the set, so that segments compare equal
    // whatever their direction or order: 3-0 and 0-3 both become (0, 3).
    for (Eigen::Index k = 0; k < S.rows(); ++k) out.emplace(std::min(S(k, 0), S(k, 1)), std::max(S(k, 0), S(k, 1)));
    return out;
}

}  // namespace

TEST(TriangleWrapper, SquareWithHoleAcrossSwitches) {
    struct Case {
        const char* switches;
        double min_angle;  // checked when > 0
        double max_area;   // checked when > 0
    };
    // A bare q stands for 20 degrees, which is why "pq" is checked against that bound.
    const std::vector<Case> cases = {
        // Y keeps segments whole, so neither bound is promised next to them.
        {"p", 0, 0},         {"pY", 0, 0},    {"pq", 20, 0},    {"pq30a0.5", 30, 0.5},
        {"pq30a0.5Y", 0, 0}, {"pzQa2", 0, 2}, {"pDq25", 25, 0},
    };
    const TriangulateInput in = square_with_hole();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.switches);
        const TriangulateResult r = triangulate(in, c.switches);
        ASSERT_GT(r.triangles.rows(), 0);
        EXPECT_FALSE(r.steiner_limit_reached);
        ASSERT_GE(r.points.rows(), in.points.rows());
        // Input points must come back first, in order and bit for bit, so that a caller's indices
        // stay valid in the result. Added points follow them.
        EXPECT_EQ(r.points.topRows(in.points.rows()), in.points);
        double total = 0.0;
        for (Eigen::Index t = 0; t < r.triangles.rows(); ++t) {
            const double a = signed_area(r, t);
            EXPECT_GT(a, 0.0) << "triangle " << t << " is not counter-clockwise";
            total += a;
            const Eigen::Vector2d centroid =
                (r.points.row(r.triangles(t, 0)) + r.points.row(r.triangles(t, 1)) + r.points.row(r.triangles(t, 2))) /
                3.0;
            // The centroid is enough to place a triangle, because the hole's edges are segments
            // that no triangle may cross.
            EXPECT_FALSE(centroid.x() > 4 && centroid.x() < 6 && centroid.y() > 4 && centroid.y() < 6)
                << "triangle " << t << " lies in the hole";
            if (c.min_angle > 0) {
                EXPECT_GE(min_angle_degrees(r, t), c.min_angle - 1e-9);
            }
            if (c.max_area > 0) {
                EXPECT_LE(a, c.max_area * (1 + 1e-12));
            }
        }
        // The square's 100 less the hole's 2 by 2. With every triangle counter-clockwise, a gap or
        // an overlap would shift this sum.
        EXPECT_NEAR(total, 100.0 - 4.0, 1e-9);
        // Refinement may split a segment into several, so the count can grow but not shrink.
        EXPECT_GE(r.segments.rows(), in.segments.rows());
    }
}

TEST(TriangleWrapper, NoPointAddedOnBoundaryWithY) {
    TriangulateInput in;
    in.points = pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    in.segments = ring_segments({4});

    const TriangulateResult plain = triangulate(in, "pY");
    EXPECT_EQ(plain.points, in.points);
    EXPECT_EQ(undirected(plain.segments), undirected(in.segments));

    const TriangulateResult refined = triangulate(in, "pq30a1Y");
    EXPECT_GT(refined.points.rows(), in.points.rows());
    EXPECT_EQ(refined.points.topRows(4), in.points);
    // Compared as sets, since the order and direction of the returned segments are not part of the
    // promise. A split side would show up as two new pairs.
    EXPECT_EQ(undirected(refined.segments), undirected(in.segments));
    for (Eigen::Index i = 4; i < refined.points.rows(); ++i) {
        const double x = refined.points(i, 0), y = refined.points(i, 1);
        // The comparisons are strict because a point added on a side would have a coordinate of
        // exactly 0 or 10.
        EXPECT_TRUE(x > 0 && x < 10 && y > 0 && y < 10) << "added point " << i << " is not strictly inside";
    }

    // Without Y the same refinement splits the boundary.
    const TriangulateResult split = triangulate(in, "pq30a1");
    // Splitting a side replaces one segment by two, so a single split already raises the count
    // above 4.
    EXPECT_GT(split.segments.rows(), in.segments.rows());
}

TEST(TriangleWrapper, RefusesBadInputWithAMessage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto square = pts({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    struct Case {
        const char* what;
        TriangulateInput in;
        const char* switches;
        // A fragment of the expected text, so the rest of the wording is free to change.
        const char* message;
    };
    // The braces fill points, segments and holes in that order; whatever is left out stays empty.
    // Several cases sit right at a limit: index 4 is the first past four points, 1e31 is just
    // beyond the allowed 1e30, and 1e-14 separates two points that differ as doubles but count as
    // too close. The point at height 5e-17 is not exactly on segment 0, yet must be refused as
    // lying on it.
    const std::vector<Case> cases = {
        {"NaN coordinate", {pts({{0, 0}, {1, nan}, {0, 1}})}, "p", "not finite"},
        {"infinite coordinate", {pts({{0, 0}, {inf, 0}, {0, 1}})}, "p", "not finite"},
        {"coordinate too large", {pts({{0, 0}, {1e31, 0}, {0, 1}})}, "p", "1e30"},
        {"two points", {pts({{0, 0}, {1, 0}})}, "p", "at least 3 points"},
        {"no points", {Eigen::MatrixX2d(0, 2)}, "", "at least 3 points"},
        {"segment end past the points", {square, segs({{0, 1}, {1, 4}})}, "p", "outside the 4 points"},
        {"negative segment end", {square, segs({{-1, 2}})}, "p", "outside the 4 points"},
        {"segment from a point to itself", {square, segs({{2, 2}})}, "p", "both ends are point 2"},
        {"segment between two points at one place",
         {pts({{0, 0}, {1, 0}, {0, 1}, {1, 0}}), segs({{1, 3}})},
         "p",
         "zero length"},
        {"repeated ring point",
         {pts({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {1, 1}}), segs({{0, 1}, {1, 4}, {4, 3}, {3, 0}})},
         "p",
         "points 2 and 4 are both at"},
        {"three points at one place", {pts({{2, 2}, {2, 2}, {2, 2}})}, "", "all points are at"},
        {"points closer than the tolerance", {pts({{0, 0}, {1, 0}, {0, 1}, {1e-14, 0}})}, "", "apart"},
        {"NaN hole", {square, ring_segments({4}), pts({{nan, 0.5}})}, "p", "hole 0"},
        {"segments without p", {square, ring_segments({4})}, "q", "'p'"},
        {"refinement with a point on a segment",
         {pts({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0}}), ring_segments({4})},
         "pq",
         "lies on segment 0"},
        {"refinement with a segment end just off a segment",
         {pts({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 5e-17}, {0.5, 0.5}}),
          segs({{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}})},
         "pq30a0.5",
         "lies on segment 0"},
        {"refine switch", {square}, "pr", "'r'"},
        {"voronoi switch", {square}, "pv", "'v'"},
        {"neighbours switch", {square}, "pn", "'n'"},
        {"jettison switch", {square}, "pj", "'j'"},
        {"area without a number", {square}, "pa", "'a' needs a number"},
        {"area in exponent form", {square}, "pa1e-3", "'e'"},
        {"zero area", {square}, "pa0", "greater than zero"},
        {"angle above 34 degrees", {square}, "pq40", "34 degrees"},
        {"malformed number", {square}, "pq1.2.3", "'q' needs a number"},
    };
    for (const auto& c : cases) {
        // Only TriangulateError is caught, so an exception of another type fails the test. A
        // missing exception is recorded without stopping, and the remaining cases still run.
        try {
            triangulate(c.in, c.switches);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const TriangulateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(TriangleWrapper, RefinementRefusesAPointOnALongDiagonal) {
    // A finely sampled ring makes the search grid fine; the diagonal crosses many of its cells.
    TriangulateInput in;
    const int ring = 400;
    // Row layout: corners 0 to 3, ring 4 to 403, the diagonal's ends 404 and 405, and the extra
    // point 406, which each case fills in below. No segment uses the extra point.
    in.points.resize(4 + ring + 3, 2);
    in.points.topRows(4) = pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    for (int i = 0; i < ring; ++i)
        in.points.row(4 + i) << 7 + std::cos(2 * M_PI * i / ring), 3 + std::sin(2 * M_PI * i / ring);
    in.points.row(4 + ring) << 1, 1;
    in.points.row(4 + ring + 1) << 9, 9;
    Eigen::MatrixX2i rings = ring_segments({4, ring});
    in.segments.resize(rings.rows() + 1, 2);
    // The diagonal from (1, 1) to (9, 9) passes about 2.83 from the ring's centre (7, 3), well
    // clear of its radius of 1.
    in.segments << rings, Eigen::RowVector2i(4 + ring, 4 + ring + 1);
    in.holes = pts({{7, 3}});

    struct Case {
        double offset;  // of the extra point from the diagonal's middle, across it
        const char* switches;
        bool refused;
    };
    // The same 3e-13 offset is refused with q but accepted with pY, because the check applies only
    // when refinement is asked for. At 1e-3 the point is far enough away to refine around.
    const std::vector<Case> cases = {
        {0.0, "pq", true}, {3e-13, "pq", true}, {3e-13, "pq30a0.5", true}, {1e-3, "pq", false}, {3e-13, "pY", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + c.switches);
        TriangulateInput with_point = in;
        // Moving by (1, -1) / sqrt(2) times the offset goes straight across the diagonal, so the
        // point ends up at exactly that distance from it, up to rounding.
        with_point.points.row(4 + ring + 2) << 5 + c.offset / std::sqrt(2.0), 5 - c.offset / std::sqrt(2.0);
        if (c.refused) {
            EXPECT_THROW(triangulate(with_point, c.switches), TriangulateError);
        } else {
            const TriangulateResult r = triangulate(with_point, c.switches);
            double total = 0.0;
            for (Eigen::Index t = 0; t < r.triangles.rows(); ++t) total += signed_area(r, t);
            // The hole is a polygon of 400 sides, not a circle; its area is about 0.00013 below
            // pi, well within the tolerance.
            EXPECT_NEAR(total, 100.0 - M_PI, 0.01);
        }
    }
}

TEST(TriangleWrapper, CollinearPointsGiveNoTriangles) {
    TriangulateInput in;
    in.points = pts({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    for (const char* sw : {"", "p", "pq"}) {
        const TriangulateResult r = triangulate(in, sw);
        // Points on one line are a valid input with an empty answer, unlike points all at one
        // place, which are refused with an error.
        EXPECT_EQ(r.triangles.rows(), 0) << sw;
        EXPECT_EQ(r.points, in.points) << sw;
    }
}

TEST(TriangleWrapper, CrossingSegmentsGetTheirIntersectionEvenWithY) {
    TriangulateInput in;
    in.points = pts({{0, 0}, {2, 0}, {2, 2}, {0, 2}});
    in.segments = segs({{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}, {1, 3}});
    const TriangulateResult r = triangulate(in, "pY");
    ASSERT_EQ(r.points.rows(), 5);
    // The diagonals cross at (1, 1), and both can be kept only if they share a point there. It is
    // appended as point 4, after the input, and the four triangles fan around it.
    EXPECT_EQ(r.points.row(4), Eigen::RowVector2d(1, 1));
    EXPECT_EQ(r.triangles.rows(), 4);
}

TEST(TriangleWrapper, RefinementStopsAtTheSteinerLimit) {
    TriangulateInput square;
    square.points = pts({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    square.segments = ring_segments({4});
    // A unit square with triangles of at most 0.001 needs at least 1000 of them, far more than ten
    // added points allow, so the limit is certain to be reached.
    const TriangulateResult capped = triangulate(square, "pa0.001S10");
    EXPECT_EQ(capped.points.rows(), 4 + 10);
    EXPECT_TRUE(capped.steiner_limit_reached);

    // Two segments meeting at a tiny angle make q30 refine without end; the default limit stops it.
    TriangulateInput sliver;
    // Segments 4-6 and 5-6 start 1e-10 apart and meet at (0.6, 0.6), at an angle of about 1.7e-10
    // radians. Added points cannot widen an angle between two input segments, so the 30 degrees
    // asked for are out of reach.
    sliver.points = pts({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.3, 0.3}, {0.3 + 1e-10, 0.3}, {0.6, 0.6}});
    sliver.segments = segs({{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 6}, {5, 6}});
    const TriangulateResult stopped = triangulate(sliver, "pq30a0.5");
    EXPECT_TRUE(stopped.steiner_limit_reached);
    EXPECT_EQ(stopped.points.rows(), sliver.points.rows() + kDefaultSteinerLimit);
    double total = 0.0;
    for (Eigen::Index t = 0; t < stopped.triangles.rows(); ++t) total += signed_area(stopped, t);
    // A refinement cut short must still leave a whole mesh: the triangles cover the unit square
    // even where their angles miss the bound.
    EXPECT_NEAR(total, 1.0, 1e-9);
}

TEST(TriangleWrapper, RefinementThatCannotPlaceItsPointsGivesUpWithAMessage) {
    // A lap face's outline: a strip with close points along one side and a slot whose end steps
    // by half a micron. With Y, refinement keeps trying circumcentres it may not insert; none
    // counts against the Steiner limit, and the queue grows by gigabytes. The call must end, with
    // an error the caller can fall back from.
    TriangulateInput strip;
    // The outline has 73 points: two on the left, 69 spaced 0.04 apart from x = 41 to 43.72, and
    // two on the right.
    std::vector<std::pair<double, double>> ring{{0, 3}, {0, 0}};
    for (int k = 0; k <= 68; ++k) ring.emplace_back(41.0 + 0.04 * k, 0.0);
    ring.insert(ring.end(), {{60, 0}, {60, 3}});
    const std::vector<std::pair<double, double>> slot{{2.4, 1}, {2.4, 2}, {57.6, 2}, {57.6, 1.0005}, {33.125, 1.0005}, {33.1, 1}};
    strip.points.resize(static_cast<Eigen::Index>(ring.size() + slot.size()), 2);
    Eigen::Index i = 0;
    for (const auto& [x, y] : ring) strip.points.row(i++) << x, y;
    for (const auto& [x, y] : slot) strip.points.row(i++) << x, y;
    strip.segments = ring_segments({static_cast<int>(ring.size()), static_cast<int>(slot.size())});
    // Inside the slot, which spans x from 2.4 to 57.6 and y from about 1 to 2.
    strip.holes = pts({{30, 1.5}});
    try {
        triangulate(strip, "pqYS400");
        ADD_FAILURE() << "refinement was expected to give up on this outline";
    } catch (const TriangulateError& e) {
        // The message is checked because other refusals throw the same type; this one has to come
        // from the refinement and not from the input checks.
        EXPECT_NE(std::string(e.what()).find("refinement ran away"), std::string::npos) << e.what();
    }
    // The outline alone triangulates, and a refinement that ends after it is unaffected.
    const TriangulateResult plain = triangulate(strip, "pY");
    double total = 0.0;
    for (Eigen::Index t = 0; t < plain.triangles.rows(); ++t) total += signed_area(plain, t);
    // The strip is 60 by 3 and the slot 55.2 by 1, except that the slot's lower edge rises by
    // 0.0005 between x = 33.1 and 33.125. That gives back a trapezoid with parallel sides 24.5 and
    // 24.475, about 0.0122, for a total near 124.8122.
    EXPECT_NEAR(total, 180.0 - 55.2 * 1.0 + 0.5 * 0.0005 * (57.6 - 33.1 + 57.6 - 33.125), 1e-9);
    // A large refinement after the failed one shows that the abort left nothing behind that stops
    // later calls. An area of 96 in pieces of at most 0.01 needs at least 9600 triangles.
    EXPECT_GT(triangulate(square_with_hole(), "pq30a0.01").points.rows(), 5000);
}

TEST(TriangleWrapper, ConcurrentCallsGiveWhatEachGivesAlone) {
    // Each input is refined alone first, then all of them again on several threads at once: the
    // results must be the same to the bit, and sound.
    constexpr int kThreads = 6, kRounds = 15;
    // Every thread and round gets its own size and place, so results mixed up between threads
    // would differ. For t = 2 and round = 5 the side is 3.5, shifted by (6, -10).
    auto input = [](int t, int round) {
        const double s = 1.0 + t + 0.1 * round;
        return square_with_hole(s, 3.0 * t, -2.0 * round);
    };
    std::vector<std::vector<TriangulateResult>> alone(kThreads);
    // The reference results are finished before the first thread starts, and the threads only read
    // them, so they need no lock.
    for (int t = 0; t < kThreads; ++t)
        for (int round = 0; round < kRounds; ++round) alone[t].push_back(triangulate(input(t, round), "pq28a0.05Y"));
    // One counter per thread, written by that thread alone and read after the join. The assertions
    // then run on the main thread.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &alone, &input] {
            for (int round = 0; round < kRounds; ++round) {
                const double s = 1.0 + t + 0.1 * round;
                // An exception that leaves a thread's function ends the whole process, so it is
                // counted as a failure instead.
                try {
                    const TriangulateResult r = triangulate(input(t, round), "pq28a0.05Y");
                    double total = 0.0;
                    for (Eigen::Index k = 0; k < r.triangles.rows(); ++k) total += signed_area(r, k);
                    const TriangulateResult& a = alone[t][std::size_t(round)];
                    // The area test stands beside the bitwise comparison because two equal results
                    // could both be wrong. Its tolerance grows with s^2, as the area does.
                    if (r.triangles.rows() == 0 || std::abs(total - 0.96 * s * s) > 1e-9 * s * s ||
                        r.points != a.points || r.triangles != a.triangles || r.segments != a.segments)
                        ++failures[t];
                } catch (const std::exception&) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    // Triangle's own random seed, shared by every thread, is never drawn from: each run draws
    // from its thread's own.
    TriangulateInput cloud;
    cloud.points.resize(500, 2);
    // Fractional parts of multiples of two constants scatter the points without a random
    // generator, the same on every run: i = 3 gives (85.4102, 24.2642).
    for (Eigen::Index i = 0; i < cloud.points.rows(); ++i)
        cloud.points.row(i) << std::fmod(double(i) * 0.618034, 1.0) * 100.0, std::fmod(double(i) * 0.414214, 1.0) * 100.0;
    const TriangulateResult r = triangulate(cloud, "");
    EXPECT_GT(r.triangles.rows(), 900);
    // Triangle sets this seed to 1 when it starts up and changes it with each draw. Sorting the
    // cloud's points picks random pivots, so a draw from the shared seed would show here.
    EXPECT_EQ(randomseed, 1UL);
}

TEST(TriangleWrapper, RunningOutOfMemoryInTriangleIsAnErrorNotAnExit) {
    // Triangle ends the process when an allocation fails; under a memory limit, in a child
    // process, the call must throw instead. The child says which way it ended.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address sanitizer reserves more address space than the limit";
#else
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        // The first number in statm is the process's whole address space, in pages.
        std::ifstream("/proc/self/statm") >> pages;
        // The limit is 300 MiB above what is already mapped. A fixed figure could fall below the
        // current size, and then even small allocations would fail before Triangle is reached.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (300u << 20);
        const rlimit as{limit, limit};
        // The child leaves through _exit throughout, so it neither runs the test framework's
        // shutdown nor flushes output buffers copied from the parent. Code 5 means the limit could
        // not be set.
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(5);
        TriangulateInput in;
        in.points.resize(4, 2);
        in.points << 0, 0, 100, 0, 100, 100, 0, 100;
        in.segments.resize(4, 2);
        in.segments << 0, 1, 1, 2, 2, 3, 3, 0;
        try {
            // The area of 10^4 divided by 0.0001 gives the 10^8 triangles. The high S value keeps
            // the default Steiner limit from ending the run before memory does.
            triangulate(in, "pqa0.0001S40000000");  // 10^8 triangles wanted
            _exit(3);
        } catch (const TriangulateError&) {
            _exit(0);
        } catch (...) {
            _exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this has to be settled before WEXITSTATUS is
    // read.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Triangle ended the process; 3: it did not run out; 4: another error";
#endif
}
