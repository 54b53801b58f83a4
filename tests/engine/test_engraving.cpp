// Engraved piece names: label composition, face choice, recessed caps, thin walls, the pipeline.

#include "surfacic/engraving.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "surfacic/cube_pipeline.hpp"
#include "surfacic/piece_io.hpp"

#include "mesh_fixtures.hpp"
#include "self_intersections.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::surfacic;
using json = nlohmann::ordered_json;

namespace {

geom::Ring ring_of(const test::Ring2& pts) {
    geom::Ring r(static_cast<Eigen::Index>(pts.size()), 2);
    for (std::size_t i = 0; i < pts.size(); ++i) r.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1];
    return r;
}

geom::PolygonRings poly(const test::Ring2& ext, const std::vector<test::Ring2>& holes = {}) {
    geom::PolygonRings p{ring_of(ext), {}};
    for (const auto& h : holes) p.holes.push_back(ring_of(h));
    return p;
}

// Block digits 10 mm tall on a 7 mm advance: "1" a bar, "0" a frame, "8" a frame with two
// counters, "_" below the baseline, "." a square.
GlyphSet digit_glyphs() {
    GlyphSet g;
    g.height = 10.0;
    g.advance = 7.0;
    g.glyphs['1'] = {poly(test::rect_ring(2, 0, 4, 10))};
    g.glyphs['0'] = {poly(test::rect_ring(0, 0, 6, 10), {test::rect_ring(2, 2, 4, 8)})};
    g.glyphs['8'] = {poly(test::rect_ring(0, 0, 6, 10), {test::rect_ring(2, 2, 4, 4), test::rect_ring(2, 6, 4, 8)})};
    g.glyphs['_'] = {poly(test::rect_ring(0, -2, 6, -1))};
    g.glyphs['.'] = {poly(test::rect_ring(2, 0, 4, 2))};
    return g;
}

geom::IndexedMesh block(const Xyz& lo, const Xyz& hi) {
    return test::extrude(test::rect_ring(lo[0], lo[1], hi[0], hi[1]), {}, {lo[2], hi[2]});
}

geom::EdgeReport report_of(vtkPolyData* pd) {
    return geom::edge_report(geom::merge_identical_points(geom::from_polydata(pd)));
}

// A box whose only plane touching the block [lo, hi] is the named face.
std::pair<Xyz, Xyz> box_on_face(const Xyz& lo, const Xyz& hi, BoxFace face) {
    const auto fr = face_frame(face);
    Xyz c, s;
    for (int a = 0; a < 3; ++a) {
        c[a] = (lo[a] + hi[a]) / 2;
        s[a] = hi[a] - lo[a] + 20;
    }
    c[fr.fixed_idx] -= fr.sign * 10.0;
    return {c, s};
}

double area_of(const geom::PolygonRings& p) {
    geom::GeosGeom g = geom::make_polygon(p.exterior, p.holes);
    return geom::area(g.get());
}

// Mean u of a letter polygon's exterior.
double mean_u(const geom::PolygonRings& p) { return p.exterior.col(0).mean(); }

// Extreme inward reach of the piece on the fixed axis of a face, measured from its plane.
double inward_reach(vtkPolyData* pd, BoxFace face, double plane) {
    const auto fr = face_frame(face);
    const auto m = geom::from_polydata(pd);
    double reach = 0;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i) {
        const double d = fr.sign * (plane - m.V(i, fr.fixed_idx));
        reach = std::max(reach, d);
    }
    return reach;
}

// Distinct inward depths of the vertices lying strictly between the plane and `below` mm in.
std::vector<double> floor_levels(vtkPolyData* pd, BoxFace face, double plane, double below) {
    const auto fr = face_frame(face);
    const auto m = geom::from_polydata(pd);
    std::vector<double> levels;
    for (Eigen::Index i = 0; i < m.V.rows(); ++i) {
        const double d = fr.sign * (plane - m.V(i, fr.fixed_idx));
        if (d <= 1e-6 || d >= below) continue;
        if (std::none_of(levels.begin(), levels.end(), [&](double l) { return std::abs(l - d) < 1e-6; }))
            levels.push_back(d);
    }
    std::sort(levels.begin(), levels.end());
    return levels;
}

}  // namespace

// ---- Labels ----

TEST(EngravingText, ComposePlacesGlyphsAtTheAdvanceAndLeavesBlanksForUnknownCharacters) {
    const auto g = digit_glyphs();
    struct Case {
        std::string label;
        double area;      // sum of the glyph areas
        double max_x;     // right end of the last glyph
    };
    const Case cases[] = {
        {"1", 20, 4},
        {"10", 20 + 48, 13},
        {"1 0", 20 + 48, 20},   // the space leaves one advance
        {"1a_", 20 + 6, 20},    // so does a letter; "_" ends at 2 x 7 + 6
    };
    for (const auto& c : cases) {
        auto geom_ = compose_label(c.label, &g);
        ASSERT_TRUE(geom_) << c.label;
        EXPECT_NEAR(geom::area(geom_.get()), c.area, 1e-9) << c.label;
        double max_x = -1e9;
        for (const auto& p : geom::polygon_rings(geom_.get())) max_x = std::max(max_x, p.exterior.col(0).maxCoeff());
        EXPECT_NEAR(max_x, c.max_x, 1e-9) << c.label;
    }
    EXPECT_FALSE(compose_label("", &g));
    EXPECT_FALSE(compose_label("ab c", &g));
    EXPECT_FALSE(compose_label("10", nullptr));
    const GlyphSet empty;
    EXPECT_FALSE(compose_label("10", &empty));
}

TEST(EngravingText, EvenOddContoursMakeCountersIntoHoles) {
    const std::vector<geom::Ring> eight = {ring_of(test::rect_ring(0, 0, 6, 10)), ring_of(test::rect_ring(2, 2, 4, 4)),
                                           ring_of(test::rect_ring(2, 6, 4, 8))};
    auto shape = contours_to_shape(eight);
    ASSERT_TRUE(shape);
    const auto polys = geom::polygon_rings(shape.get());
    ASSERT_EQ(polys.size(), 1u);
    EXPECT_EQ(polys[0].holes.size(), 2u);
    EXPECT_NEAR(geom::area(shape.get()), 60 - 8, 1e-9);
    EXPECT_FALSE(contours_to_shape({}));
}

// ---- Face choice and exact region ----

TEST(Engraving, LargestCutFacePrefersTheLargestRegionAndTheEarlierFaceOnTies) {
    const auto mesh = block({0, 0, 0}, {40, 30, 20});
    // The box is the block: every face lies on a plane; Z faces (1200 mm²) tie, +Z comes first.
    auto fc = largest_cut_face(mesh, {20, 15, 10}, {40, 30, 20});
    ASSERT_TRUE(fc);
    EXPECT_EQ(fc->face, BoxFace::PositiveZ);
    EXPECT_NEAR(fc->area, 1200, 1e-6);
    // Only the -Y plane touches the block.
    auto [c, s] = box_on_face({0, 0, 0}, {40, 30, 20}, BoxFace::NegativeY);
    fc = largest_cut_face(mesh, c, s);
    ASSERT_TRUE(fc);
    EXPECT_EQ(fc->face, BoxFace::NegativeY);
    EXPECT_NEAR(fc->area, 800, 1e-6);
    // Without the outline: the same single plane, no rings; with several planes, as above.
    const auto bare = largest_cut_face(mesh, c, s, ENGRAVE_PLANE_TOL, false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->face, BoxFace::NegativeY);
    EXPECT_EQ(bare->plane_value, fc->plane_value);
    EXPECT_NEAR(bare->area, 800, 1e-6);
    EXPECT_TRUE(bare->exterior_2d.empty());
    const auto several = largest_cut_face(mesh, {20, 15, 10}, {40, 30, 20}, ENGRAVE_PLANE_TOL, false);
    ASSERT_TRUE(several);
    EXPECT_EQ(several->face, BoxFace::PositiveZ);
    EXPECT_FALSE(several->exterior_2d.empty());
    // No plane touches it.
    EXPECT_FALSE(largest_cut_face(mesh, {20, 15, 10}, {60, 50, 40}));
    EXPECT_FALSE(largest_cut_face(mesh, {20, 15, 10}, {60, 50, 40}, ENGRAVE_PLANE_TOL, false));
}

TEST(Engraving, ExactRegionKeepsTheLargestPieceOfThePlaneWithItsHoles) {
    // Two blocks side by side on z = 0..10, the larger one with a square tunnel.
    auto big = test::extrude(test::rect_ring(0, 0, 40, 30), {test::rect_ring(15, 10, 25, 20)}, {0, 10});
    auto small = block({50, 0, 0}, {60, 10, 10});
    const auto mesh = test::concat({big, small});
    auto fc = largest_cut_face(mesh, {30, 15, 5}, {60, 30, 10});
    ASSERT_TRUE(fc);
    auto region = exact_cap_rings(mesh, *fc);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->exterior.size(), 4u);
    ASSERT_EQ(region->interiors.size(), 1u);
    EXPECT_NEAR(std::abs(signed_area_2d(region->exterior)), 1200, 1e-9);
    EXPECT_NEAR(std::abs(signed_area_2d(region->interiors[0])), 100, 1e-9);
}

// ---- Engraving one piece ----

TEST(Engraving, EveryFaceStaysClosedWithFloorsAtDepthAndMirroredWhereNamed) {
    const auto g = digit_glyphs();
    const Xyz lo{0, 0, 0}, hi{60, 50, 40};
    const std::map<BoxFace, bool> mirrored = {{BoxFace::PositiveX, false}, {BoxFace::NegativeX, true}, {BoxFace::PositiveY, true},
                                                  {BoxFace::NegativeY, false}, {BoxFace::PositiveZ, false}, {BoxFace::NegativeZ, true}};
    for (const auto& [face, mirror] : mirrored) {
        SCOPED_TRACE(face_name(face));
        auto piece = geom::to_polydata(block(lo, hi));
        auto [c, s] = box_on_face(lo, hi, face);
        const auto fr = face_frame(face);
        const double plane = fr.sign > 0 ? hi[fr.fixed_idx] : lo[fr.fixed_idx];
        EngraveOptions o;
        o.char_height_mm = 10.0;
        EngraveReport rep;
        auto out = engrave_part(piece, "10", c, s, &g, o, &rep);
        ASSERT_TRUE(rep.engraved);
        EXPECT_NE(out.Get(), piece.Get());
        EXPECT_EQ(rep.face, face);
        EXPECT_DOUBLE_EQ(rep.height_mm, 10.0);
        EXPECT_DOUBLE_EQ(rep.depth_mm, 2.0);
        EXPECT_EQ(rep.angle_deg, 0.0);
        EXPECT_EQ(rep.mirrored, mirror);
        const auto er = report_of(out);
        EXPECT_TRUE(er.closed_manifold()) << er.boundary << " " << er.non_manifold << " " << er.misoriented;
        EXPECT_EQ(test::self_intersections(geom::from_polydata(out)), 0u);
        // Floors 2 mm in, nothing deeper than the block itself.
        EXPECT_EQ(floor_levels(out, face, plane, 5.0), std::vector<double>{2.0});
        // The volume drops by the letters' area times the depth: "1" 20 mm² and "0" 48 mm².
        const double v0 = geom::signed_volume(geom::from_polydata(piece));
        const double v1 = geom::signed_volume(geom::merge_identical_points(geom::from_polydata(out)));
        EXPECT_NEAR(v0 - v1, 68 * 2.0, 1e-6);
        // Reading order: the "1" (no counter) left of the "0" as seen from outside.
        ASSERT_EQ(rep.letter_polygons.size(), 2u);
        const auto& one = rep.letter_polygons[0].holes.empty() ? rep.letter_polygons[0] : rep.letter_polygons[1];
        const auto& zero = rep.letter_polygons[0].holes.empty() ? rep.letter_polygons[1] : rep.letter_polygons[0];
        EXPECT_EQ(zero.holes.size(), 1u);
        EXPECT_EQ(mean_u(one) < mean_u(zero), !mirror);
        // Letter outlines are the glyph polygons: same areas.
        EXPECT_NEAR(area_of(one), 20, 1e-6);
        EXPECT_NEAR(area_of(zero), 48, 1e-6);
    }
}

// A piece with a repeated point is checked whole after the engraving (an exact merge joins its
// copies), one without only around the new cap: both come out engraved and closed.
TEST(Engraving, PiecesWithAndWithoutRepeatedPointsStayClosed) {
    const auto g = digit_glyphs();
    const Xyz lo{0, 0, 0}, hi{60, 50, 40};
    auto [c, s] = box_on_face(lo, hi, BoxFace::PositiveZ);
    for (const bool repeated : {false, true}) {
        SCOPED_TRACE(repeated ? "repeated point" : "points apart");
        geom::IndexedMesh mesh = block(lo, hi);
        if (repeated) {
            // A copy of a corner on the far side, used by one face in place of the corner.
            const Eigen::Index n = mesh.V.rows();
            mesh.V.conservativeResize(n + 1, 3);
            mesh.V.row(n) = mesh.V.row(mesh.F(0, 0));
            mesh.F(0, 0) = static_cast<int>(n);
        }
        auto piece = geom::to_polydata(mesh);
        EngraveOptions o;
        o.char_height_mm = 10.0;
        EngraveReport rep;
        auto out = engrave_part(piece, "10", c, s, &g, o, &rep);
        ASSERT_TRUE(rep.engraved);
        const auto er = report_of(out);
        EXPECT_TRUE(er.closed_manifold()) << er.boundary << " " << er.non_manifold << " " << er.misoriented;
        EXPECT_NEAR(geom::signed_volume(geom::merge_identical_points(geom::from_polydata(piece))) -
                        geom::signed_volume(geom::merge_identical_points(geom::from_polydata(out))),
                    68 * 2.0, 1e-6);
    }
}

TEST(Engraving, ScalesDownOrTurnsWhenTheFaceIsSmallAndSkipsWhenNothingFits) {
    const auto g = digit_glyphs();
    struct Case {
        const char* what;
        Xyz hi;           // block from the origin; engraved on +Z
        bool engraved;
        double height;    // expected height (0: not checked)
        double angle;
    };
    // Label "10": 13 x 10 mm; margin 1.5 mm at 10 mm.
    const Case cases[] = {
        {"room to spare", {40, 40, 20}, true, 10.0, 0.0},
        {"wide but low: smaller, upright", {40, 9, 20}, true, 6.0, 0.0},
        {"narrow and tall: turned", {9, 40, 20}, true, 6.0, 90.0},
        {"too small even at 2 mm", {3.5, 3.5, 20}, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto piece = geom::to_polydata(block({0, 0, 0}, c.hi));
        auto [bc, bs] = box_on_face({0, 0, 0}, c.hi, BoxFace::PositiveZ);
        EngraveOptions o;
        o.char_height_mm = 10.0;
        EngraveReport rep;
        auto out = engrave_part(piece, "10", bc, bs, &g, o, &rep);
        EXPECT_EQ(rep.engraved, c.engraved);
        if (!c.engraved) {
            EXPECT_EQ(out.Get(), piece.Get());
            continue;
        }
        EXPECT_NEAR(rep.height_mm, c.height, 0.25);
        EXPECT_NEAR(rep.depth_mm, 0.2 * rep.height_mm, 1e-12);
        EXPECT_EQ(rep.angle_deg, c.angle);
        EXPECT_TRUE(report_of(out).closed_manifold());
        EXPECT_EQ(test::self_intersections(geom::from_polydata(out)), 0u);
        EXPECT_NEAR(inward_reach(out, BoxFace::PositiveZ, c.hi[2]) - 0, c.hi[2], 1e-9);
    }
}

TEST(Engraving, LettersNeverBreakThroughAThinWall) {
    const auto g = digit_glyphs();
    // A tube along z with walls of the given thickness; the label goes on its +X wall.
    struct Case {
        double wall;
        bool engraved;
        double depth;       // letter floors (mm in from the face)
    };
    const Case cases[] = {
        {10.0, true, 2.0},  // thick: full depth
        {2.5, true, 1.5},   // less deep, 1 mm of material kept behind the floors
        {1.2, false, 0.0},  // too thin for a useful depth: no label
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wall);
        const double w = c.wall;
        auto mesh = test::extrude(test::rect_ring(0, 0, 40, 40), {test::rect_ring(w, w, 40 - w, 40 - w)}, {0, 60});
        auto piece = geom::to_polydata(mesh);
        auto [bc, bs] = box_on_face({0, 0, 0}, {40, 40, 60}, BoxFace::PositiveX);
        EngraveOptions o;
        o.char_height_mm = 10.0;
        EngraveReport rep;
        auto out = engrave_part(piece, "10", bc, bs, &g, o, &rep);
        EXPECT_EQ(rep.engraved, c.engraved);
        if (!c.engraved) {
            EXPECT_EQ(out.Get(), piece.Get());
            continue;
        }
        EXPECT_TRUE(report_of(out).closed_manifold());
        EXPECT_EQ(test::self_intersections(geom::from_polydata(out)), 0u);
        EXPECT_EQ(floor_levels(out, BoxFace::PositiveX, 40, w), std::vector<double>{c.depth});
        EXPECT_LE(c.depth, w - ENGRAVE_MIN_BACKING_MM + 1e-9);
    }
    // Without the bound the 2.5 mm wall would lose 2 mm, the bound is what keeps the 1 mm.
    auto mesh = test::extrude(test::rect_ring(0, 0, 40, 40), {test::rect_ring(2.5, 2.5, 37.5, 37.5)}, {0, 60});
    auto [bc, bs] = box_on_face({0, 0, 0}, {40, 40, 60}, BoxFace::PositiveX);
    EngraveOptions o;
    o.char_height_mm = 10.0;
    o.limit_depth_by_material = false;
    auto out = engrave_part(geom::to_polydata(mesh), "10", bc, bs, &g, o);
    EXPECT_EQ(floor_levels(out, BoxFace::PositiveX, 40, 2.5), std::vector<double>{2.0});
}

TEST(Engraving, ADepthLimitOnlyAffectsTheLettersItNames) {
    const auto g = digit_glyphs();
    FaceContour fc;
    fc.face = BoxFace::PositiveZ;
    fc.u_idx = 0;
    fc.v_idx = 1;
    fc.fixed_idx = 2;
    fc.plane_value = 10;
    fc.exterior_2d = {{0, 0}, {40, 0}, {40, 40}, {0, 40}};
    fc.area = 1600;
    auto label = compose_label("11", &g);
    // Thin material under the right half of the face: letters there get 1 mm.
    LetterDepthLimit limit = [](const geom::PolygonRings& p, double depth) {
        return p.exterior.col(0).mean() > 20 ? 1.0 : depth;
    };
    auto cap = build_engraved_cap(fc, label.get(), 10.0, 0.2, 2.0, std::nullopt, limit);
    ASSERT_TRUE(cap);
    ASSERT_EQ(cap->letter_depths.size(), 2u);
    std::vector<double> d = cap->letter_depths;
    std::sort(d.begin(), d.end());
    EXPECT_EQ(d, (std::vector<double>{1.0, 2.0}));
    // The cap closes the face as a whole: its boundary is exactly the square's outline.
    const auto er = geom::edge_report(cap->mesh);
    EXPECT_EQ(er.boundary, 4u);
    EXPECT_EQ(er.non_manifold, 0u);
    EXPECT_EQ(er.misoriented, 0u);
}

TEST(Engraving, KeepsColourAndProvenanceAndColoursTheNewCells) {
    const auto g = digit_glyphs();
    auto mesh = block({0, 0, 0}, {40, 40, 20});
    mesh.face_rgb.assign(static_cast<std::size_t>(mesh.F.rows()), geom::Rgb{10, 20, 30});
    mesh.src_tri.resize(static_cast<std::size_t>(mesh.F.rows()));
    for (std::size_t i = 0; i < mesh.src_tri.size(); ++i) mesh.src_tri[i] = static_cast<std::int32_t>(i);
    auto [bc, bs] = box_on_face({0, 0, 0}, {40, 40, 20}, BoxFace::PositiveZ);
    EngraveOptions o;
    o.char_height_mm = 10.0;
    o.cap_color = geom::Rgb{200, 100, 50};
    EngraveReport rep;
    auto out = engrave_part(geom::to_polydata(mesh), "8", bc, bs, &g, o, &rep);
    ASSERT_TRUE(rep.engraved);
    const auto m = geom::from_polydata(out);
    ASSERT_TRUE(m.has_rgb());
    ASSERT_TRUE(m.has_src_tri());
    int old_cells = 0, new_cells = 0;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        const auto i = static_cast<std::size_t>(f);
        if (m.src_tri[i] >= 0) {
            ++old_cells;
            EXPECT_EQ(m.face_rgb[i], (geom::Rgb{10, 20, 30}));
        } else {
            ++new_cells;
            EXPECT_EQ(m.face_rgb[i], (geom::Rgb{200, 100, 50}));
        }
    }
    EXPECT_EQ(old_cells, mesh.F.rows() - 2);  // the two triangles of the top were replaced
    EXPECT_GT(new_cells, 0);
    // "8": one letter with two counters left at face level.
    ASSERT_EQ(rep.letter_polygons.size(), 1u);
    EXPECT_EQ(rep.letter_polygons[0].holes.size(), 2u);
    EXPECT_TRUE(report_of(out).closed_manifold());
    EXPECT_EQ(test::self_intersections(geom::from_polydata(out)), 0u);
}

TEST(Engraving, WithoutLabelOrGlyphsThePieceIsReturnedAsIs) {
    const auto g = digit_glyphs();
    auto piece = geom::to_polydata(block({0, 0, 0}, {40, 40, 20}));
    EXPECT_EQ(engrave_part(piece, "", {20, 20, 10}, {40, 40, 20}, &g).Get(), piece.Get());
    EXPECT_EQ(engrave_part(piece, "10", {20, 20, 10}, {40, 40, 20}, nullptr).Get(), piece.Get());
    EXPECT_EQ(engrave_part(piece, "abc", {20, 20, 10}, {40, 40, 20}, &g).Get(), piece.Get());
    EXPECT_EQ(engrave_part(piece, "10", {20, 20, 10}, {80, 80, 80}, &g).Get(), piece.Get());  // no cut face
}

// ---- In the per-box pipeline ----

TEST(Engraving, PipelinePiecesOfABlockCutInTwoAreEngravedAndClosed) {
    const auto g = digit_glyphs();
    // Each box reaches past the model on every side but the shared plane x = 40.
    auto model = geom::to_polydata(block({0, 0, 0}, {80, 60, 40}));
    PipelineStats stats;
    const std::tuple<std::string, double, BoxFace> boxes[] = {{"0.0.0", 15.0, BoxFace::PositiveX},
                                                                  {"1.0.0", 65.0, BoxFace::NegativeX}};
    for (const auto& [name, cx, face] : boxes) {
        SCOPED_TRACE(name);
        const auto out = test::scratch_dir("engraving_pipeline_" + name);
        CubeOptions o;
        o.engrave.enabled = true;
        o.engrave.glyph_set = &g;
        o.engrave.height_mm = 10.0;
        o.stats = &stats;
        const auto box = planning::CubeSpec::from_center(name, {cx, 30.0, 20.0}, {50.0, 80.0, 60.0});
        const auto r = process_cube_surfacic(model, box, out, o);
        ASSERT_EQ(r.exported_files.size(), 1u);
        auto piece = morcela::io::read_piece_polydata(r.exported_files[0]);
        EXPECT_TRUE(report_of(piece).closed_manifold());
        EXPECT_EQ(test::self_intersections(geom::from_polydata(piece)), 0u);
        // The cut face carries the label at full height, 2 mm deep.
        EXPECT_EQ(floor_levels(piece, face, 40, 10), std::vector<double>{2.0});
        const double v = geom::signed_volume(geom::merge_identical_points(geom::from_polydata(piece)));
        EXPECT_LT(v, 40.0 * 60 * 40 - 1.0);
    }
    EXPECT_GT(stats.nanoseconds[PipelineStats::Engrave].load(), 0);
    EXPECT_STREQ(PipelineStats::stage_name(PipelineStats::Engrave), "engrave");
}

TEST(Engraving, RealMeshPiecesStayClosed) {
    const auto g = digit_glyphs();
    int engraved = 0, checked = 0;
    for (const char* name : {"cheese_18k.stl", "fandisk_13k.stl", "armadillo_52k.stl"}) {
        const auto path = test::shared_mesh(name);
        if (!path) GTEST_SKIP() << "shared meshes absent";
        SCOPED_TRACE(name);
        auto model = morcela::io::read_piece_polydata(*path);
        double b[6];
        model->GetBounds(b);
        const Xyz size{(b[1] - b[0]) / 2 + 1, b[3] - b[2] + 2, b[5] - b[4] + 2};
        const Xyz center{b[0] - 0.5 + size[0] / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
        const auto out = test::scratch_dir(std::string("engraving_real_") + name);
        const auto box = planning::CubeSpec::from_center("0.0.0", center, size);
        const auto r = process_cube_surfacic(model, box, out);
        for (const auto& f : r.exported_files) {
            auto piece = morcela::io::read_piece_polydata(f);
            const bool closed = report_of(piece).closed_manifold();
            EngraveOptions o;
            o.char_height_mm = 10.0;
            EngraveReport rep;
            auto res = engrave_part(piece, "0.0.0_1", center, size, &g, o, &rep);
            ++checked;
            if (!rep.engraved) continue;
            ++engraved;
            if (closed) {
                EXPECT_TRUE(report_of(res).closed_manifold()) << f;
                EXPECT_EQ(test::self_intersections(geom::from_polydata(res)), 0u) << f;
            }
            // No letter deeper than the full depth.
            for (double d : rep.letter_depths) EXPECT_LE(d, rep.depth_mm + 1e-12);
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_GT(engraved, 0);
}
