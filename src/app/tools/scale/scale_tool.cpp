/*
 * Turns typed scale values into three factors, applies them to the body on screen and saves the
 * result. The bar has two faces, a full box whose percent and millimeter rows update each other
 * and a compact line parsed when OK is pressed. Both lead to the same apply step, which multiplies
 * a kept reference copy of the body, copies the result into the displayed body, writes it and then
 * asks the window services to make the written file the current body. Until the write has
 * succeeded, a copy of the displayed body is held so that a failure can put it back. The faces
 * share the reference body, the unrounded percentages and the chosen mode, and the builders must
 * have run before the fields they fill can be used.
 */
#include "tools/scale/scale_tool.hpp"

#include "core/log.hpp"
#include "cut_by_plane/config.hpp"
#include "geom/body_tools.hpp"
#include "paint/workzone_backup.hpp"
#include "services/window_services.hpp"
#include "view/viewport_colors.hpp"
#include "widgets/guarded.hpp"
#include "widgets/model_size_guard.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/theme_loader.hpp"
#include "widgets/translation.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <vtkPoints.h>

#include <cmath>
#include <map>

namespace morcela::tools {

using widgets::app_settings;
using widgets::guarded_debug;
using widgets::guarded_error;
using widgets::translated;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.scale_tool"); }

constexpr int SCALE_BOX_FIELD_WIDTH = 84;
constexpr int SCALE_BOX_FIELD_HEIGHT = 26;
constexpr int SCALE_BOX_BUTTON_HEIGHT = 26;
constexpr int SCALE_BOX_AXIS_FONT_PT = 12;
constexpr int SCALE_BOX_RESET_FONT_PT = 18;
constexpr std::string_view TIPS = "scale tooltips";
constexpr std::string_view CONTROLS = "scale controls";
constexpr char STATE_NAME[] = "scaleOpsState";

constexpr std::string_view PCT_TIP =
    "<b>Scale</b><br/>Size of the model in percent of its current size: 100 keeps it as it is, 200 doubles it, 50 "
    "halves it. Typing a value also updates the size in millimeters below.";
constexpr std::string_view MM_TIP =
    "<b>Size</b><br/>Size of the model in millimeters in each direction. Typing a value also updates the percent "
    "above.";
constexpr std::string_view RESET_TIP = "<b>Reset</b><br/>Back to 100 percent and the current size of the model.";
constexpr std::string_view UNIFORM_TIP =
    "<b>Uniform scale</b><br/>Checked: the model keeps its proportions, a value typed in one direction is applied "
    "to the three. Unchecked: each direction is set on its own.";
constexpr std::string_view OK_TIP = "<b>OK</b><br/>Apply the scaling; the scaled model is saved to disk.";
constexpr std::string_view CANCEL_TIP = "<b>Cancel</b><br/>Close the Scale bar without changing the model.";
constexpr std::string_view COMPACT_TIP =
    "<b>Compact dialog box</b><br/>Check it to replace this box by a one-line Scale bar where you type a factor "
    "(1.1), a percentage (120%) or a size (456mm). Your choice is kept for next time.";
constexpr std::string_view STANDARD_TIP =
    "<b>Standard dialog box</b><br/>Check it to go back to the full box with the size in percent and in "
    "millimeters. Your choice is kept for next time.";

// The fallback serves only for a key that is not set. A stored value outside the four accepted
// words, an empty text included, reads as false even when the fallback is true.
bool setting_flag(const char* key, bool fallback) {
    const QVariant value = app_settings()->value(key);
    if (!value.isValid()) return fallback;
    const QString text = value.toString().trimmed().toLower();
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

// Valid for 0 to 2 only: 'X' + 2 gives 'Z', and a larger index would run past the axis letters.
char axis_char(std::size_t i) { return static_cast<char>('X' + i); }

// Expects components from 0 to 1, which become two hex digits each: 0.5 * 255 = 127.5 rounds to
// 128, written 80. A component above 1 could need a third digit and spoil the colour text.
QString hex_colour(const cut_by_plane::Rgb& rgb) {
    return QString::asprintf("#%02x%02x%02x", int(std::lround(rgb[0] * 255)), int(std::lround(rgb[1] * 255)),
                             int(std::lround(rgb[2] * 255)));
}

// Serves the percent and the millimeter fields alike, so both rows of the full box are formatted
// by the same rule.
QString two_decimals(double v) { return QString::fromStdString(geom::format_percent(v)); }

}  // namespace

// Styles are bound to object names such as scaleControlsPanel and scaleRowLabel, so a widget
// renamed in the builders loses its look without any error.
QString scale_bar_style(const std::optional<std::string>& theme_in) {
    std::string theme = "light";
    if (theme_in) {
        theme = *theme_in;
    } else {
        // A theme that cannot be read must not stop the bar from opening: the exception is dropped
        // and "light" stays in place.
        try {
            theme = view::current_theme();
        } catch (const std::exception&) {
        }
    }
    // Built once, on the first call. The two palettes need the same keys, because the lookups
    // below use at(), which throws on a missing one.
    static const std::map<std::string, std::map<std::string, QString>> palettes{
        {"light",
         {{"panel", "rgba(255,255,255,235)"}, {"panel_border", "rgba(0,0,0,0)"}, {"text", "#000000"},
          {"row_text", "#333333"}, {"unit_text", "#666666"}, {"separator", "rgba(0,0,0,30)"},
          {"field_bg", "#ffffff"}, {"field_border", "rgba(0,0,0,60)"}, {"field_border_hover", "rgba(0,0,0,110)"},
          {"button_bg", "#ffffff"}, {"button_border", "rgba(0,0,0,60)"}, {"button_hover", "#f5f5f5"},
          {"button_pressed", "#e0e0e0"}, {"check_bg", "#ffffff"}, {"check_border", "rgba(0,0,0,90)"}}},
        {"dark",
         {{"panel", "rgba(37,37,37,235)"}, {"panel_border", "#3C3C3C"}, {"text", "#E0E0E0"}, {"row_text", "#D0D0D0"},
          {"unit_text", "#9A9A9A"}, {"separator", "rgba(255,255,255,30)"}, {"field_bg", "#2D2D2D"},
          {"field_border", "#3C3C3C"}, {"field_border_hover", "#5A5A5A"}, {"button_bg", "#2D2D2D"},
          {"button_border", "#3C3C3C"}, {"button_hover", "#3A3A3A"}, {"button_pressed", "#1E1E1E"},
          {"check_bg", "#2D2D2D"}, {"check_border", "#3C3C3C"}}},
    };
    // A theme name without a palette falls back to the light one.
    const auto found = palettes.find(theme);
    const auto& p = found != palettes.end() ? found->second : palettes.at("light");
    const QString a = SCALE_ACCENT, ad = SCALE_ACCENT_DARK;
    // One arg() call takes at most nine texts, so the tenth marker, %10, is filled by a second
    // call. The field and button rules are a separate string whose numbering starts again at %1.
    return QString(
               "QFrame#scaleControlsPanel QWidget { background: transparent; color: %1; }"
               "QFrame#scaleControlsPanel { background: %2; border: 1px solid %3; border-radius: 6px; }"
               "QFrame#scaleSeparator { background: %4; border: none; }"
               "QFrame#scaleControlsPanel QLabel { color: %1; background: transparent; }"
               "QLabel#scaleRowLabel { color: %5; } QLabel#scaleUnitLabel { color: %6; }"
               "QFrame#scaleControlsPanel QCheckBox { color: %1; background: transparent; spacing: 6px; }"
               "QFrame#scaleControlsPanel QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %7;"
               " border-radius: 3px; background: %8; }"
               "QFrame#scaleControlsPanel QCheckBox::indicator:hover { border-color: %9; }"
               "QFrame#scaleControlsPanel QCheckBox::indicator:checked { background: %9; border-color: %10;"
               " image: none; }")
               .arg(p.at("text"), p.at("panel"), p.at("panel_border"), p.at("separator"), p.at("row_text"),
                    p.at("unit_text"), p.at("check_border"), p.at("check_bg"), a)
               .arg(ad) +
           QString("QFrame#scaleControlsPanel QLineEdit { color: %1; background: %2; border: 1px solid %3;"
                   " border-radius: 4px; padding: 2px 6px; selection-background-color: %4; selection-color: white; }"
                   "QFrame#scaleControlsPanel QLineEdit:hover { border-color: %5; }"
                   "QFrame#scaleControlsPanel QLineEdit:focus { border: 1px solid %4; }"
                   "QFrame#scaleControlsPanel QPushButton { color: %1; background: %6; border: 1px solid %7;"
                   " border-radius: 4px; padding: 3px 14px; }"
                   "QFrame#scaleControlsPanel QPushButton:hover { background: %8; border-color: %4; }"
                   "QFrame#scaleControlsPanel QPushButton:pressed { background: %9; }")
               .arg(p.at("text"), p.at("field_bg"), p.at("field_border"), a, p.at("field_border_hover"),
                    p.at("button_bg"), p.at("button_border"), p.at("button_hover"), p.at("button_pressed"));
}

ScaleTool::ScaleTool(services::WindowServices& window, QObject* parent) : QObject(parent), services(window) {}

ScaleTool::~ScaleTool() = default;

// Prefers the kept reference over the displayed body, so sizes and factors refer to the same mesh.
// The pointer is borrowed and is null when there is neither.
vtkPolyData* ScaleTool::reference_mesh() {
    return scale_reference_polydata ? scale_reference_polydata.Get() : services.body_polydata();
}

// Bounds come as min and max pairs per axis, so each size is a difference of neighbours. No mesh,
// no points or a non-finite extent gives none. A flat body passes with a size of 0, so a caller
// that divides by a size must test it first.
std::optional<std::array<double, 3>> ScaleTool::reference_sizes() {
    vtkPolyData* mesh = reference_mesh();
    if (!mesh || mesh->GetNumberOfPoints() == 0) return std::nullopt;
    double b[6];
    mesh->GetBounds(b);
    std::array<double, 3> sizes{b[1] - b[0], b[3] - b[2], b[5] - b[4]};
    for (double s : sizes)
        if (!std::isfinite(s)) return std::nullopt;
    return sizes;
}

// The typed axis is part of the result in both cases, so callers can store its exact percentage
// inside the same loop. Without the check box the axes count as independent.
std::vector<int> ScaleTool::updated_axes(int typed) const {
    if (uniform_ && uniform_->isChecked()) return {0, 1, 2};
    return {typed};
}

// Text that does not read as a number, as happens halfway through typing, changes nothing.
// Otherwise the millimeters follow from the reference size: 150 percent of 50 mm shows 75. The
// field being typed in is not rewritten, which would move the cursor.
void ScaleTool::on_pct_typed(int axis) {
    if (syncing_ || !pct_[axis]) return;
    const auto value = geom::read_scale_number(pct_[axis]->text().toStdString());
    if (!value) return;
    const auto sizes = reference_sizes();
    syncing_ = true;
    for (int a : updated_axes(axis)) {
        // Kept beside the field text because the text may be rounded; scale_box_factors hands both
        // to the factor calculation.
        exact_pct_[a] = *value;
        if (a != axis && pct_[a]) pct_[a]->setText(two_decimals(*value));
        if (sizes && mm_[a]) mm_[a]->setText(two_decimals((*sizes)[a] * *value / 100.0));
    }
    syncing_ = false;
}

// The inverse of on_pct_typed: the typed size gives a percentage, which then drives the other
// fields. With a reference of 30 mm, typing 10 gives 33.33... percent, and under uniform scaling
// an axis of 60 mm then shows 20.
void ScaleTool::on_mm_typed(int axis) {
    if (syncing_ || !mm_[axis]) return;
    const auto value = geom::read_scale_number(mm_[axis]->text().toStdString());
    const auto sizes = reference_sizes();
    // The percentage divides by this size, so an axis of zero extent is left alone. The negated
    // comparison would turn away a NaN too.
    if (!value || !sizes || !((*sizes)[axis] > 0.0)) return;
    const double pct = *value / (*sizes)[axis] * 100.0;
    syncing_ = true;
    for (int a : updated_axes(axis)) {
        exact_pct_[a] = pct;
        if (pct_[a]) pct_[a]->setText(two_decimals(pct));
        if (a != axis && mm_[a]) mm_[a]->setText(two_decimals((*sizes)[a] * pct / 100.0));
    }
    syncing_ = false;
}

// Resets the exact percentages together with the texts, since a stale one would disagree with the
// 100 on display. Without a measurable body the millimeter fields are emptied.
void ScaleTool::reset_full_box() {
    const auto sizes = reference_sizes();
    syncing_ = true;
    for (int a = 0; a < 3; ++a) {
        exact_pct_[a] = 100.0;
        if (pct_[a]) pct_[a]->setText(two_decimals(100.0));
        if (mm_[a]) mm_[a]->setText(sizes ? two_decimals((*sizes)[a]) : QString());
    }
    syncing_ = false;
}

// A choice made in this session wins over the stored setting; with neither, the full box is shown.
bool ScaleTool::compact_shown() const {
    return compact_mode_.value_or(setting_flag(SCALE_COMPACT_SETTING, false));
}

// The full box selects its text so that the first key replaces the 100. The compact field only
// takes the focus, and its text stays unselected by this code.
void ScaleTool::focus_for_face(bool compact) {
    if (compact) {
        if (scale_x) scale_x->setFocus();
    } else if (pct_[0]) {
        pct_[0]->setFocus();
        pct_[0]->selectAll();
    }
}

// Does nothing for a hidden bar, so it has to be called after the bar is made visible. The fixed
// position set here is only a starting point, as the window services have the last word at the
// end.
void ScaleTool::place_bar() {
    QWidget* bar = scale_bar;
    if (!bar || !bar->isVisible()) return;
    bar->setMinimumHeight(44);
    bar->setMaximumHeight(QWIDGETSIZE_MAX);
    if (QLayout* layout = bar->layout()) {
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
    }
    // The search covers all descendants, so OK and Cancel of the full box are included and their
    // smaller minimum height is overridden. A style set on the button itself wins over the rules
    // inherited from the bar. The reset button is a QToolButton and is not touched.
    for (auto* button : bar->findChildren<QPushButton*>()) {
        button->setFixedHeight(40);
        button->setStyleSheet(
            "QPushButton { background-color: #ffffff; border: 1px solid #AdAdAd; border-radius: 3px; color: #000000;"
            " font-weight: bold; padding-left: 10px; padding-right: 10px; }"
            "QPushButton:hover { border: 1px solid #0078d7; background-color: #e5f1fb; }");
    }
    for (auto* label : bar->findChildren<QLabel*>()) label->setWordWrap(true);
    bar->adjustSize();
    bar->move(90, 10);
    // Beside its Prepare button, under the HUD lines, while the Prepare buttons are shown.
    services.place_tool_bar(services::ToolId::Scale);
}

// The check box acts as a switch command rather than a state: it is left unticked and its label
// names the face that is not shown. Parts not built yet are skipped, so the call is possible while
// the bar is being made.
void ScaleTool::apply_box_mode(bool compact) {
    if (compact_check_) {
        // This may run from inside the check box's own toggled handler, so clearing the tick must
        // not send the signal again.
        const widgets::SignalBlocker blocker{compact_check_.data()};
        compact_check_->setChecked(false);
        compact_check_->setText(compact ? translated(CONTROLS, "Standard dialog box")
                                         : translated(CONTROLS, "Compact dialog box"));
        compact_check_->setToolTip(compact ? translated(TIPS, STANDARD_TIP) : translated(TIPS, COMPACT_TIP));
    }
    if (scale_compact_row) scale_compact_row->setVisible(compact);
    if (full_box_) full_box_->setVisible(!compact);
    // The two faces differ in size, so the bar is fitted again after the swap. A hidden bar is
    // only resized; it gets its place when it is opened.
    if (scale_bar) {
        scale_bar->adjustSize();
        if (scale_bar->isVisible()) place_bar();
    }
}

// Grid layout: row 0 holds the axis letters, row 1 percent, row 2 millimeters, row 3 the footer;
// column 0 holds the row names, 1 to 3 the axes, 4 the units and 5 the reset. The box is owned by
// the bar and is the context of its connections, which end with it. Their handlers use this tool,
// so it must live as long as the box.
QWidget* ScaleTool::build_full_box(QWidget* bar) {
    auto* box = new QWidget(bar);
    box->setObjectName("scaleFullBox");
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    for (int a = 0; a < 3; ++a) {
        auto* header = new QLabel(QString(QChar(axis_char(a))), box);
        header->setAlignment(Qt::AlignCenter);
        header->setStyleSheet(QString("font-weight: bold; font-size: %1pt; color: %2;")
                                  .arg(SCALE_BOX_AXIS_FONT_PT)
                                  .arg(hex_colour(cut_by_plane::AXIS_COLORS[a])));
        grid->addWidget(header, 0, 1 + a);
    }
    const auto row_label = [&](const char* text, std::string_view tip, int row) {
        auto* label = new QLabel(translated(CONTROLS, text), box);
        label->setObjectName("scaleRowLabel");
        label->setToolTip(translated(TIPS, tip));
        grid->addWidget(label, row, 0);
    };
    row_label("Scale", PCT_TIP, 1);
    row_label("Size", MM_TIP, 2);
    for (int a = 0; a < 3; ++a) {
        for (int row = 1; row <= 2; ++row) {
            auto* field = new QLineEdit(box);
            const QString axis = QString(QChar(axis_char(a))).toLower();
            field->setObjectName((row == 1 ? "scale_pct_" : "scale_mm_") + axis);
            field->setFixedSize(SCALE_BOX_FIELD_WIDTH, SCALE_BOX_FIELD_HEIGHT);
            field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            field->setToolTip(translated(TIPS, row == 1 ? PCT_TIP : MM_TIP));
            grid->addWidget(field, row, 1 + a);
            (row == 1 ? pct_ : mm_)[a] = field;
            // textEdited reports typing by the user but not setText, so the fields written by the
            // handlers do not call back into them. The axis and row are captured by value because
            // the loops move on.
            QObject::connect(field, &QLineEdit::textEdited, box, [this, a, row] {
                guarded_debug(logger(), "Scale box sync", [&] { row == 1 ? on_pct_typed(a) : on_mm_typed(a); });
            });
        }
    }
    for (int row = 1; row <= 2; ++row) {
        auto* unit = new QLabel(row == 1 ? QString("%") : translated("unit abbreviation", "mm"), box);
        unit->setObjectName("scaleUnitLabel");
        grid->addWidget(unit, row, 4);
    }
    auto* reset = new QToolButton(box);
    reset->setObjectName("scaleResetButton");
    reset->setText(QString::fromUtf8("\xE2\x86\xBA"));
    reset->setAutoRaise(true);
    reset->setCursor(Qt::PointingHandCursor);
    reset->setFixedSize(30, 30);
    reset->setToolTip(translated(TIPS, RESET_TIP));
    reset->setStyleSheet(QString("QToolButton { font-weight: bold; font-size: %1pt; color: %2; border: none;"
                                 " background: transparent; } QToolButton:hover { color: %3; }"
                                 " QToolButton:pressed { color: #000000; }")
                             .arg(SCALE_BOX_RESET_FONT_PT)
                             .arg(SCALE_ACCENT)
                             .arg(SCALE_ACCENT_DARK));
    QObject::connect(reset, &QToolButton::clicked, box, [this] { reset_full_box(); });
    grid->addWidget(reset, 1, 5);

    auto* footer = new QWidget(box);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(6);
    auto* uniform = new QCheckBox(translated(CONTROLS, "Uniform scale"), footer);
    uniform->setObjectName("scaleUniformCheck");
    // Set before toggled is connected, so restoring the stored choice does not write it back to
    // the settings.
    uniform->setChecked(setting_flag(SCALE_UNIFORM_SETTING, true));
    uniform->setToolTip(translated(TIPS, UNIFORM_TIP));
    QObject::connect(uniform, &QCheckBox::toggled, box,
                     [](bool on) { app_settings()->setValue(SCALE_UNIFORM_SETTING, on ? "1" : "0"); });
    uniform_ = uniform;
    row->addWidget(uniform);
    row->addStretch(1);
    auto* ok = new QPushButton(translated("dialog button", "OK"), footer);
    auto* cancel = new QPushButton(translated("dialog button", "Cancel"), footer);
    ok->setToolTip(translated(TIPS, OK_TIP));
    cancel->setToolTip(translated(TIPS, CANCEL_TIP));
    for (auto* b : {ok, cancel}) {
        b->setMinimumHeight(SCALE_BOX_BUTTON_HEIGHT);
        row->addWidget(b);
    }
    QObject::connect(ok, &QPushButton::clicked, box,
                     [this] { guarded_error(logger(), "Scale OK failed", [&] { apply_scale_from_fields(); }); });
    QObject::connect(cancel, &QPushButton::clicked, box, [this] { toggle_scale_bar(false); });
    grid->addWidget(footer, 3, 0, 1, 6);
    full_box_ = box;
    // Has to come after the fields are created, since it fills them through the stored pointers.
    reset_full_box();
    return box;
}

// Separate from the full box so that the switch stays visible with either face.
QWidget* ScaleTool::build_mode_row(QWidget* bar) {
    auto* holder = new QWidget(bar);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* separator = new QFrame(holder);
    separator->setObjectName("scaleSeparator");
    separator->setFixedHeight(1);
    column->addWidget(separator);
    auto* check = new QCheckBox(holder);
    check->setObjectName("scaleCompactCheck");
    column->addWidget(check);
    compact_check_ = check;
    // A tick means "go to the other face", whatever that is at the moment, so the new mode is the
    // opposite of the one shown. Unticking carries no request and is ignored.
    QObject::connect(check, &QCheckBox::toggled, holder, [this](bool on) {
        if (!on) return;
        const bool compact = !compact_shown();
        app_settings()->setValue(SCALE_COMPACT_SETTING, compact ? "1" : "0");
        compact_mode_ = compact;
        apply_box_mode(compact);
        focus_for_face(compact);
    });
    // Gives the new check box its label and both faces their visibility, according to the session
    // choice or the stored setting.
    apply_box_mode(compact_shown());
    return holder;
}

void ScaleTool::toggle_scale_bar(std::optional<bool> show_in) {
    // exchange returns the old flag while setting it, so the first call ends here whatever its
    // argument, and later ones go on.
    if (!std::exchange(click_seen_, true)) return;  // the start-up hide, before the window shows
    // Must come before the bar pointer is read, because the bar is made with the mode controls.
    services.ensure_mode_controls();
    QWidget* bar = scale_bar;
    if (!bar) return;
    bool show = show_in.value_or(!bar->isVisible());
    // Outside the Prepare mode a request to open becomes a hide, even when it was explicit.
    if (!services.prepare_mode_shown()) show = false;
    if (show) {
        // Done at each opening: the style follows the present theme, and the full box starts again
        // at 100 percent, dropping values left from an earlier use.
        guarded_error(logger(), "Preparing the Scale bar failed", [&] {
            bar->setStyleSheet(scale_bar_style());
            apply_box_mode(compact_shown());
            reset_full_box();
        });
        // If another tool does not close, this opening turns into a hide and the rest of the
        // method runs as for a close.
        if (!services.close_other_tools(services::ToolId::Scale)) show = false;
        QWidget* view = services.view_widget();
        // setParent hides a widget, so the move to the view has to come before setVisible below.
        if (view && bar->parentWidget() != view) bar->setParent(view);
    }
    bar->setVisible(show);
    if (show) bar->raise();
    // is_open answers from this flag, so it has to change together with the bar's visibility.
    scale_bar_visible = show;
    if (show) {
        place_bar();
        // Places the bar a second time once pending layout work has had time to run. The bar is
        // the timer's context, so nothing fires after it is destroyed, and place_bar returns at
        // once if it has been hidden meanwhile.
        QTimer::singleShot(50, bar, [this] { place_bar(); });
        const char* keys[] = {"scale_last_x", "scale_last_y", "scale_last_z"};
        const std::array<QWidget*, 3> fields{scale_x, scale_y, scale_z};
        const auto settings = app_settings();
        // Fills the compact line with the texts of the last successful compact scale. The hint
        // goes in as real text, not as a placeholder, so an untouched field reaches the parser as
        // "mm".
        for (int a = 0; a < 3; ++a) {
            auto* field = qobject_cast<QLineEdit*>(fields[a]);
            if (!field) continue;
            const QString stored = settings->value(keys[a]).toString().trimmed();
            field->setText(stored.isEmpty() ? QString(SCALE_MM_HINT) : stored);
            field->setCursorPosition(0);
        }
        focus_for_face(compact_shown());
        services.show_mode_controls();
    } else if (QWidget* view = services.view_widget()) {
        // Returns the keyboard focus to the view, as the field that may have held it is now
        // hidden.
        view->setFocus();
    }
    guarded_debug(logger(), "mode controls panel", [&] { services.tool_views_changed(); });
    guarded_debug(logger(), "render", [&] { services.render(); });
}

// Passes the shown text together with the unrounded percentage, so that a value derived from
// millimeters, such as 33.33... percent, need not lose its digits. A missing field counts as empty
// text.
std::array<double, 3> ScaleTool::scale_box_factors() const {
    std::array<double, 3> factors{};
    for (std::size_t a = 0; a < 3; ++a)
        factors[a] = geom::box_factor(pct_[a] ? pct_[a]->text().toStdString() : std::string(), exact_pct_[a],
                                      axis_char(a));
    return factors;
}

// The sizes are needed because the compact line also accepts a target in millimeters: 456mm on an
// axis of 228 mm means a factor of 2. The axis 0 in the refusal stands for no particular axis.
std::array<double, 3> ScaleTool::parse_scale_fields(const std::array<std::string, 3>& texts) {
    const auto sizes = reference_sizes();
    if (!sizes) throw geom::ScaleError(geom::ScaleErrorKind::NoModel, 0);
    return geom::parse_scale_fields(texts, *sizes);
}

// All refusals come before the first change, so a throw from the checks leaves the displayed body
// as it was.
void ScaleTool::apply_scale_factors(double sx, double sy, double sz) {
    vtkPolyData* body = services.body_polydata();
    if (!body) throw geom::ScaleError(geom::ScaleErrorKind::NoModel, 0);
    const std::array<double, 3> f{sx, sy, sz};
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // factors, which would flatten or mirror the body.
    for (std::size_t a = 0; a < 3; ++a)
        if (!(f[a] > 0.0)) throw geom::ScaleError(geom::ScaleErrorKind::AxisNotPositive, axis_char(a));
    services.discard_presplit();
    // A deep copy, since the displayed body is overwritten below. While this reference is kept,
    // factors do not pile up: a scale by 2 followed by one by 3 gives 3 times the reference, not
    // 6.
    if (!scale_reference_polydata) {
        scale_reference_polydata = vtkSmartPointer<vtkPolyData>::New();
        scale_reference_polydata->DeepCopy(body);
    }
    // Works on a copy so that the reference keeps its unscaled points for the next call.
    auto scaled = vtkSmartPointer<vtkPolyData>::New();
    scaled->DeepCopy(scale_reference_polydata);
    if (vtkPoints* points = scaled->GetPoints()) {
        for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
            double p[3];
            points->GetPoint(i, p);
            // Each coordinate is multiplied as it stands, so the origin is the fixed point: with a
            // factor of 2 a point at x = 10 goes to 20, and a body away from the origin also
            // moves.
            points->SetPoint(i, p[0] * sx, p[1] * sy, p[2] * sz);
        }
        // SetPoint does not mark the points as changed; without this call VTK could go on using
        // bounds computed earlier.
        points->Modified();
    }
    // Copies into the existing object instead of replacing it, so those who hold the displayed
    // body keep a valid pointer. The services are told last, when the new points are in place.
    body->DeepCopy(scaled);
    body->Modified();
    services.body_changed();
}

std::optional<std::filesystem::path> ScaleTool::scaled_mesh_target_path() {
    const auto current = services.current_file();
    if (!current) return std::nullopt;
    return geom::scaled_body_path(*current);
}

// Errors of other types show their own message. The axis letter is turned into a text up front,
// but for refusals without an axis it is 0, so those cases must not insert it.
QString scale_error_text(const std::exception& error) {
    const auto* e = dynamic_cast<const geom::ScaleError*>(&error);
    if (!e) return QString::fromUtf8(error.what());
    const std::string axis(1, e->axis);
    using K = geom::ScaleErrorKind;
    switch (e->kind) {
        case K::NoModel: return translated("", "No model loaded.");
        case K::ZeroSize: return translated("", "Axis {axis} has zero size.", {{"axis", axis}});
        case K::NotANumber:
            return translated("", "{axis}: not a number: {text}", {{"axis", axis}, {"text", e->text}});
        case K::NoValue: return translated("", "Enter at least one value in X, Y or Z.");
        case K::UniformNotPositive: return translated("", "Scale factors must be greater than zero.");
        case K::AxisNotPositive:
            return translated("", "Scale factor for {axis} must be greater than zero.", {{"axis", axis}});
        case K::PercentNotNumber: return translated("", "Scale {axis}: enter a number in percent.", {{"axis", axis}});
    }
    return QString::fromUtf8(error.what());
}

// The order matters: factors, size confirmation, copy of the body, scaling, moving an older file
// aside, writing, then the replacement. A refusal or cancel before the scaling leaves the body
// alone, and the bar stays open for another try.
void ScaleTool::apply_scale_from_fields() {
    if (!services.ready_for_body_edit()) return;
    const bool compact = compact_shown();
    // Read once at the start, so the texts remembered after a success are the ones the factors
    // came from. The full box does not use them.
    std::array<std::string, 3> texts;
    {
        const std::array<QWidget*, 3> fields{scale_x, scale_y, scale_z};
        for (int a = 0; a < 3; ++a)
            if (auto* f = qobject_cast<QLineEdit*>(fields[a])) texts[a] = f->text().trimmed().toStdString();
    }
    const QString title = translated("scale dialog title", "Scale");

    // The body on screen before the scale, given back when the scaled body cannot be saved, so
    // that an unsaved scale never reaches a later body written from the display.
    vtkSmartPointer<vtkPolyData> before;
    bool unsaved = false;
    // Acts at most once per scale: it needs the flag and the copy, and clears the flag before
    // restoring. Calling it when nothing was scaled has no effect, which lets the failure paths
    // call it without testing.
    const auto give_back = [&] {
        vtkPolyData* body = services.body_polydata();
        if (!unsaved || !before || !body) return;
        unsaved = false;
        guarded_error(logger(), "Giving the unscaled body back failed", [&] {
            body->DeepCopy(before);
            body->Modified();
            services.body_changed();
        });
    };
    try {
        const std::array<double, 3> f = compact ? parse_scale_fields(texts) : scale_box_factors();
        // Only the full box stops here, when all three factors are exactly 1. The compact line
        // goes on and writes a file even then.
        if (!compact && f == std::array<double, 3>{1.0, 1.0, 1.0}) {
            QMessageBox::information(services.window_widget(), title, translated("", "Nothing to change: all values are 100 percent."));
            return;
        }
        const auto sizes = reference_sizes();
        if (!sizes) throw geom::ScaleError(geom::ScaleErrorKind::NoModel, 0);
        // Sizes come from the reference, as that is what the factors multiply: 40 x 20 x 10 mm
        // with 1.5, 1 and 2 becomes 60 x 20 x 20.
        const std::array<double, 3> after{(*sizes)[0] * f[0], (*sizes)[1] * f[1], (*sizes)[2] * f[2]};
        if (!widgets::confirm_model_size(services.window_widget(), after, title, true)) return;

        // Copies the displayed body, not the reference, because an earlier scale may have made the
        // two differ.
        if (vtkPolyData* body = services.body_polydata()) {
            before = vtkSmartPointer<vtkPolyData>::New();
            before->DeepCopy(body);
        }
        // Raised before the scaling so that an exception in the middle of it also leads to a
        // restore.
        unsaved = true;
        apply_scale_factors(f[0], f[1], f[2]);

        // Both paths are taken before the write and the replacement, which may change the current
        // file; the previous one is needed later for replace_body.
        const auto previous = services.current_file();
        const auto target = scaled_mesh_target_path();
        // The fixed name may already be taken by an older scale: that file goes to _backup.
        if (target && previous && *target != *previous && std::filesystem::exists(*target)) {
            // When the current file already bears the target name it is not moved. If moving an
            // older file fails, the throw reaches the outer handler, which restores the body, and
            // nothing is written over that file.
            const auto folder = target->parent_path();
            if (!paint::move_body(*target, paint::backup_destination(folder, *target, false)))
                throw std::runtime_error("cannot move the older " + target->filename().string() + " aside");
        }
        std::optional<std::filesystem::path> written;
        // Has its own handler so that a write failure is reported as such and not as an invalid
        // scale.
        try {
            written = services.write_body(target);
        } catch (const std::exception& e) {
            logger().error("Writing the scaled body failed: ", e.what());
            give_back();
            QMessageBox::critical(services.window_widget(), title, translated("", "Failed to save the scaled model to disk."));
            return;
        }
        // The write can also fail without an exception, by returning no path; the body on screen
        // is put back in that case too.
        if (!written) {
            give_back();
            QMessageBox::warning(services.window_widget(), title, translated("", "The scaled model could not be saved to disk."));
            return;
        }
        unsaved = false;  // on disk now; the finish shows the written body or the previous one
        // On a refusal the bar stays open and the typed texts are not remembered. The written file
        // is not removed here.
        if (!services.replace_body("Scale", *written, previous)) return;
        // Stored only after the whole command has succeeded, so the next opening does not offer
        // values that were refused.
        if (compact) {
            const auto settings = app_settings();
            const char* keys[] = {"scale_last_x", "scale_last_y", "scale_last_z"};
            for (int a = 0; a < 3; ++a) settings->setValue(keys[a], QString::fromStdString(texts[a]));
        }
        guarded_debug(logger(), "HUD size line", [&] {
            const auto now = reference_sizes();
            if (!now) return;
            const QString line = translated("", "Model size (mm): X={x:.1f}  Y={y:.1f}  Z={z:.1f}",
                                            {{"x", (*now)[0]}, {"y", (*now)[1]}, {"z", (*now)[2]}});
            services.set_hud_line("model_size", line.toStdString(), 0, 14);
        });
        toggle_scale_bar(false);
    } catch (const std::exception& e) {
        // Reached by bad input as well as by failures after the scaling; the flag inside decides
        // whether there is a body to restore.
        give_back();
        QMessageBox::warning(services.window_widget(), title, translated("", "Invalid scale: {error}", {{"error", scale_error_text(e).toStdString()}}));
    }
}

}  // namespace morcela::tools
