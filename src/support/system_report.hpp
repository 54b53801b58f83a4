#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Texts of the crash reports: exit-code descriptions, folded error output and the
// system report.
namespace morcela::support {

// Time allowed to each outside probe (wmctrl, glxinfo, lspci) of the system report.
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{3000};
// Error lines kept in a crash message.
inline constexpr std::size_t CRASH_TAIL_LINES = 50;

// "-11 = 0xFFFFFFF5", "3221225477 = 0xC0000005 ACCESS_VIOLATION", "1".
std::string describe_exit_code(long long code);

// Title of the watchdog's report for a child exit code.
std::string crash_title(long long code);

// Lines without their endings, blank ones dropped, runs of identical lines collapsed
// into "text   (xN)", the last keep entries joined by line feeds with a final one.
std::string fold_repeated_lines(const std::vector<std::string>& lines, std::size_t keep = CRASH_TAIL_LINES);

// The watchdog's crash message: title, then the last folded error lines (or
// "(No output captured)"), then the session log's path when there is one.
std::string watchdog_crash_message(const std::string& title, const std::vector<std::string>& error_lines,
                                   const std::optional<std::filesystem::path>& session_log);

// KEY=value lines of /etc/os-release; a value in double quotes loses them.
std::map<std::string, std::string> parse_os_release(std::string_view text);
// The text after "Name:" on the first such line of `wmctrl -m`, trimmed.
std::optional<std::string> wm_name_from_wmctrl(std::string_view output);
// Trimmed lines holding any of the needles, joined by " | "; none when no line does.
std::optional<std::string> join_matching_lines(std::string_view output, const std::vector<std::string_view>& needles);

struct LinuxInfo {
    std::optional<std::string> pretty_name, id, version_id, kernel, arch;
    std::string session_type = "Unknown";
    std::string desktop = "Unknown";
    std::string wm = "Unknown";
    std::string gpu = "Unknown";
    std::optional<double> memory_gb;
};

// Reads /etc/os-release, /proc/meminfo, the kernel and the session; runs the
// optional probes, each bounded by PROBE_TIME_LIMIT. Never throws.
LinuxInfo get_linux_info();

// AppImage, Snap, Flatpak, system package, standalone executable or source run.
std::string get_install_mode();

// The "--- SYSTEM REPORT ---" block.
std::string get_system_report();
std::string format_system_report(const std::string& date, const std::string& install_mode,
                                 const std::string& platform, const std::optional<LinuxInfo>& linux_info);

}  // namespace morcela::support
