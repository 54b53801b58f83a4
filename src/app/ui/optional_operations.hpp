#pragma once

#include "core/constants.hpp"
#include "core/log.hpp"
#include "core/material.hpp"
#include "planning/cubes.hpp"

#include <QMetaObject>
#include <QMetaType>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class QMenu;
class vtkActor;

namespace morcela::ui {

// Window operations that belong to the operation groups of the tools, the printers,
// the previews and the interface build. A group that exists binds its operations here
// when the window is built; an empty slot is an absent operation, and every caller
// skips it without error.
struct OptionalOperations {
    using Path = std::optional<std::filesystem::path>;

    // Bar tools (each takes the bar's new visibility).
    std::function<void(bool)> toggle_rotate_bar;
    std::function<void(bool)> toggle_scale_bar;
    std::function<void(bool)> toggle_duzezorur_bar;
    std::function<void(bool)> toggle_cut_by_plane_bar;
    std::function<void(bool)> toggle_analysis_bar;

    // Analysis and Cut by Plane displays.
    std::function<void()> close_analysis_view;
    std::function<void()> _teardown_analysis_visuals;
    std::function<void()> _teardown_cut_by_plane_visuals;
    std::function<void()> _setup_cut_by_plane_visuals;

    // Pre-analysis: its entry, the full analysis it hands over to, its close without question,
    // and the window's key (true when taken), mouse and view context-menu hooks.
    std::function<void()> start_pre_analysis;
    std::function<void()> start_analysis_thread;
    std::function<void()> close_pre_analysis;
    std::function<bool(QEvent* event)> handle_pre_key_event;
    std::function<void(QObject* source, QEvent* event)> handle_pre_mouse_event;
    std::function<void(QMenu* menu)> _pre_fill_context_menu;

    // Simplify options panel.
    std::function<void()> hide_simplify_options_panel;

    // Prepare tools opened from the Prepare HUD; the two sessions take their new state.
    std::function<void()> show_simplify_options_panel;
    std::function<void()> start_analysis;
    std::function<void()> start_repair;
    std::function<void()> confirm_cut_by_plane;
    std::function<void(bool active)> toggle_colorize_mode;
    std::function<void(bool active)> toggle_extract_mode;

    // Placement of the tool bars by the Prepare HUD.
    std::function<void()> _reposition_rotate_controls;
    std::function<void()> _reposition_prepare_scale_controls;
    std::function<void()> _reposition_duzezorur_controls;

    // Printers and tenon modes.
    std::function<void()> _on_brand_changed;
    std::function<void()> _on_printer_changed;
    std::function<void()> refresh_custom_tenon_indicator;
    std::function<void()> _refresh_printer_sets;
    std::function<void()> _install_printer_combobox_key_filter;
    std::function<void()> _apply_tenon_mode_build_volume_limits;
    std::function<void()> update_optimize_for_legacy;

    // Pre-split planes: the configuration of the current planes, the reset, the boxes of a
    // configuration, the Swap toggle's state.
    std::function<std::vector<planning::GridPlane>()> current_planes_config;
    std::function<void(bool preserve_config)> clear_presplit;
    std::function<std::vector<planning::CubeSpec>(const std::vector<planning::GridPlane>&)> generate_grid_cubes_list;
    std::function<void()> _update_swap_enabled;
    // Whether the Optimize sweep is switched on; absent counts as off.
    std::function<bool()> is_optimize_active;
    // Dims the planes of the other axes; gives every plane its opacity back.
    std::function<void(const std::string& axis)> dim_inactive_planes;
    std::function<void()> restore_all_planes_opacity;
    // Plane drag and the drag axis ("x", "y", "z" or none).
    std::function<void(const std::optional<std::string>& axis)> set_presplit_drag_axis_filter;
    std::function<void(const std::optional<std::string>& axis)> _sync_presplit_move_buttons;
    std::function<bool(int x, int y)> _begin_plane_drag;
    std::function<void(int x, int y)> _update_plane_drag;
    std::function<void()> _end_plane_drag;
    std::function<void()> _cancel_plane_drag;
    std::function<void(QObject* source, QEvent* event)> _update_plane_hover;
    // Entering and leaving PreSplit: the ghost-only focus, the test of a stored plane
    // configuration against the body, the planes rebuilt from it or the default grid, the
    // preview of the occupied cells.
    std::function<void(bool enabled, bool force)> set_presplit_ghost_only;
    std::function<void()> enforce_presplit_primary_selection;
    std::function<bool(const std::vector<planning::GridPlane>& config, bool optimize)> planes_config_fits_model;
    std::function<void(const std::vector<planning::GridPlane>& config)> create_planes_from_config;
    std::function<void()> show_cube_grid;
    std::function<void()> _show_existing_planes;  // their plane and intersection actors visible again
    std::function<void()> refresh_standard_preview;
    // The deferred Optimize refresh (delay in ms); the Equal pieces switch (absent counts as off).
    std::function<void(int delay_ms)> _schedule_optimize_refresh;
    std::function<bool()> is_equal_pieces_active;
    // The Optimize sweep: its handle planes, its refresh entry (the standard preview in grid
    // mode), the removal of what it drew, its boxes (none without a winner), the Split's
    // preparation of its boxes and joint zones (false, with the reason when known, refuses the
    // Split) and the release of its off-screen window.
    std::function<void()> build_optimize_planes;
    std::function<void()> refresh_silhouettes;
    std::function<void()> clear_silhouettes;
    std::function<std::optional<std::vector<planning::CubeSpec>>()> build_optimize_cubes;
    std::function<bool(QString* why)> prepare_split_cubes;
    std::function<void()> _finalize_optimize_offscreen;

    // The Explode view (made in the given parent) and the window's answer to its selection.
    std::function<QWidget*(QWidget* parent)> make_explode_view;
    std::function<void(const std::vector<std::filesystem::path>& paths)> _on_explode_view_selection_changed;

    // Commands of the toolbar and the Prepare menu that belong to the tools.
    std::function<void()> generate_split_models;
    std::function<void()> execute_cut_by_plane;
    std::function<void()> toggle_section_view;

    // The operations of the single-key shortcuts, by name, with their named arguments.
    using KeyArguments = std::vector<std::pair<std::string, std::variant<int, std::string>>>;
    std::map<std::string, std::function<void(const KeyArguments&)>, std::less<>> key_operations;

    // Recent Workzones and the Workzone thumbnail.
    std::function<void(const std::filesystem::path& project_file)> remember_workzone;
    std::function<void()> save_workzone_thumbnail;

    // Prepare previews and styles.
    std::function<void()> _apply_prepare_selection_styles;
    std::function<void()> _refresh_prepare_preview_state;
    std::function<void(const Path& previous, const Path& current)> _handle_prepare_project_dir_change;
    std::function<core::Rgb()> _current_part_colour;
    std::function<std::optional<std::string>()> _prepare_model_size_text;
    // Cut planes shown in Prepare: those whose file is gone are dropped; a plane file's box in
    // the Workzone tree (true when the path was a plane's); the planes' selection styles.
    std::function<void()> _purge_missing_cut_planes;
    std::function<bool(const std::filesystem::path& path, bool visible)> _update_cut_plane_visibility_for_path;
    std::function<void()> _apply_cut_plane_selection_styles;

    // Interface build.
    std::function<void(const Path& folder)> _on_project_dir_changed;
    std::function<void()> refresh_hud_panel_visibility;

    // Side trees: the makers of the Workzone tree and the results tree (in the given
    // parent), the Extract panel under the Workzone tree, and the handlers of their signals.
    std::function<QWidget*(QWidget* parent)> make_prepare_sidebar;
    std::function<QWidget*(QWidget* parent)> make_explode_sidebar;
    std::function<void(QWidget* tree)> attach_extract_panel;
    std::function<void(const std::filesystem::path& path)> _on_prepare_file_activated;
    std::function<void(const std::filesystem::path& path, bool visible)> _on_prepare_file_visibility_changed;
    std::function<void(const std::filesystem::path& path, bool ghost)> _on_prepare_file_ghost_mode_changed;
    std::function<void(const std::vector<std::filesystem::path>& paths)> _on_prepare_selection_changed;
    std::function<void(const std::vector<std::filesystem::path>& paths)> _on_explode_selection_changed;

    // Printer lists, build volume and joint options. brand_changed and printer_changed are the
    // selectors' slots (they also remember the printer in the settings); _on_brand_changed
    // and _on_printer_changed only apply the choice.
    std::function<void(core::Material material)> material_changed;
    std::function<void()> brand_changed;
    std::function<void()> printer_changed;
    // How far a finished piece stands out of its cut face in the chosen joint mode (mm); the
    // plane grid takes it off the sizes. Absent counts as 0.
    std::function<double()> cut_protrusion_mm;
    // Throws the planes away and builds a fresh grid (rebuild_presplit_if_ready calls it only
    // in PreSplit with a model loaded).
    std::function<void()> rebuild_presplit;
    std::function<void()> _restore_last_printer_from_settings;
    std::function<void()> _on_manual_build_volume_change;
    std::function<void(bool checked)> _on_tenon_mode_changed;
    std::function<void(double value)> _on_lap_height_changed;
    std::function<void()> _install_custom_printer_controls;
    std::function<void()> install_optimize_buttons;
    std::function<void()> install_side_buttons;

    // Tool bars over the 3D view: their OK buttons, and the Scale bar's full box, mode row
    // and box mode.
    std::function<void()> apply_rotation;
    std::function<void()> apply_scale_from_fields;
    std::function<void()> apply_duzezorur_from_fields;
    std::function<QWidget*(QWidget* bar)> _build_scale_full_box;
    std::function<QWidget*(QWidget* bar)> _build_scale_mode_row;
    std::function<bool()> _scale_compact_shown;
    std::function<void(bool compact)> _apply_scale_box_mode;
    std::function<QString()> scale_bar_style;

    // Keys and plane move mode.
    std::function<void(bool)> enable_move_mode;

    // Opening and clearing a project: a running analysis (true when one was cancelled), the
    // Prepare previews, the cut planes, the fine paint display, the body
    // undo history, the pre-split after a new body, the plane colours after a project load.
    std::function<bool()> cancel_running_analysis;
    std::function<void()> _clear_prepare_preview_meshes;
    std::function<void()> clear_planes;
    std::function<void()> clear_fine_display;
    // The fine paint display: started for each body shown, the guard of commands that rewrite
    // the body (absent counts as ready), the fine render of a Workzone-tree preview.
    std::function<void(const std::filesystem::path& mesh_path)> maybe_start_fine_display;
    std::function<bool()> ensure_fine_ready;
    std::function<void(const std::string& norm, const std::filesystem::path& path, vtkActor* mesh)> request_preview_fine;
    std::function<void()> clear_body_history;
    std::function<void()> rebuild_presplit_if_ready;
    std::function<void()> enforce_plane_colors_after_load;
};

// Runs op with args when it is present; true when it ran.
template <typename Op, typename... Args>
bool call_optional(const Op& op, Args&&... args) {
    if (!op) return false;
    op(std::forward<Args>(args)...);
    return true;
}

// True when target's meta-object has a method (slot or invokable) of that name.
bool offers(const QObject* target, const char* method);

// A queued-free meta-call argument of any registered type.
template <typename T>
QGenericArgument offered_argument(const T& value) {
    return QGenericArgument(QMetaType::fromType<T>().name(), &value);
}

// Calls the named method of an object whose class may not offer it (a side tree, the
// Explode view); false, without a call, when it is not offered.
template <typename... Args>
bool invoke_offered(QObject* target, const char* method, const Args&... args) {
    if (!offers(target, method)) return false;
    return QMetaObject::invokeMethod(target, method, Qt::DirectConnection, offered_argument(args)...);
}

// The same for a method that returns a value; none when it is not offered or the call fails.
template <typename R, typename... Args>
std::optional<R> invoke_offered_returning(QObject* target, const char* method, const Args&... args) {
    if (!offers(target, method)) return std::nullopt;
    R result{};
    const QGenericReturnArgument ret(QMetaType::fromType<R>().name(), &result);
    if (!QMetaObject::invokeMethod(target, method, Qt::DirectConnection, ret, offered_argument(args)...))
        return std::nullopt;
    return result;
}

// Runs step; a failure is logged at DEBUG ("<what> failed: <error>") and swallowed.
void guarded_debug(const core::Logger& logger, std::string_view what, const std::function<void()>& step);

// Runs step; a failure is logged at ERROR as "<message>: <error>" and swallowed.
void guarded_error(const core::Logger& logger, std::string_view message, const std::function<void()>& step);

}  // namespace morcela::ui
