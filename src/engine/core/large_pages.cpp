#include "core/large_pages.hpp"

#include "core/parallel.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <unistd.h>
#endif

namespace morcela::core {
namespace {

// Large blocks on huge pages; freed memory kept for the next blocks rather than handed back and
// faulted in again (a split frees and allocates pieces of hundreds of megabytes all the time).
// One heap per core rather than one per thread: the loop threads and the box threads share them,
// so what one box freed serves the next on any thread instead of fresh pages.
std::vector<std::pair<std::string, std::string>> tunables() {
    return {
        {"glibc.malloc.hugetlb", "1"},
        {"glibc.malloc.mmap_max", "0"},                 // every block comes from the heap, reused once freed
        {"glibc.malloc.trim_threshold", "1073741824"},  // up to 1 GiB of free heap is kept
        {"glibc.malloc.top_pad", "268435456"},          // the heap grows by 256 MiB at a time
        {"glibc.malloc.arena_max", std::to_string(parallel_workers())},
    };
}

// Whether the environment already holds every tunable; adds those it lacks.
bool ensure_tunables() {
    const char* current = std::getenv("GLIBC_TUNABLES");
    std::string value = current ? current : "";
    bool all = true;
    for (const auto& [name, setting] : tunables()) {
        if (value.find(name + "=") != std::string::npos) continue;
        all = false;
        value += value.empty() ? "" : ":";
        value += name + "=" + setting;
    }
    if (!all) ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    return all;
}

}  // namespace

void request_large_pages_for_children() {
#if defined(__GLIBC__)
    ensure_tunables();
#endif
}

void restart_with_large_pages(char** argv) {
#if defined(__GLIBC__)
    // Once only, even where the loader drops the tunables (secure-execution programs).
    constexpr const char* kRestarted = "MORCELA_LARGE_PAGES_RESTARTED";
    if (!argv || !argv[0] || std::getenv(kRestarted) || ensure_tunables()) return;
    ::setenv(kRestarted, "1", 1);
    ::execv("/proc/self/exe", argv);  // returns only on failure: go on as we are
#else
    (void)argv;
#endif
}

}  // namespace morcela::core
