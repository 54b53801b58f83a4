// The plane cut judges its pieces before it writes them: each piece as the file holds it, and the
// material of each side against the body's. A cut whose joints would leave a piece unsound is made
// with flat faces and says so; a zone is cut on the piece of a Cut All run that holds it.
#include "cut_by_plane/cut_check.hpp"
#include "cut_by_plane/local_cut.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "cut_by_plane/processor.hpp"
#include "cut_by_plane/vtk_cut_processor.hpp"
#include "core/json_io.hpp"
#include "geom/geos_ops.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "io/stl.hpp"

#include "bench_mesh.hpp"
#include "mesh_fixtures.hpp"
#include "self_intersections.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <cmath>
#include <filesystem>
#include <string>

using namespace morcela;
using namespace morcela::cut_by_plane;
namespace fs = std::filesystem;

namespace {

vtkSmartPointer<vtkPolyData> cylinder(double cx, double r, double h) {
    return geom::to_polydata(test::extrude(test::circle_ring(cx, 0, r, 64), {}, {0.0, h}));
}

// The polydata without the given triangles.
vtkSmartPointer<vtkPolyData> without(vtkPolyData* mesh, const std::vector<vtkIdType>& drop) {
    geom::IndexedMesh m = geom::from_polydata(mesh);
    geom::IndexedMesh out = m;
    out.F.resize(m.F.rows() - Eigen::Index(drop.size()), 3);
    Eigen::Index k = 0;
    for (Eigen::Index t = 0; t < m.F.rows(); ++t)
        if (std::find(drop.begin(), drop.end(), vtkIdType(t)) == drop.end()) out.F.row(k++) = m.F.row(t);
    return geom::to_polydata(out);
}

struct Cut {
    LocalCutResult result;
    nlohmann::ordered_json notes;  // the step's check notes, an empty object without
};

Cut cut(vtkPolyData* body, const Vec3& origin, const Vec3& normal, const LocalCutOptions& options, const std::string& name,
        std::size_t zone = 0) {
    const auto zones = generate_separate_cut_planes(body, origin, normal);
    EXPECT_GT(zones.size(), zone);
    const fs::path dir = test::scratch_dir(name);
    Cut c;
    c.result = run_local_cut(body, zones.at(zone).polyline, origin, normal, dir, options);
    c.notes = fs::exists(dir / CHECK_NOTES) ? core::load_json(dir / CHECK_NOTES) : nlohmann::ordered_json::object();
    return c;
}

// The pieces a step wrote: each closed, not crossing itself (an independent exact test), and
// their volumes.
struct Written {
    bool sound = true;
    double volume = 0.0;
    std::string what;
};
Written written(const LocalCutResult& result) {
    Written w;
    for (const fs::path& p : result.written) {
        if (!fs::exists(p)) continue;
        const geom::IndexedMesh mesh = geom::from_polydata(io::read_piece_polydata(p));
        const bool closed = geom::edge_report(geom::merge_identical_points(mesh)).closed_manifold();
        const std::size_t crossings = test::self_intersections(mesh);
        if (!closed || crossings > 0) {
            w.sound = false;
            w.what += p.filename().string() + (closed ? "" : " open") + " " + std::to_string(crossings) + " crossing ";
        }
        w.volume += geom::signed_volume(mesh);
    }
    return w;
}

// The zone of the largest section.
std::size_t largest(const std::vector<CutZone>& zones) {
    std::size_t best = 0;
    double size = -1;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        double b[6];
        zones[i].surface->GetBounds(b);
        if (b[1] - b[0] + b[3] - b[2] + b[5] - b[4] > size) size = b[1] - b[0] + b[3] - b[2] + b[5] - b[4], best = i;
    }
    return best;
}

}  // namespace

TEST(PlaneCutCheck, TheJudgeNamesWhatIsWrongWithAPiece) {
    // A box cut at z = 5 into two closed halves, then each fault in turn.
    auto body = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 10, 10), {}, {0.0, 10.0}));
    const CheckedBody checked = checked_body(body);
    ASSERT_TRUE(checked.unchecked.empty()) << checked.unchecked;
    EXPECT_NEAR(checked.volume, 1000.0, 1e-9);
    const auto half = [](double z0, double z1) {
        return geom::to_polydata(test::extrude(test::rect_ring(0, 0, 10, 10), {}, {z0, z1}));
    };
    const auto pieces = [&](vtkSmartPointer<vtkPolyData> a, vtkSmartPointer<vtkPolyData> b, double expected_a) {
        std::vector<CutPiece> out(2);
        out[0].label = "upper";
        out[0].piece = a;
        out[0].bands = {cutkit::Band::across({0, 0, 1}, 5.0, 0.0)};
        out[0].expected_volume = expected_a;
        out[1].label = "lower";
        out[1].piece = b;
        out[1].bands = {cutkit::Band::across({0, 0, 1}, 5.0, 0.0)};
        out[1].expected_volume = 1000.0 - expected_a;
        return out;
    };
    EXPECT_TRUE(check_cut(checked, pieces(half(5, 10), half(0, 5), 500.0)).sound());

    // A cap triangle missing.
    const CutVerdict open = check_cut(checked, pieces(without(half(5, 10), {0}), half(0, 5), 500.0));
    ASSERT_FALSE(open.sound());
    EXPECT_NE(open.text().find("upper: "), std::string::npos) << open.text();
    EXPECT_NE(open.text().find("open edge"), std::string::npos) << open.text();

    // Closed pieces that do not hold the material of their side.
    const CutVerdict wrong = check_cut(checked, pieces(half(4, 10), half(0, 5), 500.0));
    ASSERT_FALSE(wrong.sound());
    EXPECT_NE(wrong.text().find("upper: holds 600 mm³ of material where the body has 500 mm³"), std::string::npos)
        << wrong.text();

    // A body that is not closed cannot be judged: said, not failed.
    const CheckedBody open_body = checked_body(without(body, {0}));
    EXPECT_NE(open_body.unchecked.find("the body is not closed (3 open edges)"), std::string::npos) << open_body.unchecked;
    const CutVerdict unchecked = check_cut(open_body, pieces(half(5, 10), half(0, 5), 500.0));
    EXPECT_TRUE(unchecked.sound());
    EXPECT_FALSE(unchecked.unchecked.empty());
}

TEST(PlaneCutCheck, APieceIsJudgedAsTheFileHoldsIt) {
    // A tetrahedron whose edge 0-1 is split at point 4: at its middle, six sound triangles; a
    // tenth of a float step from point 1, the file holds points 4 and 1 as one, and the two
    // triangles between them collapse and go, leaving the closed tetrahedron.
    const auto piece_with = [](double x4) {
        auto points = vtkSmartPointer<vtkPoints>::New();
        points->SetDataTypeToDouble();
        for (const auto& p : std::vector<std::array<double, 3>>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}, {x4, 0, 0}})
            points->InsertNextPoint(p.data());
        auto polys = vtkSmartPointer<vtkCellArray>::New();
        for (const auto& t : std::vector<std::array<vtkIdType, 3>>{{0, 2, 4}, {4, 2, 1}, {0, 4, 3}, {4, 1, 3}, {1, 2, 3}, {0, 3, 2}})
            polys->InsertNextCell(3, t.data());
        auto piece = vtkSmartPointer<vtkPolyData>::New();
        piece->SetPoints(points);
        piece->SetPolys(polys);
        return piece;
    };
    const vtkSmartPointer<vtkPolyData> middle = as_written(piece_with(5.0));
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->GetNumberOfPolys(), 6);
    const vtkSmartPointer<vtkPolyData> collapsed = as_written(piece_with(10.0 - 1e-7));
    ASSERT_TRUE(collapsed);
    EXPECT_EQ(collapsed->GetNumberOfPolys(), 4);
    EXPECT_TRUE(geom::edge_report(geom::from_polydata(collapsed)).closed_manifold());
    // The judge, which reads a piece as the file holds it, counts the collapsed triangles.
    cutkit::JudgeOptions o;
    EXPECT_EQ(cutkit::judge_piece(piece_with(10.0 - 1e-7), o).degenerate_triangles, 2u);
    EXPECT_TRUE(cutkit::judge_piece(collapsed, o).sound());
}

TEST(PlaneCutCheck, ObliqueCutsInEveryModeAreSoundAndAddUp) {
    auto body = cylinder(0, 40, 40);
    const double volume = geom::signed_volume(geom::from_polydata(body));
    for (const core::JointMode mode : {core::JointMode::None, core::JointMode::FemaleFemale, core::JointMode::MaleFemale,
                                       core::JointMode::LapJoint}) {
        LocalCutOptions o;
        o.joint_mode = mode;
        const Cut c = cut(body, {3, -2, 20}, {0.2, 0.3, 1.0}, o, "plane_check_modes_" + std::string(core::joint_mode_name(mode)));
        EXPECT_TRUE(c.notes.empty()) << mode << ": " << c.notes.dump();
        ASSERT_EQ(c.result.written.size(), 2u) << mode;
        const Written w = written(c.result);
        EXPECT_TRUE(w.sound) << mode << ": " << w.what;
        // F/F takes the sockets away; the other modes keep the material, the lip in its groove
        // but for the clearance.
        if (mode == core::JointMode::None || mode == core::JointMode::MaleFemale)
            EXPECT_NEAR(w.volume, volume, mode == core::JointMode::None ? 1e-6 * volume : 0.02 * volume) << mode;
        else
            EXPECT_LT(w.volume, volume) << mode;
    }
}

TEST(PlaneCutCheck, ObliqueLapCutsDoNotCrossOnceWritten) {
    // Planes that gave a lap face slivers a few float steps wide, crossing once the piece was
    // rounded to float: the lap curves now keep further apart than the written points' rounding.
    struct Case {
        const char* model;
        Vec3 origin, normal;
    };
    const Case cases[] = {{"armadillo_52k.stl", {89.2953, 211.3533, 116.4253}, {0.1040, -0.3142, -0.0306}},
                          {"armadillo_52k.stl", {144.5535, 108.3118, 157.3001}, {-0.5355, -0.5346, -0.9153}},
                          {"fandisk_13k.stl", {83.6182, 50.6123, 56.2900}, {0.4153, 0.5188, 0.4986}},
                          {"spindle", {-4.1387, -8.4345, 8.3034}, {0.3095, -0.6606, 0.9524}}};
    for (const Case& k : cases) {
        vtkSmartPointer<vtkPolyData> body;
        if (std::string(k.model) == "spindle") {
            body = geom::to_polydata(bench::make_spindle_mesh(60000), geom::PointPrecision::Float);
        } else {
            const auto path = test::shared_mesh(k.model);
            if (!path) GTEST_SKIP() << "shared meshes not present";
            body = io::read_piece_polydata(*path);
        }
        const auto zones = generate_separate_cut_planes(body, k.origin, k.normal);
        ASSERT_FALSE(zones.empty()) << k.model;
        const std::size_t best = largest(zones);
        LocalCutOptions o;
        o.joint_mode = core::JointMode::LapJoint;  // 1, 2, 2, 0.15
        const fs::path dir = test::scratch_dir(std::string("plane_check_lap_") + k.model);
        const LocalCutResult result = run_local_cut(body, zones[best].polyline, k.origin, k.normal, dir, o);
        EXPECT_FALSE(fs::exists(dir / CHECK_NOTES)) << k.model;
        const Written w = written(result);
        EXPECT_TRUE(w.sound) << k.model << ": " << w.what;
    }
}

TEST(PlaneCutCheck, TriangleCollapsingOnceWrittenNoLongerRefusesTheCut) {
    // The anchor cut through its middle by y = 37.5: three triangles had two corners at one
    // float point once written, and the cut was refused.
    const auto path = test::shared_mesh("anchor_1k.stl");
    if (!path) GTEST_SKIP() << "shared meshes not present";
    auto body = io::read_piece_polydata(*path);
    for (const core::JointMode mode : {core::JointMode::None, core::JointMode::FemaleFemale}) {
        LocalCutOptions o;
        o.joint_mode = mode;
        const Cut c = cut(body, {60, 37.5, 51.4}, {0, 1, 0}, o, "plane_check_anchor_" + std::string(core::joint_mode_name(mode)));
        EXPECT_TRUE(c.notes.empty()) << c.notes.dump();
        const Written w = written(c.result);
        EXPECT_TRUE(w.sound) << w.what;
    }
}

TEST(PlaneCutCheck, JointsThatWouldLeaveAPieceOpenAreLeftOutAndSaid) {
    // A tenon template with faces missing: its sockets would leave both pieces open. The cut is
    // made with flat faces, the step says why, and no tenon goes to the stock.
    const auto tenon = resolve_default_tenon_stl();
    ASSERT_TRUE(tenon);
    geom::IndexedMesh t = geom::from_polydata(io::read_piece_polydata(*tenon));
    geom::IndexedMesh holed = t;
    holed.F.resize(0, 3);
    for (Eigen::Index f = 0; f < t.F.rows(); ++f)
        if (f % 3 != 0) {
            holed.F.conservativeResize(holed.F.rows() + 1, 3);
            holed.F.row(holed.F.rows() - 1) = t.F.row(f);
        }
    const fs::path dir = test::scratch_dir("plane_check_holed_tenon");
    io::write_stl(dir / "holed.stl", holed);
    auto body = cylinder(0, 40, 40);
    const double volume = geom::signed_volume(geom::from_polydata(body));
    LocalCutOptions o;
    o.joint_mode = core::JointMode::FemaleFemale;
    o.tenon_stl_path = dir / "holed.stl";
    const Cut c = cut(body, {0, 0, 20}, {0, 0, 1}, o, "plane_check_holed_tenon_cut");
    ASSERT_TRUE(c.notes.contains("joints")) << c.notes.dump();
    const std::string note = c.notes["joints"].get<std::string>();
    EXPECT_NE(note.find("the tenons would have left a piece unsound ("), std::string::npos) << note;
    EXPECT_NE(note.find("open edge"), std::string::npos) << note;
    EXPECT_NE(note.find("both faces were left flat"), std::string::npos) << note;
    EXPECT_TRUE(c.result.tenon_centers.empty());
    const Written w = written(c.result);
    EXPECT_TRUE(w.sound) << w.what;
    EXPECT_NEAR(w.volume, volume, 1e-6 * volume);
}

TEST(PlaneCutCheck, ABodyThatIsNotClosedIsCutAndSaidUnchecked) {
    auto body = without(cylinder(0, 40, 40), {0});
    const Cut c = cut(body, {0, 0, 20}, {0.1, 0, 1}, LocalCutOptions{}, "plane_check_open_body");
    ASSERT_TRUE(c.notes.contains("unchecked")) << c.notes.dump();
    EXPECT_EQ(c.notes["unchecked"].get<std::string>(), "the body is not closed (3 open edges)");
}

TEST(PlaneCutCheck, ZonesOfTwoRingsKeepTheirTenonsApart) {
    // Two lobes joined by a narrow neck: the ring inset by the layout margin splits in two, and
    // its two parts run close across the neck. Tenons of the two parts may not come closer than
    // the layout's least distance, where their sockets would overlap.
    const double size = 10.0;
    const double least = tenon_layout_distances(size)[2];
    const double margin = tenon_layout_distances(size)[0];
    for (const double neck : {34.0, 36.0, 38.0})
    for (const double lobe : {60.0, 80.0, 100.0}) {
        // Two square lobes side by side, joined by a neck of that width and 10 mm long.
        const double h = lobe / 2.0, n = neck / 2.0;
        const test::Ring2 outline{{-5 - lobe, -h}, {-5, -h}, {-5, -n}, {5, -n}, {5, -h}, {5 + lobe, -h},
                                  {5 + lobe, h},   {5, h},   {5, n},   {-5, n}, {-5, h}, {-5 - lobe, h}};
        geom::Ring ring(static_cast<Eigen::Index>(outline.size()), 2);
        for (std::size_t i = 0; i < outline.size(); ++i) ring.row(Eigen::Index(i)) << outline[i][0], outline[i][1];
        const geom::GeosGeom polygon = geom::make_polygon(ring);
        // The parts of the inset ring the tenons run along.
        const geom::GeosGeom inset = geom::buffer(polygon.get(), -margin, 16);
        const std::vector<geom::GeosGeom> shapes = geom::polygon_parts(inset.get());
        const auto part_of = [&](const surfacic::Uv& c) {
            auto point = geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), c[0], c[1]), "point");
            for (std::size_t k = 0; k < shapes.size(); ++k) {
                const geom::GeosGeom grown = geom::buffer(shapes[k].get(), 1e-6, 16);
                if (GEOSCovers_r(geom::geos_context(), grown.get(), point.get()) == 1) return int(k);
            }
            return -1;
        };
        const auto centers = compute_tenon_centers(polygon.get(), size, false);
        ASSERT_FALSE(centers.empty());
        for (std::size_t i = 0; i < centers.size(); ++i)
            for (std::size_t j = i + 1; j < centers.size(); ++j) {
                if (part_of(centers[i]) == part_of(centers[j])) continue;
                EXPECT_GE(std::hypot(centers[i][0] - centers[j][0], centers[i][1] - centers[j][1]), least - 1e-9)
                    << "neck " << neck << ", lobe " << lobe << ": tenons " << i << " and " << j;
            }
    }
}

TEST(PlaneCutCheck, MaleFemaleCutOfARealMeshKeepsItsTenons) {
    // Tenons of two rings overlapped here: the pieces were open where their footprints met.
    const auto path = test::shared_mesh("armadillo_52k.stl");
    if (!path) GTEST_SKIP() << "shared meshes not present";
    auto body = io::read_piece_polydata(*path);
    LocalCutOptions o;
    o.joint_mode = core::JointMode::MaleFemale;
    const auto zones = generate_separate_cut_planes(body, {134.31, 160, 122.05}, {0.2, 0.3, 1});
    ASSERT_FALSE(zones.empty());
    const std::size_t best = largest(zones);
    const fs::path dir = test::scratch_dir("plane_check_armadillo_mf");
    const LocalCutResult result = run_local_cut(body, zones.at(best).polyline, {134.31, 160, 122.05}, {0.2, 0.3, 1}, dir, o);
    EXPECT_FALSE(fs::exists(dir / CHECK_NOTES));
    EXPECT_GE(result.tenon_centers.size(), 5u);
    const Written w = written(result);
    EXPECT_TRUE(w.sound) << w.what;
}

TEST(PlaneCutCheck, AZoneIsFoundOnThePieceThatHoldsIt) {
    // Two cylinders side by side: the zone of the second is held by the second alone, and a
    // cut of the first by it has nothing to cut.
    auto first = cylinder(0, 10, 40), second = cylinder(40, 10, 40);
    const auto both = geom::to_polydata(test::concat({geom::from_polydata(first), geom::from_polydata(second)}));
    const auto zones = generate_separate_cut_planes(both, {20, 0, 20}, {0, 0, 1});
    ASSERT_EQ(zones.size(), 2u);
    for (std::size_t z = 0; z < 2; ++z) {
        const std::size_t on_first = zone_crossings(first, zones[z].polyline, {20, 0, 20}, {0, 0, 1});
        const std::size_t on_second = zone_crossings(second, zones[z].polyline, {20, 0, 20}, {0, 0, 1});
        EXPECT_TRUE((on_first > 0) != (on_second > 0)) << z << ": " << on_first << " " << on_second;
        vtkPolyData* other = on_first > 0 ? second.Get() : first.Get();
        const fs::path dir = test::scratch_dir("plane_check_miss_" + std::to_string(z));
        EXPECT_THROW(run_local_cut(other, zones[z].polyline, {20, 0, 20}, {0, 0, 1}, dir, LocalCutOptions{}), ZoneMissError);
        EXPECT_FALSE(fs::exists(dir / "A1.stl"));
    }
}
