#pragma once

// The fine paint display: a background worker derives the current body's fine render from
// the paint table and a fine actor is laid over the hidden working mesh, which stays the
// reference of every tool and pick. Also the guard of heavy commands, the exit wait, the fine
// previews of Workzone-tree pieces and the tinted edges. GUI thread only.

#include "paint/fine_render.hpp"
#include "workers/paint_display_worker.hpp"

#include <vtkSmartPointer.h>

#include <filesystem>
#include <optional>
#include <string>

class QString;
class vtkActor;
class vtkPolyData;

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

inline constexpr char PAINT_HUD_KEY[] = "paint_progress";
inline constexpr char FINE_ACTOR_NAME[] = "paint_fine_display";
inline constexpr char FINE_EDGE_ACTOR_NAME[] = "paint_fine_edges";

// The soup as triangle data: three points per triangle, the point array "RGB" active.
vtkSmartPointer<vtkPolyData> fine_soup_polydata(const paint::FineSoup& soup);

bool fine_busy(const MainWindow& win);
// The guard of commands that rewrite the current body: false (after the sewing guard's or
// its own message) while the body is sewn or its fine paint is computed.
bool ensure_fine_ready(MainWindow& win);
void maybe_start_fine_display(MainWindow& win, const std::filesystem::path& mesh_path);
void clear_fine_display(MainWindow& win, bool render = false);
void wait_fine_display_before_exit(MainWindow& win, int timeout_ms = 60000);
// Replaces the content of a scene mesh's triangle data by a fine render, keeping the object
// (its mapper, picking and position stay bound to it).
void apply_fine_to_mesh(vtkActor* mesh, vtkPolyData* fine_pd, bool set_scalar_flags = true);
void request_preview_fine(MainWindow& win, const std::string& norm, const std::filesystem::path& path, vtkActor* mesh);
void set_triangles_preview(MainWindow& win, bool on);
bool triangles_preview_on(const MainWindow& win);

void _hud_progress(MainWindow& win, std::optional<int> pct, const std::optional<QString>& text = std::nullopt);
// The HUD line of the precise colours being computed: "done only once" only for the first
// display of a body just imported.
QString fine_progress_text(const MainWindow& win, int pct);
void _on_fine_progress(MainWindow& win, int token, int pct);
void _on_fine_derive_progress(MainWindow& win, int token, int pct);
void _on_fine_ready(MainWindow& win, int token, const workers::FinePayloadPtr& payload);

}  // namespace morcela::controllers
