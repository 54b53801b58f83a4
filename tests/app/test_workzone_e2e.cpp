// A user opens a model from File > Open, waits for the sewing, saves a Workzone with Save As,
// presses Presplit and chooses the printer size and the joint there, starts a new project and
// reopens the Workzone's project file.
#include "controllers/mesh_sew.hpp"
#include "core/json_io.hpp"
#include "io/sew_cache.hpp"
#include "io/stl.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/plane_spec.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/theme_loader.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QComboBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QApplication>
#include <QScreen>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkStaticCellLocator.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::modes::AppMode;

class TestWorkzoneE2e : public QObject {
    Q_OBJECT

private slots:
    void open_sew_save_as_and_reopen();
};

void TestWorkzoneE2e::open_sew_save_as_and_reopen() {
    const fs::path dir = test::scratch_dir("workzone_e2e");
    fs::path model;
    if (auto shared = test::shared_mesh("armadillo_52k.stl")) {
        model = dir / "armadillo_52k.stl";
        fs::copy_file(*shared, model);
    } else {
        model = dir / "grid_model.stl";  // without the shared meshes: a model made here
        io::write_stl(model, test::grid_mesh(160));
    }
    const auto triangles = io::read_stl(model, io::StlPoints::PerTriangle).F.rows();

    ui::MainWindow win;
    win.resize(1280, 800);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));

    // File > Open.
    {
        auto chosen = test::choose_in_next_file_dialog(model, "openFileDialog");
        win.ui->actionOpen->trigger();
        QVERIFY(*chosen);
    }
    QVERIFY(win.polydata);
    QCOMPARE(win.current_stl_path(), std::optional<fs::path>(model));
    QCOMPARE(win.n_cells, vtkIdType(triangles));
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(win.ui->actionPrepareMode->isChecked());
    // The view stays alive while the points are sewn in the background.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 60000);
    QVERIFY(win.cell_locator);
    QVERIFY(win.polydata->GetNumberOfPoints() < 3 * win.n_cells);
    QVERIFY(win.statusBar()->currentMessage().isEmpty());

    win.plt->render_now();
    QImage image;
    QTRY_VERIFY_WITH_TIMEOUT((image = win.screen()->grabWindow(win.winId()).toImage(), !image.isNull()), 30000);
    QTest::qWait(200);
    image = win.screen()->grabWindow(win.winId()).toImage();
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / "workzone_loaded_model.png").string())));

    // File > Save As into a new Workzone.
    const fs::path workzone = dir / "my_workzone";
    {
        auto chosen = test::choose_in_next_file_dialog(workzone, "saveProjectDialog");
        win.ui->actionSave_As->trigger();
        QVERIFY(*chosen);
    }
    const fs::path project = workzone / "my_workzone.mcl";
    const fs::path body = workzone / model.filename();
    QVERIFY(fs::exists(project));
    QVERIFY(fs::exists(body));
    QCOMPARE(core::load_json(project)["stl_path"].get<std::string>(), model.filename().string());
    QCOMPARE(win.project_dir(), std::optional<fs::path>(workzone));
    QVERIFY(win.windowTitle().endsWith("my_workzone"));
    QTRY_VERIFY_WITH_TIMEOUT(io::cache_matches(*controllers::cache_path(win, body), body), 20000);

    // The README's third step: the printer and joint choices are not on screen in the Prepare
    // mode; Presplit lays the grid and shows them, and the grid follows each choice.
    const auto x_spacing = [&win] {
        std::vector<double> xs;
        for (const auto& plane : win.presplit().planes)
            if (plane->axis() == 0) xs.push_back(plane->coordinate());
        std::sort(xs.begin(), xs.end());
        return xs.size() < 2 ? 0.0 : xs[1] - xs[0];
    };
    QVERIFY(win.grab().save(QString::fromStdString((test::artifacts_dir() / "workzone_prepare_options.png").string())));
    QVERIFY(!win.ui->XspinBox->isVisible() && !win.ui->radioButton_MaleFem->isVisible());
    QVERIFY(!win.ui->comboBox_Model->isVisible() && !win.ui->radioResin->isVisible());
    win.ui->actionPreSplitPart->trigger();
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::PRESPLIT));
    QVERIFY(win.presplit().planes_created && !win.presplit().planes.empty());
    for (QWidget* control : std::initializer_list<QWidget*>{win.ui->radioFilament, win.ui->radioResin, win.ui->comboBox_Model,
                                                            win.ui->comboBox_Brand, win.ui->XspinBox, win.ui->radioButton_FemFem,
                                                            win.ui->radioButton_MaleFem, win.ui->radioButton_LapJoint})
        QVERIFY2(control->isVisible(), qPrintable(control->objectName()));
    win.ui->XspinBox->setValue(150);
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(x_spacing() - 150.0) < 1e-6, 30000);
    win.ui->radioButton_MaleFem->setChecked(true);  // the male tenon takes room from the spacing
    QTRY_VERIFY_WITH_TIMEOUT(x_spacing() > 1.0 && x_spacing() < 150.0 - 1e-6, 30000);
    win.plt->render_now();
    QTest::qWait(200);
    QVERIFY(win.grab().save(QString::fromStdString((test::artifacts_dir() / "workzone_presplit_choices.png").string())));
    win.mode_manager->request(AppMode::PREPARE);
    win.project_modified = false;

    // File > New, then File > Open of the project file.
    win.ui->actionNew->trigger();
    QVERIFY(!win.polydata);
    QVERIFY(!win.project_dir());
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));
    {
        auto chosen = test::choose_in_next_file_dialog(project, "openFileDialog");
        win.ui->actionOpen->trigger();
        QVERIFY(*chosen);
    }
    QCOMPARE(win.project_dir(), std::optional<fs::path>(workzone));
    QCOMPARE(win.project_file, std::optional<fs::path>(project));
    QCOMPARE(win.current_stl_path(), std::optional<fs::path>(body));
    QCOMPARE(win.n_cells, vtkIdType(triangles));
    QVERIFY(!controllers::sew_busy(win));  // the Workzone's cache gave the sewn mesh at once
    QVERIFY(win.cell_locator);
    QCOMPARE(win.mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(!win.project_modified);
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("workzone_e2e_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    try {
        widgets::load_theme(app, "dark");  // the look of the program, for the screenshot
    } catch (const std::exception& e) {
        qWarning("Theme not loaded: %s", e.what());
    }
    TestWorkzoneE2e test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_workzone_e2e.moc"
