#include "controllers/analysis_launch.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/pre_analysis_ops.hpp"
#include "core/log.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "ui/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/ui_helpers.hpp"

#include <QMessageBox>

namespace morcela::controllers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.analysis_launch"); }

analyse::AnalysisOptions& next_options() {
    static analyse::AnalysisOptions options;
    return options;
}

QString dialog_title() { return ui::translated("analysis dialog title", "Analyze STL"); }

}  // namespace

void set_analysis_options(const analyse::AnalysisOptions& options) { next_options() = options; }

void start_analysis(MainWindow& win) {
    if (win._extract_selector.has_value())
        ui::guarded_error(logger(), "Failed to stop the Extract session before the analysis", [&] {
            const auto stop = win._extract_stop_fn;
            const auto sync = win._extract_sync_fn;
            if (stop) stop(win);
            if (sync) sync(win, false);
        });
    ui::guarded_error(logger(), "Failed to close pre-analysis before switching tool", [&] { close_pre_analysis(win); });
    ui::guarded_debug(logger(), "_close_analysis_if_active", [&] { tools::_close_analysis_if_active(*win.analysis_tool); });
    if (!ensure_sewn_ready(win)) return;
    if (!ensure_project_for_stl_edit(win)) return;
    start_pre_analysis(win);
}

void start_analysis_thread(MainWindow& win) {
    tools::AnalysisTool& tool = *win.analysis_tool;
    if (tool.running()) {
        logger().info("Analysis already running; ignoring duplicate request");
        return;
    }
    const auto current = win.current_stl_path();
    if (!current || current->empty()) {
        QMessageBox::information(&win, dialog_title(),
                                 QString::fromStdString(support::_("No model loaded. Please load an STL/OBJ before running analysis.")));
        return;
    }
    std::error_code ec;
    if (!fs::exists(*current, ec) && !ec) {
        QMessageBox::warning(&win, dialog_title(),
                             QString::fromStdString(support::_("The current file does not exist on disk anymore.")));
        return;
    }
    try {
        if (!ensure_project_for_stl_edit(win)) return;
    } catch (const std::exception& e) {
        logger().error("Project guard failed before analysis: ", e.what());
        return;
    }

    tool.show_progress();

    std::optional<geom::SewnArrays> arrays;
    bool sewn = true;
    std::optional<bool> has_colors;
    try {
        arrays = sewn_arrays_for(win, *current);
        if (!arrays) {
            if (auto shown = display_arrays_for(win, *current)) {
                arrays = std::move(shown->arrays);
                sewn = false;
                has_colors = shown->has_rgb;
            }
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
