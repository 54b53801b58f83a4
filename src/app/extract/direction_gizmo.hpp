#pragma once

// The direction handle of the interlocking preview: the plane cut's gizmo posed on the active
// border loop and driven from outside. Its arrow shows the direction the loop's cap is built
// along; the two rings about the cap plane's axes tilt it (at most 90 degrees from the automatic
// direction), the ring about the arrow spins the plane's axes. Each move is written into the
// loop's per-loop entry and rebuilds that loop's cap alone; the release redraws the whole
// preview and enters the gesture in its history. The translation arrows cannot be grabbed.

#include "extract/extract_session_state.hpp"

#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

class vtkActor;
class vtkRenderWindowInteractor;

namespace morcela::view {
class Plotter;
}
namespace morcela::smart_select {
class SmartSelector;
}
namespace morcela::cut_by_plane {
class CutByPlaneGizmo;
}

namespace morcela::extract_ui {

class InterlockingPreview;
struct ActiveLoop;

inline constexpr int DIRECTION_GIZMO_SIZE_PX = 100;
inline constexpr std::array<double, 3> UNUSED_ARROW_COLOR{0.6, 0.6, 0.6};
inline constexpr double UNUSED_ARROW_OPACITY = 0.35;
// After the gizmo's own observers (priority 10), so they see its updated transform.
inline constexpr float DIRECTION_OBSERVER_PRIORITY = 9.0f;

class DirectionGizmo {
public:
    DirectionGizmo(InterlockingPreview& preview, view::Plotter& plt);
    ~DirectionGizmo();
    DirectionGizmo(const DirectionGizmo&) = delete;
    DirectionGizmo& operator=(const DirectionGizmo&) = delete;

    // Whether the display point falls on a ring.
    bool picks(int x, int y) const;
    // Whether the current left click belongs to the gizmo (a ring under the pointer, or a drag).
    bool owns_click() const;
    // From a press on a ring to its release.
    bool moving() const { return moving_; }
    // Places the gizmo on a loop; a pose that cannot be computed keeps the previous one.
    void pose_on(const ActiveLoop& loop);
    // Removes the observers and the gizmo's actors; later events change nothing.
    void dispose();

    cut_by_plane::CutByPlaneGizmo* gizmo() const { return gizmo_.get(); }
    // Columns: first axis of the cap plane, second axis, effective direction, loop center.
    Eigen::Matrix4d matrix() const;

private:
    void set_matrix(const Eigen::Matrix4d& m);
    void on_press();
    void on_move();
    void on_release();
    void render();

    InterlockingPreview& preview_;
    vtkWeakPointer<vtkRenderWindowInteractor> interactor_;
    vtkSmartPointer<vtkActor> target_;  // driven by the gizmo, never shown
    std::unique_ptr<cut_by_plane::CutByPlaneGizmo> gizmo_;
    std::vector<unsigned long> observers_;
    bool moving_ = false;
    bool posed_ = false;
    int applied_ = 0;
    std::optional<std::size_t> entry_;  // position of the edited per-loop entry during a gesture
    Eigen::Vector3d auto_normal_ = Eigen::Vector3d::UnitZ();
    bool swap_ = false;
    Eigen::Matrix4d last_pose_ = Eigen::Matrix4d::Identity();
};

// The position of a loop's per-loop entry, found by its centroid. With create, when there is
// none, every border loop of the engine's selection first gets an entry holding its centroid
// (so that two concentric loops never share one), then the loop's own is appended as a last
// resort. None without an entry (and without create).
std::optional<std::size_t> entry_for(ExtractSessionState& state, const smart_select::SmartSelector* selector,
                                     const Eigen::MatrixX3d& pts, bool create);

}  // namespace morcela::extract_ui
