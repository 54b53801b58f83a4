/*
 * Refuses a second run while one is in progress, checks the model file, gathers the displayed
 * body's arrays when they can be had, then gives a new worker the path, arrays and engine settings
 * and lets the tool start it. The settings sit in one object shared by the whole process, so they
 * must be set before the start that should use them.
 */
#include "controllers/analysis_launch.hpp"

#include "core/log.hpp"
#include "services/model_guard.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "widgets/translation.hpp"

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analysis_launch"); }

// The static is built with default options on first use, so a run started before any settings were
// given still has valid ones.
analyse::AnalysisOptions& next_options() {
    static analyse::AnalysisOptions options;
    return options;
}

}  // namespace

void set_analysis_options(const analyse::AnalysisOptions& options) { next_options() = options; }

void start_analysis_thread(tools::AnalysisTool& tool) {
    services::WindowServices& window = tool.services;
    if (tool.running()) {
        logger().info("Analysis already running; ignoring duplicate request");
        return;
    }
    const std::optional<fs::path> current = services::guarded_model_file(
        window, {.title = widgets::translated("analysis dialog title", "Analyze STL"),
                 .no_model = QString::fromStdString(support::_("No model loaded. Please load an STL/OBJ before running analysis.")),
                 .file_gone = QString::fromStdString(support::_("The current file does not exist on disk anymore."))});
    // Leaving before the progress display is shown means a refused run leaves none behind.
    if (!current) return;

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
        // A failure here does not stop the run, since the worker also gets the file path. All
        // three values go back to their defaults together, so no flag from a half-finished read
        // travels without its arrays.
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
