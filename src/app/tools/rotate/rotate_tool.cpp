/*
 * Lets the user turn the body with an on-screen gizmo and saves the turned mesh as a new body
 * file. Opening the bar starts the gizmo, which works on the live body actor and reports its angle
 * to a text HUD. Closing the bar puts the start pose back, while applying writes the mesh first,
 * then closes the bar and swaps the new file in. The start matrix, the gizmo, the render observer
 * and the hidden-paint flag are shared between setup and teardown, so the two must stay matched.
 */
#include "tools/rotate/rotate_tool.hpp"

#include "core/log.hpp"
#include "cut_by_plane/gizmo_rotate.hpp"
#include "geom/body_tools.hpp"
#include "io/body_files.hpp"
#include "io/sidecar.hpp"
#include "services/window_services.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/viewport_colors.hpp"
#include "widgets/failure_text.hpp"
#include "widgets/guarded.hpp"
#include "widgets/theme_loader.hpp"
#include "widgets/translation.hpp"

#include <QMessageBox>
#include <QTimer>

#include <vtkActor.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTextProperty.h>
#include <vtkTransform.h>

#include <cstdio>
#include <iostream>

namespace morcela::tools {

using widgets::guarded_debug;
using widgets::guarded_error;
using widgets::translated;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.rotate_tool"); }

constexpr int ROTATE_GIZMO_SCREEN_PX = 100;
const std::string HUD_INDENT(12, ' ');

std::string help_line() { return HUD_INDENT + translated("", "CTRL: 1.0\xC2\xB0 Step | SHIFT: Free").toStdString(); }

}  // namespace

RotateTool::RotateTool(services::WindowServices& window, QObject* parent) : QObject(parent), services(window) {}

RotateTool::~RotateTool() = default;

// Rewrites the whole HUD text on each call. With no angle only the help line remains; an angle of
// 12.34 adds a second line ending in ": 12.3" and the degree sign. Does nothing until ensure_hud
// has made the actor.
void RotateTool::set_hud_angle(std::optional<double> angle) {
    if (!hud_) return;
    std::string text = help_line();
    if (angle) {
        char value[64];
        std::snprintf(value, sizeof value, ": %.1f\xC2\xB0", *angle);
        text += "\n" + HUD_INDENT + translated("", "Rotation").toStdString() + value;
    }
    hud_->SetInput(text.c_str());
}

// Makes the text actor once, hidden, and leaves showing it to toggle_rotate_bar. Without a
// renderer nothing is made, and a later call tries again.
void RotateTool::ensure_hud() {
    view::Plotter* plotter = services.plotter();
    if (!hud_ && plotter && plotter->renderer()) {
        guarded_debug(logger(), "close_analysis_view", [&] { services.close_analysis_view(); });
        hud_ = vtkSmartPointer<vtkTextActor>::New();
        hud_->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
        // Top justification makes the text hang down from this point, so the second line grows
        // into the view and not off its upper edge.
        hud_->SetPosition(0.005, 0.99);
        vtkTextProperty* p = hud_->GetTextProperty();
        p->SetFontFamilyToArial();
        p->BoldOn();
        p->ShadowOff();
        p->SetFontSize(16);
        p->SetVerticalJustificationToTop();
        hud_->SetInput(help_line().c_str());
        hud_->VisibilityOff();
        plotter->renderer()->AddActor2D(hud_);
    }
    // The colour is read again on each call, so an existing HUD follows a changed viewport theme
    // the next time the bar is toggled; white is the fallback if the lookup throws.
    if (hud_) {
        std::array<double, 3> colour{1.0, 1.0, 1.0};
        try {
            colour = view::get_viewport_colors().label_fg;
        } catch (const std::exception&) {
        }
        hud_->GetTextProperty()->SetColor(colour.data());
    }
}

void RotateTool::setup_rotate_gizmo() {
    view::Plotter* plotter = services.plotter();
    vtkActor* mesh = services.body_actor();
    if (!rotate_bar_visible || !mesh || !plotter || !plotter->renderer() || !plotter->interactor()) return;
    try {
        // A gizmo still running is ended without cancelling, so its rotation stays on the mesh and
        // becomes part of the new start matrix.
        if (gizmo_) teardown_rotate_gizmo(false);
        vtkActor* fine = services.paint_display_actor();
        // The gizmo turns the body actor, so a visible paint actor gives way to it. The flag
        // records that it was hidden here, so teardown does not reveal one that was already
        // invisible.
        if (fine && fine->GetVisibility()) {
            fine->VisibilityOff();
            mesh->VisibilityOn();
            fine_hidden_ = true;
        }
        auto initial = vtkSmartPointer<vtkMatrix4x4>::New();
        // The full actor matrix must be read before the resets below wipe it. Two copies exist:
        // one goes to the gizmo, the other stays untouched for a cancel.
        mesh->GetMatrix(initial);
        initial_matrix_ = vtkSmartPointer<vtkMatrix4x4>::New();
        initial_matrix_->DeepCopy(initial);
        // Position, orientation, origin and scale are already contained in the saved matrix. Left
        // in place, they would be applied a second time once a user matrix is set.
        mesh->SetUserMatrix(nullptr);
        mesh->SetUserTransform(nullptr);
        mesh->SetPosition(0, 0, 0);
        mesh->SetOrientation(0, 0, 0);
        mesh->SetOrigin(0, 0, 0);
        mesh->SetScale(1.0);
        gizmo_ = std::make_unique<cut_by_plane::RotateGizmo>(
            plotter->renderer(), plotter->interactor(), mesh, initial,
            [this](std::optional<double> angle) { set_hud_angle(angle); }, ROTATE_GIZMO_SCREEN_PX);
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long) {
            guarded_debug(logger(), "render", [&] { services.render(); });
        });
        observer_ = plotter->interactor()->AddObserver(vtkCommand::InteractionEvent, command);
        guarded_debug(logger(), "render", [&] { services.render(); });
    } catch (const std::exception& e) {
        std::cout << "Rotate gizmo failed: " << e.what() << std::endl;
        // The start matrix and the paint flag are kept here, so closing the bar can still put the
        // pose and the paint actor back after a failed start.
        gizmo_.reset();
    }
}

// Ends the gizmo and settles the pose of the mesh: cancel restores the start matrix, otherwise the
// gizmo's final transform becomes the user matrix. It also runs without a gizmo, as when closing
// after a failed start.
void RotateTool::teardown_rotate_gizmo(bool cancel) {
    view::Plotter* plotter = services.plotter();
    if (observer_ && plotter && plotter->interactor()) plotter->interactor()->RemoveObserver(*observer_);
    observer_.reset();
    vtkSmartPointer<vtkTransform> final_transform;
    if (gizmo_) {
        final_transform = vtkSmartPointer<vtkTransform>::New();
        // The result has to be fetched before dispose and reset, since the gizmo is gone
        // afterwards.
        gizmo_->get_final_mesh_transform(final_transform);
        gizmo_->dispose();
        gizmo_.reset();
    }
    vtkActor* mesh = services.body_actor();
    if (mesh) {
        mesh->SetUserTransform(nullptr);
        if (cancel && initial_matrix_) {
            mesh->SetUserMatrix(initial_matrix_);
        } else if (final_transform) {
            auto m = vtkSmartPointer<vtkMatrix4x4>::New();
            m->DeepCopy(final_transform->GetMatrix());
            mesh->SetUserMatrix(m);
        }
    }
    if (fine_hidden_) {
        if (vtkActor* fine = services.paint_display_actor()) fine->VisibilityOn();
        if (mesh) mesh->VisibilityOff();
        fine_hidden_ = false;
    }
    if (cancel) initial_matrix_ = nullptr;
    guarded_debug(logger(), "render", [&] { services.render(); });
}

// With no argument the bar flips from its present visibility. If another tool refuses to close,
// opening stops here with the bar and the gizmo unchanged.
void RotateTool::toggle_rotate_bar(std::optional<bool> show_in) {
    services.ensure_mode_controls();
    QWidget* bar = rotate_bar;
    if (!bar) return;
    const bool show = show_in.value_or(!bar->isVisible());
    if (show && !services.close_other_tools(services::ToolId::Rotate)) return;
    QWidget* view = services.view_widget();
    // Reparenting hides a Qt widget, so this has to come before setVisible.
    if (show && view && bar->parentWidget() != view) bar->setParent(view);
    bar->setVisible(show);
    // Must be set before setup_rotate_gizmo, which returns at once while this flag is false.
    rotate_bar_visible = show;
    ensure_hud();
    if (hud_) {
        set_hud_angle(std::nullopt);
        hud_->SetVisibility(show);
    }
    if (!show) guarded_debug(logger(), "render", [&] { services.render(); });
    if (show) setup_rotate_gizmo();
    else teardown_rotate_gizmo(true);
    if (show) services.show_mode_controls();
    guarded_debug(logger(), "mode controls panel", [&] { services.tool_views_changed(); });
    if (show) {
        if (QWidget* panel = services.mode_controls()) {
            panel->raise();
            QPointer<QWidget> guard = panel;
            // The panel is raised again on the next event loop pass and after 50 ms. The bar is
            // the timer's context, so its deletion drops the pending calls, and the QPointer
            // covers a panel deleted in the meantime.
            for (int delay : {0, 50})
                QTimer::singleShot(delay, bar, [guard] {
                    if (guard) guard->raise();
                });
        }
        bar->raise();
        guarded_debug(logger(), "Rotate bar placement", [&] { services.place_tool_bar(services::ToolId::Rotate); });
    }
}

// Saves the body as a new file and makes that the current one. A missing or empty mesh, or no
// current file, ends it quietly.
void RotateTool::apply_rotation() {
    if (!services.ready_for_body_edit()) return;
    // Fetched while the gizmo is still active, because closing the bar below puts the start matrix
    // back on the actor.
    const vtkSmartPointer<vtkPolyData> world = services.body_world_polydata();
    const auto current = services.current_file();
    if (!world || world->GetNumberOfCells() == 0 || !current) return;
    const auto project = services.project_dir();
    // The project folder wins; without a project the new file goes beside the current one.
    const std::filesystem::path root = project ? *project : current->parent_path();
    if (root.empty()) return;
    const std::filesystem::path target = geom::rotated_body_path(root, *current);
    try {
        io::write_body_file(world, target, target);
    } catch (const std::exception& e) {
        const std::string text = widgets::failure_text(logger(), "Saving the rotated body failed", e);
        QMessageBox::warning(services.window_widget(), translated("rotate operation", "Error"),
                             translated("rotate operation", "Save failed: {error}", {{"error", text}}));
        // Returning before the teardown leaves the bar and the rotation as they were, so the user
        // can try again.
        return;
    }
    // A failed sidecar copy is logged and does not stop the rotation, as the body file is already
    // written.
    guarded_error(logger(), "Copying the paint sidecar failed", [&] {
        if (target.extension() == ".ply") io::copy_sidecar(*current, target);
    });
    // The gizmo must be gone before the new body replaces the one it is attached to.
    teardown_rotate_gizmo(false);
    toggle_rotate_bar(false);
    if (!services.replace_body("Rotate", target, current)) return;
    services.show_status(translated("rotate operation", "Rotation applied. Saved as {filename}",
                                    {{"filename", target.filename().string()}}),
                         5000);
}

}  // namespace morcela::tools
