/*
 * Builds, moves, picks and styles the cutting planes of the PreSplit in the 3D view. A plane is a
 * shared PlaneSpec holding a translucent quad, the lines where it cuts the body, and the opacities
 * and widths saved while it is hovered, dragged or dimmed. The list in the window's PreSplit tool
 * is the source of truth: edits change planes first, then rebuild the boxes from them, then
 * refresh the statistics, which count those boxes. A drag runs from begin through updates to end
 * or cancel, and the camera style is detached in between.
 */
#include "ui/presplit_planes.hpp"

#include "controllers/presplit.hpp"
#include "core/log.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "planning/plane_fit.hpp"
#include "support/i18n.hpp"
#include "ui/body_sections.hpp"
#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/printer_ops.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/event_utils.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QAbstractButton>
#include <QCursor>
#include <QEvent>
#include <QSpinBox>
#include <QWidget>

#include <vtkCellArray.h>
#include <vtkCellPicker.h>
#include <vtkIdTypeArray.h>
#include <vtkInteractorObserver.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkPoints.h>
#include <vtkPolyDataMapper.h>
#include <vtkPropPicker.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace morcela::ui {

using morcela::widgets::guarded_error;

using planning::AxisSectionStats;
using planning::Bounds;
using planning::GridPlane;
using view::PlaneSpec;
using planning::Vec3;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.presplit_planes"); }

// Hover, drag and dimming each overwrite a plane's opacity with one of these values and keep the
// earlier value in a field of their own, so the order in which the effects start and stop decides
// what is restored.
constexpr double HIGHLIGHT_ALPHA = 0.55;
constexpr double HIGHLIGHT_LINE_WIDTH_FACTOR = 2.0;
constexpr double DIM_ALPHA = 0.08;
constexpr double DIM_LINE_ALPHA = 0.15;
constexpr double HOVER_ALPHA = 0.4;
constexpr double OUTLINE_LINE_WIDTH = 2.5;
// VTK takes this as a fraction of the view's diagonal: on a diagonal of 1000 pixels it allows
// about 5 pixels.
constexpr double CELL_PICK_TOLERANCE = 0.005;

std::size_t at(int axis) { return static_cast<std::size_t>(axis); }

void render(MainWindow& win) {
    if (win.plt) morcela::widgets::guarded_debug(logger(), "Render", [&] { win.plt->render(); });
}

// Runs step and ignores its failure.
void quietly(const char* what, const std::function<void()>& step) { morcela::widgets::guarded_debug(logger(), what, step); }

// An axis letter missing from PLANE_COLORS is drawn white, and so is a colour name that cannot be
// resolved, so callers always get a usable colour.
std::array<double, 3> axis_rgb(const MainWindow& win, int axis) {
    const PresplitTool& presplit = win.presplit();
    const std::string letter = planning::axis_upper_letter(axis);
    const auto it = presplit.PLANE_COLORS.find(letter);
    const std::string name = it != presplit.PLANE_COLORS.end() ? it->second : "white";
    return view::colour_from_name(name).value_or(std::array<double, 3>{1.0, 1.0, 1.0});
}

// Unlike axis_rgb this gives an empty name for a missing letter: it fills the plane's stored
// colour, while drawing goes through axis_rgb.
std::string axis_colour_name(const MainWindow& win, int axis) {
    const PresplitTool& presplit = win.presplit();
    const auto it = presplit.PLANE_COLORS.find(planning::axis_upper_letter(axis));
    return it != presplit.PLANE_COLORS.end() ? it->second : std::string();
}

vtkSmartPointer<vtkActor> make_actor(vtkPolyData* data) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    // With scalar colouring on, data arrays could override the colour set on the actor's property,
    // which is where the axis colour goes.
    mapper->ScalarVisibilityOff();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    return actor;
}

// Null comes back for a missing actor or mapper and for input that is not poly data, so callers
// that may hold such an actor test the result.
vtkPolyData* data_of(vtkActor* actor) {
    if (!actor || !actor->GetMapper()) return nullptr;
    return vtkPolyData::SafeDownCast(actor->GetMapper()->GetInputDataObject(0, 0));
}

// The four corners of a quad across the extent at value on axis.
std::array<Vec3, 4> quad_corners(int axis, double value, const std::array<std::array<double, 2>, 3>& extent) {
    // u and v are the two axes that span the quad, in rising order: 1 and 2 for an X plane, 0 and
    // 2 for Y, 0 and 1 for Z.
    const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
    std::array<Vec3, 4> corners{};
    // The corners run around the rim: low-low, high-low, high-high, low-high. A crosswise order
    // would fold the face, and build_outline relies on neighbours in this order when it joins
    // corner i to corner i + 1.
    const double us[4] = {extent[at(u)][0], extent[at(u)][1], extent[at(u)][1], extent[at(u)][0]};
    const double vs[4] = {extent[at(v)][0], extent[at(v)][0], extent[at(v)][1], extent[at(v)][1]};
    for (int i = 0; i < 4; ++i) {
        corners[at(i)][at(axis)] = value;
        corners[at(i)][at(u)] = us[i];
        corners[at(i)][at(v)] = vs[i];
    }
    return corners;
}

// A one-face mesh with lighting off.
vtkSmartPointer<vtkActor> _make_quad(const std::array<Vec3, 4>& corners, const std::array<double, 3>& colour,
                                     double opacity) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    for (const Vec3& c : corners) points->InsertNextPoint(c.data());
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType ids[4] = {0, 1, 2, 3};
    polys->InsertNextCell(4, ids);
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(points);
    data->SetPolys(polys);
    auto actor = make_actor(data);
    actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    actor->GetProperty()->SetOpacity(opacity);
    actor->GetProperty()->LightingOff();
    return actor;
}

// Moves the quad by rewriting its points in place, so the actor, its name in the view and its
// entry in cube_grid_actors stay valid. Data with a point count other than four is left alone.
void set_quad_corners(vtkActor* quad, const std::array<Vec3, 4>& corners) {
    vtkPolyData* data = data_of(quad);
    if (!data || !data->GetPoints() || data->GetNumberOfPoints() != 4) return;
    for (vtkIdType i = 0; i < 4; ++i) data->GetPoints()->SetPoint(i, corners[at(int(i))].data());
    // Writing points one by one does not raise VTK's modification time, and without these calls
    // the view could go on drawing the old place.
    data->GetPoints()->Modified();
    data->Modified();
}

void _set_actor_visibility(vtkActor* actor, bool visible) {
    if (actor) quietly("Visibility", [&] { actor->SetVisibility(visible ? 1 : 0); });
}

void _force_line_color(vtkActor* lines, const std::array<double, 3>& colour) {
    if (!lines) return;
    quietly("Line colour", [&] {
        if (auto* mapper = lines->GetMapper()) mapper->ScalarVisibilityOff();
        lines->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    });
}

// Without a body this is a box from -1 to 1 on each axis, so planes can still be given an extent.
Bounds margin_box(MainWindow& win) {
    const auto bounds = body_bounds(win);
    return bounds ? planning::margin_box(*bounds, win.presplit().PLANE_MARGIN_MM) : Bounds{-1, 1, -1, 1, -1, 1};
}

std::array<std::array<double, 2>, 3> extent_of(const Bounds& box) {
    return {{{box[0], box[1]}, {box[2], box[3]}, {box[4], box[5]}}};
}

// Cuts the body at the plane's place into its lines object; the point count.
long long recut(MainWindow& win, PlaneSpec& plane) {
    // The VTK plane only mirrors the place and direction. The cut itself comes from the shared
    // sectioner, which needs just the axis and the coordinate along it.
    if (!plane.vtk_plane) plane.vtk_plane = vtkSmartPointer<vtkPlane>::New();
    plane.vtk_plane->SetOrigin(plane.position.data());
    plane.vtk_plane->SetNormal(plane.normal.data());
    plane.has_cutter = true;
    planning::SectionLines section;
    // Without a sectioner the section stays empty and still goes through the steps below, so old
    // statistics are not kept for the new place.
    if (const planning::PlaneSectioner* sectioner = plane_sectioner(win))
        section = sectioner->cut(plane.axis(), plane.coordinate());
    plane.section = planning::section_stats(section);
    // The lines actor is made on the first cut and refilled later. A recut therefore keeps its
    // colour, width and name in the view, which a drag depends on as it recuts at each step.
    if (!plane.intersection_actor) {
        auto data = vtkSmartPointer<vtkPolyData>::New();
        plane.intersection_actor = make_actor(data);
        plane.intersection_actor->GetProperty()->SetLineWidth(static_cast<float>(win.presplit().INTERSECTION_LINE_WIDTH));
        plane.intersection_actor->GetProperty()->LightingOff();
    }
    plane.section_points = fill_section(data_of(plane.intersection_actor), section);
    return plane.section_points;
}

void add_to_view(MainWindow& win, vtkActor* actor, const std::string& name) {
    if (win.plt && actor) quietly("Add plane object", [&] { win.plt->add_actor(actor, name); });
}

void remove_from_view(MainWindow& win, const std::string& name) {
    if (win.plt && !name.empty()) quietly("Remove plane object", [&] { win.plt->remove_actor(name, false); });
}

// Makes a plane with its quad over extent and its section lines.
PlanePtr make_plane(MainWindow& win, const Vec3& normal, const Vec3& position,
                    const std::array<std::array<double, 2>, 3>& extent) {
    // The serial is raised before use and never reused here, so names differ between planes: with
    // the counter at 7 the new pair is presplit_plane_8 and presplit_section_8. Removal from the
    // view goes by these names, so a repeated one could take away another plane's objects.
    auto plane = std::make_shared<PlaneSpec>();
    plane->normal = normal;
    plane->position = position;
    const int axis = plane->axis();
    plane->color = axis_colour_name(win, axis);
    const int serial = ++win.presplit()._plane_serial;
    plane->quad_name = "presplit_plane_" + std::to_string(serial);
    plane->lines_name = "presplit_section_" + std::to_string(serial);
    plane->plane_actor = _make_quad(quad_corners(axis, plane->coordinate(), extent), axis_rgb(win, axis), win.presplit().PLANE_ALPHA);
    _set_actor_visibility(plane->plane_actor, win.presplit().planes_visible);
    add_to_view(win, plane->plane_actor, plane->quad_name);
    // The first recut creates the lines actor, so it has to come before that actor is coloured,
    // shown or hidden, and added to the view.
    recut(win, *plane);
    _force_line_color(plane->intersection_actor, axis_rgb(win, axis));
    _set_actor_visibility(plane->intersection_actor, win.presplit().planes_visible);
    add_to_view(win, plane->intersection_actor, plane->lines_name);
    // The plane is listed twice, as a plane and as a grid actor. Code that drops planes must keep
    // both lists in step, because the statistics count visible planes from the second one.
    win.presplit().planes.push_back(plane);
    win.presplit().cube_grid_actors.push_back(plane->plane_actor);
    return plane;
}

// Returns a separate list in rising order of coordinate, so callers can move or remove planes
// while walking it. Planes at equal coordinates keep their order from the main list.
std::vector<PlanePtr> planes_of_axis(MainWindow& win, int axis) {
    std::vector<PlanePtr> out;
    for (const PlanePtr& p : win.presplit().planes)
        if (p && p->axis() == axis) out.push_back(p);
    std::stable_sort(out.begin(), out.end(),
                     [](const PlanePtr& a, const PlanePtr& b) { return a->coordinate() < b->coordinate(); });
    return out;
}

void erase_actor(std::vector<vtkSmartPointer<vtkProp>>& list, vtkProp* prop) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.GetPointer() == prop; }),
               list.end());
}

// Falls back to 1.0 without a widget or with a ratio that is not positive, so coordinates are
// never multiplied by zero.
double device_pixel_ratio(MainWindow& win) {
    if (!win.vtk_widget) return 1.0;
    const double ratio = win.vtk_widget->devicePixelRatioF();
    return ratio > 0.0 ? ratio : 1.0;
}

std::optional<int> render_height(MainWindow& win) {
    if (!win.plt || !win.plt->render_window()) return std::nullopt;
    const int* size = win.plt->render_window()->GetSize();
    if (!size) return std::nullopt;
    return size[1];
}

void set_cursor(MainWindow& win, Qt::CursorShape shape) {
    if (win.vtk_widget) quietly("Cursor", [&] { win.vtk_widget->setCursor(QCursor(shape)); });
}

// No filter and an unknown letter both give an empty result here. PickFilter reads that as no
// restriction, so code that needs a real axis has to test for it separately.
std::optional<int> axis_index(const std::optional<std::string>& letter) {
    return letter ? planning::axis_from_letter(*letter) : std::nullopt;
}

// Pickable state of the quads while picking with a filter; restored by the destructor.
class PickFilter {
public:
    // Quads of other axes are made unpickable for the life of this object, so a pick goes through
    // them to a candidate behind. With the filter at X, a Z quad in front of an X quad no longer
    // takes the hit. The earlier state of each quad is saved before it is changed.
    PickFilter(MainWindow& win, const std::optional<std::string>& filter) {
        const auto axis = axis_index(filter);
        for (const PlanePtr& p : win.presplit().planes) {
            if (!p || !p->plane_actor) continue;
            const bool candidate = !axis || p->axis() == *axis;
            saved_.emplace_back(p->plane_actor, p->plane_actor->GetPickable());
            if (!candidate) p->plane_actor->PickableOff();
            else candidates_[p->plane_actor.GetPointer()] = p;
        }
    }
    // Restoring in the destructor covers the early returns of the pick functions too. The saved
    // list holds references, so the actors are still alive at this point.
    ~PickFilter() {
        for (auto& [actor, pickable] : saved_) actor->SetPickable(pickable);
    }
    // A copy would restore the pickable states a second time, possibly in the middle of another
    // pick, so copying is ruled out.
    PickFilter(const PickFilter&) = delete;
    PickFilter& operator=(const PickFilter&) = delete;
    bool empty() const { return candidates_.empty(); }
    // A hit on anything that is not a candidate, such as the body or null, gives null. A plane
    // hidden behind the body at that pixel is therefore not reported.
    PlanePtr plane_of(vtkProp* prop) const {
        const auto it = candidates_.find(prop);
        return it != candidates_.end() ? it->second : nullptr;
    }

private:
    std::vector<std::pair<vtkSmartPointer<vtkActor>, int>> saved_;
    std::map<vtkProp*, PlanePtr> candidates_;
};

// Takes display coordinates, already scaled and counted from the bottom, unlike pick_plane_at,
// which converts widget coordinates itself. The pick is skipped when no quad matches the filter.
PlanePtr pick_plane_for_hover(MainWindow& win, double display_x, double display_y,
                              const std::optional<std::string>& filter) {
    if (!win.plt || !win.plt->renderer()) return nullptr;
    PickFilter pickable(win, filter);
    if (pickable.empty()) return nullptr;
    auto picker = vtkSmartPointer<vtkPropPicker>::New();
    if (!picker->Pick(display_x, display_y, 0.0, win.plt->renderer())) return nullptr;
    if (PlanePtr plane = pickable.plane_of(picker->GetActor())) return plane;
    return pickable.plane_of(picker->GetViewProp());
}

void hover_highlight_plane(PlaneSpec& plane) {
    if (!plane.plane_actor) return;
    // Call this once per hover: a second call would save the hover opacity of 0.4 as the original,
    // and the plane would keep it afterwards.
    plane._hover_saved_alpha = plane.plane_actor->GetProperty()->GetOpacity();
    plane.plane_actor->GetProperty()->SetOpacity(HOVER_ALPHA);
}

// Without a saved value the quad gets the tool's standard opacity. Clearing the saved value
// afterwards marks the plane as not hovered.
void hover_unhighlight_plane(MainWindow& win, PlaneSpec& plane) {
    if (plane.plane_actor) plane.plane_actor->GetProperty()->SetOpacity(plane._hover_saved_alpha.value_or(win.presplit().PLANE_ALPHA));
    plane._hover_saved_alpha.reset();
}

// Saves what it overwrites so that unhighlight_plane can put it back; a line width of 1.5, for
// instance, is saved and drawn as 3. Any hover look has to be removed first, or its opacity would
// be saved as the original.
void highlight_plane(MainWindow& win, PlaneSpec& plane) {
    quietly("Highlight", [&] {
        if (plane.plane_actor) {
            plane._drag_original_alpha = plane.plane_actor->GetProperty()->GetOpacity();
            plane.plane_actor->GetProperty()->SetOpacity(HIGHLIGHT_ALPHA);
        }
        if (plane.intersection_actor) {
            plane._drag_original_lw = plane.intersection_actor->GetProperty()->GetLineWidth();
            plane.intersection_actor->GetProperty()->SetLineWidth(
                static_cast<float>(*plane._drag_original_lw * HIGHLIGHT_LINE_WIDTH_FACTOR));
        }
    });
    render(win);
}

// Falls back to the tool's standard opacity and width when nothing was saved. The saved values are
// cleared outside the guarded step, so they do not survive a failure in it.
void unhighlight_plane(MainWindow& win, PlaneSpec& plane) {
    PresplitTool& presplit = win.presplit();
    quietly("Unhighlight", [&] {
        if (plane.plane_actor) plane.plane_actor->GetProperty()->SetOpacity(plane._drag_original_alpha.value_or(presplit.PLANE_ALPHA));
        if (plane.intersection_actor)
            plane.intersection_actor->GetProperty()->SetLineWidth(
                static_cast<float>(plane._drag_original_lw.value_or(presplit.INTERSECTION_LINE_WIDTH)));
    });
    plane._drag_original_alpha.reset();
    plane._drag_original_lw.reset();
    render(win);
}

// The four closing edges of the plane's quad, from the quad's bounds.
void build_outline(MainWindow& win, PlaneSpec& plane, vtkPolyData* target) {
    // The plane's axis is read from the quad's shape, as the direction in which its bounds have no
    // thickness. Bounds of x 10 to 10, y -5 to 55 and z -5 to 25 give flat = 0 and an outline at x
    // = 10.
    double b[6];
    plane.plane_actor->GetBounds(b);
    int flat = 0;
    for (int k = 0; k < 3; ++k)
        if (b[2 * k + 1] - b[2 * k] < 1e-6) flat = k;
    const auto corners = quad_corners(flat, b[2 * flat], {{{b[0], b[1]}, {b[2], b[3]}, {b[4], b[5]}}});
    auto points = vtkSmartPointer<vtkPoints>::New();
    for (const Vec3& c : corners) points->InsertNextPoint(c.data());
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    for (vtkIdType i = 0; i < 4; ++i) {
        // The remainder closes the loop: the fourth edge joins point 3 to point 0.
        const vtkIdType ids[2] = {i, (i + 1) % 4};
        lines->InsertNextCell(2, ids);
    }
    target->SetPoints(points);
    target->SetLines(lines);
    target->Modified();
    (void)win;
}

void show_plane_outline(MainWindow& win, PlaneSpec& plane) {
    // An outline that already exists is only switched on and keeps its old place;
    // update_plane_outline is what moves it.
    if (plane._outline_actor) {
        plane._outline_actor->VisibilityOn();
        return;
    }
    if (!plane.plane_actor) return;
    quietly("Plane outline", [&] {
        auto data = vtkSmartPointer<vtkPolyData>::New();
        build_outline(win, plane, data);
        auto actor = make_actor(data);
        actor->GetProperty()->SetColor(axis_rgb(win, plane.axis()).data());
        actor->GetProperty()->SetLineWidth(static_cast<float>(OUTLINE_LINE_WIDTH));
        actor->GetProperty()->LightingOff();
        // The outline lies on the quad's rim and belongs to no PickFilter candidate, so as a
        // pickable object it could take the hit from its own plane.
        actor->PickableOff();
        add_to_view(win, actor, plane.quad_name + "_outline");
        // Stored last, so a failure in the steps before leaves the field null and a later call
        // builds the outline again.
        plane._outline_actor = actor;
    });
}

// Reads the quad's bounds, so it must run after the quad has been moved. The outline's data is
// refilled in place and its actor stays in the view.
void update_plane_outline(MainWindow& win, PlaneSpec& plane) {
    if (plane._outline_actor && plane.plane_actor)
        quietly("Plane outline", [&] { build_outline(win, plane, data_of(plane._outline_actor)); });
}

// The name is rebuilt from the quad's name, which has to match the one show_plane_outline used
// when it added the actor.
void hide_plane_outline(MainWindow& win, PlaneSpec& plane) {
    if (!plane._outline_actor) return;
    remove_from_view(win, plane.quad_name + "_outline");
    plane._outline_actor = nullptr;
}

void hide_all_plane_outlines(MainWindow& win) {
    for (const PlanePtr& p : win.presplit().planes)
        if (p) hide_plane_outline(win, *p);
}

// The camera style back on the interactor: the saved one, or a fresh trackball style.
void reattach_camera_style(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    quietly("Camera style", [&] {
        vtkRenderWindowInteractor* interactor = win.plt ? win.plt->interactor() : nullptr;
        if (!interactor) return;
        // The pointer form of any_cast gives null instead of throwing when nothing was saved. That
        // case, and a saved style that is itself null, both lead to a fresh trackball style, so
        // the camera can be used again after a drag.
        auto* saved = std::any_cast<vtkSmartPointer<vtkInteractorObserver>>(&presplit._presplit_drag_saved_style);
        if (saved && *saved) interactor->SetInteractorStyle(*saved);
        else interactor->SetInteractorStyle(view::make_trackball_style());
    });
    presplit._presplit_drag_saved_style.reset();
}

// The start coordinate is deliberately absent from this list of resets: _end_plane_drag reads it
// beforehand, and _cancel_plane_drag clears it itself.
void reset_drag_state(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    presplit._presplit_drag_active = false;
    presplit._presplit_dragged_plane = nullptr;
    presplit._presplit_drag_start_display.reset();
    presplit._presplit_drag_axis_idx.reset();
    presplit._presplit_drag_depth_z.reset();
    presplit._presplit_drag_grab_offset = 0.0;
}

// Redoes the dimming while an axis filter is set, since planes made or moved at the end of a drag
// come with their standard opacity. Without a filter it does nothing.
void dim_again(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    if (presplit._presplit_drag_axis_filter) dim_inactive_planes(win, *presplit._presplit_drag_axis_filter);
}

void store_pending(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    guarded_error(logger(), "Failed to update pending PreSplit configuration", [&] {
        // An empty plane list clears the pending configuration instead of storing an empty one, so
        // a stored configuration holds at least one plane.
        const auto config = current_planes_config(win);
        if (config.empty()) presplit.pending_presplit_planes.reset();
        else presplit.pending_presplit_planes = config;
    });
}

// The boxes are derived from the current planes alone, so this has to follow the last change to
// the plane list, and the statistics follow it because they show the number of boxes.
void rebuild_boxes(MainWindow& win) {
    win.presplit().grid_cubes = controllers::generate_grid_cubes_list(win, current_planes_config(win));
}

}  // namespace

// ---- Body and window values ----

std::optional<Bounds> body_bounds(MainWindow& win) {
    // A body without points counts as no body. VTK reports inverted bounds for empty data, with
    // the minimum above the maximum, and these would spoil the layouts computed from them.
    if (!win.polydata || win.polydata->GetNumberOfPoints() == 0) return std::nullopt;
    Bounds b{};
    win.polydata->GetBounds(b.data());
    return b;
}

// A size of zero or less means not set and gives the default, so callers always get a positive
// spacing. planes_config_fits_model reads the raw sizes because it has its own fallback.
double cell_size(const MainWindow& win, int axis) {
    const PresplitTool& presplit = win.presplit();
    const double size = axis == 0 ? presplit.cube_size_x : axis == 1 ? presplit.cube_size_y : presplit.cube_size_z;
    return size > 0.0 ? size : planning::DEFAULT_CELL_SIZE_MM;
}

void set_cell_size(MainWindow& win, int axis, double value) {
    PresplitTool& presplit = win.presplit();
    (axis == 0 ? presplit.cube_size_x : axis == 1 ? presplit.cube_size_y : presplit.cube_size_z) = value;
}

// Read straight from the panel's fields; a missing field, or a window without its form, gives 0
// for that axis.
Vec3 size_fields(const MainWindow& win) {
    Vec3 sizes{0, 0, 0};
    if (!win.ui) return sizes;
    const QSpinBox* boxes[3] = {win.ui->XspinBox, win.ui->YYspinBox_2, win.ui->ZspinBox_3};
    for (std::size_t k = 0; k < 3; ++k)
        if (boxes[k]) sizes[k] = boxes[k]->value();
    return sizes;
}

// ---- Planes ----

Vec3 cut_step_sizes(MainWindow& win) {
    // A negative protrusion counts as zero, so it can never enlarge the step beyond what the size
    // fields ask for.
    const double protrusion = std::max(0.0, cut_protrusion_mm(win));
    return planning::cut_step_sizes(size_fields(win), protrusion);
}

// Lays out a fresh grid from the body's bounds, the step sizes and the equal-pieces setting. It
// only adds planes: earlier ones are not cleared and the boxes are not rebuilt here. Without a
// body it changes nothing.
void build_grid_planes(MainWindow& win) {
    const auto bounds = body_bounds(win);
    if (!bounds) return;
    const Vec3 steps = cut_step_sizes(win);
    const bool equal = optimizesplit::is_equal_pieces_active(*win.tools.get<optimizesplit::OptimizeTool>());
    const planning::GridLayout layout = planning::grid_layout(*bounds, steps, win.presplit().PLANE_MARGIN_MM, equal);
    for (int axis = 0; axis < 3; ++axis) set_cell_size(win, axis, layout.cell_sizes[at(axis)]);
    // Prepares the sectioner once before the loop, since make_plane cuts the body for each plane
    // it creates.
    if (const auto* sectioner = plane_sectioner(win)) sectioner->prepare_all();
    for (const GridPlane& plane : planning::grid_planes(layout, *bounds))
        make_plane(win, plane.normal, plane.position, layout.quad_extent);
    render(win);
}

// Carries planes the user has moved, added or removed over to new step sizes. False means nothing
// was changed, because there is no body, there are no planes, or the grid still stands as it was
// built; true means planes and boxes were replaced.
bool respace_grid_planes(MainWindow& win, const Vec3& old_steps) {
    PresplitTool& presplit = win.presplit();
    const auto bounds = body_bounds(win);
    if (!bounds || presplit.planes.empty()) return false;
    const Vec3 new_steps = cut_step_sizes(win);
    // Both layouts are computed from scratch: the old one shows whether the user has edited the
    // grid, and the first positions of the two serve as reference points for the respacing.
    const planning::GridLayout fresh_old = planning::grid_layout(*bounds, old_steps, presplit.PLANE_MARGIN_MM, false);
    const planning::GridLayout fresh_new = planning::grid_layout(*bounds, new_steps, presplit.PLANE_MARGIN_MM, false);
    const Bounds box = planning::margin_box(*bounds, presplit.PLANE_MARGIN_MM);
    const Vec3 centre{(box[0] + box[1]) / 2, (box[2] + box[3]) / 2, (box[4] + box[5]) / 2};
    std::vector<GridPlane> config;
    bool placed_by_user = false;
    for (int axis = 0; axis < 3; ++axis) {
        const std::size_t k = at(axis);
        std::vector<double> coords;
        for (const PlanePtr& p : planes_of_axis(win, axis)) coords.push_back(p->coordinate());
        const auto& fresh = fresh_old.positions[k];
        // An axis counts as edited when its number of planes differs or one lies more than 1e-6
        // from its built place. With a built grid at 0, 50 and 100, a plane dragged from 50 to 52
        // marks it as edited; a rounding error of 5e-7 does not.
        if (coords.size() != fresh.size() ||
            !std::equal(coords.begin(), coords.end(), fresh.begin(), [](double a, double b) { return std::abs(a - b) <= 1e-6; }))
            placed_by_user = true;
        // An axis the user has emptied stays empty, although the comparison above has already
        // marked it as edited.
        if (coords.empty() || fresh.empty() || fresh_new.positions[k].empty()) continue;
        for (double value : planning::respaced_axis(coords, old_steps[k], new_steps[k], fresh.front(),
                                                    fresh_new.positions[k].front(), box[2 * k], box[2 * k + 1])) {
            // The centre only places the plane within its own surface. The coordinate along its
            // normal, set next, is the one that decides the cut.
            GridPlane plane{planning::axis_normal(axis), centre};
            plane.position[k] = value;
            config.push_back(plane);
        }
    }
    if (!placed_by_user) return false;  // the grid as built: a new one is built the same way
    // Clearing waits until here because the new places were computed from the coordinates of the
    // existing planes.
    clear_planes(win);
    presplit.cube_grid_actors.clear();
    for (int axis = 0; axis < 3; ++axis) set_cell_size(win, axis, new_steps[at(axis)]);
    const auto extent = extent_of(box);
    for (const GridPlane& entry : config) make_plane(win, entry.normal, entry.position, extent);
    rebuild_boxes(win);
    quietly("PreSplit statistics", [&] { update_presplit_stats_overlay(win); });
    win.project_modified = true;
    render(win);
    return true;
}

// The quad spans the whole margin box, so a plane added later has the same extent as those of the
// grid. Boxes, statistics and rendering are left to the caller.
PlanePtr _create_plane(MainWindow& win, int axis, double coordinate) {
    const Bounds box = margin_box(win);
    Vec3 position{(box[0] + box[1]) / 2, (box[2] + box[3]) / 2, (box[4] + box[5]) / 2};
    position[at(axis)] = coordinate;
    return make_plane(win, planning::axis_normal(axis), position, extent_of(box));
}

// Pass a pointer held outside the main plane list, as _ensure_boundary_planes does with its sorted
// copy: erasing shifts the list's elements, and the argument is still read afterwards.
void _remove_plane(MainWindow& win, const PlanePtr& plane) {
    PresplitTool& presplit = win.presplit();
    if (!plane) return;
    remove_from_view(win, plane->quad_name);
    remove_from_view(win, plane->lines_name);
    hide_plane_outline(win, *plane);
    erase_actor(presplit.cube_grid_actors, plane->plane_actor);
    presplit.planes.erase(std::remove(presplit.planes.begin(), presplit.planes.end(), plane), presplit.planes.end());
    // A removed plane must not stay the hovered one, or the next mouse move would restyle an
    // object that is no longer shown.
    if (presplit._hovered_plane == plane) presplit._hovered_plane = nullptr;
}

void _ensure_boundary_planes(MainWindow& win) {
    const auto bounds = body_bounds(win);
    if (!bounds) return;
    const Bounds box = planning::margin_box(*bounds, win.presplit().PLANE_MARGIN_MM);
    for (int axis = 0; axis < 3; ++axis) {
        // The indices to remove refer to this sorted copy and to the coordinates taken from it.
        // Because the copy does not shrink when planes leave the main list, later indices stay
        // valid. An axis without planes is skipped and gains no boundary planes.
        const std::vector<PlanePtr> sorted = planes_of_axis(win, axis);
        if (sorted.empty()) continue;
        std::vector<double> coords;
        for (const PlanePtr& p : sorted) coords.push_back(p->coordinate());
        const planning::BoundaryEdit edit = planning::boundary_edit(coords, box[2 * at(axis)], box[2 * at(axis) + 1],
                                                                    cell_size(win, axis));
        for (std::size_t index : edit.remove) _remove_plane(win, sorted[index]);
        for (double value : edit.add) _create_plane(win, axis, value);
    }
}

// Shifts the planes of one axis by the step length times the direction: a step of 5 mm and a
// direction of -1 move them by -5 mm. An unknown axis letter is taken as Z.
void move_planes(MainWindow& win, const std::string& axis_name, int direction) {
    PresplitTool& presplit = win.presplit();
    if (presplit.planes.empty()) {
        logger().warning("No planes to move. Use 'Pre Split Part' to create planes.");
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const int axis = planning::axis_from_letter(axis_name).value_or(2);
    const double step = presplit.plane_move_step_mm * direction;
    const Bounds box = margin_box(win);
    long long points = 0;
    for (const PlanePtr& plane : std::vector<PlanePtr>(presplit.planes)) {
        if (!plane) continue;
        // Planes of the other axes have this component shifted too, but are not cut again. A Z
        // plane at z = 20 moved along X still cuts at z = 20, so its lines remain right.
        plane->position[at(axis)] += step;
        if (plane->axis() != axis) continue;  // its own coordinate, the only one that cuts, is unchanged
        set_quad_corners(plane->plane_actor, quad_corners(axis, plane->coordinate(), extent_of(box)));
        _set_actor_visibility(plane->plane_actor, presplit.planes_visible);
        points += recut(win, *plane);
        _set_actor_visibility(plane->intersection_actor, true);
    }
    // In single-plane mode the boundary edit is skipped, so a move neither adds planes at the
    // edges nor removes any.
    if (!win.tools.get<optimizesplit::OptimizeTool>()->_optimize_single_plane_mode) _ensure_boundary_planes(win);
    // The time covers the recuts and the boundary edit but not the boxes, which are rebuilt
    // further down.
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    quietly("Move timing", [&] {
        presplit._presplit_perf_text = planning::plane_move_perf_text(elapsed, points);
        win.refresh_presplit_overlays();
    });
    // Needs the final set of planes, so it comes after the boundary edit, and before the overlay,
    // which shows the number of boxes.
    rebuild_boxes(win);
    guarded_error(logger(), "Failed to refresh PreSplit overlay after moving planes",
                  [&] { update_presplit_stats_overlay(win); });
    render(win);
    logger().debug("Planes moved by ", step, " mm along ", planning::axis_upper_letter(axis), " in ", elapsed, " ms (",
                   points, " points)");
    win.project_modified = true;
}

// Flips the shared flag and applies it to the quads and the preview boxes. The section lines are
// not touched here.
void toggle_planes_visibility(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    presplit.planes_visible = !presplit.planes_visible;
    for (const PlanePtr& p : presplit.planes)
        if (p) _set_actor_visibility(p->plane_actor, presplit.planes_visible);
    optimizesplit::set_preview_boxes_visibility(*win.tools.get<optimizesplit::OptimizeTool>(), presplit.planes_visible);
    render(win);
    guarded_error(logger(), "Failed to sync Hide all button state", [&] {
        if (QAbstractButton* button = win.tools.get<optimizesplit::OptimizeTool>()->hide_button) {
            // Signals are blocked so that setting the button from code does not act like a click
            // and toggle the planes again. Checked means hidden, hence the negation.
            const morcela::widgets::SignalBlocker blocker{button};
            button->setChecked(!presplit.planes_visible);
        }
    });
    logger().info("Planes and preview boxes ", presplit.planes_visible ? "shown" : "hidden");
}

// Replaces the current planes with the given ones. Cell sizes are worked out from the
// configuration, with the present sizes and the panel's fields also passed in, and are stored
// before the boxes are rebuilt.
void create_planes_from_config(MainWindow& win, const std::vector<GridPlane>& config) {
    PresplitTool& presplit = win.presplit();
    clear_planes(win);
    presplit.cube_grid_actors.clear();
    const Vec3 sizes = planning::config_cell_sizes(config, {presplit.cube_size_x, presplit.cube_size_y, presplit.cube_size_z},
                                                   size_fields(win));
    for (int axis = 0; axis < 3; ++axis) set_cell_size(win, axis, sizes[at(axis)]);
    const auto extent = extent_of(margin_box(win));
    for (const GridPlane& entry : config) make_plane(win, entry.normal, entry.position, extent);
    rebuild_boxes(win);
    render(win);
}

bool planes_config_fits_model(MainWindow& win, const std::vector<GridPlane>& config,
                              const std::optional<Vec3>& sizes, bool optimize) {
    const auto bounds = body_bounds(win);
    // With no body or no planes there is nothing that could fail to fit, so the answer is yes.
    if (!bounds || config.empty()) return true;
    const Vec3 fields = size_fields(win);
    std::array<double, 3> cells{};
    for (int axis = 0; axis < 3; ++axis) {
        const std::size_t k = at(axis);
        const double own = axis == 0 ? win.presplit().cube_size_x : axis == 1 ? win.presplit().cube_size_y : win.presplit().cube_size_z;
        // The first nonzero value wins: the given size, then the tool's own, then the panel's
        // field. Given sizes of 0, 40, 0, own sizes of 50, 60, 0 and fields of 30 each yield 50,
        // 40 and 30.
        cells[k] = sizes && (*sizes)[k] != 0.0 ? (*sizes)[k] : own != 0.0 ? own : fields[k];
    }
    return planning::planes_fit_bounds(config, cells, optimize, *bounds, win.presplit().PLANE_MARGIN_MM);
}

// Removes the planes' quads and lines from the view and empties the plane list, but leaves
// cube_grid_actors alone. The callers that rebuild planes here clear that list themselves, or the
// statistics would count quads that are gone.
void clear_planes(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    for (const PlanePtr& p : presplit.planes) {
        if (!p) continue;
        remove_from_view(win, p->quad_name);
        remove_from_view(win, p->lines_name);
    }
    presplit.planes.clear();
    presplit._hovered_plane = nullptr;
    // The last move's timing spoke of these planes.
    presplit._presplit_perf_text.clear();
}

// Turns scalar colouring off again and sets the axis colour on the section lines.
void enforce_plane_colors_after_load(MainWindow& win) {
    for (const PlanePtr& p : win.presplit().planes)
        if (p) _force_line_color(p->intersection_actor, axis_rgb(win, p->axis()));
    render(win);
}

// Adds up the figures stored at each plane's last cut, without cutting again; planes that were
// never cut are skipped. Two X planes with counts 1 and 3 and lengths 120 and 80 give X a count of
// 4 and a length of 200.
std::array<AxisSectionStats, 3> compute_presplit_axis_stats(MainWindow& win) {
    std::array<AxisSectionStats, 3> stats{};
    for (const PlanePtr& p : win.presplit().planes) {
        if (!p || !p->has_cutter) continue;
        stats[at(p->axis())].count += p->section.count;
        stats[at(p->axis())].length += p->section.length;
    }
    return stats;
}

void update_presplit_stats_overlay(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    std::size_t visible = 0;
    for (const auto& prop : presplit.cube_grid_actors) {
        if (!prop) continue;
        // Starts as shown, so an actor whose visibility cannot be read is counted as visible.
        bool shown = true;
        quietly("Visibility", [&] { shown = prop->GetVisibility() != 0; });
        visible += shown ? 1 : 0;
    }
    presplit._presplit_stats_text = planning::presplit_stats_text(compute_presplit_axis_stats(win), presplit.grid_cubes.size(), visible);
    quietly("PreSplit HUD", [&] { win.refresh_presplit_overlays(); });
}

// Copies normals and positions, so the result stays usable after the planes themselves are
// cleared. Opacity, visibility and names are not part of it.
std::vector<GridPlane> current_planes_config(const MainWindow& win) {
    std::vector<GridPlane> config;
    for (const PlanePtr& p : win.presplit().planes)
        if (p) config.push_back({p->normal, p->position});
    return config;
}

// Shows both quads and lines without changing the planes_visible flag, which later moves still go
// by.
void show_existing_planes(MainWindow& win) {
    for (const PlanePtr& p : win.presplit().planes) {
        if (!p) continue;
        _set_actor_visibility(p->plane_actor, true);
        _set_actor_visibility(p->intersection_actor, true);
    }
    render(win);
}

// ---- Picking, hover and drag ----

void dim_inactive_planes(MainWindow& win, const std::string& axis_name) {
    // An unknown letter leaves all planes as they are instead of dimming everything.
    const auto axis = planning::axis_from_letter(axis_name);
    if (!axis) return;
    for (const PlanePtr& p : win.presplit().planes) {
        if (!p || !p->plane_actor) continue;
        vtkProperty* quad = p->plane_actor->GetProperty();
        vtkProperty* lines = p->intersection_actor ? p->intersection_actor->GetProperty() : nullptr;
        // Planes of the chosen axis may still be dimmed from an earlier filter, so they get their
        // saved opacity back here.
        if (p->axis() == *axis) {
            if (p->_dim_saved_alpha) quad->SetOpacity(*p->_dim_saved_alpha);
            if (p->_dim_saved_line_alpha && lines) lines->SetOpacity(*p->_dim_saved_line_alpha);
            p->_dim_saved_alpha.reset();
            p->_dim_saved_line_alpha.reset();
            continue;
        }
        // The opacity is saved only the first time. When the filter goes from X to Y, a Z plane is
        // already at 0.08; saving again would lose its real opacity, and
        // restore_all_planes_opacity could not bring it back.
        if (!p->_dim_saved_alpha) p->_dim_saved_alpha = quad->GetOpacity();
        if (!p->_dim_saved_line_alpha && lines) p->_dim_saved_line_alpha = lines->GetOpacity();
        quad->SetOpacity(DIM_ALPHA);
        if (lines) lines->SetOpacity(DIM_LINE_ALPHA);
    }
    render(win);
}

// Undoes the dimming and forgets the saved values, so the next filter saves the opacities anew.
// Planes that were not dimmed are left untouched.
void restore_all_planes_opacity(MainWindow& win) {
    for (const PlanePtr& p : win.presplit().planes) {
        if (!p) continue;
        if (p->_dim_saved_alpha && p->plane_actor) p->plane_actor->GetProperty()->SetOpacity(*p->_dim_saved_alpha);
        if (p->_dim_saved_line_alpha && p->intersection_actor)
            p->intersection_actor->GetProperty()->SetOpacity(*p->_dim_saved_line_alpha);
        p->_dim_saved_alpha.reset();
        p->_dim_saved_line_alpha.reset();
    }
    render(win);
}

void set_presplit_drag_axis_filter(MainWindow& win, const std::optional<std::string>& axis) {
    PresplitTool& presplit = win.presplit();
    if (axis == presplit._presplit_drag_axis_filter) return;
    // The hover look goes first, because dimming saves the opacity it finds and would otherwise
    // keep the hover value as the plane's own.
    _clear_hover_state(win);
    presplit._presplit_drag_axis_filter = axis;
    // The filter is stored even when no planes are shown, but dimming and the status message are
    // then left out.
    if (!presplit.planes_created || !presplit.planes_visible) return;
    if (axis) dim_inactive_planes(win, *axis);
    else restore_all_planes_opacity(win);
    quietly("Status message", [&] {
        if (axis) {
            std::string letter = *axis;
            std::transform(letter.begin(), letter.end(), letter.begin(), ::toupper);
            _emit_status_message(win,
                                 morcela::widgets::translated("presplit", "Drag axis filter: {axis} — Press X / Y / Z to change",
                                                              {{"axis", letter}}),
                                 3000);
        } else {
            _emit_status_message(win, morcela::widgets::translated("presplit", "Drag axis filter: off"), 2000);
        }
    });
}

// The hovered plane is restored before the saved opacities are cleared, since the restore needs
// them. Nothing is rendered here, so the change appears with the caller's next render.
void _clear_hover_state(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    if (presplit._hovered_plane) quietly("Hover", [&] { hover_unhighlight_plane(win, *presplit._hovered_plane); });
    presplit._hovered_plane = nullptr;
    hide_all_plane_outlines(win);
    for (const PlanePtr& p : presplit.planes)
        if (p) p->_hover_saved_alpha.reset();
    set_cursor(win, Qt::ArrowCursor);
}

void _update_plane_hover(MainWindow& win, QObject* source, QEvent* event) {
    PresplitTool& presplit = win.presplit();
    // Hovering works only with an axis filter, as dragging does, so the open-hand cursor does not
    // promise a drag that would be refused.
    if (!presplit._presplit_drag_axis_filter || !win.vtk_widget) return;
    const auto local = morcela::widgets::local_pos_from_event(event);
    if (!local) return;
    QPointF point = *local;
    auto* widget = qobject_cast<QWidget*>(source);
    if (widget && widget != win.vtk_widget) {
        if (!win.vtk_widget->isAncestorOf(widget)) return;  // not over the main view
        // The event may come from a child of the view, whose coordinates start at its own corner;
        // they are mapped to the view before the pick.
        point = QPointF(widget->mapTo(win.vtk_widget, point.toPoint()));
    }
    double x = point.x(), y = point.y();
    const auto height = render_height(win);
    if (height && *height > 1) {
        const double ratio = device_pixel_ratio(win);
        x = std::floor(x * ratio);
        // Qt counts y down from the top in logical pixels, VTK up from the bottom in device
        // pixels. With a height of 800 and a ratio of 2, the point 10.5, 100 becomes 21, 600.
        y = std::max(0.0, std::floor(*height - y * ratio));
    }
    const PlanePtr found = pick_plane_for_hover(win, x, y, presplit._presplit_drag_axis_filter);
    // Leaving early while the plane is unchanged avoids a render on each mouse move and keeps
    // hover_highlight_plane from saving its own opacity.
    if (found == presplit._hovered_plane) return;
    if (presplit._hovered_plane) hover_unhighlight_plane(win, *presplit._hovered_plane);
    if (found) {
        hover_highlight_plane(*found);
        set_cursor(win, Qt::OpenHandCursor);
    } else {
        set_cursor(win, Qt::ArrowCursor);
    }
    presplit._hovered_plane = found;
    render(win);
}

// Does the same scaling and flip as the hover code but without rounding, so a drag keeps fractions
// of a pixel. If the height is unknown, y is scaled but not flipped.
std::array<double, 2> widget_to_display(MainWindow& win, double x, double y) {
    const double ratio = device_pixel_ratio(win);
    const auto height = render_height(win);
    return {x * ratio, height ? *height - y * ratio : y * ratio};
}

// Takes widget coordinates and uses a cell picker with a small tolerance, so a press slightly
// beside a thin, edge-on quad can still catch it.
PlanePtr pick_plane_at(MainWindow& win, int x, int y, const std::optional<std::string>& axis_filter) {
    if (!win.plt || !win.plt->renderer()) return nullptr;
    const auto display = widget_to_display(win, x, y);
    PickFilter pickable(win, axis_filter);
    if (pickable.empty()) return nullptr;
    auto picker = vtkSmartPointer<vtkCellPicker>::New();
    picker->SetTolerance(CELL_PICK_TOLERANCE);
    if (!picker->Pick(display[0], display[1], 0.0, win.plt->renderer())) return nullptr;
    return pickable.plane_of(picker->GetActor());
}

// The depth runs from 0 at the near clipping plane to 1 at the far one and holds only for the
// current camera.
std::optional<double> world_to_display_depth(MainWindow& win, const Vec3& point) {
    vtkRenderer* renderer = win.plt ? win.plt->renderer() : nullptr;
    if (!renderer) return std::nullopt;
    renderer->SetWorldPoint(point[0], point[1], point[2], 1.0);
    renderer->WorldToDisplay();
    return renderer->GetDisplayPoint()[2];
}

std::optional<Vec3> display_to_world_at_depth(MainWindow& win, double x, double y, double depth) {
    vtkRenderer* renderer = win.plt ? win.plt->renderer() : nullptr;
    if (!renderer) return std::nullopt;
    const auto display = widget_to_display(win, x, y);
    renderer->SetDisplayPoint(display[0], display[1], depth);
    renderer->DisplayToWorld();
    const double* world = renderer->GetWorldPoint();
    // World points come back in homogeneous form and must be divided by the fourth component; a
    // value near zero has no finite point, so no result is given.
    if (std::abs(world[3]) < 1e-15) return std::nullopt;
    return Vec3{world[0] / world[3], world[1] / world[3], world[2] / world[3]};
}

std::optional<double> display_to_world_on_axis(MainWindow& win, double x, double y, const PlaneSpec& plane,
                                               std::optional<double> depth) {
    const std::size_t axis = at(plane.axis());
    // With a known depth, the cursor is projected back to that depth and only the component along
    // the plane's axis is used; sideways movement in the other two directions is ignored.
    if (depth)
        if (const auto point = display_to_world_at_depth(win, x, y, *depth)) return (*point)[axis];
    const auto near = display_to_world_at_depth(win, x, y, 0.0);
    const auto far = display_to_world_at_depth(win, x, y, 1.0);
    if (!near || !far) return std::nullopt;
    const Vec3 dir{(*far)[0] - (*near)[0], (*far)[1] - (*near)[1], (*far)[2] - (*near)[2]};
    if (std::hypot(dir[0], dir[1], dir[2]) < 1e-15 || std::abs(dir[axis]) < 1e-12) return std::nullopt;
    return plane.coordinate();
}

// Moves one plane in place: new position, quad corners, section lines and look. Boxes, statistics,
// outline and rendering are left to the caller, because this runs on each step of a drag. A null
// plane is ignored.
void move_single_plane_to(MainWindow& win, const PlanePtr& plane, double value, bool highlight) {
    PresplitTool& presplit = win.presplit();
    if (!plane) return;
    const Bounds box = margin_box(win);
    const int axis = plane->axis();
    // The other two components are put back to the middle of the margin box, so only the
    // coordinate along the normal carries over from the request.
    Vec3 position{(box[0] + box[1]) / 2, (box[2] + box[3]) / 2, (box[4] + box[5]) / 2};
    position[at(axis)] = value;
    plane->position = position;
    if (plane->plane_actor) {
        set_quad_corners(plane->plane_actor, quad_corners(axis, value, extent_of(box)));
        // Opacity and line width are set outright, not restored from saved values, so a move with
        // highlight false also ends the drag look.
        plane->plane_actor->GetProperty()->SetOpacity(highlight ? HIGHLIGHT_ALPHA : presplit.PLANE_ALPHA);
        _set_actor_visibility(plane->plane_actor, presplit.planes_visible);
    }
    recut(win, *plane);
    if (plane->intersection_actor) {
        plane->intersection_actor->GetProperty()->SetLineWidth(
            static_cast<float>(presplit.INTERSECTION_LINE_WIDTH * (highlight ? HIGHLIGHT_LINE_WIDTH_FACTOR : 1.0)));
        _force_line_color(plane->intersection_actor, axis_rgb(win, axis));
        _set_actor_visibility(plane->intersection_actor, presplit.planes_visible);
    }
}

// Returns true only when a plane of the filter's axis lies under the cursor, and only then changes
// any state. Planes have to exist and be visible, and a filter has to be set.
bool _begin_plane_drag(MainWindow& win, int x, int y) {
    PresplitTool& presplit = win.presplit();
    if (!presplit.planes_created || !presplit.planes_visible || !presplit._presplit_drag_axis_filter) return false;
    const PlanePtr plane = pick_plane_at(win, x, y, presplit._presplit_drag_axis_filter);
    // An unknown filter letter lets the pick accept any plane, but it gives no axis to compare
    // with here, so the drag is still refused.
    if (!plane || plane->axis() != axis_index(presplit._presplit_drag_axis_filter)) return false;
    presplit._presplit_drag_active = true;
    presplit._presplit_dragged_plane = plane;
    presplit._presplit_drag_start_display = std::array<double, 2>{double(x), double(y)};
    presplit._presplit_drag_axis_idx = plane->axis();
    presplit._presplit_drag_start_axis_value = plane->coordinate();
    // The depth is taken once and kept for the whole drag, which is consistent because the camera
    // cannot move while its style is detached.
    presplit._presplit_drag_depth_z = world_to_display_depth(win, plane->position);
    const auto grabbed = display_to_world_on_axis(win, x, y, *plane, presplit._presplit_drag_depth_z);
    // The offset keeps the plane from jumping to the cursor. If the plane is at 50 and the cursor
    // maps to 53, the offset is 3, and a cursor at 60 later puts the plane at 57.
    presplit._presplit_drag_grab_offset = grabbed ? *grabbed - plane->coordinate() : 0.0;
    // The hover opacity is undone before the highlight, which saves the opacity it finds as the
    // one to restore after the drag.
    if (presplit._hovered_plane) hover_unhighlight_plane(win, *presplit._hovered_plane);
    presplit._hovered_plane = nullptr;
    highlight_plane(win, *plane);
    show_plane_outline(win, *plane);
    set_cursor(win, Qt::ClosedHandCursor);
    presplit._presplit_drag_saved_style.reset();
    quietly("Detach camera style", [&] {
        vtkRenderWindowInteractor* interactor = win.plt ? win.plt->interactor() : nullptr;
        if (!interactor) return;
        // The style is kept in a smart pointer before it is detached, since the interactor may
        // hold the last reference. Without a style on the interactor, mouse moves shift the plane
        // and do not turn the camera.
        presplit._presplit_drag_saved_style = vtkSmartPointer<vtkInteractorObserver>(interactor->GetInteractorStyle());
        interactor->SetInteractorStyle(nullptr);
    });
    logger().info("Plane drag started: axis=", planning::axis_upper_letter(plane->axis()), " pos=",
                  plane->coordinate(), " depth_z=", presplit._presplit_drag_depth_z.value_or(0.0));
    return true;
}

void _update_plane_drag(MainWindow& win, int x, int y) {
    PresplitTool& presplit = win.presplit();
    const PlanePtr plane = presplit._presplit_dragged_plane;
    if (!plane) return;
    const auto value = display_to_world_on_axis(win, x, y, *plane, presplit._presplit_drag_depth_z);
    // When the cursor cannot be mapped to a world position, the plane stays where the last step
    // put it.
    if (!value) return;
    double target = *value - presplit._presplit_drag_grab_offset;
    if (const auto bounds = body_bounds(win)) {
        const std::size_t k = at(plane->axis());
        // The plane may leave the body by no more than the margin. For a body from 0 to 100 and a
        // margin of 5, a target of 130 becomes 105.
        target = std::clamp(target, (*bounds)[2 * k] - presplit.PLANE_MARGIN_MM, (*bounds)[2 * k + 1] + presplit.PLANE_MARGIN_MM);
    }
    move_single_plane_to(win, plane, target, true);
    // Comes after the move because the outline is built from the quad's new bounds.
    update_plane_outline(win, *plane);
    render(win);
}

// Moves other planes of the same axis to suit the dragged one, then corrects the planes at the
// edges. It does nothing when the dragged plane is null or no longer in the list.
void redistribute_following_planes(MainWindow& win, const PlanePtr& dragged, std::optional<double> original) {
    if (!dragged) return;
    const int axis = dragged->axis();
    const std::vector<PlanePtr> sorted = planes_of_axis(win, axis);
    const auto found = std::find(sorted.begin(), sorted.end(), dragged);
    if (found == sorted.end()) return;
    std::vector<double> coords;
    for (const PlanePtr& p : sorted) coords.push_back(p->coordinate());
    // The index is looked up in the freshly sorted list, because the drag may have carried the
    // plane past its neighbours.
    const auto index = static_cast<std::size_t>(found - sorted.begin());
    for (const auto& [i, value] :
         planning::redistribution_moves(coords, index, dragged->coordinate(), original, cell_size(win, axis)))
        move_single_plane_to(win, sorted[i], value, false);
    _ensure_boundary_planes(win);
}

// Finishes a drag in a fixed order: spacing first, then boxes, then statistics, then the pending
// configuration, each built on the one before. The guards let the later steps run when one fails,
// so the camera style still comes back.
void _end_plane_drag(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    // The plane and start value are copied before the drag state is reset. The local pointer also
    // keeps the plane alive should the boundary edit take it out of the list.
    const PlanePtr plane = presplit._presplit_dragged_plane;
    const bool was_active = presplit._presplit_drag_active;
    const std::optional<double> start = presplit._presplit_drag_start_axis_value;
    reset_drag_state(win);
    if (!was_active || !plane) return;
    guarded_error(logger(), "Failed to redistribute planes after drag",
                  [&] { redistribute_following_planes(win, plane, start); });
    unhighlight_plane(win, *plane);
    hide_plane_outline(win, *plane);
    plane->_hover_saved_alpha.reset();
    set_cursor(win, Qt::ArrowCursor);
    guarded_error(logger(), "Failed to regenerate cubes after plane drag", [&] { rebuild_boxes(win); });
    quietly("Statistics", [&] { update_presplit_stats_overlay(win); });
    guarded_error(logger(), "Failed to schedule Optimize refresh after plane drag",
                  [&] { optimizesplit::_schedule_optimize_refresh(*win.tools.get<optimizesplit::OptimizeTool>(), 500); });
    reattach_camera_style(win);
    win.project_modified = true;
    // Stored after the redistribution, so the pending configuration holds the final places of the
    // neighbours as well.
    store_pending(win);
    dim_again(win);
    render(win);
    logger().info("Plane drag completed");
}

// Puts the dragged plane back where the drag began. Its neighbours move only when a drag ends, so
// they need no undo, and the boxes and the pending configuration still match the restored planes.
// The project is not marked as modified.
void _cancel_plane_drag(MainWindow& win) {
    PresplitTool& presplit = win.presplit();
    const PlanePtr plane = presplit._presplit_dragged_plane;
    if (!plane) {
        // With no dragged plane there is nothing to put back, and only the flag is cleared.
        presplit._presplit_drag_active = false;
        return;
    }
    if (presplit._presplit_drag_start_axis_value) move_single_plane_to(win, plane, *presplit._presplit_drag_start_axis_value, false);
    unhighlight_plane(win, *plane);
    hide_plane_outline(win, *plane);
    plane->_hover_saved_alpha.reset();
    set_cursor(win, Qt::ArrowCursor);
    reattach_camera_style(win);
    reset_drag_state(win);
    // Cleared separately because reset_drag_state leaves this value in place.
    presplit._presplit_drag_start_axis_value.reset();
    dim_again(win);
    render(win);
    logger().info("Plane drag cancelled");
}

}  // namespace morcela::ui
