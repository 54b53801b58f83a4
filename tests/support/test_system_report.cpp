/*
 * Checks the text shown after a crash and the system report. Exit codes become descriptions and
 * titles, captured log lines are folded and shortened for the crash message, and the output of
 * system tools is parsed into single values. Most tests give fixed input to pure formatting
 * functions; the last one gathers a real report and limits how long that may take.
 */
#include "support/system_report.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace morcela::support;

TEST(SystemReport, ExitCodeDescriptions) {
    // Small codes stay decimal. Negative and large ones add their low 32 bits in hex, so -11
    // becomes 0x100000000 - 11 = 0xFFFFFFF5. A name follows only for known values, which is why
    // 0xC0000001 has none.
    const std::vector<std::pair<long long, std::string>> cases = {
        {1, "1"},
        {0, "0"},
        {-11, "-11 = 0xFFFFFFF5"},
        {3221225477LL, "3221225477 = 0xC0000005 ACCESS_VIOLATION"},
        {0xC0000409LL, "3221226505 = 0xC0000409 STACK_BUFFER_OVERRUN / fail-fast"},
        {0xC00000FDLL, "3221225725 = 0xC00000FD STACK_OVERFLOW"},
        {0xC0000374LL, "3221226356 = 0xC0000374 HEAP_CORRUPTION"},
        {0xCFFFFFFFLL, "3489660927 = 0xCFFFFFFF killed by the system (not responding)"},
        {0xC0000001LL, "3221225473 = 0xC0000001"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(describe_exit_code(code), text);
    // A negative code stands for the signal that ended the process. Only -11 is shown here with a
    // title of its own; -6 takes the general one, without the hex form.
    EXPECT_EQ(crash_title(-11), "Segmentation Fault (SIGSEGV)");
    EXPECT_EQ(crash_title(-6), "Application Crashed (Exit Code: -6)");
    EXPECT_EQ(crash_title(3221225477LL), "Application Crashed (Exit Code: 3221225477 = 0xC0000005 ACCESS_VIOLATION)");
    EXPECT_EQ(crash_title(2), "Application Crashed (Exit Code: 2)");
}

TEST(SystemReport, FoldingCollapsesRunsAndKeepsTheLastFifty) {
    std::vector<std::string> lines(200, "boom\n");
    lines.push_back("   \n");
    lines.push_back("other\r\n");
    // Folding comes before the cut to fifty. Cutting the 202 raw lines first would leave 48 of
    // "boom" and report x48. The blank line is dropped and "\r\n" becomes "\n".
    EXPECT_EQ(fold_repeated_lines(lines), "boom   (x200)\nother\n");

    std::vector<std::string> many;
    for (int i = 0; i < 60; ++i) many.push_back("line " + std::to_string(i));
    const std::string folded = fold_repeated_lines(many);
    // Sixty different lines cannot be folded, so the first ten, 0 to 9, are cut.
    EXPECT_TRUE(folded.starts_with("line 10\n"));
    EXPECT_TRUE(folded.ends_with("line 59\n"));
}

TEST(SystemReport, CrashMessage) {
    // With no lines a placeholder stands in for the log, and without a path the closing line about
    // the full log is left out.
    EXPECT_EQ(watchdog_crash_message("T", {}, std::nullopt), "T\n\n(No output captured)");
    EXPECT_EQ(watchdog_crash_message("T", {"a\n", "a\n"}, std::filesystem::path("/l/x.txt")),
              "T\n\nLast Log Output:\na   (x2)\n\nFull session log: /l/x.txt\n");
}

TEST(SystemReport, ProbeParsers) {
    const auto os = parse_os_release("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\nbad line\n");
    EXPECT_EQ(os.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(os.at("ID"), "debian");
    EXPECT_EQ(os.at("VERSION_ID"), "12");
    // Quotes around values are removed, and the line without "=" is skipped rather than stored,
    // which leaves three entries.
    EXPECT_EQ(os.size(), 3u);
    // Only the first colon separates label from value, so the one inside "KWin: x" is kept.
    EXPECT_EQ(wm_name_from_wmctrl("  Name: KWin: x \nClass: N/A\n"), "KWin: x");
    EXPECT_EQ(wm_name_from_wmctrl("Class: N/A\n"), std::nullopt);
    // Matching lines are trimmed and joined in the order of the text. No match gives nullopt, not
    // an empty string.
    EXPECT_EQ(join_matching_lines("a\n  OpenGL renderer string: llvmpipe \n    Device: Mesa\nz",
                                  {"OpenGL renderer string", "Device"}),
              "OpenGL renderer string: llvmpipe | Device: Mesa");
    EXPECT_EQ(join_matching_lines("nothing", {"VGA", "3D"}), std::nullopt);
}

TEST(SystemReport, ReportLayout) {
    // Only the ID and the memory size are set, so the other rows show their fallbacks: "N/A" for
    // system facts, "Unknown" for the desktop and graphics rows.
    LinuxInfo info;
    info.id = "debian";
    info.memory_gb = 16.0;
    const std::string report = format_system_report("D", "Source", "Linux 6.1", info);
    EXPECT_TRUE(report.starts_with("--- SYSTEM REPORT ---\nDate: D\nApp Version: "));
    EXPECT_NE(report.find("\nInstall Mode: Source\nPlatform: Linux 6.1\nOS Pretty Name: N/A\nOS ID: debian\n"
                          "OS Version ID: N/A\nKernel: N/A\nArch: N/A\nSession Type: Unknown\nDesktop: Unknown\n"
                          "WM/Compositor: Unknown\nGPU: Unknown\nMemory: 16.0 GB\n---------------------"),
              std::string::npos);
    // Without Linux details the rows that depend on them are left out, not filled with fallbacks.
    EXPECT_EQ(format_system_report("D", "S", "P", std::nullopt).find("OS ID"), std::string::npos);
}

TEST(SystemReport, LiveReportIsBoundedInTime) {
    const auto start = std::chrono::steady_clock::now();
    const std::string report = get_system_report();
    // Allows for three probes that each use up their time limit, plus 2 seconds for everything
    // else.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * PROBE_TIME_LIMIT + std::chrono::seconds(2));
    EXPECT_TRUE(report.ends_with("---------------------"));
    EXPECT_NE(report.find("\nKernel: "), std::string::npos);
}
