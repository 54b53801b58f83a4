/*
 * Checks that the stack text starts with two spaces, ends in a newline and has at least two lines.
 */
#include "support/call_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace morcela;

TEST(CallStack, ListsTheCallersOneFramePerLine) {
    const std::string stack = support::current_stack();
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.back(), '\n');
    EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 2);
    EXPECT_EQ(stack.rfind("  ", 0), 0u);
}
