/*
 * Drives the freeze watch end to end. A log sink stores the lines and their arrival times, the
 * watch is started on the application, and the GUI thread is then blocked on purpose so that the
 * report of the stall can be read back from the stored lines. Lines and times sit behind one mutex
 * because logging may come from another thread than the test's. The slots run in declaration
 * order, and that order matters: the first expects an empty log, while the second starts the watch
 * and leaves it running.
 */
#include "core/log.hpp"
#include "bootstrap/freeze_watch.hpp"

#include "test_paths.hpp"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace fw = morcela::bootstrap::freeze_watch;

// Keeps the GUI thread busy without returning to the event loop.
__attribute__((noinline)) void morcela_test_stall_gui_thread(int ms) {
    // noinline keeps this function as a frame of its own, so its name can be found in the logged
    // stack.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    volatile unsigned long spins = 0;
    while (std::chrono::steady_clock::now() < end) spins = spins + 1;
}

class TestFreezeWatch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void without_debug_flag_does_nothing();
    void reports_a_stall_with_the_gui_stack();
};

namespace {

using Clock = std::chrono::steady_clock;

// Guards both vectors below, which grow together: entry i of g_times is the arrival time of entry
// i of g_lines.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
std::vector<Clock::time_point> g_times;

// Log sink. The time is taken under the lock, so times are stored in the same order as lines.
void capture(std::string_view line) {
    std::lock_guard lock(g_lines_mutex);
    g_lines.emplace_back(line);
    g_times.push_back(Clock::now());
}

// Returns copies, so callers can inspect the lines after the lock is released while the watch goes
// on logging. Matching times are appended to the optional vector.
std::vector<std::string> lines_with(const std::string& needle, std::vector<Clock::time_point>* times = nullptr) {
    std::lock_guard lock(g_lines_mutex);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < g_lines.size(); ++i)
        if (g_lines[i].find(needle) != std::string::npos) {
            out.push_back(g_lines[i]);
            if (times) times->push_back(g_times[i]);
        }
    return out;
}

// Linux exposes each thread's name in /proc/self/task/<tid>/comm. A thread that ends during the
// scan yields an empty name, which does not match, and a failed listing gives false.
bool has_thread(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return true;
    }
    return false;
}

int heartbeat_timers() {
    int n = 0;
    for (auto* timer : qApp->findChildren<QTimer*>())
        n += timer->objectName() == QLatin1String("freeze_watch_heartbeat");
    return n;
}

}  // namespace

void TestFreezeWatch::initTestCase() { morcela::core::set_log_sink(capture); }

void TestFreezeWatch::without_debug_flag_does_nothing() {
    const int timers = qApp->findChildren<QTimer*>().size();
    // Arguments that merely resemble the plain -d of the next test must not start the watch.
    QVERIFY(!fw::start(*qApp, {"morcela", "-q", "--debug-full", "-dd"}));
    QTest::qWait(50);
    QCOMPARE(qApp->findChildren<QTimer*>().size(), timers);
    QVERIFY(!has_thread("freeze-watch"));
    std::lock_guard lock(g_lines_mutex);
    QVERIFY(g_lines.empty());
}

void TestFreezeWatch::reports_a_stall_with_the_gui_stack() {
    fw::Timings timings;
    timings.freeze_seconds = 0.5;
    timings.beat_ms = 50;
    timings.repeat_seconds = 1.0;
    timings.check_ms = 100;
    QVERIFY(fw::start(*qApp, {"morcela", "-d"}, timings));
    QCOMPARE(heartbeat_timers(), 1);
    QCOMPARE(lines_with("Freeze watch on (-d): the main thread stack is logged after ").size(),
             std::size_t(1));
    // Polled, since the new thread may take its name a little after start returns.
    QTRY_VERIFY(has_thread("freeze-watch"));
    QTest::qWait(300);
    QVERIFY(lines_with("Freeze:").empty());

    // Reported at the first check past 0.5 s, then again each time more than 1 s has passed.
    morcela_test_stall_gui_thread(2600);
    QTRY_COMPARE_WITH_TIMEOUT(lines_with("Freeze: the window responds again").size(), std::size_t(1), 30000);

    std::vector<Clock::time_point> times;
    const auto frozen = lines_with("Freeze: the window has not responded for ", &times);
    // With a 2.6 s stall the reports fall near 0.6 s and 1.7 s. A third one, due about 2.8 s or
    // slightly earlier, may or may not come before the stall ends.
    QVERIFY2(frozen.size() == 2 || frozen.size() == 3, std::to_string(frozen.size()).c_str());
    for (std::size_t i = 1; i < times.size(); ++i) QVERIFY(times[i] - times[i - 1] > std::chrono::seconds(1));
    const std::string& report = frozen.front();
    std::ofstream(morcela::test::artifacts_dir() / "freeze_watch_report.txt") << report;
    QVERIFY(report.starts_with("WARNING:morcela.bootstrap.freeze_watch:Freeze: the window has not responded for "));
    QVERIFY2(report.find(" s; main thread stack, the running function last:\n") != std::string::npos,
             report.c_str());
    // Innermost call last: the stalled function comes after the test that called it.
    const auto stalled = report.find("morcela_test_stall_gui_thread");
    const auto caller = report.find("TestFreezeWatch::reports_a_stall_with_the_gui_stack");
    QVERIFY2(stalled != std::string::npos && caller != std::string::npos && caller < stalled, report.c_str());

    const std::string resumed = lines_with("Freeze: the window responds again").front();
    // The stall lasts 2.6 s, so 2 or 3 fits either way of rounding, and 4 leaves room for a slow
    // machine.
    QVERIFY2(std::regex_match(resumed, std::regex("WARNING:morcela\\.bootstrap\\.freeze_watch:Freeze: the window "
                                                  "responds again, after [234] s\n")),
             resumed.c_str());

    // Responsive again: no further report.
    QTest::qWait(400);
    // The extra one is the "responds again" line, which also contains "Freeze:".
    QCOMPARE(lines_with("Freeze:").size(), frozen.size() + 1);
}

QTEST_GUILESS_MAIN(TestFreezeWatch)
#include "test_freeze_watch.moc"
