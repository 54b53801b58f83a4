// Hollowing from the main window: the bar and its thickness, the worker behind its progress
// dialog, the shell put in place as the current body, then a Split of the shell whose pieces
// are all closed; Cancel by Escape; the voxel advice and the guard of shelled models.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/utils.hpp"
#include "geom/components.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "surfacic/piece_io.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>

using morcela::tools::HollowTool;

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;

namespace {

// Qt string classes and image saving need a QString, while the paths in these tests are built as
// std::filesystem paths.
QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// Files of a folder whose name holds text.
std::vector<fs::path> files_with(const fs::path& dir, const std::string& text) {
    std::vector<fs::path> found;
    // Only the folder itself is listed, not its subfolders, so a file moved into "_backup" is not
    // found here. A folder that does not exist makes the iterator throw.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string().find(text) != std::string::npos)
            found.push_back(entry.path());
    return found;
}

// The bodies of a mesh file that are not closed and manifold.
QStringList open_bodies(const fs::path& path) {
    QStringList bad;
    // An STL stores three corners of its own for each triangle, so neighbours share no vertex
    // index. Merging identical points first gives the shared vertices that the body split and the
    // edge counts rely on; without it, edges would count as boundary.
    const auto mesh = geom::weld_identical_points(io::read_mesh(path));
    for (const auto& body : geom::split_bodies(mesh.V, mesh.F)) {
        // Each body is cut out and checked alone, so the message can say which body is open and
        // how large it is. An empty list returned at the end means that the whole file passed.
        const auto part = geom::body_mesh(mesh.V, mesh.F, body);
        const geom::IndexedMesh piece{part.V, part.F, {}, {}};
        const auto rep = geom::edge_report(piece);
        if (!rep.closed_manifold())
            bad << QString("%1: body of %2 faces, boundary %3, non-manifold %4")
                       .arg(qpath(path.filename()))
                       .arg(body.size())
                       .arg(rep.boundary)
                       .arg(rep.non_manifold);
    }
    return bad;
}

// Compares the full button text and gives nullptr when no button of the bar carries it.
QPushButton* bar_button(MainWindow& win, const QString& text) {
    for (auto* button : win.tools.get<HollowTool>()->duzezorur_bar->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

}  // namespace

// Drives hollowing through a real main window. Qt Test calls init and cleanup around each test
// function and each data row, so every run starts with a new window and known parameters. The
// scratch folder doubles as the project folder, which is why the tests look there for output
// files, leftovers and the backup. Two private helpers load a body and open the thickness bar;
// their checks end only the helper, not the test that called it.
class TestDuzeZorur : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void voxel_advice_data();
    void voxel_advice();
    void shelled_model_guard();
    void bar_remembers_the_clamped_thickness();
    void a_wall_typed_outside_the_range_is_refused_with_a_message_data();
    void a_wall_typed_outside_the_range_is_refused_with_a_message();
    void escape_cancels_and_leaves_nothing();
    void the_summary_gives_the_wall_the_model_received();
    void hollowed_armadillo_splits_into_closed_pieces();

private:
    void open(const fs::path& model);
    // Opens the bar from the Prepare menu and gives its thickness field the focus, as a click does.
    void focus_the_bar(QDoubleSpinBox*& field);

    std::unique_ptr<MainWindow> win_;
    // Named after the running test function, so the data rows of one test use the same folder
    // name.
    fs::path zone_;
};

void TestDuzeZorur::init() {
    zone_ = test::scratch_dir(std::string("duzezorur_") + QTest::currentTestFunction());
    // The expected texts and values depend on these numbers: the 100 mm maximum appears in the
    // refusal message, and the 3 mm voxel in the advice question and the summary.
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.engraving_enabled = false;
        p.max_parallel = 4;
        p.duzezorur_thickness_max_mm = 100.0;
        p.voxel_resolution = 3.0;
    });
    // The last thickness lives in the application settings, which outlast the window. Removing it
    // brings the field back to its default of 28 mm, which two tests check.
    widgets::app_settings()->remove(tools::DUZEZORUR_LAST_THICKNESS_SETTING);
    win_ = std::make_unique<MainWindow>();
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

// The window is destroyed after every run, so no worker, dialog or loaded body passes to the next
// one.
void TestDuzeZorur::cleanup() {
    if (win_) win_->project_modified = false;
    win_.reset();
}

void TestDuzeZorur::open(const fs::path& model) {
    QVERIFY(controllers::load_stl_from_path(*win_, model, false, false, false));
    // Loading can leave a sew running after the call has returned, so the test waits for it, up to
    // 60 seconds, before it touches the body.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    // Set after the load, so that results of later runs go to the scratch folder. The project file
    // is only given a name here; nothing writes it at this point.
    win_->set_project_dir(zone_);
    win_->project_file = zone_ / "project.mcl";
    // Triggering a disabled QAction does nothing, so the actions are brought up to date with the
    // new body and project before a test triggers one.
    win_->update_action_states();
}

void TestDuzeZorur::focus_the_bar(QDoubleSpinBox*& field) {
    // A widget reports focus only while its window is active, so the window is activated before
    // the field is asked to take the focus.
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    win_->ui->actionPrepareDuzeZorur->trigger();
    // The cast gives nullptr if the widget is gone or of another type; the check below stops the
    // helper before the field is used.
    field = qobject_cast<QDoubleSpinBox*>(win_->tools.get<HollowTool>()->duzezorur_thickness.data());
    QVERIFY(field);
    QTRY_VERIFY(field->isVisible());
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
}

void TestDuzeZorur::voxel_advice_data() {
    // The expected values fit three steps: a raw size that grows with the box, a clamp between a
    // tenth and a third of the thickness, then rounding to the nearest half millimetre. Rounding
    // comes last, so the result may pass the ceiling: for 3000 mm, 14.7 is cut to 28 / 3 = 9.33
    // and becomes 9.5.
    QTest::addColumn<double>("side");
    QTest::addColumn<double>("thickness");
    QTest::addColumn<double>("voxel");
    QTest::addColumn<double>("advice");
    QTest::newRow("1000 mm cube") << 1000.0 << 28.0 << 3.0 << 5.5;  // 5.38 -> 5.5: "too small"
    QTest::newRow("500 mm cube") << 500.0 << 28.0 << 3.0 << 3.0;
    QTest::newRow("200 mm cube, floor t/10") << 200.0 << 28.0 << 3.0 << 3.0;  // 1.67 -> 2.8 -> 3.0
    // With a side of 0 the box shrinks to a point, the degenerate case; the floor of 28 / 10 = 2.8
    // still gives a usable size.
    QTest::newRow("flat box") << 0.0 << 28.0 << 3.0 << 3.0;                    // 0.74 -> 2.8 -> 3.0
    QTest::newRow("3000 mm cube, ceiling t/3") << 3000.0 << 28.0 << 3.0 << 9.5;  // 14.7 -> 9.33 -> 9.5
    QTest::newRow("thin wall") << 100.0 << 6.0 << 3.0 << 1.0;                  // 1.21 -> 1.0
    // The raw 5.62 lies below the floor of 100 / 10 = 10, so the floor decides.
    QTest::newRow("thick wall pads more") << 1000.0 << 100.0 << 3.0 << 10.0;   // pad 106: 5.62 -> 10
}

void TestDuzeZorur::voxel_advice() {
    QFETCH(double, side);
    QFETCH(double, thickness);
    QFETCH(double, voxel);
    QFETCH(double, advice);
    // The box holds the minimum and maximum of each axis in turn, here a cube with one corner at
    // the origin.
    const std::array<double, 6> box{0, side, 0, side, 0, side};
    QCOMPARE(tools::recommended_voxel_mm(box, thickness, voxel), advice);
}

void TestDuzeZorur::shelled_model_guard() {
    // The name counts as shelled when "+She_" is followed by a number and "mm", in upper or lower
    // case and with or without a suffix. The tag without a number and the longer word "Shell" must
    // not match.
    QVERIFY(tools::looks_shelled("vase+She_28.0mm-R1.stl"));
    QVERIFY(tools::looks_shelled("VASE+SHE_30.5MM.stl"));
    QVERIFY(!tools::looks_shelled("vase+She_.stl"));
    QVERIFY(!tools::looks_shelled("vase+Shell.stl"));

    const fs::path plain = zone_ / "vase.stl";
    test::write_box_stl(plain, 0.0, 50.0);
    open(plain);
    QVERIFY(win_->tools.get<HollowTool>()->confirm_operation_on_shelled_model());  // no question

    const fs::path shelled = zone_ / "vase+She_28.0mm-R1.stl";
    test::write_box_stl(shelled, 0.0, 50.0);
    open(shelled);
    auto text = std::make_shared<QString>();
    {
        // The watch is set up before the call because the question blocks until it is answered.
        // Its flag then proves that the question really came, so a guard that returned false
        // without asking would fail the test.
        auto watch = test::press_in_next_message_box(QMessageBox::No, text);
        QVERIFY(!win_->tools.get<HollowTool>()->confirm_operation_on_shelled_model());
        QVERIFY(*watch);
    }
    QVERIFY2(text->contains("This model has an internal shell (DuzeZorur)"), qPrintable(*text));
    QVERIFY(text->endsWith("Continue anyway?"));
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Yes);
        QVERIFY(win_->tools.get<HollowTool>()->confirm_operation_on_shelled_model());
        QVERIFY(*watch);
    }
}

void TestDuzeZorur::bar_remembers_the_clamped_thickness() {
    const fs::path body = zone_ / "block.stl";
    test::write_box_stl(body, 0.0, 60.0);
    open(body);
    // The stored 80 mm and the lowered maximum of 50 mm are both in place before the bar opens, so
    // the field has to bring the remembered value down to 50.
    widgets::app_settings()->setValue(tools::DUZEZORUR_LAST_THICKNESS_SETTING, 80.0);
    core::update_general_parameters([](core::GeneralParameters& p) { p.duzezorur_thickness_max_mm = 50.0; });
    win_->ui->actionPrepareDuzeZorur->trigger();
    QVERIFY(win_->tools.get<HollowTool>()->duzezorur_bar_visible);
    QVERIFY(win_->tools.get<HollowTool>()->duzezorur_bar->isVisible());
    auto* field = qobject_cast<QDoubleSpinBox*>(win_->tools.get<HollowTool>()->duzezorur_thickness.data());
    QVERIFY(field);
    QCOMPARE(field->value(), 50.0);
    QCOMPARE(field->minimum(), 6.0);
    QCOMPARE(field->maximum(), 50.0);
    QVERIFY(bar_button(*win_, "Cancel"));
    bar_button(*win_, "Cancel")->click();
    QVERIFY(!win_->tools.get<HollowTool>()->duzezorur_bar_visible);
    QVERIFY(!win_->tools.get<HollowTool>()->duzezorur_bar->isVisible());
}

void TestDuzeZorur::a_wall_typed_outside_the_range_is_refused_with_a_message_data() {
    // The accepted range is 6 to 100 mm; the rows lie below it and above it, from half a
    // millimetre over to far beyond.
    QTest::addColumn<QString>("typed");
    QTest::newRow("zero") << "0";
    QTest::newRow("below the minimum") << "2";
    QTest::newRow("three below the minimum") << "3";
    QTest::newRow("just above the maximum") << "100.5";
    QTest::newRow("three digits above the maximum") << "150";
    QTest::newRow("far above") << "2500";
}

void TestDuzeZorur::a_wall_typed_outside_the_range_is_refused_with_a_message() {
    QFETCH(QString, typed);
    const fs::path body = zone_ / "block.stl";
    test::write_box_stl(body, 0.0, 60.0);
    open(body);
    QDoubleSpinBox* field = nullptr;
    focus_the_bar(field);
    // A failed check inside the helper returns only from the helper, so the test must stop here
    // itself or it would go on with a field that may be null.
    if (QTest::currentTestFailed()) return;
    QCOMPARE(field->value(), 28.0);
    // The user types the value and presses OK: the field shows what was typed, whole, and the
    // run must not start with another value in silence.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, typed);
    // The text includes the unit suffix, so that is taken off before comparing. A stock
    // QDoubleSpinBox drops a key that would exceed its maximum: "150" would stay at "15", which is
    // in range and would start a run nobody asked for.
    QCOMPARE(field->text().remove(field->suffix()).trimmed(), typed);
    auto text = std::make_shared<QString>();
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
        QTest::mouseClick(bar_button(*win_, "OK"), Qt::LeftButton);
        QTRY_VERIFY(*watch);
    }
    const QString expected = "The wall thickness must lie between 6 and 100 mm: " + typed + " mm is outside.";
    QVERIFY2(text->contains(expected), qPrintable(*text));
    // A refusal changes nothing: no worker runs, the bar stays open for another value, no shell
    // file appears and the current body is the same.
    QVERIFY(!win_->tools.get<HollowTool>()->duzezorur_worker);
    QVERIFY(win_->tools.get<HollowTool>()->duzezorur_bar->isVisible());
    QVERIFY(files_with(zone_, "+She_").empty());
    QCOMPARE(*win_->current_stl_path(), body);
}

void TestDuzeZorur::escape_cancels_and_leaves_nothing() {
    const fs::path body = zone_ / "cube.stl";
    test::write_box_stl(body, 0.0, 200.0);
    open(body);
    // Collects each status bar message as it appears, because a later message could replace the
    // one looked for at the end.
    auto told = std::make_shared<QStringList>();
    connect(win_->statusBar(), &QStatusBar::messageChanged, win_.get(), [told](const QString& text) { *told << text; });
    win_->tools.get<HollowTool>()->start_duzezorur(28.0);
    // A QPointer becomes null when the dialog is deleted, which lets the test see below that the
    // dialog is gone once the worker has stopped.
    QPointer<QProgressDialog> dialog = win_->tools.get<HollowTool>()->duzezorur_progress;
    QVERIFY(dialog && dialog->isVisible());
    win_->tools.get<HollowTool>()->start_duzezorur(28.0);  // a second start while running is ignored
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Escape only asks the worker to stop. The dialog has to stay until the worker has really
    // ended, and a maximum of 0 turns its bar into a busy indicator.
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->labelText(), QString("Cancelling\u2026"));
    QCOMPARE(dialog->maximum(), 0);
    dialog->close();  // the close button is refused while the worker runs
    QTRY_VERIFY_WITH_TIMEOUT(!win_->tools.get<HollowTool>()->duzezorur_worker, 60000);
    QTRY_VERIFY(!dialog);
    // Neither a finished shell nor the temporary inner mesh may remain after a cancel.
    QVERIFY(files_with(zone_, "+She_").empty());
    QVERIFY(files_with(zone_, "duzezorur-inner-").empty());
    QCOMPARE(*win_->current_stl_path(), body);
    QTRY_VERIFY2(told->contains("DuzeZorur canceled: the model is unchanged."), qPrintable(told->join(" | ")));
}

// A wall of 8 mm typed on 3 mm voxels: the shell's wall is rounded up to whole voxels, and the
// summary gives the wall the cube received, measured from its faces.
void TestDuzeZorur::the_summary_gives_the_wall_the_model_received() {
    const fs::path body = zone_ / "cube.stl";
    test::write_box_stl(body, 0.0, 200.0);
    open(body);
    QDoubleSpinBox* field = nullptr;
    focus_the_bar(field);
    if (QTest::currentTestFailed()) return;
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, "8");
    // The voxel advice for this cube asks; No keeps the configured 3 mm.
    auto advice = test::press_in_next_message_box(QMessageBox::No);
    QTest::mouseClick(bar_button(*win_, "OK"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->tools.get<HollowTool>()->duzezorur_worker, 120000);
    // The file name carries the thickness that was asked, 8.0, not the thicker wall the cube
    // received.
    const fs::path shell = zone_ / "cube+She_8.0mm.stl";
    QCOMPARE(win_->current_stl_path().value_or(fs::path()), shell);

    // The wall at each inner shell point: its distance to the nearest face of the cube.
    const auto mesh = geom::weld_identical_points(io::read_mesh(shell));
    const auto bodies = geom::split_bodies(mesh.V, mesh.F);
    QCOMPARE(bodies.size(), std::size_t(2));
    // The outer skin is still the plain cube with its 12 triangles, so the other of the two bodies
    // is the inner shell, whatever order the split returns them in.
    const auto inner = geom::body_mesh(mesh.V, mesh.F, bodies[0].size() == 12 ? bodies[1] : bodies[0]);
    const auto [thinnest, thickest] = test::wall_to_box_faces(inner.V, 0.0, 200.0);
    // 8 mm on 3 mm voxels is 2.67 voxels, rounded up to 3, so no point of the inner shell may lie
    // closer than 9 mm to a cube face. The small margin covers floating-point error.
    QVERIFY2(thinnest >= 9.0 - 1e-6, qPrintable(QString::number(thinnest)));  // 3 whole voxels at least

    QMessageBox* summary = nullptr;
    // The summary is found by its object name and does not block the test. It may appear after the
    // worker pointer is cleared, so the search is repeated.
    QTRY_VERIFY((summary = win_->findChild<QMessageBox*>("duzezorur_summary")) != nullptr);
    const QString text = summary->text();
    QVERIFY(summary->grab().save(qpath(test::artifacts_dir() / "duzezorur_summary_wall.png")));
    // A range, or one value when both ends round alike.
    const QRegularExpression told(
        "Wall thickness: ([0-9.]+)(?: to ([0-9.]+))? mm \\(8 mm asked, rounded up to whole voxels of 3 mm\\)");
    const auto match = told.match(text);
    QVERIFY2(match.hasMatch(), qPrintable(text));
    const double low = match.captured(1).toDouble();
    // The second number is missing when both ends round to the same value; the first then stands
    // for both.
    const double high = match.captured(2).isEmpty() ? low : match.captured(2).toDouble();
    // A value shown with one decimal can be off by up to 0.05, and the extra 0.001 absorbs
    // floating-point error.
    QVERIFY2(std::abs(low - thinnest) <= 0.051, qPrintable(text + " / " + QString::number(thinnest)));
    QVERIFY2(std::abs(high - thickest) <= 0.051, qPrintable(text + " / " + QString::number(thickest)));
    QVERIFY(!text.contains("Wall thickness: 8 mm"));
    summary->close();
}

void TestDuzeZorur::hollowed_armadillo_splits_into_closed_pieces() {
    const auto shared = test::shared_mesh("armadillo_52k.stl");
    if (!shared) QSKIP("the shared armadillo mesh is absent");
    const fs::path body = zone_ / "armadillo.stl";
    // The run moves the source body into the backup folder, so the test works on a copy and the
    // shared mesh stays where it is.
    fs::copy_file(*shared, body);
    open(body);

    win_->ui->actionPrepareDuzeZorur->trigger();
    QVERIFY(win_->tools.get<HollowTool>()->duzezorur_bar->isVisible());
    auto* field = qobject_cast<QDoubleSpinBox*>(win_->tools.get<HollowTool>()->duzezorur_thickness.data());
    QCOMPARE(field->value(), 28.0);
    field->setValue(10.0);
    // The advice for this box is near the configured voxel: no question is expected; one that
    // comes is answered No (the configured voxel stays).
    auto watch = test::press_in_next_message_box(QMessageBox::No);
    bar_button(*win_, "OK")->click();
    QVERIFY(win_->tools.get<HollowTool>()->duzezorur_worker);
    QVERIFY(!win_->tools.get<HollowTool>()->duzezorur_bar->isVisible());
    // Checked while the worker still runs: the thickness is remembered when the run starts, not
    // when it succeeds.
    QCOMPARE(widgets::app_settings()->value(tools::DUZEZORUR_LAST_THICKNESS_SETTING).toDouble(), 10.0);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->tools.get<HollowTool>()->duzezorur_worker, 300000);

    const fs::path shell = zone_ / "armadillo+She_10.0mm.stl";
    QCOMPARE(win_->current_stl_path().value_or(fs::path()), shell);
    // The run ends with its summary.
    QMessageBox* summary = nullptr;
    QTRY_VERIFY((summary = win_->findChild<QMessageBox*>("duzezorur_summary")) != nullptr);
    QVERIFY2(summary->text().startsWith("Hollowing: OK\nWall thickness: "), qPrintable(summary->text()));
    QVERIFY2(summary->text().contains(" mm (10 mm asked, rounded up to whole voxels of 3 mm)\nVoxel size: 3 mm\nOutput saved to " +
                                      qpath(shell)),
             qPrintable(summary->text()));
    summary->close();
    // The original is moved and renamed, not copied, so it must be in the backup and gone from its
    // old place.
    QVERIFY(fs::exists(zone_ / "_backup" / "armadillo_original.stl"));
    QVERIFY(!fs::exists(body));
    QVERIFY(files_with(zone_, "duzezorur-inner-").empty());
    const QStringList bad_shell = open_bodies(shell);
    QVERIFY2(bad_shell.isEmpty(), qPrintable(bad_shell.join("\n")));
    const auto shelled = io::read_mesh(shell);
    const auto source = io::read_mesh(zone_ / "_backup" / "armadillo_original.stl");
    // The shell file holds the skin and the inner surface together, so it must have clearly more
    // triangles than the source.
    QVERIFY(shelled.F.rows() > source.F.rows() + 1000);
    // The skin first, then the inner shell facing the material: less volume than the skin alone.
    const double skin = geom::signed_volume(source);
    const double both = geom::signed_volume(shelled);
    // The inner surface faces the other way, so its volume is subtracted. With a skin of 100 and a
    // cavity of 60 the sum is 40, within the bounds; a missing inner surface would give 100 and
    // one facing the wrong way 160, both too much.
    QVERIFY2(both > 0.1 * skin && both < 0.9 * skin, qPrintable(QString("skin %1, shell %2").arg(skin).arg(both)));
    // The shell was loaded as the new body, so its sewing has to finish before the picture and the
    // split.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    win_->plt->render();
    QVERIFY(win_->vtk_widget->grabFramebuffer().save(qpath(test::artifacts_dir() / "duzezorur_shell.png")));

    // A Split of the shell: the inner shell is cut and capped with the skin.
    win_->ui->XspinBox->setValue(170);
    win_->ui->YYspinBox_2->setValue(170);
    win_->ui->ZspinBox_3->setValue(170);
    win_->ui->radioButton_MaleFem->setChecked(true);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    // Changed settings rebuild the cubes through a timer. No timer, or one that no longer runs,
    // means that the grid can be read.
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
    QVERIFY(!win_->presplit().grid_cubes.empty());
    win_->ui->actionSplit_Part_2->trigger();
    QVERIFY(win_->_split_worker);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, 600000);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    // The folder of the pieces is derived from the project folder, the shell's path and the kind
    // of operation.
    const auto pieces = core::list_split_result_files(core::results_dir_for(zone_, shell, "split"));
    QVERIFY(pieces.size() >= 4);
    QStringList bad;
    long long faces = 0;
    for (const auto& piece : pieces) {
        // A piece file may hold several bodies, and each must be closed. A cut through the wall
        // that was left without a cap would show up here as boundary edges.
        bad << open_bodies(piece);
        faces += io::read_mesh(piece).F.rows();
    }
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join("\n")));
    // Cutting divides triangles and adds caps, so the pieces together must have more faces than
    // the shell.
    QVERIFY(faces > shelled.F.rows());
    auto* view = qobject_cast<ui::widgets::ExplodeViewWidget*>(win_->explode().explode_widget.data());
    QVERIFY(view);
    // Several steps move the pieces apart so that the picture shows them separately; the camera is
    // then reset to the spread layout.
    for (int i = 0; i < 6; ++i) view->explode_step(1);
    view->_reset_camera_view();
    view->force_render();
    const QImage image = view->vtk_widget()->grabFramebuffer();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(qpath(test::artifacts_dir() / "duzezorur_split_explode.png")));
}

int main(int argc, char** argv) {
    // The configuration goes to a scratch folder, so the tests neither read nor change the user's
    // own settings. The variables are set before the application and its settings objects exist.
    const auto config = test::scratch_dir("duzezorur_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default surface format has to be set before the QApplication is created to apply
    // reliably to the OpenGL contexts, which is one reason for writing main by hand.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestDuzeZorur test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_duzezorur.moc"
