/*
 * Turns the displayed body with a gizmo and saves the turned geometry as a new body file. Opening
 * the bar takes the placement off the mesh actor and gives it to the gizmo as a starting matrix;
 * closing the bar puts that matrix back. Applying reads the turned geometry, writes it, closes the
 * gizmo and the bar, and then has the new file replace the body. The gizmo, its observer, the
 * saved matrix and the HUD text live in one RotateState, a child of the window, which the
 * functions fetch through state().
 */
#include "ui/mw_ops_rotate.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "cut_by_plane/gizmo_rotate.hpp"
#include "geom/body_tools.hpp"
#include "io/sidecar.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "ui/failure_text.hpp"
#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/theme_loader.hpp"
#include "ui/ui_helpers.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QMessageBox>
#include <QTimer>

#include <vtkMatrix4x4.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>
#include <vtkTransform.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.mw_ops_rotate"); }

constexpr char STATE_NAME[] = "rotateOpsState";
constexpr int ROTATE_GIZMO_SCREEN_PX = 100;
const std::string HUD_INDENT(12, ' ');

// Declared without Q_OBJECT, so it cannot be looked up by its type; state() finds it by object
// name.
struct RotateState : QObject {
    using QObject::QObject;
    std::unique_ptr<cut_by_plane::RotateGizmo> gizmo;
    // The tag AddObserver returned, needed to remove the redraw observer; empty while none is
    // registered.
    std::optional<unsigned long> observer;
    // The actor's full matrix from before the gizmo, put back on cancel. A teardown that keeps the
    // turn leaves it set.
    vtkSmartPointer<vtkMatrix4x4> initial_matrix;
    // True while the paint actor is hidden for the gizmo, so teardown shows it again only if setup
    // had hidden it.
    bool fine_hidden = false;
    vtkSmartPointer<vtkTextActor> hud;  // upper-left corner of the view
};

// Created on first use. The cast is unchecked, so no other direct child of the window may carry
// this object name.
RotateState& state(MainWindow& win) {
    if (auto* found = win.findChild<QObject*>(STATE_NAME, Qt::FindDirectChildrenOnly))
        return *static_cast<RotateState*>(found);
    auto* created = new RotateState(&win);
    created->setObjectName(STATE_NAME);
    return *created;
}

// C2 B0 is the degree sign in UTF-8; the blank after it also ends the hex escape, which would
// otherwise take in further hex digits.
std::string help_line() { return HUD_INDENT + translated("", "CTRL: 1.0\xC2\xB0 Step | SHIFT: Free").toStdString(); }

// Without an angle only the help line is shown. An angle of 12.34 adds a second line whose value
// reads 12.3 with the degree sign.
void set_hud_angle(MainWindow& win, std::optional<double> angle) {
    RotateState& s = state(win);
    if (!s.hud) return;
    std::string text = help_line();
    if (angle) {
        char value[64];
        std::snprintf(value, sizeof value, ": %.1f\xC2\xB0", *angle);
        text += "\n" + HUD_INDENT + translated("", "Rotation").toStdString() + value;
    }
    s.hud->SetInput(text.c_str());
}

void ensure_hud(MainWindow& win) {
    RotateState& s = state(win);
    if (!s.hud && win.plt && win.plt->renderer()) {
        guarded_debug(logger(), "close_analysis_view", [&] { tools::close_analysis_view(*win.analysis_tool); });
        s.hud = vtkSmartPointer<vtkTextActor>::New();
        // Positions now run from 0 to 1 from the lower left corner. With the text justified to its
        // top, (0.005, 0.99) lets it hang down from just under the upper left corner.
        s.hud->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
        s.hud->SetPosition(0.005, 0.99);
        vtkTextProperty* p = s.hud->GetTextProperty();
        p->SetFontFamilyToArial();
        p->BoldOn();
        p->ShadowOff();
        p->SetFontSize(16);
        p->SetVerticalJustificationToTop();
        s.hud->SetInput(help_line().c_str());
        s.hud->VisibilityOff();
        win.plt->renderer()->AddActor2D(s.hud);
    }
    if (s.hud) {
        // White stays when the theme colours cannot be read. The colour is set on each call, not
        // just at creation, so a changed theme shows at the next toggle.
        std::array<double, 3> colour{1.0, 1.0, 1.0};
        try {
            colour = get_viewport_colors().label_fg;
        } catch (const std::exception&) {
        }
        s.hud->GetTextProperty()->SetColor(colour.data());
    }
}

void render(MainWindow& win) {
    if (win.plt) guarded_debug(logger(), "render", [&] { win.plt->render(); });
}

}  // namespace

// Null while no gizmo is active. The state keeps ownership, so the pointer must not be held across
// a teardown.
cut_by_plane::RotateGizmo* rotate_gizmo(MainWindow& win) { return state(win).gizmo.get(); }

void _setup_rotate_gizmo(MainWindow& win) {
    RotateState& s = state(win);
    // The visible flag is tested too, so toggle_rotate_bar has to set it before calling this.
    if (!win._rotate_bar_visible || !win.mesh || !win.plt || !win.plt->renderer() || !win.plt->interactor()) return;
    try {
        // A gizmo already present is closed with its turn kept, so the new one starts from the
        // pose reached so far.
        if (s.gizmo) _teardown_rotate_gizmo(win, false);
        // The gizmo moves win.mesh, so the paint actor is hidden and the mesh shown in its place
        // while it runs.
        if (win._paint_display_actor && win._paint_display_actor->GetVisibility()) {
            win._paint_display_actor->VisibilityOff();
            win.mesh->VisibilityOn();
            s.fine_hidden = true;
        }
        auto initial = vtkSmartPointer<vtkMatrix4x4>::New();
        // The matrix combines position, orientation, origin, scale and user matrix, so it must be
        // read before the resets below.
        win.mesh->GetMatrix(initial);
        s.initial_matrix = vtkSmartPointer<vtkMatrix4x4>::New();
        // A separate copy: the other matrix goes to the gizmo, and the one kept for cancelling
        // must not change with it.
        s.initial_matrix->DeepCopy(initial);
        // The placement is already contained in the matrix given to the gizmo; left on the actor,
        // it would be applied twice.
        win.mesh->SetUserMatrix(nullptr);
        win.mesh->SetUserTransform(nullptr);
        win.mesh->SetPosition(0, 0, 0);
        win.mesh->SetOrientation(0, 0, 0);
        win.mesh->SetOrigin(0, 0, 0);
        win.mesh->SetScale(1.0);
        MainWindow* w = &win;
        s.gizmo = std::make_unique<cut_by_plane::RotateGizmo>(
            win.plt->renderer(), win.plt->interactor(), win.mesh, initial,
            [w](std::optional<double> angle) { set_hud_angle(*w, angle); }, ROTATE_GIZMO_SCREEN_PX);
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([w](vtkObject*, unsigned long) { render(*w); });
        // Redraws the view at each interaction step, so the turning body is followed while the
        // mouse moves.
        s.observer = win.plt->interactor()->AddObserver(vtkCommand::InteractionEvent, command);
        render(win);
    } catch (const std::exception& e) {
        std::cout << "Rotate gizmo failed: " << e.what() << std::endl;
        // The actor has lost its placement by now, but the saved matrix remains, so closing the
        // bar restores it.
        s.gizmo.reset();
    }
}

// With cancel the actor gets its former matrix back, otherwise it keeps the pose reached with the
// gizmo. Without a gizmo the observer and transform steps are skipped, so a repeated call is
// possible.
void _teardown_rotate_gizmo(MainWindow& win, bool cancel) {
    RotateState& s = state(win);
    if (s.observer && win.plt && win.plt->interactor()) win.plt->interactor()->RemoveObserver(*s.observer);
    s.observer.reset();
    vtkSmartPointer<vtkTransform> final_transform;
    if (s.gizmo) {
        final_transform = vtkSmartPointer<vtkTransform>::New();
        // Read before dispose, while the gizmo still exists.
        s.gizmo->get_final_mesh_transform(final_transform);
        s.gizmo->dispose();
        s.gizmo.reset();
    }
    if (win.mesh) {
        win.mesh->SetUserTransform(nullptr);
        if (cancel && s.initial_matrix) {
            win.mesh->SetUserMatrix(s.initial_matrix);
        } else if (final_transform) {
            auto m = vtkSmartPointer<vtkMatrix4x4>::New();
            // Copied, so that the actor's matrix does not depend on the local transform.
            m->DeepCopy(final_transform->GetMatrix());
            win.mesh->SetUserMatrix(m);
        }
    }
    if (s.fine_hidden) {
        if (win._paint_display_actor) win._paint_display_actor->VisibilityOn();
        if (win.mesh) win.mesh->VisibilityOff();
        s.fine_hidden = false;
    }
    if (cancel) s.initial_matrix = nullptr;
    render(win);
}

void toggle_rotate_bar(MainWindow& win, std::optional<bool> show_in) {
    win._ensure_scale_ui();
    QWidget* bar = win.rotate_bar;
    if (!bar) return;
    const bool show = show_in.value_or(!bar->isVisible());
    if (show) win._close_other_overlays("rotate");
    // setParent hides a widget, so the visibility is set after it.
    if (show && win.vtk_widget && bar->parentWidget() != win.vtk_widget) bar->setParent(win.vtk_widget);
    bar->setVisible(show);
    win._rotate_bar_visible = show;
    ensure_hud(win);
    RotateState& s = state(win);
    if (s.hud) {
        set_hud_angle(win, std::nullopt);
        s.hud->SetVisibility(show);
    }
    if (!show) render(win);
    if (show) _setup_rotate_gizmo(win);
    else _teardown_rotate_gizmo(win, true);
    if (show && win.mode_controls_panel) win.mode_controls_panel->setVisible(true);
    guarded_debug(logger(), "mode controls panel", [&] { win._update_mode_controls_panel_visibility(); });
    if (show) {
        if (win.mode_controls_panel) {
            win.mode_controls_panel->raise();
            QPointer<QWidget> panel = win.mode_controls_panel;
            // Raised again at the next turn and after 50 ms, in case later layout work changes the
            // stacking. The timers go with the bar, and the QPointer covers a deleted panel.
            for (int delay : {0, 50})
                QTimer::singleShot(delay, bar, [panel] {
                    if (panel) panel->raise();
                });
        }
        bar->raise();
        guarded_debug(logger(), "Rotate bar placement", [&] { call_optional(win.optional_ops._reposition_rotate_controls); });
    }
}

void apply_rotation(MainWindow& win) {
    if (!controllers::ensure_fine_ready(win) || !controllers::ensure_project_for_stl_edit(win)) return;
    // Taken while the actor still carries the turn; after the teardown and the closing of the bar
    // it would be gone.
    const vtkSmartPointer<vtkPolyData> world = MainWindowOps::_get_world_polydata(win.mesh);
    const auto current = win.current_stl_path();
    if (!world || world->GetNumberOfCells() == 0 || !current) return;
    // Without a project the file goes beside the current one. A bare file name has an empty parent
    // path, and the operation then stops.
    const std::filesystem::path root = win.project_dir() ? *win.project_dir() : current->parent_path();
    if (root.empty()) return;
    const std::filesystem::path target = geom::rotated_body_path(root, *current);
    try {
        controllers::write_body_file(world, target, target);
    } catch (const std::exception& e) {
        const std::string text = failure_text(logger(), "Saving the rotated body failed", e);
        QMessageBox::warning(&win, translated("rotate operation", "Error"),
                             translated("rotate operation", "Save failed: {error}", {{"error", text}}));
        // Nothing has been torn down yet, so the bar and the gizmo stay and saving can be tried
        // again.
        return;
    }
    guarded_error(logger(), "Copying the paint sidecar failed", [&] {
        if (target.extension() == ".ply") io::copy_sidecar(*current, target);
    });
    _teardown_rotate_gizmo(win, false);
    // Closing the bar runs the teardown once more as a cancel: the old actor returns to its saved
    // matrix before the new file takes its place.
    toggle_rotate_bar(win, false);
    // The status text follows only when the new body was really loaded.
    if (!controllers::finish_body_replacement(win, "Rotate", target, current).loaded) return;
    _emit_status_message(win,
                         translated("rotate operation", "Rotation applied. Saved as {filename}",
                                    {{"filename", target.filename().string()}}),
                         5000);
}

void install_rotate_operations(MainWindow& win) {
    MainWindow* w = &win;
    state(win);
    win.optional_ops.toggle_rotate_bar = [w](bool show) { toggle_rotate_bar(*w, show); };
    win.optional_ops.apply_rotation = [w] { apply_rotation(*w); };
}

}  // namespace morcela::ui
