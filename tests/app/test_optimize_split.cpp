// The Optimize mode in the window: its panel controls and their rules, the handle planes and
// the swept boxes in the PreSplit, the saved states, a refused plan, a refresh asked for while
// one runs, and a Split of the swept boxes that gives closed pieces.
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/presplit.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/utils.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "optimizesplit/offscreen_mask.hpp"
#include "optimizesplit/optimize_boxes.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_planes.hpp"
#include "optimizesplit/optimize_state.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "surfacic/piece_io.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/presplit_planes.hpp"
#include "view/gl_renderer.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkCellArray.h>

#include <memory>
#include <regex>

using morcela::optimizesplit::OptimizeTool;

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// Ten minutes is only the upper bound: the wait ends as soon as the worker is gone.
constexpr int SPLIT_TIMEOUT_MS = 600000;

// Gives one line for each piece that is not closed, so an empty list means that all passed. Points
// with equal coordinates are merged before the edges are counted, because two triangles share an
// edge only when they use the same vertex indices. A piece without faces is listed too, whatever
// its edge report says, since an empty mesh has no open edge to count.
QStringList open_pieces(const std::vector<fs::path>& pieces) {
    QStringList bad;
    for (const auto& p : pieces) {
        const auto mesh = geom::merge_identical_points(geom::from_polydata(io::read_piece_polydata(p)));
        const auto rep = geom::edge_report(mesh);
        if (!rep.closed_manifold() || mesh.F.rows() == 0)
            bad << QString("%1: boundary %2, non-manifold %3").arg(qpath(p.filename())).arg(rep.boundary).arg(rep.non_manifold);
    }
    return bad;
}

// A tube along Z (outer radius 45, bore 30, 150 tall) on its side along X: slabs offset
// against each other, with joints on ring-shaped sections.
void write_tube_stl(const fs::path& path) {
    geom::IndexedMesh tube =
        test::extrude(test::circle_ring(0, 0, 45, 40), {test::circle_ring(0, 0, 30, 40)}, {0, 50, 100, 150});
    // Turns the axes in a cycle, (x, y, z) to (z, x, y), so the point (45, 0, 150) goes to (150,
    // 45, 0). A cyclic turn keeps the handedness, so the triangles still face outwards; swapping
    // just two axes would turn them inside out. The new row is complete before it is stored, as it
    // reads the same row it overwrites.
    for (Eigen::Index i = 0; i < tube.V.rows(); ++i) tube.V.row(i) = Eigen::RowVector3d(tube.V(i, 2), tube.V(i, 0), tube.V(i, 1)).eval();
    io::write_stl(path, tube);
}

}  // namespace

// Qt Test calls init() before and cleanup() after every test function and every data row, so each
// starts with a new window and no test depends on what another left in it. The slots run in the
// order they are declared.
class TestOptimizeSplit : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void offscreen_masks_agree_with_the_processor_ones();
    void masks_are_rasterised_on_the_processor_under_software_opengl();
    void panel_controls_follow_their_rules();
    void legacy_engine_turns_optimize_off();
    void optimize_presplit_sweeps_boxes_from_handle_planes();
    void invert_moves_default_handle_planes_across();
    void states_round_trip_through_the_project_file();
    void saved_handle_planes_come_back_as_handles();
    void refused_plan_is_told_and_split_refuses();
    void body_with_other_polygons_shows_no_boxes();
    void refresh_asked_during_a_refresh_runs_after_it();
    void optimize_split_gives_closed_pieces_data();
    void optimize_split_gives_closed_pieces();

private:
    void open(const fs::path& model);
    void enter_optimize_presplit(int mm);
    // Looks the button up by object name in the current window at each call, so it stays right
    // after a test has replaced win_. The result is null when no button has that name.
    QPushButton* button(const char* name) const { return win_->findChild<QPushButton*>(name); }
    QCheckBox* equal_box() const { return win_->findChild<QCheckBox*>("chkEqualPieces"); }
    // The reference belongs to the current window: neither it nor anything taken from it by
    // reference may be used after win_ is reset.
    optimizesplit::OptimizeTool& tool() const { return *win_->tools.get<OptimizeTool>(); }
    optimizesplit::OptimizeState& state() const { return tool()._optimize_state; }

    std::unique_ptr<MainWindow> win_;
    // Scratch directory of the running test. open() also makes it the project directory, which is
    // why the Split results are looked for under it.
    fs::path zone_;
    // Set by open() alone, and needed afterwards to find the results directory of the model. A
    // test that loads its model by another way must not rely on it.
    fs::path model_;
};

// The parameters are set before the window is built and again for every test. The legacy engine
// has to be switched off here each time, because one test turns it on and, if it stopped halfway,
// would leave it on for those that follow.
void TestOptimizeSplit::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.engraving_enabled = false;
        p.max_parallel = 4;
        p.use_legacy_split_engine = false;
    });
    win_ = std::make_unique<MainWindow>();
    win_->resize(1400, 900);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
}

void TestOptimizeSplit::cleanup() {
    if (win_) win_->project_modified = false;
    win_.reset();
}

// Loads the model, lets any sewing of it end, and only then sets the project directory. A failed
// check leaves this helper alone: the test is marked as failed, but its caller goes on with the
// next line.
void TestOptimizeSplit::open(const fs::path& model) {
    model_ = model;
    QVERIFY(controllers::load_stl_from_path(*win_, model, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    win_->set_project_dir(zone_);
    win_->update_action_states();
}

// Writes the same size, mm, for the three axes and turns Optimize on before asking for the
// PreSplit, so that the mode is entered with Optimize already chosen and builds handle planes from
// the start.
void TestOptimizeSplit::enter_optimize_presplit(int mm) {
    win_->ui->XspinBox->setValue(mm);
    win_->ui->YYspinBox_2->setValue(mm);
    win_->ui->ZspinBox_3->setValue(mm);
    button("btnOptimizeSplit")->setChecked(true);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    // The timer may not exist, which counts as nothing left to rebuild. Otherwise the wait
    // processes events, so that a running timer can fire and stop.
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
}

// Draws the same slabs with both rasterizers and compares the masks pixel by pixel. Where the
// off-screen window cannot be made, its constructor throws and the test is skipped instead of
// failed.
void TestOptimizeSplit::offscreen_masks_agree_with_the_processor_ones() {
    std::unique_ptr<optimizesplit::OffscreenMaskRasterizer> offscreen;
    try {
        offscreen = std::make_unique<optimizesplit::OffscreenMaskRasterizer>();
    } catch (const std::exception& e) {
        QSKIP(e.what());
    }
    optimizesplit::CpuMaskRasterizer cpu;
    const optimizesplit::BodyArrays tube = optimizesplit::body_arrays_of(
        test::extrude(test::circle_ring(0, 0, 45, 40), {test::circle_ring(0, 0, 30, 40)}, {0, 50, 100, 150}));
    // Across the tube (walls only, drawn by their edges) and along it (caps and walls).
    for (const auto& [axis, lo, hi] : {std::tuple{2, 60.0, 90.0}, std::tuple{0, -10.0, 10.0}}) {
        // The slab from 60 to 90 lies between the tube's levels at 50 and 100, so it holds no
        // vertex and no cap, only pieces of wall passing through it.
        const auto a = optimizesplit::slab_filled_mask(tube, *offscreen, axis, lo, hi, true);
        const auto b = optimizesplit::slab_filled_mask(tube, cpu, axis, lo, hi, true);
        QVERIFY(a && b);
        // The masks are compared index by index below, which has a meaning only when both were
        // made at the same px.
        QCOMPARE(a->px, b->px);
        long lit_a = 0, lit_b = 0, differ = 0;
        for (std::size_t i = 0; i < a->pixels.size(); ++i) {
            lit_a += a->pixels[i];
            lit_b += b->pixels[i];
            differ += a->pixels[i] != b->pixels[i];
        }
        // Two empty masks would agree perfectly, so a large lit area is asked for first. The limit
        // that follows is a fiftieth of the lit pixels: with 200000 lit, fewer than 4000 may
        // differ.
        QVERIFY(lit_a > 100000);
        // Only pixels along the outlines may differ.
        QVERIFY2(differ < lit_b / 50, qPrintable(QString("%1 of %2 pixels differ").arg(differ).arg(lit_b)));
    }
    offscreen->finalize();
}

// A probe window tells which OpenGL renderer is at work and is finalized before the tool makes its
// own choice. The check holds in both directions, so the test has something to prove on either
// kind of machine: a software renderer must lead to the processor, any other to the off-screen
// window.
void TestOptimizeSplit::masks_are_rasterised_on_the_processor_under_software_opengl() {
    std::string renderer;
    try {
        optimizesplit::OffscreenMaskRasterizer probe;
        renderer = probe.renderer_name();
        probe.finalize();
    } catch (const std::exception& e) {
        QSKIP(e.what());
    }
    QVERIFY2(!renderer.empty(), "the off-screen window names no renderer");
    optimizesplit::MaskRasterizer& chosen = optimizesplit::mask_rasterizer(tool());
    const bool on_processor = dynamic_cast<optimizesplit::CpuMaskRasterizer*>(&chosen) != nullptr;
    QVERIFY2(on_processor == view::is_software_renderer(renderer), renderer.c_str());
    QCOMPARE(state().rasterizer_is_offscreen, !on_processor);
    QCOMPARE(&optimizesplit::mask_rasterizer(tool()), &chosen);  // chosen once
}

void TestOptimizeSplit::panel_controls_follow_their_rules() {
    QPushButton* optimize = button("btnOptimizeSplit");
    QPushButton* centered = button("btnCenteredSplit");
    QPushButton* invert = button("btnSwapSide");
    QVERIFY(optimize && centered && invert && button("btnHidePlanes") && equal_box());
    QVERIFY(optimize->isEnabled());
    QVERIFY(!centered->isEnabled());
    QVERIFY(!invert->isEnabled());
    optimize->setChecked(true);
    QVERIFY(centered->isEnabled());
    QVERIFY(invert->isEnabled());
    centered->setChecked(true);
    QVERIFY(!invert->isEnabled());
    // Setting the state from code works on a disabled button, where a click would do nothing. The
    // state is therefore read from the tick, whether or not the user may change it.
    invert->setChecked(true);  // a disabled Invert still answers its state
    QVERIFY(optimizesplit::is_swap_active(tool()));
    QVERIFY(optimizesplit::is_centered_active(tool()));
    optimize->setChecked(false);
    QVERIFY(!centered->isEnabled());
    QVERIFY(!invert->isEnabled());
    // Outside the PreSplit a toggle changes only the states.
    QVERIFY(win_->presplit().planes.empty());
    QVERIFY(!optimizesplit::is_presplit_context(tool()));
}

// The window is told to read the parameters again after each change. Going back to the current
// engine makes the button usable but does not bring its tick back: the user has to choose Optimize
// again.
void TestOptimizeSplit::legacy_engine_turns_optimize_off() {
    QPushButton* optimize = button("btnOptimizeSplit");
    optimize->setChecked(true);
    core::update_general_parameters([](core::GeneralParameters& p) { p.use_legacy_split_engine = true; });
    win_->refresh_general_parameters();
    QVERIFY(!optimize->isChecked());
    QVERIFY(!optimize->isEnabled());
    QVERIFY(optimize->toolTip().contains("legacy"));
    core::update_general_parameters([](core::GeneralParameters& p) { p.use_legacy_split_engine = false; });
    win_->refresh_general_parameters();
    QVERIFY(optimize->isEnabled());
    QVERIFY(!optimize->isChecked());
}

// One long session on one window, where each stage starts from what the stage before left: the
// first sweep, hiding, a moved handle, a sweep while hidden, Equal pieces, and the return to the
// grid. Moving a stage changes what the later ones find.
void TestOptimizeSplit::optimize_presplit_sweeps_boxes_from_handle_planes() {
    const fs::path model = zone_ / "tube.stl";
    write_tube_stl(model);
    open(model);
    enter_optimize_presplit(70);
    // One handle plane per axis, one margin below the body.
    QCOMPARE(win_->presplit().planes.size(), size_t(3));
    QCOMPARE(state().ref_planes.size(), size_t(3));
    // The bounds are ordered as low and high of X, then Y, then Z, so 2 * a is the low side of
    // axis a. The tube starts at 0 along X, which puts its X handle at -1.
    const auto bounds = *ui::body_bounds(*win_);
    for (int a = 0; a < 3; ++a)
        QCOMPARE(*optimizesplit::optimize_axis_anchor(tool(), a), bounds[static_cast<std::size_t>(2 * a)] - 1.0);
    QVERIFY(tool()._optimize_single_plane_mode);
    QVERIFY(state().winner);
    // All the boxes are drawn by a single actor, so the visibility checks below need to look only
    // at the first.
    QCOMPARE(tool()._optimize_box_actors.size(), size_t(1));
    QVERIFY(!win_->presplit().grid_cubes.empty());
    const std::regex name(R"(\d+\.\d+\.\d+)");
    for (const auto& box : win_->presplit().grid_cubes) {
        QVERIFY2(std::regex_match(box.name, name), box.name.c_str());
        // A box without a value reads as 0 and fails here, as does one with a different value.
        QCOMPARE(box.inner_cap_probe_delta.value_or(0), 0.2);
    }
    const QString hud = QString::fromStdString(tool()._optimize_boxes_text);
    QVERIFY2(QRegularExpression(R"(^Parts to Print: \d+ \(X \d+ / Y \d+ / Z \d+\)$)").match(hud).hasMatch(),
             qPrintable(hud));
    // Ties the number shown to the boxes really made. The space after it matters: without it, 1
    // would also match a text that says 12.
    QVERIFY(hud.startsWith(QString("Parts to Print: %1 ").arg(win_->presplit().grid_cubes.size())));
    // The section lines of the handle planes are hidden.
    for (const auto& plane : win_->presplit().planes) QVERIFY(!plane->intersection_actor || !plane->intersection_actor->GetVisibility());

    // The picture of the Optimize preview.
    win_->plt->reset_camera();
    // Renders at once, so that the picture grabbed next shows the camera just reset.
    win_->plt->render_now();
    const QImage image = win_->vtk_widget->grabFramebuffer();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(qpath(test::artifacts_dir() / "optimize_preview.png")));

    // Hide hides the planes and the boxes; the button follows.
    button("btnHidePlanes")->click();
    QVERIFY(!win_->presplit().planes_visible);
    QVERIFY(button("btnHidePlanes")->isChecked());
    QVERIFY(!tool()._optimize_box_actors.front()->GetVisibility());
    button("btnHidePlanes")->click();
    QVERIFY(tool()._optimize_box_actors.front()->GetVisibility());

    // Moving a handle plane recomputes that axis after the deferred refresh.
    const auto before = state().memo;
    ui::move_single_plane_to(*win_, state().ref_planes["y"], bounds[2] + 10);
    // Even with a delay of 0 the refresh runs from the event loop and not inside this call, hence
    // the wait on the next line.
    optimizesplit::_schedule_optimize_refresh(tool(), 0);
    QTRY_VERIFY(state().memo[1] && state().memo[1]->key.anchor == bounds[2] + 10);
    QCOMPARE(state().memo[0]->sweep, before[0]->sweep);  // X reused

    // With the planes hidden, a new sweep draws its boxes hidden.
    button("btnHidePlanes")->click();
    // Only 0.2 away from the default at bounds[0] - 1.0, yet enough to give the X axis a new
    // anchor. The refresh is called directly this time, so its result can be checked without
    // waiting.
    ui::move_single_plane_to(*win_, state().ref_planes["x"], bounds[0] - 1.2);
    optimizesplit::refresh_cut_boxes(tool());
    QCOMPARE(tool()._optimize_box_actors.size(), size_t(1));
    QVERIFY(!tool()._optimize_box_actors.front()->GetVisibility());
    button("btnHidePlanes")->click();

    // Equal pieces rebuilds the handle planes at their defaults and sweeps again.
    equal_box()->setChecked(true);
    QVERIFY(state().memo[0] && state().memo[0]->key.equal_pieces);
    // The Y handle had been moved to bounds[2] + 10; finding it one margin below the body again
    // shows that the rebuild drops a moved position.
    QCOMPARE(*optimizesplit::optimize_axis_anchor(tool(), 1), bounds[2] - 1.0);

    // Back to the grid: the handle planes and boxes go, the grid and its preview come.
    button("btnOptimizeSplit")->setChecked(false);
    QVERIFY(!tool()._optimize_single_plane_mode);
    QVERIFY(tool()._optimize_box_actors.empty());
    // The three handles have given way to the planes of the grid, which are more than three for
    // this tube at 70 mm.
    QVERIFY(win_->presplit().planes.size() > 3);
    QVERIFY(!tool()._standard_box_actors.empty());
    QVERIFY(QString::fromStdString(tool()._optimize_boxes_text).startsWith("Parts to Print: "));
}

// The block spans 0 to 100, so its default handles stand at -1, and Invert takes them to 101, one
// margin above. The Z handle was moved to 40 before that and must stay there.
void TestOptimizeSplit::invert_moves_default_handle_planes_across() {
    const fs::path model = zone_ / "block.stl";
    test::write_box_stl(model, 0.0, 100.0);
    open(model);
    enter_optimize_presplit(60);
    ui::move_single_plane_to(*win_, state().ref_planes["z"], 40.0);  // a plane the user placed
    button("btnSwapSide")->setChecked(true);
    QCOMPARE(*optimizesplit::optimize_axis_anchor(tool(), 0), 101.0);
    QCOMPARE(*optimizesplit::optimize_axis_anchor(tool(), 1), 101.0);
    QCOMPARE(*optimizesplit::optimize_axis_anchor(tool(), 2), 40.0);
    QVERIFY(state().winner);
    // Slab 0 of the winner is the topmost of its axis.
    const auto& slabs = state().winner->slabs;
    // When the winner is cut along Z, its slabs start from the handle left at 40, so 101 is
    // expected for X and Y only.
    if (state().winner->ai != 2) QCOMPARE(slabs.front().hi, 101.0);
}

void TestOptimizeSplit::states_round_trip_through_the_project_file() {
    const fs::path model = zone_ / "block.stl";
    test::write_box_stl(model, 0.0, 100.0);
    open(model);
    button("btnOptimizeSplit")->setChecked(true);
    button("btnCenteredSplit")->setChecked(true);
    button("btnSwapSide")->setChecked(true);
    equal_box()->setChecked(true);
    const fs::path project = zone_ / "zone.mcl";
    QVERIFY(controllers::write_project_file(*win_, project));

    // The old window is destroyed before the new one is built. The new one must start with
    // Optimize off, or the checks after loading could pass without anything being read from the
    // file.
    win_.reset();
    win_ = std::make_unique<MainWindow>();
    win_->show();
    QVERIFY(!button("btnOptimizeSplit")->isChecked());
    QVERIFY(controllers::load_project_file(*win_, project));
    QVERIFY(button("btnOptimizeSplit")->isChecked());
    QVERIFY(button("btnCenteredSplit")->isChecked());
    QVERIFY(button("btnCenteredSplit")->isEnabled());
    QVERIFY(button("btnSwapSide")->isChecked());
    QVERIFY(!button("btnSwapSide")->isEnabled());  // Centered on
    QVERIFY(equal_box()->isChecked());
}

// Goes through the full save and load of a project, with its own directory, where the test before
// this one only writes and reads the file. The model is loaded here directly and not by open(), so
// model_ is not set.
void TestOptimizeSplit::saved_handle_planes_come_back_as_handles() {
    const fs::path model = zone_ / "block.stl";
    test::write_box_stl(model, 0.0, 100.0);
    QVERIFY(controllers::load_stl_from_path(*win_, model, false, false, false));
    QVERIFY(controllers::ensure_project_dir(*win_, (zone_ / "block").string()));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    enter_optimize_presplit(60);
    // The default is -1, so this handle is just 0.3 away from it. It must come back at exactly
    // -1.3, neither snapped to the default nor taken for a plane of the grid.
    ui::move_single_plane_to(*win_, state().ref_planes["y"], -1.3);  // within the margin and 0.5 mm
    QVERIFY(controllers::save_project(*win_));
    // Copied while the window still exists, since the path is needed after the reset.
    const fs::path project = *win_->project_file;
    win_->project_modified = false;
    win_.reset();

    win_ = std::make_unique<MainWindow>();
    win_->show();
    QVERIFY(controllers::load_project(*win_, project));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    QVERIFY(button("btnOptimizeSplit")->isChecked());
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->presplit().planes.size(), size_t(3));
    QCOMPARE(state().ref_planes.size(), size_t(3));
    QCOMPARE(*optimizesplit::optimize_axis_anchor(tool(), 1), -1.3);
    QVERIFY(state().winner);
    QVERIFY(!win_->presplit().grid_cubes.empty());
}

// The plan first succeeds with the default handles, then fails with them at 150: that leaves 150
// mm of the 300 mm block below each plane, against a size of 70. The refusal must clear the
// winner, the boxes and their actor, and give its reason both in the HUD and in the message box.
void TestOptimizeSplit::refused_plan_is_told_and_split_refuses() {
    const fs::path model = zone_ / "block.stl";
    test::write_box_stl(model, 0.0, 300.0);
    open(model);
    enter_optimize_presplit(70);
    QVERIFY(state().winner);
    // Every handle plane in the middle: each tail below it would be larger than the printer.
    for (const char* axis : {"x", "y", "z"}) ui::move_single_plane_to(*win_, state().ref_planes[axis], 150.0);
    optimizesplit::refresh_cut_boxes(tool());
    QVERIFY(!state().winner);
    QVERIFY(win_->presplit().grid_cubes.empty());
    QVERIFY(tool()._optimize_box_actors.empty());
    const QString hud = QString::fromStdString(tool()._optimize_boxes_text);
    QVERIFY2(hud.startsWith("No optimized plan: ") && hud.contains("larger than the printer"), qPrintable(hud));

    auto text = std::make_shared<QString>();
    // Armed before the Split is asked for, because a modal box holds the calling code until it is
    // closed; armed afterwards, it would never get its turn.
    auto watch = test::press_in_next_message_box(QMessageBox::Ok, text);
    win_->ui->actionSplit_Part_2->trigger();
    QTRY_VERIFY(*watch);
    QVERIFY2(text->contains("larger than the printer"), qPrintable(*text));
    // The refusal comes before any work: no worker is started and no result file is written.
    QVERIFY(!win_->_split_worker);
    QVERIFY(core::list_split_result_files(core::results_dir_for(zone_, model_, "split")).empty());
}

void TestOptimizeSplit::body_with_other_polygons_shows_no_boxes() {
    const fs::path model = zone_ / "block.stl";
    test::write_box_stl(model, 0.0, 100.0);
    open(model);
    enter_optimize_presplit(60);
    QVERIFY(state().winner);
    // An unchanged body keeps its arrays.
    const auto arrays = optimizesplit::_ensure_cache(tool());
    QVERIFY(arrays);
    QCOMPARE(optimizesplit::_ensure_cache(tool()), arrays);
    // The body's data becomes one quad: the arrays are rebuilt and refused.
    auto quad = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType ids[4] = {0, 1, 2, 3};
    quad->InsertNextCell(4, ids);
    // The points stay as they were and only the cells change, so the cached arrays have to be
    // dropped for a change of cells alone.
    win_->polydata->SetPolys(quad);
    optimizesplit::refresh_cut_boxes(tool());
    QVERIFY(!optimizesplit::_ensure_cache(tool()));
    QVERIFY(!state().winner);
    QVERIFY(tool()._optimize_box_actors.empty());
    // Without arrays there is no plan to speak of, so the HUD text is empty, unlike a refused
    // plan, which writes its reason there.
    QVERIFY(tool()._optimize_boxes_text.empty());
}

// Calls the refresh from inside a running refresh, through a timer that fires when the progress
// box processes events. The inner call must only leave a request and return; the outer one
// finishes, and the request is then served from the event loop.
void TestOptimizeSplit::refresh_asked_during_a_refresh_runs_after_it() {
    const fs::path model = zone_ / "block.stl";
    test::write_box_stl(model, 0.0, 300.0);
    open(model);
    enter_optimize_presplit(20);  // many slabs: the progress box steps often
    // A new cut step makes every axis stale; the progress box processes events at each step
    // once it shows, as the deferred refresh after a plane move would fire then.
    win_->ui->XspinBox->setValue(15);
    bool inner_saw_running = false;
    bool inner_left_pending = false;
    int inner_calls = 0;
    QTimer ticker;
    // Acts once, and only while a refresh is running, so that ticks before or after it do not
    // count. Both flags are read right after the inner call: refreshing still true shows that the
    // outer refresh goes on, and refresh_pending that the request was kept.
    QObject::connect(&ticker, &QTimer::timeout, win_.get(), [&] {
        if (!state().refreshing || inner_calls > 0) return;
        ++inner_calls;
        inner_saw_running = true;
        optimizesplit::refresh_cut_boxes(tool());
        inner_left_pending = state().refresh_pending && state().refreshing;
    });
    ticker.start(1);
    optimizesplit::refresh_cut_boxes(tool());
    // On a fast machine the progress box may never process events. The inner call has then not
    // happened and there is nothing to judge, so the test is skipped.
    if (inner_calls == 0) QSKIP("the refresh ended before the progress box processed events");
    QVERIFY(inner_saw_running);
    QVERIFY(inner_left_pending);  // returned at once, without nesting
    QVERIFY(!state().refreshing);
    QTRY_VERIFY(!state().refresh_pending);
    QVERIFY(state().winner);
}

// The joint column holds the object name of the radio button to press, which the test looks up in
// the window.
void TestOptimizeSplit::optimize_split_gives_closed_pieces_data() {
    QTest::addColumn<bool>("real");
    QTest::addColumn<QString>("joint");
    QTest::newRow("tube male/female") << false << "radioButton_MaleFem";
    QTest::newRow("tube lap joint") << false << "radioButton_LapJoint";
    QTest::newRow("armadillo male/female") << true << "radioButton_MaleFem";
}

// Runs a whole Split from the Optimize boxes, for the tube or the shared mesh, and checks the
// files written. The joint is chosen before the PreSplit is entered.
void TestOptimizeSplit::optimize_split_gives_closed_pieces() {
    QFETCH(bool, real);
    QFETCH(QString, joint);
    fs::path model = zone_ / "tube.stl";
    int mm = 70;
    if (real) {
        const auto shared = test::shared_mesh("armadillo_52k.stl");
        if (!shared) QSKIP("the shared armadillo mesh is absent");
        model = zone_ / "armadillo.stl";
        fs::copy_file(*shared, model);
        mm = 170;
    } else {
        write_tube_stl(model);
    }
    open(model);
    win_->findChild<QRadioButton*>(joint)->setChecked(true);
    enter_optimize_presplit(mm);
    QVERIFY(state().winner);
    // Counted now, because the window leaves the PreSplit once the Split has ended.
    const std::size_t boxes = win_->presplit().grid_cubes.size();
    QVERIFY(boxes >= 2);
    if (real) {
        // The preview of a real model: slabs whose cells follow each slab's own material.
        win_->plt->reset_camera();
        win_->plt->render_now();
        QVERIFY(win_->vtk_widget->grabFramebuffer().save(qpath(test::artifacts_dir() / "optimize_preview_armadillo.png")));
    }

    win_->ui->actionSplit_Part_2->trigger();
    // The worker exists as soon as the action returns, and the joint zones are ready by then too.
    // At least one box must carry them; not every box needs to.
    QVERIFY(win_->_split_worker);
    QVERIFY(state().winner->zones.ready);
    // The joint zones travel with the boxes.
    bool zoned = false;
    for (const auto& box : win_->presplit().grid_cubes) zoned = zoned || box.has_tenon_zones();
    QVERIFY(zoned);
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, SPLIT_TIMEOUT_MS);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    const auto pieces = core::list_split_result_files(core::results_dir_for(zone_, model_, "split"));
    // A box can give more than one piece, when the body inside it falls apart, so the boxes are a
    // lower limit. The pieces of a box are told apart by the number after the underscore, as in
    // 1.2.3_1.
    QVERIFY(pieces.size() >= boxes);
    const QStringList bad = open_pieces(pieces);
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join("\n")));
    // Pieces are named after their boxes.
    for (const auto& p : pieces)
        QVERIFY2(std::regex_match(p.stem().string(), std::regex(R"(\d+\.\d+\.\d+_\d+)")), p.filename().c_str());
}

// The order matters. The configuration directories are pointed at a scratch one before any window
// exists, so the parameters the tests change stay out of the user's own, and the surface format is
// set before the application so that its OpenGL contexts are made with it. The exit code is the
// one Qt Test gives, 0 when nothing failed.
int main(int argc, char** argv) {
    const auto config = test::scratch_dir("optimize_split_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestOptimizeSplit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_optimize_split.moc"
