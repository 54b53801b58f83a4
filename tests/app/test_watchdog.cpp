// The real executable through its watchdog: relayed start, crash report, session logs, direct run.
#include "test_paths.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

class TestWatchdog : public QObject {
    Q_OBJECT

private slots:
    void plain_launch_shows_window_through_watchdog();
    void child_killed_by_sigsegv_gives_crash_report();
    void debug_run_keeps_ten_session_logs();
    void no_watchdog_runs_without_parent();
};

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

QProcessEnvironment environment(const fs::path& state, const QMap<QString, QString>& extra = {}) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", QString::fromStdString(state.string()));
    env.insert("MORCELA_USER_CONFIG_DIR", QString::fromStdString((state / "config").string()));
    env.insert("MORCELA_LANG", "");
    env.remove("MORCELA_SUBPROCESS");
    env.remove("MORCELA_NO_WATCHDOG");
    for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value());
    return env;
}

fs::path logs_of(const fs::path& state) { return state / "Morcela" / "logs"; }

// Child pids of pid, from /proc.
std::vector<qint64> children_of(qint64 pid) {
    std::vector<qint64> out;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (qint64 child; in >> child;) out.push_back(child);
    return out;
}

std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
}

// Starts the program and waits for its start-up line; returns the output so far.
QString start_and_wait(QProcess& program, const QStringList& args, const QString& line = "INFO:morcela.main:started") {
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(MORCELA_BUILD_DIR "/src/morcela", args);
    if (!program.waitForStarted(10000)) return {};
    QString output;
    QElapsedTimer timer;
    timer.start();
    while (!output.contains(line) && timer.elapsed() < 30000 && program.state() == QProcess::Running) {
        program.waitForReadyRead(200);
        output += QString::fromUtf8(program.readAll());
    }
    return output;
}

}  // namespace

void TestWatchdog::plain_launch_shows_window_through_watchdog() {
    const auto state = morcela::test::scratch_dir("watchdog_plain");
    QProcess program;
    program.setProcessEnvironment(environment(state));
    const QString output = start_and_wait(program, {});
    QVERIFY2(output.contains("INFO:morcela.main:started"), qPrintable(output));
    const auto children = children_of(program.processId());
    QCOMPARE(children.size(), std::size_t(1));
    // The GUI child runs the same executable with the flag set.
    const std::string environ_text = read_file("/proc/" + std::to_string(children[0]) + "/environ");
    QVERIFY(environ_text.find(std::string("MORCELA_SUBPROCESS=1") + '\0') != std::string::npos);
    QCOMPARE(fs::read_symlink("/proc/" + std::to_string(children[0]) + "/exe"),
             fs::read_symlink("/proc/" + std::to_string(program.processId()) + "/exe"));

    // A termination request reaches the child; the watchdog ends with its code.
    program.terminate();
    QVERIFY(program.waitForFinished(15000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY(files_starting(logs_of(state), "morcela_log_").empty());  // no -d, no session log
    QVERIFY(!fs::exists(fs::path("/proc") / std::to_string(children[0]) / "exe"));
    // A requested stop is not a crash: no report.
    QVERIFY(files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty());
}

void TestWatchdog::child_killed_by_sigsegv_gives_crash_report() {
    const auto state = morcela::test::scratch_dir("watchdog_segv");
    QProcess program;
    program.setProcessEnvironment(environment(state));
    const QString started = start_and_wait(program, {"-d"});
    QVERIFY2(started.contains("INFO:morcela.main:started"), qPrintable(started));
    const auto children = children_of(program.processId());
    QCOMPARE(children.size(), std::size_t(1));
    ::kill(static_cast<pid_t>(children[0]), SIGSEGV);

    QTRY_VERIFY_WITH_TIMEOUT(!files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty(), 30000);
    // The report is written before the dialog opens; a termination request closes the dialog.
    QTest::qWait(500);
    program.terminate();
    QVERIFY(program.waitForFinished(15000));
    const QString output = started + QString::fromUtf8(program.readAll());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 256 - 11);  // the child's -11 as a process status
    QVERIFY2(output.contains("Watchdog detected crash: Segmentation Fault (SIGSEGV)"), qPrintable(output));

    const auto reports = files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_");
    QCOMPARE(reports.size(), std::size_t(1));
    QVERIFY(QString::fromStdString(reports[0].filename().string())
                .contains(QRegularExpression("^CRASH_LOG_WATCHDOG_\\d{8}_\\d{6}\\.txt$")));
    QVERIFY2(output.contains("Crash log saved to " + QString::fromStdString(reports[0].string())), qPrintable(output));
    const std::string report = read_file(reports[0]);
    QVERIFY2(report.starts_with("Segmentation Fault (SIGSEGV)\n\nLast Log Output:\n"), report.c_str());
    QVERIFY2(report.find("Fatal fault: Segmentation fault (SIGSEGV)") != std::string::npos, report.c_str());
    QVERIFY(report.find("Full session log: ") != std::string::npos);
    QVERIFY(report.find("\n\n--- SYSTEM REPORT ---\nDate: ") != std::string::npos);
    QVERIFY(report.find("\n\n\n--- SYSTEM REPORT") == std::string::npos);
    for (const char* line : {"App Version: ", "Install Mode: ", "Platform: Linux ", "OS ID: ", "Kernel: ", "Arch: ",
                             "Session Type: ", "Desktop: ", "WM/Compositor: ", "GPU: ", "Memory: "})
        QVERIFY2(report.find(std::string("\n") + line) != std::string::npos, line);
    QVERIFY(report.ends_with("\n---------------------"));

    const auto logs = files_starting(logs_of(state), "morcela_log_");
    QCOMPARE(logs.size(), std::size_t(1));
    const std::string session = read_file(logs[0]);
    QVERIFY(session.find("\n=== watchdog: application exited with code -11 = 0xFFFFFFF5 ===\n") != std::string::npos);
    QVERIFY(session.find("\n=== WATCHDOG CRASH REPORT ===\nSegmentation Fault (SIGSEGV)") != std::string::npos);
}

void TestWatchdog::debug_run_keeps_ten_session_logs() {
    const auto state = morcela::test::scratch_dir("watchdog_session");
    fs::create_directories(logs_of(state));
    // Twelve older logs; the nine newest stay beside the new one.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 12; ++i) {
        const fs::path old = logs_of(state) / ("morcela_log_2020010" + std::to_string(i / 10) + "_0000" +
                                               std::to_string(i % 10) + ".txt");
        std::ofstream(old) << "old " << i << "\n";
        fs::last_write_time(old, now - std::chrono::hours(100 - i));
    }

    QProcess program;
    program.setProcessEnvironment(environment(state));
    const QString started = start_and_wait(program, {"-d"});
    QVERIFY2(started.contains("INFO:morcela.main:started"), qPrintable(started));
    program.terminate();
    QVERIFY(program.waitForFinished(15000));

    auto logs = files_starting(logs_of(state), "morcela_log_");
    QCOMPARE(logs.size(), std::size_t(10));
    for (int i = 0; i < 3; ++i)
        QVERIFY(!fs::exists(logs_of(state) / ("morcela_log_2020010" + std::to_string(i / 10) + "_0000" +
                                              std::to_string(i % 10) + ".txt")));
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
    const std::string session = read_file(logs.back());
    QVERIFY2(session.starts_with("Morcela session log "), session.c_str());
    QVERIFY(session.find("\ncmd: ") != std::string::npos);
    QVERIFY(QString::fromStdString(session).contains(QRegularExpression("\\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3} E INFO:morcela\\.main:started\\n")));
    QVERIFY(session.find("\n=== watchdog: application exited with code ") != std::string::npos);
}

void TestWatchdog::no_watchdog_runs_without_parent() {
    const auto state = morcela::test::scratch_dir("watchdog_none");
    QProcess program;
    program.setProcessEnvironment(environment(state, {{"MORCELA_NO_WATCHDOG", "1"}}));
    const QString output = start_and_wait(program, {});
    QVERIFY2(output.contains("INFO:morcela.main:started"), qPrintable(output));
    QVERIFY(children_of(program.processId()).empty());
    program.kill();
    program.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TestWatchdog)
#include "test_watchdog.moc"
