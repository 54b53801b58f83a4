#pragma once

// Lowers the address-space limit of the test process to what it uses now plus `room` bytes
// while it lives, so that a memory guard that failed would end in an allocation failure, never
// in the machine's memory; the previous limit comes back at the end of the scope.

#include <cstdint>
#include <fstream>
#include <string>

#include <sys/resource.h>

namespace morcela::test {

// VmSize of this process in bytes; 0 when it cannot be read.
inline std::uint64_t address_space_used() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

class AddressSpaceCap {
public:
    explicit AddressSpaceCap(std::uint64_t room) {
        ok_ = ::getrlimit(RLIMIT_AS, &before_) == 0;
        if (!ok_) return;
        rlimit lower = before_;
        const std::uint64_t cap = address_space_used() + room;
        if (lower.rlim_cur == RLIM_INFINITY || lower.rlim_cur > cap) lower.rlim_cur = cap;
        ok_ = ::setrlimit(RLIMIT_AS, &lower) == 0;
    }
    ~AddressSpaceCap() {
        if (ok_) ::setrlimit(RLIMIT_AS, &before_);
    }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

    bool active() const { return ok_; }

private:
    rlimit before_{};
    bool ok_ = false;
};

}  // namespace morcela::test
