// The results tree of the Explode mode: listing, order and default states, folder and
// selection spreads, the ghost state, the context menu, merge, separation, undo and redo with
// their announcements, deletion; then the tree beside the Explode view in the main window,
// mirrored there, with a picture.
#include "controllers/projects.hpp"
#include "geom/indexed_mesh.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "surfacic/piece_merge.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/sidebars/explode_files.hpp"
#include "ui/sidebars/explode_files_model.hpp"
#include "ui/sidebars/prepare_files_model.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"
#include "tree_fixtures.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QLabel>
#include <QPushButton>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSurfaceFormat>
#include <QTest>
#include <QTreeView>

#include <vtkActor.h>
#include <vtkProperty.h>

#include <cmath>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::test::qpath;
using morcela::test::touch;
using morcela::ui::sidebars::ExplodeFilesSidebar;
using morcela::ui::sidebars::GHOST_STATE_ROLE;

namespace {

// Uses the sidebar's own key function, so the test compares signal arguments in the same form as
// the tree sends them.
QString key(const fs::path& path) { return ui::sidebars::path_key(qpath(path)); }

// Looks the path up in the proxy, the model the view shows. The index is invalid while the row is
// not listed, so callers wait for rows first.
QModelIndex row_of(const ExplodeFilesSidebar& tree, const fs::path& path) {
    return tree.proxy()->index_for_path(qpath(path));
}

// Waits until a folder's row holds count rows.
bool wait_rows(ExplodeFilesSidebar& tree, const fs::path& folder, int count) {
    // The listing arrives bit by bit, so the condition is tried again until it holds. The root
    // folder is looked up as the view's root index, other folders as ordinary rows.
    return test::settle([&] {
        const QModelIndex parent = folder == fs::path(tree.root_path().toStdString()) ? tree.view()->rootIndex()
                                                                                     : row_of(tree, folder);
        // The folder's own row may not be listed yet; that counts as not ready, not as a failure.
        if (!parent.isValid()) return false;
        // QFileSystemModel reads a folder only on demand. Without this fetch, a folder nobody has
        // expanded could stay at zero rows.
        if (tree.proxy()->canFetchMore(parent)) tree.proxy()->fetchMore(parent);
        return tree.proxy()->rowCount(parent) == count;
    });
}

// Reads the names in the order the proxy gives them, so the result also tests the sorting. An
// invalid parent stands for the view's root, not for the model's top.
QStringList row_names(const ExplodeFilesSidebar& tree, QModelIndex parent = {}) {
    if (!parent.isValid()) parent = tree.view()->rootIndex();
    QStringList names;
    for (int row = 0; row < tree.proxy()->rowCount(parent); ++row)
        names << tree.proxy()->index(row, 0, parent).data().toString();
    return names;
}

// An invalid index gives an empty QVariant, which toInt() turns into 0, the same value as
// Qt::Unchecked. A comparison with Unchecked therefore proves something only once the row is known
// to exist.
int check_of(const ExplodeFilesSidebar& tree, const fs::path& path) {
    return row_of(tree, path).data(Qt::CheckStateRole).toInt();
}

// A coloured fan of n triangles around (x, 0, z).
void add_fan(geom::IndexedMesh& m, double x, double z, int n) {
    // The old row counts are where this fan starts. They offset its vertex indices, so several
    // fans can share one mesh without sharing a vertex.
    const auto p0 = m.V.rows(), f0 = m.F.rows();
    // One centre plus n + 1 rim points: a fan of 3 triangles adds 5 vertices and 3 faces. The
    // conservative resize keeps the fans already there.
    m.V.conservativeResize(p0 + n + 2, 3);
    m.F.conservativeResize(f0 + n, 3);
    m.V.row(p0) << x, 0, z;
    // Rim points lie at radius 3, 0.2 radians apart. The largest fan used here, 20 triangles,
    // spans 4 radians, so its rim stays open and no two points coincide.
    for (int i = 0; i <= n; ++i) m.V.row(p0 + 1 + i) << x + 3 * std::cos(i * 0.2), 3 * std::sin(i * 0.2), z;
    for (int i = 0; i < n; ++i) {
        m.F.row(f0 + i) << int(p0), int(p0 + 1 + i), int(p0 + 2 + i);
        // One colour is pushed per face, in face order. The green value wraps past 255: face 12
        // gets 240, face 13 gets 260 - 256 = 4.
        m.face_rgb.push_back({200, std::uint8_t(20 * i), 40});
    }
}

// Makes one fan per size, each a separate body. Centres go to x = 10, 20, 30 and so on; with
// radius 3, neighbours stay at least 4 apart. For example {4, 6, 8} gives 18 faces in 3 bodies.
geom::IndexedMesh fans(std::initializer_list<int> sizes, double z = 0) {
    geom::IndexedMesh m;
    m.V.resize(0, 3);
    m.F.resize(0, 3);
    double x = 0;
    for (int n : sizes) add_fan(m, x += 10, z, n);
    return m;
}

// Creates the missing parent folders, so a name such as "to-check/1_1.stl" can be written
// directly. The box is moved along x by x0 only.
void write_box(const fs::path& path, double x0, double size) {
    fs::create_directories(path.parent_path());
    geom::IndexedMesh mesh = test::box_mesh(0.0, size);
    mesh.V.col(0).array() += x0;
    io::write_stl(path, mesh);
}

}  // namespace

// Qt Test calls init() before each test slot, so every test starts from its own scratch folder. A
// test writes its pieces into results_, usually before open_tree(), then waits for the rows,
// because the listing is asynchronous.
class TestExplodeFiles : public QObject {
    Q_OBJECT

private slots:
    void init();
    void listing_order_and_default_states();
    void folder_and_selection_spread_states();
    void context_menu_entries();
    void merge_separate_undo_redo();
    void the_tree_follows_its_changes_without_a_file_watcher();
    void delete_asks_and_drops_the_sidecar();
    void root_made_later_shows_up();
    void explode_mode_mirrors_the_tree();

private:
    fs::path zone_;
    fs::path results_;
    // Owns the sidebar of the running test. The reference from open_tree() is valid until the next
    // open_tree() or init().
    std::unique_ptr<ExplodeFilesSidebar> tree_;

    // Returns as soon as the project folder is set, when the rows may still be missing. Callers
    // that read rows must go through wait_rows() or settle() first.
    ExplodeFilesSidebar& open_tree() {
        tree_ = std::make_unique<ExplodeFilesSidebar>();
        tree_->resize(360, 600);
        tree_->show();
        tree_->set_project_dir(qpath(zone_));
        return *tree_;
    }
};

void TestExplodeFiles::init() {
    // The previous test's sidebar goes first, so it no longer follows a folder while the new test
    // lays out its files.
    tree_.reset();
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    // The folder carries the model's name after "splits_"; the sidebar is expected to find it from
    // the project folder alone.
    results_ = zone_ / "splits_model";
    fs::create_directories(results_);
    // The recorded path leads outside the scratch folder while a model.stl lies beside the project
    // file. The listing test still expects the source name "model.stl".
    touch(zone_ / "model.mcl", R"({"stl_path": "/somewhere/else/model.stl"})");
    test::write_box_stl(zone_ / "model.stl", 0, 10);
}

void TestExplodeFiles::listing_order_and_default_states() {
    // Eleven mesh files: five pieces at the top, one in to-check, and five in folders that must
    // not be listed. With to-check itself as a row, six rows are expected.
    for (const char* name : {"a.stl", "M1.1.1_2.stl", "1.1.1_2.stl", "1.1.1_10.stl", "piece_3.STL",
                             "to-check/0.1.0_1.stl", "_tenon_used/x3.stl", "tenon_used/t_1.stl",
                             "_tenon_manifests/m_1.stl", "_surfacic_contours/c_1.stl", "_anything/z_1.stl"})
        write_box(results_ / name, 0, 1);
    // A file that is not a mesh must not add a seventh row.
    touch(results_ / "notes.txt");
    ExplodeFilesSidebar& tree = open_tree();
    QCOMPARE(tree.split_source_name(), QString("model.stl"));
    // isHidden() tells only whether the label was hidden explicitly, so the check does not depend
    // on the window being on screen yet.
    QVERIFY(!tree.findChild<QLabel*>("explodeSourceLabel")->isHidden());
    QCOMPARE(tree.root_path(), qpath(results_));
    QVERIFY(wait_rows(tree, results_, 6));
    // The order is by characters, not by number: "1.1.1_10" comes before "1.1.1_2" because '1'
    // sorts before '2', and the capital M comes before the small a.
    QCOMPARE(row_names(tree),
             (QStringList{"1.1.1_10.stl", "1.1.1_2.stl", "M1.1.1_2.stl", "a.stl", "piece_3.STL", "to-check"}));
    // This wait gives the Unchecked comparisons below their meaning, since a missing row would
    // read as unchecked too.
    QVERIFY(wait_rows(tree, results_ / "to-check", 1));
    QCOMPARE(check_of(tree, results_ / "to-check"), int(Qt::Unchecked));
    QCOMPARE(check_of(tree, results_ / "to-check" / "0.1.0_1.stl"), int(Qt::Unchecked));
    QCOMPARE(check_of(tree, results_ / "1.1.1_2.stl"), int(Qt::Checked));
    // The upper-case extension is accepted like the lower-case one, with the same default state.
    QCOMPARE(check_of(tree, results_ / "piece_3.STL"), int(Qt::Checked));
    QVERIFY(row_of(tree, results_ / "piece_3.STL").flags() & Qt::ItemIsUserCheckable);
    QCOMPARE(row_of(tree, results_ / "1.1.1_2.stl").data(GHOST_STATE_ROLE).toBool(), false);
    // The defaults are not reported as stored states: the list is empty as long as nothing has
    // been toggled.
    QVERIFY(tree.iter_check_states().isEmpty());

    // A Workzone whose only results folder is of another kind: no root, then given explicitly.
    const fs::path extract = zone_ / "extract_model";
    // The folder holds a valid mesh, so when no root is found it is because of the folder's kind
    // and not because it is empty.
    write_box(extract / "e_1.stl", 0, 1);
    fs::remove_all(results_);
    tree.apply_root_from_paths(qpath(zone_), qpath(zone_ / "model.stl"));
    QVERIFY(tree.root_path().isEmpty());
    QCOMPARE(tree.message_label()->text(), QString("No results folder found for this project."));
    // The third argument names the root outright and is accepted even for a folder the search
    // passes over.
    tree.apply_root_from_paths(qpath(zone_), qpath(zone_ / "model.stl"), qpath(extract));
    QCOMPARE(tree.root_path(), qpath(extract));
}

void TestExplodeFiles::folder_and_selection_spread_states() {
    for (const char* name : {"0_1.stl", "0_2.stl", "0_3.stl", "to-check/1_1.stl", "to-check/1_2.stl"})
        write_box(results_ / name, 0, 1);
    ExplodeFilesSidebar& tree = open_tree();
    // Four rows: the three top-level pieces and the to-check folder.
    QVERIFY(wait_rows(tree, results_, 4));
    QVERIFY(wait_rows(tree, results_ / "to-check", 2));
    QSignalSpy visible(&tree, &ExplodeFilesSidebar::visibility_toggled);
    QSignalSpy ghost(&tree, &ExplodeFilesSidebar::ghost_mode_changed);

    // The results folder is partially checked; a click checks all five pieces.
    QCOMPARE(check_of(tree, results_), int(Qt::PartiallyChecked));
    tree.proxy()->setData(row_of(tree, results_), Qt::Checked, Qt::CheckStateRole);
    // Five announcements, although the three top-level pieces were checked already: a click on a
    // folder announces each piece below it, changed or not.
    QCOMPARE(visible.count(), 5);
    QCOMPARE(check_of(tree, results_ / "to-check" / "1_2.stl"), int(Qt::Checked));
    tree.proxy()->setData(row_of(tree, results_ / "to-check"), Qt::Unchecked, Qt::CheckStateRole);
    QCOMPARE(check_of(tree, results_ / "to-check" / "1_1.stl"), int(Qt::Unchecked));

    // Unchecking one row of three selected ones unchecks the other two.
    tree.set_selected_paths({qpath(results_ / "0_1.stl"), qpath(results_ / "0_2.stl"), qpath(results_ / "0_3.stl")});
    // Drops the announcements of the folder clicks, so that only those of the next click are
    // counted.
    visible.clear();
    tree.proxy()->setData(row_of(tree, results_ / "0_2.stl"), Qt::Unchecked, Qt::CheckStateRole);
    for (const char* name : {"0_1.stl", "0_2.stl", "0_3.stl"}) QCOMPARE(check_of(tree, results_ / name), int(Qt::Unchecked));
    QSet<QString> announced;
    // The paths go into a set because the order of the signals is not part of the rule. Three
    // distinct paths, each announced as hidden, prove that the whole selection was reached.
    for (const auto& args : visible) {
        QCOMPARE(args.at(1).toBool(), false);
        announced.insert(args.at(0).toString());
    }
    QCOMPARE(announced.size(), 3);

    // A single ghost change is announced with its path key; "Ghost all" leaves to-check alone.
    tree.proxy()->setData(row_of(tree, results_ / "0_1.stl"), true, GHOST_STATE_ROLE);
    // The three rows are still selected, yet one signal comes: a ghost state set on a row does not
    // spread over the selection as a check state does.
    QCOMPARE(ghost.count(), 1);
    QCOMPARE(ghost.at(0).at(0).toString(), key(results_ / "0_1.stl"));
    tree._ghost_all();
    QVERIFY(row_of(tree, results_ / "0_3.stl").data(GHOST_STATE_ROLE).toBool());
    QVERIFY(!row_of(tree, results_ / "to-check" / "1_1.stl").data(GHOST_STATE_ROLE).toBool());
    // "Invert ghost for selection" inverts each piece on its own.
    tree._invert_ghost_state_for_paths({qpath(results_ / "0_1.stl"), qpath(results_ / "to-check" / "1_1.stl")});
    QVERIFY(!row_of(tree, results_ / "0_1.stl").data(GHOST_STATE_ROLE).toBool());
    QVERIFY(!row_of(tree, results_ / "to-check" / "1_1.stl").data(GHOST_STATE_ROLE).toBool());

    // "Hide others" with two selected: exactly those two stay visible, to-check included in the hidden.
    tree.proxy()->setData(row_of(tree, results_), Qt::Checked, Qt::CheckStateRole);
    // All five pieces were checked just before, so whatever is unchecked below was hidden by this
    // command and not left over from earlier steps.
    tree.set_selected_paths({qpath(results_ / "0_1.stl"), qpath(results_ / "0_3.stl")});
    tree._uncheck_all_except_selection();
    QCOMPARE(check_of(tree, results_ / "0_1.stl"), int(Qt::Checked));
    QCOMPARE(check_of(tree, results_ / "0_2.stl"), int(Qt::Unchecked));
    QCOMPARE(check_of(tree, results_ / "0_3.stl"), int(Qt::Checked));
    QCOMPARE(check_of(tree, results_ / "to-check" / "1_2.stl"), int(Qt::Unchecked));

    // "Invert selection" on one top-level piece inverts every piece outside to-check.
    tree._invert_folder_check_states({qpath(results_ / "0_1.stl")});
    // Before the command the three pieces were checked, unchecked, checked; now each has the
    // opposite state. The to-check piece was unchecked and stays so, which shows that the
    // inversion does not enter that folder.
    QCOMPARE(check_of(tree, results_ / "0_1.stl"), int(Qt::Unchecked));
    QCOMPARE(check_of(tree, results_ / "0_2.stl"), int(Qt::Checked));
    QCOMPARE(check_of(tree, results_ / "0_3.stl"), int(Qt::Unchecked));
    QCOMPARE(check_of(tree, results_ / "to-check" / "1_2.stl"), int(Qt::Unchecked));

    // A mirrored selection is not sent back.
    QSignalSpy selection(&tree, &ExplodeFilesSidebar::selection_changed);
    tree.set_selected_paths({qpath(results_ / "0_2.stl")});
    // Selection set from code sends no signal. Otherwise the tree and the view, each mirroring the
    // other, could send the same selection back and forth.
    QCOMPARE(selection.count(), 0);
    QCOMPARE(tree.selected_paths(), QStringList{qpath(results_ / "0_2.stl")});
}

void TestExplodeFiles::context_menu_entries() {
    write_box(results_ / "0_1.stl", 0, 1);
    io::write_ply(results_ / "0_2.ply", fans({3}));
    ExplodeFilesSidebar& tree = open_tree();
    // Turns a menu into a list of texts, with "|" for a separator, so entries and order are
    // compared at once. The menu comes back as a raw pointer, and the unique_ptr frees it.
    const auto texts = [&](const QStringList& paths) {
        std::unique_ptr<QMenu> menu(tree._build_context_menu(paths));
        QStringList out;
        for (QAction* action : menu->actions()) out << (action->isSeparator() ? QString("|") : action->text());
        return out;
    };
    const QStringList common{"Invert selection", "Show all", "Show all except selected", "Hide others", "|",
                             "Ghost all", "Set all opaque", "Invert ghost for selection"};
    // No merge entry is expected, even for the pair below, since an STL and a PLY cannot be merged
    // together. No undo entry either: nothing has been changed yet.
    const QStringList piece_menu = QStringList{"Delete", "Separate bodies"} + common;
    QCOMPARE(texts({qpath(results_ / "0_1.stl")}), piece_menu);
    QCOMPARE(texts({qpath(results_ / "0_1.stl"), qpath(results_ / "0_2.ply")}), piece_menu);
    // A folder can hold pieces but has no bodies of its own, so "Separate bodies" is missing.
    QCOMPARE(texts({qpath(results_)}), QStringList{"Delete"} + common);
    // Merging a PLY and an STL, called anyway, does nothing.
    tree._merge_paths({qpath(results_ / "0_1.stl"), qpath(results_ / "0_2.ply")});
    QVERIFY(fs::exists(results_ / "0_1.stl") && fs::exists(results_ / "0_2.ply"));
}

void TestExplodeFiles::merge_separate_undo_redo() {
    // The two pieces to merge have different sizes, 10 and 20 faces, and only the second has a
    // sidecar. This lets the checks tell which part of the merged file came from which piece.
    io::write_ply(results_ / "1.1.1_1.ply", fans({10}));
    io::write_ply(results_ / "1.1.1_2.ply", fans({20}, 5));
    io::write_sidecar(results_ / "1.1.1_2.ply", std::vector<std::int32_t>(20, 7));
    // Three fans make three bodies of 4, 6 and 8 faces for the separation further down.
    io::write_ply(results_ / "2.0.0_1.ply", fans({4, 6, 8}, 9));
    ExplodeFilesSidebar& tree = open_tree();
    QVERIFY(wait_rows(tree, results_, 3));
    QSignalSpy deleted(&tree, &ExplodeFilesSidebar::paths_deleted);
    QSignalSpy merged(&tree, &ExplodeFilesSidebar::paths_merged);
    QSignalSpy starting(&tree, &ExplodeFilesSidebar::merge_starting);

    {
        auto text = std::make_shared<QString>();
        // Must be set up before the merge call, which shows its question and waits for the answer.
        // The returned flag tells afterwards whether a box really appeared, and the text is kept
        // for the checks.
        auto yes = test::press_in_next_message_box(QMessageBox::Yes, text);
        tree._merge_paths({qpath(results_ / "1.1.1_1.ply"), qpath(results_ / "1.1.1_2.ply")});
        QVERIFY(*yes);
        QVERIFY(text->startsWith("Merge the following 2 parts into one?"));
        QVERIFY(text->endsWith("1.1.1_1.ply\n1.1.1_2.ply"));
    }
    // The merged file is named after the first piece, with an M in front.
    const fs::path m = results_ / "M1.1.1_1.ply";
    QCOMPARE(starting.count(), 1);
    QCOMPARE(deleted.count(), 1);
    // Both sources are announced in one signal, so a listener can drop them together.
    QCOMPARE(deleted.at(0).at(0).toStringList(),
             (QStringList{qpath(results_ / "1.1.1_1.ply"), qpath(results_ / "1.1.1_2.ply")}));
    QCOMPARE(merged.count(), 1);
    QCOMPARE(merged.at(0).at(0).toString(), qpath(m));
    // 10 faces from the first piece plus 20 from the second.
    QCOMPARE(surfacic::read_ply_piece(m).num_faces(), 30);
    const auto src = io::load_sidecar(m);
    // The merged sidecar has one entry per face, in piece order. Faces 0 to 9 come from the piece
    // without a sidecar and get SRC_NONE; faces 10 to 29 keep their 7. The first and last entries
    // test both parts.
    QVERIFY(src && src->size() == 30 && (*src)[0] == paint::SRC_NONE && (*src)[29] == 7);

    {
        auto text = std::make_shared<QString>();
        auto yes = test::press_in_next_message_box(QMessageBox::Yes, text);
        tree._separate_bodies({qpath(results_ / "2.0.0_1.ply")});
        QVERIFY(*yes);
        QVERIFY(text->contains("2.0.0_1.ply  (3 bodies)"));
    }
    // The bodies are numbered from 1 after the source's name, and the source file itself goes
    // away.
    for (int k = 1; k <= 3; ++k) QVERIFY(fs::exists(results_ / ("2.0.0_1_b" + std::to_string(k) + ".ply")));
    QVERIFY(!fs::exists(results_ / "2.0.0_1.ply"));
    // One signal from the merge and one for each of the three bodies: separation announces its new
    // files through the same signal.
    QCOMPARE(merged.count(), 4);

    // One body: the information box, nothing changed.
    {
        auto text = std::make_shared<QString>();
        auto ok = test::press_in_next_message_box(QMessageBox::Ok, text);
        tree._separate_bodies({qpath(results_ / "2.0.0_1_b1.ply")});
        QVERIFY(*ok);
        QCOMPARE(*text, QString("This file has only one body: nothing to separate."));
    }

    // The menu is built for the merged file after two operations; the undo entry then comes last.
    std::unique_ptr<QMenu> menu(tree._build_context_menu({qpath(m)}));
    QCOMPARE(menu->actions().last()->text(), QString("Undo (Ctrl+Z)"));
    // The merged file hidden and ghosted, then undone: Redo brings it back shown and opaque.
    QVERIFY(test::settle([&] { return row_of(tree, m).isValid(); }));
    tree.proxy()->setData(row_of(tree, m), Qt::Unchecked, Qt::CheckStateRole);
    tree.proxy()->setData(row_of(tree, m), true, GHOST_STATE_ROLE);
    // The counts below are for the two undos alone.
    deleted.clear();
    merged.clear();
    // The last operation is undone first: this call takes back the separation, the next one the
    // merge.
    tree.undo_merge();
    tree.undo_merge();
    QVERIFY(fs::exists(results_ / "2.0.0_1.ply") && fs::exists(results_ / "1.1.1_2.ply"));
    QVERIFY(!fs::exists(m));
    // The undo restores the source's sidecar along with its mesh, with its own 20 entries and not
    // the 30 of the merged file.
    QCOMPARE(io::load_sidecar(results_ / "1.1.1_2.ply")->size(), 20u);
    // One deletion signal per undo. The second belongs to the merge, so it names the merged file.
    QCOMPARE(deleted.count(), 2);
    QCOMPARE(deleted.at(1).at(0).toStringList(), QStringList{qpath(m)});
    // One file comes back from the separation and two from the merge, so three files are
    // announced.
    QCOMPARE(merged.count(), 3);
    menu.reset(tree._build_context_menu({qpath(m)}));
    QCOMPARE(menu->actions().last()->text(), QString("Redo (Ctrl+Y)"));
    // Redo starts with the operation undone last, which is the merge; the separation stays undone.
    tree.redo_merge();
    QVERIFY(fs::exists(m) && !fs::exists(results_ / "1.1.1_1.ply"));
    QCOMPARE(io::load_sidecar(m)->size(), 30u);
    // The row must be back before its states are read: a missing row would also read as not
    // ghosted, and the last check would prove nothing.
    QVERIFY(test::settle([&] { return row_of(tree, m).isValid(); }));
    QCOMPARE(check_of(tree, m), int(Qt::Checked));
    QVERIFY(!row_of(tree, m).data(GHOST_STATE_ROLE).toBool());
}

void TestExplodeFiles::the_tree_follows_its_changes_without_a_file_watcher() {
    // One piece for each use: two to merge, one with two bodies to separate, and one to delete at
    // the end.
    io::write_ply(results_ / "1.1.1_1.ply", fans({10}));
    io::write_ply(results_ / "1.1.1_2.ply", fans({20}, 5));
    io::write_ply(results_ / "2.0.0_1.ply", fans({4, 6}, 9));
    io::write_ply(results_ / "3.0.0_1.ply", fans({4}, 12));
    ExplodeFilesSidebar& tree = open_tree();
    QVERIFY(wait_rows(tree, results_, 4));
    // No word from the file system about what the tree itself changes (no watches left, or
    // a file system without them): the tree must still show it.
    tree.files_model()->setOption(QFileSystemModel::DontWatchForChanges, true);
    // Compares the names without regard to the tree's own order. The expected list must already be
    // sorted, digits before the capital M.
    const auto shows = [&](const QStringList& names) {
        return test::settle([&] {
            QStringList rows = row_names(tree);
            rows.sort();
            return rows == names;
        });
    };
    {
        auto yes = test::press_in_next_message_box(QMessageBox::Yes);
        tree._merge_paths({qpath(results_ / "1.1.1_1.ply"), qpath(results_ / "1.1.1_2.ply")});
    }
    // On failure the message lists the rows the tree really shows.
    QVERIFY2(shows({"2.0.0_1.ply", "3.0.0_1.ply", "M1.1.1_1.ply"}), qPrintable(row_names(tree).join(",")));
    {
        auto yes = test::press_in_next_message_box(QMessageBox::Yes);
        tree._separate_bodies({qpath(results_ / "2.0.0_1.ply")});
    }
    QVERIFY2(shows({"2.0.0_1_b1.ply", "2.0.0_1_b2.ply", "3.0.0_1.ply", "M1.1.1_1.ply"}),
             qPrintable(row_names(tree).join(",")));

    // Ctrl+Z and Ctrl+Y in the tree, as its menu says.
    tree.view()->setFocus();
    // The first Ctrl+Z takes back the separation, the second the merge. The single Ctrl+Y then
    // repeats only the merge.
    QTest::keyClick(tree.view(), Qt::Key_Z, Qt::ControlModifier);
    QVERIFY2(shows({"2.0.0_1.ply", "3.0.0_1.ply", "M1.1.1_1.ply"}), qPrintable(row_names(tree).join(",")));
    QTest::keyClick(tree.view(), Qt::Key_Z, Qt::ControlModifier);
    QVERIFY2(shows({"1.1.1_1.ply", "1.1.1_2.ply", "2.0.0_1.ply", "3.0.0_1.ply"}), qPrintable(row_names(tree).join(",")));
    QTest::keyClick(tree.view(), Qt::Key_Y, Qt::ControlModifier);
    QVERIFY2(shows({"2.0.0_1.ply", "3.0.0_1.ply", "M1.1.1_1.ply"}), qPrintable(row_names(tree).join(",")));
    // The files themselves are checked too, so the rows are not merely a display that was changed.
    QVERIFY(fs::exists(results_ / "M1.1.1_1.ply") && !fs::exists(results_ / "1.1.1_1.ply"));

    // A deleted piece leaves the tree too.
    {
        auto yes = test::press_in_next_message_box(QMessageBox::Yes);
        tree._delete_paths({qpath(results_ / "3.0.0_1.ply")});
    }
    QVERIFY2(shows({"2.0.0_1.ply", "M1.1.1_1.ply"}), qPrintable(row_names(tree).join(",")));
}

void TestExplodeFiles::delete_asks_and_drops_the_sidecar() {
    for (int i = 1; i <= 5; ++i) write_box(results_ / ("0_" + std::to_string(i) + ".stl"), 0, 1);
    io::write_ply(results_ / "1_1.ply", fans({3}));
    io::write_sidecar(results_ / "1_1.ply", std::vector<std::int32_t>(3, 1));
    ExplodeFilesSidebar& tree = open_tree();
    QSignalSpy deleted(&tree, &ExplodeFilesSidebar::paths_deleted);
    // Five files: the list dialog, answered No.
    {
        // More than a few files are listed in a dialog of their own instead of a message box, so
        // it is found by its object name and its No button is pressed.
        auto no = test::on_next_dialog<QDialog>(
            [](QDialog* dialog) {
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::No)->click();
            },
            "explodeListDialog");
        QStringList five;
        for (int i = 1; i <= 5; ++i) five << qpath(results_ / ("0_" + std::to_string(i) + ".stl"));
        tree.delete_paths(five);
        QVERIFY(*no);
    }
    // After a No, nothing is announced as deleted.
    QCOMPARE(deleted.count(), 0);
    // A folder alone: nothing asked.
    tree.delete_paths({qpath(results_)});
    {
        auto yes = test::press_in_next_message_box(QMessageBox::Yes);
        tree.delete_paths({qpath(results_ / "1_1.ply")});
        QVERIFY(*yes);
    }
    QVERIFY(!fs::exists(results_ / "1_1.ply"));
    // The sidecar lies beside the piece as a separate file; left behind, it would be taken for
    // that of a later piece with the same name.
    QVERIFY(!fs::exists(io::sidecar_path(results_ / "1_1.ply")));
    // One announcement in all: neither the refused list nor the folder alone has sent one.
    QCOMPARE(deleted.count(), 1);
}

void TestExplodeFiles::root_made_later_shows_up() {
    fs::remove_all(results_);
    ExplodeFilesSidebar& tree = open_tree();
    // The root is given by name although the folder is gone. The tree has to remember it and keep
    // its view disabled for now.
    tree.apply_root_from_paths(qpath(zone_), qpath(zone_ / "model.stl"), qpath(results_));
    QVERIFY(!tree.view()->isEnabled());
    // Writing the piece also creates the folder. Nothing tells the tree about it, so it must
    // notice by itself during the wait.
    write_box(results_ / "0_1.stl", 0, 1);
    QVERIFY(wait_rows(tree, results_, 1));
    QCOMPARE(row_names(tree), QStringList{"0_1.stl"});
}

void TestExplodeFiles::explode_mode_mirrors_the_tree() {
    const fs::path body = zone_ / "model.stl";
    touch(zone_ / "model.mcl", R"({"stl_path": "model.stl"})");
    // Boxes of width 8 start every 12 units, at 0, 12, 24, 36 and 48, which leaves gaps of 4
    // between them.
    double at = 0;
    for (const char* name : {"0.0.0_1.stl", "0.0.1_1.stl", "1.0.0_1.stl", "1.0.1_1.stl", "to-check/1.1.1_2.stl"}) {
        write_box(results_ / name, at, 8.0);
        at += 12;
    }
    // The sixth piece has two bodies, for the separation at the end.
    io::write_ply(results_ / "1.1.0_1.ply", fans({12, 12}, 4));

    ui::MainWindow win;
    win.resize(1400, 860);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    win.set_project_dir(zone_);
    QVERIFY(controllers::load_stl_from_path(win, body, false, false, false));
    win.mode_manager->request(ui::modes::AppMode::EXPLODE);
    // The casts give null for a widget of another class or for none at all, and the check that
    // follows stops the test before either is used.
    auto* view = qobject_cast<ui::widgets::ExplodeViewWidget*>(win.explode().explode_widget.data());
    auto* tree = qobject_cast<ExplodeFilesSidebar*>(win.explode()._explode_sidebar_widget.data());
    QVERIFY(view && tree);
    QVERIFY(tree->isVisible());
    // Six pieces: four boxes at the top, one in to-check, and the PLY. The tree also has six
    // top-level rows, but there the folder counts as one in place of the piece inside it.
    QCOMPARE(view->piece_count(), 6);
    QVERIFY(wait_rows(*tree, results_, 6));
    QVERIFY(wait_rows(*tree, results_ / "to-check", 1));
    tree->view()->expand(row_of(*tree, results_ / "to-check"));
    // The pieces of to-check start hidden in the view as in the tree.
    QVERIFY(!view->piece_actor(qpath(results_ / "to-check" / "1.1.1_2.stl"))->GetVisibility());

    const QString hidden = qpath(results_ / "0.0.1_1.stl");
    tree->proxy()->setData(row_of(*tree, results_ / "0.0.1_1.stl"), Qt::Unchecked, Qt::CheckStateRole);
    // The view may follow the tree only after events have run, so the condition is tried again for
    // a while.
    QTRY_VERIFY(!view->piece_actor(hidden)->GetVisibility());
    const QString ghost = qpath(results_ / "1.0.0_1.stl");
    tree->proxy()->setData(row_of(*tree, results_ / "1.0.0_1.stl"), true, GHOST_STATE_ROLE);
    QTRY_VERIFY(view->piece_actor(ghost)->GetProperty()->GetOpacity() < 1.0);
    QVERIFY(view->piece_actor(qpath(results_ / "0.0.0_1.stl"))->GetVisibility());

    // Separate from the tree: the view drops the piece and shows its two bodies.
    {
        auto yes = test::press_in_next_message_box(QMessageBox::Yes);
        tree->_separate_bodies({qpath(results_ / "1.1.0_1.ply")});
        QVERIFY(*yes);
    }
    // Six pieces, less the separated one, plus its two bodies.
    QTRY_COMPARE(view->piece_count(), 7);
    QVERIFY(view->piece_actor(qpath(results_ / "1.1.0_1_b2.ply")));
    // Undo from the view's key.
    emit view->undo_requested();
    // The undo takes away the two bodies and brings the single piece back: 7 - 2 + 1.
    QTRY_COMPARE(view->piece_count(), 6);
    QVERIFY(view->piece_actor(qpath(results_ / "1.1.0_1.ply")));

    tree->set_selected_paths({qpath(results_ / "0.0.0_1.stl")});
    // Leaves time for the new selection to be drawn before the picture is taken.
    QTest::qWait(300);
    const QImage image = win.screen()->grabWindow(win.winId()).toImage();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(qpath(test::artifacts_dir() / "explode_results_tree.png")));
    win.project_modified = false;
}

// Written by hand because the settings folders and the surface format have to be in place before
// the QApplication exists.
int main(int argc, char** argv) {
    // The settings go to a scratch folder, so the user's own neither influence the test nor get
    // changed by it.
    const auto config = morcela::test::scratch_dir("explode_files_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    TestExplodeFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_explode_files.moc"
