#pragma once

// The developer's step viewer: for one target box face and one target piece, the split records
// the planar geometry of its capping steps as drawings, then hands them to a window that shows
// them one at a time. Nothing is recorded unless a target is set and the program runs from its
// build tree; the window itself is the interface's (set_presenter), opened on its own thread.

#include "geom/geos_context.hpp"
#include "surfacic/contour_set.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic::tenon_debug {

// One thing to draw; planar steps use (u, v, 0).
struct Drawable {
    enum class Kind { Line, Points, Text, ScreenText, Mesh };
    Kind kind = Kind::Line;
    std::vector<Xyz> points;                 // line vertices, points, text anchor, mesh vertices
    std::vector<std::array<int, 3>> triangles;  // Mesh
    std::string color = "#ffffff";
    double width = 1.5;                      // Line, Mesh edges
    double radius = 0.0;                     // Points, in screen pixels
    std::string text;                        // Text, ScreenText
    double height = 0.0;                     // Text, in model units
    bool wireframe = false;                  // Mesh
    bool bottom = false;                     // ScreenText: bottom centre, else top right
};

struct Step {
    std::string title;
    std::vector<Drawable> drawables;
};

// Shows the steps, titled, and returns once the developer closed the window.
using Presenter = std::function<void(const std::string& title, const std::vector<Step>& steps)>;

// The window of the interface; none by default (show() then prints a notice).
void set_presenter(Presenter presenter);
// Whether this is a development run; no step is recorded otherwise.
void set_development_run(bool on);

void configure(const std::string& piece_name, const std::string& face_name);
void configure_engrave(const std::string& part_name);
bool is_target(const std::string& piece_name, const std::string& face_name);
bool is_target_cube(const std::string& cube_name);
bool is_engrave_target(const std::string& part_name);
void engrave_step(const std::string& title, std::vector<Drawable> drawables);
bool has_steps();
// Hands the steps to the presenter and waits; afterwards no step is recorded in this process.
void show();

// The step titled "A10 — Polygones cap ({n} poly)": each polygon's outer ring in its palette
// colour and its holes in red, in the face's (u, v) frame.
void cap_step_triangulation(const std::vector<geom::PolygonRings>& polygons, const std::array<Uv, 4>& corners,
                            const std::string& u_label, const std::string& v_label);
// A wireframe step of triangles given as three (u, v) points each.
void step_vtk_triangulation(const std::vector<Uv>& tri_uvs, const std::array<Uv, 4>& corners,
                            const std::string& u_label, const std::string& v_label,
                            const std::string& title = "Triangulation VTK", const std::string& color = "#88aaff");

// A10 of one box face's cap region when that box and face are the target.
void record_cap_polygons(const std::string& box_name, BoxFace face, const GEOSGeometry* region, const Xyz& center,
                         const Xyz& size);
// The window, when this box is the target and steps were recorded.
void show_for_box(const std::string& box_name);

// The four (u, v) corners of a box face and its axis letters.
std::array<Uv, 4> face_corners(BoxFace face, const Xyz& center, const Xyz& size);
std::string axis_label(int axis);

}  // namespace morcela::surfacic::tenon_debug
