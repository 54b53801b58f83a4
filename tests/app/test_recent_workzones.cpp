// File > Open Recent Workzones and Project > Show ... Folder, driven through the window's menus.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "controllers/recent_workzones.hpp"
#include "controllers/show_folders.hpp"
#include "core/general_parameters.hpp"
#include "ui/main_window.hpp"
#include "view/vtk_view.hpp"
#include "widgets/desktop_open.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QSurfaceFormat>
#include <QTest>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;
using controllers::recent_workzones;
using controllers::remember_workzone;

namespace {

// A saved Workzone <dir>/<name>/<name>.mcl around a box.
fs::path saved_workzone(ui::MainWindow& win, const fs::path& dir, const std::string& name) {
    // Writes a box as <name>.stl, loads it, then saves it as a Workzone in the folder <name>. An
    // empty path means that a step failed or timed out, so callers check it before using the
    // result.
    test::write_box_stl(dir / (name + ".stl"), 0.0, 20.0);
    // Loading and saving can both leave sewing running. This waits up to 30 s for it to end and
    // gives false on timeout. It is called after each step, and the short-circuit order of the
    // conditions keeps it from running too early.
    const auto sewn = [&win] { return QTest::qWaitFor([&win] { return !controllers::sew_busy(win); }, 30000); };
    if (!controllers::open_path(win, dir / (name + ".stl"), false) || !sewn()) return {};
    // The answer to the file dialog has to be prepared before save_project_as opens it. *chosen is
    // read only after that call, when the dialog has had its chance to appear.
    auto chosen = test::choose_in_next_file_dialog(dir / name, QStringLiteral("saveProjectDialog"));
    if (!controllers::save_project_as(win) || !*chosen || !sewn()) return {};
    return dir / name / (name + ".mcl");
}

// Separators are left out, so the positions in the result count real entries only.
QStringList texts_of(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) out << a->text();
    return out;
}

}  // namespace

// Each test gets a new window, its own scratch folder and an empty recent list from init(). The
// desktop opener is replaced by one that records the URLs in opened_, so no file manager starts
// during the run.
class TestRecentWorkzones : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void the_list_keeps_ten_newest_first();
    void menu_texts_show_names_as_they_are();
    void saving_and_reopening_from_the_menu();
    void a_gone_workzone_is_reported_and_dropped();
    void the_browse_dialog_previews_and_opens();
    void folder_entries_open_the_right_folders();

private:
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
    std::vector<QUrl> opened_;
};

void TestRecentWorkzones::init() {
    // The general parameters belong to the whole process, not to a window. Without this reset, the
    // Workzones remembered by one test would show up in the next one's list.
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.recent_workzones.clear();
        p.last_workzone_dir = "";
    });
    win_ = std::make_unique<ui::MainWindow>();
    dir_ = test::scratch_dir(QTest::currentTestFunction());
    opened_.clear();
    // Returning true tells the caller that the system opened the folder. The lambda holds this, so
    // cleanup() takes it out again.
    widgets::set_desktop_opener([this](const QUrl& url) {
        opened_.push_back(url);
        return true;
    });
}

void TestRecentWorkzones::cleanup() {
    widgets::set_desktop_opener({});
    // Sewing still works on the window's model, so the window is destroyed only once it has ended.
    if (win_) QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    win_.reset();
}

void TestRecentWorkzones::the_list_keeps_ten_newest_first() {
    // None of these files is created: the list is expected to hold paths without asking whether
    // they exist. Eleven entries go in, wz1 first, and ten stay.
    for (int i = 1; i <= 11; ++i) remember_workzone(dir_ / ("wz" + std::to_string(i)) / "p.mcl");
    auto list = recent_workzones();
    QCOMPARE(list.size(), std::size_t{10});
    QCOMPARE(list.front(), dir_ / "wz11" / "p.mcl");
    QCOMPARE(list.back(), dir_ / "wz2" / "p.mcl");  // the eleventh pushed the first out

    remember_workzone(dir_ / "wz9" / "." / "p.mcl");  // the third entry, written another way
    list = recent_workzones();
    QCOMPARE(list.size(), std::size_t{10});
    // The list began 11, 10, 9, 8 and now begins 9, 11, 10, 8. The "." was normalised away, so the
    // entry moved to the front instead of being added a second time.
    QCOMPARE(list[0], dir_ / "wz9" / "p.mcl");
    QCOMPARE(list[1], dir_ / "wz11" / "p.mcl");
    QCOMPARE(list[2], dir_ / "wz10" / "p.mcl");
    QCOMPARE(list[3], dir_ / "wz8" / "p.mcl");

    // The list is now WZ9, wz9, wz11 and so on, and wz2 fell off the end to keep it at ten.
    // Forgetting wz9 then brings wz11 to index 1 and leaves WZ9 alone.
    remember_workzone(dir_ / "WZ9" / "p.mcl");  // another case is another folder here
    QCOMPARE(recent_workzones().size(), std::size_t{10});
    QCOMPARE(recent_workzones()[1], dir_ / "wz9" / "p.mcl");
    controllers::forget_workzone(dir_ / "wz9" / "p.mcl");
    QCOMPARE(recent_workzones()[1], dir_ / "wz11" / "p.mcl");
}

void TestRecentWorkzones::menu_texts_show_names_as_they_are() {
    auto* menu = qobject_cast<QMenu*>(win_->_recent_workzones_menu.data());
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QStringLiteral("menuRecentWorkzones"));
    QCOMPARE(menu->title(), QStringLiteral("Open Recent Workzones"));
    // Placed just before File > Save.
    const auto file = win_->ui->menuFile->actions();
    // menuAction() is the entry that stands for the submenu in the File menu. If it were absent,
    // indexOf would give -1 and the sum 0, which matches only when Save is the first entry.
    QCOMPARE(file.indexOf(menu->menuAction()) + 1, file.indexOf(win_->ui->actionSave));

    static_cast<controllers::RecentWorkzonesMenu*>(menu)->rebuild();
    // An empty list still gives one entry, disabled so that it can only be read.
    QCOMPARE(texts_of(menu), QStringList{"No recent workzone"});
    QVERIFY(!menu->actions().front()->isEnabled());

    // Counting down makes wz2 the newest of nine. With the folder added next, the order is Salt &
    // Pepper, wz2, wz3, up to wz10 at index 9.
    for (int i = 10; i >= 2; --i) remember_workzone(dir_ / ("wz" + std::to_string(i)) / "p.mcl");
    remember_workzone(dir_ / "Salt & Pepper" / "p.mcl");
    static_cast<controllers::RecentWorkzonesMenu*>(menu)->rebuild();
    const QStringList texts = texts_of(menu);
    QCOMPARE(texts.size(), 10);
    // Qt reads a single & in a menu text as the mark of the shortcut key. The one before the digit
    // is meant that way; the one in the folder name is doubled so that it shows as a plain &.
    QCOMPARE(texts[0], QStringLiteral("&1 Salt && Pepper"));
    QCOMPARE(texts[1], QStringLiteral("&2 wz2"));
    // The tenth entry has its mark before the 0, so the ten entries answer to ten different keys,
    // 1 to 9 and then 0.
    QCOMPARE(texts[9], QStringLiteral("1&0 wz10"));
    // The tips show the whole folder path with a single &, since the doubling is for menu texts
    // alone. No thumbnail exists for this folder, so the tooltip is the bare path and not an
    // image.
    QCOMPARE(menu->actions()[0]->statusTip(), QString::fromStdString((dir_ / "Salt & Pepper").string()));
    QCOMPARE(menu->actions()[0]->toolTip(), QString::fromStdString((dir_ / "Salt & Pepper").string()));
}

void TestRecentWorkzones::saving_and_reopening_from_the_menu() {
    const fs::path first = saved_workzone(*win_, dir_, "alpha");
    QVERIFY(!first.empty());
    const fs::path second = saved_workzone(*win_, dir_, "beta");
    QVERIFY(!second.empty());
    QCOMPARE(recent_workzones(), (std::vector<fs::path>{second, first}));
    // Leaves beta, so that the project file checked below can only have come from the menu entry.
    QVERIFY(controllers::new_project(*win_));

    // The menu as a user opens it: the saved Workzone shows its thumbnail in the tooltip.
    auto* menu = win_->_recent_workzones_menu.data();
    static_cast<controllers::RecentWorkzonesMenu*>(menu)->rebuild();
    // Beta was saved last and stands at index 0, so alpha is at index 1.
    QAction* alpha = menu->actions()[1];
    QCOMPARE(alpha->text(), QStringLiteral("&2 alpha"));
    if (fs::exists(dir_ / "alpha" / "_cache" / "thumbnail.png"))
        QVERIFY2(alpha->toolTip().startsWith("<img src=\"file://"), qPrintable(alpha->toolTip()));
    alpha->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    QCOMPARE(win_->project_file, std::optional<fs::path>(first));
    // Opening counts as use: alpha moves from second place to first, and no duplicate appears.
    QCOMPARE(recent_workzones(), (std::vector<fs::path>{first, second}));
    // The folder remembered is the Workzone's own, not the one that contains it.
    QCOMPARE(fs::path(core::get_general_parameters()->last_workzone_dir), dir_ / "alpha");
}

void TestRecentWorkzones::a_gone_workzone_is_reported_and_dropped() {
    // Neither file exists on disk. Only the one that is opened gets checked and dropped, so "kept"
    // must survive.
    remember_workzone(dir_ / "kept" / "k.mcl");
    remember_workzone(dir_ / "gone" / "g.mcl");
    auto text = std::make_shared<QString>();
    // Prepared before the call, because the message box is expected to open and close inside it.
    // *box is true only if the box really appeared.
    auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
    controllers::open_recent_workzone(*win_->window_services, dir_ / "gone" / "g.mcl");
    QVERIFY(*box);
    QVERIFY2(text->startsWith("The workzone file no longer exists:\n"), qPrintable(*text));
    QVERIFY(text->contains(QString::fromStdString((dir_ / "gone" / "g.mcl").string())));
    QCOMPARE(recent_workzones(), (std::vector<fs::path>{dir_ / "kept" / "k.mcl"}));
    QVERIFY(!win_->project_dir());
}

void TestRecentWorkzones::the_browse_dialog_previews_and_opens() {
    const fs::path first = saved_workzone(*win_, dir_, "gamma");
    QVERIFY(!first.empty());
    // This entry is newer than gamma and was never saved, so it takes row 0 and has no thumbnail.
    remember_workzone(dir_ / "bare" / "b.mcl");
    QVERIFY(controllers::new_project(*win_));

    // The handler only records what it sees, and the comparisons follow once the dialog is closed.
    // A QCOMPARE that failed inside the lambda would leave the lambda and not the test.
    auto seen = std::make_shared<QStringList>();
    auto dialog = test::on_next_dialog<QDialog>(
        [seen](QDialog* d) {
            auto* list = d->findChild<QListWidget*>(QStringLiteral("recentList"));
            auto* preview = d->findChild<QLabel*>(QStringLiteral("recentPreview"));
            *seen << list->currentItem()->text() << preview->text();
            // The preview is read right after the row changes, so it has to follow the selection
            // at once.
            list->setCurrentRow(1);
            *seen << list->currentItem()->text() << QString::number(!preview->pixmap().isNull());
            // Gives the dialog time to repaint before the picture is taken.
            QTest::qWait(100);
            d->grab().toImage().save(QString::fromStdString((test::artifacts_dir() / "recent_workzones.png").string()));
            // Emits the list's signal directly in place of a real double click; this opens gamma
            // and ends the dialog.
            list->itemDoubleClicked(list->currentItem());
        },
        QStringLiteral("recentWorkzonesDialog"));
    controllers::browse_recent_workzones(*win_->window_services);
    QVERIFY(*dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 30000);
    QCOMPARE(seen->at(0), QStringLiteral("bare"));
    QCOMPARE(seen->at(1), QStringLiteral("No picture yet: save this Workzone once to get one."));
    QCOMPARE(seen->at(2), QStringLiteral("gamma"));
    // The preview has to agree with the disk: "1" when the thumbnail file exists and is shown, "0"
    // when there is neither.
    QCOMPARE(seen->at(3), QString::number(fs::exists(dir_ / "gamma" / "_cache" / "thumbnail.png")));
    QCOMPARE(win_->project_file, std::optional<fs::path>(first));
}

void TestRecentWorkzones::folder_entries_open_the_right_folders() {
    QAction* workzone = win_->findChild<QAction*>(QStringLiteral("actionShowWorkzoneFolder"));
    QAction* configuration = win_->findChild<QAction*>(QStringLiteral("actionShowConfigurationFolder"));
    QVERIFY(workzone && configuration);
    QVERIFY(win_->ui->menuProject->actions().contains(workzone));
    // The entry's enabled state is brought up to date when the menu is about to show. The test
    // never opens the menu, so it emits the signal itself before each check of that state.
    emit win_->ui->menuProject->aboutToShow();
    QVERIFY(!workzone->isEnabled());  // no Workzone yet

    const fs::path project = saved_workzone(*win_, dir_, "delta");
    QVERIFY(!project.empty());
    emit win_->ui->menuProject->aboutToShow();
    QVERIFY(workzone->isEnabled());
    workzone->trigger();
    QCOMPARE(opened_.size(), std::size_t{1});
    QCOMPARE(opened_.back(), QUrl::fromLocalFile(QString::fromStdString((dir_ / "delta").string())));

    // The configuration folder is made when missing.
    const fs::path config = core::get_general_parameters_storage_path().parent_path();
    configuration->trigger();
    QVERIFY(fs::is_directory(config));
    QCOMPARE(opened_.back(), QUrl::fromLocalFile(QString::fromStdString(config.lexically_normal().string())));

    QVERIFY(controllers::new_project(*win_));
    emit win_->ui->menuProject->aboutToShow();
    QVERIFY(!workzone->isEnabled());

    // A folder that went away, and a system that refuses.
    auto text = std::make_shared<QString>();
    {
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        controllers::_open_folder(*win_->window_services, dir_ / "nowhere");
        QVERIFY(*box);
    }
    QVERIFY(text->startsWith("This folder does not exist anymore:\n"));
    // dir_ exists, so the check for a vanished folder passes and the refusal comes from the opener
    // alone. This replaces the recording opener until cleanup() removes it.
    widgets::set_desktop_opener([](const QUrl&) { return false; });
    {
        // The same string is filled again. Had no second box come, it would still hold the first
        // message and the check below would fail.
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        controllers::_open_folder(*win_->window_services, dir_);
        QVERIFY(*box);
    }
    QVERIFY(text->startsWith("The system could not open this folder:\n"));
}

int main(int argc, char** argv) {
    // Both variables must be set before the first window reads its settings, so that the run uses
    // a scratch folder and leaves the user's own recent list alone.
    const auto config = test::scratch_dir("recent_workzones_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default surface format is set before the application and its windows exist, so that the
    // VTK views get their OpenGL contexts in this format.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestRecentWorkzones test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_recent_workzones.moc"
