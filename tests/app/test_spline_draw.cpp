// The Spline mode of the Cut by Plane/Spline command on the real window: the Plane/Spline
// switch, clicks that draw open and closed curves on a real mesh, Escape, Enter and Delete,
// dragging a point on the skin, the sheet and its intersection preview, the curve gizmo moving
// the curve with one undo entry, the skin built ahead off the GUI thread, the drawing following
// the body when it is replaced; and a painted body drawn on, previewed and cut through the
// panel's buttons, its pieces checked on disk and Ctrl+Z bringing it back.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_spline_mode.hpp"
#include "cut_by_plane/draw_session.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "cut_by_plane/gizmo_drive.hpp"
#include "cut_by_plane/skin_build.hpp"
#include "cut_by_plane/spline_cut_run.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "surfacic/piece_io.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "geodesic_ball.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QCursor>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTimer>
#include <QTest>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPolyData.h>
#include <vtkRenderWindow.h>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using cut_by_plane::SplineCutMode;
using cut_by_plane::SplineDrawSession;
using State = SplineDrawSession::State;

namespace {

// The painted fixture: bands of paint, each face's shade set by its index, and a sidecar
// whose provenance is not the face's own index (so a piece carrying the body's sidecar, or
// none, shows).
constexpr std::int32_t SRC_BASE = 1000;

struct PaintedBall {
    fs::path file;
    double volume = 0.0;
    std::vector<geom::Rgb> paint;  // by face
    geom::Rgb paint_of(std::int32_t src) const { return paint.at(std::size_t(src - SRC_BASE)); }
};

PaintedBall write_painted_ball(const fs::path& zone) {
    geom::IndexedMesh ball = test::geodesic_ball(4, 30.0);
    std::vector<std::int32_t> src(std::size_t(ball.F.rows()));
    ball.face_rgb.resize(src.size());
    const std::array<geom::Rgb, 3> bands = {geom::Rgb{200, 60, 40}, geom::Rgb{230, 200, 60}, geom::Rgb{60, 110, 200}};
    for (std::size_t f = 0; f < src.size(); ++f) {
        src[f] = SRC_BASE + std::int32_t(f);
        const double z = (ball.V.row(ball.F(Eigen::Index(f), 0)) + ball.V.row(ball.F(Eigen::Index(f), 1)) +
                          ball.V.row(ball.F(Eigen::Index(f), 2)))(2) / 3.0;
        geom::Rgb colour = bands[std::size_t(std::clamp(int((z + 30.0) / 20.0), 0, 2))];
        colour[1] = std::uint8_t(colour[1] - f % 4 * 8);
        ball.face_rgb[f] = colour;
    }
    PaintedBall out{zone / "ball.ply", geom::signed_volume(ball), ball.face_rgb};
    io::write_ply(out.file, ball);
    io::write_sidecar(out.file, src);
    return out;
}

// A message box met while a run is expected to go through: closed, its text kept for the report.
[[nodiscard]] test::DialogWatch refuse_next_message_box(const std::shared_ptr<QString>& text, int timeout_ms) {
    return test::on_next_dialog<QMessageBox>(
        [text](QMessageBox* box) {
            *text = box->text();
            box->reject();
        },
        {}, timeout_ms);
}

std::vector<fs::path> pieces_of(const fs::path& zone, const std::string& stem) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(zone))
        if (e.is_regular_file() && e.path().stem().string().rfind(stem + "-", 0) == 0 && e.path().extension() != ".npz")
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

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
    void enter_and_delete_reach_the_session_through_the_view();
    void refused_clicks_and_keys_are_said_on_the_status_line();
    void dragging_a_closed_curve_point_keeps_it_on_the_skin();
    void drawing_follows_a_new_body();
    void painted_body_drawn_previewed_and_cut_through_the_panel();
    void painted_body_cut_along_an_open_curve_through_the_panel();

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
    // A key typed in the view with the cursor over a display position: the view hands it to
    // the interactor, whose key observers see VTK's key names.
    void key_in_view(Qt::Key key, Qt::KeyboardModifiers modifiers, int x, int y) {
        QCursor::setPos(view()->mapToGlobal(widget_pos(x, y)));
        QTRY_COMPARE(view()->mapFromGlobal(QCursor::pos()), widget_pos(x, y));
        QTest::keyClick(view(), key, modifiers);
        QCoreApplication::processEvents();
    }
    // A pass point of the curve that the pointer picks as a point (not one of its handles).
    std::optional<std::pair<int, int>> point_pixel(SplineDrawSession& s, int* index = nullptr) {
        for (int i = 0; i < s.point_count(); ++i) {
            const auto [px, py] = s._to_screen(s.curve.points[std::size_t(i)]);
            const auto target = s._pick(int(px), int(py));
            if (target && target->kind == cut_by_plane::PickTarget::Kind::point && target->index == i) {
                if (index) *index = i;
                return std::make_pair(int(px), int(py));
            }
        }
        return std::nullopt;
    }
    SplineCutMode* open_painted_ball(PaintedBall& ball);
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
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    if (!command) return nullptr;
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->confirm_cut_by_plane();
    if (!command->active()) return nullptr;
    SplineCutMode* mode = command->spline_mode();
    QTest::mouseClick(mode->spline_button(), Qt::LeftButton);
    return mode->session() ? mode : nullptr;
}

void TestSplineDraw::switching_plane_and_spline() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    QVERIFY(mode->spline_active());
    QVERIFY(!command->gizmo());
    QVERIFY(command->zones().empty());
    QVERIFY(mode->widgets().box->isVisible());
    QVERIFY(!mode->plane_button()->isChecked());
    // Choosing Spline again does nothing: the same session stays.
    SplineDrawSession* first = mode->session();
    QTest::mouseClick(mode->spline_button(), Qt::LeftButton);
    QCOMPARE(mode->session(), first);
    // The skin was started with the session, off the GUI thread; the session picks on it.
    QPointer<cut_by_plane::SkinBuild> build = mode->skin_build();
    QVERIFY(build);
    QTRY_VERIFY(build->ready());
    QVERIFY(build->skin());
    QCOMPARE(first->_skin_locator(), build->skin().get());
    // The Closed check follows the session while it has no point; the tenon frame and Preview
    // show only for a closed curve.
    mode->widgets().closed->setChecked(false);
    QVERIFY(!first->closed);
    QVERIFY(!mode->widgets().tenon_frame->isVisible());
    QVERIFY(!mode->widgets().preview->isVisible());
    mode->widgets().closed->setChecked(true);
    QVERIFY(mode->widgets().preview->isVisible());
    // Plane: the session goes with its skin, the plane gizmo and its zones come back.
    QTest::mouseClick(mode->plane_button(), Qt::LeftButton);
    QVERIFY(!mode->session());
    QVERIFY(!mode->skin_build());
    QTRY_VERIFY(!build);
    QVERIFY(!mode->spline_active());
    QVERIFY(command->gizmo());
    QVERIFY(!command->zones().empty());
    QVERIFY(!mode->widgets().box->isVisible());
    // The command reopens in the mode it was left in.
    QTest::mouseClick(mode->spline_button(), Qt::LeftButton);
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->toggle_cut_by_plane_bar(false);
    QVERIFY(!mode->session());
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->confirm_cut_by_plane();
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
    QCOMPARE(win_->tools.get<cut_by_plane::CutByPlaneCommand>()->leave_losses().value(0), QString("the curve being edited"));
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
    // The window system follows the right press with a context-menu event: the scene's menu must
    // not answer it (it would open over the curve's, under the held button).
    int scene_menus = 0;
    QTimer watch;
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, [&scene_menus] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu && menu->objectName() == "sceneContextMenu") ++scene_menus, menu->close();
    });
    watch.start();
    mouse(QEvent::MouseButtonPress, on_point->first, on_point->second, Qt::RightButton);
    const QPoint at = widget_pos(on_point->first, on_point->second);
    QContextMenuEvent menu_event(QContextMenuEvent::Mouse, at, view()->mapToGlobal(at), Qt::NoModifier);
    QApplication::sendEvent(view(), &menu_event);
    QTRY_VERIFY(mode->last_menu());
    QVERIFY(mode->last_menu()->isVisible());
    QCOMPARE(scene_menus, 0);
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

void TestSplineDraw::enter_and_delete_reach_the_session_through_the_view() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    mode->widgets().closed->setChecked(false);
    SplineDrawSession* s = mode->session();
    const int w = win_->plt->render_window()->GetSize()[0], h = height();
    // Enter and the keypad's Enter end the curve being drawn.
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::KeyboardModifiers(Qt::NoModifier)},
                                         std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)}}) {
        mode->clear_cut_spline();
        click(w / 2 - 200, h / 2);
        click(w / 2, h / 2 + 10);
        click(w / 2 + 200, h / 2 + 20);
        QCOMPARE(s->state, State::drawing);
        key_in_view(key, modifiers, w / 2, h / 2 - 100);
        QCOMPARE(s->state, State::editing);
        QCOMPARE(s->point_count(), 3);
    }
    // Delete removes the pass point under the cursor, and nothing away from the curve.
    key_in_view(Qt::Key_Delete, Qt::NoModifier, w / 2, h / 2 - 150);
    QCOMPARE(s->point_count(), 3);
    int index = -1;
    const auto at = point_pixel(*s, &index);
    QVERIFY(at);
    const auto kept = s->curve.points;
    key_in_view(Qt::Key_Delete, Qt::NoModifier, at->first, at->second);
    QCOMPARE(s->point_count(), 2);
    for (const auto& p : s->curve.points) QVERIFY((p - kept[std::size_t(index)]).norm() > 1e-9);
}

// What the drawing refuses is said where the user looks, whichever gesture asked: Enter with
// too few points as Escape does, a closed-curve click beside the body, a point on another.
void TestSplineDraw::refused_clicks_and_keys_are_said_on_the_status_line() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    SplineDrawSession* s = mode->session();
    QVERIFY(s->closed);
    const int w = win_->plt->render_window()->GetSize()[0], h = height();
    // The view's corner shows no body.
    QVERIFY(!s->_pick_on_model(12, 12));
    win_->statusBar()->clearMessage();
    click(12, 12);
    QCOMPARE(s->point_count(), 0);
    QCOMPARE(status_text(), QString("A closed curve is drawn on the body: click on its surface to place a point."));
    const auto pixels = body_pixels(*s, 3);
    QCOMPARE(int(pixels.size()), 3);
    for (const auto& [x, y] : pixels) click(x, y);
    QCOMPARE(s->point_count(), 3);
    win_->statusBar()->clearMessage();
    click(pixels[2].first, pixels[2].second);
    QCOMPARE(s->point_count(), 3);
    QCOMPARE(status_text(), QString("Point not placed: it lies too close to another point of the curve."));
    win_->statusBar()->clearMessage();
    key_in_view(Qt::Key_Return, Qt::NoModifier, w / 2, h / 2 - 100);
    QCOMPARE(s->state, State::drawing);
    QCOMPARE(status_text(), QString("Place at least four points before ending the curve."));
    save_view("spline_enter_with_too_few_points.png");

    // An open curve of one point: Enter says what Escape says.
    mode->clear_cut_spline();
    mode->widgets().closed->setChecked(false);
    QVERIFY(!s->closed);
    click(w / 2 - 200, h / 2);
    QCOMPARE(s->point_count(), 1);
    win_->statusBar()->clearMessage();
    key_in_view(Qt::Key_Enter, Qt::KeypadModifier, w / 2, h / 2 - 100);
    QCOMPARE(s->state, State::drawing);
    QCOMPARE(status_text(), QString("Place at least two points before ending the curve."));
    click(w / 2 + 200, h / 2 + 20);
    key_in_view(Qt::Key_Return, Qt::NoModifier, w / 2, h / 2 - 100);
    QCOMPARE(s->state, State::editing);
    QCOMPARE(status_text(), QString("Curve finished, rotation is free again."));
}

void TestSplineDraw::dragging_a_closed_curve_point_keeps_it_on_the_skin() {
    if (!test::shared_mesh("fandisk_13k.stl")) QSKIP("shared meshes absent");
    SplineCutMode* mode = open_spline("fandisk_13k.stl");
    QVERIFY(mode);
    SplineDrawSession* s = mode->session();
    QVERIFY(s->closed);
    const auto pixels = body_pixels(*s, 5);
    QCOMPARE(int(pixels.size()), 5);
    for (const auto& [x, y] : pixels) click(x, y);
    escape();
    QCOMPARE(s->state, State::editing);
    int index = -1;
    const auto at = point_pixel(*s, &index);
    QVERIFY(at);
    const auto before = s->curve.points;
    vtkCamera* camera = win_->plt->renderer()->GetActiveCamera();
    const spline::Vec3 eye(camera->GetPosition());
    // Drag toward the view's centre, over the body, in small steps.
    const int w = win_->plt->render_window()->GetSize()[0], h = height();
    const int dx = at->first < w / 2 ? 4 : -4, dy = at->second < h / 2 ? 4 : -4;
    mouse(QEvent::MouseButtonPress, at->first, at->second);
    QVERIFY(s->dragging());
    for (int step = 1; step <= 6; ++step) {
        const QPoint to = widget_pos(at->first + step * dx, at->second + step * dy);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), QPointF(view()->mapToGlobal(to)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view(), &move);
        QCoreApplication::processEvents();
    }
    mouse(QEvent::MouseButtonRelease, at->first + 6 * dx, at->second + 6 * dy);
    QVERIFY(!s->dragging());
    // The point moved, on the skin; the others stayed; the camera did not turn.
    const spline::Vec3 moved = s->curve.points[std::size_t(index)];
    QVERIFY((moved - before[std::size_t(index)]).norm() > 0.5);
    QVERIFY(s->_skin_locator()->distance(moved) < spline::PROJECT_MAX_ERROR_MM);
    for (int i = 0; i < s->point_count(); ++i)
        if (i != index) QVERIFY((s->curve.points[std::size_t(i)] - before[std::size_t(i)]).norm() < 1e-9);
    QVERIFY((spline::Vec3(camera->GetPosition()) - eye).norm() < 1e-9);
    // One undo entry for the whole drag.
    QVERIFY(s->undo());
    QVERIFY((s->curve.points[std::size_t(index)] - before[std::size_t(index)]).norm() < 1e-9);
    QVERIFY(!s->undo());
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
    QPointer<cut_by_plane::SkinBuild> old_build = mode->skin_build();
    QVERIFY(old_build);
    // What a cut, an undo or a redo does: another body becomes the current one.
    io::write_stl(zone_ / "other.stl", test::extrude(test::circle_ring(0.0, 0.0, 30.0, 32), {}, {0.0, 20.0, 60.0}));
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->_display_cut_pieces({zone_ / "other.stl"});
    SplineDrawSession* next = mode->session();
    QVERIFY(next);
    QVERIFY(next->bounds != old_bounds);
    QCOMPARE(next->bounds[5], 60.0);
    QCOMPARE(next->state, State::editing);
    QCOMPARE(next->curve.points.size(), points.size());
    QVERIFY((next->curve.points[0] - points[0]).norm() < 1e-9);
    // Its preview meets the new body.
    QVERIFY(!next->surface_line() || next->surface_line()->size() > 2);
    // Its skin is the new body's, built anew; the old build went.
    QVERIFY(mode->skin_build() && mode->skin_build() != old_build.data());
    const spline::Skin* skin = next->_skin_locator();
    QVERIFY(skin);
    QCOMPARE(skin->triangles()->GetNumberOfCells(), next->model_polydata->GetNumberOfCells());
    QTRY_VERIFY(!old_build);
}

SplineCutMode* TestSplineDraw::open_painted_ball(PaintedBall& ball) {
    ball = write_painted_ball(zone_);
    if (!controllers::load_stl_from_path(*win_, ball.file, false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    if (!command) return nullptr;
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->confirm_cut_by_plane();
    if (!command->active()) return nullptr;
    SplineCutMode* mode = command->spline_mode();
    QTest::mouseClick(mode->spline_button(), Qt::LeftButton);
    return mode->session() ? mode : nullptr;
}

// Every piece closed, named <stem>-001, -002 by decreasing volume, the volumes adding up to the
// body's, and every face that comes from the body painted as its source triangle was.
static void check_painted_pieces(const std::vector<fs::path>& pieces, const PaintedBall& ball) {
    QCOMPARE(pieces.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(pieces[0].filename().string()), QString("ball-001.ply"));
    QCOMPARE(QString::fromStdString(pieces[1].filename().string()), QString("ball-002.ply"));
    double sum = 0.0, previous = 1e300;
    for (const auto& path : pieces) {
        const geom::IndexedMesh piece = geom::from_polydata(io::read_piece_polydata(path));
        const auto edges = geom::edge_report(piece);
        QCOMPARE(edges.boundary, std::size_t(0));
        QVERIFY2(edges.closed_manifold(), path.filename().c_str());
        const double volume = geom::signed_volume(piece);
        QVERIFY(volume > 0.0 && volume <= previous * (1 + 1e-9));
        previous = volume;
        sum += volume;
        QCOMPARE(piece.face_rgb.size(), std::size_t(piece.F.rows()));
        QCOMPARE(piece.src_tri.size(), std::size_t(piece.F.rows()));
        long painted = 0;
        for (std::size_t f = 0; f < piece.src_tri.size(); ++f) {
            const std::int32_t src = piece.src_tri[f];
            if (src < 0) continue;
            QVERIFY2(src >= SRC_BASE, "the body's provenance, not the face index");
            QVERIFY(piece.face_rgb[f] == ball.paint_of(src));
            ++painted;
        }
        QVERIFY2(painted > 100, path.filename().c_str());
    }
    QVERIFY(std::abs(sum - ball.volume) < 1e-3 * ball.volume);
}

void TestSplineDraw::painted_body_drawn_previewed_and_cut_through_the_panel() {
    PaintedBall ball;
    SplineCutMode* mode = open_painted_ball(ball);
    QVERIFY(mode);
    SplineDrawSession* s = mode->session();
    QVERIFY(s->closed);
    QVERIFY(mode->skin_build());
    // A loop of clicks on the front of the ball, around its middle, ended with Enter.
    const auto [cx, cy] = s->_to_screen(spline::Vec3::Zero());
    const double ring = 0.45 * 30.0 / s->world_radius(spline::Vec3::Zero(), 1.0);
    for (int k = 0; k < 7; ++k) {
        const double a = 2 * M_PI * k / 7;
        click(int(cx + ring * std::cos(a)), int(cy + ring * std::sin(a)));
        QCOMPARE(s->point_count(), k + 1);
    }
    key_in_view(Qt::Key_Return, Qt::NoModifier, int(cx), int(cy));
    QCOMPARE(s->state, State::editing);
    // Every point on the side the view shows (the first click follows the Plane mode's
    // see-through body: its depth is not the front skin's).
    const spline::Vec3 eye(win_->plt->renderer()->GetActiveCamera()->GetPosition());
    for (const auto& p : s->curve.points) QVERIFY(p.dot(eye) > 0.0);
    QVERIFY(mode->widgets().preview->isEnabled());
    QVERIFY(!mode->widgets().cut->isEnabled());
    save_view("spline_window_closed_curve.png");

    // Preview starts the worker; its result is shown, nothing is written yet. A message box
    // (a refusal, the joined question) would be a failure: it is answered and reported.
    auto text = std::make_shared<QString>();
    auto unexpected = refuse_next_message_box(text, 300000);
    auto& run = cut_by_plane::spline_cut_run(*win_->tools.get<cut_by_plane::CutByPlaneCommand>());
    QTest::mouseClick(mode->widgets().preview, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(run.previewing() || *unexpected, 300000);
    QVERIFY2(!*unexpected, qPrintable(*text));
    QVERIFY(!run.preview_actors().empty());
    QVERIFY(mode->widgets().preview->isChecked());
    QVERIFY(mode->widgets().cut->isEnabled());
    QVERIFY(fs::exists(ball.file));
    QVERIFY(pieces_of(zone_, "ball").empty());
    save_view("spline_window_closed_preview.png");

    // Cut writes what the preview shows, its pieces judged first. A curve laid on the skin cuts
    // it at a grazing angle, where slivers of the cut face cross the skin's by a few microns: the
    // pieces are kept and the window names the file and what is wrong (no other box may show).
    QTest::mouseClick(mode->widgets().cut, Qt::LeftButton);
    QTRY_VERIFY(!pieces_of(zone_, "ball").empty());
    if (*unexpected)
        QVERIFY2(text->startsWith("Cut finished. Saved ball-001.ply, ball-002.ply, but these pieces failed the check") &&
                     text->contains(QRegularExpression("ball-00[12]\\.ply: [0-9]+ pairs? of crossing triangles near")),
                 qPrintable(*text));
    check_painted_pieces(pieces_of(zone_, "ball"), ball);
    if (QTest::currentTestFailed()) return;
    QVERIFY(!fs::exists(ball.file));
    QVERIFY(fs::exists(zone_ / "_backup"));
    bool backed_up = false;
    for (const auto& e : fs::recursive_directory_iterator(zone_ / "_backup"))
        backed_up = backed_up || (e.path().filename().string().rfind("ball", 0) == 0 && e.path().extension() == ".ply");
    QVERIFY(backed_up);
    save_view("spline_window_closed_pieces.png");

    // Ctrl+Z brings the body back and takes the pieces away.
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(ball.file));
    QVERIFY(fs::exists(ball.file));
    QVERIFY(pieces_of(zone_, "ball").empty());
}

void TestSplineDraw::painted_body_cut_along_an_open_curve_through_the_panel() {
    PaintedBall ball;
    SplineCutMode* mode = open_painted_ball(ball);
    QVERIFY(mode);
    mode->widgets().closed->setChecked(false);
    SplineDrawSession* s = mode->session();
    QVERIFY(!s->closed);
    const auto [cx, cy] = s->_to_screen(spline::Vec3::Zero());
    const double r = 30.0 / s->world_radius(spline::Vec3::Zero(), 1.0);
    // A wavy line right across the ball.
    for (int k = 0; k <= 4; ++k) click(int(cx - 1.5 * r + 0.75 * r * k), int(cy + (k % 2 ? 0.15 : -0.1) * r));
    QCOMPARE(s->point_count(), 5);
    key_in_view(Qt::Key_Return, Qt::NoModifier, int(cx), int(cy));
    QCOMPARE(s->state, State::editing);
    QVERIFY(mode->widgets().cut->isEnabled());
    save_view("spline_window_open_curve.png");
    auto text = std::make_shared<QString>();
    auto unexpected = refuse_next_message_box(text, 120000);
    QTest::mouseClick(mode->widgets().cut, Qt::LeftButton);
    QTRY_VERIFY(!pieces_of(zone_, "ball").empty() || *unexpected);
    QVERIFY2(!*unexpected, qPrintable(*text));
    check_painted_pieces(pieces_of(zone_, "ball"), ball);
    if (QTest::currentTestFailed()) return;
    QVERIFY(!fs::exists(ball.file));
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("spline_draw_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestSplineDraw test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_spline_draw.moc"
