#pragma once

// SplineGizmo: the plane cut's translate/rotate gizmo harnessed to an open curve. The gizmo
// drives a mute target that is never shown; this object listens to its matrix (its observers
// run just after the gizmo's own) and moves the curve and its creation plane rigidly, always
// from the snapshot taken when the handle was grabbed, so nothing accumulates.

#include "spline/creation_plane.hpp"
#include "spline/curve.hpp"

#include <vtkSmartPointer.h>

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

class vtkActor;

namespace morcela::cut_by_plane {

class CutByPlaneGizmo;
class SplineDrawSession;

inline constexpr float OBSERVER_PRIORITY = 9.0f;
inline constexpr int SPLINE_GIZMO_SIZE_PX = 100;

class SplineGizmo {
public:
    explicit SplineGizmo(SplineDrawSession& session);
    ~SplineGizmo();
    SplineGizmo(const SplineGizmo&) = delete;
    SplineGizmo& operator=(const SplineGizmo&) = delete;

    bool dragging() const { return base_.has_value(); }
    bool picks(int x, int y) const;
    // Poses the gizmo on the plane's frame at the curve's middle.
    void recenter();
    void dispose();
    CutByPlaneGizmo* gizmo() const { return gizmo_.get(); }

private:
    struct Snapshot {
        Eigen::Matrix4d inverse;
        spline::CreationPlane plane;
        spline::SplineCurve curve;
    };
    void on_press();
    void on_move();
    void on_release();
    Eigen::Matrix4d matrix() const;

    SplineDrawSession& session_;
    vtkSmartPointer<vtkActor> target_;
    std::unique_ptr<CutByPlaneGizmo> gizmo_;
    std::optional<Snapshot> base_;
    int applied_ = 0;
    std::vector<unsigned long> tags_;
};

}  // namespace morcela::cut_by_plane
