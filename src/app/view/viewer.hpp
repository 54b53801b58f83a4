#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

class vtkActor;
class vtkPolyData;
class vtkRenderWindowInteractor;

namespace morcela::view {

class Plotter;

using Rgb = std::array<double, 3>;
using MouseMoveCallback = std::function<void(vtkRenderWindowInteractor*, unsigned long event)>;

// The main view's mouse-move hook; the first load of a body removes it, so it does nothing.
void on_mouse_move(vtkRenderWindowInteractor* interactor, unsigned long event);
// The main view never consumes a left click: always false.
bool on_left_click(vtkRenderWindowInteractor* interactor, unsigned long event);

// The main view's start-up: on_move as the "mouse move" callback (none when empty), the
// theme's background, the iso camera, then one show of the plotter.
void build_scene(Plotter& plotter, MouseMoveCallback on_move = on_mouse_move);

// "#rrggbb" or a colour name of the scene layer's table, as RGB in 0..1; none otherwise.
std::optional<Rgb> parse_colour(const std::string& value);

// Background from the active theme's viewport colour ("white" when the theme gives none);
// a colour that cannot be read is logged and the view is rendered all the same.
void apply_viewport_theme(Plotter& plotter);

// The start camera: parallel projection, +Z up, looking from (1, 1, 1) at the origin.
void set_iso_view(Plotter& plotter);

// The section of body by the plane (position, normal) as lines of width 3 in colour,
// added to the view under name; null without a body or with a zero normal.
vtkActor* create_plane_intersection(Plotter& plotter, vtkPolyData* body, const Rgb& position, const Rgb& normal,
                                    const Rgb& colour, const std::string& name = "plane_intersection");

// The edge colour that "Display triangles" gives an actor: neutral dark grey on painted
// data (an "RGB" array), else its colour darkened when light and lightened when dark.
Rgb actor_edge_color(vtkActor* actor);

}  // namespace morcela::view
