// The huge-page malloc setting handed to child processes keeps what the user set.
#include "core/large_pages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using morcela::core::request_large_pages_for_children;

TEST(LargePages, ChildrenGetTheTunableAndKeepTheUsersOwn) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "glibc only";
#else
    const char* saved = std::getenv("GLIBC_TUNABLES");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    const struct {
        std::optional<std::string> given;
        std::string expected;
    } cases[] = {
        {std::nullopt, "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
    };
    for (const auto& c : cases) {
        if (c.given) ::setenv("GLIBC_TUNABLES", c.given->c_str(), 1);
        else ::unsetenv("GLIBC_TUNABLES");
        request_large_pages_for_children();
        request_large_pages_for_children();  // a second call changes nothing
        const char* now = std::getenv("GLIBC_TUNABLES");
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(std::string(now), c.expected);
    }
    if (before) ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
#endif
}
