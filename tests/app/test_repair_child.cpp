// The repair child seen from its parent, and the Repair worker's steps: real runs of the
// program's repair role, and fake programs written by the tests for deaths, stubborn
// children and the standard repair program.
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_conversion.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "repair/mesh_repair.hpp"
#include "repair/repair_child.hpp"
#include "workers/repair_worker.hpp"

#include "repair_fixtures.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// The real program from the build tree. The build folder is a string literal macro, which the
// compiler joins to the rest of the path.
const fs::path PROGRAM = MORCELA_BUILD_DIR "/src/morcela";

// The stream is a temporary, so the file is flushed and closed at the end of this statement. Linux
// refuses to run a file that is still open for writing, and the script is run soon after.
fs::path write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// The exchange folders left in the temporary folder.
int exchange_folders(const fs::path& tmp) {
    // init() points TMPDIR at a folder private to the test, so other runs cannot disturb this
    // count. Zero after a run means that the exchange folder was removed, however the child ended.
    int n = 0;
    for (const auto& entry : fs::directory_iterator(tmp))
        if (entry.path().filename().string().starts_with("morcela_repair_")) ++n;
    return n;
}

// A sphere with its top cap cut off: open, repairable.
geom::IndexedMesh open_sphere() { return test::lower_half(test::uv_sphere(10.0, 8, 16), 7.0); }

// The standard repair of body on a Windows stand-in, by program; the worker's results.
std::optional<workers::RepairResults> run_standard_repair(const fs::path& body, const fs::path& program) {
    // Replacing the platform check lets the Windows-only step run here, with a script in place of
    // the real program. The two flags after the body turn on the standard repair and turn off the
    // child's.
    workers::RepairEnvironment env;
    env.is_windows = [] { return true; };
    env.native_program = program;
    workers::RepairWorker worker({body, true, false, repair::RepairMode::soft, false, std::nullopt}, env);
    // The spy is connected before the start, since a fast run could emit its signal before a later
    // connection.
    QSignalSpy finished(&worker, &workers::RepairWorker::repair_finished);
    worker.start();
    const bool ended = finished.wait(20000);
    // Needed even after a timeout: the worker is a local object, and destroying a QThread that is
    // still running aborts the program.
    worker.wait();
    if (!ended) return std::nullopt;
    return finished.at(0).at(0).value<workers::RepairResults>();
}

}  // namespace

// The first tests call run_repair_child directly and look at its result and at what it leaves in
// tmp_. The later ones run a whole RepairWorker and read the results carried by its
// repair_finished signal.
class TestRepairChild : public QObject {
    Q_OBJECT

private slots:
    void init();
    void child_repairs_through_the_exchange_folder();
    void child_is_given_the_mode_as_text();
    void killed_child_reports_its_exit_status();
    void stubborn_child_is_killed_after_the_grace();
    void child_without_input_reports_its_log();
    void worker_writes_the_repaired_body_beside_the_input();
    void painted_body_gets_its_table_rebuilt();
    void cancel_at_once_still_tells_the_step();
    void standard_repair_is_skipped_off_windows();
    void standard_repair_runs_the_chosen_program();
    void standard_repair_leaves_the_body_where_it_was();
    void standard_repair_program_is_not_taken_from_the_environment();

private:
    fs::path dir_;
    // The TMPDIR of the running test, kept apart from dir_ so that exchange folders are not mixed
    // with bodies and scripts.
    fs::path tmp_;
};

void TestRepairChild::init() {
    dir_ = test::scratch_dir(std::string("repair_child_") + QTest::currentTestFunction());
    tmp_ = dir_ / "tmp";
    // The folder must exist before it becomes TMPDIR. The setting is inherited by the child
    // processes too.
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
}

void TestRepairChild::child_repairs_through_the_exchange_folder() {
    io::write_stl(dir_ / "in.stl", open_sphere());
    std::vector<int> reports;
    // Guards the list in case the hook is called from a thread other than the test's.
    std::mutex mutex;
    repair::RepairChildHooks hooks;
    hooks.sub_progress = [&](int pct, const std::string&) {
        std::lock_guard lock(mutex);
        reports.push_back(pct);
    };
    const auto [ok, details] =
        repair::run_repair_child({PROGRAM, {}, dir_ / "in.stl", dir_ / "out.stl", repair::RepairMode::soft, "en_US"}, hooks);
    QVERIFY2(ok, details.dump().c_str());
    QCOMPARE(details["repaired_with"].get<std::string>(), std::string("morcela-soft"));
    QVERIFY(details["output_faces"].get<long long>() > 0);
    QVERIFY(workers::is_stl_volume(dir_ / "out.stl"));
    // Asks only that 100 was reported at some point; the number and the order of the reports are
    // left free.
    QVERIFY(std::find(reports.begin(), reports.end(), 100) != reports.end());
    QCOMPARE(exchange_folders(tmp_), 0);
}

void TestRepairChild::child_is_given_the_mode_as_text() {
    const fs::path seen = dir_ / "mode.txt";
    // The script writes down the variable and produces no mesh, so the outcome of the run is not
    // looked at. No in.stl exists either: the child is expected to be started without a check of
    // its input.
    const fs::path fake = write_script(dir_ / "mode.sh", "echo \"$MORCELA_TRIMESH_MODE\" > '" + seen.string() + "'");
    repair::run_repair_child({fake, {}, dir_ / "in.stl", dir_ / "out.stl", repair::RepairMode::mechanical, ""}, {});
    std::string text;
    // Reading one word drops the newline that echo adds.
    std::ifstream(seen) >> text;
    QCOMPARE(text, std::string("mechanical"));
    QCOMPARE(exchange_folders(tmp_), 0);
}

void TestRepairChild::killed_child_reports_its_exit_status() {
    // $$ is the shell's own process id, so the child dies by a signal and never reaches a normal
    // exit.
    const fs::path fake = write_script(dir_ / "dies.sh", "kill -9 $$");
    const auto [ok, details] = repair::run_repair_child({fake, {}, dir_ / "in.stl", dir_ / "out.stl", repair::RepairMode::soft, ""}, {});
    QVERIFY(!ok);
    // Death by a signal is told as the negative signal number: SIGKILL is 9, hence -9 here and in
    // the error text. A normal exit keeps its positive code.
    QCOMPARE(details["returncode"].get<int>(), -SIGKILL);
    QVERIFY2(details["error"].get<std::string>().find("exit code -9") != std::string::npos, details.dump().c_str());
    QCOMPARE(exchange_folders(tmp_), 0);
}

void TestRepairChild::stubborn_child_is_killed_after_the_grace() {
    const fs::path pid_file = dir_ / "pid";
    // The trap is set before the pid is written, so once the pid file exists the script is already
    // deaf to SIGTERM. The short sleeps in an endless loop keep it alive until it is killed.
    const fs::path fake = write_script(dir_ / "stubborn.sh", "trap '' TERM\necho $$ > '" + pid_file.string() +
                                                                 "'\nwhile :; do sleep 0.05; done");
    std::atomic<bool> cancel{false};
    repair::RepairChildHooks hooks;
    hooks.interruption_requested = [&] { return cancel.load(); };
    std::chrono::steady_clock::time_point cancelled_at;
    // run_repair_child blocks the test's thread, so the cancel has to come from another one. It
    // waits for the pid file, since cancelling before the trap is set would let the script die at
    // the polite request.
    std::thread canceller([&] {
        while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Taken before the flag is raised, so the measured wait covers the whole grace and cannot
        // come out shorter than it. The atomic store that follows also makes this value visible to
        // the thread that sees the cancel.
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
    });
    const auto [ok, details] = repair::run_repair_child({fake, {}, dir_ / "in.stl", dir_ / "out.stl", repair::RepairMode::soft, ""}, hooks);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled_at).count();
    // Joined before any check: a failing QVERIFY returns at once, and destroying a thread that was
    // not joined would end the whole program.
    canceller.join();
    QVERIFY(!ok);
    QVERIFY(details["canceled"].get<bool>());
    // It ignored the terminate request: only the kill after the 5 s grace ended it.
    QVERIFY2(waited >= 5.0, std::to_string(waited).c_str());
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    QVERIFY(pid > 0);
    // Signal 0 sends nothing and only asks whether the process exists. A dead child that nobody
    // waited for would still count as existing, so this also shows that it was reaped.
    QVERIFY(::kill(pid, 0) != 0);
    QCOMPARE(exchange_folders(tmp_), 0);
}

void TestRepairChild::child_without_input_reports_its_log() {
    // The empty input path reaches the real program, which refuses it and exits with 1. The
    // sentence looked for below is the child's own, carried back in the error.
    const auto [ok, details] = repair::run_repair_child({PROGRAM, {}, "", dir_ / "out.stl", repair::RepairMode::soft, ""}, {});
    QVERIFY(!ok);
    QCOMPARE(details["returncode"].get<int>(), 1);
    QVERIFY2(details["error"].get<std::string>().find("missing input or output path") != std::string::npos,
             details.dump().c_str());
    QCOMPARE(exchange_folders(tmp_), 0);
}

void TestRepairChild::worker_writes_the_repaired_body_beside_the_input() {
    io::write_stl(dir_ / "Model-R1.stl", open_sphere());
    // The name already ends in -R1. The suffix is added again and not counted up, so the result is
    // Model-R1-R1.stl and the input stays untouched.
    workers::RepairParams params{dir_ / "Model-R1.stl", false, true, repair::RepairMode::soft, true, std::nullopt};
    workers::RepairEnvironment env;
    env.child_program = PROGRAM;
    workers::RepairWorker worker(params, env);
    QSignalSpy finished(&worker, &workers::RepairWorker::repair_finished);
    QSignalSpy steps(&worker, &workers::RepairWorker::progress);
    worker.start();
    QVERIFY(finished.wait(60000));
    worker.wait();
    const auto results = finished.at(0).at(0).value<workers::RepairResults>();
    // The result is an optional: empty when the step did not run, otherwise its success. Both
    // parts are tested, since reading an empty one is undefined.
    QVERIFY(results.trimesh && *results.trimesh);
    QVERIFY(!results.native_ran);
    QCOMPARE(results.output->filename().string(), std::string("Model-R1-R1.stl"));
    QVERIFY(results.volume_ok && *results.volume_ok);
    // The second argument of the signal is the text. Only one of the two repairs was asked for, so
    // the count is 1/1.
    QCOMPARE(steps.at(0).at(1).toString(), QString("Repair in progress: Step 1/1"));
}

// A painted Workzone body: its table is rebuilt on the repaired faces and installed, the old one
// archived, and the body comes out as a coloured PLY with an identity sidecar.
void TestRepairChild::painted_body_gets_its_table_rebuilt() {
    // The vertices are coloured {10, 20, 30} and the faces painted {200, 0, 0}. The two differ so
    // that the checks at the end can tell the PLY's colours from the table's.
    const geom::IndexedMesh body = open_sphere();
    const fs::path ply = dir_ / "Model.ply";
    io::write_trimesh_ply_colored(body, std::vector<geom::Rgb>(static_cast<std::size_t>(body.V.rows()), {10, 20, 30}),
                                  ply);
    // One label and one colour for each face: the arrays of the table and the count in the sidecar
    // all have to match the faces of the body.
    const auto n = static_cast<std::size_t>(body.F.rows());
    paint::write_paint_table(dir_, body.V, body.F, std::vector<std::string>(n, "4"),
                             std::vector<std::array<std::uint8_t, 3>>(n, {200, 0, 0}), {{200, 0, 0}, {0, 200, 0}});
    io::write_sidecar(ply, std::nullopt, n);

    workers::RepairEnvironment env;
    env.child_program = PROGRAM;
    workers::RepairWorker worker({ply, false, true, repair::RepairMode::soft, false, std::nullopt}, env);
    QSignalSpy finished(&worker, &workers::RepairWorker::repair_finished);
    worker.start();
    QVERIFY(finished.wait(60000));
    worker.wait();
    const auto results = finished.at(0).at(0).value<workers::RepairResults>();
    QVERIFY2(results.color_preserved && *results.color_preserved, results.color_error.c_str());
    QCOMPARE(results.color_mode, std::string("table"));
    QCOMPARE(results.output->filename().string(), std::string("Model-R1.ply"));
    // A painted body must come out as PLY alone, with no uncoloured STL beside it.
    QVERIFY(!fs::exists(dir_ / "Model-R1.stl"));

    std::vector<geom::Rgb> rgb;
    const geom::IndexedMesh repaired = io::read_ply(*results.output, &rgb);
    QVERIFY(repaired.F.rows() > body.F.rows());  // the hole was filled
    QCOMPARE(rgb.front(), (geom::Rgb{10, 20, 30}));
    const paint::PaintTable table = paint::load_paint_table(dir_ / "_paint" / "source_paint.npz");
    // Filling the hole added faces, so a table left over from the old body would be too short and
    // fail here.
    QCOMPARE(table.rows(), static_cast<std::size_t>(repaired.F.rows()));
    QCOMPARE(table.base_rgb.front(), (std::array<std::uint8_t, 3>{200, 0, 0}));
    const auto sidecar = io::load_sidecar(*results.output);
    QVERIFY(sidecar && paint::is_identity_src(sidecar, repaired.F.rows()));
    // The archive's exact name is not fixed here; an entry in _backup that begins with _paint is
    // enough.
    bool archived = false;
    for (const auto& entry : fs::directory_iterator(dir_ / "_backup"))
        archived = archived || entry.path().filename().string().starts_with("_paint");
    QVERIFY(archived);
}

void TestRepairChild::standard_repair_is_skipped_off_windows() {
    io::write_stl(dir_ / "Model.stl", open_sphere());
    // With the default environment the platform check is the real one, so on this system the step
    // is passed over.
    workers::RepairWorker worker({dir_ / "Model.stl", true, false, repair::RepairMode::soft, false, std::nullopt}, {});
    QSignalSpy finished(&worker, &workers::RepairWorker::repair_finished);
    worker.start();
    QVERIFY(finished.wait(20000));
    worker.wait();
    const auto results = finished.at(0).at(0).value<workers::RepairResults>();
    // The step was reached, so native_ran is true, but the success value stays empty: a skipped
    // repair is neither a success nor a failure.
    QVERIFY(results.native_ran && !results.native_repair);
    QVERIFY(results.native_info.skipped);
    QCOMPARE(results.native_info.skip_reason, std::string("WinRepairNative is only supported on Windows."));
    // With no repair done, the output is the input file itself and no copy is made.
    QCOMPARE(*results.output, dir_ / "Model.stl");
    QVERIFY(!fs::exists(dir_ / "Model-R1.stl"));
}

void TestRepairChild::standard_repair_runs_the_chosen_program() {
    io::write_stl(dir_ / "Model.stl", open_sphere());
    const fs::path args = dir_ / "args.txt";
    // Records its arguments and hands the package back unchanged.
    const fs::path fake = write_script(dir_ / "WinRepairNative.exe",
                                       "printf '%s\\n' \"$#\" \"$@\" > '" + args.string() + "'\ncp \"$1\" \"$2\"");
    const auto ran = run_standard_repair(dir_ / "Model.stl", fake);
    QVERIFY(ran);
    const workers::RepairResults& results = *ran;
    QVERIFY2(results.native_repair && *results.native_repair, results.native_info.error.c_str());
    std::ifstream in(args);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Two arguments and no more: the package to read, then the one to write, both named after the
    // output and placed beside the body.
    QCOMPARE(lines, (std::vector<std::string>{"2", (dir_ / "Model-R1-in.3mf").string(), (dir_ / "Model-R1-out.3mf").string()}));
    QVERIFY(fs::exists(dir_ / "Model-R1-in.3mf"));
    QVERIFY(fs::exists(dir_ / "Model-R1-out.3mf"));
    QCOMPARE(*results.output, dir_ / "Model-R1.stl");
    // The program only copied, so the hole must still be there with as many border edges as
    // before. STL repeats the corners for each triangle; without the weld every edge would look
    // like a border.
    QCOMPARE(geom::edge_report(geom::weld_identical_points(io::read_stl(*results.output))).boundary, geom::edge_report(open_sphere()).boundary);
}

// A body far from the origin comes back from the program where it was, every point in place.
void TestRepairChild::standard_repair_leaves_the_body_where_it_was() {
    // The same shape as open_sphere(), moved: the centre is at height 60, so the cut at 67 is
    // again 7 above it.
    const geom::IndexedMesh body = test::lower_half(test::uv_sphere(10.0, 8, 16, 120.0, -80.0, 60.0), 67.0);
    io::write_stl(dir_ / "Model.stl", body);
    const auto ran = run_standard_repair(dir_ / "Model.stl", write_script(dir_ / "WinRepairNative.exe", "cp \"$1\" \"$2\""));
    QVERIFY(ran);
    const workers::RepairResults& results = *ran;
    QVERIFY2(results.native_repair && *results.native_repair, results.native_info.error.c_str());
    const geom::IndexedMesh before = geom::weld_identical_points(io::read_stl(dir_ / "Model.stl"));
    const geom::IndexedMesh after = geom::weld_identical_points(io::read_stl(*results.output));
    // Equal face counts rule out lost or added triangles, which the comparison of positions below
    // would not notice.
    QCOMPARE(after.F.rows(), before.F.rows());
    const Eigen::RowVector3d low = before.V.colwise().minCoeff(), high = before.V.colwise().maxCoeff();
    // The tolerance leaves room for rounding in the files: single-precision numbers near 120 lie
    // about 0.000008 apart, far below 0.0001. A recentred body would miss by tens of units.
    QVERIFY2((after.V.colwise().minCoeff() - low).cwiseAbs().maxCoeff() < 1e-4,
             qPrintable(QString("lowest corner moved to %1 %2 %3")
                            .arg(after.V.colwise().minCoeff()(0)).arg(after.V.colwise().minCoeff()(1)).arg(after.V.colwise().minCoeff()(2))));
    QVERIFY((after.V.colwise().maxCoeff() - high).cwiseAbs().maxCoeff() < 1e-4);
    // Every point of the body is still one of the repaired body's.
    for (Eigen::Index i = 0; i < before.V.rows(); ++i) {
        // The points may come back in another order, so each one is matched with its nearest. The
        // two corners checked above would not show a moved point inside the box.
        double nearest = 1e9;
        for (Eigen::Index j = 0; j < after.V.rows(); ++j) nearest = std::min(nearest, (after.V.row(j) - before.V.row(i)).norm());
        QVERIFY2(nearest < 1e-4, qPrintable(QString("point %1 moved by %2").arg(i).arg(nearest)));
    }
}

// Cancel pressed as the run starts, before or during its step: the step is told as cancelled
// and nothing is left beside the body.
void TestRepairChild::cancel_at_once_still_tells_the_step() {
    io::write_stl(dir_ / "Model.stl", open_sphere());
    workers::RepairEnvironment env;
    // exec replaces the shell by sleep, so the terminate request reaches the process that is
    // really waiting and leaves no orphan behind.
    env.child_program = write_script(dir_ / "slow.sh", "exec sleep 120");
    workers::RepairWorker worker({dir_ / "Model.stl", false, true, repair::RepairMode::soft, false, std::nullopt}, env);
    QSignalSpy finished(&worker, &workers::RepairWorker::repair_finished);
    worker.start();
    worker.requestInterruption();
    QVERIFY(finished.wait(60000));
    worker.wait();
    const auto results = finished.at(0).at(0).value<workers::RepairResults>();
    QVERIFY(results.canceled);
    // The step must hold a value, and that value must be false. An empty one would mean that the
    // step was never told.
    QVERIFY(results.trimesh.has_value() && !*results.trimesh);
    QVERIFY(!results.output);
    QVERIFY(!fs::exists(dir_ / "Model-R1.stl"));
}

void TestRepairChild::standard_repair_program_is_not_taken_from_the_environment() {
    io::write_stl(dir_ / "Model.stl", open_sphere());
    // This script would succeed if it were used, so a skipped step proves that none of the three
    // variables was followed.
    const fs::path fake = write_script(dir_ / "WinRepairNative.exe", "cp \"$1\" \"$2\"");
    test::ScopedEnv a("WINREPAIR_NATIVE_PATH", fake.string());
    test::ScopedEnv b("WINREPAIR_NATIVE_EXE", fake.string());
    test::ScopedEnv c("MORCELA_WINREPAIR_EXE", fake.string());
    // native_program is left unset, unlike in run_standard_repair, so the worker has to look for
    // the program by itself.
    workers::RepairEnvironment env;
    env.is_windows = [] { return true; };
    workers::RepairWorker worker({dir_ / "Model.stl", true, false, repair::RepairMode::soft, false, std::nullopt}, env);
    QSignalSpy finished(&worker, &workers::RepairWorker::repair_finished);
    worker.start();
    QVERIFY(finished.wait(20000));
    worker.wait();
    const auto results = finished.at(0).at(0).value<workers::RepairResults>();
    QVERIFY(results.native_info.skipped);
    // This reason is not the one given off Windows, so the platform check was passed and the
    // search itself found nothing.
    QCOMPARE(results.native_info.skip_reason, std::string("WinRepairNative.exe not found in expected locations."));
}

// A QCoreApplication is enough: no widget is made, and the spies need just its event loop to
// receive the worker's signals.
QTEST_GUILESS_MAIN(TestRepairChild)
#include "test_repair_child.moc"
