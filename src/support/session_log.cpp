/*
 * Keeps a timestamped log of one session on disk and mirrors it into the folder of the current
 * Workzone. announce_workzone prints a marker line and parse_workzone_line recovers the path from
 * it, ready for follow_workzone, which seeds a live copy from the session file; from then on
 * write_locked feeds both files. close_and_copy ends both streams and puts the complete session
 * file in the Workzone. mutex_ covers the two streams and the two Workzone paths, and the methods
 * ending in _locked expect the caller to hold it.
 */
#include "support/session_log.hpp"

#include "core/atomic_file.hpp"
#include "core/utils.hpp"
#include "core/workzone_paths.hpp"
#include "support/app_identity.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace morcela::support {

namespace fs = std::filesystem;

namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // localtime_r fills the caller's own buffer. std::localtime shares one static result, which
    // threads stamping lines at the same time would overwrite, since write_line formats its time
    // before taking the lock.
    localtime_r(&seconds, &local);
    return local;
}

std::string format_time(std::chrono::system_clock::time_point when, const char* format) {
    const std::tm local = local_tm(when);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &local);
    return buf;
}

std::string trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Compares file identity, not spelling, so a symbolic link and its target count as the same
// folder. An error, such as a folder that has vanished, counts as different.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool eq = fs::equivalent(a, b, ec);
    return !ec && eq;
}

}  // namespace

fs::path log_dir() {
    fs::path dir;
#if defined(__APPLE__)
    dir = core::home_dir().value_or(fs::current_path()) / "Library" / "Logs" / std::string(APP_NAME);
#elif defined(_WIN32)
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) dir = fs::path(local) / std::string(APP_NAME) / "Logs";
    else dir = core::home_dir().value_or(fs::current_path()) / "AppData" / "Local" / std::string(APP_NAME) / "Logs";
#else
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        dir = fs::path(state) / std::string(APP_NAME) / "logs";
    else
        dir = core::home_dir().value_or(fs::current_path()) / ".local" / "state" / std::string(APP_NAME) / "logs";
#endif
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return fs::current_path(ec);
    return dir;
}

std::string file_stamp(std::chrono::system_clock::time_point when) { return format_time(when, "%Y%m%d_%H%M%S"); }
std::string iso_seconds(std::chrono::system_clock::time_point when) { return format_time(when, "%Y-%m-%dT%H:%M:%S"); }

std::string clock_millis(std::chrono::system_clock::time_point when) {
    // The remainder is the millisecond within the second: 1700000000042 gives 42, printed as
    // ".042".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
    return format_time(when, "%H:%M:%S") + buf;
}

void prune_session_logs(const fs::path& dir, int keep) {
    std::vector<std::pair<fs::file_time_type, fs::path>> logs;
    std::error_code ec;
    // The error_code forms keep the scan from throwing. An error ends the loop early, and the logs
    // gathered so far are still pruned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(SESSION_LOG_PREFIX) || !name.ends_with(".txt")) continue;
        std::error_code time_ec;
        const auto time = fs::last_write_time(it->path(), time_ec);
        if (!time_ec) logs.emplace_back(time, it->path());
    }
    std::sort(logs.begin(), logs.end());
    const std::size_t allowed = static_cast<std::size_t>(std::max(keep, 0));
    // Sorted oldest first, with 12 logs and keep 9, i runs over 0, 1 and 2, so three go. Adding
    // allowed to i, instead of subtracting it from the size, avoids unsigned wrap-around when
    // there are fewer logs than allowed.
    for (std::size_t i = 0; i + allowed < logs.size(); ++i) {
        std::error_code remove_ec;
        fs::remove(logs[i].second, remove_ec);
    }
}

std::optional<std::string> parse_workzone_line(std::string_view line) {
    if (!line.starts_with(WORKZONE_MARKER)) return std::nullopt;
    return trim(line.substr(WORKZONE_MARKER.size()));
}

void announce_workzone(const fs::path& path) {
    try {
        const std::string line = std::string(WORKZONE_MARKER) + path.string() + "\n";
        // F_GETFD fails on a descriptor that is not open, which reveals a missing standard output
        // before anything is written to it.
        FILE* stream = ::fcntl(STDOUT_FILENO, F_GETFD) != -1 ? stdout : stderr;
        std::fflush(stdout);
        std::fputs(line.c_str(), stream);
        std::fflush(stream);
    } catch (...) {
    }
}

bool is_workzone_folder(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return false;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->path().extension() == ".mcl" && it->is_regular_file(type_ec)) return true;
    }
    return false;
}

std::unique_ptr<SessionLog> SessionLog::open(const fs::path& dir, const std::vector<std::string>& command) {
    try {
        const auto now = std::chrono::system_clock::now();
        // Prunes to one below the limit to make room for the file created next.
        prune_session_logs(dir, SESSION_LOG_KEEP - 1);
        const fs::path path = dir / (std::string(SESSION_LOG_PREFIX) + file_stamp(now) + ".txt");
        // Append mode matters when two sessions start within the same second: they get the same
        // name, and the later one adds to the file instead of emptying it.
        std::FILE* file = std::fopen(path.c_str(), "ab");
        if (!file) return nullptr;
        std::unique_ptr<SessionLog> log(new SessionLog(path, file));
        std::string cmd;
        for (const auto& part : command) cmd += (cmd.empty() ? "" : " ") + part;
        log->write("Morcela session log " + iso_seconds(now) + "\ncmd: " + cmd + "\n\n");
        return log;
    } catch (const std::exception&) {
        return nullptr;
    }
}

SessionLog::~SessionLog() {
    if (live_) std::fclose(live_);
    if (file_) std::fclose(file_);
}

void SessionLog::write_locked(std::string_view text) {
    if (file_) {
        // Each entry is flushed at once, so it has left this process's buffers if the process dies
        // later. A short write or failed flush retires this stream alone; the live copy carries
        // on.
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }
    if (live_) {
        if (std::fwrite(text.data(), 1, text.size(), live_) != text.size() || std::fflush(live_) != 0)
            close_live_locked();
    }
}

// Leaves workzone_ untouched, so a live copy that fails midway does not stop close_and_copy from
// finding its destination.
void SessionLog::close_live_locked() {
    if (live_) std::fclose(live_);
    live_ = nullptr;
    live_workzone_.reset();
}

void SessionLog::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_locked(text);
}

void SessionLog::write_line(char channel, std::string_view line) {
    // The entry, such as "14:03:07.042 O text", is built whole and passed to write in one call, so
    // lines from different threads cannot mix.
    std::string entry = clock_millis() + " " + channel + " ";
    entry.append(line);
    if (entry.empty() || entry.back() != '\n') entry += '\n';
    write(entry);
}

void SessionLog::follow_workzone(const fs::path& workzone) {
    std::lock_guard lock(mutex_);
    if (!is_workzone_folder(workzone)) return;
    // A repeated announcement of the same folder costs nothing. If the live copy was dropped after
    // a write failure, live_ is null and the announcement starts it again.
    if (live_ && live_workzone_ && same_folder(*live_workzone_, workzone)) return;
    close_live_locked();
    // Recorded before the copy is attempted, so close_and_copy still tries this Workzone when the
    // live copy cannot be made.
    workzone_ = workzone;
    if (file_) std::fflush(file_);
    try {
        const fs::path logs = workzone / "_logs";
        const fs::path copy = logs / path_.filename();
        // Never written through a link out of the Workzone.
        if (!core::make_folder_inside(workzone, logs) || !core::writable_inside(workzone, copy)) return;
        // The lock is held from here through the reopening in append mode, so no entry can fall
        // between the copied text and the live stream.
        fs::copy_file(path_, copy, fs::copy_options::overwrite_existing);
        live_ = std::fopen(copy.c_str(), "ab");
        if (live_) live_workzone_ = workzone;
    } catch (const std::exception&) {
        close_live_locked();
    }
}

std::optional<fs::path> SessionLog::workzone() const {
    std::lock_guard lock(mutex_);
    return workzone_;
}

std::optional<fs::path> SessionLog::close_and_copy() {
    std::lock_guard lock(mutex_);
    close_live_locked();
    // Closing pushes out buffered text before the file is copied. With both pointers null, later
    // writes do nothing.
    if (file_) std::fclose(file_);
    file_ = nullptr;
    // The folder is checked again because it may have been moved or emptied since follow_workzone
    // accepted it.
    if (!workzone_ || !is_workzone_folder(*workzone_)) return std::nullopt;
    try {
        const fs::path logs = *workzone_ / "_logs";
        if (!core::make_folder_inside(*workzone_, logs)) return std::nullopt;
        const fs::path target = logs / path_.filename();
        core::copy_file_atomically(path_, target);
        return target;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace morcela::support
