// The Extract options panel, its border-curve navigation and the sidebar's compact panel on the
// real main window: values clamped and kept across sessions, the enable rule of Extract
// geometry and its tooltips, parameter edits redrawing the shown preview (debounced or at once),
// the global and per-curve type of cut, Prev./Next over the selection's border loops with their
// per-curve entries, the pre-fills, the SmartSelection button, and pictures of the panel.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "extract/border_navigation.hpp"
#include "extract/extract_panel.hpp"
#include "extract/extract_sidebar_panel.hpp"
#include "extract/extract_tool.hpp"
#include "extract/selector_rebuild_worker.hpp"
#include "io/stl.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"

#include "dialog_driver.hpp"
#include "selection_fixtures.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QButtonGroup>
#include <QLabel>
#include <QMessageBox>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <QSpinBox>
#include <QTest>

#include <filesystem>

namespace fs = std::filesystem;
using namespace morcela;
using extract_ui::ExtractPanel;
using extract_ui::ExtractTool;
using smart_select::FaceId;
using smart_select::FaceSet;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

Eigen::Vector3d centroid(const smart_select::SmartSelector& s, FaceId f) {
    return (s._pts.row(s._faces(f, 0)) + s._pts.row(s._faces(f, 1)) + s._pts.row(s._faces(f, 2))).transpose() / 3.0;
}

// Top faces of the cube [0, 40]^3 inside the square [x0, x1] x [y0, y1].
FaceSet top_square(const smart_select::SmartSelector& s, double x0, double x1, double y0, double y1) {
    FaceSet out;
    for (FaceId f = 0; f < FaceId(s.face_count()); ++f)
        if (const Eigen::Vector3d c = centroid(s, f); c.z() > 39.0 && c.x() > x0 && c.x() < x1 && c.y() > y0 && c.y() < y1)
            out.insert(f);
    return out;
}

// Three separate squares on the top: 20, 10 and 5 mm wide, so the largest comes first.
FaceSet three_squares(const smart_select::SmartSelector& s) {
    FaceSet out = top_square(s, 0, 20, 0, 20);
    for (FaceId f : top_square(s, 25, 35, 0, 10)) out.insert(f);
    for (FaceId f : top_square(s, 30, 35, 30, 35)) out.insert(f);
    return out;
}

struct PreviewCalls {
    int redraws = 0, pushes = 0, offset = 0, patch = 0, exits = 0, reentries = 0;
    void bind(extract_ui::ExtractOperations& ops) {
        ops.redraw_interlocking = [this] { ++redraws; };
        ops.push_interlocking_history = [this] { ++pushes; };
        ops.rebuild_offset = [this] { ++offset; };
        ops.rebuild_patch = [this] { ++patch; };
        ops.exit_previews = [this] { ++exits; };
        ops.reenter_preview = [this] { ++reentries; };
    }
};

}  // namespace

class TestExtractPanel : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void navigation_positions_and_entries_data();
    void navigation_positions_and_entries();
    void build_clamps_and_values_outlive_the_panel();
    void enable_rule_and_tooltips_follow_the_mode();
    void edits_redraw_the_shown_preview();
    void type_of_cut_global_and_per_curve();
    void prev_next_frame_each_border_curve();
    void prefills_and_smart_select_button();
    void sidebar_panel_is_built_hidden();
    void wheel_changes_values_only_with_the_focus();

private:
    ExtractTool* open();
    ExtractPanel* panel() const { return win_->tools.get<extract_ui::ExtractTool>()->panel(); }
    smart_select::SmartSelector& engine() const { return *win_->tools.get<extract_ui::ExtractTool>()->session()->_selector(); }
    void select(const FaceSet& faces);

    std::unique_ptr<ui::MainWindow> win_;
    fs::path zone_;
};

void TestExtractPanel::init() {
    zone_ = test::scratch_dir(QTest::currentTestFunction());
    win_ = std::make_unique<ui::MainWindow>();
    QVERIFY(test::show_main_window(*win_, zone_));
}

void TestExtractPanel::cleanup() {
    win_.reset();
    extract_ui::SelectorRebuildWorker::wait_all();
}

ExtractTool* TestExtractPanel::open() {
    if (!fs::exists(zone_ / "cube.stl")) {
        io::write_stl(zone_ / "cube.stl", test::subdivided_cube(8, 5.0));
        if (!controllers::load_stl_from_path(*win_, zone_ / "cube.stl", false, false, false)) return nullptr;
        if (!QTest::qWaitFor([this] { return !controllers::sew_busy(*win_); }, 30000)) return nullptr;
    }
    ExtractTool* tool = win_->tools.get<extract_ui::ExtractTool>();
    win_->tools.get<extract_ui::ExtractTool>()->toggle(true);
    return tool && tool->active() ? tool : nullptr;
}

void TestExtractPanel::select(const FaceSet& faces) {
    engine()._sel = faces;
    win_->tools.get<extract_ui::ExtractTool>()->session()->refresh_visuals();
}

void TestExtractPanel::navigation_positions_and_entries_data() {
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected");
    QTest::newRow("next from none") << -1 << 1 << 3 << 0;
    QTest::newRow("next wraps") << 2 << 1 << 3 << 0;
    QTest::newRow("prev from none, three loops") << -1 << -1 << 3 << 1;
    QTest::newRow("prev from none, two loops") << -1 << -1 << 2 << 0;
    QTest::newRow("prev from none, one loop") << -1 << -1 << 1 << 0;
    QTest::newRow("prev from first") << 0 << -1 << 3 << 2;
    QTest::newRow("old position, fewer loops") << 4 << 1 << 2 << 1;
}

void TestExtractPanel::navigation_positions_and_entries() {
    QFETCH(int, current);
    QFETCH(int, delta);
    QFETCH(int, count);
    QFETCH(int, expected);
    QCOMPARE(extract_ui::next_loop_index(current, delta, count), expected);
}

void TestExtractPanel::build_clamps_and_values_outlive_the_panel() {
    ExtractTool* tool = win_->tools.get<extract_ui::ExtractTool>();
    QVERIFY(tool);
    auto& state = tool->state();
    state.fill_mode = "jigsaw";
    state.offset = 0.5;
    state.tenon_size_pct = 200;
    QVERIFY(open());
    auto& refs = panel()->refs();
    QVERIFY(refs.interlocking_btn->isChecked());
    QCOMPARE(state.fill_mode, std::string("interlocking"));
    QCOMPARE(refs.offset_spin->value(), 1.0);
    QCOMPARE(state.offset, 1.0);
    QCOMPARE(refs.tenon_size_spin->value(), 150);
    QCOMPARE(state.tenon_size_pct, 150);
    // Only the interlocking block shows; the OK and Cancel pairs wait for their preview.
    QVERIFY(refs.interlock_params->isVisible());
    QVERIFY(!refs.offset_params->isVisible());
    QVERIFY(!refs.tenon_chk->isVisible());
    QVERIFY(!refs.interlock_ok->isVisible() && !refs.patch_cancel->isVisible());
    QVERIFY(!refs.run_btn->isEnabled());

    select(three_squares(engine()));
    refs.depth_spin->setValue(3.5);
    refs.conicity_spin->setValue(20.0);
    refs.swap_side_chk->setChecked(true);
    refs.offset_resolution_spin->setValue(0.5);
    refs.patch_btn->click();
    refs.tenon_chk->setChecked(true);
    refs.tenon_invert_chk->setChecked(true);
    refs.next_btn->click();
    QCOMPARE(state.loop_nav_idx, 0);
    QVERIFY(!state.loop_params.empty());
    const QImage image = panel()->grab().toImage();
    QVERIFY(image.save(qpath(test::artifacts_dir() / "extract_panel_patch.png")));

    tool->close();
    QVERIFY(open());
    auto& again = panel()->refs();
    QCOMPARE(again.depth_spin->value(), 3.5);
    QCOMPARE(again.conicity_spin->value(), 20.0);
    QVERIFY(again.swap_side_chk->isChecked());
    QCOMPARE(again.offset_resolution_spin->value(), 0.5);
    QVERIFY(again.patch_btn->isChecked());
    QVERIFY(again.tenon_chk->isChecked() && again.tenon_invert_chk->isChecked());
    // Smooth border and Clean released, no curve framed, no curve entries.
    QVERIFY(!again.smooth_border_btn->isChecked());
    QVERIFY(!again.clean_btn->isChecked());
    QCOMPARE(state.loop_nav_idx, -1);
    QVERIFY(!state.loop_nav_centroid);
    QVERIFY(state.loop_params.empty());
    QCOMPARE(again.preview_btn->text(), QString("Preview"));
}

void TestExtractPanel::enable_rule_and_tooltips_follow_the_mode() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    auto& refs = panel()->refs();
    QVERIFY(!refs.run_btn->isEnabled());
    QVERIFY(!refs.preview_btn->isEnabled());
    select(top_square(engine(), 0, 20, 0, 20));
    QVERIFY(refs.run_btn->isEnabled());
    QVERIFY(refs.preview_btn->isEnabled());
    const QString own = refs.run_btn->toolTip();
    // The tooltip says what the button does: it extracts at once, without a preview first.
    QVERIFY(own.startsWith("<b>Extract geometry</b>"));
    QVERIFY(!own.contains("stays disabled until a preview"));
    refs.patch_btn->click();
    QVERIFY(!refs.run_btn->isEnabled());
    QCOMPARE(refs.run_btn->toolTip(), QString("Patch uses the Preview: click Preview, then confirm with OK."));
    QVERIFY(refs.tenon_chk->isEnabled() && refs.tenon_chk->isVisible());
    refs.interlocking_btn->click();
    QVERIFY(refs.run_btn->isEnabled());
    QCOMPARE(refs.run_btn->toolTip(), own);
    const QImage image = panel()->grab().toImage();
    QVERIFY(image.save(qpath(test::artifacts_dir() / "extract_panel_interlocking.png")));
}

void TestExtractPanel::edits_redraw_the_shown_preview() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    PreviewCalls calls;
    calls.bind(tool->operations());
    auto& refs = panel()->refs();
    auto& state = tool->state();

    // No preview: values written, nothing redrawn.
    refs.depth_spin->setValue(2.5);
    QCOMPARE(state.interlock_depth, 2.5);
    QVERIFY(!panel()->rebuild_timer_active());

    // Interlocking preview: three Depth changes give one redraw and one history entry.
    state.interlock_preview_active = true;
    refs.depth_spin->setValue(3.0);
    refs.depth_spin->setValue(3.5);
    refs.depth_spin->setValue(4.0);
    QVERIFY(panel()->rebuild_timer_active());
    QCOMPARE(calls.redraws, 0);
    QTRY_VERIFY(!panel()->rebuild_timer_active());
    QCOMPARE(calls.redraws, 1);
    QCOMPARE(calls.pushes, 1);
    // Swap side: at once, no history entry.
    refs.swap_side_chk->setChecked(true);
    QCOMPARE(calls.redraws, 2);
    QCOMPARE(calls.pushes, 1);
    state.interlock_preview_active = false;

    // Offset preview: Depth only writes its value; Offset waits for the timer.
    state.offset_preview_active = true;
    refs.depth_spin->setValue(5.0);
    QCOMPARE(state.interlock_depth, 5.0);
    QVERIFY(!panel()->rebuild_timer_active());
    refs.offset_spin->setValue(4.0);
    QVERIFY(panel()->rebuild_timer_active());
    QTRY_COMPARE(calls.offset, 1);
    state.offset_preview_active = false;

    // Patch preview: Invert tenon at once.
    state.patch_preview_active = true;
    refs.tenon_invert_chk->setChecked(true);
    QCOMPARE(calls.patch, 1);
    // A timer that fires after the preview was left does nothing.
    refs.tenon_size_spin->setValue(80);
    state.patch_preview_active = false;
    QTRY_VERIFY(!panel()->rebuild_timer_active());
    QCOMPARE(calls.patch, 1);
    QCOMPARE(calls.redraws, 2);
}

void TestExtractPanel::type_of_cut_global_and_per_curve() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    PreviewCalls calls;
    calls.bind(tool->operations());
    auto& refs = panel()->refs();
    auto& state = tool->state();
    select(three_squares(engine()));

    // A curve framed but no preview: Patch is the global mode, no curve gets a mode.
    QTest::mouseClick(refs.next_btn.data(), Qt::LeftButton);
    QTest::mouseClick(refs.next_btn.data(), Qt::LeftButton);
    refs.patch_btn->click();
    QCOMPARE(state.fill_mode, std::string("patch"));
    for (const auto& e : state.loop_params) QVERIFY(!e.mode);
    refs.interlocking_btn->click();

    // With the interlocking preview shown: Patch goes to the framed curve alone.
    state.interlock_preview_active = true;
    refs.patch_btn->click();
    QCOMPARE(state.fill_mode, std::string("interlocking"));
    QCOMPARE(calls.reentries, 1);
    QCOMPARE(calls.exits, 0);
    const extract::LoopParams* framed = extract_ui::framed_entry(state);
    QVERIFY(framed && framed->mode == extract::FillMode::Patch);
    QVERIFY(!refs.interlock_params->isVisible());
    QVERIFY(refs.tenon_chk->isVisible());

    // Offset always takes the global branch: the preview is left, the mode set, Offset pre-filled
    // (a flat border: 1.0 mm).
    refs.offset_spin->setValue(7.0);
    refs.offset_btn->click();
    QCOMPARE(calls.exits, 1);
    QCOMPARE(state.fill_mode, std::string("offset"));
    QVERIFY(refs.offset_params->isVisible());
    QCOMPARE(refs.offset_spin->value(), 1.0);
    QCOMPARE(state.offset, 1.0);
}

void TestExtractPanel::prev_next_frame_each_border_curve() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    auto& refs = panel()->refs();
    auto& state = tool->state();
    // Without a selection nothing is framed.
    QTest::mouseClick(refs.next_btn.data(), Qt::LeftButton);
    QCOMPARE(state.loop_nav_idx, -1);

    select(three_squares(engine()));
    // Edits while no curve is framed write no entry.
    refs.depth_spin->setValue(2.5);
    QVERIFY(state.loop_params.empty());
    // The first Prev. from the unframed state frames the second of three.
    QTest::mouseClick(refs.prev_btn.data(), Qt::LeftButton);
    QCOMPARE(refs.preview_btn->text(), QString("Preview (2/3)"));
    // Every loop got an entry with the panel's Depth, Conicity and Swap side.
    QCOMPARE(state.loop_params.size(), std::size_t(3));
    for (const auto& e : state.loop_params) QVERIFY(e.depth && *e.depth == 2.5 && e.conicity && e.swap);
    // The framed curve is the 10 mm square.
    QVERIFY(state.loop_nav_centroid && std::abs(state.loop_nav_centroid->x() - 30.0) < 1e-6);

    refs.depth_spin->setValue(3.5);
    const extract::LoopParams* second = extract_ui::framed_entry(state);
    QVERIFY(second);
    QCOMPARE(*second->depth, 3.5);
    QVERIFY(second->tenon && second->tenon_size && second->tenon_invert);

    // Next, Next: 3 of 3, then 1 of 3, which loads curve 1's own Depth without writing.
    QTest::mouseClick(refs.next_btn.data(), Qt::LeftButton);
    QCOMPARE(refs.preview_btn->text(), QString("Preview (3/3)"));
    QTest::mouseClick(refs.next_btn.data(), Qt::LeftButton);
    QCOMPARE(refs.preview_btn->text(), QString("Preview (1/3)"));
    QCOMPARE(refs.depth_spin->value(), 2.5);
    QCOMPARE(state.interlock_depth, 2.5);
    QCOMPARE(*extract_ui::entry_at(state.loop_params, state.loop_params[1].centroid)->depth, 3.5);
    const QImage image = win_->grab().toImage();
    QVERIFY(image.save(qpath(test::artifacts_dir() / "extract_curve_framed.png")));
}

void TestExtractPanel::prefills_and_smart_select_button() {
    ExtractTool* tool = open();
    QVERIFY(tool);
    auto& refs = panel()->refs();
    auto& state = tool->state();
    // A 20 mm square of 5 mm cells: border edges of 5 mm.
    select(top_square(engine(), 0, 20, 0, 20));
    panel()->prefill_step_from_selection();
    QCOMPARE(refs.smooth_step_spin->value(), 5.0);
    QCOMPARE(state.smooth_step_mm, 5.0);
    QVERIFY(!state.smooth_step_user_set);
    // Once the user typed a length, Smooth border keeps it; while released nothing refreshes.
    refs.smooth_step_spin->setValue(2.0);
    QVERIFY(state.smooth_step_user_set);
    QVERIFY(!panel()->segment_timer_active());
    {
        // The square's corners may be too sharp to smooth: its warning is answered.
        auto warned = test::press_in_next_message_box(QMessageBox::Ok, {}, 5000);
        QTest::mouseClick(refs.smooth_border_btn.data(), Qt::LeftButton);
    }
    QCOMPARE(refs.smooth_step_spin->value(), 2.0);
    QCOMPARE(state.smooth_step_mm, 2.0);
    // While pressed, an edit refreshes the line once, after the last edit.
    {
        const QSignalBlocker block(refs.smooth_border_btn.data());
        refs.smooth_border_btn->setChecked(true);
    }
    refs.smooth_step_spin->setValue(2.5);
    QVERIFY(panel()->segment_timer_active());
    {
        const QSignalBlocker block(refs.smooth_border_btn.data());
        refs.smooth_border_btn->setChecked(false);
    }
    QTRY_VERIFY(!panel()->segment_timer_active());

    // SmartSelection: the selection emptied, the button still checked, no undo point.
    auto& stacks = tool->session()->undo_stacks();
    const std::size_t undo_points = stacks.undo_stack().size();
    QTest::mouseClick(refs.smart_btn.data(), Qt::LeftButton);
    QVERIFY(refs.smart_btn->isChecked());
    QVERIFY(engine()._sel.empty());
    QCOMPARE(stacks.undo_stack().size(), undo_points);
    QVERIFY(refs.sel_info_label->text().isEmpty());
    QVERIFY(!refs.run_btn->isEnabled());
}

void TestExtractPanel::sidebar_panel_is_built_hidden() {
    QWidget* sidebar = win_->get_prepare_sidebar();
    QVERIFY(sidebar);
    auto* side = sidebar->findChild<extract_ui::ExtractSidebarPanel*>("extractPanel");
    QVERIFY(side);
    QVERIFY(side->isHidden());
    // Without picture files the six buttons show their signs and are not flat.
    auto* minus = side->findChild<QPushButton*>("extractHud_minus");
    QVERIFY(minus);
    QCOMPARE(minus->text(), QString("−"));
    QVERIFY(!minus->isFlat());
    QCOMPARE(side->extract_btn->text(), QString("  Extract geometry"));
    QVERIFY(side->smart_select_btn->isChecked());
    // Its Extract goes through the tool.
    ExtractTool* tool = open();
    QVERIFY(tool);
    int runs = 0;
    tool->operations().run_pipeline = [&runs] { ++runs; };
    side->extract_btn->click();
    QCOMPARE(runs, 1);
    select(top_square(engine(), 0, 20, 0, 20));
    side->findChild<QPushButton*>("extractHud_erase")->click();
    QVERIFY(engine()._sel.empty());
}

void TestExtractPanel::wheel_changes_values_only_with_the_focus() {
    // A short window: the options panel scrolls.
    win_->resize(1100, 520);
    QVERIFY(open());
    auto& refs = panel()->refs();
    auto* area = qobject_cast<QScrollArea*>(refs.offset_spin->parentWidget());
    for (QWidget* w = refs.offset_spin; w && !area; w = w->parentWidget()) area = qobject_cast<QScrollArea*>(w);
    QVERIFY(area);
    QTRY_VERIFY(area->verticalScrollBar()->maximum() > 0);
    refs.offset_btn->click();
    QTRY_VERIFY(refs.offset_spin->isVisible());
    QVERIFY(!refs.offset_spin->hasFocus());
    const auto wheel = [](QWidget* widget) {
        const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
        QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(widget, &event);
    };
    // Hovered, not focused: the panel scrolls and the values stay.
    const double offset = refs.offset_spin->value();
    const int scrolled = area->verticalScrollBar()->value();
    wheel(refs.offset_spin);
    QCOMPARE(refs.offset_spin->value(), offset);
    QVERIFY(area->verticalScrollBar()->value() != scrolled);
    const int limit = refs.prop_slider->value();
    wheel(refs.prop_slider);
    QCOMPARE(refs.prop_slider->value(), limit);
    // The wheel does not give the focus either; a click or Tab does, and then it steps the value.
    QCOMPARE(refs.offset_spin->focusPolicy(), Qt::StrongFocus);
    win_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    refs.offset_spin->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(refs.offset_spin->hasFocus());
    wheel(refs.offset_spin);
    QVERIFY(refs.offset_spin->value() != offset);
    QVERIFY(win_->grab().toImage().save(qpath(test::artifacts_dir() / "extract_panel_wheel.png")));
}

QTEST_MAIN(TestExtractPanel)
#include "test_extract_panel.moc"
