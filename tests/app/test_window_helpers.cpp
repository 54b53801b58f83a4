// The tenon template choice with its STL check and tenon library, and the theme toggle.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "ui/main_window.hpp"
#include "ui/tenon_template.hpp"
#include "view/viewport_colors.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/theme_loader.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QRadioButton>
#include <QSettings>
#include <QSurfaceFormat>
#include <QTest>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// Checks the choice of a tenon template, from the byte test on an STL file up to the radio buttons
// of the main window, and the action that switches the theme. Before each test or data row init
// builds a new window and sets the scratch folder; cleanup lets mesh sewing finish and then
// destroys the window. Dialogs are answered by handlers set up before the click that opens them,
// and the flag each one returns tells whether it ran. main points the configuration and home
// directories at scratch folders before any window exists, so settings and the tenon library are
// not the user's own.
void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The count and the size are independent, so a file can claim more triangles than it holds. A
// binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle: one triangle needs
// 84 + 50 = 134 bytes.
std::string binary_stl(std::uint32_t count, std::size_t size) {
    std::string bytes(size, '\0');
    // The header must not begin with "solid", the mark of a text STL, or the file would not be
    // judged by its size.
    std::memcpy(bytes.data(), "binary header", 13);
    // A shorter file has no room for the count, and copying it would write past the end of the
    // string.
    if (size >= 84) std::memcpy(bytes.data() + 80, &count, 4);
    return bytes;
}

}  // namespace

class TestWindowHelpers : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void the_stl_check_data();
    void the_stl_check();
    void the_tenon_library_never_takes_the_built_in_pyramid();
    void choosing_a_custom_tenon();
    void the_theme_toggle_remembers_the_theme();

private:
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
};

void TestWindowHelpers::init() {
    win_ = std::make_unique<ui::MainWindow>();
    // Rows of the_stl_check share this folder name, as they run under one test function; their
    // file names differ.
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

void TestWindowHelpers::cleanup() {
    // Opening a part starts sewing that goes on afterwards, so the window is kept until that work
    // is over.
    if (win_) QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    win_.reset();
}

void TestWindowHelpers::the_stl_check_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");  // empty: accepted
    const QString not_stl = "Please select an STL (.stl) file.";
    const QString invalid = "Selected file is not a valid STL file.";
    QTest::newRow("text STL, name in capitals") << "PEG.STL" << QByteArray("solid peg\nendsolid\n") << "";
    QTest::newRow("text STL in any case") << "a.stl" << QByteArray("SoLiD") << "";
    // The content would pass as text STL, so only the name can be the reason for the refusal,
    // which has its own message.
    QTest::newRow("not an STL name") << "tenon.obj" << QByteArray("solid x") << not_stl;
    QTest::newRow("four bytes") << "tiny.stl" << QByteArray("abcd") << invalid;
    QTest::newRow("84 bytes, no triangle") << "b0.stl" << QByteArray::fromStdString(binary_stl(0, 84)) << "";
    // One triangle needs 134 bytes and only 84 are there. The next two rows have exactly enough,
    // and 66 bytes too many, which is accepted.
    QTest::newRow("84 bytes, one triangle") << "b1.stl" << QByteArray::fromStdString(binary_stl(1, 84)) << invalid;
    QTest::newRow("134 bytes, one triangle") << "b2.stl" << QByteArray::fromStdString(binary_stl(1, 134)) << "";
    QTest::newRow("longer than its triangles") << "b3.stl" << QByteArray::fromStdString(binary_stl(1, 200)) << "";
    QTest::newRow("header cut short") << "b4.stl" << QByteArray::fromStdString(binary_stl(0, 60)) << invalid;
}

void TestWindowHelpers::the_stl_check() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const fs::path path = dir_ / name.toStdString();
    write_bytes(path, bytes.toStdString());
    // An accepted file gives no value, which becomes the empty string used in the table.
    QCOMPARE(ui::custom_tenon_error(path).value_or(QString()), error);
}

void TestWindowHelpers::the_tenon_library_never_takes_the_built_in_pyramid() {
    const auto folder = ui::user_tenons_dir(true);
    QVERIFY(folder && fs::is_directory(*folder));
    QVERIFY(!fs::exists(*folder / "default_tenon.stl"));
    write_bytes(*folder / "mine.stl", "solid mine");
    // A second call must return the same folder and leave the user's file in it.
    QCOMPARE(ui::user_tenons_dir(false), folder);
    QVERIFY(fs::exists(*folder / "mine.stl"));
}

void TestWindowHelpers::choosing_a_custom_tenon() {
    test::write_box_stl(dir_ / "part.stl", 0.0, 20.0);
    QVERIFY(controllers::open_path(*win_, dir_ / "part.stl", false));
    // Sewing goes on after open_path returns; the buttons are only looked at once it has finished.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    QRadioButton* custom = win_->ui->radioButton_Custom;
    QRadioButton* pyramid = win_->ui->radioButton_Pyramide;
    QVERIFY(custom->isEnabled());
    // The two files fall on either side of the check: peg.stl passes as text STL, while bad.stl
    // has just four bytes.
    write_bytes(dir_ / "peg.stl", "solid peg\nendsolid\n");
    write_bytes(dir_ / "bad.stl", "abcd");

    // Cancelled: back to the pyramid, nothing changed.
    win_->project_modified = false;
    {
        // Must be set up before the click, since the dialog is opened and answered while click()
        // runs.
        auto cancel = test::on_next_dialog<QDialog>([](QDialog* d) { d->reject(); }, QStringLiteral("customTenonDialog"));
        custom->click();
        QVERIFY(*cancel);
    }
    QVERIFY(pyramid->isChecked());
    QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::pyramide);
    QVERIFY(!win_->project_modified);

    // Not an STL: a warning, the pyramid again.
    {
        // One click leads to two dialogs, the file choice and then the warning, so both handlers
        // are ready beforehand. The text is shared because the handler fills it in during the
        // click.
        auto pick = test::choose_in_next_file_dialog(dir_ / "bad.stl", QStringLiteral("customTenonDialog"));
        auto text = std::make_shared<QString>();
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        custom->click();
        QVERIFY(*pick);
        QVERIFY(*box);
        QCOMPARE(*text, QStringLiteral("Selected file is not a valid STL file."));
    }
    QVERIFY(pyramid->isChecked());
    // Unlike a cancelled choice, a refused file leaves the project marked as modified.
    QVERIFY(win_->project_modified);

    // No Workzone: the file is used where it lies.
    {
        auto pick = test::choose_in_next_file_dialog(dir_ / "peg.stl", QStringLiteral("customTenonDialog"));
        custom->click();
        QVERIFY(*pick);
    }
    QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::custom);
    QCOMPARE(win_->presplit().tenon_template_project_path, std::optional<fs::path>(dir_ / "peg.stl"));

    // With a Workzone: copied into it, and choosing that copy again copies nothing.
    pyramid->click();
    QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::pyramide);
    win_->set_project_dir(dir_ / "zone");
    fs::create_directories(dir_ / "zone");
    const fs::path copy = dir_ / "zone" / ".workzone_imports" / "peg.stl";
    // The first round picks the file outside and expects the copy's path; the second picks the
    // copy itself and must end with the same path, not that of another copy.
    for (const fs::path& chosen : {dir_ / "peg.stl", copy}) {
        auto pick = test::choose_in_next_file_dialog(chosen, QStringLiteral("customTenonDialog"));
        // Each round starts from the pyramid, so that the click on the custom button is a real
        // change of choice.
        pyramid->click();
        custom->click();
        QVERIFY(*pick);
        QCOMPARE(win_->presplit().tenon_template_project_path, std::optional<fs::path>(copy));
        QVERIFY(fs::is_regular_file(copy));
    }
    win_->set_project_dir(std::nullopt);
}

void TestWindowHelpers::the_theme_toggle_remembers_the_theme() {
    QAction* toggle = win_->findChild<QAction*>(QStringLiteral("actionToggleTheme"));
    QVERIFY(toggle);
    QVERIFY(win_->ui->menuProject->actions().contains(toggle));
    // Only the change is checked, not which theme comes first. The second toggle must restore both
    // the theme and the stored setting, which also leaves later tests as they were.
    const std::string before = view::current_theme();
    toggle->trigger();
    QVERIFY(view::current_theme() != before);
    QCOMPARE(widgets::app_settings()->value("ui/theme").toString().toStdString(), view::current_theme());
    toggle->trigger();
    QCOMPARE(view::current_theme(), before);
    QCOMPARE(widgets::app_settings()->value("ui/theme").toString().toStdString(), before);
}

// Written out instead of using a Qt Test main macro, because the environment and the surface
// format have to be in place before the application object is made.
int main(int argc, char** argv) {
    const auto config = test::scratch_dir("window_helpers_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("HOME", test::scratch_dir("window_helpers_home").c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    // Declared after the application so that it is destroyed first: a window it still holds must
    // not outlive QApplication.
    TestWindowHelpers test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_helpers.moc"
