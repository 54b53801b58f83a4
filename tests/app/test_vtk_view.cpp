/*
 * Checks the widget that shows a VTK scene inside a Qt OpenGL widget. Most tests put the same
 * orange sphere into a view, show it and wait until the window is exposed. They then act from the
 * Qt side, with clicks, keys and repaints, and look at the VTK side through observers, properties
 * and pixels. The last test needs no window, since it only sorts renderer names.
 */
#include "view/vtk_view.hpp"

#include "view/gl_renderer.hpp"

#include "test_paths.hpp"

#include <QApplication>
#include <QImage>
#include <QSurfaceFormat>
#include <QTest>

#include <functional>
#include <initializer_list>
#include <utility>

#include <vtkActor.h>
#include <vtkActorCollection.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>

using morcela::view::VtkView;

class TestVtkView : public QObject {
    Q_OBJECT

private slots:
    void renders_mesh_over_background();
    void view_is_opaque_over_its_parent();
    void click_reaches_interactor();
    void repaint_of_an_unchanged_scene_draws_nothing();
    void vtk_letter_commands_never_run_data();
    void vtk_letter_commands_never_run();
    void software_renderers_are_told_by_their_name();
};

namespace {

// The sphere is orange, strong in red and weak in blue, so it stands out from the dark grey
// background. The renderer keeps its own reference to the actor, so the local smart pointers may
// go.
void show_sphere(VtkView& view) {
    auto sphere = vtkSmartPointer<vtkSphereSource>::New();
    sphere->SetThetaResolution(48);
    sphere->SetPhiResolution(24);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputConnection(sphere->GetOutputPort());
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(0.9, 0.6, 0.2);
    view.renderer()->AddActor(actor);
    view.renderer()->SetBackground(0.1, 0.1, 0.1);
    // Comes after AddActor, because the camera is fitted to the actors present at that moment.
    view.renderer()->ResetCamera();
}

}  // namespace

void TestVtkView::renders_mesh_over_background() {
    VtkView view;
    view.resize(320, 240);
    show_sphere(view);
    view.show();
    // Until the window is exposed there need not be a drawn frame to read.
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const QImage image = view.grabFramebuffer();
    QVERIFY(!image.isNull());
    image.save(QString::fromStdString((morcela::test::artifacts_dir() / "vtk_view_sphere.png").string()));

    const QColor background = QColor::fromRgbF(0.1f, 0.1f, 0.1f);
    int mesh_pixels = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Adds up the differences of the three channels. A sum of up to 30 still counts as
            // background, which leaves room for rounding.
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) > 30)
                ++mesh_pixels;
        }
    // The sphere fills a good part of the middle, and the corners stay background.
    QVERIFY2(mesh_pixels > image.width() * image.height() / 10, qPrintable(QString::number(mesh_pixels)));
    const QColor corner = image.pixelColor(2, 2);
    QVERIFY(std::abs(corner.red() - background.red()) < 8);
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    // The base colour has red 0.9 and blue 0.2; shading darkens both, so the check asks only for a
    // clear gap.
    QVERIFY(centre.red() > centre.blue() + 40);
}

// The window behind the view never shows through its background.
void TestVtkView::view_is_opaque_over_its_parent() {
    // Pure green behind the view makes any transparency visible: the background has a green of
    // about 26, the parent 255, and the limit of 60 lies between them.
    QWidget parent;
    parent.setStyleSheet("background-color: rgb(0, 255, 0);");
    parent.resize(320, 240);
    // The parent owns the view and deletes it when it goes out of scope.
    auto* view = new VtkView(&parent);
    view->setGeometry(0, 0, 320, 240);
    show_sphere(*view);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QTest::qWait(50);
    // Grabs the parent and not the view, because only the combined picture shows whether the
    // parent comes through.
    const QColor corner = parent.grab().toImage().pixelColor(4, 4);
    QVERIFY2(corner.green() < 60, qPrintable(corner.name()));
}

void TestVtkView::click_reaches_interactor() {
    VtkView view;
    view.resize(200, 100);
    show_sphere(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    struct Seen {
        int presses = 0;
        int x = -1, y = -1;
    } seen;
    auto callback = vtkSmartPointer<vtkCallbackCommand>::New();
    callback->SetClientData(&seen);
    // VTK takes a plain function pointer, so the lambda captures nothing and gets its counter
    // through the client data. The caller is the interactor because the observer is added there,
    // which makes the cast valid.
    callback->SetCallback([](vtkObject* caller, unsigned long, void* data, void*) {
        auto* s = static_cast<Seen*>(data);
        auto* interactor = static_cast<vtkRenderWindowInteractor*>(caller);
        ++s->presses;
        s->x = interactor->GetEventPosition()[0];
        s->y = interactor->GetEventPosition()[1];
    });
    view.interactor()->AddObserver(vtkCommand::LeftButtonPressEvent, callback);

    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(30, 20));
    QCOMPARE(seen.presses, 1);
    // Qt gives the click in logical pixels, while the interactor works in device pixels.
    const qreal ratio = view.devicePixelRatioF();
    QCOMPARE(seen.x, qRound(30 * ratio));
    // With a ratio of 1 the click at row 20 of 100 becomes 100 - 20 - 1 = 79; with a ratio of 2 it
    // becomes 158.
    QCOMPARE(seen.y, qRound((100 - 20 - 1) * ratio));  // VTK counts rows from the bottom
}

// A repaint that Qt makes on its own shows VTK's last frame again; a render request, a resize
// and the mouse draw the scene.
void TestVtkView::repaint_of_an_unchanged_scene_draws_nothing() {
    VtkView view;
    view.resize(200, 100);
    show_sphere(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Two counters tell the cases apart: draws counts how often the renderer starts to draw the
    // scene, frames how often Qt puts a frame on screen. Both start after the window is exposed,
    // so the first frames are not counted.
    int draws = 0;
    auto counter = vtkSmartPointer<vtkCallbackCommand>::New();
    counter->SetClientData(&draws);
    counter->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
    view.renderer()->AddObserver(vtkCommand::StartEvent, counter);
    int frames = 0;
    connect(&view, &QOpenGLWidget::frameSwapped, &view, [&frames] { ++frames; });
    // Runs the request and waits up to five seconds for a new frame. The old count is taken before
    // the request, so a frame that arrives during the call itself is noticed too.
    const auto paint = [&](const std::function<void()>& ask) {
        const int before = frames;
        ask();
        return QTest::qWaitFor([&] { return frames > before; }, 5000);
    };

    QVERIFY(paint([&] { view.request_render(); }));
    QCOMPARE(draws, 1);
    // Reading the framebuffer makes the widget paint as well, so this call also counts as a
    // repaint that must not draw the scene.
    const QImage drawn = view.grabFramebuffer();
    QVERIFY(paint([&] { view.update(); }));
    QVERIFY(paint([&] { view.repaint(); }));
    QCOMPARE(draws, 1);
    // The repeated frame must match the drawn one pixel for pixel.
    QVERIFY(view.grabFramebuffer() == drawn);

    QVERIFY(paint([&] { view.request_render(); }));
    QCOMPARE(draws, 2);
    // The last frame has the old size and cannot be reused, so the scene is drawn once more.
    QVERIFY(paint([&] { view.resize(220, 110); }));
    QCOMPARE(draws, 3);
    QVERIFY(paint([&] { QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(30, 20)); }));
    // A click is a press and a release, and each may cause a drawing, so only the lower bound is
    // fixed.
    QVERIFY(draws >= 4);
    // A frame drawn at once is shown by the next paint without drawing it again.
    const int now = draws;
    // Draws before it returns, so the count is checked without waiting for a frame.
    view.render_now();
    QCOMPARE(draws, now + 1);
    // The request is empty: the frame has to come from the paint that render_now itself left
    // pending.
    QVERIFY(paint([] {}));
    QCOMPARE(draws, now + 1);
}

void TestVtkView::vtk_letter_commands_never_run_data() {
    QTest::addColumn<int>("key");
    // VTK's styles read 3 as stereo, w as wireframe, s as surface, p as pick, f as fly-to,
    // r as reset, e and q as quit; the program's own keys arrive as key presses.
    for (const auto& [name, key] : std::initializer_list<std::pair<const char*, int>>{
             {"3", Qt::Key_3}, {"w", Qt::Key_W}, {"s", Qt::Key_S}, {"p", Qt::Key_P}, {"f", Qt::Key_F},
             {"r", Qt::Key_R}, {"e", Qt::Key_E}, {"q", Qt::Key_Q}})
        QTest::newRow(name) << key;
}

// Sends the key through Qt and checks that the interactor reports the key press but no CharEvent,
// the event on which VTK's styles run their letter commands.
void TestVtkView::vtk_letter_commands_never_run() {
    QFETCH(int, key);
    VtkView view;
    view.resize(200, 100);
    show_sphere(view);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The sphere is the only actor in the view, so the last one is the sphere.
    vtkActor* sphere = view.renderer()->GetActors()->GetLastActor();
    QVERIFY(sphere);
    int presses = 0, chars = 0;
    // Makes one observer for each counter. The interactor keeps a reference to it, so the
    // temporary may go once it is added.
    auto count = [](int* counter) {
        auto callback = vtkSmartPointer<vtkCallbackCommand>::New();
        callback->SetClientData(counter);
        callback->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
        return callback;
    };
    view.interactor()->AddObserver(vtkCommand::KeyPressEvent, count(&presses));
    view.interactor()->AddObserver(vtkCommand::CharEvent, count(&chars));
    double camera_before[3];
    view.renderer()->GetActiveCamera()->GetPosition(camera_before);
    // "w" first, so that a later "s" could not hide a wireframe switch.
    QTest::keyClick(&view, Qt::Key_W);
    QTest::keyClick(&view, static_cast<Qt::Key>(key));
    // One press is the fixed "w" and the other the key of the row; in the "w" row the same key is
    // sent twice.
    QCOMPARE(presses, 2);  // the program's key callback still sees the keys
    QCOMPARE(chars, 0);
    QVERIFY(!view.render_window()->GetStereoRender());
    // A "w" that got through would have switched the sphere to wireframe.
    QCOMPARE(sphere->GetProperty()->GetRepresentation(), VTK_SURFACE);
    double camera_after[3];
    view.renderer()->GetActiveCamera()->GetPosition(camera_after);
    // Reset and fly-to act on the camera, so its position must not have changed.
    for (int i = 0; i < 3; ++i) QCOMPARE(camera_after[i], camera_before[i]);
}

void TestVtkView::software_renderers_are_told_by_their_name() {
    using morcela::view::is_software_renderer;
    // The names come with versions and in mixed case, so the test looks for a known part and not
    // for a whole name.
    for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Mesa X11 swrast", "Software Rasterizer"})
        QVERIFY2(is_software_renderer(name), name);
    // The AMD name contains "LLVM" although it is a hardware renderer, so that word alone must not
    // decide. An empty name counts as hardware.
    for (const char* name : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "NVIDIA GeForce RTX 3060/PCIe/SSE2",
                             "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)", "Apple M1", ""})
        QVERIFY2(!is_software_renderer(name), name);
}

int main(int argc, char** argv) {
    // Set before the application is made, so that the OpenGL contexts of the views get the format
    // they need.
    QSurfaceFormat::setDefaultFormat(VtkView::default_format());
    QApplication app(argc, argv);
    TestVtkView test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_vtk_view.moc"
