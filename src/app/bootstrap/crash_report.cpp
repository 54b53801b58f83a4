/*
 * Turns a crash into something readable. setup_crash_handler() installs two separate paths: fatal
 * signals reach on_fatal_signal(), which writes a stack straight to standard error and lets the
 * process die, while uncaught C++ exceptions reach on_terminate(), which builds a text and passes
 * it to report_uncaught_error(). That function prints the text with a system report, saves both in
 * the log folder and hands them to show_crash_dialog(), which chooses how to show them by the
 * state of Qt and the calling thread. An error on the GUI thread, or without a Qt application,
 * ends the process; one on another thread parks that thread.
 */
#include "bootstrap/crash_report.hpp"

#include "core/atomic_file.hpp"
#include "core/parallel.hpp"
#include "support/call_stack.hpp"
#include "support/i18n.hpp"
#include "support/session_log.hpp"
#include "support/system_report.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <iostream>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace morcela::bootstrap {

namespace fs = std::filesystem;

namespace {

QString tr_plain(const char* text) { return QString::fromStdString(support::_(text)); }

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS};

const char* fault_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "Segmentation fault (SIGSEGV)";
    case SIGABRT: return "Aborted (SIGABRT)";
    case SIGILL: return "Illegal instruction (SIGILL)";
    case SIGFPE: return "Floating-point exception (SIGFPE)";
    case SIGBUS: return "Bus error (SIGBUS)";
    default: return "Fatal signal";
    }
}

// Loops because write() may take only part of the text; an error or a zero result ends the
// attempt, as a signal handler has no better place to report it.
void write_fd(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Only async-signal-safe calls besides backtrace(), whose library is loaded at install.
extern "C" void on_fatal_signal(int sig) {
    write_fd(STDERR_FILENO, "Fatal fault: ");
    write_fd(STDERR_FILENO, fault_name(sig));
    write_fd(STDERR_FILENO, "\nStack of the faulting thread (most recent call first):\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    // Writes the symbols directly to the descriptor, where backtrace_symbols() would call malloc()
    // on a heap that may be damaged or locked at this moment.
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so the raised one stays pending until the
    // return and then takes the default action. The parent process thus still sees a death by this
    // signal.
    std::raise(sig);
}

std::string demangle(const char* name) {
    int status = 0;
    // The returned buffer comes from malloc(), hence the free() below. A name that cannot be
    // demangled is returned as it is; "St13runtime_error" becomes "std::runtime_error".
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !out) return name;
    std::string result(out);
    std::free(out);
    return result;
}


// Rethrows the pending exception to learn its type. A std::runtime_error("bad") gives
// "std::runtime_error: bad", while a thrown int keeps the "unknown exception" default with an
// empty message. Without a pending exception, std::terminate() was called directly, for example by
// destroying a joinable std::thread.
std::string current_exception_text() {
    std::string type = "unknown exception", message;
    if (auto error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            type = demangle(typeid(e).name());
            message = e.what();
        } catch (...) {
        }
    } else {
        type = "std::terminate";
        message = "called without an active exception";
    }
    return type + ": " + message + "\nStack (most recent call first):\n" + support::current_stack();
}

bool on_gui_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

[[noreturn]] void on_terminate() {
    static std::atomic<bool> ending{false};
    const std::string text = current_exception_text();
    const bool gui_error = !QCoreApplication::instance() || on_gui_thread();
    // A second error that gets here while the first is being reported, such as one raised by the
    // dialog itself, ends the process at once instead of reporting in a loop.
    if (gui_error && ending.exchange(true)) std::_Exit(1);
    report_uncaught_error(text);
    if (gui_error) {
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // Another thread: only that thread stops, after telling whoever waits for its work; the
    // dialog shows on the GUI thread.
    core::run_thread_end_hook();
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A failure while gathering the report becomes the report's text, so the original error is still
// logged and shown.
std::string system_report_or_error() {
    try {
        return support::get_system_report();
    } catch (const std::exception& e) {
        return std::string("Failed to gather system info: ") + e.what();
    }
}

}  // namespace

void setup_crash_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* frames[4];
        backtrace(frames, 4);  // loads the unwinder outside any handler
        // Static because the kernel keeps using this memory after the call returns. It holds 65536
        // bytes and serves only the thread that makes the first call, as sigaltstack() applies per
        // thread.
        static std::vector<char> alt_stack(1 << 16);
        stack_t stack{};
        stack.ss_sp = alt_stack.data();
        stack.ss_size = alt_stack.size();
        ::sigaltstack(&stack, nullptr);
    });
    // Outside the call_once, so a repeated call puts these handlers back if something replaced
    // them.
    for (int sig : FAULT_SIGNALS) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no
        // room left. SA_RESETHAND restores the default action on entry, so the handler takes each
        // signal once per installation.
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
    std::set_terminate(on_terminate);
}

// Goes from the simplest output to the most demanding: console, file, then dialog, which may block
// until the user closes it. The file and dialog steps catch their own exceptions, so a full disk
// does not cost the user the dialog.
std::optional<fs::path> report_uncaught_error(const std::string& error_text) {
    const std::string report = system_report_or_error();
    const std::string full_log = error_text + "\n\n" + report;
    const std::string bangs(60, '!');
    std::cout << "\n" << bangs << "\nCRITICAL ERROR DETECTED\n" << bangs << "\n\n"
              << full_log << "\n\n" << bangs << "\n" << std::endl;
    std::optional<fs::path> written;
    try {
        const fs::path path = support::log_dir() / ("CRASH_LOG_" + support::file_stamp() + ".txt");
        core::write_file_atomically(path, [&](std::ostream& out) { out << full_log; });
        std::cout << "Error saved to " << path.string() << std::endl;
        // Set only after the write has succeeded, so a returned path names a finished file.
        written = path;
    } catch (const std::exception& e) {
        std::cout << "Failed to write crash log: " << e.what() << std::endl;
    }
    try {
        show_crash_dialog(error_text, report);
    } catch (const std::exception& e) {
        std::cout << "show_crash_dialog failed: " << e.what() << std::endl;
    }
    return written;
}

std::unique_ptr<QDialog> build_crash_dialog(const QString& error_msg, const QString& system_report) {
    auto dialog = std::make_unique<QDialog>();
    dialog->setObjectName("crashDialog");
    dialog->setWindowTitle(tr_plain("Critical Error"));
    dialog->setModal(true);
    dialog->resize(600, 500);
    // Installed on the dialog, so widgets added to this layout become the dialog's children and
    // are deleted with it; the caller owns only the dialog.
    auto* layout = new QVBoxLayout(dialog.get());
    auto* label = new QLabel(tr_plain("An unexpected error occurred.\nPlease contact support with the information below."));
    label->setWordWrap(true);
    label->setStyleSheet("font-weight: bold; font-size: 14px; color: #cc0000; margin-bottom: 10px;");
    layout->addWidget(label);
    const QString full_text = error_msg + "\n\n" + system_report;
    auto* text = new QPlainTextEdit(full_text);
    text->setObjectName("crashText");
    text->setReadOnly(true);
    text->setFont(QFont("Monospace"));
    layout->addWidget(text);
    auto* copy = new QPushButton(tr_plain("Copy to Clipboard"));
    copy->setObjectName("copyButton");
    auto* close = new QPushButton(tr_plain("Close"));
    close->setObjectName("closeButton");
    layout->addWidget(copy);
    layout->addWidget(close);
    // Captures the text by value, since the click comes after this function has returned.
    QObject::connect(copy, &QPushButton::clicked, copy, [copy, full_text] {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(full_text);
        copy->setText(tr_plain("Copied!"));
    });
    QObject::connect(close, &QPushButton::clicked, dialog.get(), &QDialog::accept);
    return dialog;
}

bool display_available() {
    // Looks only for a non-empty variable; no connection is tried.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

void show_crash_dialog(const std::string& error_msg, const std::string& system_report, bool create_app) {
    const QString message = QString::fromStdString(error_msg);
    const QString report = QString::fromStdString(system_report);
    auto* app = QCoreApplication::instance();
    if (!app) {
        if (!create_app || !display_available()) {
            std::cout << "No QApplication instance found. Printing to stderr only." << std::endl;
            std::cerr << error_msg << "\n\n" << system_report << std::endl;
            return;
        }
        // QApplication keeps references to argc and argv, which must stay valid as long as it
        // lives.
        static int argc = 1;
        static char name[] = "morcela";
        static char* argv[] = {name, nullptr};
        QApplication own_app(argc, argv);
        try {
            build_crash_dialog(message, report)->exec();
        } catch (const std::exception& e) {
            std::cout << "Failed to show crash dialog: " << e.what() << std::endl;
        }
        return;
    }
    if (!qobject_cast<QApplication*>(app)) {
        std::cout << "No QApplication instance found. Printing to stderr only." << std::endl;
        return;
    }
    // Holds copies of both texts because a queued call runs after this function has returned. It
    // catches exceptions itself, as none may escape into Qt's event loop.
    const auto show = [message, report] {
        try {
            build_crash_dialog(message, report)->exec();
        } catch (const std::exception& e) {
            std::cout << "Failed to show crash dialog: " << e.what() << std::endl;
        }
    };
    if (on_gui_thread()) {
        show();
        return;
    }
    // Returns without waiting for the dialog, which appears once the GUI thread's event loop takes
    // up the call.
    if (!QMetaObject::invokeMethod(app, show, Qt::QueuedConnection))
        std::cout << "Failed to marshal crash dialog to main thread: invokeMethod failed" << std::endl;
}

}  // namespace morcela::bootstrap
