// The Extract tool's selection session on the real main window, driven by synthetic mouse and
// key events: the Ctrl+click scan and its one-at-a-time rule, Shift+click, the sphere brush's
// stroke, Escape, its hover mark and wheel, saved selections (the browser's rename and delete,
// the view's context menu), the developer's dump, the gloss setting, the smooth border's re-cut
// preview and warnings, and pictures of the display.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "extract/extract_tool.hpp"
#include "io/stl.hpp"
#include "paint/fine_store.hpp"
#include "smart_select/auto_tune_worker.hpp"
#include "smart_select/selection_display.hpp"
#include "smart_select/selection_file.hpp"
#include "smart_select/selection_store.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/icon_provider.hpp"

#include "dialog_driver.hpp"
#include "painted_sheet.hpp"
#include "scoped_env.hpp"
#include "selection_fixtures.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QCursor>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QWheelEvent>
#include <QListWidget>
#include <QMenu>
#include <QMovie>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <vtkCamera.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkInteractorStyleUser.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace morcela;
using smart_select::FaceId;
using smart_select::FaceSet;
using smart_select::SmartSelectSession;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// A worker that waits for the test before it scans.
class HeldScan : public smart_select::AutoTuneWorker {
public:
    HeldScan(std::shared_ptr<smart_select::SmartSelector> s, std::optional<double> cap, FaceSet blocked, QObject* parent,
             std::atomic<bool>* release)
        : AutoTuneWorker(std::move(s), cap, std::move(blocked), parent), release_(release) {}

protected:
    void run() override {
        while (!release_->load() && !isInterruptionRequested()) QThread::msleep(5);
        AutoTuneWorker::run();
    }

private:
    std::atomic<bool>* release_;
};

// The cube [0, 40]^3 in 2 mm cells.
geom::IndexedMesh cube() { return test::subdivided_cube(20, 2.0); }

double centroid_z(const smart_select::SmartSelector& s, FaceId f) {
    return (s._pts(s._faces(f, 0), 2) + s._pts(s._faces(f, 1), 2) + s._pts(s._faces(f, 2), 2)) / 3.0;
}

Eigen::Vector3d centroid(const smart_select::SmartSelector& s, FaceId f) {
    return (s._pts.row(s._faces(f, 0)) + s._pts.row(s._faces(f, 1)) + s._pts.row(s._faces(f, 2))).transpose() / 3.0;
}

// Faces of the cube's top side whose centre passes the test.
template <typename Keep>
FaceSet top_faces(const smart_select::SmartSelector& s, Keep keep) {
    FaceSet out;
    for (FaceId f = 0; f < FaceId(s.face_count()); ++f)
        if (const Eigen::Vector3d c = centroid(s, f); c.z() > 39.0 && keep(c)) out.insert(f);
    return out;
}

// The disc of radius 13 mm in the middle of the top side, its border a staircase.
FaceSet top_disc(const smart_select::SmartSelector& s) {
    return top_faces(s, [](const Eigen::Vector3d& c) { return (c - Eigen::Vector3d(20, 20, 40)).norm() < 13.0; });
}

// One 2 mm cell near a corner of the top side: a loop too short to be smoothed.
FaceSet top_cell(const smart_select::SmartSelector& s) {
    return top_faces(s, [](const Eigen::Vector3d& c) { return c.x() > 2 && c.x() < 4 && c.y() > 2 && c.y() < 4; });
}

// The smallest animated picture: one transparent pixel.
void write_tiny_gif(const fs::path& path) {
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                        0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00,
                                        0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                        0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
}

FaceSet united(const FaceSet& a, const FaceSet& b) {
    FaceSet out = a;
    for (FaceId f : b) out.insert(f);
    return out;
}

// Chooses the entry of that text in the next popup menu, as a user does with the keyboard.
[[nodiscard]] test::DialogWatch choose_in_next_menu(const QString& entry_text) {
    auto acted = std::make_shared<bool>(false);
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, entry_text, acted] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        timer->stop();
        *acted = true;
        for (QAction* a : menu->actions())
            if (a->text() == entry_text) menu->setActiveAction(a);
        if (menu->activeAction()) QTest::keyClick(menu, Qt::Key_Return);
        else menu->close();
    });
    timer->start();
    return test::DialogWatch(timer, acted);
}

}  // namespace

class TestSmartSelectTool : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ctrl_click_scans_and_a_second_is_refused();
    void a_ctrl_click_while_the_last_result_lands_keeps_it();
    void the_window_answers_while_a_scan_runs();
    void shift_click_fills_up_to_the_border();
    void shift_click_by_colour_follows_the_fine_paint();
    void sphere_stroke_is_one_undo_entry_and_escape_gives_the_camera_back();
    void sphere_stroke_made_with_ctrl_paints_its_moves_after_the_key_came_up();
    void a_click_that_selects_leaves_the_camera_still_data();
    void a_click_that_selects_leaves_the_camera_still();
    void saved_selection_loads_on_reordered_faces_and_misses_are_checked();
    void selection_dump_lands_in_the_workzone();
    void pending_pairs_of_one_second_are_both_kept();
    void pictures_of_components_and_smooth_border();
    void smooth_border_warns_when_loops_keep_their_staircase();
    void browser_renames_and_deletes_selections();
    void context_menu_saves_and_loads_while_extract_is_open();
    void a_selection_saved_after_a_tip_fix_reloads_whole();
    void new_gloss_shows_after_the_settings_are_saved();
    void hover_mark_follows_the_modifier_keys_data();
    void hover_mark_follows_the_modifier_keys();
    void alt_wheel_resizes_the_sphere_data();
    void alt_wheel_resizes_the_sphere();
    void a_wheel_turn_resizes_the_sphere_by_its_own_keys_data();
    void a_wheel_turn_resizes_the_sphere_by_its_own_keys();
    void tip_fix_question_shows_the_clean_icon();

private:
    SmartSelectSession* open(const fs::path& body);
    SmartSelectSession* open_tool();
    QWidget* view() const { return win_->vtk_widget; }
    // The window's shortcuts fire only once it is active again after a dialog has closed.
    [[nodiscard]] bool key(Qt::Key pressed, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        if (!QTest::qWaitForWindowActive(win_.get())) return false;
        QTest::keyClick(view(), pressed, mods);
        return true;
    }
    QPoint centre() const { return view()->rect().center(); }
    void mouse(QEvent::Type type, QPoint pos, Qt::KeyboardModifiers mods, bool held) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(pos), QPointF(view()->mapToGlobal(pos)), button,
                          held ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(Qt::NoButton), mods);
        QApplication::sendEvent(view(), &event);
    }
    void click(QPoint pos, Qt::KeyboardModifiers mods) {
        win_->plt->render_now();
        mouse(QEvent::MouseButtonPress, pos, mods, true);
        mouse(QEvent::MouseButtonRelease, pos, mods, false);
        QCoreApplication::processEvents();
    }
    void shot(const char* name) {
        win_->plt->render_now();
        QTest::qWait(200);
        const QImage image = win_->grab().toImage();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(qpath(test::artifacts_dir() / name)));
    }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
};

void TestSmartSelectTool::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
}

void TestSmartSelectTool::cleanup() { win_.reset(); }

SmartSelectSession* TestSmartSelectTool::open(const fs::path& body) {
    if (!controllers::load_stl_from_path(*win_, body, false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    return open_tool();
}

SmartSelectSession* TestSmartSelectTool::open_tool() {
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    if (!tool) return nullptr;
    win_->tools.get<extract_ui::ExtractTool>()->toggle(true);
    win_->plt->reset_camera();
    win_->plt->render_now();
    return tool->session();
}

void TestSmartSelectTool::ctrl_click_scans_and_a_second_is_refused() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    QVERIFY(win_->tools.tool(services::ToolId::Extract)->is_open());
    std::atomic<bool> release{false};
    session->set_worker_factory([&release](auto s, auto cap, FaceSet blocked, QObject* parent) {
        return new HeldScan(std::move(s), cap, std::move(blocked), parent, &release);
    });
    auto& engine = *session->_selector();

    click(centre(), Qt::ControlModifier);
    QTRY_VERIFY(session->scan_running());
    const FaceId seed = engine._seed;
    QVERIFY(seed >= 0);
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));
    QVERIFY(QApplication::overrideCursor());

    // A second Ctrl+click while the scan runs: the box, nothing changed, the seed included.
    QString said;
    {
        auto watch = test::on_next_dialog<QMessageBox>(
            [&](QMessageBox* box) {
                said = box->text();
                box->accept();
            },
            "smart_select_busy");
        click(centre() + QPoint(40, 30), Qt::ControlModifier);
        QTRY_VERIFY(*watch);
    }
    QVERIFY(said.startsWith("A selection is still being calculated."));
    QCOMPARE(engine._seed, seed);
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));

    // Everything that would grow or repaint the engine waits for the scan too.
    const auto tol = engine.flat_tol_deg;
    for (const char* action : {"plus", "minus", "fill", "clean", "erase", "paintsphere", "undo"}) {
        session->handle_smart_action(action);
        QCOMPARE(engine.flat_tol_deg, tol);
        QVERIFY2(!session->sphere_mode(), action);
        QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));
    }
    QVERIFY(session->refresh_tol_selection().empty());
    click(centre(), Qt::ShiftModifier);
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));
    auto* status = session->panel().status_label.data();
    QVERIFY(status && status->text().contains("still being calculated"));

    release = true;
    QTRY_VERIFY_WITH_TIMEOUT(!session->scan_running() && !session->autotune_worker(), 30000);
    QTRY_VERIFY(status->text().contains("Current:"));
    // The flat side of the cube, grown from the seed.
    QVERIFY(engine._sel.contains(seed));
    QVERIFY(engine._sel.size() >= 800);
    QCOMPARE(session->frozen_seed, seed);
    QVERIFY(!QApplication::overrideCursor());
    QVERIFY(session->panel().sel_info_label->text().contains("Components: 1"));

    // Ctrl+Z takes the scan back, and the status no longer tells the scan's limit.
    QVERIFY(key(Qt::Key_Z, Qt::ControlModifier));
    QTRY_VERIFY(engine._sel.empty());
    QVERIFY2(status->text().contains("Selection undone.") && !status->text().contains("Current:"), qPrintable(status->text()));
    session->handle_smart_action("redo");
    QVERIFY(engine._sel.contains(seed));
    QVERIFY2(status->text().contains("Selection redone."), qPrintable(status->text()));
}

// The click returns before the scan has found anything: menus open while it runs, and a second
// Ctrl+click is answered with its box, all before the scan is let go.
void TestSmartSelectTool::the_window_answers_while_a_scan_runs() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    std::atomic<bool> release{false};
    session->set_worker_factory([&release](auto s, auto cap, FaceSet blocked, QObject* parent) {
        return new HeldScan(std::move(s), cap, std::move(blocked), parent, &release);
    });
    click(centre(), Qt::ControlModifier);
    QTRY_VERIFY(session->scan_running());
    QVERIFY(session->_selector()->_seed >= 0);
    QVERIFY(session->_selector()->_sel.empty());

    QMenu* help = win_->ui->menuHelp;
    QVERIFY(help);
    help->popup(win_->mapToGlobal(QPoint(40, 40)));
    QTRY_VERIFY(help->isVisible());
    QVERIFY(session->scan_running());
    help->close();
    QTRY_VERIFY(!help->isVisible());

    bool answered = false;
    {
        auto watch = test::on_next_dialog<QMessageBox>(
            [&](QMessageBox* box) {
                answered = true;
                box->accept();
            },
            "smart_select_busy");
        click(centre() + QPoint(30, 20), Qt::ControlModifier);
        QTRY_VERIFY(*watch);
    }
    QVERIFY(answered);
    QVERIFY(session->scan_running());
    release = true;
    QTRY_VERIFY_WITH_TIMEOUT(!session->scan_running(), 30000);
    QVERIFY(session->_selector()->_sel.size() >= 800);
}

void TestSmartSelectTool::a_ctrl_click_while_the_last_result_lands_keeps_it() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    std::atomic<bool> release{false};
    session->set_worker_factory([&release](auto s, auto cap, FaceSet blocked, QObject* parent) {
        return new HeldScan(std::move(s), cap, std::move(blocked), parent, &release);
    });
    auto& engine = *session->_selector();
    click(centre(), Qt::ControlModifier);
    QTRY_VERIFY(session->scan_running());
    const FaceId seed = engine._seed;
    // The scan's thread ends; its result still waits in the queue when the next Ctrl+click comes.
    release = true;
    QVERIFY(session->autotune_worker());
    QVERIFY(session->autotune_worker()->wait(30000));
    {
        auto watch = test::on_next_dialog<QMessageBox>([](QMessageBox* box) { box->accept(); }, "smart_select_busy");
        click(centre() + QPoint(40, 30), Qt::ControlModifier);
        QTRY_VERIFY(*watch);
    }
    QTRY_VERIFY(!session->scan_running() && !session->autotune_worker());
    QCOMPARE(engine._seed, seed);
    QVERIFY(engine._sel.contains(seed));
    QVERIFY(engine._sel.size() >= 800);
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));
    // The next Ctrl+click, once the first has landed, scans as usual.
    release = true;
    click(centre() + QPoint(40, 30), Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!session->scan_running() && !session->autotune_worker(), 30000);
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(2));
}

void TestSmartSelectTool::shift_click_fills_up_to_the_border() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    // A band around the cube's middle.
    FaceSet band;
    for (FaceId f = 0; f < FaceId(engine.face_count()); ++f)
        if (std::abs(centroid_z(engine, f) - 20.0) < 2.0) band.insert(f);
    engine._sel = band;
    session->refresh_visuals();

    click(centre(), Qt::ShiftModifier);
    QTRY_VERIFY(engine._sel.size() > band.size());
    const FaceId seed = engine._seed;
    QVERIFY(seed >= 0 && !band.contains(seed));
    const double side = centroid_z(engine, seed) - 20.0;
    std::size_t expected = band.size();
    for (FaceId f = 0; f < FaceId(engine.face_count()); ++f)
        if (!band.contains(f) && (centroid_z(engine, f) - 20.0) * side > 0) expected += 1;
    QCOMPARE(engine._sel.size(), expected);
    for (FaceId f : engine._sel) QVERIFY(band.contains(f) || (centroid_z(engine, f) - 20.0) * side > 0);
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));
    QVERIFY(session->panel().sel_info_label->text().contains("Components: 1"));
}

void TestSmartSelectTool::shift_click_by_colour_follows_the_fine_paint() {
    // A painted sheet whose working mesh shows one grey: only the fine paint tells colours apart.
    paint::clear_fine_memory();
    // A band of rows painted in the first palette colour, some of its faces only in part.
    const auto band = [](Eigen::Index f, int i, int j) -> std::optional<std::string> {
        if (j < 4 || j >= 8) return std::nullopt;
        return i % 4 == 1 ? (f % 2 ? "800C43" : "3084C43") : "4";
    };
    const fs::path ply = test::write_sheet_body(test::write_sheet_table(zone_, 12, band), zone_ / "sheet.ply");
    QVERIFY(controllers::load_stl_from_path(*win_, ply, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(win_->_paint_display_actor, 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    SmartSelectSession* session = open_tool();
    QVERIFY(session);
    auto& engine = *session->_selector();
    QVERIFY(engine._src_tri);
    session->select_by_color = true;

    // Each table row's colour by fine area, when one colour has more than half of it.
    const auto fine = paint::peek_table_fine(paint::table_path(zone_));
    QVERIFY(fine);
    const paint::FineRender& render = *fine->render;
    std::map<std::int32_t, std::map<paint::Rgb8, double>> areas;
    for (std::size_t t = 0; t < render.soup.triangles(); ++t) {
        const float* p = render.soup.points.data() + 9 * t;
        const Eigen::Vector3d a(p[0], p[1], p[2]), b(p[3], p[4], p[5]), c(p[6], p[7], p[8]);
        const std::uint8_t* rgb = render.soup.rgb.data() + 9 * t;
        areas[render.src_of_fine[t]][{rgb[0], rgb[1], rgb[2]}] += 0.5 * (b - a).cross(c - a).norm();
    }
    std::map<std::int32_t, paint::Rgb8> majority;
    std::map<std::int32_t, bool> uniform;
    for (const auto& [row, by_colour] : areas) {
        double whole = 0;
        for (const auto& entry : by_colour) whole += entry.second;
        for (const auto& [colour, area] : by_colour)
            if (area > 0.5 * whole) majority[row] = colour;
        uniform[row] = by_colour.size() == 1;
    }
    auto row_of = [&](FaceId f) { return (*engine._src_tri)[std::size_t(f)]; };

    // The faces around a seed whose rows show its colour.
    auto region_of = [&](FaceId seed, const paint::Rgb8& colour) {
        FaceSet region{seed};
        std::vector<FaceId> todo{seed};
        while (!todo.empty()) {
            const FaceId f = todo.back();
            todo.pop_back();
            for (FaceId g : engine._adj->row(f))
                if (!region.contains(g) && majority.count(row_of(g)) && majority[row_of(g)] == colour) {
                    region.insert(g);
                    todo.push_back(g);
                }
        }
        return region;
    };

    // Shift+click in the middle of a face painted in one palette colour only, whose colour
    // spreads over the largest region (faces of a row painted mostly in it included).
    const paint::Rgb8 grey{220, 220, 220};
    FaceId target = -1;
    std::size_t largest = 0;
    for (FaceId f = 0; f < FaceId(engine.face_count()); ++f) {
        const std::int32_t row = row_of(f);
        if (!uniform[row] || majority[row] == grey) continue;
        if (const std::size_t n = region_of(f, majority[row]).size(); n > largest) largest = n, target = f;
    }
    QVERIFY(target >= 0 && largest >= 3);
    const paint::Rgb8 picked = majority[row_of(target)];
    const Eigen::Vector3d at = centroid(engine, target);
    vtkRenderer* renderer = win_->plt->renderer();
    win_->plt->render_now();
    renderer->SetWorldPoint(at.x(), at.y(), at.z(), 1.0);
    renderer->WorldToDisplay();
    const double ratio = view()->devicePixelRatioF();
    const int height = win_->plt->render_window()->GetSize()[1];
    click(QPoint(int(renderer->GetDisplayPoint()[0] / ratio), int((height - renderer->GetDisplayPoint()[1]) / ratio)),
          Qt::ShiftModifier);
    QTRY_VERIFY(!engine._sel.empty());
    QCOMPARE(engine._seed, target);

    // The selection is the region of faces whose row shows the picked colour, around the seed.
    const FaceSet expected = region_of(target, picked);
    QCOMPARE(engine._sel.size(), expected.size());
    for (FaceId f : expected) QVERIFY(engine._sel.contains(f));
    // The working mesh's one grey would have taken the whole sheet.
    QVERIFY(engine._sel.size() < engine.face_count());
    shot("smart_select_fine_colour.png");
}

void TestSmartSelectTool::sphere_stroke_is_one_undo_entry_and_escape_gives_the_camera_back() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    bool ctrl_held = false;
    session->set_modifier_source([&ctrl_held] { return std::make_pair(ctrl_held, false); });
    QTest::mouseClick(session->panel().sphere_btn.data(), Qt::LeftButton);
    QVERIFY(session->sphere_mode());
    QVERIFY(!session->panel().sphere_slider_row->isHidden());
    QCOMPARE(session->panel().sphere_slider->value(), smart_select::_radius_to_slider(SmartSelectSession::sphere_radius()));

    // A stroke: press, three moves, release, with Ctrl held.
    ctrl_held = true;
    win_->plt->render_now();
    const QPoint at = centre();
    mouse(QEvent::MouseButtonPress, at, Qt::ControlModifier, true);
    QVERIFY(session->stroke_active());
    vtkRenderWindowInteractor* iren = win_->plt->interactor();
    QVERIFY(iren->GetInteractorStyle()->IsA("vtkInteractorStyleUser"));
    QTRY_VERIFY(!engine._sel.empty());
    for (int i = 1; i <= 3; ++i) {
        mouse(QEvent::MouseMove, at + QPoint(12 * i, 0), Qt::ControlModifier, true);
        QCoreApplication::processEvents();
    }
    const std::size_t painted = engine._sel.size();
    QVERIFY(!session->stroke().added().empty());
    mouse(QEvent::MouseButtonRelease, at + QPoint(36, 0), Qt::ControlModifier, false);
    QTRY_VERIFY(!session->stroke_active());
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));
    QVERIFY(session->stroke().empty());
    QVERIFY(iren->GetInteractorStyle()->IsA("vtkInteractorStyleTrackballCamera"));
    QCOMPARE(engine._sel.size(), painted);
    QVERIFY(!session->visual_actors().empty());

    // One undo takes the whole stroke back.
    QVERIFY(key(Qt::Key_Z, Qt::ControlModifier));
    QTRY_VERIFY(engine._sel.empty());

    // Escape in the middle of a stroke leaves the mode, keeps what was painted, and the camera
    // turns again.
    QTest::mouseClick(session->panel().sphere_btn.data(), Qt::LeftButton);
    QVERIFY(session->sphere_mode());
    win_->plt->render_now();
    mouse(QEvent::MouseButtonPress, at, Qt::ControlModifier, true);
    QVERIFY(session->stroke_active());
    QTRY_VERIFY(!engine._sel.empty());
    QVERIFY(key(Qt::Key_Escape));
    QTRY_VERIFY(!session->sphere_mode());
    QVERIFY(!session->stroke_active());
    QVERIFY(iren->GetInteractorStyle()->IsA("vtkInteractorStyleTrackballCamera"));
    QVERIFY(!session->saved_style());
    QVERIFY(!engine._sel.empty());
    mouse(QEvent::MouseButtonRelease, at, Qt::NoModifier, false);
}

// A quick stroke handled once Ctrl is up again: the press and the moves carry Ctrl themselves,
// and every move paints.
void TestSmartSelectTool::sphere_stroke_made_with_ctrl_paints_its_moves_after_the_key_came_up() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    session->set_modifier_source([] { return std::make_pair(false, false); });
    QTest::mouseClick(session->panel().sphere_btn.data(), Qt::LeftButton);
    QVERIFY(session->sphere_mode());
    win_->plt->render_now();
    const QPoint at = centre();
    mouse(QEvent::MouseButtonPress, at, Qt::ControlModifier, true);
    QVERIFY(session->stroke_active());
    QTRY_VERIFY(!engine._sel.empty());
    const std::size_t pressed = engine._sel.size();
    for (int i = 1; i <= 3; ++i) mouse(QEvent::MouseMove, at + QPoint(80 * i, 0), Qt::ControlModifier, true);
    mouse(QEvent::MouseButtonRelease, at + QPoint(240, 0), Qt::ControlModifier, false);
    QTRY_VERIFY(!session->stroke_active());
    QVERIFY2(engine._sel.size() > pressed, qPrintable(QStringLiteral("%1 faces after the press, %2 after the moves")
                                                          .arg(pressed).arg(engine._sel.size())));
    QCOMPARE(session->undo_stacks().undo_stack().size(), std::size_t(1));
}

// A Ctrl or Shift press on the body selects; the drag that follows turns no camera. A plain
// drag still does, so the camera is seen to move when nothing takes the press.
void TestSmartSelectTool::a_click_that_selects_leaves_the_camera_still_data() {
    QTest::addColumn<int>("mods");
    QTest::addColumn<bool>("selects");
    QTest::newRow("ctrl") << int(Qt::ControlModifier) << true;
    QTest::newRow("shift") << int(Qt::ShiftModifier) << true;
    QTest::newRow("plain") << int(Qt::NoModifier) << false;
}

void TestSmartSelectTool::a_click_that_selects_leaves_the_camera_still() {
    QFETCH(int, mods);
    QFETCH(bool, selects);
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    const auto pose = [this] { return test::camera_pose(*win_); };
    win_->plt->render_now();
    const auto before = pose();
    const auto keys = Qt::KeyboardModifiers(mods);
    const QPoint at = centre();
    mouse(QEvent::MouseButtonPress, at, keys, true);
    for (int k = 1; k <= 4; ++k) mouse(QEvent::MouseMove, at + QPoint(25 * k, 10 * k), keys, true);
    mouse(QEvent::MouseButtonRelease, at + QPoint(100, 40), keys, false);
    QTRY_VERIFY(!session->scan_running());
    QCOMPARE(!engine._sel.empty(), selects);
    if (selects)
        QVERIFY(pose() == before);
    else
        QVERIFY(pose() != before);
}

void TestSmartSelectTool::saved_selection_loads_on_reordered_faces_and_misses_are_checked() {
    const auto mesh = cube();
    io::write_stl(zone_ / "cube.stl", mesh);
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto* engine = session->_selector();
    // Two separate patches.
    FaceSet chosen;
    for (FaceId f = 0; f < FaceId(engine->face_count()); ++f)
        if (centroid_z(*engine, f) < 3.0 || centroid_z(*engine, f) > 37.0) chosen.insert(f);
    engine->_sel = chosen;
    std::vector<std::array<double, 3>> centroids;
    for (FaceId f : chosen) {
        const Eigen::Vector3d c = (engine->_pts.row(engine->_faces(f, 0)) + engine->_pts.row(engine->_faces(f, 1)) +
                                   engine->_pts.row(engine->_faces(f, 2))) / 3.0;
        centroids.push_back({c.x(), c.y(), c.z()});
    }
    std::sort(centroids.begin(), centroids.end());
    session->refresh_visuals();
    // Ctrl+S writes the selection and its picture.
    QVERIFY(key(Qt::Key_S, Qt::ControlModifier));
    QTRY_VERIFY(fs::exists(zone_ / "_selections" / "_Sel_001.ply"));
    QVERIFY(fs::exists(zone_ / "_selections" / "_Sel_001.png"));
    QVERIFY(session->panel().status_label->text().contains("Selection saved: _Sel_001"));

    // The same body with its faces in reverse order (leaving drops the selection: Yes).
    {
        auto leave = test::press_in_next_message_box(QMessageBox::Yes, {}, 10000);
        win_->tools.get<extract_ui::ExtractTool>()->toggle(false);
        QVERIFY(*leave);
    }
    QVERIFY(!win_->tools.tool(services::ToolId::Extract)->is_open());
    geom::IndexedMesh other = mesh;
    other.F = mesh.F.colwise().reverse().eval();
    io::write_stl(zone_ / "cube_reordered.stl", other);
    session = open(zone_ / "cube_reordered.stl");
    QVERIFY(session);
    engine = session->_selector();
    // Ctrl+L, the browser, Load.
    {
        auto watch = test::on_next_dialog<QDialog>(
            [](QDialog* dialog) {
                if (auto* load = dialog->findChild<QPushButton*>("file_browser_load")) load->click();
            },
            "file_browser");
        QVERIFY(key(Qt::Key_L, Qt::ControlModifier));
        QTRY_VERIFY(*watch);
    }
    QTRY_COMPARE(engine->_sel.size(), chosen.size());
    std::vector<std::array<double, 3>> loaded;
    for (FaceId f : engine->_sel) {
        const Eigen::Vector3d c = (engine->_pts.row(engine->_faces(f, 0)) + engine->_pts.row(engine->_faces(f, 1)) +
                                   engine->_pts.row(engine->_faces(f, 2))) / 3.0;
        loaded.push_back({c.x(), c.y(), c.z()});
    }
    std::sort(loaded.begin(), loaded.end());
    QCOMPARE(loaded.size(), centroids.size());
    for (std::size_t i = 0; i < loaded.size(); ++i)
        for (int k = 0; k < 3; ++k) QVERIFY(std::abs(loaded[i][std::size_t(k)] - centroids[i][std::size_t(k)]) < 1e-4);
    QVERIFY(session->panel().status_label->text().contains(QString("(%1 faces)").arg(chosen.size())));
    // Ctrl+Z gives back the empty selection of before the load.
    QVERIFY(key(Qt::Key_Z, Qt::ControlModifier));
    QTRY_VERIFY(engine->_sel.empty());

    // Ten triangles of the body with two, then three, lifted off it.
    for (const int moved : {2, 3}) {
        smart_select::PointArray pts(30, 3);
        smart_select::FaceArray faces(10, 3);
        for (int f = 0; f < 10; ++f)
            for (int k = 0; k < 3; ++k) {
                pts.row(3 * f + k) = engine->_pts.row(engine->_faces(f, k));
                if (f < moved) pts.row(3 * f + k) += Eigen::RowVector3d(0.5, 0.5, 0.5);
                faces(f, k) = 3 * f + k;
            }
        const fs::path file = zone_ / "_selections" / QString("_ten_%1.ply").arg(moved).toStdString();
        FaceSet all;
        for (FaceId f = 0; f < 10; ++f) all.insert(f);
        smart_select::write_selection_ply(file, pts, faces, all);
        engine->_sel.clear();
        if (moved == 2) {
            QVERIFY(smart_select::_apply_selection(*session, file));
            QCOMPARE(engine->_sel.size(), std::size_t(8));
            QVERIFY(session->panel().status_label->text().contains("(8/10 faces, 2 skipped)"));
        } else {
            QString said;
            auto watch = test::on_next_dialog<QMessageBox>(
                [&](QMessageBox* box) {
                    said = box->text();
                    box->accept();
                },
                "selection_other_model");
            QVERIFY(!smart_select::_apply_selection(*session, file));
            QVERIFY(*watch);
            QCOMPARE(said, QString("3 of 10 faces do not match the current model (tolerance 0.01 mm). Nothing was loaded."));
            QVERIFY(engine->_sel.empty());
        }
    }
    // A file of quads is refused with its message, nothing changed.
    {
        std::ofstream(zone_ / "_selections" / "_quad.ply")
            << "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
               "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n";
        auto watch = test::on_next_dialog<QMessageBox>([](QMessageBox* box) { box->accept(); }, "selection_not_triangles");
        QVERIFY(!smart_select::_apply_selection(*session, zone_ / "_selections" / "_quad.ply"));
        QVERIFY(*watch);
    }
}

void TestSmartSelectTool::selection_dump_lands_in_the_workzone() {
    const auto count_dumps = [](const fs::path& dir) {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir))
            n += e.path().filename().string().find("_debug_") != std::string::npos;
        return n;
    };
    // A body in a folder of the Workzone: Ctrl+Shift+S, with no developer setting, writes the
    // selection and the rest of the body beside it.
    const fs::path parts = zone_ / "parts";
    fs::create_directories(parts);
    io::write_stl(parts / "cube.stl", cube());
    SmartSelectSession* session = open(parts / "cube.stl");
    QVERIFY(session);
    session->_selector()->_sel = FaceSet{0, 1, 2, 3};
    QVERIFY(key(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier));
    QTRY_COMPARE(count_dumps(parts), 2);
    QCOMPARE(count_dumps(zone_), 0);
    for (const auto& e : fs::directory_iterator(parts)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("selection_debug_cube_"))
            QCOMPARE(smart_select::read_selection_ply(e.path()).faces.rows(), Eigen::Index(4));
        else if (name.starts_with("body_debug_cube_"))
            QCOMPARE(smart_select::read_selection_ply(e.path()).faces.rows(), Eigen::Index(cube().F.rows() - 4));
    }
    // No selection: nothing written.
    session->_selector()->_sel = FaceSet{};
    QVERIFY(smart_select::_save_selection_debug(*session).empty());
    // Closed, Extract no longer takes the key.
    win_->tools.get<extract_ui::ExtractTool>()->toggle(false);
    QTRY_VERIFY(!win_->tools.get<extract_ui::ExtractTool>()->session());
    QVERIFY(key(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier));
    QCoreApplication::processEvents();
    QCOMPARE(count_dumps(parts), 2);

    // A body outside the Workzone: the dump goes to the Workzone's root, never beside it.
    const fs::path elsewhere = test::scratch_dir("smart_select_dump_body");
    io::write_stl(elsewhere / "cube.stl", cube());
    session = open(elsewhere / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    engine._sel = FaceSet{0, 1, 2, 3};
    QVERIFY(key(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier));
    QTRY_COMPARE(count_dumps(zone_), 2);
    QCOMPARE(count_dumps(elsewhere), 0);
    // Every face selected: only the selection file.
    FaceSet all;
    for (FaceId f = 0; f < FaceId(engine.face_count()); ++f) all.insert(f);
    engine._sel = all;
    QTest::qWait(1100);  // a new stamp
    QCOMPARE(smart_select::_save_selection_debug(*session).size(), std::size_t(1));
    // Without a Workzone nothing is written anywhere.
    win_->set_project_dir(std::nullopt);
    QVERIFY(smart_select::_save_selection_debug(*session).empty());
    QCOMPARE(count_dumps(elsewhere), 0);
}

void TestSmartSelectTool::pending_pairs_of_one_second_are_both_kept() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    session->_selector()->_sel = FaceSet{5, 6, 7};
    std::vector<fs::path> kept;
    for (int i = 0; i < 2; ++i) {
        nlohmann::ordered_json settings;
        settings["extract_fill_mode"] = "interlocking";
        const auto pending = smart_select::write_pending_selection(*session, settings);
        QVERIFY(pending && fs::exists(pending->ply) && fs::exists(pending->json));
        const auto copy = smart_select::keep_pending_selection(pending);
        QVERIFY(copy && fs::exists(*copy));
        kept.push_back(*copy);
    }
    // Two deaths within a second: two copies, neither overwritten.
    QVERIFY(kept[0] != kept[1]);
    QVERIFY(fs::exists(kept[0]) && fs::exists(kept[1]));
    QCOMPARE(smart_select::read_selection_ply(kept[1]).faces.rows(), Eigen::Index(3));
    // A cleared pair leaves nothing.
    const auto pending = smart_select::write_pending_selection(*session);
    smart_select::clear_pending_selection(pending);
    QVERIFY(!fs::exists(pending->ply) && !fs::exists(pending->json));
}

void TestSmartSelectTool::pictures_of_components_and_smooth_border() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    // Three separate patches on the visible sides: three components in three colours.
    FaceSet chosen;
    for (FaceId f = 0; f < FaceId(engine.face_count()); ++f) {
        const double z = centroid_z(engine, f);
        if (z > 39.9 || (z > 6 && z < 14) || (z > 24 && z < 30)) chosen.insert(f);
    }
    engine._sel = chosen;
    session->refresh_visuals();
    QCOMPARE(session->visual_actors().size(), std::size_t(3));
    QVERIFY(session->panel().sel_info_label->text().contains("Components: 3"));
    // The panel sits at the top of the Options pane, above its closing stretch.
    auto* panel = win_->findChild<QFrame*>("extractOptionsFrame");
    QVERIFY(panel);
    auto* host = qobject_cast<QBoxLayout*>(panel->parentWidget()->layout());
    QVERIFY(host && host->indexOf(panel) >= 0 && host->indexOf(panel) < host->count() - 1);
    shot("smart_select_components.png");

    // One patch with a rounded staircase border, then Smooth border: the guide line and what its
    // re-cut would do, with no warning.
    engine._sel = top_disc(engine);
    session->refresh_visuals();
    auto text = std::make_shared<QString>();
    {
        auto warned = test::press_in_next_message_box(QMessageBox::Ok, text, 2000);
        QTest::mouseClick(session->panel().smooth_border_btn.data(), Qt::LeftButton);
        QTRY_VERIFY(session->last_guide_loops() == 1);
        QVERIFY2(!*warned, qPrintable(*text));
    }
    QVERIFY(session->smooth_border);
    const auto& drawn = session->last_smooth_view();
    QVERIFY(drawn.recut);
    QVERIFY(drawn.recut_faces > 0);
    QVERIFY(drawn.zip_starts > 0);
    QCOMPARE(drawn.jagged_loops, std::size_t(0));
    QCOMPARE(drawn.fail_points, std::size_t(0));
    // Surface, guide line, its points, re-cut wireframe, sewing starts, entering/leaving faces.
    QVERIFY(session->visual_actors().size() >= 5);
    // The cache keeps the re-cut for the previews and the extraction that follow.
    QCOMPARE(session->smooth_border_cache().rebuilds(), 1);
    session->handle_smart_action("smooth_border_refresh");
    QCOMPARE(session->smooth_border_cache().rebuilds(), 1);
    shot("smart_select_smooth_border.png");
    // Released: the raw staircase border.
    QTest::mouseClick(session->panel().smooth_border_btn.data(), Qt::LeftButton);
    QVERIFY(!session->smooth_border);
    QCOMPARE(session->visual_actors().size(), std::size_t(2));
}

void TestSmartSelectTool::smooth_border_warns_when_loops_keep_their_staircase() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    QPushButton* button = session->panel().smooth_border_btn;
    const FaceSet cell = top_cell(engine);
    QCOMPARE(cell.size(), std::size_t(2));

    // Smooth border on the disc, then the segment length changed with a small cell added (the
    // button's own Fill and Clean would have taken the cell away): the disc is re-cut, the cell
    // keeps its staircase. The partial warning; the button stays pressed.
    engine._sel = top_disc(engine);
    session->refresh_visuals();
    auto text = std::make_shared<QString>();
    {
        auto warned = test::press_in_next_message_box(QMessageBox::Ok, text, 2000);
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(session->last_guide_loops() == 1);
        QVERIFY2(!*warned, qPrintable(*text));
    }
    const std::size_t drawn_before = session->visual_actors().size();
    engine._sel = united(engine._sel, cell);
    session->smooth_step_mm = 1.5;
    {
        auto warned = test::press_in_next_message_box(QMessageBox::Ok, text);
        session->handle_smart_action("smooth_border_refresh");
        QTRY_VERIFY(*warned);
    }
    QVERIFY2(text->startsWith("Smooth border was applied only partially:"), qPrintable(*text));
    QVERIFY(text->contains("keep their original (jagged) border for the preview and the extraction."));
    QVERIFY(session->last_smooth_view().recut);
    QCOMPARE(session->last_guide_loops(), 2);
    QCOMPARE(session->last_smooth_view().jagged_loops, std::size_t(1));
    QVERIFY(button->isChecked() && session->smooth_border);
    // Redrawn from a fresh refresh: the old overlays are gone, the jagged loop's tube and its two
    // end marks added (the component count grew by one, the cell).
    QVERIFY(session->visual_actors().size() <= drawn_before + 3 + 2);
    shot("smart_select_smooth_border_partial.png");

    // Only the small cell: no loop can be re-cut. The warning, the button released, and of the
    // smooth display only the failure marks stay, with the raw border.
    engine._sel = cell;
    text->clear();
    {
        auto warned = test::press_in_next_message_box(QMessageBox::Ok, text);
        session->handle_smart_action("smooth_border_refresh");
        QTRY_VERIFY(*warned);
    }
    QVERIFY2(text->startsWith("Smooth border could not be applied:"), qPrintable(*text));
    QVERIFY(text->contains("The original (jagged) border is used for the preview and the extraction."));
    QVERIFY(text->contains("perimeter"));
    QVERIFY(!session->last_smooth_view().recut);
    QVERIFY(!button->isChecked());
    QVERIFY(!session->smooth_border);
    // The surface, the raw border, and the failure marks when there were any.
    QCOMPARE(session->visual_actors().size(), std::size_t(session->last_smooth_view().fail_points ? 3 : 2));
    QVERIFY(session->panel().status_label->text().contains("Smooth border: fallback (jagged border would be used)"));

    // The whole closed body has no border: no guide line, no warning box.
    FaceSet all;
    for (FaceId f = 0; f < FaceId(engine.face_count()); ++f) all.insert(f);
    engine._sel = all;
    {
        auto warned = test::press_in_next_message_box(QMessageBox::Ok, text, 2000);
        session->handle_smart_action("smooth_border_refresh");
        QVERIFY(!*warned);
    }
    QCOMPARE(session->last_guide_loops(), 0);
    QVERIFY(session->panel().status_label->text().contains("Smooth border: not applicable (jagged border kept)"));
}

void TestSmartSelectTool::browser_renames_and_deletes_selections() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    const fs::path folder = zone_ / "_selections";
    engine._sel = top_disc(engine);
    for (int i = 0; i < 2; ++i) smart_select::save_selection(*session);
    QVERIFY(fs::exists(folder / "_Sel_001.ply") && fs::exists(folder / "_Sel_002.ply"));
    QVERIFY(fs::exists(folder / "_Sel_001.png"));

    // Right click on an entry, Rename, the name typed; the warning it gave, if any.
    const auto rename = [](QListWidget* list, const QString& entry, const QString& typed) {
        const auto items = list->findItems(entry, Qt::MatchExactly);
        if (items.isEmpty()) return QStringLiteral("no entry ") + entry;
        auto warning = std::make_shared<QString>();
        auto menu = choose_in_next_menu(QStringLiteral("Rename"));
        auto typing = test::on_next_dialog<QInputDialog>([typed](QInputDialog* input) {
            input->setTextValue(typed);
            input->accept();
        });
        auto refused = test::press_in_next_message_box(QMessageBox::Ok, warning);
        emit list->customContextMenuRequested(list->visualItemRect(items.first()).center());
        return *refused ? *warning : QString();
    };
    struct Case {
        const char* entry;
        const char* typed;
        const char* warning;  // empty: renamed
        const char* now;      // the entry then current
    };
    const Case cases[] = {
        {"_Sel_001", "door", "", "_door"},
        {"_door", " gate.PLY ", "", "_gate"},
        {"_gate", "_", "Invalid name.", "_gate"},
        {"_gate", "", "Invalid name.", "_gate"},
        {"_gate", "a:b", "Invalid name.", "_gate"},
        {"_gate", "../up", "Invalid name.", "_gate"},
        {"_gate", "_Sel_002", "A selection with this name already exists.", "_gate"},
    };
    bool browsed = false;
    {
        auto watch = test::on_next_dialog<QDialog>(
            [&](QDialog* dialog) {
                auto* list = dialog->findChild<QListWidget*>("file_browser_list");
                for (const Case& c : cases) {
                    const QString warning = rename(list, c.entry, c.typed);
                    if (warning != QString::fromUtf8(c.warning) || list->currentItem()->text() != c.now) {
                        qWarning("rename %s to '%s': '%s', current %s", c.entry, c.typed, qPrintable(warning),
                                 qPrintable(list->currentItem()->text()));
                        dialog->reject();
                        return;
                    }
                }
                browsed = true;
                dialog->reject();
            },
            "file_browser");
        smart_select::load_selection_dialog(*session);
        QVERIFY(*watch);
    }
    QVERIFY(browsed);
    QVERIFY(fs::exists(folder / "_gate.ply") && fs::exists(folder / "_gate.png"));
    QVERIFY(!fs::exists(folder / "_Sel_001.ply") && !fs::exists(folder / "_Sel_001.png"));
    QVERIFY(!fs::exists(folder / "_door.ply"));
    QVERIFY(fs::exists(folder / "_Sel_002.ply"));
    QVERIFY(!fs::exists(zone_ / "up.ply") && !fs::exists(zone_ / "_up.ply"));

    // Delete: No keeps the file; Yes removes it and its picture; the last one closes the browser.
    const auto remove = [](QDialog* dialog, const QString& entry, QMessageBox::StandardButton answer) {
        auto* list = dialog->findChild<QListWidget*>("file_browser_list");
        const auto items = list->findItems(entry, Qt::MatchExactly);
        if (items.isEmpty()) return false;
        list->setCurrentItem(items.first());
        auto question = std::make_shared<QString>();
        auto asked = test::press_in_next_message_box(answer, question);
        dialog->findChild<QPushButton*>("file_browser_delete_btn")->click();
        return *asked && question->contains(entry);
    };
    {
        auto watch = test::on_next_dialog<QDialog>(
            [&](QDialog* dialog) {
                if (!remove(dialog, "_gate", QMessageBox::No) || !fs::exists(folder / "_gate.ply")) return dialog->reject();
                if (!remove(dialog, "_gate", QMessageBox::Yes)) return dialog->reject();
                if (!remove(dialog, "_Sel_002", QMessageBox::Yes)) return dialog->reject();
            },
            "file_browser");
        smart_select::load_selection_dialog(*session);
        QVERIFY(*watch);
    }
    QVERIFY(!fs::exists(folder / "_gate.ply") && !fs::exists(folder / "_gate.png"));
    QVERIFY(!fs::exists(folder / "_Sel_002.ply") && !fs::exists(folder / "_Sel_002.png"));
    QVERIFY(session->panel().status_label->text().contains("No saved selections found"));
}

void TestSmartSelectTool::context_menu_saves_and_loads_while_extract_is_open() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto& engine = *session->_selector();
    const FaceSet disc = top_disc(engine);
    engine._sel = disc;
    session->refresh_visuals();
    const QPoint at = view()->mapToGlobal(centre());
    {
        auto chosen = choose_in_next_menu(QStringLiteral("Save Selection"));
        ui::_show_view_context_menu(*win_, at);
        QVERIFY(*chosen);
    }
    QTRY_VERIFY(fs::exists(zone_ / "_selections" / "_Sel_001.ply"));
    engine._sel = FaceSet{};
    {
        auto chosen = choose_in_next_menu(QStringLiteral("Load Selection"));
        auto browser = test::on_next_dialog<QDialog>(
            [](QDialog* dialog) { dialog->findChild<QPushButton*>("file_browser_load")->click(); }, "file_browser");
        ui::_show_view_context_menu(*win_, at);
        QVERIFY(*chosen);
        QTRY_VERIFY(*browser);
    }
    QTRY_COMPARE(engine._sel.size(), disc.size());
    for (FaceId f : disc) QVERIFY(engine._sel.contains(f));
    // Outside Extract the menu offers neither (leaving drops the selection: Yes).
    {
        auto leave = test::press_in_next_message_box(QMessageBox::Yes, {}, 10000);
        win_->tools.get<extract_ui::ExtractTool>()->toggle(false);
        QVERIFY(*leave);
    }
    for (QAction* entry : ui::_ensure_scene_context_menu(*win_)->actions())
        QVERIFY(entry->text() != "Save Selection" && entry->text() != "Load Selection");
}

// Smooth border mends a staircase tooth by flipping a diagonal in memory: a selection saved then
// holds the face as the body's file has it, and reloads whole, in this session and the next.
void TestSmartSelectTool::a_selection_saved_after_a_tip_fix_reloads_whole() {
    // A flat sheet: the selected part, a 10 x 10 mm grid of 1 mm cells whose top border has a
    // notch at D (4.5, 3.5), from which a two-triangle spike rises to a sharp tip B (4.5, 4.7);
    // around the spike, the rest of the sheet up to y = 12, not selected.
    std::vector<Eigen::RowVector3d> points;
    std::map<std::pair<long, long>, int> grid;  // (10 x, 10 y) -> point
    const auto at = [&](double x, double y) {
        const std::pair<long, long> key{std::lround(10 * x), std::lround(10 * y)};
        if (const auto it = grid.find(key); it != grid.end()) return it->second;
        points.emplace_back(x, y, 0.0);
        return grid[key] = int(points.size()) - 1;
    };
    std::vector<std::array<int, 3>> chosen, rest;
    for (int y = -6; y < 4; ++y)
        for (int x = 0; x < 10; ++x) {
            if (y == 3 && x == 4) continue;
            chosen.push_back({at(x, y), at(x + 1, y), at(x + 1, y + 1)});
            chosen.push_back({at(x, y), at(x + 1, y + 1), at(x, y + 1)});
        }
    const int A = at(4, 4), B = at(4.5, 4.7), C = at(5, 4), D = at(4.5, 3.5);
    for (const auto& t : std::vector<std::array<int, 3>>{{at(4, 3), at(5, 3), D}, {at(5, 3), C, D}, {at(4, 3), D, A},
                                                         {A, D, B}, {D, C, B}})
        chosen.push_back(t);
    const int left = at(0, 12), right = at(10, 12);
    for (int x = 0; x < 4; ++x) rest.push_back({left, at(x, 4), at(x + 1, 4)});
    rest.push_back({left, A, B});
    rest.push_back({left, B, right});
    rest.push_back({right, B, C});
    for (int x = 5; x < 10; ++x) rest.push_back({right, at(x, 4), at(x + 1, 4)});
    geom::IndexedMesh plate;
    plate.V.resize(Eigen::Index(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) plate.V.row(Eigen::Index(i)) = points[i];
    plate.F.resize(Eigen::Index(chosen.size() + rest.size()), 3);
    Eigen::Index row = 0;
    for (const auto* list : {&chosen, &rest})
        for (const auto& t : *list) plate.F.row(row++) << t[0], t[1], t[2];
    io::write_stl(zone_ / "plate.stl", plate);
    SmartSelectSession* session = open(zone_ / "plate.stl");
    QVERIFY(session);
    auto* engine = session->_selector();
    // The engine faces of the selected part, by their centres.
    std::set<std::array<long, 2>> centres;
    for (const auto& t : chosen) {
        const Eigen::RowVector3d c = (points[std::size_t(t[0])] + points[std::size_t(t[1])] + points[std::size_t(t[2])]) / 3.0;
        centres.insert({std::lround(c.x() * 1000), std::lround(c.y() * 1000)});
    }
    FaceSet all;
    for (FaceId f = 0; f < FaceId(engine->face_count()); ++f) {
        const Eigen::Vector3d c = centroid(*engine, f);
        if (centres.count({std::lround(c.x() * 1000), std::lround(c.y() * 1000)})) all.insert(f);
    }
    QCOMPARE(all.size(), chosen.size());
    engine->_sel = all;
    session->refresh_visuals();
    {
        auto warned = test::press_in_next_message_box(QMessageBox::Ok, {}, 2000);
        QTest::mouseClick(session->panel().smooth_border_btn.data(), Qt::LeftButton);
    }
    QTRY_VERIFY(!engine->_ingested_rows.empty());  // the tooth's diagonal flipped in memory
    const std::size_t kept = engine->_sel.size();
    QVERIFY(kept >= 1 && kept < all.size());
    shot("smart_select_tip_fixed.png");
    const QPoint menu_at = view()->mapToGlobal(centre());
    {
        auto chosen = choose_in_next_menu(QStringLiteral("Save Selection"));
        ui::_show_view_context_menu(*win_, menu_at);
        QVERIFY(*chosen);
    }
    const fs::path saved = zone_ / "_selections" / "_Sel_001.ply";
    QTRY_VERIFY(fs::exists(saved));
    QCOMPARE(std::size_t(smart_select::read_selection_ply(saved).faces.rows()), kept);
    const QString whole = QString("Selection loaded: _Sel_001 (%1 faces)").arg(kept);

    // In this session, where the face stands flipped.
    engine->_sel = FaceSet{};
    QVERIFY(smart_select::_apply_selection(*session, saved));
    QCOMPARE(engine->_sel.size(), kept);
    QVERIFY2(session->panel().status_label->text().contains(whole), qPrintable(session->panel().status_label->text()));

    // In the next, built from the body's file.
    {
        auto leave = test::press_in_next_message_box(QMessageBox::Yes, {}, 10000);
        win_->tools.get<extract_ui::ExtractTool>()->toggle(false);
    }
    QTRY_VERIFY(!win_->tools.tool(services::ToolId::Extract)->is_open());
    session = open_tool();
    QVERIFY(session);
    engine = session->_selector();
    QVERIFY(engine && engine->_ingested_rows.empty());
    QVERIFY(smart_select::_apply_selection(*session, saved));
    QCOMPARE(engine->_sel.size(), kept);
    QVERIFY2(session->panel().status_label->text().contains(whole), qPrintable(session->panel().status_label->text()));
    QVERIFY(!session->panel().status_label->text().contains("skipped"));
}

void TestSmartSelectTool::new_gloss_shows_after_the_settings_are_saved() {
    const auto config = test::scratch_dir("smart_select_gloss_config");
    {
        test::ScopedEnv user("MORCELA_USER_CONFIG_DIR", config.string());
        test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
        core::reset_general_parameters();
        io::write_stl(zone_ / "cube.stl", cube());
        SmartSelectSession* session = open(zone_ / "cube.stl");
        QVERIFY(session);
        session->_selector()->_sel = top_disc(*session->_selector());
        session->refresh_visuals();
        QVERIFY(!session->visual_actors().empty());
        // The General Parameters dialog, its gloss changed and saved.
        auto saved = test::on_next_dialog<QDialog>(
            [](QDialog* dialog) {
                dialog->findChild<QDoubleSpinBox*>("selection_specular")->setValue(0.95);
                dialog->accept();
            },
            "generalParametersDialog");
        win_->ui->actionGeneralParameters->trigger();
        QTRY_VERIFY(*saved);
        QTRY_COMPARE(core::get_general_parameters()->selection_specular, 0.95);
        for (const auto& actor : session->visual_actors()) QCOMPARE(actor->GetProperty()->GetSpecular(), 0.95);
    }
    core::reset_general_parameters();
}

void TestSmartSelectTool::hover_mark_follows_the_modifier_keys_data() {
    QTest::addColumn<bool>("sphere");
    QTest::addColumn<bool>("ctrl");
    QTest::addColumn<bool>("alt");
    QTest::newRow("sphere, Ctrl") << true << true << false;
    QTest::newRow("sphere, Alt") << true << false << true;
    QTest::newRow("triangle, Ctrl") << false << true << false;
    QTest::newRow("triangle, Alt") << false << false << true;
}

void TestSmartSelectTool::hover_mark_follows_the_modifier_keys() {
    QFETCH(bool, sphere);
    QFETCH(bool, ctrl);
    QFETCH(bool, alt);
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    auto keys = std::make_shared<std::pair<bool, bool>>(false, false);
    session->set_modifier_source([keys] { return *keys; });
    QTest::mouseClick(sphere ? session->panel().sphere_btn.data() : session->panel().paint_btn.data(), Qt::LeftButton);
    QVERIFY(sphere ? session->sphere_mode() : session->paint_mode());
    // The mouse comes to rest over the body, no key held: no mark. The pointer itself is put
    // there too, so that a move the window synthesises after a relayout lands on the body.
    win_->plt->render_now();
    QCursor::setPos(view()->mapToGlobal(centre()));
    mouse(QEvent::MouseMove, centre(), Qt::NoModifier, false);
    QCoreApplication::processEvents();
    QVERIFY(!session->hover_mark_shown());
    // The key goes down and up while the mouse stands still: the mark follows.
    *keys = {ctrl, alt};
    QTRY_VERIFY(session->hover_mark_shown());
    *keys = {false, false};
    QTRY_VERIFY(!session->hover_mark_shown());
    // Out of the brush, the poll stops: keys show nothing.
    QVERIFY(key(Qt::Key_Escape));
    QTRY_VERIFY(!session->sphere_mode() && !session->paint_mode());
    *keys = {ctrl, alt};
    QTest::qWait(200);
    QVERIFY(!session->hover_mark_shown());
}

void TestSmartSelectTool::alt_wheel_resizes_the_sphere_data() {
    QTest::addColumn<bool>("alt");
    QTest::addColumn<QPoint>("delta");
    QTest::addColumn<int>("change");  // +1 larger, -1 smaller, 0 unchanged
    QTest::newRow("Alt, wheel turned as horizontal, up") << true << QPoint(120, 0) << 1;
    QTest::newRow("Alt, wheel turned as horizontal, down") << true << QPoint(-120, 0) << -1;
    QTest::newRow("Alt, vertical wheel up") << true << QPoint(0, 120) << 1;
    QTest::newRow("Alt, vertical wheel down") << true << QPoint(0, -120) << -1;
    QTest::newRow("no key, horizontal wheel") << false << QPoint(120, 0) << 0;
    QTest::newRow("no key, vertical wheel") << false << QPoint(0, 120) << 0;
}

void TestSmartSelectTool::alt_wheel_resizes_the_sphere() {
    QFETCH(bool, alt);
    QFETCH(QPoint, delta);
    QFETCH(int, change);
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    session->set_modifier_source([alt] { return std::make_pair(false, alt); });
    SmartSelectSession::sphere_radius() = 5.0;
    QTest::mouseClick(session->panel().sphere_btn.data(), Qt::LeftButton);
    QVERIFY(session->sphere_mode());
    win_->plt->render_now();
    QWheelEvent wheel(QPointF(centre()), QPointF(view()->mapToGlobal(centre())), QPoint(), delta, Qt::NoButton,
                      alt ? Qt::AltModifier : Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view(), &wheel);
    QCoreApplication::processEvents();
    const double r = SmartSelectSession::sphere_radius();
    QCOMPARE(r > 5.0 ? 1 : r < 5.0 ? -1 : 0, change);
    // The slider follows the radius.
    QCOMPARE(session->panel().sphere_slider->value(), smart_select::_radius_to_slider(r));
}

void TestSmartSelectTool::a_wheel_turn_resizes_the_sphere_by_its_own_keys_data() {
    QTest::addColumn<int>("keys");  // the keys the wheel event carries
    QTest::addColumn<QPoint>("delta");
    QTest::addColumn<int>("change");  // +1 larger, -1 smaller
    QTest::newRow("Ctrl, wheel up") << int(Qt::ControlModifier) << QPoint(0, 120) << 1;
    QTest::newRow("Alt, wheel down") << int(Qt::AltModifier) << QPoint(0, -120) << -1;
    QTest::newRow("Alt, wheel turned as horizontal, up") << int(Qt::AltModifier) << QPoint(120, 0) << 1;
}

// A wheel turn handled after its key came up (it waited in the queue): the keyboard state says
// no key, the event says which one was held, and the sphere is resized.
void TestSmartSelectTool::a_wheel_turn_resizes_the_sphere_by_its_own_keys() {
    QFETCH(int, keys);
    QFETCH(QPoint, delta);
    QFETCH(int, change);
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    session->set_modifier_source([] { return std::make_pair(false, false); });
    SmartSelectSession::sphere_radius() = 5.0;
    QTest::mouseClick(session->panel().sphere_btn.data(), Qt::LeftButton);
    QVERIFY(session->sphere_mode());
    win_->plt->render_now();
    QWheelEvent wheel(QPointF(centre()), QPointF(view()->mapToGlobal(centre())), QPoint(), delta, Qt::NoButton,
                      Qt::KeyboardModifiers(keys), Qt::NoScrollPhase, false);
    QApplication::sendEvent(view(), &wheel);
    const double r = SmartSelectSession::sphere_radius();
    QCOMPARE(r > 5.0 ? 1 : r < 5.0 ? -1 : 0, change);
    QCOMPARE(session->panel().sphere_slider->value(), smart_select::_radius_to_slider(r));
}

void TestSmartSelectTool::tip_fix_question_shows_the_clean_icon() {
    const fs::path icons = zone_ / "icons";
    fs::create_directories(icons);
    write_tiny_gif(icons / "clean.gif");
    widgets::set_icon_root_candidates({icons});
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    // Cancel answers no, OK yes; the animated icon stands above the text at 64 x 64.
    for (const char* button : {"tip_validation_cancel", "tip_validation_ok"}) {
        bool with_icon = false;
        QString text;
        auto asked = test::on_next_dialog<QDialog>(
            [&, button](QDialog* dialog) {
                auto* icon = dialog->findChild<QLabel*>("tip_validation_icon");
                with_icon = icon && icon->movie() && icon->movie()->scaledSize() == QSize(64, 64);
                for (auto* label : dialog->findChildren<QLabel*>())
                    if (label != icon) text += label->text();
                dialog->findChild<QPushButton*>(button)->click();
            },
            "tip_validation");
        const bool yes = session->ask_tip_fixes(QStringLiteral("There are <b>2</b> area(s) that can be improved"));
        QVERIFY(*asked);
        QCOMPARE(yes, std::string(button) == "tip_validation_ok");
        QVERIFY(with_icon);
        QVERIFY(text.contains("<b>2</b>"));
    }
    // With the program's own pictures, which hold no animation: the still Clean picture.
    widgets::set_icon_root_candidates({});
    bool with_still = false;
    auto asked = test::on_next_dialog<QDialog>(
        [&](QDialog* dialog) {
            auto* icon = dialog->findChild<QLabel*>("tip_validation_icon");
            with_still = icon && !icon->movie() && !icon->pixmap(Qt::ReturnByValue).isNull() &&
                         icon->pixmap(Qt::ReturnByValue).size() == QSize(64, 64);
            dialog->findChild<QPushButton*>("tip_validation_cancel")->click();
        },
        "tip_validation");
    QVERIFY(!session->ask_tip_fixes(QStringLiteral("There are <b>2</b> area(s) that can be improved")));
    QVERIFY(*asked);
    QVERIFY(with_still);
}

QTEST_MAIN(TestSmartSelectTool)
#include "test_smart_select_tool.moc"
