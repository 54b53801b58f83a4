#include "colorize/brush_geometry.hpp"
#include "colorize/stroke_journal.hpp"
#include "geom/geos_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace morcela;
using namespace morcela::colorize;

namespace {

Region square_region(double u0, double u1, double v0, double v1) {
    return make_region(geom::make_rectangle(u0, u1, v0, v1));
}

double region_area(const Region& r) { return r ? geom::area_of(r->get()) : 0.0; }

double tris_area(const std::vector<UvTri>& tris) {
    double a = 0;
    for (const UvTri& t : tris)
        a += 0.5 * std::abs((t[1][0] - t[0][0]) * (t[2][1] - t[0][1]) - (t[1][1] - t[0][1]) * (t[2][0] - t[0][0]));
    return a;
}

// A flat grid of n x n squares (two triangles each) of size h in the plane z = 0, facing +z.
SoupView flat_grid(int n, double h) {
    Eigen::MatrixX3d pts((n + 1) * (n + 1), 3);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) pts.row(j * (n + 1) + i) << i * h, j * h, 0.0;
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3> faces(2 * n * n, 3);
    int f = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const std::int64_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            faces.row(f++) << a, b, d;
            faces.row(f++) << a, d, c;
        }
    return *build_soup_view(pts, faces);
}

// Looking down -z at the plane z = 0.
ViewBasis top_view() { return {Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0)}; }

}  // namespace

TEST(ColorizeBrush, BrushPolygonsAreCircumscribedAndSized) {
    const double r = 2.0;
    const auto dab = _capsule_poly(std::nullopt, r);
    ASSERT_EQ(dab.size(), 24u);
    for (const Uv& p : dab) EXPECT_NEAR(std::hypot(p[0], p[1]), r / std::cos(std::numbers::pi / 24), 1e-12);
    const Uv pp{-5.0, 0.0};
    const auto cap = _capsule_poly(pp, r);
    ASSERT_EQ(cap.size(), 26u);
    for (std::size_t i = 0; i < 13; ++i) EXPECT_NEAR(std::hypot(cap[i][0], cap[i][1]), r / std::cos(std::numbers::pi / 24), 1e-12);
    for (std::size_t i = 13; i < 26; ++i)
        EXPECT_NEAR(std::hypot(cap[i][0] - pp[0], cap[i][1] - pp[1]), r / std::cos(std::numbers::pi / 24), 1e-12);
    // Convex and counter-clockwise.
    for (std::size_t i = 0; i < cap.size(); ++i) {
        const Uv& a = cap[i];
        const Uv& b = cap[(i + 1) % cap.size()];
        const Uv& c = cap[(i + 2) % cap.size()];
        EXPECT_GE((b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]), -1e-12) << i;
    }
}

TEST(ColorizeBrush, ClipKeepsEdgePointsAndDropsOutside) {
    const std::vector<Uv> window{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const auto in = _clip_convex({{0.25, 0.25}, {0.75, 0.25}, {0.5, 0.75}}, window);
    EXPECT_EQ(in.size(), 3u);
    const auto out = _clip_convex({{2, 2}, {3, 2}, {2, 3}}, window);
    EXPECT_TRUE(out.empty());
    const auto half = _clip_convex({{-1, 0}, {1, 0}, {1, 1}, {-1, 1}}, window);
    double a2 = 0;
    for (std::size_t i = 0; i < half.size(); ++i) {
        const Uv& p = half[i];
        const Uv& q = half[(i + 1) % half.size()];
        a2 += p[0] * q[1] - q[0] * p[1];
    }
    EXPECT_NEAR(a2 / 2, 1.0, 1e-12);
}

TEST(ColorizeBrush, RedThenBlueResolvesToTwoDisjointPiecesInOrder) {
    StrokeJournal j;
    const Rgb red{255, 0, 0}, blue{0, 0, 255};
    const Region a = square_region(0.0, 0.4, 0.0, 0.4);
    const Region b = square_region(0.2, 0.6, 0.0, 0.4);
    j.apply_footprints({{7, a}}, red);
    j.apply_footprints({{7, b}}, blue);
    const BrushRegions regions = j.get_regions();
    ASSERT_EQ(regions.size(), 1u);
    ASSERT_EQ(regions[0].pieces.size(), 2u);
    EXPECT_EQ(regions[0].pieces[0].rgb, red);
    EXPECT_EQ(regions[0].pieces[1].rgb, blue);
    EXPECT_NEAR(region_area(regions[0].pieces[0].geom), 0.08, 1e-9);
    EXPECT_EQ(regions[0].pieces[1].geom.get(), b.get());  // the newest entry is kept whole
    // Two dabs of one colour: two pieces, never merged.
    StrokeJournal same;
    same.apply_footprints({{1, a}}, red);
    same.apply_footprints({{1, b}}, red);
    EXPECT_EQ(same.get_regions()[0].pieces.size(), 2u);
    // A face covered by a newer stroke keeps nothing of the older one.
    StrokeJournal covered;
    covered.apply_footprints({{2, a}}, red);
    covered.apply_footprints({{2, _domain_poly()}}, blue);
    ASSERT_EQ(covered.get_regions()[0].pieces.size(), 1u);
    EXPECT_EQ(covered.get_regions()[0].pieces[0].rgb, blue);
}

TEST(ColorizeBrush, EraserMasksOnlyThisSessionsStrokes) {
    StrokeJournal j;
    const Rgb red{255, 0, 0};
    j.apply_footprints({{3, _domain_poly()}}, std::nullopt);  // never painted: nothing recorded
    EXPECT_FALSE(j.has_strokes());
    j.apply_footprints({{3, square_region(0, 0.3, 0, 0.3)}}, red);
    j.apply_footprints({{3, _domain_poly()}}, std::nullopt);
    EXPECT_TRUE(j.has_strokes());
    EXPECT_TRUE(j.get_regions().empty());
    EXPECT_EQ(j.journal_colors(), std::vector<Rgb>{red});
}

TEST(ColorizeBrush, RestoreReportsOnlyTheFacesThatDiffer) {
    StrokeJournal j;
    const Rgb red{255, 0, 0};
    j.apply_footprints({{1, _domain_poly()}, {2, _domain_poly()}}, red);
    const auto before = j.snapshot();
    j.apply_footprints({{2, square_region(0, 0.2, 0, 0.2)}, {5, _domain_poly()}}, red);
    const auto after = j.snapshot();
    auto changed = j.restore(before);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::int64_t>{2, 5}));
    EXPECT_EQ(j.pieces(5), nullptr);
    changed = j.restore(after);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::int64_t>{2, 5}));
}

// Strokes of two colours and the eraser laid over one another on a flat grid: at sample points
// away from every dab's border, each face shows the colour of the last dab over the point (or
// nothing after an eraser, or before any dab), its pieces never overlap, and what a face holds
// does not grow with the number of strokes laid over it.
TEST(ColorizeBrush, OverlappingStrokesShowTheLastDabAtEveryPointAndStayFew) {
    const SoupView soup = flat_grid(6, 1.0);  // 6 mm square, 72 faces
    GEOSContextHandle_t h = geom::geos_context();
    const Rgb colours[2] = {{200, 30, 30}, {30, 30, 200}};
    StrokeJournal j;
    // Every dab's footprint per face, in order, with its colour (none: eraser).
    std::vector<std::vector<std::pair<Region, std::optional<Rgb>>>> dabs(static_cast<std::size_t>(soup.n));
    std::size_t most = 0;
    double mean_after_25 = 0, mean = 0;
    std::uint64_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / static_cast<double>(1ULL << 53);
    };
    for (int stroke = 0; stroke < 100; ++stroke) {
        const std::optional<Rgb> rgb = stroke % 7 == 6 ? std::nullopt : std::optional<Rgb>(colours[stroke % 2]);
        std::optional<Eigen::Vector3d> prev;
        const double y = 2.0 + 2.0 * next();
        for (int d = 0; d < 6; ++d) {
            const Eigen::Vector3d p(1.5 + 0.6 * d + 0.2 * next(), y + 0.3 * next(), 0.0);
            const FootprintMap fps = stroke_footprints(soup, prev, p, top_view(), 0.8 + 0.6 * next(), -1);
            prev = p;
            for (const Footprint& fp : fps)
                if (rgb || j.pieces(fp.face)) dabs[static_cast<std::size_t>(fp.face)].emplace_back(fp.geom, rgb);
            j.apply_footprints(fps, rgb);
        }
        std::size_t largest = 0, total = 0, faces = 0;
        for (std::int64_t f = 0; f < soup.n; ++f)
            if (const auto* ps = j.pieces(f)) largest = std::max(largest, ps->size()), total += ps->size(), ++faces;
        mean = double(total) / double(std::max<std::size_t>(faces, 1));
        if (stroke == 24) mean_after_25 = mean;
        most = std::max(most, largest);
    }
    // Four times as many strokes over the same place: the faces hold about as many pieces.
    EXPECT_LT(mean, 1.5 * mean_after_25) << "after 25 strokes " << mean_after_25;
    EXPECT_LT(most, 30u);
    const auto contains = [h](const Region& g, double u, double v) {
        GEOSGeometry* pt = GEOSGeom_createPointFromXY_r(h, u, v);
        const char in = GEOSIntersects_r(h, g->get(), pt);
        GEOSGeom_destroy_r(h, pt);
        return in == 1;
    };
    const auto near_border = [h](const GEOSGeometry* border, double u, double v) {
        GEOSGeometry* pt = GEOSGeom_createPointFromXY_r(h, u, v);
        double d = 1.0;
        GEOSDistance_r(h, border, pt, &d);
        GEOSGeom_destroy_r(h, pt);
        return d < 1e-5;
    };
    int checked = 0;
    for (std::int64_t f = 0; f < soup.n; ++f) {
        const auto* shown = j.pieces(f);
        const auto& laid = dabs[static_cast<std::size_t>(f)];
        ASSERT_EQ(shown != nullptr, !laid.empty()) << "face " << f;
        if (!shown) continue;
        std::vector<geom::GeosGeom> borders;
        for (const auto& dab : laid) borders.emplace_back(GEOSBoundary_r(h, dab.first->get()));
        for (std::size_t a = 0; a < shown->size(); ++a)
            for (std::size_t b = a + 1; b < shown->size(); ++b) {
                geom::GeosGeom both = geom::intersection((*shown)[a].geom->get(), (*shown)[b].geom->get());
                // Disjoint up to the snapping grid along their common border.
                EXPECT_LT(geom::area_of(both.get()), 1e-6) << "face " << f << " pieces " << a << ", " << b;
            }
        for (int i = 1; i < 8; ++i)
            for (int k = 1; i + k < 8; ++k) {
                const double u = i / 8.0 + 0.013, v = k / 8.0 + 0.007;
                bool skip = false;
                std::optional<Rgb> want;
                for (std::size_t d = 0; d < laid.size() && !skip; ++d) {
                    if (near_border(borders[d].get(), u, v)) skip = true;
                    if (contains(laid[d].first, u, v)) want = laid[d].second;
                }
                if (skip) continue;
                std::optional<Rgb> got;
                int hits = 0;
                for (const RegionPiece& piece : *shown)
                    if (contains(piece.geom, u, v)) got = piece.rgb, ++hits;
                EXPECT_LE(hits, 1) << "face " << f << " at " << u << ", " << v;
                EXPECT_EQ(got, want) << "face " << f << " at " << u << ", " << v;
                ++checked;
            }
    }
    EXPECT_GT(checked, 300);
    // What the Save gets is what the faces show, the colours of every paint dab counted.
    std::size_t pieces = 0;
    for (const FaceRegions& fr : j.get_regions()) pieces += fr.pieces.size();
    std::size_t shown_pieces = 0;
    for (std::int64_t f = 0; f < soup.n; ++f)
        if (const auto* ps = j.pieces(f)) shown_pieces += ps->size();
    EXPECT_EQ(pieces, shown_pieces);
    EXPECT_EQ(j.journal_colors().size(), 2u);
}

TEST(ColorizeBrush, DabFootprintsOnAFlatGrid) {
    const SoupView soup = flat_grid(10, 1.0);  // 10 mm square, 200 faces
    const Eigen::Vector3d P(5.0, 5.0, 0.0);
    const FootprintMap fps = stroke_footprints(soup, std::nullopt, P, top_view(), 2.0, 110);
    ASSERT_FALSE(fps.empty());
    double total = 0;
    int whole = 0;
    for (const Footprint& fp : fps) {
        ASSERT_TRUE(fp.geom);
        if (is_domain(fp.geom)) ++whole;
        total += region_area(fp.geom) * 1.0;  // each face has (u, v) area 0.5 for 0.5 mm^2
    }
    EXPECT_GT(whole, 0);
    // The brush polygon's area in mm^2 (each face: uv area x 1 mm^2 / 0.5 x 0.5).
    const double poly_area = 0.5 * 24 * std::pow(2.0 / std::cos(std::numbers::pi / 24), 2) * std::sin(2 * std::numbers::pi / 24);
    EXPECT_NEAR(total, poly_area, 1e-6);
    for (std::size_t i = 1; i < fps.size(); ++i) EXPECT_LT(fps[i - 1].face, fps[i].face);
    // The display of a whole face is exactly its own triangle.
    StrokeJournal j;
    j.apply_footprints(fps, Rgb{10, 200, 30});
    for (const Footprint& fp : fps)
        if (is_domain(fp.geom)) {
            const auto arr = j.face_arrays(soup, fp.face);
            ASSERT_TRUE(arr);
            ASSERT_EQ(arr->point_count(), 3u);
            for (int k = 0; k < 3; ++k)
                for (int a = 0; a < 3; ++a)
                    EXPECT_FLOAT_EQ(arr->points[static_cast<std::size_t>(3 * k + a)],
                                    static_cast<float>(soup.vertex(fp.face, k)(a)));
            break;
        }
}

TEST(ColorizeBrush, NearbyPreviousCentreMakesARoundDab) {
    const SoupView soup = flat_grid(10, 1.0);
    const Eigen::Vector3d P(5.0, 5.0, 0.0);
    const auto dab = stroke_footprints(soup, std::nullopt, P, top_view(), 2.0, 110);
    const auto near = stroke_footprints(soup, Eigen::Vector3d(5.05, 5.0, 0.0), P, top_view(), 2.0, 110);
    ASSERT_EQ(dab.size(), near.size());
    for (std::size_t i = 0; i < dab.size(); ++i) {
        EXPECT_EQ(dab[i].face, near[i].face);
        EXPECT_NEAR(region_area(dab[i].geom), region_area(near[i].geom), 1e-12);
    }
    const auto capsule = stroke_footprints(soup, Eigen::Vector3d(3.0, 5.0, 0.0), P, top_view(), 2.0, -1);
    EXPECT_GT(capsule.size(), dab.size());
}

TEST(ColorizeBrush, ThinWallBackIsNotPaintedEdgeOnFaceWholeOrNothing) {
    // Front wall z = 0 facing +z (two triangles), back wall z = -0.5 facing -z: a thin wall.
    Eigen::MatrixX3d pts(8, 3);
    pts << 0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0,  //
        0, 0, -0.5, 10, 0, -0.5, 10, 10, -0.5, 0, 10, -0.5;
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3> faces(4, 3);
    faces << 0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6;
    const SoupView soup = *build_soup_view(pts, faces);
    const auto fps = stroke_footprints(soup, std::nullopt, Eigen::Vector3d(5, 5, 0), top_view(), 3.0, 0);
    for (const Footprint& fp : fps) EXPECT_LT(fp.face, 2) << "the back wall was painted";
    EXPECT_EQ(fps.size(), 2u);

    // A face seen edge-on (the plane x = 0 seen along -z): whole when its centroid is within r.
    Eigen::MatrixX3d side(3, 3);
    side << 0, 0, 0, 0, 6, 0, 0, 0, -6;
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3> one(1, 3);
    one << 0, 1, 2;
    const SoupView edge = *build_soup_view(side, one);
    const auto hit = stroke_footprints(edge, std::nullopt, Eigen::Vector3d(0.5, 2, 0), top_view(), 1.0, 0);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_NEAR(region_area(hit[0].geom), 0.5, 1e-12);
    const auto miss = stroke_footprints(edge, std::nullopt, Eigen::Vector3d(0.5, 4.5, 0), top_view(), 1.0, 0);
    EXPECT_TRUE(miss.empty());
}

TEST(ColorizeBrush, TriangulationAndTint) {
    EXPECT_EQ(_triangulate_geom(_domain_poly()).size(), 1u);
    // A square with a hole goes through the contour triangulator and keeps its area.
    geom::Ring outer(4, 2), hole(4, 2);
    outer << 0, 0, 0.5, 0, 0.5, 0.5, 0, 0.5;
    hole << 0.1, 0.1, 0.2, 0.1, 0.2, 0.2, 0.1, 0.2;
    const Region holed = make_region(geom::make_polygon(outer, {hole}));
    EXPECT_NEAR(tris_area(_triangulate_geom(holed)), 0.25 - 0.01, 1e-9);
    // A concave polygon without a hole, its ring starting where a fan would leave it.
    geom::Ring ell(6, 2);
    ell << 0.1, 0.4, 0, 0.4, 0, 0, 0.4, 0, 0.4, 0.1, 0.1, 0.1;
    const std::vector<UvTri> ell_tris = _triangulate_geom(make_region(geom::make_polygon(ell)));
    EXPECT_EQ(ell_tris.size(), 4u);
    EXPECT_NEAR(tris_area(ell_tris), 0.07, 1e-8);
    const auto tint = _edge_tint({{255, 255, 255}, {0, 255, 0}, {255, 0, 0}, {0, 0, 255}});
    EXPECT_EQ(tint[0], (Rgb{140, 140, 140}));
    EXPECT_EQ(tint[1], (Rgb{0, 140, 0}));
    EXPECT_EQ(tint[2], (Rgb{255, 114, 114}));
    EXPECT_EQ(tint[3], (Rgb{114, 114, 255}));
}
