// The undo/redo history of body-replacing operations at the window: Ctrl+Z and Ctrl+Y exchange
// the bodies of a Workzone with their paint sidecars, the history's limits and its endings.
#include "controllers/body_history.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/workzone_backup.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "file_text.hpp"
#include "read_only_dir.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QSpinBox>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

using morcela::tools::ScaleTool;

namespace fs = std::filesystem;
using namespace morcela;
using controllers::BodyOperation;
using ui::modes::AppMode;

namespace {

// A PLY body: a box from 0 to size (12 faces) with its identity paint sidecar.
void write_ply_body(const fs::path& path, double size) {
    geom::IndexedMesh mesh = test::box_mesh(0.0, size);
    mesh.face_rgb.assign(12, geom::Rgb{200, 120, 40});
    io::write_ply(path, mesh);
    io::write_sidecar(path, std::nullopt, 12);
}

}  // namespace

// Waits until the status bar has shown text since the last mark.
#define QTRY_TOLD(text) QTRY_VERIFY2(told().contains(text), qPrintable(told().join(" | ")))

class TestBodyHistory : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void ctrl_z_and_ctrl_y_exchange_bodies_with_their_sidecars();
    void a_new_operation_clears_the_redo_stack();
    void history_keeps_fifty_entries();
    void keys_stay_with_fields_dialogs_other_modes_and_tools();
    void history_ends_when_the_body_changes_by_another_path();
    void a_missing_backup_or_a_failing_move_reports_and_keeps_files();
    void hint_tells_what_the_keys_do();

private:
    // Loads path as the current body.
    void load(const fs::path& path);
    // An operation of kind that replaced the current body by a new file written by write.
    void operate(const std::string& kind, const fs::path& new_body, double size);
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier, QWidget* target = nullptr);

    // The status bar texts shown since the last mark (a press marks before its key): a
    // background sewing may show its own text after the one a check waits for.
    QStringList told() const { return messages_.mid(mark_); }
    bool told_starting(const QString& start) const {
        for (const QString& text : told())
            if (text.startsWith(start)) return true;
        return false;
    }
    void mark() { mark_ = messages_.size(); }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
    QStringList messages_;
    qsizetype mark_ = 0;
};

void TestBodyHistory::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
    messages_.clear();
    mark_ = 0;
    connect(win_->statusBar(), &QStatusBar::messageChanged, this, [this](const QString& text) {
        if (!text.isEmpty()) messages_ << text;
    });
}

void TestBodyHistory::cleanup() { win_.reset(); }

void TestBodyHistory::load(const fs::path& path) {
    QVERIFY(controllers::load_stl_from_path(*win_, path, false, false, false));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    // The background sewing writes its cache into the Workzone: the folder snapshots wait for it,
    // whether a cache writer or the sewing worker itself (after its result, still running) writes.
    const auto gone = [](const auto& workers) {
        return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w.isNull(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(gone(win_->_mesh_sew_cache_writers) && gone(win_->_mesh_sew_zombies), 20000);
}

void TestBodyHistory::operate(const std::string& kind, const fs::path& new_body, double size) {
    const auto previous = win_->current_stl_path();
    if (new_body.extension() == ".ply")
        write_ply_body(new_body, size);
    else
        test::write_box_stl(new_body, 0.0, size);
    load(new_body);
    std::vector<paint::MovePair> pairs;
    paint::archive_after_op(new_body, &pairs);
    controllers::record_operation(*win_, kind, new_body, previous, pairs);
}

void TestBodyHistory::press(int key, Qt::KeyboardModifiers modifiers, QWidget* target) {
    mark();
    // Keys go to the active window: wait for it (a busy dialog of a load may have had it).
    QTRY_VERIFY(QApplication::activeWindow() == win_.get());
    QTest::keyClick(target ? target : static_cast<QWidget*>(win_->vtk_widget), static_cast<Qt::Key>(key), modifiers);
    QCoreApplication::processEvents();
}

void TestBodyHistory::ctrl_z_and_ctrl_y_exchange_bodies_with_their_sidecars() {
    write_ply_body(zone_ / "vase.ply", 20.0);
    const std::string original = test::read_all(zone_ / "vase.ply");
    const std::string original_sidecar = test::read_all(zone_ / "vase.paint.npz");
    load(zone_ / "vase.ply");
    operate("Scale", zone_ / "vase+Sca.ply", 40.0);
    const std::string scaled = test::read_all(zone_ / "vase+Sca.ply");
    const std::string scaled_sidecar = test::read_all(zone_ / "vase+Sca.paint.npz");
    QVERIFY(fs::exists(zone_ / "_backup" / "vase_original.ply"));
    QVERIFY(fs::exists(zone_ / "_backup" / "vase_original.paint.npz"));
    QCOMPARE(win_->_body_undo_stack.size(), std::size_t(1));

    for (int round = 0; round < 2; ++round) {
        press(Qt::Key_Z);
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "vase.ply"));
        QCOMPARE(test::read_all(zone_ / "vase.ply"), original);
        QCOMPARE(test::read_all(zone_ / "vase.paint.npz"), original_sidecar);
        QCOMPARE(test::read_all(zone_ / "_backup" / "vase+Sca.ply"), scaled);
        QCOMPARE(test::read_all(zone_ / "_backup" / "vase+Sca.paint.npz"), scaled_sidecar);
        QVERIFY(!fs::exists(zone_ / "vase+Sca.ply"));
        QTRY_TOLD("Scale undone: vase.ply is back (CTRL + Y to redo).");
        QCOMPARE(win_->polydata->GetNumberOfCells(), vtkIdType(12));
        double bounds[6];
        win_->polydata->GetBounds(bounds);
        QCOMPARE(bounds[1], 20.0);

        // Ctrl+Y, then the platform's other redo binding where it has one.
        const bool shift_z = QKeySequence::keyBindings(QKeySequence::Redo)
                                 .contains(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
        if (round == 1 && shift_z)
            press(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        else
            press(Qt::Key_Y);
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "vase+Sca.ply"));
        QCOMPARE(test::read_all(zone_ / "vase+Sca.ply"), scaled);
        QCOMPARE(test::read_all(zone_ / "vase+Sca.paint.npz"), scaled_sidecar);
        QCOMPARE(test::read_all(zone_ / "_backup" / "vase_original.ply"), original);
        QCOMPARE(test::read_all(zone_ / "_backup" / "vase_original.paint.npz"), original_sidecar);
        QVERIFY(!fs::exists(zone_ / "vase.ply"));
        QTRY_TOLD("Scale redone: vase+Sca.ply is back.");
        win_->polydata->GetBounds(bounds);
        QCOMPARE(bounds[1], 40.0);
    }
    // Nothing left to redo.
    press(Qt::Key_Y);
    QTRY_TOLD("Nothing to redo.");
    QCOMPARE(win_->_body_undo_stack.size(), std::size_t(1));
}

void TestBodyHistory::a_new_operation_clears_the_redo_stack() {
    test::write_box_stl(zone_ / "vase.stl", 0.0, 20.0);
    load(zone_ / "vase.stl");
    operate("Scale", zone_ / "vase+Sca.stl", 30.0);
    operate("Rotate", zone_ / "vase+Sca-O.stl", 35.0);
    QCOMPARE(win_->_body_undo_stack.size(), std::size_t(2));
    // The rotated body's predecessor is archived under its own name, not as an original.
    QVERIFY(fs::exists(zone_ / "_backup" / "vase+Sca.stl"));

    QVERIFY(controllers::undo(*win_));
    QVERIFY(controllers::undo(*win_));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "vase.stl"));
    QCOMPARE(win_->_body_redo_stack.size(), std::size_t(2));
    QVERIFY(controllers::redo(*win_));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "vase+Sca.stl"));

    operate("Repair", zone_ / "vase+Sca-R1.stl", 32.0);
    QVERIFY(win_->_body_redo_stack.empty());
    QCOMPARE(win_->_body_undo_stack.size(), std::size_t(2));
    mark();
    QVERIFY(!controllers::redo(*win_));
    QTRY_TOLD("Nothing to redo.");
}

void TestBodyHistory::history_keeps_fifty_entries() {
    test::write_box_stl(zone_ / "b0.stl", 0.0, 20.0);
    load(zone_ / "b0.stl");
    // Each operation writes its body; the body becomes current without a reload.
    for (int i = 1; i <= 51; ++i) {
        const fs::path previous = *win_->current_stl_path();
        const fs::path next = zone_ / ("b" + std::to_string(i) + ".stl");
        test::write_box_stl(next, 0.0, 20.0 + i);
        win_->set_current_stl_path(next);
        std::vector<paint::MovePair> pairs;
        paint::archive_after_op(next, &pairs);
        controllers::record_operation(*win_, "Scale", next, previous, pairs);
    }
    QCOMPARE(win_->_body_undo_stack.size(), controllers::HISTORY_MAX);
    QCOMPARE(win_->_body_undo_stack.front().before_name, std::string("b1.stl"));
    QCOMPARE(win_->_body_undo_stack.back().after_name, std::string("b51.stl"));

    for (std::size_t i = 0; i < controllers::HISTORY_MAX; ++i) QVERIFY(controllers::undo(*win_));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "b1.stl"));
    mark();
    QVERIFY(!controllers::undo(*win_));
    QTRY_TOLD("Nothing to undo.");
    QCOMPARE(win_->_body_redo_stack.size(), controllers::HISTORY_MAX);
}

void TestBodyHistory::keys_stay_with_fields_dialogs_other_modes_and_tools() {
    test::write_box_stl(zone_ / "vase.stl", 0.0, 20.0);
    load(zone_ / "vase.stl");
    operate("Scale", zone_ / "vase+Sca.stl", 30.0);
    const auto untouched = [&] {
        return win_->_body_undo_stack.size() == 1 && fs::exists(zone_ / "vase+Sca.stl") &&
               !fs::exists(zone_ / "vase.stl");
    };

    // A spin box keeps its own undo.
    auto* spin = new QSpinBox(win_->centralWidget());
    spin->show();
    spin->setFocus();
    QTRY_VERIFY(spin->hasFocus());
    press(Qt::Key_Z, Qt::ControlModifier, spin);
    QVERIFY(untouched());
    delete spin;

    // A modal dialog is open.
    {
        QDialog dialog(win_.get());
        dialog.setModal(true);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(!controllers::handle_key_event(*win_, &key));
        QVERIFY(untouched());
    }
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));

    // A tool is open.
    win_->tools.get<ScaleTool>()->scale_bar_visible = true;
    press(Qt::Key_Z);
    QVERIFY(untouched());
    win_->tools.get<ScaleTool>()->scale_bar_visible = false;

    // Another mode.
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PRESPLIT));
    press(Qt::Key_Z);
    QVERIFY(untouched());
    win_->mode_manager->request(AppMode::PREPARE);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    // PreSplit's box progress window may still be up: the keys below are for the window alone.
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 20000);
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));

    // Other keys go on; a held key undoes once.
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier);
    QVERIFY(!controllers::handle_key_event(*win_, &plain));
    QKeyEvent held(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, QString(), true);
    QVERIFY(controllers::handle_key_event(*win_, &held));
    QVERIFY(untouched());
    press(Qt::Key_Z);
    QVERIFY(fs::exists(zone_ / "vase.stl"));
    QVERIFY(!fs::exists(zone_ / "vase+Sca.stl"));
}

void TestBodyHistory::history_ends_when_the_body_changes_by_another_path() {
    test::write_box_stl(zone_ / "vase.stl", 0.0, 20.0);
    load(zone_ / "vase.stl");
    operate("Scale", zone_ / "vase+Sca.stl", 30.0);
    controllers::invalidate(*win_, "Extract");
    press(Qt::Key_Z);
    QTRY_TOLD("Undo history cleared: the body was changed by Extract.");
    press(Qt::Key_Z);
    QTRY_TOLD("Nothing to undo.");

    // The body file rewritten with the same faces (a project save) keeps the history; another
    // face count ends it.
    operate("Rotate", zone_ / "vase+Sca-O.stl", 31.0);
    test::write_box_stl(zone_ / "vase+Sca-O.stl", 0.0, 33.0);
    QVERIFY(controllers::can_undo(*win_));
    io::write_stl(zone_ / "vase+Sca-O.stl", test::grid_mesh(3, 10.0));
    press(Qt::Key_Z);
    QTRY_TOLD("Undo history cleared: the body was changed by Rotate.");
    QVERIFY(fs::exists(zone_ / "vase+Sca-O.stl"));

    // A new project empties the history without a message.
    operate("Scale", zone_ / "vase+Sca-O+Sca.stl", 40.0);
    QVERIFY(controllers::new_project(*win_, false));
    QVERIFY(win_->_body_undo_stack.empty());
}

void TestBodyHistory::a_missing_backup_or_a_failing_move_reports_and_keeps_files() {
    test::write_box_stl(zone_ / "vase.stl", 0.0, 20.0);
    load(zone_ / "vase.stl");
    operate("Scale", zone_ / "vase+Sca.stl", 30.0);

    // The archived previous body deleted by hand.
    fs::remove(zone_ / "_backup" / "vase_original.stl");
    const auto without_backup = test::snapshot(zone_);
    press(Qt::Key_Z);
    QTRY_TOLD("Cannot undo Scale: vase_original.stl is no longer in the backup folder");
    QVERIFY(win_->_body_undo_stack.empty());
    QCOMPARE(test::snapshot(zone_), without_backup);

    // A read-only Workzone: nothing moves, the failure is told and that entry dropped.
    operate("Rotate", zone_ / "vase+Sca-O.stl", 31.0);
    const auto before = test::snapshot(zone_);
    test::ReadOnlyDir lock(zone_);
    if (!lock.active()) QSKIP(lock.why_not().c_str());
    press(Qt::Key_Z);
    lock.restore();
    QTRY_VERIFY2(told_starting("Cannot undo Rotate: vase+Sca-O.stl could not be moved"),
                 qPrintable(told().join(" | ")));
    QCOMPARE(test::snapshot(zone_), before);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "vase+Sca-O.stl"));
    QVERIFY(win_->_body_undo_stack.empty());
    QVERIFY(win_->_body_redo_stack.empty());
}

void TestBodyHistory::hint_tells_what_the_keys_do() {
    test::write_box_stl(zone_ / "vase.stl", 0.0, 20.0);
    load(zone_ / "vase.stl");
    operate("Simplify", zone_ / "vase-SIM.stl", 25.0);
    auto* label = win_->findChild<QLabel*>("bodyHistoryHintLabel");
    QVERIFY(label);
    QVERIFY(win_->findChild<QFrame*>("bodyHistoryHintFrame"));
    QVERIFY(label->text().contains("CTRL + Z"));
    QVERIFY(label->isEnabled());
    QCOMPARE(label->toolTip(), QString("CTRL + Z undoes: Simplify"));
    QVERIFY(controllers::undo(*win_));
    QCOMPARE(label->toolTip(), QString("CTRL + Y redoes: Simplify"));
    controllers::clear(*win_);
    QVERIFY(!label->isEnabled());
    QCOMPARE(label->toolTip(), QString());

    QImage shot = win_->grab().toImage();
    QVERIFY(shot.save(QString::fromStdString((test::artifacts_dir() / "body_history_hint.png").string())));
}

int main(int argc, char** argv) {
    const auto config = morcela::test::scratch_dir("body_history_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    TestBodyHistory test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_body_history.moc"
