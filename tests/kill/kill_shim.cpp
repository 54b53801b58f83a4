/*
 * Puts its own rename, link and removal functions in front of those of the C library. Each one
 * passes through before_operation, which counts it while armed, and then forwards to the real
 * function found with dlsym.
 */
#include "kill_shim.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace morcela::test::kill_shim {

namespace {

std::atomic<long> armed_at{0};
std::atomic<long> counted{0};

void before_operation() {
    const long at = armed_at.load();
    // The kill comes before the real call, so with n = 3 two operations are done and the third is
    // not. Unarmed calls are not counted.
    if (at > 0 && ++counted == at) ::raise(SIGKILL);
}

template <typename F>
F next(const char* name) {
    // RTLD_NEXT skips this program's own definition; a plain lookup could find it again and
    // recurse without end.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void arm(long n) {
    // Cleared before arming, so that an earlier count does not shift the kill point.
    counted = 0;
    armed_at = n;
}

}  // namespace morcela::test::kill_shim

using morcela::test::kill_shim::before_operation;
using morcela::test::kill_shim::next;

extern "C" {

int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    before_operation();
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    before_operation();
    return real(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    before_operation();
    return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("unlink");
    before_operation();
    return real(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    before_operation();
    return real(dir, path, flags);
}

int remove(const char* path) noexcept {
    static const auto real = next<int (*)(const char*)>("remove");
    before_operation();
    return real(path);
}

}  // extern "C"
