// Parallel loops: every range runs once, loops inside loops and on many threads at once end,
// a range's exception reaches the caller, and a child forked while loops run has loops of its own.
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using morcela::core::parallel_range_count;
using morcela::core::parallel_ranges;

namespace {

// Sum of i over [0, n) through parallel_ranges, each item counted once.
std::uint64_t parallel_sum(std::size_t n, std::size_t grain) {
    std::vector<std::uint64_t> partial(parallel_range_count(n, grain), 0);
    std::vector<std::atomic<int>> seen(n);
    parallel_ranges(n, grain, [&](std::size_t begin, std::size_t end, unsigned w) {
        for (std::size_t i = begin; i < end; ++i) {
            partial[w] += i;
            ++seen[i];
        }
    });
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    return std::accumulate(partial.begin(), partial.end(), std::uint64_t(0));
}

}  // namespace

TEST(Parallel, EveryItemOnceInItsRange) {
    for (const std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(1000), std::size_t(100003)})
        EXPECT_EQ(parallel_sum(n, 10), n * (n ? n - 1 : 0) / 2) << n;
}

TEST(Parallel, LoopsInsideLoopsOnManyThreadsEnd) {
    // Every outer range starts loops of its own while other threads do the same: more loops
    // than worker threads, none may wait for ever.
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round)
                parallel_ranges(16, 1, [&](std::size_t begin, std::size_t end, unsigned) {
                    for (std::size_t i = begin; i < end; ++i) total += parallel_sum(500, 10);
                });
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(total.load(), 6u * 20u * 16u * (500u * 499u / 2u));
}

TEST(Parallel, ARangesExceptionReachesTheCallerAfterAllEnded) {
    std::atomic<int> ran{0};
    const auto ranges = parallel_range_count(64, 1);
    EXPECT_THROW(parallel_ranges(64, 1,
                                 [&](std::size_t, std::size_t, unsigned w) {
                                     ++ran;
                                     if (w == ranges - 1) throw std::runtime_error("range failed");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), static_cast<int>(ranges));
    EXPECT_EQ(parallel_sum(1000, 10), 1000u * 999u / 2u);  // the threads still serve
}

TEST(Parallel, AChildForkedWhileLoopsRunHasLoopsOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps its locks across fork: a child forked while another thread
    // allocates waits on them for ever, whatever the pool does.
    GTEST_SKIP() << "fork beside running threads is not supported by the address sanitizer's allocator";
#endif
    // The pool's threads are not in a forked child, and its lock and wake-up may have been caught
    // in use by them: the child's loops must still end (a test runs a Split in a forked child).
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) parallel_sum(2000, 10);
    });
    int hung = 0;
    for (int child = 0; child < 12; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a child whose loop never ends is killed
            std::uint64_t sum = 0;
            for (int round = 0; round < 20; ++round) sum += parallel_sum(2000, 10);
            _exit(sum == 20u * (2000u * 1999u / 2u) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        hung += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
}
