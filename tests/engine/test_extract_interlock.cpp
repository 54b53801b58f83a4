/*
 * Tests the interlocking cap: a side wall from the loop to a shifted, scaled ring, closed by a
 * triangulated top. The top may be computed in a child process that works through numbered methods
 * and leaves its progress and status as files in an exchange folder; after a death the parent may
 * launch it once more. Shell scripts from fake_child take the child's place to crash, hang or fail
 * on demand, and count their launches in a file. With the engine flag set, this test program is
 * itself the real child, and it exits before a single test runs.
 */
#include "extract/interlocking_cap.hpp"
#include "extract/isolated_triangulation.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"
#include "scoped_env.hpp"

#include "core/npz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>

#include <sys/stat.h>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

// This test program also plays the cap-top child, as the program itself does.
const bool plays_triangle_worker = [] {
    // The initializer of this constant runs before main, so a process started as the child does
    // its work and ends here without reaching the test runner. In a normal run the flag is absent
    // and start-up goes on.
    const char* flag = std::getenv(TRIANGLE_ENGINE_ENV);
    if (flag && std::string(flag) == "1") {
        const int code = run_worker();
        // _Exit neither flushes stdio buffers nor runs destructors, so pending output has to be
        // flushed by hand.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return false;
}();

Eigen::MatrixX3d circle(int n, double r, double z = 0.0) {
    Eigen::MatrixX3d L(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        L.row(i) << r * std::cos(a), r * std::sin(a), z;
    }
    return L;
}

// Undirected edges used once.
std::map<std::pair<int, int>, int> border(const geom::IndexedMesh& m) {
    // The smaller index comes first in the key, so the two triangles that share an edge count
    // towards the same entry although they run along it in opposite directions.
    std::map<std::pair<int, int>, int> uses;
    for (Eigen::Index f = 0; f < m.num_faces(); ++f)
        for (int k = 0; k < 3; ++k) ++uses[{std::min(m.F(f, k), m.F(f, (k + 1) % 3)), std::max(m.F(f, k), m.F(f, (k + 1) % 3))}];
    std::map<std::pair<int, int>, int> out;
    for (const auto& [e, n] : uses)
        if (n == 1) out.emplace(e, n);
    return out;
}

// A shell script standing in for the child.
fs::path fake_child(const std::string& name, const std::string& body) {
    // The folder carries the case's name, so the launch counts of different cases do not mix.
    const fs::path dir = test::scratch_dir("extract_child_" + name);
    const fs::path script = dir / "child.sh";
    // The script notes each launch before the body runs, so that a body which kills itself at once
    // is still counted. D is the exchange folder that the parent passes in the environment.
    std::ofstream(script) << "#!/bin/sh\nD=\"$MORCELA_TRIANGLE_DIR\"\necho launch >> \"" << (dir / "launches").string()
                          << "\"\n" << body << "\n";
    // The script is started as a program, which needs the execute bit that a new file lacks.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// One line was appended per launch; a script that never ran has no such file and gives 0.
int launches(const fs::path& script) {
    std::ifstream in(script.parent_path() / "launches");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

// The link names the running test binary, which the scripts start as the real worker.
std::string self_program() { return fs::read_symlink("/proc/self/exe").string(); }

// A square of side 10 and its closed outline, each segment a pair of row numbers in square2.
const Eigen::MatrixX2d square2 = (Eigen::MatrixX2d(4, 2) << 0, 0, 10, 0, 10, 10, 0, 10).finished();
const Eigen::MatrixX2i square_segments = (Eigen::MatrixX2i(4, 2) << 0, 1, 1, 2, 2, 3, 3, 0).finished();

}  // namespace

TEST(ExtractInterlock, FlatCircleGivesAFrustumOfTheDepthAndScale) {
    const int N = 48;
    const double R = 10.0;
    const Eigen::MatrixX3d loop = circle(N, R);
    const Eigen::Vector3d piece_below(0, 0, -5);
    for (const bool swap : {false, true}) {
        // The options' own depth and scale are used, which the checks below show to be 2.0 and
        // 0.9.
        InterlockOptions o;
        o.swap_side = swap;
        const auto cap = _build_interlocking_cap(loop, piece_below, o);
        ASSERT_TRUE(cap);
        // Two triangles for each edge of the loop: 96 for 48 points.
        EXPECT_EQ(cap->lateral_faces, 2 * N);
        EXPECT_EQ(cap->top_method, 1);
        // The loop's points come first and unchanged, compared exactly, so that the cap can meet
        // the piece without a gap. The top ring follows in the same order, which is why row N + i
        // belongs to loop point i.
        EXPECT_EQ(cap->mesh.V.topRows(N), loop);
        for (int i = 0; i < N; ++i) {
            const Eigen::Vector3d q = cap->mesh.V.row(N + i);
            EXPECT_NEAR(q.z(), swap ? -2.0 : 2.0, 1e-12);
            EXPECT_NEAR(std::hypot(q.x(), q.y()), 0.9 * R, 1e-9);
        }
        // The top is welded to the ring: the only border is the loop.
        std::map<std::pair<int, int>, int> expected;
        // The closing edge runs from 47 to 0 and is stored as (0, 47), as border() does.
        for (int i = 0; i < N; ++i) expected.emplace(std::make_pair(std::min(i, (i + 1) % N), std::max(i, (i + 1) % N)), 1);
        EXPECT_EQ(border(cap->mesh), expected);
    }
}

TEST(ExtractInterlock, ChosenDirectionAndUnusableOnes) {
    const int N = 32;
    const Eigen::MatrixX3d loop = circle(N, 10.0);
    const Eigen::Vector3d piece_below(0, 0, -5);
    const double a = 30.0 * std::numbers::pi / 180.0;
    InterlockOptions o;
    o.direction = Eigen::Vector3d(std::sin(a), 0, std::cos(a)) * 3.0;  // any length
    const auto cap = _build_interlocking_cap(loop, piece_below, o);
    ASSERT_TRUE(cap);
    const Eigen::Vector3d dir(std::sin(a), 0, std::cos(a));
    // Depth counts from the loop's farthest point along the direction, not from its centre. Here
    // that is point 0 with 10 * sin(30) = 5, so the top plane lies at 7.
    double dmax = -1e9;
    for (int i = 0; i < N; ++i) dmax = std::max(dmax, loop.row(i).dot(dir.transpose()));
    EXPECT_EQ(cap->mesh.V.topRows(N), loop);
    // The top ring lies in one plane square to the direction (scaled about its own centre).
    const Eigen::Vector3d cg = cap->mesh.V.middleRows(N, N).colwise().mean().transpose();
    EXPECT_NEAR(cg.dot(dir), dmax + 2.0, 1e-9);
    for (int i = 0; i < N; ++i) EXPECT_NEAR(cap->mesh.V.row(N + i).dot(dir.transpose()), dmax + 2.0, 1e-9);

    const auto automatic = _build_interlocking_cap(loop, piece_below, {});
    // A direction of no length or with a NaN is dropped in favour of the automatic one, and the
    // points come out identical, not just close.
    for (const auto& bad : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(NAN, 0, 1)}) {
        InterlockOptions b;
        b.direction = bad;
        const auto c = _build_interlocking_cap(loop, piece_below, b);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->mesh.V, automatic->mesh.V);
    }
    // Two points enclose no area, so there is no cap.
    EXPECT_FALSE(_build_interlocking_cap(loop.topRows(2), piece_below, {}));
}

TEST(ExtractInterlock, LoopParamsAreFoundByCentroid) {
    Eigen::MatrixX3d loop(4, 3);  // centroid (0, 0, 5) exactly, diagonal ~28
    loop << -10, -10, 5, 10, -10, 5, 10, 10, 5, -10, 10, 5;
    std::vector<LoopParams> entries(3);
    entries[0].centroid = {3, 0, 5};
    entries[0].depth = 1.0;
    entries[1].centroid = {-3, 0, 5};
    entries[1].depth = 2.0;
    entries[2].centroid = {0, 0, 100};
    // Both entries lie 3 away from the loop's centroid, well within half the diagonal, about 14.1.
    // The result points into the vector, so it is good only until the vector changes.
    EXPECT_EQ(loop_params_for(entries, loop), &entries[0]);  // a tie: the earlier one
    // Leaves only the entry at z = 100, which is 95 away from the loop.
    entries.erase(entries.begin(), entries.begin() + 2);
    EXPECT_EQ(loop_params_for(entries, loop), nullptr);  // beyond half the diagonal
    // Two copies of a point: the tolerance is 1 mm.
    Eigen::MatrixX3d point(2, 3);
    // Without a diagonal the tolerance would be zero, hence its lower bound. An offset of 0.8 is
    // accepted, and 1.1 below is not.
    point << 0, 0, 99.2, 0, 0, 99.2;
    EXPECT_EQ(loop_params_for(entries, point), &entries[0]);
    point.col(2).setConstant(98.9);
    EXPECT_EQ(loop_params_for(entries, point), nullptr);
    EXPECT_EQ(loop_params_for(std::vector<LoopParams>{}, loop), nullptr);
}

TEST(ExtractInterlock, IsolatedTopComesFromTheChild) {
    const int N = 40;
    InterlockOptions o;
    // The child is this same program, started with the engine flag.
    o.isolated = true;
    const auto cap = _build_interlocking_cap(circle(N, 10.0), Eigen::Vector3d(0, 0, -5), o);
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->top_method, 1);
    EXPECT_EQ(border(cap->mesh).size(), std::size_t(N));

    // A top contour that crosses itself: the child starts at method 2.
    Eigen::MatrixX3d eight(60, 3);
    for (int i = 0; i < 60; ++i) {
        // The half step keeps the samples off t = 0 and t = pi, where the curve passes through the
        // origin. The crossing therefore falls inside edges and is no shared point.
        const double t = 2 * std::numbers::pi * (i + 0.5) / 60;
        eight.row(i) << 30.0 * std::sin(t), 15.0 * std::sin(2 * t), 0.0;
    }
    // Triangle is never given it; a top that cannot close the ring becomes the fan.
    const auto crossed = _build_interlocking_cap(eight, Eigen::Vector3d(0, 0, -5), o);
    ASSERT_TRUE(crossed);
    EXPECT_NE(crossed->top_method, 1);
    EXPECT_EQ(border(crossed->mesh).size(), 60u);
    // In this process (the preview) as well.
    o.isolated = false;
    const auto preview = _build_interlocking_cap(eight, Eigen::Vector3d(0, 0, -5), o);
    EXPECT_NE(preview->top_method, 1);
    EXPECT_EQ(border(preview->mesh).size(), 60u);
}

TEST(ExtractInterlock, DeadChildren) {
    // Lets a script hand over to the real worker with exec; the flag and folder in its environment
    // carry over.
    test::ScopedEnv real("EXTRACT_TEST_REAL", self_program());
    struct Case {
        std::string name, body;
        // The first method the child is asked to try.
        int start;
        int method;          // the method used, or -1 for CapEngineDied
        std::string died;    // in the message
        int launches;
    };
    // A death in method 1 or 2 on the first attempt brings a second launch, and one without any
    // progress counts against the starting method. The grep on the attempt number makes a script
    // crash once and then run the real worker. A death in method 3 is final at once, as is a
    // second death. A child that reports its failure in status.json has not died: the answer is
    // method 0 without triangles, and nothing is relaunched.
    const std::vector<Case> cases{
        {"crash_in_1", "grep -q '\"attempt\": 1' \"$D/params.json\" && { echo 1 > \"$D/progress.txt\"; kill -SEGV $$; }\nexec \"$EXTRACT_TEST_REAL\"",
         1, 2, "", 2},
        {"crash_before_progress", "grep -q '\"attempt\": 1' \"$D/params.json\" && kill -SEGV $$\nexec \"$EXTRACT_TEST_REAL\"", 1, 2, "", 2},
        {"crash_in_3", "echo 3 > \"$D/progress.txt\"; kill -SEGV $$", 3, -1,
         "cap: triangulation engine died (method 3, code de sortie 0xFFFFFFF5, attempt 1)", 1},
        {"crash_twice", "echo 2 > \"$D/progress.txt\"; exit 139", 1, -1,
         "cap: triangulation engine died (method 2, code de sortie 139, attempt 2)", 2},
        {"failed_without_dying", "echo '{\"ok\": false, \"error\": \"bad\", \"error_type\": \"ValueError\"}' > \"$D/status.json\"; exit 4",
         1, 0, "", 1},
    };
    for (const auto& c : cases) {
        const fs::path script = fake_child(c.name, c.body);
        IsolatedLaunch launch;
        launch.program = script;
        try {
            const TopTriangulation t = triangulate_isolated(square2, square_segments, c.start, "", launch);
            EXPECT_EQ(t.method, c.method) << c.name;
            if (c.method == 2) {
                // Method 2 adds no points of its own here.
                EXPECT_EQ(t.points, square2) << c.name;
            }
            if (c.method == 0) {
                EXPECT_EQ(t.triangles.rows(), 0) << c.name;
            }
        } catch (const CapEngineDied& e) {
            EXPECT_EQ(c.method, -1) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), c.died) << c.name;
        }
        EXPECT_EQ(launches(script), c.launches) << c.name;
    }
}

TEST(ExtractInterlock, ChildOverTimeIsKilled) {
    // exec puts sleep in the shell's place, so the kill reaches the sleeping process itself and
    // leaves no orphan behind.
    const fs::path script = fake_child("slow", "echo 1 > \"$D/progress.txt\"; exec sleep 60");
    IsolatedLaunch launch;
    launch.program = script;
    launch.timeout_s = 1.0;
    try {
        triangulate_isolated(square2, square_segments, 1, "main", launch);
        FAIL() << "the child should have been killed";
    } catch (const CapEngineDied& e) {
        // Running over time is treated like a crash: the first attempt is followed by a second,
        // and only that one's failure is reported.
        EXPECT_EQ(std::string(e.what()), "main: triangulation engine died (method 1, delai de 1 s depasse, attempt 2)");
    }
    EXPECT_EQ(launches(script), 2);
}

TEST(ExtractInterlock, ChildSeesItsEnvironmentAndItsErrorsAreLogged) {
    // The child gets the engine flag and the folder, never the watchdog's variable; its standard
    // output is thrown away and the last 2000 bytes of its standard error reach the log.
    test::ScopedEnv watched("MORCELA_SUBPROCESS", "1");
    // Each check has its own exit code, so 7 proves that the flag, the folder and the missing
    // variable were all as expected. The loop writes 300 lines of 11 bytes, 3300 in all, which
    // pushes FIRST out of the last 2000 bytes. Progress 3 rules out a second launch.
    const fs::path script = fake_child(
        "environment",
        "[ \"$MORCELA_TRIANGLE_ENGINE\" = 1 ] || exit 3\n[ -d \"$D\" ] || exit 5\n"
        "[ -z \"$MORCELA_SUBPROCESS\" ] || exit 6\necho on-stdout\necho FIRST >&2\n"
        "i=0; while [ $i -lt 300 ]; do echo 0123456789 >&2; i=$((i+1)); done\necho LAST >&2\n"
        "echo 3 > \"$D/progress.txt\"; exit 7");
    IsolatedLaunch launch;
    launch.program = script;
    test::LogCapture log;
    try {
        triangulate_isolated(square2, square_segments, 1, "env", launch);
        FAIL() << "the child should have died";
    } catch (const CapEngineDied& e) {
        EXPECT_EQ(std::string(e.what()), "env: triangulation engine died (method 3, code de sortie 7, attempt 1)");
    }
    std::string warning;
    for (const auto& line : log.captured())
        if (line.find("cap top child died") != std::string::npos) warning = line;
    const auto at = warning.find("; stderr: ");
    ASSERT_NE(at, std::string::npos) << warning;
    // Skips the ten characters of the marker itself.
    const std::string err = warning.substr(at + 10);
    EXPECT_NE(err.find("LAST"), std::string::npos);
    EXPECT_EQ(err.find("FIRST"), std::string::npos);
    EXPECT_EQ(err.find("on-stdout"), std::string::npos);
    EXPECT_LE(err.size(), 2001u);  // the tail and the line's own feed

    // The path goes through a regular file, so it cannot exist. A failed start is kept apart from
    // a death and is not reported as CapEngineDied.
    launch.program = fake_child("missing", "") / "absent";
    try {
        triangulate_isolated(square2, square_segments, 1, "env", launch);
        FAIL() << "a missing program cannot start";
    } catch (const CapEngineDied& e) {
        FAIL() << e.what();
    } catch (const InternalError& e) {
        // Only the beginning is compared, because the rest is the reason for the failure.
        EXPECT_EQ(std::string(e.what()).rfind("cannot start " + launch.program.string() + ": ", 0), 0u) << e.what();
    }
}

TEST(ExtractInterlock, WorkerAndExitCodes) {
    EXPECT_EQ(describe_exit_code(std::nullopt), "none");
    // A negative code, here from signal 11, is shown as unsigned 32-bit hexadecimal: 2^32 - 11 is
    // 0xFFFFFFF5. Small codes stay decimal.
    EXPECT_EQ(describe_exit_code(-11), "0xFFFFFFF5");
    EXPECT_EQ(describe_exit_code(3221225477LL), "0xC0000005");
    EXPECT_EQ(describe_exit_code(4), "4");

    const fs::path base = test::scratch_dir("extract_worker");
    EXPECT_EQ(run_worker_in(base / "missing"), TRIANGLE_EXIT_NO_FOLDER);
    // Read access for group and others is enough for the worker to refuse the folder, with the
    // same code as for a missing one.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(run_worker_in(base), TRIANGLE_EXIT_NO_FOLDER);  // not private
    fs::permissions(base, fs::perms::owner_all);
    std::ofstream(base / "input.npz") << "not an archive";
    EXPECT_EQ(run_worker_in(base), TRIANGLE_EXIT_IO);
    // Even when its input cannot be read, the worker leaves a status file, by which the parent can
    // tell a reported failure from a death.
    std::ifstream status(base / "status.json");
    std::string text((std::istreambuf_iterator<char>(status)), {});
    EXPECT_NE(text.find("\"ok\": false"), std::string::npos) << text;

    core::write_npz(base / "input.npz",
                    {{"vertices", core::npy_from_eigen(square2)}, {"segments", core::npy_from_eigen(square_segments)}});
    // The worker begins at the start value: asked for 3, it reports strategy 3 without trying 1 or
    // 2.
    std::ofstream(base / "params.json") << "{\"start\": 3, \"attempt\": 2}";
    EXPECT_EQ(run_worker_in(base), TRIANGLE_EXIT_DONE);
    std::ifstream done(base / "status.json");
    text.assign((std::istreambuf_iterator<char>(done)), {});
    EXPECT_NE(text.find("\"strategy\": 3"), std::string::npos) << text;
}
