#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>

#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class vtkActor;
class vtkInteractorObserver;
class vtkPolyData;
class vtkProp;
class vtkRenderer;
class vtkRenderWindow;
class vtkRenderWindowInteractor;

namespace morcela::view {

class VtkView;

// The colour table of the scene layer: an SVG/CSS colour name ("white", "darkgray",
// case-insensitive) as RGB in 0..1, or none for an unknown name.
std::optional<std::array<double, 3>> colour_from_name(const std::string& name);

// How add_mesh draws a mesh.
struct MeshStyle {
    std::array<double, 3> colour{0.8, 0.8, 0.8};  // 0..1, used when no scalars are shown
    double opacity = 1.0;
    bool show_edges = false;
    std::array<double, 3> edge_colour{0.15, 0.15, 0.15};
    bool pickable = true;
    // Name of a cell array of 3 unsigned chars drawn as direct colours ("RGB"); empty: plain colour.
    std::string rgb_cells;
    // Name of a point array of 3 unsigned chars drawn as direct colours; used before rgb_cells.
    std::string rgb_points;
    double line_width = 1.0;
};

// The scene layer over one render widget: named scene objects, rendering,
// screenshots, named interactor callbacks and the interaction-mode reset.
class Plotter : public QObject {
    Q_OBJECT
public:
    explicit Plotter(VtkView* widget, QObject* parent = nullptr);
    ~Plotter() override;

    VtkView* widget() const { return widget_; }
    vtkRenderer* renderer() const;
    vtkRenderWindow* render_window() const;
    vtkRenderWindowInteractor* interactor() const;

    // Adds (or replaces, same name) a mesh drawn with style; returns its actor.
    vtkActor* add_mesh(vtkPolyData* mesh, const std::string& name, const MeshStyle& style = {});
    // Adds (or replaces, same name) any prop; renders when asked (not while a frame is drawn).
    void add_actor(vtkProp* prop, const std::string& name, bool render = true);
    // Removes the named object; false when there is none. Renders when asked.
    bool remove_actor(const std::string& name, bool render = true);
    // The named object or null.
    vtkProp* actor(const std::string& name) const;
    // Names of the objects present, in the order they were added.
    std::vector<std::string> actor_names() const;
    // Removes every named object.
    void clear(bool render = true);

    void set_background(double r, double g, double b);
    void reset_camera();
    void render();
    // Renders the scene before returning (VTK's frame and depth buffer are current,
    // as pickers need), then asks Qt to show it; a widget never shown only gets the request.
    void render_now();

    // The picture currently shown by the widget.
    QImage screenshot();

    // The interaction modes of set_interaction_mode.
    enum InteractionMode : int { TrackballCamera = 0, TrackballActor = 1, JoystickCamera = 2, Terrain = 3 };

    // Installs the interaction style of a mode: 0 (or "TrackballCamera") is the
    // standard camera. Goes through the user-mode hook when one is set; the layer's
    // own routine installs a plain trackball-camera style and removes every
    // CharEvent observer (VTK's single-letter commands never run).
    void set_interaction_mode(int mode = 0);
    // A hook that replaces set_interaction_mode; it returns false to let the
    // layer's own routine run.
    using ModeHook = std::function<bool(Plotter&, int mode)>;
    void set_user_mode_hook(ModeHook hook);
    // The layer's own routine, without the hook.
    void default_interaction_mode(int mode);

    // First show: installs the standard interaction mode (through the hook) and renders.
    void show();

    // Named callbacks on interactor events (vtkCommand event ids). Adding a name again
    // replaces its callback; remove_callback drops it.
    using Callback = std::function<void(vtkRenderWindowInteractor*, unsigned long event)>;
    void add_callback(const std::string& name, unsigned long event, Callback callback);
    bool remove_callback(const std::string& name);
    // Drops every observer of one interactor event (ours and others').
    void remove_all_observers(unsigned long event);

private:
    // The widget while its VTK objects are alive (a plotter may outlive them as its child).
    VtkView* live_widget() const;

    VtkView* widget_;
    std::vector<std::pair<std::string, vtkSmartPointer<vtkProp>>> props_;
    std::map<std::string, std::pair<unsigned long, unsigned long>> callbacks_;  // name -> (event, tag)
    ModeHook mode_hook_;
    QPointer<VtkView> view_guard_;
    vtkWeakPointer<vtkRenderer> renderer_;
    vtkWeakPointer<vtkRenderWindowInteractor> interactor_;
};

}  // namespace morcela::view
