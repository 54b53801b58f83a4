#include "core/child_process.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morcela::core {

struct ChildProcess::Impl {
    pid_t pid = -1;
    int read_fd = -1;
    std::size_t max_output = 0;
    std::optional<ChildExit> exit;
    mutable std::mutex mutex;
    std::string output;
    std::atomic<bool> stop{false};
    bool drained = false;  // the reader saw the pipe's end
    std::condition_variable drained_cv;
    std::thread reader;

    void read_loop() {
        char buffer[8192];
        while (!stop.load()) {
            pollfd fd{read_fd, POLLIN, 0};
            const int ready = ::poll(&fd, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            std::lock_guard lock(mutex);
            output.append(buffer, static_cast<std::size_t>(n));
            if (output.size() > max_output) output.erase(0, output.size() - max_output);
        }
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
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                           std::size_t max_output)
    : impl_(std::make_unique<Impl>()) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no program to start");
    impl_->max_output = max_output;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    const std::string dir = working_dir.string();
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::system_error(spawned, std::generic_category(), "cannot start " + argv[0]);
    }
    impl_->pid = pid;
    impl_->read_fd = fds[0];
    impl_->reader = std::thread([impl = impl_.get()] { impl->read_loop(); });
}

ChildProcess::~ChildProcess() {
    if (!impl_->exit) {
        kill();
        wait();
    }
    impl_->stop = true;
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->read_fd >= 0) ::close(impl_->read_fd);
}

std::optional<ChildExit> ChildProcess::poll() {
    if (impl_->exit) return impl_->exit;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(impl_->pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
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
    if (done == impl_->pid)
        impl_->record(status);
    else
        impl_->exit = ChildExit{true, SIGKILL};
    return *impl_->exit;
}

void ChildProcess::kill() {
    if (impl_->exit || impl_->pid <= 0) return;
    if (::kill(-impl_->pid, SIGKILL) != 0) ::kill(impl_->pid, SIGKILL);
}

std::string ChildProcess::output() const {
    std::unique_lock lock(impl_->mutex);
    // Once the child has ended, what it wrote last may still be in the pipe: give the reader a
    // moment to reach the end (a grandchild that keeps the pipe open only costs this wait).
    if (impl_->exit)
        impl_->drained_cv.wait_for(lock, std::chrono::seconds(1), [this] { return impl_->drained; });
    return impl_->output;
}

}  // namespace morcela::core
