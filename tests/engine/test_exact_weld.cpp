/*
 * Checks exact welding, where points merge when their keys are equal, against plain std::map
 * versions of the same job. The calls follow a fixed order: a key is built per item,
 * first_of_equal_keys writes for each item the lowest index with the same key, and
 * number_in_order_of_use turns that array into compact ids. The point-order variant is checked on
 * a small list worked out by hand.
 */
#include "geom/exact_weld.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <tuple>

using namespace morcela::geom;

namespace {

// Points on a coarse lattice (round coordinates, -0 among them), enough of them to spread over
// every group and every core.
template <typename T> std::vector<T> lattice_points(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> coord(-12, 12);
    std::vector<T> xyz(3 * n);
    // i counts scalars, not points, so a zero on one axis changes sign from point to point: x of
    // point 0 is scalar 0 and gives 0, x of point 1 is scalar 3 and gives -0. Steps of 0.25 are
    // exact in float and double, so equal positions differ in that sign at most.
    for (std::size_t i = 0; i < xyz.size(); ++i) {
        const int c = coord(rng);
        xyz[i] = c == 0 && i % 2 ? T(-0.0) : T(0.25) * T(c);
    }
    return xyz;
}

// first[i] the plain way: a map of positions (-0 and 0 compare equal as keys).
template <typename T> std::vector<std::uint32_t> plain_first(const std::vector<T>& xyz) {
    // emplace leaves an existing entry alone and returns it, so a repeated position yields the
    // lowest index that had it. A NaN would break the ordering the map needs, so the input must
    // have none.
    std::map<std::tuple<T, T, T>, std::uint32_t> seen;
    std::vector<std::uint32_t> first(xyz.size() / 3);
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = seen.emplace(std::tuple{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}, std::uint32_t(i)).first->second;
    return first;
}

template <typename T> void expect_first_matches_a_map(unsigned seed) {
    const std::vector<T> xyz = lattice_points<T>(300000, seed);
    std::vector<std::uint32_t> first(xyz.size() / 3);
    first_of_equal_keys<WeldKey<T>>(first.size(), [&](std::size_t i) { return weld_key(&xyz[3 * i]); }, first.data());
    const std::vector<std::uint32_t> expected = plain_first(xyz);
    std::size_t repeated = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i], expected[i]) << i;
        repeated += first[i] != i;
    }
    // With 25 values per axis there are at most 15625 positions, so 300000 points hold at least
    // 284375 repeats and the comparison above covers real merges.
    EXPECT_GT(repeated, first.size() / 2);
}

}  // namespace

TEST(ExactWeld, FirstOfEqualKeysMatchesAPlainMapForFloatsAndDoubles) {
    expect_first_matches_a_map<float>(3);
    expect_first_matches_a_map<double>(4);
}

// The second NaN differs from the first in its lowest bit. Of the six points, 0 and 1 merge, 2 and
// 3 merge, and 4 and 5 stay alone.
TEST(ExactWeld, ZeroMeetsMinusZeroAndANanOnlyItsOwnBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float other_nan = std::bit_cast<float>(std::bit_cast<std::uint32_t>(nan) | 1u);
    const std::vector<float> xyz{0, 1, 2, -0.0f, 1, 2, nan, 0, 0, nan, 0, 0, other_nan, 0, 0, 1, 1, 2};
    std::vector<std::uint32_t> first(6);
    first_of_equal_keys<WeldKey<float>>(6, [&](std::size_t i) { return weld_key(&xyz[3 * i]); }, first.data());
    EXPECT_EQ(first, (std::vector<std::uint32_t>{0, 0, 2, 2, 4, 5}));
    // A refused key stops the weld before it does anything else.
    const bool done = first_of_equal_keys<WeldKey<float>>(
        6, [&](std::size_t i) { return weld_key(&xyz[3 * i]); },
        [](const WeldKey<float>& k) { return (k.x & 0x7f800000u) != 0x7f800000u; }, first.data());
    // The predicate refuses an x whose exponent bits are all ones, which means infinity or NaN;
    // point 2 has one.
    EXPECT_FALSE(done);
}

// Corners naming shared points, welded and numbered by first use, against the same corners
// as a soup (each corner its own item): one result either way.
TEST(ExactWeld, NumberingByFirstUseIsTheSameForIndexedCornersAndASoup) {
    const std::vector<double> xyz = lattice_points<double>(50000, 5);
    std::mt19937 rng(6);
    std::uniform_int_distribution<std::size_t> pick(0, 49999);
    std::vector<std::size_t> corners(120000);
    for (auto& c : corners) c = pick(rng);
    struct Result {
        std::vector<double> points;
        std::vector<std::uint32_t> corner_point;
    };
    // item_of takes a corner to its item, and point_of_item takes an item to its point in xyz. The
    // callbacks size the result, copy one point per new id and record the id of each corner.
    const auto number = [&](std::size_t m, const std::uint32_t* first, const auto& item_of, const auto& point_of_item) {
        Result r;
        r.corner_point.resize(corners.size());
        number_in_order_of_use(
            m, corners.size(), first, item_of, [&](std::size_t n) { r.points.resize(3 * n); },
            [&](std::uint32_t id, std::size_t item) {
                for (int k = 0; k < 3; ++k) r.points[3 * id + std::size_t(k)] = xyz[3 * point_of_item(item) + std::size_t(k)];
            },
            [&](std::size_t c, std::uint32_t id) { r.corner_point[c] = id; });
        return r;
    };
    std::vector<std::uint32_t> first(50000);
    first_of_equal_keys<WeldKey<double>>(first.size(), [&](std::size_t i) { return weld_key(&xyz[3 * i]); }, first.data());
    const Result indexed = number(first.size(), first.data(), [&](std::size_t c) { return corners[c]; },
                                  [](std::size_t p) { return p; });
    std::vector<std::uint32_t> soup_first(corners.size());
    first_of_equal_keys<WeldKey<double>>(
        corners.size(), [&](std::size_t c) { return weld_key(&xyz[3 * corners[c]]); }, soup_first.data());
    const Result soup = number(corners.size(), soup_first.data(), CornersAreItems{}, [&](std::size_t c) { return corners[c]; });

    // The plain way: a map, points in order of first use with that use's own coordinates.
    std::map<std::tuple<double, double, double>, std::uint32_t> ids;
    Result plain;
    for (std::size_t p : corners) {
        const auto [it, fresh] = ids.emplace(std::tuple{xyz[3 * p], xyz[3 * p + 1], xyz[3 * p + 2]}, std::uint32_t(ids.size()));
        if (fresh) plain.points.insert(plain.points.end(), &xyz[3 * p], &xyz[3 * p + 3]);
        plain.corner_point.push_back(it->second);
    }
    ASSERT_LT(plain.points.size(), 3 * corners.size());
    for (const Result* r : {&indexed, &soup}) {
        EXPECT_EQ(r->corner_point, plain.corner_point);
        ASSERT_EQ(r->points.size(), plain.points.size());
        // -0 and 0 compare equal, so the sign needs its own check. The copied item must be the one
        // used first, not the lowest index of its group, whose zero may have the other sign.
        for (std::size_t i = 0; i < plain.points.size(); ++i)
            ASSERT_EQ(std::signbit(r->points[i]), std::signbit(plain.points[i])) << i;  // the first use's zero
        EXPECT_EQ(r->points, plain.points);
    }
}

// Points 0 and 2 match, as do 1, 3 and 5. New ids follow point order, and kept holds the old index
// of the first point behind each id: id 2 is point 4.
TEST(ExactWeld, InPointOrderKeepsEveryPointsPlace) {
    const std::vector<double> xyz{1, 2, 3, 0, 0, 0, 1, 2, 3, -0.0, 0, -0.0, 4, 5, 6, 0, 0, 0};
    const PointOrderWeld w = weld_in_point_order(xyz.data(), 6);
    EXPECT_EQ(w.new_id, (std::vector<int>{0, 1, 0, 1, 2, 1}));
    EXPECT_EQ(w.kept, (std::vector<int>{0, 1, 4}));
    EXPECT_TRUE(weld_in_point_order(nullptr, 0).kept.empty());
}
