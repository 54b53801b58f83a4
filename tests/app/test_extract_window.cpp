// Extract as a user drives it in the real window: open a body, select a cap of it, Preview in
// Interlocking (shown, then cancelled), Extract geometry writes Extract_001 and the closed
// remainder, Ctrl+Z brings the body and the selection back once the engine is rebuilt, Ctrl+Y
// redoes. In the preview, the direction gizmo's rings tilt and spin the cap's direction.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "cut_by_plane/config.hpp"
#include "cut_by_plane/gizmo.hpp"
#include "extract/direction_frame.hpp"
#include "extract/direction_gizmo.hpp"
#include "extract/extract_tool.hpp"
#include "extract/interlocking_preview.hpp"
#include "extract/isolated_triangulation.hpp"
#include "extract/selector_rebuild_worker.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>
#include <vtkTransform.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// This program also plays the cap-top child, as the program itself does.
const bool plays_triangle_worker = [] {
    const char* flag = std::getenv(extract::TRIANGLE_ENGINE_ENV);
    if (flag && std::string(flag) == "1") {
        const int code = extract::run_worker();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return false;
}();

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool closed(const fs::path& p) {
    return geom::edge_report(geom::weld_identical_points(io::read_mesh(p))).closed_manifold();
}

Eigen::Vector3d col(const Eigen::Matrix4d& m, int c) { return m.block<3, 1>(0, c); }

bool close_to(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double tol = 1e-6) { return (a - b).norm() < tol; }

// Rotates v about the unit axis by deg degrees (right hand).
Eigen::Vector3d turned(const Eigen::Vector3d& v, const Eigen::Vector3d& axis, double deg) {
    return Eigen::AngleAxisd(deg * std::numbers::pi / 180.0, axis.normalized()) * v;
}

// The mouse on the 3D view as a user moves it; points are world points shown by the view.
struct ViewMouse {
    ui::MainWindow& win;

    QPointF widget_of(const Eigen::Vector3d& w) const {
        vtkRenderer* r = win.plt->renderer();
        r->SetWorldPoint(w.x(), w.y(), w.z(), 1.0);
        r->WorldToDisplay();
        double d[3];
        r->GetDisplayPoint(d);
        const QWidget* view = win.plt->widget();
        const double ratio = view->devicePixelRatioF();
        return {d[0] / ratio, view->height() - 1 - d[1] / ratio};
    }
    void send(QEvent::Type type, const Eigen::Vector3d& at, Qt::KeyboardModifiers m, bool held) {
        QWidget* view = win.plt->widget();
        const QPointF pos = widget_of(at);
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons = held ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(Qt::NoButton);
        QMouseEvent event(type, pos, view->mapToGlobal(pos), button, buttons, m);
        QApplication::sendEvent(view, &event);
    }
};

// The camera looks at the gizmo from its first axis' side, above its plane, so that the rings
// about the first axis and about the direction are both seen well open.
void look_at_gizmo(ui::MainWindow& win, const Eigen::Matrix4d& m) {
    const Eigen::Vector3d c = col(m, 3);
    // From above the body whichever way the arrow points.
    const double above = col(m, 2).z() < 0 ? -1.0 : 1.0;
    const Eigen::Vector3d e = (0.7 * col(m, 0) + 0.25 * col(m, 1) + above * 0.65 * col(m, 2)).normalized();
    const Eigen::Vector3d eye = c + 160.0 * e;
    vtkCamera* cam = win.plt->renderer()->GetActiveCamera();
    cam->SetFocalPoint(c.data());
    cam->SetPosition(eye.data());
    const Eigen::Vector3d up = std::abs(e.z()) < 0.95 ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitY();
    cam->SetViewUp(up.data());
    cam->OrthogonalizeViewUp();
    cam->SetParallelProjection(false);
    win.plt->renderer()->ResetCameraClippingRange();
    win.plt->render_now();
}

// Presses the ring about the gizmo's axis (0: first axis, 2: the direction) halfway along it,
// moves the pointer so that the ring turns by each of the angles in turn, and releases. Moves
// are made far out on the ring's plane, where a pixel is a small angle. check_before_release
// runs while the ring is still held.
void drag_ring(ui::MainWindow& win, extract_ui::DirectionGizmo& gizmo, int axis, const std::vector<double>& degrees,
               Qt::KeyboardModifiers m = Qt::NoModifier, const std::function<void()>& check_before_release = {}) {
    ViewMouse mouse{win};
    const Eigen::Matrix4d pose = gizmo.matrix();
    const Eigen::Vector3d c = col(pose, 3);
    const Eigen::Vector3d a = col(pose, axis == 0 ? 1 : 0), b = col(pose, axis == 0 ? 2 : 1);
    const double radius = cut_by_plane::ARC_RADIUS * gizmo.gizmo()->base_scale;
    win.plt->render_now();
    mouse.send(QEvent::MouseButtonPress, c + radius * std::sqrt(0.5) * (a + b), m, true);
    QVERIFY(gizmo.moving());
    QVERIFY(gizmo.gizmo()->drag_start_vector_on_plane.has_value());
    const auto& sv = *gizmo.gizmo()->drag_start_vector_on_plane;
    const Eigen::Vector3d start = Eigen::Vector3d(sv[0], sv[1], sv[2]).normalized();
    const Eigen::Vector3d normal = col(pose, axis);
    for (double deg : degrees) mouse.send(QEvent::MouseMove, c + 2.5 * radius * turned(start, normal, deg), m, true);
    if (check_before_release) check_before_release();
    const Eigen::Vector3d last = c + 2.5 * radius * turned(start, normal, degrees.empty() ? 0.0 : degrees.back());
    mouse.send(QEvent::MouseButtonRelease, last, m, false);
    QVERIFY(!gizmo.moving());
}

// The active cap as shown: its top lies square to the direction d, depth beyond the loop's
// farthest point along d; the whole top ring sits on that plane.
bool top_square_to(ui::MainWindow& win, const extract_ui::InterlockingPreview& preview, int idx,
                   const Eigen::MatrixX3d& loop, const Eigen::Vector3d& d, double depth) {
    const auto name = preview.cap_names().find(idx);
    if (name == preview.cap_names().end()) return false;
    auto* actor = vtkActor::SafeDownCast(win.plt->actor(name->second));
    auto* mesh = actor ? vtkPolyData::SafeDownCast(actor->GetMapper()->GetInput()) : nullptr;
    if (!mesh || mesh->GetNumberOfPoints() == 0) return false;
    const Eigen::Vector3d c = loop.colwise().mean().transpose();
    double loop_top = -1e300;
    for (Eigen::Index i = 0; i < loop.rows(); ++i) loop_top = std::max(loop_top, (loop.row(i).transpose() - c).dot(d));
    std::vector<double> along;
    for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
        double p[3];
        mesh->GetPoint(i, p);
        along.push_back((Eigen::Vector3d(p[0], p[1], p[2]) - c).dot(d));
    }
    const double top = *std::max_element(along.begin(), along.end());
    const auto on_top = std::count_if(along.begin(), along.end(), [&](double t) { return t > top - 1e-3; });
    if (std::abs(top - loop_top - depth) > 1e-3 || on_top < loop.rows()) {
        qWarning("top %g beyond the loop (depth %g), %lld points on it for a loop of %lld", top - loop_top, depth,
                 static_cast<long long>(on_top), static_cast<long long>(loop.rows()));
        return false;
    }
    return true;
}

}  // namespace

class TestExtractWindow : public QObject {
    Q_OBJECT
private slots:
    void preview_extract_undo_redo();
    void preview_buttons_in_view_in_a_low_window();
    void direction_gizmo_tilts_and_spins_the_active_cap();

private:
    // A ball as the current body of a shown 1280 x 800 window, sewn, the Extract tool open on it.
    extract_ui::ExtractTool* open_ball(ui::MainWindow& win, const fs::path& zone, const fs::path& body) {
        io::write_stl(body, test::uv_sphere(24, 48, 20.0));
        if (!test::show_main_window(win, zone, QSize(1280, 800))) return nullptr;
        if (!controllers::load_stl_from_path(win, body, false, false, false)) return nullptr;
        if (!QTest::qWaitFor([&] { return !controllers::sew_busy(win); }, 30000)) return nullptr;
        auto* tool = win.tools.get<extract_ui::ExtractTool>();
        if (!tool) return nullptr;
        win.ui->actionPrepareExtract->trigger();
        return tool->active() ? tool : nullptr;
    }
    void shot(ui::MainWindow& win, const char* name) {
        win.plt->render_now();
        const QImage image = win.grab().toImage();
        QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / name).string())));
    }
};

void TestExtractWindow::preview_extract_undo_redo() {
    const fs::path zone = test::scratch_dir(QTest::currentTestFunction());
    const fs::path body = zone / "ball.stl";
    ui::MainWindow win;
    auto* tool = open_ball(win, zone, body);
    QVERIFY(tool);
    win.plt->reset_camera();
    auto& refs = tool->panel()->refs();
    const std::string original = bytes_of(body);
    const auto cap = test::faces_around(*tool->session()->_selector(), {0, 0, 1}, 0, 40);
    tool->session()->_selector()->_sel = cap;
    tool->session()->refresh_visuals();
    QVERIFY(refs.run_btn->isEnabled());

    // Preview in Interlocking: shown with its OK and Cancel, Extract geometry hidden; Cancel.
    QTest::mouseClick(refs.preview_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(tool->state().interlock_preview_active, 60000);
    QVERIFY(refs.preview_btn->isChecked());
    QVERIFY(refs.interlock_ok->isVisible() && !refs.run_btn->isVisible());
    shot(win, "extract_window_interlocking_preview.png");
    refs.interlock_cancel->click();
    QTRY_VERIFY(!tool->state().interlock_preview_active);
    QVERIFY(!refs.preview_btn->isChecked());
    QVERIFY(refs.run_btn->isVisible());
    QVERIFY(fs::exists(body) && bytes_of(body) == original);

    // Extract geometry: the piece and the closed remainder; the engine rebuilt on the new body.
    refs.run_btn->click();
    const fs::path piece = zone / "extract_ball" / "Extract_001.stl";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(piece), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding() && tool->session()->_selector(), 60000);
    QVERIFY(closed(piece));
    QVERIFY(closed(body));
    const std::string remainder = bytes_of(body);
    QVERIFY(remainder != original);
    shot(win, "extract_window_after.png");

    // Ctrl+Z: the previous body, and the selection once the engine is ready. The shortcuts take
    // the keys once the window is active again after the busy box.
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &win, 60000);
    QTest::keyClick(win.plt->widget(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(bytes_of(body) == original, 60000);
    QVERIFY(!fs::exists(piece));
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding() && !tool->pending_restore(), 60000);
    QCOMPARE(tool->session()->_selector()->_sel, cap);

    // Ctrl+Y: the extraction again.
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == &win, 60000);
    QTest::keyClick(win.plt->widget(), Qt::Key_Y, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(bytes_of(body) == remainder, 60000);
    QVERIFY(fs::exists(piece));
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding(), 60000);
    tool->close();
    extract_ui::SelectorRebuildWorker::wait_all();
}

// In an 800 px high window the panel is taller than its pane: a preview's OK and Cancel come
// into view as the preview opens, and answer a click.
void TestExtractWindow::preview_buttons_in_view_in_a_low_window() {
    const fs::path zone = test::scratch_dir(QTest::currentTestFunction());
    const fs::path body = zone / "ball.stl";
    ui::MainWindow win;
    auto* tool = open_ball(win, zone, body);
    QVERIFY(tool);
    auto& refs = tool->panel()->refs();
    tool->session()->_selector()->_sel = test::faces_around(*tool->session()->_selector(), {0, 0, 1}, 0, 40);
    tool->session()->refresh_visuals();
    tool->update_run_btn();
    auto* scroll = qobject_cast<QScrollArea*>(win.prepare_options_panel.data());
    QVERIFY(scroll);
    const auto in_view = [scroll](QWidget* w) {
        if (!w || !w->isVisible()) return false;
        const QRect where(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        return scroll->viewport()->rect().contains(where);
    };
    struct Case {
        const char* picture;
        QPushButton* mode;
        QPushButton* ok;
        QPushButton* cancel;
        const bool* active;
    };
    const extract_ui::ExtractSessionState& st = tool->state();
    const Case cases[] = {
        {"extract_window_low_interlock_buttons.png", refs.interlocking_btn, refs.interlock_ok, refs.interlock_cancel,
         &st.interlock_preview_active},
        {"extract_window_low_patch_buttons.png", refs.patch_btn, refs.patch_ok, refs.patch_cancel,
         &st.patch_preview_active},
    };
    for (const Case& c : cases) {
        c.mode->click();
        scroll->verticalScrollBar()->setValue(0);
        QTest::mouseClick(refs.preview_btn.data(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*c.active, 30000);
        QVERIFY2(scroll->viewport()->height() < tool->panel()->height(), "the panel fits its pane: nothing to scroll");
        QTRY_VERIFY2(in_view(c.ok) && in_view(c.cancel), c.picture);
        shot(win, c.picture);
        QTest::mouseClick(c.cancel, Qt::LeftButton);
        QTRY_VERIFY(!*c.active);
    }
    tool->close();
    extract_ui::SelectorRebuildWorker::wait_all();
}

void TestExtractWindow::direction_gizmo_tilts_and_spins_the_active_cap() {
    const fs::path zone = test::scratch_dir(QTest::currentTestFunction());
    const fs::path body = zone / "ball.stl";
    ui::MainWindow win;
    auto* tool = open_ball(win, zone, body);
    QVERIFY(tool);
    win.plt->reset_camera();
    auto& refs = tool->panel()->refs();
    const auto cap = test::faces_around(*tool->session()->_selector(), {0, 0, 1}, 0, 40);
    tool->session()->_selector()->_sel = cap;
    tool->session()->refresh_visuals();
    tool->update_run_btn();
    QVERIFY(tool->direction_gizmo() == nullptr);
    QTest::mouseClick(refs.preview_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(tool->state().interlock_preview_active, 60000);
    extract_ui::InterlockingPreview& preview = tool->previews()->interlocking();
    const auto ctx = preview.active_loop_context();
    QVERIFY(ctx);
    const extract::AutoDirection automatic = extract::auto_direction(ctx->pts, ctx->settings.cen);
    const double depth = ctx->settings.depth;

    // Posed on the active loop, its arrow along the automatic direction; only rings are handles.
    extract_ui::DirectionGizmo* gizmo = tool->direction_gizmo();
    QVERIFY(gizmo && gizmo->gizmo());
    QVERIFY(close_to(col(gizmo->matrix(), 3), automatic.center));
    QVERIFY(close_to(col(gizmo->matrix(), 2), automatic.normal));
    for (const char* arrow : {"X", "Y", "Z"})
        QVERIFY(!gizmo->gizmo()->actor_to_handle.count(gizmo->gizmo()->arrows[arrow].Get()));
    QCOMPARE(preview.history().size(), std::size_t(1));
    QVERIFY(top_square_to(win, preview, ctx->idx, ctx->pts, automatic.normal, depth));

    // Ctrl+drag on the ring about the plane's first axis: whole-degree steps, nothing selected.
    look_at_gizmo(win, gizmo->matrix());
    const Eigen::Vector3d u0 = col(gizmo->matrix(), 0);
    drag_ring(win, *gizmo, 0, {7, 15, 23}, Qt::ControlModifier);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(tool->session()->_selector()->_sel, cap);
    QTRY_COMPARE(preview.history().size(), std::size_t(2));
    const extract::LoopParams* entry = extract::loop_params_for(tool->state().loop_params, ctx->pts);
    QVERIFY(entry && entry->direction && entry->direction_u);
    const Eigen::Vector3d tilted = *entry->direction;
    QVERIFY2(std::abs(extract::angle_deg(tilted, automatic.normal) - 23.0) < 1e-6,
             qPrintable(QString::number(extract::angle_deg(tilted, automatic.normal))));
    QVERIFY(close_to(tilted, turned(automatic.normal, u0, 23.0)));
    // The whole preview redrawn: the cap's top square to the new direction, the gizmo on it.
    gizmo = tool->direction_gizmo();
    QVERIFY(gizmo);
    QVERIFY(close_to(col(gizmo->matrix(), 2), tilted));
    QVERIFY(preview.cap_colours().at(ctx->idx) == extract_ui::PREVIEW_CAP_COLOR);
    QVERIFY(top_square_to(win, preview, ctx->idx, ctx->pts, tilted, depth));
    shot(win, "extract_window_direction_gizmo.png");

    // Further on: 53 and 83 degrees are taken, 108 springs back to 83; the entry keeps 83.
    look_at_gizmo(win, gizmo->matrix());
    drag_ring(win, *gizmo, 0, {30, 60, 85}, Qt::NoModifier, [&] {
        QVERIFY(std::abs(extract::angle_deg(col(gizmo->matrix(), 2), automatic.normal) - 83.0) < 1e-6);
    });
    if (QTest::currentTestFailed()) return;
    QTRY_COMPARE(preview.history().size(), std::size_t(3));
    entry = extract::loop_params_for(tool->state().loop_params, ctx->pts);
    QVERIFY(std::abs(extract::angle_deg(*entry->direction, automatic.normal) - 83.0) < 1e-6);

    // Ctrl+Z in the preview: the 23-degree direction is back, and the gizmo with it.
    QTest::keyClick(win.plt->widget(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(preview.history_idx(), 1);
    entry = extract::loop_params_for(tool->state().loop_params, ctx->pts);
    QVERIFY(entry && entry->direction && close_to(*entry->direction, tilted));
    gizmo = tool->direction_gizmo();
    QVERIFY(gizmo && close_to(col(gizmo->matrix(), 2), tilted));

    // The ring about the arrow spins the plane's axes: the direction stays, the spin is kept.
    look_at_gizmo(win, gizmo->matrix());
    const Eigen::Vector3d u_before = col(gizmo->matrix(), 0);
    drag_ring(win, *gizmo, 2, {20, 40});
    if (QTest::currentTestFailed()) return;
    QTRY_COMPARE(preview.history().size(), std::size_t(3));
    entry = extract::loop_params_for(tool->state().loop_params, ctx->pts);
    QVERIFY(close_to(*entry->direction, tilted));
    QVERIFY(close_to(*entry->direction_u, turned(u_before, tilted, 40.0)));
    gizmo = tool->direction_gizmo();
    QVERIFY(close_to(col(gizmo->matrix(), 0), *entry->direction_u));
    QVERIFY(close_to(col(gizmo->matrix(), 2), tilted));

    // A press and release on a ring without moving writes nothing.
    look_at_gizmo(win, gizmo->matrix());
    const auto before = tool->state().loop_params.size();
    drag_ring(win, *gizmo, 0, {});
    if (QTest::currentTestFailed()) return;
    QTest::qWait(0);
    QCOMPARE(preview.history().size(), std::size_t(3));
    QCOMPARE(tool->state().loop_params.size(), before);

    // Reset direction: back to the automatic direction, one more history entry.
    refs.reset_dir_btn->click();
    entry = extract::loop_params_for(tool->state().loop_params, ctx->pts);
    QVERIFY(entry && !entry->direction && !entry->direction_u);
    QCOMPARE(preview.history().size(), std::size_t(4));
    gizmo = tool->direction_gizmo();
    QVERIFY(gizmo && close_to(col(gizmo->matrix(), 2), automatic.normal));

    // Cancel: the gizmo goes with the preview; the selection is untouched.
    refs.interlock_cancel->click();
    QTRY_VERIFY(!tool->state().interlock_preview_active);
    QVERIFY(tool->direction_gizmo() == nullptr);
    QCOMPARE(tool->session()->_selector()->_sel, cap);
    tool->close();
    extract_ui::SelectorRebuildWorker::wait_all();
}

QTEST_MAIN(TestExtractWindow)
#include "test_extract_window.moc"
