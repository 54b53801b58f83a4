/*
 * Starts a program with posix_spawn and collects its output while it runs. The constructor sets up
 * pipes, descriptors, signals and a process group, then a reader thread moves bytes from the pipes
 * into strings that the mutex guards. poll and wait reap the child and store its exit once; after
 * that they answer from the stored value, and the signalling methods do nothing. The output
 * getters wait briefly for the reader once an exit is stored, so calling wait first gives the
 * fullest text. The destructor kills and reaps a child that has no stored exit.
 */
#include "core/child_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morcela::core {

// Copies envp without the two marker variables and without the names in set, then appends set, so
// a value from set replaces the inherited one instead of standing beside it. The filter covers
// inherited entries only: a marker named in set is still passed on. A null envp counts as empty.
std::vector<std::string> child_environment(const char* const* envp,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
    // "PATH=/bin" gives "PATH"; an entry without '=' is taken whole, as find returns npos.
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (const char* const* p = envp; p && *p; ++p) {
        const std::string_view entry(*p);
        const auto name = name_of(entry);
        if (name == SUBPROCESS_ENV || name == NO_WATCHDOG_ENV) continue;
        if (std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; })) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
    return child_environment(environ, set);
}

// The reader thread and the caller share this. The mutex guards output, standard_output and
// drained; stop and failed are atomic because they are read without it.
struct ChildProcess::Impl {
    pid_t pid = -1;
    int read_fd = -1;    // the captured streams
    int stdout_fd = -1;  // a Separate standard output
    std::size_t max_output = 0;
    std::optional<ChildExit> exit;
    mutable std::mutex mutex;
    std::string output;
    std::string standard_output;
    std::atomic<bool> stop{false};
    bool drained = false;  // the reader saw the end of every pipe, or failed
    std::atomic<bool> failed{false};  // the pipes could not be read to their end
    std::condition_variable drained_cv;
    std::thread reader;

    void read_loop() {
        char buffer[8192];
        bool open[2] = {read_fd >= 0, stdout_fd >= 0};
        while (!stop.load() && (open[0] || open[1])) {
            // poll skips negative descriptors, so a stream that has ended stays in its slot as -1.
            // The 100 ms timeout bounds how long a set stop goes unnoticed.
            pollfd fds[2] = {{open[0] ? read_fd : -1, POLLIN, 0}, {open[1] ? stdout_fd : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 2, 100);
            if (ready < 0 && errno != EINTR) {
                failed = true;
                break;
            }
            if (ready <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP counts as readable: bytes may still be in the pipe after the last writer
                // closed it, and only a read of 0 marks the end.
                if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    open[i] = false;
                    continue;
                }
                std::lock_guard lock(mutex);
                if (i == 0) {
                    output.append(buffer, static_cast<std::size_t>(n));
                    // Keeps the newest bytes: with max_output 10, 8 bytes held and 5 more read
                    // make 13, and the first 3 are dropped. The cap does not apply to
                    // standard_output.
                    if (output.size() > max_output) output.erase(0, output.size() - max_output);
                } else {
                    standard_output.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        // Set under the lock so that a waiter in wait_drained cannot miss the change between its
        // check and its sleep.
        std::lock_guard lock(mutex);
        drained = true;
        drained_cv.notify_all();
    }

    void record(int status) {
        if (WIFSIGNALED(status))
            exit = ChildExit{true, WTERMSIG(status)};
        else
            exit = ChildExit{false, WEXITSTATUS(status)};
    }

    // Once the child has ended, what it wrote last may still be in a pipe: gives the reader a
    // moment to reach the end (a grandchild that keeps the pipe open only costs this wait).
    void wait_drained(std::unique_lock<std::mutex>& lock) {
        // While no exit is stored the getters return at once with what has arrived so far.
        if (exit)
            drained_cv.wait_for(lock, std::chrono::seconds(1), [this] { return drained; });
    }
};

namespace {

void close_pipe(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                           std::size_t max_output)
    : ChildProcess(argv, ChildOptions{working_dir, std::nullopt, ChildStream::Captured, ChildStream::Captured, max_output}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no program to start");
    // Only standard output has a second pipe to go to.
    if (options.standard_error == ChildStream::Separate)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "standard error cannot be kept apart");
    impl_->max_output = options.max_output;
    const bool captured = options.standard_output == ChildStream::Captured || options.standard_error == ChildStream::Captured;
    const bool separate = options.standard_output == ChildStream::Separate;
    int fds[2] = {-1, -1}, out_fds[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile; the copies dup2
    // makes in the child lose the flag and stay open there.
    if (captured && ::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (separate && ::pipe2(out_fds, O_CLOEXEC) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        close_pipe(fds);
        throw std::system_error(error, std::generic_category(), "pipe");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const auto route = [&](ChildStream stream, int target) {
        switch (stream) {
            // Both streams may be routed here; they then share one pipe and their text mixes in
            // the order it was written.
            case ChildStream::Captured: posix_spawn_file_actions_adddup2(&actions, fds[1], target); break;
            case ChildStream::Separate: posix_spawn_file_actions_adddup2(&actions, out_fds[1], target); break;
            case ChildStream::Discarded: posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0); break;
            case ChildStream::Inherited: break;
        }
    };
    route(options.standard_output, STDOUT_FILENO);
    route(options.standard_error, STDERR_FILENO);
    const std::string dir = options.working_dir.string();
    // File actions run in the child before the program is loaded, so a relative program path is
    // resolved from this folder.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // A blocked mask and ignored signals would otherwise pass through exec to the child; it starts
    // with nothing blocked and default handling.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its pid, which lets kill reach
    // its descendants through -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the spawn call; the array must end
    // in a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (options.environment) {
        for (const std::string& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
    }
    pid_t pid = -1;
    const auto spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
    const int spawned =
        spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), options.environment ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must go, or the reader would never see the end of the pipe after the
    // child exits.
    if (fds[1] >= 0) ::close(fds[1]);
    if (out_fds[1] >= 0) ::close(out_fds[1]);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        if (out_fds[0] >= 0) ::close(out_fds[0]);
        throw std::system_error(spawned, std::generic_category(), "cannot start " + argv[0]);
    }
    impl_->pid = pid;
    impl_->read_fd = fds[0];
    impl_->stdout_fd = out_fds[0];
    // Started last, when the descriptors and the cap it reads are set. Without a pipe there is no
    // reader, and drained is set so that the getters do not wait out their second.
    if (captured || separate) impl_->reader = std::thread([impl = impl_.get()] { impl->read_loop(); });
    else impl_->drained = true;
}

ChildProcess::~ChildProcess() {
    if (!impl_->exit) {
        kill();
        wait();
    }
    // The reader is stopped and joined before its descriptors close, so it never polls a closed or
    // reused one. A grandchild holding the pipe open cannot block this for long, as stop is
    // checked between polls.
    impl_->stop = true;
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->read_fd >= 0) ::close(impl_->read_fd);
    if (impl_->stdout_fd >= 0) ::close(impl_->stdout_fd);
}

int ChildProcess::pid() const { return impl_->pid; }

bool ChildProcess::output_failed() const { return impl_->failed.load(); }

std::optional<ChildExit> ChildProcess::poll() {
    if (impl_->exit) return impl_->exit;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(impl_->pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    // With WNOHANG waitpid returns 0 while the child runs; nothing is recorded and the result
    // stays empty.
    if (done == impl_->pid) impl_->record(status);
    return impl_->exit;
}

ChildExit ChildProcess::wait() {
    if (impl_->exit) return *impl_->exit;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(impl_->pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    // When waitpid fails, for example because the child was already reaped elsewhere, the true
    // status is unknown. A SIGKILL end is stored instead, so an exit is always set on return.
    if (done == impl_->pid)
        impl_->record(status);
    else
        impl_->exit = ChildExit{true, SIGKILL};
    return *impl_->exit;
}

void ChildProcess::kill() {
    // Once reaped, the pid may belong to another process, so no signal is sent after an exit is
    // stored.
    if (impl_->exit || impl_->pid <= 0) return;
    // The whole group first; the child alone if the group cannot be signalled.
    if (::kill(-impl_->pid, SIGKILL) != 0) ::kill(impl_->pid, SIGKILL);
}

void ChildProcess::terminate() {
    // Goes to the child only, unlike kill, so its descendants are left to it.
    if (!impl_->exit && impl_->pid > 0) ::kill(impl_->pid, SIGTERM);
}

std::string ChildProcess::output() const {
    std::unique_lock lock(impl_->mutex);
    impl_->wait_drained(lock);
    return impl_->output;
}

std::string ChildProcess::take_standard_output() {
    std::unique_lock lock(impl_->mutex);
    impl_->wait_drained(lock);
    // Moves the text out and leaves an empty string, so a second call returns only what arrived in
    // between; output() copies and can be repeated.
    return std::exchange(impl_->standard_output, std::string());
}

}  // namespace morcela::core
