// The window's top toolbar row, the Prepare tool actions, the side trees made by the
// optional makers, the Workzone folder observer and the options panel's wiring.
#include "controllers/mesh_sew.hpp"
#include "core/material.hpp"
#include "planning/printers.hpp"
#include "ui/joint_radios.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/base_mode.hpp"
#include "ui/pane_factory.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/sidebar_manager.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/vtk_view.hpp"
#include "widgets/icon_provider.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>
#include <initializer_list>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using morcela::ui::modes::AppMode;

namespace {

// A side tree as the later tree classes present themselves: their interfaces, and signals by name.
class FakeTree : public QWidget, public sidebars::WorkzoneTreeApi, public sidebars::ResultsTreeApi {
    Q_OBJECT

public:
    using QWidget::QWidget;

    // The "<unset>" start value tells a setter that was never called from one called with an empty
    // path. A later comparison with QString() therefore passes only if the window really handed
    // over an empty path.
    QString project_dir = "<unset>";
    QString stl_path = "<unset>";
    QString split_source = "<unset>";
    QStringList selection;
    // Mutable because the counting happens in a const override of the interface.
    mutable int reports = 0;  // asked for its ticked files (a refresh of the previews)

    void set_project_dir(const QString& folder) override { project_dir = folder; }
    void set_current_stl_path(const QString& path) override { stl_path = path; }
    void set_split_source_path(const QString& path) override { split_source = path; }
    QStringList selected_paths() const override { return selection; }
    // The empty map means that nothing is ticked, so a refresh adds one to the count and has no
    // file to show. Tests compare the exact count, so an extra refresh makes them fail just as a
    // lost one does.
    QVariantMap iter_checked_paths() const override {
        ++reports;
        return {};
    }
    QStringList iter_ghost_paths() const override { return {}; }
    void apply_root_from_paths(const QString&, const QString&, const QString&) override {}
    void set_selected_paths(const QStringList& paths) override { selection = paths; }

signals:
    // This class is local to this file, so the window cannot name it and can only find these
    // signals through Qt's meta-object. Their names and argument types must stay as they are: a
    // changed one would still compile here, but the connection would be lost.
    void file_activated(const QString& path);
    void file_visibility_changed(const QString& path, bool visible);
    void file_ghost_mode_changed(const QString& path, bool ghost);
    void selection_changed(const QStringList& paths);
};

// Makes fake trees and counts them; no Explode view.
class FakePanes : public PaneFactory {
public:
    // Keeps references to the counters, so the counts can be read from the test object after the
    // factory has moved into the window. The counters must outlive the factory.
    FakePanes(int& workzone_made, int& results_made) : workzone_made_(workzone_made), results_made_(results_made) {}

    QWidget* make_workzone_tree(QWidget* parent) override {
        ++workzone_made_;
        auto* tree = new FakeTree(parent);
        tree->setObjectName("fakePrepareTree");
        // Set before the tree is handed over, so a selection already exists when the window first
        // reads it. The tests expect it to be applied without any signal.
        tree->selection = {"/wz/a.stl", "/wz/b.stl"};
        return tree;
    }
    QWidget* make_results_tree(QWidget* parent) override {
        ++results_made_;
        auto* tree = new FakeTree(parent);
        tree->setObjectName("fakeResultsTree");
        tree->selection = {"/wz/splits_a/a_1.stl"};
        return tree;
    }
    // A null result stands for having no view. The test that needs one puts its own FakeView into
    // the window.
    QWidget* make_explode_view(QWidget*) override { return nullptr; }

private:
    int& workzone_made_;
    int& results_made_;
};

// Plain widgets for trees, or a maker that fails.
class PlainPanes : public PaneFactory {
public:
    QWidget* make_workzone_tree(QWidget* parent) override { return new QWidget(parent); }
    // Throws instead of returning null, to show the difference between a maker that fails and one
    // that is absent.
    QWidget* make_results_tree(QWidget*) override { throw std::runtime_error("no results"); }
    QWidget* make_explode_view(QWidget*) override { return nullptr; }
};

// An Explode view that keeps the selection it is given.
class FakeView : public QWidget, public ui::widgets::ExplodeViewApi {
public:
    using QWidget::QWidget;
    QStringList selected;
    void set_selected_paths(const QStringList& paths) override { selected = paths; }
};

// Turns paths into the same keys that the window stores in its path sets, so expected and actual
// sets compare equal however a path was spelled. The result of the normalizing call is
// dereferenced without a test, so pass only paths that have a key. Order and duplicates do not
// matter in a set.
std::set<std::string> keys_of(std::initializer_list<fs::path> paths) {
    std::set<std::string> keys;
    for (const fs::path& path : paths) keys.insert(*_normalize_prepare_path(path));
    return keys;
}

// An icons folder with plain pictures for the toolbar buttons, made the provider's root.
void toolbar_icons() {
    // The pictures are 64x64, larger than both icon sizes checked below (48 and 36), so they are
    // scaled down and not up.
    const fs::path root = test::scratch_dir("main_window_panes_icons");
    const std::vector<std::pair<const char*, QColor>> pictures{
        {"Open64.png", QColor("#3a7bd5")},        {"Save64.png", QColor("#3a7bd5")},
        {"SaveAs64.png", QColor("#3a7bd5")},      {"wz_folder.png", QColor("#e0a030")},
        {"PrepareMode64.png", QColor("#2e9e5b")}, {"PreSplit64.png", QColor("#c0392b")},
        {"Split64.png", QColor("#8e44ad")},       {"Explode64.png", QColor("#d35400")},
        {"Parameters64.png", QColor("#7f8c8d")},  {"zoom_all.png", QColor("#16a085")},
        {"section.png", QColor("#16a085")},       {"display_triangles.png", QColor("#16a085")},
        {"Help64.png", QColor("#2c3e50")},
    };
    for (const auto& [name, colour] : pictures) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(colour);
        image.save(QString::fromStdString((root / name).string()), "PNG");
    }
    morcela::widgets::set_icon_root_candidates({root});
}

// The toolbar's entries: object names of actions, "<spacer>" for an expanding widget.
QStringList toolbar_entries(QToolBar* bar) {
    QStringList out;
    // A plain action also has a widget in the bar, its tool button, so the widget is looked at
    // only for a QWidgetAction, which is what adding a widget to a toolbar creates. An inserted
    // widget that does not expand falls through to its action's object name.
    for (QAction* action : bar->actions()) {
        auto* widget_action = qobject_cast<QWidgetAction*>(action);
        QWidget* widget = widget_action ? bar->widgetForAction(action) : nullptr;
        if (widget && widget->sizePolicy().horizontalPolicy() == QSizePolicy::Expanding)
            out << "<spacer>";
        else
            out << action->objectName();
    }
    return out;
}

// Separators are written as "--" so that their position is compared too, and is not lost among
// actions with an empty name.
QStringList object_names(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* action : actions) out << (action->isSeparator() ? QString("--") : action->objectName());
    return out;
}

// The order is the menu order, and the tests index into it. It runs parallel to PREPARE_LABELS:
// index 6 is actionPrepareExtract here and "Extract" there, index 7 is actionPrepareDuzeZorur and
// "Auto-Shell". It must stay above PREPARE_MENU, which is built from it during static
// initialization in order of definition.
const QStringList PREPARE_TOOLS{"actionPrepareScale",     "actionPrepareSimplify",       "actionPrepareAnalyze",
                                "actionPrepareRepair",    "actionPrepareRotate",         "actionPrepareColorize",
                                "actionPrepareExtract",   "actionPrepareDuzeZorur",      "actionPrepareCreateCutPlane",
                                "actionPrepareCutByPlane"};
// The Prepare menu: its mode entry, a separator, then the tools.
const QStringList PREPARE_MENU = QStringList{"actionPrepare_Mode_Menu", "--"} + PREPARE_TOOLS;
// One label for each entry of PREPARE_TOOLS, in the same order. Add, move or remove entries in
// both lists together.
const QStringList PREPARE_LABELS{"Scale",      "Simplify", "Analyze",    "Repair",           "Rotate",
                                 "Colorize",   "Extract",  "Auto-Shell", "Create Cut Plane", "Cut by Plane/Spline"};

}  // namespace

// Qt Test runs init() and cleanup() around each test function, and around each row of a
// data-driven one, so no test sees a window changed by another. A slot ending in _data supplies
// the rows for the slot of the same name without that ending.
class TestMainWindowPanes : public QObject {
    Q_OBJECT

private slots:
    // Runs before the first init(), so the pictures and the icon root are in place before any
    // window of this test is built.
    void initTestCase() { toolbar_icons(); }
    // Takes the scratch folder back out of the provider, whose root candidates are set through a
    // free function and so outlast the windows.
    void cleanupTestCase() { morcela::widgets::set_icon_root_candidates({}); }
    void init();
    void cleanup();

    void top_row_centres_the_four_steps();
    void prepare_menu_ends_with_the_ten_tools();
    void missing_prepare_action_is_made_in_its_place();
    void prepare_tree_is_made_once_and_refreshed_on_every_call();
    void prepare_tree_signals_reach_the_window();
    void tree_without_signals_or_selection_is_usable();
    void no_maker_gives_no_tree();
    void failing_maker_keeps_nothing();
    void releasing_the_results_tree_data();
    void releasing_the_results_tree();
    void new_workzone_folder_reroots_both_trees();
    void joint_radios_switch_the_option_groups_data();
    void joint_radios_switch_the_option_groups();
    void joint_radios_read_and_show_every_mode();
    void printer_fields_reach_their_handlers();
    void build_volume_fields_ask_for_a_grid_rebuild();

private:
    // Makers of fake trees that count the trees made.
    void install_makers();

    std::unique_ptr<MainWindow> win_;
    // Written by FakePanes through references. explode_made_ is the one passed as its count of
    // results trees.
    int prepare_made_ = 0;
    int explode_made_ = 0;
};

// The tests check visibility, geometry and splitter sizes, which mean little before the window is
// on screen. So the window is shown, its exposure awaited, and pending events such as layout
// requests handled before a test body starts.
void TestMainWindowPanes::init() {
    win_ = std::make_unique<MainWindow>();
    prepare_made_ = explode_made_ = 0;
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    QCoreApplication::processEvents();
}

void TestMainWindowPanes::cleanup() { win_.reset(); }

// Replaces any factory the window already has. Call it before the first request for a tree,
// because a tree once made is kept and the counters would miss it.
void TestMainWindowPanes::install_makers() {
    win_->pane_factory = std::make_unique<FakePanes>(prepare_made_, explode_made_);
}

void TestMainWindowPanes::top_row_centres_the_four_steps() {
    const Ui_MainWindow& ui = *win_->ui;
    QCOMPARE(toolbar_entries(ui.toolBar),
             (QStringList{"<spacer>", "actionPrepareMode", "actionPreSplitPart", "actionSplit_Part_2", "actionExplode",
                          "<spacer>", "actionGeneralParameters", "actionZoomAll", "actionSectionView",
                          "actionDisplayTriangles", "actionHelp"}));
    QCOMPARE(toolbar_entries(ui.File_toolBar), (QStringList{"actionNew", "actionOpen", "actionSave", "actionSave_As",
                                                            "actionExportWorkzone3mf"}));
    // The mode toolbar is out of the window's layout.
    QVERIFY(ui.Prepare_toolBar->actions().isEmpty());
    QVERIFY(!ui.Prepare_toolBar->isVisible());
    QCOMPARE(win_->toolBarArea(ui.Prepare_toolBar), Qt::NoToolBarArea);
    for (QToolBar* bar : {ui.File_toolBar, ui.toolBar}) {
        QVERIFY(bar->isVisible());
        QVERIFY(bar->isMovable());
        QCOMPARE(win_->toolBarArea(bar), Qt::TopToolBarArea);
    }

    // The steps: text under a 48x48 icon; the other buttons keep the form's 36x36.
    for (QAction* step : {ui.actionPrepareMode, ui.actionPreSplitPart, ui.actionSplit_Part_2, ui.actionExplode}) {
        // For a plain action the toolbar makes a QToolButton itself, and style and icon size can
        // be set on that button apart from the bar's own values.
        auto* button = qobject_cast<QToolButton*>(ui.toolBar->widgetForAction(step));
        QVERIFY2(button, qPrintable(step->objectName()));
        QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QCOMPARE(button->iconSize(), QSize(48, 48));
    }
    for (QAction* other : {ui.actionGeneralParameters, ui.actionZoomAll}) {
        auto* button = qobject_cast<QToolButton*>(ui.toolBar->widgetForAction(other));
        QVERIFY2(button, qPrintable(other->objectName()));
        QCOMPARE(button->iconSize(), QSize(36, 36));
        // Compared with the bar's style and not with a fixed one, since only the four steps depart
        // from it.
        QCOMPARE(button->toolButtonStyle(), ui.toolBar->toolButtonStyle());
    }

    // The rectangle spans both toolbars, so the saved picture shows the whole row. Only the saving
    // is checked; the picture is there for a person to look at.
    const QRect row = ui.File_toolBar->geometry().united(ui.toolBar->geometry());
    const QImage image = win_->grab(row).toImage();
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / "main_window_top_row.png").string())));

    // The two spacers share the free room equally, so the steps sit in the middle of it.
    QList<QWidget*> spacers;
    // The entry list compared at the start of this test has exactly two inserted widgets, both
    // spacers, so every QWidgetAction found here is one of them.
    for (QAction* action : ui.toolBar->actions())
        if (qobject_cast<QWidgetAction*>(action)) spacers << ui.toolBar->widgetForAction(action);
    QCOMPARE(spacers.size(), 2);
    QVERIFY(spacers[0]->width() > 0);
    // Two pixels of difference are allowed because the room cannot always be halved: 301 pixels
    // give 150 and 151.
    QVERIFY(std::abs(spacers[0]->width() - spacers[1]->width()) <= 2);
}

void TestMainWindowPanes::prepare_menu_ends_with_the_ten_tools() {
    QMenu* menu = win_->ui->menuPrepare;
    QCOMPARE(object_names(menu->actions()), PREPARE_MENU);
    QStringList labels;
    // Skips the mode entry and the separator, which leaves the ten tools.
    for (QAction* action : menu->actions().mid(2)) labels << action->text();
    QCOMPARE(labels, PREPARE_LABELS);
    // The tools that the form lacks are the window's, stored on the form.
    for (QAction* made : {win_->ui->actionPrepareSimplify, win_->ui->actionPrepareColorize,
                          win_->ui->actionPrepareExtract}) {
        QVERIFY(made);
        // The window as parent means that these actions are deleted with it.
        QCOMPARE(made->parent(), static_cast<QObject*>(win_.get()));
    }
    // Running it again changes nothing.
    win_->_ensure_prepare_actions();
    QCOMPARE(object_names(menu->actions()), PREPARE_MENU);
}

void TestMainWindowPanes::missing_prepare_action_is_made_in_its_place() {
    Ui_MainWindow& ui = *win_->ui;
    // Pointers to members let one loop both clear the form's field and read it again. The three
    // cases are a tool in the middle, the first and the last, so that an insertion that merely
    // appends would be caught by the first two.
    const std::vector<std::pair<QAction* Ui_MainWindow::*, int>> missing{
        {&Ui_MainWindow::actionPrepareExtract, 6},
        {&Ui_MainWindow::actionPrepareScale, 0},
        {&Ui_MainWindow::actionPrepareCutByPlane, 9},
    };
    for (const auto& [member, index] : missing) {
        // Deleting a QAction also takes it out of its menu, so 12 entries (mode entry, separator,
        // ten tools) become 11. The form's field is a raw pointer that would be left dangling,
        // hence the reset to null before the window is asked to fill the gap.
        QPointer<QAction> old = ui.*member;
        delete old.data();
        ui.*member = nullptr;
        QCOMPARE(ui.menuPrepare->actions().size(), 11);

        win_->_ensure_prepare_actions();
        QAction* made = ui.*member;
        QVERIFY(made);
        QCOMPARE(made->objectName(), PREPARE_TOOLS[index]);
        QCOMPARE(made->text(), PREPARE_LABELS[index]);
        // The tools start at menu position 2, so Extract (index 6) belongs at 8, Scale (0) at 2
        // and Cut by Plane (9) at 11, the last place.
        QCOMPARE(ui.menuPrepare->actions().at(2 + index), made);
        QCOMPARE(object_names(ui.menuPrepare->actions()), PREPARE_MENU);
    }
}

void TestMainWindowPanes::prepare_tree_is_made_once_and_refreshed_on_every_call() {
    const fs::path folder = test::scratch_dir("panes_workzone");
    // Set before any tree exists, so the root checked further down must have been passed on when
    // the tree was made, not by a later folder change.
    win_->set_project_dir(folder);
    install_makers();

    QWidget* first = win_->get_prepare_sidebar();
    auto* tree = qobject_cast<FakeTree*>(first);
    QVERIFY(tree);
    // The panel is reached through a dynamic property of the tree widget. Reading it again after
    // the second call shows that the panel, like the tree, is not made twice.
    QObject* extract_panel = first->property("extract_panel").value<QObject*>();
    QVERIFY(extract_panel);  // the Extract panel sits under the tree
    QCOMPARE(extract_panel->parent(), first);
    QWidget* second = win_->get_prepare_sidebar();
    QCOMPARE(second, first);
    QCOMPARE(prepare_made_, 1);
    QCOMPARE(tree->reports, 2);  // the previews refreshed on each call
    QCOMPARE(win_->_prepare_selected_paths, keys_of({"/wz/a.stl", "/wz/b.stl"}));  // the tree's selection applied
    QCOMPARE(first->property("extract_panel").value<QObject*>(), extract_panel);
    QCOMPARE(win_->_prepare_sidebar_widget.data(), first);

    // Made in the left pane's stack, rooted on the Workzone.
    auto* stack = qobject_cast<QStackedWidget*>(win_->sidebar_stack.data());
    QVERIFY(stack->indexOf(first) >= 0);
    QCOMPARE(tree->project_dir, QString::fromStdString(folder.string()));
    // No body is open, so an empty path is expected. The start value "<unset>" would fail here,
    // which proves that the setter was called.
    QCOMPARE(tree->stl_path, QString());

    // The modes show it through the left-pane manager.
    win_->sidebar_manager->show(first, AppMode::PREPARE);
    QCoreApplication::processEvents();
    QVERIFY(first->isVisible());
    // Index 0 is the left pane; a size of 0 would mean that it is collapsed.
    QVERIFY(qobject_cast<QSplitter*>(win_->main_splitter.data())->sizes()[0] > 0);
}

void TestMainWindowPanes::prepare_tree_signals_reach_the_window() {
    const fs::path zone = test::scratch_dir("panes_tree_signals");
    // Real files are needed because activating one opens it as the body.
    for (const char* name : {"a.stl", "b.stl", "c.stl"}) test::write_box_stl(zone / name, 0.0, 10.0);
    win_->set_project_dir(zone);
    install_makers();
    auto* tree = qobject_cast<FakeTree*>(win_->get_prepare_sidebar());
    QVERIFY(tree);
    const auto text = [](const fs::path& path) { return QString::fromStdString(path.string()); };

    emit tree->file_activated(text(zone / "a.stl"));  // opened as the body
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone / "a.stl"));
    // Opening a body can leave sewing work running. The test waits up to ten seconds for it to
    // end, so that the following signals and the window's destruction do not overlap with it.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    emit tree->file_visibility_changed(text(zone / "b.stl"), true);
    QCOMPARE(win_->_prepare_visible_paths, keys_of({zone / "b.stl"}));
    emit tree->file_ghost_mode_changed(text(zone / "b.stl"), true);
    QCOMPARE(win_->_prepare_ghost_paths, keys_of({zone / "b.stl"}));
    // The new selection replaces the old one: the two /wz paths the tree was made with must be
    // gone from the set.
    emit tree->selection_changed({text(zone / "a.stl"), text(zone / "c.stl")});
    QCOMPARE(win_->_prepare_selected_paths, keys_of({zone / "a.stl", zone / "c.stl"}));

    // The results tree's selection reaches the Explode view only.
    FakeView view;
    // The view has to be in place before the results tree is requested, because the tree's first
    // selection is expected in it straight away.
    win_->explode().explode_widget = &view;
    auto* results = qobject_cast<FakeTree*>(win_->get_explode_sidebar());
    QVERIFY(results);
    QCOMPARE(view.selected, QStringList{"/wz/splits_a/a_1.stl"});
    emit results->selection_changed({"/wz/splits_a/a_2.stl"});
    QCOMPARE(view.selected, QStringList{"/wz/splits_a/a_2.stl"});
    QCOMPARE(win_->_prepare_selected_paths, keys_of({zone / "a.stl", zone / "c.stl"}));
    // The view is a local object and dies at the end of this function, while the window lives
    // until cleanup(), so the window must let go of it first.
    win_->explode().explode_widget = nullptr;
}

// A bare QWidget has neither the tree interfaces nor the signals. The window must still keep it,
// return the same one on the next call, and treat its selection as empty.
void TestMainWindowPanes::tree_without_signals_or_selection_is_usable() {
    win_->pane_factory = std::make_unique<PlainPanes>();
    QWidget* tree = win_->get_prepare_sidebar();
    QVERIFY(tree);
    QCOMPARE(win_->get_prepare_sidebar(), tree);
    QVERIFY(win_->_prepare_selected_paths.empty());
}

void TestMainWindowPanes::no_maker_gives_no_tree() {
    // With no factory at all, both requests must return null and add no page to the left pane's
    // stack.
    win_->pane_factory.reset();
    QCOMPARE(win_->get_prepare_sidebar(), nullptr);
    QCOMPARE(win_->get_explode_sidebar(), nullptr);
    QCOMPARE(qobject_cast<QStackedWidget*>(win_->sidebar_stack.data())->count(), 0);
    // Releasing nothing is harmless.
    win_->release_explode_sidebar();
}

void TestMainWindowPanes::failing_maker_keeps_nothing() {
    // A maker that fails reaches the caller, and nothing is kept.
    win_->pane_factory = std::make_unique<PlainPanes>();
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, win_->get_explode_sidebar());
    QVERIFY(!win_->explode()._explode_sidebar_widget);
}

void TestMainWindowPanes::releasing_the_results_tree_data() {
    QTest::addColumn<bool>("results_shown");
    QTest::newRow("results tree shown: the pane collapses") << true;
    QTest::newRow("Workzone tree shown: the pane stays") << false;
}

// Each row releases the results tree with a different tree on show: the pane may close only if the
// released tree was the one in it.
void TestMainWindowPanes::releasing_the_results_tree() {
    QFETCH(bool, results_shown);
    install_makers();
    auto* splitter = qobject_cast<QSplitter*>(win_->main_splitter.data());
    QWidget* workzone = win_->get_prepare_sidebar();
    // A QPointer becomes null when its widget is deleted, which lets the test prove the deletion
    // without touching freed memory.
    QPointer<QWidget> results = win_->get_explode_sidebar();
    QVERIFY(results);
    QWidget* shown = results_shown ? results.data() : workzone;
    win_->sidebar_manager->show(shown, results_shown ? AppMode::EXPLODE : AppMode::PREPARE);
    QCoreApplication::processEvents();
    QVERIFY(splitter->widget(0)->isVisible());

    win_->release_explode_sidebar();
    // Handling events from here, outside a running event loop, may not carry out deletions posted
    // with deleteLater(), so they are delivered explicitly before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QVERIFY(!win_->explode()._explode_sidebar_widget);
    QVERIFY(!results);
    QCOMPARE(splitter->widget(0)->isVisible(), !results_shown);
    if (results_shown) {
        QCOMPARE(splitter->sizes()[0], 0);
        QCOMPARE(win_->sidebar_manager->current_widget(), nullptr);
    } else {
        QCOMPARE(win_->sidebar_manager->current_widget(), workzone);
        QVERIFY(workzone->isVisible());
    }

    // The next Explode makes a fresh results tree.
    QWidget* fresh = win_->get_explode_sidebar();
    QVERIFY(fresh);
    // One tree from before the release and one from after it. A count of 1 would mean that the old
    // one had been reused.
    QCOMPARE(explode_made_, 2);
}

void TestMainWindowPanes::new_workzone_folder_reroots_both_trees() {
    const fs::path first = test::scratch_dir("panes_reroot_first");
    const fs::path second = test::scratch_dir("panes_reroot_second");
    // Only the path matters here; no such file is written.
    const fs::path body = first / "body.stl";
    win_->set_project_dir(first);
    install_makers();
    auto* workzone = qobject_cast<FakeTree*>(win_->get_prepare_sidebar());
    auto* results = qobject_cast<FakeTree*>(win_->get_explode_sidebar());
    QVERIFY(workzone && results);
    QCOMPARE(results->project_dir, QString::fromStdString(first.string()));
    win_->set_current_stl_path(body);

    // Creating the tree and setting the body may already have refreshed the previews, so counting
    // restarts here and the numbers below belong to the folder changes alone.
    workzone->reports = 0;
    win_->set_project_dir(second);
    QCOMPARE(workzone->project_dir, QString::fromStdString(second.string()));
    // The body still lies in the first folder: a new Workzone changes the root of the trees but
    // not the open body.
    QCOMPARE(workzone->stl_path, QString::fromStdString(body.string()));
    QCOMPARE(results->project_dir, QString::fromStdString(second.string()));
    QCOMPARE(results->split_source, QString::fromStdString(body.string()));
    QCOMPARE(workzone->reports, 1);  // the previews refreshed

    // No Workzone: both trees lose their root.
    win_->set_project_dir(std::nullopt);
    QCOMPARE(workzone->project_dir, QString());
    QCOMPARE(results->project_dir, QString());
    // Counted from the reset above: one refresh for the second folder and one for having none.
    QCOMPARE(workzone->reports, 2);
}

void TestMainWindowPanes::joint_radios_switch_the_option_groups_data() {
    QTest::addColumn<QString>("radio");
    QTest::addColumn<bool>("lap");
    QTest::newRow("lap joint") << "radioButton_LapJoint" << true;
    QTest::newRow("female/female") << "radioButton_FemFem" << false;
    QTest::newRow("male/female") << "radioButton_MaleFem" << false;
    QTest::newRow("no tenons") << "radioButton_NoTenon" << false;
}

void TestMainWindowPanes::joint_radios_switch_the_option_groups() {
    QFETCH(QString, radio);
    QFETCH(bool, lap);
    const Ui_MainWindow& ui = *win_->ui;
    const std::vector<QGroupBox*> tenon_groups{ui.groupBox_TenonSize, ui.groupBox_TenonTemplate,
                                               ui.groupBox_TenonMargin, ui.groupBox_Clearance};
    // The build leaves the groups of the form's checked joint (Female/Female).
    QVERIFY(ui.radioButton_FemFem->isChecked());
    QVERIFY(ui.groupBox_LapJoint->isHidden());
    for (QGroupBox* group : tenon_groups) QVERIFY(!group->isHidden());

    // Start from the other side of the switch.
    (lap ? ui.radioButton_FemFem : ui.radioButton_LapJoint)->setChecked(true);
    // Cleared after the preparing switch, so the baseline compared at the end can only come from
    // the switch under test.
    win_->presplit()._femfem_build_volume_baseline.reset();

    auto* button = win_->findChild<QRadioButton*>(radio);
    QVERIFY(button);
    button->setChecked(true);
    // isHidden() tells whether the group itself was hidden, whereas isVisible() would also be
    // false whenever a parent panel is not on show.
    QCOMPARE(ui.groupBox_LapJoint->isHidden(), !lap);
    for (QGroupBox* group : tenon_groups) QCOMPARE(group->isHidden(), lap);
    // The joint change took the size fields as the new baseline.
    QCOMPARE(win_->presplit()._femfem_build_volume_baseline,
             std::optional<MainWindow::Size3>({ui.XspinBox->value(), ui.YYspinBox_2->value(), ui.ZspinBox_3->value()}));
}

void TestMainWindowPanes::joint_radios_read_and_show_every_mode() {
    Ui_MainWindow& ui = *win_->ui;
    QCOMPARE(joint_mode_of(ui), core::JointMode::FemaleFemale);
    // Female/Female comes last because it is the checked one at the start. Each step of both loops
    // is then a real change, including the first step of the second loop.
    const std::vector<std::pair<core::JointMode, QRadioButton*>> radios{
        {core::JointMode::MaleFemale, ui.radioButton_MaleFem},
        {core::JointMode::None, ui.radioButton_NoTenon},
        {core::JointMode::LapJoint, ui.radioButton_LapJoint},
        {core::JointMode::FemaleFemale, ui.radioButton_FemFem},
    };
    for (const auto& [mode, radio] : radios) {
        check_joint_mode(ui, mode);
        QVERIFY2(radio->isChecked(), qPrintable(radio->objectName()));
        QCOMPARE(joint_mode_of(ui), mode);
    }
    for (const auto& [mode, radio] : radios) {
        radio->setChecked(true);
        QCOMPARE(joint_mode_of(ui), mode);
    }
}

void TestMainWindowPanes::printer_fields_reach_their_handlers() {
    const Ui_MainWindow& ui = *win_->ui;
    ui.radioResin->setChecked(true);
    QVERIFY(win_->presplit().current_material == core::Material::Resin);
    // Filament is chosen last because the brand list used below is the filament one.
    ui.radioFilament->setChecked(true);
    QVERIFY(win_->presplit().current_material == core::Material::Filament);

    // Another brand lists its models; one of them gives its build volume.
    const auto& brands = win_->presplit().printer_sets[core::Material::Filament];
    // Looks for a brand that is not the current one, so that selecting it is a change, and that
    // has at least one model. In this form the brands are listed in comboBox_Model and the models
    // in comboBox_Brand.
    const auto other = std::find_if(brands.begin(), brands.end(), [&](const auto& entry) {
        return QString::fromStdString(entry.first) != ui.comboBox_Model->currentText() && !entry.second.empty();
    });
    if (other == brands.end()) QSKIP("no second filament brand in the printer catalogue");
    ui.comboBox_Model->setCurrentIndex(ui.comboBox_Model->findText(QString::fromStdString(other->first)));
    std::optional<planning::BuildVolume> volume;
    QString model;
    // Every model of the brand must be listed. After the loop, model and volume hold the values of
    // the last printer, which is the one selected below.
    for (const auto& printer : other->second) {
        model = QString::fromStdString(planning::json_text(printer.value("model", planning::PrinterRecord())));
        QVERIFY2(ui.comboBox_Brand->findText(model) >= 0, qPrintable(model));
        volume = planning::parse_dims(printer);
    }
    QVERIFY(volume);
    // Emptied so that a value left by an earlier selection cannot satisfy the comparison.
    win_->presplit()._current_printer_build_volume.reset();
    if (ui.comboBox_Brand->currentText() == model) ui.comboBox_Brand->setCurrentIndex(ui.comboBox_Brand->count() - 1);
    ui.comboBox_Brand->setCurrentIndex(ui.comboBox_Brand->findText(model));
    QCOMPARE(win_->presplit()._current_printer_build_volume, std::optional<MainWindow::Size3>(*volume));

    // A lap height in Lap mode asks for the grid to be rebuilt.
    ui.radioButton_LapJoint->setChecked(true);
    // The joint change may itself have started the timer. Stopping it means that an active timer
    // afterwards can only be due to the lap height. The timer may not exist yet, hence the test
    // for null.
    if (win_->presplit()._presplit_rebuild_timer) win_->presplit()._presplit_rebuild_timer->stop();
    ui.doubleSpinBox_LapHeight->setValue(ui.doubleSpinBox_LapHeight->value() + 0.5);
    QVERIFY(win_->presplit()._presplit_rebuild_timer && win_->presplit()._presplit_rebuild_timer->isActive());
}

void TestMainWindowPanes::build_volume_fields_ask_for_a_grid_rebuild() {
    const Ui_MainWindow& ui = *win_->ui;
    // The build wires the fields once; each change asks for the grid to be rebuilt.
    QVERIFY(win_->presplit()._build_volume_spinboxes_connected);
    // A second call with the connected flag already set; the fields must work as before after it.
    win_->_connect_build_volume_spinboxes();
    for (QSpinBox* box : {ui.XspinBox, ui.YYspinBox_2, ui.ZspinBox_3}) {
        // Stopped before each field, so that one field's request cannot pass for the next one's.
        if (win_->presplit()._presplit_rebuild_timer) win_->presplit()._presplit_rebuild_timer->stop();
        // A spin box signals only a real change, and going down by one is a change even for a
        // field at its maximum.
        box->setValue(box->value() - 1);
        QVERIFY2(win_->presplit()._presplit_rebuild_timer && win_->presplit()._presplit_rebuild_timer->isActive(),
                 qPrintable(box->objectName()));
    }
}

int main(int argc, char** argv) {
    // The scratch folder becomes the configuration folder before the application and any window
    // exist, so settings on the machine running the tests neither affect the results nor get
    // changed. The last argument of setenv, 1, replaces values already in the environment.
    const auto config = test::scratch_dir("main_window_panes_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default surface format has to be set before the QApplication is constructed, so that
    // OpenGL contexts and widgets made later are created with it.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestMainWindowPanes test;
    // The exit code is the number of failed tests, so 0 means success. The test object is declared
    // after the application and is therefore destroyed before it.
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_panes.moc"
