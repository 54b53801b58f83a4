/*
 * Starts short shell scripts as real child processes and compares their streams, environment and
 * exit report with what was asked for. Each test fills a ChildOptions with a scratch directory,
 * constructs a ChildProcess from an argument list, which starts the child, and then waits for it.
 * Output is read after wait returns, so the text compared is complete.
 */
#include "core/child_process.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace morcela::core {
namespace {

namespace fs = std::filesystem;

// Each stream goes where it was told: captured, kept apart, thrown away.
TEST(ChildProcess, StreamsGoWhereTheyAreSent) {
    const fs::path dir = test::scratch_dir("child_process_streams");
    const std::vector<std::string> both{"/bin/sh", "-c", "echo out; echo err >&2; echo more"};
    struct Case {
        const char* name;
        ChildStream out, err;
        // Expected results of output() and of take_standard_output(). The first row leaves
        // captured empty because that row is checked by length below.
        std::string captured, separate;
    };
    const std::vector<Case> cases{
        {"captured together", ChildStream::Captured, ChildStream::Captured, "", ""},
        {"output apart", ChildStream::Separate, ChildStream::Captured, "err\n", "out\nmore\n"},
        {"output thrown away", ChildStream::Discarded, ChildStream::Captured, "err\n", ""},
        {"errors thrown away", ChildStream::Captured, ChildStream::Discarded, "out\nmore\n", ""},
        {"nothing kept", ChildStream::Discarded, ChildStream::Discarded, "", ""},
    };
    for (const Case& c : cases) {
        ChildOptions options;
        options.working_dir = dir;
        options.standard_output = c.out;
        options.standard_error = c.err;
        ChildProcess child(both, options);
        const ChildExit end = child.wait();
        EXPECT_FALSE(end.signalled) << c.name;
        EXPECT_EQ(end.code, 0) << c.name;
        if (c.out == ChildStream::Captured && c.err == ChildStream::Captured) {
            // One pipe: the order of the lines between the two streams is the child's.
            const std::string all = child.output();
            // The length, 13 bytes, and the presence of the err line are checked, which leaves the
            // order open.
            EXPECT_EQ(all.size(), std::string("out\nerr\nmore\n").size()) << c.name;
            EXPECT_NE(all.find("err\n"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(child.output(), c.captured) << c.name;
        }
        EXPECT_EQ(child.take_standard_output(), c.separate) << c.name;
        EXPECT_EQ(child.take_standard_output(), "") << c.name << ": handed out once";
    }
}

// The environment given is the child's whole environment, and ours without the watchdog's
// variables otherwise.
TEST(ChildProcess, EnvironmentGivenOrOurs) {
    const fs::path dir = test::scratch_dir("child_process_environment");
    const std::vector<std::string> show{"/bin/sh", "-c", "printf '%s|%s|%s' \"$MORCELA_CHILD_TEST\" \"$MORCELA_SUBPROCESS\" \"${HOME+set}\""};
    ::setenv("MORCELA_SUBPROCESS", "1", 1);
    ChildOptions options;
    options.working_dir = dir;
    // Must run after the setenv above, or there would be no watchdog variable to filter out. The
    // space in the value shows that it arrives unsplit.
    options.environment = child_environment({{"MORCELA_CHILD_TEST", "a b"}});
    ChildProcess given(show, options);
    given.wait();
    EXPECT_EQ(given.output(), std::string("a b||") + (std::getenv("HOME") ? "set" : ""));
    // Assigning a plain list replaces everything, so HOME is unset in this child and its third
    // field stays empty.
    options.environment = std::vector<std::string>{"MORCELA_CHILD_TEST=only"};
    ChildProcess alone(show, options);
    alone.wait();
    EXPECT_EQ(alone.output(), "only||");
    ::unsetenv("MORCELA_SUBPROCESS");
}

// A bare name is looked up in the PATH only when asked; terminate asks the child alone to end.
TEST(ChildProcess, PathSearchAndTerminate) {
    const fs::path dir = test::scratch_dir("child_process_path");
    ChildOptions options;
    options.working_dir = dir;
    // A program that cannot be found is reported by the constructor, not by an exit code from
    // wait.
    EXPECT_THROW(ChildProcess({"sh", "-c", "exit 4"}, options), std::system_error);
    options.search_path = true;
    ChildProcess found({"sh", "-c", "exit 4"}, options);
    const ChildExit end = found.wait();
    EXPECT_FALSE(end.signalled);
    EXPECT_EQ(end.code, 4);

    // With exec, sleep takes over the shell's process, so the signal reaches sleep itself and no
    // grandchild can outlive the test.
    ChildProcess sleeper({"/bin/sh", "-c", "exec sleep 600"}, options);
    EXPECT_FALSE(sleeper.poll());
    sleeper.terminate();
    const ChildExit stopped = sleeper.wait();
    EXPECT_TRUE(stopped.signalled);
    // For a signalled child, code holds the signal number instead of an exit status.
    EXPECT_EQ(stopped.code, SIGTERM);
}

}  // namespace
}  // namespace morcela::core
