// The cutting curve: tangents, spans, handles, sampling and its dictionary form.
#include "spline/curve.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

using namespace morcela::spline;

namespace {

// The closed flag is set before the first point, so the appends already work on a curve in that
// mode.
SplineCurve curve_of(std::initializer_list<Vec3> pts, bool closed = false) {
    SplineCurve c(closed);
    for (const auto& p : pts) c.append_point(p);
    return c;
}

// Compares bit patterns because == would call 0.0 and -0.0 equal and a NaN unequal to itself. The
// size check comes first so that b[i] stays in range.
bool bits_equal(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int k = 0; k < 3; ++k)
            if (std::bit_cast<std::uint64_t>(a[i][k]) != std::bit_cast<std::uint64_t>(b[i][k])) return false;
    return true;
}

}  // namespace

TEST(SplineCurve, SizesSpansHandlesAndSamplesByPointCount) {
    struct Case {
        int points;
        bool closed;
        int spans;
        std::size_t handles;
        std::size_t samples;  // 0: nothing
    };
    // The default sampling takes 24 steps per span and one final point: 1 span gives 25 samples, 2
    // give 49 and 4 give 97. Handles come to two per span.
    const Case cases[] = {
        {0, false, 0, 0, 0}, {1, false, 0, 0, 0}, {2, false, 1, 2, 25}, {3, false, 2, 4, 49},
        {3, true, 2, 4, 49},  // a closed-mode curve of three points is still open
        {4, true, 4, 8, 97},
    };
    for (const auto& c : cases) {
        SplineCurve curve(c.closed);
        for (int i = 0; i < c.points; ++i) curve.append_point(Vec3(i * 10.0, (i % 2) * 5.0, 0.0));
        EXPECT_EQ(curve.span_count(), c.spans) << c.points << " points";
        EXPECT_EQ(curve.handles().size(), c.handles) << c.points << " points";
        const auto s = curve.sample();
        // Below two points sample() returns an empty optional, which is counted here as 0.
        EXPECT_EQ(s ? s->size() : 0u, c.samples) << c.points << " points";
    }
    SplineCurve one;
    one.append_point(Vec3(1, 2, 3));
    EXPECT_TRUE(one.tangents[0].isZero());
}

TEST(SplineCurve, TwoPointsGiveAnEvenStraightSegment) {
    const auto c = curve_of({Vec3(0, 0, 0), Vec3(24, 12, 0)});
    const auto s = *c.sample();
    ASSERT_EQ(s.size(), 25u);
    for (std::size_t i = 1; i < s.size(); ++i) {
        // The 24 steps are (1, 0.5, 0) each, so the parameter runs evenly along the line. The
        // cross product below is zero when a sample lies on the line through both ends.
        EXPECT_NEAR((s[i] - s[i - 1]).norm(), (s[1] - s[0]).norm(), 1e-12);
        EXPECT_NEAR((s[i] - s[0]).cross(Vec3(24, 12, 0)).norm(), 0.0, 1e-9);
    }
    EXPECT_EQ(s.front(), Vec3(0, 0, 0));
    EXPECT_EQ(s.back(), Vec3(24, 12, 0));
    // Fewer than two steps are two steps.
    EXPECT_EQ(c.sample(0)->size(), 3u);
    EXPECT_EQ(c.sample(1)->size(), 3u);
}

TEST(SplineCurve, FourthPointClosesTheCurve) {
    auto c = curve_of({Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(10, 10, 0)}, true);
    EXPECT_EQ(c.span_count(), 2);
    const auto handles = c.handles();
    EXPECT_EQ(handles.front(), std::make_pair(0, SIDE_BEFORE));
    EXPECT_EQ(handles.back(), std::make_pair(2, SIDE_AFTER));
    c.append_point(Vec3(0, 10, 0));
    EXPECT_TRUE(c.is_closed());
    EXPECT_EQ(c.span_count(), 4);
    // Once closed, the neighbours of point 0 wrap around to points 1 and 3: (10, 0, 0) - (0, 10,
    // 0) = (10, -10, 0), times the factor.
    EXPECT_EQ(c.tangents[0], (c.points[1] - c.points[3]) * CATMULL_FACTOR);
    const auto s = *c.sample();
    EXPECT_EQ(s.back(), s.front());
    // Removing a point leaves three, open again, tangents untouched.
    const auto before = c.tangents;
    ASSERT_TRUE(c.remove_point(3));
    EXPECT_FALSE(c.is_closed());
    EXPECT_EQ(c.tangents[0], before[0]);
}

TEST(SplineCurve, HandSetTangentsSurviveEditsElsewhereAndNotAppends) {
    auto c = curve_of({Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(20, 5, 0), Vec3(30, 0, 0)});
    // The tangent is the point minus its before handle: (10, 0, 0) - (7, 3, 0) = (3, -3, 0). The
    // after handle mirrors it at (13, -3, 0).
    c.move_handle(1, SIDE_BEFORE, Vec3(7, 3, 0));
    const Vec3 set = c.tangents[1];
    EXPECT_EQ(set, Vec3(3, -3, 0));
    EXPECT_EQ(c.handle_position(1, SIDE_AFTER), Vec3(13, -3, 0));
    c.move_point(1, Vec3(11, 1, 0));
    EXPECT_EQ(c.tangents[1], set);
    // Inserting in span 2 puts the new point behind point 2, at index 3, so point 1 keeps its
    // index.
    EXPECT_EQ(c.insert_point(2, Vec3(25, 3, 0)), 3);
    EXPECT_EQ(c.tangents[1], set);
    EXPECT_TRUE(c.remove_point(3));
    EXPECT_EQ(c.tangents[1], set);
    // Out-of-range edits change nothing.
    const auto pts = c.points;
    EXPECT_EQ(c.insert_point(-1, Vec3::Zero()), -1);
    // Four points in an open curve have spans 0 to 2, so span_count() is the first invalid index.
    EXPECT_EQ(c.insert_point(c.span_count(), Vec3::Zero()), -1);
    c.move_point(99, Vec3::Zero());
    EXPECT_EQ(c.points, pts);
    c.append_point(Vec3(40, 0, 0));
    // Appending recomputes the tangent of point 1 even though the new point is not its neighbour,
    // so hand-set handles are lost.
    EXPECT_NE(c.tangents[1], set);
    // A curve keeps two points.
    auto two = curve_of({Vec3(0, 0, 0), Vec3(1, 0, 0)});
    EXPECT_FALSE(two.remove_point(0));
    EXPECT_EQ(two.size(), 2);
}

TEST(SplineCurve, DictionaryRoundTripIsBitExact) {
    // The values strain the text form: 1/3 needs all its digits, -0.0 must keep its sign, and 1e10
    // and 1e-300 lie far apart in size.
    auto c = curve_of({Vec3(0.1, 0.2, 0.3), Vec3(1.0 / 3.0, -2.5e-7, 1e10), Vec3(-0.0, 7.7, 1e-300), Vec3(3, 3, 3)}, true);
    c.move_handle(2, SIDE_AFTER, Vec3(0.123456789012345, 9.87654321, -1.0 / 7.0));
    const auto text = c.to_dict().dump();
    const auto back = SplineCurve::from_dict(nlohmann::ordered_json::parse(text));
    EXPECT_TRUE(bits_equal(back.points, c.points));
    EXPECT_TRUE(bits_equal(back.tangents, c.tangents));
    EXPECT_TRUE(back.closed);
    // Missing "closed": open; tangents that do not match the points are recomputed.
    nlohmann::ordered_json d{{"points", {{0, 0, 0}, {10, 0, 0}, {20, 10, 0}}}, {"tangents", {{1, 1, 1}, {2, 2, 2}}}};
    const auto loaded = SplineCurve::from_dict(d);
    EXPECT_FALSE(loaded.closed);
    ASSERT_EQ(loaded.tangents.size(), 3u);
    EXPECT_EQ(loaded.tangents[1], Vec3(20, 10, 0) * CATMULL_FACTOR);
}

TEST(SplineCurve, EndDirectionsPointOutward) {
    const auto c = curve_of({Vec3(0, 0, 0), Vec3(10, 0, 0), Vec3(20, 0, 0)});
    const auto ends = *c.end_tangent_directions();
    // The curve runs towards +x, so the direction at the start is turned round to point away from
    // it.
    EXPECT_TRUE(ends.first.isApprox(Vec3(-1, 0, 0)));
    EXPECT_TRUE(ends.second.isApprox(Vec3(1, 0, 0)));
    // Two coincident points give no direction to normalise, so the result is an empty optional.
    EXPECT_FALSE(curve_of({Vec3(1, 1, 1), Vec3(1, 1, 1)}).end_tangent_directions());
}
