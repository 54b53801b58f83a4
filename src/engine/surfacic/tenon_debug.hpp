#pragma once

// The developer's step viewer: for one target box face and one target piece, the split records
// the planar geometry of its capping steps as drawings, then hands them to a window that shows
// them one at a time. Nothing is recorded unless a target is set and the program runs from its
// build tree; the window itself is the interface's (set_presenter), opened on its own thread.

#include "geom/geos_context.hpp"
#include "geom/indexed_mesh.hpp"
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
    double opacity = 1.0;                    // Mesh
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

// One polyline's direction vote, as the orientation decided it.
struct VoteDecision {
    int n_votes = 0;
    int n_skipped = 0;
    double vote = 0.0;
    std::string decision = "?";
};

// An end point moved onto the face rectangle: where it is drawn, and its 3D point before and after.
struct SnapLabel {
    Uv at;
    Xyz raw, snapped;
};

// A cap group: outer ring and hole rings.
struct RingGroup {
    std::vector<Uv> outer;
    std::vector<std::vector<Uv>> holes;
};

using Corners = std::array<Uv, 4>;

// The cap steps A1 to A9 and the tenon steps B1 to B8: each draws the face outline, its items
// and an information panel, and appends one step (A1 and A2 when parity removed segments).
void cap_step_segments(const std::vector<std::array<Uv, 2>>& raw_before, const std::vector<std::array<Uv, 2>>& raw_after,
                       const Corners& corners, const std::string& u_label, const std::string& v_label);
void cap_step_polylines(const std::vector<std::vector<Uv>>& polylines, const Corners& corners,
                        const std::string& u_label, const std::string& v_label, bool oriented = false,
                        const std::vector<std::optional<VoteDecision>>* decisions = nullptr);
void cap_step_snap(const std::vector<std::vector<Uv>>& oriented, const Corners& corners, const std::string& u_label,
                   const std::string& v_label, const std::vector<SnapLabel>& labels = {});
void cap_step_rect_cb(const Corners& corners, const std::vector<std::pair<Uv, Uv>>& cb_segments,
                      const std::vector<Uv>& endpoints, const std::string& u_label, const std::string& v_label,
                      const std::vector<std::pair<Uv, Xyz>>& labels = {},
                      const std::vector<std::vector<Uv>>* polylines = nullptr);
void cap_step_loops(const std::vector<std::vector<Uv>>& loops, const Corners& corners, const std::string& u_label,
                    const std::string& v_label, bool fixed = false);
void cap_step_groups(const std::vector<RingGroup>& groups, const Corners& corners, const std::string& u_label,
                     const std::string& v_label);
void tenon_step_cap_contour(const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                            const std::string& v_label);
void tenon_step_cap_polygon(const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                            const std::string& v_label);
void tenon_step_positions(const std::vector<Uv>& positions_2d, double half_base, const GEOSGeometry* cap,
                          const Corners& corners, const std::string& u_label, const std::string& v_label);
void tenon_step_footprints(const std::vector<const GEOSGeometry*>& footprints, const std::vector<Uv>& positions_2d,
                           const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                           const std::string& v_label);
void tenon_step_diff(const GEOSGeometry* modified_cap, const GEOSGeometry* hole, int tenon_idx, const Corners& corners,
                     const std::string& u_label, const std::string& v_label);
void tenon_step_final_poly(const GEOSGeometry* final_cap, const Corners& corners, const std::string& u_label,
                           const std::string& v_label);
void tenon_step_final_contour(const GEOSGeometry* cap, const Corners& corners, const std::string& u_label,
                              const std::string& v_label);

// The engraving steps of the target piece, pushed through engrave_step: the face (outer ring
// white, joint holes orange), the usable region (cyan) with the letters kept on the face (red),
// the cap's triangles seen along the face normal (letter floors red, the rest grey), the piece
// without its flat cap (open edges magenta) against the engraved cap's open edges (green), and
// the welded result (open edges red, non-manifold ones blue).
void engrave_step_face(const std::vector<Uv>& exterior, const std::vector<std::vector<Uv>>& holes);
void engrave_step_placement(const GEOSGeometry* usable, const std::vector<geom::PolygonRings>& letters);
void engrave_step_triangulation(const geom::IndexedMesh& cap, int u_idx, int v_idx, int fixed_idx, double plane);
void engrave_step_borders(const geom::IndexedMesh& piece_without_cap, const geom::IndexedMesh& cap);
void engrave_step_result(const geom::IndexedMesh& welded);

// Runs one builder of a recording hook; a failure is logged ("tenon_debug: <step> failed") and
// the split goes on.
void guarded(const char* step, const std::function<void()>& build);

namespace detail {
// Drawing primitives shared by the step builders.
Drawable line(std::vector<Uv> pts, const std::string& color, double width, bool closed = false);
Drawable face_outline(const Corners& corners);
Drawable panel(const std::string& name, const std::vector<std::string>& counts, const std::string& u_label,
               const std::string& v_label);
std::vector<Uv> ring_points(const geom::Ring& r);
const char* palette(std::size_t i);
void push(Step step);
}  // namespace detail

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
