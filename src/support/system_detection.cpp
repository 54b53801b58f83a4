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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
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


#if !defined(_WIN32)

enum class DrainEnd { Finished, TimedOut, Failed };

// Reads both pipes to their end without letting either fill up; stops at the deadline
// or when poll() fails (errno tells why).
DrainEnd drain(int out_fd, int err_fd, std::string& out, std::string& err,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        int timeout_ms = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return DrainEnd::TimedOut;
            timeout_ms = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return DrainEnd::Failed;
        }
        if (ready == 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    return DrainEnd::Finished;
}

#endif

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> time_limit) {
    if (argv.empty()) return {};
#if defined(_WIN32)
    logger().debug("Command could not be started: ", argv[0], ": not supported here");
    return {};
#else
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        logger().debug("Command could not be started: ", argv[0], ": ", std::strerror(errno));
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The child starts with no blocked signals and default dispositions.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        logger().debug("Command could not be started: ", argv[0], ": ", std::strerror(rc));
        return {};
    }

    std::string out, err;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
    const DrainEnd end = drain(out_pipe[0], err_pipe[0], out, err, deadline);
    const int drain_error = errno;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (end != DrainEnd::Finished) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        CommandResult result;
        if (end == DrainEnd::TimedOut) {
            logger().debug("Command ", argv[0], " killed after ", time_limit->count(), " ms");
            result.timed_out = true;
        } else {
            logger().debug("Command ", argv[0], " killed: its output cannot be waited for: ", std::strerror(drain_error));
        }
        return result;
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            logger().debug("Command could not be waited for: ", argv[0], ": ", std::strerror(errno));
            return {};
        }
    }
    CommandResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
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
        meminfo = end == std::string_view::npos ? std::string_view{} : meminfo.substr(end + 1);
        if (!line.starts_with("MemTotal:")) continue;
        line.remove_prefix(9);
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc{} || (ptr != line.data() + line.size() && !is_space(*ptr))) return std::nullopt;
        return static_cast<double>(kib) * 1024.0 / 1e9;
    }
    return std::nullopt;
}

std::optional<double> total_memory_gb() {
    try {
#if defined(_WIN32)
        MEMORYSTATUSEX status{};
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
