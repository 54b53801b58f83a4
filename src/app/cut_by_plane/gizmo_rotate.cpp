/*
 * Turns a body about a movable pivot with the mouse, through ring and arrow handles drawn in an
 * overlay renderer that shares the scene's camera. A press picks a handle and records where the
 * drag began; moves are measured against that start, and apply_transforms then poses the handles,
 * the body and the grid together. A ring drag stays a provisional angle on top of rot_accum_quat
 * until release folds it in, while an arrow drag writes trans_accum directly. Since the camera is
 * shared, its clipping range is widened just around overlay frames and picks, then put back.
 */
#include "cut_by_plane/gizmo_rotate.hpp"

#include "core/log.hpp"
#include "cut_by_plane/geometry.hpp"
#include "view/function_command.hpp"

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellPicker.h>
#include <vtkInteractorObserver.h>
#include <vtkMapper.h>
#include <vtkMath.h>
#include <vtkMatrix4x4.h>
#include <vtkPlaneSource.h>
#include <vtkPolyDataMapper.h>
#include <vtkProp3D.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.gizmo_rotate"); }

using geom::Vec3d;

double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3d sub(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3d cross(const Vec3d& a, const Vec3d& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double length(const Vec3d& v) { return std::sqrt(dot(v, v)); }

// Row-major copy: element (r, c) lands at r * 4 + c, so the translation sits at indices 3, 7 and
// 11. A null matrix gives the identity.
geom::Mat4 to_mat(vtkMatrix4x4* m) {
    geom::Mat4 out = geom::mat_identity();
    if (!m) return out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r * 4 + c] = m->GetElement(r, c);
    return out;
}

// Changes the matrix inside the existing transform object, so the props holding it as their user
// transform follow without being set again.
void set_mat(vtkTransform* t, const geom::Mat4& m) {
    auto vm = vtkSmartPointer<vtkMatrix4x4>::New();
    vm->DeepCopy(m.data());
    t->SetMatrix(vm);
}

// The second letter gives the matrix column: "TY" gives 'Y' - 'X' = 1 and "RZ" gives 2. A name
// that is not two characters long, such as "NONE", gives -1 and must not be used as an index.
int axis_of(const std::string& handle) { return handle.size() == 2 ? handle[1] - 'X' : -1; }

}  // namespace

// The grid is half as large again as the larger extent, with cells of about 10 units until the
// clamp. Extents 100 and 60 give side 150 and 15 cells; 20 and 20 give 30, raised to 50, and 5
// cells; 1000 gives side 1500 with the count held at 50.
std::pair<double, int> RotateGizmo::grid_layout(double extent_x, double extent_y) {
    double side = 1.5 * std::max(extent_x, extent_y);
    // Has to come before the conversion to int below, which is undefined for NaN or infinity.
    if (!std::isfinite(side)) side = 200.0;
    side = std::max(side, 50.0);
    const int cells = std::clamp(static_cast<int>(side / 10.0), 2, 50);
    return {side, cells};
}

RotateGizmo::RotateGizmo(vtkRenderer* renderer_in, vtkRenderWindowInteractor* interactor_in, vtkProp3D* target_actor,
                         vtkMatrix4x4* initial, Callback on_update, int screen_size_px_in, double hover_scale_in)
    : base_renderer(renderer_in),
      interactor(interactor_in),
      target(target_actor),
      screen_size_px(screen_size_px_in),
      hover_scale(hover_scale_in),
      callback_(std::move(on_update)) {
    render_window = renderer_in ? renderer_in->GetRenderWindow() : nullptr;
    // The overlay lives on layer 1, which needs a window of at least two layers. A larger count is
    // left as it is.
    if (render_window && render_window->GetNumberOfLayers() < 2) render_window->SetNumberOfLayers(2);
    renderer = vtkSmartPointer<vtkRenderer>::New();
    renderer->SetLayer(1);
    // Keeps the interactor from choosing the overlay as the renderer under the pointer, so camera
    // styles go on acting on the scene.
    renderer->InteractiveOff();
    if (renderer_in) {
        // The camera object itself is shared, not copied: the handles follow the view by
        // themselves, but a clipping change made for the overlay also reaches the scene until it
        // is undone.
        renderer->SetActiveCamera(renderer_in->GetActiveCamera());
        renderer->SetViewport(renderer_in->GetViewport());
    }
    if (render_window) render_window->AddRenderer(renderer);

    initial_matrix = to_mat(initial);
    // This box stays in use when there is neither mapper input nor target. The mapper's data is
    // asked first because its bounds are in the body's own coordinates, and initial_matrix is
    // applied to their centre below.
    double b[6] = {-1, 1, -1, 1, -1, 1};
    try {
        auto* actor = vtkActor::SafeDownCast(target_actor);
        vtkDataSet* data = actor && actor->GetMapper() ? actor->GetMapper()->GetInput() : nullptr;
        if (data) data->GetBounds(b);
        else if (target_actor) target_actor->GetBounds(b);
    } catch (const std::exception&) {
    }
    if (!std::all_of(b, b + 6, [](double v) { return std::isfinite(v); }))
        for (int i = 0; i < 6; ++i) b[i] = (i % 2) ? 10.0 : -10.0;
    // The pivot starts at the centre of the bounds carried through initial_matrix. base_center
    // keeps this value from here on; later pivot moves go into trans_accum.
    const double local_c[4] = {(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2, 1.0};
    for (int r = 0; r < 3; ++r)
        base_center[r] = initial_matrix[r * 4] * local_c[0] + initial_matrix[r * 4 + 1] * local_c[1] +
                         initial_matrix[r * 4 + 2] * local_c[2] + initial_matrix[r * 4 + 3];
    // Half the local height below the centre: a centre at z = 12 with local z from 0 to 20 puts
    // the grid at z = 2.
    base_z_ground = base_center[2] - (b[5] - b[4]) / 2.0;

    GizmoActors built = create_gizmo_actors();
    arrows = built.arrows;
    rings = built.rings;
    center_actor = built.center;
    for (const char* k : {"X", "Y", "Z"}) all_actors.push_back(arrows[k]);
    for (const char* k : {"RX", "RY", "RZ"}) all_actors.push_back(rings[k]);
    all_actors.push_back(center_actor);
    for (const auto& a : all_actors) renderer->AddActor(a);

    const auto [side, cells] = grid_layout(b[1] - b[0], b[3] - b[2]);
    auto plane = vtkSmartPointer<vtkPlaneSource>::New();
    plane->SetOrigin(-side / 2, -side / 2, 0.0);
    plane->SetPoint1(side / 2, -side / 2, 0.0);
    plane->SetPoint2(-side / 2, side / 2, 0.0);
    plane->SetResolution(cells, cells);
    auto grid_mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    grid_mapper->SetInputConnection(plane->GetOutputPort());
    grid_actor = vtkSmartPointer<vtkActor>::New();
    grid_actor->SetMapper(grid_mapper);
    grid_actor->GetProperty()->SetRepresentationToWireframe();
    grid_actor->GetProperty()->SetColor(0.6, 0.6, 0.6);
    grid_actor->GetProperty()->SetOpacity(0.3);
    grid_actor->GetProperty()->LightingOff();
    grid_actor->PickableOff();
    renderer->AddActor(grid_actor);

    // One transform serves the handles and the centre. An actor's own scale is applied before its
    // user transform, so resizing a handle keeps it centred on the pivot.
    visual_transform = vtkSmartPointer<vtkTransform>::New();
    for (const auto& a : all_actors) {
        a->SetUserTransform(visual_transform);
        a->SetScale(1.0);
    }
    mesh_transform = vtkSmartPointer<vtkTransform>::New();
    if (target) target->SetUserTransform(mesh_transform);

    picker = vtkSmartPointer<vtkCellPicker>::New();
    picker->SetTolerance(0.005);
    picker->PickFromListOn();
    for (const auto& a : all_actors) picker->AddPickList(a);
    // The centre actor is on the pick list but has no name here, so a hit on it reads as "NONE"
    // and it masks the handles behind it.
    actor_to_handle = {{arrows["X"], "TX"}, {arrows["Y"], "TY"}, {arrows["Z"], "TZ"},
                       {rings["RX"], "RX"}, {rings["RY"], "RY"}, {rings["RZ"], "RZ"}};

    if (interactor) {
        style_ = interactor->GetInteractorStyle();
        // Wraps a handler so that it does nothing after dispose and so that its exceptions are
        // logged here instead of passing through VTK's event dispatch. Priority 10 runs it ahead
        // of observers at the default priority of 0.
        const auto observe = [&](unsigned long event, std::function<void()> fn) {
            auto command = vtkSmartPointer<view::FunctionCommand>::New();
            command->set_function([this, fn = std::move(fn)](vtkObject*, unsigned long) {
                if (!alive) return;
                try {
                    fn();
                } catch (const std::exception& e) {
                    logger().warning("rotate gizmo event failed: ", e.what());
                }
            });
            observers_.push_back(interactor->AddObserver(event, command, 10.0f));
        };
        observe(vtkCommand::LeftButtonPressEvent, [this] {
            const int* p = interactor->GetEventPosition();
            on_left_press(p[0], p[1]);
        });
        observe(vtkCommand::LeftButtonReleaseEvent, [this] { on_left_release(); });
        observe(vtkCommand::MouseMoveEvent, [this] {
            const int* p = interactor->GetEventPosition();
            on_mouse_move(p[0], p[1], interactor->GetControlKey() != 0, interactor->GetShiftKey() != 0);
        });
    }
    cam_ = renderer_in ? renderer_in->GetActiveCamera() : nullptr;
    if (cam_) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // Setting a clipping range also fires the camera's ModifiedEvent; the flag keeps
        // widen_clipping and restore_clipping from triggering a rescale.
        command->set_function([this](vtkObject*, unsigned long) {
            if (alive && !adjusting_clipping_) update_screen_scale();
        });
        camera_observer_ = cam_->AddObserver(vtkCommand::ModifiedEvent, command);
    }
    // These two events bracket the overlay's own frame. The scene on the lower layer has been
    // drawn by then, so it keeps its own clipping range.
    for (unsigned long event : {vtkCommand::StartEvent, vtkCommand::EndEvent}) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long e) {
            if (!alive) return;
            if (e == vtkCommand::StartEvent) widen_clipping();
            else restore_clipping();
        });
        overlay_observers_.push_back(renderer->AddObserver(event, command));
    }
    update_screen_scale();
    apply_transforms(rot_accum_quat);
}

RotateGizmo::~RotateGizmo() { dispose(); }

Vec3d RotateGizmo::current_center() const {
    return {base_center[0] + trans_accum[0], base_center[1] + trans_accum[1], base_center[2] + trans_accum[2]};
}

// q is the whole rotation, not an increment. The body's matrix is rebuilt from initial_matrix on
// each call, so rounding does not build up over a drag; a ring drag passes its provisional
// rotation here while rot_accum_quat stays unchanged.
void RotateGizmo::apply_transforms(const geom::Quat& q) {
    const Vec3d c = current_center();
    geom::Mat4 visual = geom::quat_to_matrix(q);
    for (int r = 0; r < 3; ++r) visual[r * 4 + 3] = c[r];
    set_mat(visual_transform, visual);
    set_mat(mesh_transform, geom::rotation_about_pivot(initial_matrix, c, q));
    if (target) target->Modified();
    // The grid follows the pivot's translation but not the rotation, so it stays level.
    if (grid_actor) grid_actor->SetPosition(base_center[0] + trans_accum[0], base_center[1] + trans_accum[1],
                                            base_z_ground + trans_accum[2]);
    update_screen_scale();  // a moved pivot changes its distance to a perspective camera
}

// Gives the matrix last written by apply_transforms, including the provisional angle if a ring is
// being dragged. A null output is ignored.
void RotateGizmo::get_final_mesh_transform(vtkTransform* t_out) const {
    if (t_out && mesh_transform) t_out->SetMatrix(mesh_transform->GetMatrix());
}

// Keeps the handles at a constant size on screen by finding the world height the view covers at
// the pivot. For a perspective view at distance 100 with a 30 degree angle that is 2 * 100 *
// tan(15) = 53.6; with 100 px wanted in a 600 px high window the scale is 8.93, before the global
// factor.
void RotateGizmo::update_screen_scale() {
    if (!cam_ || !render_window) return;
    const int h = std::max(1, render_window->GetSize()[1]);
    double world;
    if (cam_->GetParallelProjection()) {
        world = 2.0 * cam_->GetParallelScale();
    } else {
        const Vec3d c = current_center();
        const double d = std::max(1e-6, std::sqrt(vtkMath::Distance2BetweenPoints(cam_->GetPosition(), c.data())));
        world = 2.0 * d * std::tan(vtkMath::RadiansFromDegrees(cam_->GetViewAngle()) / 2.0);
    }
    base_scale = world * (double(screen_size_px) / h) * GIZMO_GLOBAL_SCALE_FACTOR;
    apply_scales(current_handle);
}

// Passing "NONE" returns the handles to the base size, because no actor is registered under that
// name.
void RotateGizmo::apply_scales(const std::string& hover) {
    for (const auto& a : all_actors) {
        const auto it = actor_to_handle.find(a.Get());
        const bool hovered = it != actor_to_handle.end() && it->second == hover;
        a->SetScale(hovered ? base_scale * hover_scale : base_scale);
    }
}

// The picker's ray runs between the camera's near and far planes, so the range has to be widened
// first or handles outside the body's range would be missed.
std::string RotateGizmo::pick(int x, int y) {
    if (!renderer || !picker || !render_window) return "NONE";
    widen_clipping();
    const int hit = picker->Pick(x, y, 0.0, renderer);
    restore_clipping();
    if (!hit) return "NONE";
    const auto it = actor_to_handle.find(picker->GetActor());
    return it == actor_to_handle.end() ? "NONE" : it->second;
}

std::optional<Vec3d> RotateGizmo::ray_hit(int x, int y, const Vec3d& origin, const Vec3d& normal) {
    widen_clipping();
    const auto hit = ray_plane_hit(renderer, x, y, origin, normal);
    restore_clipping();
    return hit;
}

void RotateGizmo::on_left_press(int x, int y) {
    if (!alive) return;
    const std::string handle = pick(x, y);
    if (handle == "NONE") return;
    current_handle = handle;
    dragging = true;
    vtkMatrix4x4* vm = visual_transform->GetMatrix();
    const int axis = axis_of(handle);
    // A column of the visual matrix is the handle's axis in world coordinates as the gizmo is
    // turned now, so drags follow the rotated handles and not the world axes.
    const Vec3d column = geom::normalize3({vm->GetElement(0, axis), vm->GetElement(1, axis), vm->GetElement(2, axis)});
    if (handle[0] == 'T') {
        // Reads the position left by the pick above. The drag plane passes through this point and
        // faces the camera as it stood at the press.
        picker->GetPickPosition(drag_start_point.data());
        drag_start_trans = trans_accum;
        drag_axis = column;
        Vec3d eye{0.0, 0.0, 1.0};
        if (cam_) cam_->GetPosition(eye.data());
        drag_plane_normal = geom::normalize3(sub(eye, drag_start_point));
        if (callback_) callback_(std::nullopt);
    } else {
        drag_plane_normal = column;
        const Vec3d c = current_center();
        const auto hit = ray_hit(x, y, c, column);
        // The ray can miss the ring's plane when the ring is seen edge-on; the X direction then
        // serves as a non-zero reference.
        drag_start_vector = hit ? sub(*hit, c) : Vec3d{1.0, 0.0, 0.0};
    }
    apply_scales(handle);
    // Without a style the camera stays still during the drag. The current one is remembered at the
    // press, as it may have changed since construction, and on_left_release or dispose puts it
    // back.
    if (interactor) {
        if (auto* style = interactor->GetInteractorStyle()) style_ = style;
        interactor->SetInteractorStyle(nullptr);
    }
    render();
}

void RotateGizmo::on_mouse_move(int x, int y, bool ctrl, bool shift) {
    if (!alive) return;
    // With no drag under way a move just updates the highlight, and redraws only when the handle
    // under the pointer changes.
    if (!dragging) {
        const std::string handle = pick(x, y);
        if (handle != current_handle) {
            current_handle = handle;
            apply_scales(handle);
            render();
        }
        return;
    }
    if (current_handle[0] == 'T') {
        const auto hit = ray_hit(x, y, drag_start_point, drag_plane_normal);
        if (!hit) return;
        // The offset from the grabbed point is projected on the axis: an offset of (3, 4, 0) along
        // X counts as 3 before snapping. It is added to the translation saved at the press, so
        // moves do not accumulate.
        const double d = geom::snap_drag(dot(sub(*hit, drag_start_point), drag_axis), ctrl, shift);
        for (int i = 0; i < 3; ++i) trans_accum[i] = drag_start_trans[i] + d * drag_axis[i];
        apply_transforms(rot_accum_quat);
    } else {
        const Vec3d c = current_center();
        const auto hit = ray_hit(x, y, c, drag_plane_normal);
        if (!hit) return;
        const Vec3d current = sub(*hit, c);
        // Too close to the pivot a direction has no usable angle, so the last pose is kept.
        if (length(current) < 1e-6 || length(drag_start_vector) < 1e-6) return;
        const Vec3d s = geom::normalize3(drag_start_vector), v = geom::normalize3(current);
        // Signed angle about the ring's normal: from X to Y with normal Z the sine term is 1 and
        // the cosine term 0, giving 90; the other way gives -90. Turning on to 190 reads as -170,
        // which is the same pose.
        const double angle = geom::snap_drag(
            vtkMath::DegreesFromRadians(std::atan2(dot(cross(s, v), drag_plane_normal), dot(s, v))), ctrl, shift);
        last_angle = angle;
        if (callback_) callback_(angle);
        apply_transforms(geom::quat_multiply(geom::quat_from_axis_angle(drag_plane_normal, angle), rot_accum_quat));
    }
    render();
}

void RotateGizmo::on_left_release() {
    if (!alive || !dragging) return;
    if (current_handle[0] == 'R') {
        // Only here does the drag's rotation become permanent. A press without a move leaves
        // last_angle at 0, so the rotation is unchanged.
        rot_accum_quat =
            geom::quat_normalize(geom::quat_multiply(geom::quat_from_axis_angle(drag_plane_normal, last_angle), rot_accum_quat));
        last_angle = 0.0;
        if (callback_) callback_(std::nullopt);
    }
    dragging = false;
    current_handle = "NONE";
    drag_start_point = drag_start_trans = drag_axis = drag_plane_normal = drag_start_vector = Vec3d{};
    apply_transforms(rot_accum_quat);
    apply_scales("NONE");
    if (interactor && style_) interactor->SetInteractorStyle(style_);
    render();
}

void RotateGizmo::widen_clipping() {
    // A saved range means the widening is already in force; saving again would overwrite the
    // scene's real range with the widened one.
    if (saved_clipping_ || !cam_) return;
    const auto range = clipping_range_holding(renderer, cam_);
    if (!range) return;
    saved_clipping_ = std::array<double, 2>{};
    cam_->GetClippingRange(saved_clipping_->data());
    adjusting_clipping_ = true;
    cam_->SetClippingRange((*range)[0], (*range)[1]);
    adjusting_clipping_ = false;
}

void RotateGizmo::restore_clipping() {
    if (!saved_clipping_) return;
    if (cam_) {
        adjusting_clipping_ = true;
        cam_->SetClippingRange((*saved_clipping_)[0], (*saved_clipping_)[1]);
        adjusting_clipping_ = false;
    }
    saved_clipping_.reset();
}

void RotateGizmo::render() {
    if (interactor) interactor->Render();
    else if (render_window) render_window->Render();
}

// Can be called more than once: alive is cleared first, which also silences the observers. A drag
// cut short gets its interactor style back, and exceptions stop here because the destructor calls
// this too.
void RotateGizmo::dispose() {
    if (!alive) return;
    alive = false;
    try {
        if (cam_ && camera_observer_) cam_->RemoveObserver(camera_observer_);
        if (interactor)
            for (unsigned long id : observers_) interactor->RemoveObserver(id);
        observers_.clear();
        if (dragging && interactor && style_) interactor->SetInteractorStyle(style_);
        if (renderer) {
            for (unsigned long id : overlay_observers_) renderer->RemoveObserver(id);
            overlay_observers_.clear();
            restore_clipping();
            renderer->RemoveActor(grid_actor);
            for (const auto& a : all_actors) renderer->RemoveActor(a);
            if (render_window) render_window->RemoveRenderer(renderer);
        }
    } catch (const std::exception& e) {
        logger().debug("rotate gizmo dispose: ", e.what());
    }
    callback_ = nullptr;
    style_ = nullptr;
}

}  // namespace morcela::cut_by_plane
