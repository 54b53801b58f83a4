#pragma once

// The PreSplit commands of the main window: build, rebuild, clear and restore the grid of
// cut planes and its boxes, the deferred rebuild after a size edit, the ghost display, and
// the binding of these operations to the window.

#include "planning/cubes.hpp"

#include <optional>
#include <vector>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// Builds the grid (or only refreshes the boxes of existing planes); then marks the planes
// created and shown.
void show_cube_grid(MainWindow& win);
// Throws the planes and their configuration away and builds a fresh grid.
void rebuild_presplit(MainWindow& win);
// Removes the planes and the grid from the view and resets the PreSplit state; with
// preserve_config the plane configuration stays pending, and so do the boxes.
void clear_presplit(MainWindow& win, bool preserve_config = true);
// The boxes of a configuration (the current planes when they are shown), stored as
// grid_cubes, with the pending configuration updated.
std::vector<planning::CubeSpec> generate_grid_cubes_list(MainWindow& win,
                                                         const std::vector<planning::GridPlane>& config);
void _store_pending_presplit_config(MainWindow& win,
                                    const std::optional<std::vector<planning::GridPlane>>& config = std::nullopt);
// Restarts the 500 ms timer of the rebuild after a size edit.
void _on_manual_build_volume_change(MainWindow& win);
void enforce_presplit_primary_selection(MainWindow& win, std::optional<bool> ghost_only = std::nullopt);
void set_presplit_ghost_only(MainWindow& win, bool enabled, bool force = false);
void toggle_presplit_ghost_mode(MainWindow& win);
void handle_presplit_ghost_hotkey(MainWindow& win);
// Moves the planes of one axis by a step, as the keys and the HUD buttons do, then asks for
// the Optimize refresh.
void move_planes_by_step(MainWindow& win, const std::string& axis, int direction);
// Leaves the PreSplit for Prepare when it is on; never throws.
void disable_presplit_if_active(MainWindow& win);

// Binds the PreSplit rebuild, the build volume fields and the guard to the window.
void install_presplit_operations(MainWindow& win);

}  // namespace morcela::controllers
