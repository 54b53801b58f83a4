// log.hpp goes before any Qt header: Qt defines "emit" as a macro.
#include "core/log.hpp"
#include "ui/resources_loader.hpp"

#include "widgets/icon_provider.hpp"

#include <exception>

namespace morcela::ui {

// Failure is reported by the result and the log alone: exceptions are caught here, so start-up can
// go on without icons.
bool load_qt_icons_module() {
    const auto& log = core::get_logger("morcela.ui.resources_loader");
    try {
        if (morcela::widgets::init_icons()) {
            log.info("Icon provider: disk-based (icon_provider)");
            return true;
        }
        // A missing folder is an ordinary false from init_icons, logged apart from the exceptions
        // handled below.
        log.warning("Disk-based icon provider found no icons directory");
        return false;
    } catch (const std::exception& e) {
        log.warning("icon_provider not available\n", e.what());
    } catch (...) {
        log.warning("icon_provider not available\n", "unknown exception");
    }
    return false;
}

}  // namespace morcela::ui
