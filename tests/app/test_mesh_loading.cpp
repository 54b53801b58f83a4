// Loading a body into the window: the unsewn read, the background sewing and its cache, the
// checks and the unit question, PLY colours; a body written as the type of its piece kind.
#include "controllers/io.hpp"
#include "controllers/mesh_loader.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "geom/polydata.hpp"
#include "io/body_files.hpp"
#include "workers/mesh_sew_worker.hpp"
#include "io/obj.hpp"
#include "io/ply.hpp"
#include "io/sew_cache.hpp"
#include "io/stl.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/model_size_guard.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkUnsignedCharArray.h>

#include <cmath>
#include <vtkStaticCellLocator.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

using morcela::tools::ScaleTool;

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::controllers;

namespace {

// GetBounds fills the six numbers as min and max of x, then y, then z, so the result is the
// longest side of the axis-aligned box: a body from 0 to 20 on each axis gives 20.
double largest_extent(vtkPolyData* polydata) {
    double b[6];
    polydata->GetBounds(b);
    return std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]});
}

// The error_code forms of the iterator do not throw: a directory that is not there yet gives 0.
// That lets a test poll this count while a background write has still to create the folder.
std::size_t cache_files(const fs::path& workzone) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(workzone / io::SEW_CACHE_DIR, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(io::SEW_CACHE_SUFFIX)) ++n;
    return n;
}

}  // namespace

// Qt Test runs init() before and cleanup() after each test slot, so every test has its own window
// and nothing loaded in one test reaches the next.
class TestMeshLoading : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void each_format_is_read_as_a_soup_or_as_stored();
    void stl_is_shown_at_once_then_sewn_in_place();
    void sewing_keeps_every_triangle_and_merges_signed_zeros();
    void superseded_sewing_result_is_dropped();
    void tools_wait_for_the_sewing();
    void file_without_triangles_is_refused();
    void unit_question_only_for_small_models();
    void unit_scale_is_dropped_when_no_workzone_is_made();
    void unit_scale_is_written_into_the_workzone();
    void ply_is_drawn_in_its_vertex_colours();
    void workzone_cache_is_written_then_hit();
    void body_is_written_as_the_type_its_kind_names();

private:
    // QTRY_VERIFY runs the event loop while it polls, which a result from the sewing thread needs
    // in order to land in the window. A blocking wait on the thread would not do: the result would
    // stay queued. A timeout ends this helper, not the test that called it.
    void wait_sewn() { QTRY_VERIFY_WITH_TIMEOUT(!sew_busy(*win_), 30000); }
    std::unique_ptr<ui::MainWindow> win_;
    fs::path dir_;
};

void TestMeshLoading::init() {
    win_ = std::make_unique<ui::MainWindow>();
    win_->resize(1000, 700);
    win_->show();
    // A failed check here makes Qt Test skip the test slot, so no test runs against a window that
    // never came up.
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    // The folder is named after the running test, so the box.stl or tiny.stl of one test does not
    // meet that of another.
    dir_ = test::scratch_dir(QTest::currentTestFunction());
}

void TestMeshLoading::cleanup() { win_.reset(); }

// Each case writes the same box and reads it back through the common entry point, once with a
// lower-case and once with a changed extension, so the choice of reader must not depend on case.
void TestMeshLoading::each_format_is_read_as_a_soup_or_as_stored() {
    using Writer = void (*)(const fs::path&, const geom::IndexedMesh&);
    struct Case {
        const char* name;
        Writer write;
        bool soup;  // three points per triangle, to be sewn, with the file's key
        // The box has 12 triangles and 8 corners: 12 x 3 = 36 points when no corner is shared, 8
        // when they are.
        vtkIdType points;
    };
    // The PLY writer gives each triangle three own points; an OBJ shares them.
    for (const Case& c : {Case{"box.stl", io::write_stl, true, 36}, Case{"BOX.STL", io::write_stl, true, 36},
                          Case{"box.ply", io::write_ply, false, 36}, Case{"box.Ply", io::write_ply, false, 36},
                          Case{"box.obj", io::write_obj, false, 8}, Case{"box.OBJ", io::write_obj, false, 8}}) {
        geom::IndexedMesh box = test::box_mesh(0.0, 10.0);
        box.face_rgb.assign(12, geom::Rgb{200, 40, 40});  // a PLY is written with its colours
        const fs::path file = dir_ / c.name;
        // Each case writes just before it reads, so the test also holds on a file system where
        // box.stl and BOX.STL are one file.
        c.write(file, box);
        const io::BodyRead body = io::read_body_file(file, std::nullopt);
        QVERIFY2(body.polydata, c.name);
        QCOMPARE(body.polydata->GetNumberOfCells(), vtkIdType(12));
        QCOMPARE(body.polydata->GetNumberOfPoints(), c.points);
        QCOMPARE(body.sewing_pending, c.soup);
        // The key goes with the pending sewing: the bodies to be sewn carry one, those kept as
        // stored have none.
        QCOMPARE(body.key.has_value(), c.soup);
    }
}

void TestMeshLoading::stl_is_shown_at_once_then_sewn_in_place() {
    const fs::path file = dir_ / "box.stl";
    test::write_box_stl(file, 0.0, 20.0);
    QVERIFY(load_stl_from_path(*win_, file));
    // A plain pointer is kept so that the object's identity can be compared after the sewing.
    vtkPolyData* shown = win_->polydata;
    QVERIFY(shown);
    QVERIFY(sew_busy(*win_));  // its result cannot have landed: no event has run since
    // The locator appears only with the sewn body; a null one marks the time in between.
    QVERIFY(!win_->cell_locator);
    QCOMPARE(shown->GetNumberOfPoints(), vtkIdType(36));
    QCOMPARE(win_->n_cells, vtkIdType(12));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(file));
    auto* mapper = vtkPolyDataMapper::SafeDownCast(win_->mesh->GetMapper());
    // The mapper already draws the unsewn points. Because the sewing later fills this same object,
    // the mapper's input stays valid without being set again.
    QVERIFY(mapper && mapper->GetInput() == shown);
    wait_sewn();
    QCOMPARE(win_->polydata.Get(), shown);  // the same object, its content replaced
    // Sewing merges the 36 points into the 8 corners, while the number of triangles stays at 12.
    QCOMPARE(shown->GetNumberOfPoints(), vtkIdType(8));
    QCOMPARE(win_->n_cells, vtkIdType(12));
    QVERIFY(win_->cell_locator);
    QVERIFY(win_->tools.get<ScaleTool>()->scale_reference_polydata);
    // The Scale tool's reference must come from the sewn body: 36 points here would mean it was
    // taken too early.
    QCOMPARE(win_->tools.get<ScaleTool>()->scale_reference_polydata->GetNumberOfPoints(), vtkIdType(8));
    QVERIFY(!fs::exists(dir_ / io::SEW_CACHE_DIR));  // no Workzone: no cache
}

void TestMeshLoading::sewing_keeps_every_triangle_and_merges_signed_zeros() {
    geom::IndexedMesh mesh = test::box_mesh(0.0, 10.0);
    // -0.0 and +0.0 compare equal but differ in their sign bit, so a sewing that matched points by
    // their bytes would end with 9 points instead of 8.
    mesh.V(0, 0) = -0.0;  // the same corner as +0 elsewhere
    // conservativeResize keeps the 12 existing rows; a plain resize would lose them. The new row
    // has no defined content until the next line fills it.
    mesh.F.conservativeResize(13, 3);
    mesh.F.row(12) << 1, 1, 2;  // collapsed: two corners on one point
    const fs::path file = dir_ / "signed.stl";
    io::write_stl(file, mesh);
    QVERIFY(load_stl_from_path(*win_, file));
    wait_sewn();
    QCOMPARE(win_->n_cells, vtkIdType(13));
    // The added triangle uses only corners 1 and 2, which the box already has, so it adds a face
    // but no point.
    QCOMPARE(win_->polydata->GetNumberOfPoints(), vtkIdType(8));
    for (vtkIdType i = 0; i < 8; ++i) {
        double p[3];
        win_->polydata->GetPoint(i, p);
        // The sign bit has to be asked for directly, since a comparison with 0.0 would accept -0.0
        // as well.
        for (double c : p) QVERIFY(!std::signbit(c));
    }
    // The faces keep the file's order: the last one is the collapsed triangle.
    const io::StlPoints shared = io::StlPoints::Shared;
    const geom::IndexedMesh reread = io::read_stl(file, shared);
    vtkIdType npts = 0;
    const vtkIdType* ids = nullptr;
    // Cell numbers start at 0, so 12 is the thirteenth triangle, the one added above. Its first
    // two corners must have become the same point id.
    win_->polydata->GetCellPoints(12, npts, ids);
    QCOMPARE(npts, vtkIdType(3));
    QCOMPARE(ids[0], ids[1]);
    QCOMPARE(reread.F.rows(), Eigen::Index(13));
}

// Two sewings are started one after the other and the second is then cleared. Both finished
// results arrive late, and neither may change a body. Reading the files directly, not through the
// loader, lets the test decide when each sewing starts.
void TestMeshLoading::superseded_sewing_result_is_dropped() {
    const fs::path a = dir_ / "a.stl", b = dir_ / "b.stl";
    io::write_stl(a, test::grid_mesh(150));
    test::write_box_stl(b, 0.0, 5.0);
    const io::BodyRead first = io::read_body_file(a, std::nullopt);
    const io::BodyRead second = io::read_body_file(b, std::nullopt);
    QVERIFY(first.sewing_pending && second.sewing_pending);
    // Both counts are taken before any sewing; they are the proof below that the bodies were left
    // alone.
    const vtkIdType first_points = first.polydata->GetNumberOfPoints();
    const vtkIdType second_points = second.polydata->GetNumberOfPoints();
    // Each worker has delivered (its thread ended) before the next start, and no event has run:
    // only the token can tell a stale result from the current one.
    const auto start_and_finish = [&](const fs::path& file, const io::BodyRead& body) {
        win_->polydata = body.polydata;
        start_sewing(*win_, file, body.polydata, body.key);
        QPointer<workers::MeshSewWorker> worker = win_->_mesh_sew_worker;
        QVERIFY(worker);
        // wait() blocks this thread without running events, so the worker is done but its result
        // is still queued when the next step begins.
        worker->wait();
    };
    start_and_finish(a, first);
    start_and_finish(b, second);
    clear_sewing(*win_);  // the second body is dropped too, as when the scene is cleared
    // Now the event loop runs and the queued results are delivered, which gives a stale one its
    // chance to land. Without this wait the checks below would pass for the wrong reason.
    QTest::qWait(200);
    QVERIFY(!sew_busy(*win_));
    QCOMPARE(first.polydata->GetNumberOfPoints(), first_points);  // neither result landed anywhere
    QCOMPARE(second.polydata->GetNumberOfPoints(), second_points);
    QVERIFY(!win_->cell_locator);

    // Started again, the current body is sewn; the superseded workers are gone.
    start_and_finish(b, second);
    wait_sewn();
    QCOMPARE(second.polydata->GetNumberOfPoints(), vtkIdType(8));
    QCOMPARE(first.polydata->GetNumberOfPoints(), first_points);
    // The entries are guarded pointers that turn null once their worker is deleted. That deletion
    // may need the event loop, hence the polling; an empty list passes too.
    QTRY_VERIFY(std::all_of(win_->_mesh_sew_zombies.begin(), win_->_mesh_sew_zombies.end(),
                            [](const auto& z) { return z.isNull(); }));
}

void TestMeshLoading::tools_wait_for_the_sewing() {
    const fs::path file = dir_ / "grid.stl";
    io::write_stl(file, test::grid_mesh(10));
    const io::BodyRead body = io::read_body_file(file, std::nullopt);
    win_->polydata = body.polydata;
    start_sewing(*win_, file, body.polydata, body.key);  // no event can end it before the guard asks
    auto text = std::make_shared<QString>();
    // The button press is set up before the call because a modal box does not return until it is
    // answered. The text is held by a shared pointer so that the driver can fill it in from its
    // callback.
    auto pressed = test::press_in_next_message_box(QMessageBox::Ok, text);
    QVERIFY(!ensure_sewn_ready(*win_));
    QVERIFY(*pressed);
    QVERIFY(text->contains("still being prepared"));
    wait_sewn();
    // After the sewing the same guard lets the tool through.
    QVERIFY(ensure_sewn_ready(*win_));
}

void TestMeshLoading::file_without_triangles_is_refused() {
    const fs::path file = dir_ / "empty.stl";
    test::write_empty_stl(file);
    auto text = std::make_shared<QString>();
    auto pressed = test::press_in_next_message_box(QMessageBox::Ok, text);
    QVERIFY(!load_stl_from_path(*win_, file));
    QVERIFY(*pressed);
    // The whole text is compared: the message gives the file's name, not its full path.
    QCOMPARE(*text, QString("This file contains no triangles and cannot be opened:\nempty.stl"));
    QVERIFY(!win_->polydata);
    QVERIFY(!win_->mesh);
    // A refused file leaves the window as it was, with no body, no actor and no current path.
    QVERIFY(!win_->current_stl_path());

    const fs::path garbage = dir_ / "garbage.stl";
    // The stream is a temporary, so it is closed and its text written out by the end of this
    // statement, before the load. The text stops in the middle of its first facet and one
    // coordinate is nan, so it holds no complete triangle.
    std::ofstream(garbage) << "solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 nan 2\n";
    QVERIFY(!load_stl_from_path(*win_, garbage, false));
    QVERIFY(!win_->polydata);

    // Sizes too large for whole millimetres are still told as numbers.
    QCOMPARE(widgets::model_size_text(6200.0), std::string("6,200 mm (6.2 m)"));
    QCOMPARE(widgets::model_size_text(6.8e38), std::string("6.8e+38 mm (6.8e+35 m)"));
    // The product overflows a double and becomes infinity, which must still give a readable text.
    QCOMPARE(widgets::model_size_text(1e300 * 1e300), std::string("inf mm (inf m)"));
}

void TestMeshLoading::unit_question_only_for_small_models() {
    struct Case {
        double size;
        bool asks;
    };
    // The limit lies above 0.5 and not above 10. Size 0 is not asked about, as no factor could
    // give it an extent, yet its 12 collapsed triangles still load.
    for (const Case& c : {Case{0.5, true}, Case{10.0, false}, Case{0.0, false}, Case{25.0, false}}) {
        const fs::path file = dir_ / ("m" + std::to_string(c.size) + ".stl");
        geom::IndexedMesh mesh = test::box_mesh(0.0, c.size);
        io::write_stl(file, mesh);
        auto asked = test::press_in_next_message_box(QMessageBox::No);
        QVERIFY(load_stl_from_path(*win_, file));
        // A box that came late would still be caught here, so a case that should not ask cannot
        // pass just by being checked early.
        QTest::qWait(50);
        QVERIFY2(*asked == c.asks, qPrintable(QString::number(c.size)));
        // Answering No keeps the file's numbers. QCOMPARE allows doubles a small relative
        // difference, so for size 0 the extent must be exactly 0.
        QCOMPARE(largest_extent(win_->polydata), c.size);
        // The sewing is finished before the next round loads another body into the same window.
        wait_sewn();
    }
}

// Saying yes to the unit question and then cancelling the save wizard must leave the body at 0.5,
// not 500: the scale is kept only together with a Workzone.
void TestMeshLoading::unit_scale_is_dropped_when_no_workzone_is_made() {
    const fs::path file = dir_ / "tiny.stl";
    test::write_box_stl(file, 0.0, 0.5);
    auto ok = test::press_in_next_message_box(QMessageBox::Ok);
    // Both drivers are set up before the load, since the question and the wizard open one after
    // the other inside that single call.
    auto cancelled = test::on_next_dialog<QDialog>([](QDialog* d) { d->reject(); }, "projectSaveWizard");
    QVERIFY(load_stl_from_path(*win_, file));
    QVERIFY(*ok && *cancelled);
    QCOMPARE(largest_extent(win_->polydata), 0.5);
    QVERIFY(!win_->project_dir());
    QCOMPARE(largest_extent(win_->polydata), 0.5);
    wait_sewn();
}

void TestMeshLoading::unit_scale_is_written_into_the_workzone() {
    const fs::path file = dir_ / "tiny.stl";
    test::write_box_stl(file, 0.0, 0.5);
    const fs::path workzone = dir_ / "tiny_wz";
    auto ok = test::press_in_next_message_box(QMessageBox::Ok);
    auto saved = test::on_next_dialog<QDialog>(
        [workzone](QDialog* d) {
            d->findChild<QLineEdit*>("projectFolderEdit")->setText(QString::fromStdString(workzone.string()));
            d->accept();
        },
        "projectSaveWizard");
    QVERIFY(load_stl_from_path(*win_, file));
    QVERIFY(*ok && *saved);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(workzone / "tiny.stl"));
    // The factor is 1000: 0.5 becomes 500. The tolerance covers the rounding of coordinates on
    // their way through the file.
    QVERIFY(std::abs(largest_extent(win_->polydata) - 500.0) < 1e-3);
    // The file is checked as well as the window, so a scale applied only to the shown body would
    // fail. The box starts at 0, so its upper bound equals its size.
    const auto on_disk = io::read_stl_bounds(workzone / "tiny.stl");
    QVERIFY(std::abs(on_disk[1] - 500.0) < 1e-3);
    QVERIFY(std::abs(io::read_stl_bounds(file)[1] - 0.5) < 1e-6);  // the original stays as it was
    // The project file takes its name from the Workzone folder.
    QVERIFY(fs::exists(workzone / "tiny_wz.mcl"));
    wait_sewn();
}

void TestMeshLoading::ply_is_drawn_in_its_vertex_colours() {
    // The coloured file comes first on purpose: the plain one is then loaded into the same window
    // and must not keep the colour display of the body before it.
    for (bool colours : {true, false}) {
        const fs::path file = dir_ / (colours ? "rgb.ply" : "plain.ply");
        test::write_triangle_ply(file, colours);
        QVERIFY(load_stl_from_path(*win_, file));
        QVERIFY(!sew_busy(*win_));  // a PLY is never sewn
        QVERIFY(win_->cell_locator);
        const auto shown = display_arrays_for(*win_, file);
        QVERIFY(shown && shown->arrays.num_faces() == 1 && shown->has_rgb == colours);
        QVERIFY(!sewn_arrays_for(*win_, file));  // a PLY is not an STL
        auto* mapper = win_->mesh->GetMapper();
        QCOMPARE(bool(win_->polydata->GetPointData()->GetArray("RGB")), colours);
        QCOMPARE(bool(mapper->GetScalarVisibility()), colours);
        if (!colours) {
            double rgb[3];
            win_->mesh->GetProperty()->GetColor(rgb);
            const auto part = win_->general_parameters->part_colour;
            // The parameters hold each colour channel as 0 to 255 and VTK as 0 to 1, hence the
            // division.
            for (int c = 0; c < 3; ++c) QVERIFY(std::abs(rgb[c] - part[std::size_t(c)] / 255.0) < 1e-6);
        }
    }
}

void TestMeshLoading::workzone_cache_is_written_then_hit() {
    const fs::path file = dir_ / "box.stl";
    test::write_box_stl(file, 0.0, 20.0);
    QVERIFY(load_stl_from_path(*win_, file));
    // The body is sewn before there is a Workzone, so the cache can only come from the save that
    // follows.
    wait_sewn();
    const fs::path workzone = dir_ / "wz";
    QVERIFY(ensure_project_dir(*win_, workzone.string()));
    const fs::path body = workzone / "box.stl";
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(body));
    // The save refreshed the cache of the body it placed, in the background.
    QTRY_VERIFY_WITH_TIMEOUT(cache_files(workzone) == 1, 10000);
    QVERIFY(io::cache_matches(*cache_path(*win_, body), body));

    QVERIFY(load_stl_from_path(*win_, body));
    QVERIFY(!sew_busy(*win_));  // taken from the cache: nothing to sew
    // With no wait since the load, 8 points and a locator show that the body came out of the cache
    // already sewn.
    QCOMPARE(win_->polydata->GetNumberOfPoints(), vtkIdType(8));
    QVERIFY(win_->cell_locator);

    // The body rewritten by a save: its old cache matches nothing and goes at the next write.
    QVERIFY(save_project(*win_));
    // The match is awaited before the count. The old cache file alone already makes the count 1,
    // so the count checked first could pass before the new cache was written.
    QTRY_VERIFY_WITH_TIMEOUT(io::cache_matches(*cache_path(*win_, body), body), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(cache_files(workzone) == 1, 10000);
}

void TestMeshLoading::body_is_written_as_the_type_its_kind_names() {
    // The box with a colour per face (a cell array), per point, or none; a quad added on request.
    enum class Colours { none, faces, points };
    const auto box = [](Colours colours, bool quad = false) {
        geom::IndexedMesh mesh = test::box_mesh(0.0, 10.0);
        if (colours == Colours::faces) mesh.face_rgb.assign(12, geom::Rgb{200, 40, 40});
        vtkSmartPointer<vtkPolyData> pd = geom::to_polydata(mesh);
        if (colours == Colours::points) {
            auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
            rgb->SetName(geom::kRgbArray);
            rgb->SetNumberOfComponents(3);
            // Green alternates between 0 and 20 with the point number, so point 3 gets (10, 20,
            // 30). Points written in another order can then show up as wrong colours.
            for (vtkIdType i = 0; i < pd->GetNumberOfPoints(); ++i) rgb->InsertNextTuple3(10, 20 * (i % 2), 30);
            pd->GetPointData()->AddArray(rgb);
        }
        if (quad) {
            const vtkIdType ids[4] = {0, 1, 2, 3};
            pd->GetPolys()->InsertNextCell(4, ids);
            // The quad is a thirteenth cell, so a colour array per cell needs a thirteenth entry
            // to stay in step with the cells.
            if (vtkDataArray* rgb = pd->GetCellData()->GetArray(geom::kRgbArray)) rgb->InsertNextTuple3(0, 0, 0);
        }
        return pd;
    };
    const auto is_ply = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::string head(4, '\0');
        in.read(head.data(), 4);
        // A PLY starts with these four bytes. The file is opened as binary so that the line end is
        // not translated; a shorter file leaves zero bytes in the string and does not match.
        return head == "ply\n";
    };
    struct Case {
        const char* name;  // the file written
        const char* kind;  // the file whose type it takes
        Colours colours;
        bool ply;
        Eigen::Index points;  // read back with shared STL points
    };
    // A staged name takes its target's type; face colours alone give three own vertices per face.
    for (const Case& c : {Case{"a.stl", "a.stl", Colours::faces, false, 8},
                          Case{".b.stl.saving", "b.stl", Colours::none, false, 8},
                          Case{"c.ply", "c.stl", Colours::points, false, 8},
                          Case{".d.ply.saving", "d.PLY", Colours::faces, true, 36},
                          Case{"e.ply", "e.ply", Colours::points, true, 8},
                          Case{"f.ply", "f.ply", Colours::none, true, 8}}) {
        const fs::path file = dir_ / c.name;
        // The kind paths of the staged cases do not exist on disk; only their names matter here.
        io::write_body_file(box(c.colours), file, dir_ / c.kind);
        QVERIFY2(fs::is_regular_file(file), c.name);
        QCOMPARE(is_ply(file), c.ply);
        if (!c.ply) {
            const geom::IndexedMesh read = io::read_stl(file, io::StlPoints::Shared);
            QCOMPARE(read.V.rows(), c.points);
            QCOMPARE(read.F.rows(), Eigen::Index(12));
            continue;
        }
        std::vector<geom::Rgb> vertex_rgb;
        const geom::IndexedMesh read = io::read_ply(file, &vertex_rgb);
        QCOMPARE(read.V.rows(), c.points);
        QCOMPARE(read.F.rows(), Eigen::Index(12));
        QCOMPARE(vertex_rgb.empty(), c.colours == Colours::none);
        // For face colours all 36 vertices must be (200, 40, 40), each taking the colour of its
        // face. For point colours the 8 vertices must come back in their order with green 0, 20,
        // 0, 20 and so on.
        for (std::size_t i = 0; i < vertex_rgb.size(); ++i) {
            const geom::Rgb expected = c.colours == Colours::faces
                                           ? geom::Rgb{200, 40, 40}
                                           : geom::Rgb{10, std::uint8_t(20 * (i % 2)), 30};
            QVERIFY2(vertex_rgb[i] == expected, c.name);
        }
    }

    // A polygon that is not a triangle is refused before anything is written.
    for (const auto& [name, colours] : {std::pair{"g.stl", Colours::none}, std::pair{"h.ply", Colours::faces},
                                        std::pair{"i.ply", Colours::points}}) {
        const fs::path file = dir_ / name;
        bool refused = false;
        try {
            io::write_body_file(box(colours, true), file, file);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        QVERIFY2(refused, name);
    }
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.insert(entry.path().filename().string());
    // The exact set of names is compared, with the dot files included, so a half-written g, h or i
    // or a forgotten temporary file would fail the test.
    QVERIFY(left == (std::set<std::string>{"a.stl", ".b.stl.saving", "c.ply", ".d.ply.saving", "e.ply", "f.ply"}));
}

int main(int argc, char** argv) {
    // The settings folder is redirected to a scratch one before the application or a window
    // exists, so the user's own settings neither affect the tests nor get changed by them.
    const auto config = test::scratch_dir("mesh_loading_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default surface format has to be set before the QApplication is created, so that the
    // OpenGL contexts made later can take it up.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestMeshLoading test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_mesh_loading.moc"
