// Tenons, sockets and lap joints on a plane cut: the pieces stay closed and manifold, the
// joints go where the options say, added geometry carries no paint provenance.
#include "cut_by_plane/local_cut.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/sidecar.hpp"
#include "surfacic/piece_io.hpp"

#include "mesh_fixtures.hpp"
#include "self_intersections.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCellData.h>
#include <vtkTypeInt32Array.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <filesystem>

using namespace morcela;
using namespace morcela::cut_by_plane;
namespace fs = std::filesystem;

namespace {

// The prism stands on z = 0 with its axis on z and 64 flat sides, so its volume falls a little
// short of the round cylinder's. The tests therefore take their reference volume from the mesh
// itself, not from the formula.
vtkSmartPointer<vtkPolyData> cylinder(double r, double h) {
    return geom::to_polydata(test::extrude(test::circle_ring(0, 0, r, 64), {}, {0.0, h}));
}

// A written piece as read back from disk, so the checks cover what the file holds and not the mesh
// in memory before writing.
struct Piece {
    geom::IndexedMesh mesh;
    bool closed = false;
    double volume = 0.0;
};

// Closure is judged after points with identical coordinates are merged, because triangles that
// store their own copies of a shared corner would otherwise show open edges. The volume needs no
// merge, but it is signed: faces wound inward would turn it negative and fail the comparisons
// below.
Piece read_piece(const fs::path& path) {
    Piece p;
    p.mesh = geom::from_polydata(io::read_piece_polydata(path));
    p.closed = geom::edge_report(geom::merge_identical_points(p.mesh)).closed_manifold();
    p.volume = geom::signed_volume(p.mesh);
    return p;
}

// Expects the plane to meet the body in one section. The check is EXPECT because a fatal ASSERT
// cannot be used in a function that returns a value; with no section the caller gets null, with
// several the first one and a failed test.
vtkSmartPointer<vtkPolyData> zone_of(vtkPolyData* body, const Vec3& origin, const Vec3& normal) {
    auto zones = generate_separate_cut_planes(body, origin, normal);
    EXPECT_EQ(zones.size(), 1u);
    return zones.empty() ? nullptr : zones[0].polyline;
}

}  // namespace

TEST(PlaneCutJoints, TenonTypesGiveClosedPiecesWithSocketsWhereAsked) {
    auto body = cylinder(40, 40);
    // The plane z = 20 halves the height of 40, so flat faces would give both sides this volume,
    // roughly 100 000 mm³. A departure from it comes from the joints.
    const double half = geom::signed_volume(geom::from_polydata(body)) / 2;
    struct Case {
        core::JointMode mode;
        bool a_grows;  // male tenons on side A
    };
    for (const Case c : {Case{core::JointMode::FemaleFemale, false}, Case{core::JointMode::MaleFemale, true}}) {
        const auto dir = test::scratch_dir(c.a_grows ? "plane_tenons_malefem" : "plane_tenons_femfem");
        LocalCutOptions o;
        o.joint_mode = c.mode;
        auto result = run_local_cut(body, zone_of(body, {0, 0, 20}, {0, 0, 1}), {0, 0, 20}, {0, 0, 1}, dir, o);
        // Fatal, since both entries are indexed below: the first is side A, the second side B.
        ASSERT_EQ(result.written.size(), 2u);
        ASSERT_FALSE(result.tenon_centers.empty());
        // The centres are also stored beside the pieces; reading them back must give as many as
        // the result reports.
        EXPECT_EQ(load_tenon_centers(dir / "tenons.json").size(), result.tenon_centers.size());
        const Piece a = read_piece(result.written[0]), b = read_piece(result.written[1]);
        EXPECT_TRUE(a.closed);
        EXPECT_TRUE(b.closed);
        // Side B always gets sockets; side A sockets too with femfem, male tenons with malefem.
        EXPECT_LT(b.volume, half - 1.0);
        // The 1 mm³ margin is about a hundred-thousandth of half, so a flat face cannot pass by
        // rounding in either direction.
        if (c.a_grows) {
            EXPECT_GT(a.volume, half + 1.0);
        } else {
            EXPECT_LT(a.volume, half - 1.0);
        }
    }
}

TEST(PlaneCutJoints, CapsAndTenonsCarryNoProvenance) {
    auto body = cylinder(40, 40);
    const vtkIdType n = body->GetNumberOfPolys();
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(n);
    auto src = vtkSmartPointer<vtkTypeInt32Array>::New();
    src->SetName("SRC_TRI");
    src->SetNumberOfTuples(n);
    // One colour for the whole body, but a different source number for each face: its own index,
    // from 0 to n - 1.
    for (vtkIdType i = 0; i < n; ++i) {
        const unsigned char c[3] = {10, 200, 30};
        rgb->SetTypedTuple(i, c);
        src->SetValue(i, static_cast<int>(i));
    }
    body->GetCellData()->AddArray(rgb);
    body->GetCellData()->AddArray(src);
    const auto dir = test::scratch_dir("plane_tenons_paint");
    auto result = run_local_cut(body, zone_of(body, {0, 0, 20}, {0, 0, 1}), {0, 0, 20}, {0, 0, 1}, dir, {});
    ASSERT_EQ(result.written.size(), 2u);
    for (const auto& path : result.written) {
        EXPECT_EQ(path.extension(), ".ply");
        const Piece p = read_piece(path);
        EXPECT_TRUE(p.closed);
        const auto sidecar = io::load_sidecar(path);
        ASSERT_TRUE(sidecar);
        // The sidecar runs parallel to the faces of the piece, one entry each; a different length
        // would attach numbers to the wrong faces.
        ASSERT_EQ(sidecar->size(), static_cast<std::size_t>(p.mesh.num_faces()));
        // -1 marks a face that the cut added. Both kinds must be present: a count of zero would
        // mean caps passed off as body skin, a full count that the skin lost its origin.
        const auto added = std::count(sidecar->begin(), sidecar->end(), -1);
        EXPECT_GT(added, 0);
        EXPECT_LT(added, static_cast<long>(sidecar->size()));
        // A body face crossed by the plane can leave several triangles with the same number, so
        // the range is checked and not uniqueness.
        for (std::size_t f = 0; f < sidecar->size(); ++f) {
            const int s = (*sidecar)[f];
            EXPECT_TRUE(s == -1 || (s >= 0 && s < n));
        }
        // Every face keeps one colour: the body's green, caps and tenons in the same cap colour.
        ASSERT_EQ(p.mesh.face_rgb.size(), static_cast<std::size_t>(p.mesh.num_faces()));
        for (const auto& c : p.mesh.face_rgb) EXPECT_EQ(c, (geom::Rgb{10, 200, 30}));
    }
}

TEST(PlaneCutJoints, ThinStripGetsNoTenon) {
    // A strip 10 mm wide: shrunk by 0.8 x 10 mm from both sides nothing is left.
    auto body = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 10, 80), {}, {0.0, 30.0}));
    const auto dir = test::scratch_dir("plane_tenons_strip");
    LocalCutOptions o;
    // Even a lone tenon has to respect the margin: the section is 10 mm by 30 mm, and 10 - 2 x 8
    // is below zero.
    o.single_tenon = true;
    auto result = run_local_cut(body, zone_of(body, {5, 40, 15}, {0, 1, 0}), {5, 40, 15}, {0, 1, 0}, dir, o);
    EXPECT_TRUE(result.tenon_centers.empty());
    // Without tenons no centres file is written, while the cut itself still gives two closed
    // pieces.
    EXPECT_FALSE(fs::exists(dir / "tenons.json"));
    ASSERT_EQ(result.written.size(), 2u);
    EXPECT_TRUE(read_piece(result.written[0]).closed);
    EXPECT_TRUE(read_piece(result.written[1]).closed);
}

TEST(PlaneCutJoints, ASocketThatWouldBreakThroughTheSkinIsDropped) {
    // A V-shaped beam cut across its walls: the cut face is 46 mm wide, but 10 mm below it
    // the walls are only 5 mm apart, so no 20 mm socket fits in the lower half.
    auto wedge = test::extrude({{-2, 0}, {2, 0}, {40, 20}, {-40, 20}}, {}, {0.0, 100.0});
    // Swapping y and z lays the beam along y with its V opening upward in z. The swap is a mirror
    // and turns the faces inside out, so two corners of each triangle are swapped as well;
    // otherwise the signed volume would be negative.
    wedge.V.col(1).swap(wedge.V.col(2));
    wedge.F.col(1).swap(wedge.F.col(2));
    auto body = geom::to_polydata(wedge);
    for (const bool single : {true, false})
        for (const core::JointMode mode : {core::JointMode::FemaleFemale, core::JointMode::MaleFemale}) {
            SCOPED_TRACE(std::string(single ? "single " : "ring ") + std::string(core::joint_mode_name(mode)));
            const auto dir = test::scratch_dir("plane_tenons_wedge");
            LocalCutOptions o;
            o.joint_mode = mode;
            o.tenon_size_mm = 20.0;
            o.single_tenon = single;
            // At z = 11 the section is 2 x (2 + 38 x 11 / 20) = 45.8 mm wide and 100 mm long, so
            // the face alone has room for tenons and the walls below must rule them out.
            auto result = run_local_cut(body, zone_of(body, {0, 50, 11}, {0, 0, 1}), {0, 50, 11}, {0, 0, 1}, dir, o);
            EXPECT_TRUE(result.tenon_centers.empty());
            ASSERT_EQ(result.written.size(), 2u);
            double volume = 0.0;
            for (const auto& p : result.written) {
                const Piece piece = read_piece(p);
                EXPECT_TRUE(piece.closed) << p.filename();
                // Closure looks at shared edges alone; a socket poking through a wall could still
                // be closed, so crossings are tested separately.
                EXPECT_EQ(test::self_intersections(piece.mesh), 0u) << p.filename();
                volume += piece.volume;
            }
            // With flat faces the two volumes add up to the beam's 84 000 mm³; a socket left on
            // one side would show as missing material.
            EXPECT_NEAR(volume, geom::signed_volume(wedge), 1e-6 * volume);
        }
}

TEST(PlaneCutJoints, TenonCentresKeepClearOfHoles) {
    const auto outer = test::circle_ring(0, 0, 60, 64);
    // Holes are wound opposite to the outer ring.
    auto ring = [](double cx, double r) {
        auto pts = test::circle_ring(cx, 0, r, 32);
        std::reverse(pts.begin(), pts.end());
        return pts;
    };
    auto to_geom = [](const test::Ring2& r) {
        geom::Ring m(static_cast<Eigen::Index>(r.size()), 2);
        for (std::size_t i = 0; i < r.size(); ++i) m.row(Eigen::Index(i)) << r[i][0], r[i][1];
        return m;
    };
    geom::GeosGeom polygon = geom::make_polygon(to_geom(outer), {to_geom(ring(-25, 10)), to_geom(ring(25, 10))});
    const auto centers = compute_tenon_centers(polygon.get(), 10.0, false);
    ASSERT_FALSE(centers.empty());
    for (const auto& c : centers) {
        // The required clearance is 0.8 x 10 = 8 mm. The outer polygon lies inside its circle, so
        // measuring to the circle can only add distance. Around a hole it is the reverse: the
        // middle of a side of the 32-gon lies about 0.05 mm inside the circle of radius 10, hence
        // the looser 0.1.
        EXPECT_GE(60 - std::hypot(c[0], c[1]), 8.0 - 1e-6);
        EXPECT_GE(std::hypot(c[0] + 25, c[1]) - 10, 8.0 - 0.1);
        EXPECT_GE(std::hypot(c[0] - 25, c[1]) - 10, 8.0 - 0.1);
    }
}

TEST(PlaneCutJoints, LapGivesTheGrooveToTheNormalSide) {
    auto body = cylinder(40, 40);
    const double half = geom::signed_volume(geom::from_polydata(body)) / 2;
    const auto dir = test::scratch_dir("plane_lap");
    LocalCutOptions o;
    o.joint_mode = core::JointMode::LapJoint;
    auto result = run_local_cut(body, zone_of(body, {0, 0, 20}, {0, 0, 1}), {0, 0, 20}, {0, 0, 1}, dir, o);
    ASSERT_EQ(result.written.size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "tenons.json"));
    // The first piece lies on the side the normal points to. Both halves start equal, so
    // exchanging groove and lip would fail both volume checks.
    const Piece a1 = read_piece(result.written[0]), a2 = read_piece(result.written[1]);
    EXPECT_TRUE(a1.closed);
    EXPECT_TRUE(a2.closed);
    EXPECT_LT(a1.volume, half - 10.0);  // the groove sunk into A1
    EXPECT_GT(a2.volume, half + 10.0);  // the lip standing on A2
}

TEST(PlaneCutJoints, TiltedCutsOfRealMeshesWithJointsStayClosed) {
    for (const char* file : {"armadillo_52k.stl", "cheese_18k.stl"}) {
        const auto path = test::shared_mesh(file);
        // A missing mesh ends the whole test as skipped, including the meshes still to come in the
        // loop.
        if (!path) GTEST_SKIP() << "shared meshes not present";
        auto body = io::read_piece_polydata(*path);
        double b[6];
        body->GetBounds(b);
        const Vec3 o{(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
        const Vec3 n{0.15, 0.1, 1.0};
        auto zones = generate_separate_cut_planes(body, o, n);
        ASSERT_FALSE(zones.empty());
        // A plane through the middle of the box can cut several separate limbs; the joints are
        // tried on the widest section. Its size is the x extent plus the y extent, enough because
        // the plane is nearly level. Starting at -1 lets the first zone win at once, and ties keep
        // the earlier one.
        std::size_t best = 0;
        double size = -1;
        for (std::size_t i = 0; i < zones.size(); ++i) {
            double zb[6];
            zones[i].surface->GetBounds(zb);
            if (zb[1] - zb[0] + zb[3] - zb[2] > size) size = zb[1] - zb[0] + zb[3] - zb[2], best = i;
        }
        // Mode 0 keeps the default joint, 1 is male/female and 2 the lap. The body and zone are
        // reused for all three, so a cut must leave its input unchanged.
        for (int mode = 0; mode < 3; ++mode) {
            LocalCutOptions opt;
            if (mode == 1) opt.joint_mode = core::JointMode::MaleFemale;
            if (mode == 2) opt.joint_mode = core::JointMode::LapJoint;
            const auto dir = test::scratch_dir(std::string("plane_joints_real_") + std::to_string(mode) + file);
            auto result = run_local_cut(body, zones[best].polyline, o, n, dir, opt);
            for (const auto& p : result.written) {
                // A listed path with no file behind it is passed over; closure is checked on the
                // pieces present.
                if (!fs::exists(p)) continue;
                EXPECT_TRUE(read_piece(p).closed) << file << " mode " << mode << " " << p.filename();
            }
        }
    }
}
