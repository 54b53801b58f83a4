// What a drawn curve is cut with: points laid on the skin, the creation plane from the view,
// the open curve's extended polyline and sheet, the closed loop, and the outline the preview
// draws, which is the band cutter's own.
#include "spline/local_cut.hpp"
#include "spline/open_sheet.hpp"
#include "spline/patch_surface.hpp"
#include "spline/skin_projection.hpp"

#include "geom/geos_ops.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"

#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>
#include <map>

using namespace morcela;
using namespace morcela::spline;

namespace {

// One triangle in z = 0 with its normal along +z.
vtkSmartPointer<vtkPolyData> one_triangle() {
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToDouble();
    pts->InsertNextPoint(0, 0, 0);
    pts->InsertNextPoint(10, 0, 0);
    pts->InsertNextPoint(0, 10, 0);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType ids[3] = {0, 1, 2};
    cells->InsertNextCell(3, ids);
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(pts);
    pd->SetPolys(cells);
    return pd;
}

CreationPlane front_view(const Bounds& b) {
    // Camera on -y looking along +y, view-up +z.
    return *creation_plane_from_view(Vec3(0, -500, 0), Vec3(0, 0, 0), Vec3(0, 0, 1), b);
}

SplineCurve open_curve(std::initializer_list<Vec3> points) {
    SplineCurve c(false);
    for (const Vec3& p : points) c.append_point(p);
    return c;
}

}  // namespace

TEST(SplineSkin, CornerPointsArePushedInsideAndLifted) {
    const Skin skin(one_triangle());
    ASSERT_FALSE(skin.empty());
    // Closest skin points at a corner, on an edge and inside the triangle.
    for (const Vec3& aimed : {Vec3(-3, -3, 2), Vec3(5, -2, 1), Vec3(2, 2, 1)}) {
        const auto p = project_point_on_skin(skin, aimed);
        ASSERT_TRUE(p);
        EXPECT_NEAR(p->z(), PROJECT_LIFT_MM, 1e-12);
        const double wb = p->x() / 10.0, wc = p->y() / 10.0, wa = 1.0 - wb - wc;
        EXPECT_GE(std::min({wa, wb, wc}), 0.01 * 0.97 - 1e-12) << aimed.transpose();
    }
    // A corner: 0.97 of the way from the centroid's opposite, exactly.
    const auto corner = project_point_on_skin(skin, Vec3(-3, -3, 2));
    const Vec3 centroid(10.0 / 3, 10.0 / 3, 0);
    EXPECT_NEAR(corner->x(), PROJECT_PUSH * centroid.x(), 1e-9);
    EXPECT_NEAR(corner->y(), PROJECT_PUSH * centroid.y(), 1e-9);
    // An inside point keeps its place, lifted only.
    const auto inside = project_point_on_skin(skin, Vec3(2, 2, 1));
    EXPECT_NEAR(inside->x(), 2.0, 1e-12);
    EXPECT_NEAR(inside->y(), 2.0, 1e-12);
    // Tolerance of a pick: max(0.5 mm, 0.001 x diagonal).
    EXPECT_DOUBLE_EQ(skin.surface_tolerance(), PICK_SURFACE_TOL_MM);
    const auto hit = skin.ray_hit(Vec3(2, 2, 5), Vec3(2, 2, -5));
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->z(), 0.0, 1e-9);
    EXPECT_FALSE(skin.ray_hit(Vec3(20, 20, 5), Vec3(20, 20, -5)));
    EXPECT_TRUE(Skin(nullptr).empty());
    EXPECT_FALSE(project_point_on_skin(Skin(nullptr), Vec3(0, 0, 0)));
}

TEST(SplineCreationPlane, FrameOfTheViewAndItsFallback) {
    const Bounds b{-10, 10, -20, 20, 0, 40};
    const CreationPlane p = front_view(b);
    EXPECT_TRUE(p.normal.isApprox(Vec3(0, 1, 0)));
    EXPECT_TRUE(p.v.isApprox(Vec3(0, 0, 1)));
    EXPECT_TRUE(p.u.cross(p.v).isApprox(-p.normal));
    EXPECT_TRUE(p.origin.isApprox(Vec3(0, 0, 20)));
    // View-up along the view: a fallback axis, still orthonormal.
    const auto q = creation_plane_from_view(Vec3(0, 0, 100), Vec3(0, 0, 0), Vec3(0, 0, 1), b);
    ASSERT_TRUE(q);
    EXPECT_NEAR(q->v.dot(q->normal), 0.0, 1e-12);
    EXPECT_NEAR(q->v.norm(), 1.0, 1e-12);
    EXPECT_TRUE(q->u.cross(q->v).isApprox(-q->normal));
    EXPECT_FALSE(creation_plane_from_view(Vec3(1, 1, 1), Vec3(1, 1, 1), Vec3(0, 0, 1), b));
}

TEST(SplineOpenSheet, ExtendedPolylineAndSheet) {
    const Bounds b{-10, 10, -20, 20, 0, 40};
    const CreationPlane plane = front_view(b);
    const SplineCurve curve = open_curve({Vec3(-5, 0, 10), Vec3(0, 0, 15), Vec3(5, 0, 12)});
    const auto sheet = extend_open_curve(curve, plane, b);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->line.size(), std::size_t(24 * (3 - 1) + 3));
    // Both ends leave the cut rectangle by the margin.
    const double margin = Vec3(20, 40, 40).norm() * 1.2 * 0.02;
    const CutRectangle rect = cut_rectangle(b, plane);
    for (const Vec3& end : {sheet->line.front(), sheet->line.back()}) {
        const Eigen::Vector2d q = plane.to_plane(end);
        const double outside = std::max(std::abs(q.x() - rect.center.x()) - rect.half.x(), std::abs(q.y() - rect.center.y()) - rect.half.y());
        EXPECT_GT(outside, margin * 0.2);
    }
    // Depth: the extent along the normal (y) times 1.2.
    EXPECT_NEAR(sheet->depth, 40 * 1.2, 1e-9);
    // An end already outside and moving away gets exactly the margin.
    EXPECT_DOUBLE_EQ(exit_length(Vec3(50, 0, 10), Vec3(1, 0, 0), plane, b), 0.0);
    const SplineCurve far = open_curve({Vec3(40, 0, 10), Vec3(60, 0, 10)});
    const auto far_sheet = extend_open_curve(far, plane, b);
    ASSERT_TRUE(far_sheet);
    const Vec3 tail = far_sheet->line.back() - far_sheet->line[far_sheet->line.size() - 2];
    EXPECT_NEAR(tail.norm(), margin, 1e-9);

    // The sheet's mesh: (rows + 1) x C points, 2 rows (C - 1) triangles, normals to the left of
    // the curve as seen from the view (+v for a curve along +u).
    const auto mesh = build_surface_mesh(sheet->slid, sheet->normal, sheet->depth, 4);
    const auto C = vtkIdType(sheet->slid.size());
    EXPECT_EQ(mesh->GetNumberOfPoints(), 5 * C);
    EXPECT_EQ(mesh->GetNumberOfCells(), 2 * 4 * (C - 1));
    const SplineCurve straight = open_curve({Vec3(-5, 0, 10), Vec3(5, 0, 10)});
    const auto flat = extend_open_curve(straight, plane, b);
    const auto flat_mesh = build_surface_mesh(flat->slid, flat->normal, flat->depth, 1);
    double a[3], bb[3], c[3];
    vtkIdType n;
    const vtkIdType* ids;
    flat_mesh->GetPolys()->InitTraversal();
    flat_mesh->GetPolys()->GetNextCell(n, ids);
    flat_mesh->GetPoint(ids[0], a), flat_mesh->GetPoint(ids[1], bb), flat_mesh->GetPoint(ids[2], c);
    const Vec3 normal = (Vec3(bb) - Vec3(a)).cross(Vec3(c) - Vec3(a));
    EXPECT_GT(normal.dot(plane.v), 0.0);
}

TEST(SplineOpenSheet, DepthPushLeavesTheSheetAlone) {
    const Bounds b{-10, 10, -20, 20, 0, 40};
    const CreationPlane plane = front_view(b);
    const SplineCurve curve = open_curve({Vec3(-5, 0, 10), Vec3(0, 0, 15), Vec3(5, 0, 12)});
    SplineCurve pushed = curve;
    CreationPlane moved = plane;
    for (auto& p : pushed.points) p += plane.normal * 35.0;
    moved.origin += plane.normal * 35.0;
    const auto s1 = extend_open_curve(curve, plane, b);
    const auto s2 = extend_open_curve(pushed, moved, b);
    ASSERT_TRUE(s1 && s2);
    ASSERT_EQ(s1->slid.size(), s2->slid.size());
    for (std::size_t i = 0; i < s1->slid.size(); ++i) {
        EXPECT_NEAR((s1->slid[i] - s2->slid[i]).norm(), 0.0, 1e-9);
        EXPECT_NEAR((plane.to_plane(s1->line[i]) - plane.to_plane(s2->line[i])).norm(), 0.0, 1e-9);
    }
}

TEST(SplineOpenSheet, RowCounts) {
    EXPECT_EQ(surface_row_count({Vec3(1, 1, 1), Vec3(1, 1, 1), Vec3(1, 1, 1)}, 50.0), 1);
    EXPECT_EQ(surface_row_count({}, 50.0), 1);
    // Median 1 mm: 150 / 15 = 10 rows; the long extensions do not count.
    EXPECT_EQ(surface_row_count({Vec3(-100, 0, 0), Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(2, 0, 0), Vec3(3, 0, 0), Vec3(200, 0, 0)}, 150.0), 10);
    std::vector<Vec3> fine;
    for (int i = 0; i < 5000; ++i) fine.emplace_back(i * 0.001, 0, 0);
    EXPECT_EQ(surface_row_count(fine, 1000.0), SURFACE_MAX_ROWS);
    EXPECT_DOUBLE_EQ(model_size({0, 0, 0, 0, 0, 0}), 1e-6);
}

TEST(SplineClosedLoop, NeedsFourPointsAndLiesOnTheSkin) {
    SplineCurve three(true);
    for (const Vec3& p : {Vec3(1, 1, 0), Vec3(5, 1, 0), Vec3(3, 4, 0)}) three.append_point(p);
    EXPECT_FALSE(closed_loop_points(three, nullptr));
    SplineCurve four(true);
    for (const Vec3& p : {Vec3(2, 2, 0.3), Vec3(6, 2, 0.3), Vec3(5, 4, 0.3), Vec3(2, 5, 0.3)}) four.append_point(p);
    const Skin skin(one_triangle());
    const auto loop = closed_loop_points(four, &skin);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->rows(), 4 * PATCH_SAMPLES_PER_SPAN);
    for (Eigen::Index i = 0; i < loop->rows(); ++i) EXPECT_NEAR((*loop)(i, 2), PROJECT_LIFT_MM, 1e-9);
    EXPECT_FALSE(loop->row(0).isApprox(loop->row(loop->rows() - 1)));
}

TEST(SplineBandContour, IsTheBandCuttersOutline) {
    const auto path = test::shared_mesh("armadillo_52k.stl");
    if (!path) GTEST_SKIP() << "shared meshes absent";
    const auto mesh = io::read_mesh(*path);
    const auto pd = geom::to_polydata(mesh);
    Bounds b{};
    pd->GetBounds(b.data());
    const CreationPlane plane = front_view(b);
    const double zc = (b[4] + b[5]) / 2;
    const SplineCurve curve = open_curve({Vec3(b[0] + 10, 0, zc), Vec3((b[0] + b[1]) / 2, 0, zc + 30), Vec3(b[1] - 10, 0, zc - 10)});
    const auto sheet = extend_open_curve(curve, plane, b);
    ASSERT_TRUE(sheet);
    const Eigen::MatrixX3d P = points_array(pd);
    const Triangles64 T = triangles_array(pd);
    const auto contour = band_contour(P, T, sheet->line, plane);
    ASSERT_GT(contour.size(), 100u);
    // The left side: above the polyline, within a wide rectangle.
    geom::Ring ring(Eigen::Index(sheet->line.size() + 2), 2);
    for (std::size_t i = 0; i < sheet->line.size(); ++i) ring.row(Eigen::Index(i)) = plane.to_plane(sheet->line[i]).transpose();
    const Eigen::Vector2d last = plane.to_plane(sheet->line.back()), first = plane.to_plane(sheet->line.front());
    ring.row(Eigen::Index(sheet->line.size())) << last.x(), 1e4;
    ring.row(Eigen::Index(sheet->line.size()) + 1) << first.x(), 1e4;
    const auto left = geom::make_polygon(ring);
    const BandCut cut = band_cut(P, T, nullptr, sheet->line, plane, left.get());
    // Same segments, bit for bit (a triangle left whole by the cutter drops its own).
    std::map<std::array<double, 6>, int> drawn, cutter;
    for (const auto& s : contour) ++drawn[{s[0].x(), s[0].y(), s[0].z(), s[1].x(), s[1].y(), s[1].z()}];
    for (const auto& s : cut.contour) ++cutter[{s[0].x(), s[0].y(), s[0].z(), s[1].x(), s[1].y(), s[1].z()}];
    if (cut.stats.barren == 0) {
        EXPECT_EQ(contour.size(), cut.contour.size());
    }
    for (const auto& [key, count] : cutter) EXPECT_EQ(drawn[key], count);
}
