// The window's shared state: observed properties, tool exclusion, settings refresh,
// the body actor and the Prepare HUD lines.
#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/cut_command_shared.hpp"
#include "services/window_services.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/base_mode.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkMapper.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkSphereSource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using morcela::tools::AnalysisTool;
using morcela::tools::HollowTool;
using morcela::tools::RotateTool;
using morcela::tools::ScaleTool;
using morcela::tools::SimplifyTool;

namespace fs = std::filesystem;
using namespace morcela::ui;
using morcela::ui::modes::AppMode;

namespace {

using Journal = std::vector<std::string>;
using morcela::services::ToolId;
using KeptTool = std::optional<ToolId>;

// An Explode side tree as the window reaches it: through its interface.
class FakeExplodeTree : public QWidget, public morcela::ui::sidebars::ResultsTreeApi {
    Q_OBJECT
public:
    // Entries are "source <name>" or "root <name>" with the last path component alone, so expected
    // values do not depend on where the scratch folder lies.
    Journal calls;
    void set_project_dir(const QString&) override {}
    void set_split_source_path(const QString& path) override {
        calls.push_back("source " + fs::path(path.toStdString()).filename().string());
    }
    // Of the three paths, the results folder alone is recorded; the two before it are ignored.
    void apply_root_from_paths(const QString&, const QString&, const QString& results) override {
        calls.push_back("root " + fs::path(results.toStdString()).filename().string());
    }
    QStringList selected_paths() const override { return {}; }
    void set_selected_paths(const QStringList&) override {}
};

// A Workzone tree as the window reaches it: its roots, and each report of its ticked files
// (a refresh of the previews) in the journal.
class FakeWorkzoneTree : public QWidget, public morcela::ui::sidebars::WorkzoneTreeApi {
    Q_OBJECT
public:
    // The journal is held by reference, so it must outlive the tree; the tests pass the fixture's
    // own journal.
    explicit FakeWorkzoneTree(Journal& journal, bool failing = false) : journal_(journal), failing_(failing) {}
    QStringList roots;
    // A failing tree throws before it notes the folder, so roots stays empty for it.
    void set_project_dir(const QString& folder) override {
        if (failing_) throw std::runtime_error("tree gone");
        roots << folder;
    }
    void set_current_stl_path(const QString&) override {}
    QStringList selected_paths() const override { return {}; }
    // Const, yet it can write to the journal, because constness of the object does not reach
    // through a reference member. The empty map means that no file is ticked.
    QVariantMap iter_checked_paths() const override {
        journal_.push_back("previews");
        return {};
    }
    QStringList iter_ghost_paths() const override { return {}; }

private:
    Journal& journal_;
    bool failing_;
};

// Records the closing of the Cut by Plane bar in place of the window's Prepare tools.
class CutBarJournal : public PrepareTools {
public:
    CutBarJournal(MainWindow& win, Journal& journal) : PrepareTools(win), journal_(journal) {}
    // The base version is not called, so the real bar stays untouched and the journal entry is the
    // sole effect.
    void toggle_cut_by_plane_bar(bool show) override { journal_.push_back(show ? "cut on" : "cut off"); }

private:
    Journal& journal_;
};

// A bar tool in the place of one of the window's: it records its closing, and a failing one
// throws.
class BarJournal : public QObject, public morcela::services::Tool {
public:
    BarJournal(QStringList& seen, QString name, bool open, bool fails)
        : seen_(seen), name_(std::move(name)), open_(open), fails_(fails) {}
    bool is_open() const override { return open_; }
    // The entry is written before the throw, so a failed closing still shows in the list. After a
    // throw open_ keeps its value, and the tool still reports itself open.
    void close_tool() override {
        seen_ << name_ + " off";
        if (fails_) throw std::runtime_error("ignored");
        open_ = false;
    }

private:
    QStringList& seen_;
    QString name_;
    bool open_;
    bool fails_;
};

// stand_in() is handed a bare pointer, so the tool's id has to come from its type; one
// instantiation per id gives that.
template <ToolId Id>
struct BarJournalOf : BarJournal {
    static constexpr ToolId ID = Id;
    using BarJournal::BarJournal;
};

// A selection session that notes its stop and the uncheck of its action, as the real ones do;
// one that keeps its work answers No when asked to close.
template <ToolId Id>
class SessionJournalOf : public QObject, public morcela::services::Tool {
public:
    static constexpr ToolId ID = Id;
    SessionJournalOf(QStringList& seen, QString name, bool keeps = false)
        : seen_(seen), name_(std::move(name)), keeps_(keeps) {}
    bool is_open() const override { return open_; }
    // A refusal alone leaves an entry. A session that agrees to close shows up later through
    // close_tool(), and one that was never asked leaves nothing.
    bool can_close() override {
        if (keeps_) seen_ << name_ + " kept";
        return !keeps_;
    }
    // One call leaves two entries, the stop and then the uncheck, so expected lists hold both in
    // this order.
    void close_tool() override {
        open_ = false;
        seen_ << name_ + " stop" << name_ + " sync off";
    }

private:
    QStringList& seen_;
    QString name_;
    bool keeps_;
    bool open_ = true;
};

// A HUD engine that keeps its lines.
class FakeEngine : public morcela::view::OverlayLayoutEngine {
public:
    // The base gets a null pointer; the overrides below keep text lines in a map, where a test can
    // read them back.
    FakeEngine() : OverlayLayoutEngine(nullptr) {}
    struct Line {
        std::string text;
        int index;
        int font;
        // Lets QCOMPARE check text, index and font of a line in one go.
        bool operator==(const Line&) const = default;
    };
    // Keyed as the window names its lines. Writing a key again replaces its line, so the size of
    // the map is the number of different lines shown.
    std::map<std::string, Line> lines;
    int relayouts = 0;
    // Colour and the last flag are dropped, so no test here can check them.
    void add_text_line(const std::string& key, const std::string& text, int index, int font,
                       std::optional<morcela::view::Rgb>, bool) override {
        lines[key] = {text, index, font};
    }
    void remove_text_line(const std::string& key) override { lines.erase(key); }
    void relayout_texts() override { ++relayouts; }
};

// Writes a file of exactly count bytes, creating its folders. The content is filler and no valid
// mesh, so it suits checks of presence and size. The stream is a temporary that closes at the end
// of the statement, so the full size is on disk when the function returns.
void write_bytes(const fs::path& file, std::size_t count) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(count, 'x');
}

// The source produces nothing until Update() runs. The returned smart pointer takes its own
// reference, which keeps the data alive once the source is gone.
vtkSmartPointer<vtkPolyData> sphere() {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->Update();
    return source->GetOutput();
}

}  // namespace

// One window serves all the tests, so a test must leave no pointer to its local fakes in it.
// init() puts the fields the tests touch back to a known state.
class TestMainWindowOps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Destroys the window while the QApplication of main() still exists, which widgets need.
    void cleanupTestCase() { window_.reset(); }
    // Qt Test calls this before each test function and again before each data row.
    void init();

    // Qt Test runs the slots in the order of declaration; one whose name ends in _data fills the
    // table for the slot of the same name without the suffix.
    void project_dir_runs_observers_once_per_change();
    void project_dir_survives_a_failing_tree();
    void current_stl_path_runs_observer_once_per_change();
    void clearing_current_stl_path_closes_tools();
    void results_dir_follows_the_body_data();
    void results_dir_follows_the_body();
    void close_other_overlays_keeps_the_named_tool_data();
    void close_other_overlays_keeps_the_named_tool();
    void a_tool_that_keeps_its_work_stays_open();
    void world_polydata_applies_the_actor_matrix();
    void window_services_message_boxes_data();
    void window_services_message_boxes();
    void window_services_general_parameters_watch();
    void window_services_view_context_menu();
    void window_services_project_snapshot_data();
    void window_services_project_snapshot();
    void window_services_workzone_wizard_in_any_mode();
    void settings_refresh_updates_snapshot_fields();
    void refresh_mesh_rebuilds_body_actor();
    void model_info_text_data();
    void model_info_text();
    void prepare_lines_written_only_in_prepare();

private:
    std::unique_ptr<MainWindow> window_;
    // Shared by the fakes of a test, so the order of events across several of them can be
    // compared.
    Journal journal_;
};

void TestMainWindowOps::initTestCase() { window_ = std::make_unique<MainWindow>(); }

void TestMainWindowOps::init() {
    MainWindow& w = *window_;
    journal_.clear();
    // Setters notify on a change alone, so both paths go back to none first. Two tests start with
    // "/wz/a", and without this the second could find it already set and see no signal.
    w.set_current_stl_path(std::nullopt);
    w.set_project_dir(std::nullopt);
    w.explode()._explode_sidebar_widget = nullptr;
    w._overlay_engine = nullptr;
    w.tools.get<AnalysisTool>()->analysis_text_lines.clear();
    w.polydata = nullptr;
    w.explode().results_dir.reset();
    w.tools.get<RotateTool>()->rotate_bar_visible = w.tools.get<ScaleTool>()->scale_bar_visible = w.tools.get<HollowTool>()->duzezorur_bar_visible = false;
    // This lookup is checked for null while the other tools are used directly. Both flags are
    // cleared together, as refresh_mesh_rebuilds_body_actor() sets them one at a time.
    if (auto* cut = w.tools.get<morcela::cut_by_plane::CutByPlaneCommand>()) cut->_cut_by_plane_bar_visible = cut->_cut_by_plane_active = false;
    w.tools.get<AnalysisTool>()->analysis_bar_visible = false;
    w.tools.get<SimplifyTool>()->hide_panel();
}

// Four calls make three changes: to a, a again, to b, to none. Each change must reach the tree,
// the previews and the signal once.
void TestMainWindowOps::project_dir_runs_observers_once_per_change() {
    MainWindow& w = *window_;
    FakeWorkzoneTree tree(journal_);
    w._prepare_sidebar_widget = &tree;
    QSignalSpy spy(&w, &MainWindowOps::project_dir_changed);
    const std::set<std::string> selection{"/wz/x.stl"};

    w._prepare_selected_paths = selection;
    w.set_project_dir(fs::path("/wz/a"));
    QVERIFY(w._prepare_selected_paths.empty());  // the Prepare selection is reset
    // Filled again so that the repeated call has something to lose: a setter that ran its
    // observers would empty it.
    w._prepare_selected_paths = selection;
    w.set_project_dir(fs::path("/wz/a"));  // the same folder again: nothing
    QCOMPARE(w._prepare_selected_paths, selection);
    w.set_project_dir(fs::path("/wz/b"));
    w.set_project_dir(std::nullopt);

    // No folder reaches the tree as an empty string. Comparing strings does not tell null from
    // empty, so the signal's argument is tested with isNull() below.
    QCOMPARE(tree.roots, (QStringList{"/wz/a", "/wz/b", QString()}));  // the tree re-rooted
    QCOMPARE(journal_, (Journal{"previews", "previews", "previews"}));  // and the previews refreshed
    QCOMPARE(spy.count(), 3);
    QCOMPARE(spy.at(1).at(0).toString(), QString("/wz/b"));
    QVERIFY(spy.at(2).at(0).toString().isNull());
    // The tree is a local, so the window must let go of it before the function returns.
    w._prepare_sidebar_widget = nullptr;
}

// An exception from the side tree must not leave set_project_dir(): the new value stays and the
// signal still goes out.
void TestMainWindowOps::project_dir_survives_a_failing_tree() {
    MainWindow& w = *window_;
    FakeWorkzoneTree tree(journal_, true);
    w._prepare_sidebar_widget = &tree;
    QSignalSpy spy(&w, &MainWindowOps::project_dir_changed);
    w.set_project_dir(fs::path("/wz/a"));
    QCOMPARE(w.project_dir(), std::optional<fs::path>("/wz/a"));
    QCOMPARE(spy.count(), 1);
    w._prepare_sidebar_widget = nullptr;
}

void TestMainWindowOps::current_stl_path_runs_observer_once_per_change() {
    MainWindow& w = *window_;
    FakeWorkzoneTree tree(journal_);
    w._prepare_sidebar_widget = &tree;
    QSignalSpy spy(&w, &MainWindowOps::current_stl_path_changed);

    w.set_current_stl_path(fs::path("/wz/body.stl"));
    // Joining "/wz/" and "body.stl" gives "/wz/body.stl" again, so a path built another way but
    // with equal text counts as no change.
    w.set_current_stl_path(fs::path("/wz/") / "body.stl");  // same text
    QCOMPARE(journal_, Journal{"previews"});
    QCOMPARE(spy.count(), 1);
    QCOMPARE(w.current_stl_path(), std::optional<fs::path>("/wz/body.stl"));
    w._prepare_sidebar_widget = nullptr;
}

void TestMainWindowOps::clearing_current_stl_path_closes_tools() {
    MainWindow& w = *window_;
    // Set before the fakes are in place, so the journal holds nothing but what the clearing
    // causes.
    w.set_current_stl_path(fs::path("/wz/body.stl"));
    // Constructing a PrepareTools for the window puts it in the place of the current one, which is
    // why the pointer is not kept here.
    new CutBarJournal(w, journal_);
    w.tools.get<AnalysisTool>()->analysis_bar_visible = true;
    FakeWorkzoneTree tree(journal_);
    w._prepare_sidebar_widget = &tree;
    w.set_current_stl_path(std::nullopt);
    // The order matters too: the cut bar is closed before the previews are refreshed.
    QCOMPARE(journal_, (Journal{"cut off", "previews"}));
    QVERIFY(!w.tools.get<AnalysisTool>()->analysis_bar_visible);  // the analysis view was closed
    w._prepare_sidebar_widget = nullptr;
    new PrepareTools(w);  // the window's own again
}

// The three rows cover a splits folder that holds a piece, one that is empty, and one that holds a
// piece while the body is taken away.
void TestMainWindowOps::results_dir_follows_the_body_data() {
    QTest::addColumn<bool>("with_piece");
    QTest::addColumn<bool>("clear_body");
    QTest::addColumn<bool>("expect_results");
    QTest::newRow("folder with a piece") << true << false << true;
    QTest::newRow("folder without piece") << false << false << false;
    QTest::newRow("no body") << true << true << false;
}

void TestMainWindowOps::results_dir_follows_the_body() {
    QFETCH(bool, with_piece);
    QFETCH(bool, clear_body);
    QFETCH(bool, expect_results);
    MainWindow& w = *window_;
    // The row's name is part of the folder name, so the piece written for one row cannot be found
    // by another.
    const fs::path wz = morcela::test::scratch_dir(std::string("window_ops_results_") + QTest::currentDataTag());
    write_bytes(wz / "body.stl", 84);
    fs::create_directories(wz / "splits_body");
    if (with_piece) write_bytes(wz / "splits_body" / "0.0.0_1.stl", 84);
    w.set_project_dir(wz);
    // Clearing counts as a change only if a body was set, so this row sets one first. The fake
    // tree is not installed yet and does not record this call.
    if (clear_body) w.set_current_stl_path(wz / "body.stl");

    FakeExplodeTree tree;
    w.explode()._explode_sidebar_widget = &tree;
    // A wrong value planted on purpose: the refresh has to replace it or clear it, and leaving it
    // alone fails in each row.
    w.explode().results_dir = wz / "stale";
    w.set_current_stl_path(clear_body ? std::nullopt : std::optional<fs::path>(wz / "body.stl"));

    QCOMPARE(w.explode().results_dir.has_value(), expect_results);
    if (expect_results) {
        QCOMPARE(*w.explode().results_dir, wz / "splits_body");
        // The tree learns its source body before it gets its new root.
        QCOMPARE(tree.calls, (Journal{"source body.stl", "root splits_body"}));
    } else {
        QVERIFY(tree.calls.size() == 1);  // the tree keeps its root
    }
    w.explode()._explode_sidebar_widget = nullptr;
}

void TestMainWindowOps::close_other_overlays_keeps_the_named_tool_data() {
    QTest::addColumn<KeptTool>("keep");
    QTest::addColumn<QStringList>("expected");
    const QStringList all{"rotate off", "scale off", "extract stop", "extract sync off", "colorize stop",
                          "colorize sync off", "simplify hidden"};
    // No tool is named, so nothing is spared. Each row below is this list without the entries of
    // the kept tool.
    QTest::newRow("all") << KeptTool{} << all;
    QTest::newRow("scale") << KeptTool{ToolId::Scale}
                           << QStringList{"rotate off", "extract stop", "extract sync off", "colorize stop",
                                          "colorize sync off", "simplify hidden"};
    QTest::newRow("extract") << KeptTool{ToolId::Extract}
                             << QStringList{"rotate off", "scale off", "colorize stop", "colorize sync off",
                                            "simplify hidden"};
    QTest::newRow("simplify") << KeptTool{ToolId::Simplify}
                              << QStringList{"rotate off", "scale off", "extract stop", "extract sync off",
                                             "colorize stop", "colorize sync off"};
}

void TestMainWindowOps::close_other_overlays_keeps_the_named_tool() {
    QFETCH(KeptTool, keep);
    QFETCH(QStringList, expected);
    MainWindow& w = *window_;
    QStringList seen;
    // Rotate and Scale open, Scale failing to close; DuzeZorur closed; Extract and Colorize
    // sessions open.
    BarJournalOf<ToolId::Rotate> rotate(seen, "rotate", true, false);
    BarJournalOf<ToolId::Scale> scale(seen, "scale", true, true);
    BarJournalOf<ToolId::Hollow> duzezorur(seen, "duzezorur", false, false);
    const auto rotate_in = w.tools.stand_in(&rotate);
    const auto scale_in = w.tools.stand_in(&scale);
    const auto duzezorur_in = w.tools.stand_in(&duzezorur);
    SessionJournalOf<ToolId::Extract> extract(seen, "extract");
    SessionJournalOf<ToolId::Colorize> colorize(seen, "colorize");
    const auto extract_in = w.tools.stand_in(&extract);
    const auto colorize_in = w.tools.stand_in(&colorize);
    w.tools.get<SimplifyTool>()->simplify_options_widget = new QWidget;  // the tool deletes the panel it hides

    w._close_other_overlays(keep);
    // Simplify is the real tool and writes no entry, so the test adds one when the panel is gone.
    // It comes last because it is added after the call, and says nothing about when the panel was
    // closed.
    if (!w.tools.get<SimplifyTool>()->simplify_options_widget) seen << "simplify hidden";
    QCOMPARE(seen, expected);
}

void TestMainWindowOps::a_tool_that_keeps_its_work_stays_open() {
    MainWindow& w = *window_;
    QStringList seen;
    // Rotate open; Extract and Colorize sessions open, Colorize keeping its painting.
    BarJournalOf<ToolId::Rotate> rotate(seen, "rotate", true, false);
    SessionJournalOf<ToolId::Extract> extract(seen, "extract");
    // The last argument makes can_close() answer No.
    SessionJournalOf<ToolId::Colorize> colorize(seen, "colorize", true);
    const auto rotate_in = w.tools.stand_in(&rotate);
    const auto extract_in = w.tools.stand_in(&extract);
    const auto colorize_in = w.tools.stand_in(&colorize);

    // The others close all the same; the answer stops the tool that was opening.
    QVERIFY(!w._close_other_overlays(ToolId::Scale));
    // Colorize shows "kept" and no "stop": it was asked, refused, and close_tool() was not called
    // on it.
    QCOMPARE(seen, (QStringList{"rotate off", "extract stop", "extract sync off", "colorize kept"}));
    QVERIFY(colorize.is_open());
    // The same refusal must come through the service the tools use. Colorize is asked again and
    // adds another entry, hence the clear below.
    QVERIFY(!w.window_services->close_other_tools(ToolId::Rotate));

    // Kept by the tool that opens, it is not asked.
    seen.clear();
    // Rotate and Extract are closed by now and Colorize is spared, so nobody is left to ask: the
    // answer is yes and the list stays empty.
    QVERIFY(w._close_other_overlays(ToolId::Colorize));
    QVERIFY(seen.isEmpty());
}

void TestMainWindowOps::window_services_message_boxes_data() {
    // An empty title stands for the window's own title.
    QTest::addColumn<QString>("title");
    // The button travels through the table as an int and is cast back when it is clicked.
    QTest::addColumn<int>("answer");
    QTest::newRow("window's title, OK") << QString() << int(QMessageBox::Ok);
    QTest::newRow("own title, Cancel") << QStringLiteral("Simplify colored mesh") << int(QMessageBox::Cancel);
}

void TestMainWindowOps::window_services_message_boxes() {
    QFETCH(QString, title);
    QFETCH(int, answer);
    MainWindow& w = *window_;
    const QString window_title = w.windowTitle();
    // A known title makes the fallback visible in the row with an empty title.
    w.setWindowTitle(QStringLiteral("Morcela test"));
    morcela::services::Message message;
    message.icon = QMessageBox::Question;
    // Markup in the text shows whether the format is passed on: as plain text the tags must stay
    // literal.
    message.text = QStringLiteral("<b>kept as written</b>");
    message.title = title;
    message.object_name = QStringLiteral("services_box");
    message.format = Qt::PlainText;
    message.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    message.default_button = QMessageBox::Cancel;
    QString seen_title, seen_text;
    // This start value and the next differ from the expected ones, so a handler that never ran
    // cannot pass by chance.
    Qt::TextFormat seen_format = Qt::AutoText;
    QMessageBox::StandardButton seen_default = QMessageBox::NoButton;
    // Must be set up before show_message(), which returns once the box is answered; the handler
    // reads the open box and then clicks the row's button.
    auto watch = morcela::test::on_next_dialog<QMessageBox>(
        [&](QMessageBox* box) {
            seen_title = box->windowTitle();
            seen_text = box->text();
            seen_format = box->textFormat();
            seen_default = box->standardButton(box->defaultButton());
            box->button(QMessageBox::StandardButton(answer))->click();
        },
        QStringLiteral("services_box"));
    const QMessageBox::StandardButton clicked = w.window_services->show_message(message);
    // Put back before the checks, because a failing check returns from the function at once and
    // would leave the test title on the shared window.
    w.setWindowTitle(window_title);
    QVERIFY(*watch);
    QCOMPARE(int(clicked), answer);
    QCOMPARE(seen_title, title.isEmpty() ? QStringLiteral("Morcela test") : title);
    QCOMPARE(seen_text, message.text);
    QCOMPARE(seen_format, Qt::PlainText);
    QCOMPARE(seen_default, QMessageBox::Cancel);
}

void TestMainWindowOps::window_services_general_parameters_watch() {
    MainWindow& w = *window_;
    morcela::services::WindowServices& services = *w.window_services;
    // Declared before the two contexts, so the counters still exist when those are destroyed and
    // the watches end.
    int kept = 0, disconnected = 0, gone = 0;
    QObject keeper;
    // Held by pointer so that it can be destroyed in the middle of the test.
    auto context = std::make_unique<QObject>();
    services.watch_general_parameters(&keeper, [&] { ++kept; });
    // Shares its context with the first watch, so dropping this connection also shows that the
    // keeper's other watch goes on.
    const QMetaObject::Connection dropped = services.watch_general_parameters(&keeper, [&] { ++disconnected; });
    services.watch_general_parameters(context.get(), [&] { ++gone; });
    w.refresh_general_parameters();
    QCOMPARE(kept, 1);
    QCOMPARE(disconnected, 1);
    QCOMPARE(gone, 1);
    // A dropped connection and a destroyed context hear no more.
    QObject::disconnect(dropped);
    context.reset();
    w.refresh_general_parameters();
    // The live watch goes from 1 to 2 while the other two counters stay at 1.
    QCOMPARE(kept, 2);
    QCOMPARE(disconnected, 1);
    QCOMPARE(gone, 1);
}

void TestMainWindowOps::window_services_view_context_menu() {
    MainWindow& w = *window_;
    QMenu* menu = w.window_services->view_context_menu();
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QStringLiteral("sceneContextMenu"));
    QCOMPARE(menu, w._scene_context_menu.data());  // the one the view's right click shows
    QVERIFY(menu->actions().size() >= 2);            // Copy Scene, Save Scene
    // Built once: a tool's entry is still there at the next call.
    QAction* entry = menu->addAction(QStringLiteral("tool entry"));
    QCOMPARE(w.window_services->view_context_menu(), menu);
    QVERIFY(menu->actions().contains(entry));
    // The menu lives as long as the shared window, so the test entry is taken out again.
    menu->removeAction(entry);
    delete entry;
}

void TestMainWindowOps::window_services_project_snapshot_data() {
    QTest::addColumn<bool>("workzone");
    QTest::newRow("Workzone open: the project file is written") << true;
    QTest::newRow("no Workzone: the project is only marked modified") << false;
}

void TestMainWindowOps::window_services_project_snapshot() {
    QFETCH(bool, workzone);
    MainWindow& w = *window_;
    // Both rows use the same folder name. The second expects no wz.mcl, so it depends on
    // scratch_dir() giving a folder without the first row's file.
    const fs::path dir = morcela::test::scratch_dir("main_window_ops_snapshot") / "wz";
    fs::create_directories(dir);
    const fs::path file = dir / "wz.mcl";
    { std::ofstream(dir / "part.stl") << "solid part\nendsolid part\n"; }
    w.set_current_stl_path(dir / "part.stl");
    if (workzone) {
        w.set_project_dir(dir);
        w.project_file = file;
    }
    // Cleared after the setup, so the flag read below comes from save_project_snapshot() alone.
    w.project_modified = false;
    w.window_services->save_project_snapshot();
    // Both results are read before the project and body are cleared, and compared afterwards, so a
    // failed comparison cannot leave the window with an open project.
    const bool written = fs::is_regular_file(file);
    const bool modified = w.project_modified;
    w.project_file.reset();
    w.set_project_dir(std::nullopt);
    w.set_current_stl_path(std::nullopt);
    QCOMPARE(written, workzone);
    QCOMPARE(modified, !workzone);  // a written project has nothing unsaved
}

void TestMainWindowOps::window_services_workzone_wizard_in_any_mode() {
    MainWindow& w = *window_;
    const fs::path body = morcela::test::scratch_dir("main_window_ops_wizard") / "part.stl";
    { std::ofstream(body) << "solid part\nendsolid part\n"; }
    w.set_current_stl_path(body);
    QVERIFY(w.mode_manager->current_mode() != AppMode::PREPARE);
    // Outside Prepare the body-edit guard lets a tool go on without a Workzone; the wizard still asks.
    QVERIFY(w.window_services->workzone_ready());
    // Set up in advance because create_workzone() waits for the wizard; rejecting it must give
    // false and leave no project folder.
    auto wizard = morcela::test::on_next_dialog<QDialog>([](QDialog* dialog) { dialog->reject(); },
                                                         QStringLiteral("projectSaveWizard"));
    const bool created = w.window_services->create_workzone();
    w.set_current_stl_path(std::nullopt);
    QVERIFY(*wizard);
    QVERIFY(!created);
    QVERIFY(!w.project_dir());
}

void TestMainWindowOps::world_polydata_applies_the_actor_matrix() {
    QVERIFY(!MainWindowOps::_get_world_polydata(nullptr));
    auto data = sphere();
    auto actor = vtkSmartPointer<vtkActor>::New();
    QVERIFY(!MainWindowOps::_get_world_polydata(actor));  // no data
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    actor->SetMapper(mapper);
    // The actor turns its points about its origin first and adds the position afterwards, whatever
    // the order of these two calls.
    actor->RotateZ(90.0);
    actor->SetPosition(10.0, 0.0, 0.0);

    double before[3];
    data->GetPoint(0, before);
    const auto world = MainWindowOps::_get_world_polydata(actor);
    // The result must be a new object, not the actor's own data changed in place.
    QVERIFY(world && world != data);
    QCOMPARE(world->GetNumberOfPoints(), data->GetNumberOfPoints());
    // A point at (x, y) turns to (-y, x), then moves by 10 along X.
    for (vtkIdType i : {vtkIdType(0), data->GetNumberOfPoints() / 2}) {
        // Point 0 of a default sphere lies on the Z axis, where the turn changes nothing: (0, 0,
        // 0.5) becomes (10, 0, 0.5). A point from the middle is checked as well to see the turn.
        // The tolerance covers rounding in single precision coordinates.
        double p[3], q[3];
        data->GetPoint(i, p);
        world->GetPoint(i, q);
        QVERIFY(std::abs(q[0] - (-p[1] + 10.0)) < 1e-5 && std::abs(q[1] - p[0]) < 1e-5 && std::abs(q[2] - p[2]) < 1e-5);
    }
    double after[3];
    data->GetPoint(0, after);
    QCOMPARE(after[0], before[0]);  // the actor's own data is untouched
}

void TestMainWindowOps::settings_refresh_updates_snapshot_fields() {
    MainWindow& w = *window_;
    // Differs from the 20 set below, so an overwritten project value would show.
    w.presplit().project_pyr_base = 14.0;
    morcela::core::update_general_parameters([](morcela::core::GeneralParameters& p) {
        p.part_colour = {51, 102, 255};
        p.selection_ghost_alpha = 0.4;
        p.pyr_base = 20.0;
    });
    // Emptied so that finding a value after the refresh proves it was set again.
    w.presplit()._femfem_build_volume_baseline.reset();

    w.refresh_general_parameters();
    QCOMPARE(w._part_colour, (morcela::core::Rgb{51, 102, 255}));
    // Colour channels go from 0..255 to 0..1: 255 / 255 = 1.0 for blue and 51 / 255 = 0.2 for red.
    QCOMPARE(w.prepare_base_color[2], 1.0);
    QCOMPARE(w.prepare_base_color[0], 0.2);
    QCOMPARE(w.selection_ghost_alpha, 0.4);
    QCOMPARE(w.PYR_BASE, 20.0);
    QCOMPARE(w.presplit().project_pyr_base, 14.0);  // the project's value stays
    QVERIFY(w.presplit()._femfem_build_volume_baseline);  // the build volume limits were applied again
    // The parameters are shared by the whole program, so they are reset, and the second refresh
    // carries the defaults to the window for the tests that follow.
    morcela::core::reset_general_parameters();
    w.refresh_general_parameters();
}

void TestMainWindowOps::refresh_mesh_rebuilds_body_actor() {
    MainWindow& w = *window_;
    w.polydata = sphere();
    w._part_colour = {255, 0, 0};
    auto* cut = w.tools.get<morcela::cut_by_plane::CutByPlaneCommand>();
    QVERIFY(cut);
    // Active while the bar is still hidden: the first rebuild must not bring up a cut plane on
    // this flag alone.
    cut->_cut_by_plane_active = true;
    const char* cut_plane = morcela::cut_by_plane::detail::PLANE_NAME;
    w._refresh_mesh();
    QVERIFY(!w.plt->actor(cut_plane));  // the Cut by Plane bar is closed: nothing to rebuild
    // Holding a reference keeps the old actor alive, so its address cannot be reused and the
    // comparison with the new actor below is reliable.
    const vtkSmartPointer<vtkActor> first = w.mesh;
    QVERIFY(first);
    // Cast to the base type because QCOMPARE wants both sides of the same type.
    QCOMPARE(w.plt->actor(MESH_ACTOR_NAME), static_cast<vtkProp*>(first.Get()));
    QCOMPARE(first->GetMapper()->GetInput(), static_cast<vtkDataObject*>(w.polydata));
    double colour[3];
    first->GetProperty()->GetColor(colour);
    QCOMPARE(colour[0], 1.0);
    QCOMPARE(colour[1], 0.0);

    cut->_cut_by_plane_bar_visible = true;
    // Red becomes green, so the colour checked below shows that the new actor took the current
    // value.
    w._part_colour = {0, 255, 0};
    w._refresh_mesh();
    QVERIFY(w.plt->actor(cut_plane));  // the cut plane is back on the new body
    QVERIFY(w.mesh.Get() != first);
    const auto names = w.plt->actor_names();
    // Exactly one: the new body replaces the old one under the same name.
    QCOMPARE(std::count(names.begin(), names.end(), std::string(MESH_ACTOR_NAME)), 1);
    w.mesh->GetProperty()->GetColor(colour);
    QCOMPARE(colour[1], 1.0);

    // Both cut flags are still set here, so it is the lack of a body that must remove the plane
    // along with the mesh.
    w.polydata = nullptr;
    w._refresh_mesh();
    QVERIFY(!w.mesh);
    QVERIFY(!w.plt->actor(MESH_ACTOR_NAME));
    QVERIFY(!w.plt->actor(cut_plane));
}

void TestMainWindowOps::model_info_text_data() {
    // The literals in the rows carry LL because Qt Test requires the value's type to match the
    // column.
    QTest::addColumn<qlonglong>("cells");
    QTest::addColumn<int>("bytes");  // -1: no file
    QTest::addColumn<QString>("expected");
    // 524288 / 1024 = 512, still shown in KB without decimals.
    QTest::newRow("512 KB") << 12LL << 524288 << "12 triangles  |  512 KB";
    // 1048576 / 1024 / 1024 = 1.0; at this size the unit is MB with one decimal.
    QTest::newRow("1.0 MB") << 12LL << 1048576 << "12 triangles  |  1.0 MB";
    // 1000 / 1024 is about 0.98 and reads 1 KB, not 0.
    QTest::newRow("small file") << 0LL << 1000 << "0 triangles  |  1 KB";
    // With no file the size and its separator are left out. The count is grouped by thousands.
    QTest::newRow("thousands") << 1234567LL << -1 << "1,234,567 triangles";
}

void TestMainWindowOps::model_info_text() {
    QFETCH(qlonglong, cells);
    QFETCH(int, bytes);
    QFETCH(QString, expected);
    const fs::path dir = morcela::test::scratch_dir("window_ops_info");
    std::optional<fs::path> file = dir / "absent.stl";  // a path that is not a file: count alone
    if (bytes >= 0) {
        write_bytes(dir / "body.stl", static_cast<std::size_t>(bytes));
        file = dir / "body.stl";
    }
    QCOMPARE(QString::fromStdString(morcela::ui::model_info_text(cells, file)), expected);
}

void TestMainWindowOps::prepare_lines_written_only_in_prepare() {
    MainWindow& w = *window_;
    auto engine = std::make_shared<FakeEngine>();
    w._overlay_engine = engine;
    w.polydata = sphere();
    const fs::path dir = morcela::test::scratch_dir("window_ops_lines");
    write_bytes(dir / "body.stl", 2048);
    w.set_current_stl_path(dir / "body.stl");
    // The expected text comes from the window's own function, so the test checks when and where
    // the line is written, not its wording.
    const auto size_text = morcela::ui::_prepare_model_size_text(w);
    QVERIFY(size_text);
    // A planted size of 2 mm; the default sphere is about 1 across, so a rewritten line would
    // differ from it.
    engine->lines["model_size"] = {"Model Size (X,Y,Z): 2 × 2 × 2 mm", 0, 14};

    // WAITING, and PREPARE on its way to PRESPLIT: the lines stay as they are.
    w._refresh_prepare_overlay_texts();
    // A refresh that wrote its lines would have added "model_info" as a second one.
    QCOMPARE(engine->lines.size(), std::size_t(1));
    w.mode_manager->request(AppMode::PREPARE);
    w._overlay_engine = engine;  // in place of the Prepare HUD's own engine
    // Planted again so that the next check starts from a known text whatever entering Prepare
    // wrote.
    engine->lines["model_size"] = {"Model Size (X,Y,Z): 2 × 2 × 2 mm", 0, 14};
    w.mode_context->next_mode = AppMode::PRESPLIT;
    w._refresh_prepare_overlay_texts();
    QCOMPARE(engine->lines["model_size"].text, std::string("Model Size (X,Y,Z): 2 × 2 × 2 mm"));
    // With no next mode the window is settled in Prepare, and the same call must now write.
    w.mode_context->next_mode.reset();

    w._refresh_prepare_overlay_texts();
    const std::string cells = std::to_string(w.polydata->GetNumberOfCells());
    QCOMPARE(engine->lines["model_size"], (FakeEngine::Line{*size_text, 0, 14}));
    // The file has 2048 bytes, 2048 / 1024 = 2 KB. This line comes second, at index 1, in a
    // smaller font than the size line.
    QCOMPARE(engine->lines["model_info"], (FakeEngine::Line{cells + " triangles  |  2 KB", 1, 11}));
    QVERIFY(engine->relayouts > 0);

    // Analysis lines replace the model lines.
    w.tools.get<AnalysisTool>()->analysis_text_lines = {"first", "second"};
    w._refresh_prepare_overlay_texts();
    // Two lines in total, so both model lines were removed and not just joined by the analysis
    // lines.
    QCOMPARE(engine->lines.size(), std::size_t(2));
    // Numbering starts at 0, so the second text has key "analysis_line_1" and index 1.
    QCOMPARE(engine->lines["analysis_line_1"], (FakeEngine::Line{"second", 1, 12}));

    // Leaves the shared window outside Prepare and without the fake engine.
    w.mode_manager->request(AppMode::WAITING);
    w._overlay_engine = nullptr;
}

int main(int argc, char** argv) {
    // The variables set from this path must be in place before the application and the window are
    // built, so that whatever reads them finds the scratch folder and not the user's settings.
    const auto config = morcela::test::scratch_dir("main_window_ops_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Qt wants the default surface format before the application object exists, so that OpenGL
    // contexts created later use it.
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    // Declared after the application, so it is destroyed first.
    TestMainWindowOps test;
    // The result becomes the exit code, nonzero when a test fails. Passing the arguments on allows
    // single tests to be picked on the command line.
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_ops.moc"
