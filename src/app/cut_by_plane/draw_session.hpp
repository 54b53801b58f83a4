#pragma once

// SplineDrawSession: the drawing of a cutting curve in the main 3D view, the Spline mode of the
// Cut by Plane/Spline command. It places the pass points of one curve (open: in the plane frozen
// on the view at the first click; closed: on the body's skin), lets the user finish, edit and
// undo it, and owns everything derived from it: the creation plane, the cut inputs (the open
// curve's sheet, the closed curve's membrane, the finished closed curves), the actors it adds to
// the view and the curve gizmo. It has no widget: the window's event filter hands it the mouse
// events in VTK display coordinates (device pixels, origin bottom left) and it answers whether
// it consumed them; keys reach it through an observer on the interactor. GUI thread only.

#include "spline/creation_plane.hpp"
#include "spline/curve.hpp"
#include "spline/cut_engine.hpp"
#include "spline/open_sheet.hpp"
#include "spline/patch_surface.hpp"
#include "spline/skin_projection.hpp"

#include <vtkActor.h>
#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class vtkActor;
class vtkPolyData;
class vtkRenderer;
class vtkRenderWindowInteractor;

namespace morcela::view {
class Plotter;
}

namespace morcela::cut_by_plane {

class SplineGizmo;

// Pointing.
inline constexpr double PICK_TOLERANCE_PX = 12.0;
inline constexpr double INSERT_TOLERANCE_PX = 15.0;
inline constexpr double MIN_POINT_DISTANCE_MM = 0.5;
// Session.
inline constexpr int CLICK_TOLERANCE_PX = 3;
inline constexpr std::size_t UNDO_DEPTH = 50;

// A pass point (side 0) or a tangent handle (side SIDE_BEFORE or SIDE_AFTER) of the curve.
struct PickTarget {
    enum class Kind { point, handle };
    Kind kind = Kind::point;
    int index = 0;
    int side = 0;
    bool operator==(const PickTarget&) const = default;
};

// The pixel's ray onto a plane: the world segment from display depth 0 to 1 meets the plane
// through origin with that normal; nothing when it misses.
std::optional<spline::Vec3> ray_onto_plane(vtkRenderer* renderer, double x, double y, const spline::Vec3& origin, const spline::Vec3& normal);
// The display position of a world point.
std::pair<double, double> world_to_display(vtkRenderer* renderer, const spline::Vec3& p);
// A pick on the body's skin at a pixel, projected onto the skin. depth_hit is what the depth
// buffer shows there (any prop, the session's own spheres included) or nothing. A depth hit on
// the skin is used; otherwise the pixel's ray is followed to the body, unless the depth hit lies
// in front of it by more than a sphere's size (another object hides the body there).
std::optional<spline::Vec3> pick_on_skin(vtkRenderer* renderer, const spline::Skin& skin, int x, int y,
                                 const std::optional<spline::Vec3>& depth_hit);

class SplineDrawSession {
public:
    enum class State { idle, drawing, editing };
    // Gestures the session refuses, for the user to be told why.
    enum class Refusal {
        off_body,   // a click of a closed curve that does not land on the body
        too_close,  // a point closer than MIN_POINT_DISTANCE_MM to another
    };

    struct MenuContext {
        bool can_end = false;
        bool can_insert = false;
        bool can_move = false;
        std::optional<int> point_index;
        std::optional<std::pair<int, int>> position;
    };
    // What a cut is made with: an open curve's sheet, its extended polyline and a factory of
    // other meshings of the same sheet; or a closed curve's membrane.
    struct CutInputs {
        vtkSmartPointer<vtkPolyData> sheet;
        std::vector<spline::Vec3> line;
        std::function<vtkSmartPointer<vtkPolyData>(int rows)> sheet_factory;
        spline::PatchPtr patch;
    };
    struct LegendEntry {
        int index = 0;
        std::string colour;
        int segments = 0;
        bool open = false;
    };

    SplineDrawSession(view::Plotter* plt, const spline::Bounds& bounds, std::function<void()> on_changed = {},
                      vtkSmartPointer<vtkPolyData> model_polydata = nullptr, bool closed = false,
                      vtkActor* model_actor = nullptr);
    ~SplineDrawSession();
    SplineDrawSession(const SplineDrawSession&) = delete;
    SplineDrawSession& operator=(const SplineDrawSession&) = delete;

    // Adds the key and camera observers; false without a renderer or interactor.
    bool install();
    // Hides the gizmo, removes the observers and every actor, forgets every curve.
    void dispose();
    void set_menu_handler(std::function<void(int, int)> handler) { menu_handler_ = std::move(handler); }
    // Enter while drawing: the handler ends the curve (and says whether it could); finish() without one.
    void set_end_handler(std::function<void()> handler) { end_handler_ = std::move(handler); }
    void set_refusal_handler(std::function<void(Refusal)> handler) { refusal_handler_ = std::move(handler); }
    void set_closed(bool closed);
    bool is_drawing() const { return state == State::drawing; }
    int point_count() const { return curve.size(); }
    nlohmann::ordered_json state_dict() const;
    bool load_state(const nlohmann::ordered_json& record);
    void clear();
    bool undo();
    bool finish();
    bool delete_point(int index);
    bool insert_point_at_screen(int x, int y);
    MenuContext menu_context() const;

    // Mouse events in display coordinates; true when consumed.
    bool on_qt_press(int x, int y);
    bool on_qt_move(int x, int y);
    bool on_qt_release(int x, int y);
    bool on_qt_double_click(int x, int y);
    bool on_qt_right_press(int x, int y);
    // Keys by their VTK key symbol ("Return", "KP_Enter", "Delete") at a display position.
    void on_key(const std::string& key, int x, int y);
    bool dragging() const { return drag_.has_value(); }
    const std::optional<PickTarget>& hover() const { return hover_; }

    // ---- pointing ----
    std::pair<double, double> _to_screen(const spline::Vec3& p) const;
    std::optional<spline::Vec3> _screen_to_plane(int x, int y) const;
    std::optional<spline::Vec3> _screen_to_view_plane(int x, int y, const spline::Vec3& anchor) const;
    std::optional<spline::Vec3> _pick_on_model(int x, int y);
    std::optional<PickTarget> _pick(int x, int y) const;
    std::optional<int> _closest_span(int x, int y) const;
    bool _too_close(const spline::Vec3& p) const;
    // The body's skin (triangles and locator), taken on first call from the skin source (which
    // may wait for a build under way), else built then; null without a body.
    const spline::Skin* _skin_locator();
    void set_skin_source(std::function<std::shared_ptr<const spline::Skin>()> source) { skin_source_ = std::move(source); }

    // ---- display ----
    void show_defects(const std::vector<spline::Defect>& defects);
    void clear_defects();
    std::vector<LegendEntry> show_section_curves(const std::vector<spline::SectionCurve>& curves, double width = 3.0,
                                                 bool clear = true);
    void clear_section_curves();
    // The intersection preview's segments (as drawn) and their colours, for checks.
    vtkPolyData* intersection_preview() const;
    vtkActor* surface_actor() const { return surface_actor_; }
    // Point and handle sphere actors with their pixel radius.
    const std::vector<std::pair<vtkSmartPointer<vtkActor>, double>>& point_actors() const { return point_actors_; }
    const std::vector<std::pair<vtkSmartPointer<vtkActor>, double>>& handle_actors() const { return handle_actors_; }
    // The world radius that shows px pixels at p.
    double world_radius(const spline::Vec3& p, double px) const;

    // ---- cut inputs ----
    vtkSmartPointer<vtkPolyData> build_surface();
    std::optional<CutInputs> cut_inputs();
    std::optional<Eigen::MatrixX3d> loop_points();
    const std::optional<std::string>& patch_error() const { return patch_error_; }
    std::optional<std::vector<spline::PatchPtr>> all_patches();
    bool add_current_to_finished();
    void clear_finished();
    int finished_count() const { return int(finished.size()); }
    const std::optional<std::vector<spline::Vec3>>& surface_line() const { return surface_line_; }

    // ---- curve gizmo ----
    bool gizmo_visible() const { return gizmo_ != nullptr; }
    bool set_gizmo_visible(bool visible);
    bool gizmo_picks(int x, int y) const;
    bool gizmo_dragging() const;
    SplineGizmo* gizmo() const { return gizmo_.get(); }
    void begin_gizmo_move();
    void end_gizmo_move();
    void apply_rigid(const Eigen::Matrix4d& motion, const spline::CreationPlane& base_plane, const spline::SplineCurve& base_curve);
    std::optional<spline::Vec3> curve_midpoint() const;

    // ---- state (read and written by the Spline mode) ----
    view::Plotter* plt = nullptr;
    vtkWeakPointer<vtkRenderer> renderer;
    vtkWeakPointer<vtkRenderWindowInteractor> interactor;
    spline::Bounds bounds{};
    std::function<void()> on_changed;
    vtkSmartPointer<vtkPolyData> model_polydata;
    vtkWeakPointer<vtkActor> model_actor;
    bool closed = false;
    State state = State::idle;
    spline::SplineCurve curve;
    std::optional<spline::CreationPlane> plane;
    bool cut_since_edit = false;
    std::optional<std::filesystem::path> debug_dir;
    std::vector<std::pair<spline::SplineCurve, spline::PatchPtr>> finished;

private:
    struct UndoEntry {
        spline::SplineCurve curve;
        std::optional<spline::CreationPlane> plane;
    };
    void push_undo();
    // An edit with an undo entry taken first; a refused edit takes its entry back.
    bool edit_with_undo(const std::function<bool()>& edit);
    // Redraws, tells the listeners and renders after the curve changed.
    void show_change();
    void notify();
    void render();
    void place_point(int x, int y);
    void end_camera_rotation();
    std::optional<spline::Vec3> drag_position(const PickTarget& target, int x, int y);
    // Display.
    void full_refresh();
    void light_refresh();
    void refresh_points();
    void refresh_curve();
    void refresh_handles();
    void refresh_surface(bool rebuild_patch);
    void refresh_intersection();
    void update_surface_visibility();
    void rescale_spheres();
    void set_hover(const std::optional<PickTarget>& target);
    void remove_current_actors();
    void draw_finished();
    void remove_actor(vtkSmartPointer<vtkActor>& actor);
    void remove_spheres(std::vector<std::pair<vtkSmartPointer<vtkActor>, double>>& spheres);
    vtkSmartPointer<vtkActor> make_sphere(const spline::Vec3& centre, double px, const std::array<double, 3>& colour, double opacity = 1.0);
    void rebuild_patch();
    // The body in arrays for the intersection preview, built once.
    void ensure_arrays();

    std::vector<UndoEntry> undo_stack_;
    std::optional<PickTarget> drag_;
    bool drag_pushed_ = false;
    std::optional<std::pair<int, int>> press_pos_;
    std::optional<PickTarget> menu_target_;
    std::optional<std::pair<int, int>> menu_position_;
    std::function<void(int, int)> menu_handler_;
    std::function<void()> end_handler_;
    std::function<void(Refusal)> refusal_handler_;
    void refuse(Refusal why);
    std::function<std::shared_ptr<const spline::Skin>()> skin_source_;
    std::shared_ptr<const spline::Skin> skin_;
    bool skin_built_ = false;
    std::optional<Eigen::MatrixX3d> model_points_;
    std::optional<spline::Triangles64> model_triangles_;
    unsigned long key_tag_ = 0;
    unsigned long camera_tag_ = 0;
    bool installed_ = false;

    // Display state.
    std::vector<std::pair<vtkSmartPointer<vtkActor>, double>> point_actors_;
    std::vector<std::pair<vtkSmartPointer<vtkActor>, double>> handle_actors_;
    std::vector<PickTarget> handle_keys_;
    std::optional<PickTarget> hover_;
    vtkSmartPointer<vtkActor> curve_actor_, curve_ghost_actor_, tangent_actor_, surface_actor_, intersection_actor_,
        defect_actor_;
    vtkSmartPointer<vtkPolyData> surface_polydata_;
    std::vector<std::pair<vtkSmartPointer<vtkActor>, double>> defect_spheres_;
    std::vector<vtkSmartPointer<vtkActor>> section_actors_;
    std::vector<vtkSmartPointer<vtkActor>> finished_actors_;

    // Cut inputs.
    std::optional<std::vector<spline::Vec3>> surface_line_;
    spline::PatchPtr patch_;
    std::optional<std::string> patch_error_;
    std::optional<spline::OpenSheet> sheet_;

    std::unique_ptr<SplineGizmo> gizmo_;
};

}  // namespace morcela::cut_by_plane
