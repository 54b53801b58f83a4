/*
 * Checks how materialize_strokes cuts painted regions, given in each face's own (u, v) domain,
 * into a triangle soup. Its tests build the same small tetrahedron, pass it with grey base colours
 * and a set of regions, and read the parallel arrays of the SmoothResult. Rows of new_pts come in
 * threes, one triple per output triangle, and new_src leads back to the input face. Area summed
 * per source face and directed edges matched in pairs together show that cutting neither loses
 * surface nor opens the body.
 */
#include "colorize/smooth_triangles.hpp"
#include "geom/geos_ops.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace morcela;
using namespace morcela::colorize;

namespace {

const Rgb RED{255, 0, 0}, BLUE{0, 0, 255}, GREY{128, 128, 128};

// A closed tetrahedron as a soup (no shared point indices), outward faces, 10 mm edges.
void tetra(Eigen::MatrixX3d& pts, Eigen::MatrixX3i& faces) {
    // The corner order decides which edges meet: edge 0 of face 0 runs from a to c, and face 3 has
    // it as its edge 2, from c to a. Each shared edge is run once in each direction, which
    // expect_closed relies on.
    const Eigen::Vector3d a(0, 0, 0), b(10, 0, 0), c(0, 10, 0), d(0, 0, 10);
    const std::array<std::array<Eigen::Vector3d, 3>, 4> f{{{a, c, b}, {a, b, d}, {b, c, d}, {a, d, c}}};
    pts.resize(12, 3);
    faces.resize(4, 3);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) {
            pts.row(3 * i + k) = f[i][k].transpose();
            faces(i, k) = 3 * i + k;
        }
}

Region poly(std::initializer_list<std::array<double, 2>> ring) {
    geom::Ring r(static_cast<Eigen::Index>(ring.size()), 2);
    Eigen::Index i = 0;
    for (const auto& p : ring) r.row(i++) << p[0], p[1];
    return make_region(geom::make_polygon(r));
}

double tri_area(const Eigen::MatrixX3d& p, Eigen::Index row) {
    return 0.5 * (p.row(row + 1) - p.row(row)).cross(p.row(row + 2) - p.row(row)).norm();
}

// Every directed edge of the output is matched by its reverse exactly once.
void expect_closed(const SmoothResult& r) {
    using P = std::array<double, 3>;
    // Keys are exact coordinates without a tolerance, so two faces must give equal points on their
    // shared edge. A point present on one side only leaves one long edge facing two short ones,
    // and all three count as open.
    std::map<std::pair<P, P>, int> count;
    auto pt = [&](Eigen::Index i) { return P{r.new_pts(i, 0), r.new_pts(i, 1), r.new_pts(i, 2)}; };
    for (std::size_t f = 0; f < r.size(); ++f)
        for (int k = 0; k < 3; ++k) ++count[{pt(3 * f + k), pt(3 * f + (k + 1) % 3)}];
    int open = 0;
    for (const auto& [e, c] : count) {
        auto it = count.find({e.second, e.first});
        if (c != 1 || it == count.end() || it->second != 1) ++open;
    }
    EXPECT_EQ(open, 0);
}

std::map<std::int64_t, double> area_by_src(const SmoothResult& r) {
    std::map<std::int64_t, double> a;
    for (std::size_t f = 0; f < r.size(); ++f) a[r.new_src[f]] += tri_area(r.new_pts, 3 * static_cast<Eigen::Index>(f));
    return a;
}

}  // namespace

TEST(ColorizeSmoothTriangles, DomainEdges) {
    EXPECT_EQ(_edge_of({0.5, 0.0})->edge, 0);
    EXPECT_EQ(_edge_of({0.5, 0.5})->edge, 1);
    // Edge 2 runs from (0, 1) back to (0, 0), so v = 0.25 lies three quarters of the way along it.
    EXPECT_NEAR(_edge_of({0.0, 0.25})->t, 0.75, 1e-12);
    // A corner belongs to two edges, so _edge_of gives none for it, as for an inner point;
    // _dom_edges_t lists both.
    EXPECT_FALSE(_edge_of({0.0, 0.0}));
    EXPECT_FALSE(_edge_of({0.3, 0.3}));
    EXPECT_EQ(_dom_edges_t({1.0, 0.0}).size(), 2u);
}

TEST(ColorizeSmoothTriangles, NoStrokesCopiesTheSoup) {
    Eigen::MatrixX3d pts;
    Eigen::MatrixX3i faces;
    tetra(pts, faces);
    const std::vector<Rgb> rgb(4, GREY);
    // Neither entry may cut anything: 7 is beyond the four faces, and face 2 has an empty list of
    // pieces.
    BrushRegions regions{{7, {{poly({{0.1, 0.1}, {0.3, 0.1}, {0.1, 0.3}}), RED}}}, {2, {}}};
    const SmoothResult r = materialize_strokes(pts, faces, rgb, regions);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_TRUE(r.split_ids.empty());
    for (std::size_t f = 0; f < 4; ++f) {
        EXPECT_TRUE(r.verbatim[f]);
        EXPECT_EQ(r.new_src[f], static_cast<std::int64_t>(f));
        EXPECT_FALSE(r.from_stroke[f]);
    }
    EXPECT_TRUE(r.new_pts.isApprox(pts));
}

TEST(ColorizeSmoothTriangles, WholeFaceTakesTheStrokeColour) {
    Eigen::MatrixX3d pts;
    Eigen::MatrixX3i faces;
    tetra(pts, faces);
    const std::vector<Rgb> rgb(4, GREY);
    // two entries of one colour filling face 1
    BrushRegions regions{{1, {{poly({{0, 0}, {1, 0}, {0, 1}}), RED}}}};
    const SmoothResult r = materialize_strokes(pts, faces, rgb, regions);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_FALSE(r.verbatim[1]);
    EXPECT_TRUE(r.from_stroke[1]);
    EXPECT_EQ(r.new_rgb[1], RED);
    // No border crosses the face, so it stays one row with the full domain, yet it is not verbatim
    // because its colour comes from the stroke.
    EXPECT_EQ(r.piece_uv[1], _DOMAIN_UV);
    EXPECT_TRUE(r.verbatim[0] && r.verbatim[2] && r.verbatim[3]);
}

// Strokes inside a face, reaching an edge, and two colours on neighbouring faces: every face
// keeps its area, the body stays closed, the stroke pieces carry the stroke colour.
TEST(ColorizeSmoothTriangles, AreaKeptAndSharedEdgesConform) {
    Eigen::MatrixX3d pts;
    Eigen::MatrixX3i faces;
    tetra(pts, faces);
    const std::vector<Rgb> rgb(4, GREY);
    struct Case {
        const char* name;
        BrushRegions regions;
        bool expect_fan;
    };
    // In the last case face 0's red reaches 5 mm along the edge between a and b, while face 1's
    // blue meets that edge from 1 to 7 mm. Both faces must take the points of both borders there,
    // or expect_closed finds edges without a partner.
    const std::vector<Case> cases{
        {"inside", {{0, {{poly({{0.1, 0.1}, {0.4, 0.1}, {0.4, 0.3}, {0.1, 0.3}}), RED}}}}, false},
        {"reaches edge", {{0, {{poly({{0.2, 0.0}, {0.6, 0.0}, {0.4, 0.3}}), RED}}}}, true},
        {"two colours, two faces",
         {{0, {{poly({{0.0, 0.0}, {0.5, 0.0}, {0.0, 0.5}}), RED}, {poly({{0.5, 0.0}, {1.0, 0.0}, {0.5, 0.5}}), BLUE}}},
          {1, {{poly({{0.1, 0.0}, {0.7, 0.0}, {0.3, 0.4}}), BLUE}}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmoothResult r = materialize_strokes(pts, faces, rgb, c.regions);
        ASSERT_GT(r.size(), 4u);
        const auto areas = area_by_src(r);
        for (Eigen::Index f = 0; f < 4; ++f) EXPECT_NEAR(areas.at(f), tri_area(pts, 3 * f), 1e-3);
        expect_closed(r);
        // False only means that no fan is asked for; such a case may still have one.
        if (c.expect_fan) {
            EXPECT_FALSE(r.split_ids.empty());
        }
        bool stroke = false;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (r.from_stroke[i]) {
                stroke = true;
                EXPECT_NE(r.new_rgb[i], GREY);
            } else {
                EXPECT_EQ(r.new_rgb[i], GREY);
            }
            if (i > 0) {
                EXPECT_LE(r.new_src[i - 1], r.new_src[i]);
            }
        }
        EXPECT_TRUE(stroke);
    }
}

TEST(ColorizeSmoothTriangles, ForcedPointsMakeAFanOfTheNeighbour) {
    Eigen::MatrixX3d pts;
    Eigen::MatrixX3i faces;
    tetra(pts, faces);
    const std::vector<Rgb> rgb(4, GREY);
    // border from (0.2, 0) to (0.6, 0) lies on edge 0 (no segment); the slanted sides split
    BrushRegions regions{{0, {{poly({{0.2, 0.0}, {0.6, 0.0}, {0.4, 0.3}}), RED}}}};
    // Face 3 has no region of its own. In its domain the stroke's ends lie on edge 2 at v = 0.2
    // and v = 0.6, and it must take them as corners to stay joined to face 0.
    const SmoothResult r = materialize_strokes(pts, faces, rgb, regions);
    // face 3 lies across the stroke's edge; the refinement may split other edges too
    const std::int64_t fan = 3;
    ASSERT_TRUE(std::find(r.split_ids.begin(), r.split_ids.end(), fan) != r.split_ids.end());
    EXPECT_TRUE(std::is_sorted(r.split_ids.begin(), r.split_ids.end()));
    std::size_t rows = 0;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r.new_src[i] == fan) {
            ++rows;
            EXPECT_FALSE(r.verbatim[i]);
            EXPECT_NEAR(r.piece_uv[i][0][0], 1.0 / 3.0, 1e-12);
        }
    // A fan has one triangle per boundary point, so three corners and two forced points give five;
    // points added by refinement only raise the count.
    EXPECT_GE(rows, 5u);  // 3 + the two forced points at least
}
