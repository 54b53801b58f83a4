// The Prepare and PreSplit HUDs of the main view: their buttons and what a click on each runs,
// the tool bars placed beside their buttons, the closing of the tools on a show and a hide,
// the drag-axis buttons following the drag axis, the text lines, and the missing icons.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/hud_templates.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/base_mode.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/presplit_planes.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/theme_loader.hpp"

#include "body_fixtures.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor2DCollection.h>
#include <vtkCommand.h>
#include <vtkProperty2D.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

using morcela::optimizesplit::OptimizeTool;
using morcela::tools::AnalysisTool;
using morcela::tools::HollowTool;
using morcela::tools::RotateTool;
using morcela::tools::ScaleTool;

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::ui;
using Strings = std::vector<std::string>;

// Lets a Strings value travel through the QVariant columns of the data tables. The macro has to
// stand outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(Strings)

namespace {

// The first-choice file name of each Prepare button. Other accepted names are tried in the
// missing-icons test.
const Strings PREPARE_ICONS = {"scale.png",     "simplify.png", "analyse.png",  "repair.png",   "rotate42.png",
                               "colorize.png",  "extract.png",  "DuzeZorur.png", "cutbyplane42.png"};
// Six arrows, three plane-drag buttons and Esc: ten files for ten buttons.
const Strings PRESPLIT_ICONS = {"Y+.png",         "Z+.png",         "X-.png",         "X+.png", "Y-.png", "Z-.png",
                                "MoveXPlane.png", "MoveYPlane.png", "MoveZPlane.png", "Esc.png"};

// An icons root holding the given files (paths relative to the root).
fs::path icons_with(const std::string& name, const Strings& files) {
    const fs::path root = test::scratch_dir("hud_templates_" + name) / "icons";
    fs::create_directories(root);
    // Steps of 37 degrees give neighbouring icons clearly different colours (0, 37, 74 and so on),
    // so that buttons can be told apart in a picture.
    int hue = 0;
    for (const auto& file : files) {
        fs::create_directories((root / file).parent_path());
        QImage image(32, 32, QImage::Format_RGBA8888);
        image.fill(QColor::fromHsv(hue, 160, 220));
        hue = (hue + 37) % 360;
        image.save(QString::fromStdString((root / file).string()));
    }
    // The root is switched first and the cache emptied after it, otherwise icons already loaded
    // from an earlier root would still be served.
    morcela::widgets::set_icon_root_candidates({root});
    invalidate_icon_cache();
    return root;
}

Strings in_folder(const std::string& folder, const Strings& names) {
    Strings out;
    for (const auto& name : names) out.push_back(folder + "/" + name);
    return out;
}

fs::path full_icons(const std::string& name) {
    Strings files = in_folder("prepare", PREPARE_ICONS);
    for (const auto& file : in_folder("presplit", PRESPLIT_ICONS)) files.push_back(file);
    return icons_with(name, files);
}

// Observers live on an object under the tags it handed out, counted from 1.
int observer_count(vtkObject* object) {
    // GetCommand returns null for a tag whose observer was removed, so counting the non-null ones
    // over tags 1 to 4999 gives the observers still attached.
    int n = 0;
    for (unsigned long tag = 1; tag < 5000; ++tag) n += object->GetCommand(tag) != nullptr;
    return n;
}

// A selection session as the window sees it, open or not; the window's close leaves it so.
class SessionMark : public QObject, public services::Tool {
public:
    bool open = false;
    bool is_open() const override { return open; }
    void close_tool() override {}
};

// Carries the tool id in the type, since a test hands stand_in nothing but a pointer to the mark.
template <services::ToolId Id>
struct SessionMarkOf : SessionMark {
    static constexpr services::ToolId ID = Id;
};

// The Prepare tools the HUD starts, recorded in place of the window's own; a failing set
// throws from each, a started session opens the mark standing in for its tool, and a set that
// shows bars shows and hides the real bars.
class RecordingTools : public PrepareTools {
public:
    // Creating one with new is all a test does to put it in place: from then on the window's HUD
    // calls land here. The moment of creation therefore decides which calls are recorded.
    RecordingTools(MainWindow& win, Strings& calls) : PrepareTools(win), calls_(calls) {}
    bool failing = false;
    bool sessions_start = true;
    bool shows_bars = false;

    void start_analysis() override { run("analysis"); }
    void start_repair() override { run("repair"); }
    void show_simplify_panel() override { run("simplify"); }
    void toggle_colorize(bool active) override { session("colorize", services::ToolId::Colorize, active); }
    void toggle_extract(bool active) override { session("extract", services::ToolId::Extract, active); }
    void confirm_cut_by_plane() override { run("cut confirmed"); }
    void toggle_cut_by_plane_bar(bool show) override { run(std::string("cut(") + (show ? "true" : "false") + ")"); }
    void toggle_rotate_bar(bool show) override { bar("rotate", window().tools.get<RotateTool>()->rotate_bar, show); }
    void toggle_scale_bar(bool show) override { bar("scale", window().tools.get<ScaleTool>()->scale_bar, show); }
    void toggle_duzezorur_bar(bool show) override { bar("duzezorur", window().tools.get<HollowTool>()->duzezorur_bar, show); }

private:
    // The call is recorded before the throw, so a failing operation still appears in the list.
    void run(const std::string& call) {
        calls_.push_back(call);
        if (failing) throw std::runtime_error("tool broken");
    }
    void bar(const std::string& name, QWidget* bar, bool show) {
        // In a failing set run throws here, so the bar's visibility is left untouched.
        run(name + (show ? "(true)" : "(false)"));
        if (shows_bars && bar) bar->setVisible(show);
    }
    void session(const std::string& name, services::ToolId tool, bool active) {
        run(name + (active ? "(true)" : "(false)"));
        if (!sessions_start) return;
        // The cast succeeds for a mark put in by stand_in. When the window's own tool is still in
        // place it gives null and nothing is opened.
        if (auto* mark = dynamic_cast<SessionMark*>(window().tools.tool(tool))) mark->open = active;
    }

    // The caller's list, held by reference: it has to outlive this object.
    Strings& calls_;
};

// Recording tools whose DuzeZorur bar may fail to close.
class FailingShellTools : public RecordingTools {
public:
    FailingShellTools(MainWindow& win, Strings& calls, bool failing) : RecordingTools(win, calls), failing_(failing) {}
    void toggle_duzezorur_bar(bool show) override {
        // Records first and throws after, so "duzezorur(false)" is the last entry of a closing
        // sequence that breaks off here.
        RecordingTools::toggle_duzezorur_bar(show);
        if (failing_) throw std::runtime_error("bar broken");
    }

private:
    bool failing_;
};

}  // namespace

// Tests the HUDs on a real, exposed window. The show functions build a layout engine with its
// buttons and text lines and place it in the window, the hide functions drop it again, and the
// tests read positions and texts from that engine. Clicks are sent to the view widget as mouse
// events, so they take the path of a user's click through the event filter. What a click runs is
// seen in calls_, filled by a RecordingTools that takes the place of the window's tools. Each test
// gets a new window.
class TestHudTemplates : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cleanupTestCase();

    void prepare_buttons_come_in_order_on_their_rows();
    void prepare_click_runs_its_operation_data();
    void prepare_click_runs_its_operation();
    void bars_open_beside_their_buttons();
    void prepare_show_closes_the_bars_data();
    void prepare_show_closes_the_bars();
    void prepare_hide_drops_the_engine_and_closes_the_tools();
    void session_buttons_ignore_a_second_quick_click_data();
    void session_buttons_ignore_a_second_quick_click();
    void missing_icons_leave_buttons_out_data();
    void missing_icons_leave_buttons_out();
    void prepare_lines_show_the_model();
    void switching_huds_leaves_one_pair_of_observers();
    void registered_huds_follow_the_mode();

    void presplit_buttons_sit_on_their_cells();
    void presplit_move_buttons_move_the_planes();
    void axis_buttons_follow_the_drag_axis();
    void presplit_lines_stack_without_gaps_data();
    void presplit_lines_stack_without_gaps();

    void screenshots_of_both_huds();

private:
    // Neither accessor checks for null: engine() may be called only while a HUD is shown, since
    // hiding one resets the window's pointer.
    modes::ModeContext& context() { return *win_->mode_context; }
    view::OverlayLayoutEngine& engine() { return *win_->_overlay_engine; }
    void load_box();
    // A left click through the window's event filter on the centre of a HUD button.
    void click(const std::string& key);

    std::unique_ptr<MainWindow> win_;
    // Shared with the recording tools of a test. init empties it, and tests clear it between steps
    // to look at one step alone.
    Strings calls_;
    // Set by load_box, and empty in a test that loads no body.
    fs::path body_file_;
};

void TestHudTemplates::init() {
    // Icons are in place before the window is built, so that a HUD shown by the window finds them
    // too.
    full_icons("default");
    win_ = std::make_unique<MainWindow>();
    win_->resize(1100, 700);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    // The layout counts from the height of the view, so a test must not start before the render
    // window has its real size.
    QTRY_VERIFY(win_->plt->render_window()->GetSize()[1] > 1);
    calls_.clear();
}

void TestHudTemplates::cleanup() {
    // The HUD is taken down while the context it works on still exists. The checks cover an init
    // that failed before the window was complete.
    if (win_ && win_->mode_context) _hide_presplit(context());
    win_.reset();
}

void TestHudTemplates::cleanupTestCase() {
    // An empty list goes back to the program's own icon folders.
    morcela::widgets::set_icon_root_candidates({});
    invalidate_icon_cache();
}

void TestHudTemplates::load_box() {
    body_file_ = test::scratch_dir("hud_templates_body") / "box.stl";
    // Writes a cube from 0 to 20 mm, which gives the size and the 12 triangles that the text lines
    // show later.
    test::write_box_stl(body_file_, 0.0, 20.0);
    QVERIFY(controllers::load_stl_from_path(*win_, body_file_, false, false, false));
    QVERIFY(win_->polydata);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(body_file_));
}

void TestHudTemplates::click(const std::string& key) {
    // Null when the HUD has no button of that name, for example because its icon is missing. The
    // key is printed in that case.
    const view::ButtonInfo* button = engine().button(key);
    QVERIFY2(button, key.c_str());
    const double dpr = engine().dpr();
    // The engine measures in device pixels with y rising from the bottom, Qt in logical pixels
    // with y falling from the top. With a dpr of 2, a height of 1400 and a button at {20, 1200,
    // 104, 1284}, the centre is (62, 1242), which becomes x = 62 / 2 = 31 and y = (1400 - 1242) /
    // 2 = 79.
    const int height = engine().view_size().second;
    const QPoint centre(int((button->rect[0] + button->rect[2]) / 2 / dpr),
                        int((height - (button->rect[1] + button->rect[3]) / 2) / dpr));
    QTest::mouseClick(win_->vtk_widget, Qt::LeftButton, Qt::NoModifier, centre);
}

// ---- Prepare ----

void TestHudTemplates::prepare_buttons_come_in_order_on_their_rows() {
    // The focus is first given to another widget, so that finding it on the view afterwards proves
    // that showing the HUD moved it there.
    auto* other = new QLineEdit(win_.get());
    other->show();
    other->setFocus();
    QCOMPARE(win_->focusWidget(), static_cast<QWidget*>(other));
    _show_prepare(context());
    QVERIFY(win_->_overlay_engine);
    QVERIFY(engine().attached());
    QCOMPARE(win_->focusWidget(), static_cast<QWidget*>(win_->vtk_widget));
    QCOMPARE(engine().cols, 1);
    QCOMPARE(engine().rows, 9);
    QCOMPARE(engine().cell, 42);
    QCOMPARE(engine().gap, 6);
    QCOMPARE(engine().top, 50);

    // The order in which the buttons are created, each with its row. The two differ: analysis
    // comes first but sits on row 2, and scale comes fifth but sits on row 0.
    const std::vector<std::pair<std::string, int>> expected = {
        {"prepare_analysis", 2}, {"prep_repair", 3},   {"prep_simplify", 1}, {"prep_rotate", 4}, {"prep_scale", 0},
        {"prep_colorize", 5},    {"prep_extract", 6}, {"prep_shell", 7},    {"prep_cut", 8},
    };
    const auto& buttons = engine().buttons_by_key();
    QCOMPARE(buttons.size(), expected.size());
    // Buttons are sized in device pixels: 42 logical pixels give 63 at a dpr of 1.5.
    const int side = int(42 * engine().dpr());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(buttons[i].first, expected[i].first);
        QCOMPARE(buttons[i].second.row, expected[i].second);
        QCOMPARE(buttons[i].second.col, 0);
        QCOMPARE(buttons[i].second.size, side);
        // cell_pos gives the corner with the lowest x and y of the cell, and the button fills the
        // square from there.
        const auto [x, y] = engine().cell_pos(expected[i].second, 0);
        QCOMPARE(buttons[i].second.rect, (view::Rect{x, y, x + side, y + side}));
    }
    QCOMPARE(*engine().button("prep_scale")->tooltip, std::string("Scale"));
    QCOMPARE(*engine().button("prep_rotate")->tooltip,
             std::string("Rotate Part.\nOn a finely painted model, the fine colours are refreshed only when you "
                         "validate the rotation."));
    QCOMPARE(*engine().button("prepare_analysis")->tooltip,
             std::string("Analyze current model.\nOn a finely painted model, the fine colours are refreshed only "
                         "when you validate the analysis."));
    QCOMPARE(*engine().button("prep_simplify")->tooltip, std::string("Simplify mesh (reduce triangle count)"));
    QCOMPARE(*engine().button("prep_extract")->tooltip, std::string("SmartSelect / Extract"));
    QCOMPARE(*engine().button("prep_cut")->tooltip, std::string("Cut by Plane/Spline"));
}

void TestHudTemplates::prepare_click_runs_its_operation_data() {
    QTest::addColumn<std::string>("key");
    QTest::addColumn<Strings>("expected");
    // One call per click is expected. The bar buttons and the two session buttons ask for an
    // opening, while the cut button goes straight to confirm_cut_by_plane and does not toggle its
    // bar.
    QTest::newRow("scale") << std::string("prep_scale") << Strings{"scale(true)"};
    QTest::newRow("simplify") << std::string("prep_simplify") << Strings{"simplify"};
    QTest::newRow("analysis") << std::string("prepare_analysis") << Strings{"analysis"};
    QTest::newRow("repair") << std::string("prep_repair") << Strings{"repair"};
    QTest::newRow("rotate") << std::string("prep_rotate") << Strings{"rotate(true)"};
    QTest::newRow("colorize") << std::string("prep_colorize") << Strings{"colorize(true)"};
    QTest::newRow("extract") << std::string("prep_extract") << Strings{"extract(true)"};
    QTest::newRow("duzezorur") << std::string("prep_shell") << Strings{"duzezorur(true)"};
    QTest::newRow("cut") << std::string("prep_cut") << Strings{"cut confirmed"};
}

void TestHudTemplates::prepare_click_runs_its_operation() {
    QFETCH(std::string, key);
    QFETCH(Strings, expected);
    _show_prepare(context());
    // Created after the HUD is shown, so the closing calls made by showing it are not in the list
    // and the click's own call stands alone.
    auto* tools = new RecordingTools(*win_, calls_);
    click(key);
    QCOMPARE(calls_, expected);

    // A failing tool or bar is contained.
    tools->failing = true;
    // Colorize and Extract ignore a click that follows another too closely. Without clearing the
    // two times, the second click would not reach the failing tool.
    win_->_colorize_hud_last_click.reset();
    win_->_extract_hud_last_click.reset();
    click(key);
    // Getting here shows that the exception did not escape through Qt's event delivery, and the
    // HUD is still up.
    QVERIFY(win_->_overlay_engine);
}

void TestHudTemplates::bars_open_beside_their_buttons() {
    _show_prepare(context());
    struct Case {
        const char* key;
        QWidget* bar;
        int row;
    };
    const Case cases[] = {
        {"prep_scale", win_->tools.get<ScaleTool>()->scale_bar, 0},
        {"prep_rotate", win_->tools.get<RotateTool>()->rotate_bar, 4},
        {"prep_shell", win_->tools.get<HollowTool>()->duzezorur_bar, 7},
    };
    (new RecordingTools(*win_, calls_))->shows_bars = true;
    const double dpr = engine().dpr();
    const int height = engine().view_size().second;
    // Each bar starts wherever the window left it and has to be at its button after the click.
    for (const Case& c : cases) {
        QVERIFY(c.bar);
        click(c.key);
        // pos() is relative to the parent, so the comparison below makes sense only once the bar
        // is a child of the view.
        QCOMPARE(c.bar->parentWidget(), static_cast<QWidget*>(win_->vtk_widget));
        QVERIFY(c.bar->isVisible());
        const view::ButtonInfo* button = engine().button(c.key);
        // With a dpr of 1, a view 700 high and a cell at (10, 608), the bar lands at x = 10 + 52 =
        // 62 and y = 700 - 608 - 2 = 90.
        const auto [x, y] = engine().cell_pos(c.row, 0);
        QCOMPARE(button->rect[0], x);
        // 52 logical pixels right of the button's left edge, 2 above its cell's bottom edge.
        QCOMPARE(c.bar->pos(), QPoint(int(x / dpr + 52), int((height - y) / dpr - 2)));
    }
    // The window's placement uses the same places; a tool without a bar beside the HUD moves nothing.
    for (const Case& c : cases) c.bar->move(0, 0);
    place_prepare_bar(*win_, services::ToolId::Scale);
    // Analysis has no bar beside the HUD. Together with the check on the DuzeZorur bar, still at
    // (0, 0), this shows that placing one tool's bar does not move another's.
    place_prepare_bar(*win_, services::ToolId::Analysis);
    QCOMPARE(win_->tools.get<ScaleTool>()->scale_bar->pos(),
             QPoint(int(engine().cell_pos(0, 0).first / dpr + 52), int((height - engine().cell_pos(0, 0).second) / dpr - 2)));
    QCOMPARE(win_->tools.get<HollowTool>()->duzezorur_bar->pos(), QPoint(0, 0));
    // The menu's Rotate opens and places its bar as the button does.
    calls_.clear();
    // trigger() does nothing on a disabled action, so it is enabled by hand.
    win_->ui->actionPrepareRotate->setEnabled(true);
    win_->ui->actionPrepareRotate->trigger();
    QCOMPARE(calls_, Strings{"rotate(true)"});
    QCOMPARE(win_->tools.get<RotateTool>()->rotate_bar->pos(),
             QPoint(int(engine().cell_pos(4, 0).first / dpr + 52), int((height - engine().cell_pos(4, 0).second) / dpr - 2)));
}

void TestHudTemplates::prepare_show_closes_the_bars_data() {
    QTest::addColumn<bool>("refresh");
    QTest::addColumn<bool>("failing_duzezorur");
    QTest::addColumn<Strings>("expected");
    // On entering, four bars are closed in this order. A refresh leaves the cut bar out, so that a
    // cut in progress survives a rebuild of the HUD. When the second closing throws, the later two
    // are not attempted.
    QTest::newRow("entering") << false << false
                              << Strings{"scale(false)", "duzezorur(false)", "cut(false)", "rotate(false)"};
    QTest::newRow("refresh keeps the cut bar") << true << false
                                               << Strings{"scale(false)", "duzezorur(false)", "rotate(false)"};
    QTest::newRow("a failure ends the closing") << false << true << Strings{"scale(false)", "duzezorur(false)"};
}

void TestHudTemplates::prepare_show_closes_the_bars() {
    QFETCH(bool, refresh);
    QFETCH(bool, failing_duzezorur);
    QFETCH(Strings, expected);
    // Created before the HUD is shown, unlike in the click tests, because the calls made by
    // showing it are the subject here.
    new FailingShellTools(*win_, calls_, failing_duzezorur);
    context().overlay_refresh = refresh;
    _show_prepare(context());
    // The flag lives in the window's context and is put back at once, so that the hide in cleanup
    // does not run as a refresh.
    context().overlay_refresh = false;
    QCOMPARE(calls_, expected);
    // The buttons are complete even when closing the bars broke off.
    QCOMPARE(engine().buttons_by_key().size(), std::size_t(9));
}

void TestHudTemplates::prepare_hide_drops_the_engine_and_closes_the_tools() {
    _show_prepare(context());
    // A weak pointer does not keep the engine alive, so it expires only if nobody else still holds
    // the engine after the hide.
    const std::weak_ptr<view::OverlayLayoutEngine> shown = win_->_overlay_engine;
    // Holds a reference to the actor, so that its address stays valid for the lookup in the
    // renderer once the engine has gone.
    vtkSmartPointer<vtkActor2D> actor = engine().button("prep_scale")->actor;
    auto* tools = new RecordingTools(*win_, calls_);
    // The analysis is not closed through the recorded calls. This flag on the real tool is what
    // shows whether its closing was reached.
    win_->tools.get<AnalysisTool>()->analysis_bar_visible = true;

    _hide_prepare(context());
    QVERIFY(!win_->_overlay_engine);
    QVERIFY(shown.expired());
    QVERIFY(!win_->plt->renderer()->GetActors2D()->IsItemPresent(actor));
    QCOMPARE(calls_, (Strings{"duzezorur(false)", "cut(false)"}));
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_bar_visible);  // the analysis closed last
    // Without their HUD, the placements leave the bars alone.
    for (const auto& [tool, bar] :
         {std::pair<services::ToolId, QWidget*>{services::ToolId::Rotate, win_->tools.get<RotateTool>()->rotate_bar},
          {services::ToolId::Scale, win_->tools.get<ScaleTool>()->scale_bar},
          {services::ToolId::Hollow, win_->tools.get<HollowTool>()->duzezorur_bar}}) {
        // An arbitrary place away from the HUD: if it is unchanged afterwards, the placement did
        // nothing.
        bar->move(3, 5);
        place_prepare_bar(*win_, tool);
        QCOMPARE(bar->pos(), QPoint(3, 5));
    }

    // A failing close (here the first) ends the sequence.
    _show_prepare(context());
    // Showing the HUD again has recorded its own closing calls, which are dropped so that the list
    // holds the hide alone.
    calls_.clear();
    win_->tools.get<AnalysisTool>()->analysis_bar_visible = true;
    // Set after the show, so that the failure strikes during the hide.
    tools->failing = true;
    _hide_prepare(context());
    QCOMPARE(calls_, (Strings{"duzezorur(false)"}));
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_bar_visible);  // the analysis was not reached
    // The HUD is taken down even though the closing of the tools broke off.
    QVERIFY(!win_->_overlay_engine);
}

void TestHudTemplates::session_buttons_ignore_a_second_quick_click_data() {
    QTest::addColumn<bool>("colorize");
    QTest::newRow("colorize") << true;
    QTest::newRow("extract") << false;
}

void TestHudTemplates::session_buttons_ignore_a_second_quick_click() {
    QFETCH(bool, colorize);
    _show_prepare(context());
    SessionMarkOf<services::ToolId::Colorize> colorize_mark;
    SessionMarkOf<services::ToolId::Extract> extract_mark;
    // Puts the marks in place of the real Colorize and Extract tools. The returned values are kept
    // until the test ends, and the marks, declared earlier, outlive them.
    const auto colorize_in = win_->tools.stand_in(&colorize_mark);
    const auto extract_in = win_->tools.stand_in(&extract_mark);
    // The two marks have different types, so one branch is cast to their common base to give the
    // conditional a single type.
    const SessionMark& session = colorize ? static_cast<SessionMark&>(colorize_mark) : extract_mark;
    // A reference into the window, so that the test can shift the stored time of the last click.
    std::optional<double>& last_click = colorize ? win_->_colorize_hud_last_click : win_->_extract_hud_last_click;
    QAction* action = colorize ? win_->ui->actionPrepareColorize : win_->ui->actionPrepareExtract;
    QVERIFY(action);
    // isChecked() can turn true only on a checkable action.
    action->setCheckable(true);
    QSignalSpy toggled(action, &QAction::toggled);
    auto* tools = new RecordingTools(*win_, calls_);
    const std::string name = colorize ? "colorize" : "extract";
    const std::string key = "prep_" + name;

    click(key);
    click(key);  // a double click: the second is ignored
    QCOMPARE(calls_, (Strings{name + "(true)"}));
    QVERIFY(session.open);
    QVERIFY(action->isChecked());
    // A toggled signal here would run whatever is connected to the action, on top of the start
    // that the click has already made.
    QCOMPARE(toggled.count(), 0);  // set with its signals blocked

    *last_click -= 1.0;  // the last click taken lies a second back
    click(key);
    // The session was open, so this click asks for a close. The ignored second click left no trace
    // in the list.
    QCOMPARE(calls_, (Strings{name + "(true)", name + "(false)"}));
    QVERIFY(!action->isChecked());

    // A session that refuses to start leaves the action unchecked.
    *last_click -= 1.0;
    // The session is closed at this point, so the next click asks for a start. The mark stays
    // closed, and the action has to follow the session's real state, not the request.
    tools->sessions_start = false;
    click(key);
    QVERIFY(!action->isChecked());
}

void TestHudTemplates::missing_icons_leave_buttons_out_data() {
    QTest::addColumn<Strings>("files");
    QTest::addColumn<Strings>("prepare_keys");
    QTest::addColumn<Strings>("presplit_keys");
    // Without icons just the rotate button remains, as a text button under its own key. The others
    // are left out.
    QTest::newRow("no icon at all") << Strings{} << Strings{"prep_rotate_txt"} << Strings{};
    // File names match whatever their letter case, and rotate.png and createcutplane42.png serve
    // when the first choices are absent. Keys come out in creation order, so rotate precedes
    // scale.
    QTest::newRow("other letter case, second choices")
        << Strings{"prepare/SCALE.PNG", "prepare/rotate.png", "prepare/createcutplane42.png", "presplit/esc.PNG",
                   "presplit/X+.png"}
        << Strings{"prep_rotate", "prep_scale", "prep_cut"} << Strings{"presplit_1_2_X+.png", "presplit_esc"};
    // cut_by_plane.png is accepted when neither of the other two names for the cut icon exists.
    QTest::newRow("cut by plane's last choice") << Strings{"prepare/cut_by_plane.png", "prepare/rotate42.png"}
                                                << Strings{"prep_rotate", "prep_cut"} << Strings{};
}

void TestHudTemplates::missing_icons_leave_buttons_out() {
    QFETCH(Strings, files);
    QFETCH(Strings, prepare_keys);
    QFETCH(Strings, presplit_keys);
    // The number of files differs from row to row (0, 5 and 2), which gives each row a folder of
    // its own.
    const fs::path root = icons_with("missing_" + std::to_string(files.size()), files);
    test::LogCapture log(core::LogLevel::Warning);  // loading the body enters Prepare, which shows its HUD
    load_box();
    // Asks for the engine at each call, because every show replaces it and a stored reference
    // would dangle.
    const auto keys = [this] {
        Strings out;
        for (const auto& [key, info] : engine().buttons_by_key()) out.push_back(key);
        return out;
    };

    _show_prepare(context());
    QCOMPARE(keys(), prepare_keys);
    // True in the first row alone, where the text button stands in for the icon.
    if (const view::ButtonInfo* rot = engine().button("prep_rotate_txt")) {
        QCOMPARE(rot->kind, std::string("text"));
        QCOMPARE(rot->row, 4);
        // The actor is stored under a general type. The cast relies on the kind "text" checked
        // just above.
        QCOMPARE(std::string(static_cast<vtkTextActor*>(rot->actor.Get())->GetInput()), std::string("Rot"));
        QCOMPARE(*rot->width, int(42 * engine().dpr()));
        QVERIFY(rot->tooltip->starts_with("Rotate Part."));
        new RecordingTools(*win_, calls_);
        click("prep_rotate_txt");
        QCOMPARE(calls_, (Strings{"rotate(true)"}));
    }
    // The lines do not depend on the icons: they are there in each row, as a body is loaded.
    QCOMPARE(engine().text_keys(), (Strings{"model_size", "model_info"}));

    _show_presplit(context());
    QCOMPARE(keys(), presplit_keys);
    QCOMPARE(engine().text_keys(), (Strings{"help", "model_size", "model_info"}));

    // Each missing icon is named once, however often the HUDs are built.
    _show_prepare(context());
    _show_presplit(context());
    // None of the rows supplies analyse.png, so its warning is expected in each. The capture began
    // before the body was loaded, so the count includes the HUD shown by loading.
    const std::string analyse = "Icon not found (disk + Qt resources): " + (root / "prepare" / "analyse.png").string();
    const auto lines = log.captured();
    QCOMPARE(std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(analyse) != std::string::npos; }),
             std::ptrdiff_t(1));
}

void TestHudTemplates::prepare_lines_show_the_model() {
    _show_prepare(context());
    // Size and triangle count describe a body, and none is loaded yet.
    QVERIFY(engine().text_keys().empty());  // no body, no line

    load_box();
    _show_prepare(context());
    QCOMPARE(engine().text_keys(), (Strings{"model_size", "model_info"}));
    vtkTextActor* size = engine().text_actor("model_size");
    vtkTextActor* info = engine().text_actor("model_info");
    QCOMPARE(QString(size->GetInput()), QString("Model size (mm): X=20.0  Y=20.0  Z=20.0"));
    // A box has six faces of two triangles each, hence 12.
    QCOMPARE(QString(info->GetInput()), QString::fromStdString(model_info_text(12, body_file_)));
    QVERIFY(std::string(info->GetInput()).starts_with("12 triangles  |  "));
    // Font sizes are scaled by hand like the buttons: 11 logical pixels become 22 at a dpr of 2.
    QCOMPARE(size->GetTextProperty()->GetFontSize(), int(11 * engine().dpr()));
    QCOMPARE(int(size->GetPosition()[1]), engine().text_line_y(0));
    QCOMPARE(int(info->GetPosition()[1]), engine().text_line_y(1));
    // The lines stand right of the button column.
    int right = 0;
    for (const auto& [key, button] : engine().buttons_by_key()) right = std::max(right, button.rect[2]);
    // The right edge is taken over all buttons, so the text cannot overlap a wider one either.
    QVERIFY(int(size->GetPosition()[0]) > right);
    QCOMPARE(int(size->GetPosition()[0]), engine().text_column_x());
}

void TestHudTemplates::switching_huds_leaves_one_pair_of_observers() {
    vtkRenderWindowInteractor* interactor = win_->plt->interactor();
    // The interactor has observers of its own, so the counts below are compared with this starting
    // value.
    const int before = observer_count(interactor);
    // Three shows per round: Prepare, PreSplit, and PreSplit again as a refresh. The thirty shows
    // have to leave two observers in all, so each one must detach those of the HUD it replaces.
    for (int i = 0; i < 10; ++i) {
        _show_prepare(context());
        _show_presplit(context());
        context().overlay_refresh = true;
        _show_presplit(context());
        context().overlay_refresh = false;
    }
    QCOMPARE(observer_count(interactor), before + 2);
    _hide_presplit(context());
    // Hiding the last HUD detaches its pair as well, back to the starting count.
    QCOMPARE(observer_count(interactor), before);
}

void TestHudTemplates::registered_huds_follow_the_mode() {
    using modes::AppMode;
    // A manager of the test's own, working on the window's context, so that it holds just the two
    // HUDs registered here.
    modes::ModeOverlayManager overlays(context());
    register_prepare_template(overlays);
    register_presplit_template(overlays);
    // In place before the first activation, whose closing calls are checked.
    new RecordingTools(*win_, calls_);

    overlays.activate(AppMode::PREPARE);
    // The name under which the Prepare HUD registers itself.
    QVERIFY(overlays.is_active(AppMode::PREPARE, "prepare-template"));
    QVERIFY(engine().button("prep_scale"));
    QCOMPARE(calls_, (Strings{"scale(false)", "duzezorur(false)", "cut(false)", "rotate(false)"}));
    calls_.clear();
    overlays.refresh_mode(AppMode::PREPARE);  // an open Cut by Plane/Spline bar stays
    QCOMPARE(calls_, (Strings{"scale(false)", "duzezorur(false)", "rotate(false)"}));
    QVERIFY(engine().button("prep_scale"));
    calls_.clear();
    win_->tools.get<AnalysisTool>()->analysis_bar_visible = true;
    overlays.deactivate(AppMode::PREPARE);
    QVERIFY(!win_->_overlay_engine);
    // Deactivating runs the hide, with the same order of closings as when it is called directly.
    QCOMPARE(calls_, (Strings{"duzezorur(false)", "cut(false)"}));
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_bar_visible);  // leaving Prepare closes the analysis

    calls_.clear();
    overlays.activate(AppMode::PRESPLIT);
    // Entering PreSplit closes the scale bar and leaves the other tools alone.
    QCOMPARE(calls_, (Strings{"scale(false)"}));
    QVERIFY(engine().button("presplit_esc"));
    overlays.deactivate(AppMode::PRESPLIT);
    QVERIFY(!win_->_overlay_engine);
}

// ---- PreSplit ----

void TestHudTemplates::presplit_buttons_sit_on_their_cells() {
    // Created first, because showing the HUD closes the scale bar and that call is checked next.
    new RecordingTools(*win_, calls_);
    _show_presplit(context());
    QCOMPARE(calls_, (Strings{"scale(false)"}));
    QCOMPARE(engine().cols, 4);
    QCOMPARE(engine().rows, 4);
    QCOMPARE(engine().cell, 28);
    QCOMPARE(engine().gap, 4);
    QCOMPARE(engine().top, 36);
    QCOMPARE(engine().text_offset_y, 16);
    struct Expected {
        const char* key;
        int row, col;
        const char* tooltip;
    };
    // Arrow keys are made of row, column and icon name: "presplit_1_2_X+.png" is the X+ arrow on
    // row 1, column 2. The buttons of the last row have fixed names. The table is in creation
    // order, row by row.
    const Expected expected[] = {
        {"presplit_0_1_Y+.png", 0, 1, "Move plane +Y"},  {"presplit_0_2_Z+.png", 0, 2, "Move plane +Z"},
        {"presplit_1_0_X-.png", 1, 0, "Move plane -X"},  {"presplit_1_2_X+.png", 1, 2, "Move plane +X"},
        {"presplit_2_1_Y-.png", 2, 1, "Move plane -Y"},  {"presplit_2_2_Z-.png", 2, 2, "Move plane -Z"},
        {"presplit_move_x", 3, 0, "Toggle X plane drag"}, {"presplit_move_y", 3, 1, "Toggle Y plane drag"},
        {"presplit_move_z", 3, 2, "Toggle Z plane drag"}, {"presplit_esc", 3, 3, "Deselect axis / cancel"},
    };
    const auto& buttons = engine().buttons_by_key();
    QCOMPARE(buttons.size(), std::size(expected));
    // 28 logical pixels, so 56 at a dpr of 2.
    const int side = int(28 * engine().dpr());
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        QCOMPARE(buttons[i].first, std::string(expected[i].key));
        QCOMPARE(buttons[i].second.row, expected[i].row);
        QCOMPARE(buttons[i].second.col, expected[i].col);
        QCOMPARE(buttons[i].second.size, side);
        QCOMPARE(*buttons[i].second.tooltip, std::string(expected[i].tooltip));
    }
}

void TestHudTemplates::presplit_move_buttons_move_the_planes() {
    load_box();
    // Loading may leave sewing work running on the body. The mode is changed after it has
    // finished, so the planes are made for a settled body.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 10000);
    win_->mode_manager->request(modes::AppMode::PRESPLIT);
    QVERIFY(!win_->presplit().planes.empty());
    _show_presplit(context());
    // A handle to the plane itself, not a copy of its position, so the clicks are seen through it.
    const auto plane = win_->presplit().planes.front();
    const double step = win_->presplit().plane_move_step_mm;
    struct Move {
        const char* key;
        std::size_t axis;
        int direction;
    };
    const Move moves[] = {{"presplit_1_0_X-.png", 0, -1}, {"presplit_1_2_X+.png", 0, 1},
                          {"presplit_2_1_Y-.png", 1, -1}, {"presplit_0_1_Y+.png", 1, 1},
                          {"presplit_2_2_Z-.png", 2, -1}, {"presplit_0_2_Z+.png", 2, 1}};
    // Each axis goes one step down and one step up, which keeps the plane near its starting place.
    // The expected position is taken afresh before each click, with one coordinate changed and the
    // other two required to stay.
    for (const Move& move : moves) {
        auto expected = plane->position;
        expected[move.axis] += move.direction * step;
        click(move.key);
        QVERIFY2(plane->position == expected, move.key);
    }
}

void TestHudTemplates::axis_buttons_follow_the_drag_axis() {
    _show_presplit(context());

    // The lit axis buttons, and the colour of each lit one.
    const auto lit = [this] {
        std::string out;
        for (const char* key : {"presplit_move_x", "presplit_move_y", "presplit_move_z"}) {
            vtkActor2D* quad = engine().button(key)->highlight_actor;
            if (!quad->GetVisibility()) continue;
            const double* c = quad->GetProperty()->GetColor();
            out += std::string(key).back();
            out += "(" + QString::number(c[0]).toStdString() + "," + QString::number(c[1]).toStdString() + "," +
                   QString::number(c[2]).toStdString() + "@" +
                   QString::number(quad->GetProperty()->GetOpacity()).toStdString() + ")";
        }
        return out;
    };
    QCOMPARE(lit(), std::string());

    click("presplit_move_x");
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::optional<std::string>("x"));
    QCOMPARE(lit(), std::string("x(0.8,0.2,0.2@0.45)"));
    // A second click on the lit axis releases it.
    click("presplit_move_x");
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::nullopt);
    QCOMPARE(lit(), std::string());
    // Choosing z while y is chosen replaces it: the filter holds one axis, so one button is lit.
    click("presplit_move_y");
    click("presplit_move_z");
    QCOMPARE(lit(), std::string("z(0.3,0.3,0.9@0.45)"));
    // Esc clears the axis, whichever is chosen.
    click("presplit_esc");
    QCOMPARE(win_->presplit()._presplit_drag_axis_filter, std::nullopt);
    QCOMPARE(lit(), std::string());

    // A rebuild with an axis chosen lights it at once; the window's sync operation reaches
    // the buttons of the current HUD.
    win_->presplit()._presplit_drag_axis_filter = "y";
    _show_presplit(context());
    QCOMPARE(lit(), std::string("y(0.2,0.8,0.2@0.45)"));
    // The axis passed in decides what is lit, although the filter was set to "y" above.
    sync_presplit_move_buttons(*win_, std::optional<std::string>("z"));
    QCOMPARE(lit(), std::string("z(0.3,0.3,0.9@0.45)"));
}

void TestHudTemplates::presplit_lines_stack_without_gaps_data() {
    QTest::addColumn<bool>("optimize");
    QTest::addColumn<bool>("body");
    QTest::addColumn<QString>("perf");
    QTest::addColumn<QString>("boxes");
    QTest::addColumn<Strings>("keys");
    // With all texts present there are six lines, and their order is the order of the keys.
    QTest::newRow("standard, all texts")
        << false << true << "Planes moved | Time: 1.0 ms | Points: 8" << "Parts to Print: 4"
        << Strings{"help", "perf", "stats", "optimize_boxes", "model_size", "model_info"};
    // The empty performance and box texts, and the absent body, get no line of their own. The
    // stats line is still there.
    QTest::newRow("standard, no perf, no body") << false << false << "" << "" << Strings{"help", "stats"};
    // In optimize mode the help for moving planes is left out, so stats becomes the first line.
    QTest::newRow("optimize") << true << true << "" << "Parts to Print: 6"
                              << Strings{"stats", "optimize_boxes", "model_size", "model_info"};
}

void TestHudTemplates::presplit_lines_stack_without_gaps() {
    QFETCH(bool, optimize);
    QFETCH(bool, body);
    QFETCH(QString, perf);
    QFETCH(QString, boxes);
    QFETCH(Strings, keys);
    if (body) load_box();
    auto* sweep = win_->findChild<QAbstractButton*>("btnOptimizeSplit");
    QVERIFY(sweep);
    {
        const QSignalBlocker quiet(sweep);  // the switch's state only, without a sweep
        sweep->setChecked(optimize);
    }
    win_->presplit()._presplit_perf_text = perf.toStdString();
    win_->presplit()._presplit_stats_text = "X: 2 planes";
    // The box count belongs to the optimize tool, not to the PreSplit state, yet it is shown in
    // the same column.
    win_->tools.get<OptimizeTool>()->_optimize_boxes_text = boxes.toStdString();
    _show_presplit(context());
    QCOMPARE(engine().text_keys(), keys);
    // A first text of several lines moves the whole column down by its extra height.
    const int shift = engine().text_line_y(0) - int(engine().text_actor(keys[0])->GetPosition()[1]);
    QVERIFY(shift >= 0);
    // Slot numbers follow the lines actually shown, so a left-out text must not leave a gap.
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
        vtkTextActor* line = engine().text_actor(keys[slot]);
        QCOMPARE(int(line->GetPosition()[1]), engine().text_line_y(int(slot)) - shift);
        QCOMPARE(int(line->GetPosition()[0]), engine().text_column_x());
    }
    const double dpr = engine().dpr();
    if (optimize) {
        QVERIFY(engine().buttons_by_key().empty());
        QCOMPARE(engine().cols, 0);
        // The two margins are truncated separately: at a dpr of 1.15 they give 11 + 13 = 24,
        // whereas 22 scaled in one go would give 25.
        QCOMPARE(engine().text_column_x(), int(10 * dpr) + int(12 * dpr));  // 22 logical pixels
    } else {
        QCOMPARE(std::string(engine().text_actor("help")->GetInput()),
                 std::string("Plane movement mode enabled:\n4/6 : Move along X (-/+)\n2/8 : Move along Y (-/+)\n"
                             "3/9 : Move along Z (-/+)"));
        int right = 0;
        for (const auto& [key, button] : engine().buttons_by_key()) right = std::max(right, button.rect[2]);
        // With buttons present the column starts to the right of the widest reach of the grid.
        QVERIFY(engine().text_column_x() > right);
    }
    QCOMPARE(engine().text_actor("stats")->GetTextProperty()->GetFontSize(), int(10 * dpr));
    if (!boxes.isEmpty())
        QCOMPARE(engine().text_actor("optimize_boxes")->GetTextProperty()->GetFontSize(), int(14 * dpr));
}

// ---- Pictures ----

void TestHudTemplates::screenshots_of_both_huds() {
    // The program's own icons.
    morcela::widgets::set_icon_root_candidates({});
    // init filled the cache with plain coloured squares, which would otherwise appear in the
    // pictures.
    invalidate_icon_cache();
    load_box();
    // Renders, then grabs the window from the screen. A failed check inside returns from the
    // lambda alone, and the test carries on after it.
    const auto save = [this](const char* name) {
        win_->plt->render_now();
        QImage image;
        // The comma expression takes a new grab at each retry, until one gives an image.
        QTRY_VERIFY_WITH_TIMEOUT((image = win_->screen()->grabWindow(win_->winId()).toImage(), !image.isNull()), 30000);
        // A first valid grab may still show the previous frame, so a second is taken after a short
        // wait.
        QTest::qWait(200);
        image = win_->screen()->grabWindow(win_->winId()).toImage();
        QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / name).string())));
    };

    _show_prepare(context());
    // Nine buttons with the program's own icons: none of the Prepare pictures is missing from
    // them.
    QCOMPARE(engine().buttons_by_key().size(), std::size_t(9));
    save("hud_prepare.png");

    // Text and axis are set directly, without planes being computed, so that the picture shows a
    // stats line and a lit button.
    win_->presplit()._presplit_stats_text = "X: 1 plane  Y: 1 plane  Z: 1 plane  |  Boxes: 8";
    win_->presplit()._presplit_drag_axis_filter = "x";
    _show_presplit(context());
    QCOMPARE(engine().buttons_by_key().size(), std::size_t(10));
    save("hud_presplit.png");
}

int main(int argc, char** argv) {
    // Settings are redirected to a scratch folder before a window is created, so the user's own
    // configuration neither influences the tests nor is changed by them.
    const auto config = test::scratch_dir("hud_templates_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Set before the application object, so that the view's OpenGL widget gets the format VTK
    // needs.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    try {
        morcela::widgets::load_theme(app, "dark");
    } catch (const std::exception& e) {
        // The theme affects the look of the pictures, not the checks, so a failure to load it is
        // reported and the tests run on.
        qWarning("Theme not loaded: %s", e.what());
    }
    TestHudTemplates test;
    // qExec returns a non-zero value when a test fails, which becomes the exit code of the
    // process.
    return QTest::qExec(&test, argc, argv);
}

#include "test_hud_templates.moc"
