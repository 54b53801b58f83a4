#pragma once

// The text the window shows for a failure, and where the failure is recorded.

#include "core/log.hpp"

#include <exception>
#include <string>
#include <string_view>

namespace morcela::widgets {

// What a message box shows for error: its message as it stands (an InputError names its file).
// An InputError is the user's file or value refused: logged as a warning "<what_failed>: <message>";
// anything else is the program's own failure: logged as an error "<what_failed> (internal error):
// <message>", for the session's report.
std::string failure_text(const core::Logger& logger, std::string_view what_failed, const std::exception& error);

}  // namespace morcela::widgets
