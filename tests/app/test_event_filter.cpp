// The main window's event filter and key callback: the Escape cascade and the axis keys of
// the pre-split, single-key shortcuts run once per loop turn, the scene menu on a long right
// press or the Menu key, dropped models, and the printer boxes' key filter.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "ui/close_guard.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/presplit_planes.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/event_utils.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using morcela::ui::modes::AppMode;

namespace {

// Closes the scene menu once it pops up and counts it.
struct MenuWatch {
    int shown = 0;
    QTimer timer;
    MenuWatch() {
        // The menu runs its own event loop while it is open and holds up the test code. Timer
        // events are still delivered in that loop, so polling every 10 ms can close it.
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // Other popups are neither counted nor closed; only the scene menu carries this object
            // name.
            if (menu && menu->objectName() == "sceneContextMenu") {
                ++shown;
                menu->close();
            }
        });
        timer.start();
    }
};

// The caller owns the result. Drag and drop events only point to their mime data, so it has to
// outlive each event built on it.
QMimeData* urls_of(const std::vector<fs::path>& files) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const auto& file : files) urls << QUrl::fromLocalFile(QString::fromStdString(file.string()));
    data->setUrls(urls);
    return data;
}

}  // namespace

// QTest calls init() before and cleanup() after each test function, so each test gets a new main
// window and no mode, model or flag carries over to the next one.
class TestEventFilter : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void escape_cascade_and_axis_keys();
    void keys_of_one_turn_act_once();
    void scene_menu_on_long_right_press_only();
    void menu_key_opens_the_scene_menu_at_once();
    void dropped_model_is_opened_and_others_refused();
    void printer_boxes_swallow_plain_letters();
    void closing_releases_the_views_first();
    void closing_with_unsaved_changes_asks_first();
    void dropped_model_stops_at_cancel_of_the_save_question();
    void left_press_on_a_hud_button_runs_it_only();

private:
    // Sent to the 3D view widget, not to the window, so that the key passes through the filter
    // installed on the view.
    void key_on_view(int key) { QTest::keyClick(win_->vtk_widget, Qt::Key(key)); }
    // The lit drag-axis buttons of the PreSplit HUD ("x", "y", "z").
    std::string lit_axes() const;
    std::unique_ptr<MainWindow> win_;
};

// Joins the last letter of each lit button's key in the order x, y, z: with X and Z lit the result
// would be "xz". It is also empty when the window has no overlay engine.
std::string TestEventFilter::lit_axes() const {
    std::string lit;
    if (!win_->_overlay_engine) return lit;
    for (const char* key : {"presplit_move_x", "presplit_move_y", "presplit_move_z"})
        if (const auto* button = win_->_overlay_engine->button(key))
            if (button->highlight_actor && button->highlight_actor->GetVisibility()) lit += std::string(key).back();
    return lit;
}

void TestEventFilter::init() {
    win_ = std::make_unique<MainWindow>();
    win_->resize(1000, 700);
    win_->show();
    // Keys and mouse events need a view that is on screen. If this fails, QTest does not run the
    // test function that follows.
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

void TestEventFilter::cleanup() { win_.reset(); }

void TestEventFilter::escape_cascade_and_axis_keys() {
    win_->mode_manager->request(AppMode::PRESPLIT);
    // No model is loaded here; the two flags are set by hand so that the axis keys act as if
    // planes were there and shown.
    win_->presplit().planes_created = true;
    win_->presplit().planes_visible = true;
    win_->vtk_widget->setFocus();
    QVERIFY(lit_axes().empty());

    key_on_view(Qt::Key_X);  // selects the X axis, never the Explode shortcut
    // Both the stored filter and the lit button are compared after each key, so that state and
    // display cannot drift apart.
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::optional<std::string>("x"));
    QCOMPARE(lit_axes(), std::string("x"));
    key_on_view(Qt::Key_X);  // and deselects it
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::nullopt);
    QVERIFY(lit_axes().empty());
    key_on_view(Qt::Key_Y);
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::optional<std::string>("y"));
    QCOMPARE(lit_axes(), std::string("y"));
    key_on_view(Qt::Key_Escape);  // first the axis goes
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::nullopt);
    QVERIFY(lit_axes().empty());
    // The first Escape may take only the axis: the mode and the planes have to survive it.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PRESPLIT));
    QVERIFY(win_->presplit().planes_created);
    // With no axis left to clear, the same key reaches the next step of the cascade, which returns
    // to PREPARE and drops the planes.
    key_on_view(Qt::Key_Escape);  // then the pre-split
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(!win_->presplit().planes_created);

    // With the planes hidden, X is the view's shortcut again.
    win_->mode_manager->request(AppMode::PRESPLIT);
    win_->presplit().planes_visible = false;
    // Argument 1 of each recorded signal is the mode checked below. One EXPLODE among them is
    // enough, so a further mode change after it does not fail the test.
    QSignalSpy modes(win_->mode_manager.get(), &modes::ModeManager::mode_changed);
    key_on_view(Qt::Key_X);
    QTRY_VERIFY(std::any_of(modes.begin(), modes.end(), [](const QList<QVariant>& change) {
        return change.at(1).value<AppMode>() == AppMode::EXPLODE;
    }));
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::nullopt);
}

void TestEventFilter::keys_of_one_turn_act_once() {
    const fs::path dir = test::scratch_dir("event_filter_keys");
    test::write_box_stl(dir / "body.stl", 0.0, 40.0);
    QVERIFY(controllers::load_stl_from_path(*win_, dir / "body.stl", false, false, false));
    // The load starts sewing the mesh; the test waits until that is over before it changes modes
    // and planes.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->mode_manager->request(AppMode::PRESPLIT);
    // With a model loaded, entering the mode fills the plane list, which front() below relies on.
    QVERIFY(!win_->presplit().planes.empty());
    // A pointer to the live plane, so later reads of its position see the move.
    const auto plane = win_->presplit().planes.front();
    const double start = plane->position[0];
    const double step = win_->presplit().plane_move_step_mm;

    QVERIFY(on_key_press(*win_, "4"));
    QVERIFY(on_key_press(*win_, "6"));
    // An unbound key is reported as not handled and leaves the pending "6" in place, as the move
    // below shows.
    QVERIFY(!on_key_press(*win_, "F13"));
    QCOMPARE(plane->position[0], start);  // not before the next loop turn
    QTRY_COMPARE(plane->position[0], start + step);  // the last key of the turn only
    // A bound key without a window operation is swallowed and does nothing.
    QVERIFY(on_key_press(*win_, "space"));
    // Waiting until the pending action is gone proves that "space" has had its turn, so the
    // unchanged position is a result and not just too early a look.
    QTRY_VERIFY(!win_->_pending_key_action);
    QCOMPARE(plane->position[0], start + step);
}

void TestEventFilter::scene_menu_on_long_right_press_only() {
    MenuWatch watch;
    QWidget* view = win_->vtk_widget;
    const QPoint at = view->rect().center();
    // Short: no menu.
    QTest::mousePress(view, Qt::RightButton, Qt::NoModifier, at);
    // The button is held for 100 ms, well under the 0.5 s the menu needs.
    QTest::qWait(100);
    QTest::mouseRelease(view, Qt::RightButton, Qt::NoModifier, at);
    // Longer than the 0.5 s hold, so a timer that the release had failed to stop would have opened
    // the menu by now.
    QTest::qWait(700);
    QCOMPARE(watch.shown, 0);
    // Moved by more than 2 pixels first: no menu.
    QTest::mousePress(view, Qt::RightButton, Qt::NoModifier, at);
    // A move has no button of its own but lists the right one as still held. Five pixels to the
    // side is beyond the limit of 2.
    QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(5, 0)), QPointF(view->mapToGlobal(at + QPoint(5, 0))),
                     Qt::NoButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    QTest::qWait(700);
    QTest::mouseRelease(view, Qt::RightButton, Qt::NoModifier, at + QPoint(5, 0));
    QCOMPARE(watch.shown, 0);
    // Held still for 0.5 s: the menu opens while the button is down.
    QTest::mousePress(view, Qt::RightButton, Qt::NoModifier, at);
    // The macro runs the event loop while it waits, which the hold timer needs in order to fire.
    // The long limit only matters on a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(watch.shown, 1, 30000);
    QTest::mouseRelease(view, Qt::RightButton, Qt::NoModifier, at);
    QTest::qWait(50);
    // The release that follows the menu must not open a second one.
    QCOMPARE(watch.shown, 1);
}

void TestEventFilter::menu_key_opens_the_scene_menu_at_once() {
    MenuWatch watch;
    QWidget* view = win_->vtk_widget;
    QContextMenuEvent event(QContextMenuEvent::Keyboard, view->rect().center(), view->mapToGlobal(view->rect().center()));
    QApplication::sendEvent(view, &event);
    // No wait is needed: sendEvent returns only after the menu has been opened and then closed by
    // the watch's timer.
    QCOMPARE(watch.shown, 1);
}

void TestEventFilter::dropped_model_is_opened_and_others_refused() {
    const fs::path dir = test::scratch_dir("event_filter_drop");
    test::write_box_stl(dir / "first.stl", 0.0, 20.0);
    test::write_box_stl(dir / "second.stl", 0.0, 30.0);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is offered.
    std::ofstream(dir / "notes.txt") << "x";
    QWidget* view = win_->vtk_widget;
    const QPointF at = QPointF(view->rect().center());

    std::unique_ptr<QMimeData> text(urls_of({dir / "notes.txt"}));
    QDragEnterEvent refused(at.toPoint(), Qt::CopyAction, text.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &refused);
    QVERIFY(!refused.isAccepted());

    // One model among the files is enough for the drag to be accepted. The text file is passed
    // over and the first model, first.stl, is the one opened.
    std::unique_ptr<QMimeData> models(urls_of({dir / "notes.txt", dir / "first.stl", dir / "second.stl"}));
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, models.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, models.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &drop);
    QVERIFY(!win_->polydata);  // opened at the next loop turn
    QTRY_VERIFY(win_->polydata);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(dir / "first.stl"));
    // Lets the sewing end before cleanup() destroys the window.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
}

void TestEventFilter::printer_boxes_swallow_plain_letters() {
    QComboBox box;
    box.addItems({"Anycubic", "Bambu", "Creality"});
    // Declared after the box and therefore destroyed before it; Qt takes a destroyed filter off
    // the objects it watched.
    morcela::widgets::PrinterComboKeyFilter filter;
    filter.set_targets({&box});
    box.installEventFilter(&filter);
    box.show();
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_C);
    // Without the filter the box's own keyboard search would jump to index 2, the entry that
    // starts with C.
    QCOMPARE(box.currentIndex(), 0);
    QTest::keyClick(&box, Qt::Key_Down);  // keys without text pass
    QCOMPARE(box.currentIndex(), 1);
    box.setEditable(true);  // while the custom printer editor edits them, typing reaches them
    QTest::keyClick(&box, Qt::Key_C);
    // The letter now reaches the line edit and lands at the end of the current entry's text, in
    // either case.
    QVERIFY(box.currentText().endsWith("c") || box.currentText().endsWith("C"));
}

void TestEventFilter::closing_releases_the_views_first() {
    install_close_guard(*win_);
    install_close_guard(*win_);  // once only
    // The guard is a child of the window, so a second install that added another would show up in
    // this count.
    QCOMPARE(win_->findChildren<CloseGuard*>().size(), qsizetype(1));
    std::vector<std::string> lines;
    {
        // The capture covers the close alone, and its lines are copied out before it is destroyed.
        test::LogCapture log;
        QVERIFY(win_->close());
        lines = log.captured();
    }
    // Searches for a part of a line, so anything the log puts before or after the text does not
    // matter.
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    QVERIFY(has("Main view: released"));
    QVERIFY(has("3D views released before the window closes"));
    QVERIFY(!win_->isVisible());
}

void TestEventFilter::closing_with_unsaved_changes_asks_first() {
    install_close_guard(*win_);
    win_->project_modified = true;
    {
        auto text = std::make_shared<QString>();
        // Has to be set up before close(), which does not return until the question is answered.
        // The shared string receives the question's text.
        auto watch = test::press_in_next_message_box(QMessageBox::Cancel, text);
        // Cancel makes close() return false and leaves the window open; the watch confirms that
        // the question really came up.
        QVERIFY(!win_->close());
        QVERIFY(*watch);
        QCOMPARE(*text, QString("Do you want to save your Workzone?"));
    }
    QVERIFY(win_->isVisible());

    // Yes with a Workzone writes the project file, then the window closes.
    const fs::path zone = test::scratch_dir("event_filter_close_zone");
    test::write_box_stl(zone / "body.stl", 0.0, 20.0);
    QVERIFY(controllers::open_path(*win_, zone / "body.stl", false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->project_modified = true;
    win_->set_project_dir(zone);
    // Yes writes to this file, so it has to be set before the window is closed.
    win_->project_file = zone / "zone.mcl";
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Yes);
        QVERIFY(win_->close());
        QVERIFY(*watch);
    }
    QVERIFY(fs::is_regular_file(zone / "zone.mcl"));
    // Saving also clears the modified flag; otherwise the next close would ask again.
    QVERIFY(!win_->project_modified);
    QVERIFY(!win_->isVisible());

    // No closes without writing.
    win_->show();
    // The file from the previous step is removed, so that its absence after No proves nothing was
    // written.
    fs::remove(zone / "zone.mcl");
    win_->project_modified = true;
    {
        auto watch = test::press_in_next_message_box(QMessageBox::No);
        QVERIFY(win_->close());
        QVERIFY(*watch);
    }
    QVERIFY(!fs::exists(zone / "zone.mcl"));
}

void TestEventFilter::dropped_model_stops_at_cancel_of_the_save_question() {
    const fs::path dir = test::scratch_dir("event_filter_drop_cancel");
    test::write_box_stl(dir / "first.stl", 0.0, 20.0);
    test::write_box_stl(dir / "second.stl", 0.0, 30.0);
    QVERIFY(controllers::open_path(*win_, dir / "first.stl"));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->project_modified = true;
    // Kept only to compare identity: the same address afterwards means that the shown model was
    // not replaced.
    vtkPolyData* shown = win_->polydata;

    QWidget* view = win_->vtk_widget;
    const QPointF at = QPointF(view->rect().center());
    std::unique_ptr<QMimeData> models(urls_of({dir / "second.stl"}));
    // Armed before the drop, because the question appears in a later loop turn, when the dropped
    // file is about to be opened.
    auto watch = test::press_in_next_message_box(QMessageBox::Cancel);
    QDropEvent drop(at, Qt::CopyAction, models.get(), Qt::LeftButton, Qt::NoModifier);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, models.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &enter);  // Qt delivers a drop only after its enter
    QApplication::sendEvent(view, &drop);
    QTRY_VERIFY(*watch);
    // Gives an opening that wrongly went on after Cancel some loop turns to take effect before the
    // state is compared.
    QTest::qWait(50);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(dir / "first.stl"));
    QCOMPARE(win_->polydata.Get(), shown);
    QVERIFY(win_->project_modified);
}

void TestEventFilter::left_press_on_a_hud_button_runs_it_only() {
    auto engine = std::make_shared<view::OverlayLayoutEngine>(win_.get());
    engine->attach(win_->plt->renderer(), win_->plt->interactor());
    engine->configure_grid(2, 1);
    int clicks = 0;
    engine->add_text_button("go", "Go", 0, 0, [&] { ++clicks; }, 60, 28);
    // The window's own engine is replaced, so a press on the view is looked up among this engine's
    // buttons.
    win_->_overlay_engine = engine;
    // The layout sets the button's rectangle, so it must run before the rectangle is read.
    engine->relayout();
    // The button's centre in the view widget's logical pixels (origin top-left).
    const auto& rect = engine->button("go")->rect;
    const double dpr = engine->dpr();
    const int height = win_->vtk_widget->height();
    // The rectangle is in device pixels with its origin at the bottom left. With dpr 2, height 600
    // and a rectangle from (20, 20) to (140, 76), the click goes to x = 160 / 2 / 2 = 40 and y =
    // 600 - 96 / 2 / 2 = 576.
    const QPoint on((rect[0] + rect[2]) / 2 / dpr, height - (rect[1] + rect[3]) / 2 / dpr);
    QTest::mouseClick(win_->vtk_widget, Qt::LeftButton, Qt::NoModifier, on);
    QCOMPARE(clicks, 1);
    // The middle of the view is away from the button, so the count must stay at 1.
    QTest::mouseClick(win_->vtk_widget, Qt::LeftButton, Qt::NoModifier, win_->vtk_widget->rect().center());
    QCOMPARE(clicks, 1);
    // The button's callback refers to the local counter, so the window must let go of this engine
    // before the test returns.
    win_->_overlay_engine.reset();
}

// Written out instead of using QTEST_MAIN, because the environment and the surface format have to
// be set before the QApplication exists.
int main(int argc, char** argv) {
    // A scratch folder takes the place of the user's configuration, so the tests neither depend on
    // personal settings nor change them.
    const auto config = test::scratch_dir("event_filter_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestEventFilter test;
    // The return value is the number of failed tests, so the process exits with 0 only when none
    // failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_event_filter.moc"
