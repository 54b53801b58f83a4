// The window's actions and modes around a body: the mode follows the body, the actions follow
// the body, the Workzone and the results, the mode actions and their menu twins follow the
// mode, and PreSplit stands behind the sewing and model-size guards. Also the Explode mode
// with its view and results tree, and the pre-split kept across a trip out of PreSplit.
#include "controllers/mesh_sew.hpp"
#include "controllers/presplit.hpp"
#include "controllers/projects.hpp"
#include "geom/polydata.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/pane_factory.hpp"
#include "ui/presplit_planes.hpp"
#include "ui/sidebar_manager.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QSignalBlocker>
#include <QFileInfo>
#include <QLabel>
#include <QRadioButton>
#include <QSettings>
#include <QSlider>
#include <QSurfaceFormat>
#include <QTest>

#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using morcela::ui::modes::AppMode;

// Lets the data tables hold an AppMode in a QVariant, as addColumn and QFETCH need.
Q_DECLARE_METATYPE(AppMode)

namespace {

// An Explode view stand-in: records what the mode asks of it.
class FakeExplodeView : public QWidget, public ui::widgets::ExplodeViewApi {
    Q_OBJECT
public:
    using QWidget::QWidget;
    // Kept in the order of the calls, so that a test can compare the sequence as well as the
    // content.
    QStringList calls;
    // Holds the latest selection, each call replacing the one before.
    QStringList selected;
    QStringList load_all_final_stl(const QString& folder) override {
        // Records the folder's last part alone, which spares the tests the scratch directory's
        // full path.
        calls << "load " + QFileInfo(folder).fileName();
        // One path is returned whatever the folder holds; it is the source of the "labels 1" a
        // test expects later.
        return {folder + "/box_1.stl"};
    }
    void finalize_after_camera_set(const QStringList& files) override { calls << QString("labels %1").arg(files.size()); }
    void show_help() override { calls << "help"; }
    void hide_help() override { calls << "hide help"; }
    void dispose() override { calls << "dispose"; }
    void set_selected_paths(const QStringList& paths) override { selected = paths; }
signals:
    void selection_changed(const QStringList& paths);
};

// A results tree stand-in.
class FakeResultsTree : public QWidget, public ui::sidebars::ResultsTreeApi {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QStringList roots;
    void set_project_dir(const QString&) override {}
    void set_split_source_path(const QString&) override {}
    void apply_root_from_paths(const QString&, const QString&, const QString& results) override { roots << results; }
    // A fixed selection, which the Explode view must have received once the mode is entered.
    QStringList selected_paths() const override { return {"a.stl"}; }
    void set_selected_paths(const QStringList&) override {}
signals:
    void selection_changed(const QStringList& paths);
};

// The two stand-ins above as the window's Explode panes; the Workzone tree is the program's.
class FakeExplodePanes : public ui::PaneFactory {
public:
    // Takes over the real factory, but holds the two QPointers by reference: they belong to the
    // test and must still exist whenever a pane is made.
    FakeExplodePanes(std::unique_ptr<ui::PaneFactory> real, QPointer<FakeExplodeView>& view,
                     QPointer<FakeResultsTree>& tree)
        : real_(std::move(real)), view_(view), tree_(tree) {}
    QWidget* make_workzone_tree(QWidget* parent) override { return real_->make_workzone_tree(parent); }
    // The assignment hands the new widget to the test's QPointer as well as to the caller. That
    // pointer turns null when the widget is deleted, which is how a test sees the pane go.
    QWidget* make_results_tree(QWidget* parent) override { return tree_ = new FakeResultsTree(parent); }
    QWidget* make_explode_view(QWidget* parent) override { return view_ = new FakeExplodeView(parent); }

private:
    std::unique_ptr<ui::PaneFactory> real_;
    QPointer<FakeExplodeView>& view_;
    QPointer<FakeResultsTree>& tree_;
};

}  // namespace

// Each test gets a window of its own from init(), and cleanup() destroys it. Tests that need a
// body call load_box(), which also sets zone_, the folder from which they build their paths.
class TestActionStates : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void body_moves_the_mode_and_the_actions();
    void mode_actions_and_menu_twins_follow_the_mode_data();
    void mode_actions_and_menu_twins_follow_the_mode();
    void presplit_refused_while_sewing();
    void presplit_size_guard_data();
    void presplit_size_guard();
    void split_menu_entry_starts_the_split();
    void explode_left_when_its_results_go();
    void explode_offered_after_a_split_killed_in_its_commit();
    void explode_shows_the_results_in_its_view();
    void presplit_kept_across_a_trip_to_prepare();
    void plane_step_slider_stores_the_step();

private:
    // A box body of the given size in a Workzone, loaded and sewn.
    void load_box(double size_mm, bool with_results = false);
    std::unique_ptr<MainWindow> win_;
    fs::path zone_;
};

void TestActionStates::init() {
    win_ = std::make_unique<MainWindow>();
    win_->show();
    // Several tests ask whether a widget is visible, which holds only once the window itself is
    // shown.
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

void TestActionStates::cleanup() {
    // Cleared before the window is destroyed, so that teardown meets an unmodified project
    // whatever the test did.
    win_->project_modified = false;
    win_.reset();
}

void TestActionStates::load_box(double size_mm, bool with_results) {
    zone_ = test::scratch_dir("action_states_zone");
    const fs::path body = zone_ / "box.stl";
    test::write_box_stl(body, 0.0, size_mm);
    // The results are written before the body is loaded, so they are already in place when the
    // window looks for them.
    if (with_results) test::write_split_results(zone_, body);
    QVERIFY(controllers::load_stl_from_path(*win_, body, false, false, false));
    // Polls while running the event loop, so that the sewing can report its end. Waiting here
    // matters because PreSplit is refused while a sewing is under way.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->set_project_dir(zone_);
    // Comes last, when the body, the folder and any results are all in place for the actions to be
    // judged by.
    win_->update_action_states();
}

void TestActionStates::body_moves_the_mode_and_the_actions() {
    const Ui_MainWindow& ui = *win_->ui;
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));
    // The object name serves as the failure message, since the loop would otherwise not tell which
    // action was wrong.
    for (QAction* action : {ui.actionSave, ui.actionPrepareMode, ui.actionPreSplitPart, ui.actionPrepareScale,
                            ui.actionSplit_Part_2, ui.actionExplode, ui.actionExportWorkzone3mf})
        QVERIFY2(!action->isEnabled(), qPrintable(action->objectName()));
    QVERIFY(!ui.radioButton_Custom->isEnabled());

    load_box(20.0);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    for (QAction* action : {ui.actionSave, ui.actionPrepareMode, ui.actionPreSplitPart, ui.actionPrepareScale,
                            ui.actionPrepareExtract, ui.actionExportWorkzone3mf})
        QVERIFY2(action->isEnabled(), qPrintable(action->objectName()));
    QVERIFY(!ui.actionSplit_Part_2->isEnabled());  // no boxes, and not in PreSplit
    QVERIFY(!ui.actionExplode->isEnabled());       // no results
    QVERIFY(ui.radioButton_Custom->isEnabled());
    QVERIFY(ui.actionPrepare_Mode_Menu->isEnabled());  // the twin follows

    // Without a body: WAITING from any mode, and the template falls back to the pyramid.
    win_->mode_manager->request(AppMode::PRESPLIT);
    {
        const QSignalBlocker quiet(win_->ui->radioButton_Custom);  // as a project with a custom template loads
        win_->ui->radioButton_Custom->setChecked(true);
    }
    // Set by hand because the blocked signal kept the radio button from passing its choice on.
    // Both are now custom, so the checks below catch either one being left behind.
    win_->presplit().tenon_template_kind = core::TenonTemplateKind::custom;
    QVERIFY(controllers::new_project(*win_, false));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));
    QVERIFY(ui.radioButton_Pyramide->isChecked());
    QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::pyramide);
    // With no body, the Prepare action must not stay checked, though Prepare was the mode before
    // PreSplit.
    QVERIFY(!ui.actionPrepareMode->isChecked());
}

// Qt Test fills this table before init() makes the window, so the rows carry object names instead
// of pointers. The test looks each one up in its own window.
void TestActionStates::mode_actions_and_menu_twins_follow_the_mode_data() {
    QTest::addColumn<QString>("action");  // the toolbar action clicked, or its menu twin
    QTest::addColumn<AppMode>("mode");
    QTest::newRow("presplit") << "actionPreSplitPart" << AppMode::PRESPLIT;
    QTest::newRow("presplit from the menu") << "actionPre_Split_the_Part" << AppMode::PRESPLIT;
    QTest::newRow("explode") << "actionExplode" << AppMode::EXPLODE;
    QTest::newRow("explode from the menu") << "actionExplode_Mode_Menu" << AppMode::EXPLODE;
}

void TestActionStates::mode_actions_and_menu_twins_follow_the_mode() {
    QFETCH(QString, action);
    QFETCH(AppMode, mode);
    // Results are written too, because Explode is disabled without them and triggering a disabled
    // action does nothing.
    load_box(20.0, true);
    QVERIFY(win_->ui->actionExplode->isEnabled());
    win_->findChild<QAction*>(action)->trigger();
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(mode));
    const Ui_MainWindow& ui = *win_->ui;
    // Each toolbar action with its menu twin and the mode they stand for. In an "explode" row the
    // third pair must be checked and the other two unchecked, whichever of the twins was
    // triggered.
    const std::vector<std::tuple<QAction*, QAction*, AppMode>> pairs{
        {ui.actionPrepareMode, ui.actionPrepare_Mode_Menu, AppMode::PREPARE},
        {ui.actionPreSplitPart, ui.actionPre_Split_the_Part, AppMode::PRESPLIT},
        {ui.actionExplode, ui.actionExplode_Mode_Menu, AppMode::EXPLODE}};
    for (const auto& [primary, twin, owner] : pairs) {
        QCOMPARE(primary->isChecked(), owner == mode);
        QCOMPARE(twin->isChecked(), owner == mode);
    }
    // Unchecking goes back to Prepare.
    win_->findChild<QAction*>(action)->trigger();
    // The second trigger unchecks the action, and with no other mode chosen the window must settle
    // in Prepare with both of its actions checked.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(ui.actionPrepareMode->isChecked() && ui.actionPrepare_Mode_Menu->isChecked());
}

void TestActionStates::presplit_refused_while_sewing() {
    load_box(20.0);
    // A sewing worker that has not finished yet.
    win_->_mesh_sew_worker = new workers::MeshSewWorker(workers::SewInput::of(win_->polydata), zone_ / "box.stl",
                                                        std::nullopt, std::nullopt, win_.get());
    // Shared with the watch, which fills it in when the message box appears.
    auto text = std::make_shared<QString>();
    {
        // Armed before the trigger, because the box waits for an answer and the test cannot go on
        // to press the button itself.
        auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
        win_->ui->actionPreSplitPart->trigger();
        // Proves that a box did appear and was answered; without it a silent refusal would pass.
        QVERIFY(*watch);
    }
    QVERIFY(text->startsWith("The mesh is still being prepared"));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    // Triggering a checkable action checks it at once, so a refusal has to uncheck it again, and
    // its menu twin with it.
    QVERIFY(!win_->ui->actionPreSplitPart->isChecked());
    QVERIFY(!win_->ui->actionPre_Split_the_Part->isChecked());
    // Deleted here so that the window is torn down with no sewing pending.
    delete win_->_mesh_sew_worker.data();
}

void TestActionStates::presplit_size_guard_data() {
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("answer");  // the button pressed, 0 when no box must show
    QTest::addColumn<QString>("text");
    QTest::addColumn<AppMode>("mode");
    // The sizes cover the three outcomes: 5,000 mm passes, 6,200 mm asks first, and 30,000 mm lies
    // beyond the 25 m limit that the refusal states.
    QTest::newRow("5 m passes without a word") << 5000.0 << 0 << QString() << AppMode::PRESPLIT;
    QTest::newRow("6.2 m, No") << 6200.0 << int(QMessageBox::No)
                               << "Warning: the model is very large.\nModel size: 6,200 mm (6.2 m)\nAre you sure?"
                               << AppMode::PREPARE;
    // The text is left empty, which skips its comparison: the "No" row already checks the same
    // warning.
    QTest::newRow("6.2 m, Yes") << 6200.0 << int(QMessageBox::Yes) << QString() << AppMode::PRESPLIT;
    // The box offers no way on, so OK leaves the window in Prepare.
    QTest::newRow("30 m refused") << 30000.0 << int(QMessageBox::Ok)
                                  << "Presplit refused: the model is too large.\nModel size: 30,000 mm (30.0 m)\n"
                                     "Maximum allowed size: 25 m\n\nCheck its size with the Scale tool in Prepare "
                                     "mode: a plain number is a factor, add mm for a size in millimeters (400mm)."
                                  << AppMode::PREPARE;
}

void TestActionStates::presplit_size_guard() {
    QFETCH(double, size);
    QFETCH(int, answer);
    QFETCH(QString, text);
    QFETCH(AppMode, mode);
    load_box(size);
    auto shown = std::make_shared<QString>();
    // Stays empty in the row without a box, where nothing is to be pressed.
    std::optional<test::DialogWatch> watch;
    if (answer) watch.emplace(test::press_in_next_message_box(QMessageBox::StandardButton(answer), shown));
    win_->ui->actionPreSplitPart->trigger();
    // The first star opens the optional, the second asks the watch whether its box was answered.
    if (watch) QVERIFY(**watch);
    if (!text.isEmpty()) QCOMPARE(*shown, text);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(mode));
    // The click alone had checked the action, so after "No" or a refusal it must be unchecked
    // again.
    QCOMPARE(win_->ui->actionPreSplitPart->isChecked(), mode == AppMode::PRESPLIT);
}

void TestActionStates::split_menu_entry_starts_the_split() {
    load_box(20.0, true);  // a previous result: the Split asks before replacing it
    win_->mode_manager->request(AppMode::PRESPLIT);
    // Entering PreSplit lays out the boxes, and the Split actions depend on them as well as on the
    // mode.
    QVERIFY(!win_->presplit().grid_cubes.empty());
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
    QVERIFY(win_->ui->actionSplit_the_Part_Add_centering_Pyramides->isEnabled());
    auto shown = std::make_shared<QString>();
    // Cancel ends the test at the question, so that no real split has to run; the question itself
    // shows that the menu entry reached the Split.
    auto watch = test::press_in_next_message_box(QMessageBox::Cancel, shown);
    win_->ui->actionSplit_the_Part_Add_centering_Pyramides->trigger();
    QVERIFY(*watch);
    QVERIFY(shown->contains("A split result already exists for this model."));
    QVERIFY(!win_->_split_worker);  // cancelled: nothing started
}

void TestActionStates::explode_left_when_its_results_go() {
    load_box(20.0, true);
    win_->ui->actionExplode->trigger();
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::EXPLODE));
    // The folder is deleted behind the window's back, so the window can learn of it only through
    // the update that follows.
    fs::remove_all(core::results_dir_for(zone_, zone_ / "box.stl", "split"));
    win_->update_action_states();
    // Explode cannot stay active without results, so the update must change the mode as well as
    // disable the action.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(!win_->ui->actionExplode->isEnabled());
    QVERIFY(!win_->ui->actionExplode->isChecked());
}

// A Split killed between the two renames of its commit left the previous results aside and its
// new set staged: opening the body puts the previous results back, and Explode shows them.
void TestActionStates::explode_offered_after_a_split_killed_in_its_commit() {
    // Repeats the steps of load_box() instead of calling it, because the results folder has to be
    // altered after it is written and before the body is loaded.
    zone_ = test::scratch_dir("action_states_zone");
    const fs::path body = zone_ / "box.stl";
    test::write_box_stl(body, 0.0, 20.0);
    const fs::path results = test::write_split_results(zone_, body);
    // The two hidden names below are built from this one, so a change in the naming fails here
    // instead of quietly testing folders that nothing looks for.
    QCOMPARE(results.filename().string(), std::string("splits_box"));
    fs::rename(results, zone_ / ".splits_box.old");
    fs::create_directory(zone_ / ".splits_box.partial");
    QVERIFY(controllers::load_stl_from_path(*win_, body, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->set_project_dir(zone_);
    win_->update_action_states();
    // The previous results must be back under their own name, with the set-aside copy gone, which
    // shows a move and not a second copy.
    QVERIFY(fs::is_directory(results));
    QVERIFY(!fs::exists(zone_ / ".splits_box.old"));
    QVERIFY(win_->ui->actionExplode->isEnabled());
    win_->ui->actionExplode->trigger();
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::EXPLODE));
}

void TestActionStates::explode_shows_the_results_in_its_view() {
    QPointer<FakeExplodeView> view;
    QPointer<FakeResultsTree> tree;
    // Must come before Explode is requested, since the mode takes its panes from the factory. The
    // real factory moves into the new one, which then replaces it in the window.
    win_->pane_factory = std::make_unique<FakeExplodePanes>(std::move(win_->pane_factory), view, tree);
    load_box(20.0, true);
    win_->mode_manager->request(AppMode::EXPLODE);
    QVERIFY(view && tree);
    QCOMPARE(win_->explode().explode_widget.data(), view.data());
    QVERIFY(view->isVisible());
    QVERIFY(!win_->vtk_widget->isVisible());
    QCOMPARE(win_->sidebar_manager->current_widget(), tree.data());
    QCOMPARE(view->selected, QStringList{"a.stl"});  // the tree's selection applied
    // Waits, because the help comes after the mode change has returned; by then the two calls
    // compared below have been recorded.
    QTRY_VERIFY(view->calls.contains("help"));        // overlays once the labels are built
    const QString folder = QString::fromStdString(core::results_dir_for(zone_, zone_ / "box.stl").filename().string());
    // The load must come first, as the labels are made for the files it returned, here one.
    QCOMPARE(view->calls.mid(0, 2), (QStringList{"load " + folder, "labels 1"}));
    // A later choice in the tree must reach the view too, replacing "a.stl" instead of adding to
    // it.
    emit tree->selection_changed({"b.stl"});
    QCOMPARE(view->selected, QStringList{"b.stl"});

    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->vtk_widget->isVisible());
    // The window drops its pointer at once, while the widgets may live on until the event loop
    // deletes them; hence the waits below.
    QVERIFY(!win_->explode().explode_widget);
    QTRY_VERIFY(!view);  // deleted
    QTRY_VERIFY(!tree);  // a fresh tree next time
}

void TestActionStates::presplit_kept_across_a_trip_to_prepare() {
    // Reads the positions anew at each call, so that the copies taken below show the planes at
    // different moments.
    const auto grid = [this] { return planning::grid_axis_positions(current_planes_config(*win_)); };
    load_box(20.0);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->presplit().planes_created);
    const auto default_grid = grid();
    controllers::move_planes_by_step(*win_, "x", 1);
    const auto kept = grid();
    // Without a real difference from the default grid, a grid merely rebuilt on return would pass
    // for the kept one.
    QVERIFY(kept != default_grid);

    win_->mode_manager->request(AppMode::PREPARE);
    // Outside PreSplit the planes themselves are gone, and their layout waits in
    // pending_presplit_planes for the way back.
    QVERIFY(win_->presplit().planes.empty());
    QVERIFY(win_->presplit().pending_presplit_planes);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->presplit().planes_created);
    QVERIFY(grid() == kept);  // the planes come back as they were left

    // A body grown in between, out of the kept planes' reach, gets the default grid.
    win_->mode_manager->request(AppMode::PREPARE);
    // Changes the geometry inside the window's own polydata, without loading a body, which could
    // reset the kept planes by another route. The box now runs from -300 to 300, far beyond the 20
    // mm one.
    win_->polydata->DeepCopy(geom::to_polydata(test::box_mesh(-300.0, 300.0)));
    win_->mode_manager->request(AppMode::PRESPLIT);
    QVERIFY(win_->presplit().planes_created);
    QVERIFY(grid() != kept);
}

void TestActionStates::plane_step_slider_stores_the_step() {
    // The slider counts in tenths of a millimeter, so 5 means 0.5 mm. No body is needed for this.
    win_->ui->slPlaneStep->setValue(5);
    QCOMPARE(win_->presplit().plane_move_step_mm, 0.5);
    QCOMPARE(win_->ui->lbPlaneStep->text(), QString("Step: 0.5 mm"));
    QCOMPARE(morcela::widgets::app_settings()->value("plane_move_step_mm").toDouble(), 0.5);
    // The setting outlives the window, so it is removed lest a later test start with this step.
    morcela::widgets::app_settings()->remove("plane_move_step_mm");
}

int main(int argc, char** argv) {
    // Set before the application and any window exist, so that settings are read from and written
    // to a scratch folder and not the user's own.
    const auto config = test::scratch_dir("action_states_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Qt takes the default format into account for contexts made later, so it has to be set before
    // the application is constructed. This and the environment are why main is written out here
    // instead of coming from a QTEST macro.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestActionStates test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_action_states.moc"
