// The developer's step viewer: a split thread hands its recorded steps to a window on the GUI
// thread and waits; the keys page through the steps and q closes the window.
#include "surfacic/split_runner.hpp"
#include "surfacic/tenon_debug.hpp"
#include "core/utils.hpp"
#include "view/step_viewer.hpp"
#include "view/vtk_view.hpp"
#include "workers/engraving_glyphs.hpp"

#include "body_fixtures.hpp"
#include "box_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QSurfaceFormat>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace morcela;
namespace td = surfacic::tenon_debug;

namespace {

view::StepViewerWindow* shown_viewer() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<view::StepViewerWindow*>(w); v && v->isVisible()) return v;
    return nullptr;
}

// The step titles of a window, up to their first " (" (the counts differ from run to run).
std::vector<std::string> step_kinds(const view::StepViewerWindow& window) {
    std::vector<std::string> out;
    for (const auto& step : window.steps()) out.push_back(step.title.substr(0, step.title.find(" (")));
    return out;
}

// A 60 mm block split in two across X, female/female tenons, names engraved.
surfacic::SplitJob engraved_block_job(const fs::path& dir, const surfacic::GlyphSet* glyphs) {
    test::write_box_stl(dir / "block.stl", 0.0, 60.0);
    surfacic::SplitJob job;
    job.model_path = dir / "block.stl";
    job.output_dir = dir / "splits_block";
    fs::remove_all(job.output_dir);
    fs::create_directories(job.output_dir);
    job.cube_queue = test::grid_boxes({-1, -1, -1}, {61, 61, 61}, {2, 1, 1});
    job.max_parallel = 1;
    job.joint_mode = core::JointMode::FemaleFemale;
    job.tenon_template = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    job.engrave.enabled = true;
    job.engrave.glyph_set = glyphs;
    job.engrave.height_mm = 8.0;
    return job;
}

// Runs the split on a thread of its own; the step viewer's window shows on this one.
std::future<void> run_split(const surfacic::SplitJob& job, surfacic::SplitCallbacks& callbacks) {
    return std::async(std::launch::async, [&job, &callbacks] { surfacic::run_surfacic_split(job, callbacks); });
}

}  // namespace

class TestStepViewer : public QObject {
    Q_OBJECT

private slots:
    void a_split_thread_waits_for_the_window_and_q_closes_it();
    void nothing_is_recorded_outside_a_development_run();
    void a_split_records_every_cap_tenon_and_engraving_step();
    // Last: the program is closing afterwards, no window opens.
    void a_viewer_left_open_does_not_hold_a_split_cancelled_at_exit();
};

void TestStepViewer::a_split_thread_waits_for_the_window_and_q_closes_it() {
    view::install_step_viewer();
    if (!core::is_source_build()) QSKIP("not a development run");
    const fs::path dir = test::scratch_dir("step_viewer");
    test::write_box_stl(dir / "block.stl", 0.0, 40.0);
    surfacic::SplitJob job;
    job.model_path = dir / "block.stl";
    job.output_dir = dir / "splits_block";
    fs::create_directories(job.output_dir);
    job.cube_queue = test::grid_boxes({-1, -1, -1}, {41, 41, 41}, {2, 1, 1});
    job.max_parallel = 2;

    td::configure("0.0.0", "positiveX");
    td::step_vtk_triangulation({{0, 0}, {10, 0}, {0, 10}}, td::face_corners(surfacic::BoxFace::PositiveX, {10, 20, 20}, {22, 42, 42}),
                               "Y", "Z");
    std::atomic<bool> done{false};
    std::thread split([&] {
        surfacic::SplitCallbacks callbacks;
        surfacic::run_surfacic_split(job, callbacks);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(shown_viewer() != nullptr, 120000);
    view::StepViewerWindow* window = shown_viewer();
    QVERIFY(window->windowTitle().startsWith("Debug — pièce 0.0.0  face positiveX"));
    // The one pushed here first, then the cut face's cap and joint steps.
    QVERIFY(window->step_count() > 2);
    QCOMPARE(window->steps().front().title, std::string("Triangulation VTK"));
    const int last = window->step_count() - 1;
    QCOMPARE(window->current(), 0);
    QTest::keyClick(window->view(), Qt::Key_Left);
    QCOMPARE(window->current(), 0);
    QTest::keyClick(window->view(), Qt::Key_Right);
    QCOMPARE(window->current(), 1);
    QTest::keyClick(window->view(), Qt::Key_A);
    QCOMPARE(window->current(), 0);
    window->show_step(last);
    QTest::keyClick(window->view(), Qt::Key_D);
    QCOMPARE(window->current(), last);
    QTest::keyClick(window->view(), Qt::Key_Left);
    QCOMPARE(window->current(), last - 1);
    QVERIFY(!done);  // the box's thread waits for the window
    QVERIFY(window->view()->grabFramebuffer().save(
        QString::fromStdString((test::artifacts_dir() / "step_viewer.png").string())));

    QTest::keyClick(window->view(), Qt::Key_Q);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 120000);
    split.join();
    QVERIFY(!shown_viewer());
    QVERIFY(!td::has_steps());
    QVERIFY(!td::is_target_cube("0.0.0"));  // one window per run
    QVERIFY(fs::exists(job.output_dir / "0.0.0_1.stl"));
    QVERIFY(fs::exists(job.output_dir / "1.0.0_1.stl"));
}

void TestStepViewer::nothing_is_recorded_outside_a_development_run() {
    td::set_development_run(false);
    td::configure("0.0.0", "positiveX");
    td::configure_engrave("0.0.0_1");
    QVERIFY(!td::is_target("0.0.0", "positiveX"));
    QVERIFY(!td::is_target_cube("0.0.0"));
    QVERIFY(!td::is_engrave_target("0.0.0_1"));
    td::set_development_run(true);
    QVERIFY(td::is_target("0.0.0", "positiveX"));
    QVERIFY(!td::is_target("0.0.0", "W+"));
    td::configure("", "");
    td::set_development_run(false);
}

void TestStepViewer::a_split_records_every_cap_tenon_and_engraving_step() {
    view::install_step_viewer();
    if (!core::is_source_build()) QSKIP("not a development run");
    const auto glyphs = workers::build_glyph_set(8.0);
    QVERIFY(glyphs.has_value());
    const fs::path dir = test::scratch_dir("step_viewer_kinds");
    const surfacic::SplitJob job = engraved_block_job(dir, &*glyphs);

    // The cut face of the first box: its cap steps, then its joint steps.
    td::configure("0.0.0", "positiveX");
    surfacic::SplitCallbacks callbacks;
    std::future<void> split = run_split(job, callbacks);
    QTRY_VERIFY_WITH_TIMEOUT(shown_viewer() != nullptr, 120000);
    view::StepViewerWindow* window = shown_viewer();
    const auto kinds = step_kinds(*window);
    for (const std::string kind :
         {"A1 — Segments bruts", "A3 — Polylines chaînées", "A4 — Polylines orientées", "A5 — Snap endpoints",
          "A6 — Rect + cb", "A7 — Boucles tracées", "A8 — Boucles après fix auto-intersection", "A9 — Groupes",
          "A10 — Polygones cap", "B1 — Contour cap", "B2 — Cap polygon", "B3 — Positions", "B4 — Footprints",
          "B6 — Poly final", "B8 — Contour final", "B9 — Triangles finaux"})
        QVERIFY2(std::find(kinds.begin(), kinds.end(), kind) != kinds.end(), kind.c_str());
    // In order: the caps before the joints.
    const auto a1 = std::find(kinds.begin(), kinds.end(), "A1 — Segments bruts");
    const auto b1 = std::find(kinds.begin(), kinds.end(), "B1 — Contour cap");
    QVERIFY(a1 < b1);
    // A screenshot of the joint positions on the cut face.
    window->show_step(static_cast<int>(std::find(kinds.begin(), kinds.end(), "B4 — Footprints") - kinds.begin()));
    QVERIFY(window->view()->grabFramebuffer().save(
        QString::fromStdString((test::artifacts_dir() / "step_viewer_footprints.png").string())));
    QTest::keyClick(window->view(), Qt::Key_Q);
    QTRY_VERIFY_WITH_TIMEOUT(split.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 120000);
    split.get();

    // The engraving of the first piece, shown once its engraved cap was welded.
    td::configure_engrave("0.0.0_1");
    split = run_split(job, callbacks);
    QTRY_VERIFY_WITH_TIMEOUT(shown_viewer() != nullptr, 120000);
    window = shown_viewer();
    QVERIFY(window->windowTitle().startsWith("Debug — pièce 0.0.0_1  face -"));
    QCOMPARE(step_kinds(*window),
             (std::vector<std::string>{"1. Face", "2. Zone utilisable", "3. Triangulation 2D — fond gravé",
                                       "4. Bord pièce", "5. Résultat soudé — trous"}));
    window->show_step(4);
    QVERIFY(window->view()->grabFramebuffer().save(
        QString::fromStdString((test::artifacts_dir() / "step_viewer_engraving.png").string())));
    QTest::keyClick(window->view(), Qt::Key_Q);
    QTRY_VERIFY_WITH_TIMEOUT(split.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 120000);
    split.get();
    QVERIFY(!td::has_steps());
}

void TestStepViewer::a_viewer_left_open_does_not_hold_a_split_cancelled_at_exit() {
    view::install_step_viewer();
    if (!core::is_source_build()) QSKIP("not a development run");
    const fs::path dir = test::scratch_dir("step_viewer_exit");
    surfacic::SplitJob job = engraved_block_job(dir, nullptr);
    job.engrave.enabled = false;
    job.cube_queue = test::grid_boxes({-1, -1, -1}, {61, 61, 61}, {4, 1, 1});

    struct Cancellable : surfacic::SplitCallbacks {
        std::atomic<bool> cancel{false};
        bool is_interruption_requested() override { return cancel.load(); }
    } callbacks;
    td::configure("0.0.0", "positiveX");
    std::future<void> split = run_split(job, callbacks);
    QTRY_VERIFY_WITH_TIMEOUT(shown_viewer() != nullptr, 120000);
    // Exit as the main window does: cancel, close the viewers, then wait for the split
    // without running the event loop. Hanging here fails the test by its time limit.
    callbacks.cancel = true;
    view::close_step_viewers();
    split.wait();
    split.get();
    QVERIFY(fs::exists(job.output_dir / "0.0.0_1.stl"));  // the running box finished
    QVERIFY(!fs::exists(job.output_dir / "3.0.0_1.stl"));  // no box started after the cancel
    QTRY_VERIFY(!shown_viewer());
    // Later requests return at once.
    td::configure("1.0.0", "positiveX");
    td::engrave_step("late", {});
    std::async(std::launch::async, [] { td::show(); }).wait();
    td::configure("", "");
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("step_viewer_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestStepViewer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_step_viewer.moc"
