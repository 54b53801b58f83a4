#include "bootstrap/watchdog.hpp"

#include "bootstrap/crash_report.hpp"
#include "core/atomic_file.hpp"
#include "support/process_role.hpp"
#include "support/session_log.hpp"
#include "support/system_report.hpp"
#include "support/utf8.hpp"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace morcela::bootstrap {

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_child_pid = 0;
volatile sig_atomic_t g_stop_requested = 0;

// While the child runs, a termination request goes to the child; afterwards it closes the dialog.
// While the child runs, only the main thread takes it: the readers hold the stop signals back.
extern "C" void on_stop_signal(int sig) {
    const int saved_errno = errno;
    g_stop_requested = 1;
    const pid_t pid = static_cast<pid_t>(g_child_pid);
    if (pid > 0) ::kill(pid, sig);
    errno = saved_errno;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
}

// Holds the stop signals back on this thread, and on the threads it starts meanwhile, for
// one scope; those that came are handled when it ends.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        const sigset_t set = stop_signals();
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Signals whose disposition the watchdog changes; the child gets back the ones found at start.
constexpr int CHANGED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
struct sigaction g_start_actions[std::size(CHANGED_SIGNALS)];
bool g_start_actions_saved = false;

// Only async-signal-safe calls: runs in the child between fork and exec.
void restore_start_actions() {
    if (!g_start_actions_saved) return;
    for (std::size_t i = 0; i < std::size(CHANGED_SIGNALS); ++i) sigaction(CHANGED_SIGNALS[i], &g_start_actions[i], nullptr);
}

// Stop signals go to the child, except one ignored at start (SIGHUP under nohup): that one
// stays ignored, here and in the child. A reader of the output that goes away
// (`morcela | head -1`) gives EPIPE on write instead of ending the watchdog, and with it the child.
void install_signal_handlers() {
    for (std::size_t i = 0; i < std::size(CHANGED_SIGNALS); ++i) sigaction(CHANGED_SIGNALS[i], nullptr, &g_start_actions[i]);
    g_start_actions_saved = true;
    for (std::size_t i = 0; i < std::size(CHANGED_SIGNALS); ++i) {
        const int sig = CHANGED_SIGNALS[i];
        if (sig == SIGPIPE || g_start_actions[i].sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

struct Shared {
    std::unique_ptr<support::SessionLog> log;
    std::mutex errors_mutex;
    std::vector<std::string> error_lines;
    std::atomic<bool> child_reported{false};
    // Set once the reader of the watchdog's standard output or error is gone.
    std::atomic<bool> stdout_gone{false};
    std::atomic<bool> stderr_gone{false};
};

// Passes text on to out until its reader is gone (EPIPE); the child's output is still read and logged.
void relay(FILE* out, std::atomic<bool>& gone, const std::string& text) {
    if (gone) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0) return;
    if (errno == EPIPE) gone = true;
    std::clearerr(out);
}

void handle_line(Shared& shared, bool error_pipe, const std::string& raw) {
    const std::string line = support::replace_invalid_utf8(raw);
    if (auto workzone = support::parse_workzone_line(line)) {
        if (shared.log) {
            shared.log->write_line('W', line);
            shared.log->follow_workzone(fs::path(*workzone));
        }
        return;
    }
    if (line.find("CRITICAL ERROR DETECTED") != std::string::npos) shared.child_reported = true;
    if (error_pipe) {
        std::lock_guard lock(shared.errors_mutex);
        shared.error_lines.push_back(line);
    }
    if (shared.log) shared.log->write_line(error_pipe ? 'E' : 'O', line);
    if (error_pipe) relay(stderr, shared.stderr_gone, line);
    else relay(stdout, shared.stdout_gone, line);
}

// Waits for the child and reaps it. The stored pid is cleared once the child has ended but
// before it is reaped, while its pid cannot name another process yet.
int wait_child(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    g_child_pid = 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The crash dialog of the watchdog, in English; a termination request closes it.
void show_watchdog_dialog(const std::string& message, const std::string& report) {
    if (!display_available()) {
        std::cout << "No display available: crash dialog not shown." << std::endl;
        return;
    }
    if (g_stop_requested) return;
    int argc = 1;
    char name[] = "morcela";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto dialog = build_crash_dialog(QString::fromStdString(message), QString::fromStdString(report));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, dialog.get(), [&] {
        if (g_stop_requested) dialog->reject();
    });
    poll.start(100);
    dialog->exec();
}

}  // namespace

namespace watchdog {

StartedChild start_child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int fds[6] = {-1, -1, -1, -1, -1, -1};
    int* const out_pipe = fds;
    int* const err_pipe = fds + 2;
    int* const status_pipe = fds + 4;
    // Closes every pipe end still open and throws.
    const auto fail = [&fds](const char* what, int error) {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        throw std::runtime_error(what + std::string(std::strerror(error)));
    };
    for (int* pipe : {out_pipe, err_pipe, status_pipe})
        if (::pipe2(pipe, O_CLOEXEC) != 0) fail("pipe: ", errno);
    const pid_t parent = ::getpid();
    pid_t pid;
    int fork_error;
    {
        // A stop signal coming before the pid is stored waits for it.
        StopSignalsHeld held;
        pid = ::fork();
        fork_error = errno;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
            restore_start_actions();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve("/proc/self/exe", argv.data(), envp.data());
            const int error = errno;
            (void)!::write(status_pipe[1], &error, sizeof error);
            ::_exit(127);
        }
        if (pid > 0) g_child_pid = pid;
    }
    if (pid < 0) fail("cannot start the application: ", fork_error);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(status_pipe[1]);
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(status_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(status_pipe[0]);
    if (n > 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        wait_child(pid);
        throw std::runtime_error(std::string("cannot start the application: ") + std::strerror(exec_error));
    }
    return {pid, out_pipe[0], err_pipe[0]};
}

namespace {

// Where to cut the first limit bytes of text so that no UTF-8 character is split: before
// the last character when it does not end inside them.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t lead = limit - 1;
    while (lead > 0 && limit - lead < 4 && (byte(lead) & 0xC0) == 0x80) --lead;
    const unsigned char first = byte(lead);
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return lead > 0 && lead + length > limit ? lead : limit;
}

}  // namespace

void read_lines(int fd, const std::function<void(const std::string&)>& on_line) {
    std::string pending;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        while (true) {
            const std::size_t end = pending.find('\n', start);
            if (end != std::string::npos && end - start < RELAY_LINE_LIMIT) {
                on_line(pending.substr(start, end - start + 1));
                start = end + 1;
            } else if (pending.size() - start >= RELAY_LINE_LIMIT) {
                const std::size_t cut = start + utf8_cut(std::string_view(pending).substr(start), RELAY_LINE_LIMIT);
                on_line(pending.substr(start, cut - start));
                start = cut;
            } else {
                break;
            }
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) on_line(pending);
    ::close(fd);
}

}  // namespace watchdog

int run_watchdog(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const std::vector<std::string> env = support::child_environment(environ, {{std::string(support::SUBPROCESS_ENV), "1"}});
    bool debug = false;
    for (int i = 1; i < argc; ++i) debug = debug || args[i] == "-d" || args[i] == "--debug";

    Shared shared;
    const auto relay = [&shared](int fd, bool error_pipe) {
        watchdog::read_lines(fd, [&](const std::string& line) { handle_line(shared, error_pipe, line); });
    };
    pid_t pid;
    std::thread out_reader, err_reader;
    {
        // A stop request coming before the child runs goes to it once it does; the readers
        // keep the stop signals held back for good.
        StopSignalsHeld held;
        install_signal_handlers();
        const auto child = watchdog::start_child(args, env);
        pid = child.pid;
        if (debug) shared.log = support::SessionLog::open(support::log_dir(), args);
        out_reader = std::thread(relay, child.out_fd, false);
        err_reader = std::thread(relay, child.err_fd, true);
    }
    const int code = wait_child(pid);
    // The child ended by a signal the watchdog passed on (the session was closed, Ctrl+C):
    // a requested stop, not a crash.
    const bool stopped_on_request = g_stop_requested != 0 && code < 0;
    out_reader.join();
    err_reader.join();

    if (shared.log) shared.log->write("\n=== watchdog: application exited with code " + support::describe_exit_code(code) + " ===\n");

    if (code != 0 && !shared.child_reported && !stopped_on_request) {
        const std::string title = support::crash_title(code);
        std::cout << "\nWatchdog detected crash: " << title << std::endl;
        std::string report;
        try {
            report = support::get_system_report();
        } catch (const std::exception& e) {
            report = std::string("Failed to gather system info: ") + e.what();
        }
        std::optional<fs::path> log_path;
        if (shared.log) log_path = shared.log->path();
        const std::string message = support::watchdog_crash_message(title, shared.error_lines, log_path);
        try {
            const fs::path path = support::log_dir() / ("CRASH_LOG_WATCHDOG_" + support::file_stamp() + ".txt");
            core::write_file_atomically(path, [&](std::ostream& out) {
                out << message << (message.ends_with('\n') ? "\n" : "\n\n") << report;
            });
            std::cout << "Crash log saved to " << path.string() << std::endl;
        } catch (const std::exception&) {
        }
        if (shared.log) shared.log->write("\n=== WATCHDOG CRASH REPORT ===\n" + message + "\n" + report + "\n");
        show_watchdog_dialog(message, report);
    }

    if (shared.log) {
        if (auto copied = shared.log->close_and_copy())
            std::cout << "Session log copied to " << copied->string() << std::endl;
    }
    return code;
}

}  // namespace morcela::bootstrap
