/*
 * Builds the floating panel over the 3D view that holds the Rotate, Scale, DuzeZorur and Analysis
 * bars, and decides when it is shown. _ensure_scale_ui removes an earlier panel, makes the bars
 * hidden, and hands them to the tools that own their behaviour. The OK and Cancel buttons go
 * through shared helpers that look up the Prepare tools when clicked. Once bars have been shown or
 * hidden elsewhere, _update_mode_controls_panel_visibility hides an empty panel or puts a filled
 * one back in its corner.
 */
#include "ui/main_window_ui.hpp"

#include "core/constants.hpp"
#include "core/log.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/widgets/scale_line_edit.hpp"
#include "view/vtk_view.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "widgets/typed_spin_box.hpp"

#include <QDoubleSpinBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QOpenGLWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <vector>

namespace morcela::ui {

using morcela::widgets::guarded_debug;
using morcela::widgets::translated;

namespace {

// The window this part of the interface belongs to.
MainWindow& whole(MainWindowUI& part) { return static_cast<MainWindow&>(part); }

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window_ui"); }

// Offset of the panel from the top left corner of its host, in the host's coordinates.
constexpr QPoint PANEL_POSITION{12, 12};
constexpr int PANEL_SPACING = 8;
constexpr int ROTATE_BUTTON_HEIGHT = 40;
constexpr int SCALE_FIELD_WIDTH = 68;
constexpr int SCALE_HELP_GAP = 6;
// Upper end of the spin box's own range; its lower end and start value come from the core
// constants.
constexpr double THICKNESS_FIELD_MAX_MM = 2000.0;
constexpr int THICKNESS_FIELD_WIDTH = 72;

// The style sheets select by object name, so these names must match the ones given to the panel
// and to make_bar. A renamed frame would lose its style without an error.
constexpr char PANEL_STYLE[] = "QFrame#modeControlsPanel { background: transparent; border: none; }";

constexpr char ROTATE_BAR_STYLE[] =
    "QFrame#rotateControlsPanel { background-color: rgba(255, 255, 255, 240); border-radius: 6px; }"
    "QFrame#rotateControlsPanel QLabel { color: #000000; background: transparent; }"
    "QFrame#rotateControlsPanel QPushButton { background-color: #ffffff; border: 1px solid rgba(0, 0, 0, 40);"
    " border-radius: 4px; padding: 0px 12px; color: #333333; font-weight: bold; }"
    "QFrame#rotateControlsPanel QPushButton:hover { background-color: #f5f5f5;"
    " border: 1px solid rgba(0, 0, 0, 70); }"
    "QFrame#rotateControlsPanel QPushButton:pressed { background-color: #e0e0e0; }";

// Used when no theme-aware Scale style is offered.
constexpr char SCALE_BAR_STYLE[] =
    "QFrame#scaleControlsPanel { background-color: rgba(255, 255, 255, 240); border-radius: 6px; }"
    "QFrame#scaleControlsPanel QLabel { color: #000000; background: transparent; }"
    "QFrame#scaleControlsPanel QLineEdit { color: #000000; background-color: #ffffff;"
    " border: 1px solid rgba(0, 0, 0, 40); border-radius: 4px; padding: 2px 6px; }"
    "QFrame#scaleControlsPanel QPushButton { color: #000000; background-color: #ffffff;"
    " border: 1px solid rgba(0, 0, 0, 40); border-radius: 4px; padding: 2px 10px; }"
    "QFrame#scaleControlsPanel QPushButton:hover { background-color: #f5f5f5; }"
    "QFrame#scaleControlsPanel QPushButton:pressed { background-color: #e0e0e0; }";

constexpr char DUZEZORUR_BAR_STYLE[] =
    "QFrame#duzezorurControlsPanel { background-color: rgba(255, 255, 255, 235); border-radius: 6px; }"
    "QFrame#duzezorurControlsPanel QLabel { color: #000000; background: transparent; }"
    "QFrame#duzezorurControlsPanel QDoubleSpinBox { color: #000000; background-color: #FFFFFF;"
    " border: 1px solid rgba(0, 0, 0, 40); border-radius: 4px; padding: 2px 6px; }"
    "QFrame#duzezorurControlsPanel QPushButton { color: #000000; background-color: #FFFFFF;"
    " border: 1px solid rgba(0, 0, 0, 40); border-radius: 4px; padding: 2px 10px; }"
    "QFrame#duzezorurControlsPanel QPushButton:hover { background-color: #f5f5f5; }"
    "QFrame#duzezorurControlsPanel QPushButton:pressed { background-color: #e0e0e0; }";

constexpr char ANALYSIS_BAR_STYLE[] =
    "QFrame#analysisControlsPanel { background-color: rgba(255, 255, 255, 230); border-radius: 1px; }"
    "QFrame#analysisControlsPanel QPushButton { background-color: rgba(255, 255, 255, 130);"
    " border: 1px solid rgba(0, 0, 0, 30); border-radius: 1px; padding: 1px 10px; }"
    "QFrame#analysisControlsPanel QPushButton:hover { background-color: rgba(255, 255, 255, 70); }"
    "QFrame#analysisControlsPanel QPushButton:pressed { background-color: rgba(255, 255, 255, 90); }";

// First argument of translated for the texts below. It is looked up together with the text, so
// changing either one loses the existing translation.
constexpr std::string_view ROTATE_TIPS = "rotate tooltips";
constexpr std::string_view ROTATE_LABEL_TIP =
    "<b>Rotate</b><br/>Turn the model with the gizmo rings in the 3D view. Drag turns in 5&#176; steps, "
    "CTRL = 1&#176; steps, SHIFT = free rotation.";
constexpr std::string_view ROTATE_OK_TIP =
    "<b>OK</b><br/>Apply the rotation and save the rotated model in the Workzone as a new file with the -O "
    "suffix; a colored model is saved as PLY to keep its colors.";
constexpr std::string_view ROTATE_CANCEL_TIP =
    "<b>Cancel</b><br/>Close the Rotate bar without applying the rotation.";

constexpr std::string_view SCALE_TIPS = "scale tooltips";
constexpr std::string_view SCALE_FIELDS_TIP =
    "<b>Scale X / Y / Z</b><br/>Three ways to enter a value: a factor (1.1), a percentage (120%), or the "
    "target size in millimeters (456mm).<br/>Without the mm suffix a number is a factor (400 = 400 times "
    "bigger).<br/>A decimal comma is accepted (1,5).<br/>One filled field scales the model uniformly; with "
    "several filled fields each axis is stretched on its own, and the empty axes stay unchanged.";
constexpr std::string_view SCALE_OK_TIP = "<b>OK</b><br/>Apply the scaling; the scaled model is saved to disk.";
constexpr std::string_view SCALE_CANCEL_TIP = "<b>Cancel</b><br/>Close the Scale bar without changing the model.";

constexpr std::string_view DUZEZORUR_TIPS = "duzezorur tooltips";
constexpr std::string_view DUZEZORUR_THICKNESS_TIP =
    "<b>Thickness</b><br/>Wall thickness of the shell, in millimeters.<br/>DuzeZorur hollows the model and "
    "keeps a solid wall of this thickness.<br/>With tenons planned, keep at least 1.5 times the tenon size "
    "(at least 15 mm for the standard 10 mm tenons).<br/>The maximum is the maximum thickness set in the "
    "General Parameters.";
constexpr std::string_view DUZEZORUR_OK_TIP =
    "<b>OK</b><br/>Run DuzeZorur with this thickness.<br/>The computation is voxel-based: its precision is "
    "set by the voxel resolution of the General Parameters. Too small voxels can exhaust the memory; too "
    "large ones distort the shell.";
constexpr std::string_view DUZEZORUR_CANCEL_TIP =
    "<b>Cancel</b><br/>Close the DuzeZorur bar without hollowing the model.";

// Object-name beginnings of the full box's percent and millimetre fields.
constexpr std::array<std::string_view, 2> FULL_BOX_FIELD_NAMES{"scale_pct", "scale_mm"};

// A hidden bar of the panel with its object name and style sheet.
QFrame* make_bar(QWidget* panel, const char* name, const QString& style) {
    // The panel owns the bar as its Qt parent. The explicit hide matters beyond looks: the
    // visibility update reads this hidden state to tell whether a bar counts.
    auto* bar = new QFrame(panel);
    bar->setObjectName(name);
    bar->setStyleSheet(style);
    bar->hide();
    return bar;
}

QLabel* make_label(QWidget* parent, const QString& text, const QString& tooltip = {}) {
    auto* label = new QLabel(text, parent);
    if (!tooltip.isEmpty()) label->setToolTip(tooltip);
    return label;
}

QPushButton* make_button(QWidget* parent, const QString& text, const QString& tooltip = {}) {
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    return button;
}

QString ok_text() { return translated("dialog button", "OK"); }
QString cancel_text() { return translated("dialog button", "Cancel"); }

bool is_full_box_field_name(const QString& name) {
    // Matches beginnings, so a name such as "scale_mm_x" counts, while the compact fields
    // "scale_x", "scale_y" and "scale_z" do not.
    for (const std::string_view prefix : FULL_BOX_FIELD_NAMES)
        if (name.startsWith(QLatin1String(prefix.data(), static_cast<qsizetype>(prefix.size())))) return true;
    return false;
}

// The line edits of the full box named as (or placed inside) a percent or millimetre field.
std::vector<QLineEdit*> full_box_fields(QWidget* bar) {
    std::vector<QLineEdit*> fields;
    for (QLineEdit* edit : bar->findChildren<QLineEdit*>()) {
        // Climbs from the edit to the bar because the name may be on an enclosing widget: the line
        // edit inside a spin box has a name of its own, and the spin box carries the telling one.
        // The bar itself is not tested.
        for (QWidget* w = edit; w && w != bar; w = w->parentWidget()) {
            if (is_full_box_field_name(w->objectName())) {
                fields.push_back(edit);
                // Stops at the first match, so an edit nested in two matching widgets is listed
                // once.
                break;
            }
        }
    }
    return fields;
}

// A button's operation; a failure is logged and the window stays usable.
auto runner(const char* what, std::function<void()> step) {
    // The returned callable keeps the text as a bare pointer, so it must outlive the connection;
    // the callers here pass string literals.
    return [what, step = std::move(step)] { morcela::widgets::guarded_error(logger(), what, step); };
}

// A bar's OK (apply) and Cancel (its toggle, closing) reach the window's Prepare tools;
// nothing runs when they are absent.
auto tool_ok(MainWindowUI& window, const char* what, void (PrepareTools::*apply)()) {
    // The tools are looked up at each click instead of being captured, so the button follows tools
    // that appear or go after the bar was built.
    return runner(what, [win = &window, apply] {
        if (PrepareTools* tools = prepare_tools_of(whole(*win))) (tools->*apply)();
    });
}

auto tool_cancel(MainWindowUI& window, const char* what, void (PrepareTools::*toggle)(bool)) {
    // Cancel is the bar's toggle called with false, so the closing is done by the tool's own code
    // instead of hiding the bar here.
    return runner(what, [win = &window, toggle] {
        if (PrepareTools* tools = prepare_tools_of(whole(*win))) (tools->*toggle)(false);
    });
}

// What a bar's OK and Cancel buttons say and do.
struct OkCancel {
    // Filled by position at the call sites, so the order of the fields is part of their meaning.
    // The two tips, and likewise the two failure texts, could be swapped without a compile error.
    QString ok_tip, cancel_tip;
    const char* ok_failed;
    const char* cancel_failed;
    void (PrepareTools::*apply)();
    void (PrepareTools::*toggle)(bool);
};

// A bar's OK and Cancel buttons, added to its row and wired to the Prepare tools.
std::array<QPushButton*, 2> add_ok_cancel(MainWindowUI& window, QWidget* bar, QHBoxLayout* row, const OkCancel& b) {
    // The buttons belong to the given bar, which for Scale is the compact row, so they hide
    // together with it.
    QPushButton* ok = make_button(bar, ok_text(), b.ok_tip);
    QPushButton* cancel = make_button(bar, cancel_text(), b.cancel_tip);
    row->addWidget(ok);
    row->addWidget(cancel);
    QObject::connect(ok, &QPushButton::clicked, &window, tool_ok(window, b.ok_failed, b.apply));
    QObject::connect(cancel, &QPushButton::clicked, &window, tool_cancel(window, b.cancel_failed, b.toggle));
    // Returned so that a caller can adjust them, as the Rotate bar does with their height.
    return {ok, cancel};
}

// A previous panel goes, with any of its bars that a tool had moved elsewhere.
void discard_panel(MainWindowUI& window) {
    // Runs before the new bars are stored, while the tools still point to the old ones.
    QWidget* old_panel = window.mode_controls_panel;
    const services::ToolRegistry& registry = window.tools;
    for (QWidget* bar : {registry.get<tools::RotateTool>()->rotate_bar.data(), registry.get<tools::ScaleTool>()->scale_bar.data(),
                         registry.get<tools::HollowTool>()->duzezorur_bar.data(), window.analysis_bar.data()}) {
        // A bar still inside the old panel is skipped because it is destroyed with that panel.
        // Without an old panel, each bar that exists is removed on its own.
        if (!bar || (old_panel && old_panel->isAncestorOf(bar))) continue;
        // Unparenting takes the bar out of its host at once, while deleteLater leaves the
        // destruction to the event loop, so an event still being handled by one of its widgets can
        // finish.
        bar->hide();
        bar->setParent(nullptr);
        bar->deleteLater();
    }
    if (old_panel) {
        old_panel->hide();
        old_panel->setParent(nullptr);
        old_panel->deleteLater();
    }
}

// The hidden panel over the host, with its column of bars.
QFrame* make_panel(QWidget* host, QVBoxLayout*& column) {
    auto* panel = new QFrame(host);
    panel->setObjectName("modeControlsPanel");
    panel->setFrameShape(QFrame::NoFrame);
    panel->setAutoFillBackground(false);
    panel->setStyleSheet(PANEL_STYLE);
    panel->hide();
    // The column is returned through the reference and is owned by the panel as its layout; the
    // bars are stacked in it in the order they are added.
    column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(PANEL_SPACING);
    // The panel is exactly as large as its shown bars.
    column->setSizeConstraint(QLayout::SetFixedSize);
    return panel;
}

// ---- Rotate ----
QFrame* add_rotate_bar(MainWindowUI& window, QWidget* panel, QVBoxLayout* column) {
    QFrame* rotate = make_bar(panel, "rotateControlsPanel", ROTATE_BAR_STYLE);
    auto* row = new QHBoxLayout(rotate);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(6);
    row->addWidget(make_label(rotate, translated("rotate controls", "Rotate:"),
                              translated(ROTATE_TIPS, ROTATE_LABEL_TIP)));
    // The values in braces are the tips for OK and Cancel, their failure texts, then the apply and
    // toggle methods. Both returned buttons get the same height.
    for (QPushButton* button : add_ok_cancel(window, rotate, row,
                                             {translated(ROTATE_TIPS, ROTATE_OK_TIP),
                                              translated(ROTATE_TIPS, ROTATE_CANCEL_TIP), "Rotate OK failed",
                                              "Rotate Cancel failed", &PrepareTools::apply_rotation,
                                              &PrepareTools::toggle_rotate_bar}))
        button->setFixedHeight(ROTATE_BUTTON_HEIGHT);
    // Left alignment keeps the bar at its own width; without it the column would stretch it to the
    // width of the panel.
    column->addWidget(rotate, 0, Qt::AlignLeft);
    return rotate;
}

// The compact row of the Scale bar: help, the three axis fields, OK and Cancel.
QWidget* make_scale_compact_row(MainWindowUI& window, QFrame* scale,
                                std::array<widgets::ScaleLineEdit*, 3>& axis_fields) {
    // One tip serves the help label and the three fields, as it explains the formats they share.
    const QString fields_tip = translated(SCALE_TIPS, SCALE_FIELDS_TIP);
    auto* compact = new QWidget(scale);
    compact->setObjectName("scaleCompactRow");
    auto* row = new QHBoxLayout(compact);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    QLabel* help = make_label(compact, translated("scale controls help", "Scale X/Y/Z (ex: 1.1 | 120% | 456mm):"),
                              fields_tip);
    help->setWordWrap(false);
    // The label may shrink but does not grow past its size hint, so spare width does not open a
    // gap between it and the fields.
    help->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    row->addWidget(help);
    row->addSpacing(SCALE_HELP_GAP);
    const std::array<const char*, 3> axes{"X", "Y", "Z"};
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const QString axis = QString::fromLatin1(axes[i]);
        row->addWidget(make_label(compact, axis + QLatin1Char(':')));
        auto* field = new widgets::ScaleLineEdit(compact);
        // Gives "scale_x", "scale_y" and "scale_z". These names must not begin like the full box's
        // field names, or full_box_fields would pick them up as well.
        field->setObjectName(QStringLiteral("scale_") + axis.toLower());
        field->setFixedWidth(SCALE_FIELD_WIDTH);
        field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        field->setPlaceholderText(axis);
        field->setToolTip(fields_tip);
        row->addWidget(field);
        // The array index is the axis, 0 for X to 2 for Z; add_scale_bar hands the fields to the
        // tool in that order.
        axis_fields[i] = field;
    }
    add_ok_cancel(window, compact, row,
                  {translated(SCALE_TIPS, SCALE_OK_TIP), translated(SCALE_TIPS, SCALE_CANCEL_TIP), "Scale OK failed",
                   "Scale Cancel failed", &PrepareTools::apply_scale_from_fields, &PrepareTools::toggle_scale_bar});
    return compact;
}

// ---- Scale: compact row, then the full box and the mode row of the Scale tool ----
QFrame* add_scale_bar(MainWindowUI& window, tools::ScaleTool& scale_tool, QWidget* panel, QVBoxLayout* column) {
    // The fixed style is set first and replaced inside the guard, so it stays in force if asking
    // for the theme-aware one fails.
    QString scale_style = SCALE_BAR_STYLE;
    guarded_debug(logger(), "Scale bar style", [&] { scale_style = tools::scale_bar_style(); });
    QFrame* scale = make_bar(panel, "scaleControlsPanel", scale_style);
    auto* scale_column = new QVBoxLayout(scale);
    {
        // The names follow the order of the constant and of setContentsMargins: left, top, right,
        // bottom.
        const auto& [left, top, right, bottom] = widgets::SCALE_BOX_MARGINS;
        scale_column->setContentsMargins(left, top, right, bottom);
    }
    scale_column->setSpacing(widgets::SCALE_BOX_SPACING);
    std::array<widgets::ScaleLineEdit*, 3> axis_fields{};
    QWidget* compact = make_scale_compact_row(window, scale, axis_fields);
    scale_column->addWidget(compact);

    // The fields are the tool's before its parts are made: the box's face shows one of them.
    scale_tool.scale_bar = scale;
    scale_tool.scale_compact_row = compact;
    scale_tool.scale_x = axis_fields[0];
    scale_tool.scale_y = axis_fields[1];
    scale_tool.scale_z = axis_fields[2];
    // The three steps are guarded separately, so a full box or mode row that fails to build still
    // leaves a bar with a working compact row.
    guarded_debug(logger(), "Scale full box", [&] { scale_column->addWidget(scale_tool.build_full_box(scale)); });
    guarded_debug(logger(), "Scale mode row", [&] { scale_column->addWidget(scale_tool.build_mode_row(scale)); });
    // Comes after both parts are built, since it chooses between the compact row and the full box.
    guarded_debug(logger(), "Scale box mode", [&] { scale_tool.apply_box_mode(scale_tool.compact_shown()); });

    // Return in any Scale field applies the scale.
    guarded_debug(logger(), "Scale fields Return", [&] {
        // Must follow the building of the full box, whose fields are found by searching the bar's
        // children.
        std::vector<QLineEdit*> fields(axis_fields.begin(), axis_fields.end());
        for (QLineEdit* field : full_box_fields(scale))
            if (!compact->isAncestorOf(field)) fields.push_back(field);
        // A field listed twice would be connected twice and apply the scale twice on one Return.
        // That is why fields inside the compact row were left out of the search above.
        for (QLineEdit* field : fields)
            QObject::connect(field, &QLineEdit::returnPressed, &window,
                             tool_ok(window, "Scale Return failed", &PrepareTools::apply_scale_from_fields));
    });
    column->addWidget(scale, 0, Qt::AlignLeft);
    return scale;
}

// ---- DuzeZorur ----
QFrame* add_duzezorur_bar(MainWindowUI& window, QWidget* panel, QVBoxLayout* column, QDoubleSpinBox*& thickness) {
    QFrame* duzezorur = make_bar(panel, "duzezorurControlsPanel", DUZEZORUR_BAR_STYLE);
    // Made before the row and returned through the reference, because the window hands it to the
    // hollow tool next to the bar.
    thickness = new morcela::widgets::TypedSpinBox(duzezorur);
    auto* row = new QHBoxLayout(duzezorur);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    const QString thickness_tip = translated(DUZEZORUR_TIPS, DUZEZORUR_THICKNESS_TIP);
    row->addWidget(make_label(duzezorur, translated("duzezorur controls", "Thickness:"), thickness_tip));
    // The range must come before the value, as a spin box clamps to its current range and starts
    // with a maximum of 99.99. The width is set after both, since the minimum size hint depends on
    // the range.
    thickness->setRange(core::MIN_THICKNESS_MM, THICKNESS_FIELD_MAX_MM);
    thickness->setValue(core::DEFAULT_THICKNESS_MM);
    // Wide enough for the largest thickness and the arrows, whatever the font.
    thickness->setFixedWidth(std::max(THICKNESS_FIELD_WIDTH, thickness->minimumSizeHint().width()));
    thickness->setToolTip(thickness_tip);
    row->addWidget(thickness);
    row->addWidget(make_label(duzezorur, translated("unit abbreviation", "mm")));
    add_ok_cancel(window, duzezorur, row,
                  {translated(DUZEZORUR_TIPS, DUZEZORUR_OK_TIP), translated(DUZEZORUR_TIPS, DUZEZORUR_CANCEL_TIP),
                   "DuzeZorur OK failed", "DuzeZorur Cancel failed", &PrepareTools::apply_duzezorur_from_fields,
                   &PrepareTools::toggle_duzezorur_bar});
    column->addWidget(duzezorur, 0, Qt::AlignLeft);
    return duzezorur;
}

// ---- Analysis ----
QFrame* add_analysis_bar(MainWindowUI& window, QWidget* panel, QVBoxLayout* column) {
    QFrame* analysis = make_bar(panel, "analysisControlsPanel", ANALYSIS_BAR_STYLE);
    auto* row = new QHBoxLayout(analysis);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    // The bar has no OK button because nothing is applied from it; closing is its one action.
    QPushButton* close = make_button(analysis, translated("analysis controls", "Close analysis"));
    close->setFlat(true);
    close->setAttribute(Qt::WA_TranslucentBackground);
    row->addWidget(close);
    // Goes through the same guarded runner as the other bars but calls the analysis tool directly,
    // not the Prepare tools. The tool is fetched from the registry at the click.
    QObject::connect(close, &QPushButton::clicked, &window, runner("Close analysis failed", [win = &window] {
                         tools::toggle_analysis_bar(*whole(*win).tools.get<tools::AnalysisTool>(), false);
                     }));
    column->addWidget(analysis, 0, Qt::AlignLeft);
    return analysis;
}

}  // namespace

void MainWindowUI::_ensure_scale_ui() {
    // Repeated calls are cheap: an existing panel is kept. The pointer is tested along with the
    // flag, so the bars are built again if the panel is gone.
    if (_scale_ui_ready && mode_controls_panel) return;
    discard_panel(*this);

    // The host is the view widget of the interface, else the VTK widget, else the window itself,
    // so the panel always has a parent.
    QWidget* host = (ui && ui->openGLWidget) ? static_cast<QWidget*>(ui->openGLWidget) : nullptr;
    if (!host) host = vtk_widget;
    if (!host) host = this;
    QVBoxLayout* column = nullptr;
    QFrame* panel = make_panel(host, column);

    // The order of these calls is the order of the bars from top to bottom. The Scale bar stores
    // its own widgets in its tool, while the other three are returned and stored below.
    QFrame* rotate = add_rotate_bar(*this, panel, column);
    add_scale_bar(*this, *tools.get<tools::ScaleTool>(), panel, column);
    QDoubleSpinBox* thickness = nullptr;
    QFrame* duzezorur = add_duzezorur_bar(*this, panel, column, thickness);
    QFrame* analysis = add_analysis_bar(*this, panel, column);

    mode_controls_panel = panel;
    auto* rotate_tool = tools.get<tools::RotateTool>();
    auto* hollow_tool = tools.get<tools::HollowTool>();
    rotate_tool->rotate_bar = rotate;
    hollow_tool->duzezorur_bar = duzezorur;
    hollow_tool->duzezorur_thickness = thickness;
    analysis_bar = analysis;
    // The tools' visibility flags are reset to match the new bars, which start hidden. A flag left
    // true after a rebuild would claim a bar that is not on screen.
    tools.get<tools::ScaleTool>()->scale_bar_visible = false;
    rotate_tool->rotate_bar_visible = false;
    hollow_tool->duzezorur_bar_visible = false;
    // The cut command may be absent from the registry, unlike the other tools, which are used here
    // without a test.
    if (auto* cut = tools.get<cut_by_plane::CutByPlaneCommand>()) cut->_cut_by_plane_bar_visible = cut->_cut_by_plane_active = false;
    // Set last, so that a first build interrupted by an exception is not taken for a finished one.
    _scale_ui_ready = true;
}

void MainWindowUI::_update_mode_controls_panel_visibility() {
    QWidget* panel = mode_controls_panel;
    if (!panel) return;
    // A bar counts only while the panel itself is shown. The explicit hidden states are read,
    // so that the answer is the same before the window is on screen.
    bool any_bar = false;
    // A hidden panel is not brought back by showing a bar in it: the result stays false and the
    // panel stays hidden. A caller that opens a bar has to show the panel before calling this.
    if (!panel->isHidden()) {
        // Only direct children are bars. A deeper search would also meet labels and buttons, which
        // are not explicitly hidden when their bar is, and the panel would never count as empty.
        for (const QWidget* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!child->isHidden()) {
                any_bar = true;
                break;
            }
        }
    }
    if (!any_bar) {
        panel->hide();
        return;
    }
    panel->show();
    // Done on every update that keeps the panel shown, so it returns to its corner and to the
    // front even if it was already visible.
    _reposition_mode_controls_panel();
}

void MainWindowUI::_reposition_mode_controls_panel() {
    QWidget* panel = mode_controls_panel;
    if (!panel) return;
    panel->move(PANEL_POSITION);
    // The panel shares its host with other child widgets, and raising it keeps them from covering
    // it.
    panel->raise();
}

}  // namespace morcela::ui
