/*
 * Gathers facts about the machine by running external commands, reading text files and working out
 * the physical memory size. Failures come back as empty results, usually with a debug log line.
 * total_memory_gb takes its source from the platform: a system call on Windows, run_command on
 * macOS, and elsewhere read_text_file feeding total_memory_gb_from_meminfo.
 */
#include "support/system_detection.hpp"

#include "core/log.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include "core/child_process.hpp"

#include <memory>
#include <thread>
#endif

namespace morcela::support {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.support.system_detection"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}



}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> time_limit) {
    if (argv.empty()) return {};
#if defined(_WIN32)
    logger().debug("Command could not be started: ", argv[0], ": not supported here");
    return {};
#else
    core::ChildOptions options;
    // Standard output is collected apart from the error text, so diagnostics never mix into
    // result.output; the error text goes only to the debug log.
    options.standard_output = core::ChildStream::Separate;
    options.search_path = true;
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = std::make_unique<core::ChildProcess>(argv, options);
    } catch (const std::system_error& e) {
        logger().debug("Command could not be started: ", argv[0], ": ", e.code().message());
        return {};
    }

    std::string out;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
    const auto output_lost = [&] {
        logger().debug("Command ", argv[0], " killed: its output cannot be waited for");
        child->kill();
        child->wait();
        return CommandResult{};
    };
    std::optional<core::ChildExit> end;
    // Polling about every 5 ms instead of blocking lets a passed deadline or a lost output stream
    // be noticed while the command still runs. The exit is tested before the deadline, so a
    // command that has just finished is not reported as timed out.
    while (!(end = child->poll())) {
        if (child->output_failed()) return output_lost();
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            child->kill();
            child->wait();
            logger().debug("Command ", argv[0], " killed after ", time_limit->count(), " ms");
            CommandResult result;
            result.timed_out = true;
            return result;
        }
        out += child->take_standard_output();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Picks up what the command wrote between the last pass and its exit; without this the tail of
    // the output would be lost.
    out += child->take_standard_output();
    const std::string err = child->output();
    // Tested again after the last read, since a stream that failed at the end would otherwise pair
    // incomplete output with a valid exit code.
    if (child->output_failed()) return output_lost();
    CommandResult result;
    // Exit status 3 stays 3, while an end by signal 11 becomes -11, the sign convention
    // crash_title also uses.
    result.exit_code = end->signalled ? -end->code : end->code;
    result.output = trimmed(drop_invalid_utf8(out));
    const std::string error_text = trimmed(drop_invalid_utf8(err));
    if (*result.exit_code != 0 && !error_text.empty())
        logger().debug("Command ", argv[0], " exited with ", *result.exit_code, ": ", error_text);
    return result;
#endif
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // For an empty file, inserting the buffer sets the fail bit on text, not on in, so the file
    // still counts as readable and gives "".
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        logger().debug("Cannot read ", path.string());
        return {};
    }
    return drop_invalid_utf8(text.str());
}

std::optional<double> total_memory_gb_from_meminfo(std::string_view meminfo) {
    while (!meminfo.empty()) {
        const auto end = meminfo.find('\n');
        std::string_view line = meminfo.substr(0, end);
        // A last line without a newline leaves meminfo empty, which ends the loop after that line.
        meminfo = end == std::string_view::npos ? std::string_view{} : meminfo.substr(end + 1);
        if (!line.starts_with("MemTotal:")) continue;
        line.remove_prefix(9);
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        // The number must end at white space or at the end of the line: "16384000 kB" is accepted,
        // "16384000kB" gives none.
        if (ec != std::errc{} || (ptr != line.data() + line.size() && !is_space(*ptr))) return std::nullopt;
        // 16384000 KiB times 1024 is 16777216000 bytes, so about 16.78.
        return static_cast<double>(kib) * 1024.0 / 1e9;
    }
    return std::nullopt;
}

std::optional<double> total_memory_gb() {
    try {
#if defined(_WIN32)
        MEMORYSTATUSEX status{};
        // GlobalMemoryStatusEx fails unless the structure's size is filled in beforehand.
        status.dwLength = sizeof status;
        if (!GlobalMemoryStatusEx(&status)) {
            logger().debug("GlobalMemoryStatusEx failed");
            return std::nullopt;
        }
        return static_cast<double>(status.ullTotalPhys) / 1e9;
#elif defined(__APPLE__)
        const CommandResult result = run_command({"sysctl", "-n", "hw.memsize"});
        if (!result.exit_code || *result.exit_code != 0 || result.output.empty()) return std::nullopt;
        std::uint64_t bytes = 0;
        const auto& text = result.output;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
        // The number must fill the whole output. run_command has already removed the trailing
        // newline, so anything left over means unexpected text.
        if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
        return static_cast<double>(bytes) / 1e9;
#else
        const auto total = total_memory_gb_from_meminfo(read_text_file("/proc/meminfo"));
        if (!total) logger().debug("No MemTotal in /proc/meminfo");
        return total;
#endif
    } catch (const std::exception& error) {
        logger().debug("Cannot read the memory size: ", error.what());
        return std::nullopt;
    }
}

}  // namespace morcela::support
