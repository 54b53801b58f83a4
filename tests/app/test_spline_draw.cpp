// The Spline mode of the Cut by Plane/Spline command on the real window: the Plane/Spline
// switch, clicks that draw open and closed curves on a real mesh, Escape ending a curve, the
// sheet and its intersection preview, the curve gizmo moving the curve with one undo entry, and
// the drawing following the body when it is replaced.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_spline_mode.hpp"
#include "cut_by_plane/draw_session.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "cut_by_plane/gizmo_drive.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "ui/main_window.hpp"
#include "ui/optional_operations.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <vtkActor.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using cut_by_plane::SplineCutMode;
using cut_by_plane::SplineDrawSession;
using State = SplineDrawSession::State;

class TestSplineDraw : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void switching_plane_and_spline();
    void clicks_draw_an_open_curve_and_escape_ends_it();
    void closed_curve_lies_on_the_skin();
    void gizmo_moves_the_curve_with_one_undo_entry();
    void deleting_a_point_is_one_undo_entry_and_a_refused_one_none();
    void drawing_follows_a_new_body();

private:
    SplineCutMode* open_spline(const char* mesh);
    QWidget* view() const { return static_cast<QWidget*>(win_->vtk_widget); }
    int height() const { return win_->plt->render_window()->GetSize()[1]; }
    // Display coordinates (device pixels, origin bottom left) to the view widget's.
    QPoint widget_pos(int x, int y) const {
        const double r = view()->devicePixelRatioF();
        return QPoint(int(x / r), int((height() - y) / r));
    }
    void mouse(QEvent::Type type, int x, int y, Qt::MouseButton button = Qt::LeftButton) {
        const QPoint at = widget_pos(x, y);
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, QPointF(at), QPointF(view()->mapToGlobal(at)), type == QEvent::MouseMove ? Qt::NoButton : button,
                          held, Qt::NoModifier);
        QApplication::sendEvent(view(), &event);
        QCoreApplication::processEvents();
    }
    void click(int x, int y) {
        mouse(QEvent::MouseButtonPress, x, y);
        mouse(QEvent::MouseButtonRelease, x, y);
    }
    void escape() {
        QTest::keyClick(win_.get(), Qt::Key_Escape);
        QCoreApplication::processEvents();
    }
    QString status_text() const { return win_->statusBar()->currentMessage(); }
    void save_view(const char* name) {
        win_->plt->render();
        QCoreApplication::processEvents();
        const QImage shot = win_->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(QString::fromStdString((test::artifacts_dir() / name).string())));
    }
    // Pixels that land on the body, spread around the view's centre.
    std::vector<std::pair<int, int>> body_pixels(SplineDrawSession& s, int wanted) {
        std::vector<std::pair<int, int>> out;
        const int w = win_->plt->render_window()->GetSize()[0], h = height();
        for (int ring = 1; ring < 12 && int(out.size()) < wanted; ++ring)
            for (int k = 0; k < wanted && int(out.size()) < wanted; ++k) {
                const double a = 2 * M_PI * k / wanted;
                const int x = int(w / 2 + std::cos(a) * ring * 20), y = int(h / 2 + std::sin(a) * ring * 20);
                if (ring > 2 && s._pick_on_model(x, y)) out.emplace_back(x, y);
            }
        return out;
    }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
};

void TestSplineDraw::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    win_->resize(1280, 800);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    win_->set_project_dir(zone_);
}

void TestSplineDraw::cleanup() { win_.reset(); }

SplineCutMode* TestSplineDraw::open_spline(const char* mesh) {
    const auto source = test::shared_mesh(mesh);
    if (!source) return nullptr;
    fs::copy_file(*source, zone_ / mesh, fs::copy_options::overwrite_existing);
    if (!controllers::load_stl_from_path(*win_, zone_ / mesh, false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    auto* command = cut_by_plane::cut_command_of(*win_);
    if (!command) return nullptr;
    win_->optional_ops.confirm_cut_by_plane();
    if (!command->active()) return nullptr;
    SplineCutMode* mode = command->spline_mode();
    QTest::mouseClick(mode->spline_button(), Qt::LeftButton);
    return mode->session() ? mode : nullptr;
}

void TestSplineDraw::switching_plane_and_spline() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    auto* command = cut_by_plane::cut_command_of(*win_);
    QVERIFY(mode->spline_active());
    QVERIFY(!command->gizmo());
    QVERIFY(command->zones().empty());
    QVERIFY(mode->widgets().box->isVisible());
    QVERIFY(!mode->plane_button()->isChecked());
    // Choosing Spline again does nothing: the same session stays.
    SplineDrawSession* first = mode->session();
    QTest::mouseClick(mode->spline_button(), Qt::LeftButton);
    QCOMPARE(mode->session(), first);
    // The Closed check follows the session while it has no point; the tenon frame and Preview
    // show only for a closed curve.
    mode->widgets().closed->setChecked(false);
    QVERIFY(!first->closed);
    QVERIFY(!mode->widgets().tenon_frame->isVisible());
    QVERIFY(!mode->widgets().preview->isVisible());
    mode->widgets().closed->setChecked(true);
    QVERIFY(mode->widgets().preview->isVisible());
    // Plane: the session goes, the plane gizmo and its zones come back.
    QTest::mouseClick(mode->plane_button(), Qt::LeftButton);
    QVERIFY(!mode->session());
    QVERIFY(!mode->spline_active());
    QVERIFY(command->gizmo());
    QVERIFY(!command->zones().empty());
    QVERIFY(!mode->widgets().box->isVisible());
    // The command reopens in the mode it was left in.
    QTest::mouseClick(mode->spline_button(), Qt::LeftButton);
    win_->optional_ops.toggle_cut_by_plane_bar(false);
    QVERIFY(!mode->session());
    win_->optional_ops.confirm_cut_by_plane();
    QVERIFY(command->active());
    QVERIFY(mode->spline_active());
    QVERIFY(mode->session());
}

void TestSplineDraw::clicks_draw_an_open_curve_and_escape_ends_it() {
    if (!test::shared_mesh("armadillo_52k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("armadillo_52k.stl");
    QVERIFY(mode);
    mode->widgets().closed->setChecked(false);
    SplineDrawSession* s = mode->session();
    QVERIFY(!s->closed);
    const int w = win_->plt->render_window()->GetSize()[0], h = height();
    click(w / 2 - 150, h / 2 + 40);
    QCOMPARE(s->point_count(), 1);
    QCOMPARE(s->state, State::drawing);
    QVERIFY(s->plane.has_value());
    // The press of the next click is consumed: the camera does not turn while drawing.
    click(w / 2, h / 2 - 30);
    click(w / 2 + 160, h / 2 + 20);
    // A drag of more than 3 px places nothing.
    mouse(QEvent::MouseButtonPress, w / 2 + 60, h / 2 + 60);
    mouse(QEvent::MouseButtonRelease, w / 2 + 65, h / 2 + 60);
    QCOMPARE(s->point_count(), 3);
    // Every point lies in the creation plane.
    for (const auto& p : s->curve.points) QVERIFY(std::abs((p - s->plane->origin).dot(s->plane->normal)) < 1e-6);
    QVERIFY(mode->widgets().clear->isEnabled());
    QVERIFY(!mode->widgets().cut->isEnabled());
    QVERIFY(!mode->widgets().closed->isEnabled());
    escape();
    QCOMPARE(s->state, State::editing);
    QCOMPARE(status_text(), QString("Curve finished, rotation is free again."));
    QVERIFY(mode->widgets().cut->isEnabled());
    // The sheet and the preview of where it meets the body, red and blue either side of the
    // creation plane.
    QVERIFY(s->surface_actor());
    QVERIFY(s->surface_line() && s->surface_line()->size() == std::size_t(24 * 2 + 3));
    vtkPolyData* preview = s->intersection_preview();
    QVERIFY(preview && preview->GetNumberOfLines() > 50);
    vtkDataArray* colours = preview->GetCellData()->GetScalars();
    QVERIFY(colours);
    int red = 0, blue = 0;
    for (vtkIdType i = 0; i < colours->GetNumberOfTuples(); ++i) (colours->GetComponent(i, 0) > 0 ? red : blue)++;
    QVERIFY(red > 0 && blue > 0);
    save_view("spline_open_curve_drawn.png");
    // Escape while editing asks to leave: the question names the curve.
    QCOMPARE(cut_by_plane::cut_command_of(*win_)->leave_losses().value(0), QString("the curve being edited"));
    // Hovering highlights what is under the cursor: the pass point or one of its handles.
    const auto [px, py] = s->_to_screen(s->curve.points[1]);
    mouse(QEvent::MouseMove, int(px), int(py));
    QVERIFY(s->hover() && s->hover()->index == 1);
    const double radius = s->world_radius(s->curve.points[1], 5.0);
    QVERIFY(s->hover()->kind == cut_by_plane::PickTarget::Kind::handle ||
            s->point_actors()[1].first->GetScale()[0] > 1.4 * radius);
}

void TestSplineDraw::closed_curve_lies_on_the_skin() {
    if (!test::shared_mesh("armadillo_52k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("armadillo_52k.stl");
    QVERIFY(mode);
    SplineDrawSession* s = mode->session();
    QVERIFY(s->closed);
    const auto pixels = body_pixels(*s, 5);
    QCOMPARE(int(pixels.size()), 5);
    for (int i = 0; i < 3; ++i) click(pixels[std::size_t(i)].first, pixels[std::size_t(i)].second);
    QCOMPARE(s->point_count(), 3);
    escape();
    QCOMPARE(s->state, State::drawing);
    QCOMPARE(status_text(), QString("Place at least four points before ending the curve."));
    for (int i = 3; i < 5; ++i) click(pixels[std::size_t(i)].first, pixels[std::size_t(i)].second);
    QCOMPARE(s->point_count(), 5);
    const spline::Skin* skin = s->_skin_locator();
    QVERIFY(skin);
    for (const auto& p : s->curve.points) QVERIFY(skin->distance(p) < spline::PROJECT_MAX_ERROR_MM);
    // A click on the same pixel again is refused by the spacing rule.
    click(pixels[4].first, pixels[4].second);
    QCOMPARE(s->point_count(), 5);
    // Ctrl+Z while drawing removes the last point.
    QTest::keyClick(win_.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(s->point_count(), 4);
    escape();
    QCOMPARE(s->state, State::editing);
    QVERIFY(mode->widgets().preview->isEnabled());
    QVERIFY(!mode->widgets().cut->isEnabled());
    QVERIFY(s->loop_points().has_value());
    save_view("spline_closed_curve_drawn.png");
    // The context menu on a pass point (one its handles do not cover) offers its deletion and
    // the load.
    std::optional<std::pair<int, int>> on_point;
    for (const auto& p : s->curve.points) {
        const auto [px, py] = s->_to_screen(p);
        const auto target = s->_pick(int(px), int(py));
        if (target && target->kind == cut_by_plane::PickTarget::Kind::point) {
            on_point = std::make_pair(int(px), int(py));
            break;
        }
    }
    QVERIFY(on_point);
    mouse(QEvent::MouseButtonPress, on_point->first, on_point->second, Qt::RightButton);
    QTRY_VERIFY(mode->last_menu());
    QStringList items;
    for (QAction* a : mode->last_menu()->actions())
        if (!a->isSeparator()) items << a->text();
    QCOMPARE(items, QStringList({"Delete point", "Load saved curve..."}));
    mode->last_menu()->close();
}

void TestSplineDraw::gizmo_moves_the_curve_with_one_undo_entry() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    mode->widgets().closed->setChecked(false);
    SplineDrawSession* s = mode->session();
    const int w = win_->plt->render_window()->GetSize()[0], h = height();
    click(w / 2 - 200, h / 2);
    click(w / 2 + 200, h / 2 + 20);
    escape();
    QCOMPARE(s->state, State::editing);
    QVERIFY(s->set_gizmo_visible(true));
    QVERIFY(s->gizmo_visible());
    const auto before_points = s->curve.points;
    const spline::CreationPlane before_plane = *s->plane;
    // Grab the X arrow (along u) a little way out from the centre and drag it along u.
    auto* gizmo = s->gizmo()->gizmo();
    const auto centre = s->curve_midpoint();
    QVERIFY(centre);
    std::optional<std::pair<int, int>> grab;
    for (double t = 0.4; t < 1.8 && !grab; t += 0.1) {
        const auto [gx, gy] = s->_to_screen(*centre + s->plane->u * (t * gizmo->base_scale));
        if (gizmo->_pick_handle(int(gx), int(gy)).first == cut_by_plane::HandleType::TX) grab = std::make_pair(int(gx), int(gy));
    }
    QVERIFY(grab);
    QVERIFY(s->gizmo_picks(grab->first, grab->second));
    mouse(QEvent::MouseButtonPress, grab->first, grab->second);
    QVERIFY(s->gizmo_dragging());
    for (int step = 1; step <= 8; ++step) {
        QMouseEvent move(QEvent::MouseMove, QPointF(widget_pos(grab->first + step * 15, grab->second)),
                         QPointF(view()->mapToGlobal(widget_pos(grab->first + step * 15, grab->second))), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view(), &move);
        QCoreApplication::processEvents();
    }
    mouse(QEvent::MouseButtonRelease, grab->first + 120, grab->second);
    QVERIFY(!s->gizmo_dragging());
    const spline::Vec3 shift = s->curve.points[0] - before_points[0];
    QVERIFY2(shift.norm() > 1.0, "the curve moved");
    // A translation along u in 5 mm steps; the plane moved with it.
    QVERIFY(std::abs(shift.dot(before_plane.u) - 5.0 * std::round(shift.dot(before_plane.u) / 5.0)) < 1e-6);
    QVERIFY((shift - before_plane.u * shift.dot(before_plane.u)).norm() < 1e-6);
    QVERIFY((s->plane->origin - before_plane.origin - shift).norm() < 1e-6);
    save_view("spline_gizmo_moved.png");
    // One undo entry for the whole drag: Ctrl+Z brings curve and plane back.
    QTest::keyClick(win_.get(), Qt::Key_Z, Qt::ControlModifier);
    QVERIFY((s->curve.points[0] - before_points[0]).norm() < 1e-9);
    QVERIFY((s->plane->origin - before_plane.origin).norm() < 1e-9);
    QVERIFY(!s->undo());
    // Clear hides the gizmo.
    mode->clear_cut_spline();
    QVERIFY(!s->gizmo_visible());
    QCOMPARE(s->state, State::idle);
}

void TestSplineDraw::deleting_a_point_is_one_undo_entry_and_a_refused_one_none() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    mode->widgets().closed->setChecked(false);
    SplineDrawSession* s = mode->session();
    const int w = win_->plt->render_window()->GetSize()[0], h = height();
    click(w / 2 - 200, h / 2);
    click(w / 2, h / 2 + 10);
    click(w / 2 + 200, h / 2 + 20);
    escape();
    QCOMPARE(s->state, State::editing);
    const auto points = s->curve.points;
    QCOMPARE(points.size(), std::size_t(3));
    QVERIFY(!s->delete_point(99));
    QVERIFY(s->delete_point(1));
    QCOMPARE(s->curve.points.size(), std::size_t(2));
    QVERIFY(s->undo());
    QCOMPARE(s->curve.points.size(), std::size_t(3));
    QVERIFY((s->curve.points[1] - points[1]).norm() < 1e-9);
    QVERIFY(!s->undo());  // the refused deletion left no entry
}

void TestSplineDraw::drawing_follows_a_new_body() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    mode->widgets().closed->setChecked(false);
    SplineDrawSession* s = mode->session();
    const int w = win_->plt->render_window()->GetSize()[0], h = height();
    click(w / 2 - 200, h / 2);
    click(w / 2 + 200, h / 2 + 20);
    escape();
    const auto points = s->curve.points;
    const auto old_bounds = s->bounds;
    // What a cut, an undo or a redo does: another body becomes the current one.
    io::write_stl(zone_ / "other.stl", test::extrude(test::circle_ring(0.0, 0.0, 30.0, 32), {}, {0.0, 20.0, 60.0}));
    cut_by_plane::cut_command_of(*win_)->_display_cut_pieces({zone_ / "other.stl"});
    SplineDrawSession* next = mode->session();
    QVERIFY(next);
    QVERIFY(next->bounds != old_bounds);
    QCOMPARE(next->bounds[5], 60.0);
    QCOMPARE(next->state, State::editing);
    QCOMPARE(next->curve.points.size(), points.size());
    QVERIFY((next->curve.points[0] - points[0]).norm() < 1e-9);
    // Its preview meets the new body.
    QVERIFY(!next->surface_line() || next->surface_line()->size() > 2);
}

QTEST_MAIN(TestSplineDraw)
#include "test_spline_draw.moc"
