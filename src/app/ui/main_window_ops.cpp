/*
 * Keeps the main window's shared state and pushes its changes out to the panels, tools and 3D
 * view. Setting a project folder or body path stores the value first, then updates the sidebars
 * and last emits the signal; setting the same path again does nothing. Mesh refresh and parameter
 * refresh are ordered sequences: old visuals go before the new actor comes, and the settings
 * snapshot is retaken before its readers run. Many steps have their own guard, so that one failing
 * panel need not stop the steps after it. Tools are looked up in a registry, and the HUD text is
 * rebuilt from the current body and analysis result.
 */
#include "core/log.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/repair/repair_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window_ops.hpp"
#include "widgets/guarded.hpp"

#include "controllers/pre_analysis_ops.hpp"
#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "services/window_services.hpp"
#include "support/display_constants.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/pane_factory.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/printer_ops.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/plotter.hpp"
#include "view/viewer.hpp"
#include "view/vtk_view.hpp"

#include <QSettings>

#include <vtkMapper.h>
#include <vtkMatrix4x4.h>
#include <vtkTransform.h>
#include <vtkTransformPolyDataFilter.h>

#include <cmath>
#include <exception>
#include <system_error>

namespace morcela::ui {

using morcela::widgets::guarded_error;

namespace {

namespace fs = std::filesystem;

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window_ops"); }

// No path becomes a null QString, for which isEmpty() is true, so slots and trees get one value
// for "none".
QString path_text(const std::optional<fs::path>& path) {
    return path ? QString::fromStdString(path->string()) : QString();
}

// Compares spelling, not the file on disk: "a/b" and "a/./b" count as different. Two missing paths
// are equal, while a missing path and an empty one are not.
bool same_path_text(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->string() == b->string();
}

// Runs step and swallows its failure (logged at DEBUG only).
void ignore_failure(std::string_view what, const std::function<void()>& step) { morcela::widgets::guarded_debug(logger(), what, step); }

}  // namespace

// Builds the triangle count and appends the file size when it can be read. A file of 1,572,864
// bytes adds "1.5 MB", one of 524,288 bytes adds "512 KB". A missing path, something that is not a
// regular file, or a failed size query leaves the count alone.
std::string model_info_text(vtkIdType cells, const std::optional<fs::path>& file) {
    std::string text = core::format_text("{n:,} triangles", {{"n", static_cast<long long>(cells)}});
    if (!file) return text;
    // The error_code overloads report a failed lookup here instead of throwing, and the file may
    // still vanish between the two calls, hence the second check.
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) return text;
    const auto bytes = fs::file_size(*file, ec);
    if (ec) return text;
    constexpr double MIB = 1048576.0;
    if (static_cast<double>(bytes) >= MIB)
        text += core::format_text("  |  {size:.1f} MB", {{"size", static_cast<double>(bytes) / MIB}});
    else
        text += core::format_text("  |  {size:.0f} KB", {{"size", static_cast<double>(bytes) / 1024.0}});
    return text;
}

MainWindowOps::MainWindowOps(QWidget* parent)
    : QMainWindow(parent) {
    // The first tools made, so the last the registry deletes.
    presplit_ = &tools.make<PresplitTool>(*this);
    explode_ = &tools.make<ExplodeTool>();
    set_current_stl_path(std::nullopt);  // unchanged: no observer runs

    // Fills the colours and tenon base from the settings before construction ends, so later code
    // does not meet unset values.
    take_settings_snapshot();
}

MainWindowOps::~MainWindowOps() = default;

// An unchecked downcast: the object must really be a MainWindow. While this base constructor runs,
// the derived part does not exist yet, so helpers that take the window must not be called from
// there.
MainWindow& MainWindowOps::window() { return static_cast<MainWindow&>(*this); }

// Copies the general parameters into the members that other methods read, so a settings change
// shows up only after this has run again. Colour channels are scaled from 0-255 to 0-1 for the
// prepare colours, for example 51 becomes 0.2, while _part_colour keeps the unscaled values.
void MainWindowOps::take_settings_snapshot() {
    general_parameters = core::get_general_parameters();
    const core::GeneralParameters& params = *general_parameters;
    // Stores the base that the dimension helper returns, not the raw setting.
    PYR_BASE = core::tenon_dimensions_from_base(params.pyr_base).base;
    _part_colour = params.part_colour;
    for (std::size_t c = 0; c < 3; ++c) {
        prepare_base_color[c] = _part_colour[c] / 255.0;
        prepare_highlight_color[c] = params.selection_visible_colour[c] / 255.0;
    }
    selection_ghost_alpha = params.selection_ghost_alpha;
}

// ---- Observed properties ----

void MainWindowOps::set_project_dir(OptPath value) {
    // An unchanged path ends here, which also stops an observer that sets the same value again
    // from looping.
    if (same_path_text(value, project_dir_value_)) return;
    // Saved before the move below, because the change handler needs both the old and the new
    // folder.
    const OptPath previous = project_dir_value_;
    project_dir_value_ = std::move(value);
    _handle_prepare_project_dir_change(window(), previous, project_dir_value_);
    guarded_error(logger(), "Failed to propagate project_dir change to UI sidebars",
                  [&] { _on_project_dir_changed(project_dir_value_); });
    emit project_dir_changed(path_text(project_dir_value_));
}

void MainWindowOps::set_current_stl_path(OptPath value) {
    // Same rule as for the project folder: an equal path runs no observer and emits no signal.
    if (same_path_text(value, current_stl_path_value_)) return;
    current_stl_path_value_ = std::move(value);
    guarded_error(logger(), "Failed to propagate current_stl_path change to UI sidebars",
                  [&] { _on_current_stl_changed(current_stl_path_value_); });
    emit current_stl_path_changed(path_text(current_stl_path_value_));
}

// Brings the tools and both trees in line with the new body. Without a body, the cut bar and
// analysis view are closed first; the pre-analysis is closed on any change. The split results
// folder of the body is then looked up and shown in the Explode tree.
void MainWindowOps::_on_current_stl_changed(const OptPath& path) {
    // An optional that holds an empty path counts as no body too.
    const bool no_body = !path || path->empty();
    if (no_body) {
        if (PrepareTools* tools = prepare_tools_of(window())) tools->toggle_cut_by_plane_bar(false);
        ignore_failure("close_analysis_view", [&] { tools::close_analysis_view(*tools.get<tools::AnalysisTool>()); });
    }
    // A pre-analysis sorts the pieces of one body only.
    ignore_failure("close_pre_analysis", [&] { controllers::close_pre_analysis(window()); });
    const QString text = path_text(path);
    if (auto* tree = dynamic_cast<sidebars::WorkzoneTreeApi*>(_prepare_sidebar_widget.data()))
        ignore_failure("Prepare tree current body", [&] { tree->set_current_stl_path(text); });
    _refresh_prepare_preview_state(window());

    auto* results_tree = dynamic_cast<sidebars::ResultsTreeApi*>(explode()._explode_sidebar_widget.data());
    // Without a results tree the method ends here, and explode().results_dir keeps its former
    // value.
    if (!results_tree) return;
    ignore_failure("Explode tree split source", [&] { results_tree->set_split_source_path(text); });
    // Stays empty unless a results folder is found and holds split files. A lookup that throws
    // also leaves it empty, so results_dir below is cleared rather than left pointing at the
    // previous body's results.
    OptPath folder;
    ignore_failure("Results folder lookup", [&] {
        if (!path || !project_dir_value_) return;
        const auto found = core::find_results_dir(*project_dir_value_, *path);
        if (found && core::has_split_result_files(*found)) folder = found;
    });
    explode().results_dir = folder;
    if (folder)
        ignore_failure("Explode tree root",
                       [&] { results_tree->apply_root_from_paths(path_text(project_dir_value_), text, path_text(folder)); });
}

// ---- Body actor ----

void MainWindowOps::_refresh_mesh() {
    // Replaces the body actor after polydata or its colour has changed. Analysis and cut visuals
    // are taken down before the old actor goes, then styles, labels and the cut plane are put back
    // on the new one, with the explicit render last.
    ignore_failure("_teardown_analysis_visuals", [&] { tools::_teardown_analysis_visuals(*tools.get<tools::AnalysisTool>()); });
    // The active flag is read before the teardown, which may change it; the rebuild further down
    // depends on the state from before.
    auto* cut = tools.get<cut_by_plane::CutByPlaneCommand>();
    const bool cut_was_active = cut && cut->_cut_by_plane_active;
    if (cut)
        guarded_error(logger(), "Failed to tear down cut-by-plane visuals before mesh refresh",
                      [&] { cut->_teardown_cut_by_plane_visuals(); });

    if (plt) ignore_failure("Removing the body actor", [&] { plt->remove_actor(MESH_ACTOR_NAME, false); });
    // Cleared before the attempt to add a new actor, so with no plotter, no polydata or a failed
    // add the member is null and not a pointer to the removed actor.
    mesh = nullptr;
    guarded_error(logger(), "Scale actor refresh fallback failed", [&] {
        if (!plt || !polydata) return;
        view::MeshStyle style;
        for (std::size_t c = 0; c < 3; ++c) style.colour[c] = _part_colour[c] / 255.0;
        mesh = plt->add_mesh(polydata, MESH_ACTOR_NAME, style);
    });

    // The new actor starts in the plain part colour, so selection styles have to be applied again
    // after it exists.
    guarded_error(logger(), "Failed to reapply selection styles after mesh refresh",
                  [&] { _apply_prepare_selection_styles(window()); });
    ignore_failure("update_overlay_labels", [&] { update_overlay_labels(); });
    // Rebuilds the plane only if it was active before the refresh and its bar is still visible.
    if (cut && cut_was_active && cut->_cut_by_plane_bar_visible)
        guarded_error(logger(), "Failed to rebuild cut-by-plane visuals after mesh refresh",
                      [&] { cut->_setup_cut_by_plane_visuals(); });
    if (plt) ignore_failure("Render after mesh refresh", [&] { plt->render(); });
}

// Returns the actor's mesh with its placement baked into the points: with a shift of (10, 0, 0),
// the point (1, 2, 3) becomes (11, 2, 3). The result is null without an actor, a mapper or polygon
// input. The parameter hides the member of the same name.
vtkSmartPointer<vtkPolyData> MainWindowOps::_get_world_polydata(vtkActor* mesh) {
    if (!mesh) return nullptr;
    vtkMapper* mapper = mesh->GetMapper();
    vtkSmartPointer<vtkPolyData> data = mapper ? vtkPolyData::SafeDownCast(mapper->GetInput()) : nullptr;
    if (!data) return nullptr;
    try {
        auto transform = vtkSmartPointer<vtkTransform>::New();
        auto matrix = vtkSmartPointer<vtkMatrix4x4>::New();
        // Fetches the combined matrix of the actor, covering its position, rotation and scale, so
        // these need not be applied one by one.
        mesh->GetMatrix(matrix);
        transform->SetMatrix(matrix);
        auto filter = vtkSmartPointer<vtkTransformPolyDataFilter>::New();
        filter->SetInputData(data);
        filter->SetTransform(transform);
        filter->Update();
        vtkSmartPointer<vtkPolyData> world = filter->GetOutput();
        // If the output is missing or its point count differs, the untransformed input is
        // returned, as after an exception. Callers can therefore receive the actor's own data in
        // local coordinates and should not modify it in place.
        if (!world || world->GetNumberOfPoints() != data->GetNumberOfPoints()) return data;
        return world;
    } catch (const std::exception& e) {
        logger().debug("World copy of the mesh failed: ", e.what());
        return data;
    }
}

// ---- Tools ----

bool MainWindowOps::_close_other_overlays(std::optional<services::ToolId> keep_active) {
    using services::ToolId;
    // Reports whether the tools asked to close are really closed. With Rotate refusing and Scale
    // agreeing, Scale is closed and the result is false; with nothing open it is true.
    bool all_closed = true;
    // The bars over the view and a plane drag, then the selection sessions, then the Simplify panel.
    for (ToolId id : {ToolId::Rotate, ToolId::Scale, ToolId::Hollow, ToolId::CutByPlane, ToolId::Analysis,
                      ToolId::PreSplit, ToolId::Extract, ToolId::Colorize, ToolId::Simplify}) {
        services::Tool* tool = tools.tool(id);
        // An empty keep_active matches no id, so every open tool in the list is asked. The kept
        // tool is skipped and does not affect the result.
        if (keep_active == id || !tool || !tool->is_open()) continue;
        const std::string name(services::tool_key(id));
        // Starts as false, so a tool whose can_close throws is left open instead of being closed
        // without its consent.
        bool may_close = false;
        guarded_error(logger(), "Failed to ask the " + name + " tool to close", [&] { may_close = tool->can_close(); });
        if (may_close)
            guarded_error(logger(), "Failed to close the " + name + " tool", [tool] { tool->close_tool(); });
        // Asks the tool again rather than relying on the close call, which covers a refusal, an
        // exception and a close that had no effect.
        if (tool->is_open()) all_closed = false;
    }
    return all_closed;
}

// ---- Settings ----

void MainWindowOps::refresh_general_parameters() {
    // Must come first: the steps below work with the colours and sizes that the snapshot stores.
    take_settings_snapshot();
    guarded_error(logger(), "Failed to reapply selection styles after parameter refresh",
                  [&] { _apply_prepare_selection_styles(window()); });
    if (explode().explode_widget)
        guarded_error(logger(), "Failed to refresh explode view general parameters",
                      [&] {
                          if (auto* view = dynamic_cast<widgets::ExplodeViewApi*>(explode().explode_widget.data()))
                              view->refresh_general_parameters();
                      });
    guarded_error(logger(), "Failed to refresh build volume limits after parameter update",
                  [&] { _apply_tenon_mode_build_volume_limits(window()); });
    guarded_error(logger(), "Failed to apply the new parameters to the open tools",
                  [&] { emit general_parameters_changed(); });
    guarded_error(logger(), "Failed to refresh Optimize/legacy button state",
                  [&] { optimizesplit::update_optimize_for_legacy(*tools.get<optimizesplit::OptimizeTool>()); });
    // Panel visibility is updated first; the overlay is then refreshed for the current mode, if
    // there is one.
    guarded_error(logger(), "Failed to apply the HUD panel option", [&] {
        window().refresh_hud_panel_visibility();
        if (mode_manager && overlay_manager && mode_manager->current_mode())
            overlay_manager->refresh_mode(*mode_manager->current_mode());
    });
}

// ---- HUD text lines ----

QWidget* MainWindowOps::overlay_view_widget() const { return vtk_widget; }

void MainWindowOps::_refresh_prepare_overlay_texts() {
    if (!_overlay_engine) return;
    if (mode_manager) {
        // The mode context, when present, may map the current mode to another one, and that result
        // decides. Text is drawn for PREPARE, and also when no mode is set.
        const auto target = mode_context ? mode_context->effective_mode(mode_manager->current_mode())
                                         : mode_manager->current_mode();
        if (target && *target != modes::AppMode::PREPARE) return;
    }
    view::OverlayLayoutEngine& engine = *_overlay_engine;
    // Clears analysis_line_0 to analysis_line_9, whatever the last run added, since a shorter list
    // would otherwise leave old lines behind. An analysis list must stay within ten lines for this
    // to remove all of them.
    for (int idx = 0; idx < 10; ++idx)
        ignore_failure("remove_text_line", [&] { engine.remove_text_line("analysis_line_" + std::to_string(idx)); });
    ignore_failure("remove_text_line", [&] { engine.remove_text_line("model_size"); });
    ignore_failure("remove_text_line", [&] { engine.remove_text_line("model_info"); });

    const std::vector<std::string> no_lines;
    const auto* analysis = tools.get<tools::AnalysisTool>();
    const auto& analysis_lines = analysis ? analysis->analysis_text_lines : no_lines;
    // Analysis lines take the place of the size and info lines; the two sets are not shown
    // together.
    if (!analysis_lines.empty()) {
        for (std::size_t idx = 0; idx < analysis_lines.size(); ++idx)
            engine.add_text_line("analysis_line_" + std::to_string(idx), analysis_lines[idx], static_cast<int>(idx), 12);
    } else {
        if (const auto size_text = _prepare_model_size_text(window()))
            engine.add_text_line("model_size", *size_text, 0, 14);
        // The info line keeps index 1 even when there is no size text for index 0.
        if (polydata)
            ignore_failure("Model info line", [&] {
                engine.add_text_line("model_info", model_info_text(polydata->GetNumberOfCells(), current_stl_path_value_),
                                     1, 11);
            });
    }
    // Runs after all removals and additions, so the positions are worked out once for the final
    // set of lines.
    ignore_failure("relayout_texts", [&] { engine.relayout_texts(); });
}

void MainWindowOps::update_overlay_labels() {
    // The two updates are guarded separately, so a failure in the mode labels does not keep the
    // Prepare texts from being refreshed.
    ignore_failure("Mode overlay labels", [&] { update_mode_overlay_labels(); });
    ignore_failure("Prepare overlay texts", [&] { _refresh_prepare_overlay_texts(); });
}

// ---- Viewer forwards ----

void MainWindowOps::viewer_build_scene() {
    if (!plt) return;
    // The callback holds a bare this pointer, so it must not fire after the window is destroyed.
    view::build_scene(*plt, [this](vtkRenderWindowInteractor* interactor, unsigned long event) {
        on_mouse_move(interactor, event);
    });
}

void MainWindowOps::on_mouse_move(vtkRenderWindowInteractor* interactor, unsigned long event) {
    view::on_mouse_move(interactor, event);
}

bool MainWindowOps::on_left_click(vtkRenderWindowInteractor* interactor, unsigned long event) {
    return view::on_left_click(interactor, event);
}

vtkActor* MainWindowOps::create_plane_intersection(const Rgbf& position, const Rgbf& normal, const Rgbf& colour) {
    // Returns null without a plotter. The current polydata is handed on unchecked and may be null
    // when no body is loaded.
    if (!plt) return nullptr;
    return view::create_plane_intersection(*plt, polydata, position, normal, colour);
}

}  // namespace morcela::ui
