// The Cut by Plane command on the real main window: the step worker, Cut Selected with its
// pieces and undo, Cut All as one operation, the leave question and the tenon template check.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "io/stl.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "workers/local_cut_worker.hpp"

#include "dialog_driver.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace morcela;
using cut_by_plane::CutByPlaneCommand;

namespace {

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// A closed cylinder (radius r, height 40) standing on z = 0 at (cx, cy).
geom::IndexedMesh cylinder(double cx, double cy, double r) {
    return test::extrude(test::circle_ring(cx, cy, r, 32), {}, {0.0, 10.0, 30.0, 40.0});
}

// The pieces <stem>-NNN.* at the root.
std::set<std::string> pieces_at(const fs::path& root, const std::string& stem) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(stem + "-", 0) == 0) out.insert(name);
    }
    return out;
}

bool closed(const fs::path& path) {
    auto mesh = surfacic::load_mesh(path);
    return mesh && mesh->GetNumberOfCells() > 0 && surfacic::is_closed_manifold(mesh);
}

// A worker whose engine waits for the test, or fails.
class HeldWorker : public workers::LocalCutWorker {
public:
    HeldWorker(std::atomic<bool>* release, bool fail)
        : LocalCutWorker(workers::LocalCutInput{}), release_(release), fail_(fail) {}

protected:
    void run_engine(const workers::LocalCutInput&) override {
        if (fail_) throw std::runtime_error("zone polygon is empty");
        while (!release_->load()) QThread::msleep(5);
    }

private:
    std::atomic<bool>* release_;
    bool fail_;
};

}  // namespace

class TestPlaneCut : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cancel_reports_are_recognised();
    void stopped_worker_ends_with_the_cancel_report();
    void engine_error_is_reported_unchanged();
    void cut_selected_undo_and_redo();
    void cut_all_is_one_operation();
    void tenon_template_must_be_a_closed_stl();

private:
    CutByPlaneCommand* open(const fs::path& body);
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QTest::keyClick(static_cast<QWidget*>(win_->vtk_widget), static_cast<Qt::Key>(key), modifiers);
        QCoreApplication::processEvents();
    }
    // The closed progress dialog leaves no active window on a display without a window manager.
    void reactivate() {
        win_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    }
    void save_view(const char* name) {
        QTest::qWait(300);
        const QImage shot = win_->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(qpath(test::artifacts_dir() / name)));
    }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
};

void TestPlaneCut::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    win_->resize(1280, 800);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    win_->set_project_dir(zone_);
}

void TestPlaneCut::cleanup() { win_.reset(); }

CutByPlaneCommand* TestPlaneCut::open(const fs::path& body) {
    if (!controllers::load_stl_from_path(*win_, body, false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 20000)) return nullptr;
    auto* command = cut_by_plane::cut_command_of(*win_);
    if (!command) return nullptr;
    win_->optional_ops.confirm_cut_by_plane();
    return command;
}

void TestPlaneCut::cancel_reports_are_recognised() {
    for (const char* text : {"Cut cancelled.", "cut cancelled", "  CUT CANCELLED.  "})
        QVERIFY2(workers::is_cut_cancel_report(text), text);
    for (const char* text : {"Cut failed.", "", "cancelled"}) QVERIFY2(!workers::is_cut_cancel_report(text), text);
}

void TestPlaneCut::stopped_worker_ends_with_the_cancel_report() {
    std::atomic<bool> release{false};
    HeldWorker worker(&release, false);
    QSignalSpy progress(&worker, &workers::LocalCutWorker::progress);
    QSignalSpy failed(&worker, &workers::LocalCutWorker::failed);
    QSignalSpy done(&worker, &workers::LocalCutWorker::done);
    worker.start();
    QTRY_COMPARE(progress.count(), 2);
    worker.requestInterruption();
    QVERIFY(!worker.wait(50));  // still in its engine: never terminated, it ends by itself
    release = true;
    QVERIFY(worker.wait(5000));
    QCoreApplication::processEvents();
    QCOMPARE(failed.count(), 1);
    QVERIFY(workers::is_cut_cancel_report(failed.at(0).at(0).toString()));
    QCOMPARE(done.count(), 0);
    QCOMPARE(progress.at(0).at(0).toInt(), 10);
    QCOMPARE(progress.at(1).at(0).toInt(), 35);
}

void TestPlaneCut::engine_error_is_reported_unchanged() {
    std::atomic<bool> release{true};
    HeldWorker worker(&release, true);
    QSignalSpy failed(&worker, &workers::LocalCutWorker::failed);
    worker.start();
    QVERIFY(worker.wait(5000));
    QCoreApplication::processEvents();
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QString("zone polygon is empty"));
}

void TestPlaneCut::cut_selected_undo_and_redo() {
    io::write_stl(zone_ / "cyl.stl", cylinder(0.0, 0.0, 10.0));
    CutByPlaneCommand* command = open(zone_ / "cyl.stl");
    QVERIFY(command);
    QVERIFY(command->active());
    QVERIFY(command->gizmo());
    QVERIFY(command->section() && command->section()->GetNumberOfPoints() > 0);
    QCOMPARE(command->zones().size(), std::size_t(1));
    QVERIFY(!command->cut_selected_button()->isEnabled());
    save_view("plane_cut_gizmo_section.png");

    command->select_zone(0);
    QVERIFY(command->cut_selected_button()->isEnabled());
    QTest::mouseClick(command->cut_selected_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 1 && !command->running(), 60000);
    QCOMPARE(pieces_at(zone_, "cyl"), (std::set<std::string>{"cyl-001.stl", "cyl-002.stl"}));
    QVERIFY(!fs::exists(zone_ / "cyl.stl"));
    QVERIFY(fs::exists(zone_ / "_backup"));
    QVERIFY(closed(zone_ / "cyl-001.stl"));
    QVERIFY(closed(zone_ / "cyl-002.stl"));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "cyl-001.stl"));
    save_view("plane_cut_pieces.png");

    reactivate();
    press(Qt::Key_Z);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "cyl.stl"));
    QVERIFY(fs::exists(zone_ / "cyl.stl"));
    QVERIFY(pieces_at(zone_, "cyl").empty());
    QCOMPARE(command->redo_stack().size(), std::size_t(1));

    press(Qt::Key_Y);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "cyl-001.stl"));
    QCOMPARE(pieces_at(zone_, "cyl"), (std::set<std::string>{"cyl-001.stl", "cyl-002.stl"}));
    QVERIFY(!fs::exists(zone_ / "cyl.stl"));

    // The plane lies on the pieces' cut faces: moved to the middle of the current piece, a
    // second cut makes the leave question count both.
    double b[6];
    win_->mesh->GetBounds(b);
    command->gizmo()->set_world_position({0.0, 0.0, (b[4] + b[5]) / 2});
    command->_generate_cut_plane_surfaces(true);
    QCOMPARE(command->zones().size(), std::size_t(1));
    command->select_zone(0);
    QTest::mouseClick(command->cut_selected_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 2 && !command->running(), 60000);
    reactivate();
    QString asked;
    {
        auto watch = test::on_next_dialog<QMessageBox>(
            [&](QMessageBox* box) {
                asked = box->text();
                box->button(QMessageBox::No)->click();
            },
            "cut_leave_question");
        press(Qt::Key_Escape, Qt::NoModifier);
        QTRY_VERIFY(*watch);
    }
    QVERIFY2(asked.contains("history of 2 cut(s)"), qPrintable(asked));
    QVERIFY(asked.startsWith("Leaving the command discards:"));
    QVERIFY(command->active());
}

void TestPlaneCut::cut_all_is_one_operation() {
    io::write_stl(zone_ / "tri.stl",
                  test::concat({cylinder(0.0, 0.0, 8.0), cylinder(30.0, 0.0, 8.0), cylinder(60.0, 0.0, 8.0)}));
    CutByPlaneCommand* command = open(zone_ / "tri.stl");
    QVERIFY(command);
    QCOMPARE(command->zones().size(), std::size_t(3));
    QTest::mouseClick(command->cut_all_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 1 && !command->running() && !command->progress_dialog(),
                             120000);
    reactivate();
    const auto pieces = pieces_at(zone_, "tri");
    QCOMPARE(pieces.size(), std::size_t(4));
    for (const std::string& name : pieces) QVERIFY2(closed(zone_ / name), name.c_str());
    QVERIFY(!fs::exists(zone_ / "tri.stl"));

    press(Qt::Key_Z);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "tri.stl"));
    QVERIFY(pieces_at(zone_, "tri").empty());
    QVERIFY(command->undo_stack().empty());
}

void TestPlaneCut::tenon_template_must_be_a_closed_stl() {
    io::write_stl(zone_ / "peg.stl", cylinder(0.0, 0.0, 3.0));
    auto open_mesh = cylinder(0.0, 0.0, 3.0);
    open_mesh.F.conservativeResize(open_mesh.F.rows() - 1, 3);
    io::write_stl(zone_ / "open.stl", open_mesh);
    std::ofstream(zone_ / "peg.obj") << "v 0 0 0\n";

    const auto good = cut_by_plane::import_tenon_template(zone_, zone_ / "peg.stl");
    QVERIFY(good.path);
    QCOMPARE(*good.path, zone_ / ".tenons" / "peg.stl");
    QVERIFY(fs::exists(*good.path));

    for (const char* name : {"open.stl", "peg.obj"}) {
        const auto refused = cut_by_plane::import_tenon_template(zone_, zone_ / name);
        QVERIFY2(!refused.path && !refused.error.isEmpty(), name);
        QVERIFY(!fs::exists(zone_ / ".tenons" / name));
    }
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("plane_cut_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestPlaneCut test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_plane_cut.moc"
