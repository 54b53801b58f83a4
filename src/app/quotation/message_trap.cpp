/*
 * Sends Qt's messages to the application log and to stderr. Once installed, the handler forwards
 * each message to handle_qt_message, which maps its severity and adds a call stack for fatal
 * messages and those mentioning QThread.
 */
#include "quotation/message_trap.hpp"

#include "core/log.hpp"
#include "support/call_stack.hpp"

#include <QCoreApplication>
#include <QMessageLogContext>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <exception>
#include <sstream>
#include <thread>

namespace morcela::quotation_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.quotation.message_trap"); }

std::atomic<bool> installed{false};

std::string thread_name() {
    QThread* current = QThread::currentThread();
    std::string name = current ? current->objectName().toStdString() : std::string();
    // The object name is preferred, then the main thread, then the numeric id.
    if (!name.empty()) return "thread " + name;
    if (QCoreApplication::instance() && current == QCoreApplication::instance()->thread()) return "the main thread";
    std::ostringstream id;
    id << std::this_thread::get_id();
    return "thread " + id.str();
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    try {
        handle_qt_message(type, context.file, context.line, message.toStdString());
    } catch (...) {
        // Never raise into Qt.
    }
}

}  // namespace

void handle_qt_message(QtMsgType type, const char* file, int line, const std::string& text) {
    // Qt may supply no file; with main.cpp and 42 the suffix is " (main.cpp:42)".
    const std::string place = file ? " (" + std::string(file) + ":" + std::to_string(line) + ")" : std::string();
    const std::string entry = "Qt: " + text + place;
    switch (type) {
    case QtFatalMsg:
    case QtCriticalMsg: logger().error(entry); break;
    case QtWarningMsg: logger().warning(entry); break;
    case QtInfoMsg: logger().info(entry); break;
    default: logger().debug(entry); break;
    }
    // Qt calls the handler on the thread that emitted the message, so the stack shows where it
    // came from.
    if (type == QtFatalMsg || text.find("QThread") != std::string::npos)
        logger().error("Qt message on ", thread_name(), ", stack (most recent call first):\n", support::current_stack());
    // The installed handler replaces Qt's own output, so the text is echoed here. Flushing matters
    // because Qt aborts after a fatal message.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

bool install_message_trap() {
    // The exchange tests and sets in one step, so two callers cannot both install; a failure
    // resets it to allow another try.
    if (installed.exchange(true)) return true;
    try {
        qInstallMessageHandler(&handler);
        logger().info("Quotation: Qt message trap installed (logs the stack on QThread messages)");
        return true;
    } catch (const std::exception& e) {
        installed = false;
        logger().error("Quotation: Qt message trap could not be installed: ", e.what());
        return false;
    }
}

}  // namespace morcela::quotation_ui
