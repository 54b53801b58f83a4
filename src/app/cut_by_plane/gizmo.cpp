/*
 * Runs a drag manipulator in an overlay renderer that shares the base view's camera. A press picks
 * a handle and freezes the starting matrix and drag plane, each move rebuilds the shared transform
 * from that frozen start, and a release clears the drag state and gives the interactor style back.
 * Camera changes and window resizes both feed base_scale, which sizes the actors and spaces the
 * labels. The camera's clipping range is widened only for a pick or an overlay frame and then put
 * back. Teardown detaches the interactor and camera observers first, because their callbacks hold
 * a plain pointer to the gizmo.
 */
#include "cut_by_plane/gizmo.hpp"

#include "core/log.hpp"
#include "cut_by_plane/config.hpp"
#include "cut_by_plane/geometry.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/viewport_colors.hpp"
#include "widgets/theme_loader.hpp"

#include <vtkActor.h>
#include <vtkBillboardTextActor3D.h>
#include <vtkCamera.h>
#include <vtkCellPicker.h>
#include <vtkInteractorObserver.h>
#include <vtkMath.h>
#include <vtkMatrix4x4.h>
#include <vtkProp3D.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTextProperty.h>
#include <vtkTransform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.gizmo"); }

constexpr double TRANSLATE_STEP_MM = 5.0;
constexpr double ROTATE_STEP_DEG = 5.0;
constexpr double FINE_STEP = 1.0;  // with Ctrl, in mm or degrees
constexpr double TRANSLATION_LABEL_HEIGHT = 1.6;  // above the centre, in units of base_scale
constexpr double ROTATION_LABEL_HEIGHT = 2.3;
constexpr int LABEL_FONT_SIZE = 16;

// Runs one step of a teardown; a failure is logged and the next step still runs.
void guarded(const char* what, const std::function<void()>& step) {
    // The destructor runs its steps through here, and an exception leaving a destructor would end
    // the program. Only std::exception and its subclasses are caught.
    try {
        step();
    } catch (const std::exception& e) {
        logger().debug(what, " failed: ", e.what());
    }
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Nearest multiple of step; an exact half goes to the even multiple.
double snap(double value, double step) { return std::nearbyint(value / step) * step; }

// Columns 0, 1 and 2 of the matrix are the directions of the local X, Y and Z axes in world space;
// column 3 is the position.
Vec3 column(vtkMatrix4x4* m, int c) { return {m->GetElement(0, c), m->GetElement(1, c), m->GetElement(2, c)}; }

// Reads the axis from the second letter: "TX" gives 0, "RZ" gives 2. "NONE" has four letters and
// gives -1, which must not reach column().
int axis_of(const std::string& handle) { return handle.size() == 2 ? handle[1] - 'X' : -1; }

std::string format_label(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

vtkSmartPointer<vtkBillboardTextActor3D> make_label() {
    auto label = vtkSmartPointer<vtkBillboardTextActor3D>::New();
    label->SetInput("");
    label->GetTextProperty()->SetFontSize(LABEL_FONT_SIZE);
    label->GetTextProperty()->SetJustificationToCentered();
    label->GetTextProperty()->SetColor(_theme_text_rgb().data());
    label->PickableOff();
    return label;
}

void set_label(vtkBillboardTextActor3D* label, const std::string& text) {
    if (!label) return;
    // The colour is looked up again with each text, so after a theme switch a label takes the new
    // colour the next time it is set or emptied.
    label->GetTextProperty()->SetColor(_theme_text_rgb().data());
    label->SetInput(text.c_str());
}

}  // namespace

// An empty name is replaced by "black" before the lookup. A name without a colour and an exception
// both fall through to the zeros at the end, so callers always get a usable colour.
std::array<double, 3> _theme_text_rgb() {
    try {
        std::string name = view::get_viewport_colors().text_color;
        if (name.empty()) name = "black";
        if (auto rgb = view::colour_from_name(name)) return *rgb;
    } catch (const std::exception& e) {
        logger().debug("theme text colour: ", e.what());
    }
    return {0.0, 0.0, 0.0};
}

CutByPlaneGizmo::CutByPlaneGizmo(vtkRenderer* renderer_in, vtkRenderWindowInteractor* interactor_in,
                                 vtkProp3D* target_actor, int screen_size_px_in, double hover_scale_in)
    : base_renderer(renderer_in),
      interactor(interactor_in),
      target(target_actor),
      screen_size_px(screen_size_px_in),
      hover_scale(hover_scale_in) {
    render_window = renderer_in ? renderer_in->GetRenderWindow() : nullptr;
    // The overlay sits on layer 1, which needs a window with at least two layers; a window that
    // already has more keeps its count.
    if (render_window && render_window->GetNumberOfLayers() < 2) render_window->SetNumberOfLayers(2);

    renderer = vtkSmartPointer<vtkRenderer>::New();
    renderer->SetLayer(1);
    // A non-interactive renderer is passed over when the interactor looks for the one under the
    // pointer, so camera styles keep acting on the base view.
    renderer->InteractiveOff();
    if (renderer_in) {
        renderer->SetActiveCamera(renderer_in->GetActiveCamera());
        renderer->SetViewport(renderer_in->GetViewport());
    }
    if (render_window) render_window->AddRenderer(renderer);

    GizmoActors built = create_gizmo_actors();
    arrows = built.arrows;
    rings = built.rings;
    center_actor = built.center;
    for (const char* key : {"X", "Y", "Z"}) all_actors.push_back(arrows[key]);
    for (const char* key : {"RX", "RY", "RZ"}) all_actors.push_back(rings[key]);
    all_actors.push_back(center_actor);
    for (const auto& actor : all_actors) renderer->AddActor(actor);

    transform = vtkSmartPointer<vtkTransform>::New();
    // The target and the gizmo actors hold the same transform object, so one SetMatrix on it moves
    // them together. The size is set on the gizmo actors alone, so the target is not scaled.
    if (target) target->SetUserTransform(transform);
    for (const auto& actor : all_actors) actor->SetUserTransform(transform);

    clear_drag_state();
    current_handle = HandleType::NONE;
    dragging = false;
    _translate_last_snapped = 0.0;
    _rotate_last_snapped = 0.0;
    _register_handles();

    picker = vtkSmartPointer<vtkCellPicker>::New();
    picker->SetTolerance(0.005);
    // Only the listed actors are tested. The centre sphere is among them although it has no
    // handle, so a click on it hides a handle behind it and counts as a miss.
    picker->PickFromListOn();
    for (const auto& actor : all_actors) picker->AddPickList(actor);

    if (interactor) _original_style = interactor->GetInteractorStyle();

    cam = renderer_in ? renderer_in->GetActiveCamera() : nullptr;
    if (cam) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject* caller, unsigned long event) { _on_camera_modified(caller, event); });
        _camera_observer_id = cam->AddObserver(vtkCommand::ModifiedEvent, command);
    }
    for (unsigned long event : {vtkCommand::StartEvent, vtkCommand::EndEvent}) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long e) {
            // The start event fits size and clipping to the frame about to be drawn; the end event
            // must follow to hand the scene its own clipping range back.
            if (e == vtkCommand::StartEvent) on_overlay_start();
            else restore_clipping();
        });
        overlay_observer_ids_.push_back(renderer->AddObserver(event, command));
    }

    translation_text = make_label();
    rotation_text = make_label();
    renderer->AddActor(translation_text);
    renderer->AddActor(rotation_text);

    _add_observers();
    // The pose comes before the scale, since under perspective the scale depends on the distance
    // from the camera to the centre.
    set_world_position({0.0, 0.0, 0.0});
    _update_scale_from_camera();
    _update_text_actors();
}

CutByPlaneGizmo::~CutByPlaneGizmo() {
    guarded("style restore", [&] {
        // dispose() leaves dragging and _original_style alone, so the style is still given back
        // here when dispose() was called earlier in the middle of a drag.
        if (dragging && interactor && _original_style) interactor->SetInteractorStyle(_original_style);
    });
    dispose();
}

// The keys are plain pointers kept alive by all_actors. The centre sphere is left out on purpose
// of the map, which makes _pick_handle report NONE for it.
void CutByPlaneGizmo::_register_handles() {
    actor_to_handle.clear();
    actor_to_handle[arrows["X"]] = HandleType::TX;
    actor_to_handle[arrows["Y"]] = HandleType::TY;
    actor_to_handle[arrows["Z"]] = HandleType::TZ;
    actor_to_handle[rings["RX"]] = HandleType::RX;
    actor_to_handle[rings["RY"]] = HandleType::RY;
    actor_to_handle[rings["RZ"]] = HandleType::RZ;
}

void CutByPlaneGizmo::set_world_position(const Vec3& pos) {
    transform->Identity();
    transform->Translate(pos.data());
}

void CutByPlaneGizmo::_add_observers() {
    _observer_ids.clear();
    if (!interactor) return;
    using Handler = void (CutByPlaneGizmo::*)(vtkObject*, unsigned long);
    const std::pair<unsigned long, Handler> handlers[] = {
        {vtkCommand::LeftButtonPressEvent, &CutByPlaneGizmo::_on_left_press},
        {vtkCommand::LeftButtonReleaseEvent, &CutByPlaneGizmo::_on_left_release},
        {vtkCommand::MouseMoveEvent, &CutByPlaneGizmo::_on_mouse_move},
    };
    for (const auto& [event, handler] : handlers) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // The member pointer is copied into the callback because the table is local to this
        // method. Exceptions stop here, so they do not travel through VTK's event dispatch.
        command->set_function([this, h = handler](vtkObject* caller, unsigned long e) {
            try {
                (this->*h)(caller, e);
            } catch (const std::exception& ex) {
                logger().warning("gizmo event failed: ", ex.what());
            }
        });
        _observer_ids.push_back(interactor->AddObserver(event, command, 10.0f));
    }
}

Vec3 CutByPlaneGizmo::center() const {
    Vec3 c{};
    const double origin[3] = {0.0, 0.0, 0.0};
    transform->TransformPoint(origin, c.data());
    return c;
}

// Finds the world height seen at the gizmo's centre and takes the share that screen_size_px has of
// the window. With a parallel scale of 100 the view is 200 units high; 38 px in a 760 px window is
// 0.05 of that, so base_scale is 10 times GIZMO_GLOBAL_SCALE_FACTOR.
void CutByPlaneGizmo::_update_scale_from_camera() {
    if (!cam || !render_window) return;
    // A window without height counts as one pixel, which keeps the division below defined.
    const int height = std::max(1, render_window->GetSize()[1]);
    double world_height;
    if (cam->GetParallelProjection()) {
        world_height = 2.0 * cam->GetParallelScale();
    } else {
        const Vec3 c = center();
        // The lower bound keeps the scale above zero when the camera sits exactly on the gizmo's
        // centre.
        const double d = std::max(1e-6, std::sqrt(vtkMath::Distance2BetweenPoints(cam->GetPosition(), c.data())));
        world_height = 2.0 * d * std::tan(vtkMath::RadiansFromDegrees(cam->GetViewAngle()) / 2.0);
    }
    base_scale = world_height * (double(screen_size_px) / height) * GIZMO_GLOBAL_SCALE_FACTOR;
    // Remembered so that on_overlay_start can tell a resized window from an unchanged one.
    scaled_for_height_ = height;
    _apply_scales();
    _update_text_actors();
}

void CutByPlaneGizmo::_apply_scales(const std::string& hover_handle) {
    for (const auto& actor : all_actors) {
        const auto it = actor_to_handle.find(actor.Get());
        const bool hovered = hover_handle != HandleType::NONE && it != actor_to_handle.end() && it->second == hover_handle;
        const double s = hovered ? base_scale * hover_scale : base_scale;
        // An actor's own scale is applied before its user transform, so the handles grow about the
        // gizmo's centre and the position is not scaled.
        actor->SetScale(s, s, s);
    }
}

void CutByPlaneGizmo::_on_camera_modified(vtkObject*, unsigned long) {
    if (adjusting_clipping_) return;  // our own widening of the clipping range
    _update_scale_from_camera();
}

// The offset follows the camera's view-up instead of a world axis, so the labels stay above the
// centre on screen however the view is rolled. With base_scale 10 they sit 16 and 23 units from
// it. Needed after every change of the centre, the camera or base_scale.
void CutByPlaneGizmo::_update_text_actors() {
    if (!cam || !translation_text || !rotation_text) return;
    Vec3 up{};
    cam->GetViewUp(up.data());
    up = _normalize(up);
    const Vec3 c = center();
    auto at = [&](double height) {
        return Vec3{c[0] + up[0] * base_scale * height, c[1] + up[1] * base_scale * height,
                    c[2] + up[2] * base_scale * height};
    };
    translation_text->SetPosition(at(TRANSLATION_LABEL_HEIGHT).data());
    rotation_text->SetPosition(at(ROTATION_LABEL_HEIGHT).data());
}

void CutByPlaneGizmo::_set_translation_label(std::optional<double> value_mm) {
    // Three significant digits: 12.34 shows as "12.3 mm". An absent value becomes an empty text,
    // which leaves the actor in the renderer.
    set_label(translation_text, value_mm ? format_label("%.3g mm", *value_mm) : std::string());
}

void CutByPlaneGizmo::_set_rotation_label(std::optional<double> value_deg) {
    set_label(rotation_text, value_deg ? format_label("%.1f\xC2\xB0", *value_deg) : std::string());
}

std::pair<std::string, vtkActor*> CutByPlaneGizmo::_pick_handle(int x, int y) {
    if (!renderer || !picker || !render_window) return {HandleType::NONE, nullptr};
    // The picker's ray runs between the camera's clipping planes, so a handle outside the scene's
    // range could be drawn yet not be hit. The range is put back before the result is looked at,
    // so each return below leaves the camera as it was.
    widen_clipping();
    const int hit = picker->Pick(x, y, 0.0, renderer);
    restore_clipping();
    if (!hit) return {HandleType::NONE, nullptr};
    vtkActor* actor = picker->GetActor();
    const auto it = actor_to_handle.find(actor);
    if (it == actor_to_handle.end()) return {HandleType::NONE, nullptr};
    return {it->second, actor};
}

std::optional<Vec3> CutByPlaneGizmo::_get_plane_intersection(double x, double y, const Vec3& plane_origin,
                                                             const Vec3& plane_normal) {
    if (!renderer || !render_window) return std::nullopt;
    return ray_plane_hit(renderer, x, y, plane_origin, plane_normal);
}

Vec3 CutByPlaneGizmo::_normalize(const Vec3& v) {
    // A zero vector is divided by 1 and comes back as zero instead of turning into NaN.
    double n = std::sqrt(dot(v, v));
    if (n == 0.0) n = 1.0;
    return {v[0] / n, v[1] / n, v[2] / n};
}

void CutByPlaneGizmo::_on_left_press(vtkObject*, unsigned long) {
    if (!interactor) return;
    const int* pos = interactor->GetEventPosition();
    // Picks afresh instead of trusting the hover state, since the pick also supplies the surface
    // point read below as drag_start_world. On a miss nothing but current_handle changes, and the
    // style in place goes on handling the press.
    const auto [handle, actor] = _pick_handle(pos[0], pos[1]);
    current_handle = handle;
    if (handle == HandleType::NONE) return;

    // The style in place now is the one to give back at the release.
    if (vtkInteractorObserver* style = interactor->GetInteractorStyle()) _original_style = style;
    dragging = true;
    drag_initial_matrix = vtkSmartPointer<vtkMatrix4x4>::New();
    // A deep copy, because the transform changes during the drag while every step has to start
    // from the pose at the press.
    drag_initial_matrix->DeepCopy(transform->GetMatrix());
    picker->GetPickPosition(drag_start_world.data());
    const int axis = axis_of(handle);
    const Vec3 local_axis = _normalize(column(drag_initial_matrix, axis));
    if (handle[0] == 'T') {
        drag_axis = local_axis;
        Vec3 eye{};
        if (cam) cam->GetPosition(eye.data());
        // The arrow drag runs on a plane through the grabbed point that faces the camera, so
        // pointer rays meet it well away from parallel; drag_translate then keeps only the part of
        // the motion along the arrow.
        drag_plane_normal = _normalize(sub(eye, drag_start_world));
        drag_start_vector_on_plane.reset();
    } else {
        drag_axis.reset();
        drag_plane_normal = local_axis;
        const Vec3 c = center();
        // The ring drag runs on the plane through the centre, square to the ring's axis. The
        // vector from the centre to the pointer marks angle zero; if the ray misses the plane,
        // world X stands in for it.
        const auto hit = _get_plane_intersection(pos[0], pos[1], c, local_axis);
        drag_start_vector_on_plane = hit ? sub(*hit, c) : Vec3{1.0, 0.0, 0.0};
    }

    // The labels are emptied here and not at the release, so the last value stays readable until
    // the next drag begins.
    _set_translation_label(std::nullopt);
    _set_rotation_label(std::nullopt);
    _update_text_actors();
    _apply_scales(handle);
    interactor->SetInteractorStyle(nullptr);  // the camera stays still during the drag
    request_render();
}

void CutByPlaneGizmo::_on_left_release(vtkObject*, unsigned long) {
    // Releases that belong to no handle drag end here and leave the interactor style untouched.
    if (!dragging) return;
    dragging = false;
    current_handle = HandleType::NONE;
    clear_drag_state();
    _update_text_actors();
    _apply_scales();
    if (_original_style && interactor) interactor->SetInteractorStyle(_original_style);
    request_render();
}

void CutByPlaneGizmo::_on_mouse_move(vtkObject*, unsigned long) {
    if (!interactor) return;
    const int* pos = interactor->GetEventPosition();
    if (!dragging) {
        const auto [handle, actor] = _pick_handle(pos[0], pos[1]);
        // Renders only when the pointer enters or leaves a handle, not at each hover move.
        if (handle != current_handle) {
            current_handle = handle;
            _apply_scales(handle);
            request_render();
        }
        return;
    }
    // The keys are read at every move, so pressing or letting go of Ctrl or Shift changes the
    // snapping in the middle of a drag. Shift wins when both are held.
    const bool ctrl = interactor->GetControlKey() != 0, shift = interactor->GetShiftKey() != 0;
    if (current_handle == HandleType::TX || current_handle == HandleType::TY || current_handle == HandleType::TZ)
        drag_translate(pos[0], pos[1], ctrl, shift);
    else if (current_handle == HandleType::RX || current_handle == HandleType::RY || current_handle == HandleType::RZ)
        drag_rotate(pos[0], pos[1], ctrl, shift);
}

void CutByPlaneGizmo::drag_translate(int x, int y, bool ctrl, bool shift) {
    if (!drag_axis || !drag_plane_normal || !drag_initial_matrix) return;
    const auto hit = _get_plane_intersection(x, y, drag_start_world, *drag_plane_normal);
    if (!hit) return;
    // The projection onto the arrow gives the signed distance since the press, not since the last
    // move. A distance of 12.4 becomes 10 mm (12.4 / 5 = 2.48, rounded to 2), 12 with Ctrl, and
    // stays 12.4 with Shift.
    const double distance = dot(sub(*hit, drag_start_world), *drag_axis);
    const double snapped = shift ? distance : snap(distance, ctrl ? FINE_STEP : TRANSLATE_STEP_MM);

    auto moved = vtkSmartPointer<vtkMatrix4x4>::New();
    moved->DeepCopy(drag_initial_matrix);
    // The offset is added to the starting position in world axes, so repeated moves build up no
    // rounding error and the rotation is unchanged.
    for (int r = 0; r < 3; ++r) moved->SetElement(r, 3, moved->GetElement(r, 3) + snapped * (*drag_axis)[r]);
    transform->SetMatrix(moved);

    _translate_last_snapped = snapped;
    _set_translation_label(snapped);
    _update_text_actors();
    request_render();
}

void CutByPlaneGizmo::drag_rotate(int x, int y, bool ctrl, bool shift) {
    if (!drag_plane_normal || !drag_start_vector_on_plane || !drag_initial_matrix) return;
    // Turning about the centre does not move it, so the current centre is still the one the start
    // vector was measured from.
    const Vec3 c = center();
    const auto hit = _get_plane_intersection(x, y, c, *drag_plane_normal);
    if (!hit) return;
    const Vec3 start = _normalize(*drag_start_vector_on_plane);
    const Vec3 current = _normalize(sub(*hit, c));
    // Signed angle from the start vector, positive by the right-hand rule about the normal. With
    // normal Z, start (1, 0, 0) and current (0, 1, 0), the cross term is 1 and the dot term 0,
    // giving 90 degrees.
    double angle = vtkMath::DegreesFromRadians(std::atan2(dot(cross(start, current), *drag_plane_normal), dot(start, current)));
    // Both ends of the range mean the same half turn, so it is reported as +180.
    if (angle <= -180.0) angle = 180.0;
    const double snapped = shift ? angle : snap(angle, ctrl ? FINE_STEP : ROTATE_STEP_DEG);

    auto turned = vtkSmartPointer<vtkTransform>::New();
    turned->SetMatrix(drag_initial_matrix);
    const int axis = axis_of(current_handle);
    // The transform multiplies new rotations on the local side, so this turns about the gizmo's
    // own axis as it stood at the press and leaves the position in place.
    if (axis == 0) turned->RotateX(snapped);
    else if (axis == 1) turned->RotateY(snapped);
    else turned->RotateZ(snapped);
    transform->SetMatrix(turned->GetMatrix());

    _rotate_last_snapped = snapped;
    _set_rotation_label(snapped);
    _update_text_actors();
    request_render();
}

void CutByPlaneGizmo::clear_drag_state() {
    drag_initial_matrix = nullptr;
    drag_start_world = {0.0, 0.0, 0.0};
    drag_axis.reset();
    drag_plane_normal.reset();
    drag_start_vector_on_plane.reset();
}

void CutByPlaneGizmo::request_render() {
    if (interactor) interactor->Render();
    else if (render_window) render_window->Render();
}

void CutByPlaneGizmo::on_overlay_start() {
    // A resized window changes the pixels per world unit without touching the camera.
    if (render_window && std::max(1, render_window->GetSize()[1]) != scaled_for_height_) {
        _update_scale_from_camera();
        // Rescaling resets every actor to the plain size, so the enlarged handle has to be
        // enlarged again.
        if (current_handle != HandleType::NONE) _apply_scales(current_handle);
    }
    widen_clipping();
}

void CutByPlaneGizmo::widen_clipping() {
    // A range already saved means the widening is in force; saving again would store the widened
    // values as the ones to restore.
    if (!cam || !renderer || saved_clipping_) return;
    const auto range = clipping_range_holding(renderer, cam);
    if (!range) return;  // the usual case: nothing to do
    double current[2];
    cam->GetClippingRange(current);
    saved_clipping_ = std::array<double, 2>{current[0], current[1]};
    // Setting the range fires the camera's ModifiedEvent at once, and the flag keeps
    // _on_camera_modified from rescaling the gizmo in response.
    adjusting_clipping_ = true;
    cam->SetClippingRange((*range)[0], (*range)[1]);
    adjusting_clipping_ = false;
}

void CutByPlaneGizmo::restore_clipping() {
    if (!saved_clipping_) return;
    if (cam) {
        adjusting_clipping_ = true;
        cam->SetClippingRange((*saved_clipping_)[0], (*saved_clipping_)[1]);
        adjusting_clipping_ = false;
    }
    // Cleared even when the camera is gone, so a later widening can save a range again.
    saved_clipping_.reset();
}

void CutByPlaneGizmo::dispose() {
    if (disposed_) return;
    // Set before the steps run, so a repeated call returns at once even if one of them failed.
    disposed_ = true;
    guarded("interactor observers", [&] {
        if (interactor)
            for (unsigned long id : _observer_ids) interactor->RemoveObserver(id);
        _observer_ids.clear();
    });
    guarded("camera observer", [&] {
        if (cam && _camera_observer_id) cam->RemoveObserver(_camera_observer_id);
        _camera_observer_id = 0;
    });
    guarded("target transform", [&] {
        // The target falls back to its own placement; the pose remains readable in transform.
        if (target) target->SetUserTransform(nullptr);
    });
    guarded("gizmo actors", [&] {
        if (!renderer) return;
        for (unsigned long id : overlay_observer_ids_) renderer->RemoveObserver(id);
        overlay_observer_ids_.clear();
        for (const auto& actor : all_actors) renderer->RemoveActor(actor);
        renderer->RemoveActor(translation_text);
        renderer->RemoveActor(rotation_text);
    });
    guarded("overlay renderer", [&] {
        if (render_window && renderer) render_window->RemoveRenderer(renderer);
    });
}

}  // namespace morcela::cut_by_plane
