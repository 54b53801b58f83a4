// The Simplify command at the real main window: the options panel, a run on a real model with
// the new body in place, the summary of a crashed decimation child.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "controllers/simplify.hpp"
#include "geom/mesh_metrics.hpp"
#include "io/stl.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "ui/main_window.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkUnsignedCharArray.h>

#include <sys/stat.h>

#include <fstream>

using morcela::tools::SimplifyTool;

namespace fs = std::filesystem;
using namespace morcela;

// Runs the Simplify tool inside a real main window, which init() builds anew for every test with
// its own scratch folder as the Workzone. A test loads a body with load(), starts a reduction from
// the panel or straight through the controller, then polls summary() until the result box shows.
// The reduction runs in a child program whose path is a setting: init() points it at the built
// binary, and two tests swap in a shell script that crashes or hangs. Results are read from the
// box, the window's state and the files in the folder.
class TestSimplify : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void info_label_text();
    void panel_opens_with_its_defaults_and_toggles();
    void coloured_body_asks_before_running();
    void simplify_half_of_a_real_model_from_the_window();
    void crashed_child_gives_a_failed_summary();
    void cancel_gives_a_cancelled_summary();

private:
    // Loads an STL and returns once the window's sewing has ended. A failed check inside leaves
    // only this helper, though the test is still marked as failed.
    void load(const fs::path& path);
    // The visible summary box, or null while there is none, so it can be polled.
    QMessageBox* summary() const;

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
};

void TestSimplify::init() {
    // The folder carries the test's name, as in simplify_info_label_text, so tests do not meet
    // each other's files.
    zone_ = test::scratch_dir(std::string("simplify_") + QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_, QSize(1400, 900)));
    // Set again before each test, because the crash and cancel tests leave it pointing at their
    // own scripts.
    controllers::set_simplify_child_program(MORCELA_BUILD_DIR "/src/morcela");
}

void TestSimplify::cleanup() {
    // A summary left open would be found by summary() in the next test, so the boxes are closed
    // before the window goes.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget)) box->close();
    win_.reset();
}

void TestSimplify::load(const fs::path& path) {
    QVERIFY(controllers::load_stl_from_path(*win_, path, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
}

QMessageBox* TestSimplify::summary() const {
    // The visibility check passes over a box that is closed but not yet destroyed.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->objectName() == "simplify_summary" && box->isVisible())
            return box;
    return nullptr;
}

void TestSimplify::info_label_text() {
    QCOMPARE(tools::simplify_info_text(100000, 50), QString("50%  :  50,000 triangles after  (currently 100,000)"));
    // The percentage is the share removed: 75% of 1,234,567 is 925,925.25, shown without its
    // fraction.
    QCOMPARE(tools::simplify_info_text(1234567, 25), QString("25%  :  925,925 triangles after  (currently 1,234,567)"));
    // With no triangles there is nothing to count, so only the percentage is shown.
    QCOMPARE(tools::simplify_info_text(0, 50), QString("50%"));
}

void TestSimplify::panel_opens_with_its_defaults_and_toggles() {
    win_->tools.get<SimplifyTool>()->show_panel();
    QVERIFY(win_->tools.get<SimplifyTool>()->simplify_options_widget);
    QCOMPARE(win_->tools.get<SimplifyTool>()->simplify_options_widget->objectName(), QString("simplifyOptionsFrame"));
    QSlider* slider = win_->tools.get<SimplifyTool>()->simplify_slider_ref;
    QVERIFY(slider);
    QCOMPARE(slider->minimum(), 25);
    QCOMPARE(slider->maximum(), 90);
    QCOMPARE(slider->value(), 50);
    QCOMPARE(slider->singleStep(), 5);
    QCOMPARE(slider->pageStep(), 10);
    QVERIFY(win_->tools.get<SimplifyTool>()->simplify_vol_check_ref->isChecked());
    QVERIFY(win_->tools.get<SimplifyTool>()->simplify_flip_check_ref->isChecked());
    QCOMPARE(win_->tools.get<SimplifyTool>()->simplify_run_btn_ref->text(), QString("Run Simplify"));
    // No body is loaded in this test, so the label takes its short form.
    QCOMPARE(win_->tools.get<SimplifyTool>()->simplify_options_widget->findChild<QLabel*>("simplifyInfoLabel")->text(), QString("50%"));
    // A second call closes the panel, after which the references to its widgets must read as null.
    win_->tools.get<SimplifyTool>()->show_panel();
    QVERIFY(!win_->tools.get<SimplifyTool>()->simplify_options_widget);
    QVERIFY(!win_->tools.get<SimplifyTool>()->simplify_slider_ref);
}

void TestSimplify::coloured_body_asks_before_running() {
    // A body with point colours: Run asks first; Cancel starts nothing, OK asks for the run.
    auto body = vtkSmartPointer<vtkPolyData>::New();
    // The array gets a name and three components but no values, and the body has no points: the
    // array's presence alone must bring up the question.
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    body->GetPointData()->AddArray(rgb);
    win_->polydata = body;
    tools::SimplifyTool& tool = *win_->tools.get<SimplifyTool>();
    // With the command still connected, OK would start a real run on this empty body.
    QObject::disconnect(&tool, &tools::SimplifyTool::run_requested, &tool, nullptr);  // the command
    QObject recorder;
    std::vector<double> runs;
    QObject::connect(&tool, &tools::SimplifyTool::run_requested, &recorder,
                     [&](double reduction, bool, bool) { runs.push_back(reduction); });
    tool.show_panel();
    QVERIFY(tool.simplify_run_btn_ref);
    for (const QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::Ok}) {
        // The watcher is set before the click, since a modal box can hold the click until it is
        // answered.
        auto watch = test::on_next_dialog<QMessageBox>([answer](QMessageBox* box) { box->button(answer)->click(); },
                                                       QStringLiteral("simplify_colour_confirm"));
        QTest::mouseClick(tool.simplify_run_btn_ref.data(), Qt::LeftButton);
        QTRY_VERIFY(*watch);
    }
    // One entry after two clicks shows that Cancel emitted nothing; 0.5 is the slider's default of
    // 50 as a fraction.
    QCOMPARE(runs, std::vector<double>{0.5});
}

void TestSimplify::simplify_half_of_a_real_model_from_the_window() {
    const auto source = test::shared_mesh("armadillo_52k.stl");
    if (!source) QSKIP("shared data absent");
    const fs::path body = zone_ / "armadillo_52k.stl";
    // The run moves the loaded file into _backup, so it works on a copy and the shared mesh stays
    // in place.
    fs::copy_file(*source, body);
    // Only a path so far: the file must exist after the run, which is checked below.
    win_->project_file = zone_ / "armadillo.mcl";
    load(body);
    const long long before = win_->n_cells;
    QVERIFY(before > 50000);

    win_->ui->actionPrepareSimplify->trigger();
    QVERIFY(win_->tools.get<SimplifyTool>()->simplify_options_widget);
    QTRY_VERIFY(win_->tools.get<SimplifyTool>()->simplify_options_widget->isVisible());
    auto* info = win_->tools.get<SimplifyTool>()->simplify_options_widget->findChild<QLabel*>("simplifyInfoLabel");
    QCOMPARE(info->text(), tools::simplify_info_text(before, 50));
    QVERIFY(info->text().startsWith("50%  :  "));
    QTest::qWait(200);
    QVERIFY(win_->grab().save(QString::fromStdString((test::artifacts_dir() / "simplify_panel_window.png").string())));
    QVERIFY(win_->tools.get<SimplifyTool>()->simplify_options_widget->grab().save(
        QString::fromStdString((test::artifacts_dir() / "simplify_panel.png").string())));

    QTest::mouseClick(win_->tools.get<SimplifyTool>()->simplify_run_btn_ref.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(summary() != nullptr, 180000);
    QMessageBox* box = summary();
    const fs::path output = zone_ / "armadillo_52k-SIM.stl";
    QVERIFY2(box->text().contains("Simplification: OK"), qPrintable(box->text()));
    QVERIFY2(box->text().contains(QString::fromStdString("Output saved to " + output.string())), qPrintable(box->text()));
    // The decimator may fold a few faces: then the summary warns and says how many.
    if (box->text().contains("flipped face(s) detected"))
        QCOMPARE(box->icon(), QMessageBox::Warning);
    else
        QCOMPARE(box->icon(), QMessageBox::Information);
    QVERIFY(box->grab().save(QString::fromStdString((test::artifacts_dir() / "simplify_summary.png").string())));

    QCOMPARE(*win_->current_stl_path(), output);
    QVERIFY(!win_->tools.get<SimplifyTool>()->simplify_options_widget);
    const geom::IndexedMesh out = io::read_stl(output);
    // Collapses remove two triangles at a time: the target or one below it.
    QVERIFY2(std::abs(static_cast<long long>(out.F.rows()) - before / 2) <= before / 1000, qPrintable(QString::number(out.F.rows())));
    // A result just above half removes slightly less than 50 %: 26,010 left of 52,000 is 49.98 %,
    // hence the second accepted text. The sign is a true minus, not a hyphen.
    QVERIFY(box->text().contains(QString("(−50 %)")) || box->text().contains(QString("(−49 %)")));
    QVERIFY(!fs::exists(body));
    QVERIFY(fs::exists(zone_ / "_backup" / "armadillo_52k_original.stl"));
    QVERIFY(fs::exists(zone_ / "armadillo.mcl"));
    // Replacing the body counts as one undo step.
    QCOMPARE(win_->_body_undo_stack.size(), std::size_t{1});
    // The new body is sewn too; the picture waits for that to end.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
    QVERIFY(win_->grab().save(QString::fromStdString((test::artifacts_dir() / "simplify_window_after.png").string())));
}

void TestSimplify::crashed_child_gives_a_failed_summary() {
    const fs::path body = zone_ / "ball.stl";
    const auto sphere = test::shared_mesh("anchor_1k.stl");
    if (!sphere) QSKIP("shared data absent");
    fs::copy_file(*sphere, body);
    win_->project_file = zone_ / "ball.mcl";
    load(body);
    const fs::path script = zone_ / "segv.sh";
    // $$ is the shell's own process id, so the child dies by a real signal instead of an exit
    // code. The temporary stream closes at the end of the statement, so the script is complete
    // before it is run.
    std::ofstream(script) << "#!/bin/sh\nkill -SEGV $$\n";
    ::chmod(script.c_str(), 0755);
    controllers::set_simplify_child_program(script);
    controllers::start_simplify_thread(*win_->tools.get<SimplifyTool>(), 0.5, true, true);
    // A second request while running starts nothing.
    const QPointer<workers::SimplifyWorker> first = win_->tools.get<SimplifyTool>()->simplify_worker;
    controllers::start_simplify_thread(*win_->tools.get<SimplifyTool>(), 0.5, true, true);
    QVERIFY(!first || win_->tools.get<SimplifyTool>()->simplify_worker == first);
    QTRY_VERIFY_WITH_TIMEOUT(summary() != nullptr, 60000);
    QMessageBox* box = summary();
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QVERIFY2(box->text().contains("Simplification: Failed"), qPrintable(box->text()));
    QVERIFY(box->text().contains("The reduction engine stopped unexpectedly (signal 11)."));
    QVERIFY(box->text().contains("It may be damaged: run Analyze, then Repair"));
    // After a failure the original body stays current, with no output file and no backup.
    QCOMPARE(*win_->current_stl_path(), body);
    QVERIFY(!fs::exists(zone_ / "ball-SIM.stl"));
    QVERIFY(!fs::exists(zone_ / "_backup"));
}

void TestSimplify::cancel_gives_a_cancelled_summary() {
    const fs::path body = zone_ / "block.stl";
    // A generated mesh, so this test needs no shared data and is not skipped without it.
    io::write_stl(body, test::grid_mesh(20));
    win_->project_file = zone_ / "block.mcl";
    load(body);
    // A decimation that never ends on its own: the user cancels it.
    const fs::path script = zone_ / "slow.sh";
    // exec puts sleep in the shell's place, so stopping the child stops the sleep itself. Its 120
    // seconds outlast the 60-second wait below, so a summary in time can only come from the
    // cancel.
    std::ofstream(script) << "#!/bin/sh\nexec sleep 120\n";
    ::chmod(script.c_str(), 0755);
    controllers::set_simplify_child_program(script);
    controllers::start_simplify_thread(*win_->tools.get<SimplifyTool>(), 0.5, true, true);
    QPointer<QProgressDialog> progress = win_->tools.get<SimplifyTool>()->simplify_progress.data();
    QVERIFY(progress);
    QTRY_VERIFY(progress->isVisible());
    // Found by type alone, which relies on Cancel being the first push button in the dialog.
    auto* cancel = progress->findChild<QPushButton*>();
    QVERIFY(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(summary() != nullptr, 60000);
    QMessageBox* box = summary();
    // Cancelling is the user's choice, so the box informs where a crash warns.
    QCOMPARE(box->icon(), QMessageBox::Information);
    QVERIFY2(box->text().contains("Simplification: Cancelled"), qPrintable(box->text()));
    QVERIFY2(box->text().contains("Nothing was written: the model is unchanged."), qPrintable(box->text()));
    QVERIFY2(!box->text().contains("Failed"), qPrintable(box->text()));
    QCOMPARE(*win_->current_stl_path(), body);
    QVERIFY(fs::exists(body));
    QVERIFY(!fs::exists(zone_ / "block-SIM.stl"));
    QVERIFY(!fs::exists(zone_ / "_backup"));
    QVERIFY(win_->_body_undo_stack.empty());
}

int main(int argc, char** argv) {
    // Both configuration folders are redirected before the application and window exist, so the
    // user's own settings are neither read nor changed.
    const auto config = morcela::test::scratch_dir("simplify_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default format reaches only surfaces created afterwards, so it is set before the
    // application; this is why main() is written out instead of using QTEST_MAIN.
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    TestSimplify test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_simplify.moc"
