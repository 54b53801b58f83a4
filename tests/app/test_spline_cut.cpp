// The spline mode's runs on the real main window: an open curve cut at once, a closed curve
// previewed by its worker then cut, the joined question's two answers, a grazing curve refused
// after its shifted attempts, and a piece writer failing: pieces named <base>-NNN by
// decreasing volume, the body in _backup, Ctrl+Z bringing it back, nothing left half done.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "cut_by_plane/spline_cut_run.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "spline/curve_store.hpp"
#include "spline/patch_surface.hpp"
#include "surfacic/piece_io.hpp"
#include "ui/main_window.hpp"
#include "view/vtk_view.hpp"

#include "bench_mesh.hpp"
#include "dialog_driver.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>
#include <QThread>

#include <vtkActor.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using namespace morcela;
using cut_by_plane::CutByPlaneCommand;
using cut_by_plane::SplineCutRun;

namespace {

// Converts through std::string because QString has no constructor from std::filesystem::path.
QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Bare names of the regular files directly in root. Subfolders such as _Spline and _backup are not
// entered or listed, so comparing two of these sets shows stray pieces but says nothing about
// curve files.
std::set<std::string> root_files(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root))
        if (e.is_regular_file()) out.insert(e.path().filename().string());
    return out;
}

// Walks _backup recursively and returns paths relative to root, so each name starts with
// "_backup/". With the error_code overload, a _backup folder that does not exist yet gives an
// empty set instead of an exception, which lets a test take a snapshot before the first cut.
std::set<std::string> backup_files(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root / "_backup", ec))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
    return out;
}

// Reads the piece back from disk, so the check covers what was really written and not the mesh
// held in memory.
bool closed_piece(const fs::path& path) { return geom::edge_report(geom::from_polydata(io::read_piece_polydata(path))).closed_manifold(); }

// The volume is signed: it relies on the facets being oriented outwards, and an inverted piece
// would come out negative and fail the ordering and sum checks.
double volume_of(const fs::path& path) { return geom::signed_volume(geom::from_polydata(io::read_piece_polydata(path))); }

// The drawing session as a run sees it: a fixed curve.
class Client : public cut_by_plane::SplineCutClient {
public:
    bool closed = false;
    std::vector<spline::PatchPtr> patches;
    std::optional<OpenInputs> open;
    // Calls are counted rather than flagged, so a test can tell one call from two.
    int finished = 0, cleared = 0;
    bool cut_since_edit = false;
    std::vector<spline::SectionCurve> sections;
    bool is_drawing = false;
    std::optional<spline::TenonSettings> tenon;
    std::vector<nlohmann::ordered_json> loaded;

    bool closed_mode() const override { return closed; }
    bool editing() const override { return true; }
    // Supplies the JSON saved with a run. The four points are a fixed unit square unrelated to
    // patches or open, which carry the geometry that is cut; only the closed flag follows the
    // test's setting.
    nlohmann::ordered_json state_dict() const override {
        nlohmann::ordered_json curve;
        curve["points"] = nlohmann::ordered_json::array({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
        curve["tangents"] = nlohmann::ordered_json::array({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        curve["closed"] = closed;
        return {{"curve", curve}};
    }
    std::vector<spline::PatchPtr> all_patches() override { return patches; }
    std::optional<OpenInputs> open_inputs() override { return open; }
    void add_current_to_finished() override { ++finished; }
    void clear_finished() override { ++cleared; }
    void show_section_curves(const std::vector<spline::SectionCurve>& curves) override { sections = curves; }
    void set_cut_since_edit(bool value) override { cut_since_edit = value; }
    bool drawing() const override { return is_drawing; }
    std::optional<spline::TenonSettings> tenon_settings() const override { return tenon; }
    // Records the data before deciding, so loaded also holds states that are turned down. An empty
    // loaded therefore proves that no file got as far as the session. Acceptance depends on the
    // "plane" key alone.
    bool load_state(const nlohmann::ordered_json& data) override {
        loaded.push_back(data);
        return data.contains("plane");
    }
};

// The captured lines that read as French: words the program's English log never uses.
std::vector<std::string> french_lines(const test::LogCapture& log) {
    // Spaces bound the short words so that " sur " does not match "surface", while stems such as "
    // sommet" stay open at the end to catch plurals. The match is case-sensitive.
    static const char* const words[] = {" sur ", " sous ", " taille ", " retire", " arete", " sommet", " gardee",
                                        " courbe", " polyligne", " sans ", " moitie", " aucun", " bord "};
    std::vector<std::string> out;
    for (const std::string& line : log.captured())
        for (const char* word : words)
            if (line.find(word) != std::string::npos) {
                // One hit is enough: the break keeps a line with several French words from being
                // listed more than once.
                out.push_back(line);
                break;
            }
    return out;
}

// A closed curve around the body's section at a height, a little inside the skin.
spline::PatchPtr section_membrane(const geom::IndexedMesh& mesh, double fraction) {
    // The largest side of the bounding box sets the scale, so the margin and the two offsets
    // derived from it follow the size of the body. A box of 40 x 20 x 10 gives size 40.
    const double size = (mesh.V.colwise().maxCoeff() - mesh.V.colwise().minCoeff()).maxCoeff();
    const double margin = spline::MARGIN_RATIO * size;
    return spline::build_patch_surface(bench::drawn_section_loop(mesh, fraction, 0.1 * margin, 0.2 * margin), size);
}

// A wavy open curve across the body seen from the front.
cut_by_plane::SplineCutClient::OpenInputs open_line(const geom::IndexedMesh& mesh) {
    const spline::Vec3 lo = mesh.V.colwise().minCoeff().transpose(), hi = mesh.V.colwise().maxCoeff().transpose();
    cut_by_plane::SplineCutClient::OpenInputs in;
    // The three axes form a right-handed frame: u x v = (1,0,0) x (0,0,1) = (0,-1,0), which is the
    // normal. Changing one axis means changing the others with it.
    in.plane.normal = spline::Vec3(0, -1, 0);
    in.plane.u = spline::Vec3(1, 0, 0);
    in.plane.v = spline::Vec3(0, 0, 1);
    // The line runs at 43.7 % of the height, an uneven fraction rather than the middle of the
    // body.
    const double w = hi.x() - lo.x(), zc = lo.z() + 0.437 * (hi.z() - lo.z());
    for (int i = 0; i <= 40; ++i) {
        // The 41 points overshoot the body on both sides so that the line crosses it completely.
        // With lo.x = 0 and w = 100, i = 0 gives x = -50 + 200 * 0.3183 / 40, about -48.4, and i =
        // 40 gives about 151.6.
        const double x = lo.x() - 0.5 * w + 2.0 * w * (i + 0.3183) / 40.0;
        // The wave's amplitude is 4 % of the width, so for w = 100 the line stays within 4 mm of
        // zc.
        in.line.emplace_back(x, 0.0, zc + 0.04 * w * std::sin(9.0 * x / w));
    }
    return in;
}

}  // namespace

// Each test slot gets its own window, work folder and client from init(), and cleanup() drops the
// window afterwards. Tests with a mesh go through open(), which hands the run a pointer to
// client_; from then on a test steers the run by setting client_'s fields and reads back what the
// run reported there.
class TestSplineCut : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void open_cut_writes_pieces_and_ctrl_z_restores_the_body();
    void closed_preview_then_cut();
    void joined_question_adds_a_curve_or_pre_cuts();
    void grazing_curve_is_refused_after_its_shifts();
    void failed_piece_write_leaves_the_workzone_as_it_was();
    void saved_curves_load_in_their_own_mode();
    void leaving_spline_mode_stops_the_running_cut();

private:
    // Returns null when the mesh is absent, the load fails, the sewing does not end in time or the
    // command is not found. Callers must check the pointer before using it.
    SplineCutRun* open(const std::string& mesh_name);
    // Waits 300 ms with events running so that pending repaints land in the grab. A failed QVERIFY
    // in here returns from this helper alone: the test is marked as failed, but the calling slot
    // carries on.
    void save_view(const char* name) {
        QTest::qWait(300);
        const QImage shot = win_->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(qpath(test::artifacts_dir() / name)));
    }
    // Gives the main window the focus back after a dialog or a grab, before the test goes on with
    // keys or another run.
    void reactivate() {
        win_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    }

    // Must go before client_, because the run keeps a raw pointer to it. Member order alone would
    // destroy client_ first, so cleanup() resets the window explicitly while client_ is still
    // alive.
    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
    fs::path body_;
    geom::IndexedMesh mesh_;
    Client client_;
};

void TestSplineCut::init() {
    // Naming the folder after the running slot keeps the tests from seeing each other's pieces,
    // which matters because they expect numbering to start at 001.
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    win_->resize(1280, 800);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    win_->set_project_dir(zone_);
    // Assigned in place, so the address given to a run stays valid while counters and settings
    // from the previous test are wiped.
    client_ = Client{};
}

void TestSplineCut::cleanup() { win_.reset(); }

SplineCutRun* TestSplineCut::open(const std::string& mesh_name) {
    const auto source = test::shared_mesh(mesh_name);
    if (!source) return nullptr;
    body_ = zone_ / source->filename();
    // The cut moves the body out of the work folder, so it works on a copy and the shared mesh
    // stays where it is.
    fs::copy_file(*source, body_);
    // Kept as the reference geometry: the tests build their curves from it and compare the pieces'
    // total volume with it.
    mesh_ = geom::from_polydata(io::read_piece_polydata(body_));
    if (!controllers::load_stl_from_path(*win_, body_, false, false, false)) return nullptr;
    // Loading can leave a sewing job running on the mesh. The curve tools are opened only once it
    // has ended, with 20 s allowed.
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 20000)) return nullptr;
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    if (!command) return nullptr;
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->confirm_cut_by_plane();
    auto& run = cut_by_plane::spline_cut_run(*command);
    run.set_client(&client_);
    return &run;
}

void TestSplineCut::open_cut_writes_pieces_and_ctrl_z_restores_the_body() {
    if (!test::shared_data_dir()) QSKIP("shared meshes not present");
    SplineCutRun* run = open("fandisk_13k.stl");
    QVERIFY(run);
    client_.open = open_line(mesh_);
    // The checks below follow without any waiting, so the call has to return with the pieces
    // written and the body moved.
    run->execute_cut_spline();
    QVERIFY(!fs::exists(body_));
    QVERIFY(fs::exists(zone_ / "fandisk_13k-001.stl"));
    QVERIFY(fs::exists(zone_ / "fandisk_13k-002.stl"));
    QVERIFY(closed_piece(zone_ / "fandisk_13k-001.stl"));
    QVERIFY(closed_piece(zone_ / "fandisk_13k-002.stl"));
    QVERIFY(volume_of(zone_ / "fandisk_13k-001.stl") >= volume_of(zone_ / "fandisk_13k-002.stl"));
    bool backed_up = false;
    // Matches on the start of the name alone, which leaves room for anything the backup adds after
    // the stem.
    for (const auto& name : backup_files(zone_)) backed_up = backed_up || name.rfind("_backup/fandisk_13k", 0) == 0;
    QVERIFY(backed_up);
    QVERIFY(client_.cut_since_edit);
    // The window moves on to piece 001, the larger one, rather than staying on a body that no
    // longer exists at its path.
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(zone_ / "fandisk_13k-001.stl"));
    // The curve file records the cut.
    std::ifstream curve(zone_ / "_Spline" / "spline-001.json");
    QVERIFY(curve.good());
    const auto saved = nlohmann::ordered_json::parse(curve);
    // Only the prefix is compared; the rest of the outcome text is free to vary.
    QVERIFY(saved.value("outcome", std::string()).rfind("cut: ", 0) == 0);
    save_view("spline_open_cut_pieces.png");

    reactivate();
    // The key goes to the 3D view's widget, and the result is polled because the undo may need the
    // event loop to finish.
    QTest::keyClick(static_cast<QWidget*>(win_->vtk_widget), Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(win_->current_stl_path(), std::optional<fs::path>(body_));
    QVERIFY(fs::exists(body_));
    QVERIFY(!fs::exists(zone_ / "fandisk_13k-001.stl"));
}

void TestSplineCut::closed_preview_then_cut() {
    if (!test::shared_data_dir()) QSKIP("shared meshes not present");
    SplineCutRun* run = open("fandisk_13k.stl");
    QVERIFY(run);
    client_.closed = true;
    client_.patches = {section_membrane(mesh_, 0.563)};
    // Installed before the preview starts, so it collects the whole run up to the language checks
    // at the end.
    test::LogCapture log(core::LogLevel::Info);
    // In spline mode the plane and its gizmo are not shown.
    win_->tools.get<cut_by_plane::CutByPlaneCommand>()->_teardown_cut_by_plane_visuals();
    run->preview_cut_spline();
    // Accepts either state, since the worker may already have delivered its preview when the call
    // returns.
    QVERIFY(run->worker() || run->previewing());
    QTRY_VERIFY_WITH_TIMEOUT(run->previewing(), 120000);
    QVERIFY(!run->preview_actors().empty());
    // The body is made see-through while previewing so that the cut faces inside it can be seen.
    QCOMPARE(win_->mesh->GetProperty()->GetOpacity(), 0.3);
    // Nothing written while the preview is shown.
    QVERIFY(fs::exists(body_));
    QVERIFY(!fs::exists(zone_ / "fandisk_13k-001.ply") && !fs::exists(zone_ / "fandisk_13k-001.stl"));
    QVERIFY(!client_.cut_since_edit);
    save_view("spline_closed_preview.png");

    // Switching the tenon on replays the second stage on the kept prepared cut, in place: the
    // cut faces shown now carry the tenon's walls.
    const auto cap_cells = [run] {
        // Sums the polygons of every preview actor whose input is a vtkPolyData. It reads the
        // actors afresh at each call, so it stays valid after the run replaces them.
        vtkIdType cells = 0;
        for (vtkActor* actor : run->preview_actors())
            if (auto* pd = vtkPolyData::SafeDownCast(actor->GetMapper()->GetInput())) cells += pd->GetNumberOfPolys();
        return cells;
    };
    const vtkIdType bare = cap_cells();
    // Default settings are enough to switch the tenon on; the run picks them up through the
    // client's tenon_settings().
    client_.tenon = spline::TenonSettings{};
    run->tenon_changed(false);
    // Read straight after the call, before any event processing could put another message in its
    // place.
    const QString updated = win_->statusBar()->currentMessage();
    QCOMPARE(updated, QString("Preview updated."));
    // A different polygon count proves the shown faces were rebuilt; the status message alone
    // would not.
    QVERIFY(cap_cells() != bare);
    QVERIFY(run->previewing());
    QVERIFY(!run->preview_actors().empty());
    save_view("spline_closed_preview_tenon.png");

    // With a preview on screen this writes the result without another wait: the pieces are checked
    // as soon as it returns.
    run->execute_cut_spline();
    QVERIFY(!run->previewing());
    QVERIFY(!fs::exists(body_));
    std::vector<fs::path> pieces;
    for (const auto& name : root_files(zone_))
        if (name.rfind("fandisk_13k-", 0) == 0) pieces.push_back(zone_ / name);
    // The numbers have a fixed width, so sorting by path puts 001 before 002 and index 0 is the
    // piece expected to be larger.
    std::sort(pieces.begin(), pieces.end());
    QCOMPARE(pieces.size(), std::size_t(2));
    QVERIFY(closed_piece(pieces[0]) && closed_piece(pieces[1]));
    QVERIFY(volume_of(pieces[0]) >= volume_of(pieces[1]));
    // The tolerance is relative: for a body of 10000 mm3 the two pieces together may differ from
    // it by less than 1 mm3. A gap, an overlap or a missing part between them would show up here.
    QVERIFY(std::abs(volume_of(pieces[0]) + volume_of(pieces[1]) - geom::signed_volume(mesh_)) <
            1e-4 * geom::signed_volume(mesh_));
    QVERIFY(client_.cut_since_edit);
    QCOMPARE(client_.cleared, 1);
    save_view("spline_closed_pieces.png");

    // The log reads in English, and a closed curve saved without a polyline is the normal case.
    const auto french = french_lines(log);
    QVERIFY2(french.empty(), french.empty() ? "" : french.front().c_str());
    QVERIFY(log.any_containing("Tenon: characteristic size "));
    QVERIFY(log.any_containing("spline-001 is a closed curve: JSON only, no PLY or DXF"));
    for (const std::string& line : log.captured())
        QVERIFY2(line.rfind("WARNING:", 0) != 0 || line.find("spline-00") == std::string::npos, line.c_str());
}

void TestSplineCut::joined_question_adds_a_curve_or_pre_cuts() {
    if (!test::shared_data_dir()) QSKIP("shared meshes not present");
    SplineCutRun* run = open("anchor_1k.stl");
    QVERIFY(run);
    client_.closed = true;
    client_.patches = {section_membrane(mesh_, 0.5)};
    std::vector<double> gaps;
    // Stands in for the real cut and reports a joined result whenever the half gap is zero, so the
    // question comes up without needing a body that really stays in one part. Each call's half gap
    // is recorded to check the sequence of attempts.
    run->set_engine([&](const geom::IndexedMesh& model, const std::vector<spline::PatchPtr>&, const std::optional<geom::Rgb>&,
                        double half_gap, std::shared_ptr<spline::PatchReuse>, const spline::CancelProbe&,
                        const std::optional<spline::TenonSettings>&) {
        gaps.push_back(half_gap);
        spline::PatchCutResult r;
        if (half_gap > 0.0) r.pieces = {model};  // the pre-cut: one piece with its slits
        else r.joined = true;
        return r;
    });
    // Arms a one-shot answer that clicks the button with the given object name. It must be armed
    // before the run starts, because the question is modal and would otherwise wait for a user.
    const auto answer = [](const char* button) {
        return test::on_next_dialog<QMessageBox>(
            [button](QMessageBox* box) { box->findChild<QPushButton*>(button)->click(); }, "cut_spline_joined_question");
    };
    {
        auto watch = answer("add");
        run->preview_cut_spline();
        // Waits for both the answer and the end of the worker: the click alone does not mean the
        // run has finished its bookkeeping.
        QTRY_VERIFY_WITH_TIMEOUT(*watch && !run->worker(), 60000);
    }
    QCOMPARE(client_.finished, 1);
    QVERIFY(!run->previewing());
    std::ifstream curve(zone_ / "_Spline" / "spline-001.json");
    QVERIFY(curve.good());
    QCOMPARE(nlohmann::ordered_json::parse(curve).value("outcome", std::string()), std::string("joined: another curve"));

    reactivate();
    {
        // The same curve is run again, and the other answer now leads to a second engine call with
        // a gap instead of stopping.
        auto watch = answer("precut");
        run->preview_cut_spline();
        QTRY_VERIFY_WITH_TIMEOUT(run->previewing(), 60000);
        QVERIFY(*watch);
    }
    // The first 0.0 is the run answered with "add", the second is the new run's plain attempt, and
    // the last value is the pre-cut that followed the "precut" answer.
    QCOMPARE(gaps, (std::vector<double>{0.0, 0.0, spline::JOINED_HALF_GAP_MM}));
    run->execute_cut_spline();
    QVERIFY(fs::exists(zone_ / "anchor_1k-001.stl"));
    // A pre-cut leaves the body in one piece, so a second file would mean it had been split or
    // written twice.
    QVERIFY(!fs::exists(zone_ / "anchor_1k-002.stl"));
    QVERIFY(!fs::exists(body_));
}

void TestSplineCut::grazing_curve_is_refused_after_its_shifts() {
    if (!test::shared_data_dir()) QSKIP("shared meshes not present");
    SplineCutRun* run = open("anchor_1k.stl");
    QVERIFY(run);
    client_.closed = true;
    client_.patches = {section_membrane(mesh_, 0.5)};
    int calls = 0;
    run->set_engine([&](const geom::IndexedMesh&, const std::vector<spline::PatchPtr>&, const std::optional<geom::Rgb>&,
                        double, std::shared_ptr<spline::PatchReuse>, const spline::CancelProbe&,
                        const std::optional<spline::TenonSettings>&) -> spline::PatchCutResult {
        spline::SplineCutError e("the membrane only grazes the skin");
        // Marks the failure as worth another try with a shifted curve, which is what makes the run
        // call the engine again.
        e.retry_shift = true;
        // The post-increment numbers each attempt's section from 0 to 5, which lets the test see
        // which attempt's curves the client is shown in the end.
        e.section_curves = {spline::SectionCurve{calls++, {}, false, 0}};
        throw e;
    });
    auto text = std::make_shared<QString>();
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
        run->preview_cut_spline();
        QTRY_VERIFY_WITH_TIMEOUT(*watch, 60000);
    }
    // One attempt with the curve as drawn, then five shifted ones.
    QCOMPARE(calls, 6);
    QVERIFY2(text->contains("even after shifting it by up to 0.5 mm"), qPrintable(*text));
    QCOMPARE(client_.sections.size(), std::size_t(1));
    QCOMPARE(client_.sections.front().index, 0);  // the unshifted attempt's section
    QVERIFY(!fs::exists(zone_ / "_Spline" / "spline-001.json"));  // a new curve file goes with the refusal
    QVERIFY(fs::exists(body_));
}

void TestSplineCut::failed_piece_write_leaves_the_workzone_as_it_was() {
    if (!test::shared_data_dir()) QSKIP("shared meshes not present");
    SplineCutRun* run = open("fandisk_13k.stl");
    QVERIFY(run);
    // Both snapshots are taken before the run, so the comparison after the failure catches files
    // left behind as well as files lost.
    const auto before = root_files(zone_);
    const auto backups = backup_files(zone_);
    client_.open = open_line(mesh_);
    int calls = 0;
    run->set_piece_writer([&](vtkPolyData* piece, const fs::path& path, spline::ColourKind kind,
                              const std::optional<Eigen::Matrix4d>& xform) {
        // Failing on the second call is the hard case: the first piece has already been written
        // and has to be taken away again. Other calls go through to the real writer.
        if (++calls == 2) throw std::runtime_error("disk full");
        spline::write_spline_piece(piece, path, kind, xform);
    });
    auto text = std::make_shared<QString>();
    {
        auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
        run->execute_cut_spline();
        QTRY_VERIFY(*watch);
    }
    QCOMPARE(*text, QString("Cut failed. Output files missing."));
    // Equal sets mean that the body is back or untouched and that the first piece is gone.
    QCOMPARE(root_files(zone_), before);
    QCOMPARE(backup_files(zone_), backups);
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(body_));
    QVERIFY(!client_.cut_since_edit);
    QVERIFY(!fs::exists(zone_ / "_Spline" / "spline-001.json"));
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    // A failed cut must not leave an undo entry, or Ctrl+Z would try to restore something that did
    // not happen.
    QVERIFY(command->undo_stack().empty());

    // The next cut writes only its own pieces: nothing staged by the failed one follows.
    reactivate();
    // An empty function puts the standard writer back, so this second cut can succeed with the
    // same curve and body.
    run->set_piece_writer({});
    run->execute_cut_spline();
    std::set<std::string> pieces;
    for (const auto& name : root_files(zone_))
        if (name.rfind("fandisk_13k-", 0) == 0) pieces.insert(name);
    // Compared as an exact set: a leftover from the failed run would add a name or push the
    // numbering past 002.
    QCOMPARE(pieces, (std::set<std::string>{"fandisk_13k-001.stl", "fandisk_13k-002.stl"}));
}

// Needs no body, only curve files in the work folder, so it runs without the shared meshes. Each
// refusal is identified by its status message, and the final load reuses a file that was refused
// earlier for the session's state alone.
void TestSplineCut::saved_curves_load_in_their_own_mode() {
    auto* command = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    QVERIFY(command);
    auto& run = cut_by_plane::spline_cut_run(*command);
    run.set_client(&client_);
    // Builds a complete saved state, with the "plane" entry that the client requires before it
    // accepts a load.
    const auto state = [](bool closed) {
        nlohmann::ordered_json curve;
        curve["points"] = nlohmann::ordered_json::array({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 3}});
        curve["tangents"] = nlohmann::ordered_json::array({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
        curve["closed"] = closed;
        nlohmann::ordered_json plane = {{"origin", {0, 0, 0}}, {"normal", {0, 0, 1}}, {"u", {1, 0, 0}}, {"v", {0, -1, 0}}};
        return nlohmann::ordered_json{{"curve", curve}, {"plane", plane}};
    };
    const auto closed_file = spline::save_curve_files(zone_, state(true));
    const auto open_file = spline::save_curve_files(zone_, state(false));
    QVERIFY(closed_file && open_file);
    const auto status = [this] { return win_->statusBar()->currentMessage(); };

    client_.closed = true;
    QVERIFY(!run._load_cut_spline_file(open_file->json));
    QCOMPARE(status(), QString("This curve was drawn in the other Spline mode (open / closed)."));
    // The file now matches the mode, so the unfinished drawing is the one reason left to refuse
    // it.
    client_.is_drawing = true;
    QVERIFY(!run._load_cut_spline_file(closed_file->json));
    QCOMPARE(status(), QString("Finish or clear the current curve first."));
    client_.is_drawing = false;
    {
        // The inner scope closes the stream, which flushes the text to disk before the load reads
        // it. The missing closing brace makes the JSON invalid.
        std::ofstream broken(zone_ / "_Spline" / "broken.json");
        broken << "{\"curve\": 3";
    }
    QVERIFY(!run._load_cut_spline_file(zone_ / "_Spline" / "broken.json"));
    QCOMPARE(status(), QString("This curve file cannot be used: the file is unreadable or not a JSON object."));
    // Coordinates beyond the bounds are refused before the session sees them.
    {
        auto far = state(true);
        // 1e308 is still a finite double and valid JSON, so it gets past the parser and only the
        // range check can stop it.
        far["curve"]["points"][1] = {1e308, 0.0, 0.0};
        std::ofstream(zone_ / "_Spline" / "far.json") << far.dump();
    }
    QVERIFY(!run._load_cut_spline_file(zone_ / "_Spline" / "far.json"));
    QCOMPARE(status(), QString("This curve file cannot be used: its curve reaches beyond 1000000 mm."));
    // All four refusals must happen in the run itself, before load_state() is called.
    QVERIFY(client_.loaded.empty());

    // The closed curve on screen is kept as a finished curve, the loaded one becomes current.
    QVERIFY(run._load_cut_spline_file(closed_file->json));
    QCOMPARE(client_.finished, 1);
    QCOMPARE(client_.loaded.size(), std::size_t(1));
    QCOMPARE(status(), QString("Curve %1 loaded.").arg(QString::fromStdString(closed_file->stem)));
}

void TestSplineCut::leaving_spline_mode_stops_the_running_cut() {
    if (!test::shared_data_dir()) QSKIP("shared meshes not present");
    SplineCutRun* run = open("anchor_1k.stl");
    QVERIFY(run);
    client_.closed = true;
    client_.patches = {section_membrane(mesh_, 0.5)};
    // Atomic because the engine sets it on the worker's thread while the test polls it from the
    // main one.
    std::atomic<bool> started{false};
    run->set_engine([&](const geom::IndexedMesh&, const std::vector<spline::PatchPtr>&, const std::optional<geom::Rgb>&,
                        double, std::shared_ptr<spline::PatchReuse>, const spline::CancelProbe& cancel,
                        const std::optional<spline::TenonSettings>&) -> spline::PatchCutResult {
        // From here the engine spins until the cancel probe says stop, then throws. It can end no
        // other way, so each run has to be cancelled for its worker to finish.
        started = true;
        while (!cancel()) QThread::msleep(5);
        throw Cancelled();
    });
    // The progress dialog's Cancel stops the run.
    run->preview_cut_spline();
    QVERIFY(run->worker() && run->progress_dialog());
    // Waiting for the engine to start makes sure the click interrupts a cut in progress and not
    // one still being set up.
    QTRY_VERIFY(started.load());
    // The curve file is already there while the cut runs, which gives the later check of its
    // removal its meaning.
    QVERIFY(fs::exists(zone_ / "_Spline" / "spline-001.json"));
    // Without a name, findChild returns the first push button found in the dialog.
    QTest::mouseClick(run->progress_dialog()->findChild<QPushButton*>(), Qt::LeftButton);
    QTRY_VERIFY(!run->worker() && !run->progress_dialog());
    QCOMPARE(win_->statusBar()->currentMessage(), QString("Cut cancelled."));
    QVERIFY(!fs::exists(zone_ / "_Spline" / "spline-001.json"));

    // So does leaving spline mode.
    reactivate();
    started = false;
    // Cleared so that the "Cut cancelled." seen at the end has to come from this second run and
    // not from the first.
    win_->statusBar()->clearMessage();
    run->preview_cut_spline();
    QVERIFY(run->worker());
    QTRY_VERIFY(started.load());
    QVERIFY(fs::exists(zone_ / "_Spline" / "spline-001.json"));
    // Detaching the client lets go of the worker and the dialog before the call returns; both are
    // checked with no wait.
    run->set_client(nullptr);
    QVERIFY(!run->worker());
    QVERIFY(!run->progress_dialog());
    // The cancellation arrives afterwards and does its bookkeeping: the new curve file goes.
    QTRY_VERIFY(!fs::exists(zone_ / "_Spline" / "spline-001.json"));
    QTRY_COMPARE(win_->statusBar()->currentMessage(), QString("Cut cancelled."));
    QVERIFY(fs::exists(body_));
}

int main(int argc, char** argv) {
    // The variables must be set before the application and its windows exist, so that settings are
    // read from and written to a scratch folder and not the user's own.
    const auto config = test::scratch_dir("spline_cut_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default surface format has to be in place before the QApplication is created, so that
    // the OpenGL contexts made later use it.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestSplineCut test;
    // qExec returns the number of failed tests, so the process exits with 0 only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_spline_cut.moc"
