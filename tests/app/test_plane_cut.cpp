// The Cut by Plane command on the real main window: the step worker, Cut Selected with its
// pieces and undo, Cut All as one operation, the leave question and the tenon template check.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "core/general_parameters.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "ui/prepare_previews.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "cut_by_plane/cut_output.hpp"
#include "cut_by_plane/local_cut.hpp"
#include "workers/local_cut_worker.hpp"

#include "dialog_driver.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QProgressBar>
#include <QRadioButton>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkCellData.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace morcela;
using cut_by_plane::CutByPlaneCommand;
using cut_by_plane::ZoneRecord;

namespace {

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// A closed cylinder (radius r, height 40) standing on z = 0 at (cx, cy).
geom::IndexedMesh cylinder(double cx, double cy, double r) {
    // The walls have rings of points at z = 0, 10, 30 and 40, so a plane at half height, z = 20,
    // passes between two rings and not through their points.
    return test::extrude(test::circle_ring(cx, cy, r, 32), {}, {0.0, 10.0, 30.0, 40.0});
}

// The pieces <stem>-NNN.* at the root.
std::set<std::string> pieces_at(const fs::path& root, const std::string& stem) {
    // A set keeps the names sorted, so tests can compare it whatever order the folder is listed
    // in.
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(root)) {
        // The prefix includes the hyphen: for the stem "tri", "tri-001.stl" is a piece and the
        // source "tri.stl" is not. Folders are skipped and not entered.
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(stem + "-", 0) == 0) out.insert(name);
    }
    return out;
}

bool closed(const fs::path& path) {
    auto mesh = io::read_piece_polydata(path);
    // A file that gives no mesh, or a mesh without cells, counts as not closed; the order of the
    // tests keeps the last call off a null mesh.
    return mesh && mesh->GetNumberOfCells() > 0 && surfacic::is_closed_manifold(mesh);
}

// A worker whose engine waits for the test, or fails.
class HeldWorker : public workers::LocalCutWorker {
public:
    // The input is left empty because the engine below never reads it. The flag is borrowed, so it
    // must outlive the worker.
    HeldWorker(std::atomic<bool>* release, bool fail)
        : LocalCutWorker(workers::LocalCutInput{}), release_(release), fail_(fail) {}

protected:
    // Runs on the worker's thread. It polls the flag every 5 ms and ignores an interruption
    // request, so the test decides when the engine returns.
    void run_engine(const workers::LocalCutInput&) override {
        if (fail_) throw std::runtime_error("zone polygon is empty");
        while (!release_->load()) QThread::msleep(5);
    }

private:
    // Atomic because the test's thread sets it while the worker's thread reads it.
    std::atomic<bool>* release_;
    bool fail_;
};

// A worker whose engine only returns once the test releases it, whatever the stop request.
class StubbornWorker : public workers::LocalCutWorker {
public:
    // Unlike the worker above, it takes a real input and a parent, the two arguments a command's
    // worker factory receives.
    StubbornWorker(workers::LocalCutInput input, QObject* parent, std::atomic<bool>* release)
        : LocalCutWorker(std::move(input), parent), release_(release) {}

protected:
    void run_engine(const workers::LocalCutInput&) override {
        while (!release_->load()) QThread::msleep(5);
    }

private:
    std::atomic<bool>* release_;
};

// A real step whose second half goes missing from its output folder.
class HalfLostWorker : public workers::LocalCutWorker {
public:
    using LocalCutWorker::LocalCutWorker;

protected:
    // The real engine runs first, then its second half is deleted in either format. Removing a
    // file that does not exist is no error, so it does not matter which of the two was written.
    void run_engine(const workers::LocalCutInput& input) override {
        LocalCutWorker::run_engine(input);
        for (const char* name : {"A2.stl", "A2.ply"}) fs::remove(input.output_dir / name);
    }
};

// A step that finds nothing to cut in its zone.
class MissWorker : public workers::LocalCutWorker {
public:
    using LocalCutWorker::LocalCutWorker;

protected:
    // The exception's type decides what follows: after this one Cut All skips the zone and goes
    // on, whereas output files that are missing stop the run.
    void run_engine(const workers::LocalCutInput&) override {
        throw cut_by_plane::ZoneMissError("the plane does not cut this body in the zone: all of it lies on one side");
    }
};

// A real step whose check had to leave its faces flat, as its notes tell.
class FlatFacesWorker : public workers::LocalCutWorker {
public:
    using LocalCutWorker::LocalCutWorker;

protected:
    // The notes are written after the real engine has finished and replace any it left, so the
    // pieces are real and just the reported reason is made up.
    void run_engine(const workers::LocalCutInput& input) override {
        LocalCutWorker::run_engine(input);
        std::ofstream(input.output_dir / cut_by_plane::CHECK_NOTES)
            << R"({"joints": "the tenons would have left a piece unsound (the piece behind the plane: 4 open edges): both faces were left flat"})";
    }
};

// Answers every message box with OK while it lives, keeping their texts.
class MessageBoxes {
public:
    // A message box runs its own event loop and holds up the test code that led to it. A timer
    // still fires inside that loop, so it can answer the box.
    MessageBoxes() : timer_(new QTimer(qApp)) {
        timer_->setInterval(50);
        QObject::connect(timer_, &QTimer::timeout, timer_, [this] {
            // The cast lets other modal windows, such as a progress dialog, stay open.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts_ << box->text();
                // A box without an OK button is accepted instead, so it cannot hold up the run.
                if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
                else box->accept();
            }
        });
        timer_->start();
    }
    // Deleting the timer also drops its connection, so the lambda cannot run on a destroyed
    // object.
    ~MessageBoxes() { delete timer_; }
    const QStringList& texts() const { return texts_; }

private:
    QTimer* timer_;
    QStringList texts_;
};

}  // namespace

// Each test gets a fresh window and its own project folder from init; cleanup closes the window
// and checks that no temporary folder of a cut step is left.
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
    void cut_all_step_without_output_changes_nothing();
    void cut_all_of_a_real_scan_writes_every_piece_or_says_what_it_left();
    void cut_all_step_with_nothing_to_cut_is_skipped_and_said();
    void cut_all_cuts_a_zone_on_the_piece_an_earlier_step_set_aside();
    void joints_left_flat_by_the_check_are_said();
    void tenon_template_must_be_a_closed_stl();
    void cancel_returns_within_the_wait_and_never_terminates();
    void panel_keeps_two_sizes_and_reads_the_options();
    void custom_template_is_chosen_checked_and_kept();
    void shelled_body_asks_before_opening();
    void cache_key_and_provenance();

private:
    // Loads the body and starts the command on it; null when the load fails, sewing does not end
    // in time or the window has no such command. The tests never delete the result.
    CutByPlaneCommand* open(const fs::path& body);
    // Cut All on three cylinders side by side (tri.stl, written first), its second step run by
    // the second worker; the text of the box the run ends with.
    QString cut_all_of_three(const std::function<workers::LocalCutWorker*(workers::LocalCutInput, QObject*)>& second,
                             int& steps, CutByPlaneCommand*& command);
    // The key goes to the 3D view. Control is the default modifier, so press(Qt::Key_Z) is Ctrl+Z;
    // Escape has to be sent with no modifier.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        QTest::keyClick(static_cast<QWidget*>(win_->vtk_widget), static_cast<Qt::Key>(key), modifiers);
        QCoreApplication::processEvents();
    }
    // The closed progress dialog leaves no active window on a display without a window manager.
    void reactivate() {
        win_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    }
    // Leaves 300 ms for drawing, then saves the window among the test artifacts. The check covers
    // the grab and the saving, not what the picture shows.
    void save_view(const char* name) {
        QTest::qWait(300);
        const QImage shot = win_->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(qpath(test::artifacts_dir() / name)));
    }

    // Built in init and destroyed in cleanup. Command pointers held by a test come from this
    // window, so they must not be used after it is reset.
    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
};

namespace {

// Counts by name prefix in the temporary folder, which main points at a folder of this program
// alone. A folder that cannot be listed counts as zero.
int cut_step_folders() {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec))
        if (entry.path().filename().string().rfind("morcela_cut_", 0) == 0) ++count;
    return count;
}

}  // namespace

void TestPlaneCut::init() {
    // The folder is named after the running test, so the files of one test are not mixed with
    // those of another.
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
}

void TestPlaneCut::cleanup() {
    // The window goes first: the count below also covers folders that are removed when it closes.
    win_.reset();
    // Every cut step's temporary folder is gone once its results are read, its step failed
    // or the window closed.
    QCOMPARE(cut_step_folders(), 0);
}

CutByPlaneCommand* TestPlaneCut::open(const fs::path& body) {
    if (!controllers::load_stl_from_path(*win_, body, false, false, false)) return nullptr;
    // Waits up to 20 seconds for the sewing that can follow a load, so the command opens on the
    // finished body.
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 20000)) return nullptr;
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    if (!command) return nullptr;
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->confirm_cut_by_plane();
    return command;
}

QString TestPlaneCut::cut_all_of_three(
    const std::function<workers::LocalCutWorker*(workers::LocalCutInput, QObject*)>& second, int& steps,
    CutByPlaneCommand*& command) {
    command = open(zone_ / "tri.stl");
    // The failures in this function return a short text instead of stopping the test, so the
    // caller's check of the box text fails and prints the reason.
    if (!command || command->zones().size() != 3) return "not three zones";
    steps = 0;
    // The factory is called once per step. The counter reaches 2 on the second call, which gets
    // the caller's worker; steps 1 and 3 run the normal one. The counter belongs to the caller
    // because the factory stays on the command after this function returns.
    command->set_worker_factory([&steps, second](workers::LocalCutInput input, QObject* parent) -> workers::LocalCutWorker* {
        if (++steps == 2) return second(std::move(input), parent);
        return new workers::LocalCutWorker(std::move(input), parent);
    });
    auto text = std::make_shared<QString>();
    // The watch is set before the click so that a box shown at any moment of the run is answered.
    // The text is shared because it is filled in later, from the event loop.
    auto watch = test::press_in_next_message_box(QMessageBox::Ok, text, 120000);
    QTest::mouseClick(command->cut_all_button(), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return *watch; }, 120000)) return "no box";
    // The box can be answered while the run is still winding up, so the end of the run and of its
    // progress dialog are awaited separately.
    if (!QTest::qWaitFor([&] { return !command->running() && !command->progress_dialog(); }, 60000)) return "still running";
    return *text;
}

void TestPlaneCut::cancel_reports_are_recognised() {
    // Letter case, surrounding spaces and the final full stop do not matter, but the word
    // "cancelled" alone is not enough.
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
    // The second progress report, 35, comes just before the engine starts, so from here on the
    // worker is about to enter or already in its waiting loop.
    QTRY_COMPARE(progress.count(), 2);
    worker.requestInterruption();
    QVERIFY(!worker.wait(50));  // still in its engine: never terminated, it ends by itself
    // The engine now returns normally, yet the worker must end with the cancel report and no done
    // signal, because the interruption was requested earlier.
    release = true;
    QVERIFY(worker.wait(5000));
    // Lets signals still queued for this thread arrive before they are counted.
    QCoreApplication::processEvents();
    QCOMPARE(failed.count(), 1);
    QVERIFY(workers::is_cut_cancel_report(failed.at(0).at(0).toString()));
    QCOMPARE(done.count(), 0);
    QCOMPARE(progress.at(0).at(0).toInt(), 10);
    QCOMPARE(progress.at(1).at(0).toInt(), 35);
}

void TestPlaneCut::engine_error_is_reported_unchanged() {
    // The value does not matter here: the engine throws before it looks at the flag.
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
    // With no zone selected there is nothing to cut, so the button stays off until select_zone
    // below.
    QVERIFY(!command->cut_selected_button()->isEnabled());
    save_view("plane_cut_gizmo_section.png");

    command->select_zone(0);
    QVERIFY(command->cut_selected_button()->isEnabled());
    QTest::mouseClick(command->cut_selected_button(), Qt::LeftButton);
    // Both conditions are needed: the cut counts as over when its undo entry exists and the worker
    // has stopped.
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 1 && !command->running(), 60000);
    // The pieces take the source's name with a running number, and the source leaves the project's
    // root while a _backup folder appears.
    QCOMPARE(pieces_at(zone_, "cyl"), (std::set<std::string>{"cyl-001.stl", "cyl-002.stl"}));
    QCOMPARE(cut_step_folders(), 0);
    QVERIFY(!fs::exists(zone_ / "cyl.stl"));
    QVERIFY(fs::exists(zone_ / "_backup"));
    QVERIFY(closed(zone_ / "cyl-001.stl"));
    QVERIFY(closed(zone_ / "cyl-002.stl"));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "cyl-001.stl"));
    // The other piece is shown ghosted beside the new body and checked in the Prepare tree.
    const auto other = ui::_normalize_prepare_path(zone_ / "cyl-002.stl");
    // The ghost list is searched with the normalised path, so a path that cannot be normalised has
    // to stop the test here.
    QVERIFY(other);
    QVERIFY(win_->_prepare_ghost_paths.count(*other));
    QVERIFY(ui::preview_in_view(*win_, *other));
    // The tree's check mark is looked at only when the Prepare sidebar exists at this moment.
    if (QWidget* shown = win_->_prepare_sidebar_widget.data()) {
        auto* tree = qobject_cast<ui::sidebars::PrepareFilesSidebar*>(shown);
        QVERIFY(tree);
        QCOMPARE(tree->check_state_for_path(qpath(zone_ / "cyl-002.stl")), int(Qt::Checked));
    }
    QVERIFY(!command->_cut_by_plane_ghost_on);
    QVERIFY(!command->progress_bar()->isHidden());
    QCOMPARE(command->progress_bar()->value(), 100);
    QCOMPARE(command->status_label()->text(), QString("Cut finished."));
    save_view("plane_cut_pieces.png");

    reactivate();
    press(Qt::Key_Z);
    // Undo brings the source file back as the current body and takes both pieces away, leaving one
    // entry to redo.
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "cyl.stl"));
    QVERIFY(fs::exists(zone_ / "cyl.stl"));
    QVERIFY(pieces_at(zone_, "cyl").empty());
    QCOMPARE(command->redo_stack().size(), std::size_t(1));
    // The panel no longer tells of a finished cut.
    QVERIFY(command->progress_bar()->isHidden());
    QCOMPARE(command->status_label()->text(), QString("Cut undone."));
    save_view("plane_cut_undone.png");

    press(Qt::Key_Y);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "cyl-001.stl"));
    // Redo gives the pieces the same names again, not the next free numbers.
    QCOMPARE(pieces_at(zone_, "cyl"), (std::set<std::string>{"cyl-001.stl", "cyl-002.stl"}));
    QVERIFY(!fs::exists(zone_ / "cyl.stl"));
    QCOMPARE(command->status_label()->text(), QString("Cut redone."));

    // The plane lies on the pieces' cut faces: moved to the middle of the current piece, a
    // second cut makes the leave question count both.
    double b[6];
    // The bounds come as x, y and z pairs, so b[4] and b[5] are the lowest and highest z. A piece
    // from z = 0 to z = 20 would put the plane at z = 10.
    win_->mesh->GetBounds(b);
    command->gizmo()->set_world_position({0.0, 0.0, (b[4] + b[5]) / 2});
    // The zones are made again for the plane's new position; the zone selected next must belong to
    // this piece, not to the first cut.
    command->_generate_cut_plane_surfaces(true);
    QCOMPARE(command->zones().size(), std::size_t(1));
    command->select_zone(0);
    QTest::mouseClick(command->cut_selected_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 2 && !command->running(), 60000);
    reactivate();
    QString asked;
    {
        // The watch is in place before Escape is pressed, because the question holds up the code
        // until it is answered. Answering No must keep the command open.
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
    // The cylinders have radius 8 and stand 30 apart, which leaves 14 between them, so one plane
    // crosses them in three separate zones.
    QCOMPARE(command->zones().size(), std::size_t(3));
    QTest::mouseClick(command->cut_all_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 1 && !command->running() && !command->progress_dialog(),
                             120000);
    reactivate();
    const auto pieces = pieces_at(zone_, "tri");
    // Each cut adds one file to the single body: 1 + 3 = 4. The test with a skipped step gets 3 in
    // the same way.
    QCOMPARE(pieces.size(), std::size_t(4));
    QCOMPARE(cut_step_folders(), 0);
    for (const std::string& name : pieces) QVERIFY2(closed(zone_ / name), name.c_str());
    QVERIFY(!fs::exists(zone_ / "tri.stl"));

    // One Ctrl+Z must take back all three cuts at once and leave the undo stack empty.
    press(Qt::Key_Z);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "tri.stl"));
    QVERIFY(pieces_at(zone_, "tri").empty());
    QVERIFY(command->undo_stack().empty());
}

void TestPlaneCut::cut_all_step_without_output_changes_nothing() {
    io::write_stl(zone_ / "tri.stl",
                  test::concat({cylinder(0.0, 0.0, 8.0), cylinder(30.0, 0.0, 8.0), cylinder(60.0, 0.0, 8.0)}));
    // Reads the whole file in binary, so the source can be compared byte by byte before and after
    // the failed run.
    const auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Counts another kind of temporary folder than cut_step_folders does: the prefix here is
    // mcl_cut_, not morcela_cut_. Each comparison adds 0 or 1.
    const auto sessions = [] {
        int count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec))
            count += entry.path().filename().string().rfind("mcl_cut_", 0) == 0;
        return count;
    };
    const std::string before = bytes(zone_ / "tri.stl");
    // Taken before the run, so the check at the end looks for a change in the count, not for zero.
    const int sessions_before = sessions();
    int steps = 0;
    CutByPlaneCommand* command = nullptr;
    const QString text = cut_all_of_three(
        [](workers::LocalCutInput input, QObject* parent) { return new HalfLostWorker(std::move(input), parent); }, steps,
        command);
    QVERIFY(command);
    QVERIFY2(text.startsWith("Cut failed. Output files missing."), qPrintable(text));
    QVERIFY2(text.contains("Nothing was changed."), qPrintable(text));
    QCOMPARE(steps, 2);  // the run stopped at the failed step
    QCOMPARE(bytes(zone_ / "tri.stl"), before);
    QVERIFY(pieces_at(zone_, "tri").empty());
    // No backup folder either: the first step succeeded, but nothing of it reaches the project
    // when a later step fails.
    QVERIFY(!fs::exists(zone_ / "_backup"));
    QCOMPARE(sessions(), sessions_before);  // no staged half left outside the Workzone
    QVERIFY(command->undo_stack().empty());
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "tri.stl"));
}

void TestPlaneCut::cut_all_of_a_real_scan_writes_every_piece_or_says_what_it_left() {
    // The plane through the middle of an elephant scan (open, with holes) crosses it in ten
    // zones. One of them, a sliver of 0.04 mm² along a hole, has nothing to cut: the run failed
    // there with "Output files missing"; it now goes on, writes every piece of the other zones
    // and says which zone it left.
    const auto scan = test::shared_mesh("elephant_holes_4k.stl");
    if (!scan) QSKIP("shared meshes not present");
    // The test works on a copy, so the shared scan stays as it is and can be compared with the
    // restored file at the end.
    fs::copy_file(*scan, zone_ / "elephant.stl");
    CutByPlaneCommand* command = open(zone_ / "elephant.stl");
    QVERIFY(command);
    QCOMPARE(command->zones().size(), std::size_t(10));
    command->type_radio(2)->click();  // no tenon
    auto told = std::make_shared<QStringList>();
    // Each status message replaces the one before it, so they are recorded as they come. The list
    // is shared because the connection lasts as long as the window, which outlives this function.
    connect(win_->statusBar(), &QStatusBar::messageChanged, win_.get(), [told](const QString& text) { *told << text; });
    MessageBoxes boxes;
    QTest::mouseClick(command->cut_all_button(), Qt::LeftButton);
    // Waits for the whole run, with up to four minutes for this body; the boxes it shows meanwhile
    // are answered by the timer above.
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 1 && !command->running() && !command->progress_dialog(),
                             240000);
    QCOMPARE(boxes.texts().filter("Cut failed").size(), 0);
    const QStringList left = boxes.texts().filter("Cut All finished, but these zones were not cut:");
    QCOMPARE(left.size(), 1);
    QVERIFY2(left.front().contains(": the plane does not cut this body in the zone"), qPrintable(left.front()));
    const auto pieces = pieces_at(zone_, "elephant");
    // Ten zones give four files here: on this body the number of pieces does not follow from the
    // number of zones.
    QCOMPARE(pieces.size(), std::size_t(4));
    std::size_t triangles = 0;
    for (const std::string& name : pieces) triangles += std::size_t(io::read_piece_polydata(zone_ / name)->GetNumberOfPolys());
    QVERIFY(triangles > 4463);
    QVERIFY(!fs::exists(zone_ / "elephant.stl"));
    // The scan has holes: its pieces could not be judged, and the window says so.
    QVERIFY2(told->filter("The pieces were not checked: the body is not closed").size() == 1, qPrintable(told->join("\n")));
    save_view("plane_cut_all_real_scan.png");

    reactivate();
    press(Qt::Key_Z);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "elephant.stl"));
    QVERIFY(pieces_at(zone_, "elephant").empty());
    // After the undo the project's file must equal the shared scan byte for byte, not just hold
    // the same mesh.
    std::ifstream a(*scan, std::ios::binary), b(zone_ / "elephant.stl", std::ios::binary);
    QVERIFY(std::string(std::istreambuf_iterator<char>(a), {}) == std::string(std::istreambuf_iterator<char>(b), {}));
}

namespace {

// A block with an arch rising from it: up through z = 20 at x in [0, 8], across at the top, down
// through z = 20 at x in [20, 28] into a dip that clears the block, and up again through z = 20
// at x in [40, 48]; 8 mm thick. The block holds most of the material.
geom::IndexedMesh block_with_arch() {
    // At z = 20 the outline is crossed at x = 0 and 8, 20 and 28, 40 and 48: three separate legs.
    // The dip's underside is at z = 13 and the block's top at z = 10, so the arch touches the
    // block at its first leg alone.
    const test::Ring2 profile{{-30, 0},  {90, 0},  {90, 10}, {8, 10},  {8, 30},  {20, 30}, {20, 13}, {48, 13},
                              {48, 40}, {40, 40}, {40, 17}, {28, 17}, {28, 36}, {0, 36},  {0, 10},  {-30, 10}};
    geom::IndexedMesh m = test::extrude(profile, {}, {0.0, 8.0});
    // The profile stands in the x-z plane: y and z swap, and the faces turn to stay outward.
    m.V.col(1).swap(m.V.col(2));
    // Swapping two axes mirrors the body and so turns each triangle inside out; swapping two
    // corners of each triangle turns it back. Without this the signed volume used by the test
    // below would come out negative.
    m.F.col(1).swap(m.F.col(2));
    return m;
}

}  // namespace

void TestPlaneCut::cut_all_cuts_a_zone_on_the_piece_an_earlier_step_set_aside() {
    io::write_stl(zone_ / "arch.stl", block_with_arch());
    CutByPlaneCommand* command = open(zone_ / "arch.stl");
    QVERIFY(command);
    QCOMPARE(command->zones().size(), std::size_t(3));
    // The zone of the arch's first leg comes before its last leg's: cutting the first sets the
    // whole arch aside, so the last leg lies on a piece set aside when its turn comes.
    const auto centre_x = [](const ZoneRecord& z) {
        // The first two bounds are the lowest and highest x, so the legs give 4 (0 to 8), 24 (20
        // to 28) and 44 (40 to 48).
        double b[6];
        z.polyline->GetBounds(b);
        return (b[0] + b[1]) / 2.0;
    };
    std::vector<double> xs;
    for (const ZoneRecord& z : command->zones()) xs.push_back(centre_x(z));
    // The zones are found by position, within 1 mm of the expected centre, because their order in
    // the list is what the check below has to confirm.
    const auto first_leg = std::find_if(xs.begin(), xs.end(), [](double x) { return std::abs(x - 4.0) < 1.0; });
    const auto last_leg = std::find_if(xs.begin(), xs.end(), [](double x) { return std::abs(x - 44.0) < 1.0; });
    const auto middle = std::find_if(xs.begin(), xs.end(), [](double x) { return std::abs(x - 24.0) < 1.0; });
    QVERIFY(first_leg != xs.end() && last_leg != xs.end() && middle != xs.end());
    // The test needs this order: were the last leg cut first, it would still be on the main body
    // and the case would not arise.
    QVERIFY2(first_leg < last_leg, "the zones come in another order");
    command->zones()[std::size_t(middle - xs.begin())].mesh->SetVisibility(0);
    // Flat cuts without tenons keep the sums below simple: the volumes of the pieces must add up
    // to the volume of the whole.
    command->type_radio(2)->click();  // no tenon
    MessageBoxes boxes;
    QTest::mouseClick(command->cut_all_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(command->undo_stack().size() == 1 && !command->running() && !command->progress_dialog(),
                             120000);
    // A box would mean that a step failed or that a zone was skipped, so none may appear.
    QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join("\n")));
    const auto pieces = pieces_at(zone_, "arch");
    QCOMPARE(pieces.size(), std::size_t(3));  // the block, the arch less its last leg's top, that top
    double volume = 0.0;
    for (const std::string& name : pieces) {
        QVERIFY2(closed(zone_ / name), name.c_str());
        volume += cut_by_plane::mesh_volume(io::read_piece_polydata(zone_ / name));
    }
    // Each piece is closed, so its volume is well defined; a total equal to the original shows
    // that no material was lost or kept twice.
    QVERIFY(std::abs(volume - geom::signed_volume(block_with_arch())) < 1e-3);
    // The top of the last leg is a piece of its own: 8 x 8 x 20 mm above z = 20.
    bool top = false;
    // The leg is 8 wide and 8 thick and goes from z = 20 to z = 40, so one piece must measure 1280
    // cubic mm.
    for (const std::string& name : pieces)
        top = top || std::abs(cut_by_plane::mesh_volume(io::read_piece_polydata(zone_ / name)) - 8.0 * 8.0 * 20.0) < 1e-3;
    QVERIFY(top);
}

void TestPlaneCut::cut_all_step_with_nothing_to_cut_is_skipped_and_said() {
    io::write_stl(zone_ / "tri.stl",
                  test::concat({cylinder(0.0, 0.0, 8.0), cylinder(30.0, 0.0, 8.0), cylinder(60.0, 0.0, 8.0)}));
    int steps = 0;
    CutByPlaneCommand* command = nullptr;
    const QString text = cut_all_of_three(
        [](workers::LocalCutInput input, QObject* parent) { return new MissWorker(std::move(input), parent); }, steps,
        command);
    QVERIFY(command);
    QCOMPARE(steps, 3);  // the run went on past the skipped step
    // The box names the skipped step by its place in the run, 2 of 3, followed by the reason the
    // worker threw.
    QVERIFY2(text.startsWith("Cut All finished, but these zones were not cut:\nCut All (2/3): the plane does not cut"),
             qPrintable(text));
    QCOMPARE(command->undo_stack().size(), std::size_t(1));
    const auto pieces = pieces_at(zone_, "tri");
    // Two of the three cuts took place: 1 + 2 = 3 pieces, still under a single undo entry.
    QCOMPARE(pieces.size(), std::size_t(3));
    for (const std::string& name : pieces) QVERIFY2(closed(zone_ / name), name.c_str());
}

void TestPlaneCut::joints_left_flat_by_the_check_are_said() {
    io::write_stl(zone_ / "cyl.stl", cylinder(0.0, 0.0, 10.0));
    CutByPlaneCommand* command = open(zone_ / "cyl.stl");
    QVERIFY(command);
    // The factory is set once the command is open and before the click, so the one step of this
    // cut gets the worker with the made-up notes.
    command->set_worker_factory([](workers::LocalCutInput input, QObject* parent) -> workers::LocalCutWorker* {
        return new FlatFacesWorker(std::move(input), parent);
    });
    command->select_zone(0);
    auto text = std::make_shared<QString>();
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Ok, text, 60000);
        QTest::mouseClick(command->cut_selected_button(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*watch, 60000);
    }
    // The reason in the box is the text of the notes' "joints" entry, shown after the names of the
    // saved pieces.
    QVERIFY2(text->startsWith("Cut finished. Saved cyl-001.stl, cyl-002.stl, with flat cut faces: the tenons would have "
                              "left a piece unsound (the piece behind the plane: 4 open edges)"),
             qPrintable(*text));
    // Flat faces are a finished cut, not a failure: the cut can be undone like any other.
    QCOMPARE(command->undo_stack().size(), std::size_t(1));
}

void TestPlaneCut::tenon_template_must_be_a_closed_stl() {
    io::write_stl(zone_ / "peg.stl", cylinder(0.0, 0.0, 3.0));
    auto open_mesh = cylinder(0.0, 0.0, 3.0);
    // Drops the last triangle and keeps the rest, which leaves a hole of one face: the smallest
    // way to make the mesh open.
    open_mesh.F.conservativeResize(open_mesh.F.rows() - 1, 3);
    io::write_stl(zone_ / "open.stl", open_mesh);
    std::ofstream(zone_ / "peg.obj") << "v 0 0 0\n";

    const auto good = cut_by_plane::import_tenon_template(zone_, zone_ / "peg.stl");
    QVERIFY(good.path);
    // An accepted template is copied into the project's .tenons folder, and the returned path is
    // that of the copy.
    QCOMPARE(*good.path, zone_ / ".tenons" / "peg.stl");
    QVERIFY(fs::exists(*good.path));

    // One file is an STL that is not closed, the other is not an STL. Both must give an error
    // text, no path and no copy in the project.
    for (const char* name : {"open.stl", "peg.obj"}) {
        const auto refused = cut_by_plane::import_tenon_template(zone_, zone_ / name);
        QVERIFY2(!refused.path && !refused.error.isEmpty(), name);
        QVERIFY(!fs::exists(zone_ / ".tenons" / name));
    }
}

void TestPlaneCut::cancel_returns_within_the_wait_and_never_terminates() {
    io::write_stl(zone_ / "cyl.stl", cylinder(0.0, 0.0, 10.0));
    CutByPlaneCommand* command = open(zone_ / "cyl.stl");
    QVERIFY(command);
    // The worker keeps a pointer to this local flag after the cancel, so the test has to release
    // it and see it end before the function returns.
    std::atomic<bool> release{false};
    // Turns null by itself when the worker is deleted, so it can be tested later without touching
    // a dead object.
    QPointer<workers::LocalCutWorker> started;
    command->set_worker_factory([&](workers::LocalCutInput input, QObject* parent) {
        auto* worker = new StubbornWorker(std::move(input), parent, &release);
        started = worker;
        return worker;
    });
    command->select_zone(0);
    QTest::mouseClick(command->cut_selected_button(), Qt::LeftButton);
    QVERIFY(started);
    // At 35 the worker has reached its engine, so the cancel below meets a step that does not
    // answer a stop request.
    QTRY_VERIFY(command->progress_bar()->value() == 35);
    QVERIFY(command->running());
    QVERIFY(!command->cancel_button()->isHidden());
    QVERIFY(!command->cut_selected_button()->isEnabled());

    QElapsedTimer clock;
    clock.start();
    command->cancel_cut_by_plane();
    const qint64 waited = clock.elapsed();
    // The call may wait for the worker, but it must come back within 3.5 seconds even though the
    // engine never stops by itself.
    QVERIFY2(waited <= 3500, qPrintable(QString::number(waited)));
    QVERIFY(!command->running());
    QVERIFY(!command->progress_dialog());
    QVERIFY(started && started->isRunning());  // left to end by itself, never terminated
    QCOMPARE(command->status_label()->text(), QString("Cancelling cut…"));
    QCOMPARE(command->progress_bar()->value(), 0);

    // Its late end shows no box and writes nothing.
    QSignalSpy failed(started.data(), &workers::LocalCutWorker::failed);
    // The signal spy above is already listening, so the late report cannot slip by between the
    // release and the wait.
    release = true;
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(workers::is_cut_cancel_report(failed.at(0).at(0).toString()));
    // Gives the window time to react to the late report before the checks that it did nothing: no
    // box, no undo entry, no pieces and the same status text.
    QTest::qWait(100);
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(command->undo_stack().empty());
    QVERIFY(pieces_at(zone_, "cyl").empty());
    QVERIFY(fs::exists(zone_ / "cyl.stl"));
    QCOMPARE(command->status_label()->text(), QString("Cancelling cut…"));
}

void TestPlaneCut::panel_keeps_two_sizes_and_reads_the_options() {
    // Set before the command opens, because the size box takes its first value from this
    // parameter.
    core::update_general_parameters([](core::GeneralParameters& p) { p.tenon_size_mm = 30.0; });
    io::write_stl(zone_ / "cyl.stl", cylinder(0.0, 0.0, 10.0));
    CutByPlaneCommand* command = open(zone_ / "cyl.stl");
    QVERIFY(command && command->panel());
    QRadioButton* single = command->type_radio(0);
    QRadioButton* multi = command->type_radio(1);
    QRadioButton* none = command->type_radio(2);
    QRadioButton* lap = command->type_radio(3);
    QDoubleSpinBox* size = command->size_spin();
    QVERIFY(single->isChecked() && command->femfem_radio()->isChecked() && command->pyramide_radio()->isChecked());
    QCOMPARE(size->value(), 30.0);
    // Visibility is asked relative to the panel, so the answer does not depend on the panel itself
    // being on screen. A group that is not found counts as hidden.
    const auto shown = [&](const char* name) {
        auto* group = command->panel()->findChild<QWidget*>(name);
        return group && group->isVisibleTo(command->panel());
    };
    QVERIFY(shown("cut_params_group") && !shown("cut_clearance_group") && !shown("cut_lap_group"));

    multi->click();
    // Several tenons have a size of their own that starts at 10. From here the box shows 12 after
    // the edit, 30 back on single, 12 again on multiple, and then takes 25 on single.
    QCOMPARE(size->value(), 10.0);
    QVERIFY(shown("cut_params_group") && shown("cut_clearance_group") && !shown("cut_lap_group"));
    size->setValue(12.0);
    QCOMPARE(core::get_general_parameters()->tenon_size_mm, 30.0);  // the multiple size is not the parameter
    single->click();
    QCOMPARE(size->value(), 30.0);
    multi->click();
    QCOMPARE(size->value(), 12.0);
    single->click();
    size->setValue(25.0);
    // Only the single size is written back to the general parameters; the 12 typed for several
    // tenons left the parameter at 30.
    QCOMPARE(core::get_general_parameters()->tenon_size_mm, 25.0);

    // A single tenon uses 0.15 whatever the hidden clearance box holds.
    command->clearance_spin()->setValue(0.4);
    // The clearance box now holds 0.4, a value that must stay out of the single tenon's options
    // and come back once several tenons are chosen.
    command->malefem_radio()->click();
    auto options = command->read_options();
    QVERIFY(options.options.single_tenon);
    QCOMPARE(options.options.clearance_mm, 0.15);
    QCOMPARE(options.options.tenon_size_mm, 25.0);
    QVERIFY(options.options.joint_mode == core::JointMode::MaleFemale);
    QVERIFY(!options.pending.femfem);
    multi->click();
    options = command->read_options();
    QCOMPARE(options.options.clearance_mm, 0.4);
    QVERIFY(!options.options.single_tenon);

    // No tenon: flat caps. Lap joint: the four measures of the boxes, no tenons.
    none->click();
    QVERIFY(!shown("cut_params_group") && !shown("cut_lap_group"));
    options = command->read_options();
    QVERIFY(options.options.joint_mode == core::JointMode::None);
    lap->click();
    QVERIFY(shown("cut_lap_group") && !shown("cut_params_group"));
    // The four values differ from one another, so a measure read from the wrong box shows up as a
    // wrong number.
    const struct {
        const char* name;
        double value;
    } measures[] = {{"cut_lap_d1_spin", 1.5}, {"cut_lap_width_spin", 2.5}, {"cut_lap_height_spin", 3.5},
                    {"cut_lap_clearance_spin", 0.25}};
    for (const auto& m : measures) {
        auto* box = command->panel()->findChild<QDoubleSpinBox*>(m.name);
        QVERIFY2(box, m.name);
        box->setValue(m.value);
    }
    options = command->read_options();
    QVERIFY(options.options.joint_mode == core::JointMode::LapJoint);
    QCOMPARE(options.options.lap.d1_mm, 1.5);
    QCOMPARE(options.options.lap.width_mm, 2.5);
    QCOMPARE(options.options.lap.height_mm, 3.5);
    QCOMPARE(options.options.lap.clearance_mm, 0.25);
    QVERIFY(!options.pending.femfem);
    save_view("plane_cut_panel_lap.png");
}

void TestPlaneCut::custom_template_is_chosen_checked_and_kept() {
    io::write_stl(zone_ / "cyl.stl", cylinder(0.0, 0.0, 10.0));
    // The templates lie outside the project folder, so a file found in .tenons later can only be a
    // copy made by the command.
    const fs::path outside = test::scratch_dir("plane_cut_templates");
    io::write_stl(outside / "PEG.STL", cylinder(0.0, 0.0, 3.0));
    std::ofstream(outside / "peg.obj") << "v 0 0 0\n";
    CutByPlaneCommand* command = open(zone_ / "cyl.stl");
    QVERIFY(command);
    int asked = 0;
    QString answer;
    // Stands in for the file dialog. It returns the variable by reference, so the test sets the
    // next choice before each click; an empty text means that nothing was chosen.
    command->set_template_chooser([&](const QString&) {
        ++asked;
        return answer;
    });

    // Nothing chosen: back to Pyramide.
    command->custom_radio()->click();
    QCOMPARE(asked, 1);
    QVERIFY(command->pyramide_radio()->isChecked());
    QVERIFY(command->template_label()->text().isEmpty());

    // Not an STL: the warning, back to Pyramide.
    answer = qpath(outside / "peg.obj");
    QString warned;
    {
        // The warning opens during the click and holds it up, so the watch that reads and accepts
        // it has to be set first.
        auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
            warned = box->windowTitle() + "|" + box->text();
            box->accept();
        });
        command->custom_radio()->click();
        QTRY_VERIFY(*watch);
    }
    QCOMPARE(warned, QString("Custom tenon|Please select a valid STL file."));
    QVERIFY(command->pyramide_radio()->isChecked());
    QVERIFY(!command->custom_template());

    // An .STL holding a closed mesh is copied into the project and used.
    answer = qpath(outside / "PEG.STL");
    command->custom_radio()->click();
    QVERIFY(command->custom_radio()->isChecked());
    // The upper-case extension is accepted, and the label and the copy keep the file's name as it
    // was written.
    QCOMPARE(command->template_label()->text(), QString("PEG.STL"));
    QCOMPARE(command->custom_template(), std::optional<fs::path>(zone_ / ".tenons" / "PEG.STL"));
    QVERIFY(fs::exists(zone_ / ".tenons" / "PEG.STL"));
    QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::custom);
    auto options = command->read_options();
    QCOMPARE(options.options.tenon_stl_path, std::optional<fs::path>(zone_ / ".tenons" / "PEG.STL"));
    QCOMPARE(options.pending.template_path, std::optional<fs::path>(zone_ / ".tenons" / "PEG.STL"));

    // Reopened: Custom again with the same file, nothing asked.
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->toggle_cut_by_plane_bar(false);
    QVERIFY(!command->active());
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->confirm_cut_by_plane();
    QVERIFY(command->active());
    // The new chooser adds to the same counter, so a question asked while reopening would also
    // show in the last check.
    command->set_template_chooser([&](const QString&) {
        ++asked;
        return QString();
    });
    QVERIFY(command->custom_radio()->isChecked());
    QCOMPARE(command->template_label()->text(), QString("PEG.STL"));
    // Three questions in all: the empty choice, the OBJ file and the STL.
    QCOMPARE(asked, 3);
}

void TestPlaneCut::shelled_body_asks_before_opening() {
    // The name needs the mark, a number and "mm"; letter case does not matter and more text may
    // follow. A mark with no number, or "+Shell", is not enough.
    for (const char* name : {"vase+She_28.0mm-R1.stl", "VASE+SHE_30.5MM.stl"})
        QVERIFY2(tools::looks_shelled(name), name);
    for (const char* name : {"vase+She_.stl", "vase+Shell.stl", "vase.stl"})
        QVERIFY2(!tools::looks_shelled(name), name);

    const fs::path body = zone_ / "vase+She_28.0mm.stl";
    io::write_stl(body, cylinder(0.0, 0.0, 10.0));
    // The helper open is not used here: it would start the command at once, and the question would
    // wait with nobody to answer it.
    QVERIFY(controllers::load_stl_from_path(*win_, body, false, false, false));
    QVERIFY(QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 20000));
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    // No comes first and must leave the command closed, so the second round can ask about the same
    // body again and open it with Yes.
    for (const auto button : {QMessageBox::No, QMessageBox::Yes}) {
        QString title;
        {
            auto watch = test::on_next_dialog<QMessageBox>(
                [&](QMessageBox* box) {
                    title = box->windowTitle();
                    box->button(button)->click();
                },
                "shelled_model_question");
            win_->tools.get<cut_by_plane::CutByPlaneCommand>()->confirm_cut_by_plane();
            QTRY_VERIFY(*watch);
        }
        QCOMPARE(title, QString("DuzeZorur"));
        QCOMPARE(command->active(), button == QMessageBox::Yes);
    }
}

void TestPlaneCut::cache_key_and_provenance() {
    // A coloured body with a provenance sidecar of one entry per face.
    geom::IndexedMesh mesh = cylinder(0.0, 0.0, 10.0);
    mesh.face_rgb.assign(std::size_t(mesh.F.rows()), geom::Rgb{200, 100, 50});
    const fs::path body = zone_ / "painted.ply";
    io::write_ply(body, mesh);
    std::vector<std::int32_t> src(std::size_t(mesh.F.rows()));
    // Starting at 1000 makes the entries differ from the face numbers, so an array filled with
    // plain indexes would not pass for the sidecar's.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::int32_t(1000 + i);
    io::write_sidecar(body, src);
    CutByPlaneCommand* command = open(body);
    QVERIFY(command);

    auto world = ui::MainWindowOps::_get_world_polydata(win_->mesh);
    QVERIFY(world);
    auto copy = vtkSmartPointer<vtkPolyData>::New();
    // A shallow copy shares the mesh but has its own list of arrays, so removing one here leaves
    // the window's body as it was.
    copy->ShallowCopy(world);
    copy->GetCellData()->RemoveArray(geom::kSrcTriArray);
    // The array was removed just before, so the one found below must have been read from the
    // sidecar: one entry per cell, the first being 1000.
    command->_attach_paint_provenance(copy);
    auto* attached = copy->GetCellData()->GetArray(geom::kSrcTriArray);
    QVERIFY(attached);
    QCOMPARE(attached->GetNumberOfTuples(), copy->GetNumberOfCells());
    QCOMPARE(int(attached->GetTuple1(0)), 1000);

    // A sidecar shorter than the body: no provenance.
    src.pop_back();
    io::write_sidecar(body, src);
    // The array attached earlier has to go, or the last check would find it and say nothing about
    // the shorter sidecar.
    copy->GetCellData()->RemoveArray(geom::kSrcTriArray);
    command->_attach_paint_provenance(copy);
    QVERIFY(!copy->GetCellData()->GetArray(geom::kSrcTriArray));

    const auto key = command->_cut_mesh_cache_key(world);
    QVERIFY(key);
    // The same mesh, position and file must give the same key, or a cached result would never be
    // found again.
    QCOMPARE(command->_cut_mesh_cache_key(world), key);
    // Moving the body by 1 mm changes the key and moving it back restores it, so the key follows
    // the position itself and not the number of moves.
    win_->mesh->SetPosition(0.0, 0.0, 1.0);
    const auto moved = command->_cut_mesh_cache_key(world);
    QVERIFY(moved && *moved != *key);
    win_->mesh->SetPosition(0.0, 0.0, 0.0);
    QCOMPARE(command->_cut_mesh_cache_key(world), key);
    // Only the file's time is changed, by five seconds; the content stays the same, and the key
    // must still differ.
    fs::last_write_time(body, fs::last_write_time(body) + std::chrono::seconds(5));
    QVERIFY(command->_cut_mesh_cache_key(world) != key);
    auto fewer = vtkSmartPointer<vtkPolyData>::New();
    // A deep copy keeps the window's body out of the deletion. VTK needs the cells built before
    // one can be deleted, and the deletion only marks the cell until RemoveDeletedCells takes it
    // out.
    fewer->DeepCopy(world);
    fewer->BuildCells();
    fewer->DeleteCell(0);
    fewer->RemoveDeletedCells();
    QVERIFY(command->_cut_mesh_cache_key(fewer) != command->_cut_mesh_cache_key(world));
}

// Written out instead of using QTEST_MAIN, because the environment and the surface format must be
// set before the application object exists.
int main(int argc, char** argv) {
    // The settings go to a scratch folder, so the tests neither read nor change the user's own,
    // such as the tenon size that one of them saves.
    const auto config = test::scratch_dir("plane_cut_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Temporary folders of this program only: the cut steps' folders are counted there.
    const auto temp = test::scratch_dir("plane_cut_temp");
    ::setenv("TMPDIR", temp.c_str(), 1);
    // The 3D view's format must be the default before the application and its first OpenGL surface
    // are made; set later, it would not apply to contexts already created.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    // Declared after the application, so it is destroyed first, while Qt is still running.
    TestPlaneCut test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_plane_cut.moc"
