/*
 * Builds the plain-text system report and the wording of crash messages. get_system_report
 * collects the date, install mode, platform and, on Linux, a LinuxInfo, then passes them to
 * format_system_report, which does no probing and can be run on fixed values. get_linux_info reads
 * files, environment variables and command output, leaving their raw text to the small parsers
 * here. watchdog_crash_message joins a title, such as one from crash_title, with the folded error
 * lines and the log path.
 */
#include "support/system_report.hpp"

#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "support/app_identity.hpp"
#include "support/system_detection.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#if !defined(_WIN32)
#include <sys/time.h>
#include <sys/utsname.h>
#endif

namespace morcela::support {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The views point into text, which must outlive them. A final newline adds no empty line: "a\nb\n"
// gives "a" and "b", while a blank line in the middle gives an empty view.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A variable that is set but empty counts as unset, so the fallbacks in get_linux_info apply to it
// too.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string(value);
    return std::nullopt;
}

std::string iso_now_micro() {
#if defined(_WIN32)
    std::time_t seconds = std::time(nullptr);
    long micros = 0;
#else
    // One gettimeofday reading supplies both seconds and microseconds, so the two parts cannot
    // come from either side of a second's turn.
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::time_t seconds = now.tv_sec;
    long micros = static_cast<long>(now.tv_usec);
#endif
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    char out[80];
    // Padding to six digits keeps the fraction right: 4200 microseconds prints as ".004200".
    std::snprintf(out, sizeof out, "%s.%06ld", buf, micros);
    return out;
}

}  // namespace

std::string describe_exit_code(long long code) {
    // The same Windows status can arrive as 3221225477 or as -1073741819; reduced to 32 bits both
    // are 0xC0000005, so one switch serves both.
    const auto u = static_cast<std::uint32_t>(code);
    // Ordinary codes such as 3 are returned bare. A negative code goes on to the hexadecimal form:
    // -9 reads "-9 = 0xFFFFFFF7".
    if (code >= 0 && u < 0xC0000000u) return std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08" PRIX32, u);
    std::string text = std::to_string(code) + " = 0x" + hex;
    switch (u) {
    case 0xC0000005u: text += " ACCESS_VIOLATION"; break;
    case 0xC0000409u: text += " STACK_BUFFER_OVERRUN / fail-fast"; break;
    case 0xC00000FDu: text += " STACK_OVERFLOW"; break;
    case 0xC0000374u: text += " HEAP_CORRUPTION"; break;
    case 0xCFFFFFFFu: text += " killed by the system (not responding)"; break;
    default: break;
    }
    return text;
}

std::string crash_title(long long code) {
    // These two are negated signal numbers. They are caught first because describe_exit_code would
    // turn -6 into "-6 = 0xFFFFFFFA".
    if (code == -11) return "Segmentation Fault (SIGSEGV)";
    if (code == -6) return "Application Crashed (Exit Code: -6)";
    return "Application Crashed (Exit Code: " + describe_exit_code(code) + ")";
}

// Joins runs of equal lines and returns the last keep entries. The limit counts folded entries,
// not raw lines, so a message repeated fifty times takes one place. For example "retry", "retry",
// "", "retry", "done" becomes "retry   (x3)" and "done". Input with no visible text gives a single
// newline.
std::string fold_repeated_lines(const std::vector<std::string>& lines, std::size_t keep) {
    std::vector<std::pair<std::string, int>> entries;
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Blank lines are dropped before the comparison, so they do not break a run of equal
        // lines.
        if (trim(line).empty()) continue;
        if (!entries.empty() && entries.back().first == line) ++entries.back().second;
        else entries.emplace_back(std::move(line), 1);
    }
    // With 5 entries and keep 3, output starts at entry 2. The size test prevents unsigned
    // wrap-around when there are fewer entries than keep.
    const std::size_t first = entries.size() > keep ? entries.size() - keep : 0;
    std::string out;
    for (std::size_t i = first; i < entries.size(); ++i) {
        if (i > first) out += '\n';
        out += entries[i].first;
        if (entries[i].second > 1) out += "   (x" + std::to_string(entries[i].second) + ")";
    }
    return out + "\n";
}

std::string watchdog_crash_message(const std::string& title, const std::vector<std::string>& error_lines,
                                   const std::optional<fs::path>& session_log) {
    std::string message = title + "\n\n";
    if (error_lines.empty()) message += "(No output captured)";
    else message += "Last Log Output:\n" + fold_repeated_lines(error_lines);
    if (session_log) message += "\nFull session log: " + session_log->string() + "\n";
    return message;
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> values;
    for (std::string_view line : split_lines(text)) {
        // Splits at the first '=', so a value may itself contain that character; lines without one
        // are skipped.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // The length test keeps a lone quote from being taken as both ends of a pair.
        // VERSION_ID="12.4" yields 12.4.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // emplace does not overwrite, so the first of several equal keys wins.
        values.emplace(std::move(key), std::move(value));
    }
    return values;
}

std::optional<std::string> wm_name_from_wmctrl(std::string_view output) {
    for (std::string_view line : split_lines(output)) {
        const std::string stripped = trim(line);
        // The first colon is the one after "Name", so a name containing colons survives whole. A
        // line with nothing after the colon gives an empty string, not none.
        if (stripped.starts_with("Name:")) return trim(std::string_view(stripped).substr(stripped.find(':') + 1));
    }
    return std::nullopt;
}

// A line is added once however many needles it contains, and two matching lines read "first |
// second". Returning none when nothing matches lets get_linux_info go on to another source.
std::optional<std::string> join_matching_lines(std::string_view output, const std::vector<std::string_view>& needles) {
    std::string joined;
    for (std::string_view line : split_lines(output)) {
        bool match = false;
        for (auto needle : needles) match = match || line.find(needle) != std::string_view::npos;
        if (!match) continue;
        if (!joined.empty()) joined += " | ";
        joined += trim(line);
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

// Fills info step by step inside one try block, so an exception loses only the fields not yet
// reached.
LinuxInfo get_linux_info() {
    LinuxInfo info;
    try {
        const std::string os_release = read_text_file("/etc/os-release");
        if (!os_release.empty()) {
            const auto values = parse_os_release(os_release);
            const auto pick = [&](const char* key) -> std::optional<std::string> {
                if (auto it = values.find(key); it != values.end()) return it->second;
                return std::nullopt;
            };
            info.pretty_name = pick("PRETTY_NAME");
            info.id = pick("ID");
            info.version_id = pick("VERSION_ID");
        }
#if !defined(_WIN32)
        utsname names{};
        if (::uname(&names) == 0) {
            info.kernel = names.release;
            info.arch = names.machine;
        }
#endif
        info.memory_gb = total_memory_gb();
        info.session_type = env_text("XDG_SESSION_TYPE").value_or("Unknown");
        info.desktop = env_text("XDG_CURRENT_DESKTOP").value_or(env_text("DESKTOP_SESSION").value_or("Unknown"));

        const auto probe = [](std::vector<std::string> argv) -> std::optional<std::string> {
            const CommandResult result = run_command(argv, PROBE_TIME_LIMIT);
            // A command that could not start or ran out of time has no exit code, so this test
            // covers it along with a non-zero exit.
            if (!result.exit_code || *result.exit_code != 0) return std::nullopt;
            return result.output;
        };
        if (auto out = probe({"wmctrl", "-m"}))
            if (auto name = wm_name_from_wmctrl(*out)) info.wm = *name;
        std::optional<std::string> gpu;
        if (auto out = probe({"glxinfo", "-B"})) gpu = join_matching_lines(*out, {"OpenGL renderer string", "Device"});
        // Also reached when glxinfo succeeded but printed no matching line, not just when it is
        // absent.
        if (!gpu)
            if (auto out = probe({"lspci"})) gpu = join_matching_lines(*out, {"VGA", "3D"});
        if (gpu) info.gpu = *gpu;
    } catch (const std::exception&) {
        // Missing values read as N/A or Unknown.
    }
    return info;
}

std::string get_install_mode() {
    // The bundle formats are tested before the executable's location; otherwise such a bundle
    // would be reported as a system package or a standalone executable.
    if (env_text("APPIMAGE")) return "AppImage";
    if (env_text("SNAP")) return "Snap";
    std::error_code ec;
    if (env_text("FLATPAK_ID") || fs::exists("/.flatpak-info", ec)) return "Flatpak";
    if (!core::is_source_build()) {
        // Appending the file name gives the folder a closing slash, so "/usr/bin" becomes
        // "/usr/bin/morcela" and matches the "/usr/bin/" search.
        const std::string exe = (core::executable_dir() / "morcela").string();
        if (exe.find("/usr/bin/") != std::string::npos || exe.find("/usr/local/bin/") != std::string::npos)
            return "System Package (deb/rpm?)";
        return "Standalone Executable";
    }
    return "Source (development build)";
}

std::string format_system_report(const std::string& date, const std::string& install_mode,
                                 const std::string& platform, const std::optional<LinuxInfo>& linux_info) {
    std::ostringstream out;
    out << "--- SYSTEM REPORT ---\n";
    out << "Date: " << date << '\n';
    out << "App Version: " << VERSION << '\n';
    out << "Install Mode: " << install_mode << '\n';
    out << "Platform: " << platform << '\n';
    if (linux_info) {
        // Absent and empty values both print as N/A, so no label is left without text.
        const auto na = [](const std::optional<std::string>& v) { return v && !v->empty() ? *v : std::string("N/A"); };
        const LinuxInfo& i = *linux_info;
        out << "OS Pretty Name: " << na(i.pretty_name) << '\n';
        out << "OS ID: " << na(i.id) << '\n';
        out << "OS Version ID: " << na(i.version_id) << '\n';
        out << "Kernel: " << na(i.kernel) << '\n';
        out << "Arch: " << na(i.arch) << '\n';
        out << "Session Type: " << i.session_type << '\n';
        out << "Desktop: " << i.desktop << '\n';
        out << "WM/Compositor: " << i.wm << '\n';
        out << "GPU: " << i.gpu << '\n';
        char memory[32] = "N/A";
        if (i.memory_gb) {
            // snprintf takes its decimal separator from the current locale, so this object must
            // stay in scope across the call.
            const core::ClassicNumbers classic;
            std::snprintf(memory, sizeof memory, "%.1f GB", *i.memory_gb);
        }
        out << "Memory: " << memory << '\n';
    }
    out << "---------------------";
    return out.str();
}

std::string get_system_report() {
    std::string platform = "Unknown";
    std::optional<LinuxInfo> linux_info;
#if defined(_WIN32)
    platform = "Windows";
#else
    utsname names{};
    if (::uname(&names) == 0) platform = std::string(names.sysname) + " " + names.release;
#endif
#if defined(__linux__)
    // May run up to three commands, each bounded by PROBE_TIME_LIMIT, so the report can take a
    // moment. On other platforms linux_info stays empty and format_system_report leaves out the
    // whole block.
    linux_info = get_linux_info();
#endif
    return format_system_report(iso_now_micro(), get_install_mode(), platform, linux_info);
}

}  // namespace morcela::support
