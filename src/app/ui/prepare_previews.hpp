#pragma once

// The Prepare previews: other body files of the Workzone shown beside the current body when
// their box is ticked in the Workzone tree, read once per file and modification time and kept
// by normalised path. GUI thread; nothing here throws.

#include "core/constants.hpp"

#include <vtkActor.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morcela::ui {

class MainWindow;

// Files larger than this get no preview.
inline constexpr std::uintmax_t PREVIEW_MAX_BYTES = 262144000;
inline constexpr double PREVIEW_LOADED_OPACITY = 0.3;

// The key of every preview record: the absolute path, case-folded where file names ignore
// case; none for an empty path.
std::optional<std::string> _normalize_prepare_path(const std::filesystem::path& path);
// The current body's normalised path, or none.
std::optional<std::string> current_body_key(const MainWindow& win);

std::optional<std::string> _prepare_model_size_text(const MainWindow& win);
core::Rgb _current_part_colour(const MainWindow& win);
std::array<double, 3> _current_prepare_base_color(const MainWindow& win);
void _render_prepare_preview(MainWindow& win);

// Shows or hides the current body (its tree box) and restyles.
void _set_current_mesh_visible(MainWindow& win, bool visible);
// The cached preview, read again when the file changed; null when it cannot be had (too large,
// unreadable, no source).
vtkActor* _ensure_prepare_preview_mesh_cached(MainWindow& win, const std::string& key,
                                              const std::optional<std::filesystem::path>& source);
void _show_prepare_preview_mesh(MainWindow& win, const std::filesystem::path& source);
void _hide_prepare_preview_mesh_by_norm(MainWindow& win, const std::string& key);
void _update_prepare_preview_for_path(MainWindow& win, const std::filesystem::path& source, bool checked);
void _update_prepare_ghost_for_path(MainWindow& win, const std::filesystem::path& source, bool ghosted);
// Forgets one file's cached preview (the user's records stay, so the next refresh reads it again).
void _invalidate_prepare_preview_cache_for_path(MainWindow& win, const std::filesystem::path& source);
void _clear_prepare_preview_meshes(MainWindow& win);
void _handle_prepare_project_dir_change(MainWindow& win, const std::optional<std::filesystem::path>& previous,
                                        const std::optional<std::filesystem::path>& current);
// The refresh from the Workzone tree's report of ticked and unticked files.
void _refresh_prepare_preview_state(MainWindow& win);

// Plotter name of a preview.
std::string preview_actor_name(const std::string& key);
// True when the preview is in the main view.
bool preview_in_view(MainWindow& win, const std::string& key);

}  // namespace morcela::ui
