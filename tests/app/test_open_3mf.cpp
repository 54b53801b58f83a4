// File > Open of painted and plain 3MF packages: the new Workzone beside the package with the
// working PLY, the paint table, the slicer settings, and the coloured body in Prepare.
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/zip_archive.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/vtk_view.hpp"

#include "address_space_cap.hpp"
#include "dialog_driver.hpp"
#include "fan_out_3mf.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <QProgressDialog>
#include <QPushButton>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;
using ui::modes::AppMode;

namespace {

// Call this before triggering the open action: the dialog is modal, so nothing after the trigger
// runs until it closes. Keep the returned watch, because dereferencing it later tells whether the
// dialog was met. The path is captured by value, since the callback runs after this function has
// returned.
[[nodiscard]] test::DialogWatch choose_in_open_dialog(const fs::path& path) {
    return test::on_next_dialog<QFileDialog>(
        [path](QFileDialog* dialog) {
            // Qt's own file dialog has an editable name field of this name. Where it is missing,
            // the file is selected through the dialog's interface instead.
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                field->setText(QString::fromStdString(path.string()));
            else
                dialog->selectFile(QString::fromStdString(path.string()));
            // QFileDialog declares accept as protected, while it is public in QDialog. The cast
            // makes the call possible, and being virtual it still runs the file dialog's version.
            static_cast<QDialog*>(dialog)->accept();
        },
        QStringLiteral("openFileDialog"));
}

// Distinct colours of the body as shown (cell or point colours).
std::size_t shown_colours(vtkPolyData* polydata) {
    // The sources are tried in order: cell colours named "RGB", point colours of that name, then
    // the active point scalars. A body with none of them counts as 0 colours. The array that is
    // found must have at least three components.
    vtkDataArray* rgb = polydata->GetCellData()->GetArray("RGB");
    if (!rgb) rgb = polydata->GetPointData()->GetArray("RGB");
    if (!rgb) rgb = polydata->GetPointData()->GetScalars();
    if (!rgb) return 0;
    // Equal triples collapse in the set, so twelve cells painted in four colours give 4.
    std::set<std::array<int, 3>> seen;
    for (vtkIdType i = 0; i < rgb->GetNumberOfTuples(); ++i)
        seen.insert({static_cast<int>(rgb->GetComponent(i, 0)), static_cast<int>(rgb->GetComponent(i, 1)),
                     static_cast<int>(rgb->GetComponent(i, 2))});
    return seen.size();
}

// The package's root relationships name the part that holds the model. Each package written by
// write_package in these tests includes them, with the model at the matching path.
const char* const kRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)";

// The entries point into the strings of members and do not copy them, so members must stay alive
// until the archive is written. The commit comes last, once the archive is complete.
void write_package(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<core::ZipEntry> entries;
    for (const auto& [name, bytes] : members) entries.push_back({name, bytes.data(), bytes.size(), true});
    core::TemporaryFile file(path);
    core::write_zip_archive(file, entries);
    file.commit();
}

// A box object of the given side, as a model part's object element.
std::string box_object(int id, double side) {
    std::string xml = "<object id=\"" + std::to_string(id) + "\" type=\"model\"><mesh><vertices>";
    // The three bits of the index choose the corner: bit 0 sets x, bit 1 y and bit 2 z. Index 5
    // (binary 101) is the corner (side, 0, side).
    for (int i = 0; i < 8; ++i)
        xml += "<vertex x=\"" + std::to_string(side * (i & 1)) + "\" y=\"" + std::to_string(side * ((i >> 1) & 1)) +
               "\" z=\"" + std::to_string(side * ((i >> 2) & 1)) + "\"/>";
    xml += "</vertices><triangles>";
    // Two triangles for each of the six faces, ordered so that the normals point outwards. The
    // first, 0-2-1, lies in the plane z = 0 and faces down. The count of 12 is what later tests
    // expect of one box.
    const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const auto& f : faces)
        xml += "<triangle v1=\"" + std::to_string(f[0]) + "\" v2=\"" + std::to_string(f[1]) + "\" v3=\"" +
               std::to_string(f[2]) + "\"/>";
    return xml + "</triangles></mesh></object>";
}

// The objects are written in the order given, so an object made of components has to come after
// those it refers to. Sizes are in millimetres, which lets a side of 40 be compared directly with
// the bounds of the loaded body.
std::string model_of(const std::string& objects, const std::string& items) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" )"
           R"(xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)" +
           objects + "</resources><build>" + items + "</build></model>";
}

// A wavy grid of about the given number of triangles, 0.2 mm apart: big enough to be
// stopped while it is read.
std::string grid_model(std::size_t triangles) {
    // Each grid cell yields two triangles, hence the halving. For 1,500,000 the root of 750,000 is
    // cut to 866, and 866 x 866 x 2 gives 1,499,912 triangles.
    const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(triangles) / 2.0));
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" )"
                      R"(xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)"
                      R"(<object id="1" type="model"><mesh><vertices>)";
    // The buffer must hold both triangle elements of a cell at once. They have 76 fixed characters
    // and six indices; with 1,500,000 triangles an index has at most six digits, which makes 112.
    char line[160];
    // Both loops include side itself, because a row of 866 cells needs 867 vertices.
    for (std::size_t j = 0; j <= side; ++j)
        for (std::size_t i = 0; i <= side; ++i) {
            std::snprintf(line, sizeof line, "<vertex x=\"%.3f\" y=\"%.3f\" z=\"%.3f\"/>\n", 0.2 * double(i),
                          0.2 * double(j), std::sin(0.05 * double(i + j)));
            xml += line;
        }
    xml += "</vertices><triangles>";
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i) {
            // Vertices are numbered row by row, side + 1 to a row. With side 866, the cell i = 0,
            // j = 1 has a = 867, b = 868, c = 1734 and d = 1735. Both triangles share the diagonal
            // from a to d, and the first alone is painted, so half of the grid has paint.
            const std::size_t a = j * (side + 1) + i, b = a + 1, c = a + side + 1, d = c + 1;
            std::snprintf(line, sizeof line,
                          "<triangle v1=\"%zu\" v2=\"%zu\" v3=\"%zu\" paint_color=\"8\"/>\n"
                          "<triangle v1=\"%zu\" v2=\"%zu\" v3=\"%zu\"/>\n",
                          a, b, d, a, d, c);
            xml += line;
        }
    return xml + R"(</triangles></mesh></object></resources><build><item objectid="1"/></build></model>)";
}

// The underscore keeps the package itself out of the search: "grid.3mf" does not match, while
// "grid_from_3mf" does. Only names directly inside the directory are looked at.
bool nothing_left_of(const fs::path& dir, const std::string& stem) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(stem + "_")) return false;
    return true;
}

}  // namespace

// Each run gets a new window and a scratch directory named after its test function. Most tests arm
// watches for the dialogs they expect, open a package, wait until sewing is over and then look at
// the files and the shown body.
class TestOpen3mf : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void file_open_of_a_painted_package_shows_the_coloured_body();
    void a_refused_package_warns_and_leaves_nothing();
    void the_chosen_plate_alone_is_imported();
    void slicer_parts_left_out_are_named_in_the_window();
    void a_small_package_of_many_placed_copies_asks_with_its_true_size();
    void a_fan_out_of_fifty_million_triangles_is_refused_and_the_window_lives_data();
    void a_fan_out_of_fifty_million_triangles_is_refused_and_the_window_lives();
    void cancel_leaves_nothing_behind_data();
    void cancel_leaves_nothing_behind();

private:
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
};

void TestOpen3mf::init() {
    // The remembered directory is kept outside the window, so it would carry over from one test to
    // the next. The tests expect the Workzone beside the package.
    core::update_general_parameters([](core::GeneralParameters& p) { p.last_workzone_dir = ""; });
    win_ = std::make_unique<ui::MainWindow>();
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

void TestOpen3mf::cleanup() {
    // The window must not be destroyed while its sewing still runs. The waiting macro keeps the
    // event loop turning, so the work can finish and report back.
    if (win_) QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    win_.reset();
}

void TestOpen3mf::file_open_of_a_painted_package_shows_the_coloured_body() {
    const auto data = test::shared_data_dir();
    if (!data || !fs::exists(*data / "3mf" / "painted" / "cube_4color.3mf")) QSKIP("no shared 3MF samples");
    const fs::path package = dir_ / "cube_4color.3mf";
    // The Workzone is created beside the package, so opening the shared sample directly would
    // write into the shared data directory.
    fs::copy_file(*data / "3mf" / "painted" / "cube_4color.3mf", package);
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));

    // The callback holds its own share of the list, so the text stays valid however long the watch
    // lives.
    auto size_text = std::make_shared<QStringList>();
    {
        // Both watches are set before the trigger, as the action runs through its modal dialogs
        // before it returns. The names keep them apart: one answers the file dialog, the other the
        // size dialog that follows.
        auto open = choose_in_open_dialog(package);
        auto dims = test::on_next_dialog<QDialog>(
            [size_text](QDialog* dialog) {
                // A missing label is skipped without a message here; the later check for three
                // texts catches it.
                for (const char* name : {"dimX", "dimY", "dimZ"})
                    if (auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name))) *size_text << label->text();
                // The short wait lets the dialog paint itself before it is captured.
                QTest::qWait(100);
                const QImage shot = dialog->grab().toImage();
                shot.save(QString::fromStdString((test::artifacts_dir() / "open_3mf_dims.png").string()));
                dialog->accept();
            },
            QStringLiteral("threemfDims"));
        win_->ui->actionOpen->trigger();
        QVERIFY(*open);
        QVERIFY(*dims);
    }
    QCOMPARE(size_text->size(), 3);
    for (const QString& text : *size_text) QVERIFY2(text.endsWith(" mm") && text.contains('.'), qPrintable(text));
    // Sewing may go on after the action has returned, so the files and the body are checked only
    // once it has ended.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    // The folder takes the package's name without its extension, followed by "_from_3mf".
    const fs::path zone = dir_ / "cube_4color_from_3mf";
    QVERIFY(fs::is_directory(zone));
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(zone));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(fs::exists(zone / "cube_4color.ply"));
    QVERIFY(fs::exists(zone / "cube_4color.mcl"));
    QVERIFY(fs::exists(zone / "_source_3mf" / "project_settings.config"));
    const auto table = paint::load_paint_table(paint::table_path(zone));
    QVERIFY(win_->polydata);
    // The paint table has one row for each triangle of the shown body. The identity check that
    // follows asks that the PLY's cells refer to these rows in unchanged order; together they tie
    // each triangle to its own paint.
    QCOMPARE(static_cast<std::size_t>(win_->polydata->GetNumberOfCells()), table.rows());
    QVERIFY(paint::is_identity_src(io::load_sidecar(zone / "cube_4color.ply"), static_cast<std::int64_t>(table.rows())));
    // A body shown without any colour array would count 0 and one in a plain colour 1, so both
    // fail here.
    QVERIFY2(shown_colours(win_->polydata) >= 2, "the body is shown in its paint colours");
    // The first display of an imported painting is the one computed once.
    QCOMPARE(controllers::fine_progress_text(*win_, 40),
             QString("Computing precise colors... 40% (done only once, right after import)"));

    QTest::qWait(200);
    const QImage shot = win_->grab().toImage();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QString::fromStdString((test::artifacts_dir() / "open_3mf_cube_4color.png").string())));
}

void TestOpen3mf::a_refused_package_warns_and_leaves_nothing() {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the file is opened. It begins with the letters of a ZIP signature, but no archive follows.
    std::ofstream(dir_ / "broken.3mf") << "PK not really";
    auto text = std::make_shared<QString>();
    // The warning is modal and open_path waits for it, so the press on Ok has to be arranged
    // beforehand.
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    QVERIFY(!controllers::open_path(*win_, dir_ / "broken.3mf"));
    QVERIFY(*box);
    QVERIFY2(text->startsWith("Failed to load 3MF file:\n"), qPrintable(*text));
    QVERIFY(text->contains("not a readable 3MF"));
    // The refusal must come before the Workzone folder is made, or an empty one would stay beside
    // the package.
    QVERIFY(!fs::exists(dir_ / "broken_from_3mf"));
    QVERIFY(!win_->polydata || win_->polydata->GetNumberOfCells() == 0);
}

void TestOpen3mf::the_chosen_plate_alone_is_imported() {
    QImage thumb(64, 64, QImage::Format_RGB32);
    // One plain colour is enough, as the test asks only whether the plate's icon exists.
    thumb.fill(QColor(255, 107, 43));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    thumb.save(&buffer, "PNG");
    // The settings put object 1 on the first plate and object 2 on the second. Only the first
    // plate names a thumbnail, which is why one icon is expected for two plates.
    const std::string settings =
        R"(<?xml version="1.0" encoding="UTF-8"?><config>)"
        R"(<plate><metadata key="plater_id" value="1"/><metadata key="plater_name" value="Small"/>)"
        R"(<metadata key="thumbnail_file" value="/Metadata/plate_1.png"/>)"
        R"(<model_instance><metadata key="object_id" value="1"/></model_instance></plate>)"
        R"(<plate><metadata key="plater_id" value="2"/><metadata key="plater_name" value="Large"/>)"
        R"(<model_instance><metadata key="object_id" value="2"/></model_instance></plate></config>)";
    const fs::path package = dir_ / "two_plates.3mf";
    // Both boxes start at the origin, so their position says nothing about the plate. The choice
    // can follow only from the object ids in the settings.
    write_package(package, {{"_rels/.rels", kRels},
                            {"3D/3dmodel.model", model_of(box_object(1, 10) + box_object(2, 40),
                                                          R"(<item objectid="1"/><item objectid="2"/>)")},
                            {"Metadata/model_settings.config", settings},
                            {"Metadata/plate_1.png", png.toStdString()}});

    auto names = std::make_shared<QStringList>();
    auto icons = std::make_shared<int>(0);
    auto chooser = test::on_next_dialog<QDialog>(
        [names, icons](QDialog* dialog) {
            auto* list = dialog->findChild<QListWidget*>(QStringLiteral("plateList"));
            // Without the list the dialog is closed at once, so the test fails on its checks and
            // does not hang in a modal dialog.
            if (!list) return dialog->reject();
            for (int i = 0; i < list->count(); ++i) {
                *names << list->item(i)->text();
                *icons += list->item(i)->icon().isNull() ? 0 : 1;
            }
            QTest::qWait(100);
            dialog->grab().toImage().save(
                QString::fromStdString((test::artifacts_dir() / "open_3mf_plates.png").string()));
            // Rows count from 0, so this picks the second plate, "Large".
            list->setCurrentRow(1);
            dialog->accept();
        },
        QStringLiteral("plateChooser"));
    auto dims = test::on_next_dialog<QDialog>([](QDialog* dialog) { dialog->accept(); }, QStringLiteral("threemfDims"));
    QVERIFY(controllers::open_path(*win_, package));
    QVERIFY(*chooser);
    QVERIFY(*dims);
    QCOMPARE(*names, (QStringList{"Small", "Large"}));
    QCOMPARE(*icons, 1);  // the plate without a thumbnail shows its name alone
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    // With a plate chosen, its number goes into the folder name between the package's name and the
    // ending: two_plates, plate2, from_3mf.
    const fs::path zone = dir_ / "two_plates_plate2_from_3mf";
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(zone));
    QVERIFY(win_->polydata);
    // One box has 12 triangles. With both plates imported there would be 24.
    QCOMPARE(win_->polydata->GetNumberOfCells(), vtkIdType{12});
    // VTK fills the bounds as minimum and maximum of x, then y, then z, so the first two give the
    // width: 40 for the large box, 10 for the small one.
    double bounds[6];
    win_->polydata->GetBounds(bounds);
    QCOMPARE(bounds[1] - bounds[0], 40.0);  // the large box, at its real size
}

// A slicer project whose object holds a box of material, a modifier and a negative volume: the
// body is the box alone, and the window names what it left out.
void TestOpen3mf::slicer_parts_left_out_are_named_in_the_window() {
    // The part ids match the objects used as components of object 9. Part 1 is ordinary material,
    // part 2 a modifier and part 3 a negative volume.
    const std::string settings =
        R"(<?xml version="1.0" encoding="UTF-8"?><config><object id="9"><metadata key="name" value="body"/>)"
        R"(<part id="1" subtype="normal_part"/><part id="2" subtype="modifier_part"/>)"
        R"(<part id="3" subtype="negative_part"/></object></config>)";
    const fs::path package = dir_ / "with_modifiers.3mf";
    write_package(package,
                  {{"_rels/.rels", kRels},
                   {"3D/3dmodel.model",
                    model_of(box_object(1, 40) + box_object(2, 10) + box_object(3, 5) +
                                 R"(<object id="9" type="model"><components><component objectid="1"/>)"
                                 R"(<component objectid="2"/><component objectid="3"/></components></object>)",
                             R"(<item objectid="9"/>)")},
                   {"Metadata/model_settings.config", settings}});
    win_->resize(1280, 800);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    auto dims = test::on_next_dialog<QDialog>([](QDialog* dialog) { dialog->accept(); }, QStringLiteral("threemfDims"));
    auto said = std::make_shared<QString>();
    // This watch waits for the notice by its object name, so no other message box can be mistaken
    // for it.
    auto told = test::on_next_dialog<QMessageBox>(
        [said](QMessageBox* box) {
            *said = box->text();
            QTest::qWait(100);
            box->grab().toImage().save(QString::fromStdString((test::artifacts_dir() / "open_3mf_left_out.png").string()));
            box->accept();
        },
        QStringLiteral("threemf_left_out"));
    QVERIFY(controllers::open_path(*win_, package));
    QVERIFY(*dims);
    // The waiting form is used because the notice may appear only when the event loop runs again
    // after open_path.
    QTRY_VERIFY(*told);
    QVERIFY2(said->startsWith("These parts of the package are slicer settings, not material"), qPrintable(*said));
    // Each part left out is a box of 12 triangles, and the notice counts the kinds separately.
    QVERIFY2(said->contains("1 modifier (12 triangles)"), qPrintable(*said));
    QVERIFY2(said->contains("1 negative volume (12 triangles)"), qPrintable(*said));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    QVERIFY(win_->polydata);
    // The material box alone remains; with all three parts the body would have 36 triangles.
    QCOMPARE(win_->polydata->GetNumberOfCells(), vtkIdType{12});
    double bounds[6];
    win_->polydata->GetBounds(bounds);
    QCOMPARE(bounds[1] - bounds[0], 40.0);
}

// A package of a few kilobytes whose components place one small box a million times: the
// big-model question tells the placed count, the size question the placed size (about 2 m
// along each axis), and declining either builds nothing.
void TestOpen3mf::a_small_package_of_many_placed_copies_asks_with_its_true_size() {
    std::string body = box_object(1, 10.0);
    // Each level defines an object that places the one before it ten times. Six levels turn the
    // box, object 1, into 10^6 copies under object 7, the only build item. With 12 triangles a box
    // that makes 12 million.
    for (int level = 0; level < 6; ++level) {
        body += "<object id=\"" + std::to_string(level + 2) + "\" type=\"model\"><components>";
        for (int i = 0; i < 10; ++i) {
            double move[3] = {0, 0, 0};
            // Levels 0 to 2 shift along x, y and z in steps of 20, levels 3 to 5 along the same
            // axes in steps of 200. The first round spans 9 x 20 + 10 = 190 mm on each axis, the
            // second 9 x 200 + 190 = 1990 mm, which is the size expected below.
            move[level % 3] = i * (level < 3 ? 20.0 : 200.0);
            // The first nine numbers of the transform are the identity matrix, the last three the
            // shift. The copies are therefore moved but neither turned nor scaled.
            body += "<component objectid=\"" + std::to_string(level + 1) + "\" transform=\"1 0 0 0 1 0 0 0 1 " +
                    std::to_string(move[0]) + " " + std::to_string(move[1]) + " " + std::to_string(move[2]) + "\"/>";
        }
        body += "</components></object>";
    }
    const fs::path package = dir_ / "copies.3mf";
    write_package(package, {{"_rels/.rels", kRels}, {"3D/3dmodel.model", model_of(body, R"(<item objectid="7"/>)")}});
    // The file's own size gives no hint of the 12 million triangles, so the question can arise
    // only from counting the placed copies.
    QVERIFY(fs::file_size(package) < 8192);

    // The first run answers No to the triangle question, the second answers Yes and then declines
    // at the size dialog. Both must end without a Workzone.
    for (const bool past_the_question : {false, true}) {
        auto text = std::make_shared<QString>();
        auto question = test::press_in_next_message_box(past_the_question ? QMessageBox::Yes : QMessageBox::No, text);
        auto sizes = std::make_shared<QStringList>();
        auto dims = test::on_next_dialog<QDialog>(
            [sizes](QDialog* d) {
                for (const char* axis : {"dimX", "dimY", "dimZ"})
                    if (auto* label = d->findChild<QLabel*>(QString::fromLatin1(axis))) *sizes << label->text();
                d->reject();
            },
            QStringLiteral("threemfDims"));
        QVERIFY(!controllers::open_path(*win_, package));
        QVERIFY(*question);
        QVERIFY2(text->contains("about 12") && text->contains("million triangles"), qPrintable(*text));
        // The size dialog may appear only after a Yes. In the first run its watch stays unmet.
        QCOMPARE(*dims, past_the_question);
        if (past_the_question)
            QCOMPARE(*sizes, (QStringList{"1990.00 mm", "1990.00 mm", "1990.00 mm"}));
        QVERIFY2(nothing_left_of(dir_, "copies"), "no Workzone folder is made");
        QVERIFY(!win_->project_dir());
    }
}

void TestOpen3mf::a_fan_out_of_fifty_million_triangles_is_refused_and_the_window_lives_data() {
    // The column picks the way in: the file dialog of the menu, or a drop on the 3D view.
    QTest::addColumn<bool>("dropped");
    QTest::newRow("File > Open") << false;
    QTest::newRow("dropped on the view") << true;
}

// One 20,000-triangle mesh placed 50 x 50 times (a package of about 300 KB, 50 million
// triangles), opened through the window's own paths with the address space of the test capped
// at 4 GB over what it uses: the memory the import and its opening need is told and refused
// before any question or anything built, the window stays usable and opens a small variant next.
void TestOpen3mf::a_fan_out_of_fifty_million_triangles_is_refused_and_the_window_lives() {
    QFETCH(bool, dropped);
    const fs::path package = dir_ / "fan_out.3mf";
    // The 50 x 50 placings give 2,500 meshes, and 20,000 triangles each make the 50,000,000 that
    // the refusal has to name.
    test::write_fan_out_3mf(package, 5001, {50, 50});
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    {
        // 4 shifted by 30 bits is 4 GiB, a value beyond a 32-bit integer, hence the 64-bit type.
        // The cap belongs to this block and is gone before the small package is opened.
        const test::AddressSpaceCap cap(std::uint64_t{4} << 30);
        // The refusal depends on the limit, so the test goes no further unless it is in force.
        QVERIFY(cap.active());
        auto text = std::make_shared<QString>();
        // No object name is given, so this answers the first message box of any kind. A question
        // shown ahead of the refusal would be caught here and fail the text checks below.
        auto refusal = test::on_next_dialog<QMessageBox>([text](QMessageBox* box) {
            *text = box->text();
            QTest::qWait(100);
            box->grab().toImage().save(QString::fromStdString((test::artifacts_dir() / "open_3mf_fan_out_refused.png").string()));
            box->accept();
        });
        // This watch must stay unmet. Should the size dialog appear all the same, it is declined
        // so that the test can go on to report it.
        auto dims = test::on_next_dialog<QDialog>([](QDialog* d) { d->reject(); }, QStringLiteral("threemfDims"));
        if (dropped) {
            QWidget* view = win_->vtk_widget;
            const QPointF at = QPointF(view->rect().center());
            // The events hold only a pointer to this data. It lives in the same block as both, and
            // sendEvent returns after delivery, so it stays valid throughout.
            QMimeData urls;
            urls.setUrls({QUrl::fromLocalFile(QString::fromStdString(package.string()))});
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
            // The enter event goes first, as in a real drag, where the target decides there
            // whether it takes the data.
            QApplication::sendEvent(view, &enter);
            QDropEvent drop(at, Qt::CopyAction, &urls, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(view, &drop);
            // The refusal may come after the drop event has returned, so the check waits with the
            // event loop running. The menu action needs no such wait.
            QTRY_VERIFY_WITH_TIMEOUT(*refusal, 30000);
        } else {
            auto open = choose_in_open_dialog(package);
            win_->ui->actionOpen->trigger();
            QVERIFY(*open);
            QVERIFY(*refusal);
        }
        QVERIFY2(text->startsWith("Failed to load 3MF file:\n"), qPrintable(*text));
        QVERIFY2(text->contains("places 50000000 triangles in 2500 meshes") && text->contains("GB of memory to import and open") &&
                     text->contains("GB can be taken now"),
                 qPrintable(*text));
        QVERIFY2(!*dims, "refused before the size question");
    }
    QVERIFY2(nothing_left_of(dir_, "fan_out"), "no Workzone folder is made");
    QVERIFY(!win_->project_dir());
    // Here the body must be absent altogether, not just empty: nothing was loaded into this
    // window.
    QVERIFY(!win_->polydata);
    QVERIFY(win_->isVisible());

    // The window goes on: a variant of 20,000 triangles opens.
    const fs::path small = dir_ / "small_fan.3mf";
    // The 10 x 10 placings give 100 meshes; at 200 triangles each they make the 20,000 cells
    // checked at the end.
    test::write_fan_out_3mf(small, 51, {10, 10});
    auto dims = test::on_next_dialog<QDialog>([](QDialog* d) { d->accept(); }, QStringLiteral("threemfDims"));
    QVERIFY(controllers::open_path(*win_, small));
    QVERIFY(*dims);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(dir_ / "small_fan_from_3mf"));
    QVERIFY(win_->polydata);
    QCOMPARE(win_->polydata->GetNumberOfCells(), vtkIdType{20000});
}

void TestOpen3mf::cancel_leaves_nothing_behind_data() {
    // The column holds the object name of the progress dialog to cancel, which decides the stage
    // at which the import is stopped.
    QTest::addColumn<QString>("dialog");
    QTest::newRow("while measuring") << "threemfScanProgress";
    QTest::newRow("while converting") << "threemfImportProgress";
}

void TestOpen3mf::cancel_leaves_nothing_behind() {
    QFETCH(QString, dialog);
    const fs::path package = dir_ / "grid.3mf";
    write_package(package, {{"_rels/.rels", kRels}, {"3D/3dmodel.model", grid_model(1'500'000)}});
    // Whether this question appears is left open, so its watch is not checked afterwards.
    auto guard = test::on_next_dialog<QMessageBox>([](QMessageBox* box) {  // the big-file guard, when it asks
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
        else box->accept();
    });
    auto dims = test::on_next_dialog<QDialog>([](QDialog* d) { d->accept(); }, QStringLiteral("threemfDims"));
    // The watch reacts to the named dialog only. In the converting row the measuring dialog
    // therefore passes without being cancelled.
    auto cancel = test::on_next_dialog<QProgressDialog>(
        [](QProgressDialog* d) {
            if (auto* button = d->findChild<QPushButton*>()) button->click();  // as a user does
        },
        dialog, 60000);
    auto warning = test::press_in_next_message_box(QMessageBox::Ok);
    QVERIFY(!controllers::open_path(*win_, package));
    QVERIFY(*cancel);
    // The size dialog stands between measuring and converting. It is met when converting is
    // cancelled and must not appear when measuring already was.
    QCOMPARE(*dims, dialog == "threemfImportProgress");
    QVERIFY2(nothing_left_of(dir_, "grid"), "no Workzone folder, working PLY or paint table stays");
    QVERIFY(!win_->project_dir());
    QVERIFY(!win_->polydata || win_->polydata->GetNumberOfCells() == 0);
    // A modal dialog left open after the cancel would keep the user from reaching the window.
    QVERIFY(!QApplication::activeModalWidget());
}

int main(int argc, char** argv) {
    // The variables must be set before anything reads the configuration: init changes the general
    // parameters for each test, and this should reach a scratch directory and not the user's own
    // settings.
    const auto config = test::scratch_dir("open_3mf_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Surfaces take the default format when they are created, so it is set before the application
    // and the first window.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestOpen3mf test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_open_3mf.moc"
