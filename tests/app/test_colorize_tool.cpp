// The Colorize tool on the real main window: the start (and a start that fails, which leaves
// nothing behind), the brush driven by mouse events (one undo step per stroke, Alt erases,
// Ctrl+Z) and resized by the wheel with the keys its event carries, OK with its undo, the
// selection shown in the preview's colours, the Save (PLY, paint table, sidecar, backups, the
// archive of a second Save), a folder that refuses the Save, the question of another command,
// a painted body split with its colours, and pictures of the panel and the brush.
#include "colorize/colorize_brush.hpp"
#include "colorize/colorize_save.hpp"
#include "colorize/colorize_tool.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/projects.hpp"
#include "extract/extract_tool.hpp"
#include "core/general_parameters.hpp"
#include "core/utils.hpp"
#include "geom/geos_ops.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/main_window_form.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "read_only_dir.hpp"
#include "selection_fixtures.hpp"
#include "split_pieces.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkUnsignedCharArray.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace morcela;
using colorize_ui::ColorizeTool;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// The cube [0, 20]^3 in 2 mm cells: 1200 faces.
geom::IndexedMesh cube() { return test::subdivided_cube(10, 2.0); }

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two journals that show the same pieces, regions compared by identity.
bool same_journal(const colorize::StrokeJournal::Snapshot& a, const colorize::StrokeJournal::Snapshot& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i]->face != b[i]->face || a[i]->pieces.size() != b[i]->pieces.size()) return false;
        for (std::size_t k = 0; k < a[i]->pieces.size(); ++k)
            if (a[i]->pieces[k].geom != b[i]->pieces[k].geom || a[i]->pieces[k].rgb != b[i]->pieces[k].rgb) return false;
    }
    return true;
}

// The painted area of a journal, in the faces' (u, v) units.
double painted_area(const colorize::StrokeJournal::Snapshot& journal) {
    double area = 0;
    for (const auto& f : journal)
        for (const auto& piece : f->pieces) area += geom::area_of(piece.geom->get());
    return area;
}

// The cell colours of the tool's full preview, three bytes a face (empty without one).
std::vector<colorize_ui::Rgb8> preview_colours(const ColorizeTool& t) {
    vtkActor* actor = t.preview_actor();
    auto* mapper = actor ? vtkPolyDataMapper::SafeDownCast(actor->GetMapper()) : nullptr;
    vtkPolyData* pd = mapper ? mapper->GetInput() : nullptr;
    auto* rgb = pd ? vtkUnsignedCharArray::SafeDownCast(pd->GetCellData()->GetArray("RGB")) : nullptr;
    if (!rgb || rgb->GetNumberOfComponents() != 3) return {};
    std::vector<colorize_ui::Rgb8> out(std::size_t(rgb->GetNumberOfTuples()));
    for (std::size_t f = 0; f < out.size(); ++f)
        for (int c = 0; c < 3; ++c) out[f][std::size_t(c)] = rgb->GetValue(vtkIdType(3 * f + std::size_t(c)));
    return out;
}

}  // namespace

class TestColorizeTool : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void start_builds_the_session_and_cancel_leaves_nothing();
    void failed_start_leaves_every_field_as_it_was_data();
    void failed_start_leaves_every_field_as_it_was();
    void ctrl_drag_paints_one_step_alt_erases_and_ctrl_z_undoes();
    void a_quick_click_paints_its_dab_and_a_click_that_changes_nothing_adds_no_step();
    void a_press_right_after_ctrl_paints_and_leaves_the_camera_still();
    void every_move_of_a_stroke_is_a_dab_and_the_stroke_is_continuous();
    void ok_colours_the_selection_as_one_undo_step();
    void the_selection_shows_in_the_preview_in_the_latest_colour();
    void a_wheel_turn_resizes_the_brush_by_its_own_keys_data();
    void a_wheel_turn_resizes_the_brush_by_its_own_keys();
    void save_writes_body_table_and_sidecar_and_a_second_save_archives();
    void a_save_killed_in_its_commit_is_finished_when_the_body_is_opened();
    void smooth_save_writes_the_strokes_as_triangles();
    void smooth_save_of_a_painted_body_keeps_its_paint();
    void read_only_folder_refuses_the_save_and_keeps_the_session();
    void save_refused_from_the_question_keeps_the_painting();
    void unchecking_asks_and_a_kept_painting_stops_the_next_command();
    void colorize_and_a_bar_close_each_other();
    void painted_body_splits_with_its_colours();

private:
    ColorizeTool* open(const fs::path& body);
    ColorizeTool* tool() const { return win_->tools.get<colorize_ui::ColorizeTool>(); }
    QWidget* view() const { return win_->vtk_widget; }
    QPoint centre() const { return view()->rect().center(); }
    void mouse(QEvent::Type type, QPoint pos, Qt::KeyboardModifiers mods, bool held) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(pos), QPointF(view()->mapToGlobal(pos)), button,
                          held ? Qt::MouseButtons(Qt::LeftButton) : Qt::MouseButtons(Qt::NoButton), mods);
        QApplication::sendEvent(view(), &event);
    }
    // One brush stroke: a press, a drag of a few steps and the release, the keys held throughout.
    void stroke(QPoint from, QPoint to, Qt::KeyboardModifiers mods);
    void shot(const char* name) {
        win_->plt->render_now();
        QTest::qWait(100);
        const QImage image = win_->grab().toImage();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(qpath(test::artifacts_dir() / name)));
    }

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
    std::pair<bool, bool> mods_{false, false};
};

void TestColorizeTool::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    mods_ = {false, false};
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
}

void TestColorizeTool::cleanup() {
    if (win_) win_->project_modified = false;
    win_.reset();
}

ColorizeTool* TestColorizeTool::open(const fs::path& body) {
    if (!controllers::load_stl_from_path(*win_, body, false, false, false)) return nullptr;
    if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_) && win_->cell_locator; }, 30000)) return nullptr;
    win_->plt->reset_camera();
    win_->plt->render_now();
    ColorizeTool* t = tool();
    if (!t) return nullptr;
    win_->ui->actionPrepareColorize->trigger();
    if (!t->active()) return nullptr;
    if (t->brush()) t->brush()->set_modifier_source([this] { return mods_; });
    win_->plt->render_now();
    return t;
}

void TestColorizeTool::stroke(QPoint from, QPoint to, Qt::KeyboardModifiers mods) {
    mods_ = {mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::AltModifier)};
    win_->plt->render_now();
    mouse(QEvent::MouseMove, from, mods, false);
    mouse(QEvent::MouseButtonPress, from, mods, true);
    QCoreApplication::processEvents();
    for (int k = 1; k <= 4; ++k) mouse(QEvent::MouseMove, from + (to - from) * k / 4, mods, true);
    mouse(QEvent::MouseButtonRelease, to, mods, false);
    QCoreApplication::processEvents();
}

void TestColorizeTool::start_builds_the_session_and_cancel_leaves_nothing() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    // An STL has no paint table: the engine is built now, red is current and the brush is on.
    QVERIFY(t->selector());
    QVERIFY(win_->tools.tool(services::ToolId::Colorize)->is_open());  // the window sees the session and closes it for another tool
    QVERIFY(win_->ui->actionPrepareColorize->isChecked());
    QCOMPARE(t->current_rgb(), (colorize_ui::Rgb8{255, 0, 0}));
    QCOMPARE(t->face_rgb().size(), std::size_t(1200));
    QVERIFY(t->brush_mode());
    QVERIFY(t->panel().frame && t->panel().mode_paint->isChecked() && t->panel().mode_paint->isEnabled());
    QVERIFY(t->panel().current_lbl->text().contains("rgb(255, 0, 0)"));
    QVERIFY(!t->fine_mode());
    QVERIFY(t->preview_actor() && !win_->mesh->GetVisibility());
    shot("colorize_panel.png");

    // A second start does nothing; Cancel closes without a question and gives the body back.
    QVERIFY(t->start());
    QTest::mouseClick(t->panel().cancel_btn.data(), Qt::LeftButton);
    QTRY_VERIFY(!t->active());
    QVERIFY(!win_->tools.tool(services::ToolId::Colorize)->is_open());
    QVERIFY(!win_->ui->actionPrepareColorize->isChecked());
    QVERIFY(win_->mesh->GetVisibility());
    QVERIFY(!win_->plt->actor("colorize_preview"));
    QTRY_VERIFY(!win_->findChild<QWidget*>("colorizeOptionsFrame"));
}

void TestColorizeTool::failed_start_leaves_every_field_as_it_was_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("said");
    QTest::newRow("no file") << "gone.stl" << "colorize_no_file" << "No file loaded.";
    QTest::newRow("unreadable") << "broken.stl" << "colorize_start_failed" << "Failed to initialize Colorize: ";
}

void TestColorizeTool::failed_start_leaves_every_field_as_it_was() {
    QFETCH(QString, file);
    QFETCH(QString, box);
    QFETCH(QString, said);
    // A body path without a displayed mesh: the start reads the file itself.
    std::ofstream(zone_ / "broken.stl") << "solid broken\nfacet normal 0 0 1\nouter loop\nvertex 0 0\n";
    win_->set_current_stl_path(zone_ / file.toStdString());
    ColorizeTool* t = tool();
    QVERIFY(t);
    QString text;
    {
        auto watch = test::on_next_dialog<QMessageBox>(
            [&](QMessageBox* b) {
                text = b->text();
                QCOMPARE(b->textFormat(), Qt::PlainText);
                b->accept();
            },
            box);
        // The toolbar action's own call (the action waits for a body to be enabled).
        win_->tools.get<colorize_ui::ColorizeTool>()->toggle(true);
        QTRY_VERIFY(*watch);
    }
    QVERIFY2(text.startsWith(said), qPrintable(text));
    QVERIFY(!t->active() && !t->starting());
    QVERIFY(!win_->tools.tool(services::ToolId::Colorize)->is_open());
    QVERIFY(!t->session() && !t->selector() && !t->brush() && !t->soup());
    QVERIFY(t->face_rgb().empty() && t->undo_stack().empty() && t->source_path().empty());
    QVERIFY(!t->panel().frame);
    QVERIFY(!win_->findChild<QWidget*>("colorizeOptionsFrame"));
    QVERIFY(!win_->ui->actionPrepareColorize->isChecked());
}

void TestColorizeTool::ctrl_drag_paints_one_step_alt_erases_and_ctrl_z_undoes() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t && t->brush() && t->brush()->mode());
    colorize_ui::ColorizeBrush& brush = *t->brush();

    // A left drag without a key turns the camera and paints nothing.
    stroke(centre() - QPoint(30, 0), centre() + QPoint(30, 0), Qt::NoModifier);
    QVERIFY(!brush.has_strokes());
    QVERIFY(t->undo_stack().empty());
    win_->plt->reset_camera();

    stroke(centre() - QPoint(40, 0), centre() + QPoint(40, 0), Qt::ControlModifier);
    QTRY_VERIFY(brush.has_strokes());
    QCOMPARE(t->undo_stack().size(), std::size_t(1));
    QVERIFY(brush.overlay());
    const auto painted = brush.snapshot();
    QVERIFY(painted_area(painted) > 0);
    // The view shows the stroke in its colour, over the preview of the body.
    win_->plt->render_now();
    const QColor seen = QColor(win_->vtk_widget->grabFramebuffer().pixel(centre() * view()->devicePixelRatioF()));
    QVERIFY2(seen.red() > 150 && seen.green() < 60 && seen.blue() < 60, qPrintable(seen.name()));
    const auto colours = brush.journal_colors();
    QCOMPARE(colours.size(), std::size_t(1));
    QCOMPARE(colours.front(), (colorize::Rgb{255, 0, 0}));
    // The cursor under the mouse while Ctrl is held.
    mods_ = {true, false};
    mouse(QEvent::MouseMove, centre() + QPoint(0, 50), Qt::ControlModifier, false);
    QTRY_VERIFY(brush.cursor_shown());
    shot("colorize_brush.png");
    mods_ = {false, false};
    QTRY_VERIFY(!brush.cursor_shown());

    // Alt erases over the painted faces: one more step; it takes paint away and paints no face.
    stroke(centre() - QPoint(10, 0), centre() + QPoint(10, 0), Qt::AltModifier);
    QTRY_COMPARE(t->undo_stack().size(), std::size_t(2));
    QTRY_VERIFY(!same_journal(brush.snapshot(), painted));
    QVERIFY(painted_area(brush.snapshot()) < painted_area(painted));
    std::set<std::int64_t> painted_faces;
    for (const auto& f : painted) painted_faces.insert(f->face);
    for (const auto& f : brush.snapshot()) QVERIFY(painted_faces.count(f->face));  // never on faces not painted

    // Ctrl+Z takes the eraser back, then the stroke; Ctrl+Y brings the stroke again.
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_COMPARE(t->undo_stack().size(), std::size_t(1));
    QVERIFY(same_journal(brush.snapshot(), painted));
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(!brush.has_strokes());
    QVERIFY(!brush.overlay());
    QVERIFY(!t->has_unsaved_changes());
    QTest::keyClick(view(), Qt::Key_Y, Qt::ControlModifier);
    QTRY_VERIFY(same_journal(brush.snapshot(), painted));

    // + and - step the radius by 0.5 mm within 0.5..20; Esc leaves the mode, the strokes stay.
    const double r = brush.radius();
    brush.on_key("plus");
    QCOMPARE(brush.radius(), r + 0.5);
    QCOMPARE(t->panel().brush_slider->value(), int(std::lround((r + 0.5) * 10)));
    for (int i = 0; i < 60; ++i) brush.on_key("plus");
    QCOMPARE(brush.radius(), 20.0);
    brush.set_radius(r);
    brush.on_key("escape");
    QVERIFY(!brush.mode());
    QVERIFY(t->panel().mode_select->isChecked());
    QVERIFY(brush.overlay());
}

void TestColorizeTool::a_quick_click_paints_its_dab_and_a_click_that_changes_nothing_adds_no_step() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t && t->brush() && t->brush()->mode());
    colorize_ui::ColorizeBrush& brush = *t->brush();
    win_->plt->render_now();
    const auto click = [this](Qt::KeyboardModifier key) {
        // Press and release handled back to back, before the dab the press posted.
        mouse(QEvent::MouseButtonPress, centre(), key, true);
        mouse(QEvent::MouseButtonRelease, centre(), key, false);
        QCoreApplication::processEvents();
    };
    // The eraser on the bare body changes nothing: no undo step.
    mods_ = {false, true};
    mouse(QEvent::MouseMove, centre(), Qt::AltModifier, false);
    QTRY_VERIFY(brush.cursor_shown());
    click(Qt::AltModifier);
    QVERIFY(!brush.has_strokes());
    QVERIFY(t->undo_stack().empty());
    // A quick Ctrl+click paints its dab, in one step.
    mods_ = {true, false};
    click(Qt::ControlModifier);
    QVERIFY(brush.has_strokes());
    QCOMPARE(t->undo_stack().size(), std::size_t(1));
    // Ctrl+Z takes the dab back.
    mods_ = {false, false};
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(!brush.has_strokes());
    QVERIFY(t->undo_stack().empty());
}

// Ctrl goes down and the button right after, no move between, all handled before the keyboard
// state the brush can ask for shows Ctrl (or after Ctrl came up again): the press and the drag
// carry Ctrl themselves and paint, and the camera does not take them.
void TestColorizeTool::a_press_right_after_ctrl_paints_and_leaves_the_camera_still() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t && t->brush() && t->brush()->mode());
    colorize_ui::ColorizeBrush& brush = *t->brush();
    const auto pose = [this] { return test::camera_pose(*win_); };
    win_->plt->render_now();
    const auto before = pose();
    mods_ = {false, false};
    QTest::keyPress(view(), Qt::Key_Control);
    mouse(QEvent::MouseButtonPress, centre(), Qt::ControlModifier, true);
    for (int k = 1; k <= 4; ++k) mouse(QEvent::MouseMove, centre() + QPoint(10 * k, 5 * k), Qt::ControlModifier, true);
    mouse(QEvent::MouseButtonRelease, centre() + QPoint(40, 20), Qt::ControlModifier, false);
    QTest::keyRelease(view(), Qt::Key_Control);
    QTRY_VERIFY(brush.has_strokes());
    QTRY_COMPARE(brush.queued(), std::size_t(0));
    QCOMPARE(t->undo_stack().size(), std::size_t(1));
    QVERIFY(painted_area(brush.snapshot()) > 0);
    QVERIFY(pose() == before);
    // Ctrl is up at the next tick of the poll: the cursor and the line's anchor go.
    QTRY_VERIFY(!brush.cursor_shown());
    QVERIFY(!brush.anchor());
    // The stroke shows in its colour where the press was.
    win_->plt->render_now();
    const QColor seen = QColor(win_->vtk_widget->grabFramebuffer().pixel(centre() * view()->devicePixelRatioF()));
    QVERIFY2(seen.red() > 150 && seen.green() < 60 && seen.blue() < 60, qPrintable(seen.name()));
    shot("colorize_press_right_after_ctrl.png");
}

// Moves that come together (as they queue while a frame is drawn) each land as a dab, merged
// into fewer segments, and the stroke is one band under the path, not dots.
void TestColorizeTool::every_move_of_a_stroke_is_a_dab_and_the_stroke_is_continuous() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t && t->brush() && t->brush()->mode());
    colorize_ui::ColorizeBrush& brush = *t->brush();
    brush.set_radius(1.0);
    mods_ = {true, false};
    win_->plt->render_now();
    const QPoint from = centre() - QPoint(120, 20), to = centre() + QPoint(120, 20);
    mouse(QEvent::MouseMove, from, Qt::ControlModifier, false);
    const std::size_t dabs = brush.dabs(), segments = brush.segments();
    constexpr int moves = 40;
    mouse(QEvent::MouseButtonPress, from, Qt::ControlModifier, true);
    for (int k = 1; k <= moves; ++k) mouse(QEvent::MouseMove, from + (to - from) * k / moves, Qt::ControlModifier, true);
    mouse(QEvent::MouseButtonRelease, to, Qt::ControlModifier, false);
    QTRY_COMPARE(brush.dabs() - dabs, std::size_t(moves + 1));
    QVERIFY2(brush.segments() - segments < std::size_t(moves + 1), "the queued moves were not merged");
    QCOMPARE(t->undo_stack().size(), std::size_t(1));
    QTRY_COMPARE(brush.queued(), std::size_t(0));
    mods_ = {false, false};
    QTRY_VERIFY(!brush.cursor_shown());
    win_->plt->render_now();
    const QImage frame = win_->vtk_widget->grabFramebuffer();
    const qreal ratio = view()->devicePixelRatioF();
    for (int k = 0; k <= 24; ++k) {
        const QPoint at = from + (to - from) * k / 24;
        const QColor seen(frame.pixel((QPointF(at) * ratio).toPoint()));
        QVERIFY2(seen.red() > 150 && seen.green() < 80 && seen.blue() < 80,
                 qPrintable(QStringLiteral("%1 at %2, %3").arg(seen.name()).arg(at.x()).arg(at.y())));
    }
    shot("colorize_continuous_stroke.png");
}

void TestColorizeTool::ok_colours_the_selection_as_one_undo_step() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t && t->selector());
    QVERIFY(t->panel().mode_select->isVisible());
    t->panel().mode_select->click();
    QVERIFY(!t->brush_mode());
    auto& engine = *t->selector();
    for (smart_select::FaceId f = 0; f < 40; ++f) engine._sel.insert(f);
    t->session()->refresh_visuals();
    QVERIFY(t->panel().apply_btn->isEnabled());
    QTest::mouseClick(win_->findChild<QPushButton*>("colorize_palette_2"), Qt::LeftButton);  // blue
    QCOMPARE(t->current_rgb(), (colorize_ui::Rgb8{0, 0, 255}));
    QTest::mouseClick(t->panel().apply_btn.data(), Qt::LeftButton);
    QTRY_VERIFY(engine._sel.empty());
    QCOMPARE(t->undo_stack().size(), std::size_t(1));
    QCOMPARE(colorize_ui::changed_faces(t->face_rgb(), t->face_rgb0()).size(), std::size_t(40));
    QVERIFY(t->has_unsaved_changes());
    QVERIFY(!t->panel().apply_btn->isEnabled());
    QTest::keyClick(view(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(t->face_rgb() == t->face_rgb0());
    QVERIFY(!t->has_unsaved_changes());
}

// The selection is drawn in the preview's own colours, made off the GUI thread: what shows in
// the end is the last selection in the last colour, whatever was asked for on the way.
void TestColorizeTool::the_selection_shows_in_the_preview_in_the_latest_colour() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t && t->selector());
    t->panel().mode_select->click();
    auto& engine = *t->selector();
    const std::vector<colorize_ui::Rgb8> table = t->face_rgb();
    QCOMPARE(preview_colours(*t), table);
    for (smart_select::FaceId f = 0; f < 40; ++f) engine._sel.insert(f);
    t->session()->refresh_visuals();
    // Asked again before the first colours are in: another selection, another colour.
    engine._sel.clear();
    for (smart_select::FaceId f = 600; f < 700; ++f) engine._sel.insert(f);
    t->session()->refresh_visuals();
    t->set_current_color({0, 0, 255});
    QTRY_VERIFY(!t->preview_colours_pending());
    const std::vector<std::uint8_t> chosen = colorize_ui::soup_mask(engine, engine._sel, table.size());
    QCOMPARE(std::count(chosen.begin(), chosen.end(), std::uint8_t(1)), std::ptrdiff_t(100));
    const std::vector<colorize_ui::Rgb8> shown = preview_colours(*t);
    QCOMPARE(shown.size(), table.size());
    for (std::size_t f = 0; f < table.size(); ++f) {
        colorize_ui::Rgb8 want = table[f];
        if (chosen[f]) want = {std::uint8_t(std::lround(0.15 * table[f][0])), std::uint8_t(std::lround(0.15 * table[f][1])),
                               std::uint8_t(std::lround(0.85 * 255 + 0.15 * table[f][2]))};
        QVERIFY2(shown[f] == want, qPrintable(QStringLiteral("face %1").arg(f)));
    }
    win_->plt->render_now();
    shot("colorize_selection_in_preview.png");
    // Reset: the table's colours again.
    t->reset();
    QTRY_VERIFY(!t->preview_colours_pending());
    QCOMPARE(preview_colours(*t), table);
}

void TestColorizeTool::a_wheel_turn_resizes_the_brush_by_its_own_keys_data() {
    QTest::addColumn<int>("keys");  // the keys the wheel event carries
    QTest::addColumn<QPoint>("delta");
    QTest::addColumn<int>("change");  // +1 larger, -1 smaller, 0 unchanged
    QTest::newRow("Ctrl, wheel up") << int(Qt::ControlModifier) << QPoint(0, 120) << 1;
    QTest::newRow("Ctrl, wheel down") << int(Qt::ControlModifier) << QPoint(0, -120) << -1;
    QTest::newRow("Alt, wheel up") << int(Qt::AltModifier) << QPoint(0, 120) << 1;
    QTest::newRow("Alt, wheel turned as horizontal, down") << int(Qt::AltModifier) << QPoint(-120, 0) << -1;
    QTest::newRow("no key, wheel up") << int(Qt::NoModifier) << QPoint(0, 120) << 0;
}

// A wheel turn handled after its key came up (it waited in the queue) still resizes the brush:
// the keyboard state says no key, the event says which one was held.
void TestColorizeTool::a_wheel_turn_resizes_the_brush_by_its_own_keys() {
    QFETCH(int, keys);
    QFETCH(QPoint, delta);
    QFETCH(int, change);
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t && t->brush() && t->brush()->mode());
    colorize_ui::ColorizeBrush& brush = *t->brush();
    mods_ = {false, false};
    QCOMPARE(QGuiApplication::queryKeyboardModifiers(), Qt::KeyboardModifiers(Qt::NoModifier));
    brush.set_radius(5.0);
    win_->plt->render_now();
    QWheelEvent wheel(QPointF(centre()), QPointF(view()->mapToGlobal(centre())), QPoint(), delta, Qt::NoButton,
                      Qt::KeyboardModifiers(keys), Qt::NoScrollPhase, false);
    QApplication::sendEvent(view(), &wheel);
    const double r = brush.radius();
    QCOMPARE(r > 5.0 ? 1 : r < 5.0 ? -1 : 0, change);
    if (change) {
        QCOMPARE(r, 5.0 + change * colorize_ui::RADIUS_STEP);
        // The slider follows the size.
        QCOMPARE(t->panel().brush_slider->value(), int(std::lround(r * 10.0)));
    }
}

void TestColorizeTool::save_writes_body_table_and_sidecar_and_a_second_save_archives() {
    io::write_stl(zone_ / "cube.stl", cube());
    const auto stl_size = fs::file_size(zone_ / "cube.stl");
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    stroke(centre() - QPoint(40, 0), centre() + QPoint(40, 0), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    QTest::mouseClick(t->panel().save_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!t->active(), 60000);

    // The coloured PLY replaces the STL, which waits in the body's backup folder.
    QVERIFY(fs::exists(zone_ / "cube.ply"));
    QVERIFY(fs::exists(io::sidecar_path(zone_ / "cube.ply")));
    QVERIFY(fs::exists(paint::table_path(zone_)));
    QVERIFY(fs::exists(zone_ / "_backup_cube" / "cube_original.stl"));
    QCOMPARE(fs::file_size(zone_ / "_backup_cube" / "cube_original.stl"), stl_size);
    QVERIFY(!fs::exists(zone_ / "cube.stl"));
    QCOMPARE(win_->current_stl_path(), std::optional(zone_ / "cube.ply"));
    QVERIFY(!win_->ui->actionPrepareColorize->isChecked());
    const paint::PaintTable table = paint::load_paint_table(paint::table_path(zone_));
    QVERIFY(!table.palette.empty());
    QCOMPARE(table.palette.front(), (paint::Rgb8{255, 0, 0}));
    const auto sidecar = io::load_sidecar(zone_ / "cube.ply");
    QVERIFY(sidecar && sidecar->size() == 1200);
    const std::string table_before = file_bytes(paint::table_path(zone_));

    // A second session on the painted body, and its Save: the previous state is archived.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && win_->cell_locator, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::fine_busy(*win_), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(win_->_paint_display_actor, 60000);  // the saved strokes drawn by the fine paint
    shot("colorize_saved_body.png");
    win_->ui->actionPrepareColorize->trigger();
    QTRY_VERIFY(t->active());
    QVERIFY(t->fine_mode());
    QVERIFY(t->brush_allowed());
    QVERIFY(t->table_palette());
    QVERIFY(!t->selector());  // deferred with a paint table
    QCOMPARE(t->current_rgb(), (colorize_ui::Rgb8{255, 0, 0}));
    QTest::mouseClick(t->panel().save_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!t->active(), 60000);
    const fs::path backup = zone_ / "_backup_cube";
    QVERIFY(fs::exists(backup / "cube_precolorize.ply"));
    QVERIFY(fs::exists(backup / "cube_original.stl"));
    QVERIFY(fs::exists(backup / "cube_precolorize.paint_table.npz"));
    QCOMPARE(file_bytes(backup / "cube_precolorize.paint_table.npz"), table_before);

    // Without its sidecar the body is no longer linked to the table: no brush, Selection only.
    // The reopened body's fine paint display writes a missing sidecar: it ends first.
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && !controllers::fine_busy(*win_), 60000);
    fs::remove(io::sidecar_path(zone_ / "cube.ply"));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && !controllers::fine_busy(*win_), 60000);
    win_->ui->actionPrepareColorize->trigger();
    QTRY_VERIFY(t->active());
    QVERIFY(!t->brush_allowed());
    QVERIFY(!t->brush_mode());
    QVERIFY(!t->panel().brush_btn->isEnabled() && !t->panel().mode_paint->isEnabled());
    QVERIFY(t->panel().mode_select->isChecked());
    QVERIFY(t->panel().mode_paint->toolTip().contains("(unavailable)"));
}

// Smooth triangles on (the panel keeps the option's box hidden; the test checks it): the Save
// re-triangulates the strokes into faces of their own colour, in a closed body whose faces are
// the rows of the new paint table.
// A second Save killed once its commit was recorded and the body's PLY renamed into place,
// before its paint table and sidecar were: opening the body puts them in place first, so the
// window opens the new body with its own paint, linked to its table (the brush is offered).
void TestColorizeTool::a_save_killed_in_its_commit_is_finished_when_the_body_is_opened() {
    const geom::IndexedMesh mesh = cube();
    const auto request = [&mesh](const fs::path& body, const fs::path& workzone, std::int64_t face, colorize::Rgb rgb) {
        colorize::SaveRequest r;
        r.source_path = body;
        r.pts = mesh.V;
        r.faces = mesh.F;
        r.face_rgb.assign(static_cast<std::size_t>(mesh.F.rows()), colorize::Rgb{128, 128, 128});
        r.face_rgb0 = r.face_rgb;
        r.project_dir = workzone;
        r.regions = {{face, {{colorize::_domain_poly(), rgb}}}};
        return r;
    };
    io::write_stl(zone_ / "cube.stl", mesh);
    QCOMPARE(colorize::run_colorize_save(request(zone_ / "cube.stl", zone_, 0, {255, 0, 0})).outcome,
             colorize::SaveOutcome::Saved);
    const fs::path later = zone_.parent_path() / (zone_.filename().string() + "_later");
    fs::remove_all(later);
    fs::copy(zone_, later, fs::copy_options::recursive);
    const colorize::SaveResult second = colorize::run_colorize_save(request(later / "cube.ply", later, 1, {0, 0, 255}));
    QCOMPARE(second.outcome, colorize::SaveOutcome::Saved);
    QCOMPARE(second.mode, colorize::SaveMode::B2);

    // The state the kill left: the new PLY in place, the new table and sidecar staged beside
    // theirs, the journal of the commit.
    const fs::path table = paint::table_path(zone_);
    const fs::path sidecar = io::sidecar_path(zone_ / "cube.ply");
    const std::string staged_table = "." + table.filename().string() + ".tmp-AAAAAAAAAAAA";
    const std::string staged_sidecar = "." + sidecar.filename().string() + ".tmp-BBBBBBBBBBBB";
    fs::copy_file(later / "cube.ply", zone_ / "cube.ply", fs::copy_options::overwrite_existing);
    fs::copy_file(paint::table_path(later), table.parent_path() / staged_table);
    fs::copy_file(io::sidecar_path(later / "cube.ply"), zone_ / staged_sidecar);
    std::ofstream(zone_ / ".cube.ply.commit")
        << "morcela commit 1\nreplace\t.cube.ply.tmp-CCCCCCCCCCCC\tcube.ply\nreplace\t_paint/" << staged_table << "\t_paint/"
        << table.filename().string() << "\nreplace\t" << staged_sidecar << "\t" << sidecar.filename().string() << "\nend\n";
    QVERIFY(file_bytes(table) != file_bytes(paint::table_path(later)));

    ColorizeTool* t = open(zone_ / "cube.ply");
    QVERIFY(t);
    QCOMPARE(file_bytes(table), file_bytes(paint::table_path(later)));
    QCOMPARE(file_bytes(sidecar), file_bytes(io::sidecar_path(later / "cube.ply")));
    QVERIFY(!fs::exists(zone_ / ".cube.ply.commit"));
    QVERIFY(!fs::exists(zone_ / staged_sidecar));
    QCOMPARE(win_->polydata->GetNumberOfCells(), vtkIdType{1200});
    QVERIFY2(t->brush_allowed(), "the body is linked to its table");
    QVERIFY(t->table_palette());
    const paint::PaintTable shown = paint::load_paint_table(table);
    QVERIFY(paint::paint_string(shown, 0).has_value() && paint::paint_string(shown, 1).has_value());
    QTest::mouseClick(t->panel().cancel_btn.data(), Qt::LeftButton);
    QTRY_VERIFY(!t->active());
    fs::remove_all(later);
}

void TestColorizeTool::smooth_save_writes_the_strokes_as_triangles() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    QVERIFY(t->panel().smooth_chk);
    t->panel().smooth_chk->setChecked(true);
    QVERIFY(t->smooth());
    stroke(centre() - QPoint(40, 0), centre() + QPoint(40, 0), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    // The painted area as the Save sees the strokes.
    double painted = 0;
    const colorize::SoupView& soup = *t->soup();
    for (const colorize::FaceRegions& fr : t->brush()->get_regions()) {
        const Eigen::Vector3d p0 = soup.vertex(fr.face, 0);
        const double twice_area = (soup.vertex(fr.face, 1) - p0).cross(soup.vertex(fr.face, 2) - p0).norm();
        for (const colorize::RegionPiece& piece : fr.pieces) painted += twice_area * geom::area_of(piece.geom->get());
    }
    QVERIFY(painted > 1.0);
    QTest::mouseClick(t->panel().save_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!t->active(), 60000);

    // The body: more faces than before, closed, the cube's area, the strokes' area in red.
    const geom::IndexedMesh body = io::read_mesh(zone_ / "cube.ply");
    QVERIFY(body.F.rows() > 1200);
    using P = std::array<double, 3>;
    std::map<std::pair<P, P>, int> edges;
    double area = 0, red = 0;
    for (Eigen::Index f = 0; f < body.F.rows(); ++f) {
        const Eigen::Vector3d a = body.V.row(body.F(f, 0)), b = body.V.row(body.F(f, 1)), c = body.V.row(body.F(f, 2));
        const double fa = 0.5 * (b - a).cross(c - a).norm();
        area += fa;
        if (body.face_rgb[std::size_t(f)] == geom::Rgb{255, 0, 0}) red += fa;
        for (int k = 0; k < 3; ++k) {
            const auto p = body.V.row(body.F(f, k)), q = body.V.row(body.F(f, (k + 1) % 3));
            ++edges[{P{p(0), p(1), p(2)}, P{q(0), q(1), q(2)}}];
        }
    }
    int open_edges = 0;
    for (const auto& [e, n] : edges) {
        const auto back = edges.find({e.second, e.first});
        if (n != 1 || back == edges.end() || back->second != 1) ++open_edges;
    }
    QCOMPARE(open_edges, 0);
    QVERIFY2(std::abs(area - 2400.0) < 1e-2, qPrintable(QString::number(area)));
    QVERIFY2(std::abs(red - painted) < 1e-3 * painted, qPrintable(QString("%1 vs %2").arg(red).arg(painted)));

    // One table row per written face, the identity sidecar, red in the palette.
    const paint::PaintTable table = paint::load_paint_table(paint::table_path(zone_));
    QCOMPARE(table.rows(), std::size_t(body.F.rows()));
    QVERIFY(paint::is_identity_src(io::load_sidecar(zone_ / "cube.ply"), body.F.rows()));
    QVERIFY(std::count(table.palette.begin(), table.palette.end(), paint::Rgb8{255, 0, 0}) == 1);
    QVERIFY(fs::exists(zone_ / "_backup_cube" / "cube_original.stl"));
    QCOMPARE(win_->current_stl_path(), std::optional(zone_ / "cube.ply"));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && !controllers::fine_busy(*win_), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(win_->_paint_display_actor, 60000);
    controllers::set_triangles_preview(*win_, true);  // the new triangles drawn with their edges
    shot("colorize_smooth_saved_body.png");
}

// A body painted by a first Save, saved again with smooth triangles: its own table is rebuilt
// on the pieces (one row each), and the rows copied from painted faces that the new stroke left
// alone keep their strings byte for byte.
void TestColorizeTool::smooth_save_of_a_painted_body_keeps_its_paint() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    stroke(centre() - QPoint(40, 0), centre() + QPoint(40, 0), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    QTest::mouseClick(t->panel().save_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!t->active(), 60000);
    // The painted rows of the first table, by their corners.
    using Corners = std::array<std::array<double, 3>, 3>;
    auto corners = [](const paint::PaintTable& table, std::size_t k) {
        Corners c;
        for (int j = 0; j < 3; ++j)
            for (int a = 0; a < 3; ++a) c[j][a] = table.verts(table.faces(Eigen::Index(k), j), a);
        std::sort(c.begin(), c.end());
        return c;
    };
    const paint::PaintTable first = paint::load_paint_table(paint::table_path(zone_));
    std::map<Corners, std::string> painted;
    for (std::size_t k = 0; k < first.rows(); ++k)
        if (const auto s = paint::paint_string(first, k); s && !s->empty()) painted[corners(first, k)] = *s;
    QVERIFY(!painted.empty());

    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && !controllers::fine_busy(*win_), 60000);
    // The saved painting's colours are computed again: not "done only once, right after import".
    QCOMPARE(controllers::fine_progress_text(*win_, 40), QString("Computing precise colors... 40%"));
    win_->ui->actionPrepareColorize->trigger();
    QTRY_VERIFY(t->active());
    QVERIFY(t->brush_allowed());
    QVERIFY(t->panel().smooth_chk);
    t->panel().smooth_chk->setChecked(true);
    if (!t->brush_mode()) t->toggle_brush();
    QVERIFY(t->brush_mode());
    t->brush()->set_modifier_source([this] { return mods_; });
    stroke(centre() - QPoint(0, 40), centre() + QPoint(0, 40), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    QTest::mouseClick(t->panel().save_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!t->active(), 60000);

    const geom::IndexedMesh body = io::read_mesh(zone_ / "cube.ply");
    QVERIFY(body.F.rows() > 1200);
    const paint::PaintTable table = paint::load_paint_table(paint::table_path(zone_));
    QCOMPARE(table.rows(), std::size_t(body.F.rows()));
    QVERIFY(paint::is_identity_src(io::load_sidecar(zone_ / "cube.ply"), body.F.rows()));
    double area = 0;
    for (Eigen::Index f = 0; f < body.F.rows(); ++f) {
        const Eigen::Vector3d a = body.V.row(body.F(f, 0)), b = body.V.row(body.F(f, 1)), c = body.V.row(body.F(f, 2));
        area += 0.5 * (b - a).cross(c - a).norm();
    }
    QVERIFY2(std::abs(area - 2400.0) < 1e-2, qPrintable(QString::number(area)));
    // A face with the same corners is a copy (its string kept) or wholly under the new stroke
    // (a plain colour now, no string).
    std::size_t kept = 0;
    for (std::size_t k = 0; k < table.rows(); ++k) {
        const auto it = painted.find(corners(table, k));
        if (it == painted.end()) continue;
        const std::string now = paint::paint_string(table, k).value_or("");
        if (now.empty()) continue;
        QCOMPARE(now, it->second);
        ++kept;
    }
    QVERIFY(kept > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && !controllers::fine_busy(*win_), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(win_->_paint_display_actor, 60000);
    shot("colorize_smooth_painted_body.png");
}

void TestColorizeTool::read_only_folder_refuses_the_save_and_keeps_the_session() {
    io::write_stl(zone_ / "cube.stl", cube());
    const std::string before = file_bytes(zone_ / "cube.stl");
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    stroke(centre() - QPoint(40, 0), centre() + QPoint(40, 0), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    const auto entries_before = t->brush()->snapshot();
    test::ReadOnlyDir lock(zone_);
    if (!lock.active()) QSKIP(lock.why_not().c_str());
    QString said;
    {
        auto watch = test::on_next_dialog<QMessageBox>(
            [&](QMessageBox* b) {
                said = b->text();
                b->accept();
            },
            "colorize_save_failed");
        QTest::mouseClick(t->panel().save_btn.data(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*watch, 60000);
    }
    lock.restore();
    QVERIFY2(said.startsWith("Could not save coloured model: "), qPrintable(said));
    QVERIFY(t->active());
    QVERIFY(same_journal(t->brush()->snapshot(), entries_before));
    QCOMPARE(file_bytes(zone_ / "cube.stl"), before);
    QVERIFY(!fs::exists(zone_ / "cube.ply"));
    QVERIFY(!fs::exists(zone_ / "_backup_cube"));
    QVERIFY(!fs::exists(paint::table_path(zone_)));
}

void TestColorizeTool::save_refused_from_the_question_keeps_the_painting() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    stroke(centre() - QPoint(40, 0), centre() + QPoint(40, 0), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    test::ReadOnlyDir lock(zone_);
    if (!lock.active()) QSKIP(lock.why_not().c_str());
    // Another tool asks; the user chooses Save, which the folder refuses.
    bool failed_said = false;
    auto answer = test::on_next_dialog<QMessageBox>(
        [](QMessageBox* b) {
            for (QAbstractButton* button : b->buttons())
                if (button->text() == "Save") button->click();
        },
        "colorize_unsaved_question");
    auto failed = test::on_next_dialog<QMessageBox>(
        [&](QMessageBox* b) {
            failed_said = true;
            b->accept();
        },
        "colorize_save_failed");
    win_->_close_other_overlays(services::ToolId::Extract);
    QTRY_VERIFY(*answer);
    QTRY_VERIFY_WITH_TIMEOUT(failed_said, 60000);
    lock.restore();
    QVERIFY(t->active());
    QVERIFY(t->brush()->has_strokes());
    QVERIFY(win_->ui->actionPrepareColorize->isChecked());
}

void TestColorizeTool::unchecking_asks_and_a_kept_painting_stops_the_next_command() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    stroke(centre() - QPoint(40, 0), centre() + QPoint(40, 0), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    // The save cannot land: a folder stands where the coloured body goes.
    fs::create_directories(zone_ / "cube.ply" / "in-the-way");
    const auto answer_save_and_see_it_fail = [] {
        auto answer = std::make_shared<test::DialogWatch>(test::on_next_dialog<QMessageBox>(
            [](QMessageBox* b) {
                for (QAbstractButton* button : b->buttons())
                    if (button->text() == "Save") button->click();
            },
            "colorize_unsaved_question"));
        auto failed = std::make_shared<test::DialogWatch>(
            test::on_next_dialog<QMessageBox>([](QMessageBox* b) { b->accept(); }, "colorize_save_failed"));
        return std::make_pair(answer, failed);
    };
    QAction* colorize = win_->ui->actionPrepareColorize;
    // Unchecking Colorize asks, as leaving for another tool does; the failed Save keeps it open.
    {
        const auto [answer, failed] = answer_save_and_see_it_fail();
        colorize->trigger();
        QTRY_VERIFY(**answer);
        QTRY_VERIFY_WITH_TIMEOUT(**failed, 60000);
    }
    QVERIFY(t->active());
    QVERIFY(t->brush()->has_strokes());
    QVERIFY(colorize->isChecked());
    // Extract asks the same; the painting kept, Extract does not open beside it.
    {
        const auto [answer, failed] = answer_save_and_see_it_fail();
        win_->ui->actionPrepareExtract->trigger();
        QTRY_VERIFY(**answer);
        QTRY_VERIFY_WITH_TIMEOUT(**failed, 60000);
    }
    QVERIFY(t->active());
    QVERIFY(!win_->tools.get<extract_ui::ExtractTool>()->active());
    QVERIFY(!win_->ui->actionPrepareExtract->isChecked());
    QVERIFY(colorize->isChecked());
    // "Don't save" ends Colorize without the painting.
    {
        auto answer = test::on_next_dialog<QMessageBox>(
            [](QMessageBox* b) {
                for (QAbstractButton* button : b->buttons())
                    if (button->text() == "Don't save") button->click();
            },
            "colorize_unsaved_question");
        colorize->trigger();
        QTRY_VERIFY(*answer);
    }
    QVERIFY(!t->active());
    QVERIFY(!colorize->isChecked());
}

void TestColorizeTool::painted_body_splits_with_its_colours() {
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.engraving_enabled = false;
        p.max_parallel = 2;
    });
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    stroke(centre() - QPoint(60, 0), centre() + QPoint(60, 0), Qt::ControlModifier);
    QTRY_VERIFY(t->brush()->has_strokes());
    QTest::mouseClick(t->panel().save_btn.data(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!t->active(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && !controllers::fine_busy(*win_), 60000);
    const paint::PaintTable table = paint::load_paint_table(paint::table_path(zone_));
    QVERIFY(!table.palette.empty());

    // Two pieces along x.
    win_->ui->XspinBox->setValue(12);
    win_->ui->YYspinBox_2->setValue(100);
    win_->ui->ZspinBox_3->setValue(100);
    win_->ui->radioButton_NoTenon->setChecked(true);
    win_->update_action_states();
    win_->mode_manager->request(ui::modes::AppMode::PRESPLIT);
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
    win_->ui->actionSplit_Part_2->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, 600000);
    const auto pieces = test::pieces_in(core::results_dir_for(zone_, zone_ / "cube.ply", "split"));
    QVERIFY(pieces.size() >= 2);
    // The strokes travel with the pieces: their faces point at painted rows of the table.
    std::size_t painted_faces = 0;
    for (const fs::path& piece : pieces) {
        const auto src = io::load_sidecar(piece);
        QVERIFY2(src, qPrintable(qpath(piece)));
        for (std::int32_t row : *src)
            if (row >= 0 && std::size_t(row) < table.rows())
                if (const auto s = paint::paint_string(table, std::size_t(row)); s && !s->empty()) ++painted_faces;
    }
    QVERIFY(painted_faces > 0);
}

void TestColorizeTool::colorize_and_a_bar_close_each_other() {
    io::write_stl(zone_ / "cube.stl", cube());
    ColorizeTool* t = open(zone_ / "cube.stl");
    QVERIFY(t);
    QAction* colorize = win_->ui->actionPrepareColorize;
    auto* rotate = win_->tools.get<tools::RotateTool>();
    QVERIFY(rotate);
    // Nothing painted: opening Rotate closes Colorize without a question.
    rotate->toggle_rotate_bar(true);
    QVERIFY(rotate->is_open() && rotate->rotate_bar->isVisible());
    QVERIFY(!t->active());
    QVERIFY(!colorize->isChecked());
    QVERIFY(win_->mesh->GetVisibility());
    QVERIFY(!win_->plt->actor("colorize_preview"));
    shot("colorize_then_rotate.png");

    // Colorize again: the Rotate bar closes.
    colorize->trigger();
    QVERIFY(t->active());
    QVERIFY(colorize->isChecked());
    QVERIFY(!rotate->is_open());
    QVERIFY(!rotate->rotate_bar->isVisible());
    shot("rotate_then_colorize.png");
}

QTEST_MAIN(TestColorizeTool)
#include "test_colorize_tool.moc"
