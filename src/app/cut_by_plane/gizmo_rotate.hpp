#pragma once

// The handle of the Rotate command: rings turn the target about a pivot, arrows move the
// pivot (never the body), a ground grid shows the floor. Same shapes as the plane-cut gizmo.

#include "cut_by_plane/config.hpp"
#include "geom/body_tools.hpp"

#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class vtkActor;
class vtkCamera;
class vtkCellPicker;
class vtkInteractorObserver;
class vtkMatrix4x4;
class vtkObject;
class vtkProp3D;
class vtkRenderer;
class vtkRenderWindow;
class vtkRenderWindowInteractor;
class vtkTransform;

namespace morcela::cut_by_plane {

class RotateGizmo {
public:
    // callback: the drag angle in degrees during a ring drag, none otherwise.
    using Callback = std::function<void(std::optional<double>)>;

    RotateGizmo(vtkRenderer* renderer, vtkRenderWindowInteractor* interactor, vtkProp3D* target_actor,
                vtkMatrix4x4* initial_matrix, Callback on_update = {}, int screen_size_px = GIZMO_SCREEN_SIZE_PX,
                double hover_scale = GIZMO_HOVER_SCALE);
    ~RotateGizmo();
    RotateGizmo(const RotateGizmo&) = delete;
    RotateGizmo& operator=(const RotateGizmo&) = delete;

    void get_final_mesh_transform(vtkTransform* t_out) const;
    // Removes observers, grid, actors and the overlay; later events change nothing.
    void dispose();

    // Grid side and cells per side for target extents x and y.
    static std::pair<double, int> grid_layout(double extent_x, double extent_y);

    // Interaction entry points (also called by the observers).
    void on_left_press(int x, int y);
    void on_mouse_move(int x, int y, bool ctrl, bool shift);
    void on_left_release();
    void update_screen_scale();

    geom::Vec3d current_center() const;
    // Places the gizmo, the body and the grid for rotation q and the current pivot.
    void apply_transforms(const geom::Quat& q);

    vtkWeakPointer<vtkRenderer> base_renderer;
    vtkWeakPointer<vtkRenderWindowInteractor> interactor;
    vtkSmartPointer<vtkProp3D> target;
    vtkSmartPointer<vtkRenderer> renderer;  // overlay, layer 1
    vtkWeakPointer<vtkRenderWindow> render_window;
    geom::Mat4 initial_matrix{};
    geom::Vec3d base_center{};
    geom::Vec3d trans_accum{};
    double base_z_ground = 0.0;
    geom::Quat rot_accum_quat{1.0, 0.0, 0.0, 0.0};
    vtkSmartPointer<vtkTransform> visual_transform;
    vtkSmartPointer<vtkTransform> mesh_transform;
    std::map<std::string, vtkSmartPointer<vtkActor>> arrows, rings;
    vtkSmartPointer<vtkActor> center_actor, grid_actor;
    std::vector<vtkSmartPointer<vtkActor>> all_actors;
    std::map<vtkActor*, std::string> actor_to_handle;
    vtkSmartPointer<vtkCellPicker> picker;
    std::string current_handle = "NONE";
    bool dragging = false;
    bool alive = true;
    double last_angle = 0.0;
    geom::Vec3d drag_start_point{}, drag_start_trans{}, drag_axis{}, drag_plane_normal{}, drag_start_vector{};
    double base_scale = 1.0;
    int screen_size_px;
    double hover_scale;

private:
    void apply_scales(const std::string& hover);
    std::string pick(int x, int y);
    // The pointer ray between the (widened) near and far planes, met with the plane.
    std::optional<geom::Vec3d> ray_hit(int x, int y, const geom::Vec3d& origin, const geom::Vec3d& normal);
    void render();
    // The scene's clipping range follows the body alone: around the overlay's frame and its
    // picks it is widened to hold the gizmo and the grid wherever the pivot went.
    void widen_clipping();
    void restore_clipping();

    Callback callback_;
    vtkSmartPointer<vtkInteractorObserver> style_;
    vtkWeakPointer<vtkCamera> cam_;
    unsigned long camera_observer_ = 0;
    std::vector<unsigned long> observers_;
    std::vector<unsigned long> overlay_observers_;
    std::optional<std::array<double, 2>> saved_clipping_;
    bool adjusting_clipping_ = false;
};

}  // namespace morcela::cut_by_plane
