/*
 * Tests the gizmo that moves and turns a cut plane, in a real VTK view that receives Qt mouse and
 * wheel events as from a user. Apart from the check of the bare actors, the tests build a Scene,
 * which holds the view, a body, the target plane and the gizmo, and converts gizmo-local points to
 * pointer positions. A drag runs as press, moves, release, and its result is read from the
 * transform that gizmo and target share. Further checks read the gizmo's fields or look for
 * coloured pixels in a screenshot.
 */
#include "cut_by_plane/config.hpp"
#include "cut_by_plane/geometry.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/theme_loader.hpp"

#include "test_paths.hpp"

#include <QApplication>
#include <QImage>
#include <QRegularExpression>
#include <QMouseEvent>
#include <QSurfaceFormat>
#include <QTest>
#include <QWheelEvent>

#include <vtkActor.h>
#include <vtkActorCollection.h>
#include <vtkBillboardTextActor3D.h>
#include <vtkCamera.h>
#include <vtkCellPicker.h>
#include <vtkCommand.h>
#include <vtkCubeSource.h>
#include <vtkInteractorObserver.h>
#include <vtkMapper.h>
#include <vtkMatrix4x4.h>
#include <vtkPlaneSource.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProp3DCollection.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkSphereSource.h>
#include <vtkTextProperty.h>
#include <vtkTransform.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace morcela;
using namespace morcela::cut_by_plane;
using morcela::view::Plotter;
using morcela::view::VtkView;

// The class holds no state: each test builds what it needs, so the tests do not depend on their
// order. The theme is the exception, being set on the application, and the last test puts it back
// to dark.
class TestCutGizmo : public QObject {
    Q_OBJECT

private slots:
    void actors_are_built_along_their_axes_data();
    void actors_are_built_along_their_axes();
    void construction_sets_up_overlay_transform_and_picking();
    void arrows_keep_their_screen_size_while_zooming_data();
    void arrows_keep_their_screen_size_while_zooming();
    void translation_snaps_by_modifier_data();
    void translation_snaps_by_modifier();
    void rotation_snaps_by_modifier_read_at_every_move();
    void quarter_turn_keeps_the_centre_and_turns_the_arrows();
    void press_off_the_handles_leaves_the_camera_working_data();
    void press_off_the_handles_leaves_the_camera_working();
    void hover_enlarges_the_handle_under_the_pointer();
    void labels_keep_their_value_until_the_next_press();
    void observers_of_lower_priority_see_every_drag_step();
    void set_world_position_returns_to_the_world_axes();
    void gizmo_sticking_out_of_a_thin_body_is_drawn_whole();
    void dispose_detaches_everything();
    void destroying_during_a_drag_gives_the_style_back();
    void a_resized_window_keeps_the_screen_size();
    void theme_gives_the_label_colour();
};

namespace {

// The height fixes the size of a pixel. In parallel projection VTK's parallel scale is half the
// visible height, so scale 40 shows 80 mm on 800 pixels, or 0.1 mm a pixel. The drag distances
// below rely on this.
constexpr int kWidth = 1400, kHeight = 800;
constexpr int kScreenSize = 100;

// The returned smart pointer takes its own reference to the mesh, which therefore outlives the
// local source. The same goes for plate().
vtkSmartPointer<vtkPolyData> sphere(double radius) {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetRadius(radius);
    source->SetThetaResolution(64);
    source->SetPhiResolution(32);
    source->Update();
    return source->GetOutput();
}

vtkSmartPointer<vtkPolyData> plate(double side, double thickness) {
    auto source = vtkSmartPointer<vtkCubeSource>::New();
    source->SetXLength(side);
    source->SetYLength(side);
    source->SetZLength(thickness);
    source->Update();
    return source->GetOutput();
}

// The cut plane the gizmo drives: a translucent square in the local XY plane.
vtkSmartPointer<vtkActor> plane_actor(double side) {
    // With side 80 the corners are (-40, -40), (40, -40) and (-40, 40), so the square is centred
    // on the origin and turns about its middle.
    auto source = vtkSmartPointer<vtkPlaneSource>::New();
    source->SetOrigin(-side / 2, -side / 2, 0);
    source->SetPoint1(side / 2, -side / 2, 0);
    source->SetPoint2(-side / 2, side / 2, 0);
    source->Update();
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(source->GetOutput());
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(0.3, 0.6, 1.0);
    actor->GetProperty()->SetOpacity(0.35);
    // The plane passes through the middle of the gizmo; as a non-pickable actor it is passed over
    // by pickers.
    actor->PickableOff();
    return actor;
}

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// VTK matrices act on column vectors, so the translation sits in the fourth column, and column c
// is the direction into which local axis c is turned.
Vec3 translation_of(vtkMatrix4x4* m) { return {m->GetElement(0, 3), m->GetElement(1, 3), m->GetElement(2, 3)}; }
Vec3 column_of(vtkMatrix4x4* m, int c) { return {m->GetElement(0, c), m->GetElement(1, c), m->GetElement(2, c)}; }

// The tolerance is a distance between two points, not a limit for each component.
bool near(const Vec3& a, const Vec3& b, double tol) { return length(minus(a, b)) < tol; }

QString text(const Vec3& v) { return QString("(%1, %2, %3)").arg(v[0]).arg(v[1]).arg(v[2]); }

// Pixels whose colour is mostly red (the X arrow and the RX ring), green (Z) and so on.
bool reddish(const QColor& c) { return c.red() > 60 && c.red() > 2 * c.green() && c.red() > 2 * c.blue(); }
// Grey pixels never pass, because their channels are equal. The body's grey of about 158 in every
// channel fails the margin of 30 over red, and so does the darker background.
bool greenish(const QColor& c) { return c.green() > 60 && c.green() > c.red() + 30 && c.green() > c.blue() + 40; }

int count_pixels(const QImage& image, const std::function<bool(const QColor&)>& test) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (test(image.pixelColor(x, y))) ++n;
    return n;
}

// The pictures are for looking at afterwards. The result of saving is ignored, so a failed save
// does not fail a test.
void save_artifact(const QImage& image, const std::string& name) {
    image.save(QString::fromStdString((morcela::test::artifacts_dir() / name).string()));
}

// A shown view with a grey body, the cut plane as target and the gizmo (100 px) at `at`,
// seen from `direction`.
struct Scene {
    // The order of the members matters. The plotter is built from the view, and the gizmo comes
    // after plotter and target, so it is destroyed first, while the renderer and interactor it is
    // attached to still exist.
    VtkView view;
    Plotter plotter{&view};
    // A plain pointer without ownership, set from what add_mesh returns.
    vtkActor* body = nullptr;
    vtkSmartPointer<vtkActor> target = plane_actor(80.0);
    std::unique_ptr<CutByPlaneGizmo> gizmo;
    // Both the gizmo's starting position and the point the camera looks at, so the gizmo starts in
    // the middle of the window.
    Vec3 at;

    explicit Scene(bool parallel = true, double scale = 40.0, Vec3 at_ = {0, 0, 0}, Vec3 direction = {0, 0, 1},
                   vtkSmartPointer<vtkPolyData> body_mesh = sphere(30.0))
        : at(at_) {
        view.resize(kWidth, kHeight);
        view::hook_plotter_user_mode(plotter);
        plotter.set_background(0.16, 0.16, 0.16);
        view::MeshStyle style;
        style.colour = {0.62, 0.62, 0.62};
        body = plotter.add_mesh(body_mesh, "body", style);
        plotter.add_actor(target, "plane");
        view.show();
        // A failed QVERIFY would only leave the constructor and let the test go on with half a
        // scene, so the program is stopped instead.
        if (!QTest::qWaitForWindowExposed(&view)) qFatal("view not exposed");
        plotter.show();
        gizmo = std::make_unique<CutByPlaneGizmo>(plotter.renderer(), plotter.interactor(), target, kScreenSize);
        gizmo->set_world_position(at);
        // Comes last because it renders with the final camera, and the gizmo's scale follows the
        // camera. Positions computed after construction therefore fit the picture.
        look_from(direction, parallel, scale);
    }

    vtkCamera* camera() const { return plotter.renderer()->GetActiveCamera(); }

    void look_from(const Vec3& direction, bool parallel, double scale) {
        vtkCamera* c = camera();
        // Far enough that the drag plane of an arrow (square to the eye) stays nearly
        // square to the view in parallel projection too.
        const double d = (parallel ? std::max(300.0, 25.0 * scale) : 300.0) / length(direction);
        // Dividing by the length of direction makes only its heading count. At parallel scale 40
        // the eye is 1000 mm away, at scale 800 it is 20000 mm, and in perspective it is 300 mm.
        c->SetFocalPoint(at.data());
        c->SetPosition(at[0] + direction[0] * d, at[1] + direction[1] * d, at[2] + direction[2] * d);
        // When looking nearly along Y, Y cannot serve as the up direction, so Z takes its place.
        // The temporary arrays live until the end of the statement, which is long enough for the
        // call.
        c->SetViewUp(std::abs(direction[1]) > 0.9 * length(direction) ? Vec3{0, 0, 1}.data() : Vec3{0, 1, 0}.data());
        // VTK uses the view angle in perspective and the parallel scale in parallel projection.
        // Both are set, so the same call serves either kind.
        c->SetViewAngle(30.0);
        c->SetParallelProjection(parallel);
        c->SetParallelScale(scale);
        // The near and far planes still belong to the previous camera position; without the reset
        // the body could be cut off or missing.
        plotter.renderer()->ResetCameraClippingRange();
        plotter.render_now();
    }

    // World point of a gizmo-local point, as the actors draw it.
    Vec3 world_of(const Vec3& local) const {
        // Each actor carries base_scale as its own scale and the shared transform as its user
        // transform, which VTK applies afterwards. The point is therefore scaled first and
        // transformed second; the other order would scale the position as well.
        const double s = gizmo->base_scale;
        const double scaled[3] = {local[0] * s, local[1] * s, local[2] * s};
        Vec3 w{};
        gizmo->transform->TransformPoint(scaled, w.data());
        return w;
    }

    // Projects with the renderer's current camera and size. The result is in device pixels counted
    // from the lower left corner.
    std::array<double, 2> display_of(const Vec3& w) const {
        vtkRenderer* r = plotter.renderer();
        r->SetWorldPoint(w[0], w[1], w[2], 1.0);
        r->WorldToDisplay();
        double d[3];
        r->GetDisplayPoint(d);
        return {d[0], d[1]};
    }

    // Qt counts from the top and in logical pixels, so y is flipped and both values are divided by
    // the pixel ratio. At ratio 1, display (700, 400) becomes widget (700, 399). The fixed kHeight
    // makes this valid only while the view keeps its first size.
    QPoint widget_of(const std::array<double, 2>& d) const {
        const double ratio = view.devicePixelRatioF();
        return QPoint(int(std::lround(d[0] / ratio)), int(std::lround(kHeight - 1 - d[1] / ratio)));
    }

    QPoint widget_of_local(const Vec3& local) const { return widget_of(display_of(world_of(local))); }

    // sendEvent delivers before it returns, so a test can check the result on the next line.
    // Following Qt's convention a move names no button and only lists the held ones, and a release
    // no longer lists the button that went up.
    void mouse(QEvent::Type type, QPoint pos, Qt::KeyboardModifiers modifiers, bool held) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons = held ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(Qt::NoButton);
        QMouseEvent event(type, QPointF(pos), QPointF(view.mapToGlobal(pos)), button, buttons, modifiers);
        QApplication::sendEvent(&view, &event);
    }
    // Renders first so that the pick meets the gizmo at the scale and place that fit the current
    // camera.
    void press(QPoint pos, Qt::KeyboardModifiers m = Qt::NoModifier) {
        plotter.render_now();
        mouse(QEvent::MouseButtonPress, pos, m, true);
    }
    void drag_to(QPoint pos, Qt::KeyboardModifiers m = Qt::NoModifier) { mouse(QEvent::MouseMove, pos, m, true); }
    void hover(QPoint pos) { mouse(QEvent::MouseMove, pos, Qt::NoModifier, false); }
    void release(QPoint pos, Qt::KeyboardModifiers m = Qt::NoModifier) {
        mouse(QEvent::MouseButtonRelease, pos, m, false);
    }
    // Sends one event of 120 units, a single wheel notch in Qt, for each step. The sign sets the
    // direction, and 0 sends nothing.
    void wheel(int steps) {
        const QPoint pos(kWidth / 2, kHeight / 2);
        for (int i = 0; i < std::abs(steps); ++i) {
            QWheelEvent event(QPointF(pos), QPointF(view.mapToGlobal(pos)), QPoint(), QPoint(0, steps > 0 ? 120 : -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(&view, &event);
        }
    }

    // On-screen length of the X arrow in pixels.
    double x_arrow_pixels() const {
        // Measures between the projected centre and tip, so the full length comes out only when
        // the arrow lies across the line of sight, as in the front views that use it.
        const auto c = display_of(world_of({0, 0, 0}));
        const auto tip = display_of(world_of({ARROW_LENGTH, 0, 0}));
        return std::hypot(tip[0] - c[0], tip[1] - c[1]);
    }

    // An actor's matrix includes its user transform, so this also shows whether the target is
    // still attached to the gizmo.
    Vec3 target_translation() const { return translation_of(target->GetMatrix()); }
    std::string translation_label() const { return gizmo->translation_text->GetInput(); }
    std::string rotation_label() const { return gizmo->rotation_text->GetInput(); }

    // An empty name takes the picture without saving it. Rendering first makes the picture show
    // the latest state.
    QImage shot(const std::string& name) {
        plotter.render_now();
        QImage image = plotter.screenshot();
        if (!name.empty()) save_artifact(image, name);
        return image;
    }
};

}  // namespace

void TestCutGizmo::actors_are_built_along_their_axes_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("axis");
    // Bounds along the three axes: (low, high) of the actor's geometry.
    QTest::addColumn<QVector<double>>("bounds");
    // Here r is the outer edge of a ring, arc plus tube. The cone is the widest part of an arrow,
    // and its radius is given as a share of the length, hence the product.
    const double r = ARC_RADIUS + ARC_TUBE_RADIUS, t = ARC_TUBE_RADIUS, shaft = ARROW_TIP_RADIUS * ARROW_LENGTH;
    QTest::newRow("X arrow") << "X" << 0 << QVector<double>{0, ARROW_LENGTH, -shaft, shaft, -shaft, shaft};
    QTest::newRow("Y arrow") << "Y" << 1 << QVector<double>{-shaft, shaft, 0, ARROW_LENGTH, -shaft, shaft};
    QTest::newRow("Z arrow") << "Z" << 2 << QVector<double>{-shaft, shaft, -shaft, shaft, 0, ARROW_LENGTH};
    // The capped ends are square to the arc: a ring starts and ends on its two axes.
    QTest::newRow("RX ring, +Z to +Y") << "RX" << 0 << QVector<double>{-t, t, 0, r, 0, r};
    // A ring covers a quarter turn: it runs from 0 to r along its two axes and is as thick as the
    // tube, from -t to t, along the axis it turns about.
    QTest::newRow("RY ring, +X to +Z") << "RY" << 1 << QVector<double>{0, r, -t, t, 0, r};
    QTest::newRow("RZ ring, +X to +Y") << "RZ" << 2 << QVector<double>{0, r, 0, r, -t, t};
}

void TestCutGizmo::actors_are_built_along_their_axes() {
    QFETCH(QString, key);
    QFETCH(int, axis);
    QFETCH(QVector<double>, bounds);
    const GizmoActors actors = create_gizmo_actors();
    // Arrow keys have one letter and ring keys two, which decides the map to search.
    const bool arrow = key.size() == 1;
    const auto& map = arrow ? actors.arrows : actors.rings;
    const auto it = map.find(key.toStdString());
    QVERIFY(it != map.end());
    vtkActor* actor = it->second;
    // Freshly created actors have neither transform nor scale; the gizmo adds both later. The
    // bounds below are therefore those of the plain geometry.
    QVERIFY(!actor->GetUserTransform());
    QCOMPARE(actor->GetScale()[0], 1.0);
    double b[6];
    actor->GetMapper()->GetBounds(b);
    // Curved surfaces are built from flat facets and fall a little short of the true radius, hence
    // the tolerance of 0.01.
    for (int i = 0; i < 6; ++i)
        QVERIFY2(std::abs(b[i] - bounds[i]) < 0.01, qPrintable(QString("bound %1: %2").arg(i).arg(b[i])));
    double colour[3];
    actor->GetProperty()->GetColor(colour);
    for (int c = 0; c < 3; ++c) QCOMPARE(colour[c], AXIS_COLORS[axis][c]);
    QVERIFY(actor->GetProperty()->GetLighting());
    if (!arrow) {
        QCOMPARE(actor->GetProperty()->GetInterpolation(), VTK_PHONG);
        QCOMPARE(actor->GetProperty()->GetSpecularPower(), 20.0);
    }
    // The centre sphere: radius 0.15 in its own colour.
    actors.center->GetMapper()->GetBounds(b);
    QVERIFY(std::abs(b[5] - CENTER_SPHERE_RADIUS) < 1e-6 && std::abs(b[4] + CENTER_SPHERE_RADIUS) < 1e-6);
}

void TestCutGizmo::construction_sets_up_overlay_transform_and_picking() {
    Scene scene;
    CutByPlaneGizmo& g = *scene.gizmo;
    vtkRenderWindow* window = scene.plotter.render_window();
    QCOMPARE(g.render_window.Get(), window);
    QVERIFY(window->GetNumberOfLayers() >= 2);
    // VTK draws layers in rising order, so layer 1 lands on top of the scene and the gizmo stays
    // visible inside the body.
    QCOMPARE(g.renderer->GetLayer(), 1);
    // A non-interactive renderer is passed over when the interactor looks for the one under the
    // pointer, so camera moves still go to the main scene.
    QVERIFY(!g.renderer->GetInteractive());
    // Both layers share one camera object. With a copy the gizmo would drift away from the body on
    // the first camera move.
    QCOMPARE(g.renderer->GetActiveCamera(), scene.camera());
    QVERIFY(window->GetRenderers()->IsItemPresent(g.renderer));

    QCOMPARE(int(g.all_actors.size()), 7);
    const std::vector<vtkActor*> order{g.arrows["X"], g.arrows["Y"], g.arrows["Z"], g.rings["RX"],
                                       g.rings["RY"], g.rings["RZ"], g.center_actor};
    for (std::size_t i = 0; i < order.size(); ++i) {
        QCOMPARE(g.all_actors[i].Get(), order[i]);
        // All parts hold the same transform object, and so does the target below. One change to it
        // moves everything together, without copying matrices.
        QCOMPARE(g.all_actors[i]->GetUserTransform(), static_cast<vtkLinearTransform*>(g.transform.Get()));
        QVERIFY(g.renderer->GetActors()->IsItemPresent(order[i]));
        QVERIFY(g.picker->GetPickList()->IsItemPresent(order[i]));
    }
    QCOMPARE(scene.target->GetUserTransform(), static_cast<vtkLinearTransform*>(g.transform.Get()));
    // VTK takes the tolerance as a share of the window's diagonal. For 1400 by 800 that is about
    // 1612 pixels, so a pick may miss a handle by roughly 8 pixels.
    QCOMPARE(g.picker->GetTolerance(), 0.005);
    // Only listed actors can be picked, so the body around the gizmo never catches the press.
    QVERIFY(g.picker->GetPickFromList());

    // Six of the seven actors are handles; the centre sphere is drawn and picked but leads to no
    // handle.
    QCOMPARE(int(g.actor_to_handle.size()), 6);
    QCOMPARE(g.actor_to_handle[g.arrows["Y"]], std::string(HandleType::TY));
    QCOMPARE(g.actor_to_handle[g.rings["RZ"]], std::string(HandleType::RZ));
    QCOMPARE(std::string(HandleType::NONE), std::string("NONE"));
    QCOMPARE(g.current_handle, std::string("NONE"));
    QVERIFY(!g.dragging);
    QCOMPARE(int(g._observer_ids.size()), 3);
    // The interactor style in place at construction is remembered, because a drag takes it away
    // and has to give the same one back.
    QCOMPARE(g._original_style.Get(), scene.plotter.interactor()->GetInteractorStyle());
    QCOMPARE(scene.translation_label(), std::string());
    QCOMPARE(scene.rotation_label(), std::string());
    QCOMPARE(g.translation_text->GetTextProperty()->GetFontSize(), 16);

    // The drawn picture: the gizmo shows over the body that encloses it.
    const QImage image = scene.shot("cut_gizmo_front.png");
    QVERIFY(count_pixels(image, reddish) > 200);
    QVERIFY(count_pixels(image, greenish) > 20);  // the Z arrow seen end-on, the RZ ring
    // From the front the Z arrow points at the eye and shows little green. The oblique view shows
    // its length, so the count asked for is ten times higher.
    scene.look_from({1, -1.4, 0.9}, false, 40.0);
    const QImage oblique = scene.shot("cut_gizmo_oblique.png");
    QVERIFY(count_pixels(oblique, reddish) > 200);
    QVERIFY(count_pixels(oblique, greenish) > 200);
}

void TestCutGizmo::arrows_keep_their_screen_size_while_zooming_data() {
    QTest::addColumn<bool>("parallel");
    QTest::newRow("perspective") << false;
    QTest::newRow("parallel") << true;
}

void TestCutGizmo::arrows_keep_their_screen_size_while_zooming() {
    QFETCH(bool, parallel);
    Scene scene(parallel, 60.0);
    QCOMPARE(scene.view.height(), 800);
    const double expected = ARROW_LENGTH * GIZMO_GLOBAL_SCALE_FACTOR * kScreenSize;  // 117 px
    double first_scale = scene.gizmo->base_scale;
    // The wheel position adds up to 0, 3, 6, 2, -2 and -6. The run zooms both ways and ends away
    // from the start, which the last check of this test needs.
    for (int steps : {0, 3, 3, -4, -4, -4}) {
        scene.wheel(steps);
        const double pixels = scene.x_arrow_pixels();
        QVERIFY2(std::abs(pixels - expected) < 0.5, qPrintable(QString("%1 px after %2").arg(pixels).arg(steps)));
        // In the picture: the red X arrow reaches about 117 px right of the centre (its
        // pointed tip thins out over the last pixels).
        const QImage image = scene.shot(steps == 3 ? (parallel ? "cut_gizmo_zoom_parallel.png" : "cut_gizmo_zoom_persp.png") : "");
        const QPoint c = scene.widget_of(scene.display_of(scene.at));
        // If no red pixel is found this stays -1, and the lower limit below fails.
        int right = -1;
        for (int y = c.y() - 2; y <= c.y() + 2; ++y)
            for (int x = c.x(); x < image.width(); ++x)
                if (reddish(image.pixelColor(x, y))) right = std::max(right, x);
        QVERIFY2(right - c.x() > expected - 7 && right - c.x() < expected + 2, qPrintable(QString("%1 px drawn").arg(right - c.x())));
    }
    // Guards the test itself: if the wheel did not zoom at all, the arrow would keep its pixel
    // length without any work by the gizmo.
    QVERIFY(std::abs(scene.gizmo->base_scale - first_scale) > 1e-3 * first_scale);  // the world size did change
}

void TestCutGizmo::translation_snaps_by_modifier_data() {
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<double>("parallel_scale");  // 40 mm: 0.1 mm a pixel on 800 px
    QTest::addColumn<int>("pixels");
    QTest::addColumn<double>("moved");
    QTest::addColumn<QString>("label");
    // 74 pixels at 0.1 mm are 7.4 mm. The plain grid is 5 mm and the nearest multiple is 5, while
    // the Ctrl grid of 1 mm gives 7.
    QTest::newRow("7.4 mm snaps to 5") << int(Qt::NoModifier) << 40.0 << 74 << 5.0 << "5 mm";
    QTest::newRow("7.4 mm with Ctrl snaps to 7") << int(Qt::ControlModifier) << 40.0 << 74 << 7.0 << "7 mm";
    QTest::newRow("7.4 mm with Shift is free") << int(Qt::ShiftModifier) << 40.0 << 74 << 7.4 << "7.4 mm";
    QTest::newRow("Shift wins over Ctrl") << int(Qt::ShiftModifier | Qt::ControlModifier) << 40.0 << 74 << 7.4
                                          << "7.4 mm";
    // -13.1 divided by 5 is -2.62, which rounds to -3 and gives -15. Snapping goes to the nearest
    // multiple and does not cut toward zero, which would give -10.
    QTest::newRow("backwards 13.1 mm snaps to -15") << int(Qt::NoModifier) << 40.0 << -131 << -15.0 << "-15 mm";
    // At scale 800 a pixel is 2 mm, so 625 pixels make 1250 mm. The label has three significant
    // digits, which turns this number into exponent form.
    QTest::newRow("free 1250 mm in exponent form") << int(Qt::ShiftModifier) << 800.0 << 625 << 1250.0
                                                   << "1.25e+03 mm";
}

void TestCutGizmo::translation_snaps_by_modifier() {
    QFETCH(int, modifiers);
    QFETCH(double, parallel_scale);
    QFETCH(int, pixels);
    QFETCH(double, moved);
    QFETCH(QString, label);
    const auto mods = Qt::KeyboardModifiers(modifiers);
    // The gizmo starts away from the origin, so a result that forgot the starting position would
    // show.
    Scene scene(true, parallel_scale, {3, -2, 1});
    const QPoint on_shaft = scene.widget_of_local({1.5, 0, 0});
    scene.press(on_shaft, mods);
    QVERIFY(scene.gizmo->dragging);
    QCOMPARE(scene.gizmo->current_handle, std::string("TX"));
    QVERIFY(!scene.plotter.interactor()->GetInteractorStyle());  // the camera is left alone
    QVERIFY(near(*scene.gizmo->drag_axis, {1, 0, 0}, 1e-12));

    // Taken after the press and before the moves, so that any camera motion during the drag is
    // seen at the end.
    const Vec3 eye = [&] { Vec3 e; scene.camera()->GetPosition(e.data()); return e; }();
    // A stop halfway and 3 pixels off the axis. Neither may leave a trace: only the part along the
    // axis counts, and the final distance is measured from the press, not from the snapped stop.
    scene.drag_to(on_shaft + QPoint(pixels / 2, 3), mods);
    scene.drag_to(on_shaft + QPoint(pixels, 0), mods);
    QVERIFY2(near(scene.target_translation(), {3 + moved, -2, 1}, 1e-6), qPrintable(text(scene.target_translation())));
    QCOMPARE(QString::fromStdString(scene.translation_label()), label);
    QVERIFY(std::abs(scene.gizmo->_translate_last_snapped - moved) < 1e-6);
    // Turns the row's name into a file name by replacing every run of other characters with one
    // underscore.
    QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]+"), "_");
    scene.shot("cut_gizmo_translate_" + tag.toStdString() + ".png");

    scene.release(on_shaft + QPoint(pixels, 0), mods);
    QVERIFY(!scene.gizmo->dragging);
    QCOMPARE(scene.gizmo->current_handle, std::string("NONE"));
    QCOMPARE(scene.plotter.interactor()->GetInteractorStyle(), scene.gizmo->_original_style.Get());
    QVERIFY(near(scene.target_translation(), {3 + moved, -2, 1}, 1e-6));
    // The camera did not move during the drag; the target was never scaled.
    Vec3 after;
    scene.camera()->GetPosition(after.data());
    QVERIFY(near(after, eye, 1e-9));
    // The screen scale sits on the gizmo's own actors and not in the shared transform; otherwise
    // the cut plane would grow and shrink with the zoom.
    QCOMPARE(scene.target->GetScale()[0], 1.0);
    QCOMPARE(scene.gizmo->arrows["X"]->GetScale()[0], scene.gizmo->base_scale);
}

void TestCutGizmo::rotation_snaps_by_modifier_read_at_every_move() {
    Scene scene(true, 40.0);
    CutByPlaneGizmo& g = *scene.gizmo;
    // The RZ ring runs from +X to +Y, so the point at 45 degrees is its middle, well away from
    // both arrows.
    const double c45 = std::cos(M_PI / 4) * ARC_RADIUS;
    const QPoint on_ring = scene.widget_of_local({c45, c45, 0});
    scene.press(on_ring);
    QCOMPARE(g.current_handle, std::string("RZ"));
    QVERIFY(near(*g.drag_plane_normal, {0, 0, 1}, 1e-12));
    // A rotation uses the normal of its drag plane; the axis belongs to translations and must be
    // unset here.
    QVERIFY(!g.drag_axis);

    // The pointer where the start vector, turned by 47 degrees, points, 30 mm out.
    const Vec3 s = CutByPlaneGizmo::_normalize(*g.drag_start_vector_on_plane);
    const double a = 47.0 * M_PI / 180.0;
    const Vec3 turned{30 * (s[0] * std::cos(a) - s[1] * std::sin(a)), 30 * (s[0] * std::sin(a) + s[1] * std::cos(a)), 0};
    // Rounding to a whole pixel shifts the angle a little: half a pixel at 300 pixels from the
    // centre is about 0.1 degree. Snapping hides this, but the free rotation is therefore checked
    // to 0.2 degree only and without a label.
    const QPoint to = scene.widget_of(scene.display_of(turned));

    struct Step {
        Qt::KeyboardModifiers mods;
        double angle;
        const char* label;
    };
    // The pointer goes to the same place each time and only the modifiers change. The return from
    // 47 to 45 shows that the angle is worked out from the press at every move and is not added to
    // the last result.
    const Step steps[] = {{Qt::NoModifier, 45.0, "45.0\xC2\xB0"},
                          {Qt::ControlModifier, 47.0, "47.0\xC2\xB0"},
                          {Qt::NoModifier, 45.0, "45.0\xC2\xB0"},
                          {Qt::ShiftModifier, 47.0, nullptr}};
    for (const Step& step : steps) {
        scene.drag_to(to, step.mods);
        // The first matrix column is the turned X axis, and its direction in the XY plane is the
        // angle about Z.
        const double turned_by =
            std::atan2(g.transform->GetMatrix()->GetElement(1, 0), g.transform->GetMatrix()->GetElement(0, 0)) * 180 /
            M_PI;
        QVERIFY2(std::abs(turned_by - step.angle) < (step.label ? 1e-9 : 0.2), qPrintable(QString::number(turned_by)));
        QVERIFY(std::abs(g._rotate_last_snapped - turned_by) < 1e-9);
        if (step.label) QCOMPARE(scene.rotation_label(), std::string(step.label));
        // The target turns with the gizmo about the same centre.
        QVERIFY(std::abs(scene.target->GetMatrix()->GetElement(1, 0) - g.transform->GetMatrix()->GetElement(1, 0)) < 1e-12);
        QVERIFY(near(scene.target_translation(), {0, 0, 0}, 1e-9));
    }
    // Brings the snapped 47 degrees back after the free step. The release that follows has no
    // modifier, and the label must still read 47.0: letting go does not snap again.
    scene.drag_to(to, Qt::ControlModifier);
    scene.shot("cut_gizmo_rotate_47.png");
    scene.release(to);
    QCOMPARE(scene.rotation_label(), std::string("47.0\xC2\xB0"));
}

void TestCutGizmo::quarter_turn_keeps_the_centre_and_turns_the_arrows() {
    const Vec3 at{10, -5, 3};
    Scene scene(true, 40.0, at);
    CutByPlaneGizmo& g = *scene.gizmo;
    const double c45 = std::cos(M_PI / 4) * ARC_RADIUS;
    const QPoint on_ring = scene.widget_of_local({c45, c45, 0});
    scene.press(on_ring);
    const Vec3 s = CutByPlaneGizmo::_normalize(*g.drag_start_vector_on_plane);
    // A turn by +90 degrees sends (x, y) to (-y, x). The point lies 30 mm from the gizmo's centre,
    // which is no longer the origin and has to be added.
    const Vec3 turned{at[0] - 30 * s[1], at[1] + 30 * s[0], at[2]};  // s turned by +90 degrees
    scene.drag_to(scene.widget_of(scene.display_of(turned)));
    scene.release(scene.widget_of(scene.display_of(turned)));
    QCOMPARE(g._rotate_last_snapped, 90.0);
    // The rotation is about the gizmo's own centre. Turning about the world origin would have
    // carried (10, -5, 3) to (5, 10, 3).
    QVERIFY(near(translation_of(g.transform->GetMatrix()), at, 1e-9));
    QVERIFY2(near(column_of(g.transform->GetMatrix(), 0), {0, 1, 0}, 1e-9),
             qPrintable(text(column_of(g.transform->GetMatrix(), 0))));
    QVERIFY(near(column_of(g.transform->GetMatrix(), 2), {0, 0, 1}, 1e-9));

    // The X arrow now translates along the former Y direction.
    const QPoint on_shaft = scene.widget_of_local({1.5, 0, 0});
    scene.press(on_shaft);
    QCOMPARE(g.current_handle, std::string("TX"));
    QVERIFY(near(*g.drag_axis, {0, 1, 0}, 1e-9));
    // Up the screen is negative in widget coordinates. The 10.2 mm snap to 10, so Y goes from -5
    // to 5 while X and Z stay.
    scene.drag_to(on_shaft + QPoint(0, -102));  // 10.2 mm up the screen
    scene.release(on_shaft + QPoint(0, -102));
    QVERIFY2(near(scene.target_translation(), {10, 5, 3}, 1e-6), qPrintable(text(scene.target_translation())));
}

void TestCutGizmo::press_off_the_handles_leaves_the_camera_working_data() {
    QTest::addColumn<bool>("on_centre_sphere");
    QTest::newRow("centre sphere") << true;
    QTest::newRow("empty space") << false;
}

void TestCutGizmo::press_off_the_handles_leaves_the_camera_working() {
    QFETCH(bool, on_centre_sphere);
    Scene scene(false, 40.0, {0, 0, 0}, {1, -1.4, 0.9});
    // The sphere sits in the pick list but is no handle, so a press on it has to behave like one
    // on empty space.
    const QPoint at = on_centre_sphere ? scene.widget_of_local({0, 0, 0}) : QPoint(200, 150);
    Vec3 before, after;
    scene.camera()->GetPosition(before.data());
    scene.press(at);
    QVERIFY(!scene.gizmo->dragging);
    QCOMPARE(scene.gizmo->current_handle, std::string("NONE"));
    QVERIFY(scene.plotter.interactor()->GetInteractorStyle());
    // The moves have to reach the camera style, which is still installed because no drag began.
    // The eye must end more than 1 mm from where it was, and the target must not move.
    scene.drag_to(at + QPoint(40, 25));
    scene.drag_to(at + QPoint(80, 50));
    scene.release(at + QPoint(80, 50));
    scene.camera()->GetPosition(after.data());
    QVERIFY2(!near(before, after, 1.0), "the camera turned");
    QVERIFY(near(scene.target_translation(), {0, 0, 0}, 1e-12));
}

void TestCutGizmo::hover_enlarges_the_handle_under_the_pointer() {
    Scene scene(true, 40.0);
    CutByPlaneGizmo& g = *scene.gizmo;
    const double base = g.base_scale;
    scene.hover(scene.widget_of_local({0, 1.5, 0}));
    QCOMPARE(g.current_handle, std::string("TY"));
    QVERIFY(!g.dragging);
    // Only the hovered arrow grows; every other part, the centre sphere included, keeps the base
    // scale.
    for (const auto& actor : g.all_actors) {
        const double expected = actor == g.arrows["Y"] ? base * GIZMO_HOVER_SCALE : base;
        QVERIFY(std::abs(actor->GetScale()[0] - expected) < 1e-12);
    }
    scene.shot("cut_gizmo_hover_y.png");
    scene.hover(QPoint(5, 5));  // empty space
    QCOMPARE(g.current_handle, std::string("NONE"));
    for (const auto& actor : g.all_actors) QCOMPARE(actor->GetScale()[0], base);
    // _pick_handle takes display coordinates, so this (5, 5) is the lower left corner, while the
    // hover above was at the upper left. Both are empty, and then no actor is returned either.
    QCOMPARE(g._pick_handle(5, 5).first, std::string("NONE"));
    QVERIFY(!g._pick_handle(5, 5).second);

    // Seen obliquely: the centre sphere is no handle.
    scene.look_from({1, -1.4, 0.9}, false, 40.0);
    // The pointer goes over a handle first, so that the NONE on the sphere is a real change and
    // not left over from the empty corner.
    scene.hover(scene.widget_of_local({1.5, 0, 0}));
    QCOMPARE(g.current_handle, std::string("TX"));
    scene.hover(scene.widget_of_local({0, 0, 0}));
    QCOMPARE(g.current_handle, std::string("NONE"));
    QCOMPARE(g.arrows["X"]->GetScale()[0], g.base_scale);
}

void TestCutGizmo::labels_keep_their_value_until_the_next_press() {
    Scene scene(true, 40.0);
    const QPoint on_shaft = scene.widget_of_local({1.5, 0, 0});
    scene.press(on_shaft);
    scene.drag_to(on_shaft + QPoint(100, 0));
    scene.release(on_shaft + QPoint(100, 0));
    QCOMPARE(scene.translation_label(), std::string("10 mm"));
    QCOMPARE(scene.rotation_label(), std::string());
    // Above the centre along the view-up, at 1.6 and 2.3 times the scale.
    const Vec3 centre = translation_of(scene.gizmo->transform->GetMatrix());
    // The view-up is +Y here, so a label's offset is purely in Y: 1.6 and 2.3 times this scale.
    // Being tied to it, the labels keep their distance on screen when zooming.
    const double s = scene.gizmo->base_scale;
    QVERIFY(near(Vec3{scene.gizmo->translation_text->GetPosition()[0], scene.gizmo->translation_text->GetPosition()[1],
                      scene.gizmo->translation_text->GetPosition()[2]},
                 {centre[0], centre[1] + 1.6 * s, centre[2]}, 1e-9));
    QVERIFY(std::abs(scene.gizmo->rotation_text->GetPosition()[1] - (centre[1] + 2.3 * s)) < 1e-9);
    scene.shot("cut_gizmo_label_after_release.png");

    // The position is computed anew because the gizmo has moved 10 mm since the first press.
    // Pressing clears both labels before any move.
    scene.press(scene.widget_of_local({1.5, 0, 0}));
    QCOMPARE(scene.translation_label(), std::string());
    QCOMPARE(scene.rotation_label(), std::string());
}

void TestCutGizmo::observers_of_lower_priority_see_every_drag_step() {
    Scene scene(true, 40.0);
    CutByPlaneGizmo& g = *scene.gizmo;
    std::vector<double> after_gizmo, before_gizmo;
    auto record = [&](std::vector<double>* into) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        // The command keeps a pointer to the caller's vector and a reference to the gizmo, so it
        // must be removed from the interactor before those go out of scope.
        command->set_function([&g, into](vtkObject*, unsigned long) {
            if (g.dragging) into->push_back(g.transform->GetMatrix()->GetElement(0, 3));
        });
        return command;
    };
    vtkRenderWindowInteractor* iren = scene.plotter.interactor();
    // VTK calls observers of higher priority first. The gizmo's own move observer runs between
    // these two, so one sees the state after the step and the other the state before it.
    const unsigned long late = iren->AddObserver(vtkCommand::MouseMoveEvent, record(&after_gizmo), 9.0f);
    const unsigned long early = iren->AddObserver(vtkCommand::MouseMoveEvent, record(&before_gizmo), 11.0f);

    const QPoint on_shaft = scene.widget_of_local({1.5, 0, 0});
    scene.press(on_shaft, Qt::ShiftModifier);
    const int steps = 12;
    // Shift turns snapping off. On the 5 mm grid most of these 1 mm steps would leave the
    // transform unchanged, and a missed step would not show.
    for (int k = 1; k <= steps; ++k) scene.drag_to(on_shaft + QPoint(10 * k, 0), Qt::ShiftModifier);  // 1 mm a step
    scene.release(on_shaft + QPoint(10 * steps, 0), Qt::ShiftModifier);
    iren->RemoveObserver(late);
    iren->RemoveObserver(early);

    QCOMPARE(int(after_gizmo.size()), steps);
    QCOMPARE(int(before_gizmo.size()), steps);
    // At step k the late observer reads k mm and the early one still k - 1. Code that follows the
    // drag therefore needs a priority below the gizmo's to get the current position.
    for (int k = 1; k <= steps; ++k) {
        QVERIFY2(std::abs(after_gizmo[k - 1] - k) < 1e-6, qPrintable(QString::number(after_gizmo[k - 1])));
        QVERIFY(std::abs(before_gizmo[k - 1] - (k - 1)) < 1e-6);  // a higher priority runs first
    }
}

void TestCutGizmo::set_world_position_returns_to_the_world_axes() {
    Scene scene(true, 40.0);
    CutByPlaneGizmo& g = *scene.gizmo;
    // An arbitrary rotation that has to vanish: setting the position replaces the whole transform
    // and does not merely change its translation.
    g.transform->RotateWXYZ(33.0, 1, 2, 3);
    g.set_world_position({4, 5, 6});
    vtkMatrix4x4* m = g.transform->GetMatrix();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) QCOMPARE(m->GetElement(r, c), r == c ? 1.0 : 0.0);
    QVERIFY(near(translation_of(m), {4, 5, 6}, 1e-12));
    QVERIFY(near(scene.target_translation(), {4, 5, 6}, 1e-12));
}

void TestCutGizmo::gizmo_sticking_out_of_a_thin_body_is_drawn_whole() {
    // A thin plate seen face-on: its clipping range is shallow, and the turned gizmo's Z
    // arrow leans toward the camera well beyond it.
    Scene scene(false, 40.0, {0, 0, 0}, {0, 0, 1}, plate(60.0, 0.4));
    // Hidden actors do not count when the clipping range is fitted. Visible, the 80 mm plane would
    // reach about 28 mm to either side in depth once tilted and spoil the shallow range.
    scene.target->VisibilityOff();  // a hidden target, as the section tools have
    // Turns the local Z arrow to (0, 0.71, 0.71), half toward the camera and half up the screen,
    // so its tip can be seen beside the centre.
    scene.gizmo->transform->RotateX(-45.0);
    scene.plotter.renderer()->ResetCamera();
    scene.gizmo->screen_size_px = 300;  // big next to the depth margin the camera leaves
    // Writing the field above rescales nothing by itself, so the update is called by hand before
    // the clipping range is fitted.
    scene.gizmo->_update_scale_from_camera();
    // This fits the main renderer's own actors only. The gizmo lives in the overlay, so the range
    // stays as shallow as the plate needs.
    scene.plotter.renderer()->ResetCameraClippingRange();
    double range[2];
    scene.camera()->GetClippingRange(range);
    const QImage image = scene.shot("cut_gizmo_thin_plate.png");
    // The Z arrow's tip is drawn, and the camera kept its clipping range.
    const QPoint tip = scene.widget_of_local({0, 0, ARROW_LENGTH * 0.9});
    int green = 0;
    // Searches 7 by 7 pixels around a point at 90 percent of the arrow, where the cone is still
    // wide enough. The bounds test covers a tip near the edge of the picture.
    for (int y = tip.y() - 3; y <= tip.y() + 3; ++y)
        for (int x = tip.x() - 3; x <= tip.x() + 3; ++x)
            if (image.valid(x, y) && greenish(image.pixelColor(x, y))) ++green;
    QVERIFY2(green > 4, qPrintable(QString("%1 green pixels at the Z tip").arg(green)));
    double after[2];
    scene.camera()->GetClippingRange(after);
    // The range must be exactly as before the frame: whatever the overlay needs for drawing the
    // whole gizmo may not stay on the shared camera.
    QCOMPARE(after[0], range[0]);
    QCOMPARE(after[1], range[1]);
    // And it can be picked there.
    QCOMPARE(scene.gizmo->_pick_handle(int(std::lround(scene.display_of(scene.world_of({0, 0, 1.5}))[0])),
                                       int(std::lround(scene.display_of(scene.world_of({0, 0, 1.5}))[1])))
                 .first,
             std::string("TZ"));
}

void TestCutGizmo::dispose_detaches_everything() {
    Scene scene(true, 40.0);
    CutByPlaneGizmo& g = *scene.gizmo;
    const QPoint on_shaft = scene.widget_of_local({1.5, 0, 0});
    // Holds a reference of its own, so the overlay can still be examined after the gizmo has let
    // go of it.
    vtkSmartPointer<vtkRenderer> overlay = g.renderer;
    g.dispose();
    QVERIFY(!scene.target->GetUserTransform());
    QVERIFY(g._observer_ids.empty());
    QVERIFY(!scene.plotter.render_window()->GetRenderers()->IsItemPresent(overlay));
    QCOMPARE(overlay->GetViewProps()->GetNumberOfItems(), 0);
    // dispose may be called again, as happens when the owner calls it and the object is destroyed
    // later.
    g.dispose();  // nothing more

    // The transform no longer moves the target; the handles no longer answer.
    g.transform->Translate(5, 0, 0);
    QVERIFY(near(scene.target_translation(), {0, 0, 0}, 1e-12));
    // The same point held the X arrow before. Now the press goes to the camera, whose style stays
    // installed.
    scene.press(on_shaft);
    QVERIFY(!g.dragging);
    QVERIFY(scene.plotter.interactor()->GetInteractorStyle());
    scene.release(on_shaft);
    const double scale = g.base_scale;
    scene.wheel(2);
    QCOMPARE(g.base_scale, scale);  // no camera observer left
    const QImage image = scene.shot("cut_gizmo_disposed.png");
    // The remaining body is grey and the plane blue, so a single red pixel would come from the
    // gizmo.
    QCOMPARE(count_pixels(image, reddish), 0);
}

void TestCutGizmo::destroying_during_a_drag_gives_the_style_back() {
    Scene scene(true, 40.0);
    // Held by a smart pointer because during the drag the interactor has no style set, and the
    // comparison at the end needs the object alive.
    vtkSmartPointer<vtkInteractorObserver> style = scene.plotter.interactor()->GetInteractorStyle();
    const QPoint on_shaft = scene.widget_of_local({1.5, 0, 0});
    scene.press(on_shaft);
    QVERIFY(scene.gizmo->dragging);
    QVERIFY(!scene.plotter.interactor()->GetInteractorStyle());
    // The release never reaches the gizmo, so its destruction has to do that work: put the style
    // back and free the target. Otherwise the camera would stay locked.
    scene.gizmo.reset();
    QCOMPARE(scene.plotter.interactor()->GetInteractorStyle(), style.Get());
    QVERIFY(!scene.target->GetUserTransform());
    scene.drag_to(on_shaft + QPoint(50, 0));  // no observer of the gone gizmo runs
    scene.release(on_shaft + QPoint(50, 0));
}

void TestCutGizmo::a_resized_window_keeps_the_screen_size() {
    Scene scene(false, 40.0);
    const double expected = ARROW_LENGTH * GIZMO_GLOBAL_SCALE_FACTOR * kScreenSize;
    scene.view.resize(kWidth, 500);
    // The render window learns its new size through events, so this waits until the height has
    // arrived instead of checking once.
    QTRY_COMPARE(scene.plotter.render_window()->GetSize()[1], 500);
    scene.plotter.render_now();  // the gizmo's layer sees the new height at its next frame
    // Uses display coordinates only. widget_of assumes the original height and would be off in the
    // resized view.
    const double pixels = scene.x_arrow_pixels();
    QVERIFY2(std::abs(pixels - expected) < 0.5, qPrintable(QString::number(pixels)));
}

void TestCutGizmo::theme_gives_the_label_colour() {
    auto& app = *qobject_cast<QApplication*>(QCoreApplication::instance());
    widgets::load_theme(app, "dark");
    // The label colour follows the application's current theme: white text for dark, black for
    // light.
    QCOMPARE(_theme_text_rgb(), (std::array<double, 3>{1.0, 1.0, 1.0}));
    widgets::load_theme(app, "light");
    QCOMPARE(_theme_text_rgb(), (std::array<double, 3>{0.0, 0.0, 0.0}));

    Scene scene(false, 40.0, {0, 0, 0}, {1, -1.4, 0.9});
    scene.plotter.set_background(1.0, 1.0, 1.0);
    // The middle of the RX quarter ring, at equal parts of Y and Z.
    const QPoint on_ring = scene.widget_of_local({0, std::cos(M_PI / 4) * ARC_RADIUS, std::cos(M_PI / 4) * ARC_RADIUS});
    scene.press(on_ring);
    QCOMPARE(scene.gizmo->current_handle, std::string("RX"));
    scene.drag_to(on_ring + QPoint(-40, 60));
    double colour[3];
    scene.gizmo->rotation_text->GetTextProperty()->GetColor(colour);
    // Colour channels are never negative, so a sum of zero means that all three are zero, the
    // black of the light theme.
    QCOMPARE(colour[0] + colour[1] + colour[2], 0.0);
    scene.shot("cut_gizmo_light_rotate.png");
    scene.release(on_ring + QPoint(-40, 60));
    // The theme belongs to the application and would outlast this scene, so dark is loaded again.
    widgets::load_theme(app, "dark");
}

int main(int argc, char** argv) {
    // Set before the application object exists, so that every view's OpenGL context is created
    // with the format VTK needs.
    QSurfaceFormat::setDefaultFormat(VtkView::default_format());
    QApplication app(argc, argv);
    // Created after the application and so destroyed before it; the views are gone earlier still,
    // at the end of each test.
    TestCutGizmo test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_cut_gizmo.moc"
