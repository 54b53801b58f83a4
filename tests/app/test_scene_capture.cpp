// Pictures of a 3D view: numbered snapshots at the Workzone root, the Workzone folder of a
// window and the Workzone thumbnail written after each project save.
#include "controllers/io.hpp"
#include "controllers/projects.hpp"
#include "ui/hud_templates.hpp"
#include "ui/main_window.hpp"
#include "ui/scene_capture.hpp"
#include "view/plotter.hpp"
#include "view/plotter_image.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "file_text.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkCameraOrientationWidget.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;

namespace {

// Number of distinct pixel values: 1 for a blank picture.
int distinct_colours(const QImage& image) {
    // Sampling every second row and column visits about a quarter of the pixels. The result runs
    // from 0 for an empty image to 9, so callers can only ask whether it is above 1.
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            seen.insert(image.pixel(x, y));
            // Stops at the ninth colour: a shaded view may hold thousands, and a larger count
            // would tell the callers nothing more.
            if (seen.size() > 8) return static_cast<int>(seen.size());
        }
    return static_cast<int>(seen.size());
}

}  // namespace

// Qt Test runs the private slots as tests, with init() before and cleanup() after each one, so
// every test gets its own window and folder. Tests that need a model call open_body() first.
class TestSceneCapture : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void snapshot_file_names();
    void captured_view_is_the_drawn_scene();
    void save_scene_numbers_snapshots_in_the_workzone();
    void save_scene_without_workzone_warns();
    void body_folder_stands_in_for_a_missing_workzone();
    void workzone_root_of_a_window();
    void thumbnail_written_after_project_save();
    void thumbnail_kept_when_nothing_is_drawn();
    void active_plotter_follows_the_mode();

private:
    // Shows the window, loads a box body and, when workzone is given, makes that Workzone.
    bool open_body(const std::optional<std::string>& workzone);
    std::unique_ptr<MainWindow> win_;
    fs::path dir_;
};

// The folder takes its name from the running test function, so files written by one test do not
// change the snapshot numbers seen by another.
void TestSceneCapture::init() {
    win_ = std::make_unique<MainWindow>();
    win_->resize(900, 600);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

// Destroys the window before the next init(). Without this, make_unique would build the new window
// while the old one was still alive.
void TestSceneCapture::cleanup() { win_.reset(); }

// Reports failure through its result because QVERIFY expands to a plain return, which does not fit
// a bool function. Callers wrap the call in QVERIFY, so a failed load ends the test there.
bool TestSceneCapture::open_body(const std::optional<std::string>& workzone) {
    const fs::path model = dir_ / "box.stl";
    test::write_box_stl(model, 0.0, 40.0);
    if (!controllers::load_stl_from_path(*win_, model)) return false;
    // The load opens the options pane, which narrows the view: let the layout settle.
    QCoreApplication::processEvents();
    // The scene has to be drawn before the Workzone is made, since ensure_project_dir also writes
    // the thumbnail from the current view.
    win_->plt->render_now();
    if (workzone && !controllers::ensure_project_dir(*win_, (dir_ / *workzone).string())) return false;
    win_->plt->render_now();
    QCoreApplication::processEvents();
    return true;
}

void TestSceneCapture::snapshot_file_names() {
    // Three digits are a minimum width, not a limit: 42 becomes 042, while 1000 and 99999 keep all
    // their digits.
    const struct {
        const char* stem;
        int number;
        const char* name;
    } cases[] = {
        {"View", 1, "View001.png"},     {"View", 42, "View042.png"},      {"View", 999, "View999.png"},
        {"View", 1000, "View1000.png"}, {"View", 99999, "View99999.png"}, {"Shot", 7, "Shot007.png"},
    };
    for (const auto& c : cases) QCOMPARE(QString::fromStdString(view::snapshot_file_name(c.stem, c.number)), QString(c.name));
}

void TestSceneCapture::captured_view_is_the_drawn_scene() {
    QVERIFY(open_body(std::nullopt));
    const std::optional<QImage> image = view::capture_plotter_image(win_->plt.get());
    QVERIFY(image);
    // The picture is measured in device pixels and the widget in logical ones: at a ratio of 1.5,
    // a widget 600 wide gives a picture 900 wide.
    const qreal ratio = win_->vtk_widget->devicePixelRatioF();
    QCOMPARE(image->width(), qRound(win_->vtk_widget->width() * ratio));
    QCOMPARE(image->height(), qRound(win_->vtk_widget->height() * ratio));
    QVERIFY(distinct_colours(*image) > 1);
    // The box sits in the middle of the view, the background at its corner.
    QVERIFY(image->pixel(image->width() / 2, image->height() / 2) != image->pixel(1, 1));
    image->save(QString::fromStdString((test::artifacts_dir() / "scene_capture_view.png").string()));

    // A null plotter gives an empty optional, which callers can test like any other failed
    // capture.
    QVERIFY(!view::capture_plotter_image(nullptr));
}

void TestSceneCapture::save_scene_numbers_snapshots_in_the_workzone() {
    QVERIFY(open_body("wz"));
    const fs::path workzone = dir_ / "wz";
    for (const char* name : {"View001.png", "View002.png", "View003.png"}) {
        const auto path = ui::save_scene_snapshot(*win_);
        // Also guards the lines below: a failed QCOMPARE leaves the test, so path is only
        // dereferenced when it holds a value.
        QCOMPARE(path, std::optional<fs::path>(workzone / name));
        const QImage image(QString::fromStdString(path->string()));
        QVERIFY2(!image.isNull(), name);
        QVERIFY2(distinct_colours(image) > 1, name);
        QVERIFY(win_->statusBar()->currentMessage().contains(QString::fromStdString(path->string())));
    }
    fs::copy_file(workzone / "View001.png", test::artifacts_dir() / "scene_capture_View001.png",
                  fs::copy_options::overwrite_existing);
    // A deleted number is free again; a taken one is skipped.
    fs::remove(workzone / "View002.png");
    // With 001 and 003 on disk, the lowest free number is 002, not the one after the highest.
    QCOMPARE(ui::save_scene_snapshot(*win_), std::optional<fs::path>(workzone / "View002.png"));
    std::ofstream(workzone / "View004.png") << "taken";
    // 001 to 003 are pictures and 004 is a text file. The name alone makes a number taken, so the
    // next snapshot is 005 and the text stays as it was.
    QCOMPARE(ui::save_scene_snapshot(*win_), std::optional<fs::path>(workzone / "View005.png"));
    QCOMPARE(test::read_all(workzone / "View004.png"), std::string("taken"));
    // No temporary file is left beside the snapshots.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(workzone))
        if (entry.path().extension() == ".png") ++files;
    // Snapshots 001, 002, 003 and 005 plus the text file 004. The iterator does not descend, so
    // the thumbnail in _cache is not counted.
    QCOMPARE(files, 5);

    // A folder that does not exist yet is made.
    const auto nested = view::save_plotter_snapshot(win_->plt.get(), dir_ / "a" / "b", "Shot");
    // Numbering starts at 1 again because neither this folder nor this stem has a file yet.
    QCOMPARE(nested, std::optional<fs::path>(dir_ / "a" / "b" / "Shot001.png"));
}

void TestSceneCapture::save_scene_without_workzone_warns() {
    win_->setWindowTitle("Morcela test");
    QString title;
    QString text;
    // Must be set up before the save: the box is answered while save_scene_snapshot is still
    // running, and watch is checked right after it returns.
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    // open_body() was not called, so the window has neither a project nor a body from which a
    // folder could be taken.
    QVERIFY(!ui::save_scene_snapshot(*win_));
    QVERIFY(*watch);
    QCOMPARE(title, QString("Morcela test"));
    QCOMPARE(text, QString("Unable to locate the WorkZone directory."));
    QVERIFY(fs::is_empty(dir_));
}

void TestSceneCapture::body_folder_stands_in_for_a_missing_workzone() {
    QVERIFY(open_body(std::nullopt));
    // Makes sure the folder in the next check can only come from the model, which open_body()
    // wrote straight into dir_.
    QVERIFY(!win_->project_dir());
    QCOMPARE(ui::save_scene_snapshot(*win_), std::optional<fs::path>(dir_ / "View001.png"));
    QVERIFY(!QImage(QString::fromStdString((dir_ / "View001.png").string())).isNull());
}

void TestSceneCapture::workzone_root_of_a_window() {
    fs::create_directories(dir_ / "folder");
    // A project wins over the body's folder. A body path gives its parent, even if nothing exists
    // there, unless it is itself a folder, which is why "folder" is created first. With neither
    // there is no root.
    const struct {
        std::optional<fs::path> project;
        std::optional<fs::path> body;
        std::optional<fs::path> root;
    } cases[] = {
        {dir_ / "wz", dir_ / "elsewhere" / "a.stl", dir_ / "wz"},
        {std::nullopt, dir_ / "models" / "a.stl", dir_ / "models"},
        {std::nullopt, dir_ / "folder", dir_ / "folder"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both values are set on each round, empty ones included, so nothing carries over from the
        // row before.
        win_->set_project_dir(c.project);
        win_->set_current_stl_path(c.body);
        QCOMPARE(ui::resolve_workzone_root(*win_), c.root);
    }
    QCOMPARE(ui::workzone_thumbnail_path(dir_ / "wz"), std::optional<fs::path>(dir_ / "wz" / "_cache" / "thumbnail.png"));
    QVERIFY(!ui::workzone_thumbnail_path(std::nullopt));
    QVERIFY(!ui::workzone_thumbnail_path(fs::path()));
}

void TestSceneCapture::thumbnail_written_after_project_save() {
    QVERIFY(open_body("wz"));
    const fs::path thumbnail = dir_ / "wz" / "_cache" / "thumbnail.png";
    QVERIFY(fs::exists(thumbnail));
    const QImage image(QString::fromStdString(thumbnail.string()));
    QCOMPARE(image.width(), ui::WORKZONE_THUMBNAIL_WIDTH);
    const QImage view = *view::capture_plotter_image(win_->plt.get());
    // The thumbnail keeps the proportions of the view: 800 by 600 scaled to a width of 320 gives a
    // height of 240. One pixel of tolerance allows for rounding.
    QVERIFY(qAbs(image.height() - view.height() * 320.0 / view.width()) <= 1.0);
    QVERIFY(distinct_colours(image) > 1);
    fs::copy_file(thumbnail, test::artifacts_dir() / "scene_capture_thumbnail.png", fs::copy_options::overwrite_existing);

    // The next save replaces it.
    fs::remove(thumbnail);
    // Naming the Workzone that is already set counts as a save too. As the file was just removed,
    // its return proves that this call wrote it.
    QVERIFY(controllers::ensure_project_dir(*win_, (dir_ / "wz").string()));
    QVERIFY(fs::exists(thumbnail));
}

void TestSceneCapture::thumbnail_kept_when_nothing_is_drawn() {
    QVERIFY(open_body("wz"));
    const fs::path workzone = dir_ / "wz";
    const fs::path thumbnail = workzone / "_cache" / "thumbnail.png";
    const std::string before = test::read_all(thumbnail);
    // Without this check, an empty result here would let the later comparisons pass with no
    // thumbnail at all.
    QVERIFY(!before.empty());
    test::LogCapture log;

    // A _cache path taken by a file: the write fails quietly.
    fs::create_directories(dir_ / "blocked");
    // A plain file named _cache prevents a folder of that name from being made, so the thumbnail
    // has nowhere to go.
    std::ofstream(dir_ / "blocked" / "_cache") << "file";
    win_->set_project_dir(dir_ / "blocked");
    QVERIFY(!ui::save_workzone_thumbnail(*win_));
    QCOMPARE(test::read_all(dir_ / "blocked" / "_cache"), std::string("file"));

    // Only the background left: one uniform colour.
    win_->set_project_dir(workzone);
    // Whatever is drawn over the background adds colours, so the scene, the HUD and the
    // orientation widget all have to go before the view counts as blank.
    win_->plt->clear();
    ui::_hide_prepare(*win_->mode_context);  // the Prepare HUD goes too
    if (win_->_cam_orient_widget) win_->_cam_orient_widget->Off();
    QVERIFY(!ui::save_workzone_thumbnail(*win_));
    QCOMPARE(test::read_all(thumbnail), before);
    QVERIFY(log.has("INFO:morcela.ui.scene_capture:The 3D view was not drawn; workzone thumbnail kept"));

    // No Workzone: nothing to write.
    win_->set_project_dir(std::nullopt);
    QVERIFY(!ui::save_workzone_thumbnail(*win_));
    QCOMPARE(test::read_all(thumbnail), before);
}

void TestSceneCapture::active_plotter_follows_the_mode() {
    // Declared before the view and plotter that take its address, so it is destroyed after them.
    QWidget explode;
    view::VtkView explode_view(&explode);
    view::Plotter explode_plotter(&explode_view, &explode);
    // Only the pointer is set and the mode stays as it was, which shows that the presence of an
    // explode widget alone does not switch the plotter.
    win_->explode().explode_widget = &explode;
    // Outside EXPLODE the main view is the one shown.
    QCOMPARE(ui::active_plotter(*win_), win_->plt.get());
    // Cleared because the window lives on until cleanup(), after this local widget is gone.
    win_->explode().explode_widget = nullptr;
    QCOMPARE(ui::active_plotter(*win_), win_->plt.get());
}

int main(int argc, char** argv) {
    // The variables point at a scratch folder before the application and any window exist, which
    // keeps the user's own settings out of the tests.
    const auto config = test::scratch_dir("scene_capture_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // A default format applies only to surfaces created later, so it is set before the application
    // and its windows.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestSceneCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_scene_capture.moc"
