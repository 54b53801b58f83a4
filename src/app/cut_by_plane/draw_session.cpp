/*
 * Runs the interactive drawing and editing of one cutting curve over a VTK view. The session moves
 * from idle through drawing to editing; clicks become world points, on the body's skin for a
 * closed curve and on a fixed plane for an open one, and change the curve. After a change the
 * drawing is refreshed, the listener is notified and the view is rendered, in that order. Edits
 * save the old curve on an undo stack first. When a cut is wanted, the curve is turned into a
 * patch (closed) or a sheet (open), and finished closed curves are kept aside with their patches.
 * Key and camera observers live from install to dispose.
 */
#include "cut_by_plane/draw_session.hpp"

#include "core/log.hpp"
#include "cut_by_plane/gizmo_drive.hpp"
#include "spline/debug_dump.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkInteractorStyle.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace morcela::cut_by_plane {

using P3 = spline::Vec3;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.draw_session"); }

// Converts a display position to world space; z runs from 0 at the near clipping plane to 1 at the
// far one, so two calls give the ray under a pixel. It overwrites the renderer's stored display
// and world points.
P3 display_to_world(vtkRenderer* renderer, double x, double y, double z) {
    renderer->SetDisplayPoint(x, y, z);
    renderer->DisplayToWorld();
    double w[4];
    renderer->GetWorldPoint(w);
    // The homogeneous result needs dividing by its fourth component; when that is zero, the raw
    // values are returned so as not to divide by zero.
    if (w[3] == 0.0) return P3(w[0], w[1], w[2]);
    return P3(w[0] / w[3], w[1] / w[3], w[2] / w[3]);
}

// A sphere's size on screen for the depth hit test: the hovered point sphere, with room.
constexpr double SPHERE_ALLOWANCE_PX = 8.0;

// Formats up to two numbers for a log line. A format with one placeholder simply ignores the
// second number, and text beyond 159 characters is cut off.
std::string fmt(const char* format, double a, double b = 0.0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

// Reports a rejected click to whoever registered a handler. An exception from the handler is
// logged and dropped, so it does not break the mouse handling that led here.
void SplineDrawSession::refuse(Refusal why) {
    if (!refusal_handler_) return;
    try {
        refusal_handler_(why);
    } catch (const std::exception& e) {
        logger().warning("Spline: refusal not shown: ", e.what());
    }
}

// ---- pointing ----

std::optional<P3> ray_onto_plane(vtkRenderer* renderer, double x, double y, const P3& origin, const P3& normal) {
    if (!renderer) return std::nullopt;
    const P3 a = display_to_world(renderer, x, y, 0.0);
    const P3 b = display_to_world(renderer, x, y, 1.0);
    const P3 d = b - a;
    const double denom = d.dot(normal);
    // A ray almost parallel to the plane has no usable crossing. The ray is not normalised, so
    // this limit scales with its length.
    if (std::abs(denom) < 1e-15) return std::nullopt;
    // The fraction of the way from near to far. With a at z = 10, b at z = -10 and the plane z =
    // 0, the product with the normal is -20, the offset is -10, and t = 0.5.
    const double t = (origin - a).dot(normal) / denom;
    // Accepts crossings between the two clipping planes alone. Written as a negation so that a NaN
    // is refused too.
    if (!(t >= 0.0 && t <= 1.0)) return std::nullopt;
    return a + t * d;
}

// Gives the pixel position and drops the depth, so a point hidden behind the body projects just
// like a visible one.
std::pair<double, double> world_to_display(vtkRenderer* renderer, const P3& p) {
    renderer->SetWorldPoint(p.x(), p.y(), p.z(), 1.0);
    renderer->WorldToDisplay();
    double d[3];
    renderer->GetDisplayPoint(d);
    return {d[0], d[1]};
}

// Finds the skin point under a pixel from two sources, the depth buffer and a ray cast. The depth
// is preferred where it lies on the skin, the ray covers the rest, and the chosen point is finally
// projected onto the skin. An empty result means that the click should be ignored.
std::optional<P3> pick_on_skin(vtkRenderer* renderer, const spline::Skin& skin, int x, int y,
                                 const std::optional<P3>& depth_hit) {
    if (!renderer) return std::nullopt;
    const double tolerance = skin.surface_tolerance();
    std::optional<P3> hit;
    const P3 a = display_to_world(renderer, x, y, 0.0);
    const P3 b = display_to_world(renderer, x, y, 1.0);
    if (depth_hit) {
        const double away = skin.distance(*depth_hit);
        // A depth within the surface tolerance counts as the body itself; anything farther off was
        // left by some other object and goes to the ray branch.
        if (away <= tolerance) {
            hit = depth_hit;
            // A depth left by a see-through drawing of the body lies on a farther skin: the
            // skin the pixel shows in front wins.
            const auto front = skin.ray_hit(a, b);
            // The front skin replaces the depth only when it is nearer by more than the tolerance.
            // With a tolerance of 0.1, a front hit at 50.00 leaves a depth at 50.05 in place but
            // overrules one at 62.
            if (front && (*front - a).norm() < (*depth_hit - a).norm() - tolerance) {
                logger().info(fmt("Spline: depth on a hidden skin (%.2f mm behind), front skin taken",
                                  (*depth_hit - *front).norm()));
                hit = front;
            }
        }
    }
    if (!hit) {
        // Reached when there is no depth or when the depth is off the skin; the ray sees the body
        // alone, whatever is drawn in front.
        hit = skin.ray_hit(a, b);
        if (hit && depth_hit) {
            // Something stands in front of the body there: only a sphere of ours may.
            const double allowance = std::max(tolerance, [&] {
                vtkCamera* camera = renderer->GetActiveCamera();
                const int h = renderer->GetRenderWindow() ? std::max(1, renderer->GetRenderWindow()->GetSize()[1]) : 1;
                if (!camera) return 0.0;
                // World height covered by the window at the hit. In perspective it is twice the
                // distance times the tangent of half the view angle, where dividing by 360 both
                // halves the angle and converts degrees.
                const double world_h = camera->GetParallelProjection()
                                           ? 2.0 * camera->GetParallelScale()
                                           : 2.0 * std::max(1e-6, (P3(camera->GetPosition()) - *hit).norm()) *
                                                 std::tan(camera->GetViewAngle() * M_PI / 360.0);
                // Turns the pixel allowance into world units. At distance 500 with a 30 degree
                // angle, the window covers about 268; 8 pixels of 800 then make about 2.7.
                return world_h * SPHERE_ALLOWANCE_PX / h;
            }());
            // The object in front is too far from the skin to be one of the curve's spheres, so
            // the click was not meant for the body behind it.
            if ((*hit - *depth_hit).norm() > allowance) {
                logger().info(fmt("Spline: picked point %.2f mm from the skin (tolerance %.2f), ignored", skin.distance(*depth_hit),
                                  tolerance));
                return std::nullopt;
            }
        }
    }
    if (!hit) {
        logger().info("Spline: click (", x, ", ", y, ") outside the current body, ignored");
        return std::nullopt;
    }
    // Whichever source gave the hit, the returned point has gone through this projection, and a
    // failed projection rejects the click.
    const auto projected = spline::project_point_on_skin(skin, *hit);
    if (!projected) {
        logger().warning(fmt("Spline: click cannot be projected onto the skin (residual > %.2f mm), ignored", spline::PROJECT_MAX_ERROR_MM));
        return std::nullopt;
    }
    logger().info(fmt("Spline: click projected onto the skin (displacement %.4f mm)", (*projected - *hit).norm()));
    return projected;
}

// ---- life ----

SplineDrawSession::SplineDrawSession(view::Plotter* plt_, const spline::Bounds& bounds_, std::function<void()> on_changed_,
                                     vtkSmartPointer<vtkPolyData> model_polydata_, bool closed_, vtkActor* model_actor_)
    : plt(plt_),
      bounds(bounds_),
      on_changed(std::move(on_changed_)),
      model_polydata(std::move(model_polydata_)),
      model_actor(model_actor_),
      closed(closed_),
      curve(closed_) {
    if (plt) {
        renderer = plt->renderer();
        interactor = plt->interactor();
    }
}

SplineDrawSession::~SplineDrawSession() { dispose(); }

// Attaches the key and camera observers and returns false without a renderer or an interactor. The
// callbacks hold a plain pointer to the session, so they must be removed before it goes; dispose
// does that.
bool SplineDrawSession::install() {
    if (!renderer || !interactor) {
        logger().warning("Spline: no renderer or interactor, session not installed");
        return false;
    }
    auto keys = vtkSmartPointer<view::FunctionCommand>::New();
    keys->set_function([this](vtkObject*, unsigned long) {
        try {
            const char* sym = interactor->GetKeySym();
            const int* pos = interactor->GetEventPosition();
            on_key(sym ? sym : "", pos[0], pos[1]);
        } catch (const std::exception& e) {
            logger().warning("Spline: key not read: ", e.what());
        }
    });
    // A priority of 1 puts this observer ahead of those at VTK's default of 0.
    key_tag_ = interactor->AddObserver(vtkCommand::KeyPressEvent, keys, 1.0f);
    if (vtkCamera* camera = renderer->GetActiveCamera()) {
        auto moved = vtkSmartPointer<view::FunctionCommand>::New();
        // Called at each modification of the camera, so the work here has to stay light. It does
        // not render by itself.
        moved->set_function([this](vtkObject*, unsigned long) {
            try {
                rescale_spheres();
                update_surface_visibility();
            } catch (const std::exception& e) {
                logger().warning("Spline: camera: ", e.what());
            }
        });
        camera_tag_ = camera->AddObserver(vtkCommand::ModifiedEvent, moved);
    }
    installed_ = true;
    return true;
}

// Releases what the session put into the view and returns it to idle. The destructor calls it as
// well, so it must bear a second call; the installed flag keeps the observers from being removed
// twice.
void SplineDrawSession::dispose() {
    // The gizmo was built on a reference to this session, so it goes before the curve and the
    // plane it works with.
    gizmo_.reset();
    if (installed_) {
        try {
            if (interactor && key_tag_) interactor->RemoveObserver(key_tag_);
            if (renderer && renderer->GetActiveCamera() && camera_tag_) renderer->GetActiveCamera()->RemoveObserver(camera_tag_);
        } catch (const std::exception& e) {
            logger().warning("Spline: observers not removed: ", e.what());
        }
        key_tag_ = camera_tag_ = 0;
        installed_ = false;
    }
    remove_current_actors();
    clear_section_curves();
    clear_finished();
    curve.clear();
    undo_stack_.clear();
    drag_.reset();
    plane.reset();
    state = State::idle;
}

void SplineDrawSession::render() {
    try {
        if (plt) plt->render();
    } catch (const std::exception& e) {
        logger().warning("Spline: render failed: ", e.what());
    }
}

// Tells the listener that the curve has settled. With a debug folder set, a curve being edited is
// saved first, provided it has two points or more. A drag gets here on release and not at each
// move.
void SplineDrawSession::notify() {
    if (debug_dir && state == State::editing && curve.size() >= 2) spline::save_curve(*debug_dir, state_dict());
    if (!on_changed) return;
    try {
        on_changed();
    } catch (const std::exception& e) {
        logger().warning("Spline: on_changed: ", e.what());
    }
}

// Must run before the edit, since it stores the curve and plane as they are now. It also marks the
// curve as changed since the last cut.
void SplineDrawSession::push_undo() {
    cut_since_edit = false;
    undo_stack_.push_back({curve.copy(), plane});
    // The oldest step is dropped once the limit is passed, which bounds the memory used by the
    // copies.
    if (undo_stack_.size() > UNDO_DEPTH) undo_stack_.erase(undo_stack_.begin());
}

// The session and the curve each hold the flag and must agree. The listener is not notified here,
// so the caller has to update whatever depends on the mode.
void SplineDrawSession::set_closed(bool value) {
    closed = value;
    curve.closed = value;
    full_refresh();
    render();
}

nlohmann::ordered_json SplineDrawSession::state_dict() const { return spline::curve_state(curve, plane, surface_line_); }

// Replaces the current curve by a saved one. All checks and the parsing come before the first
// change, so a bad record returns false and leaves the current curve untouched. Finished curves
// stay in either case.
bool SplineDrawSession::load_state(const nlohmann::ordered_json& record) {
    const bool has_curve = record.is_object() && record.contains("curve") && record["curve"].is_object() &&
                           record["curve"].contains("points") && record["curve"]["points"].is_array() &&
                           !record["curve"]["points"].empty();
    const auto loaded_plane = record.is_object() && record.contains("plane") ? spline::CreationPlane::from_json(record["plane"])
                                                                            : std::nullopt;
    if (!has_curve || !loaded_plane) {
        logger().warning("Spline: incomplete curve file");
        return false;
    }
    spline::SplineCurve loaded;
    try {
        // Parsed into a local because it may throw halfway; the session's own curve must not be
        // left partly filled.
        loaded = spline::SplineCurve::from_dict(record["curve"]);
    } catch (const std::exception& e) {
        logger().warning("Spline: incomplete curve file: ", e.what());
        return false;
    }
    remove_current_actors();
    curve = std::move(loaded);
    // The mode follows the record, so loading can turn an open session into a closed one or the
    // reverse.
    closed = curve.closed;
    plane = loaded_plane;
    undo_stack_.clear();
    drag_.reset();
    // A curve of two points or more is taken as finished and can be edited at once; a single point
    // leaves the session idle.
    state = curve.size() >= 2 ? State::editing : State::idle;
    full_refresh();
    notify();
    render();
    return true;
}

void SplineDrawSession::clear() {
    // Clearing works in two steps: with a current curve, that curve goes and the finished ones
    // stay; with none, the finished ones go.
    if (curve.size() == 0 && !finished.empty()) {
        clear_finished();
        notify();
        render();
        return;
    }
    gizmo_.reset();
    remove_current_actors();
    // The fresh curve keeps the session's mode, so clearing does not change between open and
    // closed.
    curve = spline::SplineCurve(closed);
    undo_stack_.clear();
    drag_.reset();
    plane.reset();
    state = State::idle;
    notify();
    render();
}

// Takes back one step and returns whether there was one, so a caller can tell if the key was used.
// Drawing removes the last point, while editing restores a saved curve.
bool SplineDrawSession::undo() {
    if (state == State::drawing) {
        if (curve.size() == 0) return false;
        curve.remove_last();
        if (curve.size() == 0) {
            // With its last point gone the curve has no plane either; the next first click takes a
            // new one from the view of that moment.
            plane.reset();
            state = State::idle;
        }
    } else if (state == State::editing) {
        if (undo_stack_.empty()) {
            logger().info("Spline: nothing to undo");
            return false;
        }
        UndoEntry entry = std::move(undo_stack_.back());
        undo_stack_.pop_back();
        curve = std::move(entry.curve);
        // A plane is restored together with the curve, because moving the gizmo changes both.
        if (entry.plane) plane = entry.plane;
    } else {
        logger().info("Spline: nothing to undo");
        return false;
    }
    show_change();
    return true;
}

// Ends drawing and opens editing. An open curve needs two points, a closed one the engine's
// minimum; with fewer, nothing changes and drawing goes on.
bool SplineDrawSession::finish() {
    if (state != State::drawing) return false;
    const int needed = closed ? spline::CLOSE_MIN_POINTS : 2;
    if (curve.size() < needed) {
        logger().info("Spline: end of drawing refused, only ", curve.size(), " point(s) (", needed, " required)");
        return false;
    }
    state = State::editing;
    // The stack covers editing alone, so an undo after the end cannot lead back into the drawing
    // phase.
    undo_stack_.clear();
    full_refresh();
    notify();
    render();
    return true;
}

bool SplineDrawSession::delete_point(int index) {
    if (state != State::editing) return false;
    // The index is not checked here; a false result from remove_point cancels the edit and its
    // undo step.
    return edit_with_undo([&] { return curve.remove_point(index); });
}

bool SplineDrawSession::insert_point_at_screen(int x, int y) {
    if (state != State::editing) return false;
    // With the cursor on a point or handle, the double click aimed at that object and not at the
    // curve.
    if (const auto target = _pick(x, y)) {
        logger().info("Spline: insertion ignored, cursor on ", target->kind == PickTarget::Kind::point ? "point" : "handle", " ",
                      target->index);
        return false;
    }
    const auto span = _closest_span(x, y);
    if (!span) {
        logger().info("Spline: insertion ignored, cursor too far from the curve");
        return false;
    }
    std::optional<P3> position;
    // An open curve must stay in its plane. A closed one takes the skin under the cursor and, if
    // that is missed, the plane facing the camera through the point that carries the span's
    // number.
    if (!closed) {
        position = _screen_to_plane(x, y);
    } else {
        position = _pick_on_model(x, y);
        if (!position) position = _screen_to_view_plane(x, y, curve.points[std::size_t(*span)]);
    }
    if (!position) return false;
    if (_too_close(*position)) {
        refuse(Refusal::too_close);
        return false;
    }
    return edit_with_undo([&] { return curve.insert_point(*span, *position) >= 0; });
}

// Wraps an edit that may fail. The old curve is saved first because the edit changes it in place;
// if the edit reports failure, the step just saved is removed, so an undo does not spend itself on
// nothing.
bool SplineDrawSession::edit_with_undo(const std::function<bool()>& edit) {
    push_undo();
    if (!edit()) {
        undo_stack_.pop_back();
        return false;
    }
    show_change();
    return true;
}

// Geometry first, then the listener, then one render, so that the picture includes what the
// listener changed.
void SplineDrawSession::show_change() {
    full_refresh();
    notify();
    render();
}

SplineDrawSession::MenuContext SplineDrawSession::menu_context() const {
    MenuContext c;
    // The same minimum as in finish, so the menu does not offer an end that finish would refuse.
    c.can_end = state == State::drawing && curve.size() >= (closed ? spline::CLOSE_MIN_POINTS : 2);
    c.can_insert = state == State::editing && menu_position_.has_value();
    // Moving is offered for open curves alone, matching the conditions of set_gizmo_visible.
    c.can_move = state == State::editing && curve.size() >= 2 && !closed;
    // A handle under the cursor gives no index, so point actions are limited to real points.
    if (state == State::editing && menu_target_ && menu_target_->kind == PickTarget::Kind::point) c.point_index = menu_target_->index;
    c.position = menu_position_;
    return c;
}

// ---- mouse and keys ----

void SplineDrawSession::place_point(int x, int y) {
    // The plane is fixed from the camera at the first click and reused for the following points,
    // which keeps an open curve flat even if the view changes.
    if (!plane) {
        vtkCamera* camera = renderer ? renderer->GetActiveCamera() : nullptr;
        if (!camera) return;
        plane = spline::creation_plane_from_view(P3(camera->GetPosition()), P3(camera->GetFocalPoint()),
                                                 P3(camera->GetViewUp()), bounds);
        if (!plane) return;
    }
    const auto position = closed ? _pick_on_model(x, y) : _screen_to_plane(x, y);
    if (!position) {
        // Only a closed curve reports the miss to the user; for an open one, _screen_to_plane has
        // already logged it.
        if (closed) refuse(Refusal::off_body);
        return;
    }
    if (_too_close(*position)) {
        refuse(Refusal::too_close);
        return;
    }
    // Remembered because the state is overwritten just below, while the last step needs to know
    // whether this was the first point.
    const State before = state;
    curve.append_point(*position);
    cut_since_edit = false;
    state = State::drawing;
    full_refresh();
    notify();
    render();
    // The press of the first point was passed on to the view, which may have started a rotation;
    // it is ended here.
    if (before == State::idle) end_camera_rotation();
}

void SplineDrawSession::end_camera_rotation() {
    try {
        if (!interactor) return;
        auto* style = vtkInteractorStyle::SafeDownCast(interactor->GetInteractorStyle());
        // State 0 is VTK's "no action". In any other state a left release is sent to the
        // interactor, so the style finishes by its own path.
        if (style && style->GetState() != 0) interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent, nullptr);
    } catch (const std::exception& e) {
        logger().warning("Spline: rotation not finished: ", e.what());
    }
}

// Returns true when the session keeps the press, so that the view does not rotate with it. The
// position is stored in each state, because the release needs it to tell a click from a drag.
bool SplineDrawSession::on_qt_press(int x, int y) {
    press_pos_ = std::make_pair(x, y);
    switch (state) {
    case State::idle: return false;
    // While an open curve is drawn the press is kept, so the view cannot turn away from the plane;
    // a closed curve lets it through and the view stays free.
    case State::drawing: return !closed;
    case State::editing:
        if (const auto target = _pick(x, y)) {
            drag_ = target;
            // The undo step waits for the first real movement, so a press and release on a point
            // leaves no empty step behind.
            drag_pushed_ = false;
            return true;
        }
        return false;
    }
    return false;
}

// Where the dragged object goes for a cursor position. Open curves stay in their plane. On closed
// curves, points follow the skin and fall back to the plane facing the camera when the cursor
// leaves the body; handles use that plane from the start, since they need not touch the skin.
std::optional<P3> SplineDrawSession::drag_position(const PickTarget& target, int x, int y) {
    if (!closed) return _screen_to_plane(x, y);
    if (target.kind == PickTarget::Kind::point) {
        if (auto p = _pick_on_model(x, y)) return p;
        return _screen_to_view_plane(x, y, curve.points[std::size_t(target.index)]);
    }
    return _screen_to_view_plane(x, y, curve.points[std::size_t(target.index)]);
}

bool SplineDrawSession::on_qt_move(int x, int y) {
    if (!drag_) {
        if (state == State::editing) set_hover(_pick(x, y));
        return false;
    }
    // The curve may have become shorter during the drag. The move is still kept from the view, but
    // the curve is left alone.
    if (drag_->index < 0 || drag_->index >= curve.size()) return true;
    const auto position = drag_position(*drag_, x, y);
    if (!position) return true;
    // One undo step per drag, saved just before the first change, so a single undo brings the
    // object back to where the drag began.
    if (!drag_pushed_) {
        push_undo();
        drag_pushed_ = true;
    }
    if (drag_->kind == PickTarget::Kind::point)
        curve.move_point(drag_->index, *position);
    else
        curve.move_handle(drag_->index, drag_->side, *position);
    // A move does the light refresh alone; the surface, the intersection and the listener wait for
    // the release.
    light_refresh();
    render();
    return true;
}

// Ends a drag or turns a short press into a new point. The return value mirrors on_qt_press, so
// that the view gets a release for each press it was given.
bool SplineDrawSession::on_qt_release(int x, int y) {
    if (drag_) {
        drag_.reset();
        refresh_surface(true);
        refresh_intersection();
        notify();
        render();
        press_pos_.reset();
        return true;
    }
    // Takes the press and clears it in one step, so a later release without its own press cannot
    // count as a click.
    const auto press = std::exchange(press_pos_, std::nullopt);
    const bool click = press && std::abs(press->first - x) <= CLICK_TOLERANCE_PX && std::abs(press->second - y) <= CLICK_TOLERANCE_PX;
    switch (state) {
    case State::idle:
        if (click) place_point(x, y);
        // Returns false even when the click has just started an open drawing, because the view saw
        // the press and needs the matching release.
        return false;
    case State::drawing:
        if (click) place_point(x, y);
        return !closed;
    case State::editing: return false;
    }
    return false;
}

bool SplineDrawSession::on_qt_double_click(int x, int y) {
    if (state != State::editing) return false;
    return insert_point_at_screen(x, y);
}

bool SplineDrawSession::on_qt_right_press(int x, int y) {
    if (!menu_handler_) return false;
    // Target and position are stored before the handler runs, since menu_context reads them to
    // decide what to offer.
    menu_target_ = _pick(x, y);
    menu_position_ = std::make_pair(x, y);
    menu_handler_(x, y);
    return true;
}

void SplineDrawSession::on_key(const std::string& key, int x, int y) {
    if ((key == "Return" || key == "KP_Enter") && state == State::drawing) {
        // A registered end handler takes the place of finish, which is then not called from here.
        if (end_handler_)
            end_handler_();
        else
            finish();
    } else if (key == "Delete" && state == State::editing) {
        // Delete acts on the point under the cursor, as there is no selection to act on; a handle
        // there is ignored.
        const auto target = _pick(x, y);
        if (target && target->kind == PickTarget::Kind::point)
            delete_point(target->index);
        else
            logger().info("Spline: Delete with no point under the cursor");
    }
}

// ---- pointing ----

std::pair<double, double> SplineDrawSession::_to_screen(const P3& p) const {
    return renderer ? world_to_display(renderer, p) : std::make_pair(0.0, 0.0);
}

std::optional<P3> SplineDrawSession::_screen_to_plane(int x, int y) const {
    if (!plane) return std::nullopt;
    const auto p = ray_onto_plane(renderer, x, y, plane->origin, plane->normal);
    if (!p) logger().info("Spline: click (", x, ", ", y, ") does not meet the plane");
    return p;
}

// Meets the cursor ray with the plane through the anchor that faces the camera, so an object moves
// across the screen while keeping the anchor's depth.
std::optional<P3> SplineDrawSession::_screen_to_view_plane(int x, int y, const P3& anchor) const {
    try {
        vtkCamera* camera = renderer ? renderer->GetActiveCamera() : nullptr;
        if (!camera) return std::nullopt;
        const P3 view = P3(camera->GetFocalPoint()) - P3(camera->GetPosition());
        // With the camera on its own focal point there is no direction to normalise.
        if (!(view.norm() > 0.0)) return std::nullopt;
        return ray_onto_plane(renderer, x, y, anchor, view.normalized());
    } catch (const std::exception& e) {
        logger().warning("Spline: view plane: ", e.what());
        return std::nullopt;
    }
}

// Builds the skin at the first request and keeps it. A given source has priority over the model
// mesh. Null means that there is no usable skin, which also covers an empty one.
const spline::Skin* SplineDrawSession::_skin_locator() {
    if (!skin_built_) {
        try {
            if (skin_source_)
                skin_ = skin_source_();
            else if (model_polydata && model_polydata->GetNumberOfCells() > 0)
                skin_ = std::make_shared<const spline::Skin>(model_polydata);
        } catch (const std::exception& e) {
            logger().warning("Spline: skin not built: ", e.what());
        }
        // Set after a failure too, so a skin that cannot be built is not tried again at each
        // click.
        skin_built_ = true;
    }
    return skin_ && !skin_->empty() ? skin_.get() : nullptr;
}

std::optional<P3> SplineDrawSession::_pick_on_model(int x, int y) {
    try {
        // The depth buffer as the click found it: waiting for the skin below lets the window
        // paint again.
        std::optional<P3> depth_hit;
        if (const auto world = view::zbuffer_pick(renderer, x, y)) depth_hit = P3((*world)[0], (*world)[1], (*world)[2]);
        const spline::Skin* skin = _skin_locator();
        if (!skin) {
            // Without a body surface the picked position is used as it is.
            if (!depth_hit) logger().info("Spline: click (", x, ", ", y, ") outside the current body, ignored");
            return depth_hit;
        }
        return pick_on_skin(renderer, *skin, x, y, depth_hit);
    } catch (const std::exception& e) {
        logger().warning("Spline: pick failed: ", e.what());
        return std::nullopt;
    }
}

// Returns the handle or point nearest to the cursor in pixels. Handles are searched first and win
// whenever one is in reach, even if a point is closer; otherwise a handle lying over its point
// could not be grabbed.
std::optional<PickTarget> SplineDrawSession::_pick(int x, int y) const {
    if (!renderer) return std::nullopt;
    const auto nearest = [&](const std::vector<std::pair<PickTarget, P3>>& list) -> std::optional<PickTarget> {
        std::optional<PickTarget> best;
        double best_d = PICK_TOLERANCE_PX;
        for (const auto& [target, p] : list) {
            const auto [sx, sy] = _to_screen(p);
            const double d = std::hypot(sx - x, sy - y);
            // The best distance starts at the tolerance, so the one comparison does both jobs: it
            // rejects what is too far and finds the nearest.
            if (d < best_d) best = target, best_d = d;
        }
        return best;
    };
    std::vector<std::pair<PickTarget, P3>> handles;
    for (const auto& [index, side] : curve.handles())
        handles.push_back({{PickTarget::Kind::handle, index, side}, curve.handle_position(index, side)});
    if (auto hit = nearest(handles)) return hit;
    std::vector<std::pair<PickTarget, P3>> points;
    for (int i = 0; i < curve.size(); ++i) points.push_back({{PickTarget::Kind::point, i, 0}, curve.points[std::size_t(i)]});
    return nearest(points);
}

// Measures to the sampled positions and not to the lines between them. With the cursor at (100,
// 100), a sample at (103, 104) is 5 pixels away. The span of the nearest sample within the
// tolerance is returned.
std::optional<int> SplineDrawSession::_closest_span(int x, int y) const {
    const auto samples = curve.sample_with_spans(spline::SAMPLES_PER_SPAN);
    if (!samples || !renderer) return std::nullopt;
    std::optional<int> best;
    double best_d = INSERT_TOLERANCE_PX;
    for (std::size_t i = 0; i < samples->points.size(); ++i) {
        const auto [sx, sy] = _to_screen(samples->points[i]);
        const double d = std::hypot(sx - x, sy - y);
        if (d < best_d) best = samples->spans[i], best_d = d;
    }
    return best;
}

// Compares in world millimetres with all points of the curve, not just its neighbours, so the
// result does not depend on the zoom. A second click on the same spot is thus refused.
bool SplineDrawSession::_too_close(const P3& p) const {
    if (curve.size() == 0) return false;
    int nearest = 0;
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < curve.size(); ++i) {
        const double d = (curve.points[std::size_t(i)] - p).norm();
        if (d < best) best = d, nearest = i;
    }
    if (best < MIN_POINT_DISTANCE_MM) {
        char text[160];
        std::snprintf(text, sizeof text, "Spline: point ignored, %.3f mm from point %d (minimum %.2f mm)", best, nearest,
                      MIN_POINT_DISTANCE_MM);
        logger().info(text);
        return true;
    }
    return false;
}

// ---- cut inputs ----

vtkSmartPointer<vtkPolyData> SplineDrawSession::build_surface() {
    // Extends the open curve and sweeps it into a mesh. It also stores the sheet, which cut_inputs
    // reads afterwards, and the line, which state_dict saves with the curve.
    if (!plane) return nullptr;
    sheet_ = spline::extend_open_curve(curve, *plane, bounds);
    if (!sheet_) return nullptr;
    surface_line_ = sheet_->line;
    return spline::build_surface_mesh(sheet_->slid, sheet_->normal, sheet_->depth);
}

// Collects what a cut needs: the cached patch for a closed curve, or a newly built sheet for an
// open one. An empty result means that the surface could not be made.
std::optional<SplineDrawSession::CutInputs> SplineDrawSession::cut_inputs() {
    CutInputs inputs;
    if (closed) {
        if (!patch_) rebuild_patch();
        if (!patch_) return std::nullopt;
        inputs.patch = patch_;
        return inputs;
    }
    inputs.sheet = build_surface();
    if (!inputs.sheet || !sheet_) return std::nullopt;
    inputs.line = sheet_->line;
    // The factory captures copies, so it can build the sheet with another number of rows even
    // after the session has changed. A count below 1 is raised to 1.
    inputs.sheet_factory = [slid = sheet_->slid, normal = sheet_->normal, depth = sheet_->depth](int rows) {
        return spline::build_surface_mesh(slid, normal, depth, std::max(1, rows));
    };
    return inputs;
}

std::optional<Eigen::MatrixX3d> SplineDrawSession::loop_points() {
    if (!closed) return std::nullopt;
    // The skin may be null here, in which case the loop is computed without a body surface.
    return spline::closed_loop_points(curve, _skin_locator());
}

void SplineDrawSession::rebuild_patch() {
    // Patch and error are cleared together. A curve that gives no loop yet leaves both empty,
    // which sets "nothing to build" apart from a build that failed.
    patch_ = nullptr;
    patch_error_.reset();
    const auto loop = loop_points();
    if (!loop) return;
    try {
        patch_ = spline::build_patch_surface(*loop, spline::model_size(bounds));
    } catch (const spline::PatchError& e) {
        // The text of a PatchError is kept as it is; any other exception gets a general message
        // here and puts its details in the log.
        patch_error_ = e.what();
        logger().warning("Spline: cutting surface not built: ", e.what());
    } catch (const std::exception& e) {
        patch_error_ = "unexpected error while building the cutting surface";
        logger().error("Spline: cutting surface: ", e.what());
    }
}

// Lists the finished patches in the order they were added, with the current one last. If the
// current curve has no patch the result is empty, even when finished ones exist.
std::optional<std::vector<spline::PatchPtr>> SplineDrawSession::all_patches() {
    if (!closed) return std::nullopt;
    if (!patch_) rebuild_patch();
    if (!patch_) return std::nullopt;
    std::vector<spline::PatchPtr> out;
    for (const auto& [kept, membrane] : finished) out.push_back(membrane);
    out.push_back(patch_);
    return out;
}

bool SplineDrawSession::add_current_to_finished() {
    if (!closed || state != State::editing) return false;
    if (!patch_) rebuild_patch();
    if (!patch_) return false;
    // Curve and patch are stored as a pair before the reset below, so the finished curve keeps the
    // surface it was accepted with.
    finished.emplace_back(curve.copy(), patch_);
    gizmo_.reset();
    remove_current_actors();
    curve = spline::SplineCurve(true);
    undo_stack_.clear();
    drag_.reset();
    // The next curve takes its own plane from the view at its first click.
    plane.reset();
    state = State::idle;
    cut_since_edit = false;
    draw_finished();
    notify();
    render();
    return true;
}

// ---- curve gizmo ----

bool SplineDrawSession::set_gizmo_visible(bool visible) {
    if (visible == gizmo_visible()) return true;
    if (!visible) {
        gizmo_.reset();
        render();
        return true;
    }
    // The gizmo is for open curves: apply_rigid rebuilds the curve as an open one and moves its
    // plane along.
    if (!plane || curve.size() < 2 || closed) {
        logger().info("Spline: no curve (or closed mode), gizmo not shown");
        return false;
    }
    try {
        gizmo_ = std::make_unique<SplineGizmo>(*this);
    } catch (const std::exception& e) {
        logger().warning("Spline: gizmo not installed: ", e.what());
        gizmo_.reset();
        return false;
    }
    render();
    return true;
}

bool SplineDrawSession::gizmo_picks(int x, int y) const { return gizmo_ && gizmo_->picks(x, y); }

bool SplineDrawSession::gizmo_dragging() const { return gizmo_ && gizmo_->dragging(); }

// Saves one undo step for the whole gizmo move, however many times apply_rigid is called in
// between.
void SplineDrawSession::begin_gizmo_move() { push_undo(); }

// Does what apply_rigid leaves out during the move: the intersection and the notification.
void SplineDrawSession::end_gizmo_move() {
    refresh_intersection();
    notify();
    render();
}

// Places the curve by applying the matrix to the base curve and plane and not to the present ones,
// so repeated calls do not pile up rounding errors. The matrix must be rigid, since a scale would
// stretch the plane's axes.
void SplineDrawSession::apply_rigid(const Eigen::Matrix4d& m, const spline::CreationPlane& base_plane,
                                    const spline::SplineCurve& base_curve) {
    const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
    const P3 t = m.topRightCorner<3, 1>();
    spline::CreationPlane moved;
    moved.origin = R * base_plane.origin + t;
    // Directions are turned but not shifted. For a pure move of 5 along z, the origin rises by 5
    // while the normal, the axes and the tangents stay the same.
    moved.normal = R * base_plane.normal;
    moved.u = R * base_plane.u;
    moved.v = R * base_plane.v;
    plane = moved;
    spline::SplineCurve next(false);
    next.points.reserve(base_curve.points.size());
    for (const P3& p : base_curve.points) next.points.push_back(R * p + t);
    for (const P3& d : base_curve.tangents) next.tangents.push_back(R * d);
    curve = std::move(next);
    light_refresh();
    render();
}

// Finds the middle by length along the curve, not by point count, so unevenly spaced points do not
// pull it to one side.
std::optional<P3> SplineDrawSession::curve_midpoint() const {
    const auto samples = curve.sample(spline::SAMPLES_PER_SPAN);
    if (!samples || samples->size() < 2) return std::nullopt;
    std::vector<double> cumulative(samples->size(), 0.0);
    for (std::size_t i = 1; i < samples->size(); ++i)
        cumulative[i] = cumulative[i - 1] + ((*samples)[i] - (*samples)[i - 1]).norm();
    const double total = cumulative.back();
    // All samples coincide, so any of them is the middle.
    if (!(total > 0.0)) return samples->front();
    const double half = total / 2.0;
    // Finds the first sample at or past half the length. With lengths 0, 1 and 4 the half is 2, so
    // k = 2, r = (2 - 1) / 3, and the result lies a third of the way along the last piece.
    auto it = std::lower_bound(cumulative.begin(), cumulative.end(), half);
    // Keeps k at 1 or more, because the interpolation reads sample k - 1.
    std::size_t k = std::size_t(std::clamp<std::ptrdiff_t>(it - cumulative.begin(), 1, std::ptrdiff_t(samples->size()) - 1));
    const double len = cumulative[k] - cumulative[k - 1];
    const double r = len > 0.0 ? (half - cumulative[k - 1]) / len : 0.0;
    return (*samples)[k - 1] + r * ((*samples)[k] - (*samples)[k - 1]);
}

}  // namespace morcela::cut_by_plane
