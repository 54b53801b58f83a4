#pragma once

// Splitting a loop over [0, n) into contiguous ranges run on threads of their own.

#include <cstddef>
#include <functional>

namespace morcela::core {

// Worker threads a parallel loop uses: the machine's hardware threads, at least 1.
unsigned parallel_workers();

// Calls fn(begin, end, worker) once per range of a split of [0, n) into at most
// parallel_workers() contiguous ranges of at least min_per_range items (one range, on the
// calling thread, when n is small), and waits for all. Ranges are in order: worker w gets the
// w-th range. The first exception a range throws is rethrown after every range has ended.
void parallel_ranges(std::size_t n, std::size_t min_per_range,
                     const std::function<void(std::size_t begin, std::size_t end, unsigned worker)>& fn);

// The ranges parallel_ranges would use for n items: their count.
unsigned parallel_range_count(std::size_t n, std::size_t min_per_range);

// A worker thread's last word. When std::terminate stops a thread other than the main one, the
// program's handler calls run_thread_end_hook on it before the thread stops for good, so that
// whoever waits for that thread's work can go on. The hook belongs to the calling thread; an
// empty one clears it.
void set_thread_end_hook(std::function<void()> hook);
void run_thread_end_hook() noexcept;

}  // namespace morcela::core
