#pragma once

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QDialog;

// Crash hooks of the GUI process and the crash dialog.
namespace morcela::bootstrap {

// Installs the fatal-fault handler (fault name and stack on standard error, then
// the default action) and the uncaught-exception handler; safe to call again.
void setup_crash_handler();

// Reports an uncaught error: banner and full log on standard output,
// CRASH_LOG_<stamp>.txt in the log folder, the crash dialog. Returns the report
// file when written.
std::optional<std::filesystem::path> report_uncaught_error(const std::string& error_text);

// The 600 x 500 "Critical Error" dialog.
std::unique_ptr<QDialog> build_crash_dialog(const QString& error_msg, const QString& system_report);

// Shows the crash dialog on the GUI thread from any thread (queued from others).
// Without a Qt application: creates one when create_app, else prints a notice.
void show_crash_dialog(const std::string& error_msg, const std::string& system_report, bool create_app = false);

// True when a window system is reachable for a dialog.
bool display_available();

}  // namespace morcela::bootstrap
