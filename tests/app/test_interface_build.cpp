// The main window's working layout: the three-pane splitter, the side panes that the modes
// show and hide, the options pages and their scrolling at a small screen size, and the HUD
// text panel under the side tree.
#include "core/general_parameters.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/sidebar_manager.hpp"
#include "view/layout_engine.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QSurfaceFormat>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using morcela::ui::modes::AppMode;

// Lets the enum travel inside a QVariant, which the "mode" column of
// modes_show_their_options_page_data and its QFETCH depend on.
Q_DECLARE_METATYPE(AppMode)

namespace {

// Writes only the shared parameter. Tests that need an open window to react call
// refresh_general_parameters() afterwards.
void set_text_in_panel(bool on) {
    core::update_general_parameters([&](core::GeneralParameters& p) { p.hud_text_in_panel = on; });
}

// One call on the HUD text panel: set (key, text, index), remove (key) or clear.
struct PanelStep {
    // Decides which of the other fields count: Set uses all three, Remove only the key, Clear
    // none.
    enum Kind { Set, Remove, Clear } kind;
    std::string key;
    std::string text;
    int index = 0;
};

// The index gives the line's place in the order, not a row number: a single line stored with index
// 5 is still the first one shown.
PanelStep line_set(std::string key, std::string text, int index) { return {PanelStep::Set, std::move(key), std::move(text), index}; }
PanelStep line_remove(std::string key) { return {PanelStep::Remove, std::move(key), {}, 0}; }
PanelStep line_clear() { return {PanelStep::Clear, {}, {}, 0}; }

// The options controls a user acts on or reads.
bool is_control(const QWidget* widget) {
    // Group boxes and plain container widgets fail each cast and so are left out. They may be
    // taller than the viewport, which would make the "lies whole in the viewport" check fail for
    // no good reason.
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QComboBox*>(widget) ||
           qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QSlider*>(widget) ||
           qobject_cast<const QLabel*>(widget);
}

}  // namespace

// The macro specialises a Qt template and so has to stand outside the anonymous namespace. The
// "steps" column of hud_panel_lines_data needs it.
Q_DECLARE_METATYPE(std::vector<PanelStep>)

class TestInterfaceBuild : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after each test function, and again for each data
    // row, so no row sees a window that an earlier one changed.
    void init();
    void cleanup();

    void splitter_holds_three_panes_in_order();
    void waiting_shows_both_side_panes_empty();
    // Qt Test pairs a slot ending in _data with the slot of the same name without it and runs it
    // first to fill the table. Renaming one of the two breaks the link without a compile error.
    void modes_show_their_options_page_data();
    void modes_show_their_options_page();
    void options_column_reachable_at_1366x768();
    void window_fits_the_screen();
    void hud_panel_lines_data();
    void hud_panel_lines();
    void hud_panel_follows_the_setting();
    void hud_engine_writes_into_the_panel();
    void screenshot_of_the_whole_window();

private:
    // Owns the window for the length of one test or row. Widgets fetched from it in a test are
    // borrowed and die with it in cleanup().
    std::unique_ptr<MainWindow> win_;
};

void TestInterfaceBuild::init() {
    // Has to come before the window is built: hud_panel_follows_the_setting expects the panel to
    // be hidden from the start.
    set_text_in_panel(false);
    win_ = std::make_unique<MainWindow>();
    win_->show();
    // Sizes and visibility mean little before the window is exposed. A failure here makes Qt Test
    // skip the test function itself but still run cleanup().
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    QCoreApplication::processEvents();
}

void TestInterfaceBuild::cleanup() {
    win_.reset();
    // The setting outlives the window, so without this a test that turned it on would change the
    // next one. Qt Test runs cleanup() after a failed test too.
    set_text_in_panel(false);
}

// Reaches the same widgets by object name, by the window's own members and by the form's members,
// and compares the pointers. A pane that was rebuilt instead of moved would show up as two
// different objects.
void TestInterfaceBuild::splitter_holds_three_panes_in_order() {
    auto* splitter = win_->findChild<QSplitter*>("mainSplitter");
    QVERIFY(splitter);
    // QCOMPARE wants both sides to have the same type, hence the cast up to QWidget*, here and in
    // the checks below.
    QCOMPARE(static_cast<QWidget*>(splitter), win_->main_splitter.data());
    QCOMPARE(win_->ui->mainSplitter, splitter);
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    // With this off, dragging a handle cannot shrink a pane to nothing.
    QVERIFY(!splitter->childrenCollapsible());
    // Also guards the loop below: QCOMPARE leaves the function on a mismatch, so widget(i) is not
    // asked for a pane that does not exist and would come back null.
    QCOMPARE(splitter->count(), 3);
    const QStringList names{"sidebarContainer", "viewportContainer", "presplitPanelContainer"};
    for (int i = 0; i < 3; ++i) QCOMPARE(splitter->widget(i)->objectName(), names[i]);
    QCOMPARE(splitter->widget(0), win_->sidebar_container.data());
    QCOMPARE(splitter->widget(2), win_->presplit_panel_container.data());
    QCOMPARE(win_->ui->sidebarContainer, win_->sidebar_container.data());
    QCOMPARE(win_->ui->presplitPanelContainer, win_->presplit_panel_container.data());

    // Left pane: the side trees' stack, then the HUD text panel.
    QLayout* left = splitter->widget(0)->layout();
    QCOMPARE(left->count(), 2);
    QCOMPARE(left->itemAt(0)->widget(), win_->sidebar_stack.data());
    QCOMPARE(left->itemAt(1)->widget(), static_cast<QWidget*>(win_->hud_text_panel.data()));
    QCOMPARE(win_->sidebar_stack->objectName(), QString("sidebarStack"));
    QCOMPARE(win_->hud_text_panel->objectName(), QString("hudTextPanel"));
    // Long paths have to wrap within the narrow pane, and plain text keeps a file name that
    // contains angle brackets from being read as markup.
    QVERIFY(win_->hud_text_panel->wordWrap());
    QCOMPARE(win_->hud_text_panel->textFormat(), Qt::PlainText);

    // Centre: the 3D view in the form's viewport column.
    QVERIFY(splitter->widget(1)->isAncestorOf(win_->vtk_widget));
    QCOMPARE(win_->ui->verticalLayout_viewport, splitter->widget(1)->layout());

    // Right pane: a stack whose first page is the scrolling PreSplit options.
    auto* stack = qobject_cast<QStackedWidget*>(win_->presplit_panel_stack.data());
    QVERIFY(stack);
    QCOMPARE(stack->objectName(), QString("presplitPanelStack"));
    QCOMPARE(stack->widget(0), win_->presplit_panel_scroll.data());
    auto* scroll = qobject_cast<QScrollArea*>(win_->presplit_panel_scroll.data());
    QCOMPARE(scroll->objectName(), QString("presplitParametersScroll"));
    QVERIFY(scroll->widgetResizable());
    // With no horizontal bar, content wider than the viewport could not be reached at all.
    // options_column_reachable_at_1366x768 checks that this does not happen.
    QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(scroll->widget(), win_->presplit_panel.data());
    QCOMPARE(win_->presplit_panel->layout(), static_cast<QLayout*>(win_->ui->verticalLayout_3));
    QVERIFY(win_->presplit_panel_container->minimumWidth() >= 280);

    // Both options pages begin with the bold "OPTIONS" title; the Prepare page ends in a stretch.
    auto* prepare = qobject_cast<QScrollArea*>(win_->prepare_options_panel.data());
    QVERIFY(prepare);
    QCOMPARE(prepare->objectName(), QString("prepareOptionsScroll"));
    QCOMPARE(prepare->widget(), win_->prepare_options_inner.data());
    // The title must be the first item of each page's layout. itemAt(0)->widget() is null when a
    // nested layout or a spacer comes first, and the cast then fails the check.
    for (QWidget* page : {win_->presplit_panel.data(), win_->prepare_options_inner.data()}) {
        auto* title = qobject_cast<QLabel*>(page->layout()->itemAt(0)->widget());
        QVERIFY(title);
        QCOMPARE(title->objectName(), QString("optionsPanelTitle"));
        QCOMPARE(title->text(), QString("OPTIONS"));
        QVERIFY(title->font().bold());
    }
    QLayout* prepare_layout = win_->prepare_options_inner->layout();
    // spacerItem() is null for widgets and nested layouts, so this holds only when the last item
    // is a stretch, which takes the spare height and keeps the controls at the top.
    QVERIFY(prepare_layout->itemAt(prepare_layout->count() - 1)->spacerItem());

    // The whole form's options column moved, in its order, behind the title.
    QLayout* column = win_->presplit_panel->layout();
    // The step group sits in a row with the Invert and Hide column, under the Optimize controls.
    auto* step_row = win_->presplit_panel->findChild<QLayout*>("horizontalLayout_planeStepRow");
    QVERIFY(step_row && step_row->indexOf(win_->ui->groupBox) == 0);
    const int step_at = column->indexOf(step_row);
    // indexOf gives -1 for an item that is not in the column, and index 0 is the title. Greater
    // than 0 therefore means both found and behind the title.
    QVERIFY(step_at > 0);
    QVERIFY(column->indexOf(win_->findChild<QLayout*>("horizontalLayout_optimizeSplit")) < step_at);
    QVERIFY(column->indexOf(win_->findChild<QWidget*>("chkEqualPieces")) < step_at);
    QVERIFY(step_at < column->indexOf(win_->ui->groupBox_TypeOfTenons));
    QVERIFY(column->indexOf(win_->ui->groupBox_TypeOfTenons) < column->indexOf(win_->ui->groupBox_Clearance));

    // The managers are bound to the two stacks.
    QVERIFY(win_->sidebar_manager && win_->presplit_panel_manager);
    QCOMPARE(win_->sidebar_manager->splitter(), splitter);
    QCOMPARE(win_->sidebar_manager->host(), splitter->widget(0));
    QCOMPARE(win_->presplit_panel_manager->host(), splitter->widget(2));
}

// In the waiting mode a pane can be visible while its manager holds no widget, so the two are
// checked apart: the splitter for the panes, the managers for their content.
void TestInterfaceBuild::waiting_shows_both_side_panes_empty() {
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));
    auto* splitter = qobject_cast<QSplitter*>(win_->main_splitter.data());
    QVERIFY(splitter->widget(0)->isVisible());
    QVERIFY(splitter->widget(2)->isVisible());
    QCOMPARE(splitter->sizes()[0], 250);
    QVERIFY(!win_->sidebar_manager->current_widget());
    QVERIFY(!win_->presplit_panel_manager->current_widget());
    // The pre-split options and the option titles wait for a model.
    QVERIFY(!win_->presplit_panel_scroll->isVisible());
    // isVisible() is false as soon as one ancestor is hidden, so a title inside a hidden page
    // passes without being hidden itself.
    for (QLabel* title : win_->findChildren<QLabel*>("optionsPanelTitle")) QVERIFY(!title->isVisible());
}

// One row for each mode under test, with the page expected on the right. The left tree is worked
// out from the mode in the test itself.
void TestInterfaceBuild::modes_show_their_options_page_data() {
    QTest::addColumn<AppMode>("mode");
    QTest::addColumn<QString>("right");  // object name of the right pane's page, empty when hidden
    QTest::newRow("presplit") << AppMode::PRESPLIT << "presplitParametersScroll";
    QTest::newRow("prepare") << AppMode::PREPARE << "prepareOptionsScroll";
    QTest::newRow("explode") << AppMode::EXPLODE << "";
    QTest::newRow("waiting") << AppMode::WAITING << "";
}

// Drives the window through real mode changes on a prepared project, then compares what the two
// managers hold with what the splitter shows.
void TestInterfaceBuild::modes_show_their_options_page() {
    QFETCH(AppMode, mode);
    QFETCH(QString, right);
    // A body with a split result, so that every mode may last.
    const fs::path zone = test::scratch_dir("interface_build_modes");
    const fs::path body = zone / "box.stl";
    test::write_box_stl(body, 0.0, 20.0);
    test::write_split_results(zone, body);
    QVERIFY(controllers::open_path(*win_, body, false));
    // Opening the body starts sewing that goes on after open_path returns. The wait runs the event
    // loop until it ends, or fails after 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->set_project_dir(zone);
    win_->update_action_states();
    // From PreSplit, so that every row starts with the right pane shown.
    win_->mode_manager->request(AppMode::PRESPLIT);
    // The "presplit" row asks for the same mode twice, so it also covers a request for the mode
    // already in force.
    win_->mode_manager->request(mode);
    // Checked ahead of the panes, so that a refused request is reported as a wrong mode and not as
    // a wrong page.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(mode));
    QCoreApplication::processEvents();

    auto* splitter = qobject_cast<QSplitter*>(win_->main_splitter.data());
    QWidget* shown = win_->presplit_panel_manager->current_widget();
    // No widget becomes a null QString, which compares equal to the empty name in the table.
    QCOMPARE(shown ? shown->objectName() : QString(), right);
    if (!right.isEmpty()) {
        QVERIFY(splitter->widget(2)->isVisible());
        QVERIFY(shown->isVisible());
        QVERIFY(splitter->sizes()[2] >= 280);
        // The view keeps the rest of the width.
        const QList<int> sizes = splitter->sizes();
        // Example: in a splitter 1366 wide with side panes of 250 and 280 and handles of 5, the
        // view must be at least 1366 - 250 - 280 - 10 = 826 wide.
        QVERIFY(win_->vtk_widget->width() >= splitter->width() - sizes[0] - sizes[2] - 2 * splitter->handleWidth());
    }
    // An empty page name does not by itself mean a hidden pane: in the waiting mode the right pane
    // is shown without a page. Hence the separate check for Explode.
    if (mode == AppMode::EXPLODE) QVERIFY(!splitter->widget(2)->isVisible());  // Explode collapses it
    // The Workzone tree in Prepare and PreSplit, the results tree in Explode, none elsewhere.
    QWidget* left = win_->sidebar_manager->current_widget();
    QString tree;
    if (mode == AppMode::PREPARE || mode == AppMode::PRESPLIT) tree = "prepareFilesSidebar";
    if (mode == AppMode::EXPLODE) tree = "explodeFilesSidebar";
    QCOMPARE(left ? left->objectName() : QString(), tree);
}

// Walks over the visible controls of the PreSplit page at a small window size and scrolls to each,
// to prove that none is cut off or out of reach.
void TestInterfaceBuild::options_column_reachable_at_1366x768() {
    win_->resize(1366, 768);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QTest::qWait(50);  // the options page's height fix runs at a loop turn
    // A minimum size larger than this would have made the window refuse the resize, and the checks
    // below would then measure the wrong size.
    QCOMPARE(win_->size(), QSize(1366, 768));

    auto* scroll = qobject_cast<QScrollArea*>(win_->presplit_panel_scroll.data());
    QWidget* viewport = scroll->viewport();
    QVERIFY(scroll->isVisible());
    // The page is exactly as tall as its content and scrolls, never sideways.
    QCOMPARE(win_->presplit_panel->height(), win_->presplit_panel->layout()->sizeHint().height());
    // If the page fitted without scrolling, the loop below would prove nothing.
    QVERIFY(win_->presplit_panel->height() > viewport->height());
    QVERIFY(scroll->verticalScrollBar()->isVisible());
    QVERIFY(win_->presplit_panel->width() <= viewport->width());
    const QRect window_rect(QPoint(0, 0), win_->size());
    QVERIFY(window_rect.contains(QRect(viewport->mapTo(win_.get(), QPoint(0, 0)), viewport->size())));

    int checked = 0;
    for (QWidget* widget : win_->presplit_panel->findChildren<QWidget*>()) {
        // Hidden controls are passed over, since their geometry need not be laid out.
        if (!widget->isVisible() || !is_control(widget)) continue;
        const QString name = widget->objectName().isEmpty() ? widget->metaObject()->className() : widget->objectName();
        // Never cut off at the sides: the whole control lies within the page's width.
        const QRect in_page(widget->mapTo(win_->presplit_panel, QPoint(0, 0)), widget->size());
        // QRect::right() is left + width - 1, hence the strict comparison: a control at 0 with
        // width 300 ends at 299 and just fits a viewport of 300.
        QVERIFY2(in_page.left() >= 0 && in_page.right() < viewport->width(), qPrintable(name));
        // Scrolled to, it lies whole in the viewport.
        scroll->ensureWidgetVisible(widget, 0, 0);
        const QRect in_view(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
        QVERIFY2(viewport->rect().contains(in_view), qPrintable(name + QString(" at %1,%2 %3x%4")
                                                                     .arg(in_view.x()).arg(in_view.y())
                                                                     .arg(in_view.width()).arg(in_view.height())));
        ++checked;
    }
    // Keeps the test from passing on an empty or nearly empty page, where the loop would have had
    // nothing to fail on.
    QVERIFY2(checked > 20, qPrintable(QString::number(checked)));

    // The last control of the column can be scrolled fully into view.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    const QRect page_in_view(win_->presplit_panel->mapTo(viewport, QPoint(0, 0)), win_->presplit_panel->size());
    // Example: a page of 1000 in a viewport of 600 scrolls by at most 400, so it runs from -400 to
    // 599, and 599 is also the viewport's bottom.
    QCOMPARE(page_in_view.bottom(), viewport->rect().bottom());
}

void TestInterfaceBuild::window_fits_the_screen() {
    const QRect available = win_->screen()->availableGeometry();
    // The frame geometry includes the window manager's title bar and borders, which need room on
    // the screen too.
    const QSize frame = win_->frameGeometry().size();
    QVERIFY(frame.width() <= available.width() && frame.height() <= available.height());
    // Even with the options pane open, a 1366 x 768 screen holds the window.
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCoreApplication::processEvents();
    // expandedTo takes the larger value in each direction, so the limit from the layout and the
    // one set by hand both count: 900 x 700 and 1000 x 0 give 1000 x 700.
    const QSize smallest = win_->minimumSizeHint().expandedTo(win_->minimumSize());
    QVERIFY2(smallest.width() <= 1366 && smallest.height() <= 768,
             qPrintable(QString("%1x%2").arg(smallest.width()).arg(smallest.height())));
}

// Each row is a series of calls and the whole panel text expected at the end, with one line of
// text for each stored key.
void TestInterfaceBuild::hud_panel_lines_data() {
    QTest::addColumn<std::vector<PanelStep>>("steps");
    QTest::addColumn<QString>("text");
    // The zero-width space draws nothing but allows a line break, so a long path without blanks
    // can wrap in the label.
    const QString zw(QChar(0x200B));
    QTest::newRow("ordered by line index") << std::vector{line_set("b", "two", 2), line_set("a", "one", 1), line_set("c", "zero", 0)}
                                           << "zero\none\ntwo";
    // The tie between k1 and k2 at index 1 is settled by which was stored first, while k0 with
    // index 0 goes ahead of both although it came last.
    QTest::newRow("equal indices keep first-store order")
        << std::vector{line_set("k1", "first", 1), line_set("k2", "second", 1), line_set("k0", "top", 0)} << "top\nfirst\nsecond";
    QTest::newRow("replacing keeps the place")
        << std::vector{line_set("k1", "first", 1), line_set("k2", "second", 1), line_set("k1", "again", 1)} << "again\nsecond";
    // k1 moves from index 1 to 3 and so drops behind k2, which stays at 2.
    QTest::newRow("replacing may move the index")
        << std::vector{line_set("k1", "first", 1), line_set("k2", "second", 2), line_set("k1", "last", 3)} << "second\nlast";
    QTest::newRow("empty text removes") << std::vector{line_set("a", "one", 0), line_set("b", "two", 1), line_set("a", "", 0)}
                                        << "two";
    QTest::newRow("remove a key") << std::vector{line_set("a", "one", 0), line_set("b", "two", 1), line_remove("a")} << "two";
    QTest::newRow("remove an unknown key") << std::vector{line_set("a", "one", 0), line_remove("zz")} << "one";
    QTest::newRow("clear") << std::vector{line_set("a", "one", 0), line_set("b", "two", 1), line_clear()} << "";
    QTest::newRow("set after clear") << std::vector{line_set("a", "one", 0), line_clear(), line_set("b", "two", 5)} << "two";
    QTest::newRow("paths wrap after slashes")
        << std::vector{line_set("p", "C:\\work/zone\\a.stl", 0)}
        << QString("C:\\") + zw + "work/" + zw + "zone\\" + zw + "a.stl";
}

void TestInterfaceBuild::hud_panel_lines() {
    QFETCH(std::vector<PanelStep>, steps);
    QFETCH(QString, text);
    QVERIFY(win_->offers_hud_panel());
    // The calls go through the OverlayOwner interface, the same one the layout engine writes to,
    // and not through the window's own type.
    view::OverlayOwner& owner = *win_;
    for (const PanelStep& step : steps) {
        switch (step.kind) {
        case PanelStep::Set: owner.hud_panel_set_line(step.key, step.text, step.index); break;
        case PanelStep::Remove: owner.hud_panel_remove_line(step.key); break;
        case PanelStep::Clear: owner.hud_panel_clear(); break;
        }
    }
    QCOMPARE(win_->hud_text_panel->text(), text);
    // The map holds exactly the lines shown.
    QCOMPARE(static_cast<qsizetype>(win_->_hud_panel_lines.size()),
             text.isEmpty() ? qsizetype(0) : text.count(QLatin1Char('\n')) + 1);
}

// Uses isHidden(), which reports the panel's own state. isVisible() would also depend on whether
// the pane around it is shown.
void TestInterfaceBuild::hud_panel_follows_the_setting() {
    QLabel* panel = win_->hud_text_panel;
    QVERIFY(panel->isHidden());
    set_text_in_panel(true);
    win_->refresh_general_parameters();
    QVERIFY(!panel->isHidden());
    set_text_in_panel(false);
    win_->refresh_general_parameters();
    QVERIFY(panel->isHidden());
}

void TestInterfaceBuild::hud_engine_writes_into_the_panel() {
    set_text_in_panel(true);
    win_->refresh_general_parameters();
    // The engine gets the window but is never attached to a renderer. Lines meant for the panel do
    // not need that.
    view::OverlayLayoutEngine engine(win_.get());
    engine.add_text_line("model_info", "1,000 triangles", 1);
    engine.add_text_line("model_size", "Size: 10 x 20 x 30 mm", 0);
    // The line with index 0 comes first although it was added second, so the engine must pass the
    // index on to the panel.
    QCOMPARE(win_->hud_text_panel->text(), QString("Size: 10 x 20 x 30 mm\n1,000 triangles"));
    engine.remove_text_line("model_size");
    QCOMPARE(win_->hud_text_panel->text(), QString("1,000 triangles"));
    engine.clear();
    QCOMPARE(win_->hud_text_panel->text(), QString());
}

void TestInterfaceBuild::screenshot_of_the_whole_window() {
    // A stand-in side tree in the left pane, with the HUD lines under it; PreSplit options right.
    set_text_in_panel(true);
    win_->refresh_general_parameters();
    win_->resize(1366, 768);
    win_->mode_manager->request(AppMode::PRESPLIT);
    // Has no parent when created. The sidebar manager shows it in the left pane until hide(),
    // after which the test deletes it.
    auto* tree = new QTreeWidget();
    tree->setHeaderLabel("Workzone");
    for (const char* name : {"model.stl", "model_cut_1.stl", "model_cut_2.stl"})
        new QTreeWidgetItem(tree, QStringList{name});
    win_->sidebar_manager->show(tree, AppMode::PRESPLIT);
    win_->hud_panel_set_line("model_size", "Size: 120.0 x 80.0 x 40.0 mm", 0);
    win_->hud_panel_set_line("model_info", "12,288 triangles  |  0.6 MB", 1);
    win_->hud_panel_set_line("help", "/work/zone/model.stl", 2);
    // Gives layout and painting time to settle before positions are read and the screen is
    // grabbed.
    QTest::qWait(100);

    auto* splitter = qobject_cast<QSplitter*>(win_->main_splitter.data());
    QVERIFY(splitter->widget(0)->isVisible());
    QVERIFY(splitter->widget(2)->isVisible());
    QVERIFY(win_->hud_text_panel->isVisible());
    // Side tree over the HUD panel, the view between the two side panes.
    const auto x_of = [&](QWidget* w) { return w->mapTo(win_.get(), QPoint(0, 0)).x(); };
    QVERIFY(tree->mapTo(win_.get(), QPoint(0, 0)).y() < win_->hud_text_panel->mapTo(win_.get(), QPoint(0, 0)).y());
    QVERIFY(x_of(tree) < x_of(win_->vtk_widget));
    QVERIFY(x_of(win_->vtk_widget) < x_of(win_->presplit_panel_scroll));
    // heightForWidth is the height the wrapped text needs at the present width. Less than that
    // would cut off the last line; one pixel of rounding is allowed.
    QVERIFY(win_->hud_text_panel->height() >= win_->hud_text_panel->heightForWidth(win_->hud_text_panel->width()) - 1);

    // Grabbed from the screen, so the picture holds the composed window with the 3D view in it.
    const QImage image = win_->screen()->grabWindow(win_->winId()).toImage();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / "interface_build.png").string())));

    // Releasing the tree collapses the left pane again.
    win_->sidebar_manager->hide();
    delete tree;
    QVERIFY(!splitter->widget(0)->isVisible());
}

int main(int argc, char** argv) {
    // Both variables are set before the application and any window exist, so whatever reads them
    // at start gets the scratch directory instead of the user's own configuration.
    const auto config = test::scratch_dir("interface_build_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default format applies to contexts created later, and some platforms need it set before
    // the QApplication is built.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    // Declared after the application and so destroyed before it. Widgets must not outlive the
    // QApplication.
    TestInterfaceBuild test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_interface_build.moc"
