#pragma once

#include "core/constants.hpp"
#include "core/log.hpp"
#include "planning/cubes.hpp"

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

    // The Explode view (made in the given parent) and the window's answer to its selection.
    std::function<QWidget*(QWidget* parent)> make_explode_view;
    std::function<void(const std::vector<std::filesystem::path>& paths)> _on_explode_view_selection_changed;

    // Prepare previews and styles.
    std::function<void()> _apply_prepare_selection_styles;
    std::function<void()> _refresh_prepare_preview_state;
    std::function<void(const Path& previous, const Path& current)> _handle_prepare_project_dir_change;
    std::function<core::Rgb()> _current_part_colour;
    std::function<std::optional<std::string>()> _prepare_model_size_text;

    // Interface build.
    std::function<void(const Path& folder)> _on_project_dir_changed;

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

    // Tool bars over the 3D view: their OK buttons.
    std::function<void()> apply_rotation;
    std::function<void()> apply_scale_from_fields;
    std::function<void()> apply_duzezorur_from_fields;

    // Opening and clearing a project: the Prepare previews.
    std::function<void()> _clear_prepare_preview_meshes;
};

// Runs op with args when it is present; true when it ran.
template <typename Op, typename... Args>
bool call_optional(const Op& op, Args&&... args) {
    if (!op) return false;
    op(std::forward<Args>(args)...);
    return true;
}

// Runs step; a failure is logged at DEBUG ("<what> failed: <error>") and swallowed.
void guarded_debug(const core::Logger& logger, std::string_view what, const std::function<void()>& step);

// Runs step; a failure is logged at ERROR as "<message>: <error>" and swallowed.
void guarded_error(const core::Logger& logger, std::string_view message, const std::function<void()>& step);

}  // namespace morcela::ui
