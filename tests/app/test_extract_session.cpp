// The Extract tool's session on the real main window: the background engine rebuild (one
// current, superseded ones left to finish, a failed one blocking Extract until one succeeds,
// results after the close ignored, the shutdown waiting for every worker), Ctrl+Z and Ctrl+Y
// reaching the whole-extraction undo once the selection undo has nothing left, and the leave
// confirmation.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "extract/extract_tool.hpp"
#include "extract/selector_rebuild_worker.hpp"
#include "io/stl.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "selection_fixtures.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;
using namespace morcela;
using extract_ui::ExtractOperations;
using extract_ui::ExtractTool;
using extract_ui::SelectorRebuildWorker;

namespace {

// Holds the engine build until released; honours interruption like the real ingestion, except
// while it is deaf (a step that does not look at the interruption).
struct HeldBuild {
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> deaf = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    bool fail = false;
    ExtractTool::RebuildBuilder builder() const {
        return [release = release, deaf = deaf, started = started, fail = fail](
                   vtkPolyData* mesh, const fs::path&, const smart_select::IngestProgress& progress) {
            ++*started;
            while (!release->load()) {
                if (!deaf->load()) progress(5, 1);  // throws once interruption is asked
                QThread::msleep(2);
            }
            if (fail) throw std::runtime_error("injected engine failure");
            auto s = std::make_shared<smart_select::SmartSelector>();
            s->ingest_mesh(mesh, nullptr, progress);
            return s;
        };
    }
};

}  // namespace

class TestExtractSession : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void rebuild_lands_and_a_superseded_one_never_does();
    void failed_rebuild_blocks_extract_until_one_succeeds();
    void close_during_rebuild_leaves_the_worker_and_shutdown_waits();
    void interrupted_rebuild_says_neither_ready_nor_failed();
    void undo_keys_reach_the_extraction_after_the_selection();
    void leave_confirmation();

private:
    ExtractTool* open();
    QWidget* view() const { return win_->plt->widget(); }
    QString status_text() const { return win_->statusBar() ? win_->statusBar()->currentMessage() : QString(); }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
};

void TestExtractSession::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
}

void TestExtractSession::cleanup() {
    win_.reset();
    SelectorRebuildWorker::wait_all();
}

ExtractTool* TestExtractSession::open() {
    io::write_stl(zone_ / "cube.stl", test::subdivided_cube(8, 5.0));
    if (!controllers::load_stl_from_path(*win_, zone_ / "cube.stl", false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    ExtractTool* tool = win_->tools.get<extract_ui::ExtractTool>();
    if (!tool) return nullptr;
    win_->tools.get<extract_ui::ExtractTool>()->toggle(true);
    // The window's shortcuts take keys once it is active again after the engine's progress box.
    if (!QTest::qWaitFor([this] { return QApplication::activeWindow() == win_.get(); }, 30000)) return nullptr;
    return tool->active() ? tool : nullptr;
}

void TestExtractSession::rebuild_lands_and_a_superseded_one_never_does() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    io::write_stl(zone_ / "remain.stl", test::subdivided_cube(4, 10.0));
    HeldBuild first, second;
    tool->set_rebuild_builder(first.builder());
    tool->start_selector_rebuild(zone_ / "remain.stl");
    QPointer<SelectorRebuildWorker> old = tool->rebuild_worker();
    QVERIFY(old);
    QTRY_COMPARE(first.started->load(), 1);
    tool->set_rebuild_builder(second.builder());
    tool->start_selector_rebuild(zone_ / "remain.stl");
    QVERIFY(tool->rebuild_worker() != old);
    // The superseded worker is asked to stop, is not destroyed while it runs, and ends by itself.
    QVERIFY(old);
    QTRY_VERIFY(!old);
    const auto* before = tool->session()->_selector();
    int replaced = 0;
    connect(tool, &ExtractTool::engine_replaced, this, [&replaced] { ++replaced; });
    second.release->store(true);
    QTRY_VERIFY(!tool->rebuilding());
    QCOMPARE(replaced, 1);
    QVERIFY(tool->session()->_selector() != before);
    QCOMPARE(tool->session()->_selector()->face_count(), std::size_t(4 * 4 * 2 * 6));
    QVERIFY(!tool->engine_failed());
}

void TestExtractSession::failed_rebuild_blocks_extract_until_one_succeeds() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    int runs = 0;
    tool->operations().run_pipeline = [&runs] { ++runs; };
    auto& engine = *tool->session()->_selector();
    engine._sel.insert(0);
    tool->session()->refresh_visuals();
    QPushButton* run = tool->panel()->refs().run_btn;
    QVERIFY(run->isEnabled());

    // While the engine builds, Extract is refused with the reason.
    HeldBuild failing;
    failing.fail = true;
    tool->set_rebuild_builder(failing.builder());
    tool->start_selector_rebuild(zone_ / "cube.stl");
    tool->run_extract();
    QCOMPARE(runs, 0);
    QCOMPARE(status_text(), QString("The engine is still building, try again in a moment."));

    // A failed rebuild: the status says so, and Extract stays blocked (button and call).
    failing.release->store(true);
    QTRY_VERIFY(!tool->rebuilding());
    QVERIFY(tool->engine_failed());
    QVERIFY(tool->panel()->refs().status_label->text().contains("Engine error — restart Extract"));
    tool->session()->_selector()->_sel.insert(1);
    tool->update_run_btn();
    QVERIFY(!run->isEnabled());
    QVERIFY(run->toolTip().contains("restart Extract"));
    tool->run_extract();
    QCOMPARE(runs, 0);

    // A rebuild that succeeds lifts the block.
    HeldBuild good;
    good.release->store(true);
    tool->set_rebuild_builder(good.builder());
    tool->start_selector_rebuild(zone_ / "cube.stl");
    QTRY_VERIFY(!tool->rebuilding());
    QVERIFY(!tool->engine_failed());
    tool->session()->_selector()->_sel.insert(0);
    tool->update_run_btn();
    QVERIFY(run->isEnabled());
    tool->run_extract();
    QCOMPARE(runs, 1);
}

void TestExtractSession::close_during_rebuild_leaves_the_worker_and_shutdown_waits() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    HeldBuild held;
    held.deaf->store(true);  // else it may end on close's interruption before it is looked at
    tool->set_rebuild_builder(held.builder());
    tool->start_selector_rebuild(zone_ / "cube.stl");
    QPointer<SelectorRebuildWorker> worker = tool->rebuild_worker();
    QTRY_COMPARE(held.started->load(), 1);
    tool->close();
    QVERIFY(!tool->active());
    // Left to end by itself, not waited for; the shutdown interrupts and waits for it.
    QVERIFY(worker && worker->isRunning());
    QCOMPARE(SelectorRebuildWorker::lingering_count(), 1);
    held.deaf->store(false);
    extract_ui::wait_background_engine_workers();
    QVERIFY(!worker || worker->isFinished());
    QCOMPARE(SelectorRebuildWorker::lingering_count(), 0);
    QTRY_VERIFY(!worker);
    QVERIFY(!win_->tools.tool(services::ToolId::Extract)->is_open());
}

void TestExtractSession::interrupted_rebuild_says_neither_ready_nor_failed() {
    io::write_stl(zone_ / "cube.stl", test::subdivided_cube(4, 5.0));
    HeldBuild held;
    QPointer<SelectorRebuildWorker> worker = new SelectorRebuildWorker(zone_ / "cube.stl", nullptr, held.builder());
    int readies = 0;
    QStringList failures;
    connect(worker, &SelectorRebuildWorker::ready, this, [&readies] { ++readies; });
    connect(worker, &SelectorRebuildWorker::failed, this, [&failures](const QString& e) { failures << e; });
    worker->launch();
    QTRY_COMPARE(held.started->load(), 1);
    worker->requestInterruption();
    QTRY_VERIFY(!worker);
    QCOMPARE(readies, 0);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join("; ")));
}

void TestExtractSession::undo_keys_reach_the_extraction_after_the_selection() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    smart_select::SmartSelectSession* session = tool->session();
    io::write_stl(zone_ / "original.stl", test::subdivided_cube(8, 5.0));
    int undos = 0, redos = 0;
    bool undo_fails = false;
    std::vector<fs::path> reloaded;
    ExtractOperations& ops = tool->operations();
    ops.has_undoable = [&] { return undos == 0; };
    ops.has_redoable = [&] { return undos == 1 && redos == 0; };
    smart_select::SelectionState kept;
    kept.selected = {3, 4, 5};
    kept.seed = 3;
    ops.undo = [&]() -> std::optional<ExtractOperations::Step> {
        if (undo_fails) return std::nullopt;
        ++undos;
        return ExtractOperations::Step{zone_ / "original.stl", extract::SelectionHistory{kept, {}, {}}};
    };
    ops.redo = [&]() -> std::optional<ExtractOperations::Step> {
        ++redos;
        return ExtractOperations::Step{zone_ / "cube.stl", std::nullopt};
    };
    ops.reload_body = [&](const fs::path& body) {
        reloaded.push_back(body);
        tool->start_selector_rebuild(body);
        return true;
    };
    HeldBuild held;
    tool->set_rebuild_builder(held.builder());

    // The selection undo goes first.
    session->push_undo();
    session->_selector()->_sel.insert(7);
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(session->_selector()->_sel.empty());
    QCOMPARE(undos, 0);

    // A failed undo does not take the key: nothing reloaded.
    session->undo_stacks().clear_stacks();
    undo_fails = true;
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(reloaded.empty());
    undo_fails = false;

    // Then the extraction: the previous body comes back, the selection after the rebuild.
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(undos, 1);
    QCOMPARE(reloaded, std::vector<fs::path>{zone_ / "original.stl"});
    QVERIFY(tool->pending_restore().has_value());
    QVERIFY(tool->rebuilding());
    // Redo is refused while the engine builds.
    QTest::keyClick(view(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(redos, 0);
    QCOMPARE(status_text(), QString("The engine is still building, try again in a moment."));
    held.release->store(true);
    QTRY_VERIFY(!tool->rebuilding());
    QVERIFY(!tool->pending_restore().has_value());
    QCOMPARE(tool->session()->_selector()->_sel, (smart_select::FaceSet{3, 4, 5}));

    // A preview shown refuses the keys.
    tool->state().interlock_preview_active = true;
    QTest::keyClick(view(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(redos, 0);
    QCOMPARE(status_text(), QString("Release the Preview button first."));
    tool->state().interlock_preview_active = false;
    QTest::keyClick(view(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(redos, 1);
    QCOMPARE(reloaded.back(), zone_ / "cube.stl");
    QVERIFY(!tool->pending_restore().has_value());
}

void TestExtractSession::leave_confirmation() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    // Nothing to lose: no question.
    QVERIFY(tool->confirm_leave());
    tool->session()->_selector()->_sel.insert(0);
    auto text = std::make_shared<QString>();
    {
        auto watch = test::press_in_next_message_box(QMessageBox::No, text, 10000);
        win_->tools.get<extract_ui::ExtractTool>()->toggle(false);
        QVERIFY(*watch);
    }
    QVERIFY(tool->active());
    QVERIFY(win_->ui->actionPrepareExtract->isChecked());
    QVERIFY(text->contains("The current selection will be lost"));
    tool->operations().has_undoable = [] { return true; };
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Yes, text, 10000);
        win_->tools.get<extract_ui::ExtractTool>()->toggle(false);
        QVERIFY(*watch);
    }
    QVERIFY(text->contains("can no longer be undone"));
    QVERIFY(!tool->active());
    QVERIFY(!win_->ui->actionPrepareExtract->isChecked());
    // Reopening starts with the session flags removed.
    tool->state().select_by_color = true;
    QVERIFY(open());
    tool->close();
    QVERIFY(!tool->state().select_by_color);
}

QTEST_MAIN(TestExtractSession)
#include "test_extract_session.moc"
