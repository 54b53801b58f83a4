// The Extract tool's selection session on the real main window, driven by synthetic mouse and
// key events: the Ctrl+click scan and its one-at-a-time rule, Shift+click, the sphere brush's
// stroke and Escape, saved selections, the developer's dump, and pictures of the display.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "extract/extract_tool.hpp"
#include "io/stl.hpp"
#include "smart_select/auto_tune_worker.hpp"
#include "smart_select/selection_file.hpp"
#include "smart_select/selection_store.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"
#include "ui/optional_operations.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "selection_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkInteractorStyleUser.h>
#include <vtkRenderWindowInteractor.h>

#include <atomic>
#include <filesystem>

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

}  // namespace

class TestSmartSelectTool : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ctrl_click_scans_and_a_second_is_refused();
    void shift_click_fills_up_to_the_border();
    void sphere_stroke_is_one_undo_entry_and_escape_gives_the_camera_back();
    void saved_selection_loads_on_reordered_faces_and_misses_are_checked();
    void developer_dump_writes_only_into_the_workzone();
    void pending_pairs_of_one_second_are_both_kept();
    void pictures_of_components_and_smooth_border();

private:
    SmartSelectSession* open(const fs::path& body);
    QWidget* view() const { return win_->vtk_widget; }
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
    win_->resize(1280, 800);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    win_->set_project_dir(zone_);
}

void TestSmartSelectTool::cleanup() { win_.reset(); }

SmartSelectSession* TestSmartSelectTool::open(const fs::path& body) {
    if (!controllers::load_stl_from_path(*win_, body, false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    auto* tool = extract_ui::extract_tool_of(*win_);
    if (!tool) return nullptr;
    win_->optional_ops.toggle_extract_mode(true);
    win_->plt->reset_camera();
    win_->plt->render_now();
    return tool->session();
}

void TestSmartSelectTool::ctrl_click_scans_and_a_second_is_refused() {
    io::write_stl(zone_ / "cube.stl", cube());
    SmartSelectSession* session = open(zone_ / "cube.stl");
    QVERIFY(session);
    QVERIFY(win_->_extract_selector.has_value());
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

    // Ctrl+Z takes the scan back.
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(engine._sel.empty());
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
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(engine._sel.empty());

    // Escape in the middle of a stroke leaves the mode, keeps what was painted, and the camera
    // turns again.
    QTest::mouseClick(session->panel().sphere_btn.data(), Qt::LeftButton);
    QVERIFY(session->sphere_mode());
    win_->plt->render_now();
    mouse(QEvent::MouseButtonPress, at, Qt::ControlModifier, true);
    QVERIFY(session->stroke_active());
    QTRY_VERIFY(!engine._sel.empty());
    QTest::keyClick(view(), Qt::Key_Escape);
    QTRY_VERIFY(!session->sphere_mode());
    QVERIFY(!session->stroke_active());
    QVERIFY(iren->GetInteractorStyle()->IsA("vtkInteractorStyleTrackballCamera"));
    QVERIFY(!session->saved_style());
    QVERIFY(!engine._sel.empty());
    mouse(QEvent::MouseButtonRelease, at, Qt::NoModifier, false);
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
    QTest::keyClick(view(), Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(fs::exists(zone_ / "_selections" / "_Sel_001.ply"));
    QVERIFY(fs::exists(zone_ / "_selections" / "_Sel_001.png"));
    QVERIFY(session->panel().status_label->text().contains("Selection saved: _Sel_001"));

    // The same body with its faces in reverse order.
    win_->optional_ops.toggle_extract_mode(false);
    QVERIFY(!win_->_extract_selector.has_value());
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
        QTest::keyClick(view(), Qt::Key_L, Qt::ControlModifier);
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
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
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

void TestSmartSelectTool::developer_dump_writes_only_into_the_workzone() {
    const fs::path elsewhere = test::scratch_dir("smart_select_dump_body");
    io::write_stl(elsewhere / "cube.stl", cube());
    SmartSelectSession* session = open(elsewhere / "cube.stl");
    QVERIFY(session);
    auto* tool = extract_ui::extract_tool_of(*win_);
    auto& engine = *session->_selector();
    engine._sel = FaceSet{0, 1, 2, 3};
    const auto count_dumps = [](const fs::path& dir) {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir))
            n += e.path().filename().string().find("_debug_") != std::string::npos;
        return n;
    };
    // Without the developer flag the shortcut does nothing.
    tool->set_developer_dump(false);
    QTest::keyClick(view(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    QCoreApplication::processEvents();
    QCOMPARE(count_dumps(zone_) + count_dumps(elsewhere), 0);

    tool->set_developer_dump(true);
    session = tool->session();
    QTest::keyClick(view(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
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
    shot("smart_select_components.png");

    // One patch with a rounded staircase border, then Smooth border.
    FaceSet disc;
    for (FaceId f = 0; f < FaceId(engine.face_count()); ++f) {
        const Eigen::Vector3d c = (engine._pts.row(engine._faces(f, 0)) + engine._pts.row(engine._faces(f, 1)) +
                                   engine._pts.row(engine._faces(f, 2))).transpose() / 3.0;
        if (c.z() > 39.0 && (c - Eigen::Vector3d(20, 20, 40)).norm() < 13.0) disc.insert(f);
    }
    engine._sel = disc;
    session->refresh_visuals();
    QTest::mouseClick(session->panel().smooth_border_btn.data(), Qt::LeftButton);
    QTRY_VERIFY(session->last_guide_loops() == 1);
    QVERIFY(session->smooth_border);
    QVERIFY(session->visual_actors().size() >= 3);
    shot("smart_select_smooth_border.png");
    // Released: the raw staircase border.
    QTest::mouseClick(session->panel().smooth_border_btn.data(), Qt::LeftButton);
    QVERIFY(!session->smooth_border);
    QCOMPARE(session->visual_actors().size(), std::size_t(2));
}

QTEST_MAIN(TestSmartSelectTool)
#include "test_smart_select_tool.moc"
