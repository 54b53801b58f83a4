// The Split from the main window: PreSplit with a small printer, the Split action, the progress
// window, the landing in the Explode mode with every written piece closed and shown, in each
// joint mode and with engraved names; Cancel, a results folder that cannot be reset, no
// Workzone, the reset's own rules and the wait at exit.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/error.hpp"
#include "core/general_parameters.hpp"
#include "core/utils.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "surfacic/piece_io.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "ui/widgets/multi_progress_dialog.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "workers/split_worker.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "log_capture.hpp"
#include "read_only_dir.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkCamera.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;
using morcela::ui::widgets::ExplodeViewWidget;
using morcela::ui::widgets::MultiProgressDialog;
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
        const auto mesh = geom::merge_identical_points(geom::from_polydata(surfacic::load_mesh(p)));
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
    void cancel_stops_and_keeps_what_was_written();
    void results_folder_that_cannot_be_reset_stops_with_a_message_data();
    void results_folder_that_cannot_be_reset_stops_with_a_message();
    void no_workzone_refuses();
    void second_split_asks_before_deleting();
    void reset_stays_in_the_workzone_and_never_follows_a_link();
    void tenon_copy_names_and_counts();
    void closing_the_window_waits_for_the_split();
    void worker_count_is_capped_at_twelve();
    void a_run_without_pieces_stays_in_presplit();
    void legacy_engine_setting_runs_the_older_engine();

private:
    // A shown window with model loaded and the Workzone zone open.
    void open(const fs::path& model);
    // The PreSplit of a printer of size mm on each axis, in the given joint mode.
    void enter_presplit(int mm, QRadioButton* joint);
    // Presses Split and waits for the run's end.
    void split_and_wait();
    fs::path results() const { return core::results_dir_for(zone_, model_, "split"); }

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
    QTRY_VERIFY(!win_->_presplit_rebuild_timer || !win_->_presplit_rebuild_timer->isActive());
    QVERIFY(!win_->grid_cubes.empty());
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
}

void TestSplitLaunch::split_and_wait() {
    win_->ui->actionSplit_Part_2->trigger();
    QVERIFY(win_->_split_worker);
    auto* dialog = qobject_cast<MultiProgressDialog*>(win_->_split_dialog.data());
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!win_->ui->actionSplit_Part_2->isEnabled());
    QCOMPARE(dialog->overall_bar()->maximum(), int(win_->grid_cubes.size()));
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY(!win_->_split_dialog);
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

    split_and_wait();
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QCOMPARE(win_->results_dir, std::optional(results()));
    const auto pieces = core::list_split_result_files(results());
    QVERIFY(pieces.size() >= 4);
    const QStringList bad = open_pieces(pieces);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join("\n")));
    QVERIFY(fs::exists(results() / workers::TENON_USED_SUBDIR / "default_tenon_10.stl"));
    // Engraved names add the letters' faces to the pieces of the same male/female split.
    long long triangles = 0;
    for (const auto& p : pieces) triangles += surfacic::load_mesh(p)->GetNumberOfCells();
    if (joint == "radioButton_MaleFem" && !engrave) plain_triangles_[real] = triangles;
    if (engrave && plain_triangles_.count(real)) {
        QVERIFY2(triangles > plain_triangles_[real] + 100,
                 qPrintable(QString("%1 triangles engraved, %2 plain").arg(triangles).arg(plain_triangles_[real])));
    }

    // Every piece listed and shown.
    auto* view = qobject_cast<ExplodeViewWidget*>(win_->explode_widget.data());
    QVERIFY(view);
    QCOMPARE(view->piece_count(), int(pieces.size()));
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

void TestSplitLaunch::cancel_stops_and_keeps_what_was_written() {
    set_max_parallel(1);  // one box after another: the cancel falls between two boxes
    open(generated_box(zone_).path);
    enter_presplit(40, win_->ui->radioButton_MaleFem);
    const int boxes = int(win_->grid_cubes.size());

    win_->ui->actionSplit_Part_2->trigger();
    auto* worker = qobject_cast<workers::DynamicBatchWorker*>(win_->_split_worker.data());
    QVERIFY(worker);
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
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY(*pressed);
    QVERIFY(!dialog);  // closed once the box in flight was done

    // Not in Explode; the written pieces stay and are what the Explode view then shows.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
    const auto pieces = core::list_split_result_files(results());
    QVERIFY(!pieces.empty());
    QVERIFY2(int(pieces.size()) < boxes, qPrintable(QString("%1 pieces of %2 boxes").arg(pieces.size()).arg(boxes)));
    QVERIFY(open_pieces(pieces).isEmpty());
    win_->update_action_states();
    QVERIFY(win_->ui->actionExplode->isEnabled());
    win_->mode_manager->request(AppMode::EXPLODE);
    auto* view = qobject_cast<ExplodeViewWidget*>(win_->explode_widget.data());
    QVERIFY(view);
    QCOMPARE(view->piece_count(), int(pieces.size()));
}

void TestSplitLaunch::results_folder_that_cannot_be_reset_stops_with_a_message_data() {
    QTest::addColumn<bool>("old_folder");
    QTest::newRow("old results cannot be removed") << true;
    QTest::newRow("new results folder cannot be made") << false;
}

void TestSplitLaunch::results_folder_that_cannot_be_reset_stops_with_a_message() {
    QFETCH(bool, old_folder);
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_MaleFem);
    // A folder the reset cannot clear: a kept sub-folder of old results, or the Workzone itself.
    const fs::path locked = old_folder ? results() / "_surfacic_contours" : zone_;
    fs::create_directories(locked);
    if (old_folder) std::ofstream(locked / "0.0.0_1.json") << "{}";
    test::ReadOnlyDir guard(locked);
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
    QVERIFY(core::list_split_result_files(results()).empty());  // nothing written among the old files
    if (old_folder) QVERIFY(fs::exists(locked / "0.0.0_1.json"));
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
    workers::SplitContext ctx;
    ctx.model_path = model;
    ctx.grid_cubes = win_->grid_cubes;
    QVERIFY_THROWS_EXCEPTION(InputError, workers::DynamicBatchWorker(ctx, "male_female", 0.0));
}

void TestSplitLaunch::second_split_asks_before_deleting() {
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_NoTenon);
    split_and_wait();
    const auto first = core::list_split_result_files(results());
    QVERIFY(!first.empty());
    win_->mode_manager->request(AppMode::PRESPLIT);
    QTRY_VERIFY(!win_->_presplit_rebuild_timer || !win_->_presplit_rebuild_timer->isActive());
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
    QVERIFY(!fs::exists(stale));
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QCOMPARE(core::list_split_result_files(results()), first);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
}

void TestSplitLaunch::reset_stays_in_the_workzone_and_never_follows_a_link() {
    const fs::path model = zone_ / "m.stl";
    const fs::path outside = test::scratch_dir("split_launch_outside");
    std::ofstream(outside / "keep.txt") << "kept";

    // A link in place of the results folder goes; what it points to stays.
    const fs::path dir = core::results_dir_for(zone_, model, "split");
    fs::create_directory_symlink(outside, dir);
    QCOMPARE(workers::reset_split_results_dir(zone_, model), dir);
    QVERIFY(!fs::is_symlink(dir));
    QVERIFY(fs::is_directory(dir));
    QVERIFY(fs::exists(outside / "keep.txt"));

    // A link inside old results is removed, not followed.
    fs::create_directory_symlink(outside, dir / "linked");
    std::ofstream(dir / "0.0.0_1.stl") << "solid";
    workers::reset_split_results_dir(zone_, model);
    QVERIFY(fs::is_empty(dir));
    QVERIFY(fs::exists(outside / "keep.txt"));

    // No Workzone, or one that does not exist: refused.
    QVERIFY_THROWS_EXCEPTION(InputError, workers::reset_split_results_dir(std::nullopt, model));
    QVERIFY_THROWS_EXCEPTION(InputError, workers::reset_split_results_dir(zone_ / "missing", model));
}

void TestSplitLaunch::tenon_copy_names_and_counts() {
    struct Case {
        double base;
        const char* text;
    };
    for (const Case& c : {Case{10.0, "10"}, Case{12.5, "12.5"}, Case{7.999, "8"}, Case{10.25, "10.25"}, Case{8.0000001, "8"}})
        QCOMPARE(workers::tenon_base_text(c.base), std::string(c.text));

    surfacic::TenonSizes resin;
    resin.base_mm = 10.0;
    resin.height_mm = 5.0;
    resin.scale = 0.5;
    QCOMPARE(workers::tenon_scale_vector(resin), (std::array<double, 3>{0.5, 0.5, 0.5}));

    // Counts: lists, objects with points, unreadable files; then the copy's name.
    const fs::path dir = zone_ / "splits_m";
    fs::create_directories(dir / "_tenon_manifests");
    fs::create_directories(dir / workers::TENON_USED_SUBDIR);
    QCOMPARE(workers::count_tenons_from_manifests(dir), 0);
    std::ofstream(dir / "_tenon_manifests" / "surfacic_count.json") << "[{}, {}, {}]";
    std::ofstream(dir / "_tenon_manifests" / "cut.json") << R"({"points": [1, 2]})";
    std::ofstream(dir / "_tenon_manifests" / "bad.json") << "not json";
    QCOMPARE(workers::count_tenons_from_manifests(dir), 5);
    test::write_box_stl(dir / workers::TENON_USED_SUBDIR / "default_tenon_10.stl", 0.0, 1.0);
    workers::rename_tenon_with_count(dir, 0);
    QVERIFY(fs::exists(dir / workers::TENON_USED_SUBDIR / "default_tenon_10.stl"));
    workers::rename_tenon_with_count(dir, 5);
    QVERIFY(fs::exists(dir / workers::TENON_USED_SUBDIR / "default_tenon_10 x5.stl"));

    // The scaled copy of the real template, and the plain copy of an unreadable one.
    const fs::path tenon = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    if (fs::exists(tenon)) {
        workers::persist_scaled_tenon(tenon, zone_ / "half.stl", {0.5, 0.5, 0.5});
        const auto src = geom::from_polydata(surfacic::load_mesh(tenon));
        const auto half = geom::from_polydata(surfacic::load_mesh(zone_ / "half.stl"));
        QVERIFY(std::abs(geom::signed_volume(half) - geom::signed_volume(src) / 8.0) < 1e-3 * std::abs(geom::signed_volume(src)));
    }
    std::ofstream(zone_ / "broken.stl") << "not a mesh";
    workers::persist_scaled_tenon(zone_ / "broken.stl", zone_ / "copy.stl", {2, 2, 2});
    QCOMPARE(fs::file_size(zone_ / "copy.stl"), fs::file_size(zone_ / "broken.stl"));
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

void TestSplitLaunch::a_run_without_pieces_stays_in_presplit() {
    open(generated_box(zone_).path);
    enter_presplit(70, win_->ui->radioButton_MaleFem);
    fs::remove(model_);  // the engine cannot read the model any more
    test::LogCapture log(core::LogLevel::Info);
    win_->ui->actionSplit_Part_2->trigger();
    QVERIFY(win_->_split_worker);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QVERIFY(!win_->_split_dialog);
    QVERIFY(log.any_containing("Mesh load failed"));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    QVERIFY(core::list_split_result_files(results()).empty());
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
    const int count = workers::count_tenons_from_manifests(results());
    QVERIFY(count > 0);
    QVERIFY(fs::exists(results() / workers::TENON_USED_SUBDIR /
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
