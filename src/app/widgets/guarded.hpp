#pragma once

// Best-effort steps of the window: a step that fails is logged and the caller goes on.

#include "core/log.hpp"

#include <functional>
#include <string_view>

namespace morcela::widgets {

// Runs step; a failure is logged at DEBUG ("<what> failed: <error>") and swallowed.
void guarded_debug(const core::Logger& logger, std::string_view what, const std::function<void()>& step);

// Runs step; a failure is logged at ERROR as "<message>: <error>" and swallowed.
void guarded_error(const core::Logger& logger, std::string_view message, const std::function<void()>& step);

}  // namespace morcela::widgets
