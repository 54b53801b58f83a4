/*
 * Lets the user tilt and spin the build direction of a loop's cap by dragging the rings of a
 * plane-cut gizmo. pose_on places the gizmo and remembers the loop's automatic normal and swap
 * flag. A press then picks the entry to edit, each accepted move writes the new axes into that
 * entry and rebuilds the cap, and the release schedules the full redraw. The handlers rely on the
 * gizmo's own observers having run first for the same event, since they read its dragging flag and
 * its transform.
 */
#include "extract/direction_gizmo.hpp"

#include "core/log.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "extract/direction_frame.hpp"
#include "extract/interlocking_preview.hpp"
#include "extract/mode_preview.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/smart_selector.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"

#include <QTimer>

#include <vtkActor.h>
#include <vtkCellPicker.h>
#include <vtkMatrix4x4.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkTransform.h>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.direction_gizmo"); }

Eigen::Vector3d mean_of(const Eigen::MatrixX3d& pts) {
    return pts.rows() ? Eigen::Vector3d(pts.colwise().mean().transpose()) : Eigen::Vector3d::Zero();
}

extract::LoopParams entry_at(const Eigen::Vector3d& centroid) {
    extract::LoopParams e;
    e.centroid = centroid;
    return e;
}

// Every border loop of the selection without an entry (exact centroid) gets one.
void seed_entries(std::vector<extract::LoopParams>& entries, const smart_select::SmartSelector* selector) {
    if (!selector || selector->_sel.empty()) return;
    const geom::IndexedMesh mesh = selection_mesh(*selector, selector->_sel);
    for (const auto& loop : smart_select::detect_boundary_loops(mesh.V, mesh.F)) {
        const Eigen::Vector3d c = mean_of(loop.points);
        // The tight tolerance keeps loops apart whose centers nearly coincide; the looser lookup
        // by points could take one for the other.
        const bool known = std::any_of(entries.begin(), entries.end(),
                                       [&](const extract::LoopParams& e) { return (e.centroid - c).norm() <= 1e-6; });
        if (!known) entries.push_back(entry_at(c));
    }
}

// A position is handed out instead of the pointer, because the pointer would dangle once the
// vector grows.
std::optional<std::size_t> position_of(const std::vector<extract::LoopParams>& entries, const Eigen::MatrixX3d& pts) {
    const extract::LoopParams* e = extract::loop_params_for(entries, pts);
    if (!e) return std::nullopt;
    return std::size_t(e - entries.data());
}

}  // namespace

std::optional<std::size_t> entry_for(ExtractSessionState& state, const smart_select::SmartSelector* selector,
                                     const Eigen::MatrixX3d& pts, bool create) {
    std::vector<extract::LoopParams>& entries = state.loop_params;
    if (auto found = position_of(entries, pts); found || !create) return found;
    // Seeding comes only after a failed lookup, and the lookup is then repeated, so the loop
    // normally picks up the entry seeded for it rather than a second one.
    seed_entries(entries, selector);
    if (auto found = position_of(entries, pts)) return found;
    entries.push_back(entry_at(mean_of(pts)));
    return entries.size() - 1;
}

DirectionGizmo::DirectionGizmo(InterlockingPreview& preview, view::Plotter& plt)
    : preview_(preview), interactor_(plt.interactor()) {
    if (!plt.renderer() || !interactor_) throw std::runtime_error("no 3D view");
    target_ = vtkSmartPointer<vtkActor>::New();
    gizmo_ = std::make_unique<cut_by_plane::CutByPlaneGizmo>(plt.renderer(), interactor_, target_,
                                                             DIRECTION_GIZMO_SIZE_PX);
    // Only the rings can be grabbed; the arrow along the direction keeps its colour.
    for (const char* key : {"X", "Y", "Z"}) {
        vtkActor* arrow = gizmo_->arrows[key];
        if (!arrow) continue;
        if (std::string(key) != "Z") {
            arrow->GetProperty()->SetColor(UNUSED_ARROW_COLOR[0], UNUSED_ARROW_COLOR[1], UNUSED_ARROW_COLOR[2]);
            arrow->GetProperty()->SetOpacity(UNUSED_ARROW_OPACITY);
        }
        // An arrow is taken out of picking, out of the handle map and out of the picker's list, so
        // that neither way of finding a handle returns it.
        arrow->PickableOff();
        gizmo_->actor_to_handle.erase(arrow);
        try {
            if (gizmo_->picker) gizmo_->picker->DeletePickList(arrow);
        } catch (const std::exception& e) {
            logger().warning("Direction gizmo: arrow left in the pick list: ", e.what());
        }
    }
    const auto observe = [&](unsigned long event, void (DirectionGizmo::*handler)()) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // Exceptions are caught inside the callback, so they do not travel up through VTK's event
        // dispatch.
        command->set_function([this, handler](vtkObject*, unsigned long) {
            try {
                (this->*handler)();
            } catch (const std::exception& e) {
                logger().warning("Direction gizmo: ", e.what());
            }
        });
        // The tags are kept because dispose() needs them to detach these commands, which capture
        // this.
        observers_.push_back(interactor_->AddObserver(event, command, DIRECTION_OBSERVER_PRIORITY));
    };
    observe(vtkCommand::LeftButtonPressEvent, &DirectionGizmo::on_press);
    observe(vtkCommand::MouseMoveEvent, &DirectionGizmo::on_move);
    observe(vtkCommand::LeftButtonReleaseEvent, &DirectionGizmo::on_release);
}

DirectionGizmo::~DirectionGizmo() { dispose(); }

// Observers go first, so no event can reach a handler while the gizmo is being torn down. Calling
// it again does nothing more, which lets the destructor call it after an explicit dispose. The
// weak interactor pointer reads null if the interactor has already gone.
void DirectionGizmo::dispose() {
    if (interactor_)
        for (unsigned long id : observers_) interactor_->RemoveObserver(id);
    observers_.clear();
    if (gizmo_) {
        try {
            gizmo_->dispose();
        } catch (const std::exception& e) {
            logger().warning("Direction gizmo: ", e.what());
        }
        gizmo_.reset();
    }
    moving_ = false;
    entry_.reset();
}

bool DirectionGizmo::picks(int x, int y) const {
    if (!gizmo_) return false;
    try {
        return gizmo_->_pick_handle(x, y).first != cut_by_plane::HandleType::NONE;
    } catch (const std::exception& e) {
        logger().warning("Direction gizmo: pick: ", e.what());
        return false;
    }
}

bool DirectionGizmo::owns_click() const {
    // During a drag the pointer may leave the ring, so a running gesture owns the click without
    // any pick.
    if (moving_ || (gizmo_ && gizmo_->dragging)) return true;
    if (!interactor_) return false;
    const int* pos = interactor_->GetEventPosition();
    return pos && picks(pos[0], pos[1]);
}

Eigen::Matrix4d DirectionGizmo::matrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    if (!gizmo_) return m;
    vtkMatrix4x4* vm = gizmo_->transform->GetMatrix();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m(r, c) = vm->GetElement(r, c);
    return m;
}

// Requires a live gizmo_; pose_on and on_move check it before they call.
void DirectionGizmo::set_matrix(const Eigen::Matrix4d& m) {
    auto vm = vtkSmartPointer<vtkMatrix4x4>::New();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) vm->SetElement(r, c, m(r, c));
    gizmo_->transform->SetMatrix(vm);
}

void DirectionGizmo::render() {
    if (interactor_) interactor_->Render();
}

void DirectionGizmo::pose_on(const ActiveLoop& loop) {
    if (!gizmo_) return;
    const extract::DirectionFrame f = extract::direction_frame(loop.pts, loop.settings.cen, loop.settings.swap,
                                                               loop.settings.direction, loop.settings.direction_u);
    const Eigen::Matrix4d m = f.matrix();
    set_matrix(m);
    last_pose_ = m;
    // on_move measures the tilt against these values, so they have to belong to the loop that was
    // posed last.
    auto_normal_ = f.auto_normal;
    swap_ = loop.settings.swap;
    posed_ = true;
    try {
        gizmo_->_update_scale_from_camera();
    } catch (const std::exception& e) {
        logger().warning("Direction gizmo: size: ", e.what());
    }
}

void DirectionGizmo::on_press() {
    // The gizmo's own press observer has run by now, so dragging tells whether the press took hold
    // of a ring.
    if (!gizmo_ || !gizmo_->dragging || !posed_) return;
    const std::optional<ActiveLoop> loop = preview_.active_loop_context();
    if (!loop) return;
    ModePreviews& previews = preview_.previews();
    // Creating entries here may grow the list, so the gesture keeps a position and looks the entry
    // up again on each move.
    entry_ = entry_for(previews.state(), previews.selector(), loop->pts, true);
    if (!entry_) return;
    last_pose_ = matrix();
    applied_ = 0;
    moving_ = true;
}

void DirectionGizmo::on_move() {
    if (!moving_ || !entry_ || !gizmo_) return;
    const Eigen::Matrix4d m = matrix();
    const Eigen::Vector3d axis = m.block<3, 1>(0, 2);
    // Written as a negated comparison so that a NaN axis is rejected along with a zero one.
    if (!(axis.norm() >= 1e-12)) return;
    const std::optional<Eigen::Vector3d> base = extract::accepted_direction(axis, swap_, auto_normal_);
    if (!base) {
        // Beyond the largest tilt: back to the last accepted pose.
        set_matrix(last_pose_);
        render();
        return;
    }
    std::vector<extract::LoopParams>& entries = preview_.previews().state().loop_params;
    // The list may have become shorter since the press, so the position is checked before use.
    if (*entry_ >= entries.size()) return;
    // Only an accepted pose is remembered, which makes it the one to return to when a later move
    // tilts too far.
    last_pose_ = m;
    extract::LoopParams& e = entries[*entry_];
    // What is stored is the direction returned by accepted_direction, not the raw gizmo axis; the
    // spin about it is kept separately as the first column.
    e.direction = *base;
    e.direction_u = Eigen::Vector3d(m.block<3, 1>(0, 0));
    ++applied_;
    preview_.rebuild_active_cap();
}

void DirectionGizmo::on_release() {
    if (!moving_) return;
    moving_ = false;
    // The gesture state is cleared before the early return, so a press without a move leaves
    // nothing behind for the next one.
    const std::optional<std::size_t> edited = entry_;
    entry_.reset();
    // A click that changed nothing causes no redraw and no history step.
    if (applied_ == 0) return;
    const std::vector<extract::LoopParams>& entries = preview_.previews().state().loop_params;
    if (edited && *edited < entries.size() && entries[*edited].direction)
        logger().info("Direction gizmo: ", extract::angle_deg(*entries[*edited].direction, auto_normal_),
                      " degrees from the automatic direction");
    // Outside the release handler: the whole preview is redrawn, which poses the gizmo again.
    QTimer::singleShot(0, &preview_, [p = &preview_] { p->finish_gizmo_move(); });
}

}  // namespace morcela::extract_ui
