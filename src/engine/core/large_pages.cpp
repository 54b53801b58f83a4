#include "core/large_pages.hpp"

#include <cstdlib>
#include <string>

#if defined(__GLIBC__)
#include <unistd.h>
#endif

namespace morcela::core {
namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb";

// Whether the environment already holds the tunable; sets it when not.
bool ensure_tunable() {
    const char* current = std::getenv("GLIBC_TUNABLES");
    std::string value = current ? current : "";
    if (value.find(kTunable) != std::string::npos) return true;
    value += value.empty() ? "" : ":";
    value += std::string(kTunable) + "=1";
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    return false;
}

}  // namespace

void request_large_pages_for_children() {
#if defined(__GLIBC__)
    ensure_tunable();
#endif
}

void restart_with_large_pages(char** argv) {
#if defined(__GLIBC__)
    // Once only, even where the loader drops the tunables (secure-execution programs).
    constexpr const char* kRestarted = "MORCELA_LARGE_PAGES_RESTARTED";
    if (!argv || !argv[0] || std::getenv(kRestarted) || ensure_tunable()) return;
    ::setenv(kRestarted, "1", 1);
    ::execv("/proc/self/exe", argv);  // returns only on failure: go on as we are
#else
    (void)argv;
#endif
}

}  // namespace morcela::core
