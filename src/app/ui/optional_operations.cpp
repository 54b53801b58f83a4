/*
 * Runs steps whose exceptions are logged instead of passed on, and looks up by name whether a Qt
 * object has a method.
 */
#include "ui/optional_operations.hpp"

#include <QMetaMethod>

#include <exception>

namespace morcela::ui {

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

// Compares the bare name without parameters, so one overload is enough; inherited methods count
// too. A null object or name gives false.
bool offers(const QObject* target, const char* method) {
    if (!target || !method) return false;
    const QMetaObject* meta = target->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i)
        if (meta->method(i).name() == method) return true;
    return false;
}

// An empty step does nothing and logs nothing.
void guarded_debug(const core::Logger& logger, std::string_view what, const std::function<void()>& step) {
    run_guarded(step, [&](const char* error) { logger.debug(what, " failed: ", error); });
}

void guarded_error(const core::Logger& logger, std::string_view message, const std::function<void()>& step) {
    run_guarded(step, [&](const char* error) { logger.error(message, ": ", error); });
}

}  // namespace morcela::ui
