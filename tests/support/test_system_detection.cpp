#include "support/system_detection.hpp"

#include "test_paths.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include <fstream>

using namespace morcela;
namespace fs = std::filesystem;

TEST(SystemDetection, MemTotalIsKibibytesToDecimalGigabytes) {
    const std::string meminfo = "MemFree:         1234 kB\nMemTotal:       16318480 kB\nSwapTotal: 0 kB\n";
    const auto gb = support::total_memory_gb_from_meminfo(meminfo);
    ASSERT_TRUE(gb.has_value());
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
    std::ofstream(dir / "mixed.txt", std::ios::binary) << "caf\xc3\xa9 \xff\xfe ok \xe2\x82";
    EXPECT_EQ(support::read_text_file(dir / "mixed.txt"), "caf\xc3\xa9  ok ");
    EXPECT_EQ(support::read_text_file(dir / "missing.txt"), "");
    EXPECT_EQ(support::read_text_file(dir), "");
}

TEST(SystemDetection, RunCommandWithoutShell) {
    auto result = support::run_command({"printf", "%s", "  a;$(echo b) | c  \n"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "a;$(echo b) | c");

    EXPECT_EQ(support::run_command({"false"}).exit_code, 1);
    result = support::run_command({"ls", "/no/such/folder/at/all"});
    ASSERT_TRUE(result.exit_code.has_value());
    EXPECT_NE(*result.exit_code, 0);
    EXPECT_EQ(result.output, "");

    result = support::run_command({"morcela-no-such-command-xyz"});
    EXPECT_EQ(result.exit_code, std::nullopt);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(support::run_command({}).exit_code, std::nullopt);
}

TEST(SystemDetection, RunCommandReadsLargeOutputOnBothPipes) {
    // More than a pipe buffer on standard output and standard error at once.
    const auto dir = test::scratch_dir("system_detection_large");
    const auto script = dir / "noisy.sh";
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, std::nullopt);

    const auto quick = support::run_command({"printf", "ok"}, std::chrono::milliseconds(5000));
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.exit_code, 0);
    EXPECT_EQ(quick.output, "ok");
}
