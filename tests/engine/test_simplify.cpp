// The decimation child and its parent side, the mesh steps of Simplify and its colour paths.
#include "core/npz.hpp"
#include "geom/mesh_metrics.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_reencode.hpp"
#include "paint/paint_table.hpp"
#include "simplify/sm_colors.hpp"
#include "simplify/sm_decimate.hpp"
#include "simplify/sm_engine.hpp"
#include "simplify/sm_isolated.hpp"
#include "simplify/sm_mesh.hpp"
#include "simplify/sm_meshopt.hpp"
#include "simplify/sm_run.hpp"

#include "repair_fixtures.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::simplify;

namespace {

// This test program doubles as the decimation child when started with the engine flag.
const bool child_role = [] {
    // This initializer runs before main, so in the child role googletest never starts and no test
    // runs twice. Only the exact value "1" selects the role; an unset variable or another value
    // lets the program carry on as the test runner.
    if (const char* flag = std::getenv("MORCELA_SIMPLIFY_ENGINE"); flag && std::string(flag) == "1") {
        const int code = run_worker();
        // _Exit skips static destructors, atexit handlers and the flushing of stdio buffers, so
        // buffered output has to be flushed by hand first or it would be lost.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return false;
}();

// On Linux this link names the running binary, which lets the tests start this same program again
// as their child without knowing where the build put it.
fs::path self_program() { return fs::read_symlink("/proc/self/exe"); }

// The short poll interval of 0.02 seconds keeps the wait for a finished child small. Tests that
// need a misbehaving child take this object and replace only the program.
IsolatedRun child_run() {
    IsolatedRun run;
    run.program = self_program();
    run.poll_seconds = 0.02;
    return run;
}

// The temporary stream is destroyed at the end of its statement, so the script is closed before
// chmod and before it is started. With a write handle still open, Linux would refuse to execute
// the file.
fs::path write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// A missing file yields an empty string and no error, so callers that need the file must notice
// the empty text themselves.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The system temporary folder of one test: parallel test processes create and remove their
// own exchange folders, so each test counts only its own.
struct PrivateTemp {
    // std::filesystem looks at TMPDIR first on POSIX systems, so the override steers both the
    // exchange folders and the counting below. The folder name comes from the running test, so an
    // object can be created only inside a test body, and it must exist before the first count.
    test::ScopedEnv env{"TMPDIR",
                        test::scratch_dir(std::string("simplify_tmp_") +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())
                            .string()};
};

// Counts only direct entries with the exchange prefix. Tests compare the number before and after a
// run, so a folder left behind shows up as a difference.
int exchange_folders() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().starts_with("mcl_simplify_")) ++n;
    return n;
}

// A rolling height field over an nx x ny grid: 2 nx ny triangles, open border.
geom::IndexedMesh grid(int nx, int ny) {
    geom::IndexedMesh mesh;
    mesh.V.resize((nx + 1) * (ny + 1), 3);
    // Points are stored row by row, so point (i, j) has index j * (nx + 1) + i. The x and y values
    // are exact integers, which later tests rely on when they pick border points with ==.
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i)
            mesh.V.row(j * (nx + 1) + i) << i, j, 0.8 * std::sin(0.7 * i) * std::cos(0.5 * j);
    mesh.F.resize(2 * nx * ny, 3);
    int f = 0;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // The corners of a cell are a, its right neighbour b, the point c one row up and d
            // diagonally opposite. With nx = 38 the first cell has a = 0, b = 1, c = 39, d = 40
            // and gives the faces (0, 1, 40) and (0, 40, 39), both counter-clockwise seen from
            // above. Cell k always owns faces 2k and 2k + 1; ThreeColours depends on that.
            const int a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
            mesh.F.row(f++) << a, b, d;
            mesh.F.row(f++) << a, d, c;
        }
    return mesh;
}

// Runs the child's job in this process on an exchange folder.
struct ChildFolder {
    fs::path dir = test::scratch_dir(std::string("simplify_child_") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The override lasts for this one call. Because run_worker returns its exit code here and does
    // not end the process, a test can inspect both the code and the files left in the folder.
    int run(const DecimatorLoader& loader = load_decimator) {
        test::ScopedEnv env(std::string(ENV_DIR), dir.string());
        return run_worker(loader);
    }
    // Parsing throws when the file is missing or empty, so a worker that leaves no status fails
    // the test instead of passing unnoticed.
    nlohmann::json status() const { return nlohmann::json::parse(read_text(dir / STATUS_FILE)); }
};

// A decimator that records what it receives and gives it back unchanged.
struct Recorder {
    // The matrices are held by value, because the references handed to the decimator need not
    // outlive the call.
    struct Call {
        Eigen::MatrixX3d points;
        Eigen::MatrixX3i faces;
        std::int64_t target;
        bool border;
    };
    std::vector<Call> calls;
    // Both lambdas capture this, so the recorder has to outlive every loader and decimator made
    // from it. The faces are widened to 64 bits because that is the index type of Decimated, while
    // the input faces use int.
    DecimatorLoader loader() {
        return [this] {
            return Decimator([this](const Eigen::MatrixX3d& p, const Eigen::MatrixX3i& f, std::int64_t t, bool b) {
                calls.push_back({p, f, t, b});
                return Decimated{p, f.cast<std::int64_t>()};
            });
        };
    }
};

}  // namespace

// ---- the child ----

TEST(SimplifyChild, WithoutExchangeFolderExits2) {
    {
        test::ScopedEnv env(std::string(ENV_DIR), std::nullopt);
        EXPECT_EQ(run_worker(), EXIT_NO_FOLDER);
    }
    // Without a folder there is no place for a status file, so the exit code is the only report.
    // The worker must not create the folder it was pointed at.
    const fs::path missing = test::scratch_dir("simplify_child_missing") / "nowhere";
    test::ScopedEnv env(std::string(ENV_DIR), missing.string());
    EXPECT_EQ(run_worker(), EXIT_NO_FOLDER);
    EXPECT_FALSE(fs::exists(missing));
}

TEST(SimplifyChild, UnloadableLibraryExits3WithImportError) {
    ChildFolder folder;
    // No input file is written here, so expecting the unavailable code also fixes the order of
    // work: the library is loaded before the input is read. The other order would end in the job
    // error code.
    const int code = folder.run([]() -> Decimator { throw DecimatorUnavailable("libquadric.so: cannot open shared object"); });
    EXPECT_EQ(code, EXIT_UNAVAILABLE);
    const auto status = folder.status();
    EXPECT_FALSE(status["ok"].get<bool>());
    // The status carries this fixed word and not the C++ class name. The fake child of the
    // "import" case in ChildDeathsAndReports sends the same word with exit code 3.
    EXPECT_EQ(status["error_type"], "ImportError");
    EXPECT_EQ(status["error"], "libquadric.so: cannot open shared object");
}

TEST(SimplifyChild, UnreadableInputExits4WithTheReadersText) {
    ChildFolder folder;
    std::ofstream(folder.dir / INPUT_FILE) << "not a zip archive";
    EXPECT_EQ(folder.run(), EXIT_JOB_ERROR);
    const auto status = folder.status();
    EXPECT_FALSE(status["ok"].get<bool>());
    EXPECT_EQ(status["error_type"], "NpyError");
    EXPECT_FALSE(status["error"].get<std::string>().empty());
    // A failed job must leave no output file that a reader could take for a result.
    EXPECT_FALSE(fs::exists(folder.dir / OUTPUT_FILE));
}

TEST(SimplifyChild, FaceIndexOutsideThePointsExits4) {
    ChildFolder folder;
    EngineInput input;
    input.points = Eigen::MatrixX3d::Zero(3, 3);
    input.faces.resize(1, 3);
    // With three points the valid indices are 0 to 2, so 3 is the first one past the end. It has
    // to be refused before any point is looked up through it.
    input.faces << 0, 1, 3;
    input.targets = {1};
    write_input(folder.dir / INPUT_FILE, input);
    EXPECT_EQ(folder.run(), EXIT_JOB_ERROR);
    EXPECT_NE(folder.status()["error"].get<std::string>().find("outside"), std::string::npos);
}

TEST(SimplifyChild, SingleModeDecimatesWithTheOneTargetAfterProgress01) {
    ChildFolder folder;
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 20, 30);
    EngineInput input;
    input.points = sphere.V;
    input.faces = sphere.F;
    input.targets = {300};
    write_input(folder.dir / INPUT_FILE, input);
    Recorder recorder;
    std::string progress_seen;
    const auto loader = [&]() -> Decimator {
        return [&](const Eigen::MatrixX3d& p, const Eigen::MatrixX3i& f, std::int64_t t, bool b) {
            // The progress file is read from inside the decimator call, which proves that "0 1",
            // none of one group done, is written before the work starts and not after it.
            progress_seen = read_text(folder.dir / PROGRESS_FILE);
            return recorder.loader()()(p, f, t, b);
        };
    };
    ASSERT_EQ(folder.run(loader), EXIT_DONE);
    EXPECT_EQ(progress_seen, "0 1");
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].target, 300);
    EXPECT_FALSE(recorder.calls[0].border);
    EXPECT_EQ(folder.status(), (nlohmann::json{{"ok", true}, {"groups", 1}}));
    const auto groups = read_output(folder.dir / OUTPUT_FILE);
    ASSERT_EQ(groups.size(), 1u);
    // The recorder returns its input unchanged, so the full face count must come back even though
    // the target was 300. The worker does not enforce the target itself.
    EXPECT_EQ(groups[0].faces.rows(), sphere.F.rows());
}

TEST(SimplifyChild, GroupModeFollowsTheOrderAndItsTargetsAndRenumbersEachGroup) {
    ChildFolder folder;
    EngineInput input;
    input.points.resize(50, 3);
    // The coordinates encode the row number, so a point copied from the wrong row shows up in the
    // comparisons below.
    for (int i = 0; i < 50; ++i) input.points.row(i) << i, 2 * i, 3 * i;
    input.faces.resize(4, 3);
    input.faces << 10, 11, 40,  // group 7
        1, 2, 3,                // group 5
        4, 5, 6,                // group 2
        3, 2, 7;                // group 5
    input.single = false;
    // group holds one id per face, while order lists the ids in processing order and targets runs
    // parallel to order. Here group 5 comes first and gets 100, group 2 gets 40 and group 7 gets
    // 10.
    input.group = {7, 5, 2, 5};
    input.order = {5, 2, 7};
    input.targets = {100, 40, 10};
    input.preserve_border = true;
    write_input(folder.dir / INPUT_FILE, input);
    Recorder recorder;
    ASSERT_EQ(folder.run(recorder.loader()), EXIT_DONE);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0].target, 100);
    EXPECT_EQ(recorder.calls[1].target, 40);
    EXPECT_EQ(recorder.calls[2].target, 10);
    for (const auto& call : recorder.calls) EXPECT_TRUE(call.border);
    // Group 5: faces 1 and 3 in face order on the points 1, 2, 3, 7.
    ASSERT_EQ(recorder.calls[0].points.rows(), 4);
    // The points used are renumbered in ascending order, so 1, 2, 3, 7 become 0, 1, 2, 3. Face (3,
    // 2, 7) turns into (2, 1, 3), which keeps its corner order and so its winding.
    EXPECT_EQ(recorder.calls[0].faces, (Eigen::MatrixX3i(2, 3) << 0, 1, 2, 2, 1, 3).finished());
    EXPECT_EQ(recorder.calls[0].points.row(3), input.points.row(7));
    // Group 7 uses the points 10, 11 and 40 only: three rows numbered 0, 1, 2.
    ASSERT_EQ(recorder.calls[2].points.rows(), 3);
    EXPECT_EQ(recorder.calls[2].faces, (Eigen::MatrixX3i(1, 3) << 0, 1, 2).finished());
    EXPECT_EQ(recorder.calls[2].points.row(2), input.points.row(40));
    // Outputs in that order, with matching offsets.
    const auto arrays = core::read_npz(folder.dir / OUTPUT_FILE);
    // Offsets have one entry more than there are groups, and group k spans entry k up to entry k +
    // 1. Point counts of 4, 3 and 3 give 0, 4, 7, 10; face counts of 2, 1 and 1 give 0, 2, 3, 4.
    EXPECT_EQ(arrays.at("pts_offsets").as<std::int64_t>(), (std::vector<std::int64_t>{0, 4, 7, 10}));
    EXPECT_EQ(arrays.at("faces_offsets").as<std::int64_t>(), (std::vector<std::int64_t>{0, 2, 3, 4}));
    // The count is written before each group and not after the last, so three finished groups
    // leave "2 3" behind.
    EXPECT_EQ(read_text(folder.dir / PROGRESS_FILE), "2 3");
}

TEST(SimplifyChild, EmptyOrderWritesEmptyArrays) {
    ChildFolder folder;
    EngineInput input;
    input.points = Eigen::MatrixX3d::Zero(3, 3);
    input.faces.resize(1, 3);
    input.faces << 0, 1, 2;
    // Group mode with an empty order is a valid job with nothing to do, even though the input has
    // a face and a group id for it.
    input.single = false;
    input.group = {0};
    write_input(folder.dir / INPUT_FILE, input);
    ASSERT_EQ(folder.run(), EXIT_DONE);
    EXPECT_EQ(folder.status(), (nlohmann::json{{"ok", true}, {"groups", 0}}));
    const auto arrays = core::read_npz(folder.dir / OUTPUT_FILE);
    // The empty arrays keep their three columns and the offsets keep their leading zero, so a
    // reader needs no special case for zero groups.
    EXPECT_EQ(arrays.at("points").shape(), (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(arrays.at("faces").shape(), (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(arrays.at("pts_offsets").as<std::int64_t>(), std::vector<std::int64_t>{0});
    EXPECT_EQ(arrays.at("faces_offsets").as<std::int64_t>(), std::vector<std::int64_t>{0});
}

// ---- the decimator ----

// Both decimators: the edge collapse, and meshoptimizer's vertex collapse on its own (a test
// fails where it declines).
struct NamedDecimator {
    const char* name;
    Decimator decimate;
};
std::vector<NamedDecimator> decimators() {
    return {{"edge collapse", _simplify_one},
            {"meshoptimizer", [](const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, std::int64_t target,
                                 bool preserve_border) {
                 std::optional<Decimated> out = _simplify_meshopt(points, faces, target, preserve_border);
                 if (!out) throw std::runtime_error("meshoptimizer declined");
                 return std::move(*out);
             }}};
}

TEST(SimplifyDecimate, ClosedModelStaysClosedAndManifoldAtItsTarget) {
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 60, 80);
    const std::int64_t target = sphere.F.rows() / 2;
    for (const auto& [name, decimate] : decimators()) {
        SCOPED_TRACE(name);
        const Decimated out = decimate(sphere.V, sphere.F, target, false);
        geom::IndexedMesh mesh;
        mesh.V = out.points;
        mesh.F = out.faces.cast<int>();
        // The result may not exceed the target and may fall at most a tenth below it. Without the
        // lower bound, a decimator that removed far too much would also pass.
        EXPECT_LE(mesh.F.rows(), target);
        EXPECT_GE(mesh.F.rows(), target * 9 / 10);
        const geom::EdgeReport report = geom::edge_report(mesh);
        EXPECT_TRUE(report.closed_manifold());
        // Collapsing a convex shape tends to shrink it, so a small loss is allowed. The volume is
        // signed, so a result turned inside out fails here as well.
        EXPECT_GT(geom::signed_volume(mesh), 0.95 * geom::signed_volume(sphere));
    }
    // Far below the sphere's own resolution, too.
    const Decimated coarse = load_decimator()(sphere.V, sphere.F, sphere.F.rows() / 10, false);
    geom::IndexedMesh mesh;
    mesh.V = coarse.points;
    mesh.F = coarse.faces.cast<int>();
    // The mesh is cut to a tenth here, and only the ceiling and the closed surface are required,
    // with no lower limit on the face count.
    EXPECT_TRUE(geom::edge_report(mesh).closed_manifold());
    EXPECT_LE(mesh.F.rows(), sphere.F.rows() / 10);
}

TEST(SimplifyDecimate, FixedBorderPointsKeepTheirBits) {
    const geom::IndexedMesh sheet = grid(30, 20);
    for (const auto& [name, decimate] : decimators()) {
        SCOPED_TRACE(name);
        const Decimated out = decimate(sheet.V, sheet.F, sheet.F.rows() / 2, true);
        // The set compares doubles exactly, so a border point that came back rounded, for instance
        // through float32, would not be found.
        std::set<std::array<double, 3>> points;
        for (Eigen::Index i = 0; i < out.points.rows(); ++i) points.insert({out.points(i, 0), out.points(i, 1), out.points(i, 2)});
        int border = 0;
        for (Eigen::Index i = 0; i < sheet.V.rows(); ++i) {
            const double x = sheet.V(i, 0), y = sheet.V(i, 1);
            // Points strictly inside the sheet may move or vanish and are skipped.
            if (x != 0 && x != 30 && y != 0 && y != 20) continue;
            ++border;
            EXPECT_TRUE(points.count({x, y, sheet.V(i, 2)})) << "border point " << i << " moved";
        }
        // The two long sides have 31 points each and the short sides add 19 each without the
        // corners, 100 in total. This guards against a filter that silently checks too few points.
        EXPECT_EQ(border, 2 * 31 + 2 * 19);
        // Holding the border fixed must not stop the reduction of the interior.
        EXPECT_LT(out.faces.rows(), sheet.F.rows());
    }
}

TEST(SimplifyDecimate, NonManifoldEdgeIsCutAndJoinedBack) {
    // Three sheets on one edge (a fin): the shared edge's points come back once.
    geom::IndexedMesh a = grid(8, 8), b = grid(8, 8), c = grid(8, 8);
    // Mirroring leaves the row y = 0 in place, so this sheet meets the first one along it.
    // Negating zero gives -0.0, which compares equal to 0.0 in the point map further down.
    for (Eigen::Index i = 0; i < b.V.rows(); ++i) b.V(i, 1) = -b.V(i, 1);
    for (Eigen::Index i = 0; i < c.V.rows(); ++i) {
        const double x = c.V(i, 0), y = c.V(i, 1);
        // The third sheet stands upright on the same row. At y = 0 its height 0.8 * sin(0.7 * x)
        // equals that of the first sheet, because cos(0) is 1, so the nine edge points coincide.
        c.V.row(i) << x, 0.0, 0.8 * std::sin(0.7 * x) + y;
    }
    geom::IndexedMesh all;
    all.V.resize(a.V.rows() * 3, 3);
    all.V << a.V, b.V, c.V;
    all.F.resize(a.F.rows() * 3, 3);
    // Each sheet has 81 points, so the faces of the second are shifted by 81 and those of the
    // third by 162 to address the stacked point rows.
    all.F << a.F, (b.F.array() + a.V.rows()).matrix(), (c.F.array() + 2 * a.V.rows()).matrix();
    // Welding makes the sheets share those nine points. The eight edges between them then have
    // three faces each, which is what makes the mesh non-manifold.
    geom::IndexedMesh welded = weld_float_exact(all.V, all.F.cast<std::int64_t>());
    for (const auto& [name, decimate] : decimators()) {
        SCOPED_TRACE(name);
        const Decimated out = decimate(welded.V, welded.F, welded.F.rows() / 2, false);
        std::map<std::array<double, 3>, int> seen;
        for (Eigen::Index i = 0; i < out.points.rows(); ++i) ++seen[{out.points(i, 0), out.points(i, 1), out.points(i, 2)}];
        // A cut edge that was not joined back would leave the same coordinates in two or more rows
        // and give a count above 1.
        for (const auto& [point, count] : seen) EXPECT_EQ(count, 1);
        EXPECT_LT(out.faces.rows(), welded.F.rows());
    }
}

// ---- parent side ----

TEST(SimplifyIsolated, ExitCodeDescriptions) {
    // Four forms are covered: no code at all, a negative code as the number of the signal, a very
    // large code in hexadecimal, and a small one in decimal.
    EXPECT_EQ(_describe_exit_code(std::nullopt), "no exit code");
    EXPECT_EQ(_describe_exit_code(-11), "signal 11");
    EXPECT_EQ(_describe_exit_code(3221225477LL), "exit code 0xC0000005");
    EXPECT_EQ(_describe_exit_code(4), "exit code 4");
}

TEST(SimplifyIsolated, RealChildDecimatesAndLeavesNoFolder) {
    const PrivateTemp temp;
    const int before = exchange_folders();
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 30, 40);
    const auto groups = _run_engine_isolated(child_run(), sphere.V, sphere.F, {500}, false);
    ASSERT_EQ(groups.size(), 1u);
    // On a closed surface each collapse removes two faces, so an even target such as 500 can be
    // met exactly.
    EXPECT_EQ(groups[0].faces.rows(), 500);
    EXPECT_EQ(exchange_folders(), before);
}

TEST(SimplifyIsolated, ChildDeathsAndReports) {
    const PrivateTemp temp;
    const fs::path dir = test::scratch_dir("simplify_fakes");
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 6, 8);
    struct Case {
        std::string name, script, expected_kind, expected_text;
    };
    // Codes 3 and 4 count as reports and take their text from status.json, while a signal or code
    // 2 or 5 means the child stopped. In the last case the child claims success but writes no
    // output file, and that has to surface as an error. The scripts find the folder through the
    // environment variable the parent sets.
    const std::vector<Case> cases{
        {"segv", "kill -SEGV $$", "stopped", "signal 11"},
        {"exit5", "exit 5", "stopped", "exit code 5"},
        {"exit2", "exit 2", "stopped", "exit code 2"},
        {"import", "printf '{\"ok\": false, \"error\": \"no lib\", \"error_type\": \"ImportError\"}' > \"$MORCELA_SIMPLIFY_DIR/status.json\"; exit 3",
         "unavailable", "no lib"},
        {"error", "printf '{\"ok\": false, \"error\": \"bad mesh\", \"error_type\": \"RuntimeError\"}' > \"$MORCELA_SIMPLIFY_DIR/status.json\"; exit 4",
         "error", "bad mesh"},
        {"groups", "printf '{\"ok\": true, \"groups\": 1}' > \"$MORCELA_SIMPLIFY_DIR/status.json\"; exit 0", "error",
         "unreadable result"},
    };
    const int before = exchange_folders();
    for (const Case& c : cases) {
        IsolatedRun run = child_run();
        run.program = write_script(dir / (c.name + ".sh"), c.script);
        // Both strings stay empty if nothing is thrown, so a run that wrongly succeeds fails the
        // comparison of the kind.
        std::string kind, text;
        try {
            _run_engine_isolated(run, sphere.V, sphere.F, {10}, false);
        } catch (const EngineStopped& e) {
            kind = "stopped", text = e.what();
        } catch (const EngineUnavailable& e) {
            kind = "unavailable", text = e.what();
        } catch (const EngineError& e) {
            kind = "error", text = e.what();
        }
        EXPECT_EQ(kind, c.expected_kind) << c.name;
        EXPECT_NE(text.find(c.expected_text), std::string::npos) << c.name << ": " << text;
    }
    // One count after all the cases is enough, since a folder left by any of them would raise it.
    EXPECT_EQ(exchange_folders(), before);
}

TEST(SimplifyIsolated, CancelKillsTheChildAndRemovesTheFolder) {
    const PrivateTemp temp;
    const fs::path dir = test::scratch_dir("simplify_cancel");
    const fs::path pid_file = dir / "pid";
    IsolatedRun run = child_run();
    // exec replaces the shell by sleep under the same process id, so the id in the file belongs to
    // the process that must die. Without exec, killing the shell would leave sleep running.
    run.program = write_script(dir / "slow.sh", "echo $$ > " + pid_file.string() + "; exec sleep 60");
    int polls = 0;
    // Polls count only once the pid file exists, and the fourth such poll cancels. The redirection
    // creates the file before echo fills it, so the extra polls give the shell time to write the
    // number.
    run.cancelled = [&] { return fs::exists(pid_file) && ++polls > 3; };
    const int before = exchange_folders();
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 6, 8);
    EXPECT_THROW(_run_engine_isolated(run, sphere.V, sphere.F, {10}, false), Cancelled);
    EXPECT_EQ(exchange_folders(), before);
    const pid_t pid = std::stoi(read_text(pid_file));
    // Signal 0 delivers nothing and only tests whether the process exists. A killed child that was
    // not waited for would still be found, so this also requires the parent to have reaped it.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(SimplifyMesh, ChildJobErrorFallsBackToVtkInOneBlock) {
    const fs::path dir = test::scratch_dir("simplify_fallback");
    IsolatedRun run = child_run();
    run.program = write_script(dir / "fail.sh",
                               "printf '{\"ok\": false, \"error\": \"x\", \"error_type\": \"RuntimeError\"}' > "
                               "\"$MORCELA_SIMPLIFY_DIR/status.json\"; exit 4");
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 20, 30);
    DedupStats stats;
    std::string tag;
    const geom::IndexedMesh out = _decimate(sphere, 0.5, true, run, stats, tag);
    // Exit code 4 with a status file means the engine ran and refused the job, and only then is
    // the fallback expected to answer. The tag tells the caller which engine made the mesh.
    EXPECT_EQ(tag, FALLBACK_TAG);
    EXPECT_GT(out.F.rows(), 0);
    EXPECT_LT(out.F.rows(), sphere.F.rows());
}

TEST(SimplifyMesh, StoppedChildIsNotAnsweredByTheFallback) {
    const fs::path dir = test::scratch_dir("simplify_stopped");
    IsolatedRun run = child_run();
    run.program = write_script(dir / "segv.sh", "kill -SEGV $$");
    DedupStats stats;
    std::string tag;
    // A child killed by a signal must reach the caller as EngineStopped. run_simplify needs it to
    // set the damaged hint, which a silent fallback would hide.
    EXPECT_THROW(_decimate(test::uv_sphere(10.0, 6, 8), 0.5, true, run, stats, tag), EngineStopped);
}

// ---- mesh steps ----

TEST(SimplifyMesh, DuplicatesAndFolds) {
    Eigen::MatrixX3d points(5, 3);
    points << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0;  // point 4 repeats point 1
    // keep has one flag per input face. removed counts all dropped faces, so it can exceed the sum
    // of the other counters: one fold can take two faces with it.
    struct Case {
        const char* name;
        std::vector<std::array<int, 3>> faces;
        std::vector<bool> keep;
        std::size_t removed, folds, same_dir, flat;
    };
    // Faces on the same three positions form a group, and opposite windings cancel. One against
    // one removes both; two against one keeps the first face of the majority, wherever it stands.
    // Rotated corners such as (1, 2, 0) count as the same winding as (0, 1, 2). Positions decide
    // and not indices, so (0, 4, 2) repeats (0, 1, 2), and (0, 1, 4) is flat because two of its
    // corners coincide.
    const std::vector<Case> cases{
        {"fold", {{0, 1, 2}, {0, 2, 1}}, {false, false}, 2, 1, 0, 0},
        {"two one way, one the other", {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}, {true, false, false}, 2, 1, 0, 0},
        {"majority comes second", {{0, 2, 1}, {0, 1, 2}, {2, 0, 1}}, {false, true, false}, 2, 1, 0, 0},
        {"same winding", {{0, 1, 2}, {1, 2, 0}, {0, 1, 3}}, {true, false, true}, 1, 0, 1, 0},
        {"welded copy of a point", {{0, 1, 2}, {0, 4, 2}, {0, 2, 3}}, {true, false, true}, 1, 0, 1, 0},
        {"flat", {{0, 1, 4}, {0, 1, 2}}, {false, true}, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        Eigen::MatrixX3i faces(static_cast<Eigen::Index>(c.faces.size()), 3);
        for (std::size_t i = 0; i < c.faces.size(); ++i)
            faces.row(static_cast<Eigen::Index>(i)) << c.faces[i][0], c.faces[i][1], c.faces[i][2];
        const auto [kept, stats] = _drop_duplicate_triangles(points, faces);
        EXPECT_EQ(stats.keep, c.keep) << c.name;
        EXPECT_EQ(stats.removed, c.removed) << c.name;
        EXPECT_EQ(stats.folds, c.folds) << c.name;
        EXPECT_EQ(stats.same_dir, c.same_dir) << c.name;
        EXPECT_EQ(stats.flat, c.flat) << c.name;
        EXPECT_EQ(static_cast<std::size_t>(kept.rows()), c.faces.size() - c.removed) << c.name;
    }
}

TEST(SimplifyMesh, ManyScatteredDuplicatesInOnePass) {
    // Every face of a sphere three times, in shuffled places, with the copies reversed now and then.
    const geom::IndexedMesh sphere = test::uv_sphere(5.0, 30, 40);
    const Eigen::Index m = sphere.F.rows();
    Eigen::MatrixX3i faces(3 * m, 3);
    for (Eigen::Index f = 0; f < m; ++f) {
        faces.row(f) = sphere.F.row(f);
        // The corners are rotated, which keeps the winding. 7919 is prime, so unless m is a
        // multiple of it, f * 7919 modulo m visits each row of the middle block exactly once and
        // leaves none unset.
        faces.row(m + (f * 7919) % m) << sphere.F(f, 1), sphere.F(f, 2), sphere.F(f, 0);
        // Swapping two corners reverses the winding. Each triangle therefore occurs twice one way
        // and once the other, and exactly one forward copy has to survive.
        faces.row(2 * m + f) << sphere.F(f, 0), sphere.F(f, 2), sphere.F(f, 1);
    }
    const auto [kept, stats] = _drop_duplicate_triangles(sphere.V, faces);
    EXPECT_EQ(kept.rows(), m);
    EXPECT_EQ(stats.groups, static_cast<std::size_t>(m));
    EXPECT_EQ(stats.folds, static_cast<std::size_t>(m));
    geom::IndexedMesh out{sphere.V, kept, {}, {}};
    EXPECT_TRUE(geom::edge_report(out).closed_manifold());
}

TEST(SimplifyMesh, TargetsAndReduction) {
    EXPECT_EQ(clamp_reduction(0.0), 0.01);
    EXPECT_EQ(clamp_reduction(1.0), 0.99);
    // The reduction is the share to remove. Three faces at 0.9 would leave 0.3 of a face, so the
    // count is held at 1 at least.
    EXPECT_EQ(target_count(3, 0.9), 1);
    EXPECT_EQ(target_count(1000, 0.5), 500);
    EXPECT_EQ(target_count(20, 0.5), 10);
}

TEST(SimplifyMesh, OutputNames) {
    const fs::path dir = test::scratch_dir("simplify_names");
    EXPECT_EQ(simplify_base_stem("a/model-SIM.stl"), "model");
    EXPECT_EQ(simplify_base_stem("a/model-sim12.stl"), "model");
    // Only -SIM in either case, optionally followed by digits, is a suffix. Further letters make
    // it part of the name.
    EXPECT_EQ(simplify_base_stem("a/model-SIMPLE.stl"), "model-SIMPLE");
    EXPECT_EQ(_next_sim_output_path(dir / "model.stl", ".stl"), dir / "model-SIM.stl");
    std::ofstream(dir / "model-SIM.stl") << "x";
    EXPECT_EQ(_next_sim_output_path(dir / "model.stl", ".stl"), dir / "model-SIM1.stl");
    // The suffix is stripped before a new one is chosen, so the result is model-SIM1 and not
    // model-SIM-SIM.
    EXPECT_EQ(_next_sim_output_path(dir / "model-SIM.stl", ".stl"), dir / "model-SIM1.stl");
    // The search starts at the bare -SIM and takes the first free name, regardless of the number
    // the input carries.
    EXPECT_EQ(_next_sim_output_path(dir / "part-SIM2.ply", ".ply"), dir / "part-SIM.ply");
    std::ofstream(dir / "part-SIM.ply") << "x";
    std::ofstream(dir / "part-SIM1.ply") << "x";
    // Only files on disk count as taken. The input part-SIM2.ply was never written in this test,
    // so its own name is free.
    EXPECT_EQ(_next_sim_output_path(dir / "part-SIM2.ply", ".ply"), dir / "part-SIM2.ply");
}

TEST(SimplifyMesh, FlippedNormalsAreCounted) {
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 20, 30);
    EXPECT_EQ(_count_flipped_normals(sphere, sphere), 0);
    EXPECT_EQ(_count_flipped_normals(sphere, test::inverted(sphere)), sphere.F.rows());
    // 12,000 faces: 5000 sampled, each counting 2.4.
    const geom::IndexedMesh big = test::uv_sphere(10.0, 101, 60);
    ASSERT_EQ(big.F.rows(), 12000);
    std::size_t last_total = 0;
    // All 5000 sampled faces are flipped, and 5000 * 2.4 scales back to the 12,000 of the full
    // mesh. The callback's last argument is the sample size and not the face count.
    EXPECT_EQ(_count_flipped_normals(big, test::inverted(big), [&](int, std::size_t, std::size_t total) { last_total = total; }),
              12000);
    EXPECT_EQ(last_total, _MAX_FLIP_SAMPLE);
}

TEST(SimplifyMesh, ColourArrayOfTheWrongLengthGivesNoReference) {
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 6, 8);
    // The array is one entry short of one colour per point. Guessing which point lacks a colour
    // would shift the others, so no reference is given until the lengths match.
    std::vector<geom::Rgb> rgb(static_cast<std::size_t>(sphere.V.rows()) - 1, geom::Rgb{1, 2, 3});
    EXPECT_FALSE(_color_reference(sphere.V, sphere.F, rgb));
    rgb.push_back({1, 2, 3});
    EXPECT_TRUE(_color_reference(sphere.V, sphere.F, rgb));
}

// ---- colour paths ----

namespace {

// 760 cells of the grid in row order: 500 cells red, 250 green, 10 blue: 1000, 500, 20 faces.
struct ThreeColours {
    geom::IndexedMesh mesh = grid(38, 20);
    std::vector<geom::Rgb> face_rgb;
    ThreeColours() {
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
            // Two consecutive faces make one cell. Red fills 13 rows of 38 cells and 6 cells of
            // the next, so its border with green has a step; blue is the last 10 cells of the top
            // row.
            const Eigen::Index cell = f / 2;
            face_rgb.push_back(cell < 500 ? geom::Rgb{255, 0, 0} : cell < 750 ? geom::Rgb{0, 255, 0} : geom::Rgb{0, 0, 255});
        }
    }
    // Centroids and colours share the face index, so the two arrays must stay the same length and
    // in the same order.
    ColorReference reference() const {
        ColorReference ref;
        ref.centroids.resize(mesh.F.rows(), 3);
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
            ref.centroids.row(f) = (mesh.V.row(mesh.F(f, 0)) + mesh.V.row(mesh.F(f, 1)) + mesh.V.row(mesh.F(f, 2))) / 3.0;
        ref.colors = face_rgb;
        return ref;
    }
};

}  // namespace

TEST(SimplifyColors, GroupsLargestFirstWithTheirTargets) {
    const ThreeColours model;
    std::vector<std::uint32_t> packed;
    for (const auto& c : model.face_rgb) packed.push_back(paint::_pack_rgb(c));
    const ColorGroups plan = _color_groups(packed, 0.5);
    EXPECT_EQ(plan.sizes, (std::vector<std::int64_t>{1000, 500, 20}));
    EXPECT_EQ(plan.targets, (std::vector<std::int64_t>{500, 250, 10}));
    // order holds indices into colors, so a colour has to be looked up through it. Its first entry
    // leads to red, the largest group, and its last to blue, the smallest.
    EXPECT_EQ(plan.colors[static_cast<std::size_t>(plan.order[0])], 0xFF0000u);
    EXPECT_EQ(plan.colors[static_cast<std::size_t>(plan.order[2])], 0x0000FFu);
}

TEST(SimplifyColors, HalvedGroupsKeepTheirFrontierPointsBitExact) {
    const ThreeColours model;
    const geom::IndexedMesh welded = weld_float_exact(model.mesh.V, model.mesh.F.cast<std::int64_t>());
    const ColorDecimation out = _decimate_by_color(welded, model.reference(), 0.5, child_run());
    EXPECT_EQ(out.tag, std::string(ENGINE_TAG) + "/color");
    ASSERT_EQ(out.mesh.face_rgb.size(), static_cast<std::size_t>(out.mesh.F.rows()));
    std::map<geom::Rgb, int> per_colour;
    for (const auto& c : out.mesh.face_rgb) ++per_colour[c];
    // Only upper limits are checked for each colour. Frontier points are held fixed, so a group
    // may end above its half; the total must still fall below 1140 of the 1520 faces.
    EXPECT_LE(per_colour[(geom::Rgb{255, 0, 0})], 1000);
    EXPECT_LE(per_colour[(geom::Rgb{0, 255, 0})], 500);
    EXPECT_LT(out.mesh.F.rows(), 1520 * 3 / 4);
    // Input points on a colour frontier, as float32.
    std::map<std::array<float, 3>, std::set<geom::Rgb>> colours_at;
    for (Eigen::Index f = 0; f < welded.F.rows(); ++f)
        for (int c = 0; c < 3; ++c) {
            const auto p = welded.V.row(welded.F(f, c));
            // The colour of a face is looked up by its row in the welded mesh, so this relies on
            // welding keeping both the number and the order of the faces.
            colours_at[{float(p(0)), float(p(1)), float(p(2))}].insert(model.face_rgb[static_cast<std::size_t>(f)]);
        }
    std::map<std::array<float, 3>, Eigen::Index> out_index;
    for (Eigen::Index i = 0; i < out.mesh.V.rows(); ++i)
        out_index[{float(out.mesh.V(i, 0)), float(out.mesh.V(i, 1)), float(out.mesh.V(i, 2))}] = i;
    EXPECT_EQ(out_index.size(), static_cast<std::size_t>(out.mesh.V.rows()));  // welded: one row per point
    std::map<Eigen::Index, std::set<geom::Rgb>> out_colours_at;
    for (Eigen::Index f = 0; f < out.mesh.F.rows(); ++f)
        for (int c = 0; c < 3; ++c) out_colours_at[out.mesh.F(f, c)].insert(out.mesh.face_rgb[static_cast<std::size_t>(f)]);
    int frontier = 0;
    for (const auto& [point, colours] : colours_at) {
        // A point touched by one colour only lies inside its group or on the outer border, and
        // this test does not require it to survive.
        if (colours.size() < 2) continue;
        ++frontier;
        const auto it = out_index.find(point);
        // This has to be an ASSERT, because the lines below dereference the iterator.
        ASSERT_NE(it, out_index.end()) << "frontier point lost";
        EXPECT_EQ(out.mesh.V(it->second, 0), double(point[0]));
        // The output point must be used by faces of the same set of colours as in the input. If
        // each group had kept its own copy, the seam would be open and the set would hold one
        // colour.
        EXPECT_EQ(out_colours_at[it->second], colours) << "faces on both sides share the point";
    }
    // Guards against a loop that checked nothing. The red and green border has 40 points and the
    // one around blue has 12, so 52 are expected.
    EXPECT_GT(frontier, 40);
}

TEST(SimplifyColors, SingleLeafStrings) {
    // State 0, unpainted, is the empty string, and states 1 and 2 take one digit. From 3 on there
    // are two characters: the state minus 3 in hexadecimal, then C. For 16 that is 13, so "DC".
    EXPECT_EQ(_single_state_str(0), "");
    EXPECT_EQ(_single_state_str(1), "4");
    EXPECT_EQ(_single_state_str(2), "8");
    EXPECT_EQ(_single_state_str(3), "0C");
    EXPECT_EQ(_single_state_str(16), "DC");
}

TEST(SimplifyColors, DirectTableFromGroupColours) {
    paint::PaintTable table;
    table.verts = Eigen::MatrixX3d::Zero(3, 3);
    table.faces.resize(1, 3);
    table.faces << 0, 1, 2;
    table.paint_offsets = {0, 0};
    table.base_rgb = {{128, 128, 128}};
    // Paint states count from 1 in palette order, so red is state 1 and blue is state 2. That is
    // where the "4" and "8" expected below come from.
    table.palette = {{255, 0, 0}, {0, 0, 255}};
    geom::IndexedMesh out = test::uv_sphere(1.0, 3, 4);
    out.face_rgb.assign(static_cast<std::size_t>(out.F.rows()), geom::Rgb{128, 128, 128});
    out.face_rgb[0] = {0, 0, 255};
    out.face_rgb[1] = {255, 0, 0};
    const ColorReference ref{Eigen::MatrixX3d::Zero(1, 3), {geom::Rgb{128, 128, 128}}};
    const NewTable result = _direct_table_from_groups(out, table, ref, std::nullopt);
    ASSERT_EQ(result.paint_strs.size(), static_cast<std::size_t>(out.F.rows()));
    EXPECT_EQ(result.paint_strs[0], "8");
    EXPECT_EQ(result.paint_strs[1], "4");
    EXPECT_EQ(result.paint_strs[2], "");
    // The base colour stays grey on the painted faces too, because their colour is carried by the
    // paint string alone.
    for (const auto& base : result.base_rgb) EXPECT_EQ(base, (paint::Rgb8{128, 128, 128}));
    EXPECT_EQ(result.palette, table.palette);
    // With one colour fewer than faces the two can no longer be matched by index, so the call must
    // throw instead of building a shorter table.
    out.face_rgb.pop_back();
    EXPECT_THROW(_direct_table_from_groups(out, table, ref, std::nullopt), std::runtime_error);
}

TEST(SimplifyColors, TableOfAnotherBodyIsIgnored) {
    const fs::path dir = test::scratch_dir("simplify_foreign_table");
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 6, 8);
    paint::PaintTable table;
    table.verts = sphere.V;
    // The points are identical to those of the body, so the triangle count is what gives the
    // foreign table away, and the reason has to say so.
    table.faces = sphere.F.topRows(10);
    table.base_rgb.assign(10, {1, 2, 3});
    const auto [belongs, why] = _table_belongs_to_body(dir / "body.ply", sphere, table);
    EXPECT_FALSE(belongs);
    EXPECT_NE(why.find("triangles"), std::string::npos);
}

// ---- whole runs ----

TEST(SimplifyRun, StlBodyHalvedClosedIntoSim) {
    const fs::path dir = test::scratch_dir("simplify_run_stl");
    const geom::IndexedMesh sphere = test::uv_sphere(10.0, 40, 60);
    // STL repeats the corners of every triangle and has no shared points. The run has to weld them
    // before decimating, or the closed result checked below could not come out.
    io::write_stl(dir / "ball.stl", sphere);
    SimplifyOptions options;
    options.input_path = dir / "ball.stl";
    options.program = self_program();
    std::vector<std::string> texts;
    SimplifyHooks hooks;
    hooks.progress = [&](int, const std::string& text) { texts.push_back(text); };
    const SimplifyResult result = run_simplify(options, hooks);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(*result.output, dir / "ball-SIM.stl");
    EXPECT_EQ(result.n_cells_before, sphere.F.rows());
    // The sphere has an even face count, and the run must land on exactly half of it, not merely
    // below.
    EXPECT_EQ(result.n_cells_after, sphere.F.rows() / 2);
    EXPECT_EQ(result.flipped_faces, 0);
    EXPECT_EQ(result.engine, ENGINE_TAG);
    const geom::IndexedMesh out = io::read_stl(*result.output);
    EXPECT_TRUE(geom::edge_report(out).closed_manifold());
    EXPECT_EQ(texts.back(), "Done.");
    // Again from the result: the suffix does not pile up.
    options.input_path = *result.output;
    // The input is now ball-SIM.stl, which exists, so the next free name is used and the input is
    // not overwritten.
    const SimplifyResult again = run_simplify(options, hooks);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(*again.output, dir / "ball-SIM1.stl");
}

TEST(SimplifyRun, CrashingChildFailsWithTheDamagedHint) {
    const fs::path dir = test::scratch_dir("simplify_run_crash");
    io::write_stl(dir / "ball.stl", test::uv_sphere(10.0, 6, 8));
    SimplifyOptions options;
    options.input_path = dir / "ball.stl";
    options.program = write_script(dir / "segv.sh", "kill -SEGV $$");
    const SimplifyResult result = run_simplify(options, {});
    EXPECT_FALSE(result.ok);
    // The text in brackets is the exit description from the parent side, so a change to
    // _describe_exit_code also changes what the user reads.
    EXPECT_EQ(result.error, "The reduction engine stopped unexpectedly (signal 11).");
    EXPECT_TRUE(result.damaged_hint);
    // A failed run must not leave a file under the output name.
    EXPECT_FALSE(fs::exists(dir / "ball-SIM.stl"));
}

TEST(SimplifyRun, ColouredPlyWithoutTableDecimatesByColour) {
    const fs::path dir = test::scratch_dir("simplify_run_ply");
    ThreeColours model;
    geom::IndexedMesh coloured = model.mesh;
    coloured.face_rgb = model.face_rgb;
    io::write_ply(dir / "part.ply", coloured);
    // The sidecar belongs to the output name and not to the input. If the run left it there, it
    // would describe the new file with data from an old one, so it has to be gone afterwards.
    io::write_sidecar(dir / "part-SIM.ply", std::nullopt, std::size_t{3});  // stale, of an earlier file
    SimplifyOptions options;
    options.input_path = dir / "part.ply";
    options.program = self_program();
    const SimplifyResult result = run_simplify(options, {});
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(*result.output, dir / "part-SIM.ply");
    EXPECT_EQ(result.engine, std::string(ENGINE_TAG) + "/color");
    EXPECT_FALSE(fs::exists(io::sidecar_path(*result.output)));
    std::vector<geom::Rgb> rgb;
    const geom::IndexedMesh out = io::read_ply(*result.output, &rgb);
    EXPECT_EQ(out.F.rows(), result.n_cells_after);
    std::set<geom::Rgb> colours(out.face_rgb.begin(), out.face_rgb.end());
    // All three colours must survive, including blue with only 20 faces in the input. Decimating
    // without regard to colour could swallow such a small patch.
    EXPECT_EQ(colours.size(), 3u);
}
