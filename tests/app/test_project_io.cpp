// The Workzone: project files written from and read into the window, the Workzone folder,
// the body placed into it, and the paths a project file may name.
#include "controllers/big_file_guard.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/json_io.hpp"
#include "io/ply.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "io/sew_cache.hpp"
#include "io/stl.hpp"
#include "services/window_services.hpp"
#include "ui/main_window.hpp"
#include "view/vtk_view.hpp"
#include "workers/mesh_sew_worker.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "file_text.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkCellArray.h>

#include <chrono>
#include <ctime>
#include <vtkStaticCellLocator.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::controllers;
using json = nlohmann::ordered_json;

namespace {

std::string read_bytes(const fs::path& file) { return test::read_all(file); }

// The temporary stream is closed at the end of the statement, so the file is complete before a
// following load_project reads it.
void write_json(const fs::path& file, const json& data) { std::ofstream(file) << data.dump(2); }

// The local date as eight digits, year first, as it appears in the old_ name given to a file that
// makes way for the body.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

}  // namespace

// Drives a real MainWindow through the controllers' load, save and new-project functions, then
// compares the files on disk, the window's state and the message texts. Every test gets its own
// window and scratch folder from init(). Loading a body starts sewing in the background, so tests
// wait with wait_sewn() before they go on to steps that depend on a settled body. The press for an
// expected message box is arranged before the call that opens it, because that call does not
// return until the box is answered.
class TestProjectIo : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void new_workzone_gets_its_project_file_and_body();
    void ply_face_colours_survive_the_save();
    void save_rewrites_a_body_in_place_and_reopens();
    void a_different_file_of_the_body_name_makes_way();
    void failed_body_write_reports_and_keeps_previous_files();
    void save_leaves_an_unchanged_body_alone();
    void save_never_writes_through_a_link_out_of_the_workzone();
    void workzone_folder_that_cannot_be_made_changes_nothing();
    void reader_restores_joints_sizes_and_tenon();
    void typed_sizes_are_saved_in_every_joint_mode();
    void a_tenon_base_out_of_its_field_is_kept_within_it();
    void reader_refuses_paths_outside_the_workzone();
    void unreadable_project_changes_nothing();
    void planes_that_no_longer_fit_are_dropped();
    void grids_no_printer_needs_are_refused_with_a_message();
    void client_block_kept_on_save_dropped_on_save_as();
    void proposed_folder_names();
    void big_file_asks_before_loading();
    void paint_table_follows_a_body_of_its_row_count();

private:
    fs::path make_workzone(const std::string& name);
    // Keeps the event loop running while it waits, so that results delivered as events can arrive;
    // a blocking wait would hold them back.
    void wait_sewn() { QTRY_VERIFY_WITH_TIMEOUT(!sew_busy(*win_), 30000); }
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
};

void TestProjectIo::init() {
    win_ = std::make_unique<ui::MainWindow>();
    // The folder is named after the running test, so files of one test cannot be met by another.
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

// Qt Test calls this after a failed test too, so the window is gone before init() builds the next
// one.
void TestProjectIo::cleanup() { win_.reset(); }

// A Workzone made by the window from a box body outside it.
fs::path TestProjectIo::make_workzone(const std::string& name) {
    const fs::path model = dir_ / "vase.stl";
    test::write_box_stl(model, 0.0, 40.0);
    // Failure is reported as an empty path, because QVERIFY returns without a value and cannot
    // stand in a function that returns one. Callers check the path before using it.
    if (!load_stl_from_path(*win_, model)) return {};
    // The project file takes the folder's name and the body keeps its own: "wz" gives wz/wz.mcl
    // and wz/vase.stl.
    const fs::path workzone = dir_ / name;
    if (!ensure_project_dir(*win_, workzone.string())) return {};
    return workzone;
}

void TestProjectIo::new_workzone_gets_its_project_file_and_body() {
    const fs::path model = dir_ / "vase.stl";
    test::write_box_stl(model, 0.0, 40.0);
    QVERIFY(load_stl_from_path(*win_, model));
    // Both endings are dropped from the given name: "vase.stl.mcl" must become the folder "vase"
    // with vase.mcl inside.
    QVERIFY(ensure_project_dir(*win_, (dir_ / "vase.stl.mcl").string()));
    const fs::path workzone = dir_ / "vase";
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(workzone));
    QCOMPARE(win_->project_file, std::optional<fs::path>(workzone / "vase.mcl"));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(workzone / "vase.stl"));
    QVERIFY(!win_->project_modified);
    const json data = core::load_json(workzone / "vase.mcl");
    QCOMPARE(QString::fromStdString(data["stl_path"].get<std::string>()), QString("vase.stl"));
    QCOMPARE(QString::fromStdString(data["tenon_mode"].get<std::string>()), QString("female_female"));
    // The ordered JSON type keeps the members as they stand in the file, so the first key here is
    // the first one written.
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    QCOMPARE(keys.front(), std::string("stl_path"));
    QVERIFY(std::find(keys.begin(), keys.end(), "client") == keys.end());
    // A box has six sides of two triangles each, hence 12 faces; the cell counts in later tests
    // rest on the same number.
    QCOMPARE(io::read_stl(workzone / "vase.stl").F.rows(), Eigen::Index(12));
    QVERIFY(win_->windowTitle().endsWith("vase"));
    // Saved while its points were still being sewn: the sewn mesh becomes the cache of the
    // Workzone's copy.
    wait_sewn();
    // The cache file is written after sewing has ended, so it needs a wait of its own.
    QTRY_VERIFY_WITH_TIMEOUT(io::cache_matches(*cache_path(*win_, workzone / "vase.stl"), workzone / "vase.stl"),
                             10000);
}

// Two triangles with different colours make both a lost and a swapped colour visible, first in the
// copy made for the Workzone and then after a save over that copy.
void TestProjectIo::ply_face_colours_survive_the_save() {
    const fs::path model = dir_ / "painted.ply";
    {
        std::ofstream out(model);
        out << "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
               "element face 2\nproperty list uchar int vertex_indices\nproperty uchar red\nproperty uchar green\n"
               "property uchar blue\nend_header\n0 0 0\n30 0 0\n0 30 0\n30 30 0\n3 0 1 2 200 10 10\n"
               "3 1 3 2 10 10 200\n";
    }
    QVERIFY(load_stl_from_path(*win_, model));
    QVERIFY(ensure_project_dir(*win_, (dir_ / "wz").string()));
    const geom::IndexedMesh saved = io::read_ply(dir_ / "wz" / "painted.ply");
    QCOMPARE(saved.F.rows(), Eigen::Index(2));
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
    QVERIFY(saved.face_rgb == (std::vector<geom::Rgb>{{200, 10, 10}, {10, 10, 200}}));
    QVERIFY(save_project(*win_));  // and again, in place
    QVERIFY(io::read_ply(dir_ / "wz" / "painted.ply").face_rgb == saved.face_rgb);
}

void TestProjectIo::save_rewrites_a_body_in_place_and_reopens() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    QVERIFY(save_project(*win_));
    QCOMPARE(core::load_json(workzone / "wz.mcl")["stl_path"].get<std::string>(), std::string("vase.stl"));
    QVERIFY(!fs::exists(workzone / ("old_" + today() + ".stl")));  // the same file: rewritten, not moved

    // The window is emptied first, so what is checked after the load must come from the files and
    // not from the state left by the save.
    new_project(*win_);
    QVERIFY(!win_->polydata);
    QVERIFY(load_project(*win_, workzone / "wz.mcl"));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(workzone / "vase.stl"));
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(workzone));
    QCOMPARE(win_->n_cells, vtkIdType(12));
    QVERIFY(!win_->project_modified);
    wait_sewn();
}

// The Workzone already holds another vase.stl, and the first name it could move to is taken as
// well. It must therefore move to the name ending in _2, with its bytes unchanged.
void TestProjectIo::a_different_file_of_the_body_name_makes_way() {
    const fs::path workzone = dir_ / "wz";
    fs::create_directories(workzone);
    test::write_box_stl(workzone / "vase.stl", 0.0, 1.0);
    std::ofstream(workzone / ("old_" + today() + ".stl")) << "taken";
    const std::string other = read_bytes(workzone / "vase.stl");
    const fs::path model = dir_ / "vase.stl";
    test::write_box_stl(model, 0.0, 40.0);
    QVERIFY(load_stl_from_path(*win_, model));
    QVERIFY(ensure_project_dir(*win_, workzone.string()));
    QCOMPARE(read_bytes(workzone / ("old_" + today() + "_2.stl")), other);
    // The upper bound tells the two boxes apart: 40 for the loaded body, 1 for the file that was
    // there before.
    QVERIFY(std::abs(io::read_stl_bounds(workzone / "vase.stl")[1] - 40.0) < 1e-6);
    wait_sewn();
}

// The same unwritable body is saved twice, first over its own Workzone and then into another one.
// Both attempts must fail with a message and leave the files that were there as they were.
void TestProjectIo::failed_body_write_reports_and_keeps_previous_files() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    const std::string body = read_bytes(workzone / "vase.stl"), project = read_bytes(workzone / "wz.mcl");
    // A quad in the displayed body: the body writer refuses it.
    vtkIdType quad[4] = {0, 1, 2, 3};
    // The cell goes straight into the displayed mesh, past the loaders, so the failure happens
    // while the body is being written.
    win_->polydata->GetPolys()->InsertNextCell(4, quad);
    // Set by hand so that the check after the save can show that a failed save leaves the project
    // marked as modified.
    win_->project_modified = true;
    // Shared with the helper, which fills it in when the box appears, during the save below.
    auto text = std::make_shared<QString>();
    auto pressed = test::press_in_next_message_box(QMessageBox::Ok, text);
    QVERIFY(!save_project(*win_));
    QVERIFY(*pressed);
    QVERIFY(text->startsWith("Failed to save project"));
    QVERIFY2(text->count('\n') >= 1, qPrintable(*text));  // and why
    QVERIFY(win_->project_modified);
    QCOMPARE(read_bytes(workzone / "vase.stl"), body);
    QCOMPARE(read_bytes(workzone / "wz.mcl"), project);

    // Into another Workzone whose root holds a different file of the body's name: that file
    // stays where and as it is, nothing is staged or moved.
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    test::write_box_stl(other / "vase.stl", 0.0, 1.0);
    const std::string theirs = read_bytes(other / "vase.stl");
    // The quad is still in the body, so this save fails for the same reason while another folder
    // is the target.
    auto again = test::press_in_next_message_box(QMessageBox::Ok);
    QVERIFY(!ensure_project_dir(*win_, other.string()));
    QVERIFY(*again);
    QCOMPARE(read_bytes(other / "vase.stl"), theirs);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(other)) left.push_back(entry.path().filename());
    // The folder must hold this one name only: a leftover temporary file or an old_ copy would
    // show up as a further entry.
    QCOMPARE(left, std::vector<fs::path>{"vase.stl"});
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(workzone));
}

// A settings change saves the project file only: the body, as its file holds it, is not
// written again (a big model would need its size in free space each time).
void TestProjectIo::save_leaves_an_unchanged_body_alone() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    // This save comes after sewing has ended, so the comparison below starts from a file that is
    // up to date with the window.
    QVERIFY(save_project(*win_));
    const fs::path body = workzone / "vase.stl";
    struct stat before {};
    QCOMPARE(::stat(body.c_str(), &before), 0);
    win_->ui->XspinBox->setValue(123);
    QVERIFY(save_project(*win_));
    struct stat after {};
    QCOMPARE(::stat(body.c_str(), &after), 0);
    // A replaced file would get another inode and a file written in place another modification
    // time, so the two checks together notice either way of writing.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QCOMPARE(core::load_json(workzone / "wz.mcl")["x_size"].get<int>(), 123);

    // A body changed in memory is written again.
    win_->polydata->GetPoints()->SetPoint(0, 1.0, 2.0, 3.0);
    // Setting a point does not change the modification time that VTK keeps for the mesh; this call
    // does, and so marks the body as changed.
    win_->polydata->Modified();
    QVERIFY(save_project(*win_));
    QCOMPARE(::stat(body.c_str(), &after), 0);
    // A changed inode shows that the new body arrives as a new file that takes over the name, not
    // as bytes written into the old file.
    QVERIFY(after.st_ino != before.st_ino);
    wait_sewn();
}

// A Workzone whose _cache and _backup are links to another folder: a Save writes and deletes
// nothing there.
void TestProjectIo::save_never_writes_through_a_link_out_of_the_workzone() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    QVERIFY(save_project(*win_));
    // The cache must have content before the folder is moved, otherwise there would be nothing
    // behind the link for a save to overwrite or delete.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(workzone / "_cache") && !fs::is_empty(workzone / "_cache"), 10000);
    // The cache folder moves out and a link takes its place; its sewn cache is now stale.
    const fs::path outside = dir_ / "elsewhere";
    // The moved files keep their names, so behind the link they sit exactly where the Workzone's
    // own cache files would be looked for.
    fs::rename(workzone / "_cache", outside);
    std::ofstream(outside / "thumbnail.png") << "not yours";
    fs::create_directory_symlink(outside, workzone / "_cache");
    fs::create_directories(dir_ / "elsewhere_backup");
    fs::create_directory_symlink(dir_ / "elsewhere_backup", workzone / "_backup");
    // Names mapped to contents: comparing the two maps reveals an added, a deleted and a changed
    // file alike.
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(outside)) before[entry.path().filename().string()] = read_bytes(entry.path());
    // The body file now bears another time than when its cache was made, which gives the save and
    // the sewing after it a reason to renew the cache.
    fs::last_write_time(workzone / "vase.stl", fs::last_write_time(workzone / "vase.stl") - std::chrono::hours(1));

    QVERIFY(save_project(*win_));
    wait_sewn();
    // Cache writers can still be running when sewing is over. Without this wait a late write
    // through the link could land after the folder has been read. Entries may be null, hence the
    // check.
    for (const auto& writer : win_->_mesh_sew_cache_writers)
        if (writer) QVERIFY(writer->wait(10000));
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(outside)) after[entry.path().filename().string()] = read_bytes(entry.path());
    QVERIFY(after == before);
    QVERIFY(fs::is_empty(dir_ / "elsewhere_backup"));
    QVERIFY(fs::exists(workzone / "vase.stl"));
    QCOMPARE(core::load_json(workzone / "wz.mcl")["stl_path"].get<std::string>(), std::string("vase.stl"));
}

void TestProjectIo::workzone_folder_that_cannot_be_made_changes_nothing() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    // A regular file stands where a parent folder would be needed, so no folder can be created
    // below it, whatever the user's permissions.
    std::ofstream(dir_ / "plain_file") << "x";
    auto pressed = test::press_in_next_message_box(QMessageBox::Ok);
    QVERIFY(!ensure_project_dir(*win_, (dir_ / "plain_file" / "inner").string()));
    QVERIFY(*pressed);
    QCOMPARE(win_->project_dir(), std::optional<fs::path>(workzone));
    QCOMPARE(win_->project_file, std::optional<fs::path>(workzone / "wz.mcl"));
    QVERIFY(!ensure_project_dir(*win_, ""));
    // Lets the background sewing finish before cleanup() destroys the window.
    wait_sewn();
}

void TestProjectIo::reader_restores_joints_sizes_and_tenon() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    fs::create_directories(workzone / ".workzone_imports");
    // An STL without facets is enough here: the case checks that the file is found and chosen, not
    // its shape.
    std::ofstream(workzone / ".workzone_imports" / "peg.stl") << "solid peg\nendsolid peg\n";
    auto& form = *win_->ui;
    // The sizes of the untouched form are the reference for the cases in which the project's sizes
    // must not be taken over.
    const int x = form.XspinBox->value(), y = form.YYspinBox_2->value(), z = form.ZspinBox_3->value();
    // One project file and what the window must show for it. tenon_box says whether the message
    // about a missing tenon file is expected.
    struct Case {
        json members;
        QRadioButton* joint;
        core::TenonTemplateKind kind;
        bool sizes_set;
        bool tenon_box;
    };
    // The joint name is read without regard to case, and an unknown or absent one gives
    // female/female. A size of 0 makes the reader leave the sizes alone: with 0, 110 and 120 the
    // valid y is not taken either. A custom tenon is found in the imports folder by its file name;
    // one that is gone falls back to the pyramid with a message.
    const std::vector<Case> cases = {
        {{{"tenon_mode", "MALE_FEMALE"}, {"x_size", 100}, {"y_size", 110}, {"z_size", 120}},
         form.radioButton_MaleFem, core::TenonTemplateKind::pyramide, true, false},
        {{{"tenon_mode", "sideways"}, {"x_size", 0}, {"y_size", 110}, {"z_size", 120}},
         form.radioButton_FemFem, core::TenonTemplateKind::pyramide, false, false},
        {{{"tenon_mode", "lap_joint"}, {"tenon_template", {{"template", "custom"}, {"custom_filename", "peg.stl"}}}},
         form.radioButton_LapJoint, core::TenonTemplateKind::custom, false, false},
        {{{"tenon_mode", "none"}}, form.radioButton_NoTenon, core::TenonTemplateKind::pyramide, false, false},
        {{{"tenon_template", {{"template", "custom"}, {"custom_path", "gone/peg2.stl"}}}}, form.radioButton_FemFem,
         core::TenonTemplateKind::pyramide, false, true},
    };
    for (const Case& c : cases) {
        json data = c.members;
        data["stl_path"] = "vase.stl";
        write_json(workzone / "wz.mcl", data);
        // The window is reused for each case, so without this reset the sizes of the first case
        // would still stand in the fields during the second.
        form.XspinBox->setValue(x);
        form.YYspinBox_2->setValue(y);
        form.ZspinBox_3->setValue(z);
        auto text = std::make_shared<QString>();
        // Arranged for cases without a box too: there the flag must still be false after the wait
        // below, which proves that no message came up.
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        QVERIFY(load_project(*win_, workzone / "wz.mcl"));
        // Gives a message that opens only after load_project has returned the time to appear and
        // be answered.
        QTest::qWait(100);
        QCOMPARE(*box, c.tenon_box);
        if (c.tenon_box) QCOMPARE(*text, QString("Custom tenon file not found. Default template will be used."));
        QVERIFY(c.joint->isChecked());
        QCOMPARE(win_->presplit().tenon_template_kind, c.kind);
        if (c.kind == core::TenonTemplateKind::custom)
            QCOMPARE(win_->presplit().tenon_template_project_path,
                     std::optional<fs::path>(workzone / ".workzone_imports" / "peg.stl"));
        if (c.sizes_set) {
            // A spin box cuts a value down to its maximum, so the expected size is the smaller of
            // the two.
            QCOMPARE(form.XspinBox->value(), std::min(100, form.XspinBox->maximum()));
            QCOMPARE(form.ZspinBox_3->value(), std::min(120, form.ZspinBox_3->maximum()));
        } else {
            QCOMPARE(form.XspinBox->value(), x);
            QCOMPARE(form.YYspinBox_2->value(), y);
        }
        QVERIFY(win_->polydata);
        wait_sewn();
    }
}

// A tenon base out of its field's range opens as the nearest value the field holds, both in the
// field and in what the Split takes from the project (a base of 1e308 made 1 mm cut steps).
void TestProjectIo::a_tenon_base_out_of_its_field_is_kept_within_it() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    auto& form = *win_->ui;
    // One base above the range, one below it and one inside: 1e308 becomes 300, 0.25 becomes 1,
    // and 12.5 stays as it is.
    for (const auto& [base, kept] : {std::pair{1e308, 300.0}, std::pair{0.25, 1.0}, std::pair{12.5, 12.5}}) {
        write_json(workzone / "wz.mcl", json{{"stl_path", "vase.stl"}, {"tenon_mode", "male_female"},
                                             {"tenon_template", {{"pyr_base", base}}}});
        QVERIFY(load_project(*win_, workzone / "wz.mcl"));
        // The stored project value is checked apart from the field: the field limits itself, while
        // a raw 1e308 could remain in the stored one.
        QCOMPARE(win_->presplit().project_pyr_base, kept);
        QCOMPARE(form.doubleSpinBox_PyrBase->value(), kept);
        wait_sewn();
    }
}

// The sizes typed after choosing a joint type are what Save keeps, what a reopened project
// shows, and what it saves again; so are the sizes of a project opened and saved untouched.
void TestProjectIo::typed_sizes_are_saved_in_every_joint_mode() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    const fs::path project = workzone / "wz.mcl";
    // Types through key events as a user does. The old text is selected first so that the digits
    // replace it; typing 100 passes through 1 and 10 on the way.
    const auto type = [](QSpinBox* box, int value) {
        box->selectAll();
        QTest::keyClicks(box, QString::number(value));
        QCOMPARE(box->value(), value);
    };
    // Reads the project file anew on each call, so it reports what the latest save wrote and not
    // what the form shows.
    const auto saved_sizes = [&] {
        const json data = core::load_json(project);
        return std::array<int, 3>{data["x_size"].get<int>(), data["y_size"].get<int>(), data["z_size"].get<int>()};
    };
    // The numbers differ from mode to mode, so a size left over from the previous round cannot
    // pass for the right one.
    const std::vector<std::pair<const char*, std::array<int, 3>>> cases{
        {"radioButton_MaleFem", {100, 110, 120}},
        {"radioButton_FemFem", {130, 140, 150}},
        {"radioButton_LapJoint", {160, 170, 180}},
        {"radioButton_NoTenon", {105, 115, 125}},
    };
    for (const auto& [radio, sizes] : cases) {
        auto* joint = win_->findChild<QRadioButton*>(radio);
        QVERIFY(joint);
        // The joint type is chosen before the sizes are typed, so anything that choosing it does
        // to the fields is over by then.
        joint->setChecked(true);
        auto& form = *win_->ui;
        type(form.XspinBox, sizes[0]);
        type(form.YYspinBox_2, sizes[1]);
        type(form.ZspinBox_3, sizes[2]);
        QVERIFY(save_project(*win_));
        QCOMPARE(saved_sizes(), sizes);

        // Clears the form between save and load, so the sizes checked next must have been read
        // from the file.
        new_project(*win_);
        QVERIFY(load_project(*win_, project));
        wait_sewn();
        auto& reopened = *win_->ui;
        QVERIFY(win_->findChild<QRadioButton*>(radio)->isChecked());
        QCOMPARE((std::array<int, 3>{reopened.XspinBox->value(), reopened.YYspinBox_2->value(), reopened.ZspinBox_3->value()}),
                 sizes);
        // Saved again without an edit: opening a project must not change the sizes that the next
        // save writes.
        QVERIFY(save_project(*win_));
        QCOMPARE(saved_sizes(), sizes);
    }
    // A male/female project written elsewhere, opened and saved untouched, keeps its sizes.
    write_json(project, json{{"stl_path", "vase.stl"}, {"tenon_mode", "male_female"}, {"x_size", 90}, {"y_size", 95},
                             {"z_size", 85}});
    QVERIFY(load_project(*win_, project));
    wait_sewn();
    QVERIFY(save_project(*win_));
    QCOMPARE(saved_sizes(), (std::array<int, 3>{90, 95, 85}));
}

void TestProjectIo::reader_refuses_paths_outside_the_workzone() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    // A valid body that does exist, so it can only be refused for where it lies and not for being
    // missing or unreadable.
    test::write_box_stl(dir_ / "outside.stl", 0.0, 3.0);
    // The same file is named once by a relative path that climbs out of the Workzone and once by
    // its absolute path.
    for (const std::string& value : {std::string("../outside.stl"), (dir_ / "outside.stl").string()}) {
        write_json(workzone / "wz.mcl", json{{"stl_path", value}});
        auto text = std::make_shared<QString>();
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        // The load still succeeds: the project opens, but without a body and without a body path.
        QVERIFY(load_project(*win_, workzone / "wz.mcl"));
        QVERIFY(*box);
        QVERIFY2(text->contains("outside its Workzone"), qPrintable(*text));
        QVERIFY(!win_->polydata);
        QVERIFY(!win_->current_stl_path());
    }
    // A custom tenon outside is refused the same way; only its file name is looked for in the
    // Workzone's imports.
    write_json(workzone / "wz.mcl",
               json{{"stl_path", "vase.stl"},
                    {"tenon_template", {{"template", "custom"}, {"custom_path", (dir_ / "outside.stl").string()}}}});
    {
        auto text = std::make_shared<QString>();
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        QVERIFY(load_project(*win_, workzone / "wz.mcl"));
        // This message may open after load_project has returned, so the flag is polled, unlike the
        // one for the body above.
        QTRY_VERIFY(*box);
        QCOMPARE(*text, QString("Custom tenon file not found. Default template will be used."));
        // The file name outside.stl is not in the imports folder at this point, so the pyramid is
        // used.
        QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::pyramide);
    }
    // Nor through a link in the imports folder that leads out of the Workzone.
    fs::create_directories(workzone / ".workzone_imports");
    // The project file is unchanged, but the name is now found in the imports folder. The link's
    // target decides, so the result must be the same as before.
    fs::create_symlink(dir_ / "outside.stl", workzone / ".workzone_imports" / "outside.stl");
    {
        auto box = test::press_in_next_message_box(QMessageBox::Ok);
        QVERIFY(load_project(*win_, workzone / "wz.mcl"));
        QTRY_VERIFY(*box);
        QCOMPARE(win_->presplit().tenon_template_kind, core::TenonTemplateKind::pyramide);
        QVERIFY(!win_->presplit().tenon_template_project_path);
    }
    wait_sewn();
}

void TestProjectIo::unreadable_project_changes_nothing() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    for (const std::string& content : {std::string("{\"stl_path\": \"vase.stl\""), std::string("[1, 2]"),
                                       std::string("")}) {
        // The bad file lies outside the current Workzone, so a load that took effect too early
        // would show as a changed project folder.
        const fs::path bad = dir_ / "bad.mcl";
        std::ofstream(bad) << content;
        auto text = std::make_shared<QString>();
        auto box = test::press_in_next_message_box(QMessageBox::Ok, text);
        QVERIFY(!load_project(*win_, bad));  // as File > Open runs it
        QVERIFY(*box);
        QVERIFY(text->startsWith("Failed to load project"));
        QCOMPARE(win_->project_dir(), std::optional<fs::path>(workzone));
        QVERIFY(win_->polydata);
    }
}

void TestProjectIo::planes_that_no_longer_fit_are_dropped() {
    const fs::path workzone = make_workzone("wz");  // a 40 mm box
    QVERIFY(!workzone.empty());
    wait_sewn();
    // Builds two planes per axis, one at 0 and one at the given step, which makes six planes in
    // the form the project file uses.
    const auto planes = [](double step) {
        json list = json::array();
        for (int axis = 0; axis < 3; ++axis)
            for (double at : {0.0, step}) {
                json normal = json::array({0, 0, 0});
                normal[std::size_t(axis)] = 1;
                json position = json::array({0.0, 0.0, 0.0});
                position[std::size_t(axis)] = at;
                list.push_back({{"normal", normal}, {"position", position}});
            }
        return list;
    };
    struct Case {
        double step;
        bool kept;
    };
    // The project asks for pieces of 20 mm. Planes at 0 and 20 divide the 40 mm box into two parts
    // per axis, 2 x 2 x 2 = 8 cubes, and are kept. Planes at 0 and 5 do not match that size, so
    // they are dropped and no cubes remain.
    for (const Case& c : {Case{20.0, true}, Case{5.0, false}}) {
        write_json(workzone / "wz.mcl",
                   json{{"stl_path", "vase.stl"}, {"x_size", 20}, {"y_size", 20}, {"z_size", 20}, {"planes", planes(c.step)}});
        QVERIFY(load_project(*win_, workzone / "wz.mcl"));
        QCOMPARE(bool(win_->presplit().pending_presplit_planes), c.kept);
        QCOMPARE(win_->presplit().grid_cubes.size(), c.kept ? std::size_t(8) : std::size_t(0));
        // Restored planes are only pending after a load; they do not count as created yet.
        QVERIFY(!win_->presplit().planes_created);
        wait_sewn();
    }
}

// 100 planes per axis across the 40 mm box would make 10^6 boxes and gigabytes: the planes
// are refused with a message, the rest of the project loads.
void TestProjectIo::grids_no_printer_needs_are_refused_with_a_message() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    json list = json::array();
    for (int axis = 0; axis < 3; ++axis)
        for (int i = 0; i < 100; ++i) {
            json normal = json::array({0, 0, 0});
            normal[std::size_t(axis)] = 1;
            json position = json::array({0.0, 0.0, 0.0});
            // Positions run from 0 to 99 x 0.4 = 39.6 mm, which stays within the box and gives the
            // spacing of 0.40 mm that the message must name.
            position[std::size_t(axis)] = i * 0.4;
            list.push_back({{"normal", normal}, {"position", position}});
        }
    // The lap joint differs from the female/female default, so finding it checked below proves
    // that the settings were read although the planes were refused.
    write_json(workzone / "wz.mcl", json{{"stl_path", "vase.stl"}, {"x_size", 20}, {"y_size", 20}, {"z_size", 20},
                                         {"tenon_mode", "lap_joint"}, {"planes", list}});
    auto text = std::make_shared<QString>();
    const auto answer = test::press_in_next_message_box(QMessageBox::Ok, text);
    QVERIFY(load_project(*win_, workzone / "wz.mcl"));
    QVERIFY(*answer);
    QVERIFY2(text->contains("cut planes of this project were not restored") && text->contains("0.40 mm apart"),
             qPrintable(*text));
    QVERIFY(!win_->presplit().pending_presplit_planes);
    QVERIFY(win_->presplit().grid_cubes.empty());
    QCOMPARE(win_->n_cells, vtkIdType(12));  // the body and the settings are restored
    QVERIFY(win_->ui->radioButton_LapJoint->isChecked());
    wait_sewn();
}

void TestProjectIo::client_block_kept_on_save_dropped_on_save_as() {
    const fs::path workzone = make_workzone("wz");
    QVERIFY(!workzone.empty());
    wait_sewn();
    // The name holds a letter outside ASCII, to check both that it survives the round trip and how
    // it is written to the file.
    const json client = {{"name", "Atelier \u00e9"}, {"phone", "123"}};
    write_json(workzone / "wz.mcl", json{{"stl_path", "vase.stl"}, {"client", client}});
    QVERIFY(load_project(*win_, workzone / "wz.mcl"));
    wait_sewn();
    QVERIFY(save_project(*win_));
    QVERIFY(core::load_json(workzone / "wz.mcl")["client"] == client);
    QVERIFY(test::read_all(workzone / "wz.mcl").find("\\u00e9") != std::string::npos);  // ASCII escapes
    // Moving the open project to another folder acts as Save As: the new project file must not
    // carry the client over.
    QVERIFY(ensure_project_dir(*win_, (dir_ / "other").string()));
    QVERIFY(!core::load_json(dir_ / "other" / "other.mcl").contains("client"));

    // A null client counts as none: the next save leaves the key out and does not write null back.
    write_json(workzone / "wz.mcl", json{{"stl_path", "vase.stl"}, {"client", nullptr}});
    QVERIFY(load_project(*win_, workzone / "wz.mcl"));
    wait_sewn();
    QVERIFY(save_project(*win_));
    QVERIFY(!core::load_json(workzone / "wz.mcl").contains("client"));
    wait_sewn();
}

void TestProjectIo::proposed_folder_names() {
    fs::create_directories(dir_ / "vase");
    fs::create_directories(dir_ / "vase_02");
    // The plain name and _02 are taken, so the next free number is 03. A name that is still free
    // gets no number.
    QCOMPARE(free_workzone_path(dir_, "vase"), dir_ / "vase_03");
    QCOMPARE(free_workzone_path(dir_, "bowl"), dir_ / "bowl");
    const fs::path inside = dir_ / "job";
    fs::create_directories(inside);
    QCOMPARE(start_folder_outside_workzone(inside), inside);
    // A project file makes its folder a Workzone, and the ending counts in capitals too. The
    // proposed start folder then moves up to the parent, where the same folder was accepted a
    // moment before.
    std::ofstream(inside / "job.MCL") << "{}";
    QCOMPARE(start_folder_outside_workzone(inside), dir_);
}

void TestProjectIo::big_file_asks_before_loading() {
    const fs::path file = dir_ / "huge.stl";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string header(80, ' ');
        out.write(header.data(), 80);
        // A binary STL is an 80-byte header, a 4-byte triangle count and 50 bytes per triangle.
        const std::uint32_t count = 6000000;
        out.write(reinterpret_cast<const char*>(&count), 4);
    }
    // Extends the file to the 300,000,084 bytes that fit the count in the header, without writing
    // any triangle data.
    fs::resize_file(file, 84 + 50ull * 6000000);  // sparse
    auto text = std::make_shared<QString>();
    auto box = test::press_in_next_message_box(QMessageBox::No, text);
    // Answering No must make the load return false and leave the window without a body.
    QVERIFY(!load_stl_from_path(*win_, file));
    QVERIFY(*box);
    QVERIFY2(text->startsWith("This file is very large: about 6.0 million triangles."), qPrintable(*text));
    QVERIFY(!win_->polydata);
    const fs::path small = dir_ / "small.stl";
    test::write_box_stl(small, 0.0, 20.0);
    // No press is arranged here: a small file must be accepted without a question, as an open box
    // would block the test.
    QVERIFY(confirm_big_file(*win_->window_services, small));
}

// A table that gained adopted rows after its import counts its rows, not its import count.
void TestProjectIo::paint_table_follows_a_body_of_its_row_count() {
    const fs::path source = dir_ / "painted";
    fs::create_directories(source);
    test::write_all(source / "body.ply", "ply\n");
    Eigen::MatrixX3d verts(3, 3);
    verts << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    Eigen::MatrixX3i faces(4, 3);
    faces << 0, 1, 2, 0, 2, 1, 1, 2, 0, 2, 0, 1;
    const std::vector<std::array<std::uint8_t, 3>> rgb(4, {9, 9, 9});
    // The table gets four rows, one per face, while the last argument gives an import count of 3,
    // so the two numbers can be told apart below.
    paint::write_paint_table(source, verts, faces, {"", "", "", ""}, rgb, {}, 3);
    const struct {
        std::string zone;
        std::int64_t body_faces;
        bool carried;
    } cases[] = {{"rows", 4, true}, {"import_count", 3, false}};
    for (const auto& c : cases) {
        const fs::path zone = dir_ / c.zone;
        fs::create_directories(zone);
        // The number of faces is passed in by the caller, so body.ply can be a stub without any
        // mesh.
        carry_paint_files(source / "body.ply", zone / "body.ply", zone, c.body_faces);
        QCOMPARE(fs::exists(paint::table_path(zone)), c.carried);
    }
}

int main(int argc, char** argv) {
    // Written by hand in place of the Qt Test macro, because the environment and the surface
    // format must be set before the application exists. The settings folder points to scratch
    // space, so the tests neither read nor change the user's own settings.
    const auto config = test::scratch_dir("project_io_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Qt wants the default format set before the application object is created, so that the OpenGL
    // contexts made later for the VTK view use it.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    // Declared after the application and so destroyed before it, together with a window it might
    // still own; widgets must not outlive the QApplication.
    TestProjectIo test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_project_io.moc"
