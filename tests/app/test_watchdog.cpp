// The real executable through its watchdog: relayed start, crash report, session logs, direct run.
#include "test_paths.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

// Starts the built morcela executable for real and judges it from outside: /proc for its
// processes, the pipe for its output, and a scratch state directory for its logs and crash
// reports. Some tests go through QProcess and start_and_wait; those that need their own signal
// settings or must drop the reading end of the pipe use launch, read_until and wait_end. In both
// routes a test waits for the start-up line before it looks up the child or sends a signal, since
// neither means much earlier. The directory given to environment is the one logs_of searches
// afterwards, so a test keeps one state path throughout.
class TestWatchdog : public QObject {
    Q_OBJECT

private slots:
    void plain_launch_shows_window_through_watchdog();
    void child_killed_by_sigsegv_gives_crash_report();
    void debug_run_keeps_ten_session_logs();
    void no_watchdog_runs_without_parent();
    void closed_output_does_not_end_watchdog();
    void hangup_ignored_at_start_stays_ignored();
    void hangup_reaches_child();
};

namespace {

// A file that cannot be opened gives an empty string, as for a process already gone from /proc.
// Reading goes on to end of file without asking for the size, because files under /proc report a
// size of 0.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts from the environment of the test itself. The extra values go in last, so they can bring
// back a variable removed here, as no_watchdog_runs_without_parent does.
QProcessEnvironment environment(const fs::path& state, const QMap<QString, QString>& extra = {}) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", QString::fromStdString(state.string()));
    env.insert("MORCELA_USER_CONFIG_DIR", QString::fromStdString((state / "config").string()));
    env.insert("MORCELA_LANG", "");
    // The watchdog's child is marked by MORCELA_SUBPROCESS, and MORCELA_NO_WATCHDOG gives a run
    // without a child; either one inherited from outside would change which process a test is
    // looking at.
    env.remove("MORCELA_SUBPROCESS");
    env.remove("MORCELA_NO_WATCHDOG");
    for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value());
    return env;
}

fs::path logs_of(const fs::path& state) { return state / "Morcela" / "logs"; }

// Child pids of pid, from /proc.
std::vector<qint64> children_of(qint64 pid) {
    std::vector<qint64> out;
    // The kernel lists children per thread. This is the list of the main thread, whose id equals
    // the pid, so a child forked by another thread would not be in it. A process that is gone
    // gives an empty list.
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (qint64 child; in >> child;) out.push_back(child);
    return out;
}

// A directory that does not exist gives an empty list, as the iterator made with an error code
// does not throw there. Tests depend on this when they ask for reports before any was written. The
// order of the result is unspecified.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
}

// Starts the program and waits for its start-up line; returns the output so far.
QString start_and_wait(QProcess& program, const QStringList& args, const QString& line = "INFO:morcela.main:started") {
    // Only standard output is read below, so without merging a line written to standard error
    // would be missed.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(MORCELA_BUILD_DIR "/src/morcela", args);
    if (!program.waitForStarted(10000)) return {};
    QString output;
    QElapsedTimer timer;
    timer.start();
    // The loop also ends after 30 seconds or when the program stops, so callers must look for the
    // line in the result themselves.
    while (!output.contains(line) && timer.elapsed() < 30000 && program.state() == QProcess::Running) {
        // Short waits let the time limit and the state be checked even when the program prints
        // nothing. The call also lets QProcess notice that the program has ended, as no event loop
        // runs here.
        program.waitForReadyRead(200);
        output += QString::fromUtf8(program.readAll());
    }
    return output;
}

// The program started by hand, as a shell would start it, its standard output and
// error on one pipe; killed (its child then gets SIGTERM) if a test stops early.
struct Launched {
    // Stays -1 when launch failed. Tests check it before sending signals, because kill with -1
    // addresses every process the user may signal.
    pid_t pid = -1;
    int output = -1;  // read end
    // Set once waitpid has collected the process. Its number may be reused from then on, so the
    // destructor must no longer signal it.
    bool reaped = false;

    Launched() = default;
    Launched(pid_t pid, int output) : pid(pid), output(output) {}
    // Two copies would both kill the same process and close the same descriptor.
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;
    Launched(Launched&& other) noexcept : pid(std::exchange(other.pid, -1)), output(std::exchange(other.output, -1)) {}
    ~Launched() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught or blocked, so this wait comes to an end; it is repeated
            // when a signal interrupts it, or a zombie would remain.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (output >= 0) ::close(output);
    }
    // Resetting to -1 keeps a second call, or the destructor, from closing a number that may by
    // then belong to another file.
    void close_output() {
        if (output >= 0) ::close(output);
        output = -1;
    }
};

// Uses fork and execve directly so that the test decides which signals are ignored at start and
// owns the read end of the output. A failed pipe or fork gives pid -1; a failed execve shows up
// later as exit code 127.
Launched launch(const QProcessEnvironment& env, const QStringList& args, bool ignore_hangup = false) {
    // All text is prepared before the fork: in a process with threads, the forked child may only
    // call async-signal-safe functions until execve, which rules out allocating memory.
    std::vector<std::string> arg_text{MORCELA_BUILD_DIR "/src/morcela"}, env_text;
    for (const auto& arg : args) arg_text.push_back(arg.toStdString());
    for (const auto& entry : env.toStringList()) env_text.push_back(entry.toStdString());
    // These hold bare pointers into arg_text and env_text, so both must be complete before this
    // point and stay unchanged until execve. Each list ends with a null pointer, as execve
    // requires.
    std::vector<char*> argv, envp;
    for (auto& text : arg_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    int fds[2];
    // Close-on-exec drops both original descriptors in the program. The copies made by dup2 do not
    // carry the flag, so the program holds the pipe only as its standard output and error, and the
    // test has the only read end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        // Handlers fall back to the default at execve, but an ignored signal stays ignored.
        // Without this, the way the test runner was started would leak into the program.
        for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
        ::signal(SIGHUP, ignore_hangup ? SIG_IGN : SIG_DFL);
        // The set of blocked signals survives execve too; a blocked SIGTERM would keep the later
        // requests from taking effect.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The write end is closed above in either case: while the test held it open, the pipe could
    // never report end of file.
    if (pid < 0) {
        ::close(fds[0]);
        return {};
    }
    return Launched(pid, fds[0]);
}

// Reads the pipe for up to a minute or until it holds text; returns what was read.
std::string read_until(int fd, const std::string& text) {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The whole output is searched each time, so a text split over two reads is still found.
    while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Nothing to read within 200 ms, or an interrupted poll, just leads back to the deadline,
        // so a silent program cannot hold the loop.
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // End of file: no process holds the write end any more, so the text can no longer arrive.
        if (n == 0) break;
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    return output;
}

// Whether the program has ended; reaps it and gives its wait status.
std::optional<int> ended(Launched& program) {
    int status = 0;
    // The status is given only once: after the process is reaped, later calls return nothing, just
    // as for one still running, so the caller must keep what it gets. The value is the raw wait
    // status, to be read with WIFEXITED and WEXITSTATUS.
    if (program.reaped || ::waitpid(program.pid, &status, WNOHANG) != program.pid) return std::nullopt;
    program.reaped = true;
    return status;
}

// Waits up to a minute for the program to end, reading its pipe meanwhile when there is
// one. Gives its wait status, none when it is still running.
std::optional<int> wait_end(Launched& program) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = ended(program)) return status;
        if (program.output < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The output is thrown away but has to be read: a pipe holds a limited amount, and a
        // program that fills it blocks in its write and never ends.
        pollfd ready{program.output, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(program.output, buffer, sizeof buffer);
        // At end of file poll would return at once each time. Closing the descriptor moves the
        // loop to the sleeping branch above instead of letting it spin.
        if (n == 0 || (n < 0 && errno != EINTR)) program.close_output();
    }
    return std::nullopt;
}

// The SigIgn mask of a process.
std::uint64_t ignored_signals(qint64 pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    // The label is seven characters long; after it come a tab, which stoull skips, and the mask in
    // hexadecimal.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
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
    // Entries in environ end with a null byte. Searching for it as well pins the whole value, so
    // that 10 would not pass for 1.
    QVERIFY(environ_text.find(std::string("MORCELA_SUBPROCESS=1") + '\0') != std::string::npos);
    QCOMPARE(fs::read_symlink("/proc/" + std::to_string(children[0]) + "/exe"),
             fs::read_symlink("/proc/" + std::to_string(program.processId()) + "/exe"));

    // A termination request reaches the child; the watchdog ends with its code.
    program.terminate();
    QVERIFY(program.waitForFinished(15000));
    // The watchdog received SIGTERM yet must exit by itself; if the signal had ended it, Qt would
    // report CrashExit.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY(files_starting(logs_of(state), "morcela_log_").empty());  // no -d, no session log
    QVERIFY(!fs::exists(fs::path("/proc") / std::to_string(children[0]) / "exe"));
    // A requested stop is not a crash: no report.
    QVERIFY(files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty());
}

// The signal goes to the child only. The crash is then followed through each place that records
// it: the report file, the console output, the exit code and the session log.
void TestWatchdog::child_killed_by_sigsegv_gives_crash_report() {
    const auto state = morcela::test::scratch_dir("watchdog_segv");
    QProcess program;
    program.setProcessEnvironment(environment(state));
    const QString started = start_and_wait(program, {"-d"});
    QVERIFY2(started.contains("INFO:morcela.main:started"), qPrintable(started));
    const auto children = children_of(program.processId());
    QCOMPARE(children.size(), std::size_t(1));
    ::kill(static_cast<pid_t>(children[0]), SIGSEGV);

    // The folder is polled because the watchdog does not end yet: it stays until its dialog is
    // closed.
    QTRY_VERIFY_WITH_TIMEOUT(!files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty(), 30000);
    // The report is written before the dialog opens; a termination request closes the dialog.
    QTest::qWait(500);
    program.terminate();
    QVERIFY(program.waitForFinished(15000));
    // start_and_wait has already taken the first part out of QProcess, so both parts are needed
    // for the full output.
    const QString output = started + QString::fromUtf8(program.readAll());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // An exit status keeps the low eight bits: -11 is 0xFFFFFFF5, whose last byte 0xF5 is 245.
    QCOMPARE(program.exitCode(), 256 - 11);  // the child's -11 as a process status
    QVERIFY2(output.contains("Watchdog detected crash: Segmentation Fault (SIGSEGV)"), qPrintable(output));

    const auto reports = files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_");
    QCOMPARE(reports.size(), std::size_t(1));
    QVERIFY(QString::fromStdString(reports[0].filename().string())
                .contains(QRegularExpression("^CRASH_LOG_WATCHDOG_\\d{8}_\\d{6}\\.txt$")));
    QVERIFY2(output.contains("Crash log saved to " + QString::fromStdString(reports[0].string())), qPrintable(output));
    const std::string report = read_file(reports[0]);
    QVERIFY2(report.starts_with("Segmentation Fault (SIGSEGV)\n\nLast Log Output:\n"), report.c_str());
    // This line comes from the child's own crash handler, so finding it shows that output written
    // during the crash still reached the report.
    QVERIFY2(report.find("Fatal fault: Segmentation fault (SIGSEGV)") != std::string::npos, report.c_str());
    QVERIFY(report.find("Full session log: ") != std::string::npos);
    QVERIFY(report.find("\n\n--- SYSTEM REPORT ---\nDate: ") != std::string::npos);
    // Together with the check before, this demands exactly one blank line above the heading: two
    // line feeds, not three.
    QVERIFY(report.find("\n\n\n--- SYSTEM REPORT") == std::string::npos);
    // The line feed put before each label makes sure that it begins a line. Only the platform has
    // a fixed value, as the others depend on the machine; a failure prints the missing label.
    for (const char* line : {"App Version: ", "Install Mode: ", "Platform: Linux ", "OS ID: ", "Kernel: ", "Arch: ",
                             "Session Type: ", "Desktop: ", "WM/Compositor: ", "GPU: ", "Memory: "})
        QVERIFY2(report.find(std::string("\n") + line) != std::string::npos, line);
    QVERIFY(report.ends_with("\n---------------------"));

    const auto logs = files_starting(logs_of(state), "morcela_log_");
    QCOMPARE(logs.size(), std::size_t(1));
    const std::string session = read_file(logs[0]);
    // The log holds the code before it is cut to eight bits: -11 in 32 bits is 0xFFFFFFF5, while
    // the process status above is 245.
    QVERIFY(session.find("\n=== watchdog: application exited with code -11 = 0xFFFFFFF5 ===\n") != std::string::npos);
    QVERIFY(session.find("\n=== WATCHDOG CRASH REPORT ===\nSegmentation Fault (SIGSEGV)") != std::string::npos);
}

void TestWatchdog::debug_run_keeps_ten_session_logs() {
    const auto state = morcela::test::scratch_dir("watchdog_session");
    fs::create_directories(logs_of(state));
    // Twelve older logs; the nine newest stay beside the new one.
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 12; ++i) {
        // Names rise with i just as the times do: i = 3 gives morcela_log_20200100_00003.txt and i
        // = 11 gives morcela_log_20200101_00001.txt.
        const fs::path old = logs_of(state) / ("morcela_log_2020010" + std::to_string(i / 10) + "_0000" +
                                               std::to_string(i % 10) + ".txt");
        std::ofstream(old) << "old " << i << "\n";
        // The files were all written just now, so their ages are set by hand: 100 hours for i = 0
        // down to 89 hours for i = 11.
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
    // Twelve old logs and the new one make 13; keeping ten removes the three oldest, i = 0, 1 and
    // 2.
    for (int i = 0; i < 3; ++i)
        QVERIFY(!fs::exists(logs_of(state) / ("morcela_log_2020010" + std::to_string(i / 10) + "_0000" +
                                              std::to_string(i % 10) + ".txt")));
    // The old logs lie at least 89 hours back, so the last one after sorting is the log of this
    // run.
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
    const std::string session = read_file(logs.back());
    QVERIFY2(session.starts_with("Morcela session log "), session.c_str());
    QVERIFY(session.find("\ncmd: ") != std::string::npos);
    // A relayed line carries a time with milliseconds, as in 12:34:56.789, and the line feeds at
    // both ends make sure that it is a whole line.
    QVERIFY(QString::fromStdString(session).contains(QRegularExpression("\\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3} E INFO:morcela\\.main:started\\n")));
    QVERIFY(session.find("\n=== watchdog: application exited with code ") != std::string::npos);
}

// The start-up line must come from a process that has no child, so the program does its work in
// the process that was started.
void TestWatchdog::no_watchdog_runs_without_parent() {
    const auto state = morcela::test::scratch_dir("watchdog_none");
    QProcess program;
    program.setProcessEnvironment(environment(state, {{"MORCELA_NO_WATCHDOG", "1"}}));
    const QString output = start_and_wait(program, {});
    QVERIFY2(output.contains("INFO:morcela.main:started"), qPrintable(output));
    QVERIFY(children_of(program.processId()).empty());
    program.kill();
    // Reaps the killed program before the QProcess object goes away, which would otherwise warn
    // about a process still running.
    program.waitForFinished(5000);
}

void TestWatchdog::closed_output_does_not_end_watchdog() {
    // As in `morcela 2>&1 | head -1`: the reader of the output goes away once started.
    const auto state = morcela::test::scratch_dir("watchdog_closed_output");
    Launched program = launch(environment(state), {"-d"});
    QVERIFY(program.pid > 0);
    const std::string started = read_until(program.output, "INFO:morcela.main:started");
    QVERIFY2(started.find("INFO:morcela.main:started") != std::string::npos, started.c_str());
    const auto children = children_of(program.pid);
    QCOMPARE(children.size(), std::size_t(1));
    // The child gets the broken-pipe signal as it was at start, not the watchdog's.
    QVERIFY(!(ignored_signals(children[0]) & (std::uint64_t(1) << (SIGPIPE - 1))));
    // From here on, writes to the program's standard output or error find no reader and fail with
    // a broken pipe.
    program.close_output();

    // The child's crash handler writes to its output: the watchdog still reports the crash.
    ::kill(static_cast<pid_t>(children[0]), SIGSEGV);
    // ended reaps the process and gives the status only once, so it is kept here. Watching it
    // stops the loop at once if the watchdog dies instead of reporting.
    std::optional<int> early_end;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty() && !(early_end = ended(program)) &&
           std::chrono::steady_clock::now() < deadline)
        QTest::qWait(100);
    QVERIFY2(!early_end, qPrintable(QString("watchdog ended with wait status %1").arg(early_end.value_or(0))));
    // The loop may also have ended at its deadline, so the report itself is checked again.
    QVERIFY(!files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty());
    QTest::qWait(500);
    ::kill(program.pid, SIGTERM);  // closes the crash dialog
    const auto status = wait_end(program);
    QVERIFY(status.has_value());
    // The exit code has a meaning only after a normal exit; a watchdog ended by SIGPIPE would fail
    // here.
    QVERIFY(WIFEXITED(*status));
    QCOMPARE(WEXITSTATUS(*status), 256 - SIGSEGV);

    // The session log still got the output nobody read.
    const auto logs = files_starting(logs_of(state), "morcela_log_");
    QCOMPARE(logs.size(), std::size_t(1));
    const std::string session = read_file(logs[0]);
    QVERIFY2(session.find("Fatal fault: Segmentation fault (SIGSEGV)") != std::string::npos, session.c_str());
}

void TestWatchdog::hangup_ignored_at_start_stays_ignored() {
    // As under nohup.
    const auto state = morcela::test::scratch_dir("watchdog_nohup");
    // The last argument makes launch set SIGHUP to ignored, a setting that execve passes on.
    Launched program = launch(environment(state), {}, true);
    QVERIFY(program.pid > 0);
    const std::string started = read_until(program.output, "INFO:morcela.main:started");
    QVERIFY2(started.find("INFO:morcela.main:started") != std::string::npos, started.c_str());
    const auto children = children_of(program.pid);
    QCOMPARE(children.size(), std::size_t(1));
    const std::uint64_t hangup = std::uint64_t(1) << (SIGHUP - 1);
    QVERIFY(ignored_signals(program.pid) & hangup);
    QVERIFY(ignored_signals(children[0]) & hangup);

    // A hang-up reaching both ends neither; a termination request still does.
    ::kill(static_cast<pid_t>(children[0]), SIGHUP);
    ::kill(program.pid, SIGHUP);
    ::kill(program.pid, SIGTERM);
    const auto status = wait_end(program);
    QVERIFY(status.has_value());
    QVERIFY(WIFEXITED(*status));
    // This tells which signal ended the child: SIGTERM gives 256 - 15 = 241, while a hang-up would
    // have given 256 - 1 = 255.
    QCOMPARE(WEXITSTATUS(*status), 256 - SIGTERM);
    QVERIFY(files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty());
}

// Only the watchdog is sent the hang-up, so the child can end with that signal's code, 256 - 1 =
// 255, only if the watchdog passes it on.
void TestWatchdog::hangup_reaches_child() {
    // Closing the terminal closes the program, without a crash report.
    const auto state = morcela::test::scratch_dir("watchdog_hangup");
    Launched program = launch(environment(state), {});
    QVERIFY(program.pid > 0);
    const std::string started = read_until(program.output, "INFO:morcela.main:started");
    QVERIFY2(started.find("INFO:morcela.main:started") != std::string::npos, started.c_str());
    const auto children = children_of(program.pid);
    QCOMPARE(children.size(), std::size_t(1));
    QVERIFY(!(ignored_signals(children[0]) & (std::uint64_t(1) << (SIGHUP - 1))));

    ::kill(program.pid, SIGHUP);
    const auto status = wait_end(program);
    QVERIFY(status.has_value());
    QVERIFY(WIFEXITED(*status));
    QCOMPARE(WEXITSTATUS(*status), 256 - SIGHUP);
    QVERIFY(files_starting(logs_of(state), "CRASH_LOG_WATCHDOG_").empty());
}

// No GUI application is needed here, as the window belongs to the started program; the test itself
// only needs an event loop for QProcess and the timed waits.
QTEST_GUILESS_MAIN(TestWatchdog)
#include "test_watchdog.moc"
