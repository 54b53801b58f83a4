#include "controllers/analysis_launch.hpp"

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "widgets/translation.hpp"

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analysis_launch"); }

analyse::AnalysisOptions& next_options() {
    static analyse::AnalysisOptions options;
    return options;
}

void tell(services::WindowServices& window, QMessageBox::Icon icon, const std::string& text) {
    services::Message message;
    message.icon = icon;
    message.title = widgets::translated("analysis dialog title", "Analyze STL");
    message.text = QString::fromStdString(text);
    window.show_message(message);
}

}  // namespace

void set_analysis_options(const analyse::AnalysisOptions& options) { next_options() = options; }

void start_analysis_thread(tools::AnalysisTool& tool) {
    services::WindowServices& window = tool.services;
    if (tool.running()) {
        logger().info("Analysis already running; ignoring duplicate request");
        return;
    }
    const auto current = window.current_file();
    if (!current || current->empty()) {
        tell(window, QMessageBox::Information, support::_("No model loaded. Please load an STL/OBJ before running analysis."));
        return;
    }
    std::error_code ec;
    if (!fs::exists(*current, ec) && !ec) {
        tell(window, QMessageBox::Warning, support::_("The current file does not exist on disk anymore."));
        return;
    }
    try {
        if (!window.workzone_ready()) return;
    } catch (const std::exception& e) {
        logger().error("Project guard failed before analysis: ", e.what());
        return;
    }

    tool.show_progress();

    std::optional<geom::SewnArrays> arrays;
    bool sewn = true;
    std::optional<bool> has_colors;
    try {
        if (auto body = window.body_arrays(*current)) {
            arrays = std::move(body->arrays);
            sewn = body->sewn;
            has_colors = body->has_colours;
        }
    } catch (const std::exception& e) {
        logger().debug("Arrays of the displayed body unavailable: ", e.what());
        arrays.reset();
        sewn = true;
        has_colors.reset();
    }

    auto* worker = new workers::AnalysisWorker(*current, nullptr, std::move(arrays), sewn, has_colors);
    worker->set_options(next_options());
    tool.start(worker);
}

}  // namespace morcela::controllers
