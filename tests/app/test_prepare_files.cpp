// The Workzone tree: result tints, the filter of technical entries, the order of the Workzone
// root, check and ghost states with their spread to results folders, clicks on the check box
// and the state icon, status messages, drag-and-drop moves, and the following of disk changes.
#include "controllers/projects.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "ui/sidebars/prepare_files_delegate.hpp"
#include "ui/sidebars/prepare_files_model.hpp"
#include "ui/sidebars/result_colors.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"
#include "tree_fixtures.hpp"

#include <QApplication>
#include <QLabel>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using test::qpath;
using test::touch;
using test::tree_row;
using ui::modes::AppMode;
using ui::sidebars::GHOST_STATE_ROLE;
using ui::sidebars::PrepareFilesSidebar;

// Most tests write files, open a tree on them and wait until its rows have arrived, since the
// listing goes on after the widget is shown. Reading rows without that wait would make a test
// depend on timing.
class TestPrepareFiles : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void tints_follow_the_results_kind_data();
    void tints_follow_the_results_kind();
    void text_is_readable_on_every_tint();
    void status_messages_follow_the_workzone_and_body();
    void root_reads_in_the_project_order();
    void without_a_project_the_current_body_comes_first();
    void sub_folders_follow_the_date();
    void technical_entries_stay_hidden();
    void a_coloured_twin_stands_for_its_stl();
    void cut_plane_folders_open_and_only_meshes_activate();
    void current_body_is_checked_bold_and_green();
    void results_folder_states_spread_to_its_pieces();
    void clicks_set_the_selected_rows();
    void outside_states_reach_the_window_as_signals();
    void drops_move_files_with_their_sidecars_and_states();
    void refused_drops_move_nothing();
    void the_tree_follows_the_folder_on_disk();
    void a_large_workzone_is_listed_whole();
    void prepare_with_split_results_picture();

private:
    // An empty `body` gives a tree without a current body.
    std::unique_ptr<PrepareFilesSidebar> make_tree(const fs::path& body = {});
    fs::path zone_;
};

// Only the path is set here. The Workzone folder itself appears when a test writes its first file,
// or makes it with create_directories().
void TestPrepareFiles::init() { zone_ = test::scratch_dir(std::string("tree_") + QTest::currentTestFunction()) / "wz"; }

void TestPrepareFiles::cleanup() {}

std::unique_ptr<PrepareFilesSidebar> TestPrepareFiles::make_tree(const fs::path& body) {
    auto tree = std::make_unique<PrepareFilesSidebar>(nullptr, qpath(zone_), body.empty() ? QString() : qpath(body));
    tree->resize(420, 700);
    // The tree is shown at a fixed size so that rows get real positions for the tests that click
    // or drop on them.
    tree->show();
    return tree;
}

// ---- Tints ----

void TestPrepareFiles::tints_follow_the_results_kind_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QColor>("tint");
    // A colour built without arguments is invalid, and here that stands for a path which gets no
    // tint.
    const QColor none;
    const QColor split(255, 224, 178), extract(187, 222, 251), cut(225, 190, 231), colour(255, 249, 196);
    QTest::newRow("piece to check") << "/w/splits_b/to-check/b_1.stl" << split;
    QTest::newRow("split folder itself") << "/w/splits_b" << split;
    QTest::newRow("older results") << "/w/Results_b/b_1.stl" << split;
    QTest::newRow("extract") << "/w/extract_b/Extract_001/p.stl" << extract;
    QTest::newRow("cut") << "/w/cut_b/p.stl" << cut;
    QTest::newRow("named colour") << "/w/colors_b/255_0_0/b_1.ply" << QColor(255, 0, 0);
    // With two colour folders in one path, the one nearest the file decides: 10_20_30 and not
    // 0_0_255.
    QTest::newRow("inner colour folder wins") << "/w/colors_b/0_0_255/10_20_30/b.ply" << QColor(10, 20, 30);
    QTest::newRow("uncoloured bodies") << "/w/colors_b/uncolored/b_1.ply" << colour;
    // 300 is no valid colour component, so the name is not read as a colour and the general tint
    // of colour results applies.
    QTest::newRow("number above 255") << "/w/colors_b/300_0_0/b_1.ply" << colour;
    // A folder named like a colour counts only somewhere below a `colors_` folder.
    QTest::newRow("colour name outside colour results") << "/w/0_255_0/b.ply" << none;
    QTest::newRow("plain body") << "/w/body.stl" << none;
    // The prefix is enough, even on a plain file outside any results folder.
    QTest::newRow("file named as results") << "/w/cut_body.stl" << cut;
    // Folders above the Workzone count as well, because the function sees only the path and does
    // not know where the Workzone starts.
    QTest::newRow("Workzone inside a results folder") << "/cut_zone/w/body.stl" << cut;
}

void TestPrepareFiles::tints_follow_the_results_kind() {
    QFETCH(QString, path);
    QFETCH(QColor, tint);
    // The tint is worked out from the path text alone; none of these files exist.
    const auto brush = ui::sidebars::brush_for_path(path);
    // An invalid expected colour must meet an empty result and a valid one a brush, so this one
    // comparison covers both cases.
    QCOMPARE(brush.has_value(), tint.isValid());
    if (brush) QCOMPARE(brush->color(), tint);
}

void TestPrepareFiles::text_is_readable_on_every_tint() {
    using ui::sidebars::text_color_for_brush;
    // Only green adds to the luminance here: 0.587 x 255 = 149.685, just under the limit, so the
    // text is white. The grey in the next line has a luminance of 150 and gets black, which places
    // the switch between the two values. Red gives 0.299 x 255, about 76, and white again.
    QCOMPARE(text_color_for_brush(QColor(0, 255, 0)), QColor(255, 255, 255));  // luminance 149.685
    QCOMPARE(text_color_for_brush(QColor(150, 150, 150)), QColor(0, 0, 0));
    QCOMPARE(text_color_for_brush(QBrush(QColor(255, 0, 0))), QColor(255, 255, 255));
    QCOMPARE(text_color_for_brush(ui::sidebars::current_body_brush()), QColor(0, 0, 0));
    // An invalid colour reads as 0, 0, 0 and would get white text by its luminance; it gets black,
    // the text colour for no tint.
    QCOMPARE(text_color_for_brush(QColor()), QColor(0, 0, 0));
}

// ---- Messages ----

void TestPrepareFiles::status_messages_follow_the_workzone_and_body() {
    PrepareFilesSidebar tree(nullptr);
    QLabel* message = tree.message_label();
    QCOMPARE(message->text(), QString("Open or create a project to browse its files."));
    QCOMPARE(tree.view()->model()->rowCount(tree.view()->rootIndex()), 0);
    // A body without a project folder changes the advice from opening a project to saving one.
    // Clearing the body brings the first message back.
    tree.set_current_stl_path("/somewhere/body.stl");
    QCOMPARE(message->text(), QString("Save the project to create a Workzone and browse its files."));
    tree.set_current_stl_path(QString());
    QCOMPARE(message->text(), QString("Open or create a project to browse its files."));

    // This folder is never created. The tree names the missing path in its message and disables
    // the view.
    const fs::path missing = zone_ / "gone";
    tree.set_project_dir(qpath(missing));
    QCOMPARE(message->text(), "Project folder not found:\n" + qpath(missing));
    QVERIFY(!tree.view()->isEnabled());

    touch(zone_ / "body.stl");
    // A valid folder undoes the failed state: the view is enabled again, the message disappears
    // and the rows arrive.
    tree.set_project_dir(qpath(zone_));
    QVERIFY(tree.view()->isEnabled());
    QVERIFY(message->isHidden());
    QVERIFY(test::settle([&] { return test::row_names(tree).contains("body.stl"); }));
}

// ---- Order and filter ----

void TestPrepareFiles::root_reads_in_the_project_order() {
    // This is the order from top to bottom: the project file, the body it names, the derivatives
    // of that body, another file, and then the results folders and older entries.
    const QStringList expected{"proj.mcl", "body.stl",    "body+Sca.stl",     "body-R1.stl",  "notes.txt",
                               "cut_body", "splits_body", "old_20260101.stl", "extract_body", "backup_x"};
    // The `stl_path` entry makes body.stl the model, and only because of it do body+Sca.stl and
    // body-R1.stl count as derivatives.
    touch(zone_ / "proj.mcl", R"({"stl_path": "body.stl"})");
    // Written in reverse so that neither the date nor the name gives the order.
    for (auto it = expected.crbegin(); it != expected.crend(); ++it) {
        // The project file is already written with its content and must not be touched again.
        if (*it == "proj.mcl") continue;
        const fs::path path = zone_ / it->toStdString();
        // A dot in the name marks a file. The other names become folders, each with a file inside.
        if (it->contains('.'))
            touch(path);
        else
            touch(path / "inside.txt");
    }
    auto tree = make_tree();
    tree->proxy()->setRootPath(qpath(zone_));  // the project file was written last: read it again
    tree->set_root_path(qpath(zone_));
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == expected.size(); }));
    QCOMPARE(test::row_names(*tree), expected);
}

void TestPrepareFiles::without_a_project_the_current_body_comes_first() {
    // There is no project file here, so body.stl owes its first place only to being the current
    // body.
    for (const char* name : {"a.stl", "body.stl", "body-R1.stl", "zeta.txt"}) touch(zone_ / name);
    auto tree = make_tree(zone_ / "body.stl");
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 4; }));
    // No project file names a model: no entry is a derivative.
    QCOMPARE(test::row_names(*tree), (QStringList{"body.stl", "a.stl", "body-R1.stl", "zeta.txt"}));
}

void TestPrepareFiles::sub_folders_follow_the_date() {
    const fs::path sub = zone_ / "pieces";
    const auto now = fs::file_time_type::clock::now();
    int age = 3;
    // The ages run down from 3 hours, so a.stl is the oldest, then c.stl with 2 and b.stl with 1.
    // Oldest first gives a, c, b, while an order by name would give a, b, c.
    for (const char* name : {"a.stl", "c.stl", "b.stl"}) {
        touch(sub / name);
        // The time is set after the file is written, as writing would move it to the present
        // again.
        fs::last_write_time(sub / name, now - std::chrono::hours(age--));
    }
    auto tree = make_tree();
    QVERIFY(test::wait_rows(*tree, sub, 3));
    QCOMPARE(test::row_names(*tree, tree_row(*tree, sub)), (QStringList{"a.stl", "c.stl", "b.stl"}));
}

void TestPrepareFiles::technical_entries_stay_hidden() {
    for (const char* rel :
         {"body.stl", "tenons.json", "_notes.txt", "_paint/source_paint.npz", "_backup/body_original.stl",
          "_backup/_paint_body/x.txt", "_backup_body/body_1.stl", "_cache/x.txt", "export_3mf/x.txt",
          "splits_body/b_1.stl", "splits_body/_tenon_used/t.stl", "splits_body/tenon_used/t.stl",
          "splits_body/default_tenon.stl", "copy_paint_cache/x.txt", "readme.md", ".hidden.stl"})
        touch(zone_ / rel);
    auto tree = make_tree();
    QVERIFY(test::settle([&] { return test::row_names(*tree).contains("splits_body"); }));
    // Of the four entries in this folder only b_1.stl may show; the two tenon folders and
    // default_tenon.stl are filtered out.
    QVERIFY(test::wait_rows(*tree, zone_ / "splits_body", 1));
    QCOMPARE(test::row_names(*tree), (QStringList{"body.stl", "splits_body"}));
    QCOMPARE(test::row_names(*tree, tree_row(*tree, zone_ / "splits_body")), QStringList{"b_1.stl"});

    tree->proxy()->set_show_hidden(true);
    // The root holds twelve entries. With the flag on, seven of them show; tenons.json, `_paint`,
    // copy_paint_cache, readme.md and .hidden.stl stay out even then.
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 7; }));
    QCOMPARE(test::row_names(*tree),
             (QStringList{"_cache", "_notes.txt", "body.stl", "export_3mf", "splits_body", "_backup", "_backup_body"}));
    // Technical folders stay hidden with the flag on, at any depth.
    QVERIFY(test::wait_rows(*tree, zone_ / "_backup", 1));
    // The paint folder inside `_backup` is still missing here, so the archived body is the only
    // row.
    QCOMPARE(test::row_names(*tree, tree_row(*tree, zone_ / "_backup")), QStringList{"body_original.stl"});
}

void TestPrepareFiles::a_coloured_twin_stands_for_its_stl() {
    touch(zone_ / "model.stl");
    touch(zone_ / "model.ply");
    touch(zone_ / "other.stl");
    auto tree = make_tree();
    // Three files give two rows, because model.ply stands for model.stl.
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 2; }));
    QCOMPARE(test::row_names(*tree), (QStringList{"model.ply", "other.stl"}));
    // The twin gone, the STL comes back without a new root.
    fs::remove(zone_ / "model.ply");
    // Removing one file must bring another row back, so the filter has to judge the STL again when
    // its twin goes.
    QVERIFY(test::settle([&] { return test::row_names(*tree) == QStringList({"model.stl", "other.stl"}); }));
}

void TestPrepareFiles::cut_plane_folders_open_and_only_meshes_activate() {
    touch(zone_ / "parts" / "Cut_planes" / "plane_1.stl");
    touch(zone_ / "parts" / "cut_body" / "body_1.stl");
    touch(zone_ / "proj.mcl", "{}");
    touch(zone_ / "notes.json");
    touch(zone_ / "body.stl");
    auto tree = make_tree();
    QVERIFY(QTest::qWaitForWindowExposed(tree.get()));
    // The four rows are the folder "parts", the project file, the JSON file and the body.
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 4; }));
    tree->view()->expand(tree_row(*tree, zone_ / "parts"));
    // Only "parts" is expanded by hand. Its cut-plane folder opens by itself once its row is
    // loaded, while the cut results beside it stay closed.
    QVERIFY(test::settle([&] { return tree->view()->isExpanded(tree_row(*tree, zone_ / "parts" / "Cut_planes")); }));
    QVERIFY(!tree->view()->isExpanded(tree_row(*tree, zone_ / "parts" / "cut_body")));

    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);
    for (const char* name : {"body.stl", "proj.mcl", "notes.json"}) {
        const QRect rect = tree->view()->visualRect(tree_row(*tree, zone_ / name));
        // A first click, then the second one that the system reports as a double-click.
        const QPoint at(rect.right() - 20, rect.center().y());
        // The point lies 20 pixels from the right end of the row, away from the check box and the
        // state icon, so the clicks toggle nothing.
        QTest::mouseClick(tree->view()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(tree->view()->viewport(), Qt::LeftButton, {}, at);
        // Waiting longer than the double-click interval keeps the next row's first click from
        // being joined to this double-click.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
    }
    // Three rows were double-clicked and only the mesh was activated, and only once, although it
    // also received a single click.
    QCOMPARE(activated.size(), 1);
    QCOMPARE(activated.first().at(0).toString(), qpath(zone_ / "body.stl"));
}

// ---- States ----

void TestPrepareFiles::current_body_is_checked_bold_and_green() {
    touch(zone_ / "body.stl");
    touch(zone_ / "other.stl");
    touch(zone_ / "notes.json");
    auto tree = make_tree(zone_ / "body.stl");
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 3; }));
    // These indexes are kept while only the states change. They would not be reliable after rows
    // come, go or are reset, so they are not used past the new Workzone below.
    const QModelIndex body = tree_row(*tree, zone_ / "body.stl");
    const QModelIndex other = tree_row(*tree, zone_ / "other.stl");
    const auto& icons = ui::sidebars::state_icons();
    QCOMPARE(body.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QVERIFY(body.data(Qt::FontRole).value<QFont>().bold());
    QCOMPARE(body.data(Qt::BackgroundRole).value<QBrush>().color(), QColor(200, 230, 201));
    // Icons have no comparison operator; equal cache keys show that the row uses that very icon.
    QCOMPARE(body.data(Qt::DecorationRole).value<QIcon>().cacheKey(), icons.opaque.cacheKey());
    QCOMPARE(other.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    // The empty icon is optional and is checked before it is used.
    QVERIFY(icons.empty);
    QCOMPARE(other.data(Qt::DecorationRole).value<QIcon>().cacheKey(), icons.empty->cacheKey());
    // A row that cannot be checked gives no value at all rather than an unchecked one, so the view
    // draws no box for it.
    QVERIFY(!tree_row(*tree, zone_ / "notes.json").data(Qt::CheckStateRole).isValid());

    // Another current body: checked even though it was unchecked; the previous one falls back.
    tree->set_check_state_for_path(qpath(zone_ / "other.stl"), false);
    tree->set_current_stl_path(qpath(zone_ / "other.stl"));
    QCOMPARE(other.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(body.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QVERIFY(!body.data(Qt::FontRole).value<QFont>().bold());

    // A body outside the Workzone is no row of the tree; a new Workzone clears every state.
    touch(zone_.parent_path() / "outside.stl");
    tree->set_current_stl_path(qpath(zone_.parent_path() / "outside.stl"));
    QVERIFY(tree->workzone_model()->highlight_path().isEmpty());
    tree->set_current_stl_path(qpath(zone_ / "body.stl"));
    tree->set_ghost_for_paths({qpath(zone_ / "body.stl")});
    tree->set_check_state_for_path(qpath(zone_ / "other.stl"), true);
    // Setting the same folder again still counts as a new Workzone. The ghost of body.stl and the
    // check of other.stl are lost, and only the current body is checked anew.
    tree->set_project_dir(qpath(zone_));
    QVERIFY(tree->iter_ghost_paths().isEmpty());
    QCOMPARE(tree->iter_checked_paths(), (QVariantMap{{qpath(zone_ / "body.stl"), true}}));
}

void TestPrepareFiles::results_folder_states_spread_to_its_pieces() {
    const fs::path results = zone_ / "splits_body";
    touch(zone_ / "body.stl");
    for (const char* name : {"body_1.stl", "body_2.stl", "to-check/body_3.stl"}) touch(results / name);
    touch(zone_ / "splits_empty" / "notes.txt");
    auto tree = make_tree(zone_ / "body.stl");
    // The three rows are two pieces and the folder "to-check", which holds the third piece.
    QVERIFY(test::wait_rows(*tree, results, 3));
    QSignalSpy folder_checks(tree->workzone_model(), &ui::sidebars::PrepareFileSystemModel::folderCheckPropagated);
    QSignalSpy shown(tree.get(), &PrepareFilesSidebar::file_visibility_changed);
    QSignalSpy ghosted(tree.get(), &PrepareFilesSidebar::file_ghost_mode_changed);
    const QModelIndex folder = tree_row(*tree, results);
    QVERIFY(tree->proxy()->is_checkable(folder));
    QVERIFY(tree->proxy()->is_checkable(tree_row(*tree, results / "to-check")));

    tree->set_check_state_for_path(qpath(results / "body_1.stl"), true);
    // One of three pieces is checked, so the folder shows the partial state.
    QCOMPARE(folder.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    // The call above has already sent signals of its own; they are cleared so that the counts
    // below belong to the folder click alone.
    shown.clear();
    ghosted.clear();
    // Writing the state through the proxy takes the same way as a click on the folder's box.
    QVERIFY(tree->proxy()->setData(folder, Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(folder.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(folder_checks.size(), 1);
    QCOMPARE(folder_checks.first().at(0).toStringList().size(), 3);
    // One change on the folder gives one signal for each piece, three in all. body_1.stl is
    // reported again although it was checked before, and the piece in the sub-folder is included.
    QCOMPARE(shown.size(), 3);
    for (const auto& call : shown) QVERIFY(call.at(1).toBool());
    QVERIFY(tree->is_path_checked(qpath(results / "to-check" / "body_3.stl")));

    // Ghosting the folder ghosts every piece; one piece back to opaque ungosts the folder.
    QVERIFY(tree->proxy()->setData(folder, true, GHOST_STATE_ROLE));
    QCOMPARE(ghosted.size(), 3);
    QVERIFY(folder.data(GHOST_STATE_ROLE).toBool());
    QCOMPARE(folder.data(Qt::DecorationRole).value<QIcon>().cacheKey(),
             ui::sidebars::state_icons().transparent.cacheKey());
    // The folder counts as ghosted only while all its pieces are, so a single opaque piece is
    // enough to end it.
    tree->proxy()->setData(tree_row(*tree, results / "body_2.stl"), false, GHOST_STATE_ROLE);
    QVERIFY(!folder.data(GHOST_STATE_ROLE).toBool());

    // A results folder without pieces: a box that changes nothing.
    QVERIFY(test::settle([&] { return tree_row(*tree, zone_ / "splits_empty").isValid(); }));
    const QModelIndex empty = tree_row(*tree, zone_ / "splits_empty");
    QCOMPARE(empty.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    folder_checks.clear();
    // The change is still announced, with an empty list, but the box stays unchecked because there
    // is no piece whose state it could sum up.
    tree->proxy()->setData(empty, Qt::Checked, Qt::CheckStateRole);
    QCOMPARE(empty.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(folder_checks.size(), 1);
    QVERIFY(folder_checks.first().at(0).toStringList().isEmpty());
}

void TestPrepareFiles::clicks_set_the_selected_rows() {
    QStringList names{"a.stl", "b.stl", "c.stl", "d.stl"};
    for (const QString& name : names) touch(zone_ / name.toStdString());
    auto tree = make_tree();
    QVERIFY(QTest::qWaitForWindowExposed(tree.get()));
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 4; }));
    QTreeView* view = tree->view();
    // The row is looked up anew at each use, so no index is held between the clicks.
    const auto row = [&](const QString& name) { return tree_row(*tree, zone_ / name.toStdString()); };
    // d.stl stays out of the selection on purpose, to show what a click outside it does.
    for (const char* name : {"a.stl", "b.stl", "c.stl"})
        view->selectionModel()->select(row(name), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const auto click = [&](const QString& name, bool on_icon) {
        // The delegate gives two areas for a row: the check box first, the state icon second.
        const auto rects = tree->delegate()->toggle_rects_at(view, row(name));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, (on_icon ? rects.second : rects.first).center());
    };
    const auto checked = [&](const QString& name) { return row(name).data(Qt::CheckStateRole).toInt() == Qt::Checked; };

    // The clicked row is part of the selection, so its new state goes to all three selected rows.
    click("b.stl", false);
    QVERIFY(checked("a.stl") && checked("b.stl") && checked("c.stl"));
    QVERIFY(!checked("d.stl"));
    // This row is not selected, so the click changes it alone and leaves the selection as it was.
    click("d.stl", false);
    QVERIFY(checked("d.stl"));
    QCOMPARE(tree->selected_paths().size(), 3);  // the press on the box did not select
    // The icon sets the ghost state under the same rule as the box: all selected rows follow and
    // the fourth does not.
    click("a.stl", true);
    for (const char* name : {"a.stl", "b.stl", "c.stl"}) QVERIFY(row(name).data(GHOST_STATE_ROLE).toBool());
    QVERIFY(!row("d.stl").data(GHOST_STATE_ROLE).toBool());
    click("a.stl", false);
    QVERIFY(!checked("a.stl") && !checked("b.stl") && !checked("c.stl"));
}

void TestPrepareFiles::outside_states_reach_the_window_as_signals() {
    touch(zone_ / "body.stl");
    touch(zone_ / "other.stl");
    auto tree = make_tree(zone_ / "body.stl");
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 2; }));
    QSignalSpy shown(tree.get(), &PrepareFilesSidebar::file_visibility_changed);
    QSignalSpy ghosted(tree.get(), &PrepareFilesSidebar::file_ghost_mode_changed);
    tree->set_check_state_for_path(qpath(zone_ / "other.stl"), true);
    // One call sends both signals, visibility and ghost mode, so a listener learns the full state
    // of the file.
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first().at(0).toString(), qpath(zone_ / "other.stl"));
    QVERIFY(shown.first().at(1).toBool());
    QCOMPARE(ghosted.size(), 1);
    // The current body can be hidden like any other file; it stays current while unchecked.
    tree->set_highlight_checked(false);
    QCOMPARE(shown.last().at(1).toBool(), false);
    QVERIFY(!tree->is_path_checked(qpath(zone_ / "body.stl")));
    // This works in both directions: other.stl loses its check and the current body, unchecked
    // just before, gets its own back.
    tree->enforce_highlight_checked_only();
    QCOMPARE(tree->iter_checked_paths(), (QVariantMap{{qpath(zone_ / "body.stl"), true}}));

    // A checked file deleted on disk is left out of the report; a path without a row keeps nothing.
    tree->set_check_state_for_path(qpath(zone_ / "other.stl"), true);
    fs::remove(zone_ / "other.stl");
    // The report is asked for straight after the deletion, with no wait for the tree to notice it,
    // so it cannot rely on the rows being up to date.
    QVERIFY(!tree->iter_checked_paths().contains(qpath(zone_ / "other.stl")));
    tree->set_ghost_for_paths({qpath(zone_ / "never_written.stl")});
    QVERIFY(tree->iter_ghost_paths().isEmpty());
}

// ---- Drag and drop ----

namespace {

// Drops the files on the viewport at pos as a drag from another window would.
bool drop(PrepareFilesSidebar& tree, const QList<fs::path>& files, QPoint pos) {
    // The data lives on the stack and must outlast both events, which is assured because
    // sendEvent() returns only after the event has been handled.
    QMimeData data;
    QList<QUrl> urls;
    for (const fs::path& file : files) urls << QUrl::fromLocalFile(qpath(file));
    data.setUrls(urls);
    // The drag enters first: it makes the viewport the target of the drop.
    QDragEnterEvent enter(pos, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree.view()->viewport(), &enter);
    // A view that refuses the drag on entry would never see the drop, so the drop is not sent
    // either.
    if (!enter.isAccepted()) return false;
    QDropEvent event(pos, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree.view()->viewport(), &event);
    return event.isAccepted();
}

// The point is in viewport coordinates, as the drop events expect. The row must be loaded and laid
// out first, or there is no place to aim at.
QPoint middle_of(const PrepareFilesSidebar& tree, const QModelIndex& row) {
    return tree.view()->visualRect(row).center();
}

}  // namespace

void TestPrepareFiles::drops_move_files_with_their_sidecars_and_states() {
    // The folder does not exist yet, as init() only sets its path, and the body is written
    // straight into it.
    fs::create_directories(zone_);
    test::write_triangle_ply(zone_ / "body.ply", false);
    io::write_sidecar(zone_ / "body.ply", std::nullopt, 1);
    touch(zone_ / "sub" / "keep.txt");
    touch(zone_ / "group" / "inner.stl");
    auto tree = make_tree(zone_ / "body.ply");
    QVERIFY(QTest::qWaitForWindowExposed(tree.get()));
    // The three rows are the body and the two folders.
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 3; }));
    tree->set_ghost_for_paths({qpath(zone_ / "body.ply")});
    tree->set_check_state_for_path(qpath(zone_ / "group" / "inner.stl"), true);
    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);

    // The current body is dropped on another folder. Its sidecar must follow, and the tree must
    // take the new path as the current body and announce it once.
    QVERIFY(drop(*tree, {zone_ / "body.ply"}, middle_of(*tree, tree_row(*tree, zone_ / "sub"))));
    const fs::path moved = zone_ / "sub" / "body.ply";
    QVERIFY(fs::exists(moved));
    QVERIFY(fs::exists(io::sidecar_path(moved)));
    QVERIFY(!fs::exists(io::sidecar_path(zone_ / "body.ply")));
    QCOMPARE(activated.size(), 1);
    QCOMPARE(activated.first().at(0).toString(), qpath(moved));
    QCOMPARE(tree->current_stl_path(), qpath(moved));
    // The ghost state belongs to a row, so the new row must have arrived before the state is
    // looked for under the new path.
    QVERIFY(test::settle([&] { return tree_row(*tree, moved).isValid(); }));
    QVERIFY(tree->iter_ghost_paths().contains(qpath(moved)));

    // A folder carries the states of what it holds; empty space is the root.
    QVERIFY(drop(*tree, {zone_ / "group"}, middle_of(*tree, tree_row(*tree, zone_ / "sub"))));
    QVERIFY(tree->is_path_checked(qpath(zone_ / "sub" / "group" / "inner.stl")));
    QVERIFY(!tree->is_path_checked(qpath(zone_ / "group" / "inner.stl")));
    // The point lies just above the lower edge of the viewport, below the few rows, and so on
    // empty space.
    QVERIFY(drop(*tree, {zone_ / "sub" / "group"}, QPoint(10, tree->view()->viewport()->height() - 5)));
    QVERIFY(fs::exists(zone_ / "group" / "inner.stl"));
}

void TestPrepareFiles::refused_drops_move_nothing() {
    touch(zone_ / "a.stl");
    // The content differs from that of the a.stl at the root, so an overwrite by the refused drop
    // would be noticed.
    touch(zone_ / "sub" / "a.stl", "other");
    touch(zone_ / "folder" / "inner" / "x.stl");
    const fs::path outside = zone_.parent_path() / "outside.stl";
    touch(outside);
    auto tree = make_tree();
    QVERIFY(QTest::qWaitForWindowExposed(tree.get()));
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 3; }));
    QVERIFY(test::wait_rows(*tree, zone_ / "folder", 1));
    tree->view()->expand(tree_row(*tree, zone_ / "folder"));
    // The row of the inner folder needs a position on screen before something can be dropped on
    // it; expanding its parent alone does not give it one at once.
    QVERIFY(
        test::settle([&] { return tree->view()->visualRect(tree_row(*tree, zone_ / "folder" / "inner")).isValid(); }));

    // Onto its own folder (empty space is the root), onto a namesake, a folder into itself or
    // its sub-folder, and a file from outside the Workzone.
    const QPoint empty(10, tree->view()->viewport()->height() - 5);
    // a.stl already lies at the root, so dropping it on empty space would move it to where it is.
    QVERIFY(!drop(*tree, {zone_ / "a.stl"}, empty));
    QVERIFY(!drop(*tree, {zone_ / "a.stl"}, middle_of(*tree, tree_row(*tree, zone_ / "sub"))));
    QVERIFY(!drop(*tree, {zone_ / "folder"}, middle_of(*tree, tree_row(*tree, zone_ / "folder"))));
    QVERIFY(!drop(*tree, {zone_ / "folder"}, middle_of(*tree, tree_row(*tree, zone_ / "folder" / "inner"))));
    QVERIFY(!drop(*tree, {outside}, middle_of(*tree, tree_row(*tree, zone_ / "sub"))));
    QCOMPARE(test::read_all(zone_ / "sub" / "a.stl"), std::string("other"));
    QVERIFY(fs::exists(zone_ / "a.stl") && fs::exists(zone_ / "folder" / "inner" / "x.stl") && fs::exists(outside));
}

// ---- Disk changes ----

void TestPrepareFiles::the_tree_follows_the_folder_on_disk() {
    touch(zone_ / "body.stl");
    auto tree = make_tree(zone_ / "body.stl");
    QVERIFY(test::settle([&] { return test::row_names(*tree).size() == 1; }));
    // A Split writes its folder, another program removes a file: no manual refresh.
    test::write_split_results(zone_, zone_ / "body.stl");
    touch(zone_ / "later.stl");
    // Both changes are made while the tree is open, so the wait ends only if the tree notices them
    // by itself.
    QVERIFY(test::settle([&] {
        return test::row_names(*tree) == QStringList({"body.stl", "later.stl", "splits_body"});
    }));
    QVERIFY(test::wait_rows(*tree, zone_ / "splits_body", 1));
    // A piece written later counts in the folder's sum.
    tree->set_check_state_for_path(qpath(zone_ / "splits_body" / "body_1.stl"), true);
    // The index is found again at each call, because rows are added and removed between the calls.
    const auto folder_state = [&] {
        return tree_row(*tree, zone_ / "splits_body").data(Qt::CheckStateRole).toInt();
    };
    // The folder holds one piece and it is checked, so the sum is a full check. The second piece,
    // written next, arrives unchecked and turns the sum into a partial one.
    QCOMPARE(folder_state(), int(Qt::Checked));
    touch(zone_ / "splits_body" / "body_2.stl");
    QVERIFY(test::settle([&] { return folder_state() == Qt::PartiallyChecked; }));
    fs::remove(zone_ / "later.stl");
    QVERIFY(test::settle([&] { return test::row_names(*tree) == QStringList({"body.stl", "splits_body"}); }));
    // A folder deleted and made again is found by the forced rescan.
    fs::remove_all(zone_ / "splits_body");
    test::write_split_results(zone_, zone_ / "body.stl");
    // The rescan is asked for twice in a row; the second request must not disturb the first, and
    // the single row still has to appear.
    tree->force_rescan(qpath(zone_ / "splits_body"));
    tree->force_rescan(qpath(zone_ / "splits_body"));
    QVERIFY(test::wait_rows(*tree, zone_ / "splits_body", 1));
}

void TestPrepareFiles::a_large_workzone_is_listed_whole() {
    const int count = 2000;
    touch(zone_ / "proj.mcl", R"({"stl_path": "body.stl"})");
    touch(zone_ / "body.stl");
    for (int i = 0; i < count; ++i) touch(zone_ / ("body_" + std::to_string(i) + ".stl"));
    // The clock starts before the tree is built, so listing, sorting and painting all fall within
    // the time measured.
    const auto start = std::chrono::steady_clock::now();
    auto tree = make_tree(zone_ / "body.stl");
    // Two entries come on top of the numbered bodies, the project file and body.stl, which makes
    // 2002 rows. The wait asks for the row count alone instead of collecting all names at each
    // try.
    QVERIFY(test::settle([&] { return tree->proxy()->rowCount(tree->view()->rootIndex()) == count + 2; }, 60000));
    // repaint() draws at once instead of queueing the work, so the painting is part of the time
    // taken.
    tree->view()->repaint();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The time is only printed and no limit is set on it, as it depends on the machine.
    qInfo("%d files listed, sorted and painted in %lld ms", count + 2, static_cast<long long>(ms.count()));
    const QStringList names = test::row_names(*tree);
    QCOMPARE(names.first(), QString("proj.mcl"));
    QCOMPARE(names.at(1), QString("body.stl"));
}

// ---- Picture ----

void TestPrepareFiles::prepare_with_split_results_picture() {
    const fs::path body = zone_ / "vase.stl";
    fs::create_directories(zone_);
    test::write_box_stl(body, 0.0, 20.0);
    touch(zone_ / "vase.mcl", R"({"stl_path": "vase.stl"})");
    const fs::path results = zone_ / "splits_vase";
    // The pieces are moved along x to 24, 36, 48, 60 and 72, each 12 further than the last, so
    // that they do not all lie in one place in the picture.
    double at = 24.0;
    for (const char* name : {"0.0.0_1.stl", "0.0.1_1.stl", "1.0.0_1.stl", "1.0.1_1.stl", "to-check/1.1.1_2.stl"}) {
        // The last name has a folder in it, so the parent is made for each piece and not just once
        // for the results.
        fs::create_directories((results / name).parent_path());
        geom::IndexedMesh piece = test::box_mesh(0.0, 8.0);
        piece.V.col(0).array() += at;
        io::write_stl(results / name, piece);
        at += 12.0;
    }
    // These files are empty. They are there for the tints and rows of the tree and are not loaded
    // into the view.
    touch(zone_ / "colors_vase" / "255_0_0" / "vase_1.ply");
    touch(zone_ / "colors_vase" / "40_90_200" / "vase_2.ply");
    touch(zone_ / "extract_vase" / "Extract_001" / "vase_1.stl");
    touch(zone_ / "vase+Sca.stl");

    ui::MainWindow win;
    win.resize(1400, 860);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    win.set_project_dir(zone_);
    QVERIFY(controllers::load_stl_from_path(win, body, false, false, false));
    // The Prepare mode brings up the sidebar, so the widget is fetched only after the request. The
    // cast gives null if there is no such widget, which the next check catches.
    win.mode_manager->request(AppMode::PREPARE);
    auto* tree = qobject_cast<PrepareFilesSidebar*>(win._prepare_sidebar_widget.data());
    QVERIFY(tree);
    QVERIFY(tree->isVisible());
    QVERIFY(test::wait_rows(*tree, results, 5));
    // The list runs from outer to inner folders, because the rows of an inner folder can only be
    // waited for once its parent is known. The 5 rows of the results are four pieces and the
    // folder "to-check".
    const std::pair<fs::path, int> folders[] = {{results, 5},
                                                {results / "to-check", 1},
                                                {zone_ / "colors_vase", 2},
                                                {zone_ / "colors_vase" / "255_0_0", 1},
                                                {zone_ / "colors_vase" / "40_90_200", 1}};
    for (const auto& [folder, rows] : folders) {
        QVERIFY(test::wait_rows(*tree, folder, rows));
        tree->view()->expand(tree_row(*tree, folder));
    }
    // Checking the folder shows all five pieces, the one in the sub-folder included; one of them
    // is then made transparent, so the picture holds both states.
    tree->proxy()->setData(tree_row(*tree, results), Qt::Checked, Qt::CheckStateRole);
    tree->set_ghost_for_paths({qpath(results / "0.0.1_1.stl")});
    // The piece in the deepest folder has a position only when every folder above it is open and
    // laid out, so it marks the moment the tree is ready.
    QVERIFY(test::settle(
        [&] { return tree->view()->visualRect(tree_row(*tree, results / "to-check" / "1.1.1_2.stl")).isValid(); }));
    QCOMPARE(tree_row(*tree, body).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    // The camera is fitted after the pieces are shown, so that the view takes them in as well as
    // the body.
    win.plt->reset_camera();
    win.plt->render_now();
    QTest::qWait(200);
    // The window is grabbed from the screen, hence the short wait before it for the drawing to
    // finish. The picture is meant for the eye: the test only checks that it exists and can be
    // saved.
    const QImage image = win.screen()->grabWindow(win.winId()).toImage();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(qpath(test::artifacts_dir() / "prepare_workzone_tree.png")));
}

// The configuration folder is set first, so that the windows opened by the tests read and write
// their settings in a scratch folder.
int main(int argc, char** argv) {
    const auto config = morcela::test::scratch_dir("prepare_files_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The surface format must be the default before the application and its first OpenGL context
    // are made, as contexts created earlier would not take it over.
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    TestPrepareFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_prepare_files.moc"
