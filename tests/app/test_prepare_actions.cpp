// The Workzone tree's actions: the context menu, restores from a history folder and from the
// body archive with the paint table following, rename and delete to the trash with a new
// current body chosen.
#include "io/sidecar.hpp"
#include "paint/paint_archive.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "paint/workzone_backup.hpp"
#include "ui/sidebars/prepare_files.hpp"
#include "ui/sidebars/prepare_files_model.hpp"

#include "dialog_driver.hpp"
#include "file_text.hpp"
#include "read_only_dir.hpp"
#include "test_paths.hpp"
#include "tree_fixtures.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using test::qpath;
using test::touch;
using test::tree_row;
using ui::sidebars::PrepareFilesSidebar;

namespace {

// A PLY body of `faces` triangles (its bytes tell `tag`) with its identity sidecar.
void write_ply_body(const fs::path& path, int faces, const std::string& tag = "") {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the stream before the sidecar is written, so the whole body is on
        // disk by then.
        std::ofstream out(path, std::ios::binary);
        // The header must agree with the rows that follow. With `faces` at 2 it declares three
        // vertices and two faces, and the loop below writes the row "3 0 1 2" twice. The faces all
        // repeat one triangle, since the tests tell bodies apart by face count and by the tag in
        // the comment line.
        out << "ply\nformat ascii 1.0\ncomment " << tag << "\nelement vertex 3\nproperty float x\nproperty float y\n"
            << "property float z\nelement face " << faces << "\nproperty list uchar int vertex_indices\nend_header\n"
            << "0 0 0\n1 0 0\n0 1 0\n";
        for (int f = 0; f < faces; ++f) out << "3 0 1 2\n";
    }
    io::write_sidecar(path, std::nullopt, static_cast<std::size_t>(faces));
}

// A paint table of `faces` faces in folder (a Workzone, whose _paint/ it fills).
void write_table(const fs::path& workzone, int faces) {
    // The three vertices all lie at the origin. The tests read back only the number of faces, so
    // the shape does not matter, but each face still needs valid indices, here 0, 1 and 2.
    Eigen::MatrixX3d verts = Eigen::MatrixX3d::Zero(3, 3);
    Eigen::MatrixX3i tris(faces, 3);
    for (int f = 0; f < faces; ++f) tris.row(f) << 0, 1, 2;
    // The label and colour lists are built with one entry per face, so their lengths follow the
    // rows of `tris`.
    paint::write_paint_table(workzone, verts, tris, std::vector<std::string>(faces, "4"),
                             std::vector<std::array<std::uint8_t, 3>>(faces, {200, 10, 10}), {{255, 0, 0}});
}

// The result stays optional, so that a table without a readable count differs from every expected
// number and fails the comparison instead of throwing.
std::optional<std::size_t> table_faces(const fs::path& workzone) {
    return paint::table_face_count(paint::table_path(workzone));
}

// Answers every modal message box in turn, while it lives: the first chooser for the first
// box, and so on; keeps their texts. A box beyond the choosers is rejected.
class MessageBoxAnswers {
public:
    using Chooser = std::function<QAbstractButton*(QMessageBox*)>;
    // A modal box blocks the call that opened it but runs an event loop of its own, and the timer
    // fires inside that loop. The object must therefore be built before the call that opens the
    // box.
    explicit MessageBoxAnswers(std::vector<Chooser> choosers) : choosers_(std::move(choosers)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box may still be the active window at the next tick. Without the test against
            // `last_` it would be answered twice, and the second answer would use up the chooser
            // meant for the next box.
            if (!box || box == last_) return;
            last_ = box;
            texts << box->text();
            // The text is stored first, so the index is the size less one: the first box gives 1 -
            // 1 = 0 and takes `choosers_[0]`. With a single chooser, a second box gives 1, which
            // is past the end, and is rejected.
            const std::size_t n = static_cast<std::size_t>(texts.size()) - 1;
            // A chooser may also return null when the box lacks its button. That box is rejected
            // too, so a wrong expectation does not leave the test hanging in a modal loop.
            QAbstractButton* button = n < choosers_.size() ? choosers_[n](box) : nullptr;
            if (button)
                button->click();
            else
                box->reject();
        });
        timer_.start();
    }
    QStringList texts;

private:
    std::vector<Chooser> choosers_;
    QTimer timer_;
    // A QPointer turns null when its box is destroyed, so a later box that happens to get the same
    // address is not taken for one already answered.
    QPointer<QMessageBox> last_;
};

// `box->button()` gives null for a standard button the box does not have, which ends in a
// rejection.
MessageBoxAnswers::Chooser press(QMessageBox::StandardButton button) {
    return [button](QMessageBox* box) { return box->button(button); };
}

// The whole text must match, including any "&" of a shortcut. It serves for buttons that carry
// their own wording rather than a standard role.
MessageBoxAnswers::Chooser press_text(const QString& text) {
    return [text](QMessageBox* box) -> QAbstractButton* {
        for (QAbstractButton* button : box->buttons())
            if (button->text() == text) return button;
        return nullptr;
    };
}

// The menu's entries as "text" or "text (off)", separators as "-".
QStringList entries(QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions())
        out << (action->isSeparator() ? QString("-") : action->text() + (action->isEnabled() ? "" : " (off)"));
    return out;
}

}  // namespace

// QtTest runs the private slots in the order they are declared, with init() before each test
// function and before each row of a data-driven one. A slot ending in `_data` fills the rows for
// the slot of the same name without that ending.
class TestPrepareActions : public QObject {
    Q_OBJECT

private slots:
    void init();
    void context_menu_entries_data();
    void context_menu_entries();
    void show_hidden_entry_sets_the_filter();
    void history_restore_keeps_the_current_body_as_a_step();
    void stl_backup_replaces_the_ply_body_of_its_stem();
    void restore_stops_when_the_step_cannot_be_saved();
    void archive_restore_exchanges_the_bodies();
    void archive_restore_brings_the_matching_table_back();
    void rename_refuses_names_that_leave_the_folder_data();
    void rename_refuses_names_that_leave_the_folder();
    void rename_moves_the_sidecar_and_follows_the_current_body();
    void renaming_the_folder_of_the_current_body_carries_it();
    void delete_asks_then_trashes_and_drops_states();
    void five_items_are_listed_in_their_own_dialog();
    void deleting_the_current_body_activates_a_sibling_data();
    void deleting_the_current_body_activates_a_sibling();
    void deleting_the_folder_of_the_current_body_clears_it();

private:
    // An empty `body` gives a tree without a current body.
    std::unique_ptr<PrepareFilesSidebar> make_tree(const fs::path& body = {});
    fs::path zone_;
};

void TestPrepareActions::init() {
    // Each test function gets a folder under its own name; the rows of a data-driven test share
    // one path. The Workzone is a sub-folder, so its parent is free for checks on files that must
    // not leave it.
    zone_ = test::scratch_dir(std::string("actions_") + QTest::currentTestFunction()) / "wz";
    fs::create_directories(zone_);
}

// Files are written before this call, so that the tree finds them when it opens. The widget has no
// parent and belongs to the returned pointer alone.
std::unique_ptr<PrepareFilesSidebar> TestPrepareActions::make_tree(const fs::path& body) {
    auto tree = std::make_unique<PrepareFilesSidebar>(nullptr, qpath(zone_), body.empty() ? QString() : qpath(body));
    tree->resize(420, 600);
    tree->show();
    return tree;
}

// ---- Menu ----

void TestPrepareActions::context_menu_entries_data() {
    QTest::addColumn<QStringList>("given");
    QTest::addColumn<QStringList>("expected");
    const QString hidden = "Show Hidden-Backup folders";
    // The hidden-folders entry ends each expected list, and with nothing under the cursor it is
    // the whole menu.
    QTest::newRow("empty space") << QStringList{} << QStringList{hidden};
    // A selection made up of a JSON file alone gives no file actions, just as empty space does.
    QTest::newRow("a JSON file alone") << QStringList{"notes.json"} << QStringList{hidden};
    QTest::newRow("another body") << QStringList{"other.stl"}
                                  << QStringList{"Activate", "Delete", "Rename", "-", hidden};
    QTest::newRow("the current body") << QStringList{"body.stl"}
                                      << QStringList{"Activate (off)", "Delete", "Rename", "-", hidden};
    // A cut-plane file cannot become the current body, yet it can still be deleted and renamed.
    QTest::newRow("a cut-plane file") << QStringList{"body+plane.stl"}
                                      << QStringList{"Activate (off)", "Delete", "Rename", "-", hidden};
    // Two items can be deleted together, but a rename needs exactly one, and activation is off as
    // well.
    QTest::newRow("two bodies") << QStringList{"other.stl", "body.stl"}
                                << QStringList{"Activate (off)", "Delete", "Rename (off)", "-", hidden};
    // A folder in the selection does not take the restore entry away from the history copy beside
    // it.
    QTest::newRow("a history copy with a folder")
        << QStringList{"_backup_body/body_1.stl", "sub"}
        << QStringList{"Restore as current body", "Activate (off)", "Delete", "Rename (off)", "-", hidden};
    QTest::newRow("an archived body")
        << QStringList{"_backup/body_original.stl"}
        << QStringList{"Restore as current body", "Activate (off)", "Delete", "Rename", "-", hidden};
    // The empty string stands for the Workzone folder itself. It holds body.stl, the current body,
    // so Delete is off while Rename stays on, and a folder has no Activate entry.
    QTest::newRow("the folder of the current body")
        << QStringList{""} << QStringList{"Delete (off)", "Rename", "-", hidden};
}

void TestPrepareActions::context_menu_entries() {
    QFETCH(QStringList, given);
    QFETCH(QStringList, expected);
    // The text file is there only to bring the folder "sub" into being.
    for (const char* rel : {"body.stl", "other.stl", "body+plane.stl", "notes.json", "_backup_body/body_1.stl",
                            "_backup/body_original.stl", "sub/x.txt"})
        touch(zone_ / rel);
    auto tree = make_tree(zone_ / "body.stl");
    QStringList paths;
    for (const QString& rel : given) paths << (rel.isEmpty() ? qpath(zone_) : qpath(zone_ / rel.toStdString()));
    // The caller owns the returned menu, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(tree->_build_context_menu(paths));
    QCOMPARE(menu->objectName(), QString("prepareFilesContextMenu"));
    QCOMPARE(entries(menu.get()), expected);
    // Tooltips open with the entry's own text in bold. Separators carry no text and are skipped.
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            QVERIFY2(action->toolTip().startsWith("<b>" + action->text()), qPrintable(action->text()));
}

void TestPrepareActions::show_hidden_entry_sets_the_filter() {
    auto tree = make_tree();
    std::unique_ptr<QMenu> menu(tree->_build_context_menu({}));
    QAction* hidden = menu->actions().last();
    QVERIFY(hidden->isCheckable() && !hidden->isChecked());
    hidden->trigger();
    QVERIFY(tree->proxy()->is_show_hidden());
    // A menu built afresh must show the tick, so the state comes from the tree's filter and not
    // from the action that was triggered.
    std::unique_ptr<QMenu> again(tree->_build_context_menu({}));
    QVERIFY(again->actions().last()->isChecked());
}

// ---- Restore from a history folder ----

void TestPrepareActions::history_restore_keeps_the_current_body_as_a_step() {
    const fs::path body = zone_ / "model.ply";
    const fs::path history = zone_ / "_backup_model";
    const fs::path backup = history / "model_original.ply";
    // The face counts serve as marks: 4 for the current body and its table, 2 for the backup, 3
    // for the piece. After the restore, a count tells which table lies where.
    write_ply_body(body, 4, "current");
    write_table(zone_, 4);
    touch(zone_ / "_paint" / "display_source.json", "{}");
    write_ply_body(backup, 2, "original");
    // write_table() can only fill the `_paint` folder of the path it is given. The backup's table
    // is therefore written in a staging folder and then moved to the path where the archive of
    // this backup is looked up.
    write_table(history / "staging", 2);
    fs::rename(paint::table_path(history / "staging"), paint::archived_table_path(backup));
    // The two JSON files differ in content, "{}" against "{"old": 1}", so the check below can tell
    // whether the cached files were exchanged along with the table.
    touch(paint::archived_cache_dir(backup) / "display_source.json", "{\"old\": 1}");
    write_ply_body(zone_ / "model_0.0.0_1.ply", 3, "piece");  // a split piece sharing the colours
    auto tree = make_tree(body);
    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);

    {
        // The choosers follow the order of the boxes: first the confirmation, then the question on
        // the colours, which comes up because a split piece is present. The block ends this object
        // before the next one is made; two alive at once would both poll for the same box.
        MessageBoxAnswers answers({press(QMessageBox::Yes), press_text("Restore the saved colours")});
        tree->_restore_backup(qpath(backup));
        QCOMPARE(answers.texts.size(), 2);
        QCOMPARE(answers.texts[0], QString("Restore \"model_original.ply\" as the current body?\nThe current body "
                                           "will be saved as a new backup step."));
        QVERIFY(answers.texts[1].contains("This workzone holds 1 pieces"));
        QVERIFY(answers.texts[1].contains("they are saved as \"model_step001\""));
    }
    // The history folder held only the `_original` copy, so the first step gets number 001.
    const fs::path step = history / "model_step001.ply";
    QVERIFY(test::read_all(step).find("current") != std::string::npos);
    QVERIFY(fs::exists(io::sidecar_path(step)));
    // The table of 4 faces went into the history with the body it belongs to, and the display
    // cache went with it.
    QCOMPARE(paint::table_face_count(paint::archived_table_path(step)), std::optional<std::size_t>(4));
    QVERIFY(fs::exists(paint::archived_cache_dir(step) / "display_source.json"));
    // The path of the body stays the same and only its content changes, so the signal below is
    // what tells listeners to load it again.
    QVERIFY(test::read_all(body).find("original") != std::string::npos);
    QCOMPARE(table_faces(zone_), std::optional<std::size_t>(2));
    QCOMPARE(test::read_all(zone_ / "_paint" / "display_source.json"), std::string("{\"old\": 1}"));
    QCOMPARE(activated.size(), 1);
    QCOMPARE(activated.first().at(0).toString(), qpath(body));

    // A second restore writes the next step; keeping the colours leaves the table alone.
    MessageBoxAnswers answers({press(QMessageBox::Yes), press_text("Keep the current colours")});
    // The same backup is restored again, so the first restore must have left it in the history
    // folder.
    tree->_restore_backup(qpath(backup));
    QVERIFY(fs::exists(history / "model_step002.ply"));
    QCOMPARE(table_faces(zone_), std::optional<std::size_t>(2));
    QCOMPARE(activated.size(), 2);
}

void TestPrepareActions::stl_backup_replaces_the_ply_body_of_its_stem() {
    const fs::path body = zone_ / "model.ply";
    write_ply_body(body, 4);
    touch(zone_ / "_backup_model" / "model_original.stl", "solid");
    auto tree = make_tree(body);
    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);
    MessageBoxAnswers answers({press(QMessageBox::Yes)});
    // One chooser is enough: this Workzone has neither a paint table nor split pieces, so no
    // question on colours follows the confirmation.
    tree->_restore_backup(qpath(zone_ / "_backup_model" / "model_original.stl"));
    QVERIFY(fs::exists(zone_ / "model.stl"));
    // The old PLY and its sidecar must go. The tree shows a PLY in place of an STL with the same
    // stem, so a leftover would hide the restored body.
    QVERIFY(!fs::exists(body));
    QVERIFY(!fs::exists(io::sidecar_path(body)));
    // The saved step keeps the extension of the body it was made from, not that of the backup.
    QVERIFY(fs::exists(zone_ / "_backup_model" / "model_step001.ply"));
    QCOMPARE(activated.first().at(0).toString(), qpath(zone_ / "model.stl"));
}

void TestPrepareActions::restore_stops_when_the_step_cannot_be_saved() {
    const fs::path body = zone_ / "model.stl";
    touch(body, "current");
    touch(zone_ / "_backup_model" / "model_original.stl", "original");
    auto tree = make_tree(body);
    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);
    // The folder is locked only after the backup has been written into it, and stays locked while
    // `locked` lives. Where the lock cannot take effect, the test is skipped with the reason
    // given.
    test::ReadOnlyDir locked(zone_ / "_backup_model");
    if (!locked.active()) QSKIP(locked.why_not().c_str());
    // The second box is the error message, which only needs an Ok.
    MessageBoxAnswers answers({press(QMessageBox::Yes), press(QMessageBox::Ok)});
    tree->_restore_backup(qpath(zone_ / "_backup_model" / "model_original.stl"));
    QCOMPARE(answers.texts.size(), 2);
    QVERIFY(answers.texts[1].startsWith("Could not save the current body as a backup step"));
    // The step is saved before the body is replaced, so a failure there leaves the current body as
    // it was and activates nothing.
    QCOMPARE(test::read_all(body), std::string("current"));
    QVERIFY(activated.isEmpty());
}

// ---- Restore from the body archive ----

void TestPrepareActions::archive_restore_exchanges_the_bodies() {
    touch(zone_ / "body.stl", "current");
    // This name also exists in the archive, which sets up the clash tested first. The contents
    // differ in all four files, so each one can be recognised after the exchange.
    touch(zone_ / "part-R1.stl", "rotated");
    touch(zone_ / "_backup" / "body-R1.stl", "earlier");
    touch(zone_ / "_backup" / "part-R1.stl", "namesake");
    auto tree = make_tree(zone_ / "body.stl");
    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);
    {
        MessageBoxAnswers answers({press(QMessageBox::Ok)});
        tree->_restore_backup(qpath(zone_ / "_backup" / "part-R1.stl"));
        // The clash is reported at once: the single text is the refusal, with no confirmation
        // before it.
        QCOMPARE(answers.texts, QStringList{"A file named \"part-R1.stl\" already exists in the workzone."});
        QCOMPARE(test::read_all(zone_ / "body.stl"), std::string("current"));
    }
    MessageBoxAnswers answers({press(QMessageBox::Yes)});
    tree->_restore_backup(qpath(zone_ / "_backup" / "body-R1.stl"));
    QCOMPARE(answers.texts, QStringList{"Restore \"body-R1.stl\" as the current body?\nThe current body will be moved "
                                        "to the backup folder."});
    // The restored body keeps its archive name, while the one it replaces goes to the archive as
    // "body_original.stl". Both bodies that stood at the root are gone afterwards, part-R1.stl
    // included.
    QCOMPARE(test::read_all(zone_ / "body-R1.stl"), std::string("earlier"));
    QCOMPARE(test::read_all(zone_ / "_backup" / "body_original.stl"), std::string("current"));
    QVERIFY(!fs::exists(zone_ / "body.stl"));
    QVERIFY(!fs::exists(zone_ / "part-R1.stl"));
    QCOMPARE(activated.size(), 1);
    QCOMPARE(activated.first().at(0).toString(), qpath(zone_ / "body-R1.stl"));
}

void TestPrepareActions::archive_restore_brings_the_matching_table_back() {
    write_ply_body(zone_ / "body-SIM.ply", 2);
    write_table(zone_, 2);
    write_ply_body(zone_ / "_backup" / "body_original.ply", 4);
    write_table(zone_ / "_backup" / "_paint_body" / "..", 4);  // the archive of the earlier table
    // The path above ends in "..", so the table was written to `_backup/_paint`; this gives it the
    // name the archive uses. The ending "_original" is not part of that name: the table of
    // body_original.ply lies in `_paint_body`, and that of body-SIM.ply goes to `_paint_body-SIM`.
    fs::rename(zone_ / "_backup" / "_paint", zone_ / "_backup" / "_paint_body");
    auto tree = make_tree(zone_ / "body-SIM.ply");
    {
        MessageBoxAnswers answers({press(QMessageBox::Yes)});
        tree->_restore_backup(qpath(zone_ / "_backup" / "body_original.ply"));
        QCOMPARE(answers.texts.size(), 1);  // no split piece: no question on the colours
    }
    QVERIFY(fs::exists(zone_ / "body_original.ply"));
    // The restored body has 4 faces, and the archived table with 4 faces came back with it. The
    // table of 2 faces is now archived under the name of the body that left.
    QCOMPARE(table_faces(zone_), std::optional<std::size_t>(4));
    QCOMPARE(paint::table_face_count(zone_ / "_backup" / "_paint_body-SIM" / "source_paint.npz"),
             std::optional<std::size_t>(2));

    // Restoring a body of the current table's size leaves the table where it is.
    MessageBoxAnswers answers({press(QMessageBox::Yes)});
    tree->set_current_stl_path(qpath(zone_ / "body_original.ply"));
    // This body also has 4 faces, the same as the table in place, so the table still fits and no
    // archive folder is made for it.
    write_ply_body(zone_ / "_backup" / "other.ply", 4);
    tree->_restore_backup(qpath(zone_ / "_backup" / "other.ply"));
    QCOMPARE(table_faces(zone_), std::optional<std::size_t>(4));
    QVERIFY(!fs::exists(zone_ / "_backup" / "_paint_body_original"));
}

// ---- Rename ----

void TestPrepareActions::rename_refuses_names_that_leave_the_folder_data() {
    QTest::addColumn<QString>("name");
    // Had this name been accepted, the file would land in the parent of the Workzone, which the
    // test checks at the end.
    QTest::newRow("separator") << "../escaped.stl";
    // A backslash is an ordinary character in Linux file names, but it is refused all the same.
    QTest::newRow("backslash") << "sub\\x.stl";
    QTest::newRow("dot dot") << "..";
    // Blanks around a typed name are cut off, so this one comes down to a single dot.
    QTest::newRow("dot") << " . ";
    // The literal is split in two because a hex escape takes in every hex digit that follows.
    // Written in one piece, "\x01b" would be the single character 0x1b rather than 0x01 and the
    // letter b.
    QTest::newRow("control character") << QString(
        "a\x01"
        "b.stl");
    QTest::newRow("existing name") << "other.stl";
}

void TestPrepareActions::rename_refuses_names_that_leave_the_folder() {
    QFETCH(QString, name);
    touch(zone_ / "a.stl", "a");
    touch(zone_ / "other.stl", "other");
    auto tree = make_tree();
    // The handler must be in place before _rename_path(), which does not return until its dialog
    // is closed. `typed` tells afterwards whether the dialog ever came up.
    auto typed = test::on_next_dialog<QInputDialog>([name](QInputDialog* dialog) {
        dialog->setTextValue(name);
        dialog->accept();
    });
    MessageBoxAnswers answers({press(QMessageBox::Ok)});
    tree->_rename_path(qpath(zone_ / "a.stl"));
    QVERIFY(*typed);
    // Exactly one box, the refusal. The different contents of the two files then show that neither
    // was overwritten.
    QCOMPARE(answers.texts.size(), 1);
    QCOMPARE(test::read_all(zone_ / "a.stl"), std::string("a"));
    QCOMPARE(test::read_all(zone_ / "other.stl"), std::string("other"));
    QVERIFY(!fs::exists(zone_.parent_path() / "escaped.stl"));
}

void TestPrepareActions::rename_moves_the_sidecar_and_follows_the_current_body() {
    write_ply_body(zone_ / "body.ply", 2);
    auto tree = make_tree(zone_ / "body.ply");
    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);
    QSignalSpy persist(tree.get(), &PrepareFilesSidebar::persist_project_requested);
    auto typed = test::on_next_dialog<QInputDialog>([](QInputDialog* dialog) {
        QCOMPARE(dialog->textValue(), QString("body.ply"));
        QCOMPARE(dialog->windowTitle(), QString("Rename"));
        QCOMPARE(dialog->labelText(), QString("New name:"));
        // The blanks around the name are typed on purpose; the file must end up as "vase.ply".
        dialog->setTextValue("  vase.ply  ");
        dialog->accept();
    });
    tree->_rename_path(qpath(zone_ / "body.ply"));
    QVERIFY(*typed);
    QVERIFY(fs::exists(zone_ / "vase.ply"));
    QVERIFY(fs::exists(io::sidecar_path(zone_ / "vase.ply")));
    QVERIFY(!fs::exists(io::sidecar_path(zone_ / "body.ply")));
    // The renamed file is the current body, so it is activated once under its new path, and saving
    // the project is requested once.
    QCOMPARE(activated.size(), 1);
    QCOMPARE(activated.first().at(0).toString(), qpath(zone_ / "vase.ply"));
    QCOMPARE(persist.size(), 1);
}

void TestPrepareActions::renaming_the_folder_of_the_current_body_carries_it() {
    touch(zone_ / "sub" / "body.stl");
    touch(zone_ / "sub" / "piece.stl");
    auto tree = make_tree(zone_ / "sub" / "body.stl");
    // The piece is checked before the rename, so that its state can be looked for under both the
    // old and the new path.
    tree->set_check_state_for_path(qpath(zone_ / "sub" / "piece.stl"), true);
    QSignalSpy activated(tree.get(), &PrepareFilesSidebar::file_activated);
    QSignalSpy persist(tree.get(), &PrepareFilesSidebar::persist_project_requested);
    auto typed = test::on_next_dialog<QInputDialog>([](QInputDialog* dialog) {
        dialog->setTextValue("renamed");
        dialog->accept();
    });
    tree->_rename_path(qpath(zone_ / "sub"));
    QVERIFY(*typed);
    QVERIFY(fs::exists(zone_ / "renamed" / "body.stl"));
    QCOMPARE(activated.size(), 1);
    // The signal carries the path in the form path_key() gives, so the expected path goes through
    // the same function.
    QCOMPARE(activated.first().at(0).toString(), ui::sidebars::path_key(qpath(zone_ / "renamed" / "body.stl")));
    QCOMPARE(persist.size(), 1);
    QVERIFY(tree->is_path_checked(qpath(zone_ / "renamed" / "piece.stl")));
    QVERIFY(!tree->is_path_checked(qpath(zone_ / "sub" / "piece.stl")));
}

// ---- Delete ----

void TestPrepareActions::delete_asks_then_trashes_and_drops_states() {
    for (const char* rel : {"a.stl", "b.stl", "notes.json", "splits_a/a_1.stl"}) touch(zone_ / rel);
    write_ply_body(zone_ / "c.ply", 1);
    auto tree = make_tree();
    // The row of c.ply must exist before it is ghosted, since a path without a row keeps no ghost
    // state.
    QVERIFY(test::settle([&] { return tree_row(*tree, zone_ / "c.ply").isValid(); }));
    tree->set_check_state_for_path(qpath(zone_ / "a.stl"), true);
    tree->set_check_state_for_path(qpath(zone_ / "splits_a" / "a_1.stl"), true);
    tree->set_ghost_for_paths({qpath(zone_ / "c.ply")});
    // The JSON file is passed along with the rest, but it is neither named in the question nor
    // deleted.
    const QStringList items{qpath(zone_ / "a.stl"), qpath(zone_ / "c.ply"), qpath(zone_ / "splits_a"),
                            qpath(zone_ / "notes.json")};
    {
        MessageBoxAnswers answers({press(QMessageBox::No)});
        tree->_delete_paths(items);
        // A folder is shown with a slash at its end. The No answer leaves the files in place, so
        // the same list can be used again below.
        QCOMPARE(answers.texts, QStringList{"Delete the following files ?\na.stl\nc.ply\nsplits_a/"});
        QVERIFY(fs::exists(zone_ / "a.stl"));
    }
    MessageBoxAnswers answers({press(QMessageBox::Yes)});
    tree->_delete_paths(items);
    // c.paint.npz is the sidecar of c.ply; it was never in the list and goes with its body.
    for (const char* gone : {"a.stl", "c.ply", "c.paint.npz", "splits_a"}) QVERIFY2(!fs::exists(zone_ / gone), gone);
    QVERIFY(fs::exists(zone_ / "notes.json"));
    // main() points XDG_DATA_HOME at a scratch folder, so the trash examined here is the test's
    // own.
    const fs::path trash = fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "files";
    for (const char* kept : {"a.stl", "c.ply", "splits_a"}) QVERIFY2(fs::exists(trash / kept), kept);
    // No state may outlive its file, including that of a_1.stl, which went only because its folder
    // did.
    QVERIFY(tree->iter_checked_paths().isEmpty());
    QVERIFY(tree->workzone_model()->checked_files().isEmpty());
    QVERIFY(tree->workzone_model()->ghosted_files().isEmpty());
}

void TestPrepareActions::five_items_are_listed_in_their_own_dialog() {
    QStringList items;
    for (int i = 0; i < 5; ++i) {
        touch(zone_ / ("p" + std::to_string(i) + ".stl"));
        items << qpath(zone_ / ("p" + std::to_string(i) + ".stl"));
    }
    auto tree = make_tree();
    QStringList listed;
    auto answered = test::on_next_dialog<QDialog>(
        [&listed](QDialog* dialog) {
            auto* list = dialog->findChild<QListWidget*>();
            // If the dialog has no list widget, `listed` stays empty and the comparison at the end
            // fails.
            for (int row = 0; list && row < list->count(); ++row) listed << list->item(row)->text();
            auto* no = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::No);
            // No is the default button, so pressing Enter by habit deletes nothing.
            QVERIFY(no->isDefault());
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Yes)->click();
        },
        "prepareDeleteDialog");
    tree->_delete_paths(items);
    QVERIFY(*answered);
    QCOMPARE(listed, (QStringList{"p0.stl", "p1.stl", "p2.stl", "p3.stl", "p4.stl"}));
    for (int i = 0; i < 5; ++i) QVERIFY(!fs::exists(zone_ / ("p" + std::to_string(i) + ".stl")));
}

void TestPrepareActions::deleting_the_current_body_activates_a_sibling_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<QString>("activated");
    QTest::newRow("the one before") << "b.stl" << QStringList{"b.stl"} << "a.stl";
    QTest::newRow("the one after when first") << "a.stl" << QStringList{"a.stl"} << "b.stl";
    // Body b is current and a comes before it, but both are deleted, so the choice falls on c, the
    // next one that remains.
    QTest::newRow("past the deleted ones") << "b.stl" << QStringList{"a.stl", "b.stl"} << "c.stl";
    // An empty last column means that nothing is activated and the current body is cleared.
    QTest::newRow("none left") << "a.stl" << QStringList{"a.stl", "b.stl", "c.stl"} << "";
}

void TestPrepareActions::deleting_the_current_body_activates_a_sibling() {
    QFETCH(QString, current);
    QFETCH(QStringList, deleted);
    QFETCH(QString, activated);
    for (const char* name : {"a.stl", "b.stl", "c.stl"}) touch(zone_ / name);
    // This file remains in every row and must never be chosen, as it is no body.
    touch(zone_ / "notes.txt");
    auto tree = make_tree(zone_ / current.toStdString());
    QSignalSpy activations(tree.get(), &PrepareFilesSidebar::file_activated);
    QSignalSpy shown(tree.get(), &PrepareFilesSidebar::file_visibility_changed);
    QStringList paths;
    for (const QString& name : deleted) paths << qpath(zone_ / name.toStdString());
    MessageBoxAnswers answers({press(QMessageBox::Yes)});
    tree->_delete_paths(paths);
    // The deleted body is reported as no longer visible, so that the view can drop it.
    QVERIFY(shown.contains(QVariantList{qpath(zone_ / current.toStdString()), false}));
    if (activated.isEmpty()) {
        QVERIFY(activations.isEmpty());
        QVERIFY(tree->current_stl_path().isEmpty());
    } else {
        QCOMPARE(activations.size(), 1);
        QCOMPARE(activations.first().at(0).toString(), qpath(zone_ / activated.toStdString()));
        QCOMPARE(tree->current_stl_path(), qpath(zone_ / activated.toStdString()));
    }
}

void TestPrepareActions::deleting_the_folder_of_the_current_body_clears_it() {
    touch(zone_ / "sub" / "body.stl");
    // This body is left at the root but is not activated: deleting the folder of the current body
    // only clears it, unlike deleting the body itself beside its siblings.
    touch(zone_ / "other.stl");
    auto tree = make_tree(zone_ / "sub" / "body.stl");
    QSignalSpy shown(tree.get(), &PrepareFilesSidebar::file_visibility_changed);
    QSignalSpy activations(tree.get(), &PrepareFilesSidebar::file_activated);
    // The menu refuses; the Delete key goes on.
    std::unique_ptr<QMenu> menu(tree->_build_context_menu({qpath(zone_ / "sub")}));
    QCOMPARE(entries(menu.get()).first(), QString("Delete (off)"));
    // The key press goes to a real widget, so the window must be on screen and the row loaded
    // before it can be selected.
    QVERIFY(QTest::qWaitForWindowExposed(tree.get()));
    QVERIFY(test::settle([&] { return tree_row(*tree, zone_ / "sub").isValid(); }));
    tree->view()->selectionModel()->select(tree_row(*tree, zone_ / "sub"),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    MessageBoxAnswers answers({press(QMessageBox::Yes)});
    // The key handler opens the modal question, and this call returns only once `answers` has
    // pressed Yes.
    QTest::keyClick(tree->view(), Qt::Key_Delete);
    QVERIFY(!fs::exists(zone_ / "sub"));
    const QString body = ui::sidebars::path_key(qpath(zone_ / "sub" / "body.stl"));
    // Both paths go through path_key() before they are compared, so a difference in spelling alone
    // does not hide the match.
    QVERIFY(std::any_of(shown.cbegin(), shown.cend(), [&](const QVariantList& call) {
        return ui::sidebars::path_key(call.at(0).toString()) == body && !call.at(1).toBool();
    }));
    QVERIFY(tree->current_stl_path().isEmpty());
    QVERIFY(activations.isEmpty());
}

int main(int argc, char** argv) {
    // Deletions go to a trash under a home of the test's own.
    const auto home = morcela::test::scratch_dir("prepare_actions_home");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("MORCELA_USER_CONFIG_DIR", (home / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // The environment is set before the application object exists, so whatever reads these
    // variables from here on sees the scratch folders.
    QApplication app(argc, argv);
    TestPrepareActions test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_prepare_actions.moc"
