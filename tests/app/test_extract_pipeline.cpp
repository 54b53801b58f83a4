// The extraction on the real main window: Extract geometry writes the piece and the closed
// remainder, the body is reloaded in the tool, undo and redo move the files both ways, and a
// fault in the writer leaves the body, the Workzone and the tool as they were.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "extract/extract_pipeline.hpp"
#include "extract/extract_tool.hpp"
#include "extract/extract_files.hpp"
#include "extract/interlocking_cap.hpp"
#include "smart_select/selection_components.hpp"
#include "extract/isolated_triangulation.hpp"
#include "extract/inverted_faces.hpp"
#include "geom/polydata.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "smart_select/smart_select_session.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "grid_box.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

using morcela::tools::ScaleTool;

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

std::size_t files_under(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) ++n;
    return n;
}

}  // namespace

class TestExtractPipeline : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void extraction_undo_and_redo();
    void extract_geometry_button_then_ctrl_z();
    void new_body_is_shown_sewn_and_handed_to_the_rebuild();
    void writer_fault_changes_nothing();
    void patch_mode_opens_the_preview_and_writes_nothing();
    void inverted_faces_are_corrected_in_file_and_view();
    void cap_made_otherwise_than_asked_is_said();
    void selection_on_the_models_open_border_is_refused();

private:
    smart_select::SmartSelectSession* open_ball();
    extract_ui::ExtractPipelineRequest request(smart_select::SmartSelectSession* s) {
        auto* tool = win_->tools.get<extract_ui::ExtractTool>();
        return extract_ui::ExtractPipelineRequest{*win_->window_services, s, tool->state(), ops_, {}, {}, nullptr, {}, tool};
    }
    void shot(const char* name) {
        win_->plt->render_now();
        const QImage image = win_->grab().toImage();
        QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / name).string())));
    }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_, body_;
    extract_ui::ExtractOperationStacks ops_;
};

void TestExtractPipeline::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    body_ = zone_ / "ball.stl";
    io::write_stl(body_, test::uv_sphere(24, 48, 20.0));
    ops_ = {};
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
}

void TestExtractPipeline::cleanup() {
    ops_.purge_all();
    win_.reset();
}

smart_select::SmartSelectSession* TestExtractPipeline::open_ball() {
    if (!controllers::load_stl_from_path(*win_, body_, false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    if (!tool) return nullptr;
    win_->tools.get<extract_ui::ExtractTool>()->toggle(true);
    win_->plt->reset_camera();
    auto* s = tool->session();
    if (s) s->_selector()->_sel = test::faces_around(*s->_selector(), {0, 0, 1}, 0, 40);
    return s;
}

void TestExtractPipeline::extraction_undo_and_redo() {
    auto* s = open_ball();
    QVERIFY(s);
    const std::string original = bytes_of(body_);
    auto r = request(s);
    const auto report = extract_ui::run_extract_pipeline(r);
    QCOMPARE(int(report.outcome), int(extract_ui::ExtractOutcome::done));
    const fs::path piece = zone_ / "extract_ball" / "Extract_001.stl";
    QVERIFY(fs::exists(piece));
    QVERIFY(closed(piece));
    QVERIFY(closed(body_));
    QVERIFY(fs::exists(zone_ / "_backup_ball" / "ball_original.stl"));
    QCOMPARE(*win_->current_stl_path(), body_);
    // Still in the tool, on an engine of the new body with an empty selection.
    QVERIFY(win_->tools.get<extract_ui::ExtractTool>()->active());
    QTRY_VERIFY(s->_selector() && s->_selector()->_sel.empty());
    QVERIFY(ops_.has_undoable());
    shot("extract_pipeline_after.png");
    const std::string remainder = bytes_of(body_);

    auto step = extract_ui::undo_extraction(ops_);
    QVERIFY(step.reload);
    extract_ui::reload_body_for_session(r, *step.reload);
    QVERIFY(bytes_of(body_) == original);
    QVERIFY(!fs::exists(piece));
    QVERIFY(extract_ui::restore_selection_history(s, step.history));
    QCOMPARE(s->_selector()->_sel, test::faces_around(*s->_selector(), {0, 0, 1}, 0, 40));

    step = extract_ui::redo_extraction(ops_);
    QVERIFY(step.reload);
    extract_ui::reload_body_for_session(r, *step.reload);
    QVERIFY(bytes_of(body_) == remainder);
    QVERIFY(fs::exists(piece));

    // Undone again, then a new selection change: the extraction can no longer be redone and
    // its parked files are gone.
    s->set_drop_extract_redo([this] { ops_.drop_redo(); });
    step = extract_ui::undo_extraction(ops_);
    QVERIFY(step.reload);
    extract_ui::reload_body_for_session(r, *step.reload);
    const fs::path parked = ops_.redo_stack().back().undo_dir;
    QVERIFY(fs::exists(parked / "Extract_001.stl"));
    QTRY_VERIFY(s->_selector() && s->_selector()->face_count() > 0);
    s->push_undo();
    s->_selector()->_sel = test::faces_around(*s->_selector(), {0, 0, -1}, 0, 20);
    s->push_undo();
    QVERIFY(!ops_.has_redoable());
    QVERIFY(!fs::exists(parked));
    QVERIFY(bytes_of(body_) == original);
}

// The new body comes back from the extraction's thread ready to show: sewn as a load of the file
// sews it (no sewing left to start), with its locator, Scale copy and sewn-mesh cache; the engine
// is rebuilt on a copy of its own without reading the file again.
// As a user does it: Extract geometry in the panel cuts the selection off as a closed piece
// and closes the body; Ctrl+Z in the view puts the body back and takes the piece away.
void TestExtractPipeline::extract_geometry_button_then_ctrl_z() {
    auto* s = open_ball();
    QVERIFY(s);
    const std::string original = bytes_of(body_);
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    // The selection drawn and counted as after a click.
    s->refresh_visuals();
    s->update_run_btn();
    QPointer<QPushButton> run = tool->panel()->refs().run_btn;
    QVERIFY(run && run->isVisible());
    QTRY_VERIFY(run->isEnabled());
    shot("extract_geometry_before.png");
    QTest::mouseClick(run, Qt::LeftButton);
    const fs::path piece = zone_ / "extract_ball" / "Extract_001.stl";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(piece) && bytes_of(body_) != original, 60000);
    QVERIFY(closed(piece));
    QVERIFY(closed(body_));
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding(), 60000);
    QTRY_VERIFY(s->_selector() && s->_selector()->_sel.empty());
    shot("extract_geometry_after.png");

    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    QTest::keyClick(static_cast<QWidget*>(win_->vtk_widget), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(bytes_of(body_) == original, 30000);
    QTRY_VERIFY(!fs::exists(piece));
    shot("extract_geometry_undone.png");
}

void TestExtractPipeline::new_body_is_shown_sewn_and_handed_to_the_rebuild() {
    auto* s = open_ball();
    QVERIFY(s);
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    auto r = request(s);
    vtkSmartPointer<vtkPolyData> handed;
    int rebuilds = 0;
    r.hooks.start_rebuild = [&](const fs::path& path, vtkSmartPointer<vtkPolyData> mesh) {
        ++rebuilds;
        handed = mesh;
        tool->start_selector_rebuild(path, mesh);
    };
    QCOMPARE(int(extract_ui::run_extract_pipeline(r).outcome), int(extract_ui::ExtractOutcome::done));
    QCOMPARE(rebuilds, 1);
    QVERIFY(!controllers::sew_busy(*win_));
    const geom::IndexedMesh on_disk = io::read_mesh(body_);
    const geom::IndexedMesh shown = geom::from_polydata(win_->polydata);
    QCOMPARE(shown.V.rows(), on_disk.V.rows());
    QCOMPARE(shown.F.rows(), on_disk.F.rows());
    QVERIFY(shown.V == on_disk.V);
    QVERIFY(shown.F == on_disk.F);
    QVERIFY(win_->cell_locator);
    QVERIFY(win_->tools.get<ScaleTool>()->scale_reference_polydata && win_->tools.get<ScaleTool>()->scale_reference_polydata != win_->polydata);
    const auto cache = controllers::cache_path(*win_, body_);
    QVERIFY(cache && fs::exists(*cache));
    QVERIFY(handed && handed != win_->polydata);
    QCOMPARE(handed->GetNumberOfCells(), win_->polydata->GetNumberOfCells());
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding(), 30000);
    QVERIFY(!tool->engine_failed());
    QCOMPARE(s->_selector()->face_count(), std::size_t(on_disk.num_faces()));
    QVERIFY(s->_selector()->_sel.empty());
}

void TestExtractPipeline::writer_fault_changes_nothing() {
    auto* s = open_ball();
    QVERIFY(s);
    const std::string original = bytes_of(body_);
    const auto selected = s->_selector()->_sel;
    auto r = request(s);
    r.write_mesh = [](const geom::IndexedMesh&, const fs::path&) { throw std::runtime_error("injected write fault"); };
    auto text = std::make_shared<QString>();
    const auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
    const auto report = extract_ui::run_extract_pipeline(r);
    QCOMPARE(int(report.outcome), int(extract_ui::ExtractOutcome::failed));
    QTRY_VERIFY(*watch);
    QVERIFY2(text->contains("injected write fault"), qPrintable(*text));
    QVERIFY(bytes_of(body_) == original);
    QVERIFY(!fs::exists(zone_ / "extract_ball"));
    QVERIFY(!fs::exists(zone_ / "_backup_ball"));
    QVERIFY(!ops_.has_undoable());
    QCOMPARE(s->_selector()->_sel, selected);
    // The pending selection stays for the next run; nothing else was added to the Workzone.
    for (const auto& e : fs::recursive_directory_iterator(zone_))
        if (e.is_regular_file())
            QVERIFY2(e.path() == body_ || e.path().parent_path().filename() == "_selections" || e.path().parent_path().filename() == "_cache" ||
                         e.path().extension() == ".mcl",
                     qPrintable(QString::fromStdString(e.path().string())));
}

void TestExtractPipeline::patch_mode_opens_the_preview_and_writes_nothing() {
    auto* s = open_ball();
    QVERIFY(s);
    auto r = request(s);
    r.state.fill_mode = "patch";
    bool opened = false;
    r.hooks.enter_mode_preview = [&] { opened = true; };
    const std::size_t before = files_under(zone_);
    QCOMPARE(int(extract_ui::run_extract_pipeline(r).outcome), int(extract_ui::ExtractOutcome::preview_opened));
    QVERIFY(opened);
    QCOMPARE(files_under(zone_), before);
    QVERIFY(!fs::exists(zone_ / "extract_ball"));
}

void TestExtractPipeline::inverted_faces_are_corrected_in_file_and_view() {
    geom::IndexedMesh ball = test::uv_sphere(24, 48, 20.0);
    for (Eigen::Index f = 0; f < ball.num_faces(); f += 7) std::swap(ball.F(f, 0), ball.F(f, 2));
    io::write_stl(body_, ball);
    const std::string before = bytes_of(body_);
    auto* s = open_ball();
    QVERIFY(s);
    QVERIFY(s->_selector()->_n_flipped_faces > 0);
    auto text = std::make_shared<QString>();
    const auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
    // The tool posts the notice itself once it is open.
    QTRY_VERIFY(*watch);
    QVERIFY2(text->contains("inverted face(s)"), qPrintable(*text));
    QVERIFY(bytes_of(zone_ / "_backup_ball" / "ball_original.stl") == before);
    QVERIFY(closed(body_));
    const auto shown = geom::edge_report(geom::weld_identical_points(geom::from_polydata(win_->polydata)));
    QCOMPARE(shown.misoriented, std::size_t(0));
}

// A square of the top of a box asked with its plug on the air's side: the plug is built into the
// box, the extraction is done, and the window says which border was changed and why.
void TestExtractPipeline::cap_made_otherwise_than_asked_is_said() {
    body_ = zone_ / "box.stl";
    io::write_stl(body_, test::grid_box(10, 0.0, 20.0));
    QVERIFY(controllers::load_stl_from_path(*win_, body_, false, false, false));
    QVERIFY(QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000));
    auto* tool = win_->tools.get<extract_ui::ExtractTool>();
    QVERIFY(tool);
    tool->toggle(true);
    auto* s = tool->session();
    QVERIFY(s);
    QTRY_VERIFY(s->_selector() && s->_selector()->_topology_ready);
    smart_select::SmartSelector& eng = *s->_selector();
    eng._sel.clear();
    for (Eigen::Index f = 0; f < eng._centroids.rows(); ++f) {
        const Eigen::RowVector3d c = eng._centroids.row(f);
        if (c.z() > 19.99 && c.x() > 6 && c.x() < 14 && c.y() > 6 && c.y() < 14) eng._sel.insert(smart_select::FaceId(f));
    }
    QVERIFY(!eng._sel.empty());
    // The side that points the plug out of the box.
    const geom::IndexedMesh piece = extract::plain_mesh(eng._pts, eng._faces, eng._sel.ids());
    const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F);
    QCOMPARE(int(loops.size()), 1);
    const auto autod = extract::auto_direction(loops[0].points, piece.V.colwise().mean().transpose());
    auto r = request(s);
    r.state.interlock_swap_side = autod.normal.z() < 0;
    auto text = std::make_shared<QString>();
    const auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
    QCOMPARE(int(extract_ui::run_extract_pipeline(r).outcome), int(extract_ui::ExtractOutcome::done));
    QTRY_VERIFY(*watch);
    QVERIFY2(text->contains("Some caps were made otherwise than asked"), qPrintable(*text));
    QVERIFY2(text->contains("Extract_001.stl: border 1 of 1"), qPrintable(*text));
    QVERIFY2(text->contains("so it was built on the other side"), qPrintable(*text));
    QVERIFY(closed(zone_ / "extract_box" / "Extract_001.stl"));
    QVERIFY(closed(body_));
    QVERIFY(geom::signed_volume(geom::weld_identical_points(io::read_mesh(body_))) < 8000.0);
    shot("extract_cap_built_on_the_other_side.png");
}

// A ball with a face missing, the selection reaching that hole: refused with the reason before
// anything is written.
void TestExtractPipeline::selection_on_the_models_open_border_is_refused() {
    geom::IndexedMesh ball = test::uv_sphere(24, 48, 20.0);
    // A face of the third band from the top: the last band selected below, on its border.
    const Eigen::Index missing = 48 + 96 + 10;
    geom::IndexedMesh open{ball.V, Eigen::MatrixX3i(ball.num_faces() - 1, 3), {}, {}};
    for (Eigen::Index f = 0, k = 0; f < ball.num_faces(); ++f)
        if (f != missing) open.F.row(k++) = ball.F.row(f);
    io::write_stl(body_, open);
    const std::string before = bytes_of(body_);
    auto* s = open_ball();
    QVERIFY(s);
    QTRY_VERIFY(s->_selector()->_topology_ready);
    // The top faces down to the hole's band: the hole lies on the selection's border.
    s->_selector()->_sel = test::faces_around(*s->_selector(), {0, 0, 1}, 0, 22.5);
    auto r = request(s);
    auto text = std::make_shared<QString>();
    const auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
    const auto report = extract_ui::run_extract_pipeline(r);
    QTRY_VERIFY(*watch);
    QCOMPARE(int(report.outcome), int(extract_ui::ExtractOutcome::refused));
    QVERIFY2(text->contains("The selection reaches 2 open or non-manifold edge(s) of the model"), qPrintable(*text));
    QVERIFY(bytes_of(body_) == before);
    QVERIFY(!fs::exists(zone_ / "extract_ball"));
}

QTEST_MAIN(TestExtractPipeline)
#include "test_extract_pipeline.moc"
