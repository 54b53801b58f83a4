#pragma once

// The view commands of the main toolbar.

namespace morcela::ui {

class MainWindow;

// "Zoom to whole piece": frames the Explode view's pieces while that view is shown,
// else everything visible in the main view.
void zoom_whole_scene(MainWindow& window);

// "Display triangles": edges on or off for every object now in the main view, in the
// edge colour that suits each object.
void set_scene_triangle_edges(MainWindow& window, bool on);

// "Section": the Section view is not part of this build; the action is unchecked again.
void set_section_view(MainWindow& window, bool on);

// Connects the three view actions of the toolbar to the commands above.
void connect_view_commands(MainWindow& window);

}  // namespace morcela::ui
