// A whole Split job: preparation, the box pool, progress, cancel, failures and the files written.
#include "surfacic/split_runner.hpp"

#include "core/json_io.hpp"
#include "core/parallel.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "core/utils.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "lap_joint/lap_joints.hpp"
#include "planning/cubes.hpp"
#include "bench_mesh.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/split_job.hpp"
#include "surfacic/split_results.hpp"

#include "box_fixtures.hpp"
#include "glyph_fixtures.hpp"
#include "log_capture.hpp"
#include "mesh_fixtures.hpp"
#include "self_intersections.hpp"
#include "split_pieces.hpp"
#include "split_recorder.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::surfacic;
using json = nlohmann::ordered_json;

namespace {

using Recorder = test::SplitRecorder;

geom::IndexedMesh block(double x0, double y0, double x1, double y1, double z0, double z1) {
    return test::extrude(test::rect_ring(x0, y0, x1, y1), {}, {z0, z1});
}

// A closed model on disk: a ring-shaped prism 60 x 60 x 30 with a square hole, sides subdivided.
fs::path write_model(const fs::path& dir, const geom::IndexedMesh& mesh, const std::string& name = "model.stl") {
    const auto path = dir / name;
    io::write_stl(path, mesh);
    return path;
}

geom::IndexedMesh ring_model() {
    return test::extrude(test::circle_ring(30, 30, 30, 40), {test::rect_ring(20, 20, 40, 40)}, {0, 10, 20, 30});
}

// Grid boxes as the Split makes them, each allowing four tenons per face.
std::vector<planning::CubeSpec> grid_boxes(const planning::Vec3& lo, const planning::Vec3& hi,
                                           const std::array<int, 3>& n) {
    auto out = test::grid_boxes(lo, hi, n);
    for (auto& box : out) box.max_tenons_per_face = 4;
    return out;
}

std::optional<fs::path> tenon_template_path() {
    const auto path = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    if (fs::exists(path)) return path;
    return std::nullopt;
}

SplitJob job_for(const fs::path& model, const fs::path& out, std::vector<planning::CubeSpec> boxes, int threads = 1) {
    SplitJob job;
    job.model_path = model;
    job.output_dir = out;
    job.cube_queue = std::move(boxes);
    job.max_parallel = threads;
    return job;
}

// A job in the joint mode named (male_female when engraving), with the tenon template and, for
// lap joints, their builder.
SplitJob job_in_mode(const fs::path& model, const fs::path& out, std::vector<planning::CubeSpec> boxes, int threads,
                     const std::string& mode) {
    auto job = job_for(model, out, std::move(boxes), threads);
    job.joint_mode = *core::joint_mode_from_name(mode == "engrave" ? "male_female" : mode);
    if (const auto tenon = tenon_template_path()) job.tenon_template = *tenon;
    if (job.joint_mode == core::JointMode::LapJoint) job.lap_joints = lap_joint::lap_joints_factory({});
    return job;
}


// Relative path -> bytes of every file under dir.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        out[fs::relative(e.path(), dir).generic_string()] = s.str();
    }
    return out;
}

void expect_closed_pieces(const fs::path& dir, const std::string& what) {
    for (const auto& p : test::pieces_in(dir)) {
        const auto m = geom::merge_identical_points(geom::from_polydata(morcela::io::read_piece_polydata(p)));
        const auto rep = geom::edge_report(m);
        EXPECT_TRUE(rep.closed_manifold()) << what << " " << p.filename() << ": boundary " << rep.boundary
                                           << ", non-manifold " << rep.non_manifold << ", misoriented "
                                           << rep.misoriented << ", degenerate " << rep.degenerate_faces;
    }
}

// The pieces a run wrote, with their volumes.
struct WrittenPieces {
    std::vector<fs::path> files;
    std::vector<double> volumes;
    double volume = 0.0;  // in all

    void expect_positive() const {
        for (std::size_t i = 0; i < files.size(); ++i) EXPECT_GT(volumes[i], 0.0) << files[i].filename();
    }
};

// The job run with only errors logged; every piece checked closed and not crossing itself (the
// models given do not); the pieces read back.
WrittenPieces run_to_closed_pieces(const SplitJob& job, const std::string& what) {
    Recorder rec;
    test::LogCapture capture(core::LogLevel::Error);
    run_surfacic_split(job, rec);
    WrittenPieces out;
    out.files = test::pieces_in(job.output_dir);
    expect_closed_pieces(job.output_dir, what);
    for (const auto& p : out.files) {
        const auto mesh = geom::from_polydata(morcela::io::read_piece_polydata(p));
        EXPECT_EQ(test::self_intersections(mesh), 0u) << what << " " << p.filename() << " crosses itself";
        out.volumes.push_back(geom::signed_volume(mesh));
        out.volume += out.volumes.back();
    }
    return out;
}

}  // namespace

TEST(SplitRunner, GridSplitWritesClosedNamedPiecesAndReportsProgress) {
    const auto dir = test::scratch_dir("split_runner_grid");
    const auto model = write_model(dir, ring_model());
    const auto out = recreate_split_results_dir(dir, model);
    EXPECT_EQ(out, dir / "splits_model");
    auto boxes = grid_boxes({-1, -1, -1}, {61, 61, 31}, {2, 2, 1});
    Recorder rec;
    test::LogCapture capture(test::LogCapture::current_level);
    const SplitOutcome outcome = run_surfacic_split(job_for(model, out, boxes, 12), rec, nullptr);

    EXPECT_EQ(rec.finished_count, 1);
    EXPECT_TRUE(outcome.complete());
    EXPECT_EQ(outcome.boxes, 4);
    EXPECT_EQ(outcome.finished, 4);
    EXPECT_EQ(outcome.pieces, 4);
    const auto labels = rec.labels();
    ASSERT_GE(labels.size(), 5u);
    EXPECT_EQ(labels[0], "Loading mesh…");
    EXPECT_EQ(labels[1].rfind("Mesh loaded (", 0), 0u);
    EXPECT_NE(labels[1].find(" tri) — 4 thread(s)"), std::string::npos) << labels[1];
    EXPECT_EQ(labels[2], "Checking mesh connectivity…");
    EXPECT_EQ(labels[3], "Building enclosed-point checker…");
    std::set<std::string> done;
    for (const auto& l : rec.overall)
        if (l.step > 0) done.insert(l.label);
    EXPECT_EQ(done.size(), 4u);
    EXPECT_TRUE(done.count("0.0.0 done 1/4") + done.count("0.1.0 done 1/4") + done.count("1.0.0 done 1/4") +
                    done.count("1.1.0 done 1/4") ==
                1u);

    const auto pieces = test::pieces_in(out);
    std::vector<std::string> names;
    for (const auto& p : pieces) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"0.0.0_1.stl", "0.1.0_1.stl", "1.0.0_1.stl", "1.1.0_1.stl"}));
    EXPECT_EQ(rec.written_sorted(), pieces);  // each told once written
    expect_closed_pieces(out, "ring");
    double volume = 0;
    for (const auto& p : pieces) volume += geom::signed_volume(geom::from_polydata(morcela::io::read_piece_polydata(p)));
    EXPECT_NEAR(volume, geom::signed_volume(ring_model()), 1e-6 * volume);
    EXPECT_FALSE(fs::exists(out / "_tenon_manifests"));
    EXPECT_TRUE(rec.tenon_counts.empty());
    EXPECT_LE(rec.bar_indexes().size(), 4u);
}

TEST(SplitRunner, ResultsFolderIsRecreated) {
    const auto dir = test::scratch_dir("split_runner_recreate");
    const auto model = dir / "part.ply";
    fs::create_directories(dir / "splits_part" / "to-check");
    std::ofstream(dir / "splits_part" / "to-check" / "old_1.stl") << "x";
    std::ofstream(dir / "splits_part" / "0.0.0_1.stl") << "x";
    const auto out = recreate_split_results_dir(dir, model);
    EXPECT_EQ(out, core::results_dir_for(dir, model, "split"));
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(fs::is_empty(out));
    std::ofstream(dir / "blocker") << "x";
    EXPECT_THROW(recreate_split_results_dir(dir / "blocker", model), fs::filesystem_error);
}

TEST(SplitRunner, PoolsOfOneTwoAndEightThreadsWriteTheSameFiles) {
    const auto dir = test::scratch_dir("split_runner_pools");
    const auto model = write_model(dir, test::concat({ring_model(), block(70, 0, 80, 10, 0, 10)}));
    const auto boxes = grid_boxes({-1, -1, -1}, {81, 61, 31}, {3, 2, 2});
    std::map<std::string, std::string> reference;
    for (int threads : {1, 2, 8}) {
        const auto out = dir / ("out" + std::to_string(threads));
        fs::create_directories(out);
        Recorder rec;
        run_surfacic_split(job_for(model, out, boxes, threads), rec);
        EXPECT_EQ(rec.finished_count, 1);
        const auto files = tree_of(out);
        EXPECT_FALSE(files.empty());
        if (threads == 1) {
            reference = files;
            EXPECT_EQ(rec.bar_indexes(), std::set<int>{0});
            expect_closed_pieces(out, "pools");
        } else {
            std::vector<std::string> a, b;
            for (const auto& [k, v] : reference) a.push_back(k);
            for (const auto& [k, v] : files) b.push_back(k);
            EXPECT_EQ(a, b) << threads << " threads";
            EXPECT_TRUE(files == reference) << threads << " threads: contents differ";
            for (int bar : rec.bar_indexes()) EXPECT_LT(bar, threads);
        }
    }
}

TEST(SplitRunner, ColouredModelGivesColouredClosedPieces) {
    const auto dir = test::scratch_dir("split_runner_coloured");
    auto mesh = block(0, 0, 40, 20, 0, 10);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        mesh.face_rgb.push_back(f % 2 ? geom::Rgb{200, 40, 40} : geom::Rgb{40, 200, 40});
    const auto model = dir / "model.ply";
    io::write_ply(model, mesh);
    const auto out = dir / "out";
    fs::create_directories(out);
    Recorder rec;
    run_surfacic_split(job_for(model, out, grid_boxes({-1, -1, -1}, {41, 21, 11}, {2, 1, 1}), 2), rec);
    const auto pieces = test::pieces_in(out);
    ASSERT_EQ(pieces.size(), 2u);
    for (const auto& p : pieces) {
        EXPECT_EQ(p.extension(), ".ply") << p;
        const auto piece = geom::from_polydata(morcela::io::read_piece_polydata(p));
        ASSERT_TRUE(piece.has_rgb()) << p;
        for (const auto& c : piece.face_rgb)
            EXPECT_TRUE(c == (geom::Rgb{200, 40, 40}) || c == (geom::Rgb{40, 200, 40})) << p;  // caps too
    }
    expect_closed_pieces(out, "coloured");
}

TEST(SplitRunner, PiecesKeepTheModelsPaintTransform) {
    // A painted body scaled after its import: its sidecar maps the paint table by 2x; the
    // pieces lie in the body's coordinates, so their sidecars carry the same transform.
    const auto dir = test::scratch_dir("split_runner_paint_xform");
    auto mesh = block(0, 0, 40, 20, 0, 10);
    mesh.face_rgb.assign(static_cast<std::size_t>(mesh.F.rows()), geom::Rgb{200, 40, 40});
    const auto model = dir / "model.ply";
    io::write_ply(model, mesh);
    Eigen::Matrix4d xform = Eigen::Matrix4d::Identity();
    xform.topLeftCorner<3, 3>() *= 2.0;
    xform(0, 3) = 5.0;
    std::vector<std::int32_t> src(static_cast<std::size_t>(mesh.F.rows()));
    for (std::size_t f = 0; f < src.size(); ++f) src[f] = static_cast<std::int32_t>(f);
    io::write_sidecar(model, src, std::nullopt, xform);
    const auto out = dir / "out";
    fs::create_directories(out);
    Recorder rec;
    run_surfacic_split(job_for(model, out, grid_boxes({-1, -1, -1}, {41, 21, 11}, {2, 1, 1}), 2), rec);
    const auto pieces = test::pieces_in(out);
    ASSERT_EQ(pieces.size(), 2u);
    for (const auto& p : pieces) {
        const auto piece_xform = io::load_sidecar_xform(p);
        ASSERT_TRUE(piece_xform.has_value()) << p.filename();
        EXPECT_TRUE(piece_xform->isApprox(xform)) << p.filename();
        EXPECT_TRUE(io::load_sidecar(p).has_value()) << p.filename();
    }
}

TEST(SplitRunner, BoxesBuriedInTheMaterialBecomeWholeBoxPieces) {
    // A 200 mm cube in 4 x 4 x 4 boxes: the 8 inner boxes meet no surface but are all material.
    const auto dir = test::scratch_dir("split_runner_buried");
    const auto model = write_model(dir, block(0, 0, 200, 200, 0, 200));
    for (const char* mode : {"none", "male_female", "female_female", "lap_joint"}) {
        SCOPED_TRACE(mode);
        const auto out = dir / mode;
        fs::create_directories(out);
        const auto job = job_in_mode(model, out, grid_boxes({-1, -1, -1}, {201, 201, 201}, {4, 4, 4}), 4, mode);
        const auto pieces = run_to_closed_pieces(job, mode);
        EXPECT_EQ(pieces.files.size(), 64u);
        EXPECT_TRUE(fs::exists(out / "1.1.1_1.stl"));
        if (job.joint_mode == core::JointMode::None) {
            EXPECT_NEAR(pieces.volume, 200.0 * 200.0 * 200.0, 1e-6 * 8e6);
            EXPECT_NEAR(geom::signed_volume(geom::from_polydata(morcela::io::read_piece_polydata(out / "1.1.1_1.stl"))), 50.5 * 50.5 * 50.5, 1e-3);
        } else if (job.joint_mode != core::JointMode::LapJoint) {
            // The buried box has its tenons or sockets like its neighbours. (Lap joints follow
            // the section's outline, which no buried box reaches.)
            EXPECT_GT(geom::from_polydata(morcela::io::read_piece_polydata(out / "1.1.1_1.stl")).F.rows(), 12);
        }
    }
}

TEST(SplitRunner, BoxesOnTheModelsFacesOrInsideItAreNeverLost) {
    // Cut planes through the model's own faces: rays from a box's centre run through the
    // diagonals of its two-triangle sides, yet every box of material gives its piece, and in
    // every joint mode the pieces add up to the model less the joints' play.
    const auto dir = test::scratch_dir("split_runner_on_faces");
    const struct {
        const char* what;
        geom::IndexedMesh model;
        planning::Vec3 lo, hi;
        std::array<int, 3> n;
        std::size_t pieces;
    } cases[] = {
        {"a cube whose six sides lie on cut planes", block(0, 0, 50, 50, 0, 50), {-50, -50, -50}, {100, 100, 100}, {3, 3, 3}, 1},
        {"a cube cut on its sides and through its middle", block(0, 0, 200, 200, 0, 200), {0, 0, 0}, {200, 200, 200}, {4, 4, 4}, 64},
        {"3 mm boxes, the middle one buried", block(0, 0, 9, 9, 0, 9), {0, 0, 0}, {9, 9, 9}, {3, 3, 3}, 27},
    };
    for (const auto& c : cases) {
        const auto model = write_model(dir, c.model);
        const double expected = geom::signed_volume(c.model);
        for (const char* mode : {"none", "male_female", "female_female", "lap_joint"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + mode);
            const auto out = recreate_split_results_dir(dir, model);
            const auto job = job_in_mode(model, out, grid_boxes(c.lo, c.hi, c.n), 4, mode);
            const auto pieces = run_to_closed_pieces(job, c.what);
            EXPECT_EQ(pieces.files.size(), c.pieces);
            pieces.expect_positive();
            EXPECT_NEAR(pieces.volume, expected, (job.joint_mode == core::JointMode::None ? 1e-6 : 0.02) * expected);
        }
    }
}

TEST(SplitRunner, ACavityStaysInItsBody) {
    // A 40 mm cube hollowed by a 20 mm cavity (an inward-facing inner shell), split through the
    // cavity and beside it: the cavity stays in its pieces, capped as rings, none inside out.
    const auto dir = test::scratch_dir("split_runner_cavity");
    auto cavity = block(10, 10, 30, 30, 10, 30);
    cavity.F.col(1).swap(cavity.F.col(2));  // facing inwards
    const auto model = write_model(dir, test::concat({block(0, 0, 40, 40, 0, 40), cavity}));
    for (const char* mode : {"none", "male_female"}) {
        SCOPED_TRACE(mode);
        const auto out = dir / mode;
        fs::create_directories(out);
        const auto job = job_in_mode(model, out, grid_boxes({-1, -1, -1}, {41, 41, 41}, {3, 1, 1}), 2, mode);
        const auto pieces = run_to_closed_pieces(job, mode);
        EXPECT_EQ(pieces.files.size(), 3u);
        pieces.expect_positive();
        if (job.joint_mode == core::JointMode::None) {
            EXPECT_NEAR(pieces.volume, 40.0 * 40 * 40 - 20.0 * 20 * 20, 1e-6 * 64000);
        }
    }
}

TEST(SplitRunner, ABodyNearAPlaneAddsNoSheetToItsNeighbour) {
    // Two bodies whose facing sides lie 0.1 to 0.5 mm either side of a cut plane, and two
    // bodies touching along a face on it: each piece is its own body, closed, nothing added.
    const auto dir = test::scratch_dir("split_runner_near_plane");
    const struct {
        double below, above;  // the lower body's top, the upper body's bottom (the plane: z = 20)
    } cases[] = {{19.9, 20.1}, {19.95, 20.3}, {19.5, 20.2}, {20.0, 20.0}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.below) + " / " + std::to_string(c.above);
        SCOPED_TRACE(what);
        const auto model = write_model(dir, test::concat({block(0, 0, 30, 30, 5, c.below), block(5, 5, 25, 25, c.above, 35)}));
        const auto out = recreate_split_results_dir(dir, model);
        const auto pieces = run_to_closed_pieces(job_for(model, out, grid_boxes({-1, -1, -1}, {31, 31, 41}, {1, 1, 2}), 2), what);
        EXPECT_EQ(pieces.files.size(), 2u);
        EXPECT_NEAR(pieces.volume, 30.0 * 30 * (c.below - 5) + 20.0 * 20 * (35 - c.above), 1e-3);
    }
}

TEST(SplitRunner, NoSocketBreaksThroughAThinPiece) {
    // A block cut 0.05 to 0.3 mm from its end: the thin piece has no room for a socket or a
    // groove, so neither it nor its neighbour gets a joint there; the pieces close and add up.
    const auto dir = test::scratch_dir("split_runner_thin_piece");
    if (!tenon_template_path()) GTEST_SKIP() << "no tenon template";
    for (const double thin : {0.05, 0.3}) {
        const auto model = write_model(dir, block(0, 0, 40.0 + thin, 40, 0, 40));
        for (const char* mode : {"male_female", "female_female", "lap_joint"}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(thin));
            const auto out = recreate_split_results_dir(dir, model);
            // The cut at x = 40: the box above x holds the thin end.
            const auto pieces =
                run_to_closed_pieces(job_in_mode(model, out, grid_boxes({-1, -1, -1}, {81, 41, 41}, {2, 1, 1}), 2, mode), mode);
            ASSERT_EQ(pieces.files.size(), 2u);
            pieces.expect_positive();
            EXPECT_NEAR(pieces.volume, (40.0 + thin) * 40 * 40, 1e-6 * 64000);
        }
    }
}

TEST(SplitRunner, NoLapGrooveRunsIntoACavity) {
    // A block with a flat cavity 1 to 1.5 mm above the cut, under where the lip's band runs: the
    // sections at the plane and at the groove's depth are both whole, yet a groove there would
    // open into the cavity.
    const auto dir = test::scratch_dir("split_runner_lap_cavity");
    auto slot = block(0.5, 0.5, 6, 29.5, 21, 21.5);
    slot.F.col(1).swap(slot.F.col(2));  // facing inwards
    const auto model = write_model(dir, test::concat({block(0, 0, 40, 30, 0, 40), slot}));
    const auto out = recreate_split_results_dir(dir, model);
    // The plane at z = 20.
    const auto pieces =
        run_to_closed_pieces(job_in_mode(model, out, grid_boxes({-1, -1, 0}, {41, 31, 40}, {1, 1, 2}), 2, "lap_joint"),
                             "cavity above the cut");
    ASSERT_EQ(pieces.files.size(), 2u);
    pieces.expect_positive();
    // Lips and grooves differ by their play only.
    const double volume = 40.0 * 30 * 40 - 5.5 * 29 * 0.5;
    EXPECT_NEAR(pieces.volume, volume, 0.01 * volume);
}

TEST(SplitRunner, LapJointsOnThinSlabsGiveSoundPiecesOrFlatCaps) {
    // Slabs 0.3 mm thick, cut across, along, and near their faces: wherever a lip or a groove
    // cannot be made sound the face stays flat; every piece is closed, outward and free of
    // crossings, and the volumes add up less the joints' play.
    const auto dir = test::scratch_dir("split_runner_lap_slabs");
    const struct {
        const char* what;
        geom::IndexedMesh model;
        planning::Vec3 lo, hi;
        std::array<int, 3> n;
    } cases[] = {
        {"stack of slabs cut across", test::concat({block(0, 0, 40, 40, 0, 0.3), block(0, 0, 40, 40, 1, 1.3),
                                                    block(0, 0, 40, 40, 2, 2.3)}),
         {-1, -1, -1}, {41, 41, 3}, {2, 2, 1}},
        {"slab cut through its thickness", block(0, 0, 40, 40, 9.85, 10.15), {-1, -1, 0}, {41, 41, 20}, {2, 2, 2}},
        {"slab cut 0.1 mm from its face", block(0, 0, 40, 40, 9.9, 10.2), {-1, -1, 0}, {41, 41, 20}, {2, 2, 2}},
        {"slab on a thick block", test::concat({block(0, 0, 40, 40, 0, 9.7), block(0, 0, 40, 40, 10, 10.3)}),
         {-1, -1, -10}, {41, 41, 30}, {2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto model = write_model(dir, c.model);
        const auto out = recreate_split_results_dir(dir, model);
        const auto pieces = run_to_closed_pieces(job_in_mode(model, out, grid_boxes(c.lo, c.hi, c.n), 2, "lap_joint"), c.what);
        ASSERT_FALSE(pieces.files.empty());
        pieces.expect_positive();
        const double expected = geom::signed_volume(geom::from_polydata(morcela::io::read_piece_polydata(model)));
        EXPECT_NEAR(pieces.volume, expected, 0.02 * expected);
    }
}

TEST(SplitRunner, LapPiecesFarFromTheOriginStaySound) {
    // A knotted tube 1e5 mm from the origin, where a float step is 8 microns: the lap curves,
    // the caps' refined triangles and the points the clip counts on a plane must all hold once
    // stored as floats. The pieces match those of the same model at the origin, where the tube
    // passes near an edge of a box between two of its lower faces: their grooves must not meet.
    const auto dir = test::scratch_dir("split_runner_far_lap");
    const geom::IndexedMesh knot = bench::make_knot_mesh(4000);
    double volume[2] = {0.0, 0.0};
    std::size_t count[2] = {0, 0};
    for (const double shift : {0.0, 1e5}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        geom::IndexedMesh model = knot;
        model.V.col(0).array() += shift;
        const auto path = write_model(dir, model);
        const auto out = recreate_split_results_dir(dir, path);
        const auto job = job_in_mode(path, out, grid_boxes({shift - 90, -100, -45}, {shift + 120, 110, 95}, {3, 3, 2}),
                                     2, "lap_joint");
        const auto pieces = run_to_closed_pieces(job, "far lap");
        ASSERT_GT(pieces.files.size(), 10u);
        pieces.expect_positive();
        const int i = shift > 0.0 ? 1 : 0;
        volume[i] = pieces.volume;
        count[i] = pieces.files.size();
    }
    EXPECT_EQ(count[1], count[0]);
    EXPECT_NEAR(volume[1], volume[0], 2e-3 * volume[0]);
}

TEST(SplitRunner, TiltedBlockFarFromTheOriginInSmallBoxesGivesClosedPieces) {
    // A block turned about all three axes, 1e5 mm from the origin where a float step is 8 microns
    // and a plane's band 6 steps, cut into boxes of 2.5 and 3 mm: many of its cut points fall
    // within the band of a second plane of their box, near its edges. Stored off that plane, they
    // reached out of the box or missed the caps, and pieces stayed open.
    const auto dir = test::scratch_dir("split_runner_far_tilted");
    const struct {
        double ax, ay, az, box;
    } cases[] = {{0.71, 1.0, 3.07, 2.5}, {2.04, 1.75, 2.73, 3.0}, {0.13, 2.38, 1.61, 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("turned " + std::to_string(c.ax) + " " + std::to_string(c.ay) + " " + std::to_string(c.az) +
                     ", boxes " + std::to_string(c.box));
        geom::IndexedMesh model = block(0, 0, 6, 5, 0, 4);
        const Eigen::Matrix3d turn = (Eigen::AngleAxisd(c.az, Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(c.ay, Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(c.ax, Eigen::Vector3d::UnitX()))
                                         .toRotationMatrix();
        for (Eigen::Index v = 0; v < model.V.rows(); ++v)
            model.V.row(v) = (turn * model.V.row(v).transpose()).transpose().array() + 1e5;
        const auto path = write_model(dir, model);
        const auto out = recreate_split_results_dir(dir, path);
        const int n = static_cast<int>(std::ceil(18.6 / c.box));
        const double lo = 1e5 - 9.3, hi = lo + n * c.box;
        const auto job = job_in_mode(path, out, grid_boxes({lo, lo, lo}, {hi, hi, hi}, {n, n, n}), 2, "none");
        const auto pieces = run_to_closed_pieces(job, "far tilted block");
        ASSERT_GT(pieces.files.size(), 10u);
        pieces.expect_positive();
        const double expected = geom::signed_volume(geom::from_polydata(morcela::io::read_piece_polydata(path)));
        EXPECT_NEAR(pieces.volume, expected, 0.01 * expected);
    }
}

TEST(SplitRunner, ShapesNearThePlanesGiveClosedPiecesInEveryMode) {
    // Faces a hair off a plane, a zero-area triangle across one, and a tiny body where three
    // planes meet, through the whole Split in every joint mode.
    geom::IndexedMesh sliver;  // a cube with a point in the middle of its top front edge
    sliver.V.resize(9, 3);
    sliver.V << 0, 0, 0, 30, 0, 0, 30, 30, 0, 0, 30, 0, 0, 0, 30, 30, 0, 30, 30, 30, 30, 0, 30, 30, 15, 0, 30;
    sliver.F.resize(14, 3);
    sliver.F << 0, 2, 1, 0, 3, 2, 4, 8, 6, 8, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2,
        6, 1, 6, 5, 4, 5, 8;
    const struct {
        const char* what;
        geom::IndexedMesh model;
        double volume;
    } cases[] = {
        {"top a hair above the plane", block(0, 0, 30, 30, 0, 15.0 + 1e-6), 30.0 * 30 * (15.0 + 1e-6)},
        {"top a hair below the plane", block(0, 0, 30, 30, 0, 15.0 - 1e-6), 30.0 * 30 * (15.0 - 1e-6)},
        {"zero-area triangle across the plane", sliver, 27000.0},
        {"tiny cube where planes meet", block(14.995, 14.995, 15.005, 15.005, 14.995, 15.005), 1e-6},
    };
    const auto dir = test::scratch_dir("split_runner_near_planes");
    for (const auto& c : cases) {
        const auto model = write_model(dir, c.model);
        for (const char* mode : {"none", "male_female", "female_female", "lap_joint"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + mode);
            const auto out = recreate_split_results_dir(dir, model);
            // Planes at 15.
            const auto job = job_in_mode(model, out, grid_boxes({-5, -5, -5}, {35, 35, 35}, {2, 2, 2}), 2, mode);
            const auto pieces = run_to_closed_pieces(job, c.what);
            ASSERT_FALSE(pieces.files.empty());
            pieces.expect_positive();
            if (job.joint_mode == core::JointMode::None) {
                // Against the model as read (float points), within 1e-6 of its volume.
                const double expected = geom::signed_volume(geom::from_polydata(morcela::io::read_piece_polydata(model)));
                EXPECT_NEAR(expected, c.volume, 1e-4 * c.volume);
                EXPECT_NEAR(pieces.volume, expected, 1e-6 * expected);
            }
        }
    }
}

TEST(SplitRunner, FacesAHairFromAPlaneGiveClosedPiecesInEveryMode) {
    // A body whose top, or a step of it, lies 1e-4 to 1e-6 mm from the plane z = 15: no cap
    // may cover the whole box face, no piece may open or turn inside out.
    const auto dir = test::scratch_dir("split_runner_hair");
    for (const double offset : {1e-4, -1e-4, 3e-5, -3e-5, 1e-5, -1e-5, 3e-6, -3e-6}) {
        const double z = 15.0 + offset;
        const struct {
            std::string what;
            geom::IndexedMesh model;
        } cases[] = {
            {"top", block(2, 3, 28, 27, 0, z)},
            {"step", [&] {
                 // An L in x-z, extruded along y: its lower step at z.
                 auto m = test::extrude({{2, 0}, {28, 0}, {28, z}, {14, z}, {14, 25}, {2, 25}}, {}, {3, 27});
                 m.V.col(1).swap(m.V.col(2));
                 m.F.col(1).swap(m.F.col(2));
                 return m;
             }()},
            {"tilted", [&] {
                 auto m = block(2, 3, 28, 27, 0, z);
                 for (Eigen::Index v = 0; v < m.V.rows(); ++v)
                     if (m.V(v, 2) > 10 && m.V(v, 0) > 20) m.V(v, 2) += 2 * offset;
                 return m;
             }()},
        };
        for (const auto& c : cases) {
            const auto model = write_model(dir, c.model);
            const double expected = geom::signed_volume(geom::from_polydata(morcela::io::read_piece_polydata(model)));
            for (const char* mode : {"none", "male_female", "lap_joint"}) {
                SCOPED_TRACE(c.what + " " + std::to_string(offset) + " " + mode);
                const auto out = recreate_split_results_dir(dir, model);
                const auto job = job_in_mode(model, out, grid_boxes({-5, -5, -5}, {35, 35, 35}, {2, 2, 2}), 2, mode);
                const auto pieces = run_to_closed_pieces(job, c.what);
                ASSERT_FALSE(pieces.files.empty());
                pieces.expect_positive();
                if (job.joint_mode == core::JointMode::None) {
                    EXPECT_NEAR(pieces.volume, expected, 1e-5 * expected);
                }
            }
        }
    }
}

TEST(SplitRunner, SheetsMicronsApartStayApartInEveryMode) {
    // Two closed slabs 300 mm wide and 0.002 mm apart, cut across both: no point of one may join
    // a point of the other.
    const auto dir = test::scratch_dir("split_runner_sheets");
    const auto model = write_model(dir, test::concat({block(0, 0, 300, 300, 0, 4), block(0, 0, 300, 300, 4.002, 8)}));
    const auto glyphs = test::block_digit_glyphs();
    for (const char* mode : {"none", "male_female", "female_female", "lap_joint", "engrave"}) {
        const auto out = dir / mode;
        fs::create_directories(out);
        auto job = job_in_mode(model, out, grid_boxes({-1, -1, -1}, {301, 301, 9}, {2, 1, 1}), 2, mode);
        if (std::string(mode) == "engrave") job.engrave = {true, &glyphs, 3.0};
        Recorder rec;
        test::LogCapture capture(core::LogLevel::Error);
        run_surfacic_split(job, rec);
        EXPECT_EQ(test::pieces_in(out).size(), 4u) << mode;
        expect_closed_pieces(out, mode);
    }
}

TEST(SplitRunner, MeshLoadErrorEndsTheRun) {
    const auto dir = test::scratch_dir("split_runner_load_error");
    Recorder rec;
    test::LogCapture capture(test::LogCapture::current_level);
    const SplitOutcome outcome =
        run_surfacic_split(job_for(dir / "absent.stl", dir, grid_boxes({0, 0, 0}, {1, 1, 1}, {1, 1, 1}), 4), rec);
    EXPECT_EQ(rec.finished_count, 1);
    ASSERT_TRUE(outcome.fatal);
    EXPECT_EQ(outcome.fatal->rfind("the model could not be loaded: ", 0), 0u) << *outcome.fatal;
    EXPECT_FALSE(outcome.complete());
    EXPECT_EQ(outcome.finished, 0);
    ASSERT_EQ(rec.overall.size(), 2u);
    EXPECT_EQ(rec.overall[1].step, -1);
    EXPECT_EQ(rec.overall[1].label.rfind("Mesh load error: ", 0), 0u);
    EXPECT_GT(rec.overall[1].label.size(), std::string("Mesh load error: ").size());
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(SplitRunner, CancelBeforeStartWritesNothing) {
    const auto dir = test::scratch_dir("split_runner_cancel_start");
    const auto model = write_model(dir, ring_model());
    for (int threads : {1, 3}) {
        const auto out = dir / ("out" + std::to_string(threads));
        fs::create_directories(out);
        Recorder rec;
        rec.interrupt = true;
        run_surfacic_split(job_for(model, out, grid_boxes({-1, -1, -1}, {61, 61, 31}, {3, 1, 1}), threads), rec);
        EXPECT_EQ(rec.finished_count, 1);
        EXPECT_TRUE(rec.bars.empty());
        EXPECT_TRUE(test::pieces_in(out).empty());
    }
}

TEST(SplitRunner, CancelMidRunLetsRunningBoxesFinish) {
    const auto dir = test::scratch_dir("split_runner_cancel_mid");
    const auto model = write_model(dir, ring_model());
    const auto boxes = grid_boxes({-1, -1, -1}, {61, 61, 31}, {3, 3, 1});
    for (int threads : {1, 2}) {
        const auto out = dir / ("out" + std::to_string(threads));
        fs::create_directories(out);
        Recorder rec;
        rec.on_overall = [&](int step, const std::string&) {
            if (step >= 2) rec.interrupt = true;
        };
        const SplitOutcome outcome = run_surfacic_split(job_for(model, out, boxes, threads), rec);
        EXPECT_EQ(rec.finished_count, 1);
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_FALSE(outcome.complete());
        EXPECT_EQ(outcome.pieces, static_cast<int>(test::pieces_in(out).size()));
        EXPECT_LT(outcome.finished, outcome.boxes);
        const auto written = test::pieces_in(out).size();
        EXPECT_GE(written, 2u) << threads;
        EXPECT_LE(written, 2u + static_cast<unsigned>(threads)) << threads;  // boxes in flight finished
        EXPECT_LT(written, boxes.size());
        for (const auto& p : test::pieces_in(out)) EXPECT_GT(fs::file_size(p), 84u);
    }
}

TEST(SplitRunner, FailingBoxDoesNotStopTheOthers) {
    const auto dir = test::scratch_dir("split_runner_failing_box");
    const auto model = write_model(dir, ring_model());
    const auto boxes = grid_boxes({-1, -1, -1}, {61, 61, 31}, {2, 2, 1});
    for (int threads : {1, 3}) {
        const auto out = dir / ("out" + std::to_string(threads));
        fs::create_directories(out);
        Recorder rec;
        rec.on_bar = [](int, const std::string& label) {
            if (label == "0.1.0 starting") throw std::runtime_error("injected");
        };
        test::LogCapture capture(test::LogCapture::current_level);
        const SplitOutcome outcome = run_surfacic_split(job_for(model, out, boxes, threads), rec);
        EXPECT_EQ(rec.finished_count, 1);
        EXPECT_EQ(test::pieces_in(out).size(), 3u);
        EXPECT_FALSE(outcome.complete());
        EXPECT_EQ(outcome.failures, std::vector<std::string>{"0.1.0: injected"});
        EXPECT_EQ(outcome.finished, 4);
        EXPECT_EQ(outcome.pieces, 3);
        bool error_line = false;
        int last_step = 0;
        for (const auto& l : rec.overall) {
            if (l.label.rfind("0.1.0 error: injected", 0) == 0) error_line = true;
            last_step = std::max(last_step, l.step);
        }
        EXPECT_TRUE(error_line);
        EXPECT_EQ(last_step, 4);  // the failed box counts as finished
        EXPECT_TRUE(capture.any_containing("0.1.0"));
    }
}

// A piece that does not reach the disk (here a folder holds its name, as a full disk would
// refuse it) makes the set incomplete, named in the outcome; the other pieces are written.
TEST(SplitRunner, PiecesThatAreNotWrittenMakeTheSetIncomplete) {
    const auto dir = test::scratch_dir("split_runner_unwritten");
    const auto model = write_model(dir, ring_model());
    const auto out = dir / "out";
    fs::create_directories(out / "1.0.0_1.stl");
    Recorder rec;
    test::LogCapture capture(core::LogLevel::Error);
    const SplitOutcome outcome = run_surfacic_split(job_for(model, out, grid_boxes({-1, -1, -1}, {61, 61, 31}, {2, 2, 1}), 2), rec);
    EXPECT_FALSE(outcome.complete());
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.finished, 4);
    EXPECT_EQ(outcome.pieces, 3);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].rfind("1.0.0_1: export: ", 0), 0u) << outcome.failures[0];
    EXPECT_EQ(rec.written_sorted(), test::pieces_in(out));  // only the pieces that reached the disk
}

// This test program started again with SPLIT_CHILD_VARIABLE naming a folder: it splits the
// folder's model.stl into its staging folder, then waits to be killed.
constexpr const char* SPLIT_CHILD_VARIABLE = "MORCELA_TEST_SPLIT_CHILD";
[[maybe_unused]] const bool split_child = [] {
    const char* dir = std::getenv(SPLIT_CHILD_VARIABLE);
    if (!dir) return false;
    const fs::path model = fs::path(dir) / "model.stl";
    Recorder rec;
    run_surfacic_split(job_for(model, staging_dir_for(core::results_dir_for(dir, model, "split")),
                               grid_boxes({-1, -1, -1}, {61, 61, 31}, {3, 3, 1}), 1),
                       rec);
    for (;;) ::pause();  // the run would be settled here
}();

// A new set is written beside the results and takes their place only once whole: a run
// killed half-way leaves the previous results as they were, and the next run clears what it
// left.
TEST(SplitRunner, PreviousResultsStayUntilANewSetIsWhole) {
    const auto dir = test::scratch_dir("split_runner_staging");
    const auto model = write_model(dir, ring_model());
    const auto results = core::results_dir_for(dir, model, "split");
    const auto boxes = grid_boxes({-1, -1, -1}, {61, 61, 31}, {3, 3, 1});
    {
        const auto staging = make_split_staging(results);
        EXPECT_EQ(staging, dir / ".splits_model.partial");
        Recorder rec;
        ASSERT_TRUE(run_surfacic_split(job_for(model, staging, boxes, 2), rec).complete());
        EXPECT_TRUE(commit_split_results(staging, results));
    }
    const auto previous = tree_of(results);
    ASSERT_FALSE(previous.empty());
    EXPECT_FALSE(fs::exists(dir / ".splits_model.partial"));
    EXPECT_EQ(core::list_results_dirs(dir), std::vector<fs::path>{results});

    // This program, started again as a child, runs the next Split and is killed once it has
    // written a piece.
    const auto staging = make_split_staging(results);
    const std::string variable = std::string(SPLIT_CHILD_VARIABLE) + "=" + dir.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char* argv[] = {program, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, env.data()), 0);
    for (int i = 0; i < 6000 && test::pieces_in(staging).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(test::pieces_in(staging).empty());
    EXPECT_TRUE(tree_of(results) == previous);  // byte for byte
    EXPECT_EQ(core::list_results_dirs(dir), std::vector<fs::path>{results});
    EXPECT_EQ(core::find_results_dir(dir, model), results);
    EXPECT_FALSE(incomplete_record(results));

    // What the killed run left goes once nothing in it changed for long enough; the results stay.
    EXPECT_EQ(remove_leftover_split_folders(dir), 0);
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_EQ(remove_leftover_split_folders(dir, std::chrono::seconds(0)), 1);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(tree_of(results) == previous);

    // The next run starts from an empty staging folder; a set kept though incomplete says so.
    EXPECT_EQ(make_split_staging(results), staging);
    EXPECT_TRUE(fs::is_empty(staging));
    SplitOutcome partial;
    partial.boxes = 9;
    partial.finished = 9;
    partial.pieces = 1;
    partial.failures = {"1.1.0_1: export: No space left on device"};
    std::ofstream(staging / "0.0.0_1.stl") << "solid";
    record_incomplete(staging, partial);
    EXPECT_TRUE(commit_split_results(staging, results));
    EXPECT_EQ(test::pieces_in(results).size(), 1u);
    const auto record = incomplete_record(results);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->failures, partial.failures);
    EXPECT_EQ(record->boxes, 9);
    EXPECT_FALSE(fs::exists(dir / ".splits_model.old"));

    // A discarded set leaves the results alone; a link in the staging folder's place goes
    // without what it points to.
    const auto outside = test::scratch_dir("split_runner_staging_outside");
    std::ofstream(outside / "keep.txt") << "kept";
    fs::create_directory_symlink(outside, staging);
    EXPECT_EQ(make_split_staging(results), staging);
    EXPECT_FALSE(fs::is_symlink(staging));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(discard_split_staging(staging));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(test::pieces_in(results).size(), 1u);
}

TEST(SplitRunner, CallbacksThatThrowAfterABoxIsCountedDoNotCountItAgain) {
    const auto dir = test::scratch_dir("split_runner_throwing_callbacks");
    const auto model = write_model(dir, ring_model());
    const auto boxes = grid_boxes({-1, -1, -1}, {61, 61, 31}, {2, 2, 1});
    Recorder rec;
    rec.on_bar = [](int, const std::string& label) {
        if (label.ends_with(" done")) throw std::runtime_error("injected");
    };
    rec.on_overall = [](int step, const std::string&) {
        if (step > 0) throw std::runtime_error("injected");
    };
    const auto out = dir / "out";
    fs::create_directories(out);
    test::LogCapture capture(test::LogCapture::current_level);
    run_surfacic_split(job_for(model, out, boxes, 2), rec);
    EXPECT_EQ(rec.finished_count, 1);
    EXPECT_EQ(test::pieces_in(out).size(), 4u);
    std::vector<int> steps;
    for (const auto& l : rec.overall)
        if (l.step > 0) steps.push_back(l.step);
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));
    for (const auto& l : rec.overall) EXPECT_EQ(l.label.find(" error: "), std::string::npos) << l.label;
}

TEST(SplitRunner, AThreadStoppedByTerminateStillLetsTheRunFinish) {
    // In the application, std::terminate on a worker thread reports the error and stops only
    // that thread. The run must still end, that box counted as failed. In a child process.
    const auto dir = test::scratch_dir("split_runner_terminate");
    const auto model = write_model(dir, ring_model());
    const auto boxes = grid_boxes({-1, -1, -1}, {61, 61, 31}, {2, 2, 1});
    const auto out = dir / "out";
    fs::create_directories(out);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);  // a run that never ends is killed
        std::set_terminate([] {
            core::run_thread_end_hook();
            for (;;) pause();
        });
        Recorder rec;
        rec.on_bar = [](int, const std::string& label) {
            if (label == "0.1.0 starting") std::terminate();
        };
        test::LogCapture capture(core::LogLevel::Error);
        run_surfacic_split(job_for(model, out, boxes, 2), rec);
        bool failed_line = false;
        for (const auto& l : rec.overall) failed_line = failed_line || l.label == "0.1.0 error: its thread stopped";
        _exit(rec.finished_count == 1 && failed_line && test::pieces_in(out).size() == 3 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SplitRunner, BoxMissingTheModelIsSilentButCounted) {
    const auto dir = test::scratch_dir("split_runner_silent");
    const auto model = write_model(dir, block(0, 0, 10, 10, 0, 10));
    auto far = planning::CubeSpec::from_bounds("far", {100, 100, 100}, {110, 110, 110});
    auto near = planning::CubeSpec::from_bounds("near", {-1, -1, -1}, {11, 11, 11});
    Recorder rec;
    run_surfacic_split(job_for(model, dir, {far, near}, 1), rec);
    std::vector<std::string> counted;
    for (const auto& l : rec.overall)
        if (l.step > 0) counted.push_back(l.label);
    EXPECT_EQ(counted, std::vector<std::string>{"near done 2/2"});
}

TEST(SplitRunner, BoxWithoutFilesIsReportedWithItsErrors) {
    const auto dir = test::scratch_dir("split_runner_no_files");
    const auto model = write_model(dir, block(0, 0, 10, 10, 0, 10));
    fs::create_directories(dir / "b_1.stl" / "occupied");
    auto box = planning::CubeSpec::from_bounds("b", {-1, -1, -1}, {11, 11, 11});
    Recorder rec;
    test::LogCapture capture(test::LogCapture::current_level);
    run_surfacic_split(job_for(model, dir, {box}, 1), rec);
    ASSERT_EQ(rec.overall.back().step, 1);
    EXPECT_EQ(rec.overall.back().label.rfind("b: no files (b_1: export: ", 0), 0u) << rec.overall.back().label;
    EXPECT_EQ(rec.finished_count, 1);
}

TEST(SplitRunner, BoxNamesThatAreNotPlainFileNamesWriteNothing) {
    // Box records come from project files: a name that would lead out of the output folder is
    // refused, and the boxes beside it are written as usual.
    const auto dir = test::scratch_dir("split_runner_box_names");
    const auto model = write_model(dir, block(0, 0, 10, 10, 0, 10));
    const auto out = dir / "deep" / "er" / "out";
    fs::create_directories(out);
    const std::string absolute = (dir / "absolute").string();
    std::vector<planning::CubeSpec> boxes;
    for (const std::string& name : {std::string("../../escaped"), absolute, std::string("sub/name"), std::string(".."),
                                    std::string("ok")})
        boxes.push_back(planning::CubeSpec::from_bounds(name, {-1, -1, -1}, {11, 11, 11}));
    Recorder rec;
    test::LogCapture capture(core::LogLevel::Error);
    run_surfacic_split(job_for(model, out, boxes, 2), rec);
    EXPECT_EQ(rec.finished_count, 1);
    EXPECT_TRUE(fs::exists(out / "ok_1.stl"));
    std::vector<fs::path> written;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".stl") written.push_back(e.path());
    EXPECT_EQ(written.size(), 2u);  // the model and ok_1
    EXPECT_FALSE(fs::exists(dir / "deep" / "escaped_1.stl"));
    EXPECT_FALSE(fs::exists(absolute + "_1.stl"));
}

TEST(SplitRunner, MultiBodyModelIsLabelledAndSplitByBody) {
    const auto dir = test::scratch_dir("split_runner_bodies");
    const auto model = write_model(dir, test::concat({block(0, 0, 10, 10, 0, 10), block(20, 0, 30, 10, 0, 10)}));
    auto box = planning::CubeSpec::from_bounds("all", {-1, -1, -1}, {31, 11, 5});
    Recorder rec;
    run_surfacic_split(job_for(model, dir, {box}, 1), rec);
    EXPECT_TRUE(rec.has_label("Computing body assignments…"));
    EXPECT_TRUE(fs::exists(dir / "all_1.stl"));
    EXPECT_TRUE(fs::exists(dir / "all_2.stl"));
    expect_closed_pieces(dir, "bodies");
}

TEST(SplitRunner, TenonManifestText) {
    EXPECT_EQ(tenon_manifest_text(3), "[{}, {}, {}]");
    EXPECT_EQ(tenon_manifest_text(1), "[{}]");
}

TEST(SplitRunner, FemaleFemaleRunWithoutTenonsWritesNoManifest) {
    const auto dir = test::scratch_dir("split_runner_ff_none");
    // Boxes that share no face: no tenon anywhere.
    const auto model = write_model(dir, block(0, 0, 10, 10, 0, 10));
    auto box = planning::CubeSpec::from_bounds("solo", {-1, -1, -1}, {11, 11, 5});
    auto job = job_for(model, dir, {box}, 1);
    job.joint_mode = core::JointMode::FemaleFemale;
    Recorder rec;
    test::LogCapture capture(test::LogCapture::current_level);
    run_surfacic_split(job, rec);
    EXPECT_FALSE(fs::exists(dir / "_tenon_manifests"));
    EXPECT_TRUE(rec.tenon_counts.empty());
    expect_closed_pieces(dir, "female_female solo");
}

TEST(SplitRunner, FemaleFemaleRunCountsLooseTenons) {
    const auto tenon = tenon_template_path();
    if (!tenon) GTEST_SKIP() << "the tenon template is not available";
    const auto dir = test::scratch_dir("split_runner_ff");
    const auto model = write_model(dir, block(0, 0, 80, 80, 0, 40));
    for (const char* mode : {"male_female", "female_female"}) {
        const auto out = dir / mode;
        fs::create_directories(out);
        auto job = job_for(model, out, grid_boxes({-1, -1, -1}, {81, 81, 41}, {2, 1, 1}), 2);
        job.joint_mode = *core::joint_mode_from_name(mode);
        job.tenon_template = *tenon;
        // The tenon copy beside the pieces takes the loose-tenon count in its name.
        job.tenon_copy = out / TENON_USED_SUBDIR / "peg.stl";
        fs::create_directories(job.tenon_copy->parent_path());
        fs::copy_file(*tenon, *job.tenon_copy);
        Recorder rec;
        test::LogCapture capture(core::LogLevel::Warning);
        run_surfacic_split(job, rec);
        expect_closed_pieces(out, mode);
        const auto manifest = out / "_tenon_manifests" / "surfacic_count.json";
        if (std::string(mode) == "male_female") {
            EXPECT_FALSE(fs::exists(manifest));
            EXPECT_TRUE(rec.tenon_counts.empty());
            EXPECT_TRUE(fs::exists(*job.tenon_copy));
            continue;
        }
        ASSERT_TRUE(fs::exists(manifest));
        const json list = core::load_json(manifest);
        ASSERT_TRUE(list.is_array());
        EXPECT_GT(list.size(), 0u);
        std::ifstream in(manifest);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), tenon_manifest_text(static_cast<int>(list.size())));
        EXPECT_EQ(rec.tenon_counts, std::vector<int>{static_cast<int>(list.size())});
        EXPECT_TRUE(fs::exists(out / TENON_USED_SUBDIR / ("peg x" + std::to_string(list.size()) + ".stl")));
        EXPECT_FALSE(fs::exists(*job.tenon_copy));
    }
}

TEST(SplitRunner, RealMeshesGiveClosedPiecesInEveryPyramidMode) {
    const std::vector<std::string> names = {"anchor_1k.stl", "fandisk_13k.stl", "cheese_18k.stl", "armadillo_52k.stl"};
    const auto tenon = tenon_template_path();
    int tested = 0;
    for (const auto& name : names) {
        const auto path = test::shared_mesh(name);
        if (!path) continue;
        const auto mesh = geom::from_polydata(morcela::io::read_piece_polydata(*path));
        ASSERT_TRUE(geom::edge_report(geom::merge_identical_points(mesh)).closed_manifold()) << name;
        const Eigen::RowVector3d lo = mesh.V.colwise().minCoeff(), hi = mesh.V.colwise().maxCoeff();
        const auto boxes = grid_boxes({lo[0] - 0.5, lo[1] - 0.5, lo[2] - 0.5},
                                      {hi[0] + 0.5, hi[1] + 0.5, hi[2] + 0.5}, {2, 2, 2});
        for (const char* mode : {"none", "male_female", "female_female"}) {
            const auto out = test::scratch_dir("split_runner_real");
            auto job = job_for(*path, out, boxes, 4);
            job.joint_mode = *core::joint_mode_from_name(mode);
            if (tenon) job.tenon_template = *tenon;
            Recorder rec;
            test::LogCapture capture(core::LogLevel::Warning);
            run_surfacic_split(job, rec);
            EXPECT_EQ(rec.finished_count, 1);
            EXPECT_FALSE(test::pieces_in(out).empty()) << name;
            expect_closed_pieces(out, name + " " + mode);
        }
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "shared meshes are not available";
}

TEST(SplitRunner, EngravedRealPiecesNeverCrossThemselvesInAnyJointMode) {
    // Names engraved into cut faces that carry sockets, tenon footprints or lap steps: every
    // piece closed and free of crossings (the model has none).
    const auto path = test::shared_mesh("armadillo_52k.stl");
    if (!path) GTEST_SKIP() << "shared meshes are not available";
    const auto mesh = geom::from_polydata(morcela::io::read_piece_polydata(*path));
    const Eigen::RowVector3d lo = mesh.V.colwise().minCoeff(), hi = mesh.V.colwise().maxCoeff();
    const auto boxes = grid_boxes({lo[0] - 0.5, lo[1] - 0.5, lo[2] - 0.5}, {hi[0] + 0.5, hi[1] + 0.5, hi[2] + 0.5},
                                  {2, 2, 2});
    const auto glyphs = test::block_digit_glyphs();
    for (const char* mode : {"male_female", "female_female", "lap_joint"}) {
        SCOPED_TRACE(mode);
        const auto out = test::scratch_dir(std::string("split_runner_engraved_") + mode);
        auto job = job_in_mode(*path, out, boxes, 4, mode);
        job.engrave = {true, &glyphs, core::DEFAULT_ENGRAVING_HEIGHT_MM};
        const auto pieces = run_to_closed_pieces(job, mode);
        EXPECT_GE(pieces.files.size(), 8u);
        pieces.expect_positive();
    }
}

TEST(SplitRunner, RealMultiBodyModelKeepsItsBodiesApart) {
    // The regrouping of the fragments by body; the closure of the pieces is checked below.
    const auto path = test::shared_mesh("platform_6bodies_17k.stl");
    if (!path) GTEST_SKIP() << "shared meshes are not available";
    const auto mesh = geom::from_polydata(morcela::io::read_piece_polydata(*path));
    const Eigen::RowVector3d lo = mesh.V.colwise().minCoeff(), hi = mesh.V.colwise().maxCoeff();
    const auto boxes = grid_boxes({lo[0] - 0.5, lo[1] - 0.5, lo[2] - 0.5}, {hi[0] + 0.5, hi[1] + 0.5, hi[2] + 0.5},
                                  {2, 2, 2});
    const auto out = test::scratch_dir("split_runner_platform");
    Recorder rec;
    test::LogCapture capture(core::LogLevel::Warning);
    run_surfacic_split(job_for(*path, out, boxes, 4), rec);
    EXPECT_TRUE(rec.has_label("Computing body assignments…"));
    // The four feet and the slab reach the upper boxes beside the bed: three pieces in each. The
    // platform's faces cross one another where its bodies meet: a piece may fail the check and
    // lie in to-check/; the regrouping is what counts here.
    for (const char* box : {"0.0.1", "0.1.1", "1.0.1", "1.1.1"})
        for (int k = 1; k <= 3; ++k) {
            const std::string name = std::string(box) + "_" + std::to_string(k) + ".stl";
            EXPECT_TRUE(fs::exists(out / name) || fs::exists(out / "to-check" / name)) << name;
        }
}

// The platform's boxes laid from its bounds' corner less half a millimetre, as a user plans
// them, box_mm wide and shifted by offset_mm along each axis.
std::vector<planning::CubeSpec> platform_grid(const geom::IndexedMesh& mesh, double box_mm, double offset_mm = 0.0) {
    const Eigen::RowVector3d lo = mesh.V.colwise().minCoeff(), hi = mesh.V.colwise().maxCoeff();
    std::array<int, 3> n{};
    planning::Vec3 from{}, to{};
    for (int a = 0; a < 3; ++a) {
        from[std::size_t(a)] = lo[a] - 0.5 - offset_mm;
        n[std::size_t(a)] = static_cast<int>(std::ceil((hi[a] + 0.5 - from[std::size_t(a)]) / box_mm));
        to[std::size_t(a)] = from[std::size_t(a)] + box_mm * n[std::size_t(a)];
    }
    return grid_boxes(from, to, n);
}

// A Split of the platform in one mode (male/female when engraving): every piece closed, the only
// non-manifold edges where the model's own coinciding sheets meet a cut (their cut points fall
// on the same float coordinates, as they do in the clipped surface alone), and the pieces'
// volumes adding up to the model's less the joints' play.
void expect_platform_split_closed(const fs::path& model_path, const std::vector<planning::CubeSpec>& boxes,
                                  const std::string& mode, std::size_t min_pieces) {
    const auto model = morcela::io::read_piece_polydata(model_path);
    const auto mesh = geom::from_polydata(model);
    std::map<std::string, std::size_t> coinciding;  // per box
    for (const auto& box : boxes) {
        const auto clipped = clip_by_box(model, {box.center[0], box.center[1], box.center[2]},
                                         {box.size[0], box.size[1], box.size[2]});
        coinciding[box.name] =
            clipped ? geom::edge_report(geom::merge_identical_points(geom::from_polydata(clipped))).non_manifold : 0;
    }
    const auto glyphs = test::block_digit_glyphs();
    // A folder per test: the tests of this model run side by side.
    const auto out = test::scratch_dir(std::string("split_runner_platform_closed_") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto job = job_in_mode(model_path, out, boxes, 4, mode);
    if (mode == "engrave") job.engrave = {true, &glyphs, 6.0};
    Recorder rec;
    test::LogCapture capture(core::LogLevel::Warning);
    run_surfacic_split(job, rec);
    std::map<std::string, std::size_t> non_manifold;
    double volume = 0.0;
    const auto pieces = test::pieces_in(out);
    ASSERT_GE(pieces.size(), min_pieces);
    for (const auto& p : pieces) {
        const auto piece = geom::from_polydata(morcela::io::read_piece_polydata(p));
        const auto rep = geom::edge_report(geom::merge_identical_points(piece));
        EXPECT_EQ(rep.boundary + rep.misoriented + rep.degenerate_faces, 0u)
            << p.filename() << ": boundary " << rep.boundary << ", misoriented " << rep.misoriented << ", degenerate "
            << rep.degenerate_faces;
        non_manifold[p.stem().string().substr(0, p.stem().string().find('_'))] += rep.non_manifold;
        const double v = geom::signed_volume(piece);
        EXPECT_GT(v, 0.0) << p.filename();
        volume += v;
    }
    for (const auto& [box, n] : non_manifold) EXPECT_LE(n, coinciding[box]) << box;
    const double expected = geom::signed_volume(mesh);
    if (job.joint_mode == core::JointMode::None) EXPECT_NEAR(volume, expected, 1e-6 * std::abs(expected));
    else EXPECT_NEAR(volume, expected, 0.02 * std::abs(expected));
}

TEST(SplitRunner, RealMultiBodyModelGivesClosedPiecesInEveryMode) {
    // The printer bed holds sheets microns apart and sheets lying on one another. Every piece
    // must come out closed, in every joint mode and engraved.
    const auto path = test::shared_mesh("platform_6bodies_17k.stl");
    if (!path) GTEST_SKIP() << "shared meshes are not available";
    // 70 mm boxes: some cuts cross coinciding sheets.
    const auto boxes = platform_grid(geom::from_polydata(morcela::io::read_piece_polydata(*path)), 70.0);
    for (const char* mode : {"none", "male_female", "female_female", "lap_joint", "engrave"}) {
        SCOPED_TRACE(mode);
        expect_platform_split_closed(*path, boxes, mode, 40);
    }
}

TEST(SplitRunner, RealMultiBodyModelOnFineGridsGivesClosedPiecesInEveryMode) {
    // Boxes of 60 mm and less, from the bounds' corner and shifted: the bed's plates lie on one
    // another, and where a cut meets them their sections touch along a line that ends on a box
    // edge. Each section must close on a cap of its own, and the cap of the face beside must
    // have a corner where they end.
    const auto path = test::shared_mesh("platform_6bodies_17k.stl");
    if (!path) GTEST_SKIP() << "shared meshes are not available";
    const auto mesh = geom::from_polydata(morcela::io::read_piece_polydata(*path));
    const struct {
        double box_mm, offset_mm;
    } grids[] = {{60, 0}, {50, 3.1}, {40, 11.7}};
    for (const auto& g : grids)
        for (const char* mode : {"none", "male_female", "female_female", "lap_joint"}) {
            SCOPED_TRACE(std::to_string(g.box_mm) + " mm boxes shifted " + std::to_string(g.offset_mm) + ", " + mode);
            expect_platform_split_closed(*path, platform_grid(mesh, g.box_mm, g.offset_mm), mode, 40);
        }
}
