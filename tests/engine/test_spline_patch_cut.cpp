// The closed-curve cut: membranes through small bodies give closed pieces whose volumes add up,
// exact caps on the membrane, the joined verdict and the pre-cut, the refusals with their data,
// the tenon, the replay of the second stage, colours and provenance, and cancellation.
#include "spline/patch_cut.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "spline/curve.hpp"
#include "spline/open_sheet.hpp"
#include "spline/skin_projection.hpp"

#include "geodesic_ball.hpp"
#include "log_capture.hpp"
#include "mesh_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace morcela;
using namespace morcela::spline;

namespace {

geom::IndexedMesh cylinder(double r, int n, std::vector<double> levels) {
    return test::extrude(test::circle_ring(0, 0, r, n), {}, levels);
}

// A horizontal loop of n points on the circle of radius r at height z, around (cx, cy).
Eigen::MatrixX3d ring_loop(double cx, double cy, double r, double z, int n, double phase = 0.013) {
    Eigen::MatrixX3d pts(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n + phase;
        pts.row(i) << cx + r * std::cos(a), cy + r * std::sin(a), z;
    }
    return pts;
}

// A loop around the section of a box in the plane z (its four sides, points along each), a hair
// inside the walls: a loop point exactly on a model edge is a degenerate case of its own.
Eigen::MatrixX3d box_loop(double x0, double y0, double x1, double y1, double z, int per_side = 6) {
    const double in = 0.013;
    x0 += in, y0 += in, x1 -= in, y1 -= in;
    std::vector<Vec3> pts;
    const std::array<Vec3, 4> c = {Vec3(x0, y0, z), Vec3(x1, y0, z), Vec3(x1, y1, z), Vec3(x0, y1, z)};
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < per_side; ++k) pts.push_back(c[std::size_t(s)] + (c[std::size_t((s + 1) % 4)] - c[std::size_t(s)]) * (double(k) / per_side));
    Eigen::MatrixX3d out(Eigen::Index(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) out.row(Eigen::Index(i)) = pts[i].transpose();
    return out;
}

double size_of(const geom::IndexedMesh& m) { return (m.V.colwise().maxCoeff() - m.V.colwise().minCoeff()).maxCoeff(); }

void expect_closed_pieces(const PatchCutResult& r, double volume) {
    double sum = 0.0;
    for (const auto& p : r.pieces) {
        const auto report = geom::edge_report(p);
        EXPECT_TRUE(report.closed_manifold()) << "open " << report.boundary << ", non-manifold " << report.non_manifold
                                              << ", misoriented " << report.misoriented;
        const double v = geom::signed_volume(p);
        EXPECT_GT(v, 0.0);
        sum += v;
    }
    EXPECT_NEAR(sum, volume, 1e-6 * volume);
    for (auto n : r.closure.open_edges) EXPECT_EQ(n, 0);
}

std::string refusal(const std::function<void()>& f, SplineCutError* out = nullptr) {
    try {
        f();
    } catch (const SplineCutError& e) {
        if (out) *out = e;
        return e.what();
    }
    return "";
}

}  // namespace

TEST(SplinePatchCut, LoopAroundACylinderCutsItInTwoOnTheMembrane) {
    const auto body = cylinder(20, 48, {0, 10, 20, 30, 40});
    const double volume = geom::signed_volume(body);
    const auto membrane = build_patch_surface(ring_loop(0, 0, 20, 17.3, 40), size_of(body));
    const auto r = run_patch_cut(body, {membrane});
    ASSERT_EQ(r.pieces.size(), 2u);
    EXPECT_FALSE(r.joined);
    expect_closed_pieces(r, volume);
    EXPECT_EQ(r.closure.welds_1e7 + r.closure.welds_1e4 + r.closure.forced + r.closure.fan_caps, 0);
    EXPECT_EQ(r.stats.split, 48 * 2);
    EXPECT_LT(r.stats.area_gap, 1e-9);
    // Every cap vertex lies on the membrane's plane; the lower piece holds 17.3 of 40.
    ASSERT_TRUE(r.caps[0]);
    for (Eigen::Index i = 0; i < r.caps[0]->V.rows(); ++i) EXPECT_NEAR(r.caps[0]->V(i, 2), 17.3, 1e-9);
    double lower = 0.0;
    for (const auto& p : r.pieces)
        if (p.V.col(2).minCoeff() < 1.0) lower = geom::signed_volume(p);
    EXPECT_NEAR(lower, volume * 17.3 / 40.0, 1e-6 * volume);
    EXPECT_GE(r.contour.size(), 96u);
}

TEST(SplinePatchCut, PiecesInheritColourAndProvenanceCapsTakeTheirOwn) {
    auto body = cylinder(20, 24, {0, 20, 40});
    body.face_rgb.assign(std::size_t(body.F.rows()), geom::Rgb{255, 0, 0});
    body.src_tri.resize(std::size_t(body.F.rows()));
    for (std::size_t i = 0; i < body.src_tri.size(); ++i) body.src_tri[i] = std::int32_t(1000 + i);
    const auto membrane = build_patch_surface(ring_loop(0, 0, 20, 9.1, 24), 40.0);
    const auto r = run_patch_cut(body, {membrane}, geom::Rgb{1, 2, 3});
    ASSERT_EQ(r.pieces.size(), 2u);
    for (const auto& p : r.pieces) {
        ASSERT_EQ(p.face_rgb.size(), std::size_t(p.F.rows()));
        ASSERT_EQ(p.src_tri.size(), std::size_t(p.F.rows()));
        long caps = 0;
        for (std::size_t i = 0; i < p.src_tri.size(); ++i) {
            if (p.src_tri[i] == -1) {
                ++caps;
                EXPECT_EQ(p.face_rgb[i], (geom::Rgb{1, 2, 3}));
            } else {
                EXPECT_GE(p.src_tri[i], 1000);
                EXPECT_EQ(p.face_rgb[i], (geom::Rgb{255, 0, 0}));
            }
        }
        EXPECT_GT(caps, 0);
    }
    // Without a colour of its own, the cap is grey.
    const auto grey = run_patch_cut(body, {membrane});
    bool seen = false;
    for (std::size_t i = 0; i < grey.pieces[0].src_tri.size(); ++i)
        if (grey.pieces[0].src_tri[i] == -1) {
            seen = true;
            EXPECT_EQ(grey.pieces[0].face_rgb[i], DEFAULT_CAP_COLOR);
        }
    EXPECT_TRUE(seen);
}

TEST(SplinePatchCut, TubeSectionKeepsItsHole) {
    const auto body = test::extrude(test::circle_ring(0, 0, 20, 40), {test::circle_ring(0, 0, 12, 32)}, {0, 10, 20, 30, 40});
    const double volume = geom::signed_volume(body);
    const auto r = run_patch_cut(body, {build_patch_surface(ring_loop(0, 0, 20, 21.7, 40), 40.0)});
    ASSERT_EQ(r.pieces.size(), 2u);
    expect_closed_pieces(r, volume);
    ASSERT_TRUE(r.caps[0]);
    // The cap is the annulus: no cap point inside the hole.
    for (Eigen::Index i = 0; i < r.caps[0]->V.rows(); ++i)
        EXPECT_GE(std::hypot(r.caps[0]->V(i, 0), r.caps[0]->V(i, 1)), 12.0 * std::cos(M_PI / 32) - 1e-9);
    EXPECT_NEAR(geom::surface_area(*r.caps[0]), M_PI * (20 * 20 - 12 * 12), 0.05 * M_PI * 400);
}

TEST(SplinePatchCut, ShellThatNoCurveCrossesJoinsTheSideItLiesOn) {
    const auto cyl = cylinder(20, 24, {0, 20, 40});
    const auto cube = test::extrude(test::rect_ring(40, 40, 50, 50), {}, {30, 35});
    const auto body = test::concat({cyl, cube});
    const auto r = run_patch_cut(body, {build_patch_surface(ring_loop(0, 0, 20, 12.3, 24), 50.0)});
    ASSERT_EQ(r.pieces.size(), 2u);
    expect_closed_pieces(r, geom::signed_volume(body));
    for (const auto& p : r.pieces) {
        const bool upper = p.V.col(2).maxCoeff() > 30.0;
        const bool has_cube = p.V.col(0).maxCoeff() > 45.0;
        EXPECT_EQ(upper, has_cube);
    }
}

TEST(SplinePatchCut, RodThatTheMembranesMarginPiercesStaysWhole) {
    // A wide margin (10 mm) reaches a rod standing beside the cylinder: its section is a second
    // closed curve, outside the wall, which is dropped.
    const auto body = test::concat({cylinder(20, 48, {0, 10, 20, 30, 40}), test::extrude(test::circle_ring(26, 0, 2, 16), {}, {0, 20, 40})});
    const auto r = run_patch_cut(body, {build_patch_surface(ring_loop(0, 0, 20, 17.3, 40), 1600.0)});
    EXPECT_EQ(r.stats.dropped_other_wall, 1);
    ASSERT_EQ(r.pieces.size(), 2u);
    expect_closed_pieces(r, geom::signed_volume(body));
    // The rod, uncut, goes with the upper piece, beside which its centre lies.
    int with_rod = 0;
    for (const auto& p : r.pieces)
        if (p.V.col(0).maxCoeff() > 23.0) {
            ++with_rod;
            bool cylinder_top = false;
            for (Eigen::Index i = 0; i < p.V.rows(); ++i) cylinder_top = cylinder_top || (p.V(i, 0) < 20.0 && p.V(i, 2) == 40.0);
            EXPECT_TRUE(cylinder_top);
        }
    EXPECT_EQ(with_rod, 1);
}

TEST(SplinePatchCut, RingCutOnceIsJoinedTwiceInTwoAndPreCutHasItsSlitsCapped) {
    const auto ring = test::extrude(test::circle_ring(0, 0, 30, 48), {test::circle_ring(0, 0, 20, 48)}, {0, 5, 10});
    const double volume = geom::signed_volume(ring);
    // A loop around the arm of the ring at y = 0.3, in the xz plane.
    const auto arm = [](double sign) {
        Eigen::MatrixX3d pts = box_loop(20.1, 0.05, 29.9, 9.95, 0.0, 5);
        Eigen::MatrixX3d out(pts.rows(), 3);
        for (Eigen::Index i = 0; i < pts.rows(); ++i) out.row(i) << sign * pts(i, 0), 0.3, pts(i, 1);
        return out;
    };
    // A wide margin: the loop runs a little inside the arm's polygonal walls.
    const auto m1 = build_patch_surface(arm(1.0), 600.0);
    const auto m2 = build_patch_surface(arm(-1.0), 600.0);
    const auto once = run_patch_cut(ring, {m1});
    EXPECT_TRUE(once.joined);
    EXPECT_EQ(once.joined_surfaces, std::vector<int>{0});
    EXPECT_TRUE(once.pieces.empty());
    EXPECT_TRUE(once.caps.empty());
    // finalize gives the joined result at every call.
    EXPECT_TRUE(once.prepared->finalize(TenonSettings{}).joined);

    const auto twice = run_patch_cut(ring, {m1, m2});
    EXPECT_FALSE(twice.joined);
    ASSERT_EQ(twice.pieces.size(), 2u);
    expect_closed_pieces(twice, volume);

    const auto pre = run_patch_cut(ring, {m1}, std::nullopt, JOINED_HALF_GAP_MM, once.reuse, {}, TenonSettings{});
    EXPECT_TRUE(pre.joined);
    ASSERT_EQ(pre.pieces.size(), 1u);
    EXPECT_FALSE(pre.closure.tenon);
    EXPECT_EQ(pre.caps.size(), 2u);
    const auto report = geom::edge_report(pre.pieces[0]);
    EXPECT_TRUE(report.closed_manifold());
    // The slit of 0.05 mm takes its slab of the arm.
    const double slab = 2 * JOINED_HALF_GAP_MM * 10.0 * 10.0;
    EXPECT_NEAR(geom::signed_volume(pre.pieces[0]), volume - slab, 0.02 * slab);
}

TEST(SplinePatchCut, RefusalsCarryTheirData) {
    // A pillar far inside the margin of a loop drawn around nothing: grazing.
    const auto slab = test::extrude(test::rect_ring(0, 0, 100, 100), {}, {0, 10});
    const auto pillar = test::extrude(test::rect_ring(48, 48, 52, 52), {}, {12, 30});
    const auto body = test::concat({slab, pillar});
    SplineCutError error("");
    const auto graze = refusal([&] { run_patch_cut(body, {build_patch_surface(ring_loop(50, 50, 30, 20, 30), 100.0)}); }, &error);
    EXPECT_NE(graze.find("only grazes the part"), std::string::npos) << graze;
    EXPECT_TRUE(error.retry_shift.value_or(false));
    EXPECT_EQ(error.surface_index, 0);
    EXPECT_EQ(error.patch_index, 0);
    EXPECT_TRUE(error.reuse);
    EXPECT_FALSE(error.section_curves.empty());
    EXPECT_FALSE(error.raw_segments.empty());

    // A membrane half inside a box: the cut line ends on its rim.
    const auto box = test::extrude(test::rect_ring(0, 0, 40, 40), {}, {0, 20, 40});
    SplineCutError rim("");
    const auto inside = refusal([&] { run_patch_cut(box, {build_patch_surface(ring_loop(40, 20, 10, 21, 24), 40.0)}); }, &rim);
    EXPECT_NE(inside.find("ends inside the part"), std::string::npos) << inside;
    EXPECT_TRUE(rim.retry_shift.value_or(false));

    // Far from the body: nothing to cut, and nothing to retry.
    SplineCutError far("");
    EXPECT_EQ(refusal([&] { run_patch_cut(box, {build_patch_surface(ring_loop(200, 200, 10, 21, 24), 40.0)}); }, &far),
              "the curve does not cut the part");
    EXPECT_FALSE(far.retry_shift);
    EXPECT_EQ(far.patch_index_or(7), 7);
    EXPECT_EQ(refusal([&] { run_patch_cut(geom::IndexedMesh{}, {build_patch_surface(ring_loop(0, 0, 1, 0, 8), 1.0)}); }),
              "the part has no triangle");
    EXPECT_EQ(refusal([&] { run_patch_cut(box, {}); }), "the curve does not cut the part");
}

TEST(SplinePatchCut, TenonOnARectangularCapAndItsReplay) {
    const auto box = test::extrude(test::rect_ring(0, 0, 40, 20), {}, {0, 15, 45, 60});
    const double volume = geom::signed_volume(box);
    // A wide margin: resampled at the loop's spacing, the rim cuts the box's corners short.
    const auto membrane = build_patch_surface(box_loop(0, 0, 40, 20, 27.3, 8), 600.0);
    const auto prepared = prepare_patch_cut(box, {membrane});
    const auto bare = prepared->finalize();
    ASSERT_EQ(bare.pieces.size(), 2u);
    expect_closed_pieces(bare, volume);
    std::vector<double> bare_volumes;
    for (const auto& p : bare.pieces) bare_volumes.push_back(geom::signed_volume(p));

    // Base 18 mm = min(0.6 x 30, 2.5 x 10): the peg stands 4.5 mm out of the face, its cross-section
    // there is 9 mm square, and 9 x 9 x 4.5 / 3 mm3 move from one piece to the other.
    for (const double pct : {100.0, 50.0}) {
        const auto r = prepared->finalize(TenonSettings{pct, false});
        ASSERT_EQ(r.closure.tenon, std::optional<std::string>("ok"));
        ASSERT_EQ(r.pieces.size(), 2u);
        expect_closed_pieces(r, volume);
        const double height = 4.5 * pct / 100.0;
        const double moved = 9.0 * pct / 100.0 * 9.0 * pct / 100.0 * height / 3.0;
        double far = 0.0;
        for (const auto& p : r.pieces)
            for (Eigen::Index i = 0; i < p.V.rows(); ++i) far = std::max(far, std::abs(p.V(i, 2) - 27.3) * (std::abs(p.V(i, 2) - 27.3) < 10.0));
        EXPECT_NEAR(far, height, 1e-6);
        double gained = 0.0;
        for (std::size_t i = 0; i < 2; ++i) gained = std::max(gained, geom::signed_volume(r.pieces[i]) - bare_volumes[i]);
        EXPECT_NEAR(gained, moved, 1e-6 * volume);
    }
    // Inverted, the peg changes piece.
    const auto normal = prepared->finalize(TenonSettings{100.0, false});
    const auto inverted = prepared->finalize(TenonSettings{100.0, true});
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NEAR(geom::signed_volume(normal.pieces[i]) - bare_volumes[i],
                    -(geom::signed_volume(inverted.pieces[i]) - bare_volumes[i]), 1e-6 * volume);
    // Without a tenon the bare caps come back; the same settings give the same pieces.
    const auto again = prepared->finalize();
    EXPECT_FALSE(again.closure.tenon);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(again.pieces[i].V.isApprox(bare.pieces[i].V));
        EXPECT_EQ(again.pieces[i].F, bare.pieces[i].F);
    }
    const auto twice = prepared->finalize(TenonSettings{100.0, false});
    EXPECT_EQ(twice.pieces[0].F, normal.pieces[0].F);
    EXPECT_TRUE((twice.pieces[0].V.array() == normal.pieces[0].V.array()).all());
}

TEST(SplinePatchCut, NarrowCapGetsNoTenon) {
    const auto box = test::extrude(test::rect_ring(0, 0, 9, 30), {}, {0, 20, 40});
    const auto r = run_patch_cut(box, {build_patch_surface(box_loop(0, 0, 9, 30, 13.7, 6), 400.0)}, std::nullopt, 0.0, nullptr,
                                 {}, TenonSettings{});
    EXPECT_EQ(r.closure.tenon, std::optional<std::string>("failed"));
    expect_closed_pieces(r, geom::signed_volume(box));
}

TEST(SplinePatchCut, CancelStopsEitherStage) {
    const auto body = cylinder(20, 24, {0, 20, 40});
    const auto membrane = build_patch_surface(ring_loop(0, 0, 20, 9.1, 24), 40.0);
    EXPECT_THROW(prepare_patch_cut(body, {membrane}, std::nullopt, 0.0, nullptr, [] { return true; }), Cancelled);
    const auto prepared = prepare_patch_cut(body, {membrane});
    EXPECT_THROW(prepared->finalize(std::nullopt, [] { return true; }), Cancelled);
    EXPECT_EQ(prepared->finalize().pieces.size(), 2u);
}

TEST(SplinePatchCut, SharedEdgeCrossingsAreBitIdentical) {
    const auto body = cylinder(20, 30, {0, 40});
    const auto membrane = build_patch_surface(ring_loop(0, 0, 20, 13.1, 30, 0.3), 40.0);
    const auto r = run_patch_cut(body, {membrane});
    // Each end of the cut line is met by exactly two segments, bit for bit.
    std::map<std::array<double, 3>, int> ends;
    for (const auto& s : r.contour)
        for (const auto& p : s) ++ends[{p.x(), p.y(), p.z()}];
    for (const auto& [p, n] : ends) EXPECT_EQ(n, 2);
    // A reuse record of another body is rebuilt.
    const auto other = cylinder(10, 12, {0, 20});
    const auto r2 = run_patch_cut(other, {build_patch_surface(ring_loop(0, 0, 10, 7.7, 12), 20.0)}, std::nullopt, 0.0, r.reuse);
    EXPECT_EQ(r2.pieces.size(), 2u);
    EXPECT_NE(r2.reuse, r.reuse);
}

TEST(SplinePatchCut, FreeEndsAcrossAHairlineSeamAreWeldedByLevel) {
    // A cylinder whose seam is not welded: the points of one side of the seam sit `gap` away, so
    // the cut line has two free ends there.
    const auto seamed = [](double gap) {
        auto body = cylinder(20, 24, {0, 20, 40});
        const int ring = 24;
        const Eigen::Index n = body.V.rows();
        body.V.conservativeResize(n + 3, 3);
        for (int l = 0; l < 3; ++l) body.V.row(n + l) = body.V.row(l * ring) + Eigen::RowVector3d(0, gap, 0);
        // The wall faces on one side of the seam take the displaced copies.
        for (Eigen::Index f = 0; f < body.F.rows(); ++f) {
            const bool wall = body.V(body.F(f, 0), 2) != body.V(body.F(f, 1), 2) || body.V(body.F(f, 1), 2) != body.V(body.F(f, 2), 2);
            if (!wall) continue;
            bool next = false;
            for (int k = 0; k < 3; ++k) next = next || body.F(f, k) % ring == 1;
            if (!next) continue;
            for (int k = 0; k < 3; ++k)
                if (body.F(f, k) % ring == 0) body.F(f, k) = int(n + body.F(f, k) / ring);
        }
        return body;
    };
    const auto membrane = build_patch_surface(ring_loop(0, 0, 20, 9.1, 24), 40.0);
    const auto fine = run_patch_cut(seamed(0.00000005), {membrane});
    EXPECT_EQ(fine.closure.welds_1e7, 1);
    EXPECT_EQ(fine.closure.welds_1e4, 0);
    EXPECT_EQ(fine.pieces.size(), 2u);
    const auto coarse = run_patch_cut(seamed(0.00005), {membrane});
    EXPECT_EQ(coarse.closure.welds_1e7, 0);
    EXPECT_EQ(coarse.closure.welds_1e4, 1);
    // A millimetre's gap stays open: the curve does not close, the cut is refused.
    SplineCutError error("");
    EXPECT_NE(refusal([&] { run_patch_cut(seamed(0.001), {membrane}); }, &error), "");
    EXPECT_TRUE(error.retry_shift.value_or(false));
}

// A closed curve drawn on a ball: its points and the loop sampled from it are laid on the skin
// and lifted off it along the face normal, as the window lays them, so the membrane meets the
// skin right at the loop. Loops of several sizes around two axes, on two balls.
TEST(SplinePatchCut, LoopLaidOnTheSkinOfABallGivesManifoldPieces) {
    struct Case {
        int levels;
        Vec3 axis;
        double half_angle_deg;
        int clicks;
    };
    const std::vector<Case> cases = {{4, Vec3(1, 1, 1), 40.0, 6}, {4, Vec3(1, 1, 1), 25.0, 7},
                                     {4, Vec3(0.2, -1, 0.4), 60.0, 7}, {3, Vec3(-1, 0.3, 0.5), 45.0, 6}};
    for (const auto& c : cases) {
        const std::string what = "ball level " + std::to_string(c.levels) + ", loop " +
                                 std::to_string(int(c.half_angle_deg)) + " deg, " + std::to_string(c.clicks) + " clicks";
        const auto ball = test::geodesic_ball(c.levels, 30.0);
        const double volume = geom::signed_volume(ball);
        const auto polydata = geom::to_polydata(ball);
        const Skin skin(polydata);
        const Vec3 axis = c.axis.normalized();
        const Vec3 u = axis.unitOrthogonal(), v = axis.cross(u);
        const double a = c.half_angle_deg * M_PI / 180.0;
        SplineCurve curve(true);
        for (int k = 0; k < c.clicks; ++k) {
            const double t = 2 * M_PI * k / c.clicks;
            const Vec3 towards = 40.0 * (std::cos(a) * axis + std::sin(a) * (std::cos(t) * u + std::sin(t) * v));
            const auto on_skin = skin.ray_hit(towards, Vec3::Zero());
            ASSERT_TRUE(on_skin) << what;
            curve.append_point(*on_skin);
        }
        const auto loop = closed_loop_points(curve, &skin);
        ASSERT_TRUE(loop) << what;
        const auto r = run_patch_cut(ball, {build_patch_surface(*loop, size_of(ball))});
        ASSERT_EQ(r.pieces.size(), 2u) << what;
        SCOPED_TRACE(what);
        expect_closed_pieces(r, volume);
    }
}
