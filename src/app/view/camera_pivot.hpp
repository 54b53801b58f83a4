#pragma once

#include <vtkSmartPointer.h>

#include <array>
#include <cstddef>
#include <optional>

class vtkCamera;
class vtkInteractorObserver;
class vtkInteractorStyleTrackballCamera;
class vtkRenderer;

namespace morcela::view {

class Plotter;

using WorldPoint = std::array<double, 3>;

inline constexpr double MARKER_FRACTION = 0.05;   // the pivot cross spans this share of the view height
inline constexpr float MARKER_LINE_WIDTH = 3.0f;  // pixels
inline constexpr std::size_t NEAREST_MAX_POINTS = 100000;  // points looked at per actor by the fallback
inline constexpr float BACKGROUND_DEPTH = 0.999999f;       // depth values from here on are background
using MarkerColour = std::array<unsigned char, 3>;
inline constexpr MarkerColour MARKER_X_COLOUR{230, 40, 40};
inline constexpr MarkerColour MARKER_Y_COLOUR{255, 140, 0};
inline constexpr MarkerColour MARKER_Z_COLOUR{110, 220, 110};

// A trackball-camera style whose left drag turns the camera about the surface point
// under the cursor, with a small cross drawn there while the button is held. It is a
// plain vtkInteractorStyleTrackballCamera with observers on its left press, mouse move
// and left release; Shift, Ctrl and presses with nothing to turn about keep the
// standard handling. Install it with the interactor's SetInteractorStyle.
vtkSmartPointer<vtkInteractorStyleTrackballCamera> make_trackball_style();

// Makes every reset of plotter to the standard camera mode install a fresh pivot style
// (and drop the interactor's CharEvent observers); other modes keep the plotter's own
// routine. Returns plotter.
Plotter& hook_plotter_user_mode(Plotter& plotter);

// The world point drawn at display position (x, y) of renderer, from one depth-buffer
// read; none on the background or when the read fails. Costs the same on any mesh.
std::optional<WorldPoint> zbuffer_pick(vtkRenderer* renderer, int x, int y);

// The point of a visible, pickable actor of renderer that shows nearest to display
// position (x, y), at its displayed place; none when no point is on screen. Looks at
// NEAREST_MAX_POINTS points per actor at most (every k-th point of bigger ones).
std::optional<WorldPoint> nearest_visible_point(vtkRenderer* renderer, int x, int y);

// Half the length of each arm of the pivot cross for a pivot seen by camera.
double marker_half_length(vtkCamera* camera, const WorldPoint& pivot);

// Pivot styles in the registry: those attached to an interactor at the last creation, and the newer ones.
std::size_t live_style_count();
bool is_pivot_style(vtkInteractorObserver* style);
// The pivot of the drag under way with style, if any.
std::optional<WorldPoint> current_pivot(vtkInteractorObserver* style);
// The overlay renderer that carries the cross of style while it is shown, else null.
vtkRenderer* pivot_marker_renderer(vtkInteractorObserver* style);

}  // namespace morcela::view
