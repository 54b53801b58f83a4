// File > Open of painted and plain 3MF packages: the new Workzone beside the package with the
// working PLY, the paint table, the slicer settings, and the coloured body in Prepare.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;
using ui::modes::AppMode;

namespace {

[[nodiscard]] test::DialogWatch choose_in_open_dialog(const fs::path& path) {
    return test::on_next_dialog<QFileDialog>(
        [path](QFileDialog* dialog) {
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                field->setText(QString::fromStdString(path.string()));
            else
                dialog->selectFile(QString::fromStdString(path.string()));
            static_cast<QDialog*>(dialog)->accept();
        },
        QStringLiteral("openFileDialog"));
}

// Distinct colours of the body as shown (cell or point colours).
std::size_t shown_colours(vtkPolyData* polydata) {
    vtkDataArray* rgb = polydata->GetCellData()->GetArray("RGB");
    if (!rgb) rgb = polydata->GetPointData()->GetArray("RGB");
    if (!rgb) rgb = polydata->GetPointData()->GetScalars();
    if (!rgb) return 0;
    std::set<std::array<int, 3>> seen;
    for (vtkIdType i = 0; i < rgb->GetNumberOfTuples(); ++i)
        seen.insert({static_cast<int>(rgb->GetComponent(i, 0)), static_cast<int>(rgb->GetComponent(i, 1)),
                     static_cast<int>(rgb->GetComponent(i, 2))});
    return seen.size();
}

}  // namespace

class TestOpen3mf : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void file_open_of_a_painted_package_shows_the_coloured_body();
    void a_refused_package_warns_and_leaves_nothing();

private:
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
};

void TestOpen3mf::init() {
    core::update_general_parameters([](core::GeneralParameters& p) { p.last_workzone_dir = ""; });
    win_ = std::make_unique<ui::MainWindow>();
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

void TestOpen3mf::cleanup() {
    if (win_) QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    win_.reset();
}

void TestOpen3mf::file_open_of_a_painted_package_shows_the_coloured_body() {
    const auto data = test::shared_data_dir();
    if (!data || !fs::exists(*data / "3mf" / "painted" / "cube_4color.3mf")) QSKIP("no shared 3MF samples");
    const fs::path package = dir_ / "cube_4color.3mf";
    fs::copy_file(*data / "3mf" / "painted" / "cube_4color.3mf", package);
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));

    {
        auto open = choose_in_open_dialog(package);
        win_->ui->actionOpen->trigger();
        QVERIFY(*open);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    const fs::path zone = dir_ / "cube_4color_from_3mf";
    QVERIFY(fs::is_directory(zone));
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(zone));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(fs::exists(zone / "cube_4color.ply"));
    QVERIFY(fs::exists(zone / "cube_4color.mcl"));
    QVERIFY(fs::exists(zone / "_source_3mf" / "project_settings.config"));
    const auto table = paint::load_paint_table(paint::table_path(zone));
    QVERIFY(win_->polydata);
    QCOMPARE(static_cast<std::size_t>(win_->polydata->GetNumberOfCells()), table.rows());
    QVERIFY(paint::is_identity_src(paint::load_sidecar(zone / "cube_4color.ply"), static_cast<std::int64_t>(table.rows())));
    QVERIFY2(shown_colours(win_->polydata) >= 2, "the body is shown in its paint colours");

    QTest::qWait(200);
    const QImage shot = win_->grab().toImage();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QString::fromStdString((test::artifacts_dir() / "open_3mf_cube_4color.png").string())));
}

void TestOpen3mf::a_refused_package_warns_and_leaves_nothing() {
    std::ofstream(dir_ / "broken.3mf") << "PK not really";
    auto text = std::make_shared<QString>();
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    QVERIFY(!controllers::open_path(*win_, dir_ / "broken.3mf"));
    QVERIFY(*box);
    QVERIFY2(text->startsWith("Failed to load 3MF file:\n"), qPrintable(*text));
    QVERIFY(text->contains("not a readable 3MF"));
    QVERIFY(!fs::exists(dir_ / "broken_from_3mf"));
    QVERIFY(!win_->polydata || win_->polydata->GetNumberOfCells() == 0);
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("open_3mf_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestOpen3mf test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_open_3mf.moc"
