#include "surfacic/caps.hpp"

#include "core/log.hpp"
#include "geom/point_merge.hpp"
#include "log_capture.hpp"
#include "surfacic/cap_triangulation.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

using namespace morcela::surfacic;
namespace geom = morcela::geom;
namespace core = morcela::core;
using morcela::test::LogCapture;

namespace {

using Ring = std::vector<Uv>;

// A triangle soup with float points, each triangle owning its points (as an unmerged STL).
struct Soup {
    std::vector<std::array<float, 3>> points;
    std::vector<std::array<vtkIdType, 3>> tris;

    void triangle(const Xyz& a, const Xyz& b, const Xyz& c) {
        const auto n = static_cast<vtkIdType>(points.size());
        for (const Xyz& p : {a, b, c})
            points.push_back({static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
        tris.push_back({n, n + 1, n + 2});
    }
    // Vertical walls along the ring from z0 to z1, facing outward of a counter-clockwise ring.
    void walls(const Ring& ring, double z0, double z1, bool closed = true) {
        const std::size_t n = ring.size();
        for (std::size_t i = 0; i + (closed ? 0 : 1) < n; ++i) {
            const Uv& a = ring[i];
            const Uv& b = ring[(i + 1) % n];
            triangle({a[0], a[1], z0}, {b[0], b[1], z0}, {b[0], b[1], z1});
            triangle({a[0], a[1], z0}, {b[0], b[1], z1}, {a[0], a[1], z1});
        }
    }
    // A fan over a convex counter-clockwise ring at height z, facing up or down.
    void lid(const Ring& ring, double z, bool up) {
        for (std::size_t i = 1; i + 1 < ring.size(); ++i) {
            const Xyz a{ring[0][0], ring[0][1], z}, b{ring[i][0], ring[i][1], z}, c{ring[i + 1][0], ring[i + 1][1], z};
            if (up) triangle(a, b, c);
            else triangle(a, c, b);
        }
    }
    vtkSmartPointer<vtkPolyData> polydata() const {
        auto coords = vtkSmartPointer<vtkFloatArray>::New();
        coords->SetNumberOfComponents(3);
        coords->SetNumberOfTuples(static_cast<vtkIdType>(points.size()));
        for (std::size_t i = 0; i < points.size(); ++i)
            for (int k = 0; k < 3; ++k) coords->SetComponent(static_cast<vtkIdType>(i), k, points[i][static_cast<std::size_t>(k)]);
        auto pts = vtkSmartPointer<vtkPoints>::New();
        pts->SetData(coords);
        auto cells = vtkSmartPointer<vtkCellArray>::New();
        for (const auto& t : tris) cells->InsertNextCell(3, t.data());
        auto pd = vtkSmartPointer<vtkPolyData>::New();
        pd->SetPoints(pts);
        pd->SetPolys(cells);
        return pd;
    }
};

Ring square(double u0, double v0, double u1, double v1) { return {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}}; }

Ring reversed(Ring r) {
    std::reverse(r.begin(), r.end());
    return r;
}

Ring circle(double r, int n) {
    Ring out;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * std::numbers::pi * i / n;
        out.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
    }
    return out;
}

// Box [-10, 10] x [-10, 10] x [0, 10].
constexpr Xyz kCenter{0, 0, 5};
constexpr Xyz kSize{20, 20, 10};

struct Shape {
    double area = 0.0;
    int polygons = 0;
    int holes = 0;
    bool valid = false;
};

Shape shape(const GEOSGeometry* g) {
    Shape s;
    if (!g) return s;
    s.area = geom::area(g);
    s.valid = geom::is_valid(g);
    for (const auto& p : geom::polygon_rings(g)) {
        ++s.polygons;
        s.holes += static_cast<int>(p.holes.size());
    }
    return s;
}

double cap_area(vtkPolyData* pd) {
    double total = 0.0;
    vtkNew<vtkIdList> ids;
    for (vtkIdType c = 0; c < pd->GetNumberOfCells(); ++c) {
        pd->GetCellPoints(c, ids);
        double a[3], b[3], p[3];
        pd->GetPoint(ids->GetId(0), a);
        pd->GetPoint(ids->GetId(1), b);
        pd->GetPoint(ids->GetId(2), p);
        const double ux = b[0] - a[0], uy = b[1] - a[1], vx = p[0] - a[0], vy = p[1] - a[1];
        total += 0.5 * std::abs(ux * vy - uy * vx);
    }
    return total;
}

}  // namespace

TEST(Caps, FacesOutOfReachAreNotExamined) {
    struct Case {
        double top;
        bool examined;
    };
    for (const Case c : {Case{9.4, false}, Case{9.6, true}}) {
        SCOPED_TRACE(c.top);
        Soup tube;
        tube.walls(square(-5, -5, 5, 5), 2.0, c.top);
        LogCapture log(core::LogLevel::Debug);
        const CapResult caps = build_all_caps(nullptr, tube.polydata(), kCenter, kSize, nullptr, "reach");
        EXPECT_TRUE(caps.empty());
        EXPECT_TRUE(std::none_of(caps.contours.begin(), caps.contours.end(), [](const auto& c) { return c.has_value(); }));
        EXPECT_EQ(log.any_containing("Caps [reach] positiveZ"), c.examined);
        EXPECT_FALSE(log.any_containing("Caps [reach] negativeZ"));  // 2 mm short
    }
}

TEST(Caps, CylinderCutGetsExactCaps) {
    const Ring ring = circle(4.0, 32);
    Soup tube;
    tube.walls(ring, 0.0, 10.0);
    auto piece = tube.polydata();
    LogCapture log(core::LogLevel::Debug);
    const CapResult caps = build_all_caps(nullptr, piece, kCenter, kSize, nullptr, "cyl");
    ASSERT_EQ(caps.face_count(), 2);
    const double expected = 0.5 * 32 * 16.0 * std::sin(2.0 * std::numbers::pi / 32);
    for (BoxFace face : {BoxFace::PositiveZ, BoxFace::NegativeZ}) {
        SCOPED_TRACE(face_name(face));
        ASSERT_TRUE(caps.polygons[face] && caps.contours[face]);
        EXPECT_NEAR(shape(caps.polygons[face].get()).area, expected, 1e-4);
        const ContourSet& cs = *caps.contours[face];
        ASSERT_EQ(cs.loops.size(), 1u);
        std::set<Uv> ring_points(ring.begin(), ring.end());
        for (const Uv& p : cs.loops[0].coords_2d) EXPECT_TRUE(ring_points.count(p));
        // The contour triangulates into a cap on the piece's own points.
        const auto cap = triangulate_contourset(cs, face_frame(face).outward_normal());
        ASSERT_EQ(cap.size(), 1u);
        EXPECT_NEAR(cap_area(cap[0]), expected, 1e-4);
    }
    EXPECT_TRUE(
        log.any_containing("DEBUG:morcela.surfacic.caps:Caps [cyl]: 2 face(s), 2 EXACT contour, 0 LEGACY fallback\n"));
}

TEST(Caps, LoopsSharingAVertexGiveBothSquares) {
    Soup piece;
    piece.walls(square(-6, -6, 0, 0), 0.0, 10.0);
    piece.walls(square(0, 0, 6, 6), 0.0, 10.0);
    auto pd = piece.polydata();
    auto prepared = prepare_piece_with_normals(pd);
    ASSERT_TRUE(prepared);
    // The fallback chains through the shared node and keeps both loops.
    geom::GeosGeom fallback = build_cap_for_face(prepared, BoxFace::PositiveZ, kCenter, kSize);
    ASSERT_TRUE(fallback);
    const Shape s = shape(fallback.get());
    EXPECT_NEAR(s.area, 72.0, 1e-9);
    EXPECT_EQ(s.polygons, 2);
    EXPECT_TRUE(s.valid);
    // Whichever path closes it, the face gets both squares.
    const CapResult caps = build_all_caps(nullptr, pd, kCenter, kSize, nullptr, "touch");
    ASSERT_TRUE(caps.polygons[BoxFace::PositiveZ]);
    EXPECT_NEAR(shape(caps.polygons[BoxFace::PositiveZ].get()).area, 72.0, 1e-9);
}

TEST(Caps, ClosedFlatFaceInThePlaneGetsNoCap) {
    // A closed box whose top and bottom lie in the box's face planes: nothing is open there.
    Soup closed;
    const Ring base = square(-5, -5, 5, 5);
    closed.walls(base, 0.0, 10.0);
    closed.lid(base, 10.0, true);
    closed.lid(base, 0.0, false);
    auto piece = closed.polydata();
    const CapResult caps = build_all_caps(nullptr, piece, kCenter, kSize, nullptr, "closed");
    EXPECT_TRUE(caps.empty());
    EXPECT_TRUE(std::none_of(caps.contours.begin(), caps.contours.end(), [](const auto& c) { return c.has_value(); }));
    auto prepared = prepare_piece_with_normals(piece);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(build_cap_for_face(prepared, BoxFace::PositiveZ, kCenter, kSize));

    // Open at the top only: that face is capped, the closed bottom is not.
    Soup cup;
    cup.walls(base, 0.0, 10.0);
    cup.lid(base, 0.0, false);
    const CapResult cup_caps = build_all_caps(nullptr, cup.polydata(), kCenter, kSize);
    EXPECT_TRUE(cup_caps.polygons[BoxFace::PositiveZ]);
    EXPECT_FALSE(cup_caps.polygons[BoxFace::NegativeZ]);
}

TEST(Caps, OpenPolylineEndingInsideTheFaceIsSnappedToTheNearestSide) {
    // A wall from 0.2 mm off the side x = -10 that ends 2 mm off it, at x = -8: the exact
    // walk cannot close it, the fallback snaps both ends onto that side.
    Soup wall;
    wall.walls({{-9.8, -3}, {5, -3}, {5, 3}, {-8, 3}}, 0.0, 10.0, false);
    auto piece = wall.polydata();
    auto prepared = prepare_piece_with_normals(piece);
    ASSERT_TRUE(prepared);
    geom::GeosGeom cap = build_cap_for_face(prepared, BoxFace::PositiveZ, kCenter, kSize);
    ASSERT_TRUE(cap);
    const Shape s = shape(cap.get());
    EXPECT_NEAR(s.area, 90.0, 1e-9);  // [-10, 5] x [-3, 3]
    EXPECT_EQ(s.polygons, 1);
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    GEOSGeom_getXMin_r(geom::geos_context(), cap.get(), &xmin);
    GEOSGeom_getXMax_r(geom::geos_context(), cap.get(), &xmax);
    GEOSGeom_getYMin_r(geom::geos_context(), cap.get(), &ymin);
    GEOSGeom_getYMax_r(geom::geos_context(), cap.get(), &ymax);
    EXPECT_EQ(xmin, -10.0);
    EXPECT_EQ(xmax, 5.0);
    EXPECT_EQ(ymin, -3.0);
    EXPECT_EQ(ymax, 3.0);

    // Through the whole call: in the polygons only, and the summary says so at INFO.
    LogCapture log(core::LogLevel::Info);
    const CapResult caps = build_all_caps(nullptr, piece, kCenter, kSize, nullptr, "wall");
    ASSERT_TRUE(caps.polygons[BoxFace::PositiveZ]);
    EXPECT_TRUE(std::none_of(caps.contours.begin(), caps.contours.end(), [](const auto& c) { return c.has_value(); }));
    EXPECT_NEAR(shape(caps.polygons[BoxFace::PositiveZ].get()).area, 90.0, 1e-9);
    EXPECT_TRUE(
        log.any_containing("INFO:morcela.surfacic.caps:Caps [wall]: 2 face(s), 0 EXACT contour, 2 LEGACY fallback\n"));
}

TEST(Caps, SelfCrossingLoopLosesItsSpuriousNode) {
    // The node (5, -2) pulls the top edge across the bottom one.
    Soup walls;
    walls.walls({{0, 0}, {10, 0}, {10, 10}, {5, -2}, {0, 10}}, 0.0, 10.0);
    auto prepared = prepare_piece_with_normals(walls.polydata());
    ASSERT_TRUE(prepared);
    geom::GeosGeom cap = build_cap_for_face(prepared, BoxFace::PositiveZ, {5, 5, 5}, kSize);
    ASSERT_TRUE(cap);
    const Shape s = shape(cap.get());
    EXPECT_TRUE(s.valid);
    EXPECT_NEAR(s.area, 100.0, 1e-9);
    const auto rings = geom::polygon_rings(cap.get());
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].exterior.rows(), 4);
}

TEST(Caps, LongLoopIsRepairedNearTheReportedCrossing) {
    // 3000 nodes with two neighbours swapped: too long for the scan of every removal, so
    // the repair looks next to the crossing GEOS reports.
    Ring ring = circle(20.0, 3000);
    std::swap(ring[1000], ring[1001]);
    Soup walls;
    walls.walls(ring, 0.0, 10.0);
    auto prepared = prepare_piece_with_normals(walls.polydata());
    ASSERT_TRUE(prepared);
    geom::GeosGeom cap = build_cap_for_face(prepared, BoxFace::PositiveZ, kCenter, {50, 50, 10});
    ASSERT_TRUE(cap);
    const Shape s = shape(cap.get());
    EXPECT_TRUE(s.valid);
    const auto rings = geom::polygon_rings(cap.get());
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].exterior.rows(), 2999);
    EXPECT_NEAR(s.area, std::numbers::pi * 400.0, 0.05);
}

TEST(Caps, InnerLoopBecomesAHoleAndTinyLoopsVanish) {
    Soup tube;
    tube.walls(square(-5, -5, 5, 5), 0.0, 10.0);
    tube.walls(reversed(square(-2, -2, 2, 2)), 0.0, 10.0);        // the bore, facing inward
    tube.walls(reversed(square(3, 3, 3.05, 3.05)), 0.0, 10.0);    // 0.0025 mm²
    auto prepared = prepare_piece_with_normals(tube.polydata());
    ASSERT_TRUE(prepared);
    geom::GeosGeom cap = build_cap_for_face(prepared, BoxFace::PositiveZ, kCenter, kSize);
    ASSERT_TRUE(cap);
    const Shape s = shape(cap.get());
    EXPECT_NEAR(s.area, 84.0, 1e-9);
    EXPECT_EQ(s.polygons, 1);
    EXPECT_EQ(s.holes, 1);
}

TEST(Caps, CoincidentBoundarySegmentsCancel) {
    // Two tubes whose touching walls are 0.0002 mm apart: distinct points, same rounded nodes.
    Soup pair;
    pair.walls(square(0, 0, 10, 10), 0.0, 10.0);
    pair.walls(square(10.0002, 0, 20, 10), 0.0, 10.0);
    auto prepared = prepare_piece_with_normals(pair.polydata());
    ASSERT_TRUE(prepared);
    geom::GeosGeom cap = build_cap_for_face(prepared, BoxFace::PositiveZ, {10, 5, 5}, {30, 20, 10});
    ASSERT_TRUE(cap);
    const Shape s = shape(cap.get());
    EXPECT_NEAR(s.area, 200.0, 1e-9);
    EXPECT_EQ(s.polygons, 1);
    EXPECT_EQ(s.holes, 0);
}

TEST(Caps, UnpreparablePieceGivesEmptyMaps) {
    auto empty = vtkSmartPointer<vtkPolyData>::New();
    auto lines_only = vtkSmartPointer<vtkPolyData>::New();
    {
        auto pts = vtkSmartPointer<vtkPoints>::New();
        pts->InsertNextPoint(0, 0, 10);
        pts->InsertNextPoint(1, 0, 10);
        auto lines = vtkSmartPointer<vtkCellArray>::New();
        const vtkIdType ids[2] = {0, 1};
        lines->InsertNextCell(2, ids);
        lines_only->SetPoints(pts);
        lines_only->SetLines(lines);
    }
    Soup collapsed;  // every triangle collapses when its points merge
    collapsed.triangle({1, 1, 10}, {1, 1, 10}, {1, 1, 10});
    collapsed.triangle({2, 2, 10}, {2, 2, 10}, {2, 2, 10 + 1e-9});
    auto collapsed_pd = collapsed.polydata();
    for (vtkPolyData* pd : {static_cast<vtkPolyData*>(nullptr), empty.Get(), lines_only.Get(), collapsed_pd.Get()}) {
        EXPECT_FALSE(prepare_piece_with_normals(pd));
        const CapResult caps = build_all_caps(nullptr, pd, kCenter, kSize);
        EXPECT_TRUE(caps.empty());
        EXPECT_TRUE(std::none_of(caps.contours.begin(), caps.contours.end(), [](const auto& c) { return c.has_value(); }));
    }
}

TEST(Caps, PreparedPieceIsMergedTrianglesWithWindingNormals) {
    // One quad and one triangle sharing a corner, a stray line, a point 1e-9 off another
    // (a distinct point of the model: it stays apart) and a bit-identical duplicate (merged).
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetDataTypeToFloat();
    pts->InsertNextPoint(0, 0, 0);
    pts->InsertNextPoint(10, 0, 0);
    pts->InsertNextPoint(10, 10, 0);
    pts->InsertNextPoint(0, 10, 0);
    pts->InsertNextPoint(10, 0, 1e-9);  // stays apart from point 1
    pts->InsertNextPoint(20, 0, 0);
    pts->InsertNextPoint(10, 10, 0);    // duplicate of point 2
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType quad[4] = {0, 1, 2, 3};
    const vtkIdType tri[3] = {4, 5, 6};
    polys->InsertNextCell(4, quad);
    polys->InsertNextCell(3, tri);
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType line[2] = {0, 5};
    lines->InsertNextCell(2, line);
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(pts);
    pd->SetPolys(polys);
    pd->SetLines(lines);

    auto prepared = prepare_piece_with_normals(pd);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->GetPoints()->GetDataType(), VTK_FLOAT);
    // The piece's own points and ids: the triangles use the first of each identical group.
    EXPECT_EQ(prepared->GetNumberOfPoints(), pd->GetNumberOfPoints());
    std::set<vtkIdType> used;
    vtkNew<vtkIdList> ids;
    for (vtkIdType c = 0; c < prepared->GetNumberOfCells(); ++c) {
        prepared->GetCellPoints(c, ids);
        for (vtkIdType k = 0; k < ids->GetNumberOfIds(); ++k) used.insert(ids->GetId(k));
    }
    EXPECT_EQ(used, (std::set<vtkIdType>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(prepared->GetNumberOfCells(), 3);
    EXPECT_EQ(prepared->GetNumberOfLines(), 0);
    EXPECT_EQ(prepared->GetPointData()->GetNumberOfArrays(), 0);
    vtkDataArray* normals = prepared->GetCellData()->GetNormals();
    ASSERT_TRUE(normals);
    for (vtkIdType c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(normals->GetComponent(c, 2), 1.0f);
        EXPECT_NEAR(normals->GetComponent(c, 0), 0.0, 1e-6);
    }
}

TEST(Caps, ChainIntoPolylines) {
    using Seg = std::array<Uv, 2>;
    const Uv a{0, 0}, b{1, 0}, c{1, 1}, d{0, 1}, e{2, 1}, f{2, 2}, g{1, 2};

    // An open path given out of order starts at its first end met.
    auto open = chain_into_polylines({Seg{b, c}, Seg{a, b}, Seg{c, d}});
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0], (std::vector<Uv>{a, b, c, d}));

    // A closed loop repeats its first node.
    auto closed = chain_into_polylines({Seg{a, b}, Seg{b, c}, Seg{c, d}, Seg{d, a}});
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], (std::vector<Uv>{a, b, c, d, a}));

    // Two loops sharing c: the shared node starts one, the other is traced from its own node.
    auto eight = chain_into_polylines(
        {Seg{a, b}, Seg{b, c}, Seg{c, d}, Seg{d, a}, Seg{c, e}, Seg{e, f}, Seg{f, g}, Seg{g, c}});
    ASSERT_EQ(eight.size(), 2u);
    EXPECT_EQ(eight[0], (std::vector<Uv>{c, b, a, d, c}));
    EXPECT_EQ(eight[1], (std::vector<Uv>{e, c, g, f, e}));

    EXPECT_TRUE(chain_into_polylines({}).empty());
}

TEST(Caps, ComputeNormalsPointsOutward) {
    // A closed cube wound inward: the normals come out facing away from its centre.
    Soup cube;
    const Ring base = square(-1, -1, 1, 1);
    cube.walls(reversed(base), -1.0, 1.0);
    cube.lid(base, 1.0, false);
    cube.lid(base, -1.0, true);
    auto merged = geom::merge_close_points(cube.polydata(), 1e-6, true);
    ASSERT_TRUE(merged);
    auto out = compute_normals(merged);
    ASSERT_TRUE(out);
    vtkDataArray* normals = out->GetPointData()->GetNormals();
    ASSERT_TRUE(normals);
    EXPECT_FALSE(out->GetCellData()->GetNormals());
    for (vtkIdType i = 0; i < out->GetNumberOfPoints(); ++i) {
        double p[3], n[3];
        out->GetPoint(i, p);
        normals->GetTuple(i, n);
        EXPECT_GT(p[0] * n[0] + p[1] * n[1] + p[2] * n[2], 0.0);
    }
    EXPECT_FALSE(compute_normals(nullptr));
}
