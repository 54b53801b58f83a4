/*
 * Builds GEOS polygons from Eigen rings and checks what the wrapper gives back: rings, areas,
 * validity, repairs, snapped coordinates and errors. Inputs come from the two squares below, from
 * short ring lists or from WKT, and results are read through area, is_valid and polygon_rings. A
 * GeosGeom owns its geometry, while the raw pointers passed to the operations only borrow it.
 * Context and last error belong to the calling thread, so the error tests clear and read them on
 * the thread that failed.
 */
#include "geom/geos_context.hpp"
#include "geom/geos_ops.hpp"

#include "geos_wkt.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace morcela::geom;
using morcela::test::from_wkt;
using morcela::test::to_wkt;

namespace {

Ring ring(std::initializer_list<std::pair<double, double>> rows) {
    Ring r(static_cast<Eigen::Index>(rows.size()), 2);
    Eigen::Index i = 0;
    for (const auto& [x, y] : rows) r.row(i++) << x, y;
    return r;
}

// A 10 by 10 square written counterclockwise and a 2 by 2 hole written clockwise, so the areas are
// 100 and 4. The round trip compares rows exactly, so direction and starting point matter here.
const Ring kOuter = ring({{0, 0}, {10, 0}, {10, 10}, {0, 10}});
const Ring kHole = ring({{4, 4}, {4, 6}, {6, 6}, {6, 4}});

Ring closed(const Ring& r) {
    Ring c(r.rows() + 1, 2);
    c << r, r.row(0);
    return c;
}

}  // namespace

TEST(GeosContext, PolygonWithHoleRoundTrips) {
    // Open and closed rings give the same polygon.
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed rings" : "open rings");
        const GeosGeom poly = close ? make_polygon(closed(kOuter), {closed(kHole)}) : make_polygon(kOuter, {kHole});
        EXPECT_DOUBLE_EQ(area(poly.get()), 96.0);
        EXPECT_TRUE(is_valid(poly.get()));
        const auto rings = polygon_rings(poly.get());
        ASSERT_EQ(rings.size(), 1u);
        // Both passes expect the open four-row ring, so a closing point given on input must not
        // come back.
        EXPECT_EQ(rings[0].exterior, kOuter);
        ASSERT_EQ(rings[0].holes.size(), 1u);
        EXPECT_EQ(rings[0].holes[0], kHole);
    }
}

TEST(GeosContext, PolygonRingsOfCollectionsKeepOnlyAreas) {
    const GeosGeom g = from_wkt(
        "GEOMETRYCOLLECTION(POINT(1 1), LINESTRING(0 0, 5 5), POLYGON EMPTY,"
        " MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 7 5, 7 7, 5 7, 5 5), (6 6, 6.5 6, 6.5 6.5, 6 6))))");
    const auto rings = polygon_rings(g.get());
    // The point, the line and the empty polygon add nothing; the multipolygon gives one entry per
    // member. Row counts are one below the WKT's, since the closing point is dropped: 0 0, 1 0, 1
    // 1, 0 0 reads as 3 rows.
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0].exterior.rows(), 3);
    EXPECT_TRUE(rings[0].holes.empty());
    EXPECT_EQ(rings[1].exterior.rows(), 4);
    ASSERT_EQ(rings[1].holes.size(), 1u);
    EXPECT_EQ(rings[1].holes[0].rows(), 3);
    EXPECT_TRUE(polygon_rings(from_wkt("LINESTRING(0 0, 1 1)").get()).empty());
}

TEST(GeosContext, RefusesBadRings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Ring exterior;
        std::vector<Ring> holes;
        const char* message;
    };
    // Points are counted without a closing repeat, so the three-row closed triangle counts as 2.
    // In the last case the first hole is good, and the message must name the second by its
    // zero-based index, 1.
    const std::vector<Case> cases = {
        {"two points", ring({{0, 0}, {1, 0}}), {}, "exterior ring needs at least 3 points, got 2"},
        {"closed triangle missing a point", ring({{0, 0}, {1, 0}, {0, 0}}), {}, "got 2"},
        {"no points", Ring(0, 2), {}, "got 0"},
        {"NaN", ring({{0, 0}, {1, nan}, {0, 1}}), {}, "not finite"},
        {"bad second hole", kOuter, {kHole, ring({{5, 5}, {5, 6}})}, "hole 1 needs at least 3 points"},
    };
    for (const auto& c : cases) {
        try {
            make_polygon(c.exterior, c.holes);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const GeosError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    EXPECT_THROW(area(nullptr), GeosError);
    EXPECT_THROW(polygon_rings(nullptr), GeosError);
}

TEST(GeosContext, MakeValidSplitsABowTie) {
    // The diagonals cross at (1, 1). make_polygon accepts such a ring; validity is asked for
    // separately.
    const GeosGeom bowtie = make_polygon(ring({{0, 0}, {2, 2}, {2, 0}, {0, 2}}));
    EXPECT_FALSE(is_valid(bowtie.get()));
    EXPECT_NE(invalid_reason(bowtie.get()).find("Self-intersection"), std::string::npos);
    EXPECT_EQ(invalid_reason(make_polygon(kOuter).get()), "Valid Geometry");

    const GeosGeom fixed = make_valid(bowtie.get());
    EXPECT_TRUE(is_valid(fixed.get()));
    // The crossing splits the ring into two triangles of base 2 and height 1, each of area 1.
    EXPECT_DOUBLE_EQ(area(fixed.get()), 2.0);
    const auto parts = polygon_rings(fixed.get());
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& p : parts) EXPECT_EQ(p.exterior.rows(), 3);

    // Parts that collapse to a line are dropped, not returned as lines.
    const GeosGeom spike = from_wkt("POLYGON((0 0, 4 0, 4 4, 0 4, 0 0, -3 0, 0 0))");
    const GeosGeom spike_fixed = make_valid(spike.get());
    EXPECT_DOUBLE_EQ(area(spike_fixed.get()), 16.0);
    // The spike to (-3, 0) and back has no area, so the 4 by 4 square is left. The type is checked
    // as well because a collection of square and line would also have area 16.
    EXPECT_EQ(GEOSGeomTypeId_r(geos_context(), spike_fixed.get()), GEOS_POLYGON) << to_wkt(spike_fixed.get());
}

TEST(GeosContext, FailingOperationThrowsWithTheGeosMessage) {
    GEOSContextHandle_t ctx = geos_context();
    const GeosGeom bowtie = make_polygon(ring({{0, 0}, {2, 2}, {2, 0}, {0, 2}}));
    const GeosGeom square = make_polygon(ring({{1, 0}, {3, 0}, {3, 3}, {1, 3}}));
    // Drops a message left by an earlier call on this thread, so the text checked below comes from
    // the intersection.
    take_geos_error();
    try {
        geos_checked(GEOSIntersection_r(ctx, bowtie.get(), square.get()), "cap intersection");
        FAIL() << "no exception";
    } catch (const GeosError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("cap intersection: ", 0), 0u) << what;
        EXPECT_NE(what.find("TopologyException"), std::string::npos) << what;
        EXPECT_NE(what.find("Self-intersection"), std::string::npos) << what;
    }
    EXPECT_EQ(geos_last_error(), "");  // taken by the exception

    // The repaired input goes through.
    const GeosGeom fixed = make_valid(bowtie.get());
    const GeosGeom cut = geos_checked(GEOSIntersection_r(ctx, fixed.get(), square.get()), "cap intersection");
    // Only the right triangle (1, 1), (2, 2), (2, 0) overlaps the square, which starts at x = 1;
    // the left one touches it in a point.
    EXPECT_DOUBLE_EQ(area(cut.get()), 1.0);
}

TEST(GeosContext, ContextsAndErrorsArePerThread) {
    constexpr int kThreads = 4;
    std::vector<GEOSContextHandle_t> handles(kThreads, nullptr);
    // One slot per thread: each thread writes its own index and the main thread reads after the
    // joins, so no lock is needed.
    std::vector<std::string> errors(kThreads), problems(kThreads);
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                handles[t] = geos_context();
                if (geos_context() != handles[t]) problems[t] += "handle changed; ";
                // Live contexts cannot share an address, which is what lets the count of distinct
                // handles further down prove one context per thread.
                sync.arrive_and_wait();  // every thread's context is alive now
                const std::string token = "zzz" + std::to_string(t);
                try {
                    from_wkt("POLYGON((0 0, 1 1, 2 " + token + "))");
                    problems[t] += "bad WKT parsed; ";
                } catch (const GeosError& e) {
                    errors[t] = e.what();
                }
                sync.arrive_and_wait();  // all threads failed before anyone goes on
                for (int round = 0; round < 50; ++round) {
                    const double s = 1.0 + t + round;
                    Ring outer = kOuter * s, hole = kHole * s;
                    const GeosGeom poly = make_polygon(outer, {hole});
                    // Area grows with the square of the scale: s = 2 gives 384. The tolerance
                    // grows alike, which keeps the check relative.
                    if (std::abs(area(poly.get()) - 96.0 * s * s) > 1e-9 * s * s) problems[t] += "area; ";
                    const GeosGeom copy = poly.clone();
                    if (!is_valid(copy.get())) problems[t] += "validity; ";
                }
            } catch (const std::exception& e) {
                problems[t] += e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<GEOSContextHandle_t>(handles.begin(), handles.end()).size(), static_cast<std::size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(problems[t], "") << "thread " << t;
        EXPECT_NE(errors[t].find("'zzz" + std::to_string(t) + "'"), std::string::npos) << errors[t];
        for (int other = 0; other < kThreads; ++other) {
            if (other != t) {
                EXPECT_EQ(errors[t].find("zzz" + std::to_string(other)), std::string::npos) << errors[t];
            }
        }
    }
}

TEST(GeosContext, HandlesOwnAndRelease) {
    GeosGeom a = make_polygon(kOuter);
    GEOSGeometry* raw = a.get();
    GeosGeom b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    b = make_polygon(kHole);  // frees the square
    EXPECT_DOUBLE_EQ(area(b.get()), 4.0);
    GEOSGeometry* loose = b.release();
    EXPECT_FALSE(b);
    b.reset(loose);
    EXPECT_EQ(b.get(), loose);

    const GeosGeom outer = make_polygon(kOuter, {kHole});
    // The prepared form refers to the geometry it was built from, so outer is declared first and
    // destroyed last.
    GeosPrepared prepared(outer.get());
    const GeosGeom inside = from_wkt("POINT(1 1)"), in_hole = from_wkt("POINT(5 5)"), edge = from_wkt("POINT(10 5)");
    EXPECT_TRUE(prepared.contains(inside.get()));
    EXPECT_FALSE(prepared.contains(in_hole.get()));
    // The point lies on the edge x = 10. contains needs a point of the interior, so it says no
    // where covers and intersects say yes.
    EXPECT_FALSE(prepared.contains(edge.get()));
    EXPECT_TRUE(prepared.covers(edge.get()));
    EXPECT_TRUE(prepared.intersects(edge.get()));
    GeosPrepared moved = std::move(prepared);
    EXPECT_EQ(prepared.get(), nullptr);
    EXPECT_TRUE(moved.contains(inside.get()));
    EXPECT_THROW(moved.contains(nullptr), GeosError);

    // A geometry made on a thread that has finished is freed on this one.
    GeosGeom orphan;
    std::thread([&orphan] { orphan = make_polygon(kOuter); }).join();
    EXPECT_DOUBLE_EQ(area(orphan.get()), 100.0);
    orphan.reset();
    EXPECT_FALSE(orphan);
}

TEST(GeosOps, SnapToFloatGridKeepsARegionValidWithFloatPoints) {
    // A wavy disc 1e5 mm out with points a micron apart, closer than a float step (1/128 mm).
    Ring ring(4000, 2);
    for (int i = 0; i < 4000; ++i) {
        const double a = 2 * M_PI * i / 4000, r = 5 + 0.01 * std::sin(400 * a);
        ring.row(i) << 1e5 + r * std::cos(a), 30 + r * std::sin(a);
    }
    const GeosGeom region = make_polygon(ring);
    const FloatGrid grid = float_grid_of(region.get());
    // The step comes from the largest coordinate of each axis. A float has 24 significant bits, so
    // x near 1e5, between 2^16 and 2^17, steps by 2^(16-23), and y up to 35, between 2^5 and 2^6,
    // by 2^(5-23).
    EXPECT_EQ(grid.u, std::ldexp(1.0, -7));
    EXPECT_EQ(grid.v, std::ldexp(1.0, -18));

    const GeosGeom snapped = snap_to_grid(region.get(), grid);
    ASSERT_TRUE(snapped);
    EXPECT_TRUE(is_valid(snapped.get()));
    EXPECT_NEAR(area_of(snapped.get()), area_of(region.get()), 1e-3 * area_of(region.get()));
    auto all_floats = [](const GEOSGeometry* g) {
        for (const auto& part : polygon_rings(g))
            for (Eigen::Index i = 0; i < part.exterior.rows(); ++i)
                for (int k = 0; k < 2; ++k)
                    if (static_cast<double>(static_cast<float>(part.exterior(i, k))) != part.exterior(i, k)) return false;
        return true;
    };
    EXPECT_TRUE(all_floats(snapped.get()));
    // Later operations on it are not held to its grid: an offset keeps its own fine points.
    const GeosGeom shrunk = buffer(snapped.get(), -0.3, 16);
    EXPECT_FALSE(all_floats(shrunk.get()));
    // The mean radius falls from 5 to 4.7, about 69.4 in area; the margin of 0.5 leaves room for
    // the ripples.
    EXPECT_NEAR(area_of(shrunk.get()), M_PI * 4.7 * 4.7, 0.5);

    // Null counts as an empty region here: snapping gives an empty handle and the grid has step 0,
    // whereas area and polygon_rings throw.
    EXPECT_FALSE(snap_to_grid(nullptr, grid));
    const FloatGrid none = float_grid_of(nullptr);
    EXPECT_EQ(none.u, 0.0);
}
