#pragma once

// The looks of the current body and of the Prepare previews (normal, selected, ghosted and the
// PreSplit ghost-only look), and the window's answers to the Workzone and results trees. GUI
// thread; every scene step is guarded.

#include <vtkActor.h>

#include <filesystem>
#include <string>
#include <vector>

namespace morcela::ui {

class MainWindow;

inline constexpr double DEFAULT_GHOST_ALPHA = 0.25;
inline constexpr double CUT_GHOST_OPACITY = 0.3;

void _style_prepare_mesh(MainWindow& win, vtkActor* mesh, bool visible, bool selected, bool ghosted,
                         double ghost_alpha);
void _style_prepare_preview_mesh(MainWindow& win, const std::string& key, vtkActor* mesh, bool visible, bool selected,
                                 bool ghosted, double ghost_alpha);
// Restyles the cut planes, the current body and every preview, then renders.
void _apply_prepare_selection_styles(MainWindow& win);

// The Workzone tree's activation of a file: it becomes the current body.
void _on_prepare_file_activated(MainWindow& win, const std::filesystem::path& path);
void _on_prepare_file_visibility_changed(MainWindow& win, const std::filesystem::path& path, bool checked);
void _on_prepare_file_ghost_mode_changed(MainWindow& win, const std::filesystem::path& path, bool ghosted);
void _on_prepare_selection_changed(MainWindow& win, const std::vector<std::filesystem::path>& paths);
void _on_explode_selection_changed(MainWindow& win, const std::vector<std::filesystem::path>& paths);
void _on_explode_view_selection_changed(MainWindow& win, const std::vector<std::filesystem::path>& paths);

// A file that belongs to a cut plane (never activated as a body).
bool is_cut_plane_file(const std::filesystem::path& path);

}  // namespace morcela::ui
