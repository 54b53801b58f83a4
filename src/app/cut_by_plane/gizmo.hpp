#pragma once

#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class vtkActor;
class vtkBillboardTextActor3D;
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

// What the pointer is on; each value is its own name.
struct HandleType {
    static constexpr const char* NONE = "NONE";
    static constexpr const char* TX = "TX";
    static constexpr const char* TY = "TY";
    static constexpr const char* TZ = "TZ";
    static constexpr const char* RX = "RX";
    static constexpr const char* RY = "RY";
    static constexpr const char* RZ = "RZ";
};

// The active theme's text colour for 3D labels as RGB 0..1; black when the lookup fails.
std::array<double, 3> _theme_text_rgb();

using Vec3 = std::array<double, 3>;

// A translate/rotate manipulator drawn over a 3D view at a constant size on screen.
// One transform moves the gizmo and the target actor together: arrows translate along
// the local axes, quarter rings turn about them. Translations snap to 5 mm and rotations
// to 5 degrees; Ctrl makes the step 1, Shift turns snapping off. Its interactor observers
// run at priority 10 and never abort the event, so observers of lower priority see the
// updated transform at every drag step. GUI thread only.
class CutByPlaneGizmo {
public:
    CutByPlaneGizmo(vtkRenderer* renderer, vtkRenderWindowInteractor* interactor, vtkProp3D* target_actor,
                    int screen_size_px = 38, double hover_scale = 1.04);
    // Disposes the gizmo; a drag under way gives the interactor its style back.
    ~CutByPlaneGizmo();
    CutByPlaneGizmo(const CutByPlaneGizmo&) = delete;
    CutByPlaneGizmo& operator=(const CutByPlaneGizmo&) = delete;

    // Identity transform moved to pos (any rotation is lost); does not render.
    void set_world_position(const Vec3& pos);
    // Adds the press, release and move observers at priority 10 to a fresh _observer_ids.
    void _add_observers();
    // Recomputes base_scale from the camera and the window height, applies it, places the labels.
    void _update_scale_from_camera();
    // Every gizmo actor at base_scale, the hovered handle's at base_scale x hover_scale.
    void _apply_scales(const std::string& hover_handle = HandleType::NONE);
    void _on_camera_modified(vtkObject* caller, unsigned long event);
    // Places the labels above the centre along the camera's view-up.
    void _update_text_actors();
    // An absent value empties the label.
    void _set_translation_label(std::optional<double> value_mm);
    void _set_rotation_label(std::optional<double> value_deg);
    // The handle at display point (x, y) and its actor, or (NONE, null).
    std::pair<std::string, vtkActor*> _pick_handle(int x, int y);
    // Where the pointer ray at display point (x, y) meets the plane; none when it misses.
    std::optional<Vec3> _get_plane_intersection(double x, double y, const Vec3& plane_origin,
                                                const Vec3& plane_normal);
    static Vec3 _normalize(const Vec3& v);
    void _on_left_press(vtkObject* caller, unsigned long event);
    void _on_left_release(vtkObject* caller, unsigned long event);
    void _on_mouse_move(vtkObject* caller, unsigned long event);
    // Detaches observers, target and actors; never renders; a second call does nothing.
    void dispose();

    vtkWeakPointer<vtkRenderer> base_renderer;
    vtkWeakPointer<vtkRenderWindowInteractor> interactor;
    vtkSmartPointer<vtkProp3D> target;
    int screen_size_px;
    double hover_scale;
    vtkWeakPointer<vtkRenderWindow> render_window;
    vtkSmartPointer<vtkRenderer> renderer;  // overlay, layer 1, sharing the base camera
    std::map<std::string, vtkSmartPointer<vtkActor>> arrows;  // "X", "Y", "Z"
    std::map<std::string, vtkSmartPointer<vtkActor>> rings;   // "RX", "RY", "RZ"
    vtkSmartPointer<vtkActor> center_actor;
    std::vector<vtkSmartPointer<vtkActor>> all_actors;  // arrows X Y Z, rings RX RY RZ, sphere
    vtkSmartPointer<vtkTransform> transform;
    double base_scale = 1.0;
    std::string current_handle = HandleType::NONE;
    bool dragging = false;
    vtkSmartPointer<vtkMatrix4x4> drag_initial_matrix;
    Vec3 drag_start_world{};
    std::optional<Vec3> drag_axis;
    std::optional<Vec3> drag_plane_normal;
    std::optional<Vec3> drag_start_vector_on_plane;
    double _translate_last_snapped = 0.0;  // mm
    double _rotate_last_snapped = 0.0;     // degrees
    std::map<vtkActor*, std::string> actor_to_handle;
    vtkSmartPointer<vtkCellPicker> picker;
    vtkSmartPointer<vtkInteractorObserver> _original_style;
    vtkWeakPointer<vtkCamera> cam;
    unsigned long _camera_observer_id = 0;
    vtkSmartPointer<vtkBillboardTextActor3D> translation_text;
    vtkSmartPointer<vtkBillboardTextActor3D> rotation_text;
    std::vector<unsigned long> _observer_ids;

private:
    void _register_handles();
    Vec3 center() const;
    void drag_translate(int x, int y, bool ctrl, bool shift);
    void drag_rotate(int x, int y, bool ctrl, bool shift);
    void clear_drag_state();
    void request_render();
    // Around the overlay's own frame: keeps the gizmo inside the camera's clipping range.
    void on_overlay_start();
    void widen_clipping();
    void restore_clipping();

    bool disposed_ = false;
    int scaled_for_height_ = 0;
    std::optional<std::array<double, 2>> saved_clipping_;
    bool adjusting_clipping_ = false;
    std::vector<unsigned long> overlay_observer_ids_;
};

}  // namespace morcela::cut_by_plane
