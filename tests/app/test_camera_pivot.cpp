/*
 * Checks camera rotation in the 3D view with Qt mouse events sent to the widget: a plain left
 * press sets a pivot, the drag turns the camera about it, and the release drops both the pivot and
 * the cross drawn there. All tests but the detached-style one build a Scene, which owns the view,
 * the plotter and a sphere and converts between widget, display and world coordinates. Results are
 * compared with geometry worked out in the test, with a brute-force vertex search, or with the
 * same drag under VTK's own trackball style. The camera must be set before the press, because a
 * press renders a frame and the pick works on that frame.
 */
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCommand.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkSphereSource.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace morcela::view;

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the rows for
// the slot of the same name without the suffix. Renaming one of such a pair without the other
// leaves the test without its rows.
class TestCameraPivot : public QObject {
    Q_OBJECT

private slots:
    void press_on_the_model_turns_about_the_point_under_the_cursor_data();
    void press_on_the_model_turns_about_the_point_under_the_cursor();
    void cross_is_shown_during_the_drag();
    void cross_spans_five_percent_of_the_view_height_data();
    void cross_spans_five_percent_of_the_view_height();
    void press_beside_the_model_takes_the_nearest_vertex();
    void nothing_visible_keeps_the_ordinary_rotation();
    void modifiers_keep_the_standard_handling_data();
    void modifiers_keep_the_standard_handling();
    void moved_actor_is_picked_where_it_is_shown();
    void fallback_looks_at_every_kth_point_of_big_actors_data();
    void fallback_looks_at_every_kth_point_of_big_actors();
    void zbuffer_pick_refuses_background_and_outside();
    void hook_keeps_the_pivot_style_on_every_reset();
    void detached_style_warns_once();
};

namespace {

// Widget size in logical pixels. The press positions in the tests are written for it: (200, 150)
// is the middle, where the camera's axis meets the sphere.
constexpr int kWidth = 400, kHeight = 300;

// The vertices lie on radius 1, but the flat facets between them sag inwards by about 0.001 at
// this resolution, so a point picked on a facet needs a wider tolerance than a vertex. The
// returned smart pointer keeps the mesh alive after the source is gone.
vtkSmartPointer<vtkPolyData> unit_sphere() {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetRadius(1.0);
    source->SetThetaResolution(96);
    source->SetPhiResolution(48);
    source->Update();
    return source->GetOutput();
}

// A copy of the camera's values, so a state taken before a drag can still be compared once the
// live camera has moved.
struct CameraState {
    WorldPoint position, focal, up;
    double parallel_scale;
};

CameraState camera_state(vtkCamera* c) {
    CameraState s{};
    c->GetPosition(s.position.data());
    c->GetFocalPoint(s.focal.data());
    c->GetViewUp(s.up.data());
    s.parallel_scale = c->GetParallelScale();
    return s;
}

double distance(const WorldPoint& a, const WorldPoint& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Compares each vector by the length of its difference. View angle and clipping range are left
// out, so two cameras that differ in those alone count as the same.
bool same_camera(const CameraState& a, const CameraState& b, double tol = 1e-9) {
    return distance(a.position, b.position) < tol && distance(a.focal, b.focal) < tol && distance(a.up, b.up) < tol &&
           std::abs(a.parallel_scale - b.parallel_scale) < tol;
}

// A shown view with the pivot camera (through the hook) and a unit sphere at the origin,
// seen from +Z.
struct Scene {
    // Declared before the plotter, which receives its address. Members are destroyed in reverse
    // order, so the plotter goes while the view still exists.
    VtkView view;
    Plotter plotter{&view};
    vtkSmartPointer<vtkPolyData> mesh = unit_sphere();
    vtkActor* actor = nullptr;

    // The hook is installed before plotter.show(), the call that the hook test repeats to have the
    // style set again. The camera is placed before the first frame, and that frame is rendered
    // once the window is exposed.
    explicit Scene(bool parallel = false, double distance = 5.0) {
        view.resize(kWidth, kHeight);
        hook_plotter_user_mode(plotter);
        actor = plotter.add_mesh(mesh, "body");
        plotter.set_background(0.1, 0.1, 0.1);
        set_camera({0, 0, distance}, {0, 0, 0}, parallel);
        view.show();
        // QVERIFY would merely return from the constructor and let the test go on with a view that
        // is not shown; qFatal ends the run.
        if (!QTest::qWaitForWindowExposed(&view)) qFatal("view not exposed");
        plotter.show();
        plotter.render_now();
    }

    // Fixes view-up and a 30 degree view angle, which the expected sizes rely on: tan(M_PI / 12)
    // in the tests is the tangent of half that angle. The parallel scale is half the visible
    // height, so 2.0 shows 4 world units from bottom to top.
    void set_camera(const WorldPoint& position, const WorldPoint& focal, bool parallel = false, double scale = 2.0) {
        vtkCamera* c = camera();
        c->SetPosition(position.data());
        c->SetFocalPoint(focal.data());
        c->SetViewUp(0, 1, 0);
        c->SetViewAngle(30);
        c->SetParallelProjection(parallel);
        c->SetParallelScale(scale);
        // The near and far planes still fit the previous camera. Without a reset the sphere could
        // be clipped and leave no depth under the cursor.
        plotter.renderer()->ResetCameraClippingRange();
    }

    vtkCamera* camera() const { return plotter.renderer()->GetActiveCamera(); }
    // Looked up again at each call, because plotter.show() and set_interaction_mode() may install
    // another style; a pointer kept across them could be stale.
    vtkInteractorObserver* style() const { return plotter.interactor()->GetInteractorStyle(); }
    double ratio() const { return view.devicePixelRatioF(); }

    // VTK display position (pixels, rows from the bottom) of a widget position.
    std::array<double, 2> display_of(QPoint p) const {
        // Qt counts rows from the top and VTK from the bottom, so the row is flipped in logical
        // pixels and then scaled. (200, 150) becomes (200, 149) at ratio 1 and (400, 298) at ratio
        // 2.
        return {double(std::lround(p.x() * ratio())), double(std::lround((kHeight - p.y() - 1) * ratio()))};
    }

    // The conversion goes through the renderer's own world and display points, so the three calls
    // must stay in this order. The result is in device pixels with fractions, rows from the
    // bottom, and the depth in the third value.
    std::array<double, 3> to_display(const WorldPoint& w) const {
        vtkRenderer* r = plotter.renderer();
        r->SetWorldPoint(w[0], w[1], w[2], 1.0);
        r->WorldToDisplay();
        std::array<double, 3> d{};
        r->GetDisplayPoint(d.data());
        return d;
    }

    void mouse(QEvent::Type type, QPoint pos, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // Follows Qt's convention: a move names no button as its cause but reports the left one as
        // held, and a release names the left button while none is held any more.
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(pos), QPointF(view.mapToGlobal(pos)), button, buttons, modifiers);
        // sendEvent delivers at once, so the camera and pivot can be checked as soon as this
        // returns, without running the event loop.
        QApplication::sendEvent(&view, &event);
    }
    // A frame first, so the depth buffer holds the scene as it stands.
    void press(QPoint pos, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        plotter.render_now();
        mouse(QEvent::MouseButtonPress, pos, modifiers);
    }
    void move(QPoint pos, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseMove, pos, modifiers);
    }
    void release(QPoint pos, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseButtonRelease, pos, modifiers);
    }
    void drag(QPoint from, std::initializer_list<QPoint> path, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        press(from, modifiers);
        QPoint last = from;
        // Remembers the last position, so the release comes where the drag ended; with an empty
        // path it comes at the press itself.
        for (const QPoint& p : path) move(last = p, modifiers);
        release(last, modifiers);
    }

    // The cross's polydata bounds (x0, x1, y0, y1, z0, z1), or none without a cross.
    std::optional<std::array<double, 6>> cross_bounds() const {
        vtkRenderer* overlay = pivot_marker_renderer(style());
        // The cross is expected to be a single actor. An overlay with none or with several is
        // reported like a missing cross, so the caller's check fails instead of measuring the
        // wrong thing.
        if (!overlay || overlay->GetActors()->GetNumberOfItems() != 1) return std::nullopt;
        std::array<double, 6> b{};
        overlay->GetActors()->GetLastActor()->GetBounds(b.data());
        return b;
    }

    // Smallest squared screen distance from display point (x, y) to the displayed points of actor.
    double nearest_d2(vtkActor* a, vtkPolyData* data, double x, double y) const {
        // Reference answer for the vertex search, found by trying each point. It stays infinite
        // when no point falls inside the window.
        double best = std::numeric_limits<double>::infinity();
        for (vtkIdType i = 0; i < data->GetNumberOfPoints(); ++i) {
            double p[4] = {0, 0, 0, 1}, q[4];
            data->GetPoint(i, p);
            // GetPoint fills the first three values and the fourth stays 1, so the actor's
            // translation is applied as well as its rotation.
            a->GetMatrix()->MultiplyPoint(p, q);
            const auto d = to_display({q[0], q[1], q[2]});
            // Points outside the window do not compete, even if they are the nearest. Points on
            // the hidden back of the sphere do, as occlusion is not looked at.
            if (d[0] < 0 || d[0] > kWidth * ratio() || d[1] < 0 || d[1] > kHeight * ratio()) continue;
            best = std::min(best, (d[0] - x) * (d[0] - x) + (d[1] - y) * (d[1] - y));
        }
        return best;
    }
};

bool is_vertex_of(vtkActor* a, vtkPolyData* data, const WorldPoint& w) {
    for (vtkIdType i = 0; i < data->GetNumberOfPoints(); ++i) {
        double p[4] = {0, 0, 0, 1}, q[4];
        data->GetPoint(i, p);
        a->GetMatrix()->MultiplyPoint(p, q);
        // The tolerance absorbs the rounding of stored coordinates, yet is far smaller than the
        // spacing of the vertices around the rim, which is about 0.065.
        if (distance({q[0], q[1], q[2]}, w) < 1e-5) return true;
    }
    return false;
}

// Counts within a square of 2 * radius + 1 pixels a side. The differences of the three channels
// are added up and must stay below 30, so a pixel off by 9 in each channel counts (27) and one off
// by 10 in each does not (30).
int count_near(const QImage& image, QPoint centre, int radius, const MarkerColour& colour) {
    int n = 0;
    for (int y = centre.y() - radius; y <= centre.y() + radius; ++y)
        for (int x = centre.x() - radius; x <= centre.x() + radius; ++x) {
            if (!image.valid(x, y)) continue;
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - colour[0]) + std::abs(c.green() - colour[1]) + std::abs(c.blue() - colour[2]) < 30)
                ++n;
        }
    return n;
}

}  // namespace

// Each position has to fall on the sphere, whose outline has a radius of about 114 pixels in the
// perspective rows and 75 in the parallel one. (250, 100) is 71 pixels from the middle and (240,
// 180) is 50.
void TestCameraPivot::press_on_the_model_turns_about_the_point_under_the_cursor_data() {
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<bool>("parallel");
    QTest::newRow("centre, perspective") << QPoint(200, 150) << false;
    QTest::newRow("upper right, perspective") << QPoint(250, 100) << false;
    QTest::newRow("lower left, perspective") << QPoint(140, 200) << false;
    QTest::newRow("off centre, parallel") << QPoint(240, 180) << true;
}

void TestCameraPivot::press_on_the_model_turns_about_the_point_under_the_cursor() {
    QFETCH(QPoint, at);
    QFETCH(bool, parallel);
    Scene scene(parallel);
    const CameraState start = camera_state(scene.camera());

    scene.press(at);
    const auto pivot = current_pivot(scene.style());
    QVERIFY(pivot);
    // On the front of the sphere (within its facets and one pixel), under the cursor.
    const double pixel = (parallel ? 2 * start.parallel_scale : 2 * 4 * std::tan(M_PI / 12)) / kHeight;
    const double radius = distance(*pivot, {0, 0, 0});
    // One pixel covers 2 * 4 * tan(15 degrees) / 300 = 0.0071 units at the front of the sphere, 4
    // units from the eye, and 4 / 300 = 0.0133 in parallel projection. The fixed 0.0025 leaves
    // room for the sag of the facets.
    QVERIFY2(std::abs(radius - 1.0) < 0.0025 + pixel, qPrintable(QString::number(radius, 'g', 8)));
    // The eye is on +Z, so a positive z tells the visible side from the far one, which has the
    // same radius.
    QVERIFY((*pivot)[2] > 0);
    const auto cursor = scene.display_of(at);
    auto shown = scene.to_display(*pivot);
    QVERIFY2(std::abs(shown[0] - cursor[0]) < 0.75 && std::abs(shown[1] - cursor[1]) < 0.75,
             qPrintable(QString("%1 %2").arg(shown[0]).arg(shown[1])));

    const double eye_to_pivot = distance(start.position, *pivot);
    scene.move(at + QPoint(30, 20));
    scene.move(at + QPoint(55, -10));
    const CameraState turned = camera_state(scene.camera());
    // Makes sure the drag turned the camera; with a camera at rest the checks below would hold
    // trivially.
    QVERIFY(distance(turned.position, start.position) > 0.1);
    // The pivot stays where it was on screen and as far from the eye.
    shown = scene.to_display(*pivot);
    // Compared with the cursor and not with the projection before the drag, so this also requires
    // the pick to have put the pivot exactly at the cursor's display position, far closer than the
    // 0.75 pixel allowed above.
    QVERIFY2(std::abs(shown[0] - cursor[0]) < 1e-6 && std::abs(shown[1] - cursor[1]) < 1e-6,
             qPrintable(QString("%1 %2").arg(shown[0]).arg(shown[1])));
    QVERIFY(std::abs(distance(turned.position, *pivot) - eye_to_pivot) < 1e-9 * eye_to_pivot);
    // A rigid turn: focal distance and parallel scale are kept, view-up stays a unit vector.
    QVERIFY(std::abs(scene.camera()->GetDistance() - distance(start.position, start.focal)) < 1e-9);
    QCOMPARE(turned.parallel_scale, start.parallel_scale);
    QVERIFY(std::abs(distance(turned.up, {0, 0, 0}) - 1.0) < 1e-9);

    scene.release(at + QPoint(55, -10));
    QVERIFY(!current_pivot(scene.style()));
    QVERIFY(!pivot_marker_renderer(scene.style()));
}

void TestCameraPivot::cross_is_shown_during_the_drag() {
    Scene scene;
    vtkRenderWindow* window = scene.plotter.render_window();
    const QPoint at(200, 150);
    scene.press(at);
    vtkRenderer* overlay = pivot_marker_renderer(scene.style());
    QVERIFY(overlay);
    // Layer 1 is drawn over the model in layer 0, so the body cannot hide the cross. Sharing the
    // scene's camera keeps the cross on the pivot while the view turns, and a non-interactive
    // renderer is passed over when the interactor looks for the one under the mouse.
    QCOMPARE(overlay->GetLayer(), 1);
    QVERIFY(!overlay->GetInteractive());
    QCOMPARE(overlay->GetActiveCamera(), scene.camera());
    QVERIFY(window->GetRenderers()->IsItemPresent(overlay));
    QVERIFY(window->GetNumberOfLayers() >= 2);

    // Turn a little so that the three arms show, then look at the picture.
    scene.move(at + QPoint(25, 60));
    const auto pivot = *current_pivot(scene.style());
    const QImage image = scene.plotter.screenshot();
    QVERIFY(!image.isNull());
    image.save(QString::fromStdString((morcela::test::artifacts_dir() / "pivot_cross_drag.png").string()));
    const auto d = scene.to_display(pivot);
    // Turns a display row counted from the bottom into an image row counted from the top: in an
    // image 300 high, row 149 becomes 150.
    const QPoint centre(int(std::lround(d[0])), image.height() - 1 - int(std::lround(d[1])));
    // At ratio 1 an arm is 5 % of 300 = 15 pixels long and reaches 7.5 pixels from the centre, so
    // a radius of 12 takes in the whole cross.
    QVERIFY2(count_near(image, centre, 12, MARKER_X_COLOUR) > 10, "red X arm");
    QVERIFY2(count_near(image, centre, 12, MARKER_Y_COLOUR) > 10, "orange Y arm");
    // This arm pointed at the eye before the move and shows only as far as the turn brings it out,
    // so fewer pixels are asked for.
    QVERIFY2(count_near(image, centre, 12, MARKER_Z_COLOUR) > 4, "green Z arm");

    scene.release(at + QPoint(25, 60));
    // The overlay may no longer exist after the release. The pointer is just looked up in the
    // collection as an address and must not be followed here.
    QVERIFY(!window->GetRenderers()->IsItemPresent(overlay));
    const QImage after = scene.plotter.screenshot();
    QCOMPARE(count_near(after, centre, 12, MARKER_X_COLOUR), 0);
}

// The expected arm is 0.05 * 4 = 0.2 units for scale 2.0 and 0.11 for scale 1.1. In perspective it
// follows the distance to the pivot on the front of the sphere: about 0.107 with the eye at 5 and
// 0.348 with it at 14. The scale has no effect in those two rows.
void TestCameraPivot::cross_spans_five_percent_of_the_view_height_data() {
    QTest::addColumn<bool>("parallel");
    QTest::addColumn<double>("eye_distance");
    QTest::addColumn<double>("parallel_scale");
    QTest::newRow("parallel") << true << 5.0 << 2.0;
    QTest::newRow("parallel, zoomed in") << true << 5.0 << 1.1;
    QTest::newRow("perspective") << false << 5.0 << 2.0;
    QTest::newRow("perspective, far") << false << 14.0 << 2.0;
}

void TestCameraPivot::cross_spans_five_percent_of_the_view_height() {
    QFETCH(bool, parallel);
    QFETCH(double, eye_distance);
    QFETCH(double, parallel_scale);
    Scene scene(parallel, eye_distance);
    // The constructor leaves the default parallel scale, so the camera is set again with the row's
    // own value; the press then renders a frame with it.
    scene.set_camera({0, 0, eye_distance}, {0, 0, 0}, parallel, parallel_scale);
    scene.press(QPoint(200, 150));
    const auto pivot = current_pivot(scene.style());
    QVERIFY(pivot);
    const auto bounds = scene.cross_bounds();
    QVERIFY(bounds);

    // In the world: each arm is 5 % of the view height at the pivot's depth.
    const double view_height = parallel ? 2 * parallel_scale
                                        : 2 * distance({0, 0, eye_distance}, *pivot) * std::tan(M_PI / 12);
    for (int axis = 0; axis < 3; ++axis) {
        // VTK stores bounds as a low and high pair per axis, so axis 1 uses entries 2 and 3. The
        // expected perspective height is based on the straight line from the eye to the pivot.
        const double length = (*bounds)[2 * axis + 1] - (*bounds)[2 * axis];
        QVERIFY2(std::abs(length - 0.05 * view_height) < 1e-9, qPrintable(QString::number(length)));
        QVERIFY(std::abs(((*bounds)[2 * axis + 1] + (*bounds)[2 * axis]) / 2 - (*pivot)[axis]) < 1e-9);
    }
    // On screen: the Y arm, square to the view, spans 5 % of the window height.
    const auto top = scene.to_display({(*pivot)[0], (*bounds)[3], (*pivot)[2]});
    const auto bottom = scene.to_display({(*pivot)[0], (*bounds)[2], (*pivot)[2]});
    const double pixels = top[1] - bottom[1];
    // 5 % of 300 rows is 15 pixels at ratio 1 and 30 at ratio 2, whatever the projection or the
    // distance.
    QVERIFY2(std::abs(pixels - 0.05 * kHeight * scene.ratio()) < 0.05, qPrintable(QString::number(pixels)));
    scene.release(QPoint(200, 150));
}

// The press lies 170 pixels left of the middle, outside the outline of about 114, so there is no
// surface under it and the pivot has to come from the vertex search.
void TestCameraPivot::press_beside_the_model_takes_the_nearest_vertex() {
    Scene scene;
    const QPoint at(30, 140);  // background, left of the sphere
    scene.press(at);
    const auto pivot = current_pivot(scene.style());
    QVERIFY(pivot);
    QVERIFY(is_vertex_of(scene.actor, scene.mesh, *pivot));
    const auto cursor = scene.display_of(at);
    const auto shown = scene.to_display(*pivot);
    const double d2 = (shown[0] - cursor[0]) * (shown[0] - cursor[0]) + (shown[1] - cursor[1]) * (shown[1] - cursor[1]);
    const double best = scene.nearest_d2(scene.actor, scene.mesh, cursor[0], cursor[1]);
    // Compares distances instead of vertices, because neighbouring vertices can be almost equally
    // near on screen and either would be a correct answer.
    QVERIFY2(std::abs(std::sqrt(d2) - std::sqrt(best)) < 0.05, qPrintable(QString("%1 %2").arg(d2).arg(best)));
    // Seen from 5 units away, the outline touches the sphere at z = 1 / 5, where x is about -0.98.
    QVERIFY((*pivot)[0] < -0.9);  // on the left rim

    // The cross sits on that vertex.
    const auto bounds = scene.cross_bounds();
    QVERIFY(bounds);
    for (int axis = 0; axis < 3; ++axis)
        QVERIFY(std::abs(((*bounds)[2 * axis + 1] + (*bounds)[2 * axis]) / 2 - (*pivot)[axis]) < 1e-9);

    const double eye_to_pivot = distance(camera_state(scene.camera()).position, *pivot);
    scene.move(at + QPoint(20, 15));
    const auto moved = scene.to_display(*pivot);
    // The pivot is not under the cursor here, so it must hold its own projected position, not the
    // cursor's.
    QVERIFY(std::abs(moved[0] - shown[0]) < 1e-6 && std::abs(moved[1] - shown[1]) < 1e-6);
    QVERIFY(std::abs(distance(camera_state(scene.camera()).position, *pivot) - eye_to_pivot) < 1e-9);
    scene.release(at + QPoint(20, 15));
}

void TestCameraPivot::nothing_visible_keeps_the_ordinary_rotation() {
    Scene scene;
    // Looking away from the sphere: nothing on screen.
    scene.set_camera({0, 0, 5}, {0, 0, 10});
    const CameraState start = camera_state(scene.camera());
    const QPoint at(200, 150);

    scene.press(at);
    QVERIFY(!current_pivot(scene.style()));
    QVERIFY(!pivot_marker_renderer(scene.style()));
    scene.move(at + QPoint(40, 10));
    scene.move(at + QPoint(60, -20));
    scene.release(at + QPoint(60, -20));
    const CameraState pivot_run = camera_state(scene.camera());
    // Without this, two drags that both did nothing would pass the comparison below.
    QVERIFY(!same_camera(pivot_run, start));

    // The same drag with VTK's own style gives the same camera.
    scene.set_camera({0, 0, 5}, {0, 0, 10});
    // Set directly on the interactor, past the plotter, to replace the pivot style for the second
    // run. The interactor holds its own reference, so the temporary pointer may go.
    scene.plotter.interactor()->SetInteractorStyle(vtkSmartPointer<vtkInteractorStyleTrackballCamera>::New());
    // The same positions in the same order as above. The turn builds up move by move, so a
    // different path could end in another camera even with the same end point.
    scene.drag(at, {at + QPoint(40, 10), at + QPoint(60, -20)});
    QVERIFY(same_camera(camera_state(scene.camera()), pivot_run));
    // Rotation about the focal point.
    QVERIFY(distance(pivot_run.focal, start.focal) < 1e-9);
}

void TestCameraPivot::modifiers_keep_the_standard_handling_data() {
    QTest::addColumn<int>("modifiers");
    // The flags are stored as int, a type Qt Test columns take without registration, and turned
    // back into modifiers in the test.
    QTest::newRow("shift pans") << int(Qt::ShiftModifier);
    QTest::newRow("ctrl spins") << int(Qt::ControlModifier);
    QTest::newRow("shift+ctrl dollies") << int(Qt::ShiftModifier | Qt::ControlModifier);
}

void TestCameraPivot::modifiers_keep_the_standard_handling() {
    QFETCH(int, modifiers);
    const auto mods = Qt::KeyboardModifiers(modifiers);
    Scene scene;
    const QPoint at(200, 150);  // over the model: a plain press would pick a pivot
    const CameraState start = camera_state(scene.camera());

    scene.press(at, mods);
    QVERIFY(!current_pivot(scene.style()));
    QVERIFY(!pivot_marker_renderer(scene.style()));
    scene.move(at + QPoint(30, 25), mods);
    scene.move(at + QPoint(50, 40), mods);
    scene.release(at + QPoint(50, 40), mods);
    const CameraState pivot_run = camera_state(scene.camera());
    // Confirms that the keys still move the camera; the absence of a pivot alone would also fit a
    // press that was ignored.
    QVERIFY(!same_camera(pivot_run, start));

    // Also puts view-up back to (0, 1, 0) and the scale to 2.0, so the second run starts from the
    // same state even after a spin or a dolly.
    scene.set_camera(start.position, start.focal);
    scene.plotter.interactor()->SetInteractorStyle(vtkSmartPointer<vtkInteractorStyleTrackballCamera>::New());
    scene.drag(at, {at + QPoint(30, 25), at + QPoint(50, 40)}, mods);
    QVERIFY(same_camera(camera_state(scene.camera()), pivot_run));
}

void TestCameraPivot::moved_actor_is_picked_where_it_is_shown() {
    Scene scene;
    scene.set_camera({0, 0, 8}, {0, 0, 0});
    scene.actor->SetPosition(1.6, 0.2, 0);
    scene.actor->SetOrientation(0, 0, 30);
    // The reference helpers place the vertices with this matrix, so the move must have reached it
    // before their results mean anything.
    QVERIFY(!scene.actor->GetMatrix()->IsIdentity());

    // The centre shows background now (the sphere moved right); its vertices at home
    // would lie under the cursor.
    const QPoint at(200, 150);
    scene.press(at);
    const auto pivot = current_pivot(scene.style());
    QVERIFY(pivot);
    const double from_centre = distance(*pivot, {1.6, 0.2, 0});
    // The mesh is centred on its origin, so the actor's position is the sphere's centre. A vertex
    // lies on radius 1 almost exactly, hence a much tighter limit than for the point picked on a
    // facet below.
    QVERIFY2(std::abs(from_centre - 1.0) < 1e-5, qPrintable(QString::number(from_centre)));
    QVERIFY(is_vertex_of(scene.actor, scene.mesh, *pivot));
    const auto cursor = scene.display_of(at);
    const auto shown = scene.to_display(*pivot);
    const double best = scene.nearest_d2(scene.actor, scene.mesh, cursor[0], cursor[1]);
    const double d = std::hypot(shown[0] - cursor[0], shown[1] - cursor[1]);
    QVERIFY2(std::abs(d - std::sqrt(best)) < 0.05, qPrintable(QString("%1 %2").arg(d).arg(std::sqrt(best))));
    scene.release(at);

    // A press over the moved sphere reads the depth at its displayed place.
    const auto over = scene.to_display({1.6, 0.2, 1.0});
    // The inverse of display_of: back to logical pixels, then the row flipped. The point (1.6,
    // 0.2, 1.0) is the one on the moved sphere nearest to the eye's side, so it is not hidden.
    const QPoint on_body(int(std::lround(over[0] / scene.ratio())),
                         kHeight - 1 - int(std::lround(over[1] / scene.ratio())));
    scene.press(on_body);
    const auto picked = current_pivot(scene.style());
    QVERIFY(picked);
    QVERIFY(std::abs(distance(*picked, {1.6, 0.2, 0}) - 1.0) < 2e-3);
    scene.release(on_body);
}

// The expected number is both the step and the index of the marker point it finds. Step 1 reaches
// point 1 under the cursor. Step 3 visits 0, 3, 6 and so on, misses point 1 and takes point 3. A
// step of 2 would meet neither marker, so the second row also shows that 250001 / 100000 is
// rounded up.
void TestCameraPivot::fallback_looks_at_every_kth_point_of_big_actors_data() {
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("expected");
    QTest::newRow("100000 points: all of them") << 100000 << 1;
    QTest::newRow("250001 points: every third") << 250001 << 3;
}

void TestCameraPivot::fallback_looks_at_every_kth_point_of_big_actors() {
    QFETCH(int, points);
    QFETCH(int, expected);
    Scene scene(true);
    // Removes the sphere, whose vertices would otherwise compete with the cloud. scene.actor is
    // not used after this.
    scene.plotter.clear();
    // Point 1 sits under the cursor, point 3 a little aside, the rest far in a corner.
    auto cloud = vtkSmartPointer<vtkPolyData>::New();
    auto pts = vtkSmartPointer<vtkPoints>::New();
    pts->SetNumberOfPoints(points);
    for (vtkIdType i = 0; i < points; ++i) pts->SetPoint(i, -2.0, -1.5, 0.0);
    pts->SetPoint(1, 0.0, 0.0, 0.0);
    pts->SetPoint(3, 0.3, 0.2, 0.0);
    // The cloud gets points but no cells, so it draws nothing; the search is called directly and
    // has to work from the points alone.
    cloud->SetPoints(pts);
    scene.plotter.add_mesh(cloud, "cloud");
    scene.plotter.renderer()->ResetCameraClippingRange();

    const auto cursor = scene.to_display({0, 0, 0});
    const auto found = nearest_visible_point(scene.plotter.renderer(), int(std::lround(cursor[0])),
                                             int(std::lround(cursor[1])));
    QVERIFY(found);
    double expected_point[3];
    pts->GetPoint(expected, expected_point);
    QVERIFY(distance(*found, {expected_point[0], expected_point[1], expected_point[2]}) < 1e-6);
}

void TestCameraPivot::zbuffer_pick_refuses_background_and_outside() {
    Scene scene;
    vtkRenderer* renderer = scene.plotter.renderer();
    scene.plotter.render_now();
    // The pick takes device pixels, so the valid columns run from 0 to w - 1 and w is the first
    // one outside.
    const int w = int(kWidth * scene.ratio()), h = int(kHeight * scene.ratio());
    QVERIFY(zbuffer_pick(renderer, w / 2, h / 2));
    QVERIFY(!zbuffer_pick(renderer, 3, 3));  // background
    QVERIFY(!zbuffer_pick(renderer, -1, h / 2));
    QVERIFY(!zbuffer_pick(renderer, w, h / 2));
    // A null renderer has to give an empty result, in the pick and in the vertex search alike.
    QVERIFY(!zbuffer_pick(nullptr, w / 2, h / 2));
    QVERIFY(!nearest_visible_point(nullptr, 0, 0));
}

void TestCameraPivot::hook_keeps_the_pivot_style_on_every_reset() {
    Scene scene;
    for (int round = 0; round < 3; ++round) {
        // Each show() sets the interaction style anew, so this repeats the moment at which a plain
        // VTK style could take the pivot style's place.
        scene.plotter.show();
        vtkInteractorObserver* style = scene.style();
        QVERIFY(is_pivot_style(style));
        // A plain trackball-camera style to anyone who asks.
        QCOMPARE(QString(style->GetClassName()), QString("vtkInteractorStyleTrackballCamera"));
        QVERIFY(style->IsA("vtkInteractorStyleTrackballCamera"));
        // A style normally listens for this event on its interactor to serve VTK's one-key
        // shortcuts; after show() no such listener may be left.
        QVERIFY(!scene.plotter.interactor()->HasObserver(vtkCommand::CharEvent));
    }
    // Replaced styles leave the registry at the next creation.
    QVERIFY(live_style_count() <= 2);

    // The pivot belongs to the camera mode only: the actor mode gets VTK's own style, and
    // switching back must bring the pivot style again.
    scene.plotter.set_interaction_mode(Plotter::TrackballActor);
    QVERIFY(!is_pivot_style(scene.style()));
    QCOMPARE(QString(scene.style()->GetClassName()), QString("vtkInteractorStyleTrackballActor"));
    scene.plotter.set_interaction_mode(Plotter::TrackballCamera);
    QVERIFY(is_pivot_style(scene.style()));

    // The re-installed style still turns about the point under the cursor.
    scene.press(QPoint(200, 150));
    QVERIFY(current_pivot(scene.style()));
    scene.release(QPoint(200, 150));
}

// The style is used without an interactor, so the handlers have no window or renderer to work
// with. They must return without a pivot and log that once, not for each event.
void TestCameraPivot::detached_style_warns_once() {
    auto style = make_trackball_style();
    QVERIFY(is_pivot_style(style));
    morcela::test::LogCapture log;
    style->InvokeEvent(vtkCommand::LeftButtonPressEvent);
    style->InvokeEvent(vtkCommand::MouseMoveEvent);
    style->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
    style->InvokeEvent(vtkCommand::LeftButtonPressEvent);
    int warnings = 0;
    for (const auto& line : log.captured())
        if (line.find("WARNING:morcela.view.camera_pivot:") == 0) ++warnings;
    QCOMPARE(warnings, 1);
    QVERIFY(log.any_containing("without interactor"));
    QVERIFY(!current_pivot(style));
}

int main(int argc, char** argv) {
    // The default surface format has to be set before the application object exists, which is why
    // main is written out instead of using QTEST_MAIN.
    QSurfaceFormat::setDefaultFormat(VtkView::default_format());
    QApplication app(argc, argv);
    TestCameraPivot test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_camera_pivot.moc"
