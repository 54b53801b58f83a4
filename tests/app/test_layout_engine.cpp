// The HUD layout engine: grid geometry at several pixel ratios, buttons and their hit
// boxes, click dispatch, text lines and their slots, panel routing, relayout on resize;
// the empty-view hint of the main window.
#include "controllers/mesh_loader.hpp"
#include "core/general_parameters.hpp"
#include "ui/empty_hint.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/viewport_colors.hpp"
#include "view/vtk_view.hpp"
#include "widgets/theme_loader.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTest>
#include <QVBoxLayout>

#include <vtkActor2DCollection.h>
#include <vtkCommand.h>
#include <vtkCoordinate.h>
#include <vtkImageData.h>
#include <vtkImageMapper.h>
#include <vtkProperty2D.h>
#include <vtkRenderWindow.h>
#include <vtkTextProperty.h>

#include <fstream>
#include <stdexcept>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using morcela::view::OverlayLayoutEngine;
using morcela::view::Rect;
using morcela::view::Rgb;

namespace {

// An owner with a 3D view and, when asked, a HUD text panel that records its lines.
class FakeOwner : public QWidget, public morcela::view::OverlayOwner {
public:
    // The view fills the whole widget because the margins are 0, so logical click positions
    // measured from the widget's corner are also positions in the view.
    explicit FakeOwner(bool panel) : panel_(panel) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new morcela::view::VtkView(this);
        layout->addWidget(view);
    }
    QWidget* overlay_view_widget() const override { return view; }
    bool offers_hud_panel() const override { return panel_; }
    // Stores the call as it came, replacing an earlier line of the same key. The map sorts by key,
    // so tests read the recorded index and not the order of entries.
    void hud_panel_set_line(const std::string& key, const std::string& text, int line) override {
        panel_lines[key] = {text, line};
    }
    void hud_panel_remove_line(const std::string& key) override { panel_lines.erase(key); }
    void hud_panel_clear() override {
        panel_lines.clear();
        // Counts the calls, because an empty map alone cannot tell a clear from lines that never
        // arrived.
        ++panel_clears;
    }

    // Owned by this widget as its Qt parent, so the tests must not delete it.
    morcela::view::VtkView* view = nullptr;
    std::map<std::string, std::pair<std::string, int>> panel_lines;
    int panel_clears = 0;

private:
    // Fixed for the owner's life. With false, the engine has to draw its lines in the view
    // whatever the setting says.
    bool panel_;
};

// IsItemPresent gives a position counted from 1 and 0 for absent. A null actor counts as absent,
// so a lookup that failed can be passed straight in.
bool in_renderer(vtkRenderer* renderer, vtkActor2D* actor) {
    return actor && renderer->GetActors2D()->IsItemPresent(actor) != 0;
}

// Writes a square of one colour and returns its path. The default side of 20 differs from the
// button side of 28, so even plain tests go through the scaling.
fs::path write_icon(const std::string& name, QColor colour, int side = 20) {
    const fs::path file = morcela::test::scratch_dir("layout_engine_icons_" + name) / (name + ".png");
    QImage image(side, side, QImage::Format_RGBA8888);
    image.fill(colour);
    image.save(QString::fromStdString(file.string()));
    return file;
}

void set_text_in_panel(bool on) {
    morcela::core::update_general_parameters([&](morcela::core::GeneralParameters& p) { p.hud_text_in_panel = on; });
}

}  // namespace

// Runs most tests on an engine attached to a FakeOwner, both rebuilt for each test and row. The
// tests of the empty-view hint and the sewing line drop these two and work on a real MainWindow.
class TestLayoutEngine : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void geometry_follows_the_pixel_ratio_data();
    void geometry_follows_the_pixel_ratio();
    void image_buttons_sit_on_their_cells_data();
    void image_buttons_sit_on_their_cells();
    void text_button_is_centred_in_its_box_data();
    void text_button_is_centred_in_its_box();
    void click_runs_the_button_under_it_data();
    void click_runs_the_button_under_it();
    void replaced_button_is_tested_last();
    void unreadable_icon_leaves_no_button();
    void highlight_shows_only_with_opacity_data();
    void highlight_shows_only_with_opacity();
    void text_lines_fill_slots_in_key_order();
    void text_line_style_follows_arguments();
    void text_rect_holds_the_shown_line();
    void lines_go_to_the_panel_when_set();
    void unattached_engine_ignores_buttons_and_lines();
    void clear_empties_the_layer_and_stays_attached();
    void relayout_follows_a_resize();
    void light_background_gives_black_text();
    void interactor_press_runs_the_button_once_attached();
    void hud_is_drawn_where_it_is_placed();
    void real_scale_factor_in_a_child_process();
    void real_scale_factor_doubles_geometry();

    void hint_text_has_two_lines();
    void empty_hint_shown_at_start_and_gone_after_a_load();
    void empty_hint_colours_follow_the_background();
    void sewing_line_is_orange_and_bold_while_it_runs();

private:
    // Declared before engine_, so it is destroyed after it, the same order that cleanup() uses.
    std::unique_ptr<FakeOwner> owner_;
    std::shared_ptr<OverlayLayoutEngine> engine_;
    // Keys of the actions that ran, in order. A click that ran nothing leaves no trace here.
    std::vector<std::string> clicks_;
    // The key is captured by value, since the button keeps the action long after the argument is
    // gone. The action also holds this, so it may run only while the test object lives.
    std::function<void()> record(const std::string& key) {
        return [this, key] { clicks_.push_back(key); };
    }
    // Height in device pixels, as VTK counts them from the bottom. Places given from the top are
    // turned round with it: 36 below the top of a 480 high view is y = 444.
    int view_height() const { return owner_->view->render_window()->GetSize()[1]; }
};

// Leaves each test with a shown view of known size, an attached engine and an empty click record.
void TestLayoutEngine::init() {
    // The owner offers a panel, but lines go there only while the setting is on, so by default the
    // tests see them drawn in the view.
    owner_ = std::make_unique<FakeOwner>(true);
    owner_->resize(640, 480);
    owner_->show();
    QVERIFY(QTest::qWaitForWindowExposed(owner_.get()));
    // The render window takes its real size only some time after the widget is shown. The expected
    // y values all start from this height, so reading it too early would spoil them.
    QTRY_VERIFY(owner_->view->render_window()->GetSize()[1] > 1);
    engine_ = std::make_shared<OverlayLayoutEngine>(owner_.get());
    engine_->attach(owner_->view->renderer(), owner_->view->interactor());
    clicks_.clear();
}

// Resetting a pointer that a test has already emptied does nothing, so this also serves the tests
// that dropped both themselves.
void TestLayoutEngine::cleanup() {
    set_text_in_panel(false);
    engine_.reset();
    owner_.reset();
}

// Scaled values are cut down to whole pixels, not rounded. At 1.25 a stride of 34 gives 42.5 and
// becomes 42, a line of 19 gives 23.75 and becomes 23, and a side of 28 gives exactly 35.
void TestLayoutEngine::geometry_follows_the_pixel_ratio_data() {
    QTest::addColumn<double>("dpr");
    QTest::addColumn<int>("stride");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("side");
    QTest::newRow("1") << 1.0 << 34 << 19 << 28;
    QTest::newRow("1.25") << 1.25 << 42 << 23 << 35;
    QTest::newRow("2") << 2.0 << 68 << 38 << 56;
    QTest::newRow("ratio 0 counts as 1") << 0.0 << 34 << 19 << 28;
}

void TestLayoutEngine::geometry_follows_the_pixel_ratio() {
    QFETCH(double, dpr);
    QFETCH(int, stride);
    QFETCH(int, line);
    QFETCH(int, side);
    // Mirrors the engine's fallback, so the row with ratio 0 expects the same numbers as the row
    // with 1.
    const double ratio = dpr > 0 ? dpr : 1.0;
    // Changes only the factor the engine multiplies by. The window keeps its real size, so h is
    // the same for each row.
    engine_->set_dpr_override(dpr);
    engine_->configure_grid(3, 2);
    const int h = view_height();
    const auto [ox, oy] = engine_->grid_origin();
    QCOMPARE(ox, int(10 * ratio));
    // Example for a height of 480: y is 480 - 36 = 444 at ratio 1 and 480 - 72 = 408 at ratio 2.
    QCOMPARE(oy, h - int(36 * ratio));
    // The arguments are row, then column. Columns add to x and rows take from y: from an origin of
    // (10, 444) with stride 34, row 1 and column 2 lie at (78, 410).
    QCOMPARE(engine_->cell_pos(1, 2), std::make_pair(ox + 2 * stride, oy - stride));
    QCOMPARE(engine_->line_height(), line);
    // The text starts to the right of all three columns: at ratio 1, 10 + 3 * 34 + 12 = 124. The
    // first argument of configure_grid is therefore the number of columns.
    QCOMPARE(engine_->text_column_x(), int(10 * ratio) + 3 * stride + int(12 * ratio));
    // Half a line is taken off with whole-number division: at ratio 1, 19 / 2 is 9, so slot 2 lies
    // at oy - 9 - 38.
    QCOMPARE(engine_->text_line_y(2), oy - line / 2 - 2 * line);
    // The text column may start lower than the grid's top.
    engine_->configure_text_column(50);
    QCOMPARE(engine_->text_offset_y, 14);
    QCOMPARE(engine_->text_line_y(0), oy - int(14 * ratio) - line / 2);

    engine_->add_image_button("b", write_icon("geom", Qt::red).string(), 0, 0, record("b"));
    QCOMPARE(engine_->button("b")->size, side);
}

void TestLayoutEngine::image_buttons_sit_on_their_cells_data() {
    QTest::addColumn<double>("dpr");
    QTest::newRow("1") << 1.0;
    QTest::newRow("2") << 2.0;
}

// Works out both rectangles from the base numbers 34, 10, 36 and 28 rather than asking the engine,
// so a mistake in cell_pos cannot hide here.
void TestLayoutEngine::image_buttons_sit_on_their_cells() {
    QFETCH(double, dpr);
    engine_->set_dpr_override(dpr);
    engine_->configure_grid(2, 2);
    const std::string icon = write_icon("cells", Qt::green, 40).string();
    engine_->add_image_button("a", icon, 0, 0, record("a"));
    // Takes a side of its own, 20 instead of 28. It is a logical size and grows with the ratio, as
    // side_b shows.
    engine_->add_image_button("b", icon, 1, 1, record("b"), 20, "second");
    const int h = view_height();
    const int stride = int(34 * dpr);
    const int x0 = int(10 * dpr), y0 = h - int(36 * dpr);
    const int side_a = int(28 * dpr), side_b = int(20 * dpr);
    // A Rect is left, bottom, right, top, with y growing upwards. For height 480 at ratio 1, a is
    // {10, 444, 38, 472} and b is {44, 410, 64, 430}.
    const Rect rect_a{x0, y0, x0 + side_a, y0 + side_a};
    const Rect rect_b{x0 + stride, y0 - stride, x0 + stride + side_b, y0 - stride + side_b};
    QCOMPARE(engine_->button("a")->rect, rect_a);
    QCOMPARE(engine_->button("b")->rect, rect_b);
    // Hit boxes stand in the order the buttons were added, which is also the order in which a
    // click tries them.
    QCOMPARE(engine_->hitboxes().size(), std::size_t(2));
    QCOMPARE(engine_->hitboxes()[0]->rect, rect_a);
    QCOMPARE(engine_->hitboxes()[1]->rect, rect_b);
    QCOMPARE(engine_->button("b")->tooltip, std::optional<std::string>("second"));
    QCOMPARE(engine_->button("b")->kind, std::string("image"));

    // The icon is scaled to the side once; the actor sits on the cell corner.
    vtkActor2D* actor = engine_->button("b")->actor;
    auto* mapper = vtkImageMapper::SafeDownCast(actor->GetMapper());
    QVERIFY(mapper);
    int dims[3];
    vtkImageData::SafeDownCast(mapper->GetInput())->GetDimensions(dims);
    // The source picture is 40 pixels wide, so a size equal to side_b proves that it was resampled
    // and not just clipped.
    QCOMPARE(dims[0], side_b);
    QCOMPARE(dims[1], side_b);
    // Window 255 around level 127.5 maps the range 0 to 255 onto itself, so the icon's colours
    // come out unchanged.
    QCOMPARE(mapper->GetColorWindow(), 255.0);
    QCOMPARE(mapper->GetColorLevel(), 127.5);
    const double* position = actor->GetPosition();
    QCOMPARE(int(position[0]), rect_b[0]);
    QCOMPARE(int(position[1]), rect_b[1]);
    QVERIFY(in_renderer(owner_->view->renderer(), actor));
    // The highlight lies over its button, hidden.
    vtkActor2D* highlight = engine_->button("b")->highlight_actor;
    QVERIFY(in_renderer(owner_->view->renderer(), highlight));
    QVERIFY(!highlight->GetVisibility());
    // Being in front of the button, a pickable highlight could be found by a pick in its place.
    QVERIFY(!highlight->GetPickable());
}

// A given width is logical and is scaled like the cell: 60 becomes 120 at ratio 2. Without a
// width, or with 0, the box takes the cell's side.
void TestLayoutEngine::text_button_is_centred_in_its_box_data() {
    QTest::addColumn<double>("dpr");
    QTest::addColumn<int>("width");  // -1: none given
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::newRow("dpr 1, given width") << 1.0 << 60 << 60 << 28;
    QTest::newRow("dpr 2, given width") << 2.0 << 60 << 120 << 56;
    QTest::newRow("dpr 2, cell side") << 2.0 << -1 << 56 << 56;
    QTest::newRow("width 0 becomes the cell") << 1.0 << 0 << 28 << 28;
}

void TestLayoutEngine::text_button_is_centred_in_its_box() {
    QFETCH(double, dpr);
    QFETCH(int, width);
    QFETCH(int, w);
    QFETCH(int, h);
    engine_->set_dpr_override(dpr);
    engine_->configure_grid(1, 1);
    // The table column holds a plain int, so -1 stands for "none given" and is turned into an
    // empty optional here. 0 is passed on as a real value.
    const std::optional<int> given = width >= 0 ? std::optional<int>(width) : std::nullopt;
    engine_->add_text_button("t", "X", 0, 0, record("t"), given, std::nullopt, 12);
    const auto* info = engine_->button("t");
    QVERIFY(info);
    const auto [x, y] = engine_->cell_pos(0, 0);
    QCOMPARE(info->rect, (Rect{x, y, x + w, y + h}));
    // One number has to stand for a box that need not be square, so the larger side is kept: 120
    // for a box of 120 x 56.
    QCOMPARE(info->size, std::max(w, h));
    QCOMPARE(info->kind, std::string("text"));
    auto* text = vtkTextActor::SafeDownCast(info->actor);
    QVERIFY(text);
    const double* centre = text->GetPosition();
    // The text is centred both ways on its position, so the actor sits in the middle of the box
    // and not on its corner: a 60 x 28 box at (10, 444) gives (40, 458).
    QCOMPARE(int(centre[0]), x + w / 2);
    QCOMPARE(int(centre[1]), y + h / 2);
    vtkTextProperty* prop = text->GetTextProperty();
    QCOMPARE(prop->GetFontSize(), int(12 * dpr));
    QVERIFY(prop->GetBold());
    QCOMPARE(prop->GetJustification(), VTK_TEXT_CENTERED);
    QCOMPARE(prop->GetVerticalJustification(), VTK_TEXT_CENTERED);
    QCOMPARE(prop->GetBackgroundOpacity(), 0.15);
}

void TestLayoutEngine::click_runs_the_button_under_it_data() {
    QTest::addColumn<double>("dpr");
    QTest::addColumn<QPointF>("at");  // logical, origin top-left
    QTest::addColumn<QString>("hit");  // "" for none
    // Cells of 28 at left 10: row 0 spans logical y 8..36, row 1 y 42..70; col 1 x 44..72.
    for (const double dpr : {1.0, 2.0}) {
        // Puts the ratio into the row's name, so that a failure tells which pass of the loop it
        // came from.
        const QByteArray tag = "dpr " + QByteArray::number(dpr) + ": ";
        QTest::newRow(tag + "inside a") << dpr << QPointF(20, 20) << "a";
        QTest::newRow(tag + "inside b") << dpr << QPointF(58, 56) << "b";
        QTest::newRow(tag + "left border of a") << dpr << QPointF(10, 20) << "a";
        // Borders belong to the button. Logical y 36 is display y h - 36, exactly the lower edge
        // of row 0.
        QTest::newRow(tag + "bottom border of a") << dpr << QPointF(20, 36) << "a";
        // The cell of column 0 ends at x 38 and the next begins at 44, so 40 falls between them.
        QTest::newRow(tag + "in the gap") << dpr << QPointF(40, 20) << "";
        QTest::newRow(tag + "far away") << dpr << QPointF(400, 300) << "";
        QTest::newRow(tag + "left of the grid") << dpr << QPointF(2, 20) << "";
    }
}

void TestLayoutEngine::click_runs_the_button_under_it() {
    QFETCH(double, dpr);
    QFETCH(QPointF, at);
    QFETCH(QString, hit);
    engine_->set_dpr_override(dpr);
    // Spells out the cell side, gap, left and top margins that the other tests get by default. 28
    // + 6 gives the stride of 34.
    engine_->configure_grid(2, 2, 28, 6, 10, 36);
    const std::string icon = write_icon("click", Qt::blue).string();
    engine_->add_image_button("a", icon, 0, 0, record("a"));
    engine_->add_image_button("b", icon, 1, 1, record("b"));
    // The position is scaled and turned upside down before the hit test. At ratio 2, (58, 56)
    // becomes x 116 and y h - 112, inside b's box of 88 to 144 and h - 140 to h - 84.
    const bool taken = engine_->dispatch_click_qt(at.x(), at.y());
    // The result tells the caller whether a button took the click, so it has to agree with the
    // record below.
    QCOMPARE(taken, !hit.isEmpty());
    if (hit.isEmpty())
        QVERIFY(clicks_.empty());
    else
        QCOMPARE(clicks_, std::vector<std::string>{hit.toStdString()});
}

// Puts two buttons on the same cell, so that the order of the hit boxes alone decides which action
// runs.
void TestLayoutEngine::replaced_button_is_tested_last() {
    const std::string icon = write_icon("replace", Qt::red).string();
    engine_->configure_grid(1, 1);
    engine_->add_image_button("a", icon, 0, 0, record("a"));
    engine_->add_image_button("b", icon, 0, 0, record("b"));
    QVERIFY(engine_->dispatch_click_qt(20, 20));
    QCOMPARE(clicks_, std::vector<std::string>{"a"});
    // The smart pointer keeps the replaced actor alive. Otherwise its address could be reused by
    // the new one and the check below would say nothing.
    vtkSmartPointer<vtkActor2D> old_actor = engine_->button("a")->actor;
    // Adding a key again removes the old button and puts the new one at the end. From then on b is
    // tried first and wins the shared cell.
    engine_->add_image_button("a", icon, 0, 0, record("a again"));
    QVERIFY(!in_renderer(owner_->view->renderer(), old_actor));
    QCOMPARE(engine_->hitboxes().size(), std::size_t(2));
    QCOMPARE(engine_->buttons_by_key().size(), std::size_t(2));
    clicks_.clear();
    QVERIFY(engine_->dispatch_click_qt(20, 20));
    QCOMPARE(clicks_, std::vector<std::string>{"b"});
    // A failing action counts as no click.
    engine_->clear();
    engine_->add_text_button("boom", "!", 0, 0, [] { throw std::runtime_error("boom"); });
    // The exception must be caught inside the dispatch. If it got through, it would leave this
    // test by way of the exception.
    QVERIFY(!engine_->dispatch_click_qt(20, 20));
}

// Starts from a working button, because a failed replacement must also take away the old one and
// not leave a stale button under the key.
void TestLayoutEngine::unreadable_icon_leaves_no_button() {
    engine_->add_image_button("a", write_icon("bad", Qt::red).string(), 0, 0, record("a"));
    vtkSmartPointer<vtkActor2D> old_actor = engine_->button("a")->actor;
    const fs::path garbage = morcela::test::scratch_dir("layout_engine_garbage") / "x.png";
    std::ofstream(garbage) << "not a picture";
    // Two different failures: a file that exists but cannot be decoded, and one that is not there.
    // On the second pass there is no old button left to remove.
    for (const fs::path& path : {garbage, garbage.parent_path() / "missing.png"}) {
        engine_->add_image_button("a", path.string(), 0, 0, record("a"));
        QVERIFY(!engine_->button("a"));
        QVERIFY(engine_->hitboxes().empty());
        QVERIFY(!in_renderer(owner_->view->renderer(), old_actor));
        QVERIFY(!engine_->dispatch_click_qt(20, 20));
    }
}

// The opacity is held between 0 and 1, and the highlight is visible only when it is enabled and
// the result is above 0. A disabled highlight also gets opacity 0, whatever was asked for.
void TestLayoutEngine::highlight_shows_only_with_opacity_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<double>("opacity");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<double>("applied");
    QTest::newRow("default") << true << 0.35 << true << 0.35;
    QTest::newRow("clamped above 1") << true << 3.0 << true << 1.0;
    QTest::newRow("opacity 0 keeps it hidden") << true << 0.0 << false << 0.0;
    QTest::newRow("negative") << true << -1.0 << false << 0.0;
    QTest::newRow("disabled") << false << 0.5 << false << 0.0;
}

void TestLayoutEngine::highlight_shows_only_with_opacity() {
    QFETCH(bool, enabled);
    QFETCH(double, opacity);
    QFETCH(bool, visible);
    QFETCH(double, applied);
    engine_->add_text_button("t", "T", 0, 0, record("t"));
    engine_->set_button_highlight("t", enabled, {0.2, 0.4, 0.6}, opacity);
    engine_->set_button_highlight("absent", true);  // ignored
    vtkActor2D* highlight = engine_->button("t")->highlight_actor;
    QCOMPARE(bool(highlight->GetVisibility()), visible);
    QCOMPARE(highlight->GetProperty()->GetOpacity(), applied);
    // The colour is set in each row, even where the highlight stays hidden.
    QCOMPARE(highlight->GetProperty()->GetColor()[2], 0.6);
}

// A drawn line has two places: its own index when it is added, and its slot in the key order after
// relayout_texts(). The test follows lines through both.
void TestLayoutEngine::text_lines_fill_slots_in_key_order() {
    engine_->configure_grid(2, 1);
    engine_->add_text_line("first", "one", 1);
    engine_->add_text_line("second", "two", 4);
    // Looks the actor up on each call, so it stays right when a line is added again or removed in
    // between.
    auto y_of = [&](const std::string& key) { return int(engine_->text_actor(key)->GetPosition()[1]); };
    // For a view 480 high, index 4 lies at 444 - 9 - 76 = 359. The relayout then lifts the line to
    // slot 1, at 444 - 9 - 19 = 416.
    QCOMPARE(y_of("second"), engine_->text_line_y(4));  // placed by its index until relayout
    engine_->relayout_texts();
    QCOMPARE(y_of("first"), engine_->text_line_y(0));
    QCOMPARE(y_of("second"), engine_->text_line_y(1));
    QCOMPARE(int(engine_->text_actor("first")->GetPosition()[0]), engine_->text_column_x());

    // Re-added, a key keeps its slot; removed and added again, it goes last.
    engine_->add_text_line("third", "three", 0);
    // The index 7 has no effect once the lines are laid out again: "first" is already known and
    // stays in slot 0.
    engine_->add_text_line("first", "one again", 7);
    engine_->relayout_texts();
    QCOMPARE(engine_->text_keys(), (std::vector<std::string>{"first", "second", "third"}));
    QCOMPARE(y_of("first"), engine_->text_line_y(0));
    QCOMPARE(std::string(engine_->text_actor("first")->GetInput()), std::string("one again"));
    // Holds the actor past its removal, so that asking the renderer about it is still valid.
    vtkSmartPointer<vtkTextActor> removed = engine_->text_actor("first");
    engine_->remove_text_line("first");
    QVERIFY(!in_renderer(owner_->view->renderer(), removed));
    engine_->relayout_texts();
    QCOMPARE(y_of("second"), engine_->text_line_y(0));
    QCOMPARE(y_of("third"), engine_->text_line_y(1));
    engine_->add_text_line("first", "back", 0);
    engine_->relayout_texts();
    QCOMPARE(engine_->text_keys(), (std::vector<std::string>{"second", "third", "first"}));
    QCOMPARE(y_of("first"), engine_->text_line_y(2));
    int in_view = 0;
    for (const auto& key : engine_->text_keys())
        in_view += in_renderer(owner_->view->renderer(), engine_->text_actor(key));
    QCOMPARE(in_view, 3);
    // Removing an unknown key must do nothing, so callers need not check first.
    engine_->remove_text_line("never added");

    // A text of several lines below the first is pushed down so that it does not cover it;
    // the text after it follows.
    engine_->clear();
    engine_->add_text_line("help", "help", 0);
    engine_->add_text_line("stats", "a\nb\nc\nd\ne", 1);
    engine_->add_text_line("size", "size", 2);
    engine_->relayout_texts();
    double stats_size[2] = {0.0, 0.0};
    engine_->text_actor("stats")->GetSize(owner_->view->renderer(), stats_size);
    // Makes sure that the text really is taller than one line. Without that, the spacing checks
    // below would hold with no pushing at all.
    QVERIFY(stats_size[1] > engine_->line_height());
    QCOMPARE(y_of("help"), engine_->text_line_y(0));
    // A line's position is its lower edge, so adding its height gives the top, which may reach up
    // to the anchor of the line above but not past it.
    QVERIFY(y_of("stats") + stats_size[1] <= y_of("help"));
    QVERIFY(y_of("size") <= y_of("stats") - engine_->line_height());

    // First in the column, it grows down from the first line instead of past the top.
    engine_->remove_text_line("help");
    engine_->relayout_texts();
    // With nothing above it, the top of the block has to stay within one line height of slot 0.
    // Anchored at slot 0 by its lower edge, five lines would grow up towards the view's top.
    QVERIFY(y_of("stats") + stats_size[1] <= engine_->text_line_y(0) + engine_->line_height());
    QVERIFY(y_of("size") + engine_->line_height() <= y_of("stats") + 1);
}

// Where a line lies: from its anchor, as wide and high as its text, the longer the wider; none
// for an unknown, hidden or empty line.
void TestLayoutEngine::text_rect_holds_the_shown_line() {
    engine_->configure_grid(2, 1);
    engine_->add_text_line("short", "size", 0, 14);
    engine_->add_text_line("long", "Model size (mm): X=120.0  Y=120.0  Z=120.0", 1, 14);
    engine_->relayout_texts();
    const auto short_rect = engine_->text_rect("short"), long_rect = engine_->text_rect("long");
    QVERIFY(short_rect && long_rect);
    for (const std::string key : {"short", "long"}) {
        const Rect r = *engine_->text_rect(key);
        const double* anchor = engine_->text_actor(key)->GetPosition();
        // The drawn glyphs need not begin exactly at the anchor, so a difference of up to 3 pixels
        // is accepted.
        QVERIFY2(std::abs(r[0] - anchor[0]) <= 3 && std::abs(r[1] - anchor[1]) <= 3, key.c_str());
        QVERIFY(r[2] > r[0] && r[3] - r[1] >= 10);
    }
    // The long text has 42 characters against 4, so a factor of 4 leaves plenty of room for
    // letters of different widths.
    QVERIFY((*long_rect)[2] - (*long_rect)[0] > 4 * ((*short_rect)[2] - (*short_rect)[0]));
    // The second line lies under the first.
    QVERIFY((*long_rect)[3] <= (*short_rect)[1] + 1);
    QVERIFY(!engine_->text_rect("never added"));
    // Hides the actor directly, without telling the engine. The query must therefore read the
    // actor's present state.
    engine_->text_actor("short")->VisibilityOff();
    QVERIFY(!engine_->text_rect("short"));
    engine_->add_text_line("empty", "", 2);
    QVERIFY(!engine_->text_rect("empty"));
}

void TestLayoutEngine::text_line_style_follows_arguments() {
    // Set before the lines are added, because the font size is scaled when a line is made: 13
    // becomes 26, and the default of 10 becomes 20.
    engine_->set_dpr_override(2.0);
    engine_->add_text_line("plain", "p");
    engine_->add_text_line("sew_progress", "sewing", 1, 13, Rgb{1.0, 0.55, 0.1}, true);
    vtkTextProperty* plain = engine_->text_actor("plain")->GetTextProperty();
    vtkTextProperty* sew = engine_->text_actor("sew_progress")->GetTextProperty();
    QCOMPARE(plain->GetFontSize(), 20);
    QVERIFY(!plain->GetBold());
    QCOMPARE(plain->GetColor()[0], 1.0);  // dark view: white text
    QCOMPARE(plain->GetBackgroundOpacity(), 0.2);
    QCOMPARE(plain->GetJustification(), VTK_TEXT_LEFT);
    QCOMPARE(sew->GetFontSize(), 26);
    QVERIFY(sew->GetBold());
    QCOMPARE(sew->GetColor()[1], 0.55);
    // A theme refresh replaces a given colour.
    engine_->refresh_text_colors();
    QCOMPARE(sew->GetColor()[1], 1.0);
}

// A line goes to the panel only if the setting is on and the owner offers one. The test changes
// both conditions in turn and checks that a line is never left in the wrong place.
void TestLayoutEngine::lines_go_to_the_panel_when_set() {
    set_text_in_panel(true);
    engine_->add_text_line("help", "press h", 3);
    // The line must not be drawn as well, or it would appear twice.
    QVERIFY(!engine_->text_actor("help"));
    QCOMPARE(owner_->panel_lines["help"], std::make_pair(std::string("press h"), 3));
    engine_->relayout_texts();
    QVERIFY(engine_->text_keys().empty());

    // An unattached engine still reaches the panel.
    OverlayLayoutEngine loose(owner_.get());
    loose.add_text_line("perf", "fast", 1);
    QCOMPARE(owner_->panel_lines["perf"].first, std::string("fast"));
    loose.remove_text_line("perf");
    QVERIFY(!owner_->panel_lines.count("perf"));
    loose.clear();
    // Exactly one, since engine_ has not been cleared in this test. The count would also show a
    // clear that was passed on twice.
    QCOMPARE(owner_->panel_clears, 1);
    QVERIFY(owner_->panel_lines.empty());

    // A line drawn before the setting changed leaves the view.
    set_text_in_panel(false);
    engine_->add_text_line("stats", "s", 0);
    // Kept alive by the smart pointer, so it can still be looked for in the renderer after the
    // engine has dropped it.
    vtkSmartPointer<vtkTextActor> drawn = engine_->text_actor("stats");
    QVERIFY(in_renderer(owner_->view->renderer(), drawn));
    set_text_in_panel(true);
    // The move happens when the same key is added again. Changing the setting alone does not touch
    // a line already drawn.
    engine_->add_text_line("stats", "s", 0);
    QVERIFY(!in_renderer(owner_->view->renderer(), drawn));
    QVERIFY(!engine_->text_actor("stats"));

    // Without a panel owner the setting changes nothing.
    FakeOwner bare(false);
    bare.resize(100, 100);
    OverlayLayoutEngine other(&bare);
    other.attach(bare.view->renderer(), bare.view->interactor());
    other.add_text_line("help", "h", 0);
    // The setting is still on at this point, so only the missing panel can have sent the line to
    // the view.
    QVERIFY(other.text_actor("help"));
}

void TestLayoutEngine::unattached_engine_ignores_buttons_and_lines() {
    // Covers both ways of having no renderer: no window at all, and a window whose engine was
    // never attached. The setting is off here, so lines cannot go to the panel instead.
    for (QWidget* win : std::vector<QWidget*>{nullptr, owner_.get()}) {
        OverlayLayoutEngine loose(win);
        QVERIFY(!loose.attached());
        QCOMPARE(loose.dpr(), 1.0);
        loose.add_image_button("a", write_icon("loose", Qt::red).string(), 0, 0, record("a"));
        loose.add_text_button("t", "T", 0, 0, record("t"));
        loose.add_text_line("l", "line", 0);
        loose.set_button_highlight("a", true);
        loose.relayout();
        loose.refresh_text_colors();
        QVERIFY(loose.buttons_by_key().empty());
        QVERIFY(loose.hitboxes().empty());
        QVERIFY(loose.text_keys().empty());
        QVERIFY(!loose.dispatch_click_qt(20, 20));
        // Clearing and detaching an engine that was never attached must be possible, so callers
        // can tear one down in any state.
        loose.clear();
        loose.detach();
    }
    // Without any widget the view counts as 800 x 600.
    OverlayLayoutEngine bare(nullptr);
    QCOMPARE(bare.view_size(), std::make_pair(800, 600));
    // With the fallback height, the grid's top is 600 - 36 = 564 at ratio 1.
    QCOMPARE(bare.grid_origin(), std::make_pair(10, 564));
}

void TestLayoutEngine::clear_empties_the_layer_and_stays_attached() {
    const std::string icon = write_icon("clear", Qt::red).string();
    engine_->add_image_button("a", icon, 0, 0, record("a"));
    engine_->add_text_button("t", "T", 0, 1, record("t"));
    engine_->add_text_line("l", "line", 0);
    vtkRenderer* renderer = owner_->view->renderer();
    const int before = renderer->GetActors2D()->GetNumberOfItems();
    // Also shows that the renderer held no other 2D actors. Otherwise the 0 expected after clear()
    // would not speak for the engine alone.
    QCOMPARE(before, 5);  // two buttons, two highlights, one line
    engine_->clear();
    QCOMPARE(renderer->GetActors2D()->GetNumberOfItems(), 0);
    QVERIFY(engine_->buttons_by_key().empty());
    QVERIFY(engine_->hitboxes().empty());
    QVERIFY(engine_->text_keys().empty());
    // clear() reaches the panel too, although the line was drawn in the view, so nothing stays
    // there from a time when the setting was on.
    QCOMPARE(owner_->panel_clears, 1);
    QVERIFY(engine_->attached());
    engine_->add_image_button("a", icon, 0, 0, record("a"));
    QVERIFY(engine_->dispatch_click_qt(20, 20));
}

// Placement from the top depends on the view's height, so each resize makes the stored positions
// stale until the next relayout.
void TestLayoutEngine::relayout_follows_a_resize() {
    const std::string icon = write_icon("resize", Qt::red).string();
    engine_->configure_grid(1, 1);
    engine_->add_image_button("a", icon, 0, 0, record("a"));
    engine_->add_text_line("l", "line", 0);
    const int old_h = view_height();
    owner_->resize(700, 300);
    // The widget's new size reaches the render window only through the event loop, so the height
    // is polled instead of read at once.
    QTRY_VERIFY(view_height() != old_h);
    const int h = view_height();
    engine_->relayout();
    // For a height of 300 this is {10, 264, 38, 292}, and the text line checked below lies at 300
    // - 36 - 9 = 255.
    QCOMPARE(engine_->button("a")->rect, (Rect{10, h - 36, 38, h - 8}));
    // The hit box holds a copy of the rectangle. If only the button moved, clicks would still go
    // to the old place.
    QCOMPARE(engine_->hitboxes()[0]->rect, engine_->button("a")->rect);
    QCOMPARE(int(engine_->button("a")->actor->GetPosition()[1]), h - 36);
    QCOMPARE(int(engine_->text_actor("l")->GetPosition()[1]), h - 36 - 19 / 2);
    // The highlight quad follows its button.
    vtkPolyData* quad = engine_->button("a")->highlight_quad;
    double p[3];
    // Point 2 of the quad is its upper right corner, so it moves only if both the position and the
    // size were carried over.
    quad->GetPoint(2, p);
    QCOMPARE(int(p[0]), 38);
    QCOMPARE(int(p[1]), h - 8);
    // A click at the same logical place still hits: the dispatch places the buttons first.
    owner_->resize(640, 520);
    QTRY_VERIFY(view_height() != h);
    // No relayout() comes before this call, so the dispatch itself has to bring the positions up
    // to date.
    QVERIFY(engine_->dispatch_click_qt(20, 20));
    QCOMPARE(clicks_, std::vector<std::string>{"a"});
}

void TestLayoutEngine::light_background_gives_black_text() {
    // The theme stays dark throughout, so black text below shows that the renderer's background
    // decides and not the theme's name.
    QCOMPARE(morcela::view::current_theme(), std::string("dark"));
    owner_->view->renderer()->SetBackground(0.9, 0.9, 0.9);
    const auto colours = engine_->theme_colours();
    QCOMPARE(colours.text, (Rgb{0.0, 0.0, 0.0}));
    QCOMPARE(colours.background, (Rgb{1.0, 1.0, 1.0}));
    engine_->add_text_line("l", "line", 0);
    QCOMPARE(engine_->text_actor("l")->GetTextProperty()->GetColor()[0], 0.0);
    owner_->view->renderer()->SetBackground(0.1, 0.1, 0.1);
    // Lines already drawn keep their colour when the background changes. They follow only on this
    // call.
    engine_->refresh_text_colors();
    QCOMPARE(engine_->text_actor("l")->GetTextProperty()->GetColor()[0], 1.0);
}

// Sends events through the interactor, the way real pointer input arrives, while the other click
// tests call the dispatch directly.
void TestLayoutEngine::interactor_press_runs_the_button_once_attached() {
    vtkRenderWindowInteractor* interactor = owner_->view->interactor();
    engine_->add_image_button("a", write_icon("press", Qt::red).string(), 0, 0, record("a"), 28, "tip");
    const int h = view_height();
    // Attaching again installs nothing twice.
    engine_->attach(owner_->view->renderer(), interactor);
    // Interactor positions count from the bottom left: h - 20 is 20 below the top and lies within
    // a's span of h - 36 to h - 8.
    interactor->SetEventPosition(20, h - 20);
    interactor->InvokeEvent(vtkCommand::MouseMoveEvent);
    QCOMPARE(engine_->hovered_key(), std::optional<std::string>("a"));
    interactor->InvokeEvent(vtkCommand::LeftButtonPressEvent);
    QCOMPARE(clicks_, std::vector<std::string>{"a"});
    // The press is not consumed: the camera style takes the pointer until the release.
    interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
    interactor->SetEventPosition(300, h - 300);
    interactor->InvokeEvent(vtkCommand::MouseMoveEvent);
    QVERIFY(!engine_->hovered_key());
    interactor->InvokeEvent(vtkCommand::LeftButtonPressEvent);
    interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
    // The count is unchanged, so the press away from the buttons ran nothing.
    QCOMPARE(clicks_.size(), std::size_t(1));

    engine_->detach();
    QVERIFY(!engine_->attached());
    interactor->SetEventPosition(20, h - 20);
    // The pointer is back over the button's old place, so only the removed observers can explain
    // that nothing runs.
    interactor->InvokeEvent(vtkCommand::LeftButtonPressEvent);
    interactor->InvokeEvent(vtkCommand::LeftButtonReleaseEvent);
    QCOMPARE(clicks_.size(), std::size_t(1));
    // A dropped engine leaves no observer behind.
    engine_->attach(owner_->view->renderer(), interactor);
    // Dropped while still attached. The destructor has to take the observers off the interactor,
    // or the events below would call into an engine that no longer exists.
    engine_.reset();
    interactor->InvokeEvent(vtkCommand::LeftButtonPressEvent);
    interactor->InvokeEvent(vtkCommand::MouseMoveEvent);
    QCOMPARE(clicks_.size(), std::size_t(1));
}

// Compares real pixels with the rectangles the engine reports, which catches a mix-up in scale or
// direction that the number checks share with the code.
void TestLayoutEngine::hud_is_drawn_where_it_is_placed() {
    // A black background leaves the probed colours clear, both for the plain icons and for the
    // translucent highlight.
    owner_->view->renderer()->SetBackground(0.0, 0.0, 0.0);
    engine_->configure_grid(2, 1);
    engine_->add_image_button("red", write_icon("draw_red", QColor(255, 0, 0)).string(), 0, 0, record("r"));
    engine_->add_image_button("green", write_icon("draw_green", QColor(0, 255, 0)).string(), 0, 1, record("g"));
    engine_->add_text_button("text", "Go", 1, 0, record("t"), 62, 24);
    engine_->set_button_highlight("text", true);
    engine_->add_text_line("model_size", "Model size (mm): X=20.0  Y=20.0  Z=20.0", 0, 14);
    engine_->add_text_line("sew_progress", "Preparing mesh... (done once per file)", 1, 13, Rgb{1.0, 0.55, 0.1}, true);
    engine_->relayout();
    owner_->view->request_render();
    const int h = view_height();
    QImage image;
    const auto probe = [&](const Rect& r) {
        // Display pixels have their origin at the bottom left.
        return image.pixelColor((r[0] + r[2]) / 2, h - 1 - (r[1] + r[3]) / 2);
    };
    // The comma grabs a new frame on each attempt. Rendering follows the request at some later
    // time, so a single grab could still show the old picture.
    QTRY_VERIFY_WITH_TIMEOUT((image = owner_->view->grabFramebuffer(), probe(engine_->button("red")->rect) ==
                                                                            QColor(255, 0, 0)),
                             5000);
    QCOMPARE(probe(engine_->button("green")->rect), QColor(0, 255, 0));
    const Rect text_rect = engine_->button("text")->rect;
    // Only a lower limit, because the highlight is translucent and its exact shade depends on what
    // is blended beneath it.
    QVERIFY(probe(text_rect).green() > 50);  // the green highlight over the text box
    QVERIFY(image.save(QString::fromStdString((morcela::test::artifacts_dir() / "hud_layout.png").string())));
}

// Qt reads the scale factor when the application starts, so it cannot be changed here. The test
// starts its own program again with the variable set.
void TestLayoutEngine::real_scale_factor_in_a_child_process() {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", "2");
    child.setProcessEnvironment(env);
    // Naming the function on the command line makes Qt Test run only that one, so the child does
    // not start children of its own.
    child.start(QCoreApplication::applicationFilePath(), {"real_scale_factor_doubles_geometry"});
    QVERIFY(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(child.exitCode() == 0, qPrintable(output));
    // A skipped test also ends with exit code 0. The PASS line shows that the child really ran the
    // checks.
    QVERIFY2(output.contains("PASS   : TestLayoutEngine::real_scale_factor_doubles_geometry"), qPrintable(output));
}

// Uses the true ratio of the screen instead of set_dpr_override(), so the window's height grows
// along with the engine's numbers.
void TestLayoutEngine::real_scale_factor_doubles_geometry() {
    if (qEnvironmentVariable("QT_SCALE_FACTOR") != "2") QSKIP("runs in the child process with QT_SCALE_FACTOR=2");
    QCOMPARE(owner_->view->devicePixelRatioF(), 2.0);
    QCOMPARE(engine_->dpr(), 2.0);
    const int logical_h = owner_->view->height();
    QCOMPARE(view_height(), 2 * logical_h);
    engine_->configure_grid(2, 2);
    const std::string icon = write_icon("scaled", Qt::red).string();
    engine_->add_image_button("a", icon, 0, 0, record("a"));
    engine_->add_image_button("b", icon, 1, 1, record("b"));
    // The base values doubled: left 20, side 56 and so right 76. The bottom is 72 below the top
    // and the upper edge 72 - 56 = 16 below it.
    QCOMPARE(engine_->button("a")->rect, (Rect{20, 2 * logical_h - 72, 76, 2 * logical_h - 16}));
    // Logical clicks: b's cell spans x 44..72 and y 42..70 from the top.
    QVERIFY(engine_->dispatch_click_qt(60, 60));
    QVERIFY(engine_->dispatch_click_qt(20, 20));
    // Clicks stay logical at ratio 2, so x 40 is still in the gap between 38 and 44.
    QVERIFY(!engine_->dispatch_click_qt(40, 20));
    QCOMPARE(clicks_, (std::vector<std::string>{"b", "a"}));
}

// ---- Empty-view hint ----

void TestLayoutEngine::hint_text_has_two_lines() {
    QCOMPARE(QString::fromStdString(morcela::ui::hint_text()),
             QString("Drag and drop a STL, OBJ or 3MF file here,\nor open one with File / Open"));
}

void TestLayoutEngine::empty_hint_shown_at_start_and_gone_after_a_load() {
    // The engine and its owner are not needed here. The main window brings its own view.
    owner_.reset();
    engine_.reset();
    morcela::ui::MainWindow win;
    win.resize(1100, 700);
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    vtkRenderer* renderer = win.plt->renderer();
    QVERIFY(win._empty_hint_actor);
    QVERIFY(!win._empty_hint_done);
    QVERIFY(in_renderer(renderer, win._empty_hint_actor));
    QCOMPARE(std::string(win._empty_hint_actor->GetInput()), morcela::ui::hint_text());
    vtkCoordinate* anchor = win._empty_hint_actor->GetPositionCoordinate();
    // In this system (0.5, 0.5) is the middle at any size, so the hint needs no new placement when
    // the view is resized.
    QCOMPARE(anchor->GetCoordinateSystem(), VTK_NORMALIZED_VIEWPORT);
    QCOMPARE(anchor->GetValue()[0], 0.5);
    QCOMPARE(anchor->GetValue()[1], 0.5);
    vtkTextProperty* prop = win._empty_hint_actor->GetTextProperty();
    QCOMPARE(prop->GetFontSize(), int(16 * win.vtk_widget->devicePixelRatioF()));
    QCOMPARE(prop->GetJustification(), VTK_TEXT_CENTERED);
    QCOMPARE(prop->GetVerticalJustification(), VTK_TEXT_CENTERED);
    QCOMPARE(prop->GetLineSpacing(), 1.4);
    QVERIFY(!prop->GetFrame());

    // The hint is drawn in the middle of the view: its text differs from the background there.
    win.plt->render_now();
    QImage image;
    // Counts pixels around the centre that differ from a corner pixel, taken as the background.
    // The block of 401 x 61 at every second column gives 201 * 61 = 12261 samples, and more than
    // 100 must differ.
    const auto varied_rows_near_centre = [&] {
        image = win.screen()->grabWindow(win.winId()).toImage();
        const qreal ratio = image.devicePixelRatio();
        // The grabbed image is in device pixels while the widget's place is logical, so position
        // and size are both multiplied by the ratio.
        const QRect view(win.vtk_widget->mapTo(&win, QPoint(0, 0)) * ratio, win.vtk_widget->size() * ratio);
        const QColor corner = image.pixelColor(view.left() + 5, view.bottom() - 5);
        int varied = 0;
        for (int dy = -30; dy <= 30; ++dy)
            for (int dx = -200; dx <= 200; dx += 2)
                varied += image.pixelColor(view.center() + QPoint(dx, dy)) != corner;
        return varied > 100;
    };
    QTRY_VERIFY_WITH_TIMEOUT(varied_rows_near_centre(), 30000);
    QVERIFY(image.save(QString::fromStdString((morcela::test::artifacts_dir() / "empty_view_hint.png").string())));

    // Shown again, it replaces itself.
    vtkSmartPointer<vtkTextActor> first = win._empty_hint_actor;
    morcela::ui::show_empty_hint(win);
    QVERIFY(!in_renderer(renderer, first));
    QCOMPARE(renderer->GetActors2D()->IsItemPresent(win._empty_hint_actor) > 0, true);

    // A load removes it for good.
    const fs::path file = morcela::test::scratch_dir("layout_engine_hint") / "box.stl";
    morcela::test::write_box_stl(file, 0.0, 20.0);
    vtkSmartPointer<vtkTextActor> shown = win._empty_hint_actor;
    QVERIFY(morcela::controllers::load_stl(win, file, false, false));
    QVERIFY(!win._empty_hint_actor);
    QVERIFY(win._empty_hint_done);
    QVERIFY(!in_renderer(renderer, shown));
    // Here _empty_hint_done is already set, so the request is ignored. An emptied view does not
    // bring the hint back.
    morcela::ui::show_empty_hint(win);
    QVERIFY(!win._empty_hint_actor);
    win.mode_manager->request(morcela::ui::modes::AppMode::WAITING);
    QVERIFY(!win._empty_hint_actor);
}

// Checks that the background picks black or white text, and that an attached layout engine changes
// only how opaque the box behind the text is.
void TestLayoutEngine::empty_hint_colours_follow_the_background() {
    owner_.reset();
    engine_.reset();
    morcela::ui::MainWindow win;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    // One background with the text colour and box opacity it should give. Without an engine a
    // light view has 0.6 and a dark one 0.35; with an engine both have 0.2.
    struct Case {
        Rgb background;
        bool with_engine;
        Rgb text;
        double opacity;
    };
    const std::vector<Case> cases = {
        {{0.95, 0.95, 0.95}, false, {0.0, 0.0, 0.0}, 0.6},
        {{0.1, 0.1, 0.1}, false, {1.0, 1.0, 1.0}, 0.35},
        {{0.95, 0.95, 0.95}, true, {0.0, 0.0, 0.0}, 0.2},
        {{0.1, 0.1, 0.1}, true, {1.0, 1.0, 1.0}, 0.2},
    };
    for (const Case& c : cases) {
        win.plt->renderer()->SetBackground(c.background.data());
        // Clears what the case before left behind, so that the rows without an engine really have
        // none.
        win._overlay_engine.reset();
        if (c.with_engine) {
            win._overlay_engine = std::make_shared<OverlayLayoutEngine>(&win);
            win._overlay_engine->attach(win.plt->renderer(), win.plt->interactor());
        }
        // The colours are chosen at this call, so the background and the engine have to be in
        // place first. Each round replaces the hint of the last.
        morcela::ui::show_empty_hint(win);
        QVERIFY(win._empty_hint_actor);
        vtkTextProperty* prop = win._empty_hint_actor->GetTextProperty();
        QCOMPARE(prop->GetColor()[0], c.text[0]);
        QCOMPARE(prop->GetBackgroundOpacity(), c.opacity);
    }
    // Hidden without the mark, it may come back; with the mark it may not.
    morcela::ui::hide_empty_hint(win, false);
    QVERIFY(!win._empty_hint_actor);
    morcela::ui::show_empty_hint(win);
    QVERIFY(win._empty_hint_actor);
    morcela::ui::hide_empty_hint(win);
    morcela::ui::show_empty_hint(win);
    QVERIFY(!win._empty_hint_actor);
    // Drops the engine while the window and its renderer still exist.
    win._overlay_engine.reset();
}

// Catches the line between the return of the load and the end of the sewing, then waits for it to
// go.
void TestLayoutEngine::sewing_line_is_orange_and_bold_while_it_runs() {
    owner_.reset();
    engine_.reset();
    morcela::ui::MainWindow win;
    win.show();
    QVERIFY(QTest::qWaitForWindowExposed(&win));
    auto engine = std::make_shared<OverlayLayoutEngine>(&win);
    engine->attach(win.plt->renderer(), win.plt->interactor());
    // The load writes its lines through the window's engine, so it has to be set before load_stl
    // is called.
    win._overlay_engine = engine;
    QCOMPARE(engine->view_widget(), static_cast<QWidget*>(win.vtk_widget));
    const fs::path file = morcela::test::scratch_dir("layout_engine_sewing") / "box.stl";
    morcela::test::write_box_stl(file, 0.0, 20.0);
    QVERIFY(morcela::controllers::load_stl(win, file, false, false));
    // A borrowed pointer, good only while the line exists. No event loop runs before the wait
    // below, so the checks up to there may use it.
    vtkTextActor* line = engine->text_actor("sew_progress");
    QVERIFY(line);
    vtkTextProperty* prop = line->GetTextProperty();
    QCOMPARE(prop->GetColor()[0], 1.0);
    QCOMPARE(prop->GetColor()[1], 0.55);
    QCOMPARE(prop->GetColor()[2], 0.1);
    QVERIFY(prop->GetBold());
    QCOMPARE(prop->GetFontSize(), int(13 * engine->dpr()));
    QCOMPARE(int(line->GetPosition()[1]), engine->text_line_y(0));  // the only line: slot 0
    // The wait runs the event loop, in which the sewing can finish and take its line away. It
    // fails after 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!engine->text_actor("sew_progress"), 10000);
    win._overlay_engine.reset();
}

int main(int argc, char** argv) {
    // The child process started by real_scale_factor_in_a_child_process gets a directory of its
    // own, since parent and child run at the same time and would otherwise share their
    // configuration.
    const auto config = morcela::test::scratch_dir(qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                                                       ? "layout_engine_config_scaled"
                                                       : "layout_engine_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(morcela::view::VtkView::default_format());
    QApplication app(argc, argv);
    try {
        // Loaded before any window is built. A failure only gives a warning, so the tests still
        // run and report for themselves what depends on the theme.
        morcela::widgets::load_theme(app, "dark");
    } catch (const std::exception& e) {
        qWarning("Theme not loaded: %s", e.what());
    }
    // Destroyed before the application, as its widgets must be. The value returned below is the
    // number of failed tests, so 0 means success to the caller.
    TestLayoutEngine test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_layout_engine.moc"
