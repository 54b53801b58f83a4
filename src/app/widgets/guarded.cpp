/*
 * Runs a step inside one shared template that turns its exception into a log line, so the two
 * public functions differ only in level and wording. An empty step does nothing and logs nothing.
 */
#include "widgets/guarded.hpp"

#include <exception>

namespace morcela::widgets {

namespace {

template <typename Report>
void run_guarded(const std::function<void()>& step, Report report) {
    try {
        if (step) step();
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown error");
    }
}

}  // namespace

void guarded_debug(const core::Logger& logger, std::string_view what, const std::function<void()>& step) {
    run_guarded(step, [&](const char* error) { logger.debug(what, " failed: ", error); });
}

void guarded_error(const core::Logger& logger, std::string_view message, const std::function<void()>& step) {
    run_guarded(step, [&](const char* error) { logger.error(message, ": ", error); });
}

}  // namespace morcela::widgets
