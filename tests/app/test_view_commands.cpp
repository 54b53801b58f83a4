// The three view commands of the main toolbar.
#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "ui/view_commands.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>
#include <vtkUnsignedCharArray.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

using namespace morcela::ui;

namespace {

// An Explode view as "Zoom to whole piece" reaches it.
class FakeExplodeView : public QWidget, public widgets::ExplodeViewApi {
    Q_OBJECT
public:
    int resets = 0;
    bool fail = false;
    // The count goes up before the throw, so a failing reset is counted too: one good call and one
    // failing call leave resets at 2.
    void _reset_camera_view() override {
        ++resets;
        if (fail) throw std::runtime_error("no renderer");
    }
};

// A default sphere centred at (x, 0, 0), so that tests can tell objects and camera targets apart
// by x alone. With painted set it also carries an "RGB" cell array, the name that a mesh style
// refers to through rgb_cells.
vtkSmartPointer<vtkPolyData> sphere_at(double x, bool painted = false) {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetCenter(x, 0.0, 0.0);
    source->Update();
    // The smart pointer keeps the output alive after the source goes out of scope at the end of
    // the function.
    vtkSmartPointer<vtkPolyData> data = source->GetOutput();
    if (painted) {
        auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
        rgb->SetName("RGB");
        rgb->SetNumberOfComponents(3);
        // One tuple for each cell, because VTK matches cell data to cells by index.
        for (vtkIdType i = 0; i < data->GetNumberOfCells(); ++i) rgb->InsertNextTuple3(200, 10, 10);
        data->GetCellData()->AddArray(rgb);
    }
    return data;
}

std::array<double, 3> edge_colour(vtkActor* actor) {
    std::array<double, 3> c{};
    actor->GetProperty()->GetEdgeColor(c.data());
    return c;
}

// Compares with a tolerance, since blends such as 0.8 * 0.6 need not give exactly the double
// written as 0.48.
bool close_to(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 1e-9) return false;
    return true;
}

}  // namespace

// One MainWindow serves all the tests, so each test must leave it as it found it; cleanup() runs
// after every test function, also after one that failed.
class TestViewCommands : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test. By then main() has made the QApplication,
    // which any widget needs.
    void initTestCase() { window_ = std::make_unique<MainWindow>(); }
    void cleanupTestCase() { window_.reset(); }
    void cleanup() {
        window_->plt->clear(false);
        // The fake Explode view lives on the stack of its test, so the window must not keep
        // pointing at it when the next test runs.
        window_->explode().explode_widget = nullptr;
    }

    void zoom_frames_the_main_view();
    void zoom_uses_the_explode_view_while_shown();
    void triangle_edges_follow_each_object_colour();
    void section_action_is_unchecked_again();

private:
    std::unique_ptr<MainWindow> window_;
};

void TestViewCommands::zoom_frames_the_main_view() {
    // The centre lies far from the origin, so a focal point at x = 100 can only come from framing
    // this mesh.
    window_->plt->add_mesh(sphere_at(100.0), "far", {});
    window_->ui->actionZoomAll->trigger();
    double focal[3];
    window_->plt->renderer()->GetActiveCamera()->GetFocalPoint(focal);
    QVERIFY2(std::abs(focal[0] - 100.0) < 1e-6 && std::abs(focal[1]) < 1e-6, qPrintable(QString::number(focal[0])));
}

void TestViewCommands::zoom_uses_the_explode_view_while_shown() {
    morcela::test::LogCapture log;
    window_->plt->add_mesh(sphere_at(-50.0), "far", {});
    vtkCamera* camera = window_->plt->renderer()->GetActiveCamera();
    // A known start value: had the main view been framed, the focal point would move to x = -50,
    // where the mesh is.
    camera->SetFocalPoint(0.0, 0.0, 0.0);
    FakeExplodeView explode;
    window_->explode().explode_widget = &explode;

    zoom_whole_scene(*window_);
    QCOMPARE(explode.resets, 1);
    QCOMPARE(camera->GetFocalPoint()[0], 0.0);  // the hidden main view is left alone

    // A failing Explode reset falls back to the main view.
    explode.fail = true;
    zoom_whole_scene(*window_);
    QCOMPARE(explode.resets, 2);
    // The mesh centre is x = -50, so the sum is close to 0 once the fallback has framed it.
    QVERIFY(std::abs(camera->GetFocalPoint()[0] + 50.0) < 1e-6);
    QVERIFY(log.any_containing("Explode view camera reset failed: no renderer"));
}

// Checks the edge colour on three kinds of object, and that the toggle acts on the objects present
// at that moment.
void TestViewCommands::triangle_edges_follow_each_object_colour() {
    auto& plt = *window_->plt;
    morcela::view::MeshStyle light, dark, painted;
    light.colour = {0.8, 0.8, 0.8};
    dark.colour = {0.1, 0.1, 0.1};
    painted.rgb_cells = "RGB";
    vtkActor* light_actor = plt.add_mesh(sphere_at(0.0), "light", light);
    vtkActor* dark_actor = plt.add_mesh(sphere_at(2.0), "dark", dark);
    vtkActor* painted_actor = plt.add_mesh(sphere_at(4.0, true), "painted", painted);

    window_->ui->actionDisplayTriangles->trigger();  // on, through the toolbar action
    for (vtkActor* actor : {light_actor, dark_actor, painted_actor}) QVERIFY(actor->GetProperty()->GetEdgeVisibility());
    // A light colour is scaled by 0.6: 0.8 * 0.6 = 0.48.
    QVERIFY(close_to(edge_colour(light_actor), {0.48, 0.48, 0.48}));  // light: darker
    // A dark colour goes 0.4 of the way to white: 0.1 + 0.4 * 0.9 = 0.46.
    QVERIFY(close_to(edge_colour(dark_actor), {0.46, 0.46, 0.46}));   // dark: lighter
    // An object with its own RGB cells gets a fixed dark grey, whatever its base colour is.
    QVERIFY(close_to(edge_colour(painted_actor), {0.15, 0.15, 0.15}));

    // An object added afterwards comes without edges until the next toggle.
    vtkActor* later = plt.add_mesh(sphere_at(6.0), "later", {});
    QVERIFY(!later->GetProperty()->GetEdgeVisibility());

    // Switching off covers the later object as well, which never had edges.
    window_->ui->actionDisplayTriangles->trigger();  // off
    for (vtkActor* actor : {light_actor, dark_actor, painted_actor, later})
        QVERIFY(!actor->GetProperty()->GetEdgeVisibility());
}

void TestViewCommands::section_action_is_unchecked_again() {
    morcela::test::LogCapture log;
    QAction* section = window_->ui->actionSectionView;
    QSignalSpy toggles(section, &QAction::toggled);
    // Triggering a checkable action checks it first and then runs its handler, which refuses here
    // because the scene has no body. The action must then be unchecked again without another
    // signal.
    section->trigger();
    QVERIFY(!section->isChecked());
    QCOMPARE(toggles.count(), 1);  // the switch back sends no second toggle
    QVERIFY(log.has("INFO:morcela.ui.section_view:Section view refused: no body, another mode or a gizmo command open"));
}

int main(int argc, char** argv) {
    // Both variables are set before the application and the window exist, so code that reads them
    // finds the scratch directory and not the user's own settings.
    const auto config = morcela::test::scratch_dir("view_commands_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Qt wants the default surface format before the application object is made, so that its
    // OpenGL contexts are created with it.
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    TestViewCommands test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_view_commands.moc"
