// Each engine flag reaches its role before any window exists and exits with its code.
#include "test_paths.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// Starts the built morcela program as a child process with chosen environment variables and
// arguments, then judges it by its exit code, its merged output and the files it leaves. Slots
// with a _data partner run once per row that the partner fills in beforehand. The tests share no
// state: they go through run(), which builds a fresh environment for each child and waits for its
// end.
class TestProcessRoles : public QObject {
    Q_OBJECT

private slots:
    void engine_flag_reaches_its_role_data();
    void engine_flag_reaches_its_role();
    void repair_worker_reports_in_its_files();
    void without_a_display_the_window_roles_say_so_data();
    void without_a_display_the_window_roles_say_so();
    void batch_without_a_target_ends_at_once_data();
    void batch_without_a_target_ends_at_once();
};

namespace {

// The default code of -1 stays when the child timed out or did not exit normally, so such a run
// cannot pass for one of the expected codes.
struct Run {
    int code = -1;
    QString output;
};

// Runs the program to its end and returns its code and output. With minimal_platform false the
// platform choice is left to Qt, which the tests of a missing display need because the minimal
// platform opens without one.
Run run(const QMap<QString, QString>& vars, const QStringList& args = {}, bool minimal_platform = true) {
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    // No display: a role that wrongly reached the GUI would fail loudly.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    if (minimal_platform) env.insert("QT_QPA_PLATFORM", "minimal");
    else env.remove("QT_QPA_PLATFORM");
    // Applied after the removals above, so a caller can put a removed variable back: passing
    // DISPLAY as ":97" gives the child that display again.
    for (auto it = vars.begin(); it != vars.end(); ++it) env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    // Standard error is merged into standard output, so the tests find a message whichever of the
    // two the program writes to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(MORCELA_BUILD_DIR "/src/morcela", args);
    Run result;
    // The wait also returns false when the program could not be started. After a crash Qt gives no
    // valid exit code, so the defaults are returned instead, and the second wait lets the killed
    // child end before its QProcess is destroyed.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.code = process.exitCode();
    result.output = QString::fromUtf8(process.readAll());
    return result;
}

}  // namespace

// A row with a null line is judged by its exit code and by the absence of the language line, since
// any output contains an empty string.
void TestProcessRoles::engine_flag_reaches_its_role_data() {
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("line");
    // Without a private exchange folder the cap-top child ends with code 2.
    QTest::newRow("triangulation") << "MORCELA_TRIANGLE_ENGINE" << "1" << QStringList{} << 2
                                   << "cap top worker: no private exchange folder";
    // Without an exchange folder the spline intersection child ends silently with code 2.
    QTest::newRow("spline") << "MORCELA_SPLINE_INTERSECT" << "1" << QStringList{} << 2 << QString();
    // Without an exchange folder the decimation child ends silently with code 2.
    QTest::newRow("decimation") << "MORCELA_SIMPLIFY_ENGINE" << "1" << QStringList{} << 2 << QString();
    // This row sets neither path variable, and the expected code is 1 where the other engine rows
    // expect 2.
    QTest::newRow("repair without paths") << "MORCELA_TRIMESH_REPAIR" << "1" << QStringList{} << 1
                                          << "Mesh repair worker: missing input or output path";
    // The worker roles win over the GUI roles.
    QTest::newRow("flag beats subprocess") << "MORCELA_TRIANGLE_ENGINE" << "1" << QStringList{"--batch", "x"} << 2
                                           << "cap top worker: no private exchange folder";
    // The self-check wins over every engine flag.
    QTest::newRow("self-check first") << "MORCELA_SIMPLIFY_ENGINE" << "1" << QStringList{"--check-modules"} << 0
                                      << "Morcela --check-modules";
}

void TestProcessRoles::engine_flag_reaches_its_role() {
    QFETCH(QString, flag);
    QFETCH(QString, value);
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, line);
    // MORCELA_SUBPROCESS is set as well, so each row also shows that the tested role is chosen
    // before the window role.
    const Run result = run({{flag, value}, {"MORCELA_SUBPROCESS", "1"}}, args);
    QVERIFY2(result.output.contains(line), qPrintable(result.output));
    // The language line serves as the sign that start-up went on towards the window; a role that
    // ends early must not print it.
    QVERIFY2(!result.output.contains("Using UI language"), qPrintable(result.output));
    // The self-check may end with 0 or 1, so its code column is not compared. The row is picked by
    // its tag: renaming it there means renaming it here.
    if (QString(QTest::currentDataTag()) == "self-check first") QVERIFY(result.code == 0 || result.code == 1);
    else QCOMPARE(result.code, code);
}

// The worker takes its paths from environment variables. As in.stl is never written, the run must
// fail, yet still leave a result file and a complete debug log.
void TestProcessRoles::repair_worker_reports_in_its_files() {
    const auto dir = morcela::test::scratch_dir("roles_repair");
    const fs::path result_file = dir / "result.json", debug_log = dir / "debug.log";
    const Run result = run({{"MORCELA_TRIMESH_REPAIR", "1"},
                            {"MORCELA_TRIMESH_INPUT", QString::fromStdString((dir / "in.stl").string())},
                            {"MORCELA_TRIMESH_OUTPUT", QString::fromStdString((dir / "out.stl").string())},
                            {"MORCELA_TRIMESH_RESULT_FILE", QString::fromStdString(result_file.string())},
                            {"MORCELA_TRIMESH_DEBUG_LOG", QString::fromStdString(debug_log.string())}});
    QCOMPARE(result.code, 1);
    std::ifstream in(result_file);
    std::stringstream json;
    json << in.rdbuf();
    QVERIFY2(json.str().find("\"ok\": false") != std::string::npos, json.str().c_str());
    // The input does not exist: the engine says so.
    QVERIFY2(json.str().find("\"error\": \"[morcela_repair] missing input: " + (dir / "in.stl").string() + "\"") !=
                 std::string::npos,
             json.str().c_str());
    std::ifstream log_in(debug_log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(log_in, l);) lines.push_back(l);
    // Guards the indexes below: with at least five lines, the last one is distinct from the four
    // read by position.
    QVERIFY(lines.size() >= 5);
    QVERIFY(lines[0].starts_with("[intercept] started  pid="));
    QCOMPARE(QString::fromStdString(lines[1]), "[intercept] result_file=" + QString::fromStdString(result_file.string()));
    QCOMPARE(QString::fromStdString(lines[2]), QString("[intercept] progress_file="));
    QVERIFY(lines[3].find("  mode=soft") != std::string::npos);
    QCOMPARE(QString::fromStdString(lines.back()), QString("[intercept] exiting with code 1"));
    QVERIFY(!fs::exists(dir / "out.stl"));
}

void TestProcessRoles::without_a_display_the_window_roles_say_so_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("role");
    // Each role is crossed with a missing and a dead display, which makes six rows.
    QTest::addColumn<QString>("reason");
    // The watchdog (a plain start), the window under the watchdog, and a run without watchdog.
    for (const QString role : {"", "MORCELA_SUBPROCESS", "MORCELA_NO_WATCHDOG"}) {
        const QString name = role.isEmpty() ? "watchdog" : role;
        QTest::newRow(qPrintable(name + ", no DISPLAY")) << "" << role << "DISPLAY is not set";
        // A display nobody serves (an SSH session whose forwarding is gone).
        QTest::newRow(qPrintable(name + ", dead DISPLAY")) << ":97" << role << "the X display \":97\" cannot be opened";
    }
}

void TestProcessRoles::without_a_display_the_window_roles_say_so() {
    QFETCH(QString, display);
    QFETCH(QString, role);
    QFETCH(QString, reason);
    // The state folder is a fresh scratch folder, so the search for crash reports at the end looks
    // only at what this run wrote.
    const auto state = morcela::test::scratch_dir("roles_no_display");
    QMap<QString, QString> vars{{"XDG_STATE_HOME", QString::fromStdString(state.string())}};
    // run() has removed DISPLAY, so it exists in the child only for rows that name one.
    if (!display.isEmpty()) vars.insert("DISPLAY", display);
    if (!role.isEmpty()) vars.insert(role, "1");
    const Run result = run(vars, {"--help"}, false);
    QCOMPARE(result.code, 3);  // not a crash, not a signal
    QVERIFY2(result.output.contains("morcela: no display found (" + reason + "): the window cannot open."),
             qPrintable(result.output));
    QVERIFY2(!result.output.contains("crash", Qt::CaseInsensitive), qPrintable(result.output));
    // No crash report was filed.
    std::error_code ec;
    // With an error code given, a folder that cannot be opened yields an empty range, so a run
    // that wrote nothing passes.
    for (const auto& entry : fs::recursive_directory_iterator(state, ec))
        QVERIFY2(entry.path().filename().string().find("CRASH") == std::string::npos, entry.path().c_str());
}

// Each row leaves --batch without a usable target: as the last argument, or followed by one with
// no visible text.
void TestProcessRoles::batch_without_a_target_ends_at_once_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no argument after it") << QStringList{"--batch"};
    QTest::newRow("empty target") << QStringList{"--batch", ""};
    QTest::newRow("blank target") << QStringList{"--batch", "  "};
    QTest::newRow("debug before it") << QStringList{"-d", "--batch"};
}

// Exit code 2 (nothing processed) and a line on standard error, before any window exists.
void TestProcessRoles::batch_without_a_target_ends_at_once() {
    QFETCH(QStringList, args);
    const Run result = run({}, args);
    QCOMPARE(result.code, 2);
    QVERIFY2(result.output.contains("morcela: --batch needs a target: a Quotation job folder or a .mcl project file."),
             qPrintable(result.output));
    QVERIFY2(!result.output.contains("Using UI language"), qPrintable(result.output));
}

// The test process itself gets a QCoreApplication only, so it runs on machines without a display.
QTEST_GUILESS_MAIN(TestProcessRoles)
#include "test_process_roles.moc"
