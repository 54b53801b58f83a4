#pragma once

// How much more memory this process may take without crowding the machine or passing the
// limits it runs in.

#include <cstdint>
#include <optional>
#include <string_view>

namespace morcela::core {

// The limit of a cgroup memory.max or memory.limit_in_bytes text; none for "max", an
// unreadable text, or a value so large that it stands for no limit.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view text);

// The value in bytes of a "Key:   123 kB" line of /proc/meminfo or /proc/self/status; none
// when the key is absent or its value unreadable.
std::optional<std::uint64_t> proc_kilobytes(std::string_view text, std::string_view key);

// What a memory budget is made of, in bytes; none where unknown.
struct MemoryFigures {
    std::optional<std::uint64_t> physical;   // MemTotal
    std::optional<std::uint64_t> available;  // MemAvailable: free and reclaimable, others' use left out
    std::optional<std::uint64_t> address_limit, address_used;  // RLIMIT_AS, VmSize
    std::optional<std::uint64_t> data_limit, data_used;        // RLIMIT_DATA, VmData
    std::optional<std::uint64_t> cgroup_limit, cgroup_used;    // memory.max, memory.current
};

// The figures of this process and machine now.
MemoryFigures memory_figures();

// Room kept for the rest of the machine: a sixteenth of the physical memory, at least 512 MiB.
std::uint64_t memory_reserve_bytes(std::uint64_t physical);

// The bytes this process may still take: what the machine has available less the reserve,
// and what is left under each limit the process runs in; none when none of them is known.
std::optional<std::uint64_t> memory_budget(const MemoryFigures& figures);

// memory_budget of memory_figures().
std::optional<std::uint64_t> memory_budget_bytes();

}  // namespace morcela::core
