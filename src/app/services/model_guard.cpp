/*
 * Decides whether a tool may start on the current model's file, checking in order that a model is
 * loaded, that its file exists and that a Workzone is ready. The first two refusals show a message
 * box; the later ones return none without one from here.
 */
#include "services/model_guard.hpp"

#include "core/log.hpp"
#include "services/window_services.hpp"

namespace morcela::services {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.services.model_guard"); }

void refuse(WindowServices& services, QMessageBox::Icon icon, const QString& title, const QString& text) {
    Message box;
    box.icon = icon;
    box.text = text;
    box.title = title;
    services.show_message(box);
}

}  // namespace

std::optional<fs::path> guarded_model_file(WindowServices& services, const ModelGuardTexts& texts) {
    const std::optional<fs::path> current = services.current_file();
    if (!current || current->empty()) {
        refuse(services, QMessageBox::Information, texts.title, texts.no_model);
        return std::nullopt;
    }
    // A file whose presence cannot be told is left to the job, which says what failed.
    std::error_code ec;
    if (!fs::exists(*current, ec) && !ec) {
        refuse(services, QMessageBox::Warning, texts.title, texts.file_gone);
        return std::nullopt;
    }
    try {
        // False ends the guard without a message from here.
        if (!services.workzone_ready()) return std::nullopt;
    } catch (const std::exception& e) {
        logger().error("Project guard failed: ", e.what());
        return std::nullopt;
    }
    // Asked again, because the path read above may be out of date once the Workzone is ready.
    std::optional<fs::path> file = services.current_file();
    if (!file || file->empty()) return std::nullopt;
    return file;
}

}  // namespace morcela::services
