// The open-curve cut: the band cutter's exact crossings and kept area, and the whole cut giving
// closed pieces whose volumes add up, with its refusals and their dumps.
#include "spline/cut_engine.hpp"
#include "spline/local_cut.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"

#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include <cmath>
#include <map>

using namespace morcela;
using namespace morcela::spline;
namespace fs = std::filesystem;

namespace {

// Seen from above: the sheet stands vertically (u x v = -normal).
CreationPlane top_view() {
    CreationPlane p;
    p.normal = Vec3(0, 0, -1);
    p.u = Vec3(1, 0, 0);
    p.v = Vec3(0, 1, 0);
    return p;
}

std::array<double, 6> bounds_of(vtkPolyData* pd) {
    std::array<double, 6> b{};
    pd->GetBounds(b.data());
    return b;
}

std::vector<Vec3> wave(double x0, double x1, double y, double amplitude, int n) {
    std::vector<Vec3> line;
    for (int i = 0; i <= n; ++i) {
        const double x = x0 + (x1 - x0) * (i + 0.2917) / n;  // off the body's own planes
        line.emplace_back(x, y + amplitude * std::sin(x / 7.0), 11.0);
    }
    return line;
}

vtkSmartPointer<vtkPolyData> cylinder_pd() {
    return geom::to_polydata(test::extrude(test::circle_ring(0, 0, 20, 48), {}, {0, 10, 20, 30, 40}));
}

double volume_of(vtkPolyData* pd) { return geom::signed_volume(geom::from_polydata(pd)); }

void expect_closed(const SplineCutResult& r, double volume) {
    double sum = 0.0;
    for (const auto& p : r.pieces) {
        const auto mesh = geom::from_polydata(p);
        const auto report = geom::edge_report(mesh);
        EXPECT_TRUE(report.closed_manifold()) << "open " << report.boundary << ", non-manifold " << report.non_manifold
                                              << ", misoriented " << report.misoriented;
        const double v = geom::signed_volume(mesh);
        EXPECT_GT(v, 0.0);
        sum += v;
        EXPECT_TRUE(p->GetPointData()->GetNormals());
    }
    EXPECT_NEAR(sum, volume, 1e-6 * volume);
}

std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const SplineCutError& e) {
        return e.what();
    }
    return "";
}

double area_of(const Eigen::MatrixX3d& P, const std::vector<Tri64>& T) {
    double a = 0;
    for (const auto& t : T) a += 0.5 * (Vec3(P.row(t[1])) - Vec3(P.row(t[0]))).cross(Vec3(P.row(t[2])) - Vec3(P.row(t[0]))).norm();
    return a;
}

}  // namespace

TEST(SplineBandCut, CrossingsAreSharedBitForBitAndTheAreaIsKept) {
    const auto body = test::extrude(test::circle_ring(0, 0, 20, 48), {}, {0, 10, 20, 30, 40});
    auto pd = geom::to_polydata(body);
    const auto line = wave(-40, 40, 2.0, 6.0, 40);
    const CreationPlane plane = top_view();
    // The left region: everything on the +y side of the wave within a wide rectangle.
    geom::Ring ring(Eigen::Index(line.size() + 2), 2);
    for (std::size_t i = 0; i < line.size(); ++i) ring.row(Eigen::Index(i)) << line[i].x(), line[i].y();
    ring.row(Eigen::Index(line.size())) << 40, 60;
    ring.row(Eigen::Index(line.size()) + 1) << -40, 60;
    const auto left = geom::make_polygon(ring);
    Triangles64 T(body.F.rows(), 3);
    for (Eigen::Index i = 0; i < body.F.rows(); ++i) T.row(i) = body.F.row(i).cast<std::int64_t>();
    const BandCut cut = band_cut(body.V, T, nullptr, line, plane, left.get());
    ASSERT_TRUE(cut.left && cut.right);
    EXPECT_GT(cut.stats.split, 0);
    // Every end of the outline is shared by exactly two segments, bit for bit.
    std::map<std::array<double, 3>, int> ends;
    for (const auto& s : cut.contour)
        for (const auto& p : s) ++ends[{p.x(), p.y(), p.z()}];
    for (const auto& [p, n] : ends) EXPECT_EQ(n, 2);
    // The outline points are points of both halves, with the same bits.
    for (const auto* half : {&*cut.left, &*cut.right}) {
        std::map<std::array<double, 3>, int> pts;
        for (Eigen::Index i = 0; i < half->points.rows(); ++i) pts[{half->points(i, 0), half->points(i, 1), half->points(i, 2)}] = 1;
        for (const auto& [p, n] : ends) EXPECT_TRUE(pts.count(p));
    }
    double before = 0;
    for (Eigen::Index t = 0; t < body.F.rows(); ++t)
        before += 0.5 * (Vec3(body.V.row(body.F(t, 1))) - Vec3(body.V.row(body.F(t, 0))))
                            .cross(Vec3(body.V.row(body.F(t, 2))) - Vec3(body.V.row(body.F(t, 0))))
                            .norm();
    EXPECT_NEAR(area_of(cut.left->points, cut.left->triangles) + area_of(cut.right->points, cut.right->triangles), before,
                1e-9 * before);
    EXPECT_LT(cut.stats.area_gap, 1e-9);
    // The polydata front gives the same halves.
    const auto r = run_local_spline_cut(pd, line, plane, left.get());
    EXPECT_EQ(r.left->GetNumberOfPolys(), vtkIdType(cut.left->triangles.size()));
    EXPECT_EQ(r.contour->GetNumberOfLines(), vtkIdType(cut.contour.size()));
}

TEST(SplineBandCut, OutputVerticesMeetOnTheMicronGrid) {
    Vertices store(true);
    const auto a = store.add(Vec3(1.0, 2.0, 3.0), geom::Rgb{1, 2, 3});
    EXPECT_EQ(store.add(Vec3(1.0000002, 2.0, 3.0)), a);
    EXPECT_NE(store.add(Vec3(1.000002, 2.0, 3.0)), a);
    EXPECT_EQ(store.points()[std::size_t(a)], Vec3(1.0, 2.0, 3.0));
    EXPECT_EQ(store.colors()[1], CAP_COLOR);
}

TEST(SplineBandCut, ZoneTrianglesCollapsedByTheMicronGridAreDropped) {
    // The band crosses side AB 1.56e-6 mm from corner A: apart in the zone's plane, one vertex on
    // the micron grid. The zone triangle holding both would be a needle.
    const double a = -0.45e-6, c = 0.9e-6;
    Eigen::MatrixX3d V(3, 3);
    V << a, a, a, 10, 10, 10, -10, 0, -10;
    Triangles64 T(1, 3);
    T << 0, 1, 2;
    const std::vector<Vec3> line{Vec3(-30, 30 + c, 0), Vec3(30, -30 + c, 0)};
    geom::Ring ring(4, 2);
    ring << -30, 30 + c, 30, -30 + c, 30, 40, -30, 40;
    const auto left = geom::make_polygon(ring);
    const BandCut cut = band_cut(V, T, nullptr, line, top_view(), left.get());
    EXPECT_EQ(cut.stats.split, 1);
    EXPECT_GE(cut.stats.degenerate, 1);
    ASSERT_TRUE(cut.left && cut.right);
    for (const auto* half : {&*cut.left, &*cut.right})
        for (const auto& t : half->triangles) EXPECT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]);
    const double whole = 0.5 * (Vec3(V.row(1)) - Vec3(V.row(0))).cross(Vec3(V.row(2)) - Vec3(V.row(0))).norm();
    EXPECT_NEAR(area_of(cut.left->points, cut.left->triangles) + area_of(cut.right->points, cut.right->triangles), whole, 1e-4);
}

TEST(SplineOpenCut, StraightAndWavyCurvesGiveClosedPieces) {
    const auto body = cylinder_pd();
    const double volume = volume_of(body);
    for (const double amplitude : {0.0, 6.0}) {
        const auto r = run_spline_cut(body, wave(-40, 40, 3.0, amplitude, 60), top_view(), bounds_of(body));
        ASSERT_EQ(r.pieces.size(), 2u) << amplitude;
        expect_closed(r, volume);
        EXPECT_TRUE(r.verdict.sound()) << amplitude;
        ASSERT_EQ(r.timings.size(), 6u);
        EXPECT_EQ(r.timings[4].first, "check");
        EXPECT_EQ(r.timings.back().first, "total");
    }
}

TEST(SplineOpenCut, EachHalfIsSplitIntoItsBodies) {
    test::Ring2 u{{0, 0}, {50, 0}, {50, 60}, {35, 60}, {35, 15}, {15, 15}, {15, 60}, {0, 60}};
    const auto body = geom::to_polydata(test::extrude(u, {}, {0.0, 5.0, 10.0}));
    const double volume = volume_of(body);
    std::vector<Vec3> line;
    for (int i = 0; i <= 22; ++i) line.emplace_back(-30.37 + 5.0 * i, 40 + 0.3 * std::sin(i), 0);
    const auto r = run_spline_cut(body, line, top_view(), bounds_of(body));
    EXPECT_EQ(r.pieces.size(), 3u);
    expect_closed(r, volume);
}

TEST(SplineOpenCut, RodInATubesBoreGetsItsOwnCutFace) {
    // Cut across, the tube's section is a ring and the rod's a disc inside its hole: an island
    // in a hole, which needs a face of its own.
    const auto body = geom::to_polydata(test::concat({test::extrude(test::circle_ring(0, 0, 20, 48), {test::circle_ring(0, 0, 10, 40)}, {0, 20, 40}),
                                                      test::extrude(test::circle_ring(0, 0, 5, 24), {}, {0, 20, 40})}));
    const double volume = volume_of(body);
    CreationPlane front;  // the sheet is extruded along y
    front.normal = Vec3(0, -1, 0);
    front.u = Vec3(1, 0, 0);
    front.v = Vec3(0, 0, 1);
    std::vector<Vec3> line;
    for (int i = 0; i <= 60; ++i) {
        const double x = -40.0 + 80.0 * (i + 0.2917) / 60.0;
        line.emplace_back(x, 0.0, 21.3 + 0.5 * std::sin(x / 7.0));
    }
    const auto r = run_spline_cut(body, line, front, bounds_of(body));
    EXPECT_EQ(r.pieces.size(), 4u);
    expect_closed(r, volume);
}

TEST(SplineOpenCut, ColouredBodyGivesGreyCapPoints) {
    auto body = cylinder_pd();
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(body->GetNumberOfPoints());
    for (vtkIdType i = 0; i < body->GetNumberOfPoints(); ++i) rgb->SetTuple3(i, 10, 20, 30);
    body->GetPointData()->AddArray(rgb);
    // Short bands: a fine pitch, so the cut face has points of its own.
    const auto r = run_spline_cut(body, wave(-40, 40, 3.0, 4.0, 200), top_view(), bounds_of(body));
    ASSERT_EQ(r.pieces.size(), 2u);
    for (const auto& p : r.pieces) {
        auto* c = vtkUnsignedCharArray::SafeDownCast(p->GetPointData()->GetArray("RGB"));
        ASSERT_TRUE(c);
        long grey = 0, body_colour = 0;
        for (vtkIdType i = 0; i < c->GetNumberOfTuples(); ++i) {
            if (c->GetValue(3 * i) == 200) ++grey;
            if (c->GetValue(3 * i) == 10) ++body_colour;
        }
        EXPECT_GT(grey, 0);
        EXPECT_GT(body_colour, 0);
    }
    EXPECT_FALSE(cylinder_pd()->GetPointData()->GetArray("RGB"));
}

TEST(SplineOpenCut, RefusalsAndTheirDumps) {
    const auto body = cylinder_pd();
    const auto b = bounds_of(body);
    const auto dumps = test::scratch_dir("spline_open_refusals");
    SplineCutOptions options;
    options.debug_dir = dumps;
    options.state = nlohmann::ordered_json{{"curve", {{"points", nlohmann::ordered_json::array()}}}};
    const std::vector<Vec3> crossing{Vec3(-40, 0, 0), Vec3(40, 0, 0), Vec3(0, 30, 0), Vec3(0, -30, 0)};
    EXPECT_EQ(refusal([&] { run_spline_cut(body, crossing, top_view(), b, options); }), "the curve crosses itself");
    EXPECT_EQ(refusal([&] { run_spline_cut(body, {Vec3(-10, 3, 0), Vec3(10, 3, 0)}, top_view(), b); }),
              "the curve does not split the part in two (1 pieces)");
    EXPECT_EQ(refusal([&] { run_spline_cut(body, wave(-40, 40, 22.0, 0.0, 16), top_view(), b, options); }),
              "the cutting surface does not cross the part");
    std::vector<fs::path> cases;
    for (const auto& e : fs::directory_iterator(dumps)) cases.push_back(e.path());
    ASSERT_EQ(cases.size(), 2u);
    std::sort(cases.begin(), cases.end());
    EXPECT_TRUE(fs::exists(cases[0] / "report.txt"));
    EXPECT_TRUE(fs::exists(cases[0] / "curve.json"));
    // Refused before the band cut: no outline in the first dump; an (empty) outline in the second.
    EXPECT_FALSE(fs::exists(cases[0] / "intersection.vtp"));
    EXPECT_TRUE(fs::exists(cases[1] / "intersection.vtp"));
}
