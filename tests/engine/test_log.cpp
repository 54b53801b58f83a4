/*
 * Checks the text of log lines, the level filter, the identity of loggers and logging from several
 * threads. Each test that writes lines first sets up a capture, logs through references from
 * get_logger, then compares the captured entries, one entry per line.
 */
#include "core/log.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace morcela::core;
using morcela::test::LogCapture;

TEST(Log, LineFormatAndDefaultLevel) {
    LogCapture cap(LogCapture::current_level);
    const auto& log = get_logger("morcela.core.test");
    log.debug("hidden");
    log.info("loaded ", 12, " triangles");
    log.warning("careful");
    log.error("broken: ", 1.5);
    auto captured = cap.captured();
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0], "INFO:morcela.core.test:loaded 12 triangles\n");
    EXPECT_EQ(captured[1], "WARNING:morcela.core.test:careful\n");
    EXPECT_EQ(captured[2], "ERROR:morcela.core.test:broken: 1.5\n");

    // The logger reference was taken before this call, so the change of level has to reach loggers
    // already handed out.
    set_log_level(LogLevel::Debug);
    log.debug("shown");
    captured = cap.captured();
    // The capture accumulates: the three earlier lines are still there and the new one is the
    // fourth.
    ASSERT_EQ(captured.size(), 4u);
    EXPECT_EQ(captured[3], "DEBUG:morcela.core.test:shown\n");
}

TEST(Log, SameNameSameLogger) {
    EXPECT_EQ(&get_logger("morcela.a.b"), &get_logger("morcela.a.b"));
    EXPECT_NE(&get_logger("morcela.a.b"), &get_logger("morcela.a.c"));
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    LogCapture cap(LogCapture::current_level);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value, since the loop goes on changing it while the threads
        // run.
        threads.emplace_back([t] {
            const auto& log = get_logger("morcela.test.thread" + std::to_string(t));
            for (int i = 0; i < 200; ++i) log.info("message ", i, " of thread ", t);
        });
    }
    for (auto& th : threads) th.join();
    const auto captured = cap.captured();
    ASSERT_EQ(captured.size(), 1600u);
    for (const auto& line : captured) {
        ASSERT_EQ(line.rfind("INFO:morcela.test.thread", 0), 0u) << line;
        // The first newline must be the last character, so an entry holding two joined lines
        // fails.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}
