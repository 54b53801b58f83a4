// The Split from the main window: PreSplit with a small printer, the Split action, the progress
// window, the landing in the Explode mode with every written piece closed and shown, in each
// joint mode and with engraved names; Cancel, a run that fails or whose pieces do not all reach
// the disk (the previous result kept, a message said), pieces that failed their check or were
// not checked (kept, said), a staging folder that cannot be made, no Workzone, the staging
// folder's own rules and the wait at exit.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "controllers/split_launch.hpp"
#include "core/error.hpp"
#include "core/general_parameters.hpp"
#include "core/utils.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/split_results.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/multi_progress_dialog.hpp"
#include "workers/piece_read_ahead.hpp"
#include "workers/split_worker.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "file_size_limit.hpp"
#include "log_capture.hpp"
#include "read_only_dir.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;
using morcela::ui::widgets::ExplodeViewWidget;
using widgets::MultiProgressDialog;
using morcela::ui::widgets::Vec3;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

constexpr int SPLIT_TIMEOUT_MS = 600000;

bool near(const Vec3& a, const Vec3& b, double tol = 1e-6) {
    return std::abs(a[0] - b[0]) <= tol && std::abs(a[1] - b[1]) <= tol && std::abs(a[2] - b[2]) <= tol;
}

void set_engraving(bool on) {
    core::update_general_parameters([on](core::GeneralParameters& p) { p.engraving_enabled = on; });
}

void set_max_parallel(int n) {
    core::update_general_parameters([n](core::GeneralParameters& p) { p.max_parallel = n; });
}

// The model of a case: the shared armadillo copied into the Workzone, or a generated box.
struct Model {
    fs::path path;
    int printer_mm = 0;  // small printer size for its grid
};

std::optional<Model> armadillo(const fs::path& zone) {
    const auto shared = test::shared_mesh("armadillo_52k.stl");
    if (!shared) return std::nullopt;
    const fs::path path = zone / "armadillo.stl";
    fs::copy_file(*shared, path);
    return Model{path, 170};
}

Model generated_box(const fs::path& zone) {
    const fs::path path = zone / "block.stl";
    test::write_box_stl(path, 0.0, 120.0);
    return Model{path, 70};
}

// The pieces of a results folder that are not closed and manifold, with their reports.
QStringList open_pieces(const std::vector<fs::path>& pieces) {
    QStringList bad;
    for (const auto& p : pieces) {
        const auto mesh = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p)));
        const auto rep = geom::edge_report(mesh);
        if (!rep.closed_manifold() || mesh.F.rows() == 0)
            bad << QString("%1: boundary %2, non-manifold %3, misoriented %4, degenerate %5")
                       .arg(qpath(p.filename()))
                       .arg(rep.boundary)
                       .arg(rep.non_manifold)
                       .arg(rep.misoriented)
                       .arg(rep.degenerate_faces);
    }
    return bad;
}

}  // namespace

class TestSplitLaunch : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void split_lands_in_explode_with_every_piece_data();
    void split_lands_in_explode_with_every_piece();
    void cancel_keeps_the_previous_result_and_says_so();
    void a_full_disk_is_said();
    void incomplete_set_is_kept_only_when_asked_data();
    void incomplete_set_is_kept_only_when_asked();
    void a_run_that_makes_no_piece_says_so();
    void check_failures_are_said_over_the_kept_result();
    void a_model_not_closed_is_said_once_data();
    void a_model_not_closed_is_said_once();
    void the_incomplete_question_lists_the_check_failures();
    void a_model_of_no_size_is_said();
    void staging_folder_that_cannot_be_made_stops_with_a_message();
    void no_workzone_refuses();
    void second_split_asks_before_deleting();
    void staging_stays_in_the_workzone_and_never_follows_a_link();
    void the_request_follows_the_window();
    void closing_the_window_waits_for_the_split();
    void worker_count_is_capped_at_twelve();
    void a_model_gone_fails_with_a_message();
    void legacy_engine_setting_runs_the_older_engine();

private:
    // A shown window with model loaded and the Workzone zone open.
    void open(const fs::path& model);
    // The PreSplit of a printer of size mm on each axis, in the given joint mode.
    void enter_presplit(int mm, QRadioButton* joint);
    // Presses Split and waits for the run's end.
    void split_and_wait();
    fs::path results() const { return core::results_dir_for(zone_, model_, "split"); }
    // A staging folder holding one piece and, in to-check/, one piece of a box that failed its check.
    fs::path stage_checked_pieces();

    std::unique_ptr<MainWindow> win_;
    fs::path zone_;
    fs::path model_;
    // Triangles of the plain male/female split per model (armadillo or not), for the engraved row.
    std::map<bool, long long> plain_triangles_;
};

void TestSplitLaunch::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    set_engraving(false);
    set_max_parallel(4);
    win_ = std::make_unique<MainWindow>();
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

void TestSplitLaunch::cleanup() {
    if (win_) win_->project_modified = false;
    win_.reset();
    set_engraving(false);
}

void TestSplitLaunch::open(const fs::path& model) {
    model_ = model;
    QVERIFY(controllers::load_stl_from_path(*win_, model, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    win_->set_project_dir(zone_);
    win_->update_action_states();
}

void TestSplitLaunch::enter_presplit(int mm, QRadioButton* joint) {
    win_->ui->XspinBox->setValue(mm);
    win_->ui->YYspinBox_2->setValue(mm);
    win_->ui->ZspinBox_3->setValue(mm);
    if (joint) joint->setChecked(true);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    // A deferred rebuild of the grid, if one was asked, has run.
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
    QVERIFY(!win_->presplit().grid_cubes.empty());
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
}

void TestSplitLaunch::split_and_wait() {
    win_->ui->actionSplit_Part_2->trigger();
    QVERIFY(win_->_split_worker);
    auto* dialog = qobject_cast<MultiProgressDialog*>(win_->_split_dialog.data());
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!win_->ui->actionSplit_Part_2->isEnabled());
    QCOMPARE(dialog->overall_bar()->maximum(), int(win_->presplit().grid_cubes.size()));
    // The body view does not render while the Split runs.
    QVERIFY(!win_->vtk_widget->updatesEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY(!win_->_split_dialog);
    QVERIFY(win_->vtk_widget->updatesEnabled());
}

void TestSplitLaunch::split_lands_in_explode_with_every_piece_data() {
    QTest::addColumn<bool>("real");
    QTest::addColumn<QString>("joint");
    QTest::addColumn<bool>("engrave");
    for (const bool real : {false, true}) {
        const QString model = real ? "armadillo " : "box ";
        QTest::newRow(qPrintable(model + "male/female")) << real << "radioButton_MaleFem" << false;
        QTest::newRow(qPrintable(model + "lap joint")) << real << "radioButton_LapJoint" << false;
        QTest::newRow(qPrintable(model + "engraved names")) << real << "radioButton_MaleFem" << true;
    }
}

void TestSplitLaunch::split_lands_in_explode_with_every_piece() {
    QFETCH(bool, real);
    QFETCH(QString, joint);
    QFETCH(bool, engrave);
    std::optional<Model> model = real ? armadillo(zone_) : generated_box(zone_);
    if (!model) QSKIP("the shared armadillo mesh is absent");
    set_engraving(engrave);
    open(model->path);
    enter_presplit(model->printer_mm, win_->findChild<QRadioButton*>(joint));
    QVERIFY(win_->findChild<QRadioButton*>(joint)->isChecked());

    // The Explode view draws its scene once on the way in, with the pieces, labels and overlays.
    auto draws = vtkSmartPointer<vtkCallbackCommand>::New();
    draws->SetClientData(new int(0));
    draws->SetClientDataDeleteCallback([](void* data) { delete static_cast<int*>(data); });
    draws->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
    const auto draws_so_far = [&draws] { return *static_cast<int*>(draws->GetClientData()); };
    struct Frame {
        int draws = 0;
        int pieces = 0;
        bool overlays = false;
    };
    std::optional<Frame> first_frame;
    QMetaObject::Connection frames;
    const auto entered = connect(
        win_->mode_manager.get(), &ui::modes::ModeManager::mode_changed, this,
        [&](AppMode, AppMode now) {
            auto* view = qobject_cast<ExplodeViewWidget*>(win_->explode().explode_widget.data());
            auto* gl = view ? view->findChild<view::VtkView*>() : nullptr;
            if (now != AppMode::EXPLODE || !gl || frames) return;
            gl->renderer()->AddObserver(vtkCommand::StartEvent, draws);
            frames = connect(gl, &QOpenGLWidget::frameSwapped, this, [&, view] {
                if (!first_frame)
                    first_frame = Frame{draws_so_far(), view->piece_count(), view->help_overlay_active()};
            });
        },
        Qt::DirectConnection);
    const auto unwatch = qScopeGuard([&] {
        disconnect(entered);
        disconnect(frames);
    });

    const std::size_t taken = workers::piece_read_ahead().taken();
    split_and_wait();
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QCOMPARE(win_->explode().results_dir, std::optional(results()));
    QTRY_VERIFY(first_frame);
    QCOMPARE(first_frame->draws, 1);
    QVERIFY(first_frame->pieces > 0);
    QVERIFY(first_frame->overlays);
    const auto pieces = core::list_split_result_files(results());
    QVERIFY(pieces.size() >= 4);
    const QStringList bad = open_pieces(pieces);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join("\n")));
    QVERIFY(fs::exists(results() / surfacic::TENON_USED_SUBDIR / "default_tenon_10.stl"));
    // Engraved names add the letters' faces to the pieces of the same male/female split.
    long long triangles = 0;
    for (const auto& p : pieces) triangles += io::read_piece_polydata(p)->GetNumberOfCells();
    if (joint == "radioButton_MaleFem" && !engrave) plain_triangles_[real] = triangles;
    if (engrave && plain_triangles_.count(real)) {
        QVERIFY2(triangles > plain_triangles_[real] + 100,
                 qPrintable(QString("%1 triangles engraved, %2 plain").arg(triangles).arg(plain_triangles_[real])));
    }

    // Every piece listed and shown.
    auto* view = qobject_cast<ExplodeViewWidget*>(win_->explode().explode_widget.data());
    QVERIFY(view);
    QCOMPARE(view->piece_count(), int(pieces.size()));
    // Each piece was read while the Split cut the others, and none is kept after.
    QCOMPARE(workers::piece_read_ahead().taken() - taken, pieces.size());
    QCOMPARE(workers::piece_read_ahead().size(), std::size_t(0));
    for (const auto& p : pieces) {
        vtkActor* actor = view->piece_actor(qpath(p));
        QVERIFY2(actor && actor->GetVisibility(), qPrintable(qpath(p)));
    }
    QTRY_VERIFY(view->help_overlay_active());
    QTRY_VERIFY(view->piece_label_actor(qpath(pieces.front())));

    // Explode, tighten, reset.
    const QString first = qpath(pieces.front());
    const Vec3 home = *view->reset_position(first);
    view->explode_step(1);
    view->explode_step(1);
    const Vec3 out2 = *view->piece_position(first);
    QVERIFY(!near(out2, home) || near(*view->unit_offset(first), {0, 0, 0}));
    view->explode_step(-1);
    const Vec3 step = *view->unit_offset(first);
    const Vec3 want{home[0] + step[0] * view->step_mm(), home[1] + step[1] * view->step_mm(),
                    home[2] + step[2] * view->step_mm()};
    QVERIFY(near(*view->piece_position(first), want));
    view->reset_view();
    QVERIFY(near(*view->piece_position(first), home));

    // Labels off and on; selection.
    const bool labels = view->labels_visible();
    view->toggle_labels_visibility();
    QCOMPARE(view->labels_visible(), !labels);
    view->toggle_labels_visibility();
    QCOMPARE(view->labels_visible(), labels);
    view->set_selected_paths({qpath(pieces.back())});
    QCOMPARE(view->selected_paths().size(), 1);

    // The picture of the Explode view after the split (the armadillo's row, run last, keeps it).
    if (joint == "radioButton_MaleFem" && !engrave) {
        for (int i = 0; i < 8; ++i) view->explode_step(1);
        view->_reset_camera_view();
        view->force_render();
        const QImage image = view->vtk_widget()->grabFramebuffer();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(qpath(test::artifacts_dir() / "split_explode.png")));
    }
}

void TestSplitLaunch::cancel_keeps_the_previous_result_and_says_so() {
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_NoTenon);
    split_and_wait();
    const auto before = core::list_split_result_files(results());
    QVERIFY(!before.empty());
    std::map<fs::path, std::uintmax_t> sizes;
    for (const auto& p : before) sizes[p] = fs::file_size(p);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
    set_max_parallel(1);  // one box after another: the cancel falls between two boxes
    enter_presplit(40, win_->ui->radioButton_MaleFem);
    const int boxes = int(win_->presplit().grid_cubes.size());

    {
        auto again = test::press_in_next_message_box(QMessageBox::Yes);
        win_->ui->actionSplit_Part_2->trigger();
        QVERIFY(*again);
    }
    auto* worker = qobject_cast<workers::DynamicBatchWorker*>(win_->_split_worker.data());
    QVERIFY(worker);
    const fs::path staging = worker->output_dir();
    QCOMPARE(staging, zone_ / ".splits_block.partial");
    QPointer<MultiProgressDialog> dialog = qobject_cast<MultiProgressDialog*>(win_->_split_dialog.data());
    QVERIFY(dialog);
    // The user presses Cancel once the first box has written its pieces; the engine waits
    // for the click to be handled, so that the cancel falls right there.
    auto pressed = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(
        worker, &workers::DynamicBatchWorker::progress, worker,
        [dialog, pressed](int step, const QString&) {
            if (step < 1 || pressed->exchange(true)) return;
            QMetaObject::invokeMethod(
                dialog.data(), [dialog] { if (dialog) dialog->cancel_button()->click(); }, Qt::BlockingQueuedConnection);
        },
        Qt::DirectConnection);
    auto text = std::make_shared<QString>();
    auto told = test::press_in_next_message_box(QMessageBox::Ok, text);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY(*pressed);
    QVERIFY(*told);
    QVERIFY(!dialog);  // closed once the box in flight was done
    QCOMPARE(workers::piece_read_ahead().size(), std::size_t(0));  // the discarded pieces' reads too
    QVERIFY(win_->vtk_widget->updatesEnabled());  // the body view, still shown, renders again
    QVERIFY2(text->startsWith("Split cancelled: ") && text->contains(QString(" of %1 boxes were cut").arg(boxes)) &&
                 text->contains("The previous result is kept."),
             qPrintable(*text));

    // Not in Explode; the new pieces are gone, the previous result is as it was and is what
    // the Explode view then shows.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
    QVERIFY(!fs::exists(staging));
    const auto after = core::list_split_result_files(results());
    QCOMPARE(after, before);
    for (const auto& p : after) QCOMPARE(fs::file_size(p), sizes[p]);
    win_->mode_manager->request(AppMode::EXPLODE);
    auto* view = qobject_cast<ExplodeViewWidget*>(win_->explode().explode_widget.data());
    QVERIFY(view);
    QCOMPARE(view->piece_count(), int(before.size()));
}

// As on a full disk: no file may grow past 1 KB while the Split runs, so no piece with its
// tenons reaches the disk. The run says so and nothing is offered as a result.
void TestSplitLaunch::a_full_disk_is_said() {
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_MaleFem);
    auto text = std::make_shared<QString>();
    auto told = test::press_in_next_message_box(QMessageBox::Ok, text);
    {
        test::FileSizeLimit full(1024);
        if (!full.active()) QSKIP("the file size limit cannot be set");
        win_->ui->actionSplit_Part_2->trigger();
        QVERIFY(win_->_split_worker);
        QTRY_VERIFY_WITH_TIMEOUT(*told, SPLIT_TIMEOUT_MS);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY2(text->startsWith("The Split made no piece:") && text->contains("export:") &&
                 text->contains(QString::fromLocal8Bit(std::strerror(EFBIG))) && text->contains("No split result was kept."),
             qPrintable(*text));
    QVERIFY(!fs::exists(results()));
    QVERIFY(!fs::exists(zone_ / ".splits_block.partial"));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    win_->update_action_states();
    QVERIFY(!win_->ui->actionExplode->isEnabled());
}

void TestSplitLaunch::incomplete_set_is_kept_only_when_asked_data() {
    QTest::addColumn<bool>("keep");
    QTest::newRow("kept as incomplete") << true;
    QTest::newRow("discarded") << false;
}

// A run whose pieces did not all reach the disk, over a previous whole result: the user
// chooses, and a kept set says it is incomplete, in Explode and when shown again.
void TestSplitLaunch::incomplete_set_is_kept_only_when_asked() {
    QFETCH(bool, keep);
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_NoTenon);
    split_and_wait();
    const auto previous = core::list_split_result_files(results());
    QVERIFY(previous.size() >= 2);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());

    // The new set lacks the last piece, which the disk refused.
    const fs::path staging = surfacic::make_split_staging(results());
    for (std::size_t i = 0; i + 1 < previous.size(); ++i) fs::copy_file(previous[i], staging / previous[i].filename());
    surfacic::SplitOutcome outcome;
    outcome.boxes = outcome.finished = int(previous.size());
    outcome.pieces = int(previous.size()) - 1;
    outcome.failures = {previous.back().stem().string() + ": export: No space left on device"};

    auto question = std::make_shared<QString>();
    auto told = std::make_shared<QString>();
    std::optional<test::DialogWatch> notice;  // of what was left, once the set is discarded
    auto answer = test::on_next_dialog<QMessageBox>(
        [keep, question, told, &notice](QMessageBox* box) {
            *question = box->text();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == (keep ? "Keep incomplete result" : "Discard")) b->click();
            if (!keep) notice.emplace(test::press_in_next_message_box(QMessageBox::Ok, told));
        },
        "incompleteSplitQuestion");
    controllers::settle_split_result(*win_, outcome, staging, results());
    QVERIFY(*answer);
    QVERIFY2(question->startsWith("The Split did not complete: 1 of its boxes or pieces did not reach the disk.") &&
                 question->contains("No space left on device") && question->contains("in place of the previous result?"),
             qPrintable(*question));
    QVERIFY(!fs::exists(staging));
    if (!keep) {
        QVERIFY(notice && **notice);
        QVERIFY2(told->contains("The incomplete pieces were discarded.") && told->contains("The previous result is kept."),
                 qPrintable(*told));
        QCOMPARE(core::list_split_result_files(results()), previous);
        QVERIFY(!surfacic::incomplete_record(results()));
        QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
        return;
    }
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QCOMPARE(int(core::list_split_result_files(results()).size()), outcome.pieces);
    const auto record = surfacic::incomplete_record(results());
    QVERIFY(record);
    QCOMPARE(record->failures, outcome.failures);
    QVERIFY(win_->statusBar()->currentMessage().startsWith("This split result is incomplete: "));

    // Shown again in a later session: said again.
    win_->mode_manager->request(AppMode::PRESPLIT);
    win_->_incomplete_results_told.clear();
    auto reopened = std::make_shared<QString>();
    auto warned = test::press_in_next_message_box(QMessageBox::Ok, reopened);
    win_->mode_manager->request(AppMode::EXPLODE);
    QTRY_VERIFY(*warned);
    QVERIFY2(reopened->startsWith("This split result is incomplete: 1 of its boxes or pieces"), qPrintable(*reopened));
}

// A model of no size (all its points at one place) runs through every box and makes no
// piece: said, not taken for a result.
void TestSplitLaunch::a_run_that_makes_no_piece_says_so() {
    open(generated_box(zone_).path);
    const fs::path staging = surfacic::make_split_staging(results());
    surfacic::SplitOutcome outcome;
    outcome.boxes = outcome.finished = 8;
    auto text = std::make_shared<QString>();
    auto told = test::press_in_next_message_box(QMessageBox::Ok, text);
    controllers::settle_split_result(*win_, outcome, staging, results());
    QVERIFY(*told);
    QCOMPARE(*text, QString("The Split made no piece: no box holds any part of the model.\n\nNo split result was kept."));
    QVERIFY(!fs::exists(staging));
    QVERIFY(!fs::exists(results()));
    QVERIFY(win_->mode_manager->current_mode() != std::optional(AppMode::EXPLODE));
}

fs::path TestSplitLaunch::stage_checked_pieces() {
    const fs::path staging = surfacic::make_split_staging(results());
    test::write_box_stl(staging / "0.0.0_1.stl", 0.0, 60.0);
    fs::create_directories(staging / surfacic::TO_CHECK_SUBDIR);
    test::write_box_stl(staging / surfacic::TO_CHECK_SUBDIR / "1.0.0_1.stl", 60.0, 120.0);
    return staging;
}

// A whole run some of whose pieces failed their check: the set takes its place and the
// window enters Explode, then a warning lists what failed and says where those pieces lie.
void TestSplitLaunch::check_failures_are_said_over_the_kept_result() {
    open(generated_box(zone_).path);
    const fs::path staging = stage_checked_pieces();
    surfacic::SplitOutcome outcome;
    outcome.boxes = outcome.finished = outcome.pieces = 2;
    for (int i = 1; i <= 9; ++i) outcome.check_failures.push_back("1.0.0_" + std::to_string(i) + ": 4 open edges");
    outcome.check_failures.push_back("1.0.0: the pieces hold 4800 mm³ of material where the model has 61200 mm³ in the box");
    QVERIFY(outcome.complete() && !outcome.sound());

    auto text = std::make_shared<QString>();
    auto icon = std::make_shared<QMessageBox::Icon>(QMessageBox::NoIcon);
    auto mode = std::make_shared<std::optional<AppMode>>();
    std::optional<test::DialogWatch> second;  // any message after the warning
    auto warned = test::on_next_dialog<QMessageBox>(
        [&, text, icon, mode](QMessageBox* box) {
            *text = box->windowTitle() + "\n" + box->text();
            *icon = box->icon();
            *mode = win_->mode_manager->current_mode();
            box->grab().save(qpath(test::artifacts_dir() / "split_check_failures.png"));
            second.emplace(test::press_in_next_message_box(QMessageBox::Ok));
            box->button(QMessageBox::Ok)->click();
        },
        "checkFailedSplitWarning");
    controllers::settle_split_result(*win_, outcome, staging, results());
    QVERIFY(*warned);
    QCOMPARE(*icon, QMessageBox::Warning);
    QCOMPARE(*mode, std::optional(AppMode::EXPLODE));  // said over the pieces shown
    QVERIFY2(text->startsWith("Split\nThe Split finished, but 10 of its boxes or pieces failed the check before they were "
                              "written and lie in to-check/:\n• 1.0.0_1: 4 open edges\n"),
             qPrintable(*text));
    QVERIFY2(text->contains("• 1.0.0_8: 4 open edges\n• and 2 more") && !text->contains("1.0.0_9") &&
                 !text->contains("4800 mm³"),
             qPrintable(*text));
    QVERIFY(second && !**second);

    // The result is kept, to-check/ with it, and shown.
    QVERIFY(!fs::exists(staging));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QCOMPARE(win_->explode().results_dir, std::optional(results()));
    QVERIFY(fs::exists(results() / surfacic::TO_CHECK_SUBDIR / "1.0.0_1.stl"));
    QCOMPARE(core::list_split_result_files(results()).size(), std::size_t(2));
    QVERIFY(!surfacic::incomplete_record(results()));
}

void TestSplitLaunch::a_model_not_closed_is_said_once_data() {
    QTest::addColumn<bool>("failed");
    QTest::newRow("every piece written") << false;
    QTest::newRow("with check failures") << true;
}

// A model that is not closed: its pieces were not checked. Said once, alone in a note or in
// the warning of the pieces that failed what could be checked.
void TestSplitLaunch::a_model_not_closed_is_said_once() {
    QFETCH(bool, failed);
    open(generated_box(zone_).path);
    const fs::path staging = stage_checked_pieces();
    surfacic::SplitOutcome outcome;
    outcome.boxes = outcome.finished = outcome.pieces = 2;
    outcome.unchecked = "the model is not closed (1353 open edges): its pieces were not checked";
    if (failed) outcome.check_failures = {"1.0.0_1: 2 crossing triangles near the cuts"};

    const QString name = failed ? "checkFailedSplitWarning" : "uncheckedSplitNote";
    auto text = std::make_shared<QString>();
    auto icon = std::make_shared<QMessageBox::Icon>(QMessageBox::NoIcon);
    std::optional<test::DialogWatch> second;
    auto told = test::on_next_dialog<QMessageBox>(
        [&, text, icon](QMessageBox* box) {
            *text = box->text();
            *icon = box->icon();
            if (!failed) box->grab().save(qpath(test::artifacts_dir() / "split_unchecked.png"));
            second.emplace(test::press_in_next_message_box(QMessageBox::Ok));
            box->button(QMessageBox::Ok)->click();
        },
        name);
    controllers::settle_split_result(*win_, outcome, staging, results());
    QVERIFY(*told);
    QVERIFY(second && !**second);
    const QString note =
        "The model is not closed (1353 open edges): its pieces were not checked. Prepare > Repair closes it.";
    if (failed) {
        QCOMPARE(*icon, QMessageBox::Warning);
        QVERIFY2(text->contains("1 of its boxes or pieces failed the check") &&
                     text->endsWith("• 1.0.0_1: 2 crossing triangles near the cuts\n\n" + note),
                 qPrintable(*text));
    } else {
        QCOMPARE(*icon, QMessageBox::Information);
        QCOMPARE(*text, note);
    }
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QCOMPARE(core::list_split_result_files(results()).size(), std::size_t(2));
}

// A run both incomplete and with pieces that failed their check: the one question says both,
// and a kept set is not followed by a second message.
void TestSplitLaunch::the_incomplete_question_lists_the_check_failures() {
    open(generated_box(zone_).path);
    const fs::path staging = stage_checked_pieces();
    surfacic::SplitOutcome outcome;
    outcome.boxes = outcome.finished = 3;
    outcome.pieces = 2;
    outcome.failures = {"2.0.0_1: export: No space left on device"};
    outcome.check_failures = {"1.0.0_1: 4 open edges"};

    auto question = std::make_shared<QString>();
    std::optional<test::DialogWatch> second;
    auto answer = test::on_next_dialog<QMessageBox>(
        [&, question](QMessageBox* box) {
            *question = box->text();
            second.emplace(test::press_in_next_message_box(QMessageBox::Ok));
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "Keep incomplete result") b->click();
        },
        "incompleteSplitQuestion");
    controllers::settle_split_result(*win_, outcome, staging, results());
    QVERIFY(*answer);
    QVERIFY2(question->startsWith("The Split did not complete: 1 of its boxes or pieces did not reach the disk.\n"
                                  "• 2.0.0_1: export: No space left on device\n\n"
                                  "1 of its boxes or pieces failed the check before they were written and lie in "
                                  "to-check/:\n• 1.0.0_1: 4 open edges\n\n") &&
                 question->endsWith("Keep the 2 pieces written as an incomplete result?"),
             qPrintable(*question));
    QVERIFY(second && !**second);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QVERIFY(surfacic::incomplete_record(results()));
}

// A model whose points all lie at one place, from its file to the Split: it opens and lays
// out its boxes, and the run that follows makes no piece and says so; no result, no Explode.
void TestSplitLaunch::a_model_of_no_size_is_said() {
    const fs::path path = zone_ / "point.stl";
    test::write_box_stl(path, 5.0, 5.0);
    open(path);
    QCOMPARE(win_->n_cells, vtkIdType(12));
    enter_presplit(70, win_->ui->radioButton_MaleFem);
    auto text = std::make_shared<QString>();
    auto told = test::press_in_next_message_box(QMessageBox::Ok, text);
    win_->ui->actionSplit_Part_2->trigger();
    QVERIFY(win_->_split_worker);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QTRY_VERIFY(*told);
    QCOMPARE(*text, QString("The Split made no piece: no box holds any part of the model.\n\nNo split result was kept."));
    QVERIFY(!fs::exists(results()));
    QVERIFY(!fs::exists(surfacic::staging_dir_for(results())));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
}

void TestSplitLaunch::staging_folder_that_cannot_be_made_stops_with_a_message() {
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_MaleFem);
    test::ReadOnlyDir guard(zone_);
    if (!guard.active()) QSKIP(guard.why_not().c_str());

    auto message = std::make_shared<QString>();
    auto watch = test::press_in_next_message_box(QMessageBox::Ok, message);
    win_->ui->actionSplit_Part_2->trigger();
    QTRY_VERIFY(*watch);
    guard.restore();
    QVERIFY2(message->startsWith("The Split could not prepare its results folder."), qPrintable(*message));
    QVERIFY(!win_->_split_worker);
    QVERIFY(!win_->_split_dialog);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    QVERIFY(!fs::exists(results()));
}

void TestSplitLaunch::no_workzone_refuses() {
    const fs::path model = generated_box(zone_).path;
    model_ = model;
    QVERIFY(controllers::load_stl_from_path(*win_, model, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    win_->set_project_dir(std::nullopt);
    enter_presplit(70, win_->ui->radioButton_MaleFem);
    // The Split asks where to make the Workzone; refusing leaves everything as it was.
    auto watch = test::on_next_dialog<QDialog>([](QDialog* d) { d->reject(); }, "projectSaveWizard");
    win_->ui->actionSplit_Part_2->trigger();
    QVERIFY(*watch);
    QVERIFY(!win_->_split_worker);
    QVERIFY(!win_->_split_dialog);
    QVERIFY(!win_->project_dir());
    QVERIFY(!fs::exists(core::results_dir_for(model.parent_path(), model, "split")));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));

    // The worker itself refuses to run without a Workzone.
    QVERIFY_THROWS_EXCEPTION(InputError, workers::DynamicBatchWorker(controllers::split_request_of(*win_), std::nullopt));
}

void TestSplitLaunch::second_split_asks_before_deleting() {
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_NoTenon);
    split_and_wait();
    const auto first = core::list_split_result_files(results());
    QVERIFY(!first.empty());
    win_->mode_manager->request(AppMode::PRESPLIT);
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());

    // Cancel keeps the old pieces; Yes splits again over a fresh folder.
    const fs::path stale = results() / "to-check" / "stale_1.stl";
    fs::create_directories(stale.parent_path());
    test::write_box_stl(stale, 0.0, 1.0);
    auto text = std::make_shared<QString>();
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Cancel, text);
        win_->ui->actionSplit_Part_2->trigger();
        QVERIFY(*watch);
    }
    QCOMPARE(*text, QString("A split result already exists for this model.\nSplitting again will DELETE the previous "
                            "result and replace it.\nDo you want to continue?"));
    QVERIFY(!win_->_split_worker);
    QVERIFY(fs::exists(stale));
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Yes);
        win_->ui->actionSplit_Part_2->trigger();
        QVERIFY(*watch);
    }
    QVERIFY(win_->_split_worker);
    QVERIFY(fs::exists(stale));  // until the new set is whole
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY(!fs::exists(stale));
    QCOMPARE(core::list_split_result_files(results()), first);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
}

void TestSplitLaunch::staging_stays_in_the_workzone_and_never_follows_a_link() {
    const fs::path model = zone_ / "m.stl";
    const fs::path outside = test::scratch_dir("split_launch_outside");
    std::ofstream(outside / "keep.txt") << "kept";
    const fs::path dir = core::results_dir_for(zone_, model, "split");
    const fs::path staging = zone_ / ".splits_m.partial";

    // A link in place of the staging folder goes; what it points to stays.
    fs::create_directory_symlink(outside, staging);
    QCOMPARE(workers::prepare_split_staging(zone_, model), staging);
    QVERIFY(!fs::is_symlink(staging));
    QVERIFY(fs::is_directory(staging));
    QVERIFY(fs::exists(outside / "keep.txt"));

    // A link inside what an earlier run left is removed, not followed; results stay untouched.
    fs::create_directory_symlink(outside, staging / "linked");
    std::ofstream(staging / "0.0.0_1.stl") << "solid";
    fs::create_directories(dir);
    std::ofstream(dir / "0.0.0_1.stl") << "solid old";
    workers::prepare_split_staging(zone_, model);
    QVERIFY(fs::is_empty(staging));
    QVERIFY(fs::exists(outside / "keep.txt"));
    QVERIFY(fs::exists(dir / "0.0.0_1.stl"));

    // No Workzone, or one that does not exist: refused.
    QVERIFY_THROWS_EXCEPTION(InputError, workers::prepare_split_staging(std::nullopt, model));
    QVERIFY_THROWS_EXCEPTION(InputError, workers::prepare_split_staging(zone_ / "missing", model));
}

void TestSplitLaunch::the_request_follows_the_window() {
    open(generated_box(zone_).path);
    win_->ui->radioResin->setChecked(true);
    win_->presplit().project_pyr_base = 12.0;
    enter_presplit(70, win_->ui->radioButton_LapJoint);
    QVERIFY(win_->ui->doubleSpinBox_Clearance);
    win_->ui->doubleSpinBox_Clearance->setValue(0.1);
    const surfacic::SplitRequest request = controllers::split_request_of(*win_);
    QCOMPARE(request.model_path, model_);
    QCOMPARE(request.boxes.size(), win_->presplit().grid_cubes.size());
    QVERIFY(request.material == core::Material::Resin);
    QVERIFY(request.joint_mode == core::JointMode::LapJoint);
    QVERIFY(request.lap_joints);
    QCOMPARE(request.clearance_mm, 0.1);
    QCOMPARE(request.project_tenon_base_mm, 12.0);
    QCOMPARE(request.max_parallel, 4);
}

void TestSplitLaunch::closing_the_window_waits_for_the_split() {
    set_max_parallel(1);
    open(generated_box(zone_).path);
    enter_presplit(40, win_->ui->radioButton_MaleFem);
    win_->ui->actionSplit_Part_2->trigger();
    QPointer<QThread> worker = win_->_split_worker.data();
    QVERIFY(worker);
    QVERIFY(!workers::tracked_split_workers().empty());
    win_->project_modified = false;
    win_.reset();  // interrupts the run and waits for the box in flight
    QVERIFY(!worker);
    QVERIFY(workers::tracked_split_workers().empty());
    QVERIFY(!fs::exists(zone_ / ".splits_block.partial"));  // an unsettled run leaves nothing
}

void TestSplitLaunch::worker_count_is_capped_at_twelve() {
    set_max_parallel(40);
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_NoTenon);
    win_->ui->actionSplit_Part_2->trigger();
    auto* dialog = qobject_cast<MultiProgressDialog*>(win_->_split_dialog.data());
    auto* worker = qobject_cast<workers::DynamicBatchWorker*>(win_->_split_worker.data());
    QVERIFY(dialog && worker);
    QCOMPARE(dialog->num_workers(), 12);
    QCOMPARE(worker->job().max_parallel, 12);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
}

void TestSplitLaunch::a_model_gone_fails_with_a_message() {
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_MaleFem);
    fs::remove(model_);  // the engine cannot read the model any more
    test::LogCapture log(core::LogLevel::Info);
    auto text = std::make_shared<QString>();
    auto told = test::press_in_next_message_box(QMessageBox::Ok, text);
    win_->ui->actionSplit_Part_2->trigger();
    QVERIFY(win_->_split_worker);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY(*told);
    QVERIFY2(text->startsWith("The Split failed: the model could not be loaded: ") &&
                 text->contains("No split result was kept."),
             qPrintable(*text));
    QVERIFY(!win_->_split_dialog);
    QVERIFY(log.any_containing("Mesh load failed"));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    QVERIFY(!fs::exists(results()));
    QVERIFY(!fs::exists(zone_ / ".splits_block.partial"));
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
}

void TestSplitLaunch::legacy_engine_setting_runs_the_older_engine() {
    // A lap-joint split on the older engine runs as female/female: loose pegs counted and the
    // tenon copy renamed with their number.
    core::update_general_parameters([](core::GeneralParameters& p) { p.use_legacy_split_engine = true; });
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_LapJoint);
    test::LogCapture log(core::LogLevel::Info);
    split_and_wait();
    core::update_general_parameters([](core::GeneralParameters& p) { p.use_legacy_split_engine = false; });
    QVERIFY(log.any_containing("Using LEGACY SURFACIC pipeline"));
    QVERIFY(log.any_containing("le split sera traite en Female/Female"));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    const auto pieces = core::list_split_result_files(results());
    QCOMPARE(pieces.size(), std::size_t(8));
    const QStringList bad = open_pieces(pieces);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join("\n")));
    const int count = surfacic::count_tenons_from_manifests(results());
    QVERIFY(count > 0);
    QVERIFY(fs::exists(results() / surfacic::TENON_USED_SUBDIR /
                       ("default_tenon_10 x" + std::to_string(count) + ".stl")));
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("split_launch_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestSplitLaunch test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_split_launch.moc"
