/*
 * Turns the camera about the point under the cursor during a left drag, through observers on a
 * plain VTK trackball style. A press looks for a point, first in the depth buffer and then among
 * the projected mesh points, and keeps it in a PivotState that the three observers share. While it
 * is set, moves orbit the camera about it; the release clears it and takes the cross away. Without
 * a pivot the handlers pass the event to VTK's own methods. A static registry links each style to
 * its state, so that the query functions can find it and a new style can clear up after detached
 * ones.
 */
#include "view/camera_pivot.hpp"

#include "core/log.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"

#include <vtkActor.h>
#include <vtkActorCollection.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkMapper.h>
#include <vtkMath.h>
#include <vtkMatrix4x4.h>
#include <vtkPointSet.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>
#include <vtkUnsignedCharArray.h>
#include <vtkWeakPointer.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace morcela::view {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.view.camera_pivot"); }

using Style = vtkInteractorStyleTrackballCamera;

// What one pivot style remembers between events.
struct PivotState {
    // Set by a press that found a point. Its presence is what makes on_move orbit instead of
    // calling VTK's handler.
    std::optional<WorldPoint> pivot;
    bool warned = false;
    // Weak, so that a window destroyed during a drag reads as null and remove_marker skips it.
    vtkWeakPointer<vtkRenderWindow> marker_window;
    vtkSmartPointer<vtkRenderer> marker;
};

// The registry holds the style weakly and so never keeps it alive. The state is shared with the
// observers' closures, which still work after the entry is erased.
struct LiveStyle {
    vtkWeakPointer<Style> style;
    std::shared_ptr<PivotState> state;
    vtkSmartPointer<FunctionCommand> press, move, release;
};

// Entries are erased only in make_trackball_style, so one whose style is gone can stay here until
// the next style is made.
std::vector<LiveStyle>& live_styles() {
    static std::vector<LiveStyle> styles;
    return styles;
}

// Null is refused first because the weak pointer of a destroyed style also reads as null and would
// match. The returned pointer holds only until the registry next changes.
const LiveStyle* find_live(vtkInteractorObserver* style) {
    if (!style) return nullptr;
    for (const auto& entry : live_styles())
        if (entry.style.Get() == style) return &entry;
    return nullptr;
}

// True (and one warning per style) when the style has lost its interactor.
bool detached(PivotState& state, Style* style) {
    if (style->GetInteractor()) return false;
    if (!state.warned) {
        state.warned = true;
        logger().warning("a pivot camera style without interactor still receives events; ignored");
    }
    return true;
}

// Does nothing when no cross is shown, so it can be called at any time. With a null interactor the
// cross goes without a redraw.
void remove_marker(PivotState& state, vtkRenderWindowInteractor* interactor) {
    if (!state.marker) return;
    if (state.marker_window) state.marker_window->RemoveRenderer(state.marker);
    state.marker = nullptr;
    state.marker_window = nullptr;
    if (interactor) interactor->Render();
}

// Three lines through p, one per world axis, each reaching h to both sides: with p = (0, 0, 0) and
// h = 2 the X line runs from -2 to 2.
vtkSmartPointer<vtkActor> make_cross(const WorldPoint& p, double h) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    // Single precision would round the ends of short arms when the pivot lies far from the origin.
    points->SetDataTypeToDouble();
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetNumberOfComponents(3);
    const MarkerColour axis_colours[3] = {MARKER_X_COLOUR, MARKER_Y_COLOUR, MARKER_Z_COLOUR};
    for (int axis = 0; axis < 3; ++axis) {
        WorldPoint a = p, b = p;
        a[axis] -= h;
        b[axis] += h;
        const vtkIdType ids[2] = {points->InsertNextPoint(a.data()), points->InsertNextPoint(b.data())};
        lines->InsertNextCell(2, ids);
        // One colour per inserted line, in the same order, since cell scalars are matched to cells
        // by index.
        colours->InsertNextTypedTuple(axis_colours[axis].data());
    }
    auto cross = vtkSmartPointer<vtkPolyData>::New();
    cross->SetPoints(points);
    cross->SetLines(lines);
    cross->GetCellData()->SetScalars(colours);

    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(cross);
    mapper->SetScalarModeToUseCellData();
    // The bytes are used as RGB as they stand; otherwise they could be mapped through a lookup
    // table.
    mapper->SetColorModeToDirectScalars();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetLineWidth(MARKER_LINE_WIDTH);
    actor->GetProperty()->LightingOff();
    actor->PickableOff();
    return actor;
}

// The cross on an overlay renderer (layer 1) that shares the picked renderer's camera.
void show_marker(PivotState& state, vtkRenderer* renderer, const WorldPoint& pivot,
                 vtkRenderWindowInteractor* interactor) {
    // A cross left from an earlier press goes first, without a redraw of its own because this
    // function ends with one.
    remove_marker(state, nullptr);
    vtkRenderWindow* window = renderer->GetRenderWindow();
    const double h = marker_half_length(renderer->GetActiveCamera(), pivot);
    // The negated test also refuses NaN. The drag still turns about the pivot then, only without a
    // cross.
    if (!window || !(h > 0)) return;

    auto overlay = vtkSmartPointer<vtkRenderer>::New();
    overlay->SetLayer(1);
    // Keeps FindPokedRenderer from choosing the overlay, which would make the next pick look at
    // the cross's renderer instead of the scene.
    overlay->InteractiveOff();
    overlay->SetActiveCamera(renderer->GetActiveCamera());
    overlay->SetViewport(renderer->GetViewport());
    overlay->AddActor(make_cross(pivot, h));
    // A renderer is drawn only if its layer is below the window's layer count, so layer 1 needs at
    // least two. A higher count is left alone.
    if (window->GetNumberOfLayers() < 2) window->SetNumberOfLayers(2);
    window->AddRenderer(overlay);
    state.marker_window = window;
    state.marker = overlay;
    interactor->Render();
}

// A press that finds a pivot does not reach OnLeftButtonDown, so VTK's own rotation does not start
// and on_move alone turns the camera.
void on_press(PivotState& state, Style* style) {
    if (detached(state, style)) return;
    vtkRenderWindowInteractor* interactor = style->GetInteractor();
    if (interactor->GetShiftKey() || interactor->GetControlKey()) {
        style->Style::OnLeftButtonDown();  // pan, spin or dolly
        return;
    }
    const int x = interactor->GetEventPosition()[0], y = interactor->GetEventPosition()[1];
    // Sets the style's current renderer, which rotate_about_pivot reads again on each move.
    style->FindPokedRenderer(x, y);
    vtkRenderer* renderer = style->GetCurrentRenderer();
    std::optional<WorldPoint> pivot;
    if (renderer) {
        try {
            pivot = zbuffer_pick(renderer, x, y);
        } catch (const std::exception& e) {
            logger().warning("depth pick failed: ", e.what());
        }
        // Reached both when the depth buffer shows background and when reading it threw.
        if (!pivot) {
            try {
                pivot = nearest_visible_point(renderer, x, y);
            } catch (const std::exception& e) {
                logger().warning("nearest visible point failed: ", e.what());
            }
        }
    }
    if (!pivot) {
        style->Style::OnLeftButtonDown();  // ordinary rotation about the focal point
        return;
    }
    // Stored before the cross is drawn, so a failure there costs only the cross and not the
    // rotation.
    state.pivot = pivot;
    try {
        show_marker(state, renderer, *pivot, interactor);
    } catch (const std::exception& e) {
        logger().warning("pivot cross not shown: ", e.what());
    }
}

// Turns position and focal point of camera by angle (degrees) about axis through pivot.
void orbit(vtkCamera* camera, const WorldPoint& pivot, const double axis[3], double angle) {
    if (angle == 0.0) return;
    auto transform = vtkSmartPointer<vtkTransform>::New();
    // VTK's transform premultiplies by default, so the last call acts first: pivot to the origin,
    // turn, and back. With pivot (1, 0, 0) and 90 degrees about Z, (3, 0, 0) becomes (2, 0, 0),
    // then (0, 2, 0), then (1, 2, 0).
    transform->Translate(pivot[0], pivot[1], pivot[2]);
    transform->RotateWXYZ(angle, axis);
    transform->Translate(-pivot[0], -pivot[1], -pivot[2]);
    double position[3], focal[3];
    transform->TransformPoint(camera->GetPosition(), position);
    transform->TransformPoint(camera->GetFocalPoint(), focal);
    camera->SetPosition(position);
    camera->SetFocalPoint(focal);
}

void rotate_about_pivot(Style* style, const WorldPoint& pivot) {
    vtkRenderer* renderer = style->GetCurrentRenderer();
    if (!renderer) return;
    vtkRenderWindowInteractor* interactor = style->GetInteractor();
    const int* position = interactor->GetEventPosition();
    const int* last = interactor->GetLastEventPosition();
    vtkRenderWindow* window = interactor->GetRenderWindow();
    // Caught in on_move, which drops the pivot and falls back to VTK's handler.
    if (!window) throw std::runtime_error("no render window");
    const int* size = window->GetSize();
    // The gains below divide by both sizes.
    if (size[0] == 0 || size[1] == 0) return;

    // The same gains as VTK's trackball rotation.
    const double azimuth = (position[0] - last[0]) * (-20.0 / size[0]) * style->GetMotionFactor();
    // Moving 40 pixels up in a window 400 high with a motion factor of 10 gives 40 * (-20 / 400) *
    // 10 = -20 degrees.
    const double elevation = (position[1] - last[1]) * (-20.0 / size[1]) * style->GetMotionFactor();
    vtkCamera* camera = renderer->GetActiveCamera();
    orbit(camera, pivot, camera->GetViewUp(), azimuth);
    // Read after the azimuth turn, because that turn moves this axis. Row 0 of the view matrix is
    // the camera's right in world coordinates, negated here to point left.
    vtkMatrix4x4* view = camera->GetViewTransformMatrix();
    const double left[3] = {-view->GetElement(0, 0), -view->GetElement(0, 1), -view->GetElement(0, 2)};
    orbit(camera, pivot, left, elevation);
    // The elevation turn changes the viewing direction but not the view-up vector. Left as it is,
    // repeated drags could bring the two into line, where the view is undefined.
    camera->OrthogonalizeViewUp();

    // The orbit changes the distances to the scene, so the old near and far planes could cut into
    // it.
    if (style->GetAutoAdjustCameraClippingRange()) renderer->ResetCameraClippingRange();
    if (interactor->GetLightFollowCamera()) renderer->UpdateLightsGeometryToFollowCamera();
    interactor->Render();
}

void on_move(PivotState& state, Style* style) {
    if (detached(state, style)) return;
    if (!state.pivot) {
        style->Style::OnMouseMove();
        return;
    }
    try {
        rotate_about_pivot(style, *state.pivot);
    } catch (const std::exception& e) {
        // With the pivot gone, later moves of this drag go straight to VTK's handler and the
        // warning is not repeated for each of them.
        state.pivot.reset();
        remove_marker(state, style->GetInteractor());
        logger().warning("rotation about the pivot failed: ", e.what());
        style->Style::OnMouseMove();
    }
}

// The pivot and the cross are cleared before the interactor is checked, so a detached style loses
// them too; remove_marker accepts the null interactor.
void on_release(PivotState& state, Style* style) {
    state.pivot.reset();
    vtkRenderWindowInteractor* interactor = style->GetInteractor();
    remove_marker(state, interactor);
    if (detached(state, style)) return;  // VTK's release handling needs the interactor
    style->Style::OnLeftButtonUp();
}

using Handler = void (*)(PivotState&, Style*);

// The closure holds the state but not the style, which arrives as the caller. Capturing a strong
// pointer to the style would make a cycle, as the style owns its observers.
vtkSmartPointer<FunctionCommand> observe(Style* style, unsigned long event, const std::shared_ptr<PivotState>& state,
                                         Handler handler) {
    auto command = vtkSmartPointer<FunctionCommand>::New();
    command->set_function([state, handler](vtkObject* caller, unsigned long) {
        auto* s = static_cast<Style*>(caller);
        // Nothing may be thrown through VTK's event dispatch, so whatever a handler lets out ends
        // here as a warning.
        try {
            handler(*state, s);
        } catch (const std::exception& e) {
            logger().warning("pivot camera event failed: ", e.what());
        }
    });
    // Once a style has an observer for one of these events, VTK invokes the observer in place of
    // the style's own method. The handlers must therefore call the Style:: methods themselves
    // where the standard behaviour is wanted.
    style->AddObserver(event, command);
    return command;
}

// 4 x 4 matrices row by row, in single precision.
using Mat4f = std::array<float, 16>;

Mat4f to_float(const vtkMatrix4x4* m) {
    Mat4f out{};
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(m->GetData()[i]);
    return out;
}

// Entries may differ by up to 1e-9, so a matrix with mere rounding noise still counts as unmoved.
bool is_identity(const vtkMatrix4x4* m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (std::abs(m->GetElement(r, c) - (r == c ? 1.0 : 0.0)) > 1e-9) return false;
    return true;
}

// m * (x, y, z, 1) as x * column 0 + y * column 1 + z * column 2 + column 3.
std::array<float, 4> apply(const Mat4f& m, float x, float y, float z) {
    std::array<float, 4> out{};
    for (std::size_t r = 0; r < 4; ++r) out[r] = x * m[r * 4] + y * m[r * 4 + 1] + z * m[r * 4 + 2] + m[r * 4 + 3];
    return out;
}

// Reads point i of a point array as floats, without a virtual call per point for
// the usual float and double arrays.
template <typename Visit> void with_points(vtkPoints* points, Visit&& visit) {
    // The visitor receives a reader whose type depends on the array, so its whole loop is compiled
    // once per case and the array type is tested once, not per point.
    vtkDataArray* data = points->GetData();
    if (auto* f = vtkFloatArray::FastDownCast(data); f && f->GetNumberOfComponents() == 3) {
        const float* p = f->GetPointer(0);
        visit([p](vtkIdType i) { return std::array<float, 3>{p[3 * i], p[3 * i + 1], p[3 * i + 2]}; });
    } else if (auto* d = vtkDoubleArray::FastDownCast(data); d && d->GetNumberOfComponents() == 3) {
        const double* p = d->GetPointer(0);
        visit([p](vtkIdType i) {
            return std::array<float, 3>{static_cast<float>(p[3 * i]), static_cast<float>(p[3 * i + 1]),
                                        static_cast<float>(p[3 * i + 2])};
        });
    } else {
        visit([points](vtkIdType i) {
            double q[3];
            points->GetPoint(i, q);
            return std::array<float, 3>{static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2])};
        });
    }
}

}  // namespace

vtkSmartPointer<vtkInteractorStyleTrackballCamera> make_trackball_style() {
    auto& registry = live_styles();
    // A style taken off its interactor during a drag never sees the release: its cross goes too.
    std::erase_if(registry, [](const LiveStyle& e) {
        if (e.style && e.style->GetInteractor()) return false;
        remove_marker(*e.state, nullptr);
        return true;
    });

    auto style = vtkSmartPointer<Style>::New();
    auto state = std::make_shared<PivotState>();
    LiveStyle entry{style.Get(), state, observe(style, vtkCommand::LeftButtonPressEvent, state, &on_press),
                    observe(style, vtkCommand::MouseMoveEvent, state, &on_move),
                    observe(style, vtkCommand::LeftButtonReleaseEvent, state, &on_release)};
    // Added after the sweep above, which would erase it, since a new style has no interactor yet.
    // For the same reason a style still unattached when the next one is made leaves the registry:
    // it keeps working, but find_live no longer knows it.
    registry.push_back(std::move(entry));
    return style;
}

Plotter& hook_plotter_user_mode(Plotter& plotter) {
    plotter.set_user_mode_hook([](Plotter& p, int mode) {
        if (mode != Plotter::TrackballCamera) return false;
        try {
            vtkRenderWindowInteractor* interactor = p.interactor();
            if (!interactor) throw std::runtime_error("the view has no interactor");
            // The outgoing style will not see the release of a drag under way: drop its cross.
            if (const LiveStyle* old = find_live(interactor->GetInteractorStyle())) remove_marker(*old->state, nullptr);
            // The interactor takes its own reference, which keeps the style alive once this
            // temporary pointer is gone.
            interactor->SetInteractorStyle(make_trackball_style());
            p.remove_all_observers(vtkCommand::CharEvent);
        } catch (const std::exception& e) {
            logger().warning("pivot camera style not installed: ", e.what());
        }
        // Also returned after a logged failure, so the mode counts as handled either way.
        return true;
    });
    return plotter;
}

std::optional<WorldPoint> zbuffer_pick(vtkRenderer* renderer, int x, int y) {
    if (!renderer) return std::nullopt;
    vtkRenderWindow* window = renderer->GetRenderWindow();
    if (!window) return std::nullopt;
    const int* size = window->GetSize();
    if (x < 0 || y < 0 || x >= size[0] || y >= size[1]) return std::nullopt;

    // Starts as NaN so that a read that reports success without writing a depth is refused by the
    // range test below.
    float z = std::numeric_limits<float>::quiet_NaN();
    if (window->GetZbufferData(x, y, x, y, &z) == 0) return std::nullopt;
    if (!(z > 0.0f && z < BACKGROUND_DEPTH)) return std::nullopt;  // also NaN

    renderer->SetDisplayPoint(x, y, z);
    renderer->DisplayToWorld();
    double world[4];
    renderer->GetWorldPoint(world);
    // The result is homogeneous: a w of 0 has no finite point, and otherwise x, y and z are
    // divided by it.
    if (world[3] == 0.0) return std::nullopt;
    return WorldPoint{world[0] / world[3], world[1] / world[3], world[2] / world[3]};
}

// Projects the points and compares distances in pixels on screen. Depth serves only to drop points
// outside the clipping range, not to prefer nearer surfaces.
std::optional<WorldPoint> nearest_visible_point(vtkRenderer* renderer, int x, int y) {
    if (!renderer || !renderer->GetActiveCamera()) return std::nullopt;
    const int* size = renderer->GetSize();
    const int* origin = renderer->GetOrigin();
    const int w = size[0], h = size[1];
    if (w <= 0 || h <= 0) return std::nullopt;
    auto projection_d = vtkSmartPointer<vtkMatrix4x4>::New();
    // The range -1 to 1 sets the depth of the near and far planes, matching the nz test in the
    // loop.
    projection_d->DeepCopy(renderer->GetActiveCamera()->GetCompositeProjectionTransformMatrix(double(w) / h, -1, 1));
    const Mat4f projection = to_float(projection_d);

    double best_d2 = std::numeric_limits<double>::infinity();
    std::optional<WorldPoint> best;
    vtkActorCollection* actors = renderer->GetActors();
    vtkCollectionSimpleIterator it;
    actors->InitTraversal(it);
    while (vtkActor* actor = actors->GetNextActor(it)) {
        if (!actor->GetVisibility() || !actor->GetPickable() || !actor->GetMapper()) continue;
        auto* data = vtkPointSet::SafeDownCast(actor->GetMapper()->GetInputAsDataSet());
        vtkPoints* points = data ? data->GetPoints() : nullptr;
        const vtkIdType n = points ? points->GetNumberOfPoints() : 0;
        if (n == 0) continue;
        const auto limit = static_cast<vtkIdType>(NEAREST_MAX_POINTS);
        // Rounded up so the limit holds: 250000 points give (250000 + 99999) / 100000 = 3, so
        // 83334 are read. Rounding down would give 2 and read 125000.
        const vtkIdType step = n > limit ? (n + limit - 1) / limit : 1;

        vtkMatrix4x4* matrix = actor->GetMatrix();
        const bool moved = !is_identity(matrix);
        Mat4f model{}, transform = projection;
        if (moved) {
            auto composed = vtkSmartPointer<vtkMatrix4x4>::New();
            // Joining both matrices costs one multiplication per point instead of two. The actor's
            // own matrix is kept apart to place the winner in the world.
            vtkMatrix4x4::Multiply4x4(projection_d, matrix, composed);
            transform = to_float(composed);
            model = to_float(matrix);
        }

        // Starts from the best of the earlier actors, so this one counts only if it has a nearer
        // point; on a tie the earlier point stays.
        double actor_d2 = best_d2;
        vtkIdType actor_best = -1;
        std::array<float, 3> actor_point{};
        with_points(points, [&](auto point_at) {
            for (vtkIdType i = 0; i < n; i += step) {
                const auto p = point_at(i);
                const auto clip = apply(transform, p[0], p[1], p[2]);
                // Drops points at or behind the eye in a perspective view, whose division would
                // mirror them onto the screen, and NaN as well.
                if (!(clip[3] > 0.0f)) continue;
                const float nx = clip[0] / clip[3], ny = clip[1] / clip[3], nz = clip[2] / clip[3];
                if (nx < -1.0f || nx > 1.0f || ny < -1.0f || ny > 1.0f || nz < -1.0f || nz > 1.0f) continue;
                // The origin shifts renderer pixels to window pixels, the system of x and y: nx =
                // 0 in a renderer 800 wide that starts at 100 gives 500.
                const double sx = (nx + 1.0) / 2.0 * w + origin[0], sy = (ny + 1.0) / 2.0 * h + origin[1];
                const double d2 = (sx - x) * (sx - x) + (sy - y) * (sy - y);
                if (d2 < actor_d2) {
                    actor_d2 = d2;
                    actor_best = i;
                    actor_point = p;
                }
            }
        });
        if (actor_best < 0) continue;  // nothing on screen, or nothing nearer than the best so far
        best_d2 = actor_d2;
        if (moved) {
            const auto q = apply(model, actor_point[0], actor_point[1], actor_point[2]);
            best = WorldPoint{q[0], q[1], q[2]};
        } else {
            best = WorldPoint{actor_point[0], actor_point[1], actor_point[2]};
        }
    }
    return best;
}

double marker_half_length(vtkCamera* camera, const WorldPoint& pivot) {
    // A length of 0 makes show_marker draw no cross.
    if (!camera) return 0.0;
    double view_height;
    if (camera->GetParallelProjection()) {
        // The parallel scale is half the height of the view in world units.
        view_height = 2.0 * camera->GetParallelScale();
    } else {
        const double* eye = camera->GetPosition();
        const double d = std::sqrt(vtkMath::Distance2BetweenPoints(eye, pivot.data()));
        // The view height at the pivot's distance, so the cross keeps its size on screen. At
        // distance 100 and a view angle of 30 degrees it is about 53.6, which gives a half length
        // of about 1.34.
        view_height = 2.0 * d * std::tan(vtkMath::RadiansFromDegrees(camera->GetViewAngle()) / 2.0);
    }
    return view_height * MARKER_FRACTION / 2.0;
}

std::size_t live_style_count() {
    std::size_t n = 0;
    for (const auto& entry : live_styles())
        if (entry.style) ++n;
    return n;
}

bool is_pivot_style(vtkInteractorObserver* style) { return find_live(style) != nullptr; }

std::optional<WorldPoint> current_pivot(vtkInteractorObserver* style) {
    const LiveStyle* entry = find_live(style);
    return entry ? entry->state->pivot : std::nullopt;
}

// The pointer is borrowed from the style's state; the next remove_marker lets go of the renderer.
vtkRenderer* pivot_marker_renderer(vtkInteractorObserver* style) {
    const LiveStyle* entry = find_live(style);
    return entry ? entry->state->marker.Get() : nullptr;
}

}  // namespace morcela::view
