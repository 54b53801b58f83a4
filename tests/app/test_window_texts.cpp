// What the main window does by itself once built: the tenon size and margin notices, the
// rich tooltips, the title, the plane-step label, the refresh after a language change, the
// Explode view's theme and the forced repaint after a show.
#include "core/general_parameters.hpp"
#include "support/app_identity.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"

#include "dialog_driver.hpp"
#include "mo_fixture.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkCamera.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>

#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;

namespace {

// An Explode view stand-in that counts its theme changes.
class FakeExplodeView : public QWidget, public morcela::ui::widgets::ExplodeViewApi {
    Q_OBJECT
public:
    // Counts the calls to apply_theme, so a test can tell one retheme from none and from a
    // repeated one.
    int themed = 0;
    void apply_theme() override { ++themed; }
};

}  // namespace

// Qt Test runs init before and cleanup after each test function, and again for each row of its
// _data slot, so no row sees a window another row has changed. The tests type into the real form
// fields, then either let the notice timers run or stop them and call the checks by hand.
class TestWindowTexts : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void tenon_size_notice_data();
    void tenon_size_notice();
    void tenon_size_notice_waits_for_a_quiet_second();
    void tenon_margin_notice_data();
    void tenon_margin_notice();
    void tenon_fields_update_project_and_settings();
    void plane_step_comes_from_the_settings();
    void title_names_the_workzone_folder();
    void rich_tooltips_replace_the_short_ones();
    void language_change_refreshes_the_texts();
    void style_change_rethemes_the_explode_view();
    void only_the_first_repaint_resets_the_camera();

private:
    // The notice box shown by check (its title and text), or empty texts when none shows.
    std::pair<QString, QString> notice_of(const std::function<void()>& check);
    std::unique_ptr<MainWindow> win_;
};

// The parameters are written before the window is built, so both tenon fields start at 10.0.
// Writing them again each time matters because tenon_fields_update_project_and_settings leaves a
// margin of 7.5 in the general parameters.
void TestWindowTexts::init() {
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.pyr_base = 10.0;
        p.tenon_margin_mm = 10.0;
    });
    win_ = std::make_unique<MainWindow>();
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

// The window goes first, then the texts return to English, so the French catalogue of the language
// test cannot reach the tests after it.
void TestWindowTexts::cleanup() {
    win_.reset();
    support::activate_catalogue(nullptr, "en_US");
}

// The watcher is set before check runs, because a modal box would hold check until someone answers
// it. The texts are read as soon as check returns, so a box counts only if it is answered while
// check is running. The shared strings belong to the handler too, so a late call cannot write to
// dead locals.
std::pair<QString, QString> TestWindowTexts::notice_of(const std::function<void()>& check) {
    auto title = std::make_shared<QString>();
    auto text = std::make_shared<QString>();
    auto watch = test::on_next_dialog<QMessageBox>(
        [title, text](QMessageBox* box) {
            *title = box->windowTitle();
            *text = box->text();
            box->accept();
        },
        {}, 2000);
    check();
    return {*title, *text};
}

// A notice needs two things: a rise of about 1 mm since the last check, and a size above the
// margin. From 10.0, typing 11.0 meets both. Typing 10.9 is also above the margin of 10.0, but a
// rise of 0.9 is too small.
void TestWindowTexts::tenon_size_notice_data() {
    QTest::addColumn<QList<double>>("sizes");  // values typed, each followed by a quiet second
    QTest::addColumn<double>("margin");
    QTest::addColumn<QString>("expected");  // the notice text, empty for none
    const QString raised =
        "You increased the tenon base size from 10.0 mm to 11.0 mm.\n"
        "With this size, a Tenon margin of at least 11.0 mm is advised (currently 10.0 mm).";
    QTest::newRow("raised by 1.0") << QList<double>{11.0} << 10.0 << raised;
    QTest::newRow("raised by 0.9") << QList<double>{10.9} << 10.0 << QString();
    // Each check moves the starting point: 10.0 to 10.5, then 10.5 to 11.0, are two rises of 0.5.
    // Measured from the first 10.0, the second would be a rise of 1.0 and would show the notice.
    QTest::newRow("two small steps never add up") << QList<double>{10.5, 11.0} << 10.0 << QString();
    QTest::newRow("margin equal to the need") << QList<double>{11.0} << 11.0 << QString();
    // The first step rises by only 0.3 and shows nothing, but it makes 10.3 the starting point
    // named in the second step's text.
    QTest::newRow("no rounding noise in the advice")
        << QList<double>{10.3, 11.3} << 10.0
        << QString("You increased the tenon base size from 10.3 mm to 11.3 mm.\n"
                   "With this size, a Tenon margin of at least 11.3 mm is advised (currently 10.0 mm).");
}

void TestWindowTexts::tenon_size_notice() {
    QFETCH(QList<double>, sizes);
    QFETCH(double, margin);
    QFETCH(QString, expected);
    win_->ui->doubleSpinBox_TenonMargin->setValue(margin);
    // Changing the margin may have started its own notice; it is stopped so that only the size
    // notice can answer here.
    win_->presplit()._margin_notice_timer->stop();
    QString title, text;
    for (const double size : sizes) {
        win_->ui->doubleSpinBox_PyrBase->setValue(size);
        QVERIFY(win_->presplit()._pyr_notice_timer->isActive());
        // The test has seen that typing starts the timer, so it stops it and runs the check
        // directly instead of waiting a second per value. Title and text are overwritten on each
        // turn, so only the last size is judged.
        win_->presplit()._pyr_notice_timer->stop();
        std::tie(title, text) = notice_of([&] { win_->_pyr_notice_check(); });
    }
    QCOMPARE(text, expected);
    if (!expected.isEmpty()) QCOMPARE(title, QString("Tenon size increased"));
}

void TestWindowTexts::tenon_size_notice_waits_for_a_quiet_second() {
    auto* field = win_->ui->doubleSpinBox_PyrBase;
    auto shown = std::make_shared<int>(0);
    auto watch = test::on_next_dialog<QMessageBox>([shown](QMessageBox* box) {
        ++*shown;
        box->accept();
    });
    field->setValue(11.0);
    QTest::qWait(500);
    // The wait that follows ends 1800 ms after the first change and 1300 ms after this one, so a
    // timer started by either would have fired by then. The size is back at its starting 10.0, so
    // there is no rise to report.
    field->setValue(10.0);  // and back within the second: nothing to tell
    QTest::qWait(1300);
    QCOMPARE(*shown, 0);
    field->setValue(12.0);
    QTest::qWait(600);
    QCOMPARE(*shown, 0);  // not before the second has passed
    // The rise to 12.0 is also above the margin of 10.0, so the box must come. The long limit only
    // leaves room for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(*shown, 1, 30000);
}

void TestWindowTexts::tenon_margin_notice_data() {
    QTest::addColumn<double>("size");
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::addColumn<QString>("expected");
    QTest::newRow("lowered under the size")
        << 10.0 << 10.0 << 9.0
        << QString("With a tenon base size of 10.0 mm, a Tenon margin below 10.0 mm may not work, depending on the "
                   "geometry to split.\nWe advise keeping the Tenon margin at 10.0 mm or more, or reducing the "
                   "tenon size.");
    // 6.0 is still under the size of 10.0, but only lowering the margin brings the notice. The
    // last row shows that a margin equal to the size is accepted.
    QTest::newRow("raised") << 10.0 << 5.0 << 6.0 << QString();
    QTest::newRow("lowered, still above") << 10.0 << 14.0 << 12.0 << QString();
    QTest::newRow("lowered to the size") << 10.0 << 12.0 << 10.0 << QString();
}

void TestWindowTexts::tenon_margin_notice() {
    QFETCH(double, size);
    QFETCH(double, from);
    QFETCH(double, to);
    QFETCH(QString, expected);
    auto* margin = win_->ui->doubleSpinBox_TenonMargin;
    {
        // With its signals blocked, the size field cannot start the size notice while the case is
        // being set up.
        const QSignalBlocker blocker(win_->ui->doubleSpinBox_PyrBase);
        win_->ui->doubleSpinBox_PyrBase->setValue(size);
    }
    margin->setValue(from);
    // Stopped here so that the isActive test below proves the second setValue started the timer,
    // not this first one.
    win_->presplit()._margin_notice_timer->stop();
    // The value the change is measured from is set by hand, since the test never puts the focus in
    // the field.
    win_->presplit()._tenon_margin_focus_value = from;
    margin->setValue(to);
    QVERIFY(win_->presplit()._margin_notice_timer->isActive());
    win_->presplit()._margin_notice_timer->stop();
    const auto [title, text] = notice_of([&] { win_->_margin_notice_check(); });
    QCOMPARE(text, expected);
    if (!expected.isEmpty()) QCOMPARE(title, QString("Tenon margin too small"));
}

void TestWindowTexts::tenon_fields_update_project_and_settings() {
    QCOMPARE(win_->ui->doubleSpinBox_PyrBase->value(), 10.0);
    win_->ui->doubleSpinBox_PyrBase->setValue(12.0);
    QCOMPARE(win_->presplit().project_pyr_base, 12.0);
    QVERIFY(!win_->project_modified);  // no Workzone open
    win_->set_project_dir(test::scratch_dir("window_texts_zone"));
    // The value must differ from the 12.0 above, since a spin box sends no change signal for an
    // equal value.
    win_->ui->doubleSpinBox_PyrBase->setValue(13.0);
    QVERIFY(win_->project_modified);

    win_->ui->doubleSpinBox_TenonMargin->setValue(7.5);  // stored at once, project or not
    QCOMPARE(core::get_general_parameters()->tenon_margin_mm, 7.5);
    // The size has risen to 13.0 and the margin has dropped below it, so both checks may be
    // pending; stopping them keeps a box from opening with nobody to answer it.
    win_->presplit()._pyr_notice_timer->stop();
    win_->presplit()._margin_notice_timer->stop();
}

void TestWindowTexts::plane_step_comes_from_the_settings() {
    // The step is read while the window is built, so the window from init is replaced after the
    // setting is written.
    win_.reset();
    morcela::widgets::app_settings()->setValue("plane_move_step_mm", "2.5");
    win_ = std::make_unique<MainWindow>();
    // The slider counts tenths of a millimetre: 2.5 mm is position 25.
    QCOMPARE(win_->ui->slPlaneStep->value(), 25);
    QCOMPARE(win_->ui->lbPlaneStep->text(), QString("Step: 2.5 mm"));
    QCOMPARE(morcela::widgets::app_settings()->value("plane_move_step_mm").toString(), QString("2.5"));  // not written back

    win_.reset();
    // A text that is not a number falls back to a step of 5.0 mm.
    morcela::widgets::app_settings()->setValue("plane_move_step_mm", "fast");
    win_ = std::make_unique<MainWindow>();
    QCOMPARE(win_->presplit().plane_move_step_mm, 5.0);
    // The setting outlives the window, so it is removed before later tests build theirs.
    morcela::widgets::app_settings()->remove("plane_move_step_mm");
}

void TestWindowTexts::title_names_the_workzone_folder() {
    const QString version = QString::fromStdString(support::VERSION);
    QCOMPARE(win_->windowTitle(), "Morcela " + version + " - Unsaved Project");
    // Only the last folder of the path may appear in the title, not "deep".
    win_->set_project_dir(test::scratch_dir("window_texts_title") / "deep" / "My Zone");
    win_->update_window_title();
    QCOMPARE(win_->windowTitle(), "Morcela " + version + " - My Zone");
}

void TestWindowTexts::rich_tooltips_replace_the_short_ones() {
    const QString x = win_->ui->XspinBox->toolTip();
    QVERIFY(x.startsWith("<b>X Size</b><br/>Usable build volume of the printer along X, in millimeters."));
    QVERIFY(x.endsWith("<i>parameter name: build_volume_x</i>"));
    const QString y = win_->ui->YYspinBox_2->toolTip();
    QVERIFY(y.startsWith("<b>Y Size</b><br/>Usable build volume of the printer along Y,"));
    QVERIFY(y.endsWith("<i>parameter name: build_volume_y</i>"));
    QCOMPARE(win_->ui->actionSave->toolTip(), QString("<b>Save</b><br/>Save the current project."));
    QVERIFY(win_->ui->actionSectionView->toolTip().endsWith("<i>keyboard shortcut: s</i>"));
    // The clearance field keeps the form's short tooltip.
    QCOMPARE(win_->ui->doubleSpinBox_Clearance->toolTip(), QString("Female tenon clearance (0–0.18 mm)"));
}

void TestWindowTexts::language_change_refreshes_the_texts() {
    // Set directly, without the slider, so the label shows 1.5 only if the language change
    // rebuilds it from this value.
    win_->presplit().plane_move_step_mm = 1.5;
    test::activate_test_catalogue(
        {
            {"", "Content-Type: text/plain; charset=UTF-8\n"},
            {test::in_context("window title", "Morcela {version} - Unsaved Project"),
             "Morcela {version} - Projet non enregistré"},
            {test::in_context("toolbar tooltips", "<b>Save</b><br/>Save the current project."),
             "<b>Enregistrer</b><br/>Enregistre le projet."},
            {"Step: {value:.1f} mm", "Pas : {value:.1f} mm"},
            {"STL Viewer - No file loaded", "Visionneuse STL"},
        },
        "fr");
    QEvent change(QEvent::LanguageChange);
    // sendEvent returns after the window has handled the event, so the texts can be compared at
    // once.
    QApplication::sendEvent(win_.get(), &change);
    QCOMPARE(win_->windowTitle(), "Morcela " + QString::fromStdString(support::VERSION) + " - Projet non enregistré");
    QCOMPARE(win_->ui->actionSave->toolTip(), QString("<b>Enregistrer</b><br/>Enregistre le projet."));
    QCOMPARE(win_->ui->lbPlaneStep->text(), QString("Pas : 1.5 mm"));
    QCOMPARE(QString(win_->plt->render_window()->GetWindowName()), QString("Visionneuse STL"));
}

void TestWindowTexts::style_change_rethemes_the_explode_view() {
    QEvent change(QEvent::StyleChange);
    QApplication::sendEvent(win_.get(), &change);  // no Explode view: nothing fails
    auto* explode = new FakeExplodeView;
    win_->explode().explode_widget = explode;
    QApplication::sendEvent(win_.get(), &change);
    QCOMPARE(explode->themed, 1);
    // The view was created without a parent, so the test deletes it itself, before cleanup
    // destroys the window.
    delete explode;
}

void TestWindowTexts::only_the_first_repaint_resets_the_camera() {
    // The reset of the first show must be over before the camera is moved, or it could overwrite
    // the position set below.
    QTRY_VERIFY(win_->_first_show_done);
    vtkCamera* camera = win_->plt->renderer()->GetActiveCamera();
    camera->SetPosition(3.0, 4.0, 5.0);
    win_->hide();
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    // Without this wait the position could be read before the repaint had its chance to move the
    // camera.
    QTest::qWait(100);  // the repaint that follows a show
    double position[3];
    camera->GetPosition(position);
    QCOMPARE(position[0], 3.0);
    QCOMPARE(position[2], 5.0);
}

int main(int argc, char** argv) {
    // The configuration folders are redirected before the application and any window exist, so the
    // settings these tests write stay in a scratch folder.
    const auto config = test::scratch_dir("window_texts_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Set before the application is created, so that the OpenGL surfaces made later start from the
    // format the 3D view needs.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestWindowTexts test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_texts.moc"
