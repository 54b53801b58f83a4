// The analysis report from the real window: pictures of each layer with defects taken on the
// main view, the view put back exactly as it was, the PDF written under a free name in the
// Workzone and rendered back page by page.
#include "controllers/analysis_report_capture.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "ui/desktop_open.hpp"
#include "ui/main_window.hpp"
#include "ui/scene_capture.hpp"
#include "view/plotter.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkUnsignedCharArray.h>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// Two boxes side by side, as a merged bodies actor with grey base colours.
struct Scene {
    // Everything the export is given: the result, the actors of each layer, the body colours and
    // the boxes to frame.
    controllers::ReportScene report;
    // The HUD is added to the renderer but not to the report scene, so the test can check that it
    // is visible again after the pictures.
    vtkSmartPointer<vtkTextActor> hud;
};

// Cell scalars are taken directly as colours, without a lookup table. Data without scalars, such
// as the open edges, falls back to the colour of the actor's property.
vtkSmartPointer<vtkActor> poly_actor(vtkPolyData* data) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    mapper->SetScalarModeToUseCellData();
    mapper->SetColorModeToDirectScalars();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    return actor;
}

// Builds by hand what an analysis would leave in the window: a result, one merged actor for both
// bodies, one for the open edges and a function giving the stops of a layer. The actors go into
// the window's plotter too, so the export finds them in the live view.
Scene make_scene(ui::MainWindow& win) {
    Scene s;
    auto result = std::make_shared<analyse::AnalysisResult>();
    result->file_name = "part.stl";
    result->component_count = 2;
    result->open_edge_count = 3;
    auto points = vtkSmartPointer<vtkPoints>::New();
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    for (int b = 0; b < 2; ++b) {
        const auto box = test::box_mesh(0, 10);
        analyse::MeshComponent c;
        c.vertices = box.V;
        // The second box moves 20 along x, which leaves a gap between the two and matches the
        // target boxes 19..31 given below.
        c.vertices.col(0).array() += 20.0 * b;
        c.faces = box.F.cast<std::int64_t>();
        for (int i = 0; i < 8; ++i) points->InsertNextPoint(c.vertices(i, 0), c.vertices(i, 1), c.vertices(i, 2));
        for (int f = 0; f < 12; ++f) {
            // The points of both boxes share one list, eight per box, so the face indices of the
            // second box start at 8: its vertex 3 is point 11.
            const vtkIdType ids[3] = {8 * b + box.F(f, 0), 8 * b + box.F(f, 1), 8 * b + box.F(f, 2)};
            cells->InsertNextCell(3, ids);
        }
        result->components.push_back(std::move(c));
    }
    auto bodies = vtkSmartPointer<vtkPolyData>::New();
    bodies->SetPoints(points);
    bodies->SetPolys(cells);
    auto base = vtkSmartPointer<vtkUnsignedCharArray>::New();
    base->SetNumberOfComponents(4);
    base->SetNumberOfTuples(24);
    // One RGBA tuple per triangle: cells 0 to 11 belong to the first box with red 150, cells 12 to
    // 23 to the second with red 90.
    for (vtkIdType c = 0; c < 24; ++c) {
        const unsigned char grey[4] = {static_cast<unsigned char>(c < 12 ? 150 : 90), 160, 170, 255};
        base->SetTypedTuple(c, grey);
    }
    auto shown = vtkSmartPointer<vtkUnsignedCharArray>::New();
    // The drawn colours are a deep copy, so recolouring the bodies for a picture leaves the base
    // array as it was, and the test can compare against it afterwards.
    shown->DeepCopy(base);
    bodies->GetCellData()->SetScalars(shown);
    s.report.bodies_actor = poly_actor(bodies);
    // Half-open cell ranges, one per body, in the order in which the cells were inserted.
    s.report.body_cell_ranges = {{0, 12}, {12, 24}};
    s.report.body_base_colors = base;

    // Three open edges on the first box, drawn as lines.
    auto edges = vtkSmartPointer<vtkPolyData>::New();
    auto edge_points = vtkSmartPointer<vtkPoints>::New();
    auto lines = vtkSmartPointer<vtkCellArray>::New();
    for (int e = 0; e < 3; ++e) {
        // Each edge gets two points of its own and runs along x at height 0, 3 or 6.
        const vtkIdType a = edge_points->InsertNextPoint(0, 0, 3.0 * e);
        const vtkIdType b = edge_points->InsertNextPoint(10, 0, 3.0 * e);
        const vtkIdType ids[2] = {a, b};
        lines->InsertNextCell(2, ids);
    }
    edges->SetPoints(edge_points);
    edges->SetLines(lines);
    auto edge_actor = poly_actor(edges);
    edge_actor->GetProperty()->SetColor(1, 0, 0);
    // Width 2 and point size 9 are the values read back after the export, so they must agree with
    // the checks there.
    edge_actor->GetProperty()->SetLineWidth(2);
    edge_actor->GetProperty()->SetPointSize(9);
    s.report.layer_actors = {{"bodies", {s.report.bodies_actor}}, {"open_edges", {edge_actor}}};
    // One box per instance as x, y and z pairs of minimum and maximum, one unit larger than the
    // instance on each side. The third open edge, at z 6, gives 5 to 7. Any other key yields no
    // box.
    s.report.targets = [](const std::string& key) {
        std::vector<std::array<double, 6>> out;
        if (key == "bodies") out = {{-1, 11, -1, 11, -1, 11}, {19, 31, -1, 11, -1, 11}};
        if (key == "open_edges")
            for (int e = 0; e < 3; ++e) out.push_back({-1, 11, -1, 1, 3.0 * e - 1, 3.0 * e + 1});
        return out;
    };
    s.report.result = result;
    win.plt->add_actor(s.report.bodies_actor, "analysis_bodies");
    win.plt->add_actor(edge_actor, "analysis_open_edges");
    s.hud = vtkSmartPointer<vtkTextActor>::New();
    s.hud->SetInput("HUD line");
    win.plt->renderer()->AddActor2D(s.hud);
    return s;
}

// Holds the position, focal point, up vector and view angle; the defaulted comparison is exact, so
// a camera that comes back only nearly the same fails.
struct CameraState {
    std::array<double, 3> position, focal, up;
    double angle;
    bool operator==(const CameraState&) const = default;
};

CameraState camera_of(vtkRenderer* renderer) {
    vtkCamera* c = renderer->GetActiveCamera();
    CameraState s{};
    c->GetPosition(s.position.data());
    c->GetFocalPoint(s.focal.data());
    c->GetViewUp(s.up.data());
    s.angle = c->GetViewAngle();
    return s;
}

}  // namespace

// Both tests call export_analysis_report with a scene built by hand, so no analysis has to run:
// one with two boxes and three open edges, one with nothing to picture.
class TestAnalysisReportView : public QObject {
    Q_OBJECT

private slots:
    void report_from_the_window_restores_the_view() {
        const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
        if (pdftoppm.isEmpty()) QSKIP("pdftoppm is not installed");
        const auto zone = test::scratch_dir("report_window") / "Zone";
        fs::create_directories(zone);
        test::write_box_stl(zone / "part.stl", 0, 10);
        std::vector<QUrl> opened;
        // The opener is replaced so that the export hands its URL to this list instead of starting
        // a PDF viewer.
        ui::set_desktop_opener([&](const QUrl& url) {
            opened.push_back(url);
            return true;
        });

        ui::MainWindow win;
        win.optional_ops.toggle_rotate_bar = nullptr;
        win.optional_ops.toggle_scale_bar = nullptr;
        win.resize(1280, 800);
        win.show();
        // The window has to be on screen before the view can be drawn and captured.
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        win.set_project_dir(zone);
        QVERIFY(controllers::load_stl_from_path(win, zone / "part.stl", false, false, false));
        // Loading a body can leave sewing work running behind it; the scene is added only once
        // that has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
        if (win.mesh) win.mesh->SetVisibility(false);  // the analysis shows its bodies instead
        Scene scene = make_scene(win);
        vtkRenderer* renderer = win.plt->renderer();
        win.plt->reset_camera();
        // An oblique view makes the later comparison meaningful, since a plain camera reset would
        // not reproduce it. The clipping range follows, because turning the camera changes the
        // depth of the bodies.
        renderer->GetActiveCamera()->Azimuth(25);
        renderer->GetActiveCamera()->Elevation(20);
        renderer->ResetCameraClippingRange();
        win.plt->render_now();

        auto* bodies_data = vtkPolyData::SafeDownCast(scene.report.bodies_actor->GetMapper()->GetInput());
        vtkActor* edges = scene.report.layer_actors.at("open_edges").front();
        const CameraState camera = camera_of(renderer);
        // The reference picture is taken after render_now, with the hand-made scene and the turned
        // camera already in place.
        const auto before = ui::capture_plotter_image(win.plt.get());
        QVERIFY(before);

        const auto out = controllers::export_analysis_report(win, scene.report);
        // The name comes from the Workzone folder, Zone, and the PDF lies directly in it.
        QCOMPARE(out, std::optional<fs::path>(zone / "Zone_analysis_report.pdf"));
        QVERIFY(fs::exists(*out));
        QCOMPARE(opened.size(), std::size_t(1));
        QCOMPARE(opened.front().toLocalFile().toStdString(), out->string());

        // The view as it was: camera, visibility, opacity, widths, colours, HUD, picture.
        QVERIFY(camera_of(renderer) == camera);
        QVERIFY(edges->GetVisibility() && scene.report.bodies_actor->GetVisibility());
        QCOMPARE(scene.report.bodies_actor->GetProperty()->GetOpacity(), 1.0);
        QCOMPARE(edges->GetProperty()->GetLineWidth(), 2.0f);
        QCOMPARE(edges->GetProperty()->GetPointSize(), 9.0f);
        QVERIFY(scene.hud->GetVisibility());
        auto* colours = vtkUnsignedCharArray::SafeDownCast(bodies_data->GetCellData()->GetScalars());
        // The cast gives null if the scalars are no longer an unsigned char array, so this comes
        // before the loop reads them.
        QVERIFY(colours);
        // All four components of the 24 triangles must match the base colours, alpha included, so
        // dimming left over from a close-up would be found.
        for (vtkIdType c = 0; c < 24; ++c)
            for (int k = 0; k < 4; ++k) QCOMPARE(colours->GetComponent(c, k), scene.report.body_base_colors->GetComponent(c, k));

        // Bodies: overview and 2 close-ups; open edges: overview and 3: seven pictures, two a page.
        const QString prefix = QString::fromStdString((zone / "page").string());
        QProcess render;
        render.start(pdftoppm, {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"),
                                QString::fromStdString(out->string()), prefix});
        QVERIFY(render.waitForFinished(60000));
        QCOMPARE(render.exitCode(), 0);
        const QStringList pages =
            QDir(QString::fromStdString(zone.string())).entryList({QStringLiteral("page-*.png")}, QDir::Files, QDir::Name);
        // One page of facts and seven pictures at two a page, the last page half full: 1 + 4 = 5.
        QCOMPARE(pages.size(), 5);
        for (int i = 0; i < 2; ++i) {
            const auto artifact = test::artifacts_dir() / ("analysis_report_window_page" + std::to_string(i + 1) + ".png");
            QFile::remove(QString::fromStdString(artifact.string()));
            QVERIFY(QFile::copy(QString::fromStdString((zone / pages[i].toStdString()).string()),
                                QString::fromStdString(artifact.string())));
        }

        win.plt->render_now();  // rendered as before the report
        const auto after = ui::capture_plotter_image(win.plt.get());
        QVERIFY(after);
        // The comparison covers the whole image, so it also finds changes the separate property
        // checks do not look at.
        QVERIFY(*after == *before);

        // A second report never overwrites the first.
        const auto second = controllers::export_analysis_report(win, scene.report);
        QCOMPARE(second, std::optional<fs::path>(zone / "Zone_analysis_report_2.pdf"));
        QVERIFY(camera_of(renderer) == camera);
        QCOMPARE(opened.size(), std::size_t(2));
        // The installed opener refers to the local list, so it is removed before that list goes
        // out of scope.
        ui::set_desktop_opener({});
    }

    // Nothing with defects nor bodies to show: a warning, no file.
    void nothing_to_picture_writes_nothing() {
        const auto zone = test::scratch_dir("report_window_empty") / "Zone";
        fs::create_directories(zone);
        test::write_box_stl(zone / "part.stl", 0, 10);
        ui::MainWindow win;
        win.optional_ops.toggle_rotate_bar = nullptr;
        win.optional_ops.toggle_scale_bar = nullptr;
        win.show();
        QVERIFY(QTest::qWaitForWindowExposed(&win));
        win.set_project_dir(zone);
        controllers::ReportScene scene;
        // A default result, with no layer actors and no targets set in the scene.
        scene.result = std::make_shared<analyse::AnalysisResult>();
        QString shown;
        // The handler is installed before the export because the message box blocks the call until
        // it is answered; the text is kept for the check below.
        auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
            shown = box->text();
            box->accept();
        });
        // An empty optional tells the caller that no report was written.
        QVERIFY(!controllers::export_analysis_report(win, scene));
        QCOMPARE(shown, QStringLiteral("Nothing to export (no defect screenshots)."));
        QVERIFY(!fs::exists(zone / "Zone_analysis_report.pdf"));
    }
};

QTEST_MAIN(TestAnalysisReportView)
#include "test_analysis_report_view.moc"
