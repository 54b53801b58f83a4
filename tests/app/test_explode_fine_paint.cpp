// The Explode view's fine paint: painted pieces get their fine render in the background,
// counted on the HUD line; pieces that cannot be derived keep their dominant colours.
#include "paint/fine_store.hpp"
#include "paint/paint_layer.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/layout_engine.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "painted_sheet.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::widgets::ExplodeViewWidget;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// Counts the cells of the mesh the piece's actor shows now. A fine render has more cells than the
// piece has faces, so the count tells whether it has arrived. Returns -1 without an actor, a poly
// data mapper or a mesh.
vtkIdType shown_cells(ExplodeViewWidget* view, const fs::path& piece) {
    vtkActor* actor = view->piece_actor(qpath(piece));
    auto* mapper = actor ? vtkPolyDataMapper::SafeDownCast(actor->GetMapper()) : nullptr;
    return mapper && mapper->GetInput() ? mapper->GetInput()->GetNumberOfCells() : -1;
}

// Consecutive row numbers: rows_from(100, 3) gives 100, 101, 102. The tests use the same lists to
// pick the faces of a piece and to fill its sidecar.
std::vector<std::int32_t> rows_from(int first, int count) {
    std::vector<std::int32_t> rows;
    for (int i = 0; i < count; ++i) rows.push_back(first + i);
    return rows;
}

}  // namespace

class TestExplodeFinePaint : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stl_pieces_start_no_worker();
    void every_derivable_piece_gets_its_fine_paint_and_the_line_counts_all();
    void multicolour_keeps_the_palette_until_switched_off();
    void a_new_request_drops_the_old_results_and_loses_no_piece_data();
    void a_new_request_drops_the_old_results_and_loses_no_piece();

private:
    ExplodeViewWidget* load();
    std::unique_ptr<QMainWindow> win_;
    // The window owns the view once it is the central widget; this pointer turns null by itself
    // when the window deletes it.
    QPointer<ExplodeViewWidget> view_;
    fs::path zone_, results_;
    test::PaintedSheet sheet_;
};

void TestExplodeFinePaint::init() {
    // Fine renders kept in memory by an earlier test must not serve this one.
    paint::clear_fine_memory();
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    results_ = zone_ / "splits_sheet";
    fs::create_directories(results_);
    sheet_ = test::write_sheet_table(zone_, 24);
    QVERIFY(paint::get_table_fine(paint::table_path(zone_)));  // the cached render the view reads
    win_ = std::make_unique<QMainWindow>();
    win_->resize(900, 700);
}

void TestExplodeFinePaint::cleanup() {
    // The view is disposed of while it and its window still exist; only then is the window
    // destroyed, and the view with it. The check covers a test that stopped before making a view.
    if (view_) view_->dispose();
    win_.reset();
}

// Loads what is in results_ at this moment, so the pieces must be written first. Returns null if
// the window never gets on screen, which callers check.
ExplodeViewWidget* TestExplodeFinePaint::load() {
    view_ = new ExplodeViewWidget(win_.get());
    win_->setCentralWidget(view_);
    win_->show();
    if (!QTest::qWaitForWindowExposed(win_.get())) return nullptr;
    view_->show_help();
    view_->load_all_final_stl(qpath(results_));
    return view_;
}

void TestExplodeFinePaint::stl_pieces_start_no_worker() {
    test::write_box_stl(results_ / "0.0.0_1.stl", 0.0, 10.0);
    test::write_box_stl(results_ / "0.0.1_1.stl", 20.0, 30.0);
    ExplodeViewWidget* view = load();
    QVERIFY(view);
    QCOMPARE(view->piece_count(), 2);
    // STL pieces have no paint to refine, so no worker is started, the total stays at zero and no
    // loading line appears.
    QVERIFY(!view->fine_worker());
    QCOMPARE(view->fine_counts(), std::make_pair(0, 0));
    QVERIFY(!view->overlay_engine() || !view->overlay_engine()->text_actor("explode_fine_loading"));
}

void TestExplodeFinePaint::every_derivable_piece_gets_its_fine_paint_and_the_line_counts_all() {
    // Three sound pieces, one whose sidecar is out of step, one whose sidecar names rows in
    // another order (no transform explains it), and one without sidecar (not counted).
    for (int i = 0; i < 3; ++i)
        test::write_sheet_piece(sheet_, rows_from(100 * i, 80), results_ / ("0.0." + std::to_string(i) + "_1.ply"),
                                rows_from(100 * i, 80));
    // 40 faces but 39 sidecar entries, so faces and entries cannot be matched.
    test::write_sheet_piece(sheet_, rows_from(400, 40), results_ / "1.0.0_1.ply", rows_from(400, 39));
    std::vector<std::int32_t> reversed = rows_from(500, 40);
    // The length is right and the rows are the same; only their order differs.
    std::reverse(reversed.begin(), reversed.end());
    test::write_sheet_piece(sheet_, rows_from(500, 40), results_ / "1.0.1_1.ply", reversed);
    test::write_sheet_piece(sheet_, rows_from(600, 40), results_ / "1.0.2_1.ply", std::nullopt);
    ExplodeViewWidget* view = load();
    QVERIFY(view);
    QCOMPARE(view->piece_count(), 6);
    // Six pieces are shown, but the one without a sidecar is left out of the total.
    QCOMPARE(view->fine_counts().second, 5);
    // The first number reaches 5 although only three pieces can be derived: it counts finished
    // pieces, failed ones included. Otherwise the loading line would never go away.
    QTRY_COMPARE_WITH_TIMEOUT(view->fine_counts().first, 5, 30000);
    QVERIFY(!view->overlay_engine()->text_actor("explode_fine_loading"));  // gone with the last result
    for (int i = 0; i < 3; ++i) QVERIFY(shown_cells(view, results_ / ("0.0." + std::to_string(i) + "_1.ply")) > 80);
    // Exactly the original 40 faces: these three pieces still show their own mesh.
    QCOMPARE(shown_cells(view, results_ / "1.0.0_1.ply"), vtkIdType(40));
    QCOMPARE(shown_cells(view, results_ / "1.0.1_1.ply"), vtkIdType(40));
    QCOMPARE(shown_cells(view, results_ / "1.0.2_1.ply"), vtkIdType(40));
    view->vtk_widget()->grabFramebuffer();  // one frame: the renderer has its size
    for (int i = 0; i < 4; ++i) view->explode_step(1);
    view->_reset_camera_view();
    view->force_render();
    const QImage image = view->vtk_widget()->grabFramebuffer();
    QVERIFY(image.save(qpath(test::artifacts_dir() / "explode_fine_paint_sheet.png")));
}

void TestExplodeFinePaint::multicolour_keeps_the_palette_until_switched_off() {
    test::write_sheet_piece(sheet_, rows_from(0, 60), results_ / "0.0.0_1.ply", rows_from(0, 60));
    win_->show();
    view_ = new ExplodeViewWidget(win_.get());
    win_->setCentralWidget(view_);
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    // Multicolour has to be on before the pieces are loaded, which is why this test does not go
    // through load().
    view_->toggle_multicolor();
    view_->load_all_final_stl(qpath(results_));
    QTRY_COMPARE_WITH_TIMEOUT(view_->fine_counts().first, 1, 30000);
    const fs::path piece = results_ / "0.0.0_1.ply";
    // The fine mesh is put in place even while the palette hides its colours, so switching
    // multicolour off needs no new work.
    QVERIFY(shown_cells(view_, piece) > 60);
    auto* mapper = vtkPolyDataMapper::SafeDownCast(view_->piece_actor(qpath(piece))->GetMapper());
    // With scalar visibility off, VTK draws the actor's single colour and ignores the colours
    // stored in the mesh.
    QVERIFY(!mapper->GetScalarVisibility());  // the palette colour stays
    view_->toggle_multicolor();
    QVERIFY(mapper->GetScalarVisibility());  // the fine paint shows
}

// Qt Test takes the rows for the test of the same name from this function and runs that test once
// for each row.
void TestExplodeFinePaint::a_new_request_drops_the_old_results_and_loses_no_piece_data() {
    QTest::addColumn<bool>("first_worker_ends");
    QTest::newRow("while the first worker runs") << false;
    // Its thread has ended but its last results wait in the queue behind the new request.
    QTest::newRow("after the first worker ended") << true;
}

void TestExplodeFinePaint::a_new_request_drops_the_old_results_and_loses_no_piece() {
    QFETCH(bool, first_worker_ends);
    // Eight pieces of 120 rows each cover rows 0 to 959; the added piece starts at 1000 and
    // overlaps none of them.
    for (int i = 0; i < 8; ++i)
        test::write_sheet_piece(sheet_, rows_from(120 * i, 120), results_ / ("0.0." + std::to_string(i) + "_1.ply"),
                                rows_from(120 * i, 120));
    ExplodeViewWidget* view = load();
    QVERIFY(view);
    // Noted before the piece is added, so that the new request can be recognised by a higher
    // number.
    const int generation = view->fine_generation();
    QCOMPARE(view->fine_counts().second, 8);
    // A piece added while the first request runs: the grouped request replaces it.
    const fs::path added = zone_ / "more" / "extra_1.ply";
    test::write_sheet_piece(sheet_, rows_from(1000, 50), added, rows_from(1000, 50));
    view->add_piece(qpath(added));
    // Waiting for the thread blocks this one without running its event loop, so the worker's last
    // results stay queued and are delivered only later.
    if (first_worker_ends && view->fine_worker()) QVERIFY(view->fine_worker()->wait(30000));
    QTRY_VERIFY(view->fine_generation() > generation);  // the new request's own generation
    const int total = view->fine_counts().second;
    // The new request holds at least the added piece and at most all nine. How many depends on how
    // many results of the first request had already arrived.
    QVERIFY(total >= 1 && total <= 9);
    QTRY_COMPARE_WITH_TIMEOUT(view->fine_counts().first, total, 30000);
    QTest::qWait(100);  // late results of the first worker change nothing
    QCOMPARE(view->fine_counts().first, total);
    // Whichever request served a piece, it must end up with its fine mesh; none may be lost in the
    // change.
    for (int i = 0; i < 8; ++i) QVERIFY(shown_cells(view, results_ / ("0.0." + std::to_string(i) + "_1.ply")) > 120);
    QVERIFY(shown_cells(view, added) > 50);
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("explode_fine_paint_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("MORCELA_COMPUTE_COLOR_EXE", "0", 1);
    // The default format has to be set before the application and its first OpenGL widget are
    // created.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestExplodeFinePaint test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_explode_fine_paint.moc"
