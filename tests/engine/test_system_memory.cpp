/*
 * Exercises the helpers that read memory limits from kernel text and reduce them to one byte
 * budget. The parsers get literal strings and give an empty result when a text holds no usable
 * figure. The budget arithmetic gets hand-made figures, so only the closing checks depend on the
 * machine the test runs on.
 */
#include "core/system_memory.hpp"

#include <gtest/gtest.h>

using namespace morcela::core;

TEST(SystemMemory, LimitsOfTheControlGroup) {
    EXPECT_EQ(cgroup_memory_limit("12884901888\n"), 12884901888u);
    EXPECT_FALSE(cgroup_memory_limit("max\n"));
    // This is 2^63 less 4096: a well-formed number that still has to count as no limit.
    EXPECT_FALSE(cgroup_memory_limit("9223372036854771712\n"));  // v1 without a limit
    EXPECT_FALSE(cgroup_memory_limit(""));
    EXPECT_FALSE(cgroup_memory_limit("12 GB"));
}

TEST(SystemMemory, ProcLinesInKilobytes) {
    const std::string meminfo = "MemTotal:       24576000 kB\nMemFree:  100 kB\nMemAvailable:   12288000 kB\n";
    // The product, 25165824000, does not fit in 32 bits, hence the 64-bit operand.
    EXPECT_EQ(proc_kilobytes(meminfo, "MemTotal"), std::uint64_t{24576000} * 1024);
    EXPECT_EQ(proc_kilobytes(meminfo, "MemAvailable"), std::uint64_t{12288000} * 1024);
    EXPECT_FALSE(proc_kilobytes(meminfo, "Mem"));  // a key is a whole word
    EXPECT_FALSE(proc_kilobytes(meminfo, "SwapTotal"));
    EXPECT_FALSE(proc_kilobytes("VmSize:\tlots kB\n", "VmSize"));
    EXPECT_EQ(proc_kilobytes("Name:\tx\nVmSize:\t  2048 kB\n", "VmSize"), std::uint64_t{2048} * 1024);
}

// The budget is the smallest room left: the machine's available memory less its reserve, and
// under each limit what the process does not use yet; none without any figure.
TEST(SystemMemory, BudgetLeavesTheMachineItsReserve) {
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    // A sixteenth of physical memory with a floor of half a GiB: 32 GiB gives 2, while 4 GiB would
    // give a quarter and is raised.
    EXPECT_EQ(memory_reserve_bytes(32 * GiB), 2 * GiB);
    EXPECT_EQ(memory_reserve_bytes(4 * GiB), GiB / 2);
    EXPECT_EQ(memory_reserve_bytes(0), GiB / 2);
    struct Case {
        const char* name;
        MemoryFigures figures;
        std::optional<std::uint64_t> budget;
    };
    MemoryFigures machine;
    machine.physical = 32 * GiB;
    machine.available = 20 * GiB;
    MemoryFigures pressed = machine;
    pressed.available = GiB;
    MemoryFigures capped = machine;
    capped.address_limit = 6 * GiB;
    capped.address_used = 2 * GiB;
    MemoryFigures used_up = capped;
    // Usage above its limit must give 0; the unsigned difference 6 - 7 would wrap to a huge
    // budget.
    used_up.address_used = 7 * GiB;
    MemoryFigures data;
    data.data_limit = 3 * GiB;
    data.data_used = GiB;
    MemoryFigures group = machine;
    group.cgroup_limit = 8 * GiB;
    group.cgroup_used = 5 * GiB;
    // In the last row the smaller of 20 - 2 = 18 and 8 - 5 = 3 wins.
    const Case cases[] = {
        {"nothing known", {}, std::nullopt},
        {"available less a sixteenth", machine, 18 * GiB},
        {"available under the reserve", pressed, 0},
        {"address space left", capped, 4 * GiB},
        {"address space used up", used_up, 0},
        {"data limit", data, 2 * GiB},
        {"control group", group, 3 * GiB},
    };
    for (const Case& c : cases) EXPECT_EQ(memory_budget(c.figures), c.budget) << c.name;

    const MemoryFigures here = memory_figures();
    EXPECT_TRUE(here.physical);
    EXPECT_TRUE(here.available);
    EXPECT_TRUE(here.address_used);
    EXPECT_TRUE(memory_budget_bytes());
}
