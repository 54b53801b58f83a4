#pragma once

// The Rotate command of the Prepare mode: its bar, its gizmo on the body, and the writing of
// the turned body as <base>-O<ext>.

#include <optional>

namespace morcela::cut_by_plane {
class RotateGizmo;
}

namespace morcela::ui {

class MainWindow;

void install_rotate_operations(MainWindow& win);

// Opens (true), closes as a cancel (false) or flips (none) the command.
void toggle_rotate_bar(MainWindow& win, std::optional<bool> show = std::nullopt);
// The OK of the bar.
void apply_rotation(MainWindow& win);
// The gizmo while the bar is open, else null.
cut_by_plane::RotateGizmo* rotate_gizmo(MainWindow& win);
void _setup_rotate_gizmo(MainWindow& win);
void _teardown_rotate_gizmo(MainWindow& win, bool cancel);

}  // namespace morcela::ui
