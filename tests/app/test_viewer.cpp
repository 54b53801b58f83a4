/*
 * Checks the viewer's helper functions by calling them and reading the result back from VTK: the
 * start camera and scene, the themed background, colour parsing, the section lines through a body
 * and the edge colour rule. Tests that need a scene build their own VtkView and Plotter on the
 * stack, so no scene passes from one test to the next. The theme is the exception, as it belongs
 * to the whole process; the background test loads it, and cleanup() clears the theme directory.
 * Table tests take their rows from the slot of the same name ending in _data.
 */
#include "view/viewer.hpp"

#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/theme_loader.hpp"

#include "test_paths.hpp"

#include <QApplication>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkCommand.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>
#include <vtkUnsignedCharArray.h>

using namespace morcela::view;

class TestViewer : public QObject {
    Q_OBJECT

private slots:
    void cleanup();
    void iso_view_looks_from_one_one_one_with_z_up();
    void build_scene_sets_the_start_look();
    void background_follows_the_theme_data();
    void background_follows_the_theme();
    void colours_data();
    void colours();
    void plane_intersection_draws_the_section();
    void edge_colour_rule_data();
    void edge_colour_rule();
};

namespace {

// Valid only while main() is running the tests, since the application object lives on its stack.
QApplication& app() { return *qobject_cast<QApplication*>(QCoreApplication::instance()); }

vtkSmartPointer<vtkPolyData> unit_sphere() {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetThetaResolution(48);
    source->SetPhiResolution(24);
    source->SetRadius(1.0);
    source->Update();
    return source->GetOutput();
}

// Works for cell data and point data alike. A count of 0 adds an array that has the right name but
// no values, which the edge colour test uses as a case of its own.
void add_rgb(vtkDataSetAttributes* attributes, vtkIdType count) {
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    for (vtkIdType i = 0; i < count; ++i) rgb->InsertNextTuple3(10, 200, 10);
    attributes->AddArray(rgb);
}

// Each channel is compared by itself, with a small tolerance for the rounding in the blends.
bool close(const Rgb& a, const Rgb& b) {
    for (std::size_t i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 1e-12) return false;
    return true;
}

QString text(const Rgb& c) { return QString("(%1, %2, %3)").arg(c[0]).arg(c[1]).arg(c[2]); }

}  // namespace

// Runs after each test, also when a check ended it early, so a theme directory set by one test
// does not reach the next.
void TestViewer::cleanup() {
    morcela::widgets::set_theme_dir({});
}

void TestViewer::iso_view_looks_from_one_one_one_with_z_up() {
    VtkView view;
    // The plotter is declared after the view it points to, so it is destroyed first.
    Plotter plotter(&view);
    vtkCamera* camera = plotter.renderer()->GetActiveCamera();
    // The camera starts off the diagonal and with y up, so the checks below cannot pass on values
    // that were there already.
    camera->SetPosition(0, -10, 3);
    camera->SetViewUp(0, 1, 0);
    set_iso_view(plotter);
    QVERIFY(camera->GetParallelProjection());
    double up[3], position[3], focal[3];
    camera->GetViewUp(up);
    camera->GetPosition(position);
    camera->GetFocalPoint(focal);
    QCOMPARE(up[2], 1.0);
    QCOMPARE(up[0], 0.0);
    // The position is exactly (1, 1, 1) and not merely some point on that diagonal.
    QCOMPARE(position[0], 1.0);
    QCOMPARE(position[1], 1.0);
    QCOMPARE(position[2], 1.0);
    QCOMPARE(focal[0], 0.0);
    QCOMPARE(focal[2], 0.0);
}

void TestViewer::build_scene_sets_the_start_look() {
    VtkView view;
    Plotter plotter(&view);
    // The hook has to be in place before build_scene, because the scene is shown through it and
    // that show installs the pivot camera.
    hook_plotter_user_mode(plotter);
    int moves = 0;
    build_scene(plotter, [&](vtkRenderWindowInteractor*, unsigned long) { ++moves; });
    // The event is sent straight to the interactor, so the callback runs at once and no visible
    // window is needed.
    plotter.interactor()->InvokeEvent(vtkCommand::MouseMoveEvent);
    QCOMPARE(moves, 1);
    // Returns true only if something was registered under this name, which also pins the name that
    // build_scene uses.
    QVERIFY(plotter.remove_callback("mouse move"));
    // The show went through the hook: the pivot camera is in place.
    QVERIFY(is_pivot_style(plotter.interactor()->GetInteractorStyle()));
    // VTK's interactor styles run their letter commands on CharEvent; without an observer none of
    // them can start.
    QVERIFY(!plotter.interactor()->HasObserver(vtkCommand::CharEvent));
    QVERIFY(plotter.renderer()->GetActiveCamera()->GetParallelProjection());

    // Without a callback nothing is registered.
    Plotter bare(&view);
    build_scene(bare, {});
    QVERIFY(!bare.remove_callback("mouse move"));
}

void TestViewer::background_follows_the_theme_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<double>("level");
    // Hex 2A is 42, so each channel is 42 / 255, about 0.165.
    QTest::newRow("dark: #2A2A2A") << "dark" << 42 / 255.0;
    QTest::newRow("light: white") << "light" << 1.0;
}

void TestViewer::background_follows_the_theme() {
    QFETCH(QString, theme);
    QFETCH(double, level);
    // The directory must be set before load_theme, which takes the theme from it.
    morcela::widgets::set_theme_dir(std::filesystem::path(MORCELA_SOURCE_DIR) / "themes");
    morcela::widgets::load_theme(app(), theme.toStdString());
    VtkView view;
    view.resize(200, 150);
    Plotter plotter(&view);
    // A purple that neither theme has, so the check fails if the theme is not applied.
    plotter.set_background(0.5, 0.0, 0.5);
    apply_viewport_theme(plotter);
    const double* bg = plotter.renderer()->GetBackground();
    // Both expected backgrounds are greys, so one level serves for all three channels.
    for (int c = 0; c < 3; ++c) QCOMPARE(bg[c], level);

    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QImage image = plotter.screenshot();
    // Reads the colour back from the drawn picture, near a corner of an empty scene: 42 / 255 *
    // 255 rounds to 42.
    QCOMPARE(image.pixelColor(5, 5).red(), qRound(level * 255));
    // The theme is application-wide, so dark is put back after the light row.
    morcela::widgets::load_theme(app(), "dark");
}

void TestViewer::colours_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("red");
    QTest::addColumn<double>("blue");
    // Red 2A is 42 and blue 80 is 128; as they differ, swapped channels would show.
    QTest::newRow("hex") << "#2A2A80" << true << 42 / 255.0 << 128 / 255.0;
    QTest::newRow("hex, lower case") << "#ff0010" << true << 1.0 << 16 / 255.0;
    QTest::newRow("name") << "white" << true << 1.0 << 1.0;
    QTest::newRow("name, mixed case") << "Navy" << true << 0.0 << 128 / 255.0;
    // Only the form with six hex digits counts as hex; the three-digit short form is refused.
    QTest::newRow("short hex") << "#fff" << false << 0.0 << 0.0;
    QTest::newRow("not hex") << "#12345g" << false << 0.0 << 0.0;
    QTest::newRow("unknown name") << "blurple" << false << 0.0 << 0.0;
    QTest::newRow("empty") << "" << false << 0.0 << 0.0;
}

void TestViewer::colours() {
    QFETCH(QString, value);
    QFETCH(bool, valid);
    QFETCH(double, red);
    QFETCH(double, blue);
    const auto rgb = parse_colour(value.toStdString());
    QCOMPARE(rgb.has_value(), valid);
    // The optional is empty for a refused value, so it must not be read below.
    if (!valid) return;
    QVERIFY(std::abs((*rgb)[0] - red) < 1e-9);
    QVERIFY(std::abs((*rgb)[2] - blue) < 1e-9);
}

void TestViewer::plane_intersection_draws_the_section() {
    VtkView view;
    Plotter plotter(&view);
    // A missing body gives no actor, and so does the zero normal below, which defines no plane.
    // Neither call may leave an actor behind.
    QVERIFY(!create_plane_intersection(plotter, nullptr, {0, 0, 0}, {0, 0, 1}, {1, 0, 0}));
    auto body = unit_sphere();
    QVERIFY(!create_plane_intersection(plotter, body, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}));
    QVERIFY(plotter.actor_names().empty());

    // The normal has length 2 on purpose: only its direction counts, so the plane is still z =
    // 0.5.
    vtkActor* lines = create_plane_intersection(plotter, body, {0, 0, 0.5}, {0, 0, 2}, {1, 0, 0});
    QVERIFY(lines);
    QCOMPARE(plotter.actor("plane_intersection"), static_cast<vtkProp*>(lines));
    double b[6];
    lines->GetBounds(b);
    // The lowest and highest z are both 0.5, so the section lies flat in the plane.
    QVERIFY(std::abs(b[4] - 0.5) < 1e-9 && std::abs(b[5] - 0.5) < 1e-9);
    // The circle of radius sqrt(1 - 0.25), within the sphere's facets.
    QVERIFY2(std::abs(b[1] - std::sqrt(0.75)) < 0.01, qPrintable(QString::number(b[1])));
    QCOMPARE(lines->GetProperty()->GetLineWidth(), 3.0f);
    QCOMPARE(lines->GetProperty()->GetColor()[0], 1.0);
    auto* data = vtkPolyData::SafeDownCast(lines->GetMapper()->GetInputAsDataSet());
    // The sphere has 48 facets around z, and the cut crosses each of them, so a full ring has more
    // than 40 segments.
    QVERIFY(data && data->GetNumberOfLines() > 40);
}

// Each row gives the paint, the base colour r, g, b and the expected edge colour er, eg, eb.
void TestViewer::edge_colour_rule_data() {
    QTest::addColumn<QString>("painted");  // "", "cells", "points", "empty cells" or "no actor"
    QTest::addColumn<double>("r");
    QTest::addColumn<double>("g");
    QTest::addColumn<double>("b");
    QTest::addColumn<double>("er");
    QTest::addColumn<double>("eg");
    QTest::addColumn<double>("eb");
    // The base colour is light and would give 0.48, so 0.15 shows that the paint decides first.
    QTest::newRow("painted cells: neutral grey") << "cells" << 0.8 << 0.8 << 0.8 << 0.15 << 0.15 << 0.15;
    QTest::newRow("painted points: neutral grey") << "points" << 0.1 << 0.1 << 0.1 << 0.15 << 0.15 << 0.15;
    QTest::newRow("light grey: darker") << "" << 0.8 << 0.8 << 0.8 << 0.48 << 0.48 << 0.48;
    // Each channel moves 0.4 of the way to 1: 0.2 + 0.4 * 0.8 = 0.52, 0.3 + 0.4 * 0.7 = 0.58 and
    // 0.1 + 0.4 * 0.9 = 0.46.
    QTest::newRow("dark: lighter") << "" << 0.2 << 0.3 << 0.1 << 0.52 << 0.58 << 0.46;
    // Luminance 0.7152 for pure green: light; 0.2126 for pure red: dark.
    QTest::newRow("green: darker") << "" << 0.0 << 1.0 << 0.0 << 0.0 << 0.6 << 0.0;
    // Red is already 1 and stays there, while green and blue rise from 0 to 0.4.
    QTest::newRow("red: lighter") << "" << 1.0 << 0.0 << 0.0 << 1.0 << 0.4 << 0.4;
    // An array without values does not count as paint, so the result is the same as for plain
    // light grey.
    QTest::newRow("empty RGB array: colour rule") << "empty cells" << 0.8 << 0.8 << 0.8 << 0.48 << 0.48 << 0.48;
    QTest::newRow("no actor: neutral grey") << "no actor" << 0.8 << 0.8 << 0.8 << 0.15 << 0.15 << 0.15;
}

void TestViewer::edge_colour_rule() {
    QFETCH(QString, painted);
    QFETCH(double, r);
    QFETCH(double, g);
    QFETCH(double, b);
    QFETCH(double, er);
    QFETCH(double, eg);
    QFETCH(double, eb);
    auto body = unit_sphere();
    if (painted == "cells") add_rgb(body->GetCellData(), body->GetNumberOfCells());
    if (painted == "points") add_rgb(body->GetPointData(), body->GetNumberOfPoints());
    if (painted == "empty cells") add_rgb(body->GetCellData(), 0);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(body);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(r, g, b);
    // A null actor is allowed and gives the neutral grey.
    const Rgb edge = actor_edge_color(painted == "no actor" ? nullptr : actor.Get());
    QVERIFY2(close(edge, {er, eg, eb}), qPrintable(text(edge)));
}

int main(int argc, char** argv) {
    QSurfaceFormat::setDefaultFormat(VtkView::default_format());
    QApplication app(argc, argv);
    TestViewer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_viewer.moc"
