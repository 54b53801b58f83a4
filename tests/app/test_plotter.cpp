/*
 * Exercises Plotter against live VtkView widgets under Qt Test, reading results back from the
 * renderer, interactor, captured log and rendered pixels. Apart from the colour lookup, every test
 * builds its own view and plotter, so no scene or observer state passes between tests. Meshes come
 * from small VTK sources, and events are injected straight into the interactor instead of through
 * the window system. The entry point fixes the surface format and creates the application before
 * the tests run, since widgets cannot exist without it.
 */
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QImage>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkCellData.h>
#include <vtkCommand.h>
#include <vtkCubeSource.h>
#include <vtkInteractorStyleJoystickCamera.h>
#include <vtkInteractorStyleTerrain.h>
#include <vtkInteractorStyleTrackballActor.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkPropCollection.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>
#include <vtkUnsignedCharArray.h>

#include <memory>

using morcela::view::MeshStyle;
using morcela::view::Plotter;
using morcela::view::VtkView;

// Qt Test finds the private slots through the meta-object and runs them in declaration order. A
// slot ending in _data is not a test itself: it supplies the rows for the slot that has the same
// name without the suffix, so both must be renamed together. Q_OBJECT in a source file is also why
// the generated moc file is included at the end.
class TestPlotter : public QObject {
    Q_OBJECT

private slots:
    void add_replace_remove_by_name();
    void mesh_style_reaches_the_actor();
    void callbacks_by_name();
    void default_mode_installs_the_style_and_drops_char_observers_data();
    void default_mode_installs_the_style_and_drops_char_observers();
    void mode_reset_goes_through_the_hook();
    void screenshot_shows_the_scene();
    void colour_names();
    void outlives_its_widget();
};

namespace {

// Builds a sphere mesh. Update() has to run before GetOutput(), which does not execute the
// pipeline by itself. The returned smart pointer holds its own reference, so the mesh outlives the
// local source.
vtkSmartPointer<vtkPolyData> sphere(double radius = 1.0) {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetRadius(radius);
    source->SetThetaResolution(32);
    source->SetPhiResolution(16);
    source->Update();
    return source->GetOutput();
}

vtkSmartPointer<vtkPolyData> cube() {
    auto source = vtkSmartPointer<vtkCubeSource>::New();
    source->Update();
    return source->GetOutput();
}

// Looks for the prop by pointer identity, so an equal looking actor does not count.
bool renderer_holds(vtkRenderer* renderer, vtkProp* prop) {
    return renderer->GetViewProps()->IsItemPresent(prop) != 0;
}

// Gives the HasObserver answer, which is nonzero when something listens for CharEvent; callers use
// it as a truth value, not as a tally.
int count_char_observers(vtkRenderWindowInteractor* interactor) {
    return interactor->HasObserver(vtkCommand::CharEvent);
}

}  // namespace

void TestPlotter::add_replace_remove_by_name() {
    // The view is declared before the plotter, so on leaving the scope the plotter is destroyed
    // first, while its view still exists.
    VtkView view;
    Plotter plotter(&view);
    vtkRenderer* renderer = plotter.renderer();
    QCOMPARE(renderer, view.renderer());

    vtkActor* first = plotter.add_mesh(sphere(), "body");
    vtkActor* box = plotter.add_mesh(cube(), "box");
    QVERIFY(first && box);
    // The extra parentheses keep the commas in the braces from being split into separate macro
    // arguments. Names are expected in the order they were added.
    QCOMPARE(plotter.actor_names(), (std::vector<std::string>{"body", "box"}));
    QCOMPARE(renderer->GetViewProps()->GetNumberOfItems(), 2);

    // Same name: the old object leaves the scene, the new one comes last.
    vtkActor* second = plotter.add_mesh(sphere(2.0), "body");
    QVERIFY(second && second != first);
    QCOMPARE(plotter.actor_names(), (std::vector<std::string>{"box", "body"}));
    // QCOMPARE needs both sides to have the same type, and actor() is compared as a vtkProp, hence
    // the cast.
    QCOMPARE(plotter.actor("body"), static_cast<vtkProp*>(second));
    QCOMPARE(renderer->GetViewProps()->GetNumberOfItems(), 2);
    QVERIFY(renderer_holds(renderer, second));

    // Any prop, and the same prop added again under its own name.
    plotter.add_actor(box, "box");
    // Adding again moves the name to the end even when the prop is unchanged: box, body becomes
    // body, box.
    QCOMPARE(plotter.actor_names(), (std::vector<std::string>{"body", "box"}));
    QVERIFY(renderer_holds(renderer, box));

    QVERIFY(plotter.remove_actor("box"));
    QVERIFY(!plotter.remove_actor("box"));
    QVERIFY(!plotter.actor("box"));
    QCOMPARE(renderer->GetViewProps()->GetNumberOfItems(), 1);

    // A null mesh yields a null actor and must leave no entry under its name, which the unchanged
    // name list confirms.
    QCOMPARE(plotter.add_mesh(nullptr, "nothing"), static_cast<vtkActor*>(nullptr));
    QCOMPARE(plotter.actor_names(), (std::vector<std::string>{"body"}));

    plotter.clear();
    QVERIFY(plotter.actor_names().empty());
    QCOMPARE(renderer->GetViewProps()->GetNumberOfItems(), 0);
}

void TestPlotter::mesh_style_reaches_the_actor() {
    VtkView view;
    Plotter plotter(&view);
    auto painted = cube();
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    // One tuple per cell is needed because the colours are cell data; a cube with six faces gets
    // six RGB triples.
    for (vtkIdType i = 0; i < painted->GetNumberOfCells(); ++i) rgb->InsertNextTuple3(200, 10, 10);
    painted->GetCellData()->AddArray(rgb);

    // Values are chosen to differ from VTK's defaults, such as opacity 1 and line width 1, so a
    // setting that was not passed on shows up as a mismatch.
    MeshStyle style;
    style.colour = {0.1, 0.2, 0.3};
    style.opacity = 0.5;
    style.show_edges = true;
    style.edge_colour = {0.9, 0.8, 0.7};
    style.pickable = false;
    style.line_width = 2.0;
    style.rgb_cells = "RGB";
    vtkActor* actor = plotter.add_mesh(painted, "painted", style);
    QVERIFY(actor);
    vtkProperty* p = actor->GetProperty();
    QCOMPARE(p->GetColor()[2], 0.3);
    QCOMPARE(p->GetOpacity(), 0.5);
    QVERIFY(p->GetEdgeVisibility());
    QCOMPARE(p->GetEdgeColor()[0], 0.9);
    QCOMPARE(p->GetLineWidth(), 2.0f);
    QVERIFY(!actor->GetPickable());
    vtkMapper* mapper = actor->GetMapper();
    QVERIFY(mapper->GetScalarVisibility());
    QCOMPARE(mapper->GetScalarMode(), VTK_SCALAR_MODE_USE_CELL_FIELD_DATA);
    QCOMPARE(QString(mapper->GetArrayName()), QString("RGB"));
    // Direct scalars make the mapper use the bytes as colours instead of sending them through a
    // lookup table.
    QCOMPARE(mapper->GetColorMode(), VTK_COLOR_MODE_DIRECT_SCALARS);

    // A named array the mesh lacks: plain colour.
    style.rgb_cells = "NOPE";
    // The mesh still carries its RGB array here, so scalars must be switched off because of the
    // name that fails to match, not because there is no data.
    QVERIFY(!plotter.add_mesh(painted, "plain", style)->GetMapper()->GetScalarVisibility());
}

void TestPlotter::callbacks_by_name() {
    VtkView view;
    Plotter plotter(&view);
    vtkRenderWindowInteractor* interactor = plotter.interactor();
    int first = 0, second = 0, keys = 0;
    unsigned long seen_event = 0;
    plotter.add_callback("left click", vtkCommand::LeftButtonReleaseEvent,
                         [&](vtkRenderWindowInteractor* caller, unsigned long event) {
                             // A failing QCOMPARE returns from the lambda alone, not from the
                             // test. The counter then stays at 0, and the check after the event
                             // fails too.
                             QCOMPARE(caller, interactor);
                             seen_event = event;
                             ++first;
                         });
    plotter.add_callback("key press", vtkCommand::KeyPressEvent, [&](auto*, unsigned long) { ++keys; });
    // InvokeEvent calls the observers synchronously, so the counters can be read on the next line
    // without running an event loop.
    interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
    QCOMPARE(first, 1);
    QCOMPARE(seen_event, static_cast<unsigned long>(vtkCommand::LeftButtonReleaseEvent));

    // The same name replaces the callback.
    plotter.add_callback("left click", vtkCommand::LeftButtonReleaseEvent, [&](auto*, unsigned long) { ++second; });
    interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
    // An unchanged first count shows that the old callback was detached, not merely joined by the
    // new one.
    QCOMPARE(first, 1);
    QCOMPARE(second, 1);

    // A failing callback is logged and the others still run.
    plotter.add_callback("broken", vtkCommand::KeyPressEvent,
                         [](auto*, unsigned long) { throw std::runtime_error("boom"); });
    {
        morcela::test::LogCapture log;
        interactor->InvokeEvent(vtkCommand::KeyPressEvent);
        QVERIFY(log.any_containing("morcela.view.plotter:callback broken failed: boom"));
    }
    // The single key press reached the counting callback once, although another callback for the
    // same event threw.
    QCOMPARE(keys, 1);

    QVERIFY(plotter.remove_callback("left click"));
    QVERIFY(!plotter.remove_callback("left click"));
    interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
    QCOMPARE(second, 1);

    // Dropping every observer of an event takes the named callbacks with it.
    plotter.remove_all_observers(vtkCommand::KeyPressEvent);
    QVERIFY(!interactor->HasObserver(vtkCommand::KeyPressEvent));
    // A false result means the plotter has also forgotten the name, so its own records agree with
    // the interactor's.
    QVERIFY(!plotter.remove_callback("key press"));
    QVERIFY(!plotter.remove_callback("broken"));
}

void TestPlotter::default_mode_installs_the_style_and_drops_char_observers_data() {
    // Column names and types must match the QFETCH calls in the test. The enum value travels as an
    // int, so it needs no metatype registration.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("style_class");
    QTest::newRow("trackball camera") << int(Plotter::TrackballCamera) << "vtkInteractorStyleTrackballCamera";
    QTest::newRow("trackball actor") << int(Plotter::TrackballActor) << "vtkInteractorStyleTrackballActor";
    QTest::newRow("joystick camera") << int(Plotter::JoystickCamera) << "vtkInteractorStyleJoystickCamera";
    QTest::newRow("terrain") << int(Plotter::Terrain) << "vtkInteractorStyleTerrain";
}

void TestPlotter::default_mode_installs_the_style_and_drops_char_observers() {
    QFETCH(int, mode);
    QFETCH(QString, style_class);
    VtkView view;
    Plotter plotter(&view);
    vtkRenderWindowInteractor* interactor = plotter.interactor();
    // Kept so that the later check can tell a newly installed style object from the one already
    // present, even if both had the same class.
    vtkInteractorObserver* before = interactor->GetInteractorStyle();
    plotter.add_callback("chars", vtkCommand::CharEvent, [](auto*, unsigned long) {});
    // Guards the later absence check, which would prove nothing if no character observer had been
    // there to drop.
    QVERIFY(count_char_observers(interactor));

    plotter.set_interaction_mode(mode);
    vtkInteractorObserver* style = interactor->GetInteractorStyle();
    QVERIFY(style != before);
    QCOMPARE(QString(style->GetClassName()), style_class);
    // VTK's single-letter commands are gone with every other character observer.
    QVERIFY(!count_char_observers(interactor));
    QVERIFY(!plotter.remove_callback("chars"));
}

void TestPlotter::mode_reset_goes_through_the_hook() {
    VtkView view;
    Plotter plotter(&view);
    vtkRenderWindowInteractor* interactor = plotter.interactor();
    std::vector<int> asked;
    bool handle = true, same_plotter = true;
    // The hook's return value decides who handles the mode: true stops there, false lets the
    // plotter install its own style. Captures are by reference, so changing handle later alters
    // the answer of the hook already set.
    plotter.set_user_mode_hook([&](Plotter& p, int mode) {
        same_plotter = same_plotter && &p == &plotter;
        asked.push_back(mode);
        return handle;
    });

    // The hook takes the mode: the layer's own routine does not run.
    vtkInteractorObserver* before = interactor->GetInteractorStyle();
    plotter.show();
    // show() asks for mode 0 through the hook, without set_interaction_mode being called by the
    // test.
    QCOMPARE(asked, std::vector<int>{0});
    QVERIFY(same_plotter);
    QCOMPARE(interactor->GetInteractorStyle(), before);

    // The hook declines: the layer's routine installs the style.
    handle = false;
    plotter.set_interaction_mode(Plotter::TrackballActor);
    QCOMPARE(asked, (std::vector<int>{0, 1}));
    QCOMPARE(QString(interactor->GetInteractorStyle()->GetClassName()), QString("vtkInteractorStyleTrackballActor"));

    // default_interaction_mode skips the hook; an unknown mode changes nothing.
    plotter.default_interaction_mode(Plotter::TrackballCamera);
    // Still two entries, 0 and 1, so the direct call did not consult the hook.
    QCOMPARE(asked.size(), std::size_t{2});
    vtkInteractorObserver* current = interactor->GetInteractorStyle();
    {
        morcela::test::LogCapture log;
        plotter.default_interaction_mode(42);
        QVERIFY(log.any_containing("unknown interaction mode 42"));
    }
    QCOMPARE(interactor->GetInteractorStyle(), current);

    // A hook that throws is logged and the layer's routine takes over.
    plotter.set_user_mode_hook([](Plotter&, int) -> bool { throw std::runtime_error("hook down"); });
    morcela::test::LogCapture log;
    plotter.set_interaction_mode(Plotter::JoystickCamera);
    QVERIFY(log.any_containing("hook down"));
    QCOMPARE(QString(interactor->GetInteractorStyle()->GetClassName()), QString("vtkInteractorStyleJoystickCamera"));
}

void TestPlotter::screenshot_shows_the_scene() {
    VtkView view;
    view.resize(320, 240);
    Plotter plotter(&view);
    MeshStyle style;
    style.colour = {0.9, 0.6, 0.2};
    plotter.add_mesh(sphere(), "body", style);
    plotter.set_background(0.1, 0.1, 0.1);
    plotter.reset_camera();
    view.show();
    // Rendering and reading pixels needs a window that is really on screen, so the test waits
    // until it is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    plotter.show();
    plotter.render_now();

    const QImage image = plotter.screenshot();
    QVERIFY(!image.isNull());
    // Written before the pixel checks so that the picture is there to look at when one of them
    // fails. The result of saving is not tested.
    image.save(QString::fromStdString((morcela::test::artifacts_dir() / "plotter_screenshot.png").string()));
    // The image is in device pixels: at a ratio of 2, a 320 by 240 view gives 640 by 480.
    QCOMPARE(image.size(), QSize(320, 240) * view.devicePixelRatio());
    const QColor corner = image.pixelColor(2, 2);
    // A background of 0.1 is 25.5 out of 255, so about 26; the tolerance allows for rounding and
    // small rendering differences.
    QVERIFY2(std::abs(corner.red() - 26) < 8, qPrintable(corner.name()));
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    // Lighting changes the exact shade, so channels are compared with each other. At full
    // brightness the body's red is about 230 and its blue 51, well beyond the margin of 40.
    QVERIFY2(centre.red() > centre.blue() + 40, qPrintable(centre.name()));

    // Removing the body shows the background alone.
    plotter.remove_actor("body");
    const QImage empty = plotter.screenshot();
    const QColor gone = empty.pixelColor(empty.width() / 2, empty.height() / 2);
    QVERIFY2(std::abs(gone.red() - 26) < 8, qPrintable(gone.name()));
}

void TestPlotter::colour_names() {
    using morcela::view::colour_from_name;
    QCOMPARE(colour_from_name("white"), (std::optional<std::array<double, 3>>{{1.0, 1.0, 1.0}}));
    QCOMPARE(colour_from_name("Black"), (std::optional<std::array<double, 3>>{{0.0, 0.0, 0.0}}));
    const auto grey = colour_from_name("darkgray");
    QVERIFY(grey);
    // Rounding undoes the division by 255, which may not come back as an exact integer; 169 is the
    // SVG value of darkgray.
    QCOMPARE(qRound((*grey)[1] * 255), 169);
    for (const char* bad : {"", "#ffffff", "nosuchcolour", "transparent"})
        QVERIFY2(!colour_from_name(bad), bad);
}

void TestPlotter::outlives_its_widget() {
    // A plotter that is the widget's child goes with it.
    auto* view = new VtkView;
    // The second argument makes the view the QObject parent. Qt deletes children from a base class
    // destructor, so this plotter is destroyed after VtkView's own part has already gone.
    auto* child = new Plotter(view, view);
    child->add_callback("move", vtkCommand::MouseMoveEvent, [](auto*, unsigned long) {});
    delete view;

    // A plotter left behind does nothing and never touches the dead view.
    auto other_view = std::make_unique<VtkView>();
    Plotter orphan(other_view.get());
    orphan.add_mesh(sphere(), "body");
    orphan.add_callback("move", vtkCommand::MouseMoveEvent, [](auto*, unsigned long) {});
    other_view.reset();
    // From here on the accessors must report null and the drawing calls must return quietly, as
    // there is no window left to work on.
    QVERIFY(!orphan.renderer());
    QVERIFY(!orphan.interactor());
    QVERIFY(!orphan.render_window());
    QVERIFY(orphan.screenshot().isNull());
    orphan.render();
    orphan.render_now();
    orphan.set_interaction_mode(0);
    QVERIFY(!orphan.add_mesh(sphere(), "again"));
    // The name record belongs to the plotter, not the view, so an actor added earlier can still be
    // removed, while adding a new mesh is refused.
    QVERIFY(orphan.remove_actor("body"));
}

int main(int argc, char** argv) {
    // The default format has to be set before the application and any OpenGL widget are created,
    // so that their contexts are made with what VTK needs.
    QSurfaceFormat::setDefaultFormat(VtkView::default_format());
    QApplication app(argc, argv);
    TestPlotter test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_plotter.moc"
