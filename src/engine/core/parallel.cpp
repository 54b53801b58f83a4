#include "core/parallel.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace morcela::core {

unsigned parallel_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned parallel_range_count(std::size_t n, std::size_t min_per_range) {
    if (n == 0) return 0;
    const std::size_t by_size = std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_per_range));
    return static_cast<unsigned>(std::min<std::size_t>(parallel_workers(), by_size));
}

void parallel_ranges(std::size_t n, std::size_t min_per_range,
                     const std::function<void(std::size_t, std::size_t, unsigned)>& fn) {
    const unsigned ranges = parallel_range_count(n, min_per_range);
    if (ranges == 0) return;
    const auto bound = [&](unsigned w) { return n * w / ranges; };
    if (ranges == 1) {
        fn(0, n, 0);
        return;
    }
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto run = [&](unsigned w) {
        try {
            fn(bound(w), bound(w + 1), w);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(ranges - 1);
    for (unsigned w = 1; w < ranges; ++w) threads.emplace_back(run, w);
    run(0);
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

namespace {
thread_local std::function<void()> thread_end_hook;
}  // namespace

void set_thread_end_hook(std::function<void()> hook) { thread_end_hook = std::move(hook); }

void run_thread_end_hook() noexcept {
    std::function<void()> hook;
    hook.swap(thread_end_hook);  // once
    if (!hook) return;
    try {
        hook();
    } catch (...) {
    }
}

}  // namespace morcela::core
