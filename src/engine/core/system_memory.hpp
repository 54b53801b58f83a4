#pragma once

// How much memory this process may use: the machine's, under the limits the process runs in.

#include <cstdint>
#include <optional>
#include <string_view>

namespace morcela::core {

// The smallest of the physical memory, the address-space and data limits of the process and
// the memory limit of its control group; none when none of them can be read.
std::optional<std::uint64_t> usable_memory_bytes();

// The limit of a cgroup memory.max or memory.limit_in_bytes text; none for "max", an
// unreadable text, or a value so large that it stands for no limit.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view text);

}  // namespace morcela::core
