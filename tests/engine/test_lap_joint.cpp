// Lap joints: the curves of a face, the stepped surfaces, the verdict registry, and whole
// Splits whose lip and groove pieces must close and fit.
#include "io/stl.hpp"
#include "geom/geos_ops.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "lap_joint/lap_curves.hpp"
#include "lap_joint/lap_joints.hpp"
#include "lap_joint/lap_part.hpp"
#include "lap_joint/lap_registry.hpp"
#include "lap_joint/lap_section.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "planning/cubes.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/split_runner.hpp"
#include "surfacic/uv_ring.hpp"

#include "box_fixtures.hpp"
#include "log_capture.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkImplicitPolyDataDistance.h>
#include <vtkPoints.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

using namespace morcela;
using namespace morcela::lap_joint;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

geom::IndexedMesh block(double x0, double y0, double x1, double y1, double z0, double z1) {
    return test::extrude(test::rect_ring(x0, y0, x1, y1), {}, {z0, z1});
}

fs::path write_model(const fs::path& dir, const geom::IndexedMesh& mesh) {
    const auto path = dir / "model.stl";
    io::write_stl(path, mesh);
    return path;
}

using test::grid_boxes;

// The map keeps the pieces in the order of their file stems. The two-box tests rely on this: the
// first entry is the lower box and the last one the upper.
struct SplitPieces {
    std::map<std::string, vtkSmartPointer<vtkPolyData>> pieces;  // file stem -> mesh
    int lips = 0;
};

class Quiet : public surfacic::SplitCallbacks {};

// Test programs run side by side: each caller names its own output folder.
SplitPieces run_lap_split(const std::string& out_name, const fs::path& model,
                          const std::vector<planning::CubeSpec>& boxes, int threads, const LapParams& params = {}) {
    const auto out = test::scratch_dir(out_name);
    surfacic::SplitJob job;
    job.model_path = model;
    job.output_dir = out;
    job.cube_queue = boxes;
    job.max_parallel = threads;
    job.joint_mode = core::JointMode::LapJoint;
    job.lap_joints = lap_joints_factory(params);
    Quiet cb;
    surfacic::run_surfacic_split(job, cb);
    SplitPieces result;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file() || e.path().extension() != ".stl") continue;
        // Skips files whose own folder has a name starting with an underscore. Only the direct
        // parent is looked at, so a file one folder deeper under such a folder would still be
        // read.
        if (e.path().parent_path().filename().string().rfind("_", 0) == 0) continue;
        // The key is the stem without its folder, so two files of the same stem in different
        // folders would leave just one entry.
        result.pieces[e.path().stem().string()] = io::read_piece_polydata(e.path());
    }
    return result;
}

// Identical points are merged before edges are counted. An STL file repeats its corners for each
// triangle, and without shared indices neighbouring triangles would show boundary edges instead of
// a common one.
geom::EdgeReport report_of(vtkPolyData* pd) {
    return geom::edge_report(geom::merge_identical_points(geom::from_polydata(pd)));
}

double volume_of(vtkPolyData* pd) { return geom::signed_volume(geom::from_polydata(pd)); }

// A closed surface can still be inside out as a whole, which the edge counts do not show; the
// positive signed volume rules that out.
void expect_closed(const SplitPieces& s, const std::string& what) {
    for (const auto& [name, pd] : s.pieces) {
        const auto rep = report_of(pd);
        EXPECT_TRUE(rep.closed_manifold()) << what << " " << name << ": boundary " << rep.boundary << ", non-manifold "
                                           << rep.non_manifold << ", misoriented " << rep.misoriented;
        EXPECT_GT(volume_of(pd), 0.0) << what << " " << name;
    }
}

using surfacic::Uv;

// Lifts a 2D ring onto the face's plane: u and v go to the axes the frame names and the fixed axis
// gets the plane value. The ids are all -1 because these points come from no mesh. The winding is
// kept as given and sets the sign of the area, while the hole flag comes from the caller.
surfacic::ExactLoop loop_of(const test::Ring2& ring, bool hole, const surfacic::FaceFrame& f, double plane) {
    surfacic::ExactLoop loop;
    for (const auto& p : ring) {
        loop.point_ids.push_back(-1);
        loop.coords_2d.push_back({p[0], p[1]});
        surfacic::Xyz q{};
        q[static_cast<std::size_t>(f.u_idx)] = p[0];
        q[static_cast<std::size_t>(f.v_idx)] = p[1];
        q[static_cast<std::size_t>(f.fixed_idx)] = plane;
        loop.coords_3d.push_back(q);
    }
    loop.signed_area = surfacic::signed_area_2d(loop.coords_2d);
    loop.is_hole = hole;
    return loop;
}

// The contour set of one face: an exterior ring and hole rings in the face's (u, v).
surfacic::ContourSet contour(planning::BoxFace face, double plane, const test::Ring2& outer,
                             const std::vector<test::Ring2>& holes = {}) {
    const auto f = surfacic::face_frame(face);
    surfacic::ContourSet cs;
    cs.face = face;
    cs.u_idx = f.u_idx;
    cs.v_idx = f.v_idx;
    cs.fixed_idx = f.fixed_idx;
    cs.plane_value = plane;
    cs.loops.push_back(loop_of(outer, false, f, plane));
    for (const auto& h : holes) cs.loops.push_back(loop_of(h, true, f, plane));
    return cs;
}

// A box record whose face rectangle is [u0, u1] x [v0, v1] on a Z face.
planning::CubeSpec z_box(double u0, double u1, double v0, double v1) {
    // Turns limits into a centre and a size: u from -5 to 45 gives centre 20 and width 50.
    return planning::CubeSpec::from_center("b", {0.5 * (u0 + u1), 0.5 * (v0 + v1), 0.0}, {u1 - u0, v1 - v0, 10.0});
}

geom::GeosGeom rect(double u0, double u1, double v0, double v1) { return geom::make_rectangle(u0, u1, v0, v1); }

// Adds what a has outside b to what b has outside a. One difference alone would be zero for a
// region lying wholly inside the other, so both are needed to show that two regions match.
double sym_diff_area(const GEOSGeometry* a, const GEOSGeometry* b) {
    return geom::area_of(geom::difference(a, b).get()) + geom::area_of(geom::difference(b, a).get());
}

double x_max(const GEOSGeometry* g) {
    double x = 0;
    GEOSGeom_getXMax_r(geom::geos_context(), g, &x);
    return x;
}

double y_min(const GEOSGeometry* g) {
    double y = 0;
    GEOSGeom_getYMin_r(geom::geos_context(), g, &y);
    return y;
}

std::array<double, 6> bounds_of(const std::vector<vtkSmartPointer<vtkPolyData>>& surfaces) {
    // The limits start inverted so that the first surface replaces them. An empty list gives them
    // back inverted, with each minimum above its maximum.
    std::array<double, 6> b{1e9, -1e9, 1e9, -1e9, 1e9, -1e9};
    for (const auto& s : surfaces) {
        double sb[6];
        s->GetBounds(sb);
        for (std::size_t k = 0; k < 3; ++k) {
            b[2 * k] = std::min(b[2 * k], sb[2 * k]);
            b[2 * k + 1] = std::max(b[2 * k + 1], sb[2 * k + 1]);
        }
    }
    return b;
}

}  // namespace

// ---- Curves ----

TEST(LapCurves, LipRunsInsideTheSectionAndTheGrooveWidensItByTheClearance) {
    // A 40 x 30 section wholly inside the face: no edge touched, a closed band 1 mm inside.
    const auto cs = contour(planning::BoxFace::PositiveZ, 0.0, test::rect_ring(0, 0, 40, 30));
    const auto section = rect(0, 40, 0, 30);
    const auto cap = cap_region_from_cs(cs, "t");
    ASSERT_TRUE(cap);
    // The face rectangle runs 5 mm past the section in u and 10 mm in v, so no side of the section
    // meets an edge of the face.
    const auto box = z_box(-5, 45, -10, 40);
    const auto curves = build_lap_curves(cs, box, {}, section.get(), cap.get(), "t");
    ASSERT_TRUE(curves);
    EXPECT_TRUE(curves->edges_touched.empty());
    EXPECT_NEAR(geom::area_of(curves->cm.get()), 38 * 28 - 34 * 24, 1e-6);  // 1 to 3 mm inside
    // The clearance is shared between the two sides of the band, hence a buffer of half its value:
    // a 2 mm lip with 0.15 mm of clearance sits in a 2.15 mm groove, 0.075 mm away from either
    // wall.
    const auto widened = geom::buffer(curves->cm.get(), DEFAULT_CLEARANCE_MM / 2, QUAD_SEGS);
    EXPECT_LT(sym_diff_area(curves->cf.get(), widened.get()), 1e-9);

    // Without clearance the groove region must be the lip region itself, which the tighter
    // tolerance checks.
    LapParams no_play;
    no_play.clearance_mm = 0.0;
    const auto exact = build_lap_curves(cs, box, no_play, section.get(), cap.get(), "t");
    ASSERT_TRUE(exact);
    EXPECT_LT(sym_diff_area(exact->cf.get(), exact->cm.get()), 1e-12);
}

TEST(LapCurves, FacesWithoutRoomForALipGetNone) {
    const auto box = z_box(-10, 4, -10, 40);
    struct Case {
        const char* what;
        test::Ring2 section;
        LapParams params;
    };
    // In the first case the section is 1.8 mm deep, less than the 1 mm taken from each of its two
    // long sides, so nothing is left inside to carry a band.
    const std::vector<Case> cases = {
        {"section narrower than 2 d1", test::rect_ring(0, 0, 40, 1.8), {}},
        // Touching u = 4, the band keeps a strip of 3.3 mm2 < 3 x 1.1 x 1.1.
        {"lip pieces below 3 width squared", test::rect_ring(0, 0, 4, 4), lap_params_from(std::map<std::string, double>{{"d1", 0.5}, {"width", 1.1}})},
    };
    for (const auto& c : cases) {
        const auto cs = contour(planning::BoxFace::PositiveZ, 0.0, c.section);
        const geom::GeosGeom section = geom::make_polygon(surfacic::to_ring(c.section));
        const auto curves = build_lap_curves(cs, box, c.params, section.get(), nullptr, "t");
        // The curves exist but hold empty regions. That differs from the null result checked last,
        // which stands for a face with no section to work from; callers have to tell the two
        // apart.
        ASSERT_TRUE(curves) << c.what;
        EXPECT_TRUE(geom::is_empty(curves->cm.get())) << c.what;
        EXPECT_TRUE(geom::is_empty(curves->cf.get())) << c.what;
    }
    const auto cs = contour(planning::BoxFace::PositiveZ, 0.0, test::rect_ring(0, 0, 40, 30));
    EXPECT_FALSE(build_lap_curves(cs, box, {}, nullptr, nullptr, "t"));  // no safe region
}

TEST(LapCurves, LipStopsBeforeEachFaceEdgeThePieceCrosses) {
    // The piece fills its face up to u = 20 and down to v = 0, where the model goes on.
    const auto cs = contour(planning::BoxFace::PositiveZ, 0.0, test::rect_ring(0, 0, 20, 30));
    // The section reaches 2 mm past the face at u = 20 and at v = 0, which marks these two edges
    // as crossed by the model. At v = 30 it ends together with the contour, 10 mm short of the
    // face's edge, so v_max is not reported.
    const auto section = rect(-2, 22, -2, 30);
    const auto curves = build_lap_curves(cs, z_box(-10, 20, 0, 40), {}, section.get(), nullptr, "t");
    ASSERT_TRUE(curves);
    EXPECT_EQ(curves->edges_touched, (std::vector<std::string>{"u_max", "v_min"}));
    ASSERT_FALSE(geom::is_empty(curves->cm.get()));
    // The gap is measured from the face edge inward and grows with the lip height, so the expected
    // limit is the edge less the factor times the height. At v_min the same distance is added
    // instead.
    EXPECT_NEAR(x_max(curves->cm.get()), 20 - END_PULLBACK_FACTOR * DEFAULT_HEIGHT_MM, 1e-9);
    EXPECT_NEAR(y_min(curves->cm.get()), 0 + END_PULLBACK_FACTOR * DEFAULT_HEIGHT_MM, 1e-9);
}

TEST(LapCurves, GrooveThatWouldBreakThroughAHollowWallIsDropped) {
    // A hollow section: the cavity is filled in the safe region, the cap keeps it as a hole.
    const auto thick = contour(planning::BoxFace::PositiveZ, 0.0, test::rect_ring(0, 0, 40, 40), {test::rect_ring(8, 8, 32, 32)});
    const auto thin = contour(planning::BoxFace::PositiveZ, 0.0, test::rect_ring(0, 0, 40, 40), {test::rect_ring(2, 2, 38, 38)});
    // Both cases share this filled section, so the cap region alone decides. The band lies 1 to 3
    // mm inside the outline: an 8 mm wall holds it with the clearance, a 2 mm wall ends before the
    // band does.
    const auto section = rect(0, 40, 0, 40);
    const auto box = z_box(-5, 45, -5, 45);
    const auto ok = build_lap_curves(thick, box, {}, section.get(), cap_region_from_cs(thick, "t").get(), "t");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(geom::is_empty(ok->cm.get()));
    const auto dropped = build_lap_curves(thin, box, {}, section.get(), cap_region_from_cs(thin, "t").get(), "t");
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(geom::is_empty(dropped->cm.get()));
}

TEST(LapCurves, InterfaceRectanglesGiveOneLipPiecePerInterface) {
    // A face meeting two boxes, across u = 20, with material on both sides of that line.
    const auto cs = contour(planning::BoxFace::PositiveZ, 0.0, test::rect_ring(0, 0, 40, 30));
    const auto section = rect(0, 40, 0, 30);
    auto box = z_box(-5, 45, -5, 35);
    // The two rectangles meet at u = 20 and run 5 mm past the outline elsewhere, so the shared
    // line is the one edge each of them touches. The names carry the index of the rectangle they
    // belong to.
    box.lap_rects[planning::BoxFace::PositiveZ] = {{-5, 20, -5, 35}, {20, 45, -5, 35}};
    const auto curves = build_lap_curves(cs, box, {}, section.get(), nullptr, "t");
    ASSERT_TRUE(curves);
    EXPECT_EQ(curves->edges_touched, (std::vector<std::string>{"itf0:u_max", "itf1:u_min"}));
    const auto pieces = components(curves->cm.get());
    ASSERT_EQ(pieces.size(), 2u);
    // The order of the two components is not fixed. The piece left of u = 20 has the smaller
    // maximum, so taking the lesser of the two finds its end without knowing which one it is.
    const double gap_end = std::min(x_max(pieces[0].get()), x_max(pieces[1].get()));
    EXPECT_NEAR(gap_end, 20 - END_PULLBACK_FACTOR * DEFAULT_HEIGHT_MM, 1e-9);
}

// ---- Sections ----

TEST(LapSection, SectionFillsCavitiesAndIsCachedPerPlane) {
    // A 20 mm cube holding a 10 mm cavity (inner skin turned inward).
    const auto outer = block(0, 0, 20, 20, 0, 20);
    auto inner = block(5, 5, 15, 15, 5, 15);
    // Swapping two corners of each triangle reverses its winding, so the inner block's skin faces
    // into the cavity and bounds a void instead of a second solid.
    for (Eigen::Index f = 0; f < inner.F.rows(); ++f) std::swap(inner.F(f, 1), inner.F(f, 2));
    const auto pd = geom::to_polydata(test::concat({outer, inner}));
    const auto region = outer_section_region(pd, 2, 10.0, 0, 1, "t");
    ASSERT_TRUE(region);
    // The full 20 x 20 square: with the cavity left open the area would be 400 - 100 = 300.
    EXPECT_NEAR(geom::area_of(region.get()), 400.0, 1e-9);

    // The count is read after the plane at 10 has been computed. Of the three calls that follow,
    // the first repeats that plane and the last repeats the miss at 30, so just one new
    // computation is expected. If a null result were not kept, the count would rise by two.
    const std::size_t before = lap_joint::detail::section_computations();
    EXPECT_TRUE(outer_section_region(pd, 2, 10.0, 0, 1, "t"));
    EXPECT_FALSE(outer_section_region(pd, 2, 30.0, 0, 1, "t"));  // misses: null, cached too
    EXPECT_FALSE(outer_section_region(pd, 2, 30.0, 0, 1, "t"));
    EXPECT_EQ(lap_joint::detail::section_computations(), before + 1);
    // Another mesh is never served this one's sections.
    const auto other = geom::to_polydata(block(0, 0, 5, 5, 0, 20));
    // The same plane and axes as before but a 5 x 5 block: a cache keyed on the plane alone would
    // answer 400 here instead of 25.
    EXPECT_NEAR(geom::area_of(outer_section_region(other, 2, 10.0, 0, 1, "t").get()), 25.0, 1e-9);
}

TEST(LapSection, NearbyPlanesGetTheirOwnSectionWhicheverComesFirst) {
    // A pyramid: its section shrinks with height, so planes 1e-5 apart differ.
    geom::IndexedMesh m;
    m.V.resize(5, 3);
    // A 10 x 10 base with its apex at height 10, so the section at height z is a square of side 10
    // - z: area 25 at z = 5, and about 24.9996 at 5.00004.
    m.V << 0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0, 5, 5, 10;
    m.F.resize(6, 3);
    m.F << 0, 2, 1, 0, 3, 2, 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4;
    const double low = 5.0, high = 5.00004;
    std::map<std::string, double> areas;
    // The first pass records the areas and the second, with the planes in the other order, must
    // find exactly the same values. A cache that treated such close planes as one would hand the
    // second plane the section of the first, and the result would depend on which was asked for
    // first.
    for (const bool low_first : {true, false}) {
        const auto pd = geom::to_polydata(m);  // a new mesh: an empty cache
        for (const double z : low_first ? std::vector<double>{low, high} : std::vector<double>{high, low}) {
            const double a = geom::area_of(outer_section_region(pd, 2, z, 0, 1, "t").get());
            // to_string writes six decimals, enough to keep 5.000000 and 5.000040 apart as keys.
            const std::string key = std::to_string(z);
            if (areas.count(key)) {
                EXPECT_EQ(areas[key], a) << z;
            }
            areas[key] = a;
        }
    }
    EXPECT_NEAR(areas[std::to_string(low)], 25.0, 1e-9);
    EXPECT_LT(areas[std::to_string(high)], 25.0);
}

TEST(LapSection, OpenSectionIsClosedByItsChord) {
    // A box without its +X side: the section at z = 5 is a U, closed by its chord.
    const auto m = block(0, 0, 10, 10, 0, 10);
    std::vector<Eigen::Index> keep;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) {
        bool on_side = true;
        // The exact comparison holds because the block's corners are set to 10.0 and not computed.
        // A triangle is dropped only if its three corners are on that side; those of the adjoining
        // sides touch x = 10 with some corners and stay.
        for (int k = 0; k < 3; ++k) on_side = on_side && m.V(m.F(f, k), 0) == 10.0;
        if (!on_side) keep.push_back(f);
    }
    geom::IndexedMesh open = m;
    open.F.resize(static_cast<Eigen::Index>(keep.size()), 3);
    for (std::size_t i = 0; i < keep.size(); ++i) open.F.row(static_cast<Eigen::Index>(i)) = m.F.row(keep[i]);
    const auto region = lap_joint::detail::compute_region(geom::to_polydata(open), 2, 5.0, 0, 1, "t");
    ASSERT_TRUE(region);
    // The chord runs along x = 10, just where the missing side stood, so the area is that of the
    // whole 10 x 10 square.
    EXPECT_NEAR(geom::area_of(region.get()), 100.0, 1e-9);
}

// ---- Surfaces ----

TEST(LapSurfaces, StepHeightsAndChamfersOnEveryAxis) {
    struct Case {
        const char* what;
        bool male;
        double height;
        double groove_width;
        double reach;  // signed reach past the plane along the out normal
    };
    // 2.15 mm with the default sizes. The groove case then reaches 1.05 x 2 = 2.1 mm for the lip's
    // height with its play, plus 0.45 x 2.15 = 0.9675 mm for the sloped floor: 3.0675 mm below the
    // plane. With a width of zero the floor adds nothing.
    const double g = DEFAULT_WIDTH_MM + DEFAULT_CLEARANCE_MM;
    const std::vector<Case> cases = {
        {"lip", true, 2.0, 0.0, 2.0},
        {"low lip without chamfer", true, 0.5, 0.0, 0.5},
        {"groove", false, 2.0, g, -(1.05 * 2.0 + 0.45 * g)},
        {"groove without width", false, 2.0, 0.0, -(1.05 * 2.0)},
    };
    // A ring-shaped lap region around a hollow section, 1 mm inside the outline.
    const auto region = geom::difference(rect(1, 39, 1, 29).get(), rect(3, 37, 3, 27).get());
    for (planning::BoxFace face : planning::BOX_FACES) {
        const auto frame = surfacic::face_frame(face);
        const auto axis = static_cast<std::size_t>(frame.fixed_idx);
        const auto cs = contour(face, 7.0, test::rect_ring(0, 0, 40, 30), {test::rect_ring(15, 10, 25, 20)});
        for (const auto& c : cases) {
            // The groove's region is the lip's widened by half the clearance, as the curves would
            // give it. The cap's hole, from 15 to 25 by 10 to 20, lies well inside the band and is
            // not met by either.
            const auto lap = c.male ? region.clone() : geom::buffer(region.get(), 0.075, QUAD_SEGS);
            const auto built = build_lap_face(cs, lap.get(), c.male, c.height, "t", c.groove_width);
            ASSERT_TRUE(built) << face << " " << c.what;
            const auto b = bounds_of(*built);
            // Both distances are taken along the face's own outward normal, so a negative face
            // swaps the roles of minimum and maximum. Since the flat part of the cap stays at 7.0,
            // a lip must show no reach inward and a groove none outward.
            const double out = frame.sign > 0 ? b[2 * axis + 1] - 7.0 : 7.0 - b[2 * axis];
            const double in = frame.sign > 0 ? 7.0 - b[2 * axis] : b[2 * axis + 1] - 7.0;
            EXPECT_NEAR(out, std::max(c.reach, 0.0), 1e-5) << face << " " << c.what;
            EXPECT_NEAR(in, std::max(-c.reach, 0.0), 1e-5) << face << " " << c.what;
        }
    }
}

// Each refusal is a null result, by which the caller keeps the flat cap: a region going past the
// outline, one that leaves no flat rim around it, and no region at all.
TEST(LapSurfaces, RegionsLeavingOrCoveringTheCapKeepTheFaceFlat) {
    const auto cs = contour(planning::BoxFace::PositiveZ, 0.0, test::rect_ring(0, 0, 40, 30));
    EXPECT_FALSE(build_lap_face(cs, rect(-1, 10, 1, 29).get(), true, 2.0, "t"));  // leaves the cap
    EXPECT_FALSE(build_lap_face(cs, rect(0, 40, 0, 30).get(), true, 2.0, "t"));   // covers it
    EXPECT_FALSE(build_lap_face(cs, nullptr, true, 2.0, "t"));
    EXPECT_DOUBLE_EQ(female_extra_depth(2.15), 0.9675);
    EXPECT_DOUBLE_EQ(female_extra_depth(0.0), 0.0);
}

// ---- Registry ----

TEST(LapRegistry, AnnouncedPartsSettleAFaceTogether) {
    // Two parts meet the face: the waiter gets both grooves, in whichever order they came.
    for (const bool first_left : {true, false}) {
        // Two parts are announced for the face, so the first report alone must not settle it: the
        // short wait has to run out even though a groove is already known. The message prints the
        // limit without decimals, so 0.2 s reads as 0.
        LapRegistry registry;
        planning::PerFace<int> parts{};
        parts[planning::BoxFace::NegativeX] = 2;
        registry.expect_parts("a", parts);
        const auto left = rect(0, 10, 0, 2), right = rect(20, 25, 0, 2);
        registry.set_face("a", planning::BoxFace::NegativeX, true, "groove", (first_left ? left : right).get());
        EXPECT_EQ(registry.wait_face("a", planning::BoxFace::NegativeX, 0.2).reason, "time limit of 0 s exceeded");
        // The pause gives the waiter time to block first, so the second report has to wake it and
        // is not merely found there on arrival.
        auto second = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            registry.set_face("a", planning::BoxFace::NegativeX, false, "too thin", (first_left ? right : left).get());
        });
        const auto v = registry.wait_face("a", planning::BoxFace::NegativeX, 60.0);
        second.get();
        // One groove is enough for the face to count as built, though the other part reported
        // none. The region joins what both brought: 10 x 2 and 5 x 2 make 30.
        EXPECT_TRUE(v.built);
        EXPECT_NEAR(geom::area_of(v.region_geometry().get()), 30.0, 1e-12);
        ASSERT_TRUE(v.region);
        // The polygon starting at x = 0 comes first whichever part reported first, so results do
        // not vary with thread timing.
        EXPECT_EQ(v.region->front().exterior(0, 0), 0.0);  // the same order either way
        // No part on a face: settled at once, with nothing built.
        EXPECT_FALSE(registry.wait_face("a", planning::BoxFace::NegativeY, 60.0).built);
    }
}

TEST(LapRegistry, WaitReturnsTheVerdictOrWhyThereIsNone) {
    LapRegistry registry;
    const auto groove = rect(0, 10, 0, 2);
    // No parts were announced for this box, so the first report settles the face at once. The
    // later report without a lip is merged in and does not undo the groove.
    registry.set_face("a", planning::BoxFace::NegativeX, true, "groove", groove.get());
    const auto v = registry.wait_face("a", planning::BoxFace::NegativeX, 1.0);
    EXPECT_TRUE(v.built);
    EXPECT_NEAR(geom::area_of(v.region_geometry().get()), 20.0, 1e-12);
    registry.set_face("a", planning::BoxFace::NegativeX, false, "no lip");  // a later part: combined
    EXPECT_TRUE(registry.wait_face("a", planning::BoxFace::NegativeX, 1.0).built);

    // The clock covers a finished box with no verdict and an unknown box. The first must return at
    // once despite its limit of 60 s; the second may use its 0.2 s. Staying under one second shows
    // that mark_cube_done ends the wait.
    const auto t0 = std::chrono::steady_clock::now();
    registry.mark_cube_done("b");
    EXPECT_EQ(registry.wait_face("b", planning::BoxFace::NegativeX, 60.0).reason, "no verdict (box finished)");
    EXPECT_EQ(registry.wait_face("c", planning::BoxFace::NegativeX, 0.2).reason, "time limit of 0 s exceeded");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);

    // A verdict published from another thread wakes the waiter; so does an abort.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        registry.set_face("d", planning::BoxFace::NegativeY, true, "groove", rect(0, 1, 0, 1).get());
    });
    EXPECT_TRUE(registry.wait_face("d", planning::BoxFace::NegativeY, 60.0).built);
    later.get();
    auto cancel = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        registry.abort();
    });
    // The abort comes after about 50 ms, so returning within half a second shows that it wakes a
    // waiter and not that the limit of 60 s ran out.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(registry.wait_face("e", planning::BoxFace::NegativeZ, 60.0).reason, "split cancelled");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 0.5);
    cancel.get();
    // An abort ends waits for missing verdicts but does not withdraw those already given: the
    // groove published for d is still reported.
    EXPECT_TRUE(registry.wait_face("d", planning::BoxFace::NegativeY, 60.0).built);  // published before the abort
}

TEST(LapRegistry, PartnersAndDispatchOrder) {
    // Where partners are listed for a face they are used in place of the single neighbour, so both
    // b and c are returned.
    const auto a = planning::cube_from_dict(json::parse(R"({"name": "a", "center": [0, 0, 0], "size": [1, 1, 1],
        "neighbors": {"positiveX": "b"}, "partners": {"positiveX": ["b", "c"], "positiveY": []}})"));
    EXPECT_EQ(a.partners_of(planning::BoxFace::PositiveX), (std::vector<std::string>{"b", "c"}));
    // Without a partners list the neighbour's name serves as the only partner, and false means
    // that there is none across that face.
    const auto grid = planning::cube_from_dict(json::parse(R"({"name": "g", "center": [0, 0, 0], "size": [1, 1, 1],
        "neighbors": {"positiveX": "h", "negativeX": false}})"));
    EXPECT_EQ(grid.partners_of(planning::BoxFace::PositiveX), std::vector<std::string>{"h"});
    EXPECT_TRUE(grid.partners_of(planning::BoxFace::NegativeX).empty());

    // 2 x 1 x 1: the box at higher X goes first.
    const auto order = dispatch_order(grid_boxes({0, 0, 0}, {20, 10, 10}, {2, 1, 1}));
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].name, "1.0.0");
    EXPECT_EQ(order[1].name, "0.0.0");
    // Boxes naming each other across positive faces: a warning, input order.
    auto p = planning::CubeSpec::from_center("p", {0, 0, 0}, {1, 1, 1});
    auto q = planning::CubeSpec::from_center("q", {0, 0, 0}, {1, 1, 1});
    p.neighbors.emplace();
    (*p.neighbors)[planning::BoxFace::PositiveX] = "q";
    q.neighbors.emplace();
    (*q.neighbors)[planning::BoxFace::PositiveY] = "p";
    test::LogCapture capture(core::LogLevel::Warning);
    const auto cyclic = dispatch_order({p, q});
    EXPECT_EQ(cyclic[0].name, "p");
    EXPECT_EQ(cyclic[1].name, "q");
    EXPECT_TRUE(capture.any_containing("circular"));
}

TEST(LapRegistry, LipPiecesStayOnlyOverGroovesDugOpposite) {
    // Two lip pieces facing two boxes; only the first box dug its groove.
    const auto lip = geom::unite(rect(0, 10, 0, 2).get(), rect(20, 30, 0, 2).get());
    std::vector<geom::GeosGeom> grooves;
    grooves.push_back(rect(-0.1, 10.1, -0.1, 2.1));
    const auto kept = covered_lip(lip.get(), grooves, "t", {"c:negativeX (no lip)"});
    ASSERT_TRUE(kept);
    EXPECT_NEAR(geom::area_of(kept.get()), 20.0, 1e-9);
    // With no clearance the groove equals the lip, and the lip stays whole.
    std::vector<geom::GeosGeom> exact;
    exact.push_back(lip.clone());
    EXPECT_NEAR(geom::area_of(covered_lip(lip.get(), exact, "t", {}).get()), 40.0, 1e-9);
    // With no groove at all the result is null, not an empty region.
    EXPECT_FALSE(covered_lip(lip.get(), {}, "t", {"b:negativeX (split cancelled)"}));
}

// ---- Whole Splits ----

// Male piece (lower box) and female piece of a block split in two across one axis: both
// closed, the lip standing out of the male piece by its height, wholly in the groove void
// with half the clearance on each side.
TEST(LapJointSplit, BlockSplitInTwoAlongEachAxisGivesALipInAGroove) {
    const auto dir = test::scratch_dir("lap_block");
    const auto model = write_model(dir, block(0, 0, 40, 30, 0, 20));
    const std::array<double, 3> lo{-1, -1, -1}, hi{41, 31, 21}, size{40, 30, 20};
    const std::array<std::array<int, 3>, 3> grids = {{{2, 1, 1}, {1, 2, 1}, {1, 1, 2}}};
    const double g = DEFAULT_WIDTH_MM + DEFAULT_CLEARANCE_MM;
    // Cross-sections: the lip 2 x 2 less two 0.5 mm chamfers; the groove 2.15 x 2.1 plus its sloped floor.
    const double lip_section = 2.0 * 2.0 - 0.5 * 0.5;
    // The walls give 2.15 x 2.1 = 4.515. The floor below is a trapezoid narrowing from the full
    // width to a tenth of it over 0.9675 mm, about 1.144 more, for some 5.659 in all.
    const double groove_section = g * 1.05 * 2.0 + 0.5 * (g + 0.1 * g) * 0.45 * g;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto boxes = grid_boxes(lo, hi, grids[axis]);
        const double plane = 0.5 * (lo[axis] + hi[axis]);
        double cross = 1, centre_line = 0;  // section area, length of the lip's centre line
        for (std::size_t a = 0; a < 3; ++a)
            if (a != axis) cross *= size[a], centre_line += 2 * (size[a] - 2 * 2.0);
        // One thread is the hard case: a lip waiting for the groove opposite must not hold the
        // only thread that could dig it. The geometry expected is the same for each thread count.
        for (int threads : {1, 2, 8}) {
            const auto split = run_lap_split("lap_block_out", model, boxes, threads);
            const std::string what = "axis " + std::to_string(axis) + ", " + std::to_string(threads) + " thread(s)";
            ASSERT_EQ(split.pieces.size(), 2u) << what;
            expect_closed(split, what);
            vtkPolyData* male = split.pieces.begin()->second;  // 0.0.0_1, the lower box
            vtkPolyData* female = split.pieces.rbegin()->second;
            double mb[6];
            male->GetBounds(mb);
            EXPECT_NEAR(mb[2 * axis + 1], plane + DEFAULT_HEIGHT_MM, 1e-4) << what;
            // The block starts at 0 on each axis, so the lower half without its lip measures the
            // section times the plane's coordinate. What the male piece has beyond that is the
            // lip, and what the female piece lacks is the groove.
            const double lip = volume_of(male) - cross * plane;
            const double groove = cross * (size[axis] - plane) - volume_of(female);
            EXPECT_NEAR(lip, lip_section * centre_line, 1e-3 * lip) << what;
            EXPECT_NEAR(groove, groove_section * centre_line, 0.01 * groove) << what;

            // The distance to a closed surface is signed, negative inside it, so a positive value
            // puts a lip point outside the female piece, in the void of the groove.
            auto distance = vtkSmartPointer<vtkImplicitPolyDataDistance>::New();
            distance->SetInput(female);
            double nearest = 1e9;
            for (vtkIdType i = 0; i < male->GetNumberOfPoints(); ++i) {
                double p[3];
                male->GetPoint(i, p);
                // Points on the cutting plane belong to the flat rim, where the two pieces meet at
                // distance zero; counting them would hide the clearance around the lip.
                if (p[axis] < plane + 1e-3) continue;
                const double d = distance->EvaluateFunction(p);
                EXPECT_GT(d, 0.0) << what << ": a lip point lies in the female piece";
                nearest = std::min(nearest, d);
            }
            EXPECT_NEAR(nearest, DEFAULT_CLEARANCE_MM / 2, 1e-3) << what;
        }
    }
}

// A tube split across its axis: the lip follows the outer skin while the wall is thick enough;
// on a thin wall no groove fits, both faces stay flat and nothing is lost.
TEST(LapJointSplit, TubeGetsItsLipOnlyWhereTheWallHoldsTheGroove) {
    struct Case {
        const char* what;
        double bore;
        bool lip;
    };
    // The outer radius is 15, so a bore of 8 leaves a 7 mm wall and one of 13 leaves 2 mm, less
    // than the 3 mm at which the lip's inner side would lie.
    for (const Case& c : {Case{"thick wall", 8.0, true}, Case{"thin wall", 13.0, false}}) {
        const auto dir = test::scratch_dir("lap_tube");
        const auto tube = test::extrude(test::circle_ring(0, 0, 15, 96), {test::circle_ring(0, 0, c.bore, 96)}, {0, 40});
        const auto model = write_model(dir, tube);
        const auto split = run_lap_split("lap_tube_out", model, grid_boxes({-16, -16, -1}, {16, 16, 41}, {1, 1, 2}), 2);
        ASSERT_EQ(split.pieces.size(), 2u) << c.what;
        expect_closed(split, c.what);
        double b[6];
        split.pieces.begin()->second->GetBounds(b);
        // The cut is at z = 20 and a lip would reach 22, so 21 tells the two outcomes apart with
        // room for rounding on either side.
        EXPECT_EQ(b[5] > 20.0 + 1.0, c.lip) << c.what;
        double total = 0;
        for (const auto& [n, pd] : split.pieces) total += volume_of(pd);
        const double model_volume = geom::signed_volume(tube);
        // A groove is wider and deeper than the lip it receives, so the pieces together weigh less
        // than the model wherever one is dug. With flat faces the cut removes nothing and the
        // volumes must add up.
        if (c.lip) EXPECT_LT(total, model_volume - 1.0) << c.what;
        else EXPECT_NEAR(total, model_volume, 1e-6 * model_volume) << c.what;
    }
}

// The male side builds its lip only over a groove the box across reports as dug.
TEST(LapJointSplit, LipWaitsForTheGrooveOpposite) {
    const auto model = geom::to_polydata(block(0, 0, 40, 30, 0, 20));
    const auto boxes = grid_boxes({-1, -1, -1}, {41, 31, 21}, {2, 1, 1});
    // The box at lower X meets its partner through its positive face, so it is the one that
    // carries the lip.
    const planning::CubeSpec& male_box = boxes[0];
    ASSERT_EQ(male_box.name, "0.0.0");
    const surfacic::Xyz center = male_box.center;
    const surfacic::Xyz size = male_box.size;
    const auto part = surfacic::clip_by_box(model, center, size);
    const auto caps = surfacic::build_all_caps(model, part, center, size);
    ASSERT_TRUE(caps.contours[planning::BoxFace::PositiveX].has_value());

    struct Case {
        const char* what;
        bool dug;
        LapParams params;
        int lips;
    };
    // The last case reports a good groove but gives -1.0 as the third parameter, so it shows that
    // unusable sizes alone are enough to keep the face flat.
    const std::vector<Case> cases = {
        {"groove dug", true, {}, 1},
        {"groove missing", false, {}, 0},
        {"unusable parameters", true, LapParams{DEFAULT_D1_MM, DEFAULT_WIDTH_MM, -1.0, DEFAULT_CLEARANCE_MM}, 0},
    };
    for (const Case& c : cases) {
        LapRegistry registry;
        if (c.dug) {
            // The groove the partner digs: the lip region widened by the clearance.
            const auto& cs = *caps.contours[planning::BoxFace::PositiveX];
            // The section is taken across X, with Y and Z as its u and v, to match the contour of
            // the positive X face.
            const auto s = outer_section_region(model, 0, cs.plane_value, 1, 2, "t");
            const auto curves = build_lap_curves(cs, male_box, {}, s.get(), nullptr, "t");
            registry.set_face("1.0.0", planning::BoxFace::NegativeX, true, "groove", curves->cf.get());
        } else {
            registry.set_face("1.0.0", planning::BoxFace::NegativeX, false, "construction impossible, flat face");
        }
        // The partner's verdict is in the registry before this call, so the lip is decided at once
        // and the test needs no second thread.
        const auto result = apply_lap_to_part(part, male_box, caps, c.params, std::nullopt, model, &registry);
        EXPECT_EQ(result.lips, c.lips) << c.what;
        const auto rep = report_of(result.piece);
        EXPECT_TRUE(rep.closed_manifold()) << c.what << ": boundary " << rep.boundary;
        // Each triangle's normal, whichever weld came last.
        vtkDataArray* normals = result.piece->GetCellData()->GetNormals();
        ASSERT_NE(normals, nullptr) << c.what;
        // The normals are recomputed from the winding and compared exactly. Joining the lip to the
        // piece changes the triangles, and normals carried over from an earlier state would no
        // longer match them cell by cell.
        const auto expected = geom::winding_normals(result.piece);
        ASSERT_EQ(normals->GetNumberOfTuples(), result.piece->GetNumberOfCells()) << c.what;
        for (vtkIdType i = 0; i < normals->GetNumberOfTuples(); ++i)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(normals->GetComponent(i, k), expected->GetComponent(i, k)) << c.what;
        // The male side publishes its own outcome under its own name, and it must agree with the
        // lips actually built.
        EXPECT_EQ(registry.wait_face("0.0.0", planning::BoxFace::PositiveX, 0.1).built, c.lips > 0) << c.what;
    }
}

// Asks for a stop as soon as a step above zero is reported, so the boxes not yet begun are
// skipped. The members are atomic because callbacks may arrive on several threads while the runner
// polls for the cancel.
class CancelAfterFirstBox : public surfacic::SplitCallbacks {
public:
    void progress(int step, const std::string&) override {
        if (step > 0) cancelled = true;
    }
    void finished() override { ++finished_count; }
    bool is_interruption_requested() override { return cancelled; }
    std::atomic<bool> cancelled{false};
    std::atomic<int> finished_count{0};
};

TEST(LapJointSplit, CancelledSplitEndsWithoutWaitingForSkippedBoxes) {
    const auto dir = test::scratch_dir("lap_cancel");
    const auto model = write_model(dir, block(0, 0, 60, 60, 0, 20));
    for (int threads : {1, 2, 8}) {
        const auto out = test::scratch_dir("lap_cancel_out");
        surfacic::SplitJob job;
        job.model_path = model;
        job.output_dir = out;
        // Nine boxes in a 3 x 3 grid, so that lips face boxes which the cancel may skip. Waits for
        // those grooves have to end with the Split instead of running to their time limit.
        job.cube_queue = grid_boxes({-1, -1, -1}, {61, 61, 21}, {3, 3, 1});
        job.max_parallel = threads;
        job.joint_mode = core::JointMode::LapJoint;
        job.lap_joints = lap_joints_factory({});
        CancelAfterFirstBox cb;
        surfacic::run_surfacic_split(job, cb);
        // The end is announced exactly once, for a cancelled Split too and whatever the thread
        // count.
        EXPECT_EQ(cb.finished_count, 1) << threads;
    }
}

// Cancels as the boxes cap their parts, and holds each box there until the runner's own
// thread has seen the cancel: every box is still in its first half then.
class CancelWhileCapping : public surfacic::SplitCallbacks {
public:
    void thread_progress(int, int, const std::string& label) override {
        if (label.find("capping") == std::string::npos) return;
        std::unique_lock lock(mutex);
        cancelled = true;
        // Waiting releases the mutex, without which the runner's poll could not enter to set the
        // flag. The predicate lets a box arriving after that moment pass straight through, and the
        // limit of 60 s keeps a failure from hanging the test.
        seen_cv.wait_for(lock, std::chrono::seconds(60), [this] { return seen; });
    }
    bool is_interruption_requested() override {
        std::lock_guard lock(mutex);
        // A poll from a worker returns the cancel but does not release the boxes: only the
        // runner's thread, once it has seen the cancel, may do that.
        if (cancelled && std::this_thread::get_id() == runner) {
            seen = true;
            seen_cv.notify_all();
        }
        return cancelled;
    }
    // Taken when the object is made, so it has to be constructed on the thread that will call
    // run_surfacic_split.
    const std::thread::id runner = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable seen_cv;
    // Plain flags, to be read and written under the mutex while the Split runs.
    bool cancelled = false, seen = false;
};

TEST(LapJointSplit, ASplitCancelledWhileItsBoxesAreBegunSaysCancelled) {
    const auto dir = test::scratch_dir("lap_cancel_begun");
    const auto model = write_model(dir, block(0, 0, 60, 60, 0, 20));
    const auto out = test::scratch_dir("lap_cancel_begun_out");
    surfacic::SplitJob job;
    job.model_path = model;
    job.output_dir = out;
    // Three boxes against a limit of eight parallel ones, so each can be in progress and held at
    // its capping step at the same time.
    job.cube_queue = grid_boxes({-1, -1, -1}, {61, 61, 21}, {3, 1, 1});
    job.max_parallel = 8;
    job.joint_mode = core::JointMode::LapJoint;
    job.lap_joints = lap_joints_factory({});
    CancelWhileCapping cb;
    const surfacic::SplitOutcome outcome = surfacic::run_surfacic_split(job, cb);
    // Shows that the boxes were let go by the runner's poll and not by the 60 s limit; otherwise
    // the checks below would not cover the intended moment.
    EXPECT_TRUE(cb.seen);
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.complete());
    EXPECT_LT(outcome.finished, outcome.boxes);
}

TEST(LapJointSplit, RealMeshesGiveClosedLipAndGroovePieces) {
    // Counts the meshes found. Those missing from the machine are passed over, and if none is
    // there the test is skipped at the end, so that a run without data does not look like a
    // success.
    int tested = 0;
    for (const std::string name : {"anchor_1k.stl", "fandisk_13k.stl", "cheese_18k.stl", "armadillo_52k.stl"}) {
        const auto path = test::shared_mesh(name);
        if (!path) continue;
        const auto mesh = geom::from_polydata(io::read_piece_polydata(*path));
        const Eigen::RowVector3d lo = mesh.V.colwise().minCoeff(), hi = mesh.V.colwise().maxCoeff();
        // Half a millimetre of margin keeps the model's extreme points off the outer faces of the
        // grid.
        const auto boxes = grid_boxes({lo[0] - 0.5, lo[1] - 0.5, lo[2] - 0.5}, {hi[0] + 0.5, hi[1] + 0.5, hi[2] + 0.5},
                                      {2, 2, 2});
        test::LogCapture capture(core::LogLevel::Error);
        const auto split = run_lap_split("lap_real_out", *path, boxes, 4);
        EXPECT_FALSE(split.pieces.empty()) << name;
        expect_closed(split, name);
        // Some piece stands out of its box by the lip height.
        int lips = 0;
        for (const auto& [stem, pd] : split.pieces) {
            // The stem is the box name, an underscore and a number, so 0.0.0_1 belongs to box
            // 0.0.0.
            const std::string box_name = stem.substr(0, stem.find('_'));
            for (const auto& box : boxes) {
                if (box.name != box_name) continue;
                double b[6];
                pd->GetBounds(b);
                // Lips stand on positive faces, so only the upper bounds are compared. Half the
                // lip height is the threshold: a flat piece stays below it and a full lip goes
                // well past. A piece with lips on two axes counts twice, which does no harm as the
                // total need only be above zero.
                for (std::size_t a = 0; a < 3; ++a)
                    if (b[2 * a + 1] > box.max[a] + 0.5 * DEFAULT_HEIGHT_MM) ++lips;
            }
        }
        EXPECT_GT(lips, 0) << name;
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "shared meshes are not available";
}
