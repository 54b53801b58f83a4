// The tool bar panel over the 3D view: its four hidden bars, its visibility that follows
// the bars, its rebuild, the buttons and Return keys that reach the tools' operations, and
// the Scale field that keeps the cursor in front of "mm".
#include "cut_by_plane/cut_command.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/widgets/scale_line_edit.hpp"
#include "view/vtk_view.hpp"

#include "test_paths.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFocusEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using morcela::tools::AnalysisTool;
using morcela::tools::HollowTool;
using morcela::tools::RotateTool;
using morcela::tools::ScaleTool;

using namespace morcela;
using namespace morcela::ui;
using morcela::ui::widgets::ScaleLineEdit;

namespace {

// The search goes through nested children too, so a button inside a row of the bar is found. The
// text must match exactly, the first match wins, and a bar without that button gives null.
QPushButton* button_with_text(QWidget* bar, const QString& text) {
    for (QPushButton* button : bar->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// The text is compared whole, colon included: "X:" finds the axis label, while "X" would not.
QLabel* label_with_text(QWidget* bar, const QString& text) {
    for (QLabel* label : bar->findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

// Objects given to deleteLater() live on until their DeferredDelete event is delivered. Sending
// those events by hand makes the deletions happen here, so a QPointer can be checked right after.
void flush_deletions() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The bar operations recorded in place of the window's Prepare tools; a failing set throws.
class RecordingTools : public PrepareTools {
public:
    // The calls go into the caller's vector by reference, so that vector has to outlive this
    // object.
    RecordingTools(MainWindow& win, std::vector<std::string>& calls, bool failing = false)
        : PrepareTools(win), calls_(calls), failing_(failing) {}
    void apply_rotation() override { run("apply_rotation"); }
    void apply_scale_from_fields() override { run("apply_scale_from_fields"); }
    void apply_duzezorur_from_fields() override { run("apply_duzezorur_from_fields"); }
    void toggle_rotate_bar(bool show) override { run(toggle("toggle_rotate_bar", show)); }
    void toggle_scale_bar(bool show) override { run(toggle("toggle_scale_bar", show)); }
    void toggle_duzezorur_bar(bool show) override { run(toggle("toggle_duzezorur_bar", show)); }

private:
    // The argument becomes part of the recorded name, so a Cancel that closes a bar,
    // "toggle_scale_bar(false)", cannot be mistaken for one that opens it.
    static std::string toggle(const std::string& name, bool show) { return name + (show ? "(true)" : "(false)"); }
    // The call is recorded before the throw, so a failing set still leaves proof that the
    // operation was reached.
    void run(const std::string& call) {
        calls_.push_back(call);
        if (failing_) throw std::runtime_error(call + " failed");
    }

    std::vector<std::string>& calls_;
    bool failing_;
};

}  // namespace

// QTest runs init() and cleanup() around each test function and each data row, so no bar state or
// recorded call passes from one to the next.
class TestToolBarPanel : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void bars_are_built_hidden_data();
    void bars_are_built_hidden();
    void bar_contents();
    void panel_follows_its_bars();
    void ensure_keeps_or_rebuilds_the_panel();
    void rebuild_takes_the_scale_tool_parts();
    void buttons_run_their_operations_data();
    void buttons_run_their_operations();
    void analysis_close_hides_its_bar();
    void buttons_without_operations_do_nothing();
    void window_tools_close_the_real_bars();
    void return_in_scale_fields_applies();
    void scale_field_focus_data();
    void scale_field_focus();
    void scale_field_click_keeps_cursor_before_mm();
    void screenshot_with_scale_and_rotate_bars();

private:
    // Records the name of every bar operation called.
    void bind_recording_operations();

    // Reset in cleanup(), while the QApplication in main() still exists; widgets must not outlive
    // it.
    std::unique_ptr<MainWindow> win_;
    // Filled by RecordingTools and compared as a whole, so an extra call fails a test just as a
    // missing one does.
    std::vector<std::string> calls_;
};

// The window is really shown because later checks use isVisible() and mouse clicks, which depend
// on shown parents. When the exposure check fails here, QTest does not run the test function.
void TestToolBarPanel::init() {
    calls_.clear();
    win_ = std::make_unique<MainWindow>();
    win_->resize(1280, 800);
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    QCoreApplication::processEvents();
}

void TestToolBarPanel::cleanup() { win_.reset(); }

// The pointer is not kept: the set is tied to the window through the base constructor.
// buttons_run_their_operations() calls this when the panel already exists, so it expects the
// buttons to find their tools at the click, not at the time they were built.
void TestToolBarPanel::bind_recording_operations() { new RecordingTools(*win_, calls_); }

void TestToolBarPanel::bars_are_built_hidden_data() {
    // The object name picks the bar; the other columns are that bar's expected layout.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QMargins>("margins");
    QTest::addColumn<int>("spacing");
    // True means that the bar stacks its parts from top to bottom. The scale bar is the one row
    // with it, as it holds whole rows of controls.
    QTest::addColumn<bool>("vertical");
    QTest::newRow("rotate") << "rotateControlsPanel" << QMargins(4, 2, 4, 2) << 6 << false;
    QTest::newRow("scale") << "scaleControlsPanel" << QMargins(12, 8, 12, 8) << 6 << true;
    QTest::newRow("duzezorur") << "duzezorurControlsPanel" << QMargins(8, 4, 8, 4) << 6 << false;
    QTest::newRow("analysis") << "analysisControlsPanel" << QMargins(8, 4, 8, 4) << 6 << false;
}

void TestToolBarPanel::bars_are_built_hidden() {
    QFETCH(QString, name);
    QFETCH(QMargins, margins);
    QFETCH(int, spacing);
    QFETCH(bool, vertical);

    // The panel lies over the 3D view, transparent and hidden, its bars stacked in order.
    QWidget* panel = win_->mode_controls_panel;
    QVERIFY(panel);
    QCOMPARE(panel->objectName(), QString("modeControlsPanel"));
    // QCOMPARE wants the same type on both sides, hence the cast to QWidget*.
    QCOMPARE(panel->parentWidget(), static_cast<QWidget*>(win_->vtk_widget));
    // isHidden() reads the widget's own state. A negated isVisible() would also pass for a widget
    // that merely has a hidden parent.
    QVERIFY(panel->isHidden());
    QCOMPARE(qobject_cast<QFrame*>(panel)->frameShape(), QFrame::NoFrame);
    QVERIFY(panel->styleSheet().contains("transparent"));
    auto* column = qobject_cast<QVBoxLayout*>(panel->layout());
    QVERIFY(column);
    QCOMPARE(column->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(column->spacing(), 8);
    // The flag that _ensure_scale_ui() depends on: with it cleared, even a living panel is
    // replaced, as ensure_keeps_or_rebuilds_the_panel() shows.
    QVERIFY(win_->_scale_ui_ready);

    // The tools' own pointers, in the expected order from top to bottom. Comparing them with the
    // layout's items proves both the order and that the tools point at the bars really in the
    // panel.
    const std::vector<QWidget*> fields{win_->tools.get<RotateTool>()->rotate_bar, win_->tools.get<ScaleTool>()->scale_bar, win_->tools.get<HollowTool>()->duzezorur_bar, win_->analysis_bar};
    QCOMPARE(column->count(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(column->itemAt(i)->widget(), fields[static_cast<std::size_t>(i)]);
        // Left alignment lets a bar keep its own width; without it the column would stretch each
        // bar to the width of the widest.
        QCOMPARE(column->itemAt(i)->alignment(), Qt::Alignment(Qt::AlignLeft));
    }

    // Looking among direct children alone proves that the bar belongs to the panel itself and is
    // not nested in another bar.
    auto* bar = panel->findChild<QFrame*>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(bar);
    QVERIFY(bar->isHidden());
    QVERIFY(!bar->styleSheet().isEmpty());
    // QBoxLayout is the common base of the horizontal and vertical layouts, so one cast serves
    // each row.
    auto* layout = qobject_cast<QBoxLayout*>(bar->layout());
    QVERIFY(layout);
    QCOMPARE(layout->direction() == QBoxLayout::TopToBottom, vertical);
    QCOMPARE(layout->contentsMargins(), margins);
    QCOMPARE(layout->spacing(), spacing);
}

void TestToolBarPanel::bar_contents() {
    // Rotate: label, then OK and Cancel 40 pixels high with a pointing hand.
    QWidget* rotate = win_->tools.get<RotateTool>()->rotate_bar;
    QLabel* rotate_label = label_with_text(rotate, "Rotate:");
    QVERIFY(rotate_label);
    QVERIFY(rotate_label->toolTip().startsWith("<b>Rotate</b><br/>"));
    // The list holds plain C strings, so each turn makes its own QString and the loop takes it by
    // value.
    for (const QString text : {"OK", "Cancel"}) {
        QPushButton* button = button_with_text(rotate, text);
        QVERIFY2(button, qPrintable(text));
        QCOMPARE(button->height(), 40);
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
        // The tooltip opens with the button's own text as a bold title: for "OK" it must begin
        // with "<b>OK</b><br/>".
        QVERIFY(button->toolTip().startsWith("<b>" + text + "</b><br/>"));
    }

    // Scale: the compact row with its help, the three fields, OK and Cancel.
    QWidget* row = win_->tools.get<ScaleTool>()->scale_compact_row;
    QVERIFY(row);
    QCOMPARE(row->parentWidget(), win_->tools.get<ScaleTool>()->scale_bar.data());
    QCOMPARE(row->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    QLabel* help = label_with_text(row, "Scale X/Y/Z (ex: 1.1 | 120% | 456mm):");
    QVERIFY(help);
    QVERIFY(!help->wordWrap());
    // Maximum lets the label shrink but not grow past its size hint, so spare width in the row
    // does not go to the help text.
    QCOMPARE(help->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
    QVERIFY(help->toolTip().startsWith("<b>Scale X / Y / Z</b><br/>Three ways to enter a value"));
    // Pairs each field with its axis letter, which serves as the placeholder, as the label once a
    // colon is added, and as the failure message.
    const std::vector<std::pair<QWidget*, QString>> axes{
        {win_->tools.get<ScaleTool>()->scale_x, "X"}, {win_->tools.get<ScaleTool>()->scale_y, "Y"}, {win_->tools.get<ScaleTool>()->scale_z, "Z"}};
    for (const auto& [widget, axis] : axes) {
        auto* field = qobject_cast<ScaleLineEdit*>(widget);
        QVERIFY2(field, qPrintable(axis));
        QCOMPARE(field->parentWidget(), row);
        QCOMPARE(field->width(), 68);
        // A bit test, because the alignment may carry a vertical flag as well.
        QVERIFY(field->alignment() & Qt::AlignRight);
        QCOMPARE(field->placeholderText(), axis);
        // The fields repeat the help label's tooltip word for word, so a change to one has to
        // reach the other.
        QCOMPARE(field->toolTip(), help->toolTip());
        QVERIFY(label_with_text(row, axis + ":"));
    }
    QVERIFY(button_with_text(row, "OK") && button_with_text(row, "Cancel"));

    // DuzeZorur: thickness field 6 to 2000 mm, 28 mm at first, with its unit.
    QWidget* duzezorur = win_->tools.get<HollowTool>()->duzezorur_bar;
    auto* thickness = qobject_cast<QDoubleSpinBox*>(win_->tools.get<HollowTool>()->duzezorur_thickness.data());
    QVERIFY(thickness);
    QCOMPARE(thickness->parentWidget(), duzezorur);
    QCOMPARE(thickness->minimum(), 6.0);
    QCOMPARE(thickness->maximum(), 2000.0);
    QCOMPARE(thickness->value(), 28.0);
    QVERIFY(thickness->width() >= 72);  // grows to fit its widest value
    QVERIFY(thickness->toolTip().startsWith("<b>Thickness</b><br/>Wall thickness of the shell, in millimeters"));
    QVERIFY(label_with_text(duzezorur, "Thickness:") && label_with_text(duzezorur, "mm"));

    // Analysis: one flat button.
    QPushButton* close = button_with_text(win_->analysis_bar, "Close analysis");
    QVERIFY(close);
    QVERIFY(close->isFlat());
    QCOMPARE(close->cursor().shape(), Qt::PointingHandCursor);
}

// The test puts the widgets into each state by hand and then calls
// _update_mode_controls_panel_visibility(), because showing or hiding a bar does not by itself
// settle the panel.
void TestToolBarPanel::panel_follows_its_bars() {
    QWidget* panel = win_->mode_controls_panel;
    // Moved away first, so that finding the panel at (12, 12) later proves the update placed it
    // there.
    panel->move(200, 150);

    // A bar shown while the panel is hidden does not count.
    win_->tools.get<RotateTool>()->rotate_bar->show();
    // The bar's own hidden state is off by now, but its parent is hidden, so it is not visible on
    // the screen and must not bring the panel up.
    win_->_update_mode_controls_panel_visibility();
    QVERIFY(panel->isHidden());

    // A tool shows the panel, then its bar, then asks: the panel stays, at (12, 12).
    panel->show();
    // The order matters: with the panel shown first the bar becomes truly visible, which is what
    // the update looks for. The step above, with the panel still hidden, gives the opposite
    // result.
    win_->tools.get<RotateTool>()->rotate_bar->show();
    win_->_update_mode_controls_panel_visibility();
    QVERIFY(panel->isVisible());
    QVERIFY(win_->tools.get<RotateTool>()->rotate_bar->isVisible());
    QCOMPARE(panel->pos(), QPoint(12, 12));

    // A second bar keeps it; closing the last one hides it.
    win_->tools.get<ScaleTool>()->scale_bar->show();
    win_->tools.get<RotateTool>()->rotate_bar->hide();
    win_->_update_mode_controls_panel_visibility();
    QVERIFY(panel->isVisible());
    win_->tools.get<ScaleTool>()->scale_bar->hide();
    win_->_update_mode_controls_panel_visibility();
    QVERIFY(panel->isHidden());

    // A bar moved onto the 3D view is no longer the panel's.
    panel->show();
    // setParent() hides a widget, so the bar needs show() again. After that it is visible but no
    // longer inside the panel, which leaves the panel empty and hidden.
    win_->tools.get<RotateTool>()->rotate_bar->setParent(win_->vtk_widget);
    win_->tools.get<RotateTool>()->rotate_bar->show();
    win_->_update_mode_controls_panel_visibility();
    QVERIFY(panel->isHidden());
    QVERIFY(win_->tools.get<RotateTool>()->rotate_bar->isVisible());
}

// Three cases in turn: a living, ready panel is kept, a deleted one is built again, and one with
// its ready flag cleared is replaced.
void TestToolBarPanel::ensure_keeps_or_rebuilds_the_panel() {
    // A QPointer turns null when its widget is destroyed, so the test can watch old widgets
    // without touching freed memory.
    QPointer<QWidget> first = win_->mode_controls_panel;
    win_->_ensure_scale_ui();
    QCOMPARE(win_->mode_controls_panel.data(), first.data());

    // A destroyed panel is built again, with fresh bars and every bar closed.
    QPointer<QWidget> moved_rotate = win_->tools.get<RotateTool>()->rotate_bar;
    moved_rotate->setParent(win_->vtk_widget);  // as the Rotate tool does while open
    moved_rotate->show();
    // The three flags are raised by hand so that the check after the rebuild can tell a real reset
    // from flags that were false all along.
    win_->tools.get<RotateTool>()->rotate_bar_visible = true;
    win_->tools.get<ScaleTool>()->scale_bar_visible = true;
    auto* cut = win_->tools.get<cut_by_plane::CutByPlaneCommand>();
    QVERIFY(cut);
    cut->_cut_by_plane_active = true;
    // A plain delete takes effect at once, and the window's guarded pointer is null on the next
    // line. That null is what makes _ensure_scale_ui() build again.
    delete first.data();
    QVERIFY(!win_->mode_controls_panel);
    win_->_ensure_scale_ui();
    QWidget* second = win_->mode_controls_panel;
    QVERIFY(second);
    QCOMPARE(second->parentWidget(), static_cast<QWidget*>(win_->vtk_widget));
    // These checks show that the tools' pointers were moved to the new widgets: the old bar on the
    // view would fail the first, and deleted fields would be null.
    QVERIFY(second->isAncestorOf(win_->tools.get<RotateTool>()->rotate_bar));
    QVERIFY(second->isAncestorOf(win_->tools.get<ScaleTool>()->scale_x));
    QVERIFY(second->isAncestorOf(win_->tools.get<HollowTool>()->duzezorur_thickness));
    QVERIFY(!win_->tools.get<RotateTool>()->rotate_bar_visible && !win_->tools.get<ScaleTool>()->scale_bar_visible && !cut->_cut_by_plane_active);
    // The old bar may only be scheduled for deletion, so the pending deletions run before the
    // check.
    flush_deletions();
    QVERIFY(!moved_rotate);  // the old bar left on the view went with its panel

    // A panel still present but not marked ready is replaced, the old one deleted.
    QPointer<QWidget> stale = second;
    // Only the flag changes; the panel is still alive, so this tests the flag apart from the null
    // pointer.
    win_->_scale_ui_ready = false;
    win_->_ensure_scale_ui();
    QVERIFY(win_->mode_controls_panel && win_->mode_controls_panel.data() != stale.data());
    QVERIFY(win_->_scale_ui_ready);
    // Before the flush the old panel may still exist, but then it must already be detached, or a
    // search of the view by name would find two panels.
    QVERIFY(!stale || !stale->parent());
    flush_deletions();
    QVERIFY(!stale);
    // Exactly one panel is left after two rebuilds, so neither of them leaked one onto the view.
    QCOMPARE(win_->vtk_widget->findChildren<QWidget*>("modeControlsPanel").size(), 1);
}

// Builds the panel a second time, with the window's tools already in place, and checks how the
// scale bar is put together from the parts the Scale tool supplies.
void TestToolBarPanel::rebuild_takes_the_scale_tool_parts() {
    bind_recording_operations();
    // Deleting the panel forces the next call to build; with a living, ready panel it would change
    // nothing.
    delete win_->mode_controls_panel.data();
    win_->_ensure_scale_ui();
    tools::ScaleTool& tool = *win_->tools.get<ScaleTool>();

    // Compact row, the tool's full box, its mode row, in that order, under the tool's style;
    // the chosen face shown.
    QLayout* column = tool.scale_bar->layout();
    QCOMPARE(column->count(), 3);
    QCOMPARE(column->itemAt(0)->widget(), tool.scale_compact_row.data());
    QWidget* full_box = column->itemAt(1)->widget();
    QCOMPARE(full_box->objectName(), QString("scaleFullBox"));
    // The mode row is recognised by the check box it holds. The search is recursive, so the box
    // may sit deeper in the row.
    QVERIFY(column->itemAt(2)->widget()->findChild<QCheckBox*>("scaleCompactCheck"));
    QCOMPARE(tool.scale_bar->styleSheet(), tools::scale_bar_style());
    // Asked of the tool rather than assumed, so the test holds in either mode. One face shows at a
    // time: when compact is true the row is shown and the full box hidden, and the reverse when
    // false.
    const bool compact = tool.compact_shown();
    QCOMPARE(tool.scale_compact_row->isHidden(), !compact);
    QCOMPARE(full_box->isHidden(), compact);

    // Return in a percent or millimetre field applies.
    for (const char* name : {"scale_pct_x", "scale_pct_z", "scale_mm_x", "scale_mm_y"}) {
        calls_.clear();
        // The key goes straight to the named field, so it needs no keyboard focus.
        QTest::keyClick(full_box->findChild<QLineEdit*>(name), Qt::Key_Return);
        // The whole list is compared, so a Return that applied twice would fail here.
        QCOMPARE(calls_, std::vector<std::string>{"apply_scale_from_fields"});
    }
}

// Each OK maps to its bar's apply operation and each Cancel to the matching toggle with false.
void TestToolBarPanel::buttons_run_their_operations_data() {
    QTest::addColumn<QString>("bar");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("call");
    QTest::newRow("rotate ok") << "rotateControlsPanel" << "OK" << "apply_rotation";
    QTest::newRow("rotate cancel") << "rotateControlsPanel" << "Cancel" << "toggle_rotate_bar(false)";
    QTest::newRow("scale ok") << "scaleControlsPanel" << "OK" << "apply_scale_from_fields";
    QTest::newRow("scale cancel") << "scaleControlsPanel" << "Cancel" << "toggle_scale_bar(false)";
    QTest::newRow("duzezorur ok") << "duzezorurControlsPanel" << "OK" << "apply_duzezorur_from_fields";
    QTest::newRow("duzezorur cancel") << "duzezorurControlsPanel" << "Cancel" << "toggle_duzezorur_bar(false)";
}

void TestToolBarPanel::buttons_run_their_operations() {
    QFETCH(QString, bar);
    QFETCH(QString, button);
    QFETCH(QString, call);
    bind_recording_operations();
    auto* frame = win_->mode_controls_panel->findChild<QWidget*>(bar);
    QVERIFY(frame);
    // Panel first, then bar, then the update: with the bar shown before its panel, the update
    // would leave the panel hidden.
    win_->mode_controls_panel->show();
    frame->show();
    win_->_update_mode_controls_panel_visibility();
    // mouseClick() aims at the middle of the button, so the pending layout work is done first to
    // give the button its final place.
    QCoreApplication::processEvents();
    QPushButton* target = button_with_text(frame, button);
    QVERIFY(target);
    QTest::mouseClick(target, Qt::LeftButton);
    QCOMPARE(calls_, std::vector<std::string>{call.toStdString()});
}

// This button has no operation in RecordingTools, so the test runs against the real Analysis tool
// and checks both its flag and the bar itself.
void TestToolBarPanel::analysis_close_hides_its_bar() {
    win_->mode_controls_panel->show();
    win_->analysis_bar->show();
    // Raised by hand to match the shown bar; otherwise the check for false after the click would
    // prove nothing.
    win_->tools.get<AnalysisTool>()->analysis_bar_visible = true;
    win_->_update_mode_controls_panel_visibility();
    QCoreApplication::processEvents();
    QPushButton* close = button_with_text(win_->analysis_bar, "Close analysis");
    QVERIFY(close);
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(!win_->tools.get<AnalysisTool>()->analysis_bar_visible);
    QVERIFY(win_->analysis_bar->isHidden());
}

void TestToolBarPanel::buttons_without_operations_do_nothing() {
    // No Prepare tools: every button is a no-op; a failing operation is logged, not raised.
    delete prepare_tools_of(*win_);
    QVERIFY(!prepare_tools_of(*win_));
    // The bars' own buttons; the Scale tool's full box calls the tool itself.
    QWidget* full_box = win_->mode_controls_panel->findChild<QWidget*>("scaleFullBox");
    // click() works on hidden buttons too, so the bars need not be opened. The lambda collects the
    // buttons anew on each call.
    const auto click_bar_buttons = [&] {
        for (QPushButton* button : win_->mode_controls_panel->findChildren<QPushButton*>())
            if (!full_box || !full_box->isAncestorOf(button)) button->click();
    };
    click_bar_buttons();
    QVERIFY(calls_.empty());
    // The last argument makes each operation record its name and then throw.
    new RecordingTools(*win_, calls_, true);
    click_bar_buttons();
    // Each operation was reached and its failure contained.
    std::sort(calls_.begin(), calls_.end());
    QCOMPARE(calls_, (std::vector<std::string>{"apply_duzezorur_from_fields", "apply_rotation",
                                               "apply_scale_from_fields", "toggle_duzezorur_bar(false)",
                                               "toggle_rotate_bar(false)", "toggle_scale_bar(false)"}));
    QVERIFY(win_->mode_controls_panel);
}

// No recorder is bound here, so the clicks run the operations that come with the window.
void TestToolBarPanel::window_tools_close_the_real_bars() {
    // The window's own Prepare tools reach the tools: each Cancel closes its open bar.
    struct Case {
        const char* name;
        QWidget* bar;
        bool* visible;
    };
    const Case cases[] = {
        {"rotateControlsPanel", win_->tools.get<RotateTool>()->rotate_bar, &win_->tools.get<RotateTool>()->rotate_bar_visible},
        {"scaleControlsPanel", win_->tools.get<ScaleTool>()->scale_bar, &win_->tools.get<ScaleTool>()->scale_bar_visible},
        {"duzezorurControlsPanel", win_->tools.get<HollowTool>()->duzezorur_bar, &win_->tools.get<HollowTool>()->duzezorur_bar_visible},
    };
    win_->mode_controls_panel->show();
    for (const Case& c : cases) {
        QVERIFY(c.bar);
        QCOMPARE(c.bar->objectName(), QString(c.name));
        // Widget and flag are both set, so that each has something to undo; the Cancel must reset
        // the two together.
        c.bar->show();
        *c.visible = true;
        button_with_text(c.bar, "Cancel")->click();
        QVERIFY2(!*c.visible, c.name);
        QVERIFY(c.bar->isHidden());
    }
}

void TestToolBarPanel::return_in_scale_fields_applies() {
    bind_recording_operations();
    // data() turns the guarded pointers into plain ones, so that the braces hold a single type the
    // loop can use.
    for (QWidget* field : {win_->tools.get<ScaleTool>()->scale_x.data(), win_->tools.get<ScaleTool>()->scale_y.data(), win_->tools.get<ScaleTool>()->scale_z.data()}) {
        calls_.clear();
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(calls_, std::vector<std::string>{"apply_scale_from_fields"});
    }
    calls_.clear();
    // The counter-check: an ordinary key must not apply, or typing a value would scale the model
    // at its first character.
    QTest::keyClick(win_->tools.get<ScaleTool>()->scale_x, Qt::Key_A);
    QVERIFY(calls_.empty());
}

// The cursor column counts characters from the left. For "456mm" the length is 5 and the unit
// takes 2, so the cursor belongs at 3.
void TestToolBarPanel::scale_field_focus_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("selected");
    QTest::newRow("mm after tab") << "456mm" << int(Qt::TabFocusReason) << 3 << "";
    // The unit is recognised in capitals too, and a decimal comma does not disturb it: 5
    // characters less 2 gives 3 again.
    QTest::newRow("MM after tab") << "1,5MM" << int(Qt::TabFocusReason) << 3 << "";
    // With nothing but the unit the cursor goes to the very start, 2 less 2.
    QTest::newRow("mm alone") << "mm" << int(Qt::OtherFocusReason) << 0 << "";
    // Without the unit, Qt's own behaviour stays: focus by Tab selects the whole text and leaves
    // the cursor at its end, 4 for "120%".
    QTest::newRow("percent keeps selection") << "120%" << int(Qt::TabFocusReason) << 4 << "120%";
    QTest::newRow("factor keeps selection") << "1.1" << int(Qt::BacktabFocusReason) << 3 << "1.1";
    QTest::newRow("empty") << "" << int(Qt::TabFocusReason) << 0 << "";
}

void TestToolBarPanel::scale_field_focus() {
    QFETCH(QString, text);
    QFETCH(int, reason);
    QFETCH(int, cursor);
    QFETCH(QString, selected);
    // A field without window or parent is enough, because the focus event is sent to it directly
    // and no real activation is involved.
    ScaleLineEdit field;
    field.setText(text);
    // Starts at the end of the text, so the rows with a unit pass only if the focus event really
    // moves the cursor.
    field.setCursorPosition(static_cast<int>(text.size()));
    QFocusEvent focus_in(QEvent::FocusIn, static_cast<Qt::FocusReason>(reason));
    // sendEvent() delivers at once, so the event can live on the stack and the result can be read
    // on the next line.
    QApplication::sendEvent(&field, &focus_in);
    QCOMPARE(field.cursorPosition(), cursor);
    QCOMPARE(field.selectedText(), selected);
}

// The same rule with real focus and a real click. Qt gives the focus first and then sets the
// cursor from the mouse press, so a move made at focus time alone would be overwritten.
void TestToolBarPanel::scale_field_click_keeps_cursor_before_mm() {
    auto* field = qobject_cast<ScaleLineEdit*>(win_->tools.get<ScaleTool>()->scale_x.data());
    win_->mode_controls_panel->show();
    win_->tools.get<ScaleTool>()->scale_bar->show();
    win_->_update_mode_controls_panel_visibility();
    field->setText("456mm");
    win_->activateWindow();
    // Keyboard focus exists only in an active window, so the test waits for it before looking at
    // hasFocus().
    QVERIFY(QTest::qWaitForWindowActive(win_.get()));
    // Takes the focus away from the field, so that the click has to bring it back and causes a
    // focus event.
    win_->vtk_widget->setFocus();
    QVERIFY(!field->hasFocus());

    // The click lands after the text; the cursor still goes in front of the unit.
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 4, field->height() / 2));
    // Lets anything queued by the click run before the cursor is read.
    QCoreApplication::processEvents();
    QVERIFY(field->hasFocus());
    QCOMPARE(field->cursorPosition(), 3);
    QVERIFY(!field->hasSelectedText());
    // Typed at position 3, the 0 lands between "456" and "mm", which shows that the user can go on
    // with the number.
    QTest::keyClicks(field, "0");
    QCOMPARE(field->text(), QString("4560mm"));
}

void TestToolBarPanel::screenshot_with_scale_and_rotate_bars() {
    QWidget* panel = win_->mode_controls_panel;
    panel->show();
    win_->tools.get<ScaleTool>()->scale_bar->show();
    win_->tools.get<RotateTool>()->rotate_bar->show();
    win_->_update_mode_controls_panel_visibility();
    qobject_cast<QLineEdit*>(win_->tools.get<ScaleTool>()->scale_x.data())->setText("120%");
    qobject_cast<QLineEdit*>(win_->tools.get<ScaleTool>()->scale_z.data())->setText("456mm");
    // Leaves time for layout and painting before positions are compared and the screen is
    // captured.
    QTest::qWait(100);

    // Both bars inside the panel, fully drawn within the 3D view.
    QVERIFY(panel->isVisible());
    QCOMPARE(panel->pos(), QPoint(12, 12));
    for (QWidget* bar : {win_->tools.get<RotateTool>()->rotate_bar.data(), win_->tools.get<ScaleTool>()->scale_bar.data()}) {
        QVERIFY(bar->isVisible());
        // A child's geometry is in its parent's coordinates, so it is compared with the parent's
        // rect(), which starts at (0, 0). The check of the panel against the view below works the
        // same way.
        QVERIFY(panel->rect().contains(bar->geometry()));
    }
    QVERIFY(win_->vtk_widget->rect().contains(panel->geometry()));

    // Grabs the window from the screen rather than rendering the widgets again. The image is null
    // where the platform cannot do that.
    const QImage image = win_->screen()->grabWindow(win_->winId()).toImage();
    QVERIFY(!image.isNull());
    // The picture is saved for people to look at; it is not compared with a reference.
    QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / "tool_bar_panel.png").string())));
}

int main(int argc, char** argv) {
    // The settings directories must be redirected before the application and its windows exist, so
    // that the run neither reads nor changes the user's own settings.
    const auto config = test::scratch_dir("tool_bar_panel_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The default format has to be set before the QApplication is created, so that the OpenGL
    // contexts of the 3D view are made with it.
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestToolBarPanel test;
    // The return value is the number of failed tests, so any failure gives a non-zero exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "test_tool_bar_panel.moc"
