/*
 * Keeps named objects in one widget's VTK scene and named callbacks on its interactor. add_mesh
 * builds an actor and passes it to add_actor, which replaces an entry of the same name in props_;
 * callbacks_ holds the event and tag needed to take an observer off again. The renderer and
 * interactor are held weakly and may vanish first, so they are tested before use. Scene changes
 * end in render(), which only requests a frame, while render_now() goes through the widget's
 * immediate path. CharEvent callbacks have to be added after the interaction style, because
 * installing a style through default_interaction_mode drops them.
 */
#include "view/plotter.hpp"

#include "core/log.hpp"
#include "view/function_command.hpp"
#include "view/vtk_view.hpp"

#include <QColor>

#include <vtkActor.h>
#include <vtkCellData.h>
#include <vtkCommand.h>
#include <vtkInteractorStyleJoystickCamera.h>
#include <vtkInteractorStyleTerrain.h>
#include <vtkInteractorStyleTrackballActor.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <exception>

namespace morcela::view {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.view.plotter"); }

}  // namespace

std::optional<std::array<double, 3>> colour_from_name(const std::string& name) {
    // '#' forms are refused here because QColor would accept them too; parse_colour reads those
    // itself.
    if (name.empty() || name.front() == '#') return std::nullopt;
    const QColor colour = QColor::fromString(QString::fromStdString(name));
    // The alpha test turns away "transparent", which Qt knows as a valid name. An accepted name is
    // scaled by 255: "darkgray" is 169, 169, 169 and gives about 0.663 for each channel.
    if (!colour.isValid() || colour.alpha() != 255) return std::nullopt;
    return std::array<double, 3>{colour.red() / 255.0, colour.green() / 255.0, colour.blue() / 255.0};
}

Plotter::Plotter(VtkView* widget, QObject* parent)
    : QObject(parent), widget_(widget), view_guard_(widget) {
    if (widget_) {
        renderer_ = widget_->renderer();
        interactor_ = widget_->interactor();
        // Core profiles draw 1-pixel lines only: wider ones (edges, sections, the pivot
        // cross) go through VTK's geometry shader.
        widget_->render_window()->SetForceMaximumHardwareLineWidth(1.0f);
    }
}

Plotter::~Plotter() {
    // The weak pointer is null once the interactor is destroyed, and its observers went with it.
    // While it lives, the callbacks must come off, or they could still fire after the plotter is
    // gone.
    if (!interactor_) return;
    for (const auto& [name, entry] : callbacks_) interactor_->RemoveObserver(entry.second);
}

// widget_ is a plain pointer that keeps its address after the widget dies, so it is handed out
// only while both the guard and the interactor still stand.
VtkView* Plotter::live_widget() const { return view_guard_ && interactor_ ? widget_ : nullptr; }

vtkRenderer* Plotter::renderer() const { return renderer_; }

vtkRenderWindow* Plotter::render_window() const { return renderer_ ? renderer_->GetRenderWindow() : nullptr; }

vtkRenderWindowInteractor* Plotter::interactor() const { return interactor_; }

vtkActor* Plotter::add_mesh(vtkPolyData* mesh, const std::string& name, const MeshStyle& style) {
    if (!mesh) {
        logger().warning("add_mesh ", name, ": no mesh");
        return nullptr;
    }
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(mesh);
    // Point colours win over cell colours, and a named array the mesh lacks falls through to the
    // next choice, ending at the plain colour. This branch also changes the caller's mesh, by
    // making the array its active scalars.
    if (!style.rgb_points.empty() && mesh->GetPointData()->GetArray(style.rgb_points.c_str())) {
        mesh->GetPointData()->SetActiveScalars(style.rgb_points.c_str());
        mapper->SetScalarModeToUsePointFieldData();
        mapper->SelectColorArray(style.rgb_points.c_str());
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
    } else if (!style.rgb_cells.empty() && mesh->GetCellData()->GetArray(style.rgb_cells.c_str())) {
        mapper->SetScalarModeToUseCellFieldData();
        mapper->SelectColorArray(style.rgb_cells.c_str());
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
    } else {
        mapper->ScalarVisibilityOff();
    }

    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    vtkProperty* property = actor->GetProperty();
    property->SetColor(style.colour[0], style.colour[1], style.colour[2]);
    property->SetOpacity(style.opacity);
    property->SetEdgeVisibility(style.show_edges);
    property->SetEdgeColor(style.edge_colour[0], style.edge_colour[1], style.edge_colour[2]);
    property->SetLineWidth(static_cast<float>(style.line_width));
    actor->SetPickable(style.pickable);
    add_actor(actor, name);
    // add_actor refuses the actor when the renderer is gone; the local reference is then the last
    // one, so null is returned instead of a pointer about to dangle. Otherwise props_ keeps the
    // actor alive until its name is replaced, removed or cleared.
    return this->actor(name) == actor ? actor.Get() : nullptr;
}

void Plotter::add_actor(vtkProp* prop, const std::string& name, bool render) {
    if (!prop || !renderer_) {
        logger().warning("add_actor ", name, ": ", prop ? "the view is gone" : "no object");
        return;
    }
    vtkSmartPointer<vtkProp> keep = prop;  // the replaced entry may be the same prop
    // Removed without rendering, so no frame is requested with the object absent. A replaced name
    // moves to the end of the order: A, B becomes B, A after adding A again.
    remove_actor(name, false);
    renderer_->AddViewProp(prop);
    props_.emplace_back(name, keep);
    if (render) this->render();
}

bool Plotter::remove_actor(const std::string& name, bool render) {
    const auto it = std::find_if(props_.begin(), props_.end(), [&](const auto& e) { return e.first == name; });
    if (it == props_.end()) return false;
    // The entry is erased even when the renderer is gone, so the list still lets go of its
    // reference.
    if (renderer_) renderer_->RemoveViewProp(it->second);
    props_.erase(it);
    if (render) this->render();
    return true;
}

vtkProp* Plotter::actor(const std::string& name) const {
    for (const auto& [n, prop] : props_)
        if (n == name) return prop;
    return nullptr;
}

std::vector<std::string> Plotter::actor_names() const {
    std::vector<std::string> names;
    names.reserve(props_.size());
    for (const auto& entry : props_) names.push_back(entry.first);
    return names;
}

void Plotter::clear(bool render) {
    // Only objects in props_ leave the renderer; props put into it directly stay.
    if (renderer_)
        for (const auto& entry : props_) renderer_->RemoveViewProp(entry.second);
    props_.clear();
    if (render) this->render();
}

void Plotter::set_background(double r, double g, double b) {
    if (!renderer_) return;
    renderer_->SetBackground(r, g, b);
    render();
}

void Plotter::reset_camera() {
    if (!renderer_) return;
    renderer_->ResetCamera();
    render();
}

void Plotter::render() {
    if (VtkView* view = live_widget()) view->request_render();
}

void Plotter::render_now() {
    if (VtkView* view = live_widget()) view->render_now();
}

QImage Plotter::screenshot() {
    VtkView* view = live_widget();
    // A null image stands for a view that is gone, so callers test isNull().
    return view ? view->grabFramebuffer() : QImage();
}

void Plotter::set_interaction_mode(int mode) {
    if (mode_hook_) {
        try {
            // True from the hook ends the call; false or a std::exception falls through to the
            // built-in routine. A hook that wants that routine itself calls
            // default_interaction_mode, since calling set_interaction_mode from inside would enter
            // the hook again.
            if (mode_hook_(*this, mode)) return;
        } catch (const std::exception& e) {
            logger().warning("interaction mode hook failed: ", e.what());
        }
    }
    default_interaction_mode(mode);
}

void Plotter::set_user_mode_hook(ModeHook hook) { mode_hook_ = std::move(hook); }

void Plotter::default_interaction_mode(int mode) {
    if (!interactor_) return;
    vtkSmartPointer<vtkInteractorObserver> style;
    switch (mode) {
        case TrackballCamera: style = vtkSmartPointer<vtkInteractorStyleTrackballCamera>::New(); break;
        case TrackballActor: style = vtkSmartPointer<vtkInteractorStyleTrackballActor>::New(); break;
        case JoystickCamera: style = vtkSmartPointer<vtkInteractorStyleJoystickCamera>::New(); break;
        case Terrain: style = vtkSmartPointer<vtkInteractorStyleTerrain>::New(); break;
        // An unknown mode returns before anything changes, so the current style and the CharEvent
        // observers stay.
        default: logger().warning("unknown interaction mode ", mode); return;
    }
    // Setting the style attaches its own observers, CharEvent among them, so the removal below has
    // to come second.
    interactor_->SetInteractorStyle(style);
    // VTK's single-letter commands (wireframe, stereo, quit...) never run.
    remove_all_observers(vtkCommand::CharEvent);
}

void Plotter::show() {
    set_interaction_mode(TrackballCamera);
    render();
}

void Plotter::add_callback(const std::string& name, unsigned long event, Callback callback) {
    // The old callback goes first, even if the new one is empty, so adding an empty callback
    // amounts to removing the name.
    remove_callback(name);
    if (!interactor_ || !callback) return;
    auto command = vtkSmartPointer<FunctionCommand>::New();
    // The name is copied in for the log message. A std::exception stops here instead of unwinding
    // through VTK's event dispatch. The cast holds because the command is attached only to the
    // interactor.
    command->set_function([name, callback = std::move(callback)](vtkObject* caller, unsigned long id) {
        try {
            callback(static_cast<vtkRenderWindowInteractor*>(caller), id);
        } catch (const std::exception& e) {
            logger().warning("callback ", name, " failed: ", e.what());
        }
    });
    callbacks_[name] = {event, interactor_->AddObserver(event, command)};
}

bool Plotter::remove_callback(const std::string& name) {
    const auto it = callbacks_.find(name);
    if (it == callbacks_.end()) return false;
    if (interactor_) interactor_->RemoveObserver(it->second.second);
    callbacks_.erase(it);
    return true;
}

void Plotter::remove_all_observers(unsigned long event) {
    if (interactor_) interactor_->RemoveObservers(event);
    // Our entries for the event are dropped as well, so no later remove_callback works with a tag
    // whose observer is already gone.
    std::erase_if(callbacks_, [event](const auto& entry) { return entry.second.first == event; });
}

}  // namespace morcela::view
