// The Colorize options panel: the colours to paint with (filaments of the paint table, the fixed
// palette, custom colours), Paint or Selection, the brush controls, the shared selection tools
// and OK, Reset, Save and Cancel. Inserted into the Prepare options pane while a session runs.

#include "colorize/colorize_brush.hpp"
#include "colorize/colorize_tool.hpp"

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "view/plotter.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/translation.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace morcela::colorize_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.colorize_panel"); }

// The 48 px icon leaves 4 px free on each side of the 56 px button. BTN_SIZE also sets the maximum
// width of the propagation slider, so changing it moves both.
constexpr int BTN_SIZE = 56;
constexpr int ICO_SIZE = 48;
const char* const HUD_BTN_STYLE = "QPushButton { padding: 0px; border-radius: 4px; }";
const char* const BIG_BTN_STYLE = "QPushButton { padding: 4px; font-weight: bold; }";

// The key is the English text itself, so rewording a label also changes the key it is looked up
// by. Placeholders such as {count} are filled from args, and their names have to match. Labels and
// tooltips use two separate contexts, "colorize panel" here and "colorize tooltips" in tip().
QString text(const char* key, const core::TextArgs& args = {}) { return widgets::translated("colorize panel", key, args); }
QString tip(const char* key, const core::TextArgs& args = {}) { return widgets::translated("colorize tooltips", key, args); }

// Plain text format keeps Qt from guessing: a translated string holding < or & is shown as it is
// instead of being read as markup.
QLabel* plain_label(const QString& s, QWidget* parent) {
    auto* label = new QLabel(s, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// For strings that carry tags such as <b> and <br>. Word wrap lets the long key hints break over
// several lines instead of forcing the options pane wider.
QLabel* rich_label(const QString& s, QWidget* parent) {
    auto* label = new QLabel(s, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    return label;
}

// Kept apart from swatch() because pick_custom() also uses it to recolour a slot button that
// already exists. The whole style sheet is replaced, so the border has to be given again with the
// colour.
void style_swatch(QPushButton* button, const Rgb8& rgb) {
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: rgb(%1,%2,%3); border: 1px solid #888; }")
                              .arg(rgb[0])
                              .arg(rgb[1])
                              .arg(rgb[2]));
}

// The height is fixed but the width expands from 10 px, so the swatches of a row share its width
// evenly and a row of eight still fits a narrow pane.
QPushButton* swatch(const Rgb8& rgb, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setFixedHeight(24);
    b->setMinimumWidth(10);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    style_swatch(b, rgb);
    return b;
}

// The icon from the prepare folder, else the icon folder; null when neither has it.
std::optional<QIcon> icon_file(const char* name) {
    for (const QString& candidate : {QStringLiteral("prepare/") + name, QString::fromLatin1(name)})
        if (const auto path = widgets::resolve_icon_path(candidate))
            return QIcon(QString::fromStdString(path->string()));
    // Not an error: tool_button() then shows the text label in place of the icon.
    return std::nullopt;
}

// The label is a fallback, set as the button's text when the icon file is not found, so a missing
// image still leaves a button that can be read. The caller sets the object name, the checkable
// state and the click handler.
QPushButton* tool_button(const char* icon, const QString& label, const QString& tooltip, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setFixedSize(BTN_SIZE, BTN_SIZE);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QString::fromLatin1(HUD_BTN_STYLE));
    if (const auto qi = icon_file(icon)) {
        b->setIcon(*qi);
        b->setIconSize(QSize(ICO_SIZE, ICO_SIZE));
    } else {
        b->setText(label);
    }
    b->setToolTip(tooltip);
    return b;
}

// The layout is made without a parent, so the caller must hand it to addLayout() or setLayout(),
// which then takes ownership. Margins are zero because the frame's own layout already adds 6 px
// around the panel.
QHBoxLayout* row(int spacing) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(spacing);
    return r;
}

}  // namespace

// Builds the whole panel anew on each call. The add_ methods append to the same vertical layout,
// so their order here is the order on screen. They store the widgets the tool needs later in
// refs_, and those meant for the selection session in a local struct that link_selection_panel()
// hands over at the end.
void ColorizeTool::show_options_panel() {
    QBoxLayout* host_layout = services_.options_pane_layout();
    QWidget* host = host_layout ? host_layout->parentWidget() : nullptr;
    // Without a pane the method leaves before hide_options_panel(), so refs_ and the session's
    // widget references stay as they were.
    if (!host) {
        logger().debug("No options pane for the Colorize panel");
        return;
    }
    // Has to come before the add_ calls: it resets refs_, the custom slots and the session's
    // widget references, and would wipe what they store if it ran after them.
    hide_options_panel();
    auto* frame = new QFrame(host);
    frame->setObjectName(QStringLiteral("colorizeOptionsFrame"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(8);

    add_panel_title(frame, layout);
    // A body without a paint table gives an empty palette. The filament section is then left out
    // and the custom colour button takes its plain wording.
    const std::vector<Rgb8> palette = table_palette_.value_or(std::vector<Rgb8>{});
    add_filaments(frame, layout, palette);
    add_fixed_palette(frame, layout);
    add_custom_colours(frame, layout, palette.size());
    add_current_colour(frame, layout);

    // Paint (brush) or Selection.
    smart_select::SelectionPanelRefs selection;
    // Kept in a local because the Selection radio button is made four steps later, in
    // add_selection_mode(), which puts both in one exclusive group.
    QRadioButton* mode_paint = add_paint_mode(frame, layout);
    add_brush_size(frame, layout);
    add_smooth_and_triangles(frame, layout);
    add_status_labels(frame, layout, selection);
    add_selection_mode(frame, layout, mode_paint);
    add_propagation_limit(frame, layout, selection);
    add_touch_up_tools(frame, layout, selection);
    add_select_by_colour(frame, layout);
    add_sphere_size(frame, layout, selection);
    add_ok_save_cancel(frame, layout);
    // Must follow the add_ steps that take `selection`, as it copies the pointers they stored. A
    // step added below this line would leave its widgets unknown to the session.
    link_selection_panel(selection);

    // Inserts before the pane's last item, which therefore stays last: with three items the frame
    // goes to index 2. An empty pane would give -1, which max() turns into 0.
    host_layout->insertWidget(std::max(0, host_layout->count() - 1), frame);
    frame->show();
    // Set last, once the panel is complete. hide_options_panel() finds the frame to remove through
    // this reference, and pick_custom() uses it as the parent of its dialog.
    refs_.frame = frame;
}

// The title and the keys of the panel.
void ColorizeTool::add_panel_title(QFrame* frame, QVBoxLayout* layout) {
    auto* title = plain_label(text("COLORIZE OPTIONS"), frame);
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px; color: #ff7a00;"));
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    layout->addWidget(rich_label(text("<b>CTRL + Click</b> \u2014 SmartSelection<br><b>SHIFT + Click</b> \u2014 Fill to "
                                      "selection<br>Pick a colour, select a region, then <b>OK</b> to apply."),
                                 frame));
}

// Filaments of the paint table, eight to a row.
void ColorizeTool::add_filaments(QFrame* frame, QVBoxLayout* layout, const std::vector<Rgb8>& palette) {
    // Leaves before the heading is added, so no title stands above an empty section.
    if (palette.empty()) return;
    layout->addWidget(plain_label(text("Filaments (existing)"), frame));
    QHBoxLayout* r = nullptr;
    // Filaments beyond MAX_SLOTS get no swatch, even when the table holds more.
    for (std::size_t i = 0; i < palette.size() && i < std::size_t(MAX_SLOTS); ++i) {
        // A new row starts at i = 0, 8, 16 and so on: ten filaments give a row of eight and a row
        // of two.
        if (i % 8 == 0) layout->addLayout(r = row(3));
        // A copy, which the click handler below captures by value. The palette is a local of
        // show_options_panel() and is gone by the time a swatch is clicked.
        const Rgb8 c = palette[i];
        auto* b = swatch(c, frame);
        // Numbered from 1, like the filament number in the tooltip, whereas the palette and custom
        // slot buttons count from 0.
        b->setObjectName(QStringLiteral("colorize_filament_%1").arg(i + 1));
        b->setToolTip(tip("<b>Filament {num}</b><br/>Existing filament of the paint table: rgb({r}, {g}, {b}). Click "
                          "to paint with it. Painting with an existing filament never adds a new filament to the model.",
                          {{"num", (long long)(i + 1)}, {"r", (long long)c[0]}, {"g", (long long)c[1]}, {"b", (long long)c[2]}}));
        connect(b, &QPushButton::clicked, this, [this, c] { set_current_color(c); });
        r->addWidget(b);
    }
}

// The fixed palette, on one row.
void ColorizeTool::add_fixed_palette(QFrame* frame, QVBoxLayout* layout) {
    layout->addWidget(plain_label(text("Palette"), frame));
    QHBoxLayout* r = row(3);
    layout->addLayout(r);
    int i = 0;
    for (const Rgb8& c : FIXED_PALETTE) {
        auto* b = swatch(c, frame);
        b->setObjectName(QStringLiteral("colorize_palette_%1").arg(i++));
        b->setToolTip(tip("<b>Palette color</b><br/>Click to make this the current painting color. A new color counts as "
                          "a new filament on the first stroke or OK; the model is limited to 16 filaments in total."));
        // Although c is a reference in the loop, the capture copies the colour, so the handler
        // holds its own value. The click just changes the current colour; nothing is painted.
        connect(b, &QPushButton::clicked, this, [this, c] { set_current_color(c); });
        r->addWidget(b);
    }
}

// The colour picker and its eight slots, while the table has room for a new filament.
void ColorizeTool::add_custom_colours(QFrame* frame, QVBoxLayout* layout, std::size_t filaments) {
    // The slots and their buttons are cleared together, before the early return, so a full table
    // leaves both empty and no colour from a former panel remains.
    custom_slots_ = {};
    refs_.custom_swatches.clear();
    // With the table full there is no room for a new colour: the button and the slots are not
    // made, and refs_.custom_btn keeps its reset value.
    if (filaments >= std::size_t(MAX_SLOTS)) return;
    // An empty table gives the plain wording. Otherwise the label shows the room left, MAX_SLOTS
    // less the filaments, counted once as the panel is built. The early return above keeps that
    // number at 1 or more.
    auto* custom = new QPushButton(filaments == 0 ? text("Custom color\u2026")
                                                  : text("Add a new filament\u2026 ({count} slot(s) left)",
                                                         {{"count", (long long)(MAX_SLOTS - int(filaments))}}),
                                   frame);
    custom->setObjectName(QStringLiteral("colorize_custom_btn"));
    custom->setToolTip(tip("<b>Custom color</b><br/>Open the color picker to choose any color. The chosen color fills "
                           "the next free slot below and becomes the current painting color."));
    connect(custom, &QPushButton::clicked, this, [this] { pick_custom(); });
    layout->addWidget(custom);
    refs_.custom_btn = custom;
    QHBoxLayout* r = row(3);
    layout->addLayout(r);
    for (int i = 0; i < 8; ++i) {
        // Starts in the neutral colour; pick_custom() restyles the button when it fills the slot
        // of the same index.
        auto* b = swatch(NEUTRAL, frame);
        b->setObjectName(QStringLiteral("colorize_custom_slot_%1").arg(i));
        b->setToolTip(tip("<b>Custom color slot</b><br/>Click to pick a color for this slot with the color picker; click "
                          "the slot again later to reuse that color."));
        connect(b, &QPushButton::clicked, this, [this, i] { pick_custom_slot(i); });
        r->addWidget(b);
        // Pushed in slot order, as pick_custom() uses one index for both custom_slots_ and this
        // list.
        refs_.custom_swatches.push_back(b);
    }
}

// The current colour's label.
void ColorizeTool::add_current_colour(QFrame* frame, QVBoxLayout* layout) {
    auto* current = new QLabel(frame);
    current->setObjectName(QStringLiteral("colorize_current_lbl"));
    current->setTextFormat(Qt::PlainText);
    // The label is created empty. The fixed height keeps the rows below from shifting when it gets
    // its text.
    current->setFixedHeight(20);
    layout->addWidget(current);
    refs_.current_lbl = current;
}

// The Paint mode, the Brush button and its keys.
QRadioButton* ColorizeTool::add_paint_mode(QFrame* frame, QVBoxLayout* layout) {
    // Stays false when brush_allowed() throws a standard exception. The panel then still opens,
    // with the Paint mode and the Brush button disabled and the tooltip for the unavailable case.
    bool allowed = false;
    try {
        allowed = brush_allowed();
    } catch (const std::exception&) {
    }
    auto* mode_paint = new QRadioButton(text("Paint"), frame);
    mode_paint->setObjectName(QStringLiteral("colorize_mode_paint"));
    mode_paint->setEnabled(allowed);
    mode_paint->setToolTip(
        allowed ? tip("<b>Paint mode</b><br/>Brush painting, the main Colorize workflow: you paint directly on the surface "
                      "with the round brush and the current color. Available when the body is linked to the project "
                      "paint table.")
                : tip("<b>Paint mode (unavailable)</b><br/>The brush needs the paint table of the project, and this body is "
                      "not linked to it (no paint sidecar for this file). Use the Selection mode below instead."));
    layout->addWidget(mode_paint);
    refs_.mode_paint = mode_paint;
    // Acts when the radio button turns on and the brush is not already in its mode, so checking
    // the button from code while the brush runs does not enter it a second time. Turning it off
    // does nothing here: the Selection button's handler leaves the brush.
    connect(mode_paint, &QRadioButton::toggled, this, [this](bool on) {
        if (on && !brush_mode()) get_brush().enter();
    });

    auto* brush_btn = tool_button("brush.png", text("Brush"),
                                  tip("<b>Brush</b><br/>Paint with the exact round brush, sized in millimeters at the surface. "
                                      "CTRL + click or drag paints with the current color, ALT + click or drag erases, holding "
                                      "CTRL between two clicks draws a straight line, CTRL + mouse wheel (or + and -) resizes "
                                      "the brush, ESC exits."),
                                  frame);
    brush_btn->setObjectName(QStringLiteral("colorize_brush_btn"));
    brush_btn->setCheckable(true);
    // Strokes on a body not linked to its paint table could never be saved.
    brush_btn->setEnabled(allowed);
    // Connected to clicked, not toggled: setChecked() from code does not emit clicked, so the
    // button can be made to follow the brush's state without toggling the brush again.
    connect(brush_btn, &QPushButton::clicked, this, [this] { toggle_brush(); });
    QHBoxLayout* r = row(4);
    r->addWidget(brush_btn);
    r->addStretch(1);
    layout->addLayout(r);
    refs_.brush_btn = brush_btn;
    auto* brush_help = rich_label(text("<b>CTRL+Click/drag</b> Paint &nbsp;\u00b7&nbsp; <b>ALT+Click/drag</b> Erase "
                                       "&nbsp;\u00b7&nbsp; <b>CTRL held</b> Line &nbsp;\u00b7&nbsp; <b>+/-</b> Size "
                                       "&nbsp;\u00b7&nbsp; <b>ESC</b> Exit"),
                                  frame);
    // Starts hidden and is kept in refs_ so that it can be shown later, like the size row and the
    // smooth triangles box.
    brush_help->hide();
    layout->addWidget(brush_help);
    refs_.brush_help = brush_help;
    return mode_paint;
}

// The brush size, shown while the brush paints.
void ColorizeTool::add_brush_size(QFrame* frame, QVBoxLayout* layout) {
    auto* size_row = new QWidget(frame);
    QHBoxLayout* r = row(4);
    size_row->setLayout(r);
    r->addWidget(plain_label(text("Size (mm):"), size_row));
    auto* slider = new QSlider(Qt::Horizontal, size_row);
    slider->setObjectName(QStringLiteral("colorize_brush_slider"));
    // Slider units are tenths of a millimetre, so 5 to 200 stands for 0.5 to 20.0, the same limits
    // as RADIUS_MIN and RADIUS_MAX. Those constants, this range and the factor of 10 below have to
    // change together.
    slider->setRange(5, 200);
    // Rounded rather than cut, since a decimal radius times ten may land just under the whole
    // number. A radius of 3.0 gives position 30, and the handler turns 30 back into 3.0. The value
    // is set before the handler is connected, so opening the panel does not call set_radius().
    slider->setValue(int(std::lround(brush_radius() * 10.0)));
    slider->setToolTip(tip("<b>Brush size</b><br/>Size of the round brush, in millimeters at the surface (0.5 to 20). "
                           "You can also resize with CTRL + mouse wheel or the + and - keys while painting.<br/>"
                           "<i>parameter name: brush_size</i>"));
    auto* value = plain_label(QString::number(brush_radius(), 'f', 1), size_row);
    r->addWidget(slider, 1);
    r->addWidget(value);
    refs_.brush_slider = slider;
    refs_.brush_val_lbl = value;
    connect(slider, &QSlider::valueChanged, this, [this](int v) { get_brush().set_radius(v / 10.0); });
    // Hiding the container hides the label, slider and value together, which is why they sit in a
    // widget of their own and not in a bare layout.
    size_row->hide();
    layout->addWidget(size_row);
    refs_.brush_slider_row = size_row;
}

// Smooth triangles on Save and the triangles preview.
void ColorizeTool::add_smooth_and_triangles(QFrame* frame, QVBoxLayout* layout) {
    auto* smooth = new QCheckBox(text("Smooth triangles (exact borders on Save)"), frame);
    smooth->setChecked(smooth_);
    smooth->setToolTip(tip("<b>Smooth triangles</b><br/>When checked, at Save time the faces touched by the brush are "
                           "re-triangulated so the mesh follows the exact border of the strokes, with graded triangles of "
                           "about 0.5 mm. Nothing is computed while painting; the whole pass runs once when you press Save. "
                           "Sharper paint borders, at the cost of a longer Save and more triangles.<br/>"
                           "<i>parameter name: smooth_triangles</i>"));
    // The box just stores the choice in smooth_, which outlives the panel: a rebuilt panel reads
    // it back as its initial state.
    connect(smooth, &QCheckBox::toggled, this, [this](bool on) { smooth_ = on; });
    smooth->hide();
    layout->addWidget(smooth);
    refs_.smooth_chk = smooth;

    auto* triangles = new QPushButton(text("Preview triangles"), frame);
    triangles->setObjectName(QStringLiteral("colorize_triangles_btn"));
    triangles->setCheckable(true);
    // Takes the view's present setting before the handler is connected, so opening the panel
    // neither sets the preview again nor rebuilds the overlay.
    triangles->setChecked(services_.triangles_preview());
    triangles->setToolTip(tip("<b>Preview triangles</b><br/>Show the edges of the triangles created by the painting (brush "
                              "strokes and re-cut faces), tinted from the surface color. Display only: the geometry and the "
                              "paint data are never modified by this preview."));
    // The preview setting changes first because the overlay draws its edges according to it; the
    // frame is asked for last. brush_ is tested directly instead of calling get_brush(), since
    // without a brush there is no overlay to rebuild.
    connect(triangles, &QPushButton::toggled, this, [this](bool on) {
        services_.set_triangles_preview(on, false);
        if (brush_) brush_->rebuild_overlay();
        services_.render();
    });
    layout->addWidget(triangles);
    refs_.triangles_btn = triangles;
}

// The session's status and selection lines.
void ColorizeTool::add_status_labels(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection) {
    auto* status = new QLabel(frame);
    status->setObjectName(QStringLiteral("colorize_status_label"));
    status->setTextFormat(Qt::PlainText);
    status->setStyleSheet(QStringLiteral("color: palette(highlight);"));
    layout->addWidget(status);
    refs_.status = status;
    auto* info = new QLabel(frame);
    info->setTextFormat(Qt::PlainText);
    info->setStyleSheet(QStringLiteral("color: palette(mid);"));
    layout->addWidget(info);
    // The same label also goes into refs_.status, so the tool and the selection session share one
    // status line and a message from either replaces the other's.
    selection.status_label = status;
    selection.sel_info_label = info;
}

// A smart selection tool button named after its action.
QPushButton* ColorizeTool::smart_button(QFrame* frame, const char* action, const QString& label, const QString& tooltip) {
    // The action forms three names: "minus" gives the icon smart_minus.png, the object name
    // colorize_minus_btn and the argument of smart(). An action therefore needs all three to
    // agree. The joined string is a temporary that lives until tool_button() returns, which is
    // long enough as the icon is loaded inside that call.
    auto* b = tool_button((std::string("smart_") + action + ".png").c_str(), label, tooltip, frame);
    b->setObjectName(QStringLiteral("colorize_%1_btn").arg(QString::fromLatin1(action)));
    // An owned copy for the handler, which runs long after this call and so does not depend on the
    // caller's pointer.
    const std::string name = action;
    connect(b, &QPushButton::clicked, this, [this, name] { smart(name); });
    return b;
}

// The Selection mode, exclusive with Paint, and its shrink, grow, stop and reset tools.
void ColorizeTool::add_selection_mode(QFrame* frame, QVBoxLayout* layout, QRadioButton* mode_paint) {
    auto* mode_select = new QRadioButton(text("Selection"), frame);
    mode_select->setObjectName(QStringLiteral("colorize_mode_select"));
    // Selection is the starting mode. It is checked before the handler is connected, so building
    // the panel does not call exit_brush().
    mode_select->setChecked(true);
    mode_select->setToolTip(tip("<b>Selection mode</b><br/>Historical workflow: select a region first (CTRL + click smart "
                                "selection, SHIFT + click fill, Paint and Sphere touch-up), then press OK to apply the "
                                "current color to it."));
    connect(mode_select, &QRadioButton::toggled, this, [this](bool on) {
        if (on) exit_brush();
    });
    layout->addWidget(mode_select);
    refs_.mode_select = mode_select;
    // The group makes the two modes exclusive: checking one unchecks the other and both emit
    // toggled. Its parent is the frame, so it goes away with the panel.
    auto* group = new QButtonGroup(frame);
    group->setExclusive(true);
    group->addButton(mode_paint);
    group->addButton(mode_select);

    QHBoxLayout* r = row(4);
    r->addWidget(smart_button(frame, "minus", QStringLiteral("\u2212"),
                              tip("<b>Shrink selection</b><br/>Remove one ring of faces all around the selection border. Useful "
                                  "to pull the border back from a sharp edge after a propagation that went slightly too far.")));
    r->addWidget(smart_button(frame, "plus", QStringLiteral("+"),
                              tip("<b>Grow selection</b><br/>Add one ring of faces all around the selection border. Useful to "
                                  "push the border past small defects without changing the propagation limit.")));
    r->addWidget(smart_button(frame, "stop", text("Stop"),
                              tip("<b>Stop</b><br/>Stop the automatic propagation scan while it is still running. The faces "
                                  "already selected are kept; the selection simply stops growing.")));
    // Made with tool_button() and not smart_button() because it calls the tool's own reset()
    // instead of passing an action to smart(). Its icon and object name do not follow the pattern
    // of the smart buttons either.
    auto* reset_btn = tool_button("smart_erase.png", text("Reset"),
                                  tip("<b>Reset selection</b><br/>Clear the current working selection. Colors already "
                                      "applied with OK are kept."),
                                  frame);
    reset_btn->setObjectName(QStringLiteral("colorize_reset_btn"));
    connect(reset_btn, &QPushButton::clicked, this, [this] { reset(); });
    r->addWidget(reset_btn);
    r->addStretch(1);
    layout->addLayout(r);
}

// Propagation limit, shared with Extract.
void ColorizeTool::add_propagation_limit(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection) {
    smart_select::SmartSelectSession* session = session_;
    auto* prop = new QSlider(Qt::Horizontal, frame);
    prop->setObjectName(QStringLiteral("colorize_prop_slider"));
    prop->setRange(5, 150);
    // Without a session the slider shows 100 and is left unconnected below, so moving it has no
    // effect.
    prop->setValue(session ? session->smart_prop_pct : 100);
    // At most the width of a tool row; narrower when the pane is.
    prop->setMaximumWidth(4 * BTN_SIZE + 12);
    prop->setMinimumWidth(60);
    prop->setToolTip(tip("<b>Propagation limit</b><br/>How far the smart selection is allowed to spread from the clicked "
                         "face. The value maps to the angle tolerance between neighbouring faces: low values stop at the "
                         "slightest crease, high values cross soft edges and select larger areas. The automatic scan tunes "
                         "this value; move the slider to override it, the selection is recomputed on release.<br/>"
                         "Recommended: keep the auto-tuned value, lower it if the selection leaks outside the area you "
                         "want.<br/><i>parameter name: smart_propagation_limit</i>"));
    auto* prop_val = plain_label(QStringLiteral("%1%").arg(prop->value()), frame);
    // Wide enough for the longest value and fixed, so the slider beside it does not change length
    // as the text goes from 5% to 150%.
    prop_val->setFixedWidth(36);
    QHBoxLayout* r = row(4);
    r->addWidget(prop, 1);
    r->addWidget(prop_val);
    layout->addLayout(r);
    selection.prop_slider = prop;
    selection.prop_val_lbl = prop_val;
    // Connected after setValue(), so the initial position does not write a limit or a status
    // message into the session.
    if (session) connect_propagation_limit(session, prop, prop_val);
}

// The slider sets the session's limit; a cancelled recompute on release puts the previous one back.
void ColorizeTool::connect_propagation_limit(smart_select::SmartSelectSession* session, QSlider* prop, QLabel* prop_val) {
    // Held by a shared pointer because the press and release handlers both need the same value
    // after this method has returned. It starts at the slider's value in case a release comes
    // without a press before it.
    auto drag_start = std::make_shared<int>(prop->value());
    // The session is the context object of these connections, so Qt drops them when it is
    // destroyed and the raw pointer they capture is not used afterwards.
    connect(prop, &QSlider::sliderPressed, session, [session, drag_start] { *drag_start = session->smart_prop_pct; });
    connect(prop, &QSlider::valueChanged, session, [session, prop_val](int v) {
        prop_val->setText(QStringLiteral("%1%").arg(v));
        // While a scan runs, only the percentage text follows the slider. The session's limit, the
        // selector's tolerance and the status line are left alone.
        if (session->scan_running()) return;
        session->smart_prop_pct = v;
        // The angle tolerance in degrees is a tenth of the slider's value: 100 gives 10.0 degrees
        // and 45 gives 4.5. Without a selector the percentage alone is kept. The selection itself
        // is not recomputed here but on release, so a drag does not start one recompute per step.
        if (session->_selector()) session->_selector()->flat_tol_deg = v / 10.0;
        session->set_status(QStringLiteral("Limit: %1%").arg(v));
    });
    connect(prop, &QSlider::sliderReleased, session, [session, prop, prop_val, drag_start] {
        // Undoes the whole drag when the recompute was cancelled, so the limit shown again matches
        // the one in force before it. Pressed at 100, dragged to 60 and cancelled: slider, text
        // and limit return to 100 and the tolerance to 10.0 degrees.
        if (session->refresh_tol_selection() == "cancelled") {
            // Keeps setValue() from running the valueChanged handler. What that handler would have
            // updated is therefore written by hand below; anything added to it later must be added
            // here too.
            const QSignalBlocker block(prop);
            prop->setValue(*drag_start);
            prop_val->setText(QStringLiteral("%1%").arg(*drag_start));
            session->smart_prop_pct = *drag_start;
            if (session->_selector()) session->_selector()->flat_tol_deg = *drag_start / 10.0;
            session->set_status(QStringLiteral("Limit: %1%").arg(*drag_start));
        }
    });
}

// Paint and Sphere touch-up, Fill and Clean.
void ColorizeTool::add_touch_up_tools(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection) {
    // Despite the shared label, this tool edits the selection through smart("paint") and has
    // nothing to do with the colour brush of add_paint_mode(). It is not made by smart_button()
    // because it is checkable, its icon lacks the smart_ prefix and its object name differs.
    auto* paint_sel = tool_button("paint.png", text("Paint"),
                                  tip("<b>Paint</b><br/>Paint the selection face by face with the mouse: CTRL + click or drag "
                                      "adds faces, ALT + click or drag removes them, ESC exits. For touching up the border "
                                      "after a smart selection, or selecting details too small for propagation."),
                                  frame);
    paint_sel->setObjectName(QStringLiteral("colorize_face_paint_btn"));
    paint_sel->setCheckable(true);
    connect(paint_sel, &QPushButton::clicked, this, [this] { smart("paint"); });
    auto* sphere = tool_button("paintsphere.png", text("Sphere"),
                               tip("<b>Paint sphere</b><br/>Paint the selection with a spherical brush: every face inside the "
                                   "sphere is selected at once. CTRL + click or drag paints, ALT + click or drag erases, CTRL "
                                   "+ mouse wheel (or + and -, or the Size slider) resizes the sphere, ESC exits. Much faster "
                                   "than Paint for large areas."),
                               frame);
    sphere->setObjectName(QStringLiteral("colorize_sphere_btn"));
    sphere->setCheckable(true);
    connect(sphere, &QPushButton::clicked, this, [this] { smart("paintsphere"); });
    QHBoxLayout* r = row(4);
    r->addWidget(paint_sel);
    r->addWidget(sphere);
    r->addWidget(smart_button(frame, "fill", text("Fill"),
                              tip("<b>Fill</b><br/>Fill the unselected islands enclosed inside the selection, and correct the "
                                  "narrow tongues that penetrate the border from outside, so the applied color covers a "
                                  "clean, hole-free region.")));
    r->addWidget(smart_button(frame, "clean", text("Clean"),
                              tip("<b>Clean</b><br/>Clean the selection border: remove the isolated faces, spikes and narrow "
                                  "bridges, for a cleaner color border.")));
    r->addStretch(1);
    layout->addLayout(r);
    // The session gets both checkable buttons, which lets it keep their checked state in step with
    // the tool in use. The one-shot buttons are not handed over.
    selection.paint_btn = paint_sel;
    selection.sphere_btn = sphere;
}

// Select by colour on SHIFT + click.
void ColorizeTool::add_select_by_colour(QFrame* frame, QVBoxLayout* layout) {
    smart_select::SmartSelectSession* session = session_;
    auto* by_colour = new QCheckBox(text("Select by color (SHIFT+click)"), frame);
    // Unchecked when there is no session, and then not connected either. With one, the box starts
    // from the session's flag, which is the single place the choice is stored.
    by_colour->setChecked(session && session->select_by_color);
    by_colour->setToolTip(tip("<b>Select by color</b><br/>When checked, SHIFT + click selects the contiguous area of the "
                              "same color as the clicked face, instead of filling up to the selection. The quickest way "
                              "to grab an already colored zone and repaint it.<br/><i>parameter name: select_by_color</i>"));
    if (session) connect(by_colour, &QCheckBox::toggled, session, [session](bool on) { session->select_by_color = on; });
    layout->addWidget(by_colour);
}

// The keys and size of the sphere, and the keys of Paint, shown while each paints.
void ColorizeTool::add_sphere_size(QFrame* frame, QVBoxLayout* layout, smart_select::SelectionPanelRefs& selection) {
    smart_select::SmartSelectSession* session = session_;
    auto* sphere_help = rich_label(text("<b>CTRL+Click</b> Paint &nbsp;\u00b7&nbsp; <b>ALT+Click</b> Erase &nbsp;\u00b7&nbsp; "
                                        "<b>+/-</b> Size &nbsp;\u00b7&nbsp; <b>ESC</b> Exit"),
                                   frame);
    sphere_help->hide();
    layout->addWidget(sphere_help);
    auto* sphere_row = new QWidget(frame);
    auto* sphere_slider = new QSlider(Qt::Horizontal, sphere_row);
    auto* sphere_val = plain_label(QStringLiteral("5.0"), sphere_row);
    QHBoxLayout* r = row(4);
    sphere_row->setLayout(r);
    r->addWidget(plain_label(text("Size:"), sphere_row));
    // Positions on the slider, not millimetres: the handler passes the raw value to the session,
    // unlike the brush slider, which divides by ten before it calls set_radius().
    sphere_slider->setRange(0, 1000);
    sphere_slider->setToolTip(tip("<b>Brush size</b><br/>Radius of the spherical brush, from 0.1 to 500 mm. You can "
                                  "also resize with CTRL + mouse wheel or the + and - keys while painting.<br/>"
                                  "<i>parameter name: sphere_radius</i>"));
    r->addWidget(sphere_slider, 1);
    r->addWidget(sphere_val);
    sphere_row->hide();
    layout->addWidget(sphere_row);
    if (session)
        connect(sphere_slider, &QSlider::valueChanged, session, [session](int v) { session->on_sphere_slider_changed(v); });
    auto* paint_help = rich_label(QStringLiteral("<b>CTRL+Click/drag</b> Paint &nbsp;\u00b7&nbsp; <b>ALT+Click/drag</b> Erase "
                                                 "&nbsp;\u00b7&nbsp; <b>ESC</b> Exit"),
                                  frame);
    paint_help->hide();
    layout->addWidget(paint_help);
    // The hidden widgets are handed over so that the session can show those that belong to the
    // tool in use. The slider and its value go along, to be kept up to date when the size changes
    // by wheel or key.
    selection.sphere_help = sphere_help;
    selection.sphere_slider_row = sphere_row;
    selection.sphere_slider = sphere_slider;
    selection.sphere_val_lbl = sphere_val;
    selection.paint_help = paint_help;
}

// OK, then Save and Cancel, under a line.
void ColorizeTool::add_ok_save_cancel(QFrame* frame, QVBoxLayout* layout) {
    auto* line = new QFrame(frame);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    auto* ok = new QPushButton(text("OK (apply colour)"), frame);
    ok->setObjectName(QStringLiteral("colorize_apply_btn"));
    ok->setStyleSheet(QString::fromLatin1(BIG_BTN_STYLE));
    // Starts disabled; the reference kept in refs_.apply_btn is what allows it to be enabled
    // later.
    ok->setEnabled(false);
    ok->setToolTip(tip("<b>OK</b><br/>Apply the current color to the selected faces, then clear the selection, ready for the "
                       "next region. The changes stay in the session until Save."));
    // The zero timer runs apply() from the event loop, once the button's click handling has ended.
    // Save and Cancel do the same, so work that may take down the panel does not start inside a
    // signal of one of its buttons. With the tool as context, the call is dropped if the tool is
    // destroyed first.
    connect(ok, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, [this] { apply(); }); });
    layout->addWidget(ok);
    refs_.apply_btn = ok;
    auto* save_btn = new QPushButton(text("Save"), frame);
    save_btn->setObjectName(QStringLiteral("colorize_save_btn"));
    save_btn->setStyleSheet(QString::fromLatin1(BIG_BTN_STYLE));
    save_btn->setToolTip(tip("<b>Save</b><br/>Save the colors of the session to the piece and its paint data."));
    connect(save_btn, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, [this] { save(); }); });
    auto* cancel_btn = new QPushButton(text("Cancel"), frame);
    cancel_btn->setObjectName(QStringLiteral("colorize_cancel_btn"));
    cancel_btn->setStyleSheet(QString::fromLatin1(BIG_BTN_STYLE));
    cancel_btn->setToolTip(tip("<b>Cancel</b><br/>Leave Colorize and discard the color changes of the session; the piece "
                               "returns to its state before the session."));
    connect(cancel_btn, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, [this] { cancel(); }); });
    QHBoxLayout* r = row(4);
    r->addWidget(save_btn);
    r->addWidget(cancel_btn);
    layout->addLayout(r);
    refs_.save_btn = save_btn;
    refs_.cancel_btn = cancel_btn;
}

// The selection session drives its own widgets of this panel.
void ColorizeTool::link_selection_panel(const smart_select::SelectionPanelRefs& selection) {
    if (!session_) return;
    // A reference to the session's own struct, so the assignments take effect there at once.
    // Members are copied one by one: a widget reference newly filled by an add_ method reaches the
    // session only if a line for it is added here.
    smart_select::SelectionPanelRefs& srefs = session_->panel();
    srefs.prop_slider = selection.prop_slider;
    srefs.prop_val_lbl = selection.prop_val_lbl;
    srefs.paint_btn = selection.paint_btn;
    srefs.paint_help = selection.paint_help;
    srefs.sphere_btn = selection.sphere_btn;
    srefs.sphere_help = selection.sphere_help;
    srefs.sphere_slider_row = selection.sphere_slider_row;
    srefs.sphere_slider = selection.sphere_slider;
    srefs.sphere_val_lbl = selection.sphere_val_lbl;
    srefs.status_label = selection.status_label;
    srefs.sel_info_label = selection.sel_info_label;
}

// Can be called with no panel open, as show_options_panel() does before the first build: the frame
// is tested, and the rest just resets empty state.
void ColorizeTool::hide_options_panel() {
    if (refs_.frame) {
        refs_.frame->hide();
        // Deletion waits for the event loop, so a panel can be removed from a handler of one of
        // its own widgets. It is hidden first because the old frame lives on for a moment and
        // would otherwise show beside a new one.
        refs_.frame->deleteLater();
    }
    // The references are dropped right away, not when the widgets are really deleted, so later
    // code does not update a frame that is on its way out.
    refs_ = ColorizePanelRefs{};
    // Custom colours last as long as the panel: closing or rebuilding it forgets the slots, while
    // current_rgb_ is not touched here.
    custom_slots_ = {};
    // The session may outlive the panel, so its pointers into it have to be cleared as well.
    if (session_) session_->panel() = smart_select::SelectionPanelRefs{};
}

void ColorizeTool::pick_custom() {
    QWidget* parent = refs_.frame ? static_cast<QWidget*>(refs_.frame.data()) : services_.window_widget();
    // The dialog opens on the current colour and blocks here until it is closed, while events go
    // on being handled.
    const QColor colour = QColorDialog::getColor(QColor(current_rgb_[0], current_rgb_[1], current_rgb_[2]), parent,
                                                 text("Pick a colour"));
    // A cancelled dialog returns an invalid colour; the slots and the current colour then stay as
    // they are.
    if (!colour.isValid()) return;
    const Rgb8 rgb{std::uint8_t(colour.red()), std::uint8_t(colour.green()), std::uint8_t(colour.blue())};
    // The last slot is the fallback when no slot is free, so once all are filled each further pick
    // replaces the last one and the earlier colours stay. With slots 0 and 1 filled, the loop
    // stops at 2.
    std::size_t slot = custom_slots_.size() - 1;
    for (std::size_t i = 0; i < custom_slots_.size(); ++i)
        if (!custom_slots_[i]) {
            slot = i;
            break;
        }
    custom_slots_[slot] = rgb;
    // The colour is stored even when there is no button to show it, for example when a full
    // filament table left the swatch list empty.
    if (slot < refs_.custom_swatches.size() && refs_.custom_swatches[slot]) style_swatch(refs_.custom_swatches[slot], rgb);
    set_current_color(rgb);
}

void ColorizeTool::pick_custom_slot(int index) {
    // The index is checked before the slot is read, with the signed test first, since a negative
    // value cast to std::size_t would become a huge index.
    if (index < 0 || index >= int(custom_slots_.size()) || !custom_slots_[std::size_t(index)]) return;
    set_current_color(*custom_slots_[std::size_t(index)]);
}

}  // namespace morcela::colorize_ui
