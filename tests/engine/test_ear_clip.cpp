// Ear clipping over the rings' own points: every ring edge once, every inner edge twice
// walked both ways, whatever the rings do.
#include "geom/ear_clip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using morcela::geom::ear_clip;
using morcela::geom::Point2;

namespace {

using Ring = std::vector<Point2>;

double twice_area(const Point2& a, const Point2& b, const Point2& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

double ring_area(const Ring& r) {
    double s = 0.0;
    for (std::size_t i = 0; i < r.size(); ++i) s += twice_area({0, 0}, r[i], r[(i + 1) % r.size()]);
    return 0.5 * s;
}

struct Case {
    std::string name;
    Ring exterior;
    std::vector<Ring> holes;
    bool crossing;  // rings cross: some triangles may turn over
};

// The ring's edges, walked counter-clockwise for the exterior and clockwise for holes, are
// each used once in that direction; every other directed edge is matched by its reverse.
void expect_closes_the_rings(const Case& c, const std::vector<std::array<int, 3>>& tris) {
    std::map<std::pair<int, int>, int> uses;
    for (const auto& t : tris) {
        EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) << c.name;
        for (int k = 0; k < 3; ++k) ++uses[{t[k], t[(k + 1) % 3]}];
    }
    int first = 0;
    auto ring_edges = [&](const Ring& r, bool ccw) {
        const bool forward = (ring_area(r) > 0.0) == ccw;
        const int n = static_cast<int>(r.size());
        for (int i = 0; i < n; ++i) {
            const int a = first + i, b = first + (i + 1) % n;
            const std::pair<int, int> e = forward ? std::pair{a, b} : std::pair{b, a};
            EXPECT_EQ(uses[e], 1) << c.name << " ring edge " << a << "-" << b;
            const std::pair<int, int> back{e.second, e.first};
            EXPECT_EQ(uses.count(back), 0u) << c.name << " ring edge walked backwards";
            uses.erase(e);
        }
        first += n;
    };
    ring_edges(c.exterior, true);
    for (const Ring& h : c.holes) ring_edges(h, false);
    for (const auto& [e, n] : uses) {
        EXPECT_EQ(n, 1) << c.name << " inner edge " << e.first << "-" << e.second;
        EXPECT_EQ(uses.count({e.second, e.first}), 1u) << c.name << " inner edge " << e.first << "-" << e.second;
    }
}

// The clip of the case: one triangle per point and two per hole, less two; every ring edge
// closed; for rings that do not cross, no triangle turned over and the areas adding up.
void expect_sound_clip(const Case& c) {
    const auto tris = ear_clip(c.exterior, c.holes);
    std::size_t points = c.exterior.size(), holes = c.holes.size();
    for (const Ring& h : c.holes) points += h.size();
    ASSERT_EQ(tris.size(), points + 2 * holes - 2) << c.name;
    expect_closes_the_rings(c, tris);
    if (c.crossing) return;
    std::vector<Point2> pts(c.exterior);
    double expected = std::abs(ring_area(c.exterior));
    for (const Ring& h : c.holes) pts.insert(pts.end(), h.begin(), h.end()), expected -= std::abs(ring_area(h));
    double total = 0.0;
    for (const auto& t : tris) {
        const double a = twice_area(pts[std::size_t(t[0])], pts[std::size_t(t[1])], pts[std::size_t(t[2])]);
        EXPECT_GE(a, 0.0) << c.name;
        total += 0.5 * a;
    }
    EXPECT_NEAR(total, expected, 1e-9) << c.name;
}

TEST(EarClip, ClosesEveryRingEdgeOnce) {
    const Ring square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    const Case cases[] = {
        {"convex, clockwise", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, {}, false},
        {"concave comb", {{0, 0}, {9, 0}, {9, 6}, {7, 6}, {7, 2}, {5, 2}, {5, 6}, {3, 6}, {3, 2}, {1, 2}, {1, 6}, {0, 6}}, {}, false},
        {"two holes", square, {{{2, 2}, {4, 2}, {4, 4}, {2, 4}}, {{6, 6}, {8, 6}, {8, 8}, {6, 8}}}, false},
        {"collinear points", {{0, 0}, {5, 0}, {10, 0}, {10, 10}, {5, 10}, {0, 10}}, {}, false},
        // The second hole's nearest outline point is the corner the first hole's bridge
        // leaves from, which the outline then holds twice.
        {"bridges sharing a corner",
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}},
         {{{8.8, 7.5}, {9.5, 7.2}, {9.3, 8.0}}, {{8.5, 9.5}, {9.0, 9.3}, {8.7, 9.8}}},
         false},
        // Points on the diagonals of would-be ears.
        {"holes in line with outline points",
         {{0, 0}, {12, 0}, {12, 4}, {0, 4}},
         {{{2.4, 0.9}, {3.5, 1.5}, {1, 1.2}}, {{6.6, 2.4}, {6.9, 2.5}, {6.8, 0.8}}, {{10.3, 3.1}, {9.9, 1.8}, {11.2, 2.9}}},
         false},
        // A sliver wall running back along the side it left, crossing it by a micron.
        {"hairline crossing",
         {{0, 0}, {10, 0}, {10, 10}, {9.999, 10}, {9.999, 5}, {10.000001, 4.9}, {10.000001, 3}, {0, 3}},
         {},
         true},
    };
    for (const Case& c : cases) expect_sound_clip(c);
}

TEST(EarClip, RandomPolygonsWithHolesAddUp) {
    // Convex exteriors with up to three triangular holes in separate cells, seeded.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        Case c{"random " + std::to_string(trial), {}, {}, false};
        const int n = 5 + trial % 9;
        for (int k = 0; k < n; ++k) {
            const double t = 2 * M_PI * (k + 0.3 * unit(rng)) / n;
            c.exterior.push_back({10 * std::cos(t), 10 * std::sin(t)});
        }
        for (int h = 0; h < 1 + trial % 3; ++h) {
            const double cx = -3.5 + 3.5 * h + unit(rng), cy = -1.5 + 2 * unit(rng);
            Ring hole;
            for (int k = 0; k < 3; ++k) {
                const double t = 2 * M_PI * (k + 0.5 * unit(rng)) / 3;
                hole.push_back({cx + 1.2 * std::cos(t), cy + 1.2 * std::sin(t)});
            }
            c.holes.push_back(hole);
        }
        expect_sound_clip(c);
    }
}

TEST(EarClip, RefusesTooFewOrTooManyPoints) {
    EXPECT_TRUE(ear_clip({{0, 0}, {1, 0}}, {}).empty());
    EXPECT_TRUE(ear_clip({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {}, 3).empty());
}

}  // namespace
