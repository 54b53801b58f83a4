// The fine paint display: the current body's fine actor in Prepare, its guard and tokens, and
// a painted 3MF split into pieces that each show their fine paint in the Explode view.
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "io/sidecar.hpp"
#include "io/working_ply.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "painted_sheet.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkActor.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;
using morcela::ui::widgets::ExplodeViewWidget;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// A display worker that runs until it is asked to stop.
class BusyWorker : public workers::PaintDisplayWorker {
public:
    // The file name and the null argument are only handed to the base class; the run below reads
    // neither, so no busy.ply has to exist.
    BusyWorker() : workers::PaintDisplayWorker("busy.ply", nullptr) {}

protected:
    // The flag is polled every 10 ms, so the thread ends shortly after requestInterruption and
    // never by itself. It produces no result, which lets a test hold the busy state as long as it
    // needs.
    void run() override {
        while (!isInterruptionRequested()) msleep(10);
    }
};

fs::path write_painted_sheet(const fs::path& zone, int side) {
    return test::write_sheet_body(test::write_sheet_table(zone, side), zone / "sheet.ply");
}

// Null for a null actor, for a mapper that is not a vtkPolyDataMapper and for a mapper without
// input. The data still belongs to the pipeline, so callers must not delete it.
vtkPolyData* shown_data(vtkActor* actor) {
    auto* mapper = actor ? vtkPolyDataMapper::SafeDownCast(actor->GetMapper()) : nullptr;
    return mapper ? mapper->GetInput() : nullptr;
}

// Counts distinct point colours, not points: two red points and a blue one give 2. Null data or a
// missing RGB array gives 0, so a minimum asked by a caller fails instead of crashing here.
std::size_t colours_of(vtkPolyData* pd) {
    vtkDataArray* rgb = pd ? pd->GetPointData()->GetArray("RGB") : nullptr;
    std::set<std::array<int, 3>> seen;
    for (vtkIdType i = 0; rgb && i < rgb->GetNumberOfTuples(); ++i)
        seen.insert({int(rgb->GetComponent(i, 0)), int(rgb->GetComponent(i, 1)), int(rgb->GetComponent(i, 2))});
    return seen.size();
}

// The wait runs the event loop so that pending paints land before the grab. A failed QVERIFY
// returns from this helper only: the test is marked as failed, but its caller carries on.
void save_view(QWidget* widget, const char* name) {
    QTest::qWait(300);
    const QImage shot = widget->grab().toImage();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(qpath(test::artifacts_dir() / name)));
}

}  // namespace

// Qt Test calls init before and cleanup after each test slot, so every test gets its own window
// and folder. The slots are found through the meta-object, which is why the moc output is included
// at the end.
class TestFinePaintDisplay : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void painted_body_shows_its_fine_actor_over_the_hidden_mesh();
    void an_stl_or_a_plain_ply_starts_nothing();
    void painted_3mf_split_shows_every_piece_finely_in_explode();
    void the_guard_refuses_while_the_paint_is_computed();
    void a_tree_preview_gets_its_fine_paint_once();

private:
    std::unique_ptr<MainWindow> win_;
    fs::path zone_;
};

void TestFinePaintDisplay::init() {
    // Settings go in before the window is built, so its constructor already runs with them.
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.last_workzone_dir = "";
        p.engraving_enabled = false;
        p.max_parallel = 4;
    });
    paint::clear_fine_memory();
    // The folder is named after the running test function, which keeps the files of one test out
    // of the next.
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<MainWindow>();
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

void TestFinePaintDisplay::cleanup() {
    if (win_) {
        // The window must not be destroyed while sewing still runs. The wait keeps the event loop
        // going, so the work can report its end.
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
        win_->project_modified = false;
    }
    win_.reset();
}

void TestFinePaintDisplay::painted_body_shows_its_fine_actor_over_the_hidden_mesh() {
    const fs::path ply = write_painted_sheet(zone_, 40);
    win_->set_project_dir(zone_);
    const int token = win_->_paint_display_token;
    QVERIFY(controllers::load_stl_from_path(*win_, ply, false, false, false));
    QVERIFY(win_->_paint_display_token > token);  // every start clears first
    QTRY_VERIFY_WITH_TIMEOUT(win_->_paint_display_actor, 120000);
    QVERIFY(!controllers::fine_busy(*win_));
    QVERIFY(controllers::ensure_fine_ready(*win_));
    QVERIFY(!win_->mesh->GetVisibility());
    QVERIFY(win_->_paint_display_actor->GetVisibility());
    const auto table_fine = paint::peek_table_fine(paint::table_path(zone_));
    QVERIFY(table_fine);
    vtkPolyData* fine = shown_data(win_->_paint_display_actor);
    // The actor must show exactly the triangles of the table's cached render, neither a subset nor
    // the working mesh. That mesh has 2 * 40 * 40 = 3200 cells, and the fine one must have more.
    QCOMPARE(static_cast<std::size_t>(fine->GetNumberOfCells()), table_fine->render->soup.triangles());
    QVERIFY(fine->GetNumberOfCells() > win_->n_cells);
    QVERIFY(colours_of(fine) >= 4);
    // The working mesh stays the reference.
    QCOMPARE(win_->polydata->GetNumberOfCells(), vtkIdType(2 * 40 * 40));
    save_view(win_.get(), "fine_paint_prepare.png");

    // A clear shows the working mesh again and drops the fine actor.
    controllers::clear_fine_display(*win_, true);
    // Checked without a wait: the actor is dropped and the mesh visible again by the time the
    // clear returns.
    QVERIFY(!win_->_paint_display_actor);
    QVERIFY(win_->mesh->GetVisibility());
    // The edge twin is built only on request.
    controllers::maybe_start_fine_display(*win_, ply);
    QTRY_VERIFY_WITH_TIMEOUT(win_->_paint_display_actor, 60000);
    QVERIFY(!win_->_paint_display_edge_actor);
    controllers::set_triangles_preview(*win_, true);
    // Also checked without a wait, so the switch has to build the edge actor within the call, from
    // the fine display already shown.
    QVERIFY(win_->_paint_display_edge_actor);
    QVERIFY(shown_data(win_->_paint_display_actor)->GetPointData()->GetArray("RGB_EDGE"));
}

void TestFinePaintDisplay::an_stl_or_a_plain_ply_starts_nothing() {
    const fs::path stl = zone_ / "plain.stl";
    const fs::path ply = write_painted_sheet(zone_, 4);
    // Without its table and sidecar, the sheet is left as a PLY with no paint files beside it. The
    // STL path is never written at all.
    fs::remove(paint::table_path(zone_));
    io::delete_sidecar(ply, false);
    for (const fs::path& path : {stl, ply}) {
        const int token = win_->_paint_display_token;
        controllers::maybe_start_fine_display(*win_, path);
        // The token moves by exactly one even when nothing starts, since the call clears first. It
        // is read again on each pass: from 5, the STL leaves 6 and the PLY 7.
        QCOMPARE(win_->_paint_display_token, token + 1);
        QVERIFY(!win_->_paint_display_worker);
    }
}

void TestFinePaintDisplay::painted_3mf_split_shows_every_piece_finely_in_explode() {
    const auto data = test::shared_data_dir();
    const char* name = "benchy_4color.v2713426.3mf";
    if (!data || !fs::exists(*data / "3mf" / "painted" / name)) QSKIP("no shared painted 3MF");
    const fs::path package = zone_ / name;
    // The test works on a copy, so whatever opening and splitting write lands in the scratch
    // folder and not beside the shared file.
    fs::copy_file(*data / "3mf" / "painted" / name, package);
    // Both answers are armed before open_path, which would otherwise block on its dialog. The size
    // dialog must be answered by the time the call returns; the message about the modifier may
    // come later, hence its wait.
    auto size_told = test::on_next_dialog<QDialog>([](QDialog* d) { d->accept(); }, QStringLiteral("threemfDims"));
    // The package's modifier is left out of the body, and said.
    auto left_out = std::make_shared<QString>();
    auto left_out_told = test::on_next_dialog<QMessageBox>(
        [left_out](QMessageBox* box) {
            *left_out = box->text();
            box->accept();
        },
        QStringLiteral("threemf_left_out"));
    QVERIFY(controllers::open_path(*win_, package));
    QVERIFY(*size_told);
    QTRY_VERIFY(*left_out_told);
    QVERIFY2(left_out->contains("1 modifier ("), qPrintable(*left_out));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    QVERIFY(win_->project_dir());
    // The first display builds the table's fine render once.
    QTRY_VERIFY_WITH_TIMEOUT(win_->_paint_display_actor, 300000);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PREPARE));
    save_view(win_.get(), "fine_paint_prepare_benchy.png");

    // A Split on a grid of 30 mm boxes.
    for (QSpinBox* box : {win_->ui->XspinBox, win_->ui->YYspinBox_2, win_->ui->ZspinBox_3}) box->setValue(30);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    // The grid is read only once no rebuild is pending; a timer that was never created counts as
    // settled too.
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
    QVERIFY(!win_->presplit().grid_cubes.empty());
    // Pieces that fail the cut's check are said, and shown like the others: answered as a user
    // would, the text kept in the log. Their closure is the Split's own tests' concern.
    auto checked = std::make_shared<QString>();
    // Armed before the Split starts, with the same ten-minute limit as the wait for the worker.
    // The box is optional: its absence is no failure.
    auto check_told = test::on_next_dialog<QMessageBox>(
        [checked](QMessageBox* box) {
            *checked = box->text();
            box->button(QMessageBox::Ok)->click();
        },
        QStringLiteral("checkFailedSplitWarning"), 600000);
    win_->ui->actionSplit_Part_2->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, 600000);
    if (*check_told) qWarning("The Split's check: %s", qPrintable(*checked));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QVERIFY(win_->explode().results_dir);
    const auto pieces = core::list_split_result_files(*win_->explode().results_dir);
    QVERIFY(pieces.size() >= 2);

    auto* view = qobject_cast<ExplodeViewWidget*>(win_->explode().explode_widget.data());
    QVERIFY(view);
    // The pair holds pieces done and pieces expected. The total must first leave zero, or the
    // comparison below would pass at once as 0 == 0.
    QTRY_VERIFY_WITH_TIMEOUT(view->fine_counts().second > 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(view->fine_worker() && !view->fine_worker()->isRunning(), 120000);
    QTRY_COMPARE(view->fine_counts().first, view->fine_counts().second);
    QCOMPARE(view->fine_counts().second, int(pieces.size()));
    for (const fs::path& piece : pieces) {
        // The sidecar must exist before it is loaded below, where the result is dereferenced
        // unchecked.
        QVERIFY2(fs::exists(io::sidecar_path(piece)), qPrintable(qpath(piece)));
        vtkPolyData* shown = shown_data(view->piece_actor(qpath(piece)));
        QVERIFY(shown);
        const auto faces = io::load_sidecar(piece)->size();
        // The fine render: the painted leaves replace the piece's dominant-colour faces.
        QVERIFY2(static_cast<std::size_t>(shown->GetNumberOfCells()) > faces,
                 qPrintable(QString("%1: %2 shown, %3 faces").arg(qpath(piece)).arg(shown->GetNumberOfCells()).arg(faces)));
    }
    // The pieces are moved apart first and the camera reset afterwards, so the view fits their
    // final spread.
    for (int i = 0; i < 6; ++i) view->explode_step(1);
    view->_reset_camera_view();
    view->force_render();
    QTest::qWait(300);
    const QImage image = view->vtk_widget()->grabFramebuffer();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(qpath(test::artifacts_dir() / "fine_paint_explode_benchy.png")));
    save_view(win_.get(), "fine_paint_explode_window.png");
}

void TestFinePaintDisplay::the_guard_refuses_while_the_paint_is_computed() {
    // Never deleted here: the window takes the worker over, and the clear below asks it to stop.
    auto* busy = new BusyWorker;
    busy->start();
    win_->_paint_display_worker = busy;
    QVERIFY(controllers::fine_busy(*win_));
    // Both wordings are covered: no percentage known yet, and 42, which must appear in the text.
    for (const std::optional<int> pct : {std::optional<int>(), std::optional<int>(42)}) {
        win_->_paint_display_pct = pct;
        auto text = std::make_shared<QString>();
        // Armed before the guard is called, because its message box blocks until answered. Only
        // the first line of the text is compared.
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        QVERIFY(!controllers::ensure_fine_ready(*win_));
        QVERIFY(*box);
        const QString first = pct ? "Precise painted colors are still being computed (42%)."
                                  : "Precise painted colors are still being computed.";
        QCOMPARE(text->section('\n', 0, 0), first);
    }
    // A clear keeps the running worker alive until its thread ends, then releases it.
    const int token = win_->_paint_display_token;
    controllers::clear_fine_display(*win_);
    QCOMPARE(win_->_paint_display_token, token + 1);
    QVERIFY(!win_->_paint_display_worker);
    QCOMPARE(win_->_paint_display_zombies.size(), std::size_t(1));
    // The guard looks at the current worker only: one that was set aside no longer blocks, even if
    // its thread is still running.
    QVERIFY(controllers::ensure_fine_ready(*win_));
    QTRY_VERIFY(win_->_paint_display_zombies.empty());
}

void TestFinePaintDisplay::a_tree_preview_gets_its_fine_paint_once() {
    const test::PaintedSheet sheet = test::write_sheet_table(zone_, 20);
    QVERIFY(paint::get_table_fine(paint::table_path(zone_)));  // previews read the cached render only
    std::vector<std::int32_t> rows;
    // Rows 100 to 299 make 200 faces of the sheet's 800. More than 200 cells below therefore means
    // that the fine paint has replaced the plain piece.
    for (int r = 100; r < 300; ++r) rows.push_back(r);
    const fs::path piece = zone_ / "piece-001.ply";
    test::write_sheet_piece(sheet, rows, piece, rows);
    win_->set_project_dir(zone_);
    const std::string key = *ui::_normalize_prepare_path(piece);
    vtkActor* preview = ui::_ensure_prepare_preview_mesh_cached(*win_, key, piece);
    QVERIFY(preview);
    // The same actor is polled throughout: the preview is returned first and receives its fine
    // data later, in place.
    QTRY_VERIFY_WITH_TIMEOUT(shown_data(preview)->GetNumberOfCells() > 200, 30000);
    // The first worker must be gone before the second request, or the final check could mistake it
    // for a new one.
    QTRY_VERIFY(!win_->_paint_preview_worker);
    QVERIFY(colours_of(shown_data(preview)) >= 3);
    // The same preview of the same file is not derived again.
    controllers::request_preview_fine(*win_, key, piece, preview);
    QVERIFY(win_->_paint_preview_pending.empty() && !win_->_paint_preview_worker);
}

int main(int argc, char** argv) {
    // The environment is set before the application and the window exist, so the settings changed
    // by init go to a scratch folder and not to the user's own.
    const auto config = test::scratch_dir("fine_paint_display_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("MORCELA_COMPUTE_COLOR_EXE", "0", 1);
    // Set before any OpenGL widget exists, as a context already created would not pick it up.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestFinePaintDisplay test;
    // Returns the number of failed tests, so the exit code is zero only when none failed. The test
    // object is destroyed before the application, as its window requires.
    return QTest::qExec(&test, argc, argv);
}

#include "test_fine_paint_display.moc"
