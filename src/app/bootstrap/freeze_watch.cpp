// log.hpp goes before any Qt header: Qt defines "emit" as a macro.
#include "core/log.hpp"
#include "bootstrap/freeze_watch.hpp"


#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

namespace morcela::bootstrap::freeze_watch {
namespace {

// The steady clock does not jump when the system time is changed, so a clock correction cannot
// look like a freeze.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

std::string whole_seconds(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", value);
    return buf;
}

// --- Capturing another thread's stack -----------------------------------------
// The watch thread signals the GUI thread; the handler records backtrace() into a
// preallocated buffer and raises a flag; the watch thread then symbolises it.

constexpr int MAX_FRAMES = 128;
// One capture goes Idle, Requested, Writing, Done and back to Idle. The watch thread sets
// Requested and Idle, the signal handler sets Writing and Done, and g_frames may be read only in
// Done.
enum CaptureState : int { Idle, Requested, Writing, Done };

std::atomic<int> g_capture_state{Idle};
std::atomic<int> g_frame_count{0};
void* g_frames[MAX_FRAMES];
// Keeps captures apart, as they share one buffer and one state. The signal handler must not take
// it, since locking a mutex is not allowed there.
std::mutex g_capture_mutex;
// Zero until install_stack_handler() has found a signal.
int g_stack_signal = 0;

extern "C" void on_stack_signal(int) {
    int expected = Requested;
    // Only a request still open is served. A signal that arrives after capture_stack() gave up
    // finds Idle and leaves the buffer alone.
    if (!g_capture_state.compare_exchange_strong(expected, Writing)) return;
    // The handler interrupts the GUI thread at an arbitrary point, perhaps between a failed call
    // and its look at errno, so the value is put back.
    const int saved_errno = errno;
    g_frame_count.store(backtrace(g_frames, MAX_FRAMES));
    errno = saved_errno;
    // Stored last: the watch thread reads the count and the frames as soon as it sees Done.
    g_capture_state.store(Done);
}

// Picks a free real-time signal for the handler; throws when none is free.
void install_stack_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The first backtrace() may load libgcc_s: do it here, not in the handler.
        backtrace(g_frames, MAX_FRAMES);
        for (int sig = SIGRTMIN + 2; sig <= SIGRTMAX; ++sig) {
            struct sigaction old {};
            // With a null new action, sigaction() only reads the current one, so a signal in use
            // elsewhere is left untouched.
            if (sigaction(sig, nullptr, &old) != 0) continue;
            if (old.sa_handler != SIG_DFL) continue;  // taken by someone else
            struct sigaction action {};
            action.sa_handler = on_stack_signal;
            sigemptyset(&action.sa_mask);
            // SA_RESTART resumes many interrupted system calls, so the GUI thread's code sees
            // fewer EINTR errors caused by the watch.
            action.sa_flags = SA_RESTART;
            if (sigaction(sig, &action, nullptr) == 0) {
                g_stack_signal = sig;
                return;
            }
        }
    });
    // Checked outside the call_once, so a later call after a failed search throws as well.
    if (g_stack_signal == 0) throw std::runtime_error("no free real-time signal for the freeze watch");
}

// Polls every 5 ms, because the handler cannot safely notify a condition variable.
bool wait_for(int state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (g_capture_state.load() != state) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string demangle(const std::string& name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string result(out);
    std::free(out);
    return result;
}

// "module(symbol+0x1a) [0xaddr]" -> "  symbol  [module file name]"
std::string format_frame(const std::string& symbol) {
    const auto open = symbol.find('(');
    const auto close = symbol.find(')', open == std::string::npos ? 0 : open);
    std::string module = symbol.substr(0, open == std::string::npos ? symbol.find(' ') : open);
    if (auto slash = module.rfind('/'); slash != std::string::npos) module.erase(0, slash + 1);
    std::string name;
    if (open != std::string::npos && close != std::string::npos) {
        auto end = symbol.find('+', open);
        if (end == std::string::npos || end > close) end = close;
        name = symbol.substr(open + 1, end - open - 1);
    }
    const std::string address = symbol.substr(symbol.rfind('[') == std::string::npos ? symbol.size()
                                                                                      : symbol.rfind('['));
    return "  " + (name.empty() ? "?? " + address : demangle(name)) + "  [" + module + "]\n";
}

// The GUI thread's stack, innermost call last; none when it cannot be captured.
std::optional<std::string> capture_stack(pthread_t thread) {
    std::lock_guard lock(g_capture_mutex);
    g_capture_state.store(Requested);
    if (pthread_kill(thread, g_stack_signal) != 0) {
        g_capture_state.store(Idle);
        return std::nullopt;
    }
    if (!wait_for(Done, std::chrono::milliseconds(1000))) {
        int expected = Requested;
        // After a second without an answer, the request is withdrawn. If the exchange fails, the
        // handler has already started and owns the buffer, so it gets one more second to finish.
        if (g_capture_state.compare_exchange_strong(expected, Idle)) return std::nullopt;
        if (!wait_for(Done, std::chrono::milliseconds(1000))) return std::nullopt;
    }
    const int count = g_frame_count.load();
    // Copied before the state returns to Idle, so the slow symbol lookup works on its own frames
    // and not on the shared buffer.
    std::vector<void*> frames(g_frames, g_frames + count);
    g_capture_state.store(Idle);

    // Frames 0 and 1 are the handler and the kernel's signal trampoline.
    const int skip = count > 2 ? 2 : 0;
    char** symbols = backtrace_symbols(frames.data(), count);
    if (!symbols) return std::nullopt;
    std::string text;
    // Runs backwards because backtrace() puts the innermost call first, while the log shows the
    // running function last.
    for (int i = count - 1; i >= skip; --i) text += format_frame(symbols[i]);
    std::free(symbols);
    if (text.empty()) return std::nullopt;
    return text;
}

// --- The watch ----------------------------------------------------------------

struct Watch {
    explicit Watch(const Timings& t) : timings(t), logger(core::get_logger("morcela.bootstrap.freeze_watch")) {}
    Timings timings;
    core::Logger logger;  // own copy: the thread may outlive static loggers at exit
    pthread_t gui_thread{};
    // Written by the GUI thread's timer and read by the watch thread; atomic, so no lock can make
    // one wait for the other.
    std::atomic<std::int64_t> heartbeat_ns{0};
};

// Takes the shared pointer by value, so the detached thread keeps the Watch alive even after the
// timer that holds the other reference is gone.
void watch_loop(std::shared_ptr<Watch> watch) {
    pthread_setname_np(pthread_self(), "freeze-watch");
    const Timings& t = watch->timings;
    std::optional<std::int64_t> frozen_since, last_report;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(t.check_ms));
        const std::int64_t now = now_ns();
        const std::int64_t beat = watch->heartbeat_ns.load();
        const double age = seconds(now - beat);
        if (age > t.freeze_seconds) {
            // Counted from the last heartbeat, not from the moment of discovery. With a beat at 10
            // s and the default timings, the freeze is noticed soon after 15 s; if the window is
            // back at the check at 22 s, the log says about 12 s.
            if (!frozen_since) frozen_since = beat;
            // The first report of a freeze goes out at once and later ones after repeat_seconds.
            // Recovery clears last_report, so a new freeze does not wait for the old interval.
            if (!last_report || seconds(now - *last_report) > t.repeat_seconds) {
                const auto stack = capture_stack(watch->gui_thread);
                watch->logger.warning("Freeze: the window has not responded for ", whole_seconds(age),
                                      " s; main thread stack, the running function last:\n",
                                      stack ? *stack : std::string("(main thread stack unavailable)\n"));
                // Counted from the end of the report: taking the stack may be slow on a busy machine.
                last_report = now_ns();
            }
        } else if (frozen_since) {
            watch->logger.warning("Freeze: the window responds again, after ",
                                  whole_seconds(seconds(now - *frozen_since)), " s");
            frozen_since.reset();
            last_report.reset();
        }
    }
}

}  // namespace

bool start(QCoreApplication& app, const QStringList& args, const Timings& timings) {
    if (!args.contains(QStringLiteral("-d")) && !args.contains(QStringLiteral("--debug"))) return false;
    if (QThread::currentThread() != app.thread())
        throw std::logic_error("freeze watch must be started on the GUI thread");
    install_stack_handler();

    auto watch = std::make_shared<Watch>(timings);
    // The check above makes this the GUI thread, which is the one capture_stack() will signal.
    watch->gui_thread = pthread_self();
    // Must come before the thread starts: a heartbeat of zero would look like silence since the
    // clock's epoch. From here on, time spent before the event loop runs counts as silence too.
    watch->heartbeat_ns.store(now_ns());

    auto* timer = new QTimer(&app);
    timer->setObjectName(QStringLiteral("freeze_watch_heartbeat"));
    // Fires only while the event loop runs, which is what makes a missing beat mean a blocked GUI
    // thread.
    QObject::connect(timer, &QTimer::timeout, [watch] { watch->heartbeat_ns.store(now_ns()); });
    timer->start(timings.beat_ms);

    try {
        std::thread(watch_loop, watch).detach();
    } catch (...) {
        // Without a watch thread nobody would read the heartbeat, so the timer goes before the
        // error is passed on.
        delete timer;
        throw;
    }
    watch->logger.info("Freeze watch on (-d): the main thread stack is logged after ",
                       whole_seconds(timings.freeze_seconds), " s without response");
    return true;
}

}  // namespace morcela::bootstrap::freeze_watch
