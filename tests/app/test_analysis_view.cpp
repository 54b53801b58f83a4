// The Analyze command in the main window: the worker behind its progress dialog, the layers
// drawn over the view, the panel with its counts, the defect navigation with its camera
// framing, a late result dropped after a cancel, the crossings cap, names shown as written;
// and the grouping of defects into stops.
#include "analyse/analysis_result.hpp"
#include "analyse/multibody.hpp"
#include "bench_mesh.hpp"
#include "controllers/analysis_fix_ops.hpp"
#include "controllers/analysis_launch.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "io/stl.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_layers.hpp"
#include "tools/analysis/analysis_navigation.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_report.hpp"
#include "tools/analysis/analysis_report_export.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/prepare_tools.hpp"
#include "view/plotter.hpp"
#include "view/plotter_image.hpp"
#include "view/vtk_view.hpp"
#include "widgets/desktop_open.hpp"

#include "dialog_driver.hpp"
#include "grid_box.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>

#include <cmath>

using morcela::tools::AnalysisTool;

namespace fs = std::filesystem;
using namespace morcela;
using analyse::AnalysisResult;

// The first tests drive a real main window through its buttons and read the state held by
// AnalysisTool; the last four call the clustering and colour functions directly on small arrays.
// The slots share win_, zone_ and warnings_, which init sets up afresh.
class TestAnalysisView : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init before each test function and cleanup after it, so neither counts as a
    // test.
    void init();
    void cleanup();
    void holes_of_the_elephant_are_shown_and_visited();
    void bodies_are_coloured_focused_and_offered_for_deletion();
    void the_report_takes_its_pictures_and_gives_the_view_back();
    void cancel_drops_a_late_result();
    void try_fix_twice_undo_twice_then_save();
    void the_dialog_cancel_shows_nothing();
    void a_capped_crossing_search_shows_its_estimate();
    void names_with_markup_show_as_written();
    void synthetic_result_rows_and_halo();
    void a_mostly_solid_model_is_told_which_bodies_are_open();
    void segment_clusters_follow_connected_loops();
    void crossing_clusters_chain_and_put_the_largest_first();
    void face_clusters_and_padding();
    void colour_rules();

private:
    void open_body(const fs::path& source, const std::string& name);
    // The Analyze command (through the piece count) or, for bodies of several pieces that the
    // count would hold for sorting, the analysis itself.
    void analyse_and_wait(bool through_command = false);
    // Null while no panel is open, which the tests use to check that closing worked.
    tools::AnalysisPanel* panel() const { return tools::analysis_panel(*win_->tools.get<AnalysisTool>()); }
    // Reads the count as the user sees it, with its signs and commas. An unknown layer key throws,
    // because the map is read with at().
    QString count_text(const char* key) const {
        return panel()->layer_count_labels.at(key).first->text();
    }
    // Grabs the widget into the artifacts folder for a person to look at; the test itself only
    // checks that the picture could be written.
    void save(QWidget* widget, const char* name) {
        QVERIFY(widget->grab().save(QString::fromStdString((test::artifacts_dir() / name).string())));
    }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
    // The analysis warnings seen (answered with OK as they show).
    QStringList warnings_;
    // A QPointer becomes null when the timer is deleted, so it never keeps a dangling address.
    QPointer<QTimer> warning_closer_;
};

void TestAnalysisView::init() {
    // Each test function gets a folder of its own, named after it, so backups, reports and copied
    // bodies of one test cannot change the file names another one expects.
    zone_ = test::scratch_dir(std::string("analysis_view_") + QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    win_->resize(1600, 1000);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->set_project_dir(zone_);
    win_->project_file = zone_ / "analysis.mcl";
    // The options are set without naming a window, so they can outlast one; both init and cleanup
    // put them back to their defaults.
    controllers::set_analysis_options({});
    warnings_.clear();
    warning_closer_ = new QTimer(this);
    // A modal box blocks the code that opened it, but its own event loop still fires timers, so
    // this one can answer it. Only boxes named analysis_warning are taken; other message boxes are
    // left to the handlers of the single tests.
    connect(warning_closer_, &QTimer::timeout, this, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->objectName() == "analysis_warning") {
            warnings_ << box->text();
            box->accept();
        }
    });
    warning_closer_->start(20);
}

void TestAnalysisView::cleanup() {
    // The timer belongs to the test object, which outlives the test function, so it has to be
    // deleted by hand; its connection goes with it. The window is destroyed last.
    delete warning_closer_;
    controllers::set_analysis_options({});
    win_.reset();
}

void TestAnalysisView::open_body(const fs::path& source, const std::string& name) {
    // The shared mesh is copied into the Workzone first, because Save and the backup work on the
    // opened file and must not touch the test data.
    const fs::path body = zone_ / name;
    fs::copy_file(source, body, fs::copy_options::overwrite_existing);
    QVERIFY(controllers::load_stl_from_path(*win_, body, false, false, false));
    // A load can leave sewing running, and the analysis is started only once that is over.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
}

void TestAnalysisView::analyse_and_wait(bool through_command) {
    if (through_command)
        ui::prepare_tools_of(*win_)->start_analysis();  // a one-piece body goes from its piece count to the analysis
    else
        controllers::start_analysis_thread(*win_->tools.get<AnalysisTool>());
    // The wait ends at the first non-null result, so it fits a window that has none yet. A test
    // that runs a further analysis has to tell the new result from the old one by its pointer, as
    // the save test does.
    QTRY_VERIFY_WITH_TIMEOUT(win_->tools.get<AnalysisTool>()->analysis_result != nullptr, 120000);
    QTRY_VERIFY(panel() != nullptr);
    // Once the panel is up, the worker and its progress dialog must both be gone, so every test
    // that comes through here starts from a finished run.
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_worker == nullptr);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_progress == nullptr);
}

void TestAnalysisView::holes_of_the_elephant_are_shown_and_visited() {
    const auto source = test::shared_mesh("elephant_holes_4k.stl");
    if (!source) QSKIP("shared data absent");
    open_body(*source, "elephant_holes_4k.stl");
    vtkRenderer* renderer = win_->plt->renderer();
    // Taken before the analysis, since focusing a defect may change the angle; Cancel has to bring
    // this value back.
    const double angle0 = renderer->GetActiveCamera()->GetViewAngle();
    analyse_and_wait(true);
    const AnalysisResult& r = *win_->tools.get<AnalysisTool>()->analysis_result;
    QVERIFY(r.open_edge_count > 0);
    QCOMPARE(r.open_edges.rows(), r.open_edge_count);

    // The working body is hidden, the analysis body and the red hole lines are shown.
    QVERIFY(!win_->mesh->GetVisibility());
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_bar_visible);
    const auto& holes = win_->tools.get<AnalysisTool>()->analysis_layer_actors.at("open_edges");
    QCOMPARE(holes.size(), std::size_t(1));
    auto* lines = vtkPolyData::SafeDownCast(vtkActor::SafeDownCast(holes.front())->GetMapper()->GetInput());
    QCOMPARE(lines->GetNumberOfLines(), vtkIdType(r.open_edge_count));
    // The lines share no points: each open edge brings its own two, so 10 edges would give 20
    // points.
    QCOMPARE(lines->GetNumberOfPoints(), 2 * vtkIdType(r.open_edge_count));
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_bodies_actor != nullptr);
    QCOMPARE(count_text("open_edges"), QString::number(r.open_edge_count));
    QCOMPARE(count_text("bodies"), QString::number(r.component_count));
    // The label of a layer can be clicked only if the layer has something to visit, so either the
    // button is disabled or the count is above zero.
    QVERIFY(!panel()->layer_label_buttons.at("non_manifold")->isEnabled() || r.non_manifold_count > 0);
    QVERIFY(!panel()->nav_strip->isVisible());
    // A single body gets the edges checkbox; the test with six bodies finds the preview checkbox
    // of the multi-body block.
    QVERIFY(panel()->edges_checkbox != nullptr);  // one body
    win_->plt->render_now();
    QTest::qWait(100);
    save(win_.get(), "analysis_elephant_layers.png");
    save(panel(), "analysis_elephant_panel.png");

    // Focus the holes: the strip shows the first stop, Next and Prev walk and wrap around.
    const auto& stops = tools::_ensure_targets(*win_->tools.get<AnalysisTool>(), "open_edges");
    QVERIFY(!stops.empty());
    const int n = int(stops.size());
    QTest::mouseClick(panel()->layer_label_buttons.at("open_edges"), Qt::LeftButton);
    QVERIFY(panel()->nav_strip->isVisible());
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_active_layer.value_or(""), std::string("open_edges"));
    QVERIFY(panel()->layer_label_buttons.at("open_edges")->font().bold());
    // The label counts from 1 while the stops are indexed from 0, so stop 0 reads 1/n.
    QCOMPARE(panel()->nav_label->text(), QStringLiteral("Holes / open edges   1/%1").arg(n));
    // Deleting is about a whole body, so it stays disabled while a defect layer has the focus.
    QVERIFY(!panel()->delete_button->isEnabled());
    // The holes would hide behind the opaque body: it turns see-through by itself.
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_bodies_actor->GetProperty()->GetOpacity(), 0.3);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_layer_transparent.at("bodies"));
    // Compares the camera's distance from the centre of what is visible with half the diagonal of
    // its bounds. Bounds of 30 x 40 x 0 have a diagonal of 50, so the camera must be at least 25
    // away, which keeps it out of the body when a small hole is framed.
    const auto camera_outside = [&] {
        double bounds[6], pos[3];
        renderer->ComputeVisiblePropBounds(bounds);
        renderer->GetActiveCamera()->GetPosition(pos);
        const double centre[3] = {(bounds[0] + bounds[1]) / 2, (bounds[2] + bounds[3]) / 2, (bounds[4] + bounds[5]) / 2};
        const double radius = 0.5 * std::hypot(bounds[1] - bounds[0], bounds[3] - bounds[2], bounds[5] - bounds[4]);
        return std::hypot(pos[0] - centre[0], pos[1] - centre[1], pos[2] - centre[2]) >= radius;
    };
    const auto focal = [&] {
        double fp[3];
        renderer->GetActiveCamera()->GetFocalPoint(fp);
        return std::array<double, 3>{fp[0], fp[1], fp[2]};
    };
    // A stop holds x, y and z as pairs of minimum and maximum, so each centre coordinate is the
    // mean of a pair.
    const auto box_centre = [&](int i) {
        const auto& b = stops[std::size_t(i)];
        return std::array<double, 3>{(b[0] + b[1]) / 2, (b[2] + b[3]) / 2, (b[4] + b[5]) / 2};
    };
    // The focal point is compared within a millionth of a unit, since the centre is worked out
    // here separately from the code under test.
    const auto near = [](std::array<double, 3> a, std::array<double, 3> b) {
        return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) < 1e-6;
    };
    QVERIFY(near(focal(), box_centre(0)));
    QVERIFY(camera_outside());
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_view_angle0.has_value());
    // The tool has stored the angle from before the first focus, not the one used for framing;
    // Cancel restores from it.
    QCOMPARE(*win_->tools.get<AnalysisTool>()->analysis_view_angle0, angle0);
    win_->plt->render_now();
    QTest::qWait(100);
    save(win_.get(), "analysis_elephant_hole_1.png");
    if (n > 1) {
        QTest::mouseClick(panel()->next_button, Qt::LeftButton);
        QCOMPARE(panel()->nav_label->text(), QStringLiteral("Holes / open edges   2/%1").arg(n));
        QVERIFY(near(focal(), box_centre(1)));
        QVERIFY(camera_outside());
        win_->plt->render_now();
        QTest::qWait(100);
        save(win_.get(), "analysis_elephant_hole_2.png");
        // Steps back to the first stop, so the wrap-around below starts from the same place
        // whether or not there was a second one.
        QTest::mouseClick(panel()->prev_button, Qt::LeftButton);
    }
    // With a single stop the label stays 1/1 here and the wrap leads back to the same box, so the
    // checks hold for any n.
    QTest::mouseClick(panel()->prev_button, Qt::LeftButton);  // before the first: the last
    QCOMPARE(panel()->nav_label->text(), QStringLiteral("Holes / open edges   %1/%1").arg(n));
    QVERIFY(near(focal(), box_centre(n - 1)));
    QTest::mouseClick(panel()->next_button, Qt::LeftButton);  // after the last: the first
    QCOMPARE(panel()->nav_label->text(), QStringLiteral("Holes / open edges   1/%1").arg(n));

    // Show/hide and transparency act on the layer's actors.
    panel()->layer_checkboxes.at("open_edges")->setChecked(false);
    QVERIFY(!holes.front()->GetVisibility());
    panel()->layer_checkboxes.at("open_edges")->setChecked(true);
    QVERIFY(holes.front()->GetVisibility());
    // The body is already see-through from the automatic change, so the first click makes it
    // opaque and the second see-through again.
    QTest::mouseClick(panel()->layer_transparency_buttons.at("bodies"), Qt::LeftButton);
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_bodies_actor->GetProperty()->GetOpacity(), 1.0);
    QTest::mouseClick(panel()->layer_transparency_buttons.at("bodies"), Qt::LeftButton);
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_bodies_actor->GetProperty()->GetOpacity(), 0.3);

    // Cancel closes everything and gives back the body and the view angle.
    QTest::mouseClick(panel()->cancel_button, Qt::LeftButton);
    // Polled, because the panel need not be gone at the moment the click returns.
    QTRY_VERIFY(win_->tools.get<AnalysisTool>()->analysis_options_widget == nullptr);
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_bar_visible);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_actors.empty());
    QVERIFY(win_->mesh->GetVisibility());
    QCOMPARE(renderer->GetActiveCamera()->GetViewAngle(), angle0);
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_view_angle0);
    // Searching backwards from position 0 can match only at the start, so this says that no
    // remaining actor name begins with analysis_.
    for (const auto& name : win_->plt->actor_names()) QVERIFY(name.rfind("analysis_", 0) != 0);
}

void TestAnalysisView::bodies_are_coloured_focused_and_offered_for_deletion() {
    const auto source = test::shared_mesh("platform_6bodies_17k.stl");
    if (!source) QSKIP("shared data absent");
    open_body(*source, "platform.stl");
    int deleted = -1;
    std::pair<std::string, int> applied{"", -1};  // the action's key and N
    // The requests are recorded instead of carried out on the files.
    tools::AnalysisTool* tool = win_->tools.get<AnalysisTool>();
    // The tool's own handlers are taken off these two signals before the recorders go on;
    // otherwise the Delete and Apply clicks below would really change the opened body.
    QObject::disconnect(tool, &tools::AnalysisTool::delete_body_requested, tool, nullptr);
    QObject::disconnect(tool, &tools::AnalysisTool::multibody_apply_requested, tool, nullptr);
    QObject recorder;  // the records end with this test
    // The recorder object is the context of both connections and is declared after the variables
    // they write, so it is destroyed first and no late signal can reach a dead variable.
    QObject::connect(tool, &tools::AnalysisTool::delete_body_requested, &recorder, [&](int component) { deleted = component; });
    QObject::connect(tool, &tools::AnalysisTool::multibody_apply_requested, &recorder,
                     [&](analyse::MultiBodyAction action, int n) { applied = {analyse::multibody_action_key(action), n}; });
    analyse_and_wait();
    const AnalysisResult& r = *win_->tools.get<AnalysisTool>()->analysis_result;
    QCOMPARE(r.component_count, std::int64_t(6));
    QCOMPARE(count_text("bodies"), QStringLiteral("6"));
    // The order lists component indices, one per body. The loop then checks that face counts never
    // rise along it; equal counts are allowed.
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_body_order.size(), r.components.size());
    for (std::size_t i = 1; i < win_->tools.get<AnalysisTool>()->analysis_body_order.size(); ++i)
        QVERIFY(r.components[std::size_t(win_->tools.get<AnalysisTool>()->analysis_body_order[i - 1])].faces.rows() >=
                r.components[std::size_t(win_->tools.get<AnalysisTool>()->analysis_body_order[i])].faces.rows());
    // Multi-body block: preview on (no edges), N box at 3 of 6, Apply reads the choice.
    QVERIFY(panel()->preview_checkbox && panel()->preview_checkbox->isChecked());
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_bodies_actor->GetProperty()->GetEdgeVisibility());
    auto* n_box = panel()->findChild<QSpinBox*>("analysis_keep_n");
    // Half of the six bodies is offered at first, and no more than all of them can be kept.
    QCOMPARE(n_box->value(), 3);
    QCOMPARE(n_box->maximum(), 6);
    // The number means something only with the choice to keep the largest N, so it is disabled
    // until that radio button is set.
    QVERIFY(!n_box->isEnabled());
    panel()->findChild<QRadioButton*>("analysis_keep_largest_n")->setChecked(true);
    QVERIFY(n_box->isEnabled());
    n_box->setValue(4);
    QTest::mouseClick(panel()->apply_button, Qt::LeftButton);
    // Both values must arrive together: the key of the chosen action and the 4 set in the box, not
    // the initial 3.
    QTRY_COMPARE(applied, (std::pair<std::string, int>{"largest_n", 4}));
    QVERIFY(panel()->findChild<QRadioButton*>("analysis_sort_colour") == nullptr);  // no colours

    // Focus Bodies: the largest stays opaque, the others dimmed; Delete names its component.
    QTest::mouseClick(panel()->layer_label_buttons.at("bodies"), Qt::LeftButton);
    QVERIFY(panel()->delete_button->isEnabled());
    auto* data = vtkPolyData::SafeDownCast(win_->tools.get<AnalysisTool>()->analysis_bodies_actor->GetMapper()->GetInput());
    auto* rgba = vtkUnsignedCharArray::SafeDownCast(data->GetCellData()->GetScalars());
    // The ranges follow the size order and not the component order, so range 0 holds the cells of
    // the largest body.
    const auto [s0, e0] = win_->tools.get<AnalysisTool>()->analysis_body_cell_ranges[0];
    QCOMPARE(int(rgba->GetComponent(s0, 3)), 255);
    const auto [s1, e1] = win_->tools.get<AnalysisTool>()->analysis_body_cell_ranges[1];
    // One cell per body is enough to read here; the first cell of the range stands for the body's
    // alpha.
    QCOMPARE(int(rgba->GetComponent(s1, 3)), tools::_BODY_DIM_ALPHA);
    win_->plt->render_now();
    QTest::qWait(100);
    save(win_.get(), "analysis_platform_bodies.png");
    save(panel(), "analysis_platform_panel.png");
    QTest::mouseClick(panel()->next_button, Qt::LeftButton);
    // The array fetched earlier is read again without a new lookup, so these checks also need the
    // focus change to recolour that same array in place.
    QCOMPARE(int(rgba->GetComponent(s1, 3)), 255);
    QCOMPARE(int(rgba->GetComponent(s0, 3)), tools::_BODY_DIM_ALPHA);
    QTest::mouseClick(panel()->delete_button, Qt::LeftButton);
    // The signal carries the component's index in the result, not its place in the list: position
    // 1 has to be translated through the order. Sending 1 itself could name another body.
    QTRY_COMPARE(deleted, win_->tools.get<AnalysisTool>()->analysis_body_order[1]);
    (void)e0, (void)e1;
}

void TestAnalysisView::the_report_takes_its_pictures_and_gives_the_view_back() {
    const auto source = test::shared_mesh("elephant_holes_4k.stl");
    if (!source) QSKIP("shared data absent");
    open_body(*source, "elephant_holes_4k.stl");
    analyse_and_wait();
    const AnalysisResult& r = *win_->tools.get<AnalysisTool>()->analysis_result;
    // Focusing the holes first gives the view a state worth restoring: a framed camera and a
    // see-through body.
    QTest::mouseClick(panel()->layer_label_buttons.at("open_edges"), Qt::LeftButton);
    vtkCamera* camera = win_->plt->renderer()->GetActiveCamera();
    double before[3], after[3];
    camera->GetPosition(before);
    const double angle = camera->GetViewAngle();
    // Line width and opacity are read now, because taking the pictures may change both and has to
    // give them back.
    const float width = vtkActor::SafeDownCast(win_->tools.get<AnalysisTool>()->analysis_layer_actors.at("open_edges").front())->GetProperty()->GetLineWidth();
    const double opacity = win_->tools.get<AnalysisTool>()->analysis_bodies_actor->GetProperty()->GetOpacity();  // see-through: holes focused

    const auto pictures = tools::take_report_pictures(*win_->tools.get<AnalysisTool>());
    const auto holes = tools::_ensure_targets(*win_->tools.get<AnalysisTool>(), "open_edges").size();
    // Works out the number of pictures from the layer table instead of fixing it. One body with 1
    // stop gives 2 and a hole layer with 3 stops gives 4, so 6 together; a layer with 25 stops
    // would add 11.
    std::size_t expected = 0;  // per layer with defects: an overview and up to ten close-ups
    // The table stores for each layer a pointer to its count in the result, so one loop reads them
    // all. Layers with a zero count or without live actors add no picture.
    for (const auto& row : tools::analysis_layer_table())
        if (r.*row.count > 0 && !tools::_live_layer_actors(*win_->tools.get<AnalysisTool>(), row.key).empty())
            expected += 1 + std::min<std::size_t>(10, tools::_ensure_targets(*win_->tools.get<AnalysisTool>(), row.key).size());
    QCOMPARE(pictures.size(), expected);
    QCOMPARE(pictures[0].caption, std::string("Bodies - overview (1)"));
    QCOMPARE(pictures[1].caption, std::string("Bodies - instance 1/1"));
    // The two captions count different things: the overview gives the number of open edges, the
    // close-ups the number of stops, where one hole of many edges is a single stop.
    QCOMPARE(pictures[2].caption, "Holes / open edges - overview (" + std::to_string(r.open_edge_count) + ")");
    QCOMPARE(pictures[3].caption, "Holes / open edges - instance 1/" + std::to_string(holes));
    QVERIFY(pictures[2].image.save(QString::fromStdString((test::artifacts_dir() / "analysis_report_holes_overview.png").string())));
    QVERIFY(pictures[3].image.save(QString::fromStdString((test::artifacts_dir() / "analysis_report_hole_1.png").string())));
    camera->GetPosition(after);
    QCOMPARE(after[0], before[0]);
    QCOMPARE(after[2], before[2]);
    QCOMPARE(camera->GetViewAngle(), angle);
    QCOMPARE(vtkActor::SafeDownCast(win_->tools.get<AnalysisTool>()->analysis_layer_actors.at("open_edges").front())->GetProperty()->GetLineWidth(), width);
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_bodies_actor->GetProperty()->GetOpacity(), opacity);

    // The button writes the PDF at the Workzone root and opens it; the view is drawn as before.
    win_->plt->render_now();
    // Taken after a fresh render, so the image compared later starts from the same drawn state.
    const auto before_image = view::capture_plotter_image(win_->plt.get());
    QVERIFY(before_image);
    QUrl opened;
    // The setter returns the opener it replaces. It is put back right after the click, because
    // this one writes to a local variable.
    const auto previous = widgets::set_desktop_opener([&](const QUrl& url) {
        opened = url;
        return true;
    });
    QTest::mouseClick(panel()->report_button, Qt::LeftButton);
    widgets::set_desktop_opener(previous);
    const fs::path pdf = zone_ / (zone_.filename().string() + "_analysis_report.pdf");
    // Checked straight after the click, without polling: the button's handler has to have written
    // the file by the time it returns.
    QVERIFY(fs::exists(pdf));
    // A lower bound on the size, so a PDF without its pictures would be noticed even where
    // pdftoppm is absent.
    QVERIFY(fs::file_size(pdf) > 10000);
    QCOMPARE(opened.toLocalFile(), QString::fromStdString(pdf.string()));
    QVERIFY(win_->statusBar()->currentMessage().contains(QStringLiteral("Analysis report saved")));
    win_->plt->render_now();
    const auto after_image = view::capture_plotter_image(win_->plt.get());
    QVERIFY(after_image);
    // The whole image must match, which covers colours, visibility and widths that are not
    // compared one by one.
    QVERIFY(*after_image == *before_image);

    // A second report never overwrites the first.
    widgets::set_desktop_opener([](const QUrl&) { return true; });
    // The first PDF is still there, so the same button has to pick the next free name.
    QTest::mouseClick(panel()->report_button, Qt::LeftButton);
    widgets::set_desktop_opener(previous);
    QVERIFY(fs::exists(zone_ / (zone_.filename().string() + "_analysis_report_2.pdf")));

    // Its pages render: a first page of facts, then the pictures two to a page.
    const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
    // Placed this late so that the checks on pictures, view and file names have already run when
    // the tool is absent.
    if (pdftoppm.isEmpty()) QSKIP("pdftoppm is not installed");
    // The pages get a folder of their own, apart from the body and the reports in the Workzone.
    const fs::path pages_dir = zone_ / "pages";
    fs::create_directories(pages_dir);
    QProcess render;
    render.start(pdftoppm, {QStringLiteral("-r"), QStringLiteral("60"), QStringLiteral("-png"), QString::fromStdString(pdf.string()),
                            QString::fromStdString((pages_dir / "page").string())});
    QVERIFY(render.waitForFinished(60000));
    QCOMPARE(render.exitCode(), 0);
    const QStringList pages =
        QDir(QString::fromStdString(pages_dir.string())).entryList({QStringLiteral("page-*.png")}, QDir::Files, QDir::Name);
    // The page of facts plus half the pictures, rounded up: 7 pictures give 1 + 8 / 2 = 5 pages.
    QCOMPARE(qsizetype(pages.size()), qsizetype(1 + (pictures.size() + 1) / 2));
    const auto artifact = test::artifacts_dir() / "analysis_report_page1.png";
    QFile::remove(QString::fromStdString(artifact.string()));
    QVERIFY(QFile::copy(QString::fromStdString((pages_dir / pages.front().toStdString()).string()),
                        QString::fromStdString(artifact.string())));
}

// The repair row of the panel: two tries, two undos back to the analysis, a redo, then Save
// writes the backup and the repaired body, which the new analysis finds clean.
void TestAnalysisView::try_fix_twice_undo_twice_then_save() {
    auto box = test::grid_box(4, 0, 8);
    // Picks one triangle of the top side of the box by its grid place.
    const int flipped = test::grid_box_top_face(4, 2, 1, 0);
    // Swapping two corners reverses the order of the triangle and so its normal. It now faces
    // against its neighbours, which the analysis counts as a foldover, while all edges stay shared
    // and no hole appears.
    std::swap(box.F(flipped, 1), box.F(flipped, 2));
    const fs::path body = zone_ / "fold.stl";
    io::write_stl(body, box);
    QVERIFY(controllers::load_stl_from_path(*win_, body, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
    analyse_and_wait();
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_result->foldover_count > 0);

    QStringList notes;  // the tries' information boxes, answered as they show
    QTimer closer;
    // The counterpart of the timer in init: it answers the message boxes that one leaves alone and
    // keeps their texts, so each try can be counted. It is declared after the list it fills and is
    // destroyed before it.
    connect(&closer, &QTimer::timeout, this, [&] {
        auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (shown && shown->objectName() != "analysis_warning") {
            notes << shown->text();
            shown->accept();
        }
    });
    closer.start(20);

    QTest::mouseClick(panel()->layer_label_buttons.at("foldovers"), Qt::LeftButton);
    QVERIFY(panel()->fix_button->isEnabled());
    // The actor's address is kept as a mark of the original analysis: a repair must show another
    // actor, and the last undo must bring back this very one.
    vtkActor* analysed = win_->tools.get<AnalysisTool>()->analysis_bodies_actor;
    const QString base = count_text("foldovers");
    QTest::mouseClick(panel()->fix_button, Qt::LeftButton);
    QTRY_COMPARE(notes.size(), 1);
    QVERIFY2(notes.last().startsWith("Fixed 1 foldover group(s)"), qPrintable(notes.last()));
    // The row keeps the analysed count and adds the count after the repair behind an arrow.
    QCOMPARE(count_text("foldovers"), base + QStringLiteral(" \u2192 0"));
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_bodies_actor != analysed);
    // The foldovers are gone from the repaired body, so the marks drawn for the original must not
    // stay over it.
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_layer_actors.at("foldovers").front()->GetVisibility());
    QTest::mouseClick(panel()->fix_button, Qt::LeftButton);
    // The second try has nothing left to repair by the count above, yet it must still report and
    // become a step of its own, since two undos follow.
    QTRY_COMPARE(notes.size(), 2);
    save(win_.get(), "analysis_fix_repaired.png");
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_fix_undo_btn->isEnabled() && win_->tools.get<AnalysisTool>()->analysis_fix_save_btn->isEnabled());

    QTest::mouseClick(win_->tools.get<AnalysisTool>()->analysis_fix_undo_btn, Qt::LeftButton);  // the first repair again
    // One undo leads from the second try to the first, so a repaired body is still shown and can
    // be saved.
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_bodies_actor != analysed);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_fix_save_btn->isEnabled());
    QTest::mouseClick(win_->tools.get<AnalysisTool>()->analysis_fix_undo_btn, Qt::LeftButton);  // the analysis
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_bodies_actor == analysed);
    QCOMPARE(count_text("foldovers"), base);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_layer_actors.at("foldovers").front()->GetVisibility());
    // Back at the analysis there is nothing earlier to return to and nothing repaired to save, so
    // both buttons are disabled and only redo is left.
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_fix_undo_btn->isEnabled() && !win_->tools.get<AnalysisTool>()->analysis_fix_save_btn->isEnabled());
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_fix_redo_btn->isEnabled());
    QTest::mouseClick(win_->tools.get<AnalysisTool>()->analysis_fix_redo_btn, Qt::LeftButton);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_fix_save_btn->isEnabled());

    // Saving starts a new analysis. The old result is kept to compare with, so the wait below ends
    // only when a different result is there and no worker is running.
    const auto first = win_->tools.get<AnalysisTool>()->analysis_result;
    QTest::mouseClick(win_->tools.get<AnalysisTool>()->analysis_fix_save_btn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(win_->tools.get<AnalysisTool>()->analysis_result && win_->tools.get<AnalysisTool>()->analysis_result != first && !win_->tools.get<AnalysisTool>()->analysis_worker, 60000);
    // The original goes into a backup folder named after the body, while the repaired body keeps
    // the opened path, as the next line checks.
    QVERIFY(fs::exists(zone_ / "_backup_fold" / "fold_original.stl"));
    QCOMPARE(win_->current_stl_path(), std::optional<fs::path>(body));
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_result->foldover_count, std::int64_t(0));
    // Closed edges and no non-manifold ones show that the repair did not trade the foldover for a
    // hole or a bad join.
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_result->open_edge_count, std::int64_t(0));
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_result->non_manifold_count, std::int64_t(0));
}

void TestAnalysisView::cancel_drops_a_late_result() {
    const auto source = test::shared_mesh("armadillo_52k.stl");
    if (!source) QSKIP("shared data absent");
    open_body(*source, "armadillo.stl");
    bool boxed = false;
    // Armed for the whole test: any message box that shows up sets the flag, and the flag has to
    // stay false to the end.
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        boxed = true;
        box->close();
    }, {}, 20000);
    controllers::start_analysis_thread(*win_->tools.get<AnalysisTool>());
    // The larger mesh keeps the worker busy long enough to be seen here and to be cancelled while
    // it runs.
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_worker != nullptr);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_progress != nullptr);
    // A second start while it runs is refused: still one worker, one dialog.
    auto* first = win_->tools.get<AnalysisTool>()->analysis_worker.data();
    controllers::start_analysis_thread(*win_->tools.get<AnalysisTool>());
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_worker.data(), first);
    // New project: the dialog closes at once, the late result neither shows nor says anything.
    QVERIFY(win_->tools.get<AnalysisTool>()->cancel_running());
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_progress == nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(win_->tools.get<AnalysisTool>()->analysis_worker == nullptr, 60000);
    // Leaves time for events still queued when the worker ended, since a late result or message
    // would arrive through them.
    QTest::qWait(200);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_result == nullptr);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_actors.empty());
    QVERIFY(!boxed);
    // The working body is hidden only when a result is shown, so after a dropped one it must still
    // be visible.
    QVERIFY(win_->mesh->GetVisibility());
}

void TestAnalysisView::the_dialog_cancel_shows_nothing() {
    const auto source = test::shared_mesh("armadillo_52k.stl");
    if (!source) QSKIP("shared data absent");
    open_body(*source, "armadillo.stl");
    controllers::start_analysis_thread(*win_->tools.get<AnalysisTool>());
    // Held in a QPointer, since the dialog may be deleted once it is cancelled; the last check
    // accepts either a deleted or a hidden dialog.
    QPointer<QProgressDialog> dialog = win_->tools.get<AnalysisTool>()->analysis_progress;
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Analyze STL"));
    // Sends the signal the dialog's own Cancel button sends, so the same path runs without looking
    // for the button.
    emit dialog->canceled();
    QTRY_VERIFY_WITH_TIMEOUT(win_->tools.get<AnalysisTool>()->analysis_worker == nullptr, 60000);
    QVERIFY(win_->tools.get<AnalysisTool>()->analysis_result == nullptr);
    QVERIFY(!dialog || !dialog->isVisible());
}

void TestAnalysisView::a_capped_crossing_search_shows_its_estimate() {
    // A knot and its copy shifted by 0.3 mm cross each other far more than 5,000 times.
    auto knot = bench::make_knot_mesh(40000);
    geom::IndexedMesh both;
    // Both knots go into one mesh: the first half of the rows is the original, the second half its
    // shifted copy.
    both.V.resize(2 * knot.V.rows(), 3);
    both.F.resize(2 * knot.F.rows(), 3);
    both.V << knot.V, (knot.V.rowwise() + Eigen::RowVector3d(0.3, 0.3, 0.3));
    // The copy's faces must point to the copy's vertices, so their indices are raised by the
    // vertex count of one knot. Without this they would repeat the first knot and nothing would
    // cross.
    both.F << knot.F, (knot.F.array() + int(knot.V.rows())).matrix();
    const fs::path file = zone_ / "crossed.stl";
    io::write_stl(file, both);
    QVERIFY(controllers::load_stl_from_path(*win_, file, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 20000);
    analyse_and_wait();
    const AnalysisResult& r = *win_->tools.get<AnalysisTool>()->analysis_result;
    // The search stops at 5,000 pairs, so beyond that the true number is known only as an
    // estimate, which the panel has to show as such.
    QCOMPARE(r.self_intersection_cap, std::int64_t(5000));
    QVERIFY(r.self_intersection_pair_estimate > 5000);
    QString estimate = QString::number(r.self_intersection_pair_estimate);
    // Puts a comma before each group of three digits, from the right, so earlier places do not
    // shift: 12345 starts at position 2 and becomes 12,345, while 123456 gets one at 3 and the
    // loop ends at 0.
    for (int i = estimate.size() - 3; i > 0; i -= 3) estimate.insert(i, QLatin1Char(','));
    QCOMPARE(count_text("si_segments"), QStringLiteral("> 5,000 (\u2248 %1)").arg(estimate));
    // The face count comes from the capped search as well, so it is shown as a lower bound.
    QVERIFY(count_text("self_intersections").startsWith(QStringLiteral("\u2265 ")));
    // The warning comes through the event loop and is answered by the timer from init, so the list
    // fills some time after the panel is there.
    QTRY_VERIFY_WITH_TIMEOUT(!warnings_.isEmpty(), 10000);
    const QString text = warnings_.last();
    QVERIFY2(text.contains(QStringLiteral("more than 5,000 crossings")), qPrintable(text));
    // The warning and the panel must give the same estimate, written in the same way.
    QVERIFY(text.contains(estimate));
    QTest::mouseClick(panel()->layer_label_buttons.at("si_segments"), Qt::LeftButton);
    QVERIFY(panel()->nav_strip->isVisible());
    win_->plt->render_now();
    QTest::qWait(100);
    save(win_.get(), "analysis_crossings_cap.png");
    save(panel(), "analysis_crossings_cap_panel.png");
}

void TestAnalysisView::names_with_markup_show_as_written() {
    const auto source = test::shared_mesh("anchor_1k.stl");
    if (!source) QSKIP("shared data absent");
    // A file name with tags, an open line break and an entity: read as rich text it would turn
    // bold, break the line and lose its amp; as plain text every character stays.
    const std::string name = "<b>anchor &amp; <i>x<br>y.stl";
    open_body(*source, name);
    analyse_and_wait();
    auto* file = panel()->findChild<QLabel*>("analysis_file_label");
    // The format is checked beside the text, because text() returns the same string even for a
    // label that would draw it as markup.
    QCOMPARE(file->textFormat(), Qt::PlainText);
    QCOMPARE(file->text(), QStringLiteral("File: ") + QString::fromStdString(name));
    save(panel(), "analysis_markup_name_panel.png");

    // A failure naming the file shows it as written.
    auto failed = std::make_shared<AnalysisResult>();
    // A result with an error text stands for a failed run; handing it to on_finished shows the
    // message without a worker.
    failed->error = "cannot read <b>" + name;
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    auto watch = test::on_next_dialog<QMessageBox>([&](QMessageBox* box) {
        shown = box->text();
        // The format has to be read while the box is still open, as it may be gone once the call
        // returns.
        format = box->textFormat();
        box->accept();
    }, QStringLiteral("analysis_message"));
    win_->tools.get<AnalysisTool>()->on_finished(failed);
    // Confirms that the handler met its dialog; without it the comparisons below would fail with
    // nothing to say why.
    QVERIFY(*watch);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shown, QStringLiteral("Analysis failed: cannot read <b>") + QString::fromStdString(name));
}

void TestAnalysisView::synthetic_result_rows_and_halo() {
    // A result built by hand: counts with and without caps, the bodies note, an absent halo flag
    // array, the no-thickness banner, and a zero-count layer greyed out.
    const auto source = test::shared_mesh("anchor_1k.stl");
    if (!source) QSKIP("shared data absent");
    open_body(*source, "anchor.stl");  // Prepare mode
    auto r = std::make_shared<AnalysisResult>();
    r->file_name = "part.stl";
    analyse::MeshComponent body;
    body.vertices.resize(4, 3);
    // A small tetrahedron of four vertices and four faces, enough for a layer to have something to
    // draw. It serves as the body, the crossing faces and the halo.
    body.vertices << 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0, 10;
    body.faces.resize(4, 3);
    body.faces << 0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2;
    r->components = {body};
    r->component_count = 1;
    r->cavity_count = 2;
    r->residue_count = 1;
    r->self_intersections = body;
    r->self_intersection_count = 1234;
    r->self_intersection_halo = body;  // no inner flags: no halo drawn
    r->self_intersection_pair_count = 1234;
    r->overlap_cap = 5000;
    // The count is above its cap of 5,000, so the panel writes it as a lower bound with a comma.
    // The 1234 crossings have no cap set and appear as the plain number.
    r->overlap_count = 12345;
    r->no_thickness = true;
    // Shows the result directly, so no worker or progress dialog is involved and the numbers are
    // just those set above.
    tools::display_analysis_result(*win_->tools.get<AnalysisTool>(), r);
    QVERIFY(panel() != nullptr);
    QCOMPARE(count_text("si_segments"), QStringLiteral("1234"));
    QCOMPARE(count_text("overlaps"), QStringLiteral("\u2265 12,345"));
    QCOMPARE(panel()->findChild<QLabel*>("analysis_bodies_note")->text(), QStringLiteral("(bodies with 2 cavities, 1 residue)"));
    QVERIFY(panel()->findChild<QLabel*>("analysis_no_thickness_banner") != nullptr);
    // One actor for the crossing faces alone: a halo without its flags is left out instead of
    // being drawn wrongly.
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_layer_actors.at("self_intersections").size(), std::size_t(1));
    QVERIFY(!panel()->layer_checkboxes.at("collisions")->isEnabled());
    QVERIFY(!panel()->layer_label_buttons.at("collisions")->isEnabled());
    QCOMPARE(count_text("collisions"), QStringLiteral("0"));
    QTRY_VERIFY_WITH_TIMEOUT(!warnings_.isEmpty(), 10000);
    QVERIFY(warnings_.last().contains(QStringLiteral("This part has no thickness.")));
    // With flags the halo is drawn, fading out from the faulty faces.
    auto with_halo = std::make_shared<AnalysisResult>(*r);
    with_halo->no_thickness = false;
    // One flag for each of the four halo faces, in face order.
    with_halo->self_intersection_halo_inner = std::vector<std::uint8_t>{1, 0, 1, 0};
    tools::display_analysis_result(*win_->tools.get<AnalysisTool>(), with_halo);
    // Looked up after the second display, because that call replaces the layer actors of the
    // first.
    const auto& si = win_->tools.get<AnalysisTool>()->analysis_layer_actors.at("self_intersections");
    QCOMPARE(si.size(), std::size_t(2));
    // The crossing faces come first and their halo second, so code that takes the front actor gets
    // the faces.
    QVERIFY(!tools::is_analysis_halo(si[0]) && tools::is_analysis_halo(si[1]));
    // A click on a layer without stops leaves the previous focus alone.
    QTest::mouseClick(panel()->layer_label_buttons.at("self_intersections"), Qt::LeftButton);
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_active_layer.value_or(""), std::string("self_intersections"));
    // Called directly, since the button of a layer with a zero count is disabled and a click would
    // not reach the navigation.
    tools::_start_layer_nav(*win_->tools.get<AnalysisTool>(), "collisions");
    QCOMPARE(win_->tools.get<AnalysisTool>()->analysis_active_layer.value_or(""), std::string("self_intersections"));
    QVERIFY(!panel()->nav_strip->isVisible());
    tools::_close_analysis_if_active(*win_->tools.get<AnalysisTool>());
    QVERIFY(panel() == nullptr);
    tools::_close_analysis_if_active(*win_->tools.get<AnalysisTool>());  // nothing open: nothing happens
}

// Two closed cubes and a small box without its lid: the border of the lid is long enough for
// "no thickness", yet most of the volume is solid. The warning, the banner and the report name
// the open body and say what the Split does with it.
void TestAnalysisView::a_mostly_solid_model_is_told_which_bodies_are_open() {
    geom::IndexedMesh mesh;
    std::vector<Eigen::RowVector3d> points;
    std::vector<Eigen::RowVector3i> faces;
    // Adds the eight corners and the triangles of a cube at the given corner point. Each box
    // starts at the current end of the point list, so no two boxes share a point and each stays a
    // body of its own.
    const auto add_box = [&](Eigen::RowVector3d lo, double side, bool lid) {
        const int base = int(points.size());
        for (int i = 0; i < 8; ++i)
            points.push_back(lo + side * Eigen::RowVector3d(i & 1, (i >> 1) & 1, (i >> 2) & 1));
        const int f[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
        // Triangles 2 and 3 use only corners 4 to 7, which all have the top bit set: they are the
        // lid. Without them the box has 10 triangles and four border edges.
        for (int k = 0; k < 12; ++k)
            if (lid || (k != 2 && k != 3)) faces.emplace_back(base + f[k][0], base + f[k][1], base + f[k][2]);
    };
    add_box({0, 0, 0}, 60.0, true);
    add_box({100, 0, 0}, 60.0, true);
    // Counted about its centre, the open box loses one of six equal parts with its lid: 64000 x 5
    // / 6 = 53333. With 2 x 216000 for the cubes this gives the 485333 used below.
    add_box({200, 0, 0}, 40.0, false);
    mesh.V.resize(Eigen::Index(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) mesh.V.row(Eigen::Index(i)) = points[i];
    mesh.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t i = 0; i < faces.size(); ++i) mesh.F.row(Eigen::Index(i)) = faces[i];
    io::write_stl(zone_ / "mixed.stl", mesh);
    // The copy gets another name, since open_body copies within the same folder and source and
    // target must differ.
    open_body(zone_ / "mixed.stl", "mixed_open.stl");
    analyse_and_wait();
    const AnalysisResult& r = *win_->tools.get<AnalysisTool>()->analysis_result;
    // The flag is set for the whole part although two of its three bodies are closed; the texts
    // below have to make that distinction.
    QVERIFY(r.no_thickness);
    QCOMPARE(r.component_count, std::int64_t(3));
    // The open box has the fewest faces: body 3 of the Bodies layer. The cubes hold
    // 2 x 216000 mm3 of the 485333 counted (the open box about its centre): 89 %.
    QTRY_VERIFY_WITH_TIMEOUT(!warnings_.isEmpty(), 10000);
    const QString warning = warnings_.last();
    QVERIFY2(warning.contains("<b>1 of the 3 bodies of this part has no thickness.</b>"), qPrintable(warning));
    QVERIFY2(warning.contains("Body 3 (its number in the Bodies layer) is an open surface"), qPrintable(warning));
    QVERIFY2(warning.contains("the 2 closed bodies hold 89 % of the volume"), qPrintable(warning));
    QVERIFY2(warning.contains("The Split cuts the open bodies as they are"), qPrintable(warning));
    // The wording for a part that cannot be cut must not appear beside the advice for a mixed one.
    QVERIFY(!warning.contains("cannot cut it"));
    auto* banner = panel()->findChild<QLabel*>("analysis_no_thickness_banner");
    QVERIFY(banner);
    QVERIFY2(banner->text().contains("1 of 3 bodies has no thickness"), qPrintable(banner->text()));
    QVERIFY2(banner->text().contains("Body 3 is an open surface: the Split cuts it as it is, open, and checks no piece."),
             qPrintable(banner->text()));
    // Body 3 is the open box: its stop frames the box at x 200..240.
    tools::_start_layer_nav(*win_->tools.get<AnalysisTool>(), "bodies");
    // Two steps on from the first body, so index 2, which the texts call body 3.
    tools::_nav_step(*win_->tools.get<AnalysisTool>(), 2);
    const int shown = win_->tools.get<AnalysisTool>()->analysis_body_order.at(2);
    QVERIFY(r.components.at(std::size_t(shown)).open_edges > 0);
    // The open box is the only one that lies wholly at x 200 or beyond, so this proves that the
    // number in the warning leads to the right body.
    QVERIFY(r.components.at(std::size_t(shown)).vertices.col(0).minCoeff() >= 200.0);
    save(win_.get(), "analysis_open_bodies_beside_closed.png");
    // The facts come from the same result, so the report has to name the same body and the same 89
    // % as the warning.
    const tools::ReportFacts facts = tools::report_facts(r, zone_, "test", "", zone_ / "mixed_open.stl");
    const QString html = tools::report_html(facts, {}, {});
    QVERIFY2(html.contains("body 3 of 3 is an open surface (the closed bodies hold 89 % of the volume): the Split cuts it "
                           "as it is, open, and checks no piece."),
             qPrintable(html));
    QVERIFY(!html.contains("cannot cut it"));
}

void TestAnalysisView::segment_clusters_follow_connected_loops() {
    // Two triangles of edges sharing no point; the second loop holds the smallest point.
    analyse::SegmentArray s(6, 6);
    s << 10, 0, 0, 11, 0, 0,  //
        11, 0, 0, 10, 1, 0,   //
        10, 1, 0, 10.0000001, 0, 0,  // welded onto (10, 0, 0) once rounded
        0, 0, 0, 1, 0, 0,     //
        1, 0, 0, 0, 2, 0,     //
        0, 2, 0, 0, 0, 0;
    const auto stops = tools::_segment_clusters(s);
    QCOMPARE(stops.size(), std::size_t(2));
    // The stops are ordered by their smallest point and not by row, so the loop given last comes
    // first. Column 1 is a stop's largest x, column 0 its smallest.
    QVERIFY(stops[0][1] < 5.0);   // the loop at the origin first
    QVERIFY(stops[1][0] > 5.0);
    // The loop at the origin is 1 wide in x and 2 in y. The larger extent sets the padding for all
    // axes, 0.3, so the smallest x goes from 0 to -0.3.
    QCOMPARE(stops[0][0], -0.15 * 2.0);  // padded by 0.15 x the largest extent (2)
    // No segments means no stops, not one empty box.
    QVERIFY(tools::_segment_clusters(analyse::SegmentArray(0, 6)).empty());
}

void TestAnalysisView::crossing_clusters_chain_and_put_the_largest_first() {
    // Midpoints 0, 1, 2 chain (each within 2 % of the 100 mm spread), 100 stands alone.
    const auto seg = [](double x) { return std::array<double, 6>{x, 0, 0, x, 1, 0}; };
    // The lone segment is given first, so that the order of the stops can come only from the size
    // of the groups.
    const std::vector<std::array<double, 6>> rows{seg(100), seg(0), seg(1), seg(2)};
    analyse::SegmentArray s(Eigen::Index(rows.size()), 6);
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int c = 0; c < 6; ++c) s(Eigen::Index(i), c) = rows[i][std::size_t(c)];
    auto stops = tools::_crossing_clusters(s);
    QCOMPARE(stops.size(), std::size_t(2));
    QVERIFY(stops[0][1] < 50 && stops[1][0] > 50);  // the chain of three first
    // A single crossing has no spread to measure distances against and still has to give its one
    // stop.
    QCOMPARE(tools::_crossing_clusters(s.topRows(1)).size(), std::size_t(1));
    // More than the grouping limit: one stop; exactly the limit: still grouped.
    analyse::SegmentArray many(Eigen::Index(tools::_CLUSTER_MAX + 1), 6);
    // One row more than the limit, each one unit further along x; they come back as a single stop
    // around them all.
    for (Eigen::Index i = 0; i < many.rows(); ++i) many.row(i) << double(i), 0, 0, double(i), 1, 0;
    QCOMPARE(tools::_crossing_clusters(many).size(), std::size_t(1));
}

void TestAnalysisView::face_clusters_and_padding() {
    analyse::PointArray v(6, 3);
    // Two triangles without a common vertex, one at the origin and one near (5, 5, 5).
    v << 0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5, 6, 5, 5, 5, 6, 5;
    analyse::FaceArray f(2, 3);
    // The far triangle is listed first but uses vertices 3 to 5, so ordering by the smallest
    // vertex has to turn the two around.
    f << 3, 4, 5, 0, 1, 2;
    const auto stops = tools::_face_clusters(v, f);
    QCOMPARE(stops.size(), std::size_t(2));
    // The origin triangle is 1 wide and padded by 0.15, so its largest x is 1.15; the other one
    // starts near 5.
    QVERIFY(stops[0][1] < 2);  // numbered by the smallest vertex
    const auto tiny = tools::_bounds_with_padding(v.topRows(1));
    // A single point has no extent, so 1e-6 is used in its place: 0.15 of it on both sides leaves
    // a box 3e-7 wide and not an empty one.
    QCOMPARE(tiny[1] - tiny[0], 2 * 0.15 * 1e-6);
}

void TestAnalysisView::colour_rules() {
    // Red and blue as often: blue (smaller packed value) wins.
    const std::vector<std::uint8_t> rgb{255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0, 255};
    QCOMPARE(tools::_most_frequent_rgb(rgb), (tools::Rgb8{0, 0, 255}));
    const std::vector<tools::Rgb8> vertex{{1, 1, 1}, {2, 2, 2}, {2, 2, 2}, {3, 3, 3}};
    analyse::FaceArray f(2, 3);
    // The first face has vertex colours 1, 2 and 2, so 2 wins by count. The second has 1, 2 and 3,
    // one each, so the smallest packed value decides.
    f << 0, 1, 2, 0, 1, 3;
    const auto faces = tools::_faces_rgb(vertex, f);
    QCOMPARE(faces[0], (tools::Rgb8{2, 2, 2}));
    QCOMPARE(faces[1], (tools::Rgb8{1, 1, 1}));
    QCOMPARE(tools::body_colour(0, 2), (tools::Rgb8{242, 36, 36}));
    // With two bodies the colours lie opposite each other on the colour wheel, red and cyan, so
    // they differ as much as the hue allows.
    QCOMPARE(tools::body_colour(1, 2), (tools::Rgb8{36, 242, 242}));
    // Two components of equal face count keep their result order.
    analyse::MeshComponent a;
    a.vertices.resize(3, 3);
    a.vertices << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    a.faces.resize(1, 3);
    a.faces << 0, 1, 2;
    // The same one-triangle component twice, so the sort by face count has nothing to choose by
    // and must leave the two in place.
    const auto scene = tools::build_bodies_scene({a, a});
    QCOMPARE(scene.order, (std::vector<int>{0, 1}));
    // Ranges are half-open: the first body owns cell 0, the second cell 1, written as 1 to 2.
    QCOMPARE(scene.cell_ranges[1], (std::pair<vtkIdType, vtkIdType>{1, 2}));
    QVERIFY(scene.actor->GetProperty()->GetEdgeVisibility());
}

// The macro's main creates the application, which the windows need, before the slots run; the moc
// file is included because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestAnalysisView)
#include "test_analysis_view.moc"
