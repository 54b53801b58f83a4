#pragma once

// Large allocations on huge pages, and freed memory reused. A split touches gigabytes of fresh
// memory; faulted in 4 KiB pages, or handed back to the kernel and faulted in again, that costs
// about a third of its time. glibc's malloc takes these settings from its tunables
// ("glibc.malloc.hugetlb", no mmap of its own, the trim threshold, the top pad, one heap per
// core), which it reads only at start-up. Elsewhere these do nothing.

namespace morcela::core {

// The setting for the processes this one starts from now on. A value the user gave in
// GLIBC_TUNABLES is kept.
void request_large_pages_for_children();

// The setting for this process too: it starts itself again (same executable, arguments and
// pid) when the setting was not there yet. Returns when it did not restart.
void restart_with_large_pages(char** argv);

}  // namespace morcela::core
