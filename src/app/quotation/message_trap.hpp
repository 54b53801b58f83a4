#pragma once

// Qt's own messages in the program's log: every Qt message is logged at its level and still
// printed on standard error; a fatal message, or one that mentions QThread (a thread object
// destroyed while its thread runs ends the process), also logs the call stack of that moment.

#include <QtGlobal>

#include <string>

namespace morcela::quotation_ui {

// Installs the handler once per process; later calls do nothing. False when it could not be
// installed (Qt's handler stays).
bool install_message_trap();

// What the handler does with one message (exposed for tests): the log lines and the standard
// error text.
void handle_qt_message(QtMsgType type, const char* file, int line, const std::string& text);

}  // namespace morcela::quotation_ui
