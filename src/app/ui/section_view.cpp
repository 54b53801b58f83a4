/*
 * Cuts the 3D scene open along a plane that follows a gizmo. set_active() creates the one
 * SectionView a window may hold, and its observer on the renderer's start event then runs update()
 * before the scene is drawn. update() turns the gizmo matrix into an axis, an origin and the
 * viewer's side, and passes them to apply_to_scene() for clipping and back faces and then to
 * update_lines() for the curves along the cut. The maps and sets in SectionView record what was
 * changed in the scene, so close() can undo it. The last pose outlives the view in a state object
 * owned by the window.
 */
#include "ui/section_view.hpp"

#include "core/log.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkActorCollection.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkCellPicker.h>
#include <vtkCutter.h>
#include <vtkDataArray.h>
#include <vtkFollower.h>
#include <vtkInteractorObserver.h>
#include <vtkMatrix4x4.h>
#include <vtkPlane.h>
#include <vtkPlaneCollection.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkStripper.h>
#include <vtkTransform.h>
#include <vtkUnsignedCharArray.h>

#include <cmath>
#include <map>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.section_view"); }

constexpr char STATE_NAME[] = "sectionViewState";

// Child object of the window, so Qt deletes it with the window. It outlives each SectionView,
// which lets a reopened Section find its earlier pose.
struct SectionState : QObject {
    using QObject::QObject;
    std::unique_ptr<SectionView> view;
    // Key of the body and the gizmo matrix at the last close. It is used again only while the same
    // body is loaded.
    std::optional<std::pair<std::string, std::array<double, 16>>> memory;
    // Set once the mode_changed connection exists, so opening the Section repeatedly does not
    // connect it again.
    bool mode_hooked = false;
};

// Finds the state by object name among the window's direct children and creates it on first use.
// The lookup is by plain QObject and the cast is unchecked, so no other direct child may carry
// this name.
SectionState& state(MainWindow& win) {
    if (auto* found = win.findChild<QObject*>(STATE_NAME, Qt::FindDirectChildrenOnly))
        return *static_cast<SectionState*>(found);
    auto* created = new SectionState(&win);
    created->setObjectName(STATE_NAME);
    return *created;
}

// Signals are blocked so that unchecking emits no toggled signal. Callers that also need the
// Section closed call set_active() themselves.
void uncheck_action(MainWindow& win) {
    if (win.ui && win.ui->actionSectionView) {
        const morcela::widgets::SignalBlocker blocker{win.ui->actionSectionView};
        win.ui->actionSectionView->setChecked(false);
    }
}

bool prepare_or_presplit(MainWindow& win) {
    // Without a mode manager the mode is empty and compares unequal to both values, so the result
    // is false.
    const auto mode = win.mode_manager ? win.mode_manager->current_mode() : std::nullopt;
    return mode == modes::AppMode::PREPARE || mode == modes::AppMode::PRESPLIT;
}

std::optional<std::array<double, 3>> body_centre(MainWindow& win) {
    if (!win.mesh) return std::nullopt;
    double b[6];
    win.mesh->GetBounds(b);
    // VTK reports empty bounds with the minimum above the maximum. Writing the test as a negated
    // <= also rejects NaN, for which each comparison is false.
    if (!(b[0] <= b[1]) || !std::isfinite(b[0]) || !std::isfinite(b[1])) return std::nullopt;
    return std::array<double, 3>{(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
}

// Tells whether the whole gizmo would fit in the viewport at p, not just the point itself.
bool on_screen(vtkRenderer* renderer, const std::array<double, 3>& p) {
    vtkCamera* cam = renderer->GetActiveCamera();
    double pos[3], dop[3];
    cam->GetPosition(pos);
    cam->GetDirectionOfProjection(dop);
    // A point behind the camera can still project to coordinates inside the window, so its depth
    // along the view direction is tested first.
    if ((p[0] - pos[0]) * dop[0] + (p[1] - pos[1]) * dop[1] + (p[2] - pos[2]) * dop[2] <= 0.0) return false;
    renderer->SetWorldPoint(p[0], p[1], p[2], 1.0);
    renderer->WorldToDisplay();
    double d[3];
    renderer->GetDisplayPoint(d);
    const int* size = renderer->GetRenderWindow()->GetSize();
    const double* vp = renderer->GetViewport();
    // Half the gizmo size, 50 pixels. With a full viewport of 800 x 600, the handle must lie
    // within 50..750 across and 50..550 up.
    const double margin = SECTION_GIZMO_SCREEN_SIZE_PX / 2.0;
    return d[0] >= vp[0] * size[0] + margin && d[0] <= vp[2] * size[0] - margin && d[1] >= vp[1] * size[1] + margin &&
           d[1] <= vp[3] * size[1] - margin;
}

// Fallback place for the handle: the surface point under the viewport's centre, or the camera's
// focal point when the pick hits no actor.
std::array<double, 3> middle_of_view(vtkRenderer* renderer) {
    const int* size = renderer->GetRenderWindow()->GetSize();
    const double* vp = renderer->GetViewport();
    auto picker = vtkSmartPointer<vtkCellPicker>::New();
    std::array<double, 3> p{};
    if (picker->Pick((vp[0] + vp[2]) / 2 * size[0], (vp[1] + vp[3]) / 2 * size[1], 0.0, renderer) &&
        picker->GetActor()) {
        picker->GetPickPosition(p.data());
    } else {
        renderer->GetActiveCamera()->GetFocalPoint(p.data());
    }
    return p;
}

// The comparison is exact on purpose of simplicity: a matrix off by rounding takes the general
// path in update_lines(), which handles it as well.
bool is_identity(vtkMatrix4x4* m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (m->GetElement(r, c) != (r == c ? 1.0 : 0.0)) return false;
    return true;
}

bool has_polygons(vtkActor* actor) {
    auto* data = actor && actor->GetMapper() ? vtkPolyData::SafeDownCast(actor->GetMapper()->GetInput()) : nullptr;
    return data && data->GetNumberOfPolys() > 0;
}

}  // namespace

// Works in two passes over the polygons. The first gives each polygon the colour of its first
// point and counts the colours; the second writes the colours other than the most common one onto
// the points.
vtkSmartPointer<vtkPolyData> _coloured_copy(vtkPolyData* data) {
    if (!data) return nullptr;
    vtkDataArray* rgb = data->GetPointData()->GetArray("RGB");
    vtkCellArray* polys = data->GetPolys();
    // Equal cell counts prove that there are no vertices, lines or strips, so the index of a
    // polygon is also its cell index.
    if (!rgb || rgb->GetNumberOfComponents() < 3 || !polys || polys->GetNumberOfCells() == 0 ||
        data->GetNumberOfCells() != polys->GetNumberOfCells())
        return nullptr;
    const vtkIdType n_cells = polys->GetNumberOfCells();
    std::vector<long> colour(static_cast<std::size_t>(n_cells));
    std::map<long, vtkIdType> counts;
    vtkIdType n_pts = 0;
    const vtkIdType* pts = nullptr;
    auto it = vtk::TakeSmartPointer(polys->NewIterator());
    vtkIdType cell = 0;
    // Packs a rounded and clamped colour into one number, red highest: (255, 220, 0) becomes 255 *
    // 65536 + 220 * 256 + 0 = 16768000. The second pass unpacks it with shifts.
    const auto key_of = [&](vtkIdType point) {
        const auto c = [&](int k) { return static_cast<long>(std::lround(std::clamp(rgb->GetComponent(point, k), 0.0, 255.0))); };
        return c(0) * 65536 + c(1) * 256 + c(2);
    };
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell(), ++cell) {
        it->GetCurrentCell(n_pts, pts);
        // An empty polygon or a point id out of range gives up the whole copy; the caller then
        // cuts the original data in the plain line colour.
        if (n_pts == 0 || pts[0] < 0 || pts[0] >= data->GetNumberOfPoints()) return nullptr;
        colour[static_cast<std::size_t>(cell)] = key_of(pts[0]);
        ++counts[colour[static_cast<std::size_t>(cell)]];
    }
    // Reading the first entry is valid because at least one polygon was required above.
    long background = counts.begin()->first;
    vtkIdType best = -1;
    for (const auto& [key, count] : counts)  // ascending keys: the smallest wins a tie
        if (count > best) best = count, background = key;
    auto out_rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    out_rgb->SetName(SECTION_RGB_ARRAY);
    out_rgb->SetNumberOfComponents(3);
    out_rgb->SetNumberOfTuples(data->GetNumberOfPoints());
    // Start with the same yellow as SECTION_CURVE_RGB, so the background part of a coloured line
    // matches a line drawn without colours. The two values must stay equal.
    for (vtkIdType i = 0; i < data->GetNumberOfPoints(); ++i)
        out_rgb->SetTypedTuple(i, std::array<unsigned char, 3>{255, 220, 0}.data());
    cell = 0;
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell(), ++cell) {
        const long c = colour[static_cast<std::size_t>(cell)];
        // Background polygons write nothing. A point they share with a coloured polygon therefore
        // keeps that colour, whatever the order of the cells; between two coloured polygons the
        // later one wins.
        if (c == background) continue;
        it->GetCurrentCell(n_pts, pts);
        const unsigned char v[3] = {static_cast<unsigned char>(c >> 16), static_cast<unsigned char>((c >> 8) & 255),
                                    static_cast<unsigned char>(c & 255)};
        for (vtkIdType k = 0; k < n_pts; ++k)
            if (pts[k] >= 0 && pts[k] < data->GetNumberOfPoints()) out_rgb->SetTypedTuple(pts[k], v);
    }
    auto copy = vtkSmartPointer<vtkPolyData>::New();
    // Points and polygons are shared with the input, and only the colour array is new. Editing
    // them through the copy would change the model.
    copy->SetPoints(data->GetPoints());
    copy->SetPolys(polys);
    copy->GetPointData()->SetScalars(out_rgb);
    return copy;
}

// The gizmo is given an empty actor instead of the body, so the pose is taken from
// gizmo->transform. Both observers capture this, so close() has to remove them before the object
// goes away.
SectionView::SectionView(MainWindow& window, const std::array<double, 3>& handle,
                         const std::optional<std::array<double, 16>>& memory)
    : win(window) {
    vtkRenderer* renderer = win.plt->renderer();
    vtkRenderWindowInteractor* interactor = win.plt->interactor();
    plane = vtkSmartPointer<vtkPlane>::New();
    target = vtkSmartPointer<vtkActor>::New();
    gizmo = std::make_unique<cut_by_plane::CutByPlaneGizmo>(renderer, interactor, target, SECTION_GIZMO_SCREEN_SIZE_PX);
    if (memory) {
        auto m = vtkSmartPointer<vtkMatrix4x4>::New();
        m->DeepCopy(memory->data());
        // Keeps the remembered orientation but overwrites the translation column, since the caller
        // may have moved the handle back into view.
        for (int r = 0; r < 3; ++r) m->SetElement(r, 3, handle[static_cast<std::size_t>(r)]);
        gizmo->transform->SetMatrix(m);
    } else {
        gizmo->set_world_position(handle);
    }
    gizmo->_update_scale_from_camera();
    auto press = vtkSmartPointer<view::FunctionCommand>::New();
    // Hands the gizmo the interactor style in force at the press, as it may have changed since the
    // gizmo was built. During a drag the stored style is left alone. VTK calls observers of higher
    // priority first.
    press->set_function([this](vtkObject*, unsigned long) {
        if (gizmo && !gizmo->dragging && win.plt && win.plt->interactor())
            if (auto* style = win.plt->interactor()->GetInteractorStyle()) gizmo->_original_style = style;
    });
    press_tag_ = interactor->AddObserver(vtkCommand::LeftButtonPressEvent, press, SECTION_STYLE_PRIORITY);
    auto start = vtkSmartPointer<view::FunctionCommand>::New();
    start->set_function([this](vtkObject*, unsigned long) { update(); });
    // The start event fires before the renderer draws, so a gizmo move shows in the same frame.
    render_tag_ = renderer->AddObserver(vtkCommand::StartEvent, start);
    place_help_frame();
}

SectionView::~SectionView() { close(); }

// Uses the row order that DeepCopy() in the constructor reads back, with the position at indices
// 3, 7 and 11. It must be called before close(), which destroys the gizmo.
std::array<double, 16> SectionView::matrix_snapshot() const {
    std::array<double, 16> out{};
    vtkMatrix4x4* m = gizmo->transform->GetMatrix();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(r * 4 + c)] = m->GetElement(r, c);
    return out;
}

void SectionView::place_help_frame() {
    morcela::widgets::guarded_error(logger(), "Placing the Section help failed", [&] {
        QWidget* panel = win.prepare_options_inner;
        if (!panel || !panel->layout()) return;
        auto* layout = qobject_cast<QBoxLayout*>(panel->layout());
        if (!layout) return;
        auto* frame = new QFrame(panel);
        frame->setObjectName("sectionHelpFrame");
        auto* column = new QVBoxLayout(frame);
        column->setContentsMargins(8, 8, 8, 8);
        column->setSpacing(0);
        auto* label = new QLabel(
            morcela::widgets::translated("section panel",
                                         "<b>Section</b><br/>Move or turn the plane with the handles to look inside the model.<br/>"
                                         "<b>Drag</b> moves in 5 mm / 5&#176; steps &nbsp;&#183;&nbsp; <b>CTRL</b> = 1 mm / 1&#176; "
                                         "&nbsp;&#183;&nbsp; <b>SHIFT</b> = free<br/><b>S</b> closes the Section."),
            frame);
        label->setWordWrap(true);
        label->setTextFormat(Qt::RichText);
        column->addWidget(label);
        // The frame goes right after the body hint when that is in this layout, else to index 1. A
        // hint at 2 gives 3; in an empty layout the limit below turns 1 into 0.
        int index = 1;
        if (win._body_hint_frame) {
            const int at = layout->indexOf(win._body_hint_frame.data());
            if (at >= 0) index = at + 1;
        }
        layout->insertWidget(std::min(index, layout->count()), frame);
        help_frame = frame;
    });
}

// Runs at the start of each render, so repeated work is avoided where nothing changed, and
// exceptions are stopped here rather than passed into VTK.
void SectionView::update() {
    if (closed_) return;
    try {
        if (gizmo_command_open(win)) {
            // Closing would destroy the gizmo and remove the very observer that is running, so it
            // waits for the event loop. The flag keeps further renders from queuing more timers.
            if (!close_requested) {
                close_requested = true;
                MainWindow* w = &win;
                SectionView* self = this;
                QTimer::singleShot(0, &win, [w, self] {
                    // The Section may have been closed or reopened in the meantime. Only the
                    // pointers are compared, so self is not dereferenced even if it is gone.
                    if (section_view(*w) != self) return;
                    uncheck_action(*w);
                    set_active(*w, false);
                });
            }
            return;
        }
        // Loading a body removes every mouse observer: the gizmo's are added again.
        vtkRenderWindowInteractor* interactor = win.plt->interactor();
        bool missing = gizmo->_observer_ids.empty();
        for (unsigned long id : gizmo->_observer_ids)
            if (!interactor->GetCommand(id)) missing = true;
        // If even one observer is lost, the remaining ones are removed before all are added again;
        // otherwise those would be registered twice.
        if (missing) {
            for (unsigned long id : gizmo->_observer_ids) interactor->RemoveObserver(id);
            gizmo->_add_observers();
        }
        if (!interactor->GetCommand(press_tag_)) {
            auto press = vtkSmartPointer<view::FunctionCommand>::New();
            press->set_function([this](vtkObject*, unsigned long) {
                if (gizmo && !gizmo->dragging && win.plt && win.plt->interactor())
                    if (auto* style = win.plt->interactor()->GetInteractorStyle()) gizmo->_original_style = style;
            });
            // The new tag replaces the lost one, because close() removes the observer by this tag.
            press_tag_ = interactor->AddObserver(vtkCommand::LeftButtonPressEvent, press, SECTION_STYLE_PRIORITY);
        }
        vtkMatrix4x4* m = gizmo->transform->GetMatrix();
        // The first matrix column is the gizmo's x axis in world space and serves as the plane
        // normal. It may be scaled: (0, 0, 2) has length 2 and gives (0, 0, 1). A column of almost
        // no length keeps the last axis and origin.
        std::array<double, 3> a{m->GetElement(0, 0), m->GetElement(1, 0), m->GetElement(2, 0)};
        const double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        if (len >= 1e-12) {
            axis = {a[0] / len, a[1] / len, a[2] / len};
            origin = {m->GetElement(0, 3), m->GetElement(1, 3), m->GetElement(2, 3)};
        }
        vtkCamera* cam = win.plt->renderer()->GetActiveCamera();
        double value;
        // In parallel projection the camera position says nothing about the side, so the view
        // direction decides. In perspective it is the camera's signed distance from the plane.
        if (cam->GetParallelProjection()) {
            double dop[3];
            cam->GetDirectionOfProjection(dop);
            value = -(dop[0] * axis[0] + dop[1] * axis[1] + dop[2] * axis[2]);
        } else {
            double pos[3];
            cam->GetPosition(pos);
            value = (pos[0] - origin[0]) * axis[0] + (pos[1] - origin[1]) * axis[1] + (pos[2] - origin[2]) * axis[2];
        }
        // A value of exactly 0, with the plane seen edge on, keeps the previous side so that the
        // cut does not flip.
        if (value > 0) side = 1;
        else if (value < 0) side = -1;
        plane->SetOrigin(origin.data());
        // VTK clipping keeps the half the normal points to, so the normal points away from the
        // viewer. With the camera at x = 10, origin 0 and axis (1, 0, 0), side is 1, the normal is
        // (-1, 0, 0) and the half x > 0 disappears.
        plane->SetNormal(-side * axis[0], -side * axis[1], -side * axis[2]);
        apply_to_scene();
    } catch (const std::exception& e) {
        // A persistent failure would recur on each render, so it is logged once per Section.
        if (!std::exchange(failure_logged, true)) logger().error("Section update failed: ", e.what());
    }
}

// Brings the scene in line with the plane on each render, since actors and mappers can come, go or
// be swapped while the Section is open.
void SectionView::apply_to_scene() {
    vtkRenderer* renderer = win.plt->renderer();
    std::map<vtkActor*, std::string> pieces;
    // The body and its paint display share one key and so one tone. A body without a path gets the
    // fixed key "current".
    std::string current = piece_key(win).value_or("current");
    for (vtkActor* a : {win.mesh.Get(), win._paint_display_actor.Get()})
        if (a) pieces[a] = current;
    for (const auto& [key, actor] : win._prepare_preview_meshes)
        if (actor) pieces[actor] = key;

    std::set<vtkActor*> line_actors;
    for (const auto& [_, line] : lines) line_actors.insert(line.actor);
    std::set<vtkMapper*> present;
    std::map<vtkActor*, std::string> shown;
    vtkActorCollection* actors = renderer->GetActors();
    actors->InitTraversal();
    while (vtkActor* actor = actors->GetNextActor()) {
        // The section lines lie in the plane itself and must not be clipped by it. Followers,
        // which turn to face the camera, stay whole too.
        if (line_actors.count(actor) || vtkFollower::SafeDownCast(actor) || !actor->GetMapper()) continue;
        present.insert(actor->GetMapper());
        // Hidden actors are still clipped through present, but only visible pieces get a back face
        // and a line.
        if (const auto it = pieces.find(actor); it != pieces.end() && actor->GetVisibility()) shown[actor] = it->second;
    }

    // Back faces: one pastel tone per piece key, kept while the Section is open.
    for (auto it = back_faces.begin(); it != back_faces.end();) {
        if (!shown.count(it->first)) {
            it->first->SetBackfaceProperty(it->second.previous);
            it = back_faces.erase(it);
        } else {
            ++it;
        }
    }
    // The current body is numbered before the loop below, which runs in pointer order. From an
    // empty map it gets 0 and two further pieces get 1 and 2. The right side is evaluated before
    // the new entry is inserted, so size() does not count it.
    for (const auto& [key_actor, key] : shown)
        if (key == current && !tones.count(key)) tones[key] = static_cast<int>(tones.size());
    for (const auto& [actor, key] : shown) {
        if (!tones.count(key)) tones[key] = static_cast<int>(tones.size());
        auto found = back_faces.find(actor);
        if (found == back_faces.end()) {
            auto own = vtkSmartPointer<vtkProperty>::New();
            own->DeepCopy(actor->GetProperty());
            // Twelve tones repeat: tone 12 uses colour 0 again.
            const auto& rgb = widgets::MULTICOLOR_PALETTE[static_cast<std::size_t>(tones[key] % 12)];
            own->SetColor(rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0);
            // The earlier back-face property, possibly null, is saved before the new one is set,
            // so it can be given back later.
            found = back_faces.emplace(actor, BackFace{actor->GetBackfaceProperty(), own}).first;
            actor->SetBackfaceProperty(own);
            // The loop further down skips a mapper that already has the plane, so it is marked as
            // modified here for the new back face.
            if (clipped.count(actor->GetMapper())) actor->GetMapper()->Modified();
        } else if (actor->GetBackfaceProperty() != found->second.own) {
            actor->SetBackfaceProperty(found->second.own);
        }
        vtkProperty* front = actor->GetProperty();
        vtkProperty* back = found->second.own;
        // Copied on each render so that changes to the front, such as its opacity, also reach the
        // cut side. The colour is left out, as it carries the tone.
        back->SetOpacity(front->GetOpacity());
        back->SetAmbient(front->GetAmbient());
        back->SetDiffuse(front->GetDiffuse());
        back->SetSpecular(front->GetSpecular());
        back->SetSpecularPower(front->GetSpecularPower());
    }

    for (vtkMapper* mapper : present) {
        vtkPlaneCollection* planes = mapper->GetClippingPlanes();
        // The check avoids adding the plane twice and puts it back if the mapper's planes were
        // cleared.
        if (!planes || !planes->IsItemPresent(plane)) mapper->AddClippingPlane(plane);
    }
    for (vtkMapper* mapper : clipped)
        if (!present.count(mapper)) mapper->RemoveClippingPlane(plane);
    // The next pass and close() use this set to know which mappers hold the plane.
    clipped = present;
    update_lines(shown);
}

vtkPolyData* SectionView::coloured_input(Line& line, vtkPolyData* data) {
    // The pointer alone is not enough, as the same data can be edited in place, so the
    // modification time is compared too. A null result is cached as well, which avoids retrying
    // and logging a failure on each render.
    if (line.coloured_for != data || line.coloured_mtime != data->GetMTime()) {
        line.coloured_for = data;
        line.coloured_mtime = data->GetMTime();
        try {
            line.coloured = _coloured_copy(data);
        } catch (const std::exception& e) {
            logger().warning("Section line colours failed: ", e.what());
            line.coloured = nullptr;
        }
    }
    return line.coloured ? line.coloured.Get() : data;
}

// Each line cuts the piece's untransformed mesh and then carries the piece's matrix on its own
// actor. This is why a Line has a plane of its own, in the piece's coordinates.
void SectionView::update_lines(const std::map<vtkActor*, std::string>& pieces) {
    vtkRenderer* renderer = win.plt->renderer();
    for (auto it = lines.begin(); it != lines.end();) {
        if (!pieces.count(it->first) || !has_polygons(it->first)) {
            renderer->RemoveActor(it->second.actor);
            it = lines.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [actor, key] : pieces) {
        if (!has_polygons(actor)) continue;
        auto* data = vtkPolyData::SafeDownCast(actor->GetMapper()->GetInput());
        auto [it, fresh] = lines.try_emplace(actor);
        Line& line = it->second;
        // The pipeline is built once per actor: the cutter makes segments, the stripper joins them
        // into longer lines. Later renders only change the plane, the input and the matrix.
        if (fresh) {
            line.plane = vtkSmartPointer<vtkPlane>::New();
            line.cutter = vtkSmartPointer<vtkCutter>::New();
            line.cutter->SetCutFunction(line.plane);
            auto stripper = vtkSmartPointer<vtkStripper>::New();
            stripper->SetInputConnection(line.cutter->GetOutputPort());
            auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
            mapper->SetInputConnection(stripper->GetOutputPort());
            mapper->SetColorModeToDirectScalars();
            mapper->ScalarVisibilityOff();
            line.actor = vtkSmartPointer<vtkActor>::New();
            line.actor->SetMapper(mapper);
            line.actor->GetProperty()->SetColor(SECTION_CURVE_RGB[0] / 255.0, SECTION_CURVE_RGB[1] / 255.0,
                                                SECTION_CURVE_RGB[2] / 255.0);
            line.actor->GetProperty()->SetLineWidth(SECTION_CURVE_WIDTH_PX);
            line.actor->GetProperty()->LightingOff();
            // Keeps picks, such as the one in middle_of_view(), from hitting the line instead of
            // the model.
            line.actor->PickableOff();
            line.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        }
        vtkPolyData* input = coloured_input(line, data);
        if (line.cutter->GetInput() != input) line.cutter->SetInputData(input);
        // Scalars are shown only for the coloured copy; otherwise the line keeps its fixed yellow.
        line.actor->GetMapper()->SetScalarVisibility(input != data);

        auto m = vtkSmartPointer<vtkMatrix4x4>::New();
        actor->GetMatrix(m);
        if (is_identity(m)) {
            line.actor->SetUserMatrix(nullptr);
            line.plane->SetOrigin(origin.data());
            line.plane->SetNormal(axis.data());
        } else {
            std::array<double, 16> now{};
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) now[static_cast<std::size_t>(r * 4 + c)] = m->GetElement(r, c);
            // The user matrix is replaced only when the piece moved or the line has none yet, for
            // example after an identity matrix cleared it.
            if (now != line.matrix || !line.actor->GetUserMatrix()) {
                line.matrix = now;
                auto copy = vtkSmartPointer<vtkMatrix4x4>::New();
                copy->DeepCopy(m);
                line.actor->SetUserMatrix(copy);
            }
            auto inverse = vtkSmartPointer<vtkMatrix4x4>::New();
            vtkMatrix4x4::Invert(m, inverse);
            const double o[4] = {origin[0], origin[1], origin[2], 1.0};
            double lo[4];
            inverse->MultiplyPoint(o, lo);
            double n[3];
            // The origin goes through the inverse and the normal through the transpose, which
            // stays right under scaling. For x doubled and then moved by 10, origin (12, 0, 0) and
            // axis (1, 0, 0) become (1, 0, 0) and (2, 0, 0). The length of the normal does not
            // matter, as the cut is where the plane function is 0.
            for (int c = 0; c < 3; ++c) n[c] = m->GetElement(0, c) * axis[0] + m->GetElement(1, c) * axis[1] + m->GetElement(2, c) * axis[2];
            line.plane->SetOrigin(lo[0], lo[1], lo[2]);
            line.plane->SetNormal(n);
        }
        // Adds a new line, and also one whose actor was removed from the renderer by other code.
        if (!renderer->HasViewProp(line.actor)) renderer->AddActor(line.actor);
    }
}

void SectionView::close() {
    if (closed_) return;
    // Set before any work, so a second call returns at once and update() does nothing from here
    // on.
    closed_ = true;
    const auto step = [](const char* what, const std::function<void()>& fn) { morcela::widgets::guarded_error(logger(), what, fn); };
    vtkRenderer* renderer = win.plt ? win.plt->renderer() : nullptr;
    vtkRenderWindowInteractor* interactor = win.plt ? win.plt->interactor() : nullptr;
    // The observers go first, so a render during the later steps cannot reach update() through
    // them.
    step("Section observers", [&] {
        if (renderer) renderer->RemoveObserver(render_tag_);
        if (interactor) interactor->RemoveObserver(press_tag_);
    });
    step("Section lines", [&] {
        for (auto& [_, line] : lines)
            if (renderer) renderer->RemoveActor(line.actor);
        lines.clear();
    });
    step("Section back faces", [&] {
        // A null previous is valid and means the actor had no back-face property of its own.
        for (auto& [actor, face] : back_faces) actor->SetBackfaceProperty(face.previous);
        back_faces.clear();
    });
    step("Section planes", [&] {
        for (vtkMapper* mapper : clipped) mapper->RemoveClippingPlane(plane);
        clipped.clear();
    });
    step("Section gizmo", [&] { gizmo.reset(); });
    step("Section help", [&] {
        // The pointer is null when the panel was deleted along with the frame. Otherwise the frame
        // leaves the panel now and is deleted from the event loop.
        if (help_frame) {
            help_frame->hide();
            help_frame->setParent(nullptr);
            help_frame->deleteLater();
        }
    });
}

SectionView* section_view(MainWindow& win) { return state(win).view.get(); }
bool is_active(MainWindow& win) { return section_view(win) != nullptr; }

// Identifies the loaded body for the stored pose and for its tone. Without a path there is no key,
// and closing then forgets the pose.
std::optional<std::string> piece_key(MainWindow& win) {
    if (!win.current_stl_path()) return std::nullopt;
    return _normalize_prepare_path(*win.current_stl_path());
}

bool gizmo_command_open(MainWindow& win) {
    const auto* cut = win.tools.get<cut_by_plane::CutByPlaneCommand>();
    return (cut && cut->_cut_by_plane_bar_visible) || win.tools.get<tools::RotateTool>()->rotate_bar_visible;
}

// Repeating the current state does nothing. A refused or failed opening leaves the action
// unchecked, so the button matches what is shown.
void set_active(MainWindow& win, bool on) {
    SectionState& s = state(win);
    if (!on) {
        if (!s.view) return;
        // Taken out of the state first, so section_view() already gives null while the view is
        // closing.
        std::unique_ptr<SectionView> view = std::move(s.view);
        try {
            const auto key = piece_key(win);
            // The pose has to be read before close() destroys the gizmo.
            if (key) s.memory = std::make_pair(*key, view->matrix_snapshot());
            else s.memory.reset();
        } catch (const std::exception& e) {
            s.memory.reset();
            logger().error("Storing the Section pose failed: ", e.what());
        }
        view->close();
        view.reset();
        if (win.plt) win.plt->render();
        return;
    }
    if (s.view) return;
    const auto centre = body_centre(win);
    vtkRenderer* renderer = win.plt ? win.plt->renderer() : nullptr;
    if (!centre || !prepare_or_presplit(win) || !renderer || !win.plt->interactor() || gizmo_command_open(win)) {
        logger().info("Section view refused: no body, another mode or a gizmo command open");
        uncheck_action(win);
        return;
    }
    std::optional<std::array<double, 16>> memory;
    // Without a current key the comparison is false, so a pose is not applied to a body that
    // cannot be identified.
    if (s.memory && s.memory->first == piece_key(win)) memory = s.memory->second;
    std::array<double, 3> handle = memory ? std::array<double, 3>{(*memory)[3], (*memory)[7], (*memory)[11]} : *centre;
    try {
        // A handle outside the view could not be grabbed, so it moves to the middle. If the check
        // throws, the handle stays where it was.
        if (!on_screen(renderer, handle)) handle = middle_of_view(renderer);
    } catch (const std::exception& e) {
        logger().debug("Section handle check: ", e.what());
    }
    try {
        s.view = std::make_unique<SectionView>(win, handle, memory);
    } catch (const std::exception& e) {
        logger().error("Opening the Section failed: ", e.what());
        s.view.reset();
        uncheck_action(win);
        return;
    }
    if (!s.mode_hooked && win.mode_manager) {
        s.mode_hooked = true;
        MainWindow* w = &win;
        // The connection stays after the Section closes, so the slot asks is_active() first. It
        // closes the Section when the window goes to a mode other than the two allowed ones.
        QObject::connect(win.mode_manager.get(), &modes::ModeManager::mode_changed, &win,
                         [w](modes::AppMode, modes::AppMode current) {
                             if (current != modes::AppMode::PREPARE && current != modes::AppMode::PRESPLIT &&
                                 is_active(*w)) {
                                 uncheck_action(*w);
                                 set_active(*w, false);
                             }
                         });
    }
    // This render fires the start event and so runs update(), which applies the plane for the
    // first time.
    win.plt->render();
}

void toggle(MainWindow& win) {
    // With an action, the change goes through its toggle so that its checked state follows.
    // Without one, the Section is switched directly.
    if (win.ui && win.ui->actionSectionView) win.ui->actionSectionView->toggle();
    else set_active(win, !is_active(win));
}

void install_section_view(MainWindow& win) {
    // Creates the state object early; a repeated call finds the existing one.
    state(win);
}

}  // namespace morcela::ui
