// The plane cut inside one zone: zones of a plane, the cut's sides, the joined case and its
// slit, exact caps; every piece written must be closed and manifold, the volumes adding up.
#include "cut_by_plane/local_cut.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "geom/geos_ops.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "surfacic/piece_io.hpp"

#include "bench_mesh.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vtkCellArray.h>
#include <vtkCellData.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>

using namespace morcela;
using namespace morcela::cut_by_plane;
namespace fs = std::filesystem;

namespace {

vtkSmartPointer<vtkPolyData> to_pd(const geom::IndexedMesh& m) { return geom::to_polydata(m); }

// The middle level puts a ring of mesh points at h / 2, z = 20 by default, which the tests of a
// plane through mesh points rely on.
vtkSmartPointer<vtkPolyData> cylinder(double r = 20.0, double h = 40.0, int n = 48) {
    return to_pd(test::extrude(test::circle_ring(0, 0, r, n), {}, {0.0, h / 2, h}));
}

// A tube with outer radius 20 and inner radius 12. A level cut at z = 15 falls between two rings
// of points, so it crosses the walls and gives two loops.
vtkSmartPointer<vtkPolyData> hollow_cylinder() {
    auto hole = test::circle_ring(0, 0, 12, 40);
    return to_pd(test::extrude(test::circle_ring(0, 0, 20, 48), {hole}, {0.0, 10.0, 20.0, 30.0, 40.0}));
}

// A rectangular frame (a U whose legs meet again above), 10 mm thick; y = 40 crosses both sides.
vtkSmartPointer<vtkPolyData> frame_shape() {
    // The hole leaves sides of x 0 to 15 and 35 to 50 at y = 40, and bars below y = 15 and above y
    // = 45 that join them.
    return to_pd(test::extrude(test::rect_ring(0, 0, 50, 60), {test::rect_ring(15, 15, 35, 45)}, {0.0, 5.0, 10.0}));
}

// A U in the xy plane, legs along +y, 10 mm thick in z; y = 40 crosses both legs.
vtkSmartPointer<vtkPolyData> u_shape() {
    // The legs are x 0 to 15 and 35 to 50, joined only below y = 15, so cutting one at y = 40 sets
    // its tip free.
    test::Ring2 u{{0, 0}, {50, 0}, {50, 60}, {35, 60}, {35, 15}, {15, 15}, {15, 60}, {0, 60}};
    return to_pd(test::extrude(u, {}, {0.0, 5.0, 10.0}));
}

// A written piece read back from disk, with the two properties the cut tests check: whether it is
// closed and how much it holds.
struct Piece {
    geom::IndexedMesh mesh;
    bool closed = false;
    double volume = 0.0;
};

Piece read_piece(const fs::path& path) {
    Piece p;
    p.mesh = geom::from_polydata(io::read_piece_polydata(path));
    // STL stores three corners for each triangle without sharing them. Unless equal points are
    // merged first, the edge check would see borders all over a closed piece. The volume needs no
    // merging, as it is summed triangle by triangle.
    p.closed = geom::edge_report(geom::merge_identical_points(p.mesh)).closed_manifold();
    p.volume = geom::signed_volume(p.mesh);
    return p;
}

double volume_of(vtkPolyData* pd) { return geom::signed_volume(geom::from_polydata(pd)); }

// The zone of the plane through origin with normal that holds the point nearest to probe (world).
CutZone zone_near(vtkPolyData* body, const Vec3& origin, const Vec3& normal, const Vec3& probe) {
    auto zones = generate_separate_cut_planes(body, origin, normal);
    EXPECT_FALSE(zones.empty());
    std::size_t best = 0;
    // Larger than any distance here, so the first zone is always taken as a start.
    double best_d = 1e300;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        double c[3];
        zones[i].polyline->GetPoints()->GetBounds();
        double b[6];
        zones[i].polyline->GetBounds(b);
        // A zone is judged by the centre of its outline's bounding box. For the left leg of the U
        // at y = 40 that is (7.5, 40, 5), the probe used by the tests below.
        c[0] = (b[0] + b[1]) / 2, c[1] = (b[2] + b[3]) / 2, c[2] = (b[4] + b[5]) / 2;
        const double d = std::hypot(c[0] - probe[0], c[1] - probe[1], c[2] - probe[2]);
        if (d < best_d) best_d = d, best = i;
    }
    return zones[best];
}

// Options for a bare cut: no joints, so the volumes of the two sides can be compared directly with
// the body's.
LocalCutOptions plain() {
    LocalCutOptions o;
    o.joint_mode = core::JointMode::None;
    return o;
}

}  // namespace

TEST(PlaneCutZones, CylinderHollowCylinderAndU) {
    auto zones = generate_separate_cut_planes(cylinder(), {0, 0, 15}, {0, 0, 1});
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].polyline->GetNumberOfLines(), 1);
    double b[6];
    zones[0].surface->GetBounds(b);
    // The radius of 20 plus the margin of 5 gives 25. The tolerance allows for a circle made of 48
    // straight sides.
    EXPECT_NEAR(b[1], 25.0, 0.1);  // the disc grown by 5 mm

    auto ring = generate_separate_cut_planes(hollow_cylinder(), {0, 0, 15}, {0, 0, 1});
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].polyline->GetNumberOfLines(), 2);  // outer loop and its hole

    // The plane y = 40 crosses both legs, and each section is a zone that can be cut without the
    // other.
    EXPECT_EQ(generate_separate_cut_planes(u_shape(), {0, 40, 0}, {0, 1, 0}).size(), 2u);

    // A plane through a ring of mesh points (edges lying in it) still gives its one zone.
    auto level = generate_separate_cut_planes(cylinder(), {0, 0, 20}, {0, 0, 1});
    // Height 20 is the cylinder's middle ring of points, where the plane meets vertices and edges
    // instead of crossing triangles.
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0].polyline->GetNumberOfLines(), 1);
}

TEST(PlaneCutZones, GapsOfOpenSections) {
    // The wall of a tube with a slit: the section is an arc whose ends are the gap apart.
    struct Case {
        double gap;
        std::size_t zones;
        bool flagged;
    };
    // At radius 40 a gap of 31 mm gives no zone at all, one of 2 mm is closed and reported through
    // gap_closed, and one of 0.05 mm is closed without being reported.
    for (const Case c : {Case{31.0, 0, false}, Case{2.0, 1, true}, Case{0.05, 1, false}}) {
        const double r = 40.0;
        // The gap is a chord, 2 r sin(angle / 2), solved here for the angle. A gap of 2 at radius
        // 40 gives 2 asin(0.025), about 0.05 rad.
        const double missing = 2.0 * std::asin(c.gap / (2.0 * r));
        const int n = 200;
        geom::IndexedMesh m;
        m.V.resize(2 * (n + 1), 3);
        for (int i = 0; i <= n; ++i) {
            // Starts half the missing angle past zero and ends the same amount before a full turn,
            // so the slit lies across the +x axis.
            const double a = missing / 2 + (2 * M_PI - missing) * i / n;
            m.V.row(i) << r * std::cos(a), r * std::sin(a), 0.0;
            m.V.row(n + 1 + i) << r * std::cos(a), r * std::sin(a), 20.0;
        }
        m.F.resize(2 * n, 3);
        for (int i = 0; i < n; ++i) {
            // Points 0 to n are the lower row and n + 1 to 2n + 1 the upper one, so n + 1 + i
            // stands above i. Two triangles fill each strip, and the last strip is not joined to
            // the first, which keeps the slit open.
            m.F.row(2 * i) << i, i + 1, n + 2 + i;
            m.F.row(2 * i + 1) << i, n + 2 + i, n + 1 + i;
        }
        auto zones = generate_separate_cut_planes(to_pd(m), {0, 0, 10}, {0, 0, 1});
        ASSERT_EQ(zones.size(), c.zones) << c.gap;
        if (!zones.empty()) {
            EXPECT_EQ(zones[0].gap_closed, c.flagged) << c.gap;
        }
    }
}

TEST(PlaneCutZones, LayoutDistancesAndRingSampler) {
    using A = std::array<double, 3>;
    // Zero, negative and NaN sizes fall back to the distances of a 10 mm tenon. A positive size s
    // gives 2s, 5s and 3s, so 5 gives 10, 25 and 15.
    EXPECT_EQ(tenon_layout_distances(0.0), (A{20, 50, 30}));
    EXPECT_EQ(tenon_layout_distances(-3.0), (A{20, 50, 30}));
    EXPECT_EQ(tenon_layout_distances(std::nan("")), (A{20, 50, 30}));
    EXPECT_EQ(tenon_layout_distances(5.0), (A{10, 25, 15}));
    EXPECT_EQ(tenon_layout_distances(30.0), (A{60, 150, 90}));

    // The loop repeats its first point to close itself. Its length is 400, so a step of 50 gives 8
    // points, and the start must not appear a second time at the end.
    const Loop2 square{{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}};
    const auto pts = sample_points_along_closed_polyline(square, 50, 30);
    ASSERT_EQ(pts.size(), 8u);
    const std::vector<Uv> expected{{0, 0}, {50, 0}, {100, 0}, {100, 50}, {100, 100}, {50, 100}, {0, 100}, {0, 50}};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_NEAR(pts[i][0], expected[i][0], 1e-9);
        EXPECT_NEAR(pts[i][1], expected[i][1], 1e-9);
    }
    // A loop 80 long gets its starting point alone; a second point 50 further on would lie at (10,
    // 20).
    const auto small = sample_points_along_closed_polyline({{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}}, 50, 30);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0], (Uv{0, 0}));
}

TEST(PlaneCutZones, IslandInsideAHoleIsItsOwnGroup) {
    auto sq = [](double a) { return Loop2{{-a, -a}, {a, -a}, {a, a}, {-a, a}, {-a, -a}}; };
    // Three nested squares. The second is a hole in the first, while the third lies inside that
    // hole and is material again, so it starts a group without holes. Groups hold indices into the
    // input list.
    const auto groups = group_loops_by_inclusion({sq(30), sq(20), sq(10)});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, 0);
    EXPECT_EQ(groups[0].second, std::vector<int>{1});
    EXPECT_EQ(groups[1].first, 2);
    EXPECT_TRUE(groups[1].second.empty());
}

TEST(PlaneCutZones, TenonsJsonAndPlainStl) {
    const auto dir = test::scratch_dir("plane_cut_files");
    ASSERT_TRUE(save_tenons_json({{1, 2, 3}, {4.5, 5, 6}}, dir / "tenons.json"));
    std::ifstream in(dir / "tenons.json");
    const auto doc = nlohmann::json::parse(in);
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_EQ(doc["tenons"].size(), 2u);
    EXPECT_EQ(doc["tenons"][1]["center"], nlohmann::json({4.5, 5.0, 6.0}));
    EXPECT_EQ(load_tenon_centers(dir / "tenons.json"), (std::vector<Vec3>{{1, 2, 3}, {4.5, 5, 6}}));
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. A bare list without the "tenons" key gives no centres, and neither does a missing
    // file.
    std::ofstream(dir / "list.json") << "[[1, 2, 3]]";
    EXPECT_TRUE(load_tenon_centers(dir / "list.json").empty());
    EXPECT_TRUE(load_tenon_centers(dir / "missing.json").empty());

    write_polydata(cylinder(), dir / "piece.ply");
    std::ifstream ply(dir / "piece.ply", std::ios::binary);
    std::string head(5, '\0');
    ply.read(head.data(), 5);
    // A PLY file begins with "ply" and a format line. The writer must not produce that even when
    // the name ends in .ply.
    EXPECT_NE(head, "ply\nf");
    // The copy under an .stl name lets the same bytes be read as STL, and they must form a closed
    // piece.
    fs::copy_file(dir / "piece.ply", dir / "piece_as.stl");
    EXPECT_TRUE(read_piece(dir / "piece_as.stl").closed);
}

TEST(PlaneCutEngine, ClassificationOnThePlane) {
    // One vertex on the plane, two below: touched and cut; two on it, one above: untouched; a
    // triangle lying in the plane: left to the caps; one a hair under it: below.
    geom::IndexedMesh m;
    // Each triangle has three points of its own and sits 5 apart from the next in x, so the bounds
    // of a side show which triangles it holds.
    m.V.resize(12, 3);
    m.V << 0, 0, 0, 1, 0, -1, 0, 1, -1, 5, 0, 0, 6, 0, 0, 5, 1, 1, 10, 0, 0, 11, 0, 0, 10, 1, 0, 15, 0, -5e-6, 16, 0,
        -5e-6, 15, 1, -5e-6;
    m.F.resize(4, 3);
    m.F << 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11;
    auto r = plane_cut_in_frame(to_pd(m), nullptr, false, 0.0);
    ASSERT_TRUE(r.a);
    ASSERT_TRUE(r.b);
    // The two sides hold 3 of the 4 triangles; the one lying in the plane is in neither.
    EXPECT_EQ(r.a->GetNumberOfPolys(), 1);  // the second triangle, whole
    EXPECT_EQ(r.b->GetNumberOfPolys(), 2);  // the first one, nothing of it above the plane; the last
    double b[6];
    r.b->GetBounds(b);
    // Only the last triangle reaches x = 16, so it must be on the lower side although it is just
    // 5e-6 under the plane.
    EXPECT_EQ(b[1], 16.0);
}

TEST(PlaneCutEngine, NoZoneCutsNothing) {
    auto body = prepare_mesh(cylinder());
    PlaneFrame plane;
    plane.origin = {0, 0, 15};
    // Without a zone nothing is cut and the whole body goes to one side. Its points average z =
    // 20, above the plane at 15, so that side is a, and b stays empty.
    auto r = plane_cut(body, plane, nullptr, true);
    EXPECT_FALSE(r.joined);
    ASSERT_TRUE(r.a);  // mean position above the plane
    EXPECT_FALSE(r.b);
    EXPECT_EQ(r.a->GetNumberOfPolys(), body->GetNumberOfPolys());
}

TEST(PlaneCutEngine, ExactContourNeedsAChainableBorder) {
    // Open cups standing on z = 0 (no bottom face): their rims are borders on the plane.
    auto cup = [](double x0, double y0) {
        // Extrudes a closed unit box, then drops the triangles whose three corners all lie at z =
        // 0. The wall triangles also touch z = 0 but have a corner at z = 1, so they stay.
        geom::IndexedMesh m = test::extrude(test::rect_ring(x0, y0, x0 + 1, y0 + 1), {}, {0.0, 1.0});
        std::vector<int> keep;
        for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
            bool bottom = true;
            for (int k = 0; k < 3; ++k) bottom = bottom && m.V(m.F(f, k), 2) == 0.0;
            if (!bottom) keep.push_back(int(f));
        }
        geom::IndexedMesh out = m;
        out.F.resize(Eigen::Index(keep.size()), 3);
        for (std::size_t i = 0; i < keep.size(); ++i) out.F.row(Eigen::Index(i)) = m.F.row(keep[i]);
        return out;
    };
    auto one = to_pd(cup(0, 0));
    auto exact = exact_cap_in_frame(one, surfacic::BoxFace::PositiveZ, 0.0);
    ASSERT_TRUE(exact);
    EXPECT_NEAR(geom::area_of(exact->polygon.get()), 1.0, 1e-12);
    for (const auto& loop : exact->contour.loops)
        for (auto id : loop.point_ids) EXPECT_GE(id, 0);  // every border vertex is the piece's own
    // No vertex within 0.001 mm of the plane.
    EXPECT_FALSE(exact_cap_in_frame(one, surfacic::BoxFace::PositiveZ, 0.01));
    // Two rims touching at one point (four border edges there): the Split's contour parts them
    // at that point, so both are capped.
    auto touching = to_pd(geom::merge_identical_points(test::concat({cup(0, 0), cup(1, 1)})));
    // The cups share the corner (1, 1), and merging identical points makes it one vertex.
    // Following border edges through it is ambiguous, so the result must still be two loops of
    // area 1 each.
    auto both = exact_cap_in_frame(touching, surfacic::BoxFace::PositiveZ, 0.0);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->contour.loops.size(), 2u);
    EXPECT_NEAR(geom::area_of(both->polygon.get()), 2.0, 1e-12);
}

TEST(PlaneCutEngine, PreparedMeshCache) {
    auto body = cylinder();
    // The cache goes by the key: the same key returns the same object and a new key builds
    // another. Holding a keeps its memory in use, so a mesh built later cannot get the same
    // address by chance.
    auto a = prepare_mesh(body, std::string("k1"));
    EXPECT_EQ(prepare_mesh(body, std::string("k1")).Get(), a.Get());
    EXPECT_NE(prepare_mesh(body, std::string("k2")).Get(), a.Get());
    clear_prepared_mesh_cache();
    EXPECT_NE(prepare_mesh(body, std::string("k2")).Get(), a.Get());
    // The cache outlives the test, so it is emptied again for the tests that follow.
    clear_prepared_mesh_cache();
}

TEST(PlaneCutEngine, PreparedMeshWeldsOnlyPointsThatAreOne) {
    // Enough points for the search of identical points to run in several shares.
    const auto knot = bench::make_knot_mesh(300'000);
    const auto n = knot.V.rows();
    ASSERT_GT(n, 2 << 16);
    // The points are stored as floats here. Points that are close but not equal must stay apart,
    // so the count must not drop.
    EXPECT_EQ(prepare_mesh(geom::to_polydata(knot, geom::PointPrecision::Float))->GetNumberOfPoints(), n);
    // One corner moved onto a copy of its point: welded back.
    geom::IndexedMesh twice = knot;
    // Adds a copy of the first corner of face 5 as point n and makes that face use it. The shape
    // is the same, but the surface is torn open there until the copy is welded.
    twice.V.conservativeResize(n + 1, 3);
    twice.V.row(n) = knot.V.row(knot.F(5, 0));
    twice.F(5, 0) = static_cast<int>(n);
    const auto prepared = prepare_mesh(geom::to_polydata(twice, geom::PointPrecision::Float));
    EXPECT_EQ(prepared->GetNumberOfPoints(), n);
    // Welding may remove the extra point but must not drop a triangle.
    EXPECT_EQ(prepared->GetNumberOfPolys(), knot.F.rows());
}

TEST(PlaneCutStep, CylinderHollowCylinderAndTiltedPlanesGiveClosedPieces) {
    struct Case {
        const char* name;
        vtkSmartPointer<vtkPolyData> body;
        Vec3 origin, normal;
    };
    const std::vector<Case> cases{
        {"cylinder", cylinder(), {0, 0, 15}, {0, 0, 1}},
        {"cylinder_tilted", cylinder(), {1, 2, 20}, {0.3, -0.2, 1}},
        {"hollow", hollow_cylinder(), {0, 0, 17}, {0.1, 0.05, 1}},
    };
    for (const auto& c : cases) {
        const auto dir = test::scratch_dir(std::string("plane_cut_") + c.name);
        // The origin also serves as the probe. In these cases it lies at or near the middle of the
        // section, and for the tube that is the empty centre of the ring.
        auto zone = zone_near(c.body, c.origin, c.normal, c.origin);
        auto result = run_local_cut(c.body, zone.polyline, c.origin, c.normal, dir, plain());
        EXPECT_FALSE(result.joined) << c.name;
        ASSERT_EQ(result.written.size(), 2u) << c.name;
        const Piece a = read_piece(result.written[0]), b = read_piece(result.written[1]);
        EXPECT_TRUE(a.closed) << c.name;
        EXPECT_TRUE(b.closed) << c.name;
        // A bare cut removes no material, so the two volumes must add up to the body's. Caps that
        // overlap or leave a gap would show here even if both pieces were closed.
        EXPECT_NEAR(a.volume + b.volume, volume_of(c.body), 1e-4 * volume_of(c.body)) << c.name;
        EXPECT_GT(a.volume, 0.0);
        EXPECT_GT(b.volume, 0.0);
    }
}

TEST(PlaneCutStep, PlaneThroughARingOfMeshPoints) {
    // The zone given as its outline: the cut plane holds a ring of the cylinder's own points.
    auto body = cylinder();
    const auto [u, v] = build_cut_basis({0, 0, 1});
    Loop2 outline;
    // Each ring point becomes its two coordinates along u and v. The z part can be left out
    // because the plane is level, so u and v have none.
    for (const auto& p : test::circle_ring(0, 0, 20, 48)) outline.push_back({p[0] * u[0] + p[1] * u[1], p[0] * v[0] + p[1] * v[1]});
    // A loop is closed by repeating its first point at the end.
    outline.push_back(outline.front());
    auto polyline = polyline_from_loops({outline}, {0, 0, 20}, u, v);
    const auto dir = test::scratch_dir("plane_cut_level");
    auto result = run_local_cut(body, polyline, {0, 0, 20}, {0, 0, 1}, dir, plain());
    ASSERT_EQ(result.written.size(), 2u);
    const Piece a = read_piece(result.written[0]), b = read_piece(result.written[1]);
    EXPECT_TRUE(a.closed);
    EXPECT_TRUE(b.closed);
    // The plane at 20 halves a height of 40, so the two pieces must be equally large.
    EXPECT_NEAR(a.volume, b.volume, 1e-3 * a.volume);
}

TEST(PlaneCutStep, ULegCutFreesItsTip) {
    auto body = u_shape();
    const auto dir = test::scratch_dir("plane_cut_u");
    auto zone = zone_near(body, {0, 40, 0}, {0, 1, 0}, {7.5, 40, 5});
    auto result = run_local_cut(body, zone.polyline, {0, 40, 0}, {0, 1, 0}, dir, plain());
    EXPECT_FALSE(result.joined);
    ASSERT_EQ(result.written.size(), 2u);
    const Piece tip = read_piece(result.written[0]), rest = read_piece(result.written[1]);
    EXPECT_TRUE(tip.closed);
    EXPECT_TRUE(rest.closed);
    // The tip is 15 wide, 20 long from y = 40 to 60, and 10 thick: 3000 of the body's 21000.
    // Cutting the other leg as well would give 6000.
    EXPECT_NEAR(tip.volume, 15 * 20 * 10, 1e-3);  // only the cut leg's tip, the other leg untouched
    EXPECT_NEAR(tip.volume + rest.volume, volume_of(body), 1e-3);
}

// Cutting one side of the frame does not part it, since the other side still holds it together.
// The result is one piece with a thin slit, and a second cut through the other side then gives
// two.
TEST(PlaneCutStep, LegStillJoinedElsewhereIsSlit) {
    auto body = frame_shape();
    const auto dir = test::scratch_dir("plane_cut_frame");
    auto zone = zone_near(body, {0, 40, 0}, {0, 1, 0}, {7.5, 40, 5});
    auto result = run_local_cut(body, zone.polyline, {0, 40, 0}, {0, 1, 0}, dir, plain());
    EXPECT_TRUE(result.joined);
    ASSERT_EQ(result.written.size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "A1.stl"));
    // A joined cut writes a single piece and a marker file, so a reader of the folder can tell it
    // from a cut whose second piece is absent.
    EXPECT_FALSE(fs::exists(dir / "A2.stl"));
    std::ifstream marker(dir / JOINED_MARKER);
    std::string text((std::istreambuf_iterator<char>(marker)), {});
    EXPECT_EQ(text, "joined\n");
    const Piece p = read_piece(result.written[0]);
    EXPECT_TRUE(p.closed);
    // The slit takes 0.05 mm of the side's 15 x 10 mm section.
    EXPECT_NEAR(p.volume, volume_of(body) - 0.05 * 15 * 10, 0.01);

    // The other side cut next frees the top.
    auto slit = io::read_piece_polydata(result.written[0]);
    // The probe is now the middle of the uncut side, x 35 to 50. The slit lies on the same plane,
    // so the zone has to be chosen by place.
    auto second_zone = zone_near(slit, {0, 40, 0}, {0, 1, 0}, {42.5, 40, 5});
    const auto dir2 = test::scratch_dir("plane_cut_frame2");
    auto second = run_local_cut(slit, second_zone.polyline, {0, 40, 0}, {0, 1, 0}, dir2, plain());
    EXPECT_FALSE(second.joined);
    ASSERT_EQ(second.written.size(), 2u);
    const Piece top = read_piece(second.written[0]), bottom = read_piece(second.written[1]);
    EXPECT_TRUE(top.closed);
    EXPECT_TRUE(bottom.closed);
    // Compared with the slit piece and not with the frame: the second cut parts the body and takes
    // no further material.
    EXPECT_NEAR(top.volume + bottom.volume, p.volume, 1e-3);
}

TEST(PlaneCutStep, JoinedCutWithJointsStaysClosed) {
    auto body = frame_shape();
    auto zone = zone_near(body, {0, 40, 0}, {0, 1, 0}, {7.5, 40, 5});
    struct Case {
        const char* name;
        LocalCutOptions options;
    };
    LocalCutOptions male;
    male.joint_mode = core::JointMode::MaleFemale;
    male.tenon_size_mm = 4.0;
    male.single_tenon = true;
    // Copies the tenon size and the single tenon from male, so the two cases differ in the joint
    // mode alone.
    LocalCutOptions fem = male;
    fem.joint_mode = core::JointMode::FemaleFemale;
    LocalCutOptions lap;
    lap.joint_mode = core::JointMode::LapJoint;
    lap.lap = lap_joint::LapParams{0.5, 1.0, 1.0, 0.15};
    for (const Case& c : {Case{"malefem", male}, Case{"femfem", fem}, Case{"lap", lap}}) {
        const auto dir = test::scratch_dir(std::string("plane_cut_frame_") + c.name);
        auto result = run_local_cut(body, zone.polyline, {0, 40, 0}, {0, 1, 0}, dir, c.options);
        EXPECT_TRUE(result.joined) << c.name;
        ASSERT_EQ(result.written.size(), 1u) << c.name;
        EXPECT_TRUE(read_piece(result.written[0]).closed) << c.name;
        // The tenon checks below do not apply to a lap joint.
        if (c.options.joint_mode == core::JointMode::LapJoint) continue;
        ASSERT_EQ(result.tenon_centers.size(), 1u) << c.name;
        // The centre must lie at y = 40 itself and not on one of the slit's walls beside it.
        EXPECT_NEAR(result.tenon_centers[0][1], 40.0, 1e-9);  // on the chosen plane
    }
}

TEST(PlaneCutStep, ZoneMaskMissingOnSeveralBodiesFails) {
    auto two = to_pd(test::concat({test::extrude(test::circle_ring(0, 0, 10, 24), {}, {0, 20}),
                                   test::extrude(test::circle_ring(40, 0, 10, 24), {}, {0, 20})}));
    auto empty_line = vtkSmartPointer<vtkPolyData>::New();
    // The outline has a point set, but an empty one, so there is nothing to say which of the two
    // cylinders is meant. The cut must refuse, and it must do so before writing a piece.
    empty_line->SetPoints(vtkSmartPointer<vtkPoints>::New());
    const auto dir = test::scratch_dir("plane_cut_nomask");
    EXPECT_THROW(run_local_cut(two, empty_line, {0, 0, 10}, {0, 0, 1}, dir, plain()), ZoneMaskError);
    EXPECT_FALSE(fs::exists(dir / "A1.stl"));
}

TEST(PlaneCutStep, RealMeshesGiveClosedPieces) {
    struct Case {
        const char* file;
        double fraction;  // height of the plane within the bounds
        Vec3 normal;
    };
    for (const Case c : {Case{"armadillo_52k.stl", 0.55, {0.2, 1.0, 0.1}}, Case{"cheese_18k.stl", 0.5, {0.1, 0.2, 1.0}},
                         Case{"platform_6bodies_17k.stl", 0.5, {0.0, 0.1, 1.0}}, Case{"fandisk_13k.stl", 0.4, {1, 0.3, 0.2}}}) {
        const auto path = test::shared_mesh(c.file);
        // Skipping leaves the whole test at the first mesh that is absent, so the cases after it
        // do not run either.
        if (!path) GTEST_SKIP() << "shared meshes not present";
        auto body = io::read_piece_polydata(*path);
        double b[6];
        body->GetBounds(b);
        const Vec3 origin{(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, b[4] + c.fraction * (b[5] - b[4])};
        Vec3 o = origin;
        // The fraction is applied along the main axis of the normal: x for fandisk, y for
        // armadillo, and z, already set in origin, for the other two. The other coordinates stay
        // at the middle of the bounds.
        if (c.normal[0] > 0.5) o = {b[0] + c.fraction * (b[1] - b[0]), (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
        if (c.normal[1] > 0.5) o = {(b[0] + b[1]) / 2, b[2] + c.fraction * (b[3] - b[2]), (b[4] + b[5]) / 2};
        auto zones = generate_separate_cut_planes(body, o, c.normal);
        ASSERT_FALSE(zones.empty()) << c.file;
        // The zone of the largest section.
        std::size_t best = 0;
        double best_area = -1;
        for (std::size_t i = 0; i < zones.size(); ++i) {
            double zb[6];
            zones[i].surface->GetBounds(zb);
            // Size is taken as the sum of the box's three extents, not as an area. That is enough
            // to pick a main section over small side ones.
            const double a = (zb[1] - zb[0]) + (zb[3] - zb[2]) + (zb[5] - zb[4]);
            if (a > best_area) best_area = a, best = i;
        }
        const auto dir = test::scratch_dir(std::string("plane_cut_real_") + c.file);
        auto result = run_local_cut(body, zones[best].polyline, o, c.normal, dir, plain());
        // A cut through a real mesh may part it or leave it joined, so the number of pieces is not
        // fixed; what must hold is that those on disk are closed.
        for (const auto& p : result.written) {
            if (!fs::exists(p)) continue;
            EXPECT_TRUE(read_piece(p).closed) << c.file << " " << p.filename();
        }
    }
}
