#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::support {

struct CommandResult {
    std::optional<int> exit_code;  // none when the command could not be started or waited for; -N when killed by signal N
    std::string output;            // standard output, surrounding white space removed
    bool timed_out = false;        // killed because it outlived its time limit
};

// Runs argv[0] (looked up in PATH) with the given arguments, no shell involved, and
// waits for it. With a time limit, a command still running then is killed and its
// result has no exit code; so is one whose output cannot be polled. Never throws.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The file's text with undecodable UTF-8 bytes dropped; "" when missing or unreadable.
std::string read_text_file(const std::filesystem::path& path);

// Total physical memory in decimal gigabytes (bytes / 1e9), or none. Never throws.
std::optional<double> total_memory_gb();

// The same from the text of /proc/meminfo: the "MemTotal:" line in kibibytes.
std::optional<double> total_memory_gb_from_meminfo(std::string_view meminfo);

}  // namespace morcela::support
