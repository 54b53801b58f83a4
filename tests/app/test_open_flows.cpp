// File > Open, New, the clearing of the window, and the imports of STL, OBJ, PLY and 3MF models.
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/json_io.hpp"
#include "core/utils.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "io/obj.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QLabel>
#include <QSignalBlocker>
#include <QProgressDialog>
#include <QRadioButton>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkCellData.h>
#include <vtkPointData.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using morcela::tools::AnalysisTool;

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::controllers;
using ui::modes::AppMode;

namespace {

// Lies inside the build tree. main empties it and points HOME at it, so the default Workzone root
// in Documents is created there and not in the home of whoever runs the tests.
fs::path home_folder() { return fs::path(MORCELA_BUILD_DIR) / "test-scratch" / "open_flows_home"; }

// The parameters are kept outside the window, so a folder set here outlasts it. An empty string
// stands for no remembered folder, and the Open dialog then starts in the default Workzone root.
void set_last_workzone_dir(const std::string& folder) {
    core::update_general_parameters([&](core::GeneralParameters& p) { p.last_workzone_dir = folder; });
}

// A PLY of two triangles with a colour per face.
void write_painted_ply(const fs::path& path) {
    // Four corners of a 30 by 30 square, split into triangles 0 1 2 and 1 3 2, which share the
    // edge from vertex 1 to 2. The stream closes when the function returns, so the whole file is
    // on disk before an import reads it.
    std::ofstream out(path);
    out << "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
           "element face 2\nproperty list uchar int vertex_indices\nproperty uchar red\nproperty uchar green\n"
           "property uchar blue\nend_header\n0 0 0\n30 0 0\n0 30 0\n30 30 0\n3 0 1 2 200 10 10\n"
           "3 1 3 2 10 10 200\n";
}

// Lists one level only, folders and hidden files included. The names are sorted because
// directory_iterator gives no fixed order, so expected lists must be written in sorted order too.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What the Open dialog showed.
struct OpenDialogSeen {
    QString title;
    QStringList filters;
    QString folder;
};

// Records the next Open dialog, then chooses path in it (or cancels it with an empty path).
[[nodiscard]] test::DialogWatch answer_open_dialog(std::shared_ptr<OpenDialogSeen> seen, const fs::path& path) {
    // The watch must be armed before the call that opens the dialog, because that call returns
    // only after the dialog closes. It reads as true once the dialog was seen. The lambda holds
    // its own share of seen, so the record outlives whichever side ends first.
    return test::on_next_dialog<QFileDialog>(
        [seen, path](QFileDialog* dialog) {
            seen->title = dialog->windowTitle();
            seen->filters = dialog->nameFilters();
            seen->folder = dialog->directory().absolutePath();
            // An empty path closes the dialog without a choice, so a dialog that appears against
            // expectation does not leave the run hanging.
            if (path.empty()) {
                dialog->reject();
                return;
            }
            // Typing into the name field takes a full path, even in another folder than the one
            // displayed. A dialog without that field gets the path through selectFile instead.
            if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                field->setText(QString::fromStdString(path.string()));
            else
                dialog->selectFile(QString::fromStdString(path.string()));
            // accept is protected in QFileDialog but public in QDialog. The cast gets access, and
            // the virtual call still runs the file dialog's own version.
            static_cast<QDialog*>(dialog)->accept();
        },
        QStringLiteral("openFileDialog"));
}

}  // namespace

// Qt Test calls init before and cleanup after each test slot, so each one has a new window and its
// own scratch folder. Only the general parameters and the scratch home are shared between the
// tests.
class TestOpenFlows : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void open_stops_before_the_file_dialog_when_the_save_question_stops();
    void open_dialog_filters_start_folder_and_upper_case_stl();
    void dropped_files_open_by_type_after_the_save_question();
    void obj_imports_get_their_own_workzones();
    void unique_dir_counts_past_99_and_keeps_names_inside();
    void empty_or_invalid_obj_warns_and_keeps_the_window();
    void ply_import_makes_a_workzone_with_the_copy_and_its_paint();
    void failed_imports_leave_nothing_and_a_big_obj_asks_first();
    void opening_a_body_removes_what_killed_writers_left();
    void loading_a_body_moves_waiting_to_prepare_and_new_clears_all();
    void clearing_takes_the_tools_down();
    void open_stl_save_as_and_reopen();

private:
    // Sewing goes on after a load has returned, so tests wait here before they change the window's
    // state or start another load. A timeout records the failure and returns from this helper
    // only; the calling test runs on.
    void wait_sewn() { QTRY_VERIFY_WITH_TIMEOUT(!sew_busy(*win_), 30000); }
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
};

void TestOpenFlows::init() {
    // Drops the folder an earlier test may have left in the parameters. The start folder check in
    // the Open dialog test depends on this.
    set_last_workzone_dir("");
    win_ = std::make_unique<ui::MainWindow>();
    // The folder is named after the running test function, which keeps the files of one test out
    // of the entries lists of another.
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

void TestOpenFlows::cleanup() {
    // The window is destroyed only once its sewing has ended. The null check covers an init that
    // failed before it made a window. On a timeout the macro returns before the reset, and the
    // next init replaces the window.
    if (win_) QTRY_VERIFY_WITH_TIMEOUT(!sew_busy(*win_), 30000);
    win_.reset();
}

void TestOpenFlows::open_stops_before_the_file_dialog_when_the_save_question_stops() {
    test::write_box_stl(dir_ / "body.stl", 0.0, 20.0);
    QVERIFY(load_stl_from_path(*win_, dir_ / "body.stl"));
    QVERIFY(win_->project_modified);
    // A bare STL leaves the window modified and without a Workzone. That is what makes the
    // question appear, and what makes a Yes ask for a folder.
    QVERIFY(!win_->project_dir());
    // Cancel; and Yes without a Workzone whose folder dialog is cancelled.
    for (const QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::Yes}) {
        auto seen = std::make_shared<OpenDialogSeen>();
        // Armed although it is expected to stay unused: it proves below that the Open dialog never
        // came, and would cancel it if it did.
        auto open_dialog = answer_open_dialog(seen, {});
        // Refuses the folder for the new Workzone, so a Yes ends without a save and has to stop
        // the opening just as Cancel does.
        auto save_dialog = test::on_next_dialog<QFileDialog>([](QFileDialog* d) { d->reject(); },
                                                             QStringLiteral("saveProjectDialog"));
        auto text = std::make_shared<QString>();
        auto question = test::press_in_next_message_box(answer, text);
        open_any(*win_);
        QVERIFY(*question);
        QCOMPARE(*text, QString("Do you want to save your Workzone?"));
        // Only Yes may lead to the save dialog: the expected value is false in the Cancel pass and
        // true in the Yes pass.
        QCOMPARE(*save_dialog, answer == QMessageBox::Yes);
        // Runs the event loop for a moment, so that an Open dialog queued for later would still be
        // caught by the next check.
        QTest::qWait(100);
        QVERIFY(!*open_dialog);
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(dir_ / "body.stl"));
        QVERIFY(win_->project_modified);
    }
    // Neither answer may write anything: no project file and no folder beside the body.
    QVERIFY(entries(dir_) == std::vector<std::string>{"body.stl"});
}

void TestOpenFlows::open_dialog_filters_start_folder_and_upper_case_stl() {
    // No remembered folder: the dialog starts in the default Workzone root, created for it.
    const fs::path root = home_folder() / "Documents" / "Morcela" / "Workzones";
    {
        // The inner block ends this watch before the second one is armed, so each dialog is
        // answered by its own.
        auto seen = std::make_shared<OpenDialogSeen>();
        auto open_dialog = answer_open_dialog(seen, {});
        open_any(*win_);
        QVERIFY(*open_dialog);
        QCOMPARE(seen->title, QString("Open File"));
        QCOMPARE(seen->filters, (QStringList{"Project / STL / OBJ / 3MF / PLY (*.mcl *.stl *.obj *.3mf *.ply)",
                                             "Project Files (*.mcl)", "STL Files (*.stl)", "OBJ Files (*.obj)",
                                             "3MF Files (*.3mf)", "PLY Files (*.ply)", "All Files (*)"}));
        QVERIFY(fs::is_directory(root));
        // The root is reached through HOME, which main has set to the scratch home.
        QCOMPARE(fs::path(seen->folder.toStdString()), root);
    }
    // A remembered folder that exists comes first; the chosen file's folder is remembered, and
    // an upper-case ".STL" is opened where it lies as an unsaved project.
    const fs::path models = dir_ / "models";
    fs::create_directories(models);
    test::write_box_stl(models / "PART.STL", 0.0, 25.0);
    // The remembered folder is the parent of the one the file is chosen from. The dialog must
    // therefore start in dir_, while the folder stored afterwards is models, so the two checks
    // cannot be mistaken for each other.
    set_last_workzone_dir(dir_.string());
    auto seen = std::make_shared<OpenDialogSeen>();
    auto open_dialog = answer_open_dialog(seen, models / "PART.STL");
    open_any(*win_);
    QVERIFY(*open_dialog);
    QCOMPARE(fs::path(seen->folder.toStdString()), dir_);
    QCOMPARE(fs::path(core::get_general_parameters()->last_workzone_dir), models);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(models / "PART.STL"));
    // A box has 6 sides of 2 triangles each, hence 12 cells. The other box checks use the same
    // count.
    QCOMPARE(win_->n_cells, vtkIdType(12));
    QVERIFY(!win_->project_dir());
    QVERIFY(win_->project_modified);
    QVERIFY(win_->windowTitle().contains("Unsaved Project"));
    // Opening an STL makes no Workzone and no copy; the folder still holds the one file.
    QVERIFY(entries(models) == std::vector<std::string>{"PART.STL"});
}

void TestOpenFlows::dropped_files_open_by_type_after_the_save_question() {
    test::write_box_stl(dir_ / "body.stl", 0.0, 20.0);
    io::write_obj(dir_ / "part.obj", test::box_mesh(0.0, 10.0));
    std::ofstream(dir_ / "notes.txt") << "not a model";
    // Two bytes are enough, because the import has to stop at the save question before it makes a
    // folder.
    std::ofstream(dir_ / "print.3mf") << "PK";
    QVERIFY(open_path(*win_, dir_ / "body.stl"));
    // Kept for its address only. As long as polydata points to the same object, the refused
    // openings have not replaced the displayed body.
    vtkPolyData* shown = win_->polydata;

    // Unsaved changes and Cancel: an import creates nothing.
    {
        auto question = test::press_in_next_message_box(QMessageBox::Cancel);
        QVERIFY(!open_path(*win_, dir_ / "part.obj"));
        QVERIFY(*question);
        QVERIFY(!fs::exists(dir_ / "part_from_obj"));
        QCOMPARE(win_->polydata.Get(), shown);
    }
    // Another ending is ignored; a 3MF import asks first as well.
    QVERIFY(!open_path(*win_, dir_ / "notes.txt"));
    {
        auto question = test::press_in_next_message_box(QMessageBox::Cancel);
        QVERIFY(!open_path(*win_, dir_ / "print.3mf"));
        QVERIFY(*question);
        QVERIFY(!fs::exists(dir_ / "print_from_3mf"));
    }
    QCOMPARE(win_->polydata.Get(), shown);
    QVERIFY(win_->project_modified);
    // The whole folder is compared, so a leftover under an unexpected name would show as well.
    QVERIFY(entries(dir_) == (std::vector<std::string>{"body.stl", "notes.txt", "part.obj", "print.3mf"}));
}

void TestOpenFlows::obj_imports_get_their_own_workzones() {
    const fs::path obj = dir_ / "part.obj";
    io::write_obj(obj, test::box_mesh(0.0, 15.0));
    // The same OBJ is imported twice. The first pass takes the plain name; the second finds that
    // folder in place and moves on to _02. The files inside are named after the OBJ both times, so
    // only the folder name differs.
    for (const std::string folder_name : {"part_from_obj", "part_from_obj_02"}) {
        QVERIFY(load_obj(*win_, obj));
        const fs::path folder = dir_ / folder_name;
        QCOMPARE(win_->project_dir(), std::optional<fs::path>(folder));
        QCOMPARE(win_->project_file, std::optional<fs::path>(folder / "part.mcl"));
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(folder / "part.stl"));
        // An import is saved as it is made. This is also why the second pass gets no save
        // question, for which no answer is prepared.
        QVERIFY(!win_->project_modified);
        QCOMPARE(win_->n_cells, vtkIdType(12));
        QCOMPARE(io::read_stl(folder / "part.stl").F.rows(), Eigen::Index(12));
        // The project file stores the body as a bare file name, without the folder.
        QCOMPARE(core::load_json(folder / "part.mcl")["stl_path"].get<std::string>(), std::string("part.stl"));
        QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
        // The next pass loads another body into the same window, so the sewing of this one has to
        // end first.
        wait_sewn();
    }
    // The OBJ stays where it was; nothing else appears beside it.
    QVERIFY(entries(dir_) == (std::vector<std::string>{"part.obj", "part_from_obj", "part_from_obj_02"}));
}

void TestOpenFlows::unique_dir_counts_past_99_and_keeps_names_inside() {
    // A free name comes back unchanged; numbering starts at 02 only when the name is taken.
    QCOMPARE(_unique_dir(dir_, "part_from_obj"), dir_ / "part_from_obj");
    fs::create_directories(dir_ / "part_from_obj");
    // Takes the names _02 to _99, so that with the plain name all two-digit candidates are gone.
    // The width in %02d is a minimum, so the next number is written in full as _100.
    for (int index = 2; index <= 99; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "part_from_obj_%02d", index);
        fs::create_directories(dir_ / name);
    }
    QCOMPARE(_unique_dir(dir_, "part_from_obj"), dir_ / "part_from_obj_100");
    // The temporary stream closes at the end of the statement, so the file exists when the next
    // line asks for its name.
    std::ofstream(dir_ / "taken") << "a file counts too";
    QCOMPARE(_unique_dir(dir_, "taken"), dir_ / "taken_02");
    for (const std::string& unsafe :
         std::vector<std::string>{"../escape_from_obj", "a/b\\c", "..", "CON", std::string(300, 'x')}) {
        const fs::path chosen = _unique_dir(dir_, unsafe);
        // Whatever the name asks for, the result must lie directly in dir_: the cases try a parent
        // step, both kinds of separator, a bare "..", a device name reserved on Windows and a name
        // longer than common file systems take.
        QCOMPARE(chosen.parent_path(), dir_);
        QVERIFY2(core::is_plain_file_name(chosen.filename().string()), chosen.c_str());
        QVERIFY(chosen.filename() != "CON");
    }
    // A long name still gets distinct candidates.
    const fs::path longest = _unique_dir(dir_, std::string(300, 'y'));
    fs::create_directories(longest);
    QVERIFY(_unique_dir(dir_, std::string(300, 'y')) != longest);
}

void TestOpenFlows::empty_or_invalid_obj_warns_and_keeps_the_window() {
    test::write_box_stl(dir_ / "body.stl", 0.0, 20.0);
    QVERIFY(load_stl_from_path(*win_, dir_ / "body.stl"));
    vtkPolyData* shown = win_->polydata;
    // Four ways to have no usable mesh: no content, vertices without a face, a coordinate that is
    // not a number, and a face that names vertex 9 of 3. All of them must end in the same message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"points_only", "v 0 0 0\nv 1 0 0\nv 0 1 0\n"},
        {"broken", "v 0 0 0\nv 1 zero 0\nf 1 2 3\n"},
        {"bad_index", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n"},
    };
    for (const auto& [stem, content] : cases) {
        const fs::path obj = dir_ / (stem + ".obj");
        std::ofstream(obj) << content;
        auto text = std::make_shared<QString>();
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        QVERIFY(!load_obj(*win_, obj));
        QVERIFY(*box);
        QCOMPARE(*text, QString("The OBJ file is empty or invalid."));
        // The body loaded before is still the same object, so a failed import leaves the window as
        // it was.
        QCOMPARE(win_->polydata.Get(), shown);
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(dir_ / "body.stl"));
        QVERIFY(!fs::exists(dir_ / (stem + "_from_obj")));  // the folder made for it goes again
    }
}

void TestOpenFlows::ply_import_makes_a_workzone_with_the_copy_and_its_paint() {
    struct Case {
        std::string stem;
        // A sidecar holds one value per face and the PLY has 2 faces. So 2 entries fit and are
        // carried to the copy, while 3 belong to some other mesh and are left behind.
        std::size_t sidecar_entries;  // 0: none
        bool carried;
    };
    const std::vector<Case> cases = {{"painted", 2, true}, {"stale", 3, false}, {"plain", 0, false}};
    for (const Case& c : cases) {
        const fs::path ply = dir_ / (c.stem + ".ply");
        write_painted_ply(ply);
        if (c.sidecar_entries > 0)
            io::write_sidecar(ply, std::vector<std::int32_t>(c.sidecar_entries, 0));
        QVERIFY(load_ply(*win_, ply));
        const fs::path folder = dir_ / (c.stem + "_from_ply");
        const fs::path copy = folder / (c.stem + ".ply");
        QCOMPARE(win_->project_dir(), std::optional<fs::path>(folder));
        QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(copy));
        // The body placed is the source's copy, as the display shows it.
        const geom::IndexedMesh source = io::read_ply(ply), placed = io::read_ply(copy);
        // Face count and face colours are compared between the files themselves, so a copy that
        // lost its paint fails here even if the display looks right.
        QCOMPARE(placed.F.rows(), source.F.rows());
        QVERIFY(placed.face_rgb == source.face_rgb);
        QCOMPARE(core::load_json(folder / (c.stem + ".mcl"))["stl_path"].get<std::string>(), c.stem + ".ply");
        QCOMPARE(fs::exists(io::sidecar_path(copy)), c.carried);
        QVERIFY(!win_->project_modified);
        QCOMPARE(win_->n_cells, vtkIdType(2));
        // The colours may be held per cell or per point, so either array is accepted.
        QVERIFY(win_->polydata->GetCellData()->GetArray("RGB") || win_->polydata->GetPointData()->GetArray("RGB"));
        QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
        // The progress dialog must be gone by the time load_ply returns, not merely hidden.
        QVERIFY(!win_->findChild<QProgressDialog*>(QStringLiteral("plyImportProgress")));
    }
}

void TestOpenFlows::failed_imports_leave_nothing_and_a_big_obj_asks_first() {
    // A PLY whose body cannot be read: the message, and no folder with a copy of it.
    const fs::path ply = dir_ / "cut.ply";
    // The header announces 3 vertices and a face, but the data ends after one vertex. The header
    // can be read and the failure comes only in the body.
    std::ofstream(ply) << "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                          "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n";
    {
        auto box = test::press_in_next_message_box(QMessageBox::Ok);
        QVERIFY(!load_ply(*win_, ply));
        QVERIFY(*box);
    }
    QVERIFY(!fs::exists(dir_ / "cut_from_ply"));
    // A 3MF that is no package: the same.
    std::ofstream(dir_ / "junk.3mf") << "PK not a package";
    {
        auto box = test::press_in_next_message_box(QMessageBox::Ok);
        QVERIFY(!load_3mf(*win_, dir_ / "junk.3mf"));
        QVERIFY(*box);
    }
    QVERIFY(!fs::exists(dir_ / "junk_from_3mf"));

    // An OBJ of a few megabytes whose one face fans into 5 million triangles: the big-model
    // question comes with that count, and No makes nothing.
    const fs::path obj = dir_ / "fan.obj";
    {
        // The block closes the stream, so the long face line is completely written before load_obj
        // reads the file.
        std::ofstream out(obj);
        out << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf";
        // The corners cycle through vertices 1, 2 and 3, so each index is valid. A face of n
        // corners fans into n - 2 triangles: 5000002 corners give 5000000.
        for (int i = 0; i < 5000002; ++i) out << (i % 3 == 0 ? " 1" : i % 3 == 1 ? " 2" : " 3");
        out << "\n";
    }
    auto text = std::make_shared<QString>();
    auto question = test::press_in_next_message_box(QMessageBox::No, text);
    QVERIFY(!load_obj(*win_, obj));
    QVERIFY(*question);
    // The two parts are matched separately, which leaves the exact way the number is written open.
    QVERIFY2(text->contains("about 5") && text->contains("million triangles"), qPrintable(*text));
    // The question comes before any folder is kept, so a No needs no tidying by the user.
    QVERIFY(!fs::exists(dir_ / "fan_from_obj"));
    QVERIFY(entries(dir_) == (std::vector<std::string>{"cut.ply", "fan.obj", "junk.3mf"}));
}

// A Save or a Split killed an hour ago left hidden files and a staging folder beside the body:
// opening the body removes them, and nothing else.
void TestOpenFlows::opening_a_body_removes_what_killed_writers_left() {
    test::write_box_stl(dir_ / "body.stl", 0.0, 20.0);
    // Covers both forms of hidden file beside the body, and one inside the _cache folder.
    const std::vector<fs::path> leftovers = {dir_ / ".body.stl.saving", dir_ / ".body.stl.tmp-Q1w2E3r4T5y6",
                                             dir_ / "_cache" / ".thumbnail.png.tmp-Q1w2E3r4T5y6"};
    fs::create_directories(dir_ / "_cache");
    fs::create_directories(dir_ / ".splits_body.partial");
    test::write_all(dir_ / ".splits_body.partial" / "0.0.0_1.stl", "solid");
    for (const auto& file : leftovers) test::write_all(file, "left by a killed writer");
    // Has the same form of name as a leftover but keeps its present time. It stands for a writer
    // still at work and must survive the cleaning.
    test::write_all(dir_ / ".body.stl.tmp-fresh0000000", "being written");
    // One minute past the hour, so the files count as old without resting on the exact limit.
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::minutes(61);
    for (const auto& file : leftovers) fs::last_write_time(file, hour_ago);
    fs::last_write_time(dir_ / ".splits_body.partial" / "0.0.0_1.stl", hour_ago);
    // The folder's own time is set last, after its file was written, because creating a file in a
    // folder renews the folder's time. The folder and its content both have to look old.
    fs::last_write_time(dir_ / ".splits_body.partial", hour_ago);

    QVERIFY(load_stl_from_path(*win_, dir_ / "body.stl"));
    for (const auto& file : leftovers) QVERIFY2(!fs::exists(file), qPrintable(QString::fromStdString(file.string())));
    QVERIFY(!fs::exists(dir_ / ".splits_body.partial"));
    QVERIFY(fs::exists(dir_ / ".body.stl.tmp-fresh0000000"));  // changed within the hour
    QVERIFY(fs::exists(dir_ / "body.stl"));
}

void TestOpenFlows::loading_a_body_moves_waiting_to_prepare_and_new_clears_all() {
    // A new window has no body and starts in WAITING; the clearing below has to lead back to this
    // mode.
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));
    test::write_box_stl(dir_ / "body.stl", 0.0, 20.0);
    QVERIFY(load_stl_from_path(*win_, dir_ / "body.stl"));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    QVERIFY(win_->plt->actor(ui::MESH_ACTOR_NAME));
    wait_sewn();

    auto& form = *win_->ui;
    form.radioButton_MaleFem->setChecked(true);
    {
        // Blocks the signals of this one button, and only to the end of the block.
        const QSignalBlocker quiet(form.radioButton_Custom);  // as a project with a custom template loads
        form.radioButton_Custom->setChecked(true);
    }
    // From here on each piece of state gets a value that a cleared window does not have. Otherwise
    // the checks after new_project would pass even if it reset nothing. New state that belongs to
    // a project should be added both here and below.
    win_->presplit().tenon_template_kind = core::TenonTemplateKind::custom;
    win_->presplit().tenon_template_project_path = dir_ / "peg.stl";
    win_->set_project_dir(dir_);
    win_->project_file = dir_ / "x.mcl";
    win_->presplit().grid_cubes.resize(3);
    win_->presplit().pending_presplit_planes.emplace();
    win_->_prepare_visible_paths.insert("a");
    win_->explode()._explode_sidebar_selection.push_back(dir_ / "a");
    win_->_current_mesh_visible = false;

    // The false skips the save question: the body is unsaved here and no answer to a message box
    // is prepared.
    QVERIFY(new_project(*win_, false));
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::WAITING));
    QVERIFY(!win_->polydata && !win_->mesh && !win_->cell_locator && win_->n_cells == 0);
    QVERIFY(!win_->plt->actor(ui::MESH_ACTOR_NAME));
    QVERIFY(!win_->project_dir() && !win_->project_file && !win_->current_stl_path());
    QVERIFY(!win_->project_modified);
    QVERIFY(win_->presplit().grid_cubes.empty() && !win_->presplit().pending_presplit_planes);
    QVERIFY(win_->_prepare_visible_paths.empty() && win_->explode()._explode_sidebar_selection.empty());
    // The flag goes back to true, so that a body hidden before the clearing does not make the next
    // one start hidden.
    QVERIFY(win_->_current_mesh_visible);
    QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::pyramide);
    QVERIFY(!win_->presplit().tenon_template_project_path);
    // Both buttons of each pair are checked, so the form has to agree with the state that was
    // reset and not just have the old choice removed.
    QVERIFY(form.radioButton_FemFem->isChecked() && !form.radioButton_MaleFem->isChecked());
    QVERIFY(form.radioButton_Pyramide->isChecked() && !form.radioButton_Custom->isChecked());
}

void TestOpenFlows::clearing_takes_the_tools_down() {
    test::write_box_stl(dir_ / "body.stl", 0.0, 20.0);
    QVERIFY(load_stl_from_path(*win_, dir_ / "body.stl"));
    wait_sewn();
    win_->_prepare_preview_mtimes["/wz/other.stl"] = {};
    win_->_prepare_ghost_paths.insert("/wz/other.stl");
    auto* cut = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    // Builds the visuals directly, without going through the user interface. The section check
    // that follows makes sure there is something to take down.
    cut->_setup_cut_by_plane_visuals();
    QVERIFY(cut->section());
    win_->presplit().move_plane_mode = true;
    win_->tools.get<AnalysisTool>()->analysis_bar_visible = true;
    controllers::BodyOperation scaled;
    scaled.kind = "Scale";
    scaled.workzone = dir_;
    // One entry is enough to show that the undo history is emptied with the project.
    win_->_body_undo_stack.push_back(scaled);
    // Read before the clearing. The token only has to be greater afterwards; the test does not fix
    // by how much.
    const int fine_token = win_->_paint_display_token;
    QLabel* tenon_label = win_->ui->label_CustomTenonPath;
    tenon_label->setText("stale.stl");
    tenon_label->setVisible(true);
    QVERIFY(new_project(*win_, false));
    QVERIFY(win_->_prepare_preview_mtimes.empty() && win_->_prepare_ghost_paths.empty());  // no preview left
    QVERIFY(!cut->section());           // the Cut by Plane visuals were taken down
    QVERIFY(!win_->presplit().move_plane_mode);    // the plane move mode went off
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_bar_visible && !win_->tools.get<AnalysisTool>()->analysis_worker);  // the analysis closed
    QVERIFY(win_->presplit().planes.empty() && win_->presplit().cube_grid_actors.empty());
    QVERIFY(win_->_paint_display_token > fine_token);  // the fine paint display was dropped
    // isHidden tells whether the label itself was hidden. isVisible would be false for any label
    // in a window that is not shown, and so would prove nothing.
    QVERIFY(tenon_label->text().isEmpty() && tenon_label->isHidden());  // the pyramid tenon is shown again
    QVERIFY(win_->_body_undo_stack.empty());  // the body history ends with the project
    QVERIFY(!win_->polydata);
    QVERIFY(!win_->current_stl_path());
}

void TestOpenFlows::open_stl_save_as_and_reopen() {
    test::write_box_stl(dir_ / "vase.stl", 0.0, 30.0);
    QVERIFY(open_path(*win_, dir_ / "vase.stl"));
    QVERIFY(win_->project_modified);
    QVERIFY(!win_->project_dir());
    wait_sewn();
    const fs::path workzone = dir_ / "wz";
    {
        // The chosen folder becomes the Workzone. The project file takes the folder's name, so wz
        // gives wz.mcl, while the body keeps its own name vase.stl.
        auto chosen = test::choose_in_next_file_dialog(workzone, QStringLiteral("saveProjectDialog"));
        QVERIFY(save_project_as(*win_));
        QVERIFY(*chosen);
    }
    QVERIFY(fs::is_regular_file(workzone / "wz.mcl"));
    QVERIFY(fs::is_regular_file(workzone / "vase.stl"));
    // Saving remembers the Workzone folder itself, not the folder that contains it.
    QCOMPARE(fs::path(core::get_general_parameters()->last_workzone_dir), workzone);
    // The body of the saved project may be sewn again, so this wait comes before the window is
    // cleared.
    wait_sewn();

    QVERIFY(new_project(*win_));  // saved: no question
    QVERIFY(!win_->polydata);
    // The window is empty at this point, so the paths, the cell count and the mode checked below
    // can only come from the project file and the body beside it.
    QVERIFY(open_path(*win_, workzone / "wz.mcl"));
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(workzone));
    QCOMPARE(win_->project_file, std::optional<fs::path>(workzone / "wz.mcl"));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(workzone / "vase.stl"));
    QCOMPARE(win_->n_cells, vtkIdType(12));
    QVERIFY(!win_->project_modified);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional<AppMode>(AppMode::PREPARE));
    // Save As copies the body: the STL that was opened first still lies beside the new Workzone.
    QVERIFY(entries(dir_) == (std::vector<std::string>{"vase.stl", "wz"}));
}

int main(int argc, char** argv) {
    // The configuration folders are redirected before the application or a window exists, so the
    // general parameters changed by the tests are kept apart from the user's own.
    const auto config = test::scratch_dir("open_flows_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Removes what an earlier run left, so that the default Workzone root is missing at the start
    // and the check that the Open dialog creates it means something.
    fs::remove_all(home_folder());
    fs::create_directories(home_folder());
    ::setenv("HOME", home_folder().c_str(), 1);
    // Set before the application and the first view, because surfaces take the default format when
    // they are created.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    // Declared after app and so destroyed before it; a window still held by the test object must
    // not outlive the QApplication.
    TestOpenFlows test;
    // The exit code is the number of failed tests, 0 when all pass. The arguments are passed on,
    // so a single test can be run by its function name.
    return QTest::qExec(&test, argc, argv);
}

#include "test_open_flows.moc"
