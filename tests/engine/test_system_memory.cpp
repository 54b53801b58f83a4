#include "core/system_memory.hpp"

#include <gtest/gtest.h>

using namespace morcela::core;

TEST(SystemMemory, LimitsOfTheControlGroupAndTheMachine) {
    EXPECT_EQ(cgroup_memory_limit("12884901888\n"), 12884901888u);
    EXPECT_FALSE(cgroup_memory_limit("max\n"));
    EXPECT_FALSE(cgroup_memory_limit("9223372036854771712\n"));  // v1 without a limit
    EXPECT_FALSE(cgroup_memory_limit(""));
    EXPECT_FALSE(cgroup_memory_limit("12 GB"));
    const auto usable = usable_memory_bytes();
    ASSERT_TRUE(usable);
    EXPECT_GT(*usable, std::uint64_t{64} << 20);
}
