#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The watchdog's session log, its live copy inside the open Workzone, and the log
// folder shared with the crash reports.
namespace morcela::support {

inline constexpr int SESSION_LOG_KEEP = 10;
inline constexpr std::string_view SESSION_LOG_PREFIX = "morcela_log_";
inline constexpr std::string_view WORKZONE_MARKER = "MORCELA_WORKZONE\t";

// $XDG_STATE_HOME/Morcela/logs (or ~/.local/state/Morcela/logs) on Linux, created
// when missing; the current folder when it cannot be made.
std::filesystem::path log_dir();

// Local time as YYYYmmdd_HHMMSS, as YYYY-mm-ddTHH:MM:SS and as HH:MM:SS.mmm.
std::string file_stamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
std::string iso_seconds(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
std::string clock_millis(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Deletes the oldest morcela_log_*.txt of dir (by modification time) until at most
// keep remain; files that cannot be deleted are skipped.
void prune_session_logs(const std::filesystem::path& dir, int keep = SESSION_LOG_KEEP - 1);

// The Workzone of an announcement line ("MORCELA_WORKZONE", TAB, path), trimmed;
// none for any other line.
std::optional<std::string> parse_workzone_line(std::string_view line);

// GUI side: writes the announcement line of path on standard output (standard error when
// there is none) and flushes; never fails.
void announce_workzone(const std::filesystem::path& path);

// A Workzone the watchdog may write into: an existing folder holding a .mcl file.
bool is_workzone_folder(const std::filesystem::path& dir);

// The session log of one watchdog run. Every method is safe from any thread and
// never throws; after a write failure the file is simply no longer written.
class SessionLog {
public:
    // Creates <dir>/morcela_log_<stamp>.txt after pruning older logs and writes
    // its header; null when the file cannot be made.
    static std::unique_ptr<SessionLog> open(const std::filesystem::path& dir, const std::vector<std::string>& command);

    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;
    ~SessionLog();

    const std::filesystem::path& path() const { return path_; }

    // One timestamped line with its channel letter ('O', 'E' or 'W'); line keeps its ending.
    void write_line(char channel, std::string_view line);
    // Raw text (exit line, crash report entry).
    void write(std::string_view text);

    // Moves the live copy to <workzone>/_logs when workzone is an accepted Workzone.
    void follow_workzone(const std::filesystem::path& workzone);
    std::optional<std::filesystem::path> workzone() const;

    // Closes both files and copies the whole log into <last Workzone>/_logs/,
    // replacing the live copy; returns the destination when copied.
    std::optional<std::filesystem::path> close_and_copy();

private:
    SessionLog(std::filesystem::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}
    void write_locked(std::string_view text);
    void close_live_locked();

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::FILE* live_ = nullptr;
    std::optional<std::filesystem::path> workzone_;
    std::optional<std::filesystem::path> live_workzone_;
    mutable std::mutex mutex_;
};

}  // namespace morcela::support
