// log.hpp goes before any Qt header: Qt defines "emit" as a macro.
#include "core/log.hpp"
#include "ui/prepare_tools.hpp"

#include "colorize/colorize_tool.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/pre_analysis_ops.hpp"
#include "controllers/repair_command.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "extract/extract_tool.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/repair/repair_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "ui/main_window.hpp"
#include "widgets/guarded.hpp"

namespace morcela::ui {

namespace {

// This name is the lookup key: prepare_tools_of finds the window's set by it, so a set whose name
// is cleared can no longer be found even while it still exists.
const QString OBJECT_NAME = QStringLiteral("prepare_tools");

const core::Logger& logger() { return core::get_logger("morcela.ui.prepare_tools"); }

}  // namespace

// The earlier set is looked up before this object takes the name; the other way round, two
// children would carry it and the lookup could return either one. Clearing the old name at once
// matters because deleteLater only deletes when control is back in the event loop, and until then
// both objects are children of the window.
PrepareTools::PrepareTools(MainWindow& win) : QObject(&win), win_(win) {
    if (PrepareTools* previous = prepare_tools_of(win)) {
        previous->setObjectName(QString());
        previous->deleteLater();
    }
    setObjectName(OBJECT_NAME);
}

// Closes Extract, the pre-analysis and any open analysis, applies the sewing and Workzone
// guards, then starts the pre-analysis (or the full analysis when there is none).
void PrepareTools::start_analysis() {
    // An open Extract session is closed before the other steps, and the guard keeps a failure here
    // from stopping the ones that follow.
    if (services::Tool* extract = win_.tools.tool(services::ToolId::Extract); extract && extract->is_open())
        morcela::widgets::guarded_error(logger(), "Failed to stop the Extract session before the analysis",
                                        [extract] { extract->close_tool(); });
    morcela::widgets::guarded_error(logger(), "Failed to close pre-analysis before switching tool", [&] { controllers::close_pre_analysis(win_); });
    morcela::widgets::guarded_debug(logger(), "_close_analysis_if_active", [&] { tools::_close_analysis_if_active(*win_.tools.get<tools::AnalysisTool>()); });
    // From here on a false answer ends the start. The tools closed above stay closed in that case,
    // since nothing reopens them.
    if (!controllers::ensure_sewn_ready(win_)) return;
    if (!controllers::ensure_project_for_stl_edit(win_)) return;
    controllers::start_pre_analysis(win_);
}

void PrepareTools::start_repair() { controllers::start_repair(*win_.tools.get<tools::RepairTool>()); }

// A window without the Simplify tool makes this call do nothing; the toggles and apply calls below
// treat a missing tool the same way.
void PrepareTools::show_simplify_panel() {
    if (win_.tools.get<tools::SimplifyTool>()) win_.tools.get<tools::SimplifyTool>()->show_panel();
}

void PrepareTools::toggle_colorize(bool active) {
    if (auto* tool = win_.tools.get<colorize_ui::ColorizeTool>()) tool->toggle(active);
}

void PrepareTools::toggle_extract(bool active) {
    if (auto* tool = win_.tools.get<extract_ui::ExtractTool>()) tool->toggle(active);
}

void PrepareTools::confirm_cut_by_plane() {
    if (auto* command = win_.tools.get<cut_by_plane::CutByPlaneCommand>()) command->confirm_cut_by_plane();
}

void PrepareTools::toggle_cut_by_plane_bar(bool show) {
    if (auto* command = win_.tools.get<cut_by_plane::CutByPlaneCommand>()) command->toggle_cut_by_plane_bar(show);
}

void PrepareTools::toggle_rotate_bar(bool show) {
    if (win_.tools.get<tools::RotateTool>()) win_.tools.get<tools::RotateTool>()->toggle_rotate_bar(show);
}

void PrepareTools::toggle_scale_bar(bool show) {
    if (win_.tools.get<tools::ScaleTool>()) win_.tools.get<tools::ScaleTool>()->toggle_scale_bar(show);
}

void PrepareTools::toggle_duzezorur_bar(bool show) {
    if (win_.tools.get<tools::HollowTool>()) win_.tools.get<tools::HollowTool>()->toggle_duzezorur_bar(show);
}

void PrepareTools::apply_rotation() {
    if (win_.tools.get<tools::RotateTool>()) win_.tools.get<tools::RotateTool>()->apply_rotation();
}

void PrepareTools::apply_scale_from_fields() {
    if (win_.tools.get<tools::ScaleTool>()) win_.tools.get<tools::ScaleTool>()->apply_scale_from_fields();
}

void PrepareTools::apply_duzezorur_from_fields() {
    if (win_.tools.get<tools::HollowTool>()) win_.tools.get<tools::HollowTool>()->apply_duzezorur_from_fields();
}

// Only direct children are searched, so a set owned by a nested widget is not found. The result is
// null until a set has been made, and after a replacement it is the newest one.
PrepareTools* prepare_tools_of(MainWindow& win) {
    return win.findChild<PrepareTools*>(OBJECT_NAME, Qt::FindDirectChildrenOnly);
}

}  // namespace morcela::ui
