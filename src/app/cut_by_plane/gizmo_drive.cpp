/*
 * Couples the manipulator to a spline drawing session. A press on a handle takes a snapshot of the
 * pose, plane and curve; each move hands the session the rigid motion since that press together
 * with the snapshot, and the release closes the move and sets the gizmo on the curve's midpoint
 * again. The handlers rely on the gizmo having treated the same event first.
 */
#include "cut_by_plane/gizmo_drive.hpp"

#include "core/log.hpp"
#include "cut_by_plane/draw_session.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "view/function_command.hpp"

#include <vtkActor.h>
#include <vtkMatrix4x4.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>

#include <Eigen/LU>

namespace morcela::cut_by_plane {

using P3 = spline::Vec3;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.gizmo_drive"); }

}  // namespace

SplineGizmo::SplineGizmo(SplineDrawSession& session) : session_(session) {
    if (!session.renderer || !session.interactor) throw std::runtime_error("no renderer or interactor");
    // A bare actor that only satisfies the gizmo's need for a target; the motion is read from the
    // gizmo's transform.
    target_ = vtkSmartPointer<vtkActor>::New();
    gizmo_ = std::make_unique<CutByPlaneGizmo>(session.renderer, session.interactor, target_, SPLINE_GIZMO_SIZE_PX);
    const auto observe = [&](unsigned long event, void (SplineGizmo::*handler)()) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this, handler](vtkObject*, unsigned long) {
            try {
                (this->*handler)();
            } catch (const std::exception& e) {
                logger().warning("Spline gizmo: ", e.what());
            }
        });
        // OBSERVER_PRIORITY must let the gizmo's own observers, at priority 10, run first:
        // on_press reads dragging and on_move reads the transform they have just set.
        tags_.push_back(session.interactor->AddObserver(event, command, OBSERVER_PRIORITY));
    };
    observe(vtkCommand::LeftButtonPressEvent, &SplineGizmo::on_press);
    observe(vtkCommand::LeftButtonReleaseEvent, &SplineGizmo::on_release);
    observe(vtkCommand::MouseMoveEvent, &SplineGizmo::on_move);
    recenter();
}

SplineGizmo::~SplineGizmo() { dispose(); }

void SplineGizmo::dispose() {
    try {
        if (session_.interactor)
            for (unsigned long tag : tags_) session_.interactor->RemoveObserver(tag);
    } catch (const std::exception& e) {
        logger().warning("Spline gizmo: observers: ", e.what());
    }
    tags_.clear();
    if (gizmo_) {
        try {
            gizmo_->dispose();
        } catch (const std::exception& e) {
            logger().warning("Spline gizmo: ", e.what());
        }
        // Destroying the gizmo also gives the interactor its style back if a drag was under way.
        gizmo_.reset();
    }
    base_.reset();
}

bool SplineGizmo::picks(int x, int y) const {
    if (!gizmo_) return false;
    try {
        return gizmo_->_pick_handle(x, y).first != HandleType::NONE;
    } catch (const std::exception& e) {
        logger().warning("Spline gizmo: pick: ", e.what());
        return false;
    }
}

Eigen::Matrix4d SplineGizmo::matrix() const {
    Eigen::Matrix4d m;
    vtkMatrix4x4* vm = gizmo_->transform->GetMatrix();
    // Copied by row and column index, so the different storage orders of the two matrix types do
    // not matter.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m(r, c) = vm->GetElement(r, c);
    return m;
}

void SplineGizmo::recenter() {
    if (!gizmo_ || !session_.plane) return;
    const auto middle = session_.curve_midpoint();
    if (!middle) return;
    const auto& p = *session_.plane;
    // The third axis is the plane's normal, so arrows X and Y move within the plane and Z moves
    // off it: u = (1, 0, 0) and v = (0, 1, 0) give w = (0, 0, 1).
    const P3 w = p.u.cross(p.v);
    auto m = vtkSmartPointer<vtkMatrix4x4>::New();
    for (int r = 0; r < 3; ++r) {
        m->SetElement(r, 0, p.u[r]);
        m->SetElement(r, 1, p.v[r]);
        m->SetElement(r, 2, w[r]);
        m->SetElement(r, 3, (*middle)[r]);
    }
    gizmo_->transform->SetMatrix(m);
    try {
        // Moving the gizmo fires no camera event, so its size for the new distance is worked out
        // here.
        gizmo_->_update_scale_from_camera();
    } catch (const std::exception& e) {
        logger().warning("Spline gizmo: size: ", e.what());
    }
}

void SplineGizmo::on_press() {
    // Presses that missed the handles leave dragging false and start no move.
    if (!gizmo_ || !gizmo_->dragging || !session_.plane) return;
    base_ = Snapshot{matrix().inverse(), *session_.plane, session_.curve.copy()};
    applied_ = 0;
    session_.begin_gizmo_move();
    logger().info("Spline gizmo: handle ", gizmo_->current_handle, " grabbed");
}

void SplineGizmo::on_move() {
    if (!base_ || !gizmo_) return;
    try {
        // The world motion from the press pose to the present one: from x = 10 to x = 15 without
        // turning it is a shift of 5 along X. It is applied to the snapshot, so steps do not add
        // up.
        const Eigen::Matrix4d delta = matrix() * base_->inverse;
        session_.apply_rigid(delta, base_->plane, base_->curve);
        ++applied_;
    } catch (const std::exception& e) {
        logger().warning("Spline gizmo: move not applied: ", e.what());
    }
}

void SplineGizmo::on_release() {
    if (!base_) return;
    logger().info("Spline gizmo: ", applied_, " move(s) applied");
    // Cleared before the session call, so the drag is over here even if that call throws.
    base_.reset();
    session_.end_gizmo_move();
    recenter();
}

}  // namespace morcela::cut_by_plane
