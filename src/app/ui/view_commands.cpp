/*
 * Runs three toolbar view commands against a MainWindow and connects them to their actions. The
 * zoom command tries the explode widget first and falls back to the main plotter; the edge command
 * walks the plotter's actors by name and renders once after the loop. Without a plotter, both
 * leave the main view alone.
 */
#include "ui/view_commands.hpp"

#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "ui/section_view.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/plotter.hpp"
#include "view/viewer.hpp"

#include <QAction>

#include <vtkActor.h>
#include <vtkProperty.h>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.view_commands"); }

}  // namespace

void zoom_whole_scene(MainWindow& window) {
    if (window.explode().explode_widget) {
        try {
            // A widget that does not implement ExplodeViewApi, or a reset that throws, ends up at
            // the main plotter below.
            if (auto* view = dynamic_cast<widgets::ExplodeViewApi*>(window.explode().explode_widget.data())) {
                view->_reset_camera_view();
                return;
            }
        } catch (const std::exception& e) {
            logger().warning("Explode view camera reset failed: ", e.what());
        }
    }
    if (!window.plt) return;
    window.plt->reset_camera();
    window.plt->render();
}

void set_scene_triangle_edges(MainWindow& window, bool on) {
    if (!window.plt) return;
    for (const std::string& name : window.plt->actor_names()) {
        auto* actor = vtkActor::SafeDownCast(window.plt->actor(name));
        // SafeDownCast gives null for props that are not a vtkActor, such as 2D text.
        if (!actor) continue;
        vtkProperty* property = actor->GetProperty();
        property->SetEdgeVisibility(on);
        if (on) {
            const view::Rgb colour = view::actor_edge_color(actor);
            property->SetEdgeColor(colour[0], colour[1], colour[2]);
        }
    }
    window.plt->render();
}

void set_section_view(MainWindow& window, bool on) { set_active(window, on); }

void connect_view_commands(MainWindow& window) {
    Ui_MainWindow& ui = *window.ui;
    MainWindow* target = &window;
    QObject::connect(ui.actionZoomAll, &QAction::triggered, &window, [target] { zoom_whole_scene(*target); });
    // Unlike triggered, toggled also fires when code changes the check state.
    QObject::connect(ui.actionDisplayTriangles, &QAction::toggled, &window,
                     [target](bool on) { set_scene_triangle_edges(*target, on); });
    QObject::connect(ui.actionSectionView, &QAction::toggled, &window,
                     [target](bool on) { set_section_view(*target, on); });
}

}  // namespace morcela::ui
