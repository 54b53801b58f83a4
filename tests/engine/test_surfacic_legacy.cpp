// The older per-box split engine: caps, joints and whole runs, on fixtures and real meshes.
#include "surfacic_legacy/capping.hpp"
#include "surfacic_legacy/clip.hpp"
#include "surfacic_legacy/inside_tester.hpp"
#include "surfacic_legacy/worker.hpp"

#include "core/json_io.hpp"
#include "geom/geos_ops.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/tenons.hpp"

#include "box_fixtures.hpp"
#include "log_capture.hpp"
#include "mesh_fixtures.hpp"
#include "split_pieces.hpp"
#include "split_recorder.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <tuple>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::surfacic_legacy;

namespace {

using Recorder = test::SplitRecorder;

fs::path template_path() { return fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl"; }

// A 10 mm square pyramid 5 mm high above z = 0 on a 10 x 10 x 2 mm block below it: its two
// halves differ, so a socket cut from the wrong half would not fit its tenon.
geom::IndexedMesh uneven_tenon() {
    geom::IndexedMesh m;
    m.V.resize(9, 3);
    m.V << -5, -5, -2, 5, -5, -2, 5, 5, -2, -5, 5, -2,  //
        -5, -5, 0, 5, -5, 0, 5, 5, 0, -5, 5, 0,         //
        0, 0, 5;
    m.F.resize(14, 3);
    m.F << 0, 2, 1, 0, 3, 2,                             // bottom
        0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7,  // block sides
        4, 5, 8, 5, 6, 8, 6, 7, 8, 7, 4, 8;              // pyramid
    return m;
}

// Every piece closed and manifold; returns their volumes.
std::vector<double> closed_piece_volumes(const fs::path& dir, const std::string& what) {
    std::vector<double> volumes;
    for (const auto& p : test::pieces_in(dir)) {
        const auto m = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p)));
        const auto rep = geom::edge_report(m);
        EXPECT_TRUE(rep.closed_manifold()) << what << " " << p.filename() << ": boundary " << rep.boundary
                                           << ", non-manifold " << rep.non_manifold << ", misoriented "
                                           << rep.misoriented;
        volumes.push_back(geom::signed_volume(m));
    }
    return volumes;
}

surfacic::SplitJob job_for(const fs::path& model, const fs::path& out, std::vector<planning::CubeSpec> boxes,
                           const std::string& mode, int threads = 2) {
    surfacic::SplitJob job;
    job.model_path = model;
    job.output_dir = out;
    job.cube_queue = std::move(boxes);
    for (auto& b : job.cube_queue) b.max_tenons_per_face = 4;
    job.max_parallel = threads;
    job.joint_mode = *core::joint_mode_from_name(mode);
    job.tenon_template = template_path();
    return job;
}

double sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

TEST(LegacySplit, CubeInEightBoxesFemaleFemaleGivesClosedPiecesAndTheTenonCount) {
    const fs::path dir = test::scratch_dir("legacy_cube_ff");
    const fs::path model = dir / "cube.stl";
    io::write_stl(model, test::extrude(test::rect_ring(0, 0, 100, 100), {}, {0, 100}));
    const fs::path out = dir / "splits_cube";
    fs::create_directories(out);
    Recorder rec;
    test::LogCapture capture(core::LogLevel::Error);
    const surfacic::SplitOutcome outcome = surfacic_legacy::run_surfacic_split(
        job_for(model, out, test::grid_boxes({-1, -1, -1}, {101, 101, 101}, {2, 2, 2}), "female_female"), rec);
    EXPECT_EQ(rec.finished_count, 1);
    EXPECT_TRUE(outcome.complete());
    EXPECT_EQ(outcome.boxes, 8);
    EXPECT_EQ(outcome.finished, 8);
    EXPECT_EQ(outcome.pieces, 8);
    const auto files = test::pieces_in(out);
    ASSERT_EQ(files.size(), 8u);
    EXPECT_EQ(files.front().filename(), "0.0.0_1.stl");
    const auto volumes = closed_piece_volumes(out, "cube");

    // Each of the 12 inner faces carries the same lattice on both sides: one count per face.
    const auto manifest = core::load_json(out / "_tenon_manifests" / "surfacic_count.json");
    ASSERT_TRUE(manifest.is_array());
    const int count = static_cast<int>(manifest.size());
    EXPECT_GT(count, 0);
    EXPECT_EQ(count % 12, 0);
    ASSERT_EQ(rec.tenon_counts, std::vector<int>{count});
    // Every loose peg fills one socket with each of its halves.
    const double peg = geom::signed_volume(geom::from_polydata(surfacic::load_tenon_template(template_path())));
    EXPECT_NEAR(sum(volumes), 1e6 - count * peg, 1.0);
    for (double v : volumes) EXPECT_GT(v, 0.0);
    EXPECT_EQ(fs::directory_iterator(out / "_surfacic_contours") == fs::directory_iterator(), true)
        << "closed pieces have no open contour";
}

TEST(LegacySplit, TenonsMeetSocketsOfTheirOwnHalfOnEveryAxis) {
    // Male tenons added on one side equal the sockets taken from the other, for an uneven
    // template on X, Y and Z faces alike; female/female sockets hold the whole peg.
    const fs::path dir = test::scratch_dir("legacy_halves");
    const fs::path model = dir / "block.stl";
    io::write_stl(model, test::extrude(test::rect_ring(0, 0, 80, 80), {}, {0, 80}));
    const fs::path tenon = dir / "uneven.stl";
    io::write_stl(tenon, uneven_tenon());
    const double pyramid = 10.0 * 10.0 * 5.0 / 3.0, block = 10.0 * 10.0 * 2.0;
    for (const std::string mode : {"male_female", "female_female"}) {
        for (int axis = 0; axis < 3; ++axis) {
            std::array<int, 3> n{1, 1, 1};
            n[static_cast<std::size_t>(axis)] = 2;
            const fs::path out = dir / (mode + std::to_string(axis));
            fs::create_directories(out);
            auto job = job_for(model, out, test::grid_boxes({-1, -1, -1}, {81, 81, 81}, n), mode);
            job.tenon_template = tenon;
            Recorder rec;
            surfacic_legacy::run_surfacic_split(job, rec);
            const auto volumes = closed_piece_volumes(out, mode + " axis " + std::to_string(axis));
            ASSERT_EQ(volumes.size(), 2u);
            const double half = 80.0 * 80.0 * 40.0;
            if (mode == "male_female") {
                // The lower box carries the pyramids; the upper one loses exactly as much.
                EXPECT_GT(volumes[0], half + 1.0) << axis;
                EXPECT_NEAR(volumes[0] - half, half - volumes[1], 1e-3) << axis;
                EXPECT_NEAR(std::fmod(volumes[0] - half + 1e-6, pyramid), 0.0, 1e-3) << axis;
            } else {
                EXPECT_NEAR(half - volumes[0], (half - volumes[1]) * block / pyramid, 1e-3) << axis;
                EXPECT_NEAR(std::fmod(half - volumes[1] + 1e-6, pyramid), 0.0, 1e-3) << axis;
            }
        }
    }
}

TEST(LegacySplit, PiecesCloseWhateverTheirSizeAndWhereTheModelMeetsTheBoxPlanes) {
    // Cap nodes are rounded to 0.001 mm; on a small piece that is more than the weld reaches,
    // so the caps must meet the piece's own cut points. A model face lying exactly on a box
    // plane stays with the box that holds its material, on outer and inner planes alike.
    struct Case {
        std::string what;
        geom::IndexedMesh model;
        planning::Vec3 lo, hi;
        std::array<int, 3> n;
        std::size_t pieces;
        double volume;
    };
    const double disc = 20.0 * 64 / 2.0 * 8.0 * 8.0 * std::sin(2.0 * M_PI / 64);
    const std::vector<Case> cases = {
        {"small cylinder", test::extrude(test::circle_ring(0, 0, 8, 64), {}, {0, 20}), {-9, -9, -0.5}, {9, 9, 20.0007},
         {1, 1, 2}, 2, disc},
        {"cube in its own box", test::extrude(test::rect_ring(0, 0, 20, 20), {}, {0, 20}), {0, 0, 0}, {20, 20, 20},
         {1, 1, 1}, 1, 8000.0},
        {"cube halved on its faces", test::extrude(test::rect_ring(0, 0, 20, 20), {}, {0, 20}), {0, 0, 0}, {20, 20, 20},
         {2, 1, 1}, 2, 8000.0},
        {"cube face on an inner plane", test::extrude(test::rect_ring(0, 0, 10, 20), {}, {0, 20}), {0, 0, 0},
         {20, 20, 20}, {2, 1, 1}, 1, 4000.0},
        // The upper box's floor is inside the block below it, but its plate stays well above:
        // no floor is hung under the plate.
        {"plate above a block ending under the plane",
         test::concat({test::extrude(test::rect_ring(0, 0, 20, 20), {}, {0, 13}),
                       test::extrude(test::rect_ring(0, 0, 20, 20), {}, {25, 27})}),
         {-1, -1, -1}, {21, 21, 29}, {1, 1, 2}, 2, 6000.0},
    };
    for (const auto& c : cases) {
        const fs::path dir = test::scratch_dir("legacy_close_" + std::to_string(&c - cases.data()));
        const fs::path model = dir / "model.stl";
        io::write_stl(model, c.model);
        const fs::path out = dir / "out";
        fs::create_directories(out);
        Recorder rec;
        surfacic_legacy::run_surfacic_split(job_for(model, out, test::grid_boxes(c.lo, c.hi, c.n), "none"), rec);
        const auto volumes = closed_piece_volumes(out, c.what);
        EXPECT_EQ(volumes.size(), c.pieces) << c.what;
        EXPECT_NEAR(sum(volumes), c.volume, 1e-3 * c.volume) << c.what;
    }
}

TEST(LegacySplit, BodiesSideBySideCrossedByOnePlaneGiveClosedPieces) {
    // Closed blocks beside one another in one box, cut by the plane z = 10: apart, a wall on
    // a wall with its own points, crossing one another, alone or joined at corner points into
    // one body. Each section is capped on its own.
    const auto block = [](double x0, double y0, double x1, double y1) {
        return test::extrude(test::rect_ring(x0, y0, x1, y1), {}, {0, 7, 20});
    };
    struct Case {
        std::string what;
        geom::IndexedMesh model;
        double volume;
    };
    const std::vector<Case> cases = {
        {"apart", test::concat({block(0, 0, 10, 10), block(15, 0, 25, 10), block(30, 0, 40, 10)}), 6000.0},
        {"wall on wall", test::concat({block(0, 0, 10, 10), block(10, 3, 20, 13)}), 4000.0},
        {"crossing", test::concat({block(0, 0, 10, 10), block(5, 3, 15, 7)}), 2800.0},
        {"crossing, one body", test::concat({block(0, 0, 10, 10), test::extrude({{10, 0}, {20, 3}, {20, 7}, {5, 5}}, {}, {0, 13, 20})}),
         2000.0 + 62.5 * 20},
        {"wall on wall, one body", test::concat({block(0, 0, 10, 10), test::extrude(test::rect_ring(10, 5, 20, 10), {}, {0, 13, 20})}),
         3000.0},
        {"crossing the box side", test::concat({block(0, 0, 10, 10), block(5, 3, 45, 7)}), 2000.0 + 36.3 * 4 * 20},
        // A section under half a square millimetre is capped like any other.
        {"thin rod beside a block", test::concat({block(0, 0, 10, 10), block(15, 0, 15.5, 0.5)}), 2000.0 + 0.25 * 20},
    };
    for (const auto& c : cases)
        for (const std::string mode : {"none", "male_female"}) {
            const fs::path dir = test::scratch_dir("legacy_side_by_side");
            const fs::path model = dir / "model.stl";
            io::write_stl(model, c.model);
            const fs::path out = dir / "out";
            fs::create_directories(out);
            Recorder rec;
            surfacic_legacy::run_surfacic_split(
                job_for(model, out, test::grid_boxes({-1.3, -1.7, -1.1}, {41.3, 14.1, 21.3}, {1, 1, 2}), mode), rec);
            const auto volumes = closed_piece_volumes(out, c.what + " " + mode);
            EXPECT_NEAR(sum(volumes), c.volume, 1e-6 * c.volume) << c.what << " " << mode;
        }
}

TEST(LegacySplit, SheetsAHairApartMeetingABoxSideKeepCapsOfTheirOwn) {
    // One body shaped as a C: two arms with a slit between them 0.0003 to 0.0007 mm wide, open
    // at x = 0 and closed by a web at x = 35. The plane x = 20 cuts the slit, so on that face the
    // lower arm's cut ends a hair from the upper arm's, on one node of the 0.001 mm grid. The
    // pieces where the arms come apart must each close on its own cap, not on one point for both.
    const fs::path dir = test::scratch_dir("legacy_slit");
    const fs::path model = dir / "slit.stl";
    io::write_stl(model, test::extrude({{0, 0}, {40, 0}, {40, 20}, {0, 20}, {0, 10}, {35, 10}, {35, 9.9998}, {0, 9.9993}},
                                       {}, {0, 10}));
    const fs::path out = dir / "out";
    fs::create_directories(out);
    Recorder rec;
    surfacic_legacy::run_surfacic_split(
        job_for(model, out, test::grid_boxes({-0.5, -0.5, -0.5}, {40.5, 20.5, 10.5}, {2, 1, 2}), "none"), rec);
    for (const char* name : {"0.0.0_1.stl", "0.0.1_1.stl"}) {
        ASSERT_TRUE(fs::exists(out / name)) << name;
        const auto m = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(out / name)));
        const auto rep = geom::edge_report(m);
        EXPECT_TRUE(rep.closed_manifold()) << name << ": boundary " << rep.boundary << ", non-manifold "
                                           << rep.non_manifold;
        const double lower = 20.0 * (9.9993 + 0.0005 * 10.0 / 35.0), upper = 20.0 * 10.0;
        EXPECT_NEAR(geom::signed_volume(m), (lower + upper) * 5.0, 1e-3) << name;
    }
}

TEST(LegacySplit, EmptyQueueLoadErrorCancelAndUnwrittenPieceEachEndWithOneFinishedAndTheirOutcome) {
    const fs::path dir = test::scratch_dir("legacy_paths");
    const fs::path model = dir / "cube.stl";
    io::write_stl(model, test::extrude(test::rect_ring(0, 0, 40, 40), {}, {0, 40}));
    test::LogCapture capture(core::LogLevel::Error);
    {
        Recorder rec;
        surfacic_legacy::run_surfacic_split(job_for(model, dir / "empty", {}, "none"), rec);
        EXPECT_EQ(rec.finished_count, 1);
    }
    {
        Recorder rec;
        fs::create_directories(dir / "missing");
        const surfacic::SplitOutcome outcome = surfacic_legacy::run_surfacic_split(
            job_for(dir / "absent.stl", dir / "missing", test::grid_boxes({-1, -1, -1}, {41, 41, 41}, {2, 1, 1}), "none"),
            rec);
        EXPECT_EQ(rec.finished_count, 1);
        ASSERT_TRUE(outcome.fatal);
        EXPECT_EQ(outcome.fatal->rfind("the model could not be loaded: ", 0), 0u) << *outcome.fatal;
        EXPECT_FALSE(outcome.complete());
        ASSERT_FALSE(rec.overall.empty());
        EXPECT_EQ(rec.overall.back().step, -1);
        EXPECT_EQ(rec.overall.back().label.rfind("Mesh load error: ", 0), 0u);
    }
    {
        // Cancel once the first box is done: the running boxes finish, no other starts.
        Recorder rec;
        rec.on_overall = [&rec](int, const std::string& label) {
            if (label.find(" done ") != std::string::npos) rec.interrupt = true;
        };
        const fs::path out = dir / "cancel";
        fs::create_directories(out);
        const surfacic::SplitOutcome outcome = surfacic_legacy::run_surfacic_split(
            job_for(model, out, test::grid_boxes({-1, -1, -1}, {41, 41, 41}, {4, 4, 1}), "none", 2), rec);
        EXPECT_EQ(rec.finished_count, 1);
        const auto files = test::pieces_in(out);
        EXPECT_GE(files.size(), 1u);
        EXPECT_LT(files.size(), 16u);
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_FALSE(outcome.complete());
        EXPECT_EQ(outcome.pieces, static_cast<int>(files.size()));
    }
    {
        // A piece the disk refuses (a folder holds its name) makes the set incomplete, named.
        Recorder rec;
        const fs::path out = dir / "refused";
        fs::create_directories(out / "1.0.0_1.stl");
        const surfacic::SplitOutcome outcome = surfacic_legacy::run_surfacic_split(
            job_for(model, out, test::grid_boxes({-1, -1, -1}, {41, 41, 41}, {2, 2, 1}), "none", 2), rec);
        EXPECT_FALSE(outcome.complete());
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_EQ(outcome.finished, 4);
        EXPECT_EQ(outcome.pieces, 3);
        ASSERT_EQ(outcome.failures.size(), 1u);
        EXPECT_NE(outcome.failures[0].find("1.0.0_1"), std::string::npos) << outcome.failures[0];
    }
}

TEST(LegacySplit, BoxBesideTheModelClipsToNothing) {
    const auto mesh = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 10, 10), {}, {0, 10}));
    EXPECT_EQ(clip_by_box(mesh, {50, 50, 50}, {10, 10, 10}), nullptr);
    const auto inside = clip_by_box(mesh, {5, 5, 5}, {20, 20, 20});
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->GetNumberOfPolys(), mesh->GetNumberOfPolys());
}

TEST(LegacyCaps, RegionsOfTypicalCuts) {
    // A tube cut across: an annulus; a block cut across: the whole section; a piece lying
    // beside the face: no cap.
    struct Case {
        std::string what;
        geom::IndexedMesh mesh;
        double area;
    };
    const std::vector<Case> cases = {
        {"tube", test::extrude(test::circle_ring(0, 0, 20, 64), {test::circle_ring(0, 0, 10, 48)}, {0, 10, 20}), 0.0},
        {"block", test::extrude(test::rect_ring(-20, -15, 20, 15), {}, {0, 10, 20}), 40.0 * 30.0},
    };
    for (const auto& c : cases) {
        // Keep the part below z = 10 of a box around the whole section.
        const auto clipped = clip_by_box(geom::to_polydata(c.mesh), {0, 0, 0}, {60, 60, 20});
        ASSERT_NE(clipped, nullptr) << c.what;
        const auto caps = build_all_caps(clipped, {0, 0, 0}, {60, 60, 20}, c.what);
        ASSERT_TRUE(caps[surfacic::BoxFace::PositiveZ]) << c.what;
        const double area = geom::area_of(caps[surfacic::BoxFace::PositiveZ].get());
        if (c.what == "tube") {
            const auto rings = geom::polygon_rings(caps[surfacic::BoxFace::PositiveZ].get());
            ASSERT_EQ(rings.size(), 1u);
            EXPECT_EQ(rings[0].holes.size(), 1u);
            EXPECT_NEAR(area, M_PI * (400 - 100), 40.0);
        } else {
            EXPECT_NEAR(area, c.area, 1e-3);
        }
        for (auto face : {surfacic::BoxFace::PositiveX, surfacic::BoxFace::NegativeX, surfacic::BoxFace::NegativeZ})
            EXPECT_FALSE(caps[face]) << c.what << " " << face;
    }
}

TEST(LegacyCaps, LoopsCloseAlongTheRectangleOnTheMaterialSide) {
    const auto corners = surfacic_legacy::detail::face_rectangle(0, 10, 0, 10);
    // A polyline crossing the face from the left side to the right one, material below it.
    const std::vector<std::vector<Uv>> lines = {{{0, 4}, {5, 6}, {10, 4}}};
    const auto pieces = surfacic_legacy::detail::split_rect_edges(corners, {{0, 4}, {10, 4}});
    const auto loops = surfacic_legacy::detail::trace_cap_loops(lines, pieces);
    ASSERT_EQ(loops.size(), 1u);
    const auto region = surfacic_legacy::detail::regions_from_loops(loops);
    ASSERT_TRUE(region);
    EXPECT_NEAR(geom::area_of(region.get()), 10 * 4 + 10 * 2 / 2.0, 1e-9);
    // A section closed on itself that starts where a crossing one starts hides nothing.
    const std::vector<std::vector<Uv>> shared_start = {{{0, 4}, {5, 6}, {10, 4}}, {{0, 4}, {1, 8}, {3, 8}, {0, 4}}};
    const auto both = surfacic_legacy::detail::trace_cap_loops(shared_start, pieces);
    ASSERT_EQ(both.size(), 2u);
    const auto two = surfacic_legacy::detail::regions_from_loops(both);
    ASSERT_TRUE(two);
    EXPECT_NEAR(geom::area_of(two.get()), 10 * 4 + 10 * 2 / 2.0 + 4.0, 1e-9);
    // An end off the rectangle is pulled onto the nearest side.
    EXPECT_EQ(surfacic_legacy::detail::snap_to_rect_edge({0.3, 4}, corners), (Uv{0, 4}));
    EXPECT_EQ(surfacic_legacy::detail::snap_to_rect_edge({3, 9.8}, corners), (Uv{3, 10}));
}

TEST(LegacyCaps, ALoopRunningBackOverItselfKeepsThePocketItWalksAroundTheOtherWay) {
    // Two sheets a hair apart chain into one loop: it runs out and back along a slit and walks
    // around the gap between them counter to the material. The gap is no material.
    const std::vector<std::vector<Uv>> loops = {{{0, 0}, {0, 10}, {10, 10}, {10, 0}, {5, 0}, {5, 3}, {6, 3}, {6, 6},
                                                 {4, 6}, {4, 3}, {5, 3}, {5, 0}}};
    const auto region = surfacic_legacy::detail::regions_from_loops(loops);
    ASSERT_TRUE(region);
    EXPECT_NEAR(geom::area_of(region.get()), 100.0 - 2 * 3, 1e-9);
    const auto rings = geom::polygon_rings(region.get());
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].holes.size(), 1u);
}

TEST(LegacyCaps, SectionsCrossingByAHairWhereTheyHangFromABoxSideEachGetTheirCap) {
    // Two blocks overlapping by 0.02 mm, both cut by the box side y = 5 and by the face z = 10:
    // their sections hang from that side with interleaved ends, and no single tracing closes
    // both. Each is capped whole, the overlap kept apart as the piece keeps both walls.
    const auto model = test::concat({test::extrude(test::rect_ring(0, 0, 10.02, 10), {}, {0, 20}),
                                     test::extrude(test::rect_ring(10, 0, 20, 10), {}, {0, 20})});
    const Xyz center{10, 8, 4.5}, size{24, 6, 11};
    const auto clipped = clip_by_box(geom::to_polydata(model), center, size);
    ASSERT_NE(clipped, nullptr);
    const auto caps = build_all_caps(clipped, center, size, "crossing");
    ASSERT_TRUE(caps[surfacic::BoxFace::PositiveZ]);
    const auto parts = geom::polygon_parts(caps[surfacic::BoxFace::PositiveZ].get());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NEAR(geom::area_of(parts[0].get()) + geom::area_of(parts[1].get()), 10.02 * 5 + 10 * 5, 1e-6);
}

TEST(LegacyInsideTester, AnswersManyThreadsAtOnce) {
    const auto mesh = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 10, 10), {}, {0, 10}));
    InsideTester tester(mesh);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!tester.is_inside({5, 5, 1 + i * 0.04})) ++wrong;
                if (tester.is_inside({15, 5, 5})) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// One shared mesh split by the older engine: every piece closed (up to the open and
// non-manifold edges allowed), none misoriented, each of positive volume, the volumes adding up.
struct SharedCase {
    std::string name;
    std::size_t open_allowed, non_manifold_allowed;
    double box_mm = 0.0;  // 0: 2 x 2 x 2 boxes around the model
    std::string mode = "male_female";
    bool half_mm_margin = false;  // the 2 x 2 x 2 boxes half a millimetre off the bounds
};

void expect_closed_shared_split(const SharedCase& c) {
    const auto model = test::shared_mesh(c.name);
    if (!model) return;
    const std::string what = c.name + " " + c.mode + " " + std::to_string(static_cast<int>(c.box_mm));
    const auto bounds = io::read_mesh_bounds(*model);
    const fs::path out = test::scratch_dir("legacy_shared_" + fs::path(c.name).stem().string() + "_" +
                                           std::to_string(static_cast<int>(c.box_mm)) + "_" + c.mode +
                                           (c.half_mm_margin ? "_half_mm" : ""));
    planning::Vec3 lo{bounds[0] - 0.37, bounds[2] - 0.41, bounds[4] - 0.43};
    planning::Vec3 hi{bounds[1] + 0.29, bounds[3] + 0.31, bounds[5] + 0.33};
    if (c.half_mm_margin)
        for (int a = 0; a < 3; ++a) lo[a] = bounds[2 * a] - 0.5, hi[a] = bounds[2 * a + 1] + 0.5;
    std::array<int, 3> n{2, 2, 2};
    if (c.box_mm > 0)
        for (int a = 0; a < 3; ++a) {
            lo[a] = bounds[2 * a] - 0.5;
            n[a] = static_cast<int>(std::ceil((bounds[2 * a + 1] + 0.5 - lo[a]) / c.box_mm));
            hi[a] = lo[a] + n[a] * c.box_mm;
        }
    Recorder rec;
    test::LogCapture capture(core::LogLevel::Error);
    surfacic_legacy::run_surfacic_split(job_for(*model, out, test::grid_boxes(lo, hi, n), c.mode, 4), rec);
    EXPECT_EQ(rec.finished_count, 1);
    const auto files = test::pieces_in(out);
    EXPECT_FALSE(files.empty()) << what;
    double total = 0.0;
    for (const auto& p : files) {
        const auto m = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p)));
        const auto rep = geom::edge_report(m);
        EXPECT_LE(rep.boundary, c.open_allowed) << what << " " << p.filename();
        EXPECT_LE(rep.non_manifold, c.non_manifold_allowed) << what << " " << p.filename();
        EXPECT_EQ(rep.misoriented, 0u) << what << " " << p.filename();
        const double v = geom::signed_volume(m);
        EXPECT_GT(v, 0.0) << what << " " << p.filename();
        total += v;
    }
    // Female/female sockets hold the loose pegs: the pieces hold no more than the model.
    const double whole = geom::signed_volume(geom::from_polydata(io::read_piece_polydata(*model)));
    if (c.mode == "female_female") EXPECT_LT(total, whole + 1e-4 * whole) << what;
    else EXPECT_NEAR(total, whole, 1e-4 * whole) << what;
}

}  // namespace

TEST(LegacySplit, SharedMeshesGiveClosedPiecesThatAddUp) {
    // The platform's bed holds sheets lying on one another: no edge stays open, but where their
    // caps overlap an edge may be shared by four faces.
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared meshes are absent";
    // The 60 to 45 mm grids start half a millimetre below the model's bounds, as the split bench
    // lays them: there the bed's sheets lie a hair apart and chain into loops that touch
    // themselves, and a box's floor lies inside a body its own part never reaches. Sheets a hair
    // apart meeting a box side keep caps of their own.
    for (const SharedCase& c :
         {SharedCase{"anchor_1k.stl", 0, 0}, SharedCase{"cheese_18k.stl", 0, 0}, SharedCase{"armadillo_52k.stl", 0, 0},
          SharedCase{"fandisk_13k.stl", 0, 0}, SharedCase{"platform_6bodies_17k.stl", 0, 1},
          SharedCase{"platform_6bodies_17k.stl", 0, 1, 60.0}, SharedCase{"platform_6bodies_17k.stl", 0, 2, 45.0},
          SharedCase{"platform_6bodies_17k.stl", 0, 2, 50.0}})
        expect_closed_shared_split(c);
}

TEST(LegacySplit, SharedMeshesOnTheCurrentEnginesGridsGiveClosedPieces) {
    // The grids and joint modes of the current engine's shared-mesh tests: 2 x 2 x 2 boxes half a
    // millimetre off the bounds, and the platform in 70 mm boxes.
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared meshes are absent";
    for (const SharedCase& c : {SharedCase{"anchor_1k.stl", 0, 0, 0.0, "none", true},
                                SharedCase{"anchor_1k.stl", 0, 0, 0.0, "female_female", true},
                                SharedCase{"fandisk_13k.stl", 0, 0, 0.0, "none", true},
                                SharedCase{"fandisk_13k.stl", 0, 0, 0.0, "female_female", true},
                                SharedCase{"cheese_18k.stl", 0, 0, 0.0, "none", true},
                                SharedCase{"cheese_18k.stl", 0, 0, 0.0, "female_female", true},
                                SharedCase{"armadillo_52k.stl", 0, 0, 0.0, "male_female", true},
                                SharedCase{"armadillo_52k.stl", 0, 0, 0.0, "female_female", true},
                                SharedCase{"platform_6bodies_17k.stl", 0, 1, 70.0, "none"},
                                SharedCase{"platform_6bodies_17k.stl", 0, 1, 70.0, "female_female"}})
        expect_closed_shared_split(c);
}

TEST(LegacySplit, SharedMeshesWithBoxesWhollyInTheMaterialGiveClosedPieces) {
    // On 40 mm boxes two of the armadillo's boxes hold no surface, and faces of their neighbours
    // lie in the material where the inside test once said otherwise.
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared meshes are absent";
    for (const SharedCase& c : {SharedCase{"armadillo_52k.stl", 0, 0, 40.0, "none"},
                                SharedCase{"armadillo_52k.stl", 0, 0, 40.0, "male_female"}})
        expect_closed_shared_split(c);
}

namespace {

// A legacy Split and every piece file it wrote, to-check/ included.
struct CheckedSplit {
    surfacic::SplitOutcome outcome;
    std::vector<fs::path> pieces;
};

CheckedSplit checked_split(const geom::IndexedMesh& model, std::vector<planning::CubeSpec> boxes,
                           const std::string& mode, const std::string& name,
                           const std::optional<fs::path>& tenon = std::nullopt) {
    const fs::path dir = test::scratch_dir("legacy_check_" + name);
    const fs::path path = dir / "model.stl";
    io::write_stl(path, model);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    auto job = job_for(path, out, std::move(boxes), mode);
    if (tenon) job.tenon_template = *tenon;
    Recorder rec;
    CheckedSplit s;
    s.outcome = surfacic_legacy::run_surfacic_split(job, rec);
    s.pieces = test::pieces_in(out);
    return s;
}

std::string first_failure(const surfacic::SplitOutcome& outcome) {
    return outcome.check_failures.empty() ? std::string() : outcome.check_failures.front();
}

}  // namespace

TEST(LegacyCheck, PlainBlocksPassTheCheckInEveryMode) {
    const auto model = test::extrude(test::rect_ring(0, 0, 100, 40), {}, {0, 30});
    for (const std::string mode : {"none", "male_female", "female_female"}) {
        const CheckedSplit s =
            checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {100.5, 40.5, 30.5}, {2, 1, 1}), mode, "block_" + mode);
        EXPECT_TRUE(s.outcome.sound()) << mode << ": " << first_failure(s.outcome);
        EXPECT_TRUE(s.outcome.unchecked.empty()) << mode << ": " << s.outcome.unchecked;
        ASSERT_EQ(s.pieces.size(), 2u) << mode;
        for (const auto& p : s.pieces) EXPECT_EQ(p.parent_path().filename(), "out") << mode << " " << p;
    }
}

TEST(LegacyCheck, PiecesWithOpenTenonsAreNamedAndKeptApart) {
    // A template with a face of its pyramid missing leaves every tenon and socket open.
    const fs::path dir = test::scratch_dir("legacy_open_tenon_template");
    geom::IndexedMesh tenon = uneven_tenon();
    tenon.F.conservativeResize(tenon.F.rows() - 1, 3);
    const fs::path tenon_path = dir / "open_tenon.stl";
    io::write_stl(tenon_path, tenon);
    const auto model = test::extrude(test::rect_ring(0, 0, 100, 80), {}, {0, 80});
    test::LogCapture capture(core::LogLevel::Error);
    const CheckedSplit s = checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {100.5, 80.5, 80.5}, {2, 1, 1}),
                                         "male_female", "open_tenon", tenon_path);
    EXPECT_TRUE(s.outcome.complete());
    EXPECT_FALSE(s.outcome.sound());
    // Both boxes are named, the tenon's and the socket's, and say how.
    for (const std::string box : {"0.0.0_1: ", "1.0.0_1: "})
        EXPECT_EQ(std::count_if(s.outcome.check_failures.begin(), s.outcome.check_failures.end(),
                                [&](const std::string& f) {
                                    return f.rfind(box, 0) == 0 && f.find("open edges") != std::string::npos;
                                }),
                  1)
            << box << " " << first_failure(s.outcome);
    ASSERT_EQ(s.pieces.size(), 2u);
    for (const auto& p : s.pieces) EXPECT_EQ(p.parent_path().filename(), "to-check") << p;
}

TEST(LegacyCheck, AModelThatIsNotClosedIsSplitUnchecked) {
    auto open = test::extrude(test::rect_ring(0, 0, 100, 40), {}, {0, 30});
    open.F.conservativeResize(open.F.rows() - 1, 3);
    // Two blocks meeting along an edge, its points shared once read.
    const auto edge = test::concat({test::extrude(test::rect_ring(0, 0, 50, 40), {}, {0, 30}),
                                    test::extrude(test::rect_ring(50, 40, 100, 80), {}, {0, 30})});
    for (const auto& [model, said] : {std::pair{open, "(3 open edges)"}, std::pair{edge, "(1 edge shared by more than two faces)"}}) {
        const CheckedSplit s =
            checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {100.5, 80.5, 30.5}, {2, 1, 1}), "none", "open_model");
        EXPECT_TRUE(s.outcome.complete()) << said;
        EXPECT_TRUE(s.outcome.check_failures.empty()) << said << ": " << first_failure(s.outcome);
        EXPECT_EQ(s.outcome.unchecked, std::string("the model is not closed ") + said + ": its pieces were not checked");
    }
}

TEST(LegacyCheck, ANotchFloorAFloatStepInsideABoxIsLeftToItsCap) {
    // A 28-triangle notched slab whose notch floor lies one float step above the box plane
    // y = 69.5: the floor was laid onto the cap, and the notch's walls met it in edges of four faces.
    for (const float step : {1.0f, -1.0f}) {
        const double wall = std::nextafter(69.5f, 69.5f + step);
        const auto model = test::extrude({{0, 0}, {91, 0}, {91, 154}, {73.5, 154}, {73.5, wall}, {19, wall}, {19, 154}, {0, 154}},
                                         {}, {0, 8.5});
        ASSERT_EQ(model.F.rows(), 28);
        for (const std::string mode : {"none", "male_female"}) {
            const std::string what = mode + (step > 0 ? " above" : " below");
            const CheckedSplit s = checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {139.5, 209.5, 69.5}, {2, 3, 1}),
                                                 mode, "notch_" + mode + (step > 0 ? "_above" : "_below"));
            EXPECT_TRUE(s.outcome.sound()) << what << ": " << first_failure(s.outcome);
            EXPECT_EQ(s.pieces.size(), 6u) << what;
            double total = 0.0;
            for (const auto& p : s.pieces) {
                const auto m = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p)));
                const auto rep = geom::edge_report(m);
                EXPECT_TRUE(rep.closed_manifold()) << what << " " << p.filename() << ": open " << rep.boundary
                                                   << ", non-manifold " << rep.non_manifold;
                total += geom::signed_volume(m);
            }
            // Less the sliver between the plane and the floor, 54.5 x 8.5 x 7.6e-6 mm.
            if (mode == "none") {
                EXPECT_NEAR(total, geom::signed_volume(model), 1e-2) << what;
            }
        }
    }
}

TEST(LegacyCheck, APointAHairBesideABoxPlaneIsLaidOnItBeforeTheClip) {
    // The armadillo has a point 0.00046 mm inside the plane x = 179.5: far more than a float
    // step, but within the weld that joins the caps to the piece, which pulled it onto the cut
    // points beside it; the slivers there crossed the cap (on 60 and 90 mm grids).
    const auto path = test::shared_mesh("armadillo_52k.stl");
    if (!path) GTEST_SKIP() << "shared meshes not present";
    const auto model = geom::from_polydata(io::read_piece_polydata(*path));
    for (const double size : {60.0, 90.0}) {
        // The boxes on either side of x = 179.5 around that point (61.94, 132.41).
        const double y0 = size == 60.0 ? 59.5 : -0.5, z0 = size == 60.0 ? 119.5 : 89.5;
        const auto boxes = test::grid_boxes({179.5 - size, y0, z0}, {179.5 + size, y0 + size, z0 + size}, {2, 1, 1});
        for (const std::string mode : {"none", "male_female"}) {
            const std::string what = std::to_string(int(size)) + " mm, " + mode;
            const CheckedSplit s = checked_split(model, boxes, mode, "armadillo_plane_" + std::to_string(int(size)) + "_" + mode);
            EXPECT_TRUE(s.outcome.sound()) << what << ": " << first_failure(s.outcome);
            EXPECT_FALSE(s.pieces.empty()) << what;
            for (const auto& p : s.pieces) EXPECT_NE(p.parent_path().filename(), "to-check") << what << ": " << p;
        }
    }
}

TEST(LegacyCheck, AHoleWhollyInsideABoxFaceIsLeftOutOfItsCap) {
    // A block with a closed cavity that a box plane cuts inside the face of the middle boxes:
    // the face's only section is the cavity's, and the cap filled the cavity instead of the face
    // around it (the pieces inside out there, two thirds of their material missing).
    auto cavity = test::extrude(test::rect_ring(35, 55, 45, 65), {}, {55, 65});
    for (Eigen::Index f = 0; f < cavity.F.rows(); ++f) std::swap(cavity.F(f, 1), cavity.F(f, 2));
    const auto model = test::concat({test::extrude(test::rect_ring(0, 0, 119, 119), {}, {0, 119}), cavity});
    const double volume = geom::signed_volume(model);
    ASSERT_NEAR(volume, 119.0 * 119 * 119 - 1000, 1e-6);
    for (const std::string mode : {"none", "male_female"}) {
        const CheckedSplit s = checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {119.5, 119.5, 119.5}, {3, 3, 3}), mode,
                                             "cavity_" + mode);
        EXPECT_TRUE(s.outcome.sound()) << mode << ": " << first_failure(s.outcome);
        double total = 0.0;
        for (const auto& p : s.pieces) {
            EXPECT_NE(p.parent_path().filename(), "to-check") << mode << ": " << p;
            total += geom::signed_volume(geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p))));
        }
        if (mode == "none") {
            EXPECT_NEAR(total, volume, 1e-3 * volume);
        }
    }
}

TEST(LegacyCheck, SocketsStayInTheMaterialBehindTheirFace) {
    // An L in section: the plane x = 50 cuts the thick block, which steps down to a 4 mm plate
    // 2 mm beyond it. A socket sunk there would break through the step.
    const auto model = test::extrude({{0, 0}, {100, 0}, {100, 4}, {52, 4}, {52, 40}, {0, 40}}, {}, {0, 40});
    for (const std::string mode : {"male_female", "female_female"}) {
        const CheckedSplit s =
            checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {100.5, 40.5, 40.5}, {2, 1, 1}), mode, "step_" + mode);
        EXPECT_TRUE(s.outcome.sound()) << mode << ": " << first_failure(s.outcome);
        ASSERT_EQ(s.pieces.size(), 2u) << mode;
        for (const auto& p : s.pieces) EXPECT_EQ(p.parent_path().filename(), "out") << mode << " " << p;
    }
}

TEST(LegacyCheck, ASheetAFloatStepThinOnABoxPlaneMakesNoPiece) {
    // Beside a block, a sheet 40 x 40 mm lying on the plane z = 69.5, one float step thin, or
    // two across the plane: its caps were laid over it, pieces of no volume crossing themselves.
    const double up = std::nextafter(69.5f, 100.0f), down = std::nextafter(69.5f, 0.0f);
    for (const auto& [bottom, name] : {std::pair{69.5, "on"}, std::pair{down, "across"}}) {
        const auto model = test::concat({test::extrude(test::rect_ring(0, 0, 40, 40), {}, {0, 30}),
                                         test::extrude(test::rect_ring(0, 0, 40, 40), {}, {bottom, up})});
        const CheckedSplit s = checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {69.5, 69.5, 139.5}, {1, 1, 2}),
                                             "none", std::string("sheet_") + name);
        EXPECT_TRUE(s.outcome.sound()) << name << ": " << first_failure(s.outcome);
        ASSERT_EQ(s.pieces.size(), 1u) << name;
        EXPECT_EQ(s.pieces[0].filename(), "0.0.0_1.stl") << name;
        const auto m = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(s.pieces[0])));
        EXPECT_TRUE(geom::edge_report(m).closed_manifold()) << name;
        EXPECT_NEAR(geom::signed_volume(m), 40.0 * 40.0 * 30.0, 1e-3) << name;
    }
}

TEST(LegacyCheck, SectionsUnderAHundredthOfASquareMillimetreAreCapped) {
    // A plate 0.09 mm thin with a tab 0.09 mm wide crossing the plane x = 59.5: the tab's
    // section of 0.0081 mm² was left without its cap on both sides.
    const auto model = test::extrude({{0, 0}, {50, 0}, {50, 20}, {70, 20}, {70, 20.09}, {50, 20.09}, {50, 50}, {0, 50}},
                                     {}, {0, 0.09});
    const CheckedSplit s =
        checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {119.5, 59.5, 59.5}, {2, 1, 1}), "none", "hundredth");
    EXPECT_TRUE(s.outcome.sound()) << first_failure(s.outcome);
    EXPECT_EQ(s.pieces.size(), 2u);
    for (const auto& p : s.pieces) {
        const auto m = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p)));
        const auto rep = geom::edge_report(m);
        EXPECT_TRUE(rep.closed_manifold()) << p.filename() << ": open " << rep.boundary;
    }
}

TEST(LegacyCheck, APlateWhoseTopLiesOnABoxPlaneKeepsItInTheBoxesItCrosses) {
    // Inner boxes hold only the plate's top, on their plane z = 49.5, and its bottom: two
    // fragments, neither a sheet of its own. Alone, and beside a post (a model of two bodies).
    const auto plate = test::extrude(test::rect_ring(0, 0, 196, 105), {}, {21.5, 49.5});
    const auto post = test::extrude(test::rect_ring(220, 75, 238, 93), {}, {0, 49.5});
    for (const auto& [model, name] : {std::pair{plate, "alone"}, std::pair{test::concat({plate, post}), "beside"}}) {
        const CheckedSplit s = checked_split(model, test::grid_boxes({-0.5, -0.5, -0.5}, {249.5, 149.5, 49.5}, {5, 3, 1}),
                                             "none", std::string("plate_") + name);
        EXPECT_TRUE(s.outcome.sound()) << name << ": " << first_failure(s.outcome);
        double total = 0.0;
        for (const auto& p : s.pieces)
            total += geom::signed_volume(geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p))));
        EXPECT_NEAR(total, geom::signed_volume(model), 1e-2) << name;
    }
}

TEST(LegacyCheck, BoxFacesBuriedInTheMaterialAreClosed) {
    // A 100 mm cube on a 3 x 3 x 3 grid: no surface enters the middle box, which lies in the
    // material; it is a piece of its own and its neighbours close their faces toward it. With a
    // shaft through the middle box, the face of box 0.1.1 toward it is buried though the shaft
    // passes a few millimetres beyond it.
    const auto cube = test::extrude(test::rect_ring(0, 0, 100, 100), {}, {0, 100});
    const auto shafted = test::extrude(test::rect_ring(0, 0, 100, 100), {test::rect_ring(38, 46, 44, 54)}, {0, 100});
    for (const auto& [model, name, volume] : {std::tuple{cube, "cube", 1e6}, std::tuple{shafted, "shaft", 1e6 - 4800.0}})
    for (const std::string mode : {"none", "male_female"}) {
        const std::string what = std::string(name) + " " + mode;
        const CheckedSplit s = checked_split(model, test::grid_boxes({-5, -5, -5}, {105, 105, 105}, {3, 3, 3}), mode,
                                             std::string("inside_") + name + "_" + mode);
        EXPECT_TRUE(s.outcome.sound()) << what << ": " << first_failure(s.outcome);
        EXPECT_EQ(s.pieces.size(), 27u) << what;
        bool middle = false;
        double total = 0.0;
        for (const auto& p : s.pieces) {
            EXPECT_EQ(p.parent_path().filename(), "out") << what << " " << p;
            middle = middle || p.stem() == "1.1.1_1";
            const auto m = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p)));
            EXPECT_TRUE(geom::edge_report(m).closed_manifold()) << what << " " << p.filename();
            total += geom::signed_volume(m);
            // The middle box meets only flat caps of its neighbours: it is the bare box, no joint.
            if (p.stem() == "1.1.1_1" && std::string(name) == "cube") {
                EXPECT_NEAR(geom::signed_volume(m), std::pow(110.0 / 3.0, 3), 1.0) << what;
            }
        }
        EXPECT_TRUE(middle) << what;
        EXPECT_NEAR(total, volume, 1.0) << what;
    }
}
