// The Repair command at the window: the options dialog, the repaired body put in place with the
// old one archived and undoable, the summary box; and the shared finish of body tools refusing
// a body that does not load.
#include "controllers/file_ops.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "controllers/analysis_launch.hpp"
#include "controllers/repair_command.hpp"
#include "controllers/simplify.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/repair/repair_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "ui/main_window.hpp"
#include "view/vtk_view.hpp"
#include "workers/repair_worker.hpp"

#include "dialog_driver.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSurfaceFormat>
#include <QTest>

#include <array>
#include <cmath>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using morcela::tools::AnalysisTool;
using morcela::tools::RepairTool;
using morcela::tools::SimplifyTool;

namespace fs = std::filesystem;
using namespace morcela;

// Each test works on a real, visible window with zone_ as its folder. A repair passes through
// three stages that the tests drive in turn: an options dialog answered by a handler set up
// beforehand, a worker running in the background, and a summary box awaited with summary(). The
// options dialog blocks its caller, whereas the summary box does not, so the latter is polled for
// and closed by hand.
class TestRepairCommand : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void repair_replaces_the_body_and_ctrl_z_brings_it_back();
    void a_body_that_does_not_load_changes_nothing();
    void a_sound_body_is_left_as_it_is_and_an_unrepairable_one_is_reported();
    void cancel_is_told_and_keeps_the_body();
    void each_model_tool_refuses_without_a_model_or_its_file();

private:
    void load(const fs::path& path);
    QMessageBox* summary() const;

    std::unique_ptr<ui::MainWindow> win_;
    // The scratch folder of the running test, where the bodies, their -R1 results and the _backup
    // folder are looked for.
    fs::path zone_;
};

void TestRepairCommand::init() {
    zone_ = test::scratch_dir(std::string("repair_command_") + QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
    // This environment is set for the process and not for one window. One test replaces it, so it
    // is set again before each of them.
    workers::RepairEnvironment env;
    env.child_program = MORCELA_BUILD_DIR "/src/morcela";
    controllers::set_repair_environment(env);
}

void TestRepairCommand::cleanup() { win_.reset(); }

void TestRepairCommand::load(const fs::path& path) {
    // A failed check here leaves only load(), not the test that called it; the test is still
    // marked as failed but goes on running.
    QVERIFY(controllers::load_stl_from_path(*win_, path, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
}

QMessageBox* TestRepairCommand::summary() const {
    // Visibility is part of the test because a closed box can stay among the top-level widgets
    // until it is deleted. A null result means "not yet" or "gone", which lets callers poll for
    // either.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->objectName() == "repair_summary" && box->isVisible())
            return box;
    return nullptr;
}

void TestRepairCommand::repair_replaces_the_body_and_ctrl_z_brings_it_back() {
    const auto source = test::shared_mesh("elephant_holes_4k.stl");
    // The mesh is shared data that may not be installed; the test is then skipped and not failed.
    if (!source) QSKIP("shared data absent");
    const fs::path body = zone_ / "elephant_holes_4k.stl";
    // The repair moves the body's file away, so it works on a copy and leaves the shared mesh
    // untouched.
    fs::copy_file(*source, body);
    // Only the path is set; the test never writes this file. Finding it on disk at the end shows
    // that the replacement saved the project.
    win_->project_file = zone_ / "elephant.mcl";
    load(body);
    // Makes sure that the body is open to begin with, or the same check on the repaired file would
    // prove nothing.
    QVERIFY(!workers::is_stl_volume(body));

    // Both start with the value that fails, so a handler that never ran cannot pass for a good
    // answer.
    bool frame_shown = false, native_offered = true;
    // Set up before start_repair, which shows the dialog and waits for it. The captured locals
    // outlive the dialog, so references are enough.
    auto watch = test::on_next_dialog<QDialog>(
        [&](QDialog* dialog) {
            // The standard repair is for Windows, so elsewhere its button must not exist at all,
            // not just be hidden or disabled.
            native_offered = dialog->findChild<QRadioButton*>("repair_native_option") != nullptr;
            frame_shown = dialog->findChild<QFrame*>("repair_profile_frame")->isVisible() &&
                          dialog->findChild<QCheckBox*>("repair_foldovers")->isVisible();
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        },
        "repair_options_dialog");
    controllers::start_repair(*win_->tools.get<RepairTool>());
    QVERIFY(*watch);
    QVERIFY(!native_offered);
    QVERIFY(frame_shown);
    QTRY_VERIFY_WITH_TIMEOUT(summary() != nullptr, 120000);

    QMessageBox* box = summary();
    const fs::path repaired = zone_ / "elephant_holes_4k-R1.stl";
    QVERIFY2(box->text().contains("STL repair step 1: OK"), qPrintable(box->text()));
    QVERIFY(box->text().contains("Volume check: OK"));
    QVERIFY(box->text().contains(QString::fromStdString("Output saved to " + repaired.string())));
    QVERIFY(box->grab().save(QString::fromStdString((test::artifacts_dir() / "repair_summary.png").string())));
    QVERIFY(win_->grab().save(QString::fromStdString((test::artifacts_dir() / "repair_window.png").string())));

    // The window now follows the new file. The old body was moved, not copied: it is gone from its
    // place and found in _backup with _original added to its name.
    QCOMPARE(*win_->current_stl_path(), repaired);
    QVERIFY(workers::is_stl_volume(repaired));
    QVERIFY(!fs::exists(body));
    QVERIFY(fs::exists(zone_ / "_backup" / "elephant_holes_4k_original.stl"));
    QVERIFY(fs::exists(zone_ / "elephant.mcl"));
    box->close();

    // The replaced body may still be sewing, and the summary box could hold the focus. Both have
    // to be over before the key is sent.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
    QTRY_VERIFY(summary() == nullptr);
    win_->activateWindow();
    // Qt shortcuts answer only in the active window, so the key waits for the activation that was
    // asked for just before.
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    QTest::keyClick(static_cast<QWidget*>(win_->vtk_widget), Qt::Key_Z, Qt::ControlModifier);
    // The undo finishes later, so the path is polled. It may be empty for a moment, and value_or
    // keeps that from being read as a path.
    QTRY_COMPARE_WITH_TIMEOUT(win_->current_stl_path().value_or(fs::path()), body, 20000);
    QVERIFY(fs::exists(body));
    // Undo also takes the repaired file away, so the folder is back to the one body.
    QVERIFY(!fs::exists(repaired));
}

namespace {

// A closed tetrahedron as ASCII STL.
void write_tetrahedron(const fs::path& body) {
    std::ofstream out(body, std::ios::binary);
    out << "solid t\n";
    const double p[4][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    // The corners of each face run counter-clockwise seen from outside, and each of the six edges
    // belongs to two faces, which makes the solid closed. Face {0, 2, 1}, for example, faces down.
    // The normals are written as zero, so the corner order alone gives the direction.
    const int f[4][3] = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    for (const auto& t : f) {
        out << "facet normal 0 0 0\nouter loop\n";
        for (int k : t) out << "vertex " << p[k][0] << " " << p[k][1] << " " << p[k][2] << "\n";
        out << "endloop\nendfacet\n";
    }
    out << "endsolid t\n";
}

}  // namespace

void TestRepairCommand::a_body_that_does_not_load_changes_nothing() {
    const fs::path body = zone_ / "Part.stl";
    write_tetrahedron(body);
    win_->project_file = zone_ / "part.mcl";
    load(body);
    const fs::path broken = zone_ / "Part-R1.stl";
    std::ofstream(broken, std::ios::binary) << "not a mesh at all";
    // Calls the shared last step directly, with a junk file in the place of a tool's output and
    // the loaded body as the one to replace.
    const controllers::BodyReplacement outcome = controllers::finish_body_replacement(*win_, "Repair", broken, body);
    QVERIFY(!outcome.loaded);
    QVERIFY(!outcome.error.empty());
    QCOMPARE(*win_->current_stl_path(), body);
    // The four triangles of the tetrahedron are still the model on display.
    QVERIFY(win_->polydata && win_->polydata->GetNumberOfCells() == 4);
    QVERIFY(fs::exists(body));
    // Archiving, saving the project and recording an undo must all wait until the new body has
    // loaded. None of the three may have happened.
    QVERIFY(!fs::exists(zone_ / "_backup"));
    QVERIFY(!fs::exists(zone_ / "part.mcl"));
    QVERIFY(win_->_body_undo_stack.empty());
}

void TestRepairCommand::a_sound_body_is_left_as_it_is_and_an_unrepairable_one_is_reported() {
    // A closed tetrahedron: nothing to repair, no new file. A hexagonal pyramid without its base
    // under the mechanical profile, which closes no hole of six edges: failed, and the body stays.
    using Tri = std::array<std::array<double, 3>, 3>;
    auto write = [](const fs::path& path, const std::vector<Tri>& tris) {
        std::ofstream out(path);
        out << "solid t\n";
        for (const Tri& t : tris) {
            out << "facet normal 0 0 0\nouter loop\n";
            for (const auto& q : t) out << "vertex " << q[0] << " " << q[1] << " " << q[2] << "\n";
            out << "endloop\nendfacet\n";
        }
        out << "endsolid t\n";
    };
    const std::array<double, 3> o{0, 0, 0}, x{10, 0, 0}, y{0, 10, 0}, z{0, 0, 10};
    const std::vector<Tri> tetra = {{o, y, x}, {o, x, z}, {x, y, z}, {o, z, y}};
    std::vector<Tri> pyramid;
    // Six sides around the tip at height 10. The first joins (10, 0, 0), (5, 8.66, 0) and the tip.
    // The bottom hexagon is left open, which gives the hole of six edges.
    for (int i = 0; i < 6; ++i) {
        const double a = i * M_PI / 3, b = (i + 1) * M_PI / 3;
        pyramid.push_back({{{10 * std::cos(a), 10 * std::sin(a), 0}, {10 * std::cos(b), 10 * std::sin(b), 0}, {0, 0, 10}}});
    }
    const struct {
        const char* name;
        std::vector<Tri> tris;
        bool mechanical;
        const char* status;
    } cases[] = {{"Sound", tetra, false, "STL repair step 1: Nothing to repair"},
                 {"Open", pyramid, true, "STL repair step 1: Failed"}};
    // Both cases use the same window, so the second body is loaded over the first.
    for (const auto& c : cases) {
        const fs::path body = zone_ / (std::string(c.name) + ".stl");
        write(body, c.tris);
        win_->project_file = zone_ / "part.mcl";
        load(body);
        auto watch = test::on_next_dialog<QDialog>(
            [&](QDialog* dialog) {
                // The sound body keeps the profile that the dialog offers by default.
                if (c.mechanical) dialog->findChild<QRadioButton*>("repair_profile_mechanical")->setChecked(true);
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            },
            "repair_options_dialog");
        controllers::start_repair(*win_->tools.get<RepairTool>());
        QVERIFY(*watch);
        QTRY_VERIFY_WITH_TIMEOUT(summary() != nullptr, 60000);
        QMessageBox* box = summary();
        QVERIFY2(box->text().contains(c.status), qPrintable(box->text()));
        if (c.mechanical) QVERIFY2(box->text().contains("is not closed"), qPrintable(box->text()));
        // The volume told is the one of the model kept as it was, not of a repair that failed.
        QVERIFY2(box->text().contains(c.mechanical ? "Volume check (model unchanged): Failed"
                                                   : "Volume check (model unchanged): OK"),
                 qPrintable(box->text()));
        // This wording, without the bracket, is used when a new file was checked, and here there
        // is none.
        QVERIFY(!box->text().contains("Volume check: "));
        QVERIFY(box->grab().save(QString::fromStdString(
            (test::artifacts_dir() / ("repair_summary_" + std::string(c.name) + ".png")).string())));
        QVERIFY(!box->text().contains("Output saved to"));
        QCOMPARE(*win_->current_stl_path(), body);
        QVERIFY(!fs::exists(zone_ / (std::string(c.name) + "-R1.stl")));
        // The box must be gone before the next case, or summary() would find this one and read the
        // wrong text.
        box->close();
        QTRY_VERIFY(summary() == nullptr);
    }
}

void TestRepairCommand::cancel_is_told_and_keeps_the_body() {
    const fs::path body = zone_ / "Part.stl";
    write_tetrahedron(body);
    win_->project_file = zone_ / "part.mcl";
    load(body);
    // A repair that never ends on its own: the user cancels it.
    const fs::path script = zone_ / "slow.sh";
    // The sleep is longer than the 60 s allowed for the summary, so only the cancel can end the
    // run in time. exec makes the sleep itself the child that gets terminated.
    std::ofstream(script) << "#!/bin/sh\nexec sleep 120\n";
    ::chmod(script.c_str(), 0755);
    workers::RepairEnvironment env;
    env.child_program = script;
    // Replaces the real program set by init() for this test.
    controllers::set_repair_environment(env);
    auto watch = test::on_next_dialog<QDialog>(
        [](QDialog* dialog) { dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click(); },
        "repair_options_dialog");
    controllers::start_repair(*win_->tools.get<RepairTool>());
    QVERIFY(*watch);
    // The progress dialog belongs to the run and may be deleted when it ends; a QPointer then
    // turns null instead of dangling.
    QPointer<QProgressDialog> progress = win_->tools.get<RepairTool>()->_repair_progress.data();
    QVERIFY(progress);
    QTRY_VERIFY(progress->isVisible());
    // The Cancel button is the push button of a QProgressDialog. A real click takes the same path
    // as the user's.
    QTest::mouseClick(progress->findChild<QPushButton*>(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(summary() != nullptr, 60000);
    const QString text = summary()->text();
    QVERIFY2(text.contains("STL repair step 1: Canceled"), qPrintable(text));
    QVERIFY2(text.contains("Repair canceled: the model is unchanged."), qPrintable(text));
    QVERIFY2(text.contains("Volume check (model unchanged): OK"), qPrintable(text));
    // A cancel must not be told as a failure anywhere in the box, neither for the step nor for the
    // volume.
    QVERIFY2(!text.contains("Failed"), qPrintable(text));
    QCOMPARE(*win_->current_stl_path(), body);
    QVERIFY(!fs::exists(zone_ / "Part-R1.stl"));
    QVERIFY(!fs::exists(zone_ / "_backup"));
    QVERIFY(win_->_body_undo_stack.empty());
}

// Repair, Simplify and Analyze share one guard: no model, or a model whose file is gone, is
// told in the tool's own box, and nothing starts.
void TestRepairCommand::each_model_tool_refuses_without_a_model_or_its_file() {
    // What differs between the tools: the texts of their box, how to start them, and how to see
    // whether their worker exists.
    struct Tool {
        const char* name;
        QString title, no_model;
        std::function<void()> start;
        std::function<bool()> running;
    };
    // The thread functions are called directly, past any options dialog, because the guard under
    // test is in them. The window is reached through this at each call.
    const std::vector<Tool> tools{
        {"repair", "Repair STL", "No model loaded. Please load an STL/OBJ before running Repair.",
         [this] { controllers::start_repair_thread(*win_->tools.get<RepairTool>()); },
         [this] { return !win_->tools.get<RepairTool>()->_repair_worker.isNull(); }},
        {"simplify", "Simplify mesh", "No model loaded. Please load an STL before running Simplify.",
         [this] { controllers::start_simplify_thread(*win_->tools.get<SimplifyTool>()); },
         [this] { return !win_->tools.get<SimplifyTool>()->simplify_worker.isNull(); }},
        {"analysis", "Analyze STL", "No model loaded. Please load an STL/OBJ before running analysis.",
         [this] { controllers::start_analysis_thread(*win_->tools.get<AnalysisTool>()); },
         [this] { return win_->tools.get<AnalysisTool>()->running(); }},
    };
    const auto told = [](const std::function<void()>& start) {
        auto text = std::make_shared<QString>();
        auto title = std::make_shared<QString>();
        // The strings are shared with the handler and not taken by reference, since a handler that
        // no box has called could outlive this function.
        auto watch = test::on_next_dialog<QMessageBox>([text, title](QMessageBox* box) {
            *text = box->text();
            *title = box->windowTitle();
            box->accept();
        });
        start();
        // The box is accepted while start() is still running, so both strings are ready here. The
        // text in brackets makes a failure readable when no box came.
        return std::make_pair(*watch ? *text : QString("(no box)"), *title);
    };
    // The window is still empty in this first round, so each tool has to give its own message
    // about the absent model.
    for (const Tool& tool : tools) {
        const auto [text, title] = told(tool.start);
        QVERIFY2(text == tool.no_model, qPrintable(QString(tool.name) + ": " + text));
        QCOMPARE(title, tool.title);
        QVERIFY2(!tool.running(), tool.name);
    }
    const fs::path body = zone_ / "Part.stl";
    write_tetrahedron(body);
    win_->project_file = zone_ / "part.mcl";
    load(body);
    // Removed after loading: the model stays in the window, but its path leads nowhere. The tools
    // must look at the disk and not only at the window.
    fs::remove(body);
    for (const Tool& tool : tools) {
        const auto [text, title] = told(tool.start);
        QVERIFY2(text == "The current file does not exist on disk anymore.", qPrintable(QString(tool.name) + ": " + text));
        QCOMPARE(title, tool.title);
        QVERIFY2(!tool.running(), tool.name);
    }
}

int main(int argc, char** argv) {
    // The settings folder is chosen before the first window is made, so a run neither reads nor
    // changes the user's own settings.
    const auto config = morcela::test::scratch_dir("repair_command_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    TestRepairCommand test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_repair_command.moc"
