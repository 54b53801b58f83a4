// Mode transitions, the action fallback and the overlay entries of each mode.
#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/base_mode.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "view/vtk_view.hpp"

#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace morcela::ui;
using namespace morcela::ui::modes;

namespace {

using Journal = std::vector<std::string>;

// An empty optional becomes "-", so a journal line such as "actions prepare next=-" shows that the
// context no longer held a target when the handler ran.
std::string name_of(std::optional<AppMode> mode) { return mode ? std::string(mode_value(*mode)) : "-"; }

// A handler that writes each call into a journal, with the target mode it saw.
class RecordingMode : public BaseMode {
public:
    // The handler keeps a reference to the journal, not a copy. Handlers of different modes can
    // thus write into one list, which makes the order of calls across modes comparable; the
    // journal has to stay alive as long as calls can arrive.
    RecordingMode(AppMode mode, Journal& journal) : mode_(mode), journal_(journal) {}

    AppMode app_mode() const override { return mode_; }
    void enter(ModeContext& context) override {
        // The line is written before the throw, so a failing call still leaves its trace. The
        // failure tests rely on this to tell "called and failed" from "not called".
        journal_.push_back("enter " + name_of(mode_) + " next=" + name_of(context.next_mode));
        if (enter_throws) throw std::runtime_error("enter failed");
    }
    void exit(ModeContext& context) override {
        journal_.push_back("exit " + name_of(mode_) + " next=" + name_of(context.next_mode));
        if (exit_throws) throw std::runtime_error("exit failed");
    }
    void update_action_states(ModeContext& context) override {
        journal_.push_back("actions " + name_of(mode_) + " next=" + name_of(context.next_mode));
        if (update_throws) throw std::runtime_error("actions failed");
    }

    // The flags are read at the moment of the call. A test can therefore register the handler,
    // reach a start mode without trouble and only then switch a failure on.
    bool enter_throws = false;
    bool exit_throws = false;
    bool update_throws = false;

private:
    AppMode mode_;
    Journal& journal_;
};

// A manager without window and the handlers it was given, all writing into one journal.
struct Rig {
    // The manager is built from the context, so the context must be declared before it: members
    // are initialised in the order of their declaration.
    ModeContext context;
    ModeManager manager{context};
    Journal journal;
    // These pointers do not own anything. The manager receives the handlers themselves, so an
    // entry may be used only while the manager still keeps that handler.
    std::map<AppMode, RecordingMode*> handlers;

    // The context's window is left as it is by default; tests that need actions of a real window
    // build their own context and manager instead.
    explicit Rig(std::initializer_list<AppMode> modes) {
        for (AppMode mode : modes) {
            auto handler = std::make_unique<RecordingMode>(mode, journal);
            // The raw pointer has to be taken here, because the move in the next step leaves the
            // unique_ptr empty.
            handlers[mode] = handler.get();
            manager.register_mode(std::move(handler));
        }
    }
};

}  // namespace


// Qt Test runs init before and cleanup after each test function, and once for each data row as
// well. Every test builds its own rig, so the log capture is the only state held by the class.
class TestModeManager : public QObject {
    Q_OBJECT

private slots:
    // A new capture for each run keeps the log checks from matching a message that an earlier test
    // caused.
    void init() { log_.emplace(); }
    void cleanup() { log_.reset(); }

    void transition_runs_exit_enter_actions_then_signal();
    void first_change_runs_only_enter();
    void requesting_current_mode_does_nothing();
    void failing_enter_restores_previous_mode_without_signal();
    void failing_exit_blocks_the_change();
    void mode_without_handler_still_changes();
    void later_handler_replaces_earlier();
    void fallback_unchecks_mode_actions_and_move_mode();
    void failing_action_update_applies_fallback();

    void activate_shows_each_entry_once_in_order();
    void refresh_mode_reshows_active_entries_as_refresh();
    void refresh_always_on_reshows_every_entry();
    void deactivate_hides_active_entries_in_reverse();
    void failing_callbacks_keep_flags_truthful_data();
    void failing_callbacks_keep_flags_truthful();
    void registering_again_replaces_and_keeps_place();

private:
    std::optional<morcela::test::LogCapture> log_;
};

void TestModeManager::transition_runs_exit_enter_actions_then_signal() {
    Rig rig{AppMode::WAITING, AppMode::PREPARE};
    // This brings the manager into a start mode. Clearing the journal afterwards drops whatever
    // calls that step made, so the comparison below covers the request alone.
    rig.manager.set_mode(AppMode::WAITING, false);
    rig.journal.clear();

    QSignalSpy spy(&rig.manager, &ModeManager::mode_changed);
    // A receiver sees the new mode as current and the new handler's actions applied.
    QObject::connect(&rig.manager, &ModeManager::mode_changed, [&](AppMode, AppMode) {
        // The signal goes into the same journal as the handler calls, which fixes its place after
        // them. A functor connected without a receiver object runs directly inside the emission,
        // so the line is there when request returns.
        rig.journal.push_back("signal current=" + name_of(rig.manager.current_mode()) +
                              " next=" + name_of(rig.context.next_mode));
    });
    rig.manager.request(AppMode::PREPARE);

    // The target is announced during exit and enter and is gone by the time the actions are
    // updated. An update that read next_mode would find nothing there.
    const Journal expected{"exit waiting next=prepare", "enter prepare next=prepare", "actions prepare next=-",
                           "signal current=prepare next=-"};
    QCOMPARE(rig.journal, expected);
    QCOMPARE(spy.count(), 1);
    // The signal carries the mode that was left first and the mode now current second.
    QCOMPARE(spy.at(0).at(0).value<AppMode>(), AppMode::WAITING);
    QCOMPARE(spy.at(0).at(1).value<AppMode>(), AppMode::PREPARE);
    QVERIFY(log_->has("INFO:morcela.ui.modes.mode_manager:Leaving waiting mode"));
    QVERIFY(log_->has("INFO:morcela.ui.modes.mode_manager:Entering prepare mode"));
}

void TestModeManager::first_change_runs_only_enter() {
    Rig rig{AppMode::WAITING, AppMode::PREPARE};
    QSignalSpy spy(&rig.manager, &ModeManager::mode_changed);
    // Both modes have a handler, but none has been entered yet. The waiting handler therefore gets
    // no exit call.
    rig.manager.request(AppMode::PREPARE);

    QCOMPARE(rig.journal, (Journal{"enter prepare next=prepare", "actions prepare next=-"}));
    QCOMPARE(spy.count(), 1);
    // Without a previous mode there is nothing to report as left, so the new mode stands in both
    // arguments of the signal.
    QCOMPARE(spy.at(0).at(0).value<AppMode>(), AppMode::PREPARE);
    QCOMPARE(spy.at(0).at(1).value<AppMode>(), AppMode::PREPARE);
}

void TestModeManager::requesting_current_mode_does_nothing() {
    Rig rig{AppMode::WAITING};
    rig.manager.set_mode(AppMode::WAITING, false);
    rig.journal.clear();
    QSignalSpy spy(&rig.manager, &ModeManager::mode_changed);

    // Asking for the mode that is already current must not run exit and enter again, nor send a
    // signal to receivers that would then react to no change.
    rig.manager.request(AppMode::WAITING);
    QVERIFY(rig.journal.empty());
    QCOMPARE(spy.count(), 0);
}

void TestModeManager::failing_enter_restores_previous_mode_without_signal() {
    Rig rig{AppMode::WAITING, AppMode::PREPARE};
    rig.manager.set_mode(AppMode::WAITING, false);
    rig.journal.clear();
    rig.handlers[AppMode::PREPARE]->enter_throws = true;
    QSignalSpy spy(&rig.manager, &ModeManager::mode_changed);

    // The exception reaches the caller, but only after the rollback. The journal has no "actions
    // waiting" line, so the rollback enters the old mode without updating its actions.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.manager.request(AppMode::PREPARE));

    // The previous mode is entered again, with the failed target still announced.
    QCOMPARE(rig.journal, (Journal{"exit waiting next=prepare", "enter prepare next=prepare",
                                   "enter waiting next=prepare"}));
    QCOMPARE(rig.manager.current_mode(), std::optional<AppMode>(AppMode::WAITING));
    // The target is cleared on the failure path too. Otherwise a later reader of the context would
    // take the abandoned change for one still under way.
    QVERIFY(!rig.context.next_mode);
    QCOMPARE(spy.count(), 0);
    QVERIFY(log_->any_containing("ERROR:morcela.ui.modes.mode_manager:Error while entering prepare mode"));
    QVERIFY(log_->has("INFO:morcela.ui.modes.mode_manager:Restoring waiting mode after failure"));
}

void TestModeManager::failing_exit_blocks_the_change() {
    Rig rig{AppMode::WAITING, AppMode::PREPARE};
    rig.manager.set_mode(AppMode::WAITING, false);
    rig.journal.clear();
    // The old mode's exit comes first in a change, so a throw here stops it before the target is
    // touched.
    rig.handlers[AppMode::WAITING]->exit_throws = true;
    QSignalSpy spy(&rig.manager, &ModeManager::mode_changed);

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.manager.request(AppMode::PREPARE));
    // The single line shows that prepare was not entered and that waiting, which never finished
    // leaving, was not entered a second time.
    QCOMPARE(rig.journal, (Journal{"exit waiting next=prepare"}));
    QCOMPARE(rig.manager.current_mode(), std::optional<AppMode>(AppMode::WAITING));
    QVERIFY(!rig.context.next_mode);
    QCOMPARE(spy.count(), 0);
}

void TestModeManager::mode_without_handler_still_changes() {
    Rig rig{AppMode::WAITING};
    rig.manager.set_mode(AppMode::WAITING, false);
    rig.journal.clear();
    QSignalSpy spy(&rig.manager, &ModeManager::mode_changed);

    // No handler exists for the target. The old mode is still left, the new one becomes current
    // and the signal goes out; the gap shows up as a warning, not as an exception.
    rig.manager.request(AppMode::EXPLODE);
    QCOMPARE(rig.journal, (Journal{"exit waiting next=explode"}));
    QCOMPARE(rig.manager.current_mode(), std::optional<AppMode>(AppMode::EXPLODE));
    QCOMPARE(spy.count(), 1);
    QVERIFY(log_->has("WARNING:morcela.ui.modes.mode_manager:No handler registered for mode explode"));
}

void TestModeManager::later_handler_replaces_earlier() {
    Rig rig{AppMode::PREPARE};
    // A separate journal tells the two handlers apart: a call to the replaced one would appear in
    // the rig's journal, which must stay empty.
    Journal second;
    rig.manager.register_mode(std::make_unique<RecordingMode>(AppMode::PREPARE, second));
    rig.manager.request(AppMode::PREPARE);
    QVERIFY(rig.journal.empty());
    QCOMPARE(second, (Journal{"enter prepare next=prepare", "actions prepare next=-"}));
}

void TestModeManager::fallback_unchecks_mode_actions_and_move_mode() {
    MainWindow window;
    // The move mode and both checked actions are the state that the fallback has to clear, so all
    // three are set before the request.
    window.presplit().move_plane_mode = true;
    QAction* explode = window.ui->actionExplode;
    QAction* presplit = window.ui->actionPreSplitPart;
    {
        // The blockers end with this scope. Were they still active later, the spy would count no
        // toggles whatever the fallback did, and its check would prove nothing.
        const QSignalBlocker quiet_explode(explode), quiet_presplit(presplit);  // not through the window's modes
        explode->setChecked(true);
        presplit->setChecked(true);
    }
    QSignalSpy toggles(explode, &QAction::toggled);

    // A manager of its own over the window, with no handler at all.
    ModeContext context;
    // The fallback reaches the actions and the plane mode through the window in the context, so it
    // must be set before the request.
    context.window = &window;
    ModeManager manager(context);
    manager.request(AppMode::PRESPLIT);

    QVERIFY(!explode->isChecked());
    // Even the action belonging to the requested mode ends unchecked, since no handler is there to
    // check it again.
    QVERIFY(!presplit->isChecked());
    QCOMPARE(toggles.count(), 0);  // signals blocked
    QVERIFY(!window.presplit().move_plane_mode);  // the plane move mode went off
}

void TestModeManager::failing_action_update_applies_fallback() {
    MainWindow window;
    window.ui->actionPreSplitPart->setChecked(true);
    ModeContext context;
    context.window = &window;
    ModeManager manager(context);
    Journal journal;
    auto handler = std::make_unique<RecordingMode>(AppMode::PRESPLIT, journal);
    // Only the update step fails here; enter has already succeeded when the exception is thrown.
    handler->update_throws = true;
    manager.register_mode(std::move(handler));
    QSignalSpy spy(&manager, &ModeManager::mode_changed);

    QVERIFY_THROWS_EXCEPTION(std::runtime_error, manager.request(AppMode::PRESPLIT));
    // Unlike a failing enter, a failing update does not roll back: the new mode stays current. The
    // actions fall back to unchecked, the exception still reaches the caller and the signal is not
    // sent.
    QCOMPARE(manager.current_mode(), std::optional<AppMode>(AppMode::PRESPLIT));
    QVERIFY(!window.ui->actionPreSplitPart->isChecked());
    QCOMPARE(spy.count(), 0);
}

// ---- Overlay entries ----

namespace {

// An overlay manager whose callbacks write "show <name>" / "hide <name>" and the refresh flag.
struct OverlayRig {
    ModeContext context;
    ModeOverlayManager overlays{context};
    Journal journal;

    // The returned callback captures this rig by pointer, so the rig must stay where it is and
    // outlive the callbacks. The name and the fail flag are copied into the callback.
    OverlayCallback show(const std::string& name, bool fail = false) {
        return [this, name, fail](ModeContext& ctx) {
            // The refresh flag is read while the callback runs, so the journal tells a first show
            // from a repeated one.
            journal.push_back("show " + name + (ctx.overlay_refresh ? " (refresh)" : ""));
            if (fail) throw std::runtime_error("show failed");
        };
    }
    OverlayCallback hide(const std::string& name, bool fail = false) {
        return [this, name, fail](ModeContext&) {
            journal.push_back("hide " + name);
            if (fail) throw std::runtime_error("hide failed");
        };
    }
    // always-on "a"; PREPARE "p1", "p2"; PRESPLIT "s1".
    void register_standard() {
        // The tests depend on this order: entries are shown in the order of registration and
        // hidden in the reverse of it.
        overlays.register_always_on("a", show("a"), hide("a"));
        overlays.register_mode_overlay(AppMode::PREPARE, "p1", show("p1"), hide("p1"));
        overlays.register_mode_overlay(AppMode::PREPARE, "p2", show("p2"), hide("p2"));
        overlays.register_mode_overlay(AppMode::PRESPLIT, "s1", show("s1"), hide("s1"));
    }
};

}  // namespace

void TestModeManager::activate_shows_each_entry_once_in_order() {
    OverlayRig rig;
    rig.register_standard();
    rig.overlays.activate(AppMode::PREPARE);
    // The second call finds the entries already active and shows none of them again, so the
    // journal holds three lines and not six.
    rig.overlays.activate(AppMode::PREPARE);
    // The always-on entry comes along with the first activation of a mode and stands before that
    // mode's own entries.
    QCOMPARE(rig.journal, (Journal{"show a", "show p1", "show p2"}));
    QVERIFY(rig.overlays.is_active(AppMode::PREPARE, "p2"));
    QVERIFY(!rig.overlays.is_active(AppMode::PRESPLIT, "s1"));
}

void TestModeManager::refresh_mode_reshows_active_entries_as_refresh() {
    OverlayRig rig;
    rig.register_standard();
    rig.overlays.refresh_mode(AppMode::PREPARE);  // nothing active yet
    QVERIFY(rig.journal.empty());

    rig.overlays.activate(AppMode::PREPARE);
    rig.journal.clear();
    rig.overlays.refresh_mode(AppMode::PREPARE);
    // The always-on entry "a" is active too but missing here, as refreshing a mode touches just
    // the entries of that mode.
    QCOMPARE(rig.journal, (Journal{"show p1 (refresh)", "show p2 (refresh)"}));
    // The flag holds only for the length of the refresh. If it stayed set, the next plain
    // activation would look like a refresh to its callbacks.
    QVERIFY(!rig.context.overlay_refresh);
}

void TestModeManager::refresh_always_on_reshows_every_entry() {
    OverlayRig rig;
    rig.register_standard();
    // This entry has no hide callback, which registration allows.
    rig.overlays.register_always_on("b", rig.show("b"));
    // No mode has been activated, and still both entries are shown: two entries in two calls give
    // four lines. Refreshing a mode, in contrast, skips inactive entries.
    rig.overlays.refresh_always_on();  // active or not
    rig.overlays.refresh_always_on();
    QCOMPARE(rig.journal, (Journal{"show a (refresh)", "show b (refresh)", "show a (refresh)", "show b (refresh)"}));
    // An empty mode stands for the always-on group. The refresh has also marked the entry active.
    QVERIFY(rig.overlays.is_active(std::nullopt, "b"));
}

void TestModeManager::deactivate_hides_active_entries_in_reverse() {
    OverlayRig rig;
    rig.register_standard();
    rig.overlays.deactivate(AppMode::EXPLODE);  // no entries: nothing
    rig.overlays.activate(AppMode::PREPARE);
    rig.overlays.activate(AppMode::PRESPLIT);
    rig.journal.clear();

    rig.overlays.deactivate(AppMode::PREPARE);
    // By now both entries are inactive, so the repeated call adds no further hide lines.
    rig.overlays.deactivate(AppMode::PREPARE);
    QCOMPARE(rig.journal, (Journal{"hide p2", "hide p1"}));
    // Always-on entries and the other mode's entries stay.
    QVERIFY(rig.overlays.is_active(std::nullopt, "a"));
    QVERIFY(rig.overlays.is_active(AppMode::PRESPLIT, "s1"));

    rig.journal.clear();
    // Refreshing must not bring back what was just hidden; inactive entries are passed over.
    rig.overlays.refresh_mode(AppMode::PREPARE);
    QVERIFY(rig.journal.empty());
}

// Qt Test calls the function with the "_data" ending first and then runs the test of the same name
// once for each row.
void TestModeManager::failing_callbacks_keep_flags_truthful_data() {
    QTest::addColumn<bool>("fail_in_show");
    QTest::newRow("show") << true;
    QTest::newRow("hide") << false;
}

void TestModeManager::failing_callbacks_keep_flags_truthful() {
    QFETCH(bool, fail_in_show);
    OverlayRig rig;
    // Only p2 can fail, in show or in hide depending on the row. Its neighbours p1 and p3 reveal
    // how far each loop came: forwards it passes p1 first, backwards p3.
    rig.overlays.register_mode_overlay(AppMode::PREPARE, "p1", rig.show("p1"), rig.hide("p1"));
    rig.overlays.register_mode_overlay(AppMode::PREPARE, "p2", rig.show("p2", fail_in_show),
                                       rig.hide("p2", !fail_in_show));
    rig.overlays.register_mode_overlay(AppMode::PREPARE, "p3", rig.show("p3"), rig.hide("p3"));

    if (fail_in_show) {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.overlays.activate(AppMode::PREPARE));
        // The loop stops at the failure; the failed entry keeps its old (inactive) flag.
        QCOMPARE(rig.journal, (Journal{"show p1", "show p2"}));
        QVERIFY(rig.overlays.is_active(AppMode::PREPARE, "p1"));
        QVERIFY(!rig.overlays.is_active(AppMode::PREPARE, "p2"));
        QVERIFY(!rig.overlays.is_active(AppMode::PREPARE, "p3"));
        QVERIFY(!rig.context.overlay_refresh);
    } else {
        // In this row show succeeds for all three entries, so the failure belongs to hide alone.
        rig.overlays.activate(AppMode::PREPARE);
        rig.journal.clear();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.overlays.deactivate(AppMode::PREPARE));
        // Reverse order stops at p2, which is inactive all the same; p1 stays shown.
        QCOMPARE(rig.journal, (Journal{"hide p3", "hide p2"}));
        QVERIFY(!rig.overlays.is_active(AppMode::PREPARE, "p2"));
        QVERIFY(rig.overlays.is_active(AppMode::PREPARE, "p1"));
    }
}

void TestModeManager::registering_again_replaces_and_keeps_place() {
    OverlayRig rig;
    rig.register_standard();
    // The replacement takes the old place: had it been appended, "show p1 again" would come after
    // "show p2".
    rig.overlays.register_mode_overlay(AppMode::PREPARE, "p1", rig.show("p1 again"));  // no hide now
    rig.overlays.activate(AppMode::PREPARE);
    QCOMPARE(rig.journal, (Journal{"show a", "show p1 again", "show p2"}));
    rig.journal.clear();
    // The earlier hide callback went with the entry it belonged to; otherwise "hide p1" would
    // follow in the journal.
    rig.overlays.deactivate(AppMode::PREPARE);
    QCOMPARE(rig.journal, (Journal{"hide p2"}));  // an entry without hide is only marked inactive
    QVERIFY(!rig.overlays.is_active(AppMode::PREPARE, "p1"));
}

int main(int argc, char** argv) {
    // Configuration looked up through the two variables comes from a scratch directory, not from
    // the user's own. They are set before the application and any window exist.
    const auto config = morcela::test::scratch_dir("mode_manager_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default format applies to surfaces created after it is set, so it comes before the
    // application and its windows.
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    TestModeManager test;
    // The result is the number of failed tests, so the process ends with 0 only when all of them
    // passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_mode_manager.moc"
