/*
 * Runs the Scale command: a bar with two faces, a full box of percent and millimeter fields and a
 * one-line compact row, that multiplies the loaded body and writes the result to disk.
 * install_scale_operations puts the functions into the window's optional_ops hooks;
 * toggle_scale_bar opens the bar, the edit handlers keep percent and millimeters in step, and
 * apply_scale_from_fields does the OK. Both faces end as three factors for _apply_scale_factors,
 * which starts from a kept unscaled reference mesh. The fields, the chosen face and the exact
 * percents are shared through one ScaleState owned by the window.
 */
#include "ui/mw_ops_scale.hpp"

#include "controllers/file_ops.hpp"
#include "controllers/file_ops.hpp"
#include "controllers/paint_display.hpp"
#include "controllers/presplit.hpp"
#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "cut_by_plane/config.hpp"
#include "geom/body_tools.hpp"
#include "paint/workzone_backup.hpp"
#include "ui/main_window.hpp"
#include "ui/model_size_guard.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/qt_helpers.hpp"
#include "ui/theme_loader.hpp"
#include "ui/ui_helpers.hpp"
#include "ui/widgets/scale_line_edit.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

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

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.mw_ops_scale"); }

constexpr int SCALE_BOX_FIELD_WIDTH = 84;
constexpr int SCALE_BOX_FIELD_HEIGHT = 26;
constexpr int SCALE_BOX_BUTTON_HEIGHT = 26;
constexpr int SCALE_BOX_AXIS_FONT_PT = 12;
constexpr int SCALE_BOX_RESET_FONT_PT = 18;
// TIPS and CONTROLS are translation contexts, handed to translated() together with the English
// text. Changing one of them changes the lookup of every string that uses it.
constexpr std::string_view TIPS = "scale tooltips";
constexpr std::string_view CONTROLS = "scale controls";
// Object name under which state() finds its object again. It must stay unique among the window's
// direct children, because the found object is cast without a type check.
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

// The bar's state, kept on the window for its lifetime.
struct ScaleState : QObject {
    using QObject::QObject;
    // QPointer goes null by itself when Qt deletes the widget, so the users of these fields test
    // them before each access. Index 0 is X, 1 is Y, 2 is Z.
    std::array<QPointer<QLineEdit>, 3> pct{}, mm{};
    QPointer<QWidget> full_box;
    QPointer<QCheckBox> uniform, compact_check;
    // Percents before they are formatted for display. Typing 20 mm for a side of 30 mm gives
    // 66.666..., which is kept here while the field shows the formatted text, so the OK can work
    // from the unrounded value.
    std::array<double, 3> exact_pct{100.0, 100.0, 100.0};
    // Set while code writes into the fields; both typing handlers return at once when they see it,
    // so an update cannot start another one.
    bool syncing = false;
    // Empty until the check box is used; from then on it wins over the saved setting, see
    // compact_chosen.
    std::optional<bool> compact_mode;  // chosen since the program started
    // False until toggle_scale_bar has been called once; that first call is swallowed.
    bool click_seen = false;
};

// Finds the state by name or creates it on first use. The window is its Qt parent and deletes it,
// so the returned reference holds as long as the window does.
ScaleState& state(MainWindow& win) {
    // ScaleState has no Q_OBJECT macro, so findChild cannot search for that type; the search is by
    // plain QObject and name, and the static_cast below relies on the name alone.
    auto* found = win.findChild<QObject*>(STATE_NAME, Qt::FindDirectChildrenOnly);
    if (found) return *static_cast<ScaleState*>(found);
    auto* created = new ScaleState(&win);
    created->setObjectName(STATE_NAME);
    return *created;
}

// The fallback counts only when the key is absent. A stored value that is not one of the four
// accepted words reads as false even if the fallback is true; case and outer blanks do not matter,
// so " On " is true.
bool setting_flag(const char* key, bool fallback) {
    const QVariant value = app_settings()->value(key);
    if (!value.isValid()) return fallback;
    const QString text = value.toString().trimmed().toLower();
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

// Adds the index to 'X': 0 gives X, 1 gives Y, 2 gives Z. Only these three indexes are meaningful.
char axis_char(std::size_t i) { return static_cast<char>('X' + i); }

// Expects components from 0 to 1 and rounds to the nearest step: 0.5 * 255 = 127.5 becomes 128,
// written as 80. A component above 1 would need more than two digits and break the colour string.
QString hex_colour(const cut_by_plane::Rgb& rgb) {
    return QString::asprintf("#%02x%02x%02x", int(std::lround(rgb[0] * 255)), int(std::lround(rgb[1] * 255)),
                             int(std::lround(rgb[2] * 255)));
}

// Used for the percent fields and for the millimeter fields alike, so both rows are formatted the
// same way.
QString two_decimals(double v) { return QString::fromStdString(geom::format_percent(v)); }

// Once a scale has stored a reference, sizes are measured on it and not on the displayed body,
// which matches _apply_scale_factors, where the factors multiply that same reference. Returns null
// when neither mesh exists.
vtkPolyData* reference_mesh(MainWindow& win) {
    return win._scale_reference_polydata ? win._scale_reference_polydata.Get() : win.polydata.Get();
}

// Side lengths of the bounding box, or nothing when there is no mesh, no point or a bound that is
// not finite. A flat body is accepted and gives 0 on one axis, so a caller that divides by a size
// has to test it first.
std::optional<std::array<double, 3>> reference_sizes(MainWindow& win) {
    vtkPolyData* mesh = reference_mesh(win);
    if (!mesh || mesh->GetNumberOfPoints() == 0) return std::nullopt;
    double b[6];
    // VTK fills the six values as min and max per axis, hence the differences of neighbours below.
    mesh->GetBounds(b);
    std::array<double, 3> sizes{b[1] - b[0], b[3] - b[2], b[5] - b[4]};
    for (double s : sizes)
        if (!std::isfinite(s)) return std::nullopt;
    return sizes;
}

// The mode context, when there is one, has the last word and receives the manager's mode as input;
// without a context the manager's mode is used, and without a manager the result is empty.
std::optional<modes::AppMode> effective_mode(MainWindow& win) {
    const auto current = win.mode_manager ? win.mode_manager->current_mode() : std::nullopt;
    return win.mode_context ? win.mode_context->effective_mode(current) : current;
}

// Axes that a typed value reaches. The typed axis is part of the result in both cases; without the
// uniform check box only that axis is returned.
std::vector<int> updated_axes(ScaleState& s, int typed) {
    if (s.uniform && s.uniform->isChecked()) return {0, 1, 2};
    return {typed};
}

// Takes a percent typed by the user over to the exact values and to the millimeter row. With a
// side of 50 mm, typing 120 writes 50 * 120 / 100 = 60 there; with uniform scaling the other two
// axes get 120 as well.
void on_pct_typed(MainWindow& win, int axis) {
    ScaleState& s = state(win);
    if (s.syncing || !s.pct[axis]) return;
    const auto value = geom::read_scale_number(s.pct[axis]->text().toStdString());
    // Half-typed or unreadable text changes nothing: the other fields and exact_pct keep their
    // last values until the text can be read.
    if (!value) return;
    const auto sizes = reference_sizes(win);
    s.syncing = true;
    for (int a : updated_axes(s, axis)) {
        s.exact_pct[a] = *value;
        // The field being typed in is left alone, since setText would reformat it and move the
        // cursor under the user's hands.
        if (a != axis && s.pct[a]) s.pct[a]->setText(two_decimals(*value));
        if (sizes && s.mm[a]) s.mm[a]->setText(two_decimals((*sizes)[a] * *value / 100.0));
    }
    s.syncing = false;
}

// The reverse way: the typed size becomes a percent of the reference size on that axis, and this
// percent then drives the other fields. 75 mm typed for a side of 50 mm gives 150 percent; with
// uniform scaling a second side of 20 mm then shows 30.
void on_mm_typed(MainWindow& win, int axis) {
    ScaleState& s = state(win);
    if (s.syncing || !s.mm[axis]) return;
    const auto value = geom::read_scale_number(s.mm[axis]->text().toStdString());
    const auto sizes = reference_sizes(win);
    // A side of zero length has no percent for a given size, so the entry is ignored instead of
    // dividing by zero.
    if (!value || !sizes || !((*sizes)[axis] > 0.0)) return;
    const double pct = *value / (*sizes)[axis] * 100.0;
    s.syncing = true;
    for (int a : updated_axes(s, axis)) {
        s.exact_pct[a] = pct;
        if (s.pct[a]) s.pct[a]->setText(two_decimals(pct));
        if (a != axis && s.mm[a]) s.mm[a]->setText(two_decimals((*sizes)[a] * pct / 100.0));
    }
    s.syncing = false;
}

// Puts all three axes back to 100 percent and shows the reference sizes; without a model the
// millimeter fields are emptied. Runs when the box is built, each time the bar opens and on the
// reset button, so typed values do not survive closing the bar.
void reset_full_box(MainWindow& win) {
    ScaleState& s = state(win);
    const auto sizes = reference_sizes(win);
    s.syncing = true;
    for (int a = 0; a < 3; ++a) {
        s.exact_pct[a] = 100.0;
        if (s.pct[a]) s.pct[a]->setText(two_decimals(100.0));
        if (s.mm[a]) s.mm[a]->setText(sizes ? two_decimals((*sizes)[a]) : QString());
    }
    s.syncing = false;
}

// Order of preference: the choice made since the program started, then the saved setting, then the
// full box.
bool compact_chosen(MainWindow& win) {
    ScaleState& s = state(win);
    return s.compact_mode.value_or(setting_flag(SCALE_COMPACT_SETTING, false));
}

// Called after the face is shown. In the full box the X percent is also selected, so the first key
// typed replaces the 100.
void focus_for_face(MainWindow& win, bool compact) {
    ScaleState& s = state(win);
    if (compact) {
        if (win.scale_x) win.scale_x->setFocus();
    } else if (s.pct[0]) {
        s.pct[0]->setFocus();
        s.pct[0]->selectAll();
    }
}

// Sizes and positions the bar inside its parent. Does nothing while the bar is hidden, so callers
// must show it first.
void place_bar(MainWindow& win) {
    QWidget* bar = win.scale_bar;
    if (!bar || !bar->isVisible()) return;
    bar->setMinimumHeight(44);
    // Lifts any height limit so that adjustSize can grow the bar to the taller full box.
    bar->setMaximumHeight(QWIDGETSIZE_MAX);
    if (QLayout* layout = bar->layout()) {
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
    }
    for (auto* button : bar->findChildren<QPushButton*>()) {
        button->setFixedHeight(40);
        // A style sheet set on the button itself wins over the one of the bar, so these colours
        // apply in place of the button rules from scale_bar_style.
        button->setStyleSheet(
            "QPushButton { background-color: #ffffff; border: 1px solid #AdAdAd; border-radius: 3px; color: #000000;"
            " font-weight: bold; padding-left: 10px; padding-right: 10px; }"
            "QPushButton:hover { border: 1px solid #0078d7; background-color: #e5f1fb; }");
    }
    for (auto* label : bar->findChildren<QLabel*>()) label->setWordWrap(true);
    bar->adjustSize();
    bar->move(90, 10);
}

// Shows one of the two faces and turns the check box into the offer of the other one. Each part
// may not exist yet, which is why each is tested; this lets build_mode_row call it while the bar
// is still being built.
void apply_face(MainWindow& win, bool compact) {
    ScaleState& s = state(win);
    if (s.compact_check) {
        // The check box works as a push switch: its tick is taken off again after each change. The
        // signals are blocked so that this does not emit toggled, as the call may come from the
        // handler of that very signal.
        const SignalBlocker blocker{s.compact_check.data()};
        s.compact_check->setChecked(false);
        s.compact_check->setText(compact ? translated(CONTROLS, "Standard dialog box")
                                         : translated(CONTROLS, "Compact dialog box"));
        s.compact_check->setToolTip(compact ? translated(TIPS, STANDARD_TIP) : translated(TIPS, COMPACT_TIP));
    }
    if (win.scale_compact_row) win.scale_compact_row->setVisible(compact);
    if (s.full_box) s.full_box->setVisible(!compact);
    if (win.scale_bar) {
        // The two faces differ in height, so the bar is fitted again after the switch; place_bar
        // does more but skips a hidden bar.
        win.scale_bar->adjustSize();
        if (win.scale_bar->isVisible()) place_bar(win);
    }
}

// Builds the grid: row 0 holds the axis letters, row 1 percent, row 2 millimeters and row 3 the
// footer; column 0 has the labels, 1 to 3 the axes, 4 the unit and 5 the reset button. The bar
// owns the box, and the fields are registered in the state for the handlers.
QWidget* build_full_box(MainWindow& win, QWidget* bar) {
    ScaleState& s = state(win);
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
    MainWindow* w = &win;
    for (int a = 0; a < 3; ++a) {
        for (int row = 1; row <= 2; ++row) {
            auto* field = new QLineEdit(box);
            const QString axis = QString(QChar(axis_char(a))).toLower();
            field->setObjectName((row == 1 ? "scale_pct_" : "scale_mm_") + axis);
            field->setFixedSize(SCALE_BOX_FIELD_WIDTH, SCALE_BOX_FIELD_HEIGHT);
            field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            field->setToolTip(translated(TIPS, row == 1 ? PCT_TIP : MM_TIP));
            grid->addWidget(field, row, 1 + a);
            (row == 1 ? s.pct : s.mm)[a] = field;
            // textEdited fires for user input only and not for setText, so the values written by
            // code do not come back through here. The box is the context object: the connection
            // ends when the box is deleted.
            QObject::connect(field, &QLineEdit::textEdited, box, [w, a, row] {
                guarded_debug(logger(), "Scale box sync", [&] { row == 1 ? on_pct_typed(*w, a) : on_mm_typed(*w, a); });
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
    QObject::connect(reset, &QToolButton::clicked, box, [w] { reset_full_box(*w); });
    grid->addWidget(reset, 1, 5);

    auto* footer = new QWidget(box);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(6);
    auto* uniform = new QCheckBox(translated(CONTROLS, "Uniform scale"), footer);
    uniform->setObjectName("scaleUniformCheck");
    // Restored before the connection below is made, so that loading the setting does not write it
    // back. Uniform is the default when nothing is stored.
    uniform->setChecked(setting_flag(SCALE_UNIFORM_SETTING, true));
    uniform->setToolTip(translated(TIPS, UNIFORM_TIP));
    QObject::connect(uniform, &QCheckBox::toggled, box,
                     [](bool on) { app_settings()->setValue(SCALE_UNIFORM_SETTING, on ? "1" : "0"); });
    s.uniform = uniform;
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
                     [w] { guarded_error(logger(), "Scale OK failed", [&] { apply_scale_from_fields(*w); }); });
    QObject::connect(cancel, &QPushButton::clicked, box, [w] { toggle_scale_bar(*w, false); });
    grid->addWidget(footer, 3, 0, 1, 6);
    s.full_box = box;
    // Must come after the fields are registered in the state, as it fills them through it.
    reset_full_box(win);
    return box;
}

// Builds the line with the check box that swaps the faces. The check box has to be in the state
// before apply_face runs at the end, since that call gives it its text and tooltip.
QWidget* build_mode_row(MainWindow& win, QWidget* bar) {
    ScaleState& s = state(win);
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
    s.compact_check = check;
    MainWindow* w = &win;
    QObject::connect(check, &QCheckBox::toggled, holder, [w](bool on) {
        if (!on) return;
        // A tick means "the other face", not "compact", so the new choice is the opposite of the
        // present one: from the full box it gives compact, from compact it gives the full box.
        const bool compact = !compact_chosen(*w);
        app_settings()->setValue(SCALE_COMPACT_SETTING, compact ? "1" : "0");
        // Kept in the session as well as in the settings, because compact_chosen looks here first.
        state(*w).compact_mode = compact;
        apply_face(*w, compact);
        focus_for_face(*w, compact);
    });
    apply_face(win, compact_chosen(win));
    return holder;
}

}  // namespace

// Builds the style sheet for the given theme or, without one, for the current theme. If the
// current theme cannot be read, or the name has no palette, the light colours are used.
QString scale_bar_style(const std::optional<std::string>& theme_in) {
    std::string theme = "light";
    if (theme_in) {
        theme = *theme_in;
    } else {
        try {
            theme = current_theme();
        } catch (const std::exception&) {
        }
    }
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
    const auto found = palettes.find(theme);
    const auto& p = found != palettes.end() ? found->second : palettes.at("light");
    const QString a = SCALE_ACCENT, ad = SCALE_ACCENT_DARK;
    // The first arg call takes nine strings, the most one such call accepts, so the tenth place is
    // filled by a second call. The template added after it is filled on its own and counts from %1
    // again.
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

// Opens, closes or flips the bar. The very first call only marks that it happened and returns,
// whatever it asks for; later calls build the controls if needed, decide on visibility, and on
// opening prepare the content before showing it.
void toggle_scale_bar(MainWindow& win, std::optional<bool> show_in) {
    ScaleState& s = state(win);
    if (!std::exchange(s.click_seen, true)) return;  // the start-up hide, before the window shows
    win._ensure_scale_ui();
    QWidget* bar = win.scale_bar;
    if (!bar) return;
    bool show = show_in.value_or(!bar->isVisible());
    // Outside the Prepare mode a request to open turns into a close, so a bar left open is hidden
    // too. An empty mode counts as outside.
    if (effective_mode(win) != modes::AppMode::PREPARE) show = false;
    if (show) {
        guarded_error(logger(), "Preparing the Scale bar failed", [&] {
            // Set anew at each opening so that a theme changed in the meantime is picked up.
            bar->setStyleSheet(scale_bar_style());
            apply_face(win, compact_chosen(win));
            reset_full_box(win);
        });
        win._close_other_overlays("scale");
        // setParent hides a widget, so this has to come before setVisible below.
        if (win.vtk_widget && bar->parentWidget() != win.vtk_widget) bar->setParent(win.vtk_widget);
    }
    bar->setVisible(show);
    if (show) bar->raise();
    win._scale_bar_visible = show;
    if (show) {
        place_bar(win);
        // Places the bar a second time once the event loop has run for a moment. The bar is the
        // context object, so the timer does nothing if it is deleted, and place_bar returns if it
        // was closed meanwhile.
        QTimer::singleShot(50, bar, [w = &win] { place_bar(*w); });
        const char* keys[] = {"scale_last_x", "scale_last_y", "scale_last_z"};
        const std::array<QWidget*, 3> fields{win.scale_x, win.scale_y, win.scale_z};
        const auto settings = app_settings();
        for (int a = 0; a < 3; ++a) {
            auto* field = qobject_cast<QLineEdit*>(fields[a]);
            if (!field) continue;
            // The compact fields get back the text saved by the last successful compact scale, in
            // the form it was typed, or the hint when nothing is stored.
            const QString stored = settings->value(keys[a]).toString().trimmed();
            field->setText(stored.isEmpty() ? QString(SCALE_MM_HINT) : stored);
            field->setCursorPosition(0);
        }
        focus_for_face(win, compact_chosen(win));
        if (win.mode_controls_panel) {
            win.mode_controls_panel->setVisible(true);
            win.mode_controls_panel->raise();
        }
    } else if (win.vtk_widget) {
        // Hands the keyboard back to the 3D view when the bar closes.
        win.vtk_widget->setFocus();
    }
    guarded_debug(logger(), "mode controls panel", [&] { win._update_mode_controls_panel_visibility(); });
    if (win.plt) guarded_debug(logger(), "render", [&] { win.plt->render(); });
}

// Reads the full box as factors in the order X, Y, Z. Each axis passes both the visible text and
// the exact percent behind it; a field that no longer exists passes an empty text.
std::array<double, 3> _scale_box_factors(MainWindow& win) {
    ScaleState& s = state(win);
    std::array<double, 3> factors{};
    for (std::size_t a = 0; a < 3; ++a)
        factors[a] = geom::box_factor(s.pct[a] ? s.pct[a]->text().toStdString() : std::string(), s.exact_pct[a],
                                      axis_char(a));
    return factors;
}

// Reads the compact row. The reference sizes go along because an entry may be a size in
// millimeters, which becomes a factor only relative to the present side.
std::array<double, 3> _parse_scale_fields(MainWindow& win, const std::array<std::string, 3>& texts) {
    const auto sizes = reference_sizes(win);
    // Axis 0 stands for "no axis"; the message for this kind does not use it.
    if (!sizes) throw geom::ScaleError(geom::ScaleErrorKind::NoModel, 0);
    return geom::parse_scale_fields(texts, *sizes);
}

// Scales the displayed body in memory; writing it to disk is left to the caller. The factors are
// checked before anything is touched, and the comparison is written so that NaN is refused as well
// as zero and negative values.
void _apply_scale_factors(MainWindow& win, double sx, double sy, double sz) {
    if (!win.polydata) throw geom::ScaleError(geom::ScaleErrorKind::NoModel, 0);
    const std::array<double, 3> f{sx, sy, sz};
    for (std::size_t a = 0; a < 3; ++a)
        if (!(f[a] > 0.0)) throw geom::ScaleError(geom::ScaleErrorKind::AxisNotPositive, axis_char(a));
    guarded_error(logger(), "Leaving PreSplit failed", [&] { controllers::disable_presplit_if_active(win); });
    // Pre-split planes were made for the body at its old size, so they are dropped together with
    // their display flags before the points move.
    guarded_error(logger(), "Discarding the pre-split failed", [&] {
        if (win.planes_created || (win.show_planes && !win.planes.empty())) {
            controllers::clear_presplit(win, false);
            win.planes_visible = false;
            win.show_planes = false;
            win.planes_created = false;
        }
        win.pending_presplit_planes.reset();
    });
    // Copied only when no reference exists. While it is kept, a further scale starts from it and
    // does not build on the last result: 120 percent applied twice to 10 mm gives 12 mm both
    // times, not 14.4.
    if (!win._scale_reference_polydata) {
        win._scale_reference_polydata = vtkSmartPointer<vtkPolyData>::New();
        win._scale_reference_polydata->DeepCopy(win.polydata);
    }
    auto scaled = vtkSmartPointer<vtkPolyData>::New();
    scaled->DeepCopy(win._scale_reference_polydata);
    if (vtkPoints* points = scaled->GetPoints()) {
        for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
            double p[3];
            points->GetPoint(i, p);
            // The factors act from the origin of the coordinates, not from the middle of the body:
            // a point at x = 10 goes to 12 with factor 1.2, so a body away from the origin also
            // shifts.
            points->SetPoint(i, p[0] * sx, p[1] * sy, p[2] * sz);
        }
        // SetPoint does not mark the points as changed; without this call VTK could go on using
        // bounds computed before the scale.
        points->Modified();
    }
    // The content is copied into the existing object instead of replacing it, so whatever holds a
    // pointer to win.polydata sees the scaled body.
    win.polydata->DeepCopy(scaled);
    win.polydata->Modified();
    win._refresh_mesh();
}

// The name is derived from the current body file; without one there is no target and the result is
// empty.
std::optional<std::filesystem::path> _scaled_mesh_target_path(MainWindow& win) {
    if (!win.current_stl_path()) return std::nullopt;
    return geom::scaled_body_path(*win.current_stl_path());
}

// Turns a ScaleError into a translated sentence, for example ZeroSize with axis Y into "Axis Y has
// zero size."; other exceptions show their own text.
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

// The OK of both faces. The order matters: checks and the project step first, then the factors,
// the size confirmation, a copy of the body, the scale in memory and the file. Until the copy is
// taken this function leaves the mesh as it is; after it, each failure up to the written file goes
// through give_back.
void apply_scale_from_fields(MainWindow& win) {
    if (!controllers::ensure_fine_ready(win)) return;
    const bool compact = compact_chosen(win);
    std::array<std::string, 3> texts;
    {
        const std::array<QWidget*, 3> fields{win.scale_x, win.scale_y, win.scale_z};
        // The compact texts are taken out once; the same strings are parsed below and stored as
        // last values after success.
        for (int a = 0; a < 3; ++a)
            if (auto* f = qobject_cast<QLineEdit*>(fields[a])) texts[a] = f->text().trimmed().toStdString();
    }
    if (!controllers::ensure_project_for_stl_edit(win)) return;
    const QString title = translated("scale dialog title", "Scale");

    // The body on screen before the scale, given back when the scaled body cannot be saved, so
    // that an unsaved scale never reaches a later body written from the display.
    vtkSmartPointer<vtkPolyData> before;
    bool unsaved = false;
    const auto give_back = [&] {
        if (!unsaved || !before || !win.polydata) return;
        // Cleared first so that the body is given back at most once, even if a later path calls
        // this again.
        unsaved = false;
        guarded_error(logger(), "Giving the unscaled body back failed", [&] {
            win.polydata->DeepCopy(before);
            win.polydata->Modified();
            win._refresh_mesh();
        });
    };
    try {
        const std::array<double, 3> f = compact ? _parse_scale_fields(win, texts) : _scale_box_factors(win);
        // Only an exact 1.0 on all three axes counts as unchanged; 100.01 percent on one axis goes
        // ahead. The compact row skips this test.
        if (!compact && f == std::array<double, 3>{1.0, 1.0, 1.0}) {
            QMessageBox::information(&win, title, translated("", "Nothing to change: all values are 100 percent."));
            return;
        }
        const auto sizes = reference_sizes(win);
        if (!sizes) throw geom::ScaleError(geom::ScaleErrorKind::NoModel, 0);
        // Sizes the body would have, for the confirmation: 50 x 40 x 30 with factor 2 gives 100 x
        // 80 x 60. A refusal returns before the body is changed.
        const std::array<double, 3> after{(*sizes)[0] * f[0], (*sizes)[1] * f[1], (*sizes)[2] * f[2]};
        if (!confirm_model_size(&win, after, title, true)) return;

        if (win.polydata) {
            before = vtkSmartPointer<vtkPolyData>::New();
            before->DeepCopy(win.polydata);
        }
        // Set before the scale and not after it, so that an exception halfway through still
        // restores the body.
        unsaved = true;
        _apply_scale_factors(win, f[0], f[1], f[2]);

        // Read before the write, so that it names the body the scale started from;
        // finish_body_replacement needs it below.
        const auto previous = win.current_stl_path();
        const auto target = _scaled_mesh_target_path(win);
        // The fixed name may already be taken by an older scale: that file goes to _backup.
        if (target && previous && *target != *previous && std::filesystem::exists(*target)) {
            const auto folder = target->parent_path();
            // A failed move throws before the write is reached, so the older file is not
            // overwritten; the outer catch then restores the body and shows the reason.
            if (!paint::move_body(*target, paint::backup_destination(folder, *target, false)))
                throw std::runtime_error("cannot move the older " + target->filename().string() + " aside");
        }
        std::optional<std::filesystem::path> written;
        try {
            written = controllers::sync_current_mesh_to_stl(win, target);
        } catch (const std::exception& e) {
            logger().error("Writing the scaled body failed: ", e.what());
            give_back();
            QMessageBox::critical(&win, title, translated("", "Failed to save the scaled model to disk."));
            return;
        }
        // A write can fail without an exception, by returning no path; it is treated like the
        // exception above, with its own message.
        if (!written) {
            give_back();
            QMessageBox::warning(&win, title, translated("", "The scaled model could not be saved to disk."));
            return;
        }
        unsaved = false;  // on disk now; the finish shows the written body or the previous one
        // If the new body could not be loaded, the bar stays open and the typed values are not
        // stored.
        if (!controllers::finish_body_replacement(win, "Scale", *written, previous).loaded) return;
        if (compact) {
            const auto settings = app_settings();
            // The same keys that toggle_scale_bar reads when it fills the compact row; the texts
            // are kept as typed, so "120%" comes back as "120%".
            const char* keys[] = {"scale_last_x", "scale_last_y", "scale_last_z"};
            for (int a = 0; a < 3; ++a) settings->setValue(keys[a], QString::fromStdString(texts[a]));
        }
        guarded_debug(logger(), "HUD size line", [&] {
            const auto now = reference_sizes(win);
            if (!win._overlay_engine || !now) return;
            const QString line = translated("", "Model size (mm): X={x:.1f}  Y={y:.1f}  Z={z:.1f}",
                                            {{"x", (*now)[0]}, {"y", (*now)[1]}, {"z", (*now)[2]}});
            win._overlay_engine->add_text_line("model_size", line.toStdString(), 0, 14);
            win._overlay_engine->relayout_texts();
        });
        toggle_scale_bar(win, false);
    } catch (const std::exception& e) {
        // Has an effect only while a scale is unsaved: an exception raised once the file is
        // written leaves the new body in place. The bar stays open so that the values can be
        // corrected.
        give_back();
        QMessageBox::warning(&win, title, translated("", "Invalid scale: {error}", {{"error", scale_error_text(e).toStdString()}}));
    }
}

// Connects the Scale functions to the window's hooks; it has to run before any of these hooks is
// called. The lambdas keep a plain pointer to the window, which is valid because the hooks are
// stored in that same window.
void install_scale_operations(MainWindow& win) {
    MainWindow* w = &win;
    state(win);
    // This hook takes a plain bool, so flipping the bar with an empty value is possible only by
    // calling toggle_scale_bar directly.
    win.optional_ops.toggle_scale_bar = [w](bool show) { toggle_scale_bar(*w, show); };
    win.optional_ops.scale_bar_style = [] { return scale_bar_style(); };
    win.optional_ops._build_scale_full_box = [w](QWidget* bar) { return build_full_box(*w, bar); };
    win.optional_ops._build_scale_mode_row = [w](QWidget* bar) { return build_mode_row(*w, bar); };
    win.optional_ops._scale_compact_shown = [w] { return compact_chosen(*w); };
    win.optional_ops._apply_scale_box_mode = [w](bool compact) { apply_face(*w, compact); };
    win.optional_ops.apply_scale_from_fields = [w] { apply_scale_from_fields(*w); };
    win.optional_ops._reposition_prepare_scale_controls = [w] { place_bar(*w); };
}

}  // namespace morcela::ui
