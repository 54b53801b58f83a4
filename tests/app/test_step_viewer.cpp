// The developer's step viewer: a split thread hands its recorded steps to a window on the GUI
// thread and waits; the keys page through the steps and q closes the window.
#include "surfacic/split_runner.hpp"
#include "surfacic/tenon_debug.hpp"
#include "core/utils.hpp"
#include "view/step_viewer.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "box_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QSurfaceFormat>
#include <QTest>

#include <atomic>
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

}  // namespace

class TestStepViewer : public QObject {
    Q_OBJECT

private slots:
    void a_split_thread_waits_for_the_window_and_q_closes_it();
    void nothing_is_recorded_outside_a_development_run();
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
    QCOMPARE(window->step_count(), 2);  // the one pushed here, then the cut face's cap polygons
    QCOMPARE(window->current(), 0);
    QTest::keyClick(window->view(), Qt::Key_Left);
    QCOMPARE(window->current(), 0);
    QTest::keyClick(window->view(), Qt::Key_Right);
    QCOMPARE(window->current(), 1);
    QTest::keyClick(window->view(), Qt::Key_D);
    QCOMPARE(window->current(), 1);
    QTest::keyClick(window->view(), Qt::Key_A);
    QCOMPARE(window->current(), 0);
    QTest::keyClick(window->view(), Qt::Key_Right);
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

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("step_viewer_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestStepViewer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_step_viewer.moc"
