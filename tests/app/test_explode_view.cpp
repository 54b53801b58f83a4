// The Explode view: loading a results folder, explosion vectors with explode, tighten and
// reset, the look of a piece by its state, additions and removals, the HUD with its lines,
// labels and counter, picking with the selection rules, the keys, the right-button gesture
// and the scene menu; then the view in the Explode mode of the main window, with a screenshot.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/joint_mode.hpp"
#include "core/utils.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "surfacic/split_runner.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/icon_provider.hpp"

#include "body_fixtures.hpp"
#include "box_fixtures.hpp"
#include "dialog_driver.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QMenu>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSurfaceFormat>
#include <QTest>

#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCamera.h>
#include <vtkMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>

#include <cmath>
#include <memory>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::widgets::ExplodeViewWidget;
using morcela::ui::widgets::Vec3;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }
// The view reports its pieces and its selection as normalised paths, while its signals carry the
// paths as loaded. Expected values for the first kind go through here, those for the second
// through qpath alone.
QString norm(const fs::path& p) { return ui::widgets::_normalize_path(qpath(p)); }

// A closed box from lo to hi.
geom::IndexedMesh box(const Vec3& lo, const Vec3& hi) {
    geom::IndexedMesh mesh = test::box_mesh(0.0, 1.0);
    // Each coordinate of the unit box is 0 or 1, so it lands on lo or on hi: with lo -50 and hi
    // 50, 0 gives -50 and 1 gives 50. Keep lo below hi on each axis, since a negative width
    // mirrors the box and turns its faces inside out.
    for (int i = 0; i < mesh.V.rows(); ++i)
        for (int a = 0; a < 3; ++a) mesh.V(i, a) = lo[a] + mesh.V(i, a) * (hi[a] - lo[a]);
    return mesh;
}

void write_box(const fs::path& path, const Vec3& lo, const Vec3& hi) {
    // The parent is created first, so a test can name a piece in a subfolder such as to-check/
    // without preparing it.
    fs::create_directories(path.parent_path());
    io::write_stl(path, box(lo, hi));
}

// A box PLY whose vertices carry one colour.
void write_painted_box(const fs::path& path, const Vec3& lo, const Vec3& hi, geom::Rgb colour) {
    fs::create_directories(path.parent_path());
    geom::IndexedMesh mesh = box(lo, hi);
    // The colour list needs one entry per face, so its size follows the rows of F.
    mesh.face_rgb.assign(static_cast<std::size_t>(mesh.F.rows()), colour);
    io::write_ply(path, mesh);
}

// The diffuse colour alone is read, since VTK keeps ambient, diffuse and specular colours apart.
std::array<double, 3> colour_of(vtkActor* actor) {
    std::array<double, 3> c{};
    actor->GetProperty()->GetDiffuseColor(c.data());
    return c;
}

// The result is compared with colour_of through ==, without a tolerance, so the same division by
// 255.0 as in the view is needed: 255 gives exactly 1.0.
std::array<double, 3> unit(const core::Rgb& c) { return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0}; }

// Compares axis by axis with an absolute tolerance. The fuzzy comparison QCOMPARE uses for doubles
// is relative, so it would reject 1e-12 against 0, a value that positions back at their origin may
// well take.
bool near(const Vec3& a, const Vec3& b, double tol = 1e-9) {
    return std::abs(a[0] - b[0]) <= tol && std::abs(a[1] - b[1]) <= tol && std::abs(a[2] - b[2]) <= tol;
}

// Gives the place of a piece after mm of explosion. The offset is a factor per axis and not a
// direction of length 1: -0.5 on x with 10 mm moves the piece by -5 mm.
Vec3 add_steps(const Vec3& from, const Vec3& unit_offset, double mm) {
    return {from[0] + unit_offset[0] * mm, from[1] + unit_offset[1] * mm, from[2] + unit_offset[2] * mm};
}

// A top-level window with a status bar and the HUD text panel.
class PanelWindow : public QMainWindow, public view::OverlayOwner {
public:
    // load() makes the view the central widget; before that call this is null.
    QWidget* overlay_view_widget() const override { return centralWidget(); }
    bool offers_hud_panel() const override { return true; }
    // A second call with the same key replaces the text and the index, so the map holds the
    // current state of the panel and not its history.
    void hud_panel_set_line(const std::string& key, const std::string& text, int index) override {
        lines[key] = {text, index};
    }
    void hud_panel_remove_line(const std::string& key) override { lines.erase(key); }
    void hud_panel_clear() override { lines.clear(); }
    std::map<std::string, std::pair<std::string, int>> lines;
};

// Adds nothing to the base callbacks: the run is judged by the files it leaves in the output
// folder.
struct SplitDone : surfacic::SplitCallbacks {};

// The engine's Split of model over a grid of n boxes, male/female when a tenon is at hand.
fs::path split_model(const fs::path& zone, const fs::path& model, const std::array<int, 3>& n) {
    const auto bounds = io::read_stl_bounds(model);
    // The bounds come as min and max per axis, x first, hence the even indices for lo and the odd
    // ones for hi. The margin of 1 keeps the model's outer faces off the faces of the grid: a box
    // of 60 x 40 x 30 from the origin gets a grid from -1 to 61, 41 and 31.
    const planning::Vec3 lo{bounds[0] - 1, bounds[2] - 1, bounds[4] - 1};
    const planning::Vec3 hi{bounds[1] + 1, bounds[3] + 1, bounds[5] + 1};
    surfacic::SplitJob job;
    job.model_path = model;
    // The folder is derived from the zone and the model. The main window later finds the same
    // results from these two, so both must be the ones passed to show_explode_mode.
    job.output_dir = surfacic::recreate_split_results_dir(zone, model);
    job.cube_queue = test::grid_boxes(lo, hi, n);
    for (auto& cube : job.cube_queue) cube.max_tenons_per_face = 1;
    job.max_parallel = 4;
    const fs::path tenon = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    // Joint mode and template are set together or not at all; without the tenon file the job keeps
    // its default joint and the split still runs.
    if (fs::exists(tenon)) {
        job.joint_mode = *core::joint_mode_from_name("male_female");
        job.tenon_template = tenon;
    }
    SplitDone done;
    // Callers list the pieces as soon as this function returns, so the run has to be finished here
    // and not merely started.
    surfacic::run_surfacic_split(job, done);
    return job.output_dir;
}

// Shows the window on model, in the Workzone zone whose results it splits, and enters Explode.
void show_explode_mode(ui::MainWindow& win, const fs::path& zone, const fs::path& model) {
    // A failed QVERIFY in a helper returns from the helper only. Callers therefore check
    // QTest::currentTestFailed() before they use the window.
    win.resize(1400, 900);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    QVERIFY(controllers::load_stl_from_path(win, model, false, false, false));
    // Loading can leave a sew running on the model, so the mode is asked for only once that has
    // ended, with 20 s allowed for a large mesh.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(win), 20000);
    // The project folder is set before the action states are refreshed, because whether Explode is
    // available depends on the results found for the model in that folder.
    win.set_project_dir(zone);
    win.update_action_states();
    win.mode_manager->request(ui::modes::AppMode::EXPLODE);
}

}  // namespace

// QTest runs init() before and cleanup() after each test and each data row, so every row starts
// with a new window and no view. Most tests write pieces into results_, call load(), then work on
// view_. The last two build their own ui::MainWindow and leave view_ null.
class TestExplodeView : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void loads_the_pieces_of_a_results_folder();
    void missing_or_empty_folder_shows_the_empty_message();
    void piece_labels_data();
    void piece_labels();
    void explode_tighten_and_reset_follow_the_vectors();
    void a_typical_extent_of_zero_never_moves_that_axis();
    void appearance_follows_the_piece_state_data();
    void appearance_follows_the_piece_state();
    void painted_pieces_show_their_vertex_colours();
    void palette_repeats_after_twelve_pieces();
    void removing_and_adding_pieces_rebuild_the_vectors();
    void hud_buttons_and_lines();
    void hud_without_icons_keeps_its_lines();
    void counter_counts_visible_pieces();
    void labels_follow_visibility_and_the_toggle();
    void click_selection_rules_data();
    void click_selection_rules();
    void hidden_piece_is_not_picked();
    void keys_of_the_view_data();
    void keys_of_the_view();
    void r_key_puts_the_pieces_back();
    void right_click_on_pieces_asks_the_tree_menu();
    void right_click_on_background_opens_the_scene_menu();
    void right_drag_opens_no_menu();
    void long_press_opens_the_menu_while_held();
    void save_scene_without_workzone_warns();
    void display_coordinates_use_the_pixel_ratio();
    void explode_mode_shows_a_split_in_the_main_window();
    void leaving_explode_draws_the_body_once_data();
    void leaving_explode_draws_the_body_once();

private:
    // The results folder of the test, with its pieces.
    fs::path results_;
    // Loads the folder into a shown view in a window; returns the view.
    ExplodeViewWidget* load(const fs::path& folder, bool show_hud = true);
    // The widget position that shows the piece's centroid.
    QPoint screen_pos_of(const fs::path& piece);
    // Sends press and release at one point with no move between them, which the view takes as a
    // click and not as a drag.
    void click(Qt::MouseButton button, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Owns the view too: load() hands the view to the window, and Qt deletes children with their
    // parent.
    std::unique_ptr<PanelWindow> win_;
    // A plain pointer to a widget the window owns. Whoever deletes the view earlier must null it,
    // or cleanup() would dispose of a dead object.
    ExplodeViewWidget* view_ = nullptr;
};

void TestExplodeView::init() {
    // The tests compare exact piece counts, so no pieces from an earlier test may remain in this
    // folder.
    results_ = test::scratch_dir("explode_view") / "splits_model";
    fs::create_directories(results_);
    win_ = std::make_unique<PanelWindow>();
    win_->resize(900, 700);
    // QMainWindow creates its status bar on the first call. The Copy Scene test reads its message
    // from there.
    win_->statusBar();
}

void TestExplodeView::cleanup() {
    // The view is disposed of while its window still exists; resetting win_ afterwards deletes the
    // widget itself.
    if (view_) view_->dispose();
    view_ = nullptr;
    win_.reset();
    // This setting and the icon folders below are shared by the whole process. A failed check
    // leaves a test at once, so they are put back here and not at the end of the tests that change
    // them.
    core::update_general_parameters([](core::GeneralParameters& p) { p.hud_text_in_panel = false; });
    widgets::set_icon_root_candidates({});
}

ExplodeViewWidget* TestExplodeView::load(const fs::path& folder, bool show_hud) {
    // Callers use view_ and mostly ignore the returned pointer, which is null when the window does
    // not appear in time.
    view_ = new ExplodeViewWidget(win_.get());
    win_->setCentralWidget(view_);
    win_->show();
    if (!QTest::qWaitForWindowExposed(win_.get())) return nullptr;
    const QStringList files = view_->load_all_final_stl(qpath(folder));
    // Looks along +y from slightly above with z up, so +x runs to the right on screen. Pieces laid
    // out along x therefore stand side by side and do not cover each other, which the picking
    // tests depend on.
    view_->plotter()->renderer()->GetActiveCamera()->SetPosition(0, -1, 0.3);
    view_->plotter()->renderer()->GetActiveCamera()->SetViewUp(0, 0, 1);
    // Only the direction matters in the position set above; this call then frames the loaded
    // pieces.
    view_->_reset_camera_view();
    // The second half of loading takes the file list of the first and runs once the camera is in
    // place, since piece labels sit at projected screen points.
    view_->finalize_after_camera_set(files);
    if (show_hud) view_->show_help();
    view_->vtk_widget()->grabFramebuffer();  // one frame: the renderer has its size
    return view_;
}

// Projects the centre of the actor's bounds, which include its current displacement, so the result
// also holds after an explode step. VTK gives device pixels counted from the bottom, Qt wants
// logical pixels from the top: with ratio 2 and height 700, display point (400, 1000) becomes
// (200, 200). The renderer must already have its size, hence the frame drawn in load().
QPoint TestExplodeView::screen_pos_of(const fs::path& piece) {
    vtkRenderer* renderer = view_->plotter()->renderer();
    vtkActor* actor = view_->piece_actor(qpath(piece));
    double b[6];
    actor->GetBounds(b);
    renderer->SetWorldPoint((b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2, 1.0);
    renderer->WorldToDisplay();
    const double* d = renderer->GetDisplayPoint();
    const double r = view_->vtk_widget()->devicePixelRatioF();
    return QPoint(int(std::lround(d[0] / r)), int(std::lround(view_->vtk_widget()->height() - d[1] / r)));
}

void TestExplodeView::click(Qt::MouseButton button, QPoint at, Qt::KeyboardModifiers modifiers) {
    QTest::mouseClick(view_->vtk_widget(), button, modifiers, at);
}

// Eleven files are written and four become pieces. The rest fail by their folder, by their name or
// by their content.
void TestExplodeView::loads_the_pieces_of_a_results_folder() {
    write_box(results_ / "0.0.0_1.stl", {0, 0, 0}, {10, 10, 10});
    write_box(results_ / "to-check" / "0.1.0_1.stl", {20, 0, 0}, {22, 2, 2});
    write_painted_box(results_ / "255_0_0" / "body_7.ply", {0, 20, 0}, {10, 30, 10}, {200, 30, 30});
    write_box(results_ / "0.0.0_1_b2.stl", {40, 0, 0}, {50, 10, 10});
    // Folders starting with an underscore or a dot are passed over even when the file in them is
    // named like a piece. In the results folder itself the name must end in an underscore and a
    // number, which notes.stl and box_.stl do not.
    for (const char* skipped : {"_tenon_used/default_tenon_10 x236.stl", "_tenon_manifests/a_1.stl",
                                ".merge_undo/0.0.0_1.stl", "_old/0.0.0_3.stl", "notes.stl", "box_.stl"})
        write_box(results_ / skipped, {0, 0, 0}, {1, 1, 1});
    // The name is that of a piece but the content cannot be read as a mesh, so the file must
    // appear neither in the paths nor in the count.
    std::ofstream(results_ / "broken_2.stl") << "not a mesh";

    load(results_);
    // The order is part of the check, as palette colours go by position. In plain text order '.'
    // comes before '_', which puts 0.0.0_1.stl ahead of 0.0.0_1_b2.stl.
    QCOMPARE(view_->normalized_paths(),
             (QStringList{norm(results_ / "0.0.0_1.stl"), norm(results_ / "0.0.0_1_b2.stl"),
                          norm(results_ / "255_0_0" / "body_7.ply"), norm(results_ / "to-check" / "0.1.0_1.stl")}));
    QCOMPARE(view_->pieces_loaded(), 4);
    // The count is read from the "x236" in the file name; the folder holds a single tenon file.
    QCOMPARE(view_->tenon_count(), 236);
    QVERIFY(view_->is_painted(qpath(results_ / "255_0_0" / "body_7.ply")));
    QVERIFY(!view_->is_painted(qpath(results_ / "0.0.0_1.stl")));

    // Tenon line present: the toggles line sits on line 4, the help lines above it.
    const view::OverlayLayoutEngine* hud = view_->overlay_engine();
    QVERIFY(hud);
    QCOMPARE(QString(hud->text_actor("explode_help_tenons")->GetInput()), QString(" Tenons (fem/fem): 236"));
    QCOMPARE(QString(hud->text_actor("explode_help_pieces")->GetInput()), QString(" Pieces loaded: 4"));
    QCOMPARE(hud->text_actor("explode_toggles_hint")->GetPosition()[1],
             double(hud->text_line_y(4)));

    // A tenon file without a count gives no tenon line.
    fs::rename(results_ / "_tenon_used" / "default_tenon_10 x236.stl", results_ / "_tenon_used" / "default_tenon_10.stl");
    // Loading again into the same view must drop the old tenon count, and show_help() must then
    // rebuild the lines without the tenon entry.
    view_->load_all_final_stl(qpath(results_));
    view_->show_help();
    QCOMPARE(view_->tenon_count(), 0);
    QVERIFY(!view_->overlay_engine()->text_actor("explode_help_tenons"));
    QCOMPARE(view_->overlay_engine()->text_actor("explode_toggles_hint")->GetPosition()[1],
             double(view_->overlay_engine()->text_line_y(3)));
}

// A folder that does not exist and one that exists without pieces take the same path: no error, no
// counter, and a message that names the folder.
void TestExplodeView::missing_or_empty_folder_shows_the_empty_message() {
    for (const fs::path& folder : {results_ / "missing", results_}) {
        load(folder);
        QCOMPARE(view_->piece_count(), 0);
        const auto text = view_->fallback_text("empty");
        QVERIFY(text);
        QCOMPARE(*text, QString("No split result STL files found.\nDirectory: %1\nGenerate splits to use the Explode View.")
                            .arg(qpath(folder)));
        QVERIFY(!view_->fallback_text("count"));
        // Every pass makes its own view, so this one is disposed of and deleted before the next
        // load. The pointer is nulled because cleanup() would otherwise touch it again.
        view_->dispose();
        delete view_;
        view_ = nullptr;
    }
}

// The paths need not exist, as the label comes from the text alone. Pieces of a split keep their
// whole name, while pieces in extract, cut and colour folders show only what follows the last
// underscore.
void TestExplodeView::piece_labels_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("label");
    QTest::newRow("split piece") << "/w/splits_m/0.1.2_3.stl" << "0.1.2_3";
    QTest::newRow("split piece to check") << "/w/splits_m/to-check/0.1.2_3.stl" << "0.1.2_3";
    // The number stays text, so its leading zeros survive.
    QTest::newRow("extract") << "/w/extract_m/Extract_002.stl" << "002";
    QTest::newRow("cut") << "/w/cut_m/CUT_4.ply" << "4";
    // The direct parent is the colour folder 255_0_0; the results folder that shortens the label
    // is one level higher.
    QTest::newRow("colour folder") << "/w/colors_m/255_0_0/body_7.stl" << "7";
    QTest::newRow("separated body") << "/w/splits_m/0.0.0_1_b2.stl" << "0.0.0_1_b2";
    // The name ends in a number, but outside a results folder it is not shortened.
    QTest::newRow("no results folder") << "/w/other/part_5.stl" << "part_5";
    QTest::newRow("not a piece name") << "/w/splits_m/whole.stl" << "whole";
}

void TestExplodeView::piece_labels() {
    QFETCH(QString, path);
    QFETCH(QString, label);
    QCOMPARE(ui::widgets::_piece_label(path), label);
}

void TestExplodeView::explode_tighten_and_reset_follow_the_vectors() {
    const fs::path a = results_ / "a_1.stl", b = results_ / "a_2.stl";
    // Two boxes 100 mm long in x, side by side, with centres at x = 0 and x = 100 and equal in y
    // and z. The expected vectors thus have an x part only.
    write_box(a, {-50, -25, -25}, {50, 25, 25});
    write_box(b, {50, -25, -25}, {150, 25, 25});
    load(results_);
    // The mean centre is x = 50 and the pieces are 100 mm long, so the offsets are (0 - 50) / 100
    // = -0.5 and (100 - 50) / 100 = 0.5. Neighbours are one unit apart, so one step opens a gap of
    // exactly one step length.
    QVERIFY(near(*view_->unit_offset(qpath(a)), {-0.5, 0, 0}));
    QVERIFY(near(*view_->unit_offset(qpath(b)), {0.5, 0, 0}));
    QCOMPARE(view_->step_mm(), 10.0);  // the diagonal, ~212 mm, over 50 is below 10

    const auto gap = [&] { return (*view_->piece_position(qpath(b)))[0] - (*view_->piece_position(qpath(a)))[0]; };
    view_->explode_step(1);
    QCOMPARE(gap(), 10.0);
    QVERIFY(near(*view_->piece_position(qpath(a)), {-5, 0, 0}));
    // One step out and three in leave -2 steps. Piece a then sits at -0.5 * 10 * -2 = 10 and b at
    // -10, so the gap is -20: tightening does not stop at the original position.
    for (int i = 0; i < 3; ++i) view_->explode_step(-1);
    QVERIFY(near(*view_->piece_position(qpath(a)), {10, 0, 0}));  // two steps inward: overlapping
    QCOMPARE(gap(), -20.0);

    // The label follows its piece.
    vtkRenderer* renderer = view_->plotter()->renderer();
    // Piece a is centred on the origin and has moved by 10, so its centroid is now at (10, 0, 0).
    // The label is placed on whole display pixels, hence the rounding in the comparison.
    renderer->SetWorldPoint(10, 0, 0, 1);
    renderer->WorldToDisplay();
    QCOMPARE(view_->piece_label_actor(qpath(a))->GetPosition()[0], double(std::lround(renderer->GetDisplayPoint()[0])));

    view_->set_selected_paths({qpath(a)});
    view_->explode_step(1);
    QCOMPARE(colour_of(view_->piece_actor(qpath(a))), unit(view_->HIGHLIGHT_COLOR));  // keeps the selection colour
    view_->reset_view();
    QVERIFY(near(*view_->piece_position(qpath(a)), {0, 0, 0}));
    QVERIFY(near(*view_->piece_position(qpath(b)), {0, 0, 0}));

    // A single piece never moves.
    fs::remove(b);
    // With one piece left its centre is also the mean centre, so the rebuilt vector is zero and a
    // step has nothing to scale.
    view_->remove_pieces({qpath(b)});
    QVERIFY(near(*view_->unit_offset(qpath(a)), {0, 0, 0}));
    view_->explode_step(1);
    QVERIFY(near(*view_->piece_position(qpath(a)), {0, 0, 0}));
}

void TestExplodeView::a_typical_extent_of_zero_never_moves_that_axis() {
    // Flat pieces (two triangles each) in the plane z = 5, spread in x, y and z centroids.
    for (int i = 0; i < 3; ++i) {
        geom::IndexedMesh quad;
        quad.V.resize(4, 3);
        // Four corners of a 10 x 10 square, one row each. The shifts below then put the centres at
        // x = 5, 25, 45 and z = 5, 8, 11.
        quad.V << 0, 0, 5, 10, 0, 5, 10, 10, 5, 0, 10, 5;
        quad.V.col(0).array() += 20.0 * i;
        quad.V.col(2).array() += 3.0 * i;
        quad.F.resize(2, 3);
        quad.F << 0, 1, 2, 0, 2, 3;
        io::write_stl(results_ / ("flat_" + std::to_string(i + 1) + ".stl"), quad);
    }
    load(results_);
    view_->explode_step(1);
    for (int i = 0; i < 3; ++i) {
        const QString piece = qpath(results_ / ("flat_" + std::to_string(i + 1) + ".stl"));
        // The z centres differ, but each piece has no height, so the offset would divide by zero.
        // It must come out as 0 and not as infinity or NaN, which would throw the actor out of the
        // scene.
        QCOMPARE((*view_->unit_offset(piece))[2], 0.0);
        QCOMPARE((*view_->piece_position(piece))[2], 0.0);
    }
    // The x axis still works: the last piece has (45 - 25) / 10 = 2 and moves outward.
    QVERIFY((*view_->piece_position(qpath(results_ / "flat_3.stl")))[0] > 0.0);
}

// The three states act separately: selection picks the colour, ghosting the opacity of 0.25, and
// hiding overrides ghosting with opacity 0 and the actor switched off.
void TestExplodeView::appearance_follows_the_piece_state_data() {
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("ghosted");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<QString>("colour");  // "part" or "selection"
    QTest::addColumn<double>("opacity");
    QTest::addColumn<bool>("shown");
    QTest::newRow("plain") << true << false << false << "part" << 1.0 << true;
    QTest::newRow("selected") << true << false << true << "selection" << 1.0 << true;
    QTest::newRow("ghosted") << true << true << false << "part" << 0.25 << true;
    QTest::newRow("selected and ghosted") << true << true << true << "selection" << 0.25 << true;
    QTest::newRow("hidden") << false << false << false << "part" << 0.0 << false;
    QTest::newRow("hidden and ghosted") << false << true << false << "part" << 0.0 << false;
}

void TestExplodeView::appearance_follows_the_piece_state() {
    QFETCH(bool, visible);
    QFETCH(bool, ghosted);
    QFETCH(bool, selected);
    QFETCH(QString, colour);
    QFETCH(double, opacity);
    QFETCH(bool, shown);
    const fs::path piece = results_ / "a_1.stl";
    write_box(piece, {0, 0, 0}, {10, 10, 10});
    write_box(results_ / "a_2.stl", {20, 0, 0}, {30, 10, 10});
    load(results_);
    // The spy starts before the setters run. A selection set from outside must not come back as
    // selection_changed, or the tree and the view could keep answering each other.
    QSignalSpy selections(view_, &ExplodeViewWidget::selection_changed);
    view_->set_piece_visible(qpath(piece), visible);
    view_->set_piece_ghosted(qpath(piece), ghosted);
    view_->set_selected_paths(selected ? QStringList{qpath(piece)} : QStringList{});
    vtkActor* actor = view_->piece_actor(qpath(piece));
    QCOMPARE(colour_of(actor), unit(colour == "part" ? view_->YELLOW : view_->HIGHLIGHT_COLOR));
    QCOMPARE(actor->GetProperty()->GetOpacity(), opacity);
    QCOMPARE(bool(actor->GetVisibility()), shown);
    QCOMPARE(selections.count(), 0);  // the tree already knows
}

void TestExplodeView::painted_pieces_show_their_vertex_colours() {
    const fs::path painted = results_ / "p_1.ply";
    write_painted_box(painted, {0, 0, 0}, {10, 10, 10}, {10, 200, 10});
    write_box(results_ / "p_2.stl", {20, 0, 0}, {30, 10, 10});
    load(results_);
    vtkActor* actor = view_->piece_actor(qpath(painted));
    // While scalar visibility is on, the mapper draws the vertex colours and the actor's own
    // colour cannot be seen. Selection and multicolour therefore have to switch it off, and
    // clearing the selection has to switch it on again.
    QVERIFY(actor->GetMapper()->GetScalarVisibility());
    view_->set_selected_paths({qpath(painted)});
    QVERIFY(!actor->GetMapper()->GetScalarVisibility());
    QCOMPARE(colour_of(actor), unit(view_->HIGHLIGHT_COLOR));
    view_->set_selected_paths({});
    QVERIFY(actor->GetMapper()->GetScalarVisibility());
    // Multicolour takes precedence over the painted colours as well, so the piece shows its
    // palette entry.
    view_->toggle_multicolor();
    QVERIFY(!actor->GetMapper()->GetScalarVisibility());
    QCOMPARE(colour_of(actor), unit(*view_->palette_colour(qpath(painted))));
    QCOMPARE(QString(view_->overlay_engine()->text_actor("explode_toggles_hint")->GetInput()),
             QString(" l : Labels ON  |  m : Colors ON"));
    QVERIFY(view_->overlay_engine()->button("explode_toggle_multicolor")->highlight_actor->GetVisibility());
}

void TestExplodeView::palette_repeats_after_twelve_pieces() {
    // Numbering starts at 10 so that all names have two digits and text order equals number order;
    // p_2 would sort after p_10.
    for (int i = 0; i < 13; ++i)
        write_box(results_ / QString("p_%1.stl").arg(i + 10).toStdString(), {20.0 * i, 0, 0}, {20.0 * i + 10, 10, 10});
    load(results_);
    const QStringList paths = view_->normalized_paths();
    // The thirteenth piece has index 12, and 12 modulo 12 is 0, so it shares the first colour.
    QCOMPARE(*view_->palette_colour(paths[12]), *view_->palette_colour(paths[0]));
    QCOMPARE(*view_->palette_colour(paths[1]), ui::widgets::MULTICOLOR_PALETTE[1]);
    // Index 11 still has a colour of its own, which rules out a repeat after eleven.
    QVERIFY(*view_->palette_colour(paths[11]) != *view_->palette_colour(paths[0]));
}

void TestExplodeView::removing_and_adding_pieces_rebuild_the_vectors() {
    const fs::path a = results_ / "a_1.stl", b = results_ / "a_2.stl", c = results_ / "a_3.stl";
    write_box(a, {0, 0, 0}, {10, 10, 10});
    write_box(b, {20, 0, 0}, {30, 10, 10});
    load(results_);
    view_->set_piece_ghosted(qpath(c), true);  // stored before the piece exists
    view_->explode_step(1);
    // The centres are at x = 5 and 25 with pieces 10 long, so a has the offset (5 - 15) / 10 = -1
    // and stands at -10 after a step of 10.
    const Vec3 spread = *view_->piece_position(qpath(a));

    write_box(c, {40, 0, 0}, {50, 10, 10});
    view_->add_piece(qpath(c));
    view_->add_piece(qpath(c));  // already shown: nothing
    // A path without a file is ignored, which leaves the count at 2 + 1 = 3.
    view_->add_piece(qpath(results_ / "missing_9.stl"));
    QCOMPARE(view_->piece_count(), 3);
    QCOMPARE(view_->pieces_loaded(), 3);
    // The ghost state was stored under the path before the file was there, and add_piece() applies
    // it to the new actor.
    QCOMPARE(view_->piece_actor(qpath(c))->GetProperty()->GetOpacity(), view_->HIGHLIGHT_GHOST_ALPHA);
    QCOMPARE(*view_->palette_colour(qpath(c)), ui::widgets::MULTICOLOR_PALETTE[2]);
    QVERIFY(view_->piece_label_actor(qpath(c)));
    // The reset positions are where the pieces stood at the addition.
    QVERIFY(near(*view_->reset_position(qpath(a)), spread));

    view_->set_selected_paths({qpath(a), qpath(b)});
    // A path that is not shown is skipped without disturbing the rest. The removed piece also
    // leaves the selection, so no path without an actor stays in it.
    view_->remove_pieces({qpath(a), qpath(results_ / "other_1.stl")});
    QCOMPARE(view_->piece_count(), 2);
    QCOMPARE(view_->selected_paths(), QStringList{norm(b)});
    QVERIFY(!view_->fallback_text("empty"));
    // Removing the last pieces brings the empty message back, with the folder remembered from the
    // load.
    view_->remove_pieces({qpath(b), qpath(c)});
    QCOMPARE(view_->piece_count(), 0);
    QCOMPARE(view_->count_text(), QString("Parts: 0"));
    QVERIFY(view_->fallback_text("empty")->contains(qpath(results_)));
}

void TestExplodeView::hud_buttons_and_lines() {
    write_box(results_ / "a_1.stl", {0, 0, 0}, {10, 10, 10});
    load(results_);
    const view::OverlayLayoutEngine* hud = view_->overlay_engine();
    QVERIFY(hud && view_->help_overlay_active());
    std::vector<std::string> keys;
    for (const auto& [key, info] : hud->buttons_by_key()) keys.push_back(key);
    // The order is checked too, and it is not alphabetical: step_out comes before step_in, and the
    // reset is last.
    QCOMPARE(keys, (std::vector<std::string>{"explode_step_out", "explode_step_in", "explode_toggle_labels",
                                             "explode_toggle_multicolor", "explode_reset"}));
    QCOMPARE(*hud->button("explode_step_out")->tooltip, std::string("Explode (increase spacing)"));
    QVERIFY(hud->button("explode_toggle_labels")->highlight_actor->GetVisibility());        // labels on
    QVERIFY(!hud->button("explode_toggle_multicolor")->highlight_actor->GetVisibility());  // colours off
    QCOMPARE(QString(hud->text_actor("explode_help_title")->GetInput()), QString(" Explode mode"));
    QCOMPARE(QString(hud->text_actor("explode_help_controls")->GetInput()), QString(" e / t : Explode / Tighten"));
    QCOMPARE(QString(hud->text_actor("explode_toggles_hint")->GetInput()), QString(" l : Labels ON  |  m : Colors OFF"));

    // The results line takes line 0 and moves the others down; hiding it moves them back.
    const auto y = [&](const char* key) { return hud->text_actor(key)->GetPosition()[1]; };
    QCOMPARE(y("explode_help_title"), double(hud->text_line_y(0)));
    view_->show_results_message(qpath(results_));
    // The message shows the canonical path, so the expected text must resolve links as well; a
    // scratch folder may lie behind one.
    QCOMPARE(QString(hud->text_actor("explode_results_path")->GetInput()),
             QString("Results saved to: %1").arg(qpath(fs::canonical(results_))));
    QCOMPARE(y("explode_results_path"), double(hud->text_line_y(0)));
    QCOMPARE(y("explode_help_title"), double(hud->text_line_y(1)));
    QCOMPARE(y("explode_toggles_hint"), double(hud->text_line_y(4)));
    view_->hide_results_message();
    QVERIFY(!hud->text_actor("explode_results_path"));
    QCOMPARE(y("explode_help_title"), double(hud->text_line_y(0)));

    // Each button runs its operation.
    const auto press = [&](const char* key) { hud->button(key)->hitbox->cb(); };
    // press calls the callback of the button's hitbox directly, so these checks do not depend on
    // where the button lies on screen.
    press("explode_toggle_labels");
    QVERIFY(!view_->labels_visible());
    QVERIFY(!hud->button("explode_toggle_labels")->highlight_actor->GetVisibility());
    press("explode_toggle_multicolor");
    QVERIFY(view_->multicolor());
    // Hiding the help takes the buttons away with the text, so no invisible hitbox is left to
    // catch clicks.
    view_->hide_help();
    QVERIFY(hud->buttons_by_key().empty());
    QVERIFY(!view_->help_overlay_active());
}

void TestExplodeView::hud_without_icons_keeps_its_lines() {
    write_box(results_ / "a_1.stl", {0, 0, 0}, {10, 10, 10});
    const fs::path empty_icons = test::scratch_dir("explode_view_no_icons");
    // The icon folder is replaced before load(), because show_help() builds the buttons during
    // that call. Buttons without an icon are left out, but the text lines must not go with them.
    widgets::set_icon_root_candidates({empty_icons});
    load(results_);
    QVERIFY(view_->overlay_engine()->buttons_by_key().empty());
    QVERIFY(view_->overlay_engine()->text_actor("explode_help_title"));
    QVERIFY(view_->overlay_engine()->text_actor("explode_toggles_hint"));
}

void TestExplodeView::counter_counts_visible_pieces() {
    for (int i = 0; i < 12; ++i)
        write_box(results_ / QString("p_%1.stl").arg(i + 10).toStdString(), {20.0 * i, 0, 0}, {20.0 * i + 10, 10, 10});
    load(results_);
    QCOMPARE(*view_->fallback_text("count"), QString("Parts: 12"));
    const QStringList paths = view_->normalized_paths();
    // Three changes in a row may lead to a single refresh on a later turn of the event loop, so
    // the next check waits for the text.
    for (int i = 0; i < 3; ++i) view_->set_piece_visible(paths[i], false);
    QTRY_COMPARE(*view_->fallback_text("count"), QString("Parts: 9/12"));  // one coalesced update
    // Two of the three hidden pieces go too, and paths[0] stays as the only piece, still hidden: 0
    // visible of 1. Removal updates the counter at once, so no wait is needed.
    for (int i = 1; i < 12; ++i) view_->remove_pieces({paths[i]});
    QCOMPARE(*view_->fallback_text("count"), QString("Parts: 0/1"));
    view_->set_piece_visible(paths[0], true);
    // With everything visible the total is dropped, and a single piece takes the singular "Part".
    QTRY_COMPARE(*view_->fallback_text("count"), QString("Part: 1"));

    // Routed to the window's panel.
    core::update_general_parameters([](core::GeneralParameters& p) { p.hud_text_in_panel = true; });
    // The destination is checked when the counter is shown: the text must leave the overlay when
    // it goes to the panel, or it would appear twice.
    view_->show_count();
    QVERIFY(!view_->fallback_text("count"));
    QCOMPARE(win_->lines.at("explode_parts_count"), (std::pair<std::string, int>{"Part: 1", 10}));
    view_->hide_count();
    QVERIFY(!win_->lines.count("explode_parts_count"));
}

void TestExplodeView::labels_follow_visibility_and_the_toggle() {
    const fs::path a = results_ / "0.0.0_1.stl";
    write_box(a, {0, 0, 0}, {10, 10, 10});
    write_box(results_ / "0.1.0_1.stl", {20, 0, 0}, {30, 10, 10});
    load(results_);
    // The same actor is used through hiding and showing, so the pointer stays good for the whole
    // test.
    vtkTextActor* label = view_->piece_label_actor(qpath(a));
    QCOMPARE(QString(label->GetInput()), QString("0.0.0_1"));
    QVERIFY(label->GetVisibility());
    view_->set_piece_visible(qpath(a), false);
    QVERIFY(!label->GetVisibility());
    // Hiding empties the text as well as switching the actor off, so showing the label again has
    // to write the text back.
    QCOMPARE(QString(label->GetInput()), QString());
    view_->toggle_labels_visibility();
    view_->set_piece_visible(qpath(a), true);
    QVERIFY(!label->GetVisibility());  // labels off: stays hidden
    const auto colour = colour_of(view_->piece_actor(qpath(a)));
    view_->toggle_labels_visibility();
    QVERIFY(label->GetVisibility());
    QCOMPARE(QString(label->GetInput()), QString("0.0.0_1"));
    QCOMPARE(colour_of(view_->piece_actor(qpath(a))), colour);  // the pieces keep their colours
}

// A plain click replaces the selection, and on the background clears it. Ctrl toggles the piece
// and Shift only adds it; with either held, a click on the background changes nothing. The signal
// is sent only when the selection really differs afterwards.
void TestExplodeView::click_selection_rules_data() {
    QTest::addColumn<QStringList>("before");  // piece names
    QTest::addColumn<QString>("target");      // a piece name, or "" for the background
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("signalled");
    // The modifiers are separate bits, so their sum as int equals the combined flags.
    const int ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
    QTest::newRow("plain on a piece") << QStringList{"a_2"} << "a_1" << 0 << QStringList{"a_1"} << true;
    QTest::newRow("plain on the background") << QStringList{"a_1"} << "" << 0 << QStringList{} << true;
    QTest::newRow("ctrl on a selected piece") << QStringList{"a_1", "a_2"} << "a_1" << ctrl << QStringList{"a_2"} << true;
    QTest::newRow("ctrl adds") << QStringList{"a_2"} << "a_1" << ctrl << QStringList{"a_1", "a_2"} << true;
    // Ctrl wins when both are held: under the Shift rule alone the piece would have stayed
    // selected.
    QTest::newRow("ctrl+shift toggles") << QStringList{"a_1"} << "a_1" << ctrl + shift << QStringList{} << true;
    QTest::newRow("shift on a selected piece") << QStringList{"a_1"} << "a_1" << shift << QStringList{"a_1"} << false;
    QTest::newRow("shift adds") << QStringList{"a_1"} << "a_2" << shift << QStringList{"a_1", "a_2"} << true;
    QTest::newRow("shift on the background") << QStringList{"a_1"} << "" << shift << QStringList{"a_1"} << false;
    QTest::newRow("ctrl on the background") << QStringList{"a_1"} << "" << ctrl << QStringList{"a_1"} << false;
    QTest::newRow("plain on the only selected") << QStringList{"a_1"} << "a_1" << 0 << QStringList{"a_1"} << false;
}

void TestExplodeView::click_selection_rules() {
    QFETCH(QStringList, before);
    QFETCH(QString, target);
    QFETCH(int, modifiers);
    QFETCH(QStringList, after);
    QFETCH(bool, signalled);
    write_box(results_ / "a_1.stl", {0, 0, 0}, {10, 10, 10});
    write_box(results_ / "a_2.stl", {30, 0, 0}, {40, 10, 10});
    // Loaded without the HUD, so no overlay button can lie under a click point.
    load(results_, false);
    const auto paths = [&](const QStringList& names) {
        QStringList out;
        for (const QString& name : names) out << qpath(results_ / (name.toStdString() + ".stl"));
        return out;
    };
    view_->set_selected_paths(paths(before));
    QSignalSpy selections(view_, &ExplodeViewWidget::selection_changed);
    // An empty target means the background, taken 5 pixels from the bottom left corner, away from
    // the framed pieces.
    const QPoint at = target.isEmpty() ? QPoint(5, view_->vtk_widget()->height() - 5)
                                       : screen_pos_of(results_ / (target.toStdString() + ".stl"));
    click(Qt::LeftButton, at, Qt::KeyboardModifiers(modifiers));
    QStringList expected;
    for (const QString& p : paths(after)) expected << norm(p.toStdString());
    QCOMPARE(view_->selected_paths(), expected);
    QCOMPARE(selections.count(), signalled ? 1 : 0);
    if (signalled) {
        QStringList sent = selections.first().first().toStringList();
        // The order of the paths in the signal is not part of the rule. The lists in the data are
        // already alphabetical, so sorting one side is enough.
        sent.sort();
        QCOMPARE(sent, paths(after));  // the paths as loaded
    }
}

void TestExplodeView::hidden_piece_is_not_picked() {
    const fs::path front = results_ / "a_1.stl", back = results_ / "a_2.stl";
    write_box(front, {0, -30, 0}, {10, -20, 10});
    write_box(back, {0, 20, 0}, {10, 30, 10});
    load(results_, false);
    // Looking along +y: the front piece hides the back one.
    vtkCamera* camera = view_->plotter()->renderer()->GetActiveCamera();
    // The line of sight runs at x = 5 and z = 5 through the centres of both boxes, so one screen
    // point covers both of them.
    camera->SetPosition(5, -200, 5);
    camera->SetFocalPoint(5, 0, 5);
    camera->SetViewUp(0, 0, 1);
    // The camera was moved by hand, so the near and far planes no longer fit the scene; a piece
    // outside them could be neither drawn nor picked.
    view_->plotter()->renderer()->ResetCameraClippingRange();
    const QPoint at = screen_pos_of(front);
    QCOMPARE(view_->_pick_normalized_path(QPointF(at)), std::optional<QString>(norm(front)));
    // Hiding the front piece must let the pick pass through to the one behind it, and not return a
    // piece the user cannot see.
    view_->set_piece_visible(qpath(front), false);
    QCOMPARE(view_->_pick_normalized_path(QPointF(at)), std::optional<QString>(norm(back)));
    view_->set_piece_ghosted(qpath(back), true);  // ghosted pieces are picked
    QCOMPARE(view_->_pick_normalized_path(QPointF(at)), std::optional<QString>(norm(back)));
    view_->set_piece_visible(qpath(back), false);
    // With both pieces hidden nothing is left under the point, and the pick returns no value
    // instead of an empty path.
    QCOMPARE(view_->_pick_normalized_path(QPointF(at)), std::nullopt);
}

void TestExplodeView::keys_of_the_view_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("with_selection");
    QTest::addColumn<QString>("signal");  // "delete", "undo", "redo", "multicolor" or ""
    QTest::addColumn<bool>("consumed");
    const int ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
    QTest::newRow("m") << int(Qt::Key_M) << 0 << false << "multicolor" << true;
    QTest::newRow("delete") << int(Qt::Key_Delete) << 0 << true << "delete" << true;
    QTest::newRow("backspace") << int(Qt::Key_Backspace) << 0 << true << "delete" << true;
    // The key is consumed even with nothing selected, but no delete request is sent, so receivers
    // need not handle an empty list.
    QTest::newRow("delete without selection") << int(Qt::Key_Delete) << 0 << false << "" << true;
    QTest::newRow("ctrl+z") << int(Qt::Key_Z) << ctrl << false << "undo" << true;
    QTest::newRow("ctrl+shift+z") << int(Qt::Key_Z) << ctrl + shift << false << "redo" << true;
    QTest::newRow("ctrl+y") << int(Qt::Key_Y) << ctrl << false << "redo" << true;
    QTest::newRow("ctrl+shift+y") << int(Qt::Key_Y) << ctrl + shift << false << "redo" << true;
    QTest::newRow("z alone") << int(Qt::Key_Z) << 0 << false << "" << false;
    // Keys the view does not consume go on to the window, whose own bindings run explode and
    // tighten.
    QTest::newRow("e goes on") << int(Qt::Key_E) << 0 << false << "" << false;
}

void TestExplodeView::keys_of_the_view() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, with_selection);
    QFETCH(QString, signal);
    QFETCH(bool, consumed);
    const fs::path a = results_ / "a_1.stl";
    write_box(a, {0, 0, 0}, {10, 10, 10});
    load(results_, false);
    if (with_selection) view_->set_selected_paths({qpath(a)});
    QSignalSpy deletes(view_, &ExplodeViewWidget::delete_requested);
    QSignalSpy undos(view_, &ExplodeViewWidget::undo_requested);
    QSignalSpy redos(view_, &ExplodeViewWidget::redo_requested);
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
    // The filter is called directly because its return value tells whether the key was consumed;
    // an event sent through the application would not show that.
    QCOMPARE(view_->eventFilter(view_->vtk_widget(), &press), consumed);
    QCOMPARE(deletes.count(), signal == "delete" ? 1 : 0);
    if (signal == "delete") QCOMPARE(deletes.first().first().toStringList(), QStringList{qpath(a)});
    QCOMPARE(undos.count(), signal == "undo" ? 1 : 0);
    QCOMPARE(redos.count(), signal == "redo" ? 1 : 0);
    // The multicolour state doubles as a check on the other rows, where it must stay off.
    QCOMPARE(view_->multicolor(), signal == "multicolor");
}

void TestExplodeView::r_key_puts_the_pieces_back() {
    const fs::path a = results_ / "a_1.stl";
    write_box(a, {0, 0, 0}, {10, 10, 10});
    write_box(results_ / "a_2.stl", {20, 0, 0}, {30, 10, 10});
    load(results_, false);
    view_->explode_step(1);
    view_->explode_step(1);
    QVERIFY(!near(*view_->piece_position(qpath(a)), {0, 0, 0}));
    // The key goes through Qt to the focused widget, the way a user's key press arrives.
    view_->vtk_widget()->setFocus();
    QTest::keyClick(view_->vtk_widget(), Qt::Key_R);
    QVERIFY(near(*view_->piece_position(qpath(a)), {0, 0, 0}));

    // A key raised at the VTK level alone does the same.
    view_->explode_step(1);
    auto* interactor = view_->plotter()->interactor();
    // The interactor's own event is fired with the key name set, without a Qt event, so the view
    // must listen at this level too.
    interactor->SetKeySym("r");
    interactor->KeyPressEvent();
    QVERIFY(near(*view_->piece_position(qpath(a)), {0, 0, 0}));
}

void TestExplodeView::right_click_on_pieces_asks_the_tree_menu() {
    const fs::path a = results_ / "a_1.stl", b = results_ / "a_2.stl", c = results_ / "a_3.stl";
    write_box(a, {0, 0, 0}, {10, 10, 10});
    write_box(b, {30, 0, 0}, {40, 10, 10});
    write_box(c, {60, 0, 0}, {70, 10, 10});
    load(results_, false);
    QSignalSpy menus(view_, &ExplodeViewWidget::context_menu_requested);
    QSignalSpy selections(view_, &ExplodeViewWidget::selection_changed);
    // Piece b is selected and a is clicked, so the selection moves to a before the menu opens. The
    // single signal counted below comes from the click, as setting the selection sends none.
    view_->set_selected_paths({qpath(b)});
    click(Qt::RightButton, screen_pos_of(a));
    QCOMPARE(view_->selected_paths(), QStringList{norm(a)});
    QCOMPARE(selections.count(), 1);
    QCOMPARE(menus.count(), 1);
    // The menu request carries the global position first and then the paths as loaded, ready to
    // use as file names.
    QCOMPARE(menus.first().at(1).toStringList(), QStringList{qpath(a)});
    QCOMPARE(menus.first().at(0).toPoint(), view_->vtk_widget()->mapToGlobal(screen_pos_of(a)));

    // On one of three selected pieces: the three stay and the menu acts on all.
    view_->set_selected_paths({qpath(a), qpath(b), qpath(c)});
    // A right click inside the selection leaves it alone; replacing it here would make a menu
    // action on several pieces impossible.
    click(Qt::RightButton, screen_pos_of(b));
    QCOMPARE(view_->selected_paths().size(), 3);
    QCOMPARE(menus.count(), 2);
    QCOMPARE(menus.last().at(1).toStringList().size(), 3);
}

void TestExplodeView::right_click_on_background_opens_the_scene_menu() {
    const fs::path a = results_ / "a_1.stl";
    write_box(a, {0, 0, 0}, {10, 10, 10});
    load(results_, false);
    view_->set_selected_paths({qpath(a)});
    QStringList actions;
    // The timer is set before the click because the menu keeps the click from returning. It fires
    // in the menu's event loop, reads the entries and closes the menu, which lets the test go on.
    QTimer::singleShot(100, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions()) actions << action->text();
            menu->close();
        }
    });
    QSignalSpy menus(view_, &ExplodeViewWidget::context_menu_requested);
    click(Qt::RightButton, QPoint(5, 5));
    QCOMPARE(actions, (QStringList{"Copy Scene", "Save Scene"}));
    // A background click leaves the tree menu and the selection alone, unlike a plain left click
    // there.
    QCOMPARE(menus.count(), 0);
    QCOMPARE(view_->selected_paths(), QStringList{norm(a)});

    // The platform's context-menu event right after the click opens nothing more.
    QContextMenuEvent late(QContextMenuEvent::Mouse, QPoint(5, 5), view_->vtk_widget()->mapToGlobal(QPoint(5, 5)));
    // Returning true means the event is swallowed. Otherwise one right click could open two menus
    // on platforms that send this event by themselves.
    QVERIFY(view_->eventFilter(view_->vtk_widget(), &late));
    QVERIFY(!QApplication::activePopupWidget());

    // Copy Scene puts the picture on the clipboard and says so.
    view_->copy_scene_to_clipboard();
    QVERIFY(!QGuiApplication::clipboard()->image().isNull());
    QCOMPARE(win_->statusBar()->currentMessage(), QString("Scene copied to clipboard"));
}

void TestExplodeView::right_drag_opens_no_menu() {
    write_box(results_ / "a_1.stl", {0, 0, 0}, {10, 10, 10});
    load(results_, false);
    // Kept to show that the gesture reached the camera and was not just blocked together with the
    // menu.
    const double distance = view_->plotter()->renderer()->GetActiveCamera()->GetDistance();
    QWidget* w = view_->vtk_widget();
    const QPoint from(100, 100), to(100, 160);
    QTest::mousePress(w, Qt::RightButton, Qt::NoModifier, from);
    // A move event reports no changed button, and the held one goes in the list of buttons.
    // Without RightButton there, the 60 pixel move would not count as a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(to), w->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::RightButton,
                     Qt::NoModifier);
    QApplication::sendEvent(w, &move);
    QTest::mouseRelease(w, Qt::RightButton, Qt::NoModifier, to);
    QVERIFY(!QApplication::activePopupWidget());
    QVERIFY(view_->plotter()->renderer()->GetActiveCamera()->GetDistance() != distance);  // the camera zoomed
    QContextMenuEvent late(QContextMenuEvent::Mouse, to, w->mapToGlobal(to));
    QVERIFY(view_->eventFilter(w, &late));  // swallowed
    QVERIFY(!QApplication::activePopupWidget());
}

void TestExplodeView::long_press_opens_the_menu_while_held() {
    write_box(results_ / "a_1.stl", {0, 0, 0}, {10, 10, 10});
    load(results_, false);
    // The threshold is cut to 50 ms to keep the test short; it must be set before the press that
    // it measures.
    view_->_scene_context_press_threshold_s = 0.05;
    QWidget* w = view_->vtk_widget();
    bool shown_while_held = false;
    // The timer polls every 10 ms and goes on firing inside the menu's own event loop, so it can
    // both notice the menu and close it.
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shown_while_held = true;
            menu->close();
        }
    });
    poll.start();
    QTest::mousePress(w, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    // No release has been sent yet, so the menu can only come from the time the button has been
    // held.
    QTRY_VERIFY(shown_while_held);
    poll.stop();
    // The camera's right-button action has ended; the release opens nothing.
    QTest::mouseRelease(w, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    // Leaves time for a menu that would open late from the release.
    QTest::qWait(50);
    QVERIFY(!QApplication::activePopupWidget());
}

void TestExplodeView::save_scene_without_workzone_warns() {
    write_box(results_ / "a_1.stl", {0, 0, 0}, {10, 10, 10});
    load(results_, false);
    QString text;
    // The handler is prepared before the call that opens the box, since a modal box would
    // otherwise hold the test. The watch tells afterwards whether it ran.
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        box->accept();
    });
    view_->save_scene_snapshot();
    QVERIFY(*watch);
    QCOMPARE(text, QString("Unable to locate the WorkZone directory."));
}

void TestExplodeView::display_coordinates_use_the_pixel_ratio() {
    write_box(results_ / "a_1.stl", {0, 0, 0}, {10, 10, 10});
    load(results_, false);
    const double r = view_->vtk_widget()->devicePixelRatioF();
    const double h = view_->vtk_widget()->height();
    // The reverse of the conversion in screen_pos_of: logical pixels from the top become device
    // pixels from the bottom. With height 650 and ratio 2, (100, 50) becomes (200, 1200).
    const auto d = view_->_qt_to_vtk_display_coords(QPointF(100, 50));
    QVERIFY(d);
    QCOMPARE((*d)[0], 100 * r);
    QCOMPARE((*d)[1], (h - 50) * r);
}

// The real view in the window's Explode mode, on the pieces of an engine Split; the screenshot
// is kept under test-artifacts/.
void TestExplodeView::explode_mode_shows_a_split_in_the_main_window() {
    const fs::path zone = test::scratch_dir("explode_view_zone");
    fs::path model = zone / "box.stl";
    // The shared mesh is optional; without it a plain box is split and the remaining checks hold
    // unchanged.
    const auto shared = test::shared_mesh("armadillo_52k.stl");
    if (shared) {
        model = zone / "armadillo.stl";
        fs::copy_file(*shared, model);
    } else {
        write_box(model, {0, 0, 0}, {60, 40, 30});
    }
    const fs::path results = split_model(zone, model, {2, 2, 2});
    const auto pieces = core::list_split_result_files(results);
    // The grid has eight cells, but a cell that misses the model need not give a piece, so only a
    // lower bound is checked.
    QVERIFY(pieces.size() >= 4);

    ui::MainWindow win;
    show_explode_mode(win, zone, model);
    // The helper's failed checks do not leave this function, and explode_widget would not be
    // usable.
    if (QTest::currentTestFailed()) return;
    auto* view = qobject_cast<ExplodeViewWidget*>(win.explode().explode_widget.data());
    QVERIFY(view);
    QCOMPARE(view->piece_count(), int(pieces.size()));
    QTRY_VERIFY(view->help_overlay_active());  // the mode's HUD entries, once the labels are built
    QTRY_VERIFY(view->results_overlay_active());
    QVERIFY(view->piece_label_actor(qpath(pieces.front())));
    QCOMPARE(*view->fallback_text("count"), QString("Parts: %1").arg(pieces.size()));

    // e and t through the window's key bindings; the scene capture takes this view.
    const QString first = qpath(pieces.front());
    view->vtk_widget()->setFocus();
    QTest::keyClick(view->vtk_widget(), Qt::Key_E);
    // This also shows that the first piece has a non-zero offset; with zero the comparison of
    // three steps below would prove nothing.
    QTRY_VERIFY(!near(*view->piece_position(first), *view->reset_position(first)));
    // Each key runs on the next event-loop turn.
    for (const auto key : {Qt::Key_E, Qt::Key_E, Qt::Key_E, Qt::Key_T}) {
        QTest::keyClick(view->vtk_widget(), key);
        QCoreApplication::processEvents();
    }
    // One E before the loop, then three E and one T, make 1 + 3 - 1 = 3 steps from the reset
    // position. The looser tolerance allows for rounding collected over the separate moves.
    QTRY_VERIFY(near(*view->piece_position(first),
                     add_steps(*view->reset_position(first), *view->unit_offset(first), 3 * view->step_mm()), 1e-6));
    // A selected piece and a reframed camera make the highlight and the spread appear in the saved
    // picture.
    view->set_selected_paths({qpath(pieces.back())});
    view->_reset_camera_view();

    // Save Scene writes View001.png, View002.png, and View001.png again once it is gone.
    view->save_scene_snapshot();
    view->save_scene_snapshot();
    QVERIFY(fs::exists(zone / "View001.png") && fs::exists(zone / "View002.png"));
    fs::remove(zone / "View001.png");
    view->save_scene_snapshot();
    QVERIFY(fs::exists(zone / "View001.png"));
    QVERIFY(win.statusBar()->currentMessage().startsWith("Scene saved to "));

    const QImage image = view->vtk_widget()->grabFramebuffer();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(qpath(test::artifacts_dir() / "explode_view.png")));
    view->toggle_multicolor();
    QVERIFY(view->vtk_widget()->grabFramebuffer().save(qpath(test::artifacts_dir() / "explode_view_multicolor.png")));

    // The mode drops its pointer at once, while the widget itself is deleted on a later turn of
    // the event loop. The guard follows the real object, so the second check waits.
    QPointer<ExplodeViewWidget> guard = view;
    win.mode_manager->request(ui::modes::AppMode::PREPARE);
    QVERIFY(!win.explode().explode_widget);
    QTRY_VERIFY(!guard);
    win.project_modified = false;
}

void TestExplodeView::leaving_explode_draws_the_body_once_data() {
    // The mode travels as int and is cast back in the test, which spares AppMode a registration
    // with Qt's type system.
    QTest::addColumn<int>("target");
    QTest::addColumn<bool>("results_gone");
    QTest::newRow("to Prepare") << int(ui::modes::AppMode::PREPARE) << false;
    QTest::newRow("to PreSplit") << int(ui::modes::AppMode::PRESPLIT) << false;
    // Without results there is nothing to return to, so the Explode action must end up disabled as
    // well as unchecked.
    QTest::newRow("to PreSplit, results deleted") << int(ui::modes::AppMode::PRESPLIT) << true;
}

// Leaving the Explode mode runs its exit once, lands in the mode asked without a stop in
// another, and draws the body view once, after the change (the panes it shows and resizes
// do not draw it each).
void TestExplodeView::leaving_explode_draws_the_body_once() {
    QFETCH(int, target);
    QFETCH(bool, results_gone);
    const auto mode = static_cast<ui::modes::AppMode>(target);
    const fs::path zone = test::scratch_dir("explode_leave_zone");
    const fs::path model = zone / "box.stl";
    write_box(model, {0, 0, 0}, {60, 40, 30});
    const fs::path results = split_model(zone, model, {2, 1, 1});
    QVERIFY(core::list_split_result_files(results).size() >= 2);

    ui::MainWindow win;
    show_explode_mode(win, zone, model);
    if (QTest::currentTestFailed()) return;
    QPointer<QWidget> view = win.explode().explode_widget.data();
    QVERIFY(view);
    // The body view is hidden while Explode is on, so any draw counted later belongs to the way
    // out.
    QVERIFY(!win.vtk_widget->isVisible());
    // The folder is removed while the view still shows its pieces, so leaving must not depend on
    // the files.
    if (results_gone) fs::remove_all(results);

    auto draws = vtkSmartPointer<vtkCallbackCommand>::New();
    // The counter lives on the heap and belongs to the callback, whose delete function frees it.
    // It thus stays valid as long as the render window holds the observer, even past the locals of
    // this test.
    draws->SetClientData(new int(0));
    draws->SetClientDataDeleteCallback([](void* data) { delete static_cast<int*>(data); });
    draws->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
    const auto draws_so_far = [&draws] { return *static_cast<int*>(draws->GetClientData()); };
    // The render window sends StartEvent at the beginning of each render, so one event is one
    // draw. The observer is added after Explode has been entered, which keeps the draws of the
    // setup out of the count.
    win.plt->render_window()->AddObserver(vtkCommand::StartEvent, draws);
    std::vector<ui::modes::AppMode> changes;
    connect(win.mode_manager.get(), &ui::modes::ModeManager::mode_changed, this,
            [&changes](ui::modes::AppMode, ui::modes::AppMode now) { changes.push_back(now); });
    // The capture starts after the entry into Explode, so the only steps it should hold are the
    // exit and the next entry.
    test::LogCapture log(core::LogLevel::Info);

    win.mode_manager->request(mode);
    // The request returns with the mode already changed but nothing drawn yet; the draw is left to
    // the event loop, after all the panes have been shown and resized.
    QCOMPARE(draws_so_far(), 0);
    QCOMPARE(win.mode_manager->current_mode(), std::optional(mode));
    // A single entry proves that no other mode was passed through on the way.
    QCOMPARE(changes, std::vector{mode});
    std::vector<std::string> steps;
    // Each log line has a prefix with colons, and cutting after the last one leaves the message
    // with its line end.
    for (const std::string& line : log.captured())
        if (line.find(":Leaving ") != std::string::npos || line.find(":Entering ") != std::string::npos)
            steps.push_back(line.substr(line.rfind(':') + 1));
    const std::string entered = "Entering " + std::string(ui::modes::mode_value(mode)) + " mode\n";
    QCOMPARE(steps, (std::vector<std::string>{"Leaving explode mode\n", entered}));

    // Waits for the Explode widget to be deleted and for the first draw, in whichever order they
    // come.
    QTRY_VERIFY(!view && draws_so_far() > 0);
    // One more round of events gives a second pending draw the chance to run, so the exact count
    // below would catch it.
    QCoreApplication::processEvents();
    QCOMPARE(draws_so_far(), 1);
    QVERIFY(win.vtk_widget->isVisible());
    QCOMPARE(win.ui->actionExplode->isChecked(), false);
    QCOMPARE(win.ui->actionExplode->isEnabled(), !results_gone);
    win.project_modified = false;
}

int main(int argc, char** argv) {
    // The configuration folders are redirected before anything reads them, so changes through
    // update_general_parameters do not reach the user's own settings.
    const auto config = test::scratch_dir("explode_view_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Qt uses the default format for OpenGL contexts created later, so it is set before the
    // application and its first widget exist.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestExplodeView test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_explode_view.moc"
