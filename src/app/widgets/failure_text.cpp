/*
 * Logs an exception at a level chosen by its run-time type, then returns the bare message, without
 * the what_failed prefix.
 */
#include "widgets/failure_text.hpp"

#include "core/error.hpp"

namespace morcela::widgets {

std::string failure_text(const core::Logger& logger, std::string_view what_failed, const std::exception& error) {
    if (dynamic_cast<const InputError*>(&error))
        logger.warning(what_failed, ": ", error.what());
    else
        logger.error(what_failed, " (internal error): ", error.what());
    return error.what();
}

}  // namespace morcela::widgets
