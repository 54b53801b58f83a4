// The PreSplit in the shown main window: the grid of cut planes built on entering, the
// plane-move keys, a plane dragged with the mouse and put back with Esc, the guard that
// leaves the PreSplit when another size field changes, the planes kept through a save and a
// reopening of the project, and a picture of the PreSplit on a real model.
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/presplit.hpp"
#include "controllers/projects.hpp"
#include "core/project_file.hpp"
#include "planning/planes.hpp"
#include "services/tool.hpp"
#include "services/tool_id.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/presplit_guard.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/presplit_tool.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QImage>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkCamera.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::controllers;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;

namespace {

std::vector<double> coordinates(const MainWindow& win, int axis) {
    std::vector<double> out;
    for (const auto& plane : win.presplit().planes)
        if (plane->axis() == axis) out.push_back(plane->coordinate());
    std::sort(out.begin(), out.end());
    return out;
}

void compare_near(const std::vector<double>& got, const std::vector<double>& want) {
    QCOMPARE(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) QVERIFY2(std::abs(got[i] - want[i]) < 1e-6, qPrintable(QString::number(got[i])));
}

// Where a world point shows in the 3D view's widget.
QPoint widget_point(MainWindow& win, const planning::Vec3& world) {
    vtkRenderer* renderer = win.plt->renderer();
    renderer->SetWorldPoint(world[0], world[1], world[2], 1);
    renderer->WorldToDisplay();
    const double ratio = win.vtk_widget->devicePixelRatioF();
    const int height = win.plt->render_window()->GetSize()[1];
    return {int(renderer->GetDisplayPoint()[0] / ratio), int((height - renderer->GetDisplayPoint()[1]) / ratio)};
}

void set_sizes(MainWindow& win, int x, int y, int z) {
    win.ui->XspinBox->setValue(x);
    win.ui->YYspinBox_2->setValue(y);
    win.ui->ZspinBox_3->setValue(z);
}

}  // namespace

class TestPresplit : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void entering_presplit_shows_the_grid_for_the_printer_size();
    void choosing_a_printer_respaces_the_grid();
    void key_6_moves_the_x_planes();
    void the_timing_of_a_move_stays_with_its_planes();
    void another_joint_type_keeps_the_moved_planes();
    void drag_along_y_then_escape_puts_the_plane_back();
    void released_drag_lays_out_the_planes_it_left();
    void closing_the_tools_cancels_a_plane_drag();
    void size_fields_elsewhere_leave_presplit_the_panel_sizes_do_not();
    void saved_project_reopens_with_its_planes();
    void open_asks_to_save_only_after_a_change();
    void ghost_key_only_in_presplit();
    void screenshot_on_a_real_model();

private:
    std::unique_ptr<MainWindow> make_window();
    // A 450 mm box body, sizes 200 mm, in the PreSplit.
    void enter_with_box();
    void wait_sewn(MainWindow& win) { QTRY_VERIFY_WITH_TIMEOUT(!sew_busy(win), 30000); }
    // Camera on the -Y side, looking at the body's centre.
    void look_from_front();
    std::unique_ptr<MainWindow> win_;
    fs::path dir_;
};

std::unique_ptr<MainWindow> TestPresplit::make_window() {
    auto win = std::make_unique<MainWindow>();
    win->resize(1200, 800);
    win->show();
    if (!QTest::qWaitForWindowExposed(win.get())) return nullptr;
    return win;
}

void TestPresplit::init() {
    win_ = make_window();
    QVERIFY(win_);
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

void TestPresplit::cleanup() { win_.reset(); }

void TestPresplit::enter_with_box() {
    const fs::path model = dir_ / "block.stl";
    test::write_box_stl(model, 0.0, 450.0);
    QVERIFY(load_stl_from_path(*win_, model));
    wait_sewn(*win_);
    set_sizes(*win_, 200, 200, 200);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    QVERIFY(win_->presplit().planes_created);
    // The sizes typed above lay the grid out again after a pause: let it pass, or it undoes
    // the moves the test makes next.
    QTRY_VERIFY_WITH_TIMEOUT(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive(), 30000);
}

void TestPresplit::look_from_front() {
    vtkCamera* camera = win_->plt->renderer()->GetActiveCamera();
    camera->SetFocalPoint(225, 225, 225);
    camera->SetPosition(225 + 500, -1800, 225 + 400);
    camera->SetViewUp(0, 0, 1);
    win_->plt->renderer()->ResetCameraClippingRange();
    win_->plt->render_now();
}

void TestPresplit::entering_presplit_shows_the_grid_for_the_printer_size() {
    enter_with_box();
    // Centred on X and Y, from the bottom of the margin box on Z.
    compare_near(coordinates(*win_, 0), {-75, 125, 325, 525});
    compare_near(coordinates(*win_, 1), {-75, 125, 325, 525});
    compare_near(coordinates(*win_, 2), {-1, 199, 399});
    QCOMPARE(win_->presplit().grid_cubes.size(), std::size_t(4 * 4 * 3));
    QCOMPARE(win_->presplit().cube_grid_actors.size(), win_->presplit().planes.size());
    for (const auto& plane : win_->presplit().planes) {
        QVERIFY(plane->plane_actor->GetVisibility());
        QVERIFY(win_->plt->renderer()->HasViewProp(plane->plane_actor));
    }
    // Sections: the plane at X 125 cuts the box in one square loop of 4 x 450 mm.
    const auto stats = ui::compute_presplit_axis_stats(*win_);
    QCOMPARE(stats[0].count, 2);  // X 125 and X 325
    QVERIFY(std::abs(stats[0].length - 3600.0) < 1e-3);
    QVERIFY(QString::fromStdString(win_->presplit()._presplit_stats_text).contains("Cubes (data)   : 48"));

    // Another printer size rebuilds the grid half a second after the edit.
    set_sizes(*win_, 300, 300, 300);
    QTRY_COMPARE_WITH_TIMEOUT(coordinates(*win_, 0).size(), std::size_t(3), 30000);
    compare_near(coordinates(*win_, 0), {-75, 225, 525});
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));

    // Leaving keeps the configuration; entering again restores it.
    win_->mode_manager->request(AppMode::PREPARE);
    QVERIFY(win_->presplit().planes.empty());
    QVERIFY(win_->presplit().pending_presplit_planes);
    QCOMPARE(win_->presplit().grid_cubes.size(), std::size_t(3 * 3 * 2));
    win_->mode_manager->request(AppMode::PRESPLIT);
    compare_near(coordinates(*win_, 0), {-75, 225, 525});
}

void TestPresplit::choosing_a_printer_respaces_the_grid() {
    enter_with_box();
    ui::Ui_MainWindow& ui = *win_->ui;
    QVERIFY(ui.radioButton_FemFem->isChecked());  // nothing stands out of a cut face
    // Another printer of the catalogue (brands in comboBox_Model, their models in
    // comboBox_Brand): the size fields take its volume and the planes follow them.
    const int before = ui.XspinBox->value();
    for (int b = 0; b < ui.comboBox_Model->count() && ui.XspinBox->value() == before; ++b) {
        ui.comboBox_Model->setCurrentIndex(b);
        for (int m = 0; m < ui.comboBox_Brand->count() && ui.XspinBox->value() == before; ++m)
            ui.comboBox_Brand->setCurrentIndex(m);
    }
    const int size = ui.XspinBox->value();
    QVERIFY2(size != before, "no printer of another width in the catalogue");
    QTRY_VERIFY_WITH_TIMEOUT(coordinates(*win_, 0).size() >= 2 &&
                                 std::abs(coordinates(*win_, 0)[1] - coordinates(*win_, 0)[0] - size) < 1e-6,
                             3000);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
}

void TestPresplit::key_6_moves_the_x_planes() {
    enter_with_box();
    win_->presplit().plane_move_step_mm = 5.0;
    win_->project_modified = false;
    const auto y_before = coordinates(*win_, 1);
    win_->vtk_widget->setFocus();
    QTest::keyClick(win_->vtk_widget, Qt::Key_6);
    QTRY_VERIFY_WITH_TIMEOUT(coordinates(*win_, 0).front() > -75 + 1, 30000);
    compare_near(coordinates(*win_, 0), {-70, 130, 330, 530});
    QCOMPARE(coordinates(*win_, 1), y_before);
    QVERIFY(win_->project_modified);
    QVERIFY(QString::fromStdString(win_->presplit()._presplit_perf_text).startsWith("Planes moved | Time: "));
    // The boxes follow the planes.
    QCOMPARE(win_->presplit().grid_cubes.front().min[0], -70.0);
    // Sixteen steps down bring the highest plane into the margin box: one is added above it.
    for (int i = 0; i < 16; ++i) ui::move_planes(*win_, "x", -1);
    compare_near(coordinates(*win_, 0), {-150, 50, 250, 450, 650});
}

// "Planes moved" tells of a move of the planes shown: another body's planes, never moved, do not
// inherit it.
void TestPresplit::the_timing_of_a_move_stays_with_its_planes() {
    enter_with_box();
    ui::move_planes(*win_, "x", 1);
    QVERIFY(QString::fromStdString(win_->presplit()._presplit_perf_text).startsWith("Planes moved | Time: "));
    win_->mode_manager->request(AppMode::PREPARE);
    const fs::path other = dir_ / "other" / "slab.stl";
    fs::create_directories(other.parent_path());
    test::write_box_stl(other, 0.0, 300.0);
    QVERIFY(load_stl_from_path(*win_, other));
    QVERIFY(ensure_project_dir(*win_, other.parent_path().string()));
    wait_sewn(*win_);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->presplit().planes_created);
    QVERIFY2(win_->presplit()._presplit_perf_text.empty(), win_->presplit()._presplit_perf_text.c_str());
    if (win_->_overlay_engine)
        if (vtkTextActor* perf = win_->_overlay_engine->text_actor("perf"))
            QVERIFY(!QString::fromUtf8(perf->GetInput() ? perf->GetInput() : "").startsWith("Planes moved"));
    win_->plt->render();
    QTest::qWait(200);
    QVERIFY(win_->grab().save(QString::fromStdString((test::artifacts_dir() / "presplit_other_body_no_move.png").string())));
}

void TestPresplit::another_joint_type_keeps_the_moved_planes() {
    const fs::path model = dir_ / "block.stl";
    test::write_box_stl(model, 0.0, 450.0);
    QVERIFY(load_stl_from_path(*win_, model));
    QVERIFY(ensure_project_dir(*win_, (dir_ / "block").string()));
    wait_sewn(*win_);
    set_sizes(*win_, 200, 200, 200);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->ui->radioButton_FemFem->isChecked());
    win_->presplit().plane_move_step_mm = 5.0;
    for (int i = 0; i < 6; ++i) ui::move_planes(*win_, "x", 1);
    compare_near(coordinates(*win_, 0), {-45, 155, 355, 555});
    // The boundary rule gave Z one plane beyond each end of the body.
    compare_near(coordinates(*win_, 2), {-201, -1, 199, 399, 599});
    const std::size_t boxes = win_->presplit().grid_cubes.size();

    // No tenon: nothing stands out of a cut face either, the planes stay.
    win_->ui->radioButton_NoTenon->setChecked(true);
    compare_near(coordinates(*win_, 0), {-45, 155, 355, 555});

    // A lap joint's lip stands out: every gap shrinks by it, the moved grid keeps its offset.
    win_->ui->doubleSpinBox_LapHeight->setValue(2.5);
    win_->ui->radioButton_LapJoint->setChecked(true);
    const double step = 200.0 - 2.5;
    const planning::Bounds bounds{0, 450, 0, 450, 0, 450};
    const auto fresh = planning::grid_layout(bounds, {step, step, step}, win_->presplit().PLANE_MARGIN_MM, false);
    const double first = fresh.positions[0].front() + 30.0;
    compare_near(coordinates(*win_, 0), {first, first + step, first + 2 * step, first + 3 * step});
    // Y was never moved: the planes of a new grid. Z keeps the plane at the grid's start.
    compare_near(coordinates(*win_, 1), fresh.positions[1]);
    compare_near(coordinates(*win_, 2), {-1 - step, -1, -1 + step, -1 + 2 * step, -1 + 3 * step});
    QCOMPARE(win_->presplit().cube_size_x, step);
    QCOMPARE(win_->presplit().grid_cubes.size(), boxes);
    QCOMPARE(win_->presplit().grid_cubes.front().min[0], first);
    QVERIFY(win_->project_modified);

    // Save keeps them.
    QVERIFY(save_project(*win_));
    const auto saved = core::read_project_file(*win_->project_file);
    std::vector<double> saved_x;
    for (const auto& plane : saved.planes)
        if (plane.normal[0] == 1.0) saved_x.push_back(plane.position[0]);
    std::sort(saved_x.begin(), saved_x.end());
    compare_near(saved_x, coordinates(*win_, 0));

    // Back to female/female: the same planes as before the lap joint.
    win_->ui->radioButton_FemFem->setChecked(true);
    compare_near(coordinates(*win_, 0), {-45, 155, 355, 555});
}

void TestPresplit::drag_along_y_then_escape_puts_the_plane_back() {
    enter_with_box();
    look_from_front();
    win_->vtk_widget->setFocus();
    QTest::keyClick(win_->vtk_widget, Qt::Key_Y);
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::optional<std::string>("y"));
    win_->project_modified = false;

    // The nearest Y plane, seen from the -Y side, in widget pixels.
    std::shared_ptr<view::PlaneSpec> front;
    for (const auto& plane : win_->presplit().planes)
        if (plane->axis() == 1 && (!front || plane->coordinate() < front->coordinate())) front = plane;
    QVERIFY(front);
    const QPoint at = widget_point(*win_, {225, front->coordinate(), 225});
    QVERIFY(ui::pick_plane_at(*win_, at.x(), at.y(), std::string("y")) == front);
    QVERIFY(!ui::pick_plane_at(*win_, at.x(), at.y(), std::string("z")));  // Z planes are not candidates

    QTest::mousePress(win_->vtk_widget, Qt::LeftButton, {}, at);
    QVERIFY(win_->presplit()._presplit_drag_active);
    QVERIFY(win_->presplit()._presplit_dragged_plane == front);
    QTest::mouseMove(win_->vtk_widget, at + QPoint(0, -60));
    QTRY_VERIFY(front->coordinate() > -75 + 1);  // pulled towards the body, at least to the margin box
    QTest::keyClick(win_->vtk_widget, Qt::Key_Escape);
    QVERIFY(!win_->presplit()._presplit_drag_active);
    QCOMPARE(front->coordinate(), -75.0);
    QVERIFY(!win_->project_modified);
    QVERIFY(win_->plt->interactor()->GetInteractorStyle());  // the camera works again
    // The next Esc clears the filter.
    QTest::keyClick(win_->vtk_widget, Qt::Key_Escape);
    QVERIFY(!win_->presplit()._presplit_drag_axis_filter);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
}

void TestPresplit::released_drag_lays_out_the_planes_it_left() {
    enter_with_box();
    auto y_plane = [&](double at) {
        for (const auto& plane : win_->presplit().planes)
            if (plane->axis() == 1 && std::abs(plane->coordinate() - at) < 1e-6) return plane;
        return std::shared_ptr<view::PlaneSpec>();
    };
    const auto plane = y_plane(125);
    QVERIFY(plane);
    // The drag as the event filter drives it, without the pick.
    win_->presplit()._presplit_drag_active = true;
    win_->presplit()._presplit_dragged_plane = plane;
    win_->presplit()._presplit_drag_start_axis_value = 125.0;
    ui::move_single_plane_to(*win_, plane, 225.0, true);
    ui::_end_plane_drag(*win_);
    // Pushed up by 100: the plane below follows at the cell size, the ones above stay, and a
    // plane is added below the body, which the one that followed no longer passes.
    compare_near(coordinates(*win_, 1), {-175, 25, 225, 325, 525});
    QVERIFY(win_->project_modified);
    QCOMPARE(win_->presplit().pending_presplit_planes->size(), win_->presplit().planes.size());
    // The rule runs on every axis: Z, whose grid starts on the margin box and may end inside
    // the body, gets a plane beyond each side too.
    compare_near(coordinates(*win_, 2), {-201, -1, 199, 399, 599});
    QCOMPARE(win_->presplit().grid_cubes.size(), std::size_t(4 * 5 * 5));
}

void TestPresplit::closing_the_tools_cancels_a_plane_drag() {
    enter_with_box();
    look_from_front();
    // The window's PreSplit is the tool its registry holds, and one of the tools it closes.
    QVERIFY(win_->tools.get<ui::PresplitTool>() == &win_->presplit());
    services::Tool* tool = win_->tools.tool(services::ToolId::PreSplit);
    QVERIFY(tool);
    QVERIFY(!tool->is_open());
    win_->project_modified = false;

    std::shared_ptr<view::PlaneSpec> front;
    for (const auto& plane : win_->presplit().planes)
        if (plane->axis() == 1 && (!front || plane->coordinate() < front->coordinate())) front = plane;
    QVERIFY(front);
    const double start = front->coordinate();
    const QPoint at = widget_point(*win_, {225, start, 225});
    win_->vtk_widget->setFocus();
    QTest::keyClick(win_->vtk_widget, Qt::Key_Y);  // planes are dragged along the axis chosen
    QTest::mousePress(win_->vtk_widget, Qt::LeftButton, {}, at);
    QVERIFY(tool->is_open());
    QTest::mouseMove(win_->vtk_widget, at + QPoint(0, -60));
    QTRY_VERIFY(front->coordinate() > start + 1);
    win_->plt->render_now();
    QVERIFY(win_->grab().save(QString::fromStdString((test::artifacts_dir() / "presplit_plane_drag.png").string())));

    // Another tool opening closes the others: the drag ends, the plane goes back.
    QVERIFY(win_->_close_other_overlays(services::ToolId::Rotate));
    QVERIFY(!tool->is_open());
    QVERIFY(!win_->presplit()._presplit_dragged_plane);
    QCOMPARE(front->coordinate(), start);
    QVERIFY(!win_->project_modified);
    QVERIFY(win_->plt->interactor()->GetInteractorStyle());  // the camera works again
    QTest::mouseRelease(win_->vtk_widget, Qt::LeftButton, {}, at + QPoint(0, -60));
    QCOMPARE(front->coordinate(), start);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
}

void TestPresplit::size_fields_elsewhere_leave_presplit_the_panel_sizes_do_not() {
    auto* other = new QDoubleSpinBox(win_.get());
    other->setObjectName("jointDepth");
    other->setToolTip("Tenon SIZE along the cut");
    auto* unrelated = new QDoubleSpinBox(win_.get());
    unrelated->setObjectName("lipClearance");
    unrelated->setToolTip("Clearance of the lip");
    enter_with_box();
    auto* guard = qobject_cast<ui::PresplitPrerequisiteMonitor*>(win_->presplit().presplit_prereq_monitor.data());
    QVERIFY(guard && guard->active());
    const auto labels = guard->watched_labels();
    QCOMPARE(std::count(labels.begin(), labels.end(), "jointDepth"), 2);  // value and editing finished
    QCOMPARE(std::count(labels.begin(), labels.end(), "XspinBox"), 0);

    win_->ui->XspinBox->setValue(180);
    unrelated->setValue(3.0);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    other->setValue(7.0);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PREPARE));
    QVERIFY(!guard->active());
    QVERIFY(win_->presplit().pending_presplit_planes);  // the configuration survives
    // Back in Prepare the same field changes nothing.
    other->setValue(8.0);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PREPARE));
    // Entering twice in a row connects nothing twice.
    win_->mode_manager->request(AppMode::PRESPLIT);
    const std::size_t connections = guard->watched_labels().size();
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(guard->watched_labels().size(), connections);
    // Outside the PreSplit leaving it does nothing.
    win_->mode_manager->request(AppMode::PREPARE);
    disable_presplit_if_active(*win_);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PREPARE));
}

void TestPresplit::saved_project_reopens_with_its_planes() {
    const fs::path model = dir_ / "block.stl";
    test::write_box_stl(model, 0.0, 450.0);
    QVERIFY(load_stl_from_path(*win_, model));
    QVERIFY(ensure_project_dir(*win_, (dir_ / "block").string()));
    wait_sewn(*win_);
    set_sizes(*win_, 200, 200, 200);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->presplit().planes_created);
    win_->presplit().plane_move_step_mm = 5.0;
    ui::move_planes(*win_, "x", 1);
    ui::move_planes(*win_, "z", -1);
    const auto x = coordinates(*win_, 0), z = coordinates(*win_, 2);
    QVERIFY(save_project(*win_));
    const fs::path project = *win_->project_file;
    win_.reset();

    win_ = make_window();
    QVERIFY(win_);
    QVERIFY(load_project(*win_, project));
    wait_sewn(*win_);
    QVERIFY(win_->presplit().pending_presplit_planes);
    QVERIFY(win_->presplit().planes.empty());
    win_->mode_manager->request(AppMode::PRESPLIT);
    compare_near(coordinates(*win_, 0), x);
    compare_near(coordinates(*win_, 2), z);
    QCOMPARE(win_->presplit().cube_size_x, 200.0);
    QCOMPARE(win_->presplit().grid_cubes.size(), std::size_t(4 * 4 * 4));
}

void TestPresplit::open_asks_to_save_only_after_a_change() {
    const fs::path model = dir_ / "block.stl";
    test::write_box_stl(model, 0.0, 450.0);
    QVERIFY(load_stl_from_path(*win_, model));
    QVERIFY(ensure_project_dir(*win_, (dir_ / "block").string()));
    wait_sewn(*win_);
    QVERIFY(save_project(*win_));
    QVERIFY(!win_->project_modified);
    // Looking at the grid the saved settings give changes nothing.
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->presplit().planes_created);
    win_->mode_manager->request(AppMode::PREPARE);
    QVERIFY(!win_->project_modified);
    // File > Open as a user does it, the file dialog closed: the save question asked first, if any.
    const auto question_at_open = [&] {
        auto question = std::make_shared<QString>();
        auto box = test::press_in_next_message_box(QMessageBox::Cancel, question, 5000);
        auto dialog = test::on_next_dialog<QFileDialog>([](QFileDialog* d) { d->reject(); }, "openFileDialog", 5000);
        win_->ui->actionOpen->trigger();
        return *question;
    };
    QCOMPARE(question_at_open(), QString());
    // A moved plane is a change: File > Open asks first.
    win_->mode_manager->request(AppMode::PRESPLIT);
    ui::move_planes(*win_, "x", 1);
    QVERIFY(win_->project_modified);
    QCOMPARE(question_at_open(), QString("Do you want to save your Workzone?"));
}

void TestPresplit::ghost_key_only_in_presplit() {
    const fs::path model = dir_ / "block.stl";
    test::write_box_stl(model, 0.0, 450.0);
    QVERIFY(load_stl_from_path(*win_, model));
    wait_sewn(*win_);
    const double opacity = win_->mesh->GetProperty()->GetOpacity();
    handle_presplit_ghost_hotkey(*win_);
    QVERIFY(!win_->presplit()._presplit_ghost_only);
    win_->mode_manager->request(AppMode::PRESPLIT);
    handle_presplit_ghost_hotkey(*win_);
    QVERIFY(win_->presplit()._presplit_ghost_only);
    QVERIFY(win_->mesh->GetProperty()->GetOpacity() < opacity);
    handle_presplit_ghost_hotkey(*win_);
    QCOMPARE(win_->mesh->GetProperty()->GetOpacity(), opacity);
    handle_presplit_ghost_hotkey(*win_);
    win_->mode_manager->request(AppMode::PREPARE);  // leaving ends the ghost
    QVERIFY(!win_->presplit()._presplit_ghost_only);
    QCOMPARE(win_->mesh->GetProperty()->GetOpacity(), opacity);
}

void TestPresplit::screenshot_on_a_real_model() {
    const auto model = test::shared_mesh("armadillo_52k.stl");
    if (!model) QSKIP("The shared meshes are absent");
    QVERIFY(load_stl_from_path(*win_, *model));
    wait_sewn(*win_);
    set_sizes(*win_, 120, 120, 120);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->presplit().planes.size() >= 6);
    QTest::keyClick(win_->vtk_widget, Qt::Key_Z);
    win_->plt->reset_camera();
    win_->plt->render_now();
    QTest::qWait(300);
    win_->plt->render_now();
    const QImage image = win_->screen()->grabWindow(win_->winId()).toImage();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / "presplit_armadillo.png").string())));
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("presplit_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestPresplit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_presplit.moc"
