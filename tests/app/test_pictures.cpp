// The program's pictures: every picture name the sources use is among the rendered
// pictures, the window starts without a missing-picture warning, the joint-type radios show
// their picture and name, and the contact sheet and window screenshots in both themes.
#include "bootstrap/app_bootstrap.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/utils.hpp"
#include "support/about_text.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/theme_loader.hpp"

#include "body_fixtures.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using morcela::ui::modes::AppMode;

namespace {

// Names of files the program writes, not pictures it reads.
const std::set<std::string> OUTPUT_NAMES = {
    "thumbnail.png",
    // Quotation's piece pictures and the slicer project's plate pictures.
    "overview.png", "overview_back.png", "Metadata/plate_1.png", "/Metadata/plate_1.png",
    "Metadata/plate_1_small.png", "/Metadata/plate_1_small.png", "Metadata/pick_1.png",
    "Metadata/plate_no_light_1.png", "Metadata/top_1.png"};

// Every "<name>.png" or "<name>.svg" string literal under src/, with the files that use it: the
// SVG drawings are rendered to PNG at build time, so a name asked as ".svg" is never found.
std::map<std::string, std::string> referenced_pictures() {
    static const QRegularExpression literal(QStringLiteral(R"re("([A-Za-z0-9_+\-./\\]+\.(png|svg))")re"));
    std::map<std::string, std::string> names;
    const fs::path src = fs::path(MORCELA_SOURCE_DIR) / "src";
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        // Files with other extensions are passed over, so a picture named only in a style sheet,
        // for instance, is not checked here.
        if (ext != ".cpp" && ext != ".hpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        auto it = literal.globalMatch(QString::fromStdString(text.str()));
        while (it.hasNext()) {
            // Group 1 is the name without its quotes; group 2 would be the extension alone.
            const std::string name = it.next().captured(1).toStdString();
            // Fragments of generated names (".png", "%1.png") are not pictures.
            if (name.starts_with('.') || OUTPUT_NAMES.contains(name)) continue;
            // The map holds one file per name: when several files use the same picture, the one
            // visited last replaces the others in the failure text.
            names[name] = fs::relative(entry.path(), src).string();
        }
    }
    return names;
}

bool exists_as_picture(const std::string& name) {
    // A name counts as found when the icon lookup resolves it, or else when it is a plain file
    // under the resources folder. With the error code, a path that cannot be read gives false
    // instead of throwing.
    if (morcela::widgets::resolve_icon_path(QString::fromStdString(name))) return true;
    std::error_code ec;
    return fs::is_regular_file(core::resource_path({"resources", name}), ec);
}

// The cast holds because QTEST_MAIN builds a QApplication in a program linked with Qt Widgets.
QApplication& app() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

}  // namespace

// Qt Test runs the private slots in the order they are declared, with init and cleanup around each
// one, and once per row where a slot has a matching _data slot.
class TestPictures : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void every_referenced_picture_exists();
    void rendered_pictures_are_readable();
    void window_starts_without_missing_pictures();
    void joint_type_radios_show_picture_and_name_data();
    void joint_type_radios_show_picture_and_name();
    void contact_sheet();
    void window_in_both_themes();
    void splash_carries_the_about_text();

private:
    // Declared outside the slots so that Qt Test does not run it as a test of its own. It needs
    // win_ to be set already.
    void load_box_and_enter(AppMode mode);
    // Kept as a member so that cleanup can destroy the window even when a failed check leaves the
    // test early.
    std::unique_ptr<MainWindow> win_;
};

void TestPictures::init() {}

void TestPictures::cleanup() {
    // Tests that open no window leave win_ null, hence the check; resetting a null pointer does
    // nothing.
    if (win_) win_->project_modified = false;
    win_.reset();
    // The theme belongs to the application, not to the window, and the test of both themes ends on
    // the light one. Loading the dark one again gives each test the same start.
    morcela::widgets::load_theme(app(), "dark");
}

void TestPictures::load_box_and_enter(AppMode mode) {
    const fs::path zone = test::scratch_dir("pictures_zone");
    const fs::path body = zone / "box.stl";
    test::write_box_stl(body, 0.0, 40.0);
    QVERIFY(controllers::load_stl_from_path(*win_, body, false, false, false));
    // Sewing can go on after the load call has returned, so the mode is not requested until it
    // ends. The macro keeps the event loop running for up to 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->set_project_dir(zone);
    win_->update_action_states();
    win_->mode_manager->request(mode);
    // The current mode is an optional: comparing it with a filled optional also fails when no mode
    // is active.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(mode));
}

void TestPictures::every_referenced_picture_exists() {
    const auto names = referenced_pictures();
    // Without this floor, a scan that matched nothing would leave no name to miss and the test
    // would pass.
    QVERIFY(names.size() > 40);  // the scan found the form's and the HUDs' pictures
    // The missing names are gathered before the check, so one failing run lists them all with a
    // file that uses each.
    QStringList missing;
    for (const auto& [name, file] : names)
        if (!exists_as_picture(name)) missing << QString::fromStdString(name + " (" + file + ")");
    QVERIFY2(missing.isEmpty(), qPrintable("missing pictures: " + missing.join(", ")));
}

void TestPictures::rendered_pictures_are_readable() {
    const auto root = morcela::widgets::icons_root();
    QVERIFY(root);
    int count = 0;
    QDirIterator it(QString::fromStdString(root->string()), {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QImage image(file);
        // An image is null when its file cannot be decoded. The size floor catches drawings
        // rendered at a useless size, such as 1 x 1.
        QVERIFY2(!image.isNull() && image.width() >= 16 && image.height() >= 16, qPrintable(file));
        // Not blank: some pixel is drawn.
        bool drawn = false;
        // Both loops test the flag, so the search stops at the first pixel whose alpha is above
        // zero; only a fully transparent picture is scanned to its end.
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) > 0;
        QVERIFY2(drawn, qPrintable(file + " is blank"));
        ++count;
    }
    // An empty icon folder would pass the loop without a single check, hence the count.
    QVERIFY(count > 40);
    for (const char* picture : {"morcela-splash.png", "morcela_logo.png"})
        QVERIFY2(!QImage(QString::fromStdString(core::resource_path({"resources", picture}).string())).isNull(), picture);
}

void TestPictures::window_starts_without_missing_pictures() {
    // The capture starts before the window is built, so warnings logged by the constructor are
    // caught too.
    test::LogCapture log(core::LogLevel::Warning);
    win_ = std::make_unique<MainWindow>();
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    load_box_and_enter(AppMode::PREPARE);
    win_->mode_manager->request(AppMode::PRESPLIT);
    // Lets the event loop run for 50 ms, so that work queued by the mode change can still log its
    // warnings before they are read.
    QTest::qWait(50);
    for (const auto& line : log.captured())
        QVERIFY2(line.find("Icon file not found") == std::string::npos && line.find("Icon not found") == std::string::npos,
                 line.c_str());
    // Separators, actions without text and widget actions, which show a widget of their own, need
    // no icon; any other toolbar action does.
    for (QToolBar* bar : win_->findChildren<QToolBar*>())
        for (QAction* action : bar->actions())
            if (!action->isSeparator() && !action->text().isEmpty() && !qobject_cast<QWidgetAction*>(action))
                QVERIFY2(!action->icon().isNull(), qPrintable(action->objectName()));
}

void TestPictures::joint_type_radios_show_picture_and_name_data() {
    // The column names must match the QFETCH names in the test that reads these rows.
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("name");
    QTest::newRow("female/female") << "radioButton_FemFem" << "Female/Female";
    QTest::newRow("male/female") << "radioButton_MaleFem" << "Male/Female";
    QTest::newRow("no tenons") << "radioButton_NoTenon" << "No tenons";
    QTest::newRow("lap joint") << "radioButton_LapJoint" << "Lap joint";
}

void TestPictures::joint_type_radios_show_picture_and_name() {
    QFETCH(QString, radio);
    QFETCH(QString, name);
    win_ = std::make_unique<MainWindow>();
    // The radio is found by its object name, so renaming it in the form breaks the row that names
    // it.
    auto* button = win_->findChild<QRadioButton*>(radio);
    QVERIFY(button);
    QVERIFY(!button->icon().isNull());
    const QPixmap pixmap = button->icon().pixmap(button->iconSize());
    QVERIFY(!pixmap.isNull());
    // The picture and its caption band, shown at its own size, as wide as the caption needs.
    QCOMPARE(pixmap.height(), 80);
    QVERIFY(pixmap.width() >= 64);
    // With no size available, value(0) gives an invalid size, so the comparison fails instead of
    // reading past the end of an empty list.
    QCOMPARE(button->iconSize(), button->icon().availableSizes().value(0));
    QVERIFY2(button->toolTip().contains(name, Qt::CaseInsensitive), qPrintable(button->toolTip()));
}

void TestPictures::contact_sheet() {
    const auto root = morcela::widgets::icons_root();
    QVERIFY(root);
    const fs::path sheet = test::artifacts_dir() / "icons.png";
    // A sheet left by an earlier run would let the last check pass even if the tool wrote nothing.
    fs::remove(sheet);
    QProcess tool;
    tool.start(MORCELA_RENDER_PICTURES,
               {"--sheet", QString::fromStdString(root->parent_path().string()), QString::fromStdString(sheet.string())});
    // False when the tool could not be started as well as when it runs longer than 60 seconds, so
    // the exit code is read only from a finished run.
    QVERIFY(tool.waitForFinished(60000));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    QVERIFY(!QImage(QString::fromStdString(sheet.string())).isNull());
}

void TestPictures::window_in_both_themes() {
    for (const char* theme : {"dark", "light"}) {
        // The theme is loaded before the window is built, so the window is constructed under the
        // theme it is photographed in.
        morcela::widgets::load_theme(app(), theme);
        win_ = std::make_unique<MainWindow>();
        win_->resize(1500, 900);
        win_->show();
        QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
        load_box_and_enter(AppMode::PRESPLIT);
        QTest::qWait(100);
        const fs::path shot = test::artifacts_dir() / (std::string("main_window_") + theme + ".png");
        QVERIFY(win_->grab().save(QString::fromStdString(shot.string())));
        // The window is closed inside the loop, as cleanup does after a test, so the dark window
        // is gone before the light theme is loaded.
        win_->project_modified = false;
        win_.reset();
    }
}

void TestPictures::splash_carries_the_about_text() {
    const QImage picture(QString::fromStdString(core::resource_path({"resources", "morcela-splash.png"}).string()));
    QVERIFY(!picture.isNull());
    const auto about = support::get_about_content();
    const QPixmap splash = bootstrap::build_splash_pixmap_with_text(
        QString::fromStdString(about.title), {}, QString::fromStdString(support::build_about_body_html(about)));
    QCOMPARE(splash.width(), picture.width());  // the picture, not the white stand-in
    // The text may make the splash taller than the picture, but the width has to stay the same.
    QVERIFY(splash.height() >= picture.height());
    QVERIFY(splash.save(QString::fromStdString((test::artifacts_dir() / "splash.png").string())));
}

QTEST_MAIN(TestPictures)
#include "test_pictures.moc"
