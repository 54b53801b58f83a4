// The Scale bar and command, the Rotate gizmo and command, and the Section view at the window.
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/projects.hpp"
#include "cut_by_plane/config.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "cut_by_plane/gizmo_rotate.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/section_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "read_only_dir.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QSurfaceFormat>
#include <QTest>
#include <QToolButton>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkCutter.h>
#include <vtkMapper.h>
#include <vtkMatrix4x4.h>
#include <vtkPlaneCollection.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>
#include <vtkTransform.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

using morcela::tools::RotateTool;
using morcela::tools::ScaleTool;

namespace fs = std::filesystem;
using namespace morcela;
using ui::modes::AppMode;

namespace {

// A PLY box from 0 to size with face colours and its paint sidecar.
void write_ply_body(const fs::path& path, double size) {
    // A box has 12 triangles, and the count passed to the sidecar below is the same 12. Four faces
    // are blue and eight orange, so a later test can tell from the number of blue faces that
    // colours survived a round trip.
    geom::IndexedMesh mesh = test::box_mesh(0.0, size);
    mesh.face_rgb.assign(12, geom::Rgb{200, 120, 40});
    for (int f = 0; f < 4; ++f) mesh.face_rgb[static_cast<std::size_t>(f)] = geom::Rgb{20, 60, 220};
    io::write_ply(path, mesh);
    io::write_sidecar(path, std::nullopt, 12);
}

// The result of the save is ignored: an image that can't be written does not fail a test.
void save_artifact(const QImage& image, const std::string& name) {
    image.save(QString::fromStdString((test::artifacts_dir() / name).string()));
}

// VTK orders the six values as xmin, xmax, ymin, ymax, zmin, zmax, so b[1] - b[0] is the width in
// X and b[3] - b[2] the one in Y.
std::array<double, 6> bounds_of(vtkPolyData* data) {
    std::array<double, 6> b{};
    data->GetBounds(b.data());
    return b;
}

// Looks up by Qt object name through the whole widget tree under root and gives null when nothing
// matches, so the names used in the tests must follow those set in the bar.
QLineEdit* field(QWidget* root, const char* name) { return root->findChild<QLineEdit*>(name); }

// Sends real key events, because a QLineEdit emits textEdited for typed keys but not for setText.
// The old text is selected and deleted first, which also clears the "mm" that an empty compact
// field holds as its text.
void type_into(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

}  // namespace

// Qt Test runs the private slots one by one, with init before and cleanup after each test. Tests
// share nothing in memory beyond this object, but the application settings outlive a window, which
// is why init clears some keys.
class TestBodyToolsView : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void full_box_keeps_percent_and_millimetres_in_step();
    void a_size_typed_in_millimetres_is_met_exactly();
    void compact_bar_scales_a_coloured_ply_and_keeps_its_sidecar();
    void a_failed_write_gives_the_display_back();
    void an_unsaved_scale_never_reaches_a_later_body();
    void nothing_to_change_writes_nothing();
    // The _data suffix ties this slot to the test of the same name: Qt Test calls it first and
    // then runs the test once per row.
    void size_guard_asks_over_five_metres_and_refuses_over_twenty_five_data();
    void size_guard_asks_over_five_metres_and_refuses_over_twenty_five();
    void rotate_gizmo_snaps_rings_and_arrows();
    void rings_stay_pickable_after_the_pivot_moves();
    void two_quarter_turns_make_a_half_turn();
    void grid_follows_the_body_size();
    void rotate_writes_o_then_o2_and_cancel_restores_the_matrix();
    void section_hides_the_near_half_and_draws_its_lines();
    void section_is_refused_while_rotate_is_open();

private:
    // These helpers stand outside the slots section, otherwise Qt Test would run them as tests.
    void load(const fs::path& path);
    void open_scale_bar();

    // A new window for each test, made in init and destroyed in cleanup, so tool state and the
    // undo stack start afresh.
    std::unique_ptr<ui::MainWindow> win_;
    // The folder named after the running test function. It is also the project folder of the
    // window, so bodies, backups and results are all looked for here.
    fs::path zone_;
};

void TestBodyToolsView::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    {
        // The keys go before the window is built. Tests here leave the compact face on, uniform
        // scaling off and a last factor of 2, and a bar opened later would otherwise start from
        // those values.
        auto settings = widgets::app_settings();
        for (const char* key : {"scale_compact_box", "scale_uniform", "scale_last_x", "scale_last_y", "scale_last_z"})
            settings->remove(key);
    }
    win_ = std::make_unique<ui::MainWindow>();
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->set_project_dir(zone_);
}

// Qt Test calls this after a failed test too, so a window left with an open bar does not reach the
// next one.
void TestBodyToolsView::cleanup() { win_.reset(); }

// Loads a body through the controller and returns once the background work on it has ended. Tests
// compare bounds and file names right afterwards, so they need a body that no longer changes.
void TestBodyToolsView::load(const fs::path& path) {
    QVERIFY(controllers::load_stl_from_path(*win_, path, false, false, false));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::fine_busy(*win_), 20000);
    // Handling events for 50 ms lets work that is started from the event loop begin. The first
    // wait could have seen an idle state just before that, so the same condition is waited for
    // again.
    QTest::qWait(50);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::fine_busy(*win_), 20000);
}

// Passing true asks for an open bar rather than flipping it, so the second call can't close what
// the first one opened. Both the tool's flag and the real widget are checked, since the two could
// drift apart.
void TestBodyToolsView::open_scale_bar() {
    win_->tools.get<ScaleTool>()->toggle_scale_bar(true);
    if (!win_->tools.get<ScaleTool>()->scale_bar_visible) win_->tools.get<ScaleTool>()->toggle_scale_bar(true);  // the first call of a window is ignored
    QVERIFY(win_->tools.get<ScaleTool>()->scale_bar_visible);
    QVERIFY(win_->tools.get<ScaleTool>()->scale_bar && win_->tools.get<ScaleTool>()->scale_bar->isVisible());
}

// Walks through one bar in sequence: linked fields, a single axis, reset, the compact face, then
// the refusal in PreSplit. Each part starts from the state the part before it left.
void TestBodyToolsView::full_box_keeps_percent_and_millimetres_in_step() {
    write_ply_body(zone_ / "box.ply", 228.0);
    load(zone_ / "box.ply");
    open_scale_bar();
    QWidget* bar = win_->tools.get<ScaleTool>()->scale_bar;
    QCOMPARE(field(bar, "scale_pct_x")->text(), QString("100.00"));
    QCOMPARE(field(bar, "scale_mm_y")->text(), QString("228.00"));

    // Uniform is on because init removed its key, so one typed percentage fills the other two
    // axes, and 50 percent of 228 mm shows as 114.00 on all three.
    type_into(field(bar, "scale_pct_y"), "50");
    for (const char* name : {"scale_pct_x", "scale_pct_z"}) QCOMPARE(field(bar, name)->text(), QString("50.00"));
    for (const char* name : {"scale_mm_x", "scale_mm_y", "scale_mm_z"}) QCOMPARE(field(bar, name)->text(), QString("114.00"));
    save_artifact(win_->grab().toImage(), "scale_bar_full_box.png");

    // Uniform off: only the typed axis moves.
    auto* uniform = bar->findChild<QCheckBox*>("scaleUniformCheck");
    QVERIFY(uniform);
    uniform->setChecked(false);
    // The choice is stored as soon as the box changes, without the scale being applied.
    QCOMPARE(widgets::app_settings()->value("scale_uniform").toString(), QString("0"));
    // 200 percent of 228 mm is 456 mm. X keeps the 50 percent from the uniform step, which shows
    // that the axes are now independent.
    type_into(field(bar, "scale_pct_z"), "200");
    QCOMPARE(field(bar, "scale_mm_z")->text(), QString("456.00"));
    QCOMPARE(field(bar, "scale_pct_x")->text(), QString("50.00"));

    // The reset arrow.
    auto* reset = bar->findChild<QToolButton*>("scaleResetButton");
    QVERIFY(reset);
    reset->click();
    // Reset acts on all three axes even though uniform is still off, and the millimetres go back
    // with the percentages.
    for (const char* name : {"scale_pct_x", "scale_pct_y", "scale_pct_z"}) QCOMPARE(field(bar, name)->text(), QString("100.00"));
    QCOMPARE(field(bar, "scale_mm_z")->text(), QString("228.00"));

    // The face switch: compact, remembered, unchecked under its new text.
    auto* face = bar->findChild<QCheckBox*>("scaleCompactCheck");
    QVERIFY(face);
    QCOMPARE(face->text(), QString("Compact dialog box"));
    // The box works as a switch: checking it changes the face, then it unchecks itself and its
    // text names the face it would switch to next.
    face->setChecked(true);
    QCOMPARE(widgets::app_settings()->value("scale_compact_box").toString(), QString("1"));
    QVERIFY(!face->isChecked());
    QCOMPARE(face->text(), QString("Standard dialog box"));
    // The bar stays open through the switch. The compact row appears and the percentage fields are
    // hidden rather than destroyed, so they can still be found by name.
    QVERIFY(win_->tools.get<ScaleTool>()->scale_compact_row->isVisible());
    QVERIFY(!field(bar, "scale_pct_x")->isVisible());
    save_artifact(win_->grab().toImage(), "scale_bar_compact.png");

    // Not in PreSplit.
    win_->tools.get<ScaleTool>()->toggle_scale_bar(false);
    // The bar was closed before the mode change, so a visible flag after the next call could only
    // come from that call. This window's ignored first call is already used up, so one attempt is
    // enough to prove the refusal.
    win_->mode_manager->request(AppMode::PRESPLIT);
    win_->tools.get<ScaleTool>()->toggle_scale_bar(true);
    QVERIFY(!win_->tools.get<ScaleTool>()->scale_bar_visible);
}

// The factor has to come from the typed size and not from the rounded percentage beside it. 100 /
// 228 is shown as 43.86 percent, and 228 times 0.4386 would give 100.0008 mm.
void TestBodyToolsView::a_size_typed_in_millimetres_is_met_exactly() {
    write_ply_body(zone_ / "box.ply", 228.0);
    load(zone_ / "box.ply");
    open_scale_bar();
    QWidget* bar = win_->tools.get<ScaleTool>()->scale_bar;
    type_into(field(bar, "scale_mm_x"), "100");
    QCOMPARE(field(bar, "scale_pct_x")->text(), QString("43.86"));
    const auto f = win_->tools.get<ScaleTool>()->scale_box_factors();
    QCOMPARE(228.0 * f[0], 100.0);
    // Uniform is on, so the size typed for X also sets the factor of Z.
    QCOMPARE(f[0], f[2]);
    win_->tools.get<ScaleTool>()->apply_scale_from_fields();
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "box+Sca.ply"));
    const auto b = bounds_of(win_->polydata);
    // The tolerance of 1e-4 leaves room for storing the coordinates but not for the rounded
    // percentage, which would be off by 8e-4.
    QVERIFY2(std::abs(b[1] - b[0] - 100.0) < 1e-4, qPrintable(QString::number(b[1] - b[0], 'g', 12)));
}

void TestBodyToolsView::compact_bar_scales_a_coloured_ply_and_keeps_its_sidecar() {
    write_ply_body(zone_ / "model.ply", 20.0);
    load(zone_ / "model.ply");
    // Written before the bar opens, so that it comes up with its compact face.
    widgets::app_settings()->setValue("scale_compact_box", "1");
    open_scale_bar();
    auto* x = qobject_cast<QLineEdit*>(win_->tools.get<ScaleTool>()->scale_x.data());
    QVERIFY(x && x->isVisible());
    // An empty compact field holds "mm" as its real text, not as a placeholder, since text()
    // returns it.
    QCOMPARE(x->text(), QString("mm"));
    // A plain number is a factor here: 2 turns the 20 mm box into 40 mm along X.
    type_into(x, "2");
    win_->tools.get<ScaleTool>()->apply_scale_from_fields();

    const fs::path scaled = zone_ / "model+Sca.ply";
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(scaled));
    QVERIFY(fs::exists(scaled));
    QVERIFY(fs::exists(zone_ / "model+Sca.paint.npz"));
    // The source body is moved, not copied: it leaves the project folder and turns up in _backup
    // with _original added to its name.
    QVERIFY(!fs::exists(zone_ / "model.ply"));
    QVERIFY(fs::exists(zone_ / "_backup" / "model_original.ply"));
    QCOMPARE(win_->_body_undo_stack.size(), std::size_t(1));
    QCOMPARE(win_->_body_undo_stack.back().kind, std::string("Scale"));
    // Success closes the bar, adds one undo step and remembers the factor as it was typed.
    QVERIFY(!win_->tools.get<ScaleTool>()->scale_bar_visible);
    QCOMPARE(widgets::app_settings()->value("scale_last_x").toString(), QString("2"));

    const geom::IndexedMesh back = io::read_ply(scaled);
    QCOMPARE(back.F.rows(), Eigen::Index(12));
    // 20 mm times 2, with the lower corner still at 0, gives a largest X of 40. A scale about the
    // middle of the box would give 30.
    QCOMPARE(back.V.col(0).maxCoeff(), 40.0);
    QCOMPARE(back.face_rgb.size(), std::size_t(12));
    int blue = 0;
    // Each comparison adds 0 or 1. The result must be the four blue faces that write_ply_body
    // painted.
    for (const auto& rgb : back.face_rgb) blue += rgb == geom::Rgb{20, 60, 220};
    QCOMPARE(blue, 4);
}

// The scale is applied to the display before the file is written, so a failed write must undo it.
// The bounds taken before the attempt are the reference, compared without tolerance.
void TestBodyToolsView::a_failed_write_gives_the_display_back() {
    write_ply_body(zone_ / "model.ply", 20.0);
    load(zone_ / "model.ply");
    const auto before = bounds_of(win_->polydata);
    widgets::app_settings()->setValue("scale_compact_box", "1");
    open_scale_bar();
    type_into(qobject_cast<QLineEdit*>(win_->tools.get<ScaleTool>()->scale_x.data()), "3");
    // Taken only now, since the body had to be written and loaded first, and kept in scope until
    // the checks are done. When the folder could not be made read-only the write would succeed, so
    // the test is skipped.
    test::ReadOnlyDir locked(zone_);
    if (!locked.active()) QSKIP(locked.why_not().c_str());
    // The body must be idle again before the scale is tried.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::fine_busy(*win_), 20000);
    QString shown;
    // Must be set up before the apply call, because the message box opens and is answered inside
    // that call. The text is copied while the box still exists.
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        shown = box->text();
        box->accept();
    });
    win_->tools.get<ScaleTool>()->apply_scale_from_fields();
    QCOMPARE(shown, QString("Failed to save the scaled model to disk."));
    QCOMPARE(bounds_of(win_->polydata), before);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "model.ply"));
    // The bar stays open with the typed value, so the user can try again, and no undo step is left
    // for a change that never happened.
    QVERIFY(win_->tools.get<ScaleTool>()->scale_bar_visible);
    QVERIFY(win_->_body_undo_stack.empty());
}

void TestBodyToolsView::an_unsaved_scale_never_reaches_a_later_body() {
    // The older model+Sca.ply cannot be moved aside (_backup is a file): the scale fails after
    // the display was scaled, even for root.
    write_ply_body(zone_ / "model.ply", 20.0);
    load(zone_ / "model.ply");
    const auto before = bounds_of(win_->polydata);
    // The target name is already taken by this file, and the plain file named _backup stands where
    // the backup folder would have to be. Neither obstacle depends on file permissions.
    std::ofstream(zone_ / "model+Sca.ply") << "older";
    std::ofstream(zone_ / "_backup") << "not a folder";
    widgets::app_settings()->setValue("scale_compact_box", "1");
    open_scale_bar();
    type_into(qobject_cast<QLineEdit*>(win_->tools.get<ScaleTool>()->scale_x.data()), "3");
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::fine_busy(*win_), 20000);
    QString shown;
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        shown = box->text();
        box->accept();
    });
    win_->tools.get<ScaleTool>()->apply_scale_from_fields();
    // Only the fixed start is compared, as the rest of the text carries the reason for the
    // failure.
    QVERIFY2(shown.startsWith("Invalid scale: "), qPrintable(shown));
    // As after a failed write, the display, the current path and the undo stack are as they were
    // before the attempt.
    QCOMPARE(bounds_of(win_->polydata), before);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "model.ply"));
    QVERIFY(win_->_body_undo_stack.empty());
    QVERIFY(win_->tools.get<ScaleTool>()->scale_bar_visible);

    // A rotation written next takes the body as it is on disk, not the scale that failed.
    fs::remove(zone_ / "_backup");
    // The obstacle is gone and the Scale bar is closed before Rotate opens, so the next write can
    // succeed.
    win_->tools.get<ScaleTool>()->toggle_scale_bar(false);
    win_->tools.get<RotateTool>()->toggle_rotate_bar(true);
    QVERIFY(win_->tools.get<RotateTool>()->rotate_gizmo());
    // No turn was set, and a file is still written, so any difference in size could only come from
    // the scale that failed.
    win_->tools.get<RotateTool>()->apply_rotation();
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "model-O.ply"));
    const geom::IndexedMesh back = io::read_ply(zone_ / "model-O.ply");
    // The failed factor was 3: had it leaked into this file, the X width would be 60 instead of
    // 20.
    QCOMPARE(back.V.col(0).maxCoeff() - back.V.col(0).minCoeff(), 20.0);
}

// Covers the two ways of asking for no change, which get different messages: the full box with 100
// percent everywhere, and the compact row with no value at all.
void TestBodyToolsView::nothing_to_change_writes_nothing() {
    write_ply_body(zone_ / "model.ply", 20.0);
    load(zone_ / "model.ply");
    open_scale_bar();
    QString text;
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        box->accept();
    });
    win_->tools.get<ScaleTool>()->apply_scale_from_fields();
    QCOMPARE(text, QString("Nothing to change: all values are 100 percent."));
    QVERIFY(!fs::exists(zone_ / "model+Sca.ply"));

    // An empty compact bar.
    win_->tools.get<ScaleTool>()->toggle_scale_bar(false);
    // Changed while the bar is closed, as the face is chosen when it opens.
    widgets::app_settings()->setValue("scale_compact_box", "1");
    open_scale_bar();
    QCOMPARE(qobject_cast<QLineEdit*>(win_->tools.get<ScaleTool>()->scale_z.data())->text(), QString("mm"));
    // A new watch for the second message box. It writes into the same string, and since the two
    // messages differ, the last comparison can't pass on the text of the first.
    auto watch2 = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        box->accept();
    });
    win_->tools.get<ScaleTool>()->apply_scale_from_fields();
    QCOMPARE(text, QString("Invalid scale: Enter at least one value in X, Y or Z."));
}

// Rows give the box size, the button to press, the expected message and whether a file must
// appear. An empty text means that the message is not compared, as in the Yes row, where it would
// only repeat the one above.
void TestBodyToolsView::size_guard_asks_over_five_metres_and_refuses_over_twenty_five_data() {
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("written");
    // Expected only with the refusal, since the question in the first row ends without it.
    const QString note = "\n\nNote: a plain number is a factor (400 = 400 times bigger). Add mm for a size in "
                         "millimeters (400mm), or write a percentage (120%).";
    // 20 mm times 400 is 8,000 mm, over 5 m but under 25 m, so the user decides. 100 mm times 400
    // is 40,000 mm, over the limit, so the only answer is OK.
    QTest::newRow("20 mm x 400 = 8 m, No")
        << 20.0 << int(QMessageBox::No)
        << "Warning: the model will be very large.\nSize after scaling: 8,000 mm (8.0 m)\nAre you sure?" << false;
    QTest::newRow("20 mm x 400 = 8 m, Yes") << 20.0 << int(QMessageBox::Yes) << QString() << true;
    QTest::newRow("100 mm x 400 = 40 m refused")
        << 100.0 << int(QMessageBox::Ok)
        << "Scaling refused: the model would be too large.\nSize after scaling: 40,000 mm (40.0 m)\nMaximum "
           "allowed size: 25 m" + note
        << false;
}

void TestBodyToolsView::size_guard_asks_over_five_metres_and_refuses_over_twenty_five() {
    QFETCH(double, size);
    QFETCH(int, answer);
    QFETCH(QString, text);
    QFETCH(bool, written);
    test::write_box_stl(zone_ / "Model.stl", 0.0, size);
    load(zone_ / "Model.stl");
    widgets::app_settings()->setValue("scale_compact_box", "1");
    open_scale_bar();
    type_into(qobject_cast<QLineEdit*>(win_->tools.get<ScaleTool>()->scale_x.data()), "400");
    auto shown = std::make_shared<QString>();
    auto watch = test::press_in_next_message_box(QMessageBox::StandardButton(answer), shown);
    win_->tools.get<ScaleTool>()->apply_scale_from_fields();
    // Proves that a message box was really answered. Without this the Yes row, which compares no
    // text, would also pass if the size guard never asked.
    QVERIFY(*watch);
    if (!text.isEmpty()) QCOMPARE(*shown, text);
    QCOMPARE(fs::exists(zone_ / "Model+Sca.stl"), written);
    // The bar closes exactly when the file is written, and stays open after No or a refusal.
    QCOMPARE(win_->tools.get<ScaleTool>()->scale_bar_visible, !written);
    // The box starts at 0, so its upper X bound equals its size as long as the display is
    // unscaled.
    if (!written) QCOMPARE(bounds_of(win_->polydata)[1], size);
}

namespace {

// A plain view with a body seen from +Z in parallel projection: 10 pixels per millimetre.
struct RotateScene {
    // The order of these members matters: the plotter takes the address of the view, and the gizmo
    // works on the plotter's renderer. Members are destroyed in reverse, so the gizmo goes first
    // and the view last.
    view::VtkView view;
    view::Plotter plotter{&view};
    // Not owned here: the pointer comes from the plotter's add_mesh.
    vtkActor* body = nullptr;
    std::unique_ptr<cut_by_plane::RotateGizmo> gizmo;

    // initial is the matrix the body already has, identity when null. look_x is the X the camera
    // looks at: 10 is the centre of the sphere, and a body moved by its matrix needs the moved
    // centre instead.
    explicit RotateScene(vtkMatrix4x4* initial = nullptr, double look_x = 10.0) {
        view.resize(1000, 800);
        auto sphere = vtkSmartPointer<vtkSphereSource>::New();
        sphere->SetRadius(20.0);
        sphere->SetCenter(10.0, 0.0, 0.0);
        sphere->SetThetaResolution(48);
        sphere->SetPhiResolution(24);
        sphere->Update();
        view::MeshStyle style;
        style.colour = {0.62, 0.62, 0.62};
        body = plotter.add_mesh(sphere->GetOutput(), "body", style);
        view.show();
        // Stops the whole test program, since the pixel positions and picks used later need a
        // window that is really on screen.
        if (!QTest::qWaitForWindowExposed(&view)) qFatal("view not exposed");
        plotter.show();
        vtkCamera* c = plotter.renderer()->GetActiveCamera();
        c->SetFocalPoint(look_x, 0, 0);
        c->SetPosition(look_x, 0, 500);
        c->SetViewUp(0, 1, 0);
        c->SetParallelProjection(true);
        // The parallel scale is half the visible height: 80 mm over 800 pixels gives 10 pixels per
        // millimetre.
        c->SetParallelScale(40.0);
        // Done before the gizmo exists, so the range is fitted to the body alone. The test with
        // the moved pivot relies on that.
        plotter.renderer()->ResetCameraClippingRange();
        auto identity = vtkSmartPointer<vtkMatrix4x4>::New();
        gizmo = std::make_unique<cut_by_plane::RotateGizmo>(plotter.renderer(), plotter.interactor(), body,
                                                             initial ? initial : identity.Get(), nullptr, 100);
        plotter.render_now();
    }

    // Turns a world point into whole pixels, as mouse events carry them. Rounding moves a point by
    // up to half a pixel per axis, 0.05 mm in this scene, and the depth is dropped.
    std::array<int, 2> display_of(const geom::Vec3d& w) {
        vtkRenderer* r = plotter.renderer();
        r->SetWorldPoint(w[0], w[1], w[2], 1.0);
        r->WorldToDisplay();
        double d[3];
        r->GetDisplayPoint(d);
        return {int(std::lround(d[0])), int(std::lround(d[1]))};
    }
    // A ring drag about Z from 45 degrees to 45 + degrees, far out so pixels do not matter;
    // picked: the press picks the ring, else the drag starts on it directly.
    void turn_z(double degrees, bool ctrl = false, bool shift = false, bool picked = true) {
        // The drag is measured from the present centre, so it still works after the pivot has
        // moved. It is left open at the end: the caller has to call on_left_release before the
        // next turn.
        const auto c = gizmo->current_center();
        const double r = cut_by_plane::ARC_RADIUS * gizmo->base_scale;
        const double a0 = M_PI / 4, a1 = a0 + degrees * M_PI / 180.0;
        const auto start = display_of({c[0] + r * std::cos(a0), c[1] + r * std::sin(a0), c[2]});
        plotter.render_now();
        // Fills in the drag state by hand, with the start direction exact instead of taken from a
        // rounded pixel. on_mouse_move then runs as in a real drag.
        if (!picked) {
            gizmo->current_handle = "RZ";
            gizmo->dragging = true;
            gizmo->drag_plane_normal = {0, 0, 1};
            gizmo->drag_start_vector = {std::cos(a0), std::sin(a0), 0.0};
            const auto end = display_of({c[0] + 30 * std::cos(a1), c[1] + 30 * std::sin(a1), c[2]});
            gizmo->on_mouse_move(end[0], end[1], ctrl, shift);
            return;
        }
        gizmo->on_left_press(start[0], start[1]);
        // Checked before the move, so that a missed ring is reported with its position rather than
        // as a wrong angle later.
        QVERIFY2(gizmo->current_handle == "RZ", qPrintable(QString("%1 at %2 %3 centre %4 scale %5")
                                                                 .arg(QString::fromStdString(gizmo->current_handle))
                                                                 .arg(start[0]).arg(start[1]).arg(c[0]).arg(gizmo->base_scale)));
        // 30 mm out is 300 pixels from the centre. Rounding shifts this point by at most 0.7
        // pixel, about 0.14 degrees, which snapping removes and which the free turn has to allow
        // for.
        const auto end = display_of({c[0] + 30 * std::cos(a1), c[1] + 30 * std::sin(a1), c[2]});
        gizmo->on_mouse_move(end[0], end[1], ctrl, shift);
    }
    // Takes a point in the coordinates of the mesh, before the matrix of the actor. The sphere's
    // centre is thus (10, 0, 0) even in a scene whose body was moved at the start.
    geom::Vec3d body_point(const geom::Vec3d& p) {
        auto m = vtkSmartPointer<vtkMatrix4x4>::New();
        body->GetMatrix(m);
        const double in[4] = {p[0], p[1], p[2], 1.0};
        double out[4];
        m->MultiplyPoint(in, out);
        return {out[0], out[1], out[2]};
    }
};

// Compares each axis on its own. A NaN coordinate fails, because no comparison with NaN is true.
bool near(const geom::Vec3d& a, const geom::Vec3d& b, double tol = 1e-6) {
    return std::abs(a[0] - b[0]) < tol && std::abs(a[1] - b[1]) < tol && std::abs(a[2] - b[2]) < tol;
}

}  // namespace

void TestBodyToolsView::rotate_gizmo_snaps_rings_and_arrows() {
    struct Case {
        bool ctrl, shift;
        double expected;
    };
    // 7.4 degrees tells the three modes apart: it snaps to 5 without a key, to 7 with Ctrl, and
    // stays 7.4 with Shift. Each case gets its own scene, so turns don't add up.
    for (const Case c : {Case{false, false, 5.0}, Case{true, false, 7.0}, Case{false, true, 7.4}}) {
        RotateScene scene;
        scene.turn_z(7.4, c.ctrl, c.shift);
        // Snapped angles must be exact. With Shift the angle keeps the error of pixel rounding,
        // hence the 0.2 degrees.
        QVERIFY2(std::abs(scene.gizmo->last_angle - c.expected) < (c.shift ? 0.2 : 1e-9),
                 qPrintable(QString::number(scene.gizmo->last_angle)));
        scene.gizmo->on_left_release();
        // The body's centre (10, 0, 0) stays; a point 20 mm out along X turns by the angle.
        const auto kept = scene.body_point({10, 0, 0});
        QVERIFY2(near(kept, {10, 0, 0}, 1e-6), qPrintable(QString("%1 %2 %3").arg(kept[0]).arg(kept[1]).arg(kept[2])));
        const auto p = scene.body_point({30, 0, 0});
        // The angle is taken about X = 10, the centre of the body, and not about the world origin.
        const double turned = std::atan2(p[1], p[0] - 10.0) * 180.0 / M_PI;
        QVERIFY2(std::abs(turned - c.expected) < (c.shift ? 0.2 : 1e-6), qPrintable(QString::number(turned)));
        if (c.shift) scene.plotter.render_now(), save_artifact(scene.plotter.screenshot(), "rotate_gizmo.png");
    }

    // An arrow drag of 12 mm moves the pivot and the grid 10 mm, not the body; the next turn
    // is about the moved centre.
    RotateScene scene;
    const double s = scene.gizmo->base_scale;
    // A point on the X arrow, 1.5 gizmo units from the centre. Multiplying by the scale keeps it
    // on the arrow whatever size the gizmo has.
    const auto on_arrow = scene.display_of({10.0 + 1.5 * s, 0.0, 0.0});
    scene.gizmo->on_left_press(on_arrow[0], on_arrow[1]);
    QCOMPARE(scene.gizmo->current_handle, std::string("TX"));
    double grid_before[3];
    scene.gizmo->grid_actor->GetPosition(grid_before);
    // 120 pixels at 10 pixels per millimetre is the drag of 12 mm.
    scene.gizmo->on_mouse_move(on_arrow[0] + 120, on_arrow[1], false, false);
    scene.gizmo->on_left_release();
    QVERIFY(near(scene.gizmo->trans_accum, {10, 0, 0}, 1e-6));
    double grid_after[3];
    scene.gizmo->grid_actor->GetPosition(grid_after);
    QVERIFY(std::abs(grid_after[0] - grid_before[0] - 10.0) < 1e-9);
    QVERIFY(near(scene.body_point({30, 0, 0}), {30, 0, 0}, 1e-6));
    // From the new pivot the old centre lies at (-10, 0), which a quarter turn takes to (0, -10).
    scene.turn_z(90.0, false, false, false);
    scene.gizmo->on_left_release();
    // The pivot is (20, 0, 0): the body's centre goes to (20, -10, 0).
    QVERIFY(near(scene.body_point({10, 0, 0}), {20, -10, 0}, 1e-6));

    // After dispose events change nothing.
    scene.gizmo->dispose();
    scene.gizmo->on_left_press(on_arrow[0], on_arrow[1]);
    QVERIFY(!scene.gizmo->dragging);
}

void TestBodyToolsView::rings_stay_pickable_after_the_pivot_moves() {
    // The scene's clipping range holds the body (depth 480 to 520): a pivot moved 150 mm
    // towards the camera leaves it, yet the rings are still drawn and picked there.
    RotateScene scene;
    double range[2];
    scene.plotter.renderer()->GetActiveCamera()->GetClippingRange(range);
    // The camera is at Z = 500, so a pivot at Z = 150 is 350 mm away. A near limit beyond 350
    // proves that the pivot really is outside the range; otherwise the test would show nothing.
    QVERIFY2(range[0] > 350.0, qPrintable(QString::number(range[0])));
    // Sets the pivot directly instead of dragging an arrow. The rotation passed on is the present
    // one, so only the gizmo moves and the body does not turn.
    scene.gizmo->trans_accum = {0.0, 0.0, 150.0};
    scene.gizmo->apply_transforms(scene.gizmo->rot_accum_quat);
    scene.plotter.render_now();
    save_artifact(scene.plotter.screenshot(), "rotate_gizmo_pivot_moved.png");
    double after[2];
    scene.plotter.renderer()->GetActiveCamera()->GetClippingRange(after);
    QCOMPARE(after[0], range[0]);  // the scene's own range is given back after each frame
    QCOMPARE(after[1], range[1]);

    const auto c = scene.gizmo->current_center();
    const double r = cut_by_plane::ARC_RADIUS * scene.gizmo->base_scale;
    const auto on_ring = scene.display_of({c[0] + r * std::cos(M_PI / 4), c[1] + r * std::sin(M_PI / 4), c[2]});
    // No button is down, so this move only hovers: it sets the handle under the cursor, and the
    // next one, far from the ring, clears it to NONE.
    scene.gizmo->on_mouse_move(on_ring[0], on_ring[1], false, false);
    QCOMPARE(scene.gizmo->current_handle, std::string("RZ"));
    scene.gizmo->on_mouse_move(on_ring[0] + 200, on_ring[1] + 200, false, false);
    QCOMPARE(scene.gizmo->current_handle, std::string("NONE"));
    // Here the press has to pick the ring itself, at the moved depth.
    scene.turn_z(30.0);
    scene.gizmo->on_left_release();
    // The pivot (10, 0, 150) lies on the body's Z axis: its centre stays, the rest turns 30 degrees.
    QVERIFY(near(scene.body_point({10, 0, 0}), {10, 0, 0}, 1e-6));
    const auto p = scene.body_point({30, 0, 0});
    QVERIFY2(std::abs(std::atan2(p[1], p[0] - 10.0) * 180.0 / M_PI - 30.0) < 1e-6,
             qPrintable(QString("%1 %2").arg(p[0]).arg(p[1])));
}

void TestBodyToolsView::two_quarter_turns_make_a_half_turn() {
    // A body already moved by its matrix still turns about its own centre.
    auto moved = vtkSmartPointer<vtkMatrix4x4>::New();
    // Element (0, 3) is the shift in X: the mesh centre at 10 appears at 60, which is also where
    // the camera is told to look.
    moved->SetElement(0, 3, 50.0);
    RotateScene scene(moved, 60.0);
    QVERIFY(near(scene.gizmo->current_center(), {60, 0, 0}));
    // The second turn must add to the first. X = 30 starts at 80 in the world, 20 from the centre,
    // and ends at 40 after 180 degrees; if each turn started over, it would end at (60, 20).
    for (int i = 0; i < 2; ++i) {
        scene.turn_z(90.0, false, false, false);
        scene.gizmo->on_left_release();
    }
    const auto kept = scene.body_point({10, 0, 0});
    QVERIFY2(near(kept, {60, 0, 0}, 1e-6), qPrintable(QString("%1 %2 %3 last %4").arg(kept[0]).arg(kept[1]).arg(kept[2]).arg(scene.gizmo->rot_accum_quat[0])));
    QVERIFY(near(scene.body_point({30, 0, 0}), {40, 0, 0}, 1e-6));
    QVERIFY(near(scene.body_point({10, 5, 0}), {60, -5, 0}, 1e-6));
}

// Both the length and the count grow with the input, and a NaN falls back to 200 and 20 instead of
// spreading into the grid.
void TestBodyToolsView::grid_follows_the_body_size() {
    QCOMPARE(cut_by_plane::RotateGizmo::grid_layout(10, 10), (std::pair<double, int>{50.0, 5}));
    QCOMPARE(cut_by_plane::RotateGizmo::grid_layout(1000, 200), (std::pair<double, int>{1500.0, 50}));
    QCOMPARE(cut_by_plane::RotateGizmo::grid_layout(NAN, 1), (std::pair<double, int>{200.0, 20}));
}

void TestBodyToolsView::rotate_writes_o_then_o2_and_cancel_restores_the_matrix() {
    test::write_box_stl(zone_ / "Model.stl", 0.0, 20.0);
    load(zone_ / "Model.stl");
    // The matrix before Rotate opens, which a cancel must bring back element by element.
    auto start = vtkSmartPointer<vtkMatrix4x4>::New();
    win_->mesh->GetMatrix(start);

    win_->tools.get<RotateTool>()->toggle_rotate_bar(true);
    cut_by_plane::RotateGizmo* gizmo = win_->tools.get<RotateTool>()->rotate_gizmo();
    QVERIFY(gizmo);
    win_->plt->render_now();
    save_artifact(win_->grab().toImage(), "rotate_bar_window.png");
    // Only the stored rotation is changed. Closing the bar without apply_rotation is the cancel,
    // and the pending 30 degrees must be dropped with it.
    gizmo->rot_accum_quat = geom::quat_from_axis_angle({0, 0, 1}, 30.0);
    gizmo->on_left_release();  // not dragging: nothing
    win_->tools.get<RotateTool>()->toggle_rotate_bar(false);
    auto after = vtkSmartPointer<vtkMatrix4x4>::New();
    win_->mesh->GetMatrix(after);
    // i / 4 is the row and i % 4 the column: i = 7 is row 1, column 3.
    for (int i = 0; i < 16; ++i) QCOMPARE(after->GetElement(i / 4, i % 4), start->GetElement(i / 4, i % 4));
    // The tool has no gizmo while its bar is closed, so the pointer has to be fetched again after
    // each opening, as the loop below does.
    QVERIFY(!win_->tools.get<RotateTool>()->rotate_gizmo());

    // OK twice: Model-O.stl, then Model-O2.stl, the older bodies archived; the body keeps the turn.
    for (const char* expected : {"Model-O.stl", "Model-O2.stl"}) {
        win_->tools.get<RotateTool>()->toggle_rotate_bar(true);
        cut_by_plane::RotateGizmo* g = win_->tools.get<RotateTool>()->rotate_gizmo();
        QVERIFY(g);
        g->rot_accum_quat = geom::quat_from_axis_angle({0, 0, 1}, 45.0);
        // Shows the turn on the body first, as a drag would, before apply_rotation writes it.
        g->apply_transforms(g->rot_accum_quat);
        win_->tools.get<RotateTool>()->apply_rotation();
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / expected));
        QVERIFY(!win_->tools.get<RotateTool>()->rotate_bar_visible);
        QVERIFY(!win_->tools.get<RotateTool>()->rotate_gizmo());
        // The written body must have finished sewing before the next round turns it.
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
    }
    QVERIFY(!fs::exists(zone_ / "Model.stl"));
    // The first result is archived in turn when the second is written, so only Model-O2.stl is
    // left in the project folder.
    QVERIFY(!fs::exists(zone_ / "Model-O.stl"));
    QVERIFY(fs::exists(zone_ / "_backup" / "Model_original.stl"));
    QCOMPARE(win_->_body_undo_stack.size(), std::size_t(2));
    QCOMPARE(win_->_body_undo_stack.back().kind, std::string("Rotate"));
    // Two eighth turns about Z: a quarter turn, the box's extents back to 20 mm, its centre kept.
    const auto b = bounds_of(win_->polydata);
    // After a single eighth turn the box would span 20 times the square root of 2, about 28.28 mm.
    // Being back at 20 shows that the second turn was added to the first.
    QVERIFY2(std::abs(b[1] - b[0] - 20.0) < 1e-3 && std::abs(b[3] - b[2] - 20.0) < 1e-3,
             qPrintable(QString("%1 %2").arg(b[1] - b[0]).arg(b[3] - b[2])));
    // A turn about the world origin would have moved the middle away from X = 10.
    QVERIFY(std::abs((b[0] + b[1]) / 2 - 10.0) < 1e-3);
}

void TestBodyToolsView::section_hides_the_near_half_and_draws_its_lines() {
    write_ply_body(zone_ / "box.ply", 40.0);
    load(zone_ / "box.ply");
    QVERIFY(win_->ui->actionSectionView);
    // Checking the action is what opens the Section, just as a click in the menu would.
    win_->ui->actionSectionView->setChecked(true);
    QVERIFY(ui::is_active(*win_));
    ui::SectionView* view = ui::section_view(*win_);
    win_->plt->render_now();
    // A coloured body can be drawn by a separate paint actor. The checks below have to use the one
    // that is visible, since that is the one being cut.
    vtkActor* body = win_->_paint_display_actor && win_->_paint_display_actor->GetVisibility()
                         ? win_->_paint_display_actor.Get()
                         : win_->mesh.Get();
    vtkPlaneCollection* planes = body->GetMapper()->GetClippingPlanes();
    // The near half is hidden by a clipping plane on the mapper, so the mesh data itself stays
    // whole.
    QVERIFY(planes && planes->IsItemPresent(view->plane));
    // The YZ plane through the centre, its normal away from the camera.
    QCOMPARE(view->origin[0], 20.0);
    QCOMPARE(std::abs(view->axis[0]), 1.0);
    QVERIFY(body->GetBackfaceProperty());
    // Looked up with count first, because the [] below would add an empty entry for an unknown
    // actor.
    QVERIFY(view->lines.count(body));
    // Runs the cutter now instead of waiting for a render. Points in its output mean that the
    // plane really meets the body.
    view->lines[body].cutter->Update();
    QVERIFY(view->lines[body].cutter->GetOutput()->GetNumberOfPoints() > 0);
    // The help stands in the Options panel, just below the undo hint when there is one.
    QWidget* help = win_->findChild<QWidget*>("sectionHelpFrame");
    QVERIFY(help);
    QTRY_VERIFY(help->isVisible());
    QVERIFY(help->height() > 20);
    auto* help_label = help->findChild<QLabel*>();
    QVERIFY(help_label && help_label->text().contains("<b>S</b> closes the Section."));
    if (win_->_body_hint_frame && win_->_body_hint_frame->isVisible())
        QVERIFY(help->y() > win_->_body_hint_frame->y());
    QTest::qWait(50);
    save_artifact(win_->grab().toImage(), "section_view.png");

    // Move the plane; closing and reopening brings the pose back.
    auto m = vtkSmartPointer<vtkMatrix4x4>::New();
    // Changes a copy and hands it back through SetMatrix, rather than writing into the matrix that
    // the transform returned.
    m->DeepCopy(view->gizmo->transform->GetMatrix());
    m->SetElement(0, 3, 25.0);
    view->gizmo->transform->SetMatrix(m);
    win_->ui->actionSectionView->setChecked(false);
    QVERIFY(!ui::is_active(*win_));
    // Both a missing collection and an empty one count as no clipping.
    QVERIFY(!body->GetMapper()->GetClippingPlanes() || body->GetMapper()->GetClippingPlanes()->GetNumberOfItems() == 0);
    QVERIFY(!body->GetBackfaceProperty());
    // Waited for instead of checked at once, so that the frame can be removed through the event
    // loop.
    QTRY_VERIFY(!win_->findChild<QWidget*>("sectionHelpFrame"));
    win_->ui->actionSectionView->setChecked(true);
    QVERIFY(ui::is_active(*win_));
    // The view is asked for again, since the pointer taken before the Section was closed may no
    // longer be the current one.
    QCOMPARE(ui::section_view(*win_)->gizmo->transform->GetMatrix()->GetElement(0, 3), 25.0);

    // Leaving for Waiting closes it.
    win_->mode_manager->request(AppMode::WAITING);
    QVERIFY(!ui::is_active(*win_));
    // The action has to follow the state, otherwise the next click would uncheck it instead of
    // opening the Section.
    QVERIFY(!win_->ui->actionSectionView->isChecked());
}

void TestBodyToolsView::section_is_refused_while_rotate_is_open() {
    test::write_box_stl(zone_ / "Model.stl", 0.0, 20.0);
    load(zone_ / "Model.stl");
    win_->tools.get<RotateTool>()->toggle_rotate_bar(true);
    // The refusal also puts the action back to unchecked, so the menu doesn't claim an open
    // Section.
    win_->ui->actionSectionView->setChecked(true);
    QVERIFY(!ui::is_active(*win_));
    QVERIFY(!win_->ui->actionSectionView->isChecked());
    win_->tools.get<RotateTool>()->toggle_rotate_bar(false);

    // Opening Rotate while the Section is open closes the Section at the next render.
    win_->ui->actionSectionView->setChecked(true);
    QVERIFY(ui::is_active(*win_));
    // The reverse order is not refused: Rotate opens and the Section gives way.
    win_->tools.get<RotateTool>()->toggle_rotate_bar(true);
    win_->plt->render_now();
    QTRY_VERIFY(!ui::is_active(*win_));
    QVERIFY(!win_->ui->actionSectionView->isChecked());
}

// Written out instead of using QTEST_MAIN, because the default surface format has to be set before
// the QApplication exists for the VTK view to get a suitable OpenGL context. The return value is
// the number of failed tests, so 0 means success.
int main(int argc, char** argv) {
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestBodyToolsView test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_body_tools_view.moc"
