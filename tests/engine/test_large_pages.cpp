// The malloc settings handed to child processes keep what the user set.
#include "core/large_pages.hpp"
#include "core/parallel.hpp"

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
    // Copied into a string before the loop, because setenv and unsetenv may invalidate the pointer
    // getenv returned.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    // The arena count follows the worker count of the machine running the test, so the expected
    // text is built at run time.
    const std::string arenas = "glibc.malloc.arena_max=" + std::to_string(morcela::core::parallel_workers());
    const std::string ours =
        "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=1073741824:glibc.malloc.top_pad=268435456:" + arenas;
    // A given string stays at the front unchanged, and only tunables it does not name are
    // appended, in a fixed order. With arena_max=2 given, the worker-based arena_max is left out;
    // with hugetlb=0 given, no hugetlb=1 is added.
    const struct {
        std::optional<std::string> given;
        std::string expected;
    } cases[] = {
        {std::nullopt, "glibc.malloc.hugetlb=1:" + ours},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1:glibc.malloc.mmap_max=0:"
                                     "glibc.malloc.trim_threshold=1073741824:glibc.malloc.top_pad=268435456"},
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0:" + ours},
        {"glibc.malloc.top_pad=0:glibc.malloc.hugetlb=2",
         "glibc.malloc.top_pad=0:glibc.malloc.hugetlb=2:glibc.malloc.mmap_max=0:"
         "glibc.malloc.trim_threshold=1073741824:" + arenas},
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
    // The environment belongs to the whole process, so the last case would otherwise stay in
    // force. The optional keeps unset apart from empty: a variable that was absent is removed
    // again.
    if (before) ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
#endif
}
