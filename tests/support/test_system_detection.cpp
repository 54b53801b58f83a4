/*
 * Checks the helpers that read facts about the machine: the memory size from meminfo text,
 * tolerant reading of text files, and running a command while collecting its output. Commands are
 * real programs started from an argument list, and their result separates an exit code, a time-out
 * and no result at all. The last test makes poll() fail through a system call filter, which it
 * confines to a forked child because the filter cannot be taken off again.
 */
#include "support/system_detection.hpp"

#include "test_paths.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace morcela;
namespace fs = std::filesystem;

TEST(SystemDetection, MemTotalIsKibibytesToDecimalGigabytes) {
    const std::string meminfo = "MemFree:         1234 kB\nMemTotal:       16318480 kB\nSwapTotal: 0 kB\n";
    const auto gb = support::total_memory_gb_from_meminfo(meminfo);
    ASSERT_TRUE(gb.has_value());
    // Here 16318480 kB is 16,710,123,520 bytes, about 16.71 GB. The MemFree line comes first to
    // show that the label is matched, not the position.
    EXPECT_DOUBLE_EQ(*gb, 16318480.0 * 1024.0 / 1e9);

    for (const char* bad : {"", "MemFree: 12 kB\n", "MemTotal: lots kB\n", "MemTotal:\n", "MemTotal: 12x kB\n"})
        EXPECT_EQ(support::total_memory_gb_from_meminfo(bad), std::nullopt) << bad;
}

TEST(SystemDetection, TotalMemoryOfThisMachine) {
    const auto gb = support::total_memory_gb();
    ASSERT_TRUE(gb.has_value());
    EXPECT_EQ(gb, support::total_memory_gb_from_meminfo(support::read_text_file("/proc/meminfo")));
    EXPECT_GT(*gb, 0.1);
}

TEST(SystemDetection, ReadTextFileDropsBadBytes) {
    const auto dir = test::scratch_dir("system_detection_read");
    // The complete two-byte letter stays. The bytes ff and fe vanish and leave the two spaces
    // around them, and the cut-off sequence e2 82 at the end is dropped as well.
    std::ofstream(dir / "mixed.txt", std::ios::binary) << "caf\xc3\xa9 \xff\xfe ok \xe2\x82";
    EXPECT_EQ(support::read_text_file(dir / "mixed.txt"), "caf\xc3\xa9  ok ");
    EXPECT_EQ(support::read_text_file(dir / "missing.txt"), "");
    // A folder, like a missing file, reads as "" instead of raising an error.
    EXPECT_EQ(support::read_text_file(dir), "");
}

TEST(SystemDetection, RunCommandWithoutShell) {
    // A shell would split this text at the semicolon and the pipe and run the echo. Here it
    // arrives as one argument, and only the blanks and newline around the output are trimmed.
    auto result = support::run_command({"printf", "%s", "  a;$(echo b) | c  \n"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "a;$(echo b) | c");

    EXPECT_EQ(support::run_command({"false"}).exit_code, 1);
    result = support::run_command({"ls", "/no/such/folder/at/all"});
    ASSERT_TRUE(result.exit_code.has_value());
    EXPECT_NE(*result.exit_code, 0);
    // ls puts its complaint on standard error, which is not part of output.
    EXPECT_EQ(result.output, "");

    // A command that cannot be started has no exit code, which keeps it apart from one that ran
    // and failed. An empty argument list gives the same result.
    result = support::run_command({"morcela-no-such-command-xyz"});
    EXPECT_EQ(result.exit_code, std::nullopt);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(support::run_command({}).exit_code, std::nullopt);
}

TEST(SystemDetection, RunCommandReadsLargeOutputOnBothPipes) {
    // More than a pipe buffer on standard output and standard error at once.
    const auto dir = test::scratch_dir("system_detection_large");
    const auto script = dir / "noisy.sh";
    // Standard output alone comes to about 169 kB, more than the usual 64 KiB pipe buffer. Reading
    // one pipe to its end before the other would leave the script blocked on the full one and both
    // sides waiting forever.
    std::ofstream(script) << "#!/bin/sh\ni=0\nwhile [ $i -lt 20000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done\n";
    fs::permissions(script, fs::perms::owner_all);
    const auto result = support::run_command({script.string()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.output.starts_with("out0\nout1\n"));
    EXPECT_TRUE(result.output.ends_with("out19999"));
}

TEST(SystemDetection, RunCommandTimeLimitKillsAHungCommand) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = support::run_command({"sleep", "30"}, std::chrono::milliseconds(300));
    // The limit is 300 ms; 5 seconds leaves room for a slow machine yet stays far below the 30
    // second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, std::nullopt);

    const auto quick = support::run_command({"printf", "ok"}, std::chrono::milliseconds(5000));
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_code, 0);
    EXPECT_EQ(quick.output, "ok");
}

namespace {

// Makes every poll() of this process and its children fail with ENOMEM.
bool make_poll_fail() {
    // Loads the system call number, then compares. A match on poll skips two instructions and a
    // match on ppoll skips one, both landing on the ENOMEM return; any other call falls through to
    // ALLOW. Adding an instruction means recounting these jumps.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_poll, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ppoll, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no-new-privileges the kernel refuses a filter from an unprivileged process, so this
    // call has to come first.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

TEST(SystemDetection, RunCommandGivesNoResultWhenOutputCannotBeWaitedFor) {
    // In a child process: 0 when both commands give no exit code, 1 when one claims to
    // have finished, 2 when poll() cannot be made to fail here.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit skips the exit handlers and stream buffers the child inherited from the test
        // runner, which would otherwise run or be flushed twice.
        if (!make_poll_fail()) ::_exit(2);
        // A command whose output cannot be waited for must give no exit code, even one as short as
        // this. Status 0 also needs timed_out to be false for the long one, as no time limit was
        // reached.
        const auto quick = support::run_command({"printf", "ok"});
        // Killed rather than waited for.
        const auto slow = support::run_command({"sleep", "20"});
        ::_exit(!quick.exit_code && !slow.exit_code && !slow.timed_out ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child has been collected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "seccomp filters are not available";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
