// The Extract panel's widgets: the selection buttons, Smooth border, the Type of Cut group with
// each mode's parameters and the tenon options, the previews' OK and Cancel, and Exit.
#include "extract/extract_panel.hpp"

#include "core/utils.hpp"
#include "extract/extract_tool.hpp"
#include "smart_select/selection_display.hpp"
#include "widgets/preview_button.hpp"
#include "widgets/translation.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace morcela::extract_ui {

namespace {

// Brings a button into its scroll area's view each time it is shown: the previews' OK and
// Cancel sit low in the panel, below the fold of a low window.
class RevealWhenShown : public QObject {
public:
    using QObject::QObject;

protected:
    // The filter watches the previews' answer buttons and scrolls one into view when it receives a
    // Show event. It returns false in every case, so the button still handles the event itself;
    // returning true would swallow it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The isWidgetType test is what makes the static_cast to QWidget below valid, since an
        // event filter can be installed on any QObject.
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            // After the layout has placed it.
            QTimer::singleShot(0, this, [button = QPointer<QWidget>(static_cast<QWidget*>(watched))] {
                // The call runs on a later turn of the event loop, when the button may already be
                // deleted or hidden again. The QPointer turns null in the first case and isVisible
                // is false in the second. The timer also has the filter as its context, so nothing
                // runs once the filter is gone.
                if (!button || !button->isVisible()) return;
                // Climbs the parents from the button and stops at the nearest scroll area. An
                // outer scroll area around that one is not moved, and without any scroll area the
                // loop ends with no effect.
                for (QWidget* w = button->parentWidget(); w; w = w->parentWidget())
                    if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
                        scroll->ensureWidgetVisible(button);
                        return;
                    }
            });
        }
        return false;
    }
};

const char* const HUD_BTN_STYLE = "QPushButton { padding: 0px; border-radius: 4px; }";
const char* const WIDE_BTN_STYLE = "QPushButton { padding: 2px; text-align: left; }";
const char* const OK_STYLE = "QPushButton { padding: 4px; font-weight: bold; }";

// The English text itself is the lookup key, here under the context "extract panel" and below
// under "extract tooltips". Rewording a label or a tooltip therefore changes its key, and its
// translation entry has to change with it.
QString tr_panel(const char* key) { return widgets::translated("extract panel", key); }
QString tip(const char* key) { return widgets::translated("extract tooltips", key); }

// The first picture found among resources/icons/prepare/<name> and resources/icons/<name>.
QIcon qicon(const std::string& name) {
    // The prepare folder comes first, so a picture there wins over one of the same name in the
    // general icons folder. add_image_label searches the same two folders the other way round, so
    // the same name can give different pictures in the two helpers.
    for (const auto& path : {core::resource_path({"resources", "icons", "prepare", name}),
                             core::resource_path({"resources", "icons", name})}) {
        // With an error_code the file test reports a missing or unreadable path as false instead
        // of throwing, so a lost resource costs an icon and does not break the building of the
        // panel.
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) return QIcon(QString::fromStdString(path.string()));
    }
    // A null icon is the signal for "no picture". hud_btn and fill_option answer it with a text
    // label, and set_icon by leaving the button as it was.
    return {};
}

// A left-aligned picture label (empty when the picture is missing), max_width wide at most.
QLabel* add_image_label(QWidget* parent, QBoxLayout* layout, const std::string& name, int max_width = 180) {
    // The label is added to the layout before any picture is looked for, so the caller gets a
    // valid label, and the layout keeps its item, even when no file is found.
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignLeft);
    layout->addWidget(label);
    for (const auto& path : {core::resource_path({"resources", "icons", name}),
                             core::resource_path({"resources", "icons", "prepare", name})}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        QPixmap picture(QString::fromStdString(path.string()));
        if (!picture.isNull()) {
            // Pictures are only scaled down, never up, and the height follows the width: with a
            // limit of 180, a 360 x 200 picture becomes 180 x 100, while one 120 wide stays as it
            // is.
            if (picture.width() > max_width) picture = picture.scaledToWidth(max_width, Qt::SmoothTransformation);
            label->setPixmap(picture);
        }
        // The first file that exists ends the search, even if it could not be read as a picture.
        // In that case the label stays empty and the second folder is not tried.
        break;
    }
    return label;
}

// Without a picture the button is left untouched, so text given to it beforehand stays as the
// fallback. Callers need no check of their own.
void set_icon(QPushButton* button, const char* name, int size) {
    const QIcon icon = qicon(name);
    if (icon.isNull()) return;
    button->setIcon(icon);
    button->setIconSize(QSize(size, size));
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The layout is created without a parent. The caller must pass it to addLayout of another layout,
// which then takes ownership of it; until then nothing would delete it.
QHBoxLayout* row_layout(int spacing = 4) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// The tenon's two pictures side by side, each under its caption; greyed.
QWidget* tenon_pictures(QWidget* parent) {
    auto* pictures = new QWidget(parent);
    // Disabling the container is enough to grey everything in it: child widgets created under a
    // disabled parent take over its disabled state, so the labels below need no call of their own.
    pictures->setEnabled(false);
    auto* columns = new QHBoxLayout(pictures);
    columns->setContentsMargins(0, 0, 0, 0);
    // Each entry gives the caption, the file and the width limit of one column. The widths differ
    // because the limit goes to add_image_label per picture: 110 for the first and 64 for the
    // second.
    for (auto [caption, picture, width] : {std::tuple{"Type of Tenons", "single_tenon_mal-fem.png", 110},
                                          std::tuple{"Tenon Template", "Pyramide64.png", 64}}) {
        auto* column = new QVBoxLayout;
        column->addWidget(new QLabel(tr_panel(caption), pictures));
        add_image_label(pictures, column, picture, width);
        columns->addLayout(column);
    }
    return pictures;
}

}  // namespace

// Builds one square selection button from its action name, which serves three purposes. For
// "minus" the object name is extract_minus_btn, the picture is smart_minus.png and the click sends
// "minus" to the session's handle_smart_action. Renaming an action therefore also changes the
// picture that is looked up and the object name.
QPushButton* ExtractPanel::hud_btn(const char* action, const QString& label, const QString& tooltip) {
    auto* b = new QPushButton(this);
    b->setObjectName(QStringLiteral("extract_%1_btn").arg(QString::fromLatin1(action)));
    b->setToolTip(tooltip);
    b->setFixedSize(PANEL_BTN_SIZE, PANEL_BTN_SIZE);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(HUD_BTN_STYLE);
    const std::string icon_name = std::string("smart_") + action + ".png";
    // The label is a fallback and appears only when the picture is missing, because the fixed
    // square has no room planned for both. add_brushes relies on this when it later swaps in its
    // own pictures and removes the text.
    if (const QIcon icon = qicon(icon_name); !icon.isNull()) {
        b->setIcon(icon);
        b->setIconSize(QSize(PANEL_ICO_SIZE, PANEL_ICO_SIZE));
    } else {
        b->setText(label);
    }
    // The action is copied into a string because the lambda runs long after this call has
    // returned; it must not depend on how long the caller's character pointer stays valid.
    const std::string name = action;
    connect(b, &QPushButton::clicked, this, [this, name] {
        // The session is asked for at each click rather than captured, because it can be absent.
        // Without one, the click does nothing.
        if (smart_select::SmartSelectSession* session = tool_.session()) session->handle_smart_action(name);
    });
    return b;
}

// Builds one type-of-cut button. The mode string names the button, for example
// extract_mode_patch_btn, is stored on it as the fill_mode property, and is compared with the
// state to set the check mark, so the same spelling must be used for the state, the property and
// the session's fill mode.
QPushButton* ExtractPanel::fill_option(const char* mode, const char* icon, const char* label, const QString& tooltip) {
    auto* b = new QPushButton(this);
    b->setObjectName(QStringLiteral("extract_mode_%1_btn").arg(QString::fromLatin1(mode)));
    b->setCheckable(true);
    b->setProperty("fill_mode", QString::fromLatin1(mode));
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(tooltip);
    if (const QIcon i = qicon(icon); !i.isNull()) {
        b->setIcon(i);
        b->setIconSize(QSize(56, 56));
    } else {
        b->setText(QString::fromUtf8(label));
    }
    b->setFixedSize(64, 64);
    // The check mark is set before add_cut_modes puts the button into its group and connects the
    // group's signal. Restoring the stored mode therefore does not count as a choice by the user.
    b->setChecked(state_.fill_mode == mode);
    return b;
}

// Resets the transient state first, then creates the widgets from top to bottom and finally shows
// the blocks of the current mode. Each step reads its starting values from the state and stores
// its widgets in refs_, so the state has to be settled before the first step runs.
void ExtractPanel::build() {
    smart_select::SmartSelectSession* session = tool_.session();
    // Stands in for the session's references when there is no session, so that the steps can write
    // to srefs without testing for null. It is destroyed when build returns, so no lambda or
    // member may keep a reference to srefs.
    smart_select::SelectionPanelRefs unused;
    smart_select::SelectionPanelRefs& srefs = session ? session->panel() : unused;
    // A stored mode that does not parse falls back to interlocking. This must come before the mode
    // buttons are made, since fill_option checks a button by comparing its mode with this string;
    // an unknown string would leave all three unchecked.
    if (!extract::parse_fill_mode(state_.fill_mode)) state_.fill_mode = "interlocking";
    state_.reset_for_panel_build();
    if (session) {
        // Smooth border and Clean are created unchecked, so the session's two flags are cleared to
        // match. Otherwise a flag left on from an earlier panel would keep working behind a button
        // that shows it as off.
        session->smooth_border = false;
        session->clean_active = false;
        session->fill_mode = state_.fill_mode;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(8);
    // Never squeezed below its contents: the Options pane scrolls instead.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    // The fixed vertical policy holds the panel at the height its layout asks for, so it is not
    // stretched when the pane is taller than its contents.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    add_title_and_help(layout);
    add_smart_button(layout);
    add_status_labels(layout, srefs);
    add_selection_actions(layout);
    add_propagation_limit(layout, srefs);
    add_brushes(layout, srefs);
    add_fill_options(layout, session);
    add_brush_helps(layout, srefs);
    layout->addWidget(separator(this));
    add_smooth_border(layout, srefs, session);

    // Type of Cut.
    auto* group_box = new QGroupBox(tr_panel("Type of Cut"), this);
    auto* group_layout = new QVBoxLayout(group_box);
    group_layout->setContentsMargins(6, 6, 6, 6);
    group_layout->setSpacing(4);
    add_cut_modes(group_box, group_layout);
    // This step has to run before add_run_button, which copies refs_.preview_btn into the
    // session's references. In the other order the session would receive a null pointer.
    add_preview_row(group_box, group_layout);
    add_interlocking_block(group_box, group_layout);
    add_tenon_section(group_box, group_layout, srefs);
    add_offset_block(group_box, group_layout);
    layout->addWidget(group_box);

    // Extract geometry, the previews' OK and Cancel, Exit.
    add_run_button(layout, srefs);
    add_preview_answers(layout);
    add_exit_button(layout);

    // Comes last because it switches the parameter blocks according to the mode, and those blocks
    // and their references exist only after the steps above. The mode buttons themselves send
    // nothing while the panel is being built.
    apply_mode_panels(state_.fill_mode);
}

// The title and the mouse and keyboard help.
void ExtractPanel::add_title_and_help(QVBoxLayout* layout) {
    auto* title = new QLabel(tr_panel("EXTRACT OPTIONS"), this);
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 14px; color: #ff7a00;"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* help = new QLabel(tr_panel("<b>CTRL + Click</b> — SmartSelection<br><b>SHIFT + Click</b> — Fill to selection<br>"
                                     "<b>CTRL + Z</b> — Undo &nbsp;·&nbsp; <b>CTRL + Y</b> — Redo<br><b>CTRL + S</b> — "
                                     "Save selection &nbsp;·&nbsp; <b>CTRL + L</b> — Load"),
                            this);
    // The format is set explicitly instead of being detected from the text, so a translated
    // version is read as markup too.
    help->setTextFormat(Qt::RichText);
    help->setWordWrap(true);
    layout->addWidget(help);
}

// SmartSelection: clears the whole selection and stays checked.
void ExtractPanel::add_smart_button(QVBoxLayout* layout) {
    auto* smart = new QPushButton(tr_panel("SmartSelection"), this);
    smart->setObjectName(QStringLiteral("extract_smart_select_btn"));
    smart->setCheckable(true);
    smart->setChecked(true);
    smart->setCursor(Qt::PointingHandCursor);
    smart->setStyleSheet(WIDE_BTN_STYLE);
    // The lookup is done once here to choose the name and again inside set_icon. If
    // smart_select.png is missing, extract.png takes its place; if that is missing as well, the
    // button shows its text alone.
    set_icon(smart, qicon("smart_select.png").isNull() ? "extract.png" : "smart_select.png", PANEL_ICO_SIZE);
    smart->setToolTip(tip(
        "<b>SmartSelection</b><br/>Selection mode of the Extract session: CTRL + click picks a face and automatically "
        "propagates the selection over the surrounding smooth area, stopping at sharp edges. SHIFT + click fills up to the "
        "current selection. Click this button to clear the whole selection and start over.<br/>CTRL + S saves the current "
        "selection into the model's <i>_selections</i> folder (with a preview image); CTRL + L lists the saved selections "
        "and reloads one."));
    // The connection uses clicked, not toggled. A click by the user clears the selection, while
    // code that calls setChecked to put the check mark back does not set off a second clearing.
    connect(smart, &QPushButton::clicked, this, [this] { clear_all_selection(); });
    layout->addWidget(smart);
    refs_.smart_btn = smart;
}

// The status line and the selection's counts.
void ExtractPanel::add_status_labels(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs) {
    auto* status = new QLabel(this);
    status->setObjectName(QStringLiteral("extract_status_label"));
    status->setStyleSheet(QStringLiteral("color: palette(highlight);"));
    // Wrapping lets a long status message grow downwards instead of forcing the panel, and with it
    // the Options pane, to become wider.
    status->setWordWrap(true);
    auto* status_row = row_layout();
    status_row->addWidget(status);
    status_row->addStretch();
    layout->addLayout(status_row);
    auto* info = new QLabel(this);
    info->setObjectName(QStringLiteral("extract_sel_info_label"));
    info->setStyleSheet(QStringLiteral("color: palette(mid);"));
    layout->addWidget(info);
    // The same label goes into both reference sets: the panel's own and the session's. Both hold
    // guarded references to one widget that the panel owns, so neither of them may delete it.
    refs_.status_label = srefs.status_label = status;
    refs_.sel_info_label = srefs.sel_info_label = info;
}

// Shrink, Grow, Stop and Erase.
void ExtractPanel::add_selection_actions(QVBoxLayout* layout) {
    auto* actions = row_layout();
    refs_.minus_btn = hud_btn("minus", QStringLiteral("−"), tip("<b>Shrink selection</b><br/>Remove one ring of faces all around the selection border. Useful to pull the border back from a sharp edge after a propagation that went slightly too far."));
    refs_.plus_btn = hud_btn("plus", QStringLiteral("+"), tip("<b>Grow selection</b><br/>Add one ring of faces all around the selection border. Useful to push the border past small defects without changing the propagation limit."));
    refs_.stop_btn = hud_btn("stop", QStringLiteral("Stop"), tip("<b>Stop</b><br/>Stop the automatic propagation scan while it is still running. The faces already selected are kept; the selection simply stops growing."));
    refs_.erase_btn = hud_btn("erase", QStringLiteral("Erase"), tip("<b>Erase</b><br/>Clear the whole selection on the piece. Same as clicking the SmartSelection button."));
    // The buttons were created as children of the panel by hud_btn; this loop only fixes their
    // order in the row. data() gives the plain pointers that a list of one common type needs.
    for (QPushButton* b : {refs_.minus_btn.data(), refs_.plus_btn.data(), refs_.stop_btn.data(), refs_.erase_btn.data()})
        actions->addWidget(b);
    actions->addStretch();
    layout->addLayout(actions);
}

// Propagation limit.
void ExtractPanel::add_propagation_limit(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs) {
    auto* slider = new QSlider(Qt::Horizontal, this);
    slider->setObjectName(QStringLiteral("extract_prop_slider"));
    slider->setRange(5, 150);
    // A stored value outside the slider's range is brought to the nearest end, so 200 starts at
    // 150 and 2 starts at 5. The state keeps its stored value here; the signal is connected
    // further down and does not fire for this call.
    slider->setValue(std::clamp(state_.smart_prop_pct, 5, 150));
    slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    slider->setToolTip(tip("<b>Propagation limit</b><br/>How far the smart selection is allowed to spread from the clicked face. The value maps to the angle tolerance between neighbouring faces: low values stop at the slightest crease, high values cross soft edges and select larger areas. The automatic scan tunes this value; move the slider to override it, the selection is recomputed on release.<br/>Recommended: keep the auto-tuned value, lower it if the selection leaks outside the area you want.<br/><i>parameter name: smart_propagation_limit</i>"));
    // The text is taken from the slider and not from the state, so it agrees with the clamped
    // position. It has to be set by hand because valueChanged is not connected yet.
    auto* value = new QLabel(QString::number(slider->value()) + "%", this);
    // Reserves room for the longer texts, so that going from 5% to 150% is less likely to change
    // the length of the slider beside it during a drag.
    value->setMinimumWidth(42);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* prop_row = row_layout();
    prop_row->addWidget(slider, 1);
    prop_row->addWidget(value);
    layout->addLayout(prop_row);
    refs_.prop_slider = srefs.prop_slider = slider;
    refs_.prop_val_lbl = srefs.prop_val_lbl = value;
    connect(slider, &QSlider::valueChanged, this, &ExtractPanel::on_prop_changed);
    // A press on the handle stores the value the drag starts from. The moves that follow go
    // through on_prop_changed and the end of the drag through on_prop_released, by which time the
    // slider itself no longer holds the old value.
    connect(slider, &QSlider::sliderPressed, this, [this, slider] { state_.smart_prop_pct_before_drag = slider->value(); });
    connect(slider, &QSlider::sliderReleased, this, &ExtractPanel::on_prop_released);
}

// Brushes, Fill, Clean.
void ExtractPanel::add_brushes(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs) {
    auto* brushes = row_layout();
    refs_.paint_btn = hud_btn("paint", tr_panel("Paint"), tip("<b>Paint</b><br/>Paint the selection face by face with the mouse: CTRL + click or drag adds faces, ALT + click or drag removes them, ESC exits. For touching up the border after a smart selection, or selecting details too small for propagation."));
    refs_.sphere_btn = hud_btn("paintsphere", tr_panel("Sphere"), tip("<b>Paint sphere</b><br/>Paint the selection with a spherical brush: every face inside the sphere is selected at once. CTRL + click or drag paints, ALT + click or drag erases, CTRL + mouse wheel (or + and -, or the Size slider) resizes the sphere, ESC exits. Much faster than Paint for large areas."));
    refs_.fill_btn = hud_btn("fill", QStringLiteral("Fill"), tip("<b>Fill</b><br/>Fill the unselected islands enclosed inside the selection, and correct the narrow tongues that penetrate the border from outside. Run it before Extract so the cut line is a single clean loop per border."));
    refs_.clean_btn = hud_btn("clean", QStringLiteral("Clean"), tip("<b>Clean</b><br/>Clean the selection border: remove the isolated faces, spikes and narrow bridges that would produce a jagged or self-crossing cut line. Run it after Fill, before Extract.<br/>While the button stays pressed, the selection is cleaned again after each paint stroke and the border overlay is refreshed."));
    // Paint and Sphere carry their own pictures; the text stays only without one.
    for (auto [b, icon] : {std::pair{refs_.paint_btn.data(), "paint.png"}, std::pair{refs_.sphere_btn.data(), "paintsphere.png"}}) {
        // hud_btn has already looked for smart_paint.png and smart_paintsphere.png and may have
        // set the text instead. The pictures named here replace whatever it found, and when one is
        // missing the button keeps what hud_btn gave it.
        set_icon(b, icon, PANEL_ICO_SIZE);
        if (!b->icon().isNull()) b->setText(QString());
    }
    // These three stay pressed while their mode is on, whereas Fill acts once per click and is
    // left out. Their clicks still go to the session by action name, like those of the other
    // square buttons.
    for (QPushButton* b : {refs_.paint_btn.data(), refs_.sphere_btn.data(), refs_.clean_btn.data()}) b->setCheckable(true);
    for (QPushButton* b : {refs_.paint_btn.data(), refs_.sphere_btn.data(), refs_.fill_btn.data(), refs_.clean_btn.data()})
        brushes->addWidget(b);
    brushes->addStretch();
    layout->addLayout(brushes);
    // The session gets Paint, Sphere and Clean, the three buttons with a pressed state to keep in
    // step with its own modes. Fill has no such state and is not passed on.
    srefs.paint_btn = refs_.paint_btn;
    srefs.sphere_btn = refs_.sphere_btn;
    srefs.clean_btn = refs_.clean_btn;
}

// Only fill holes, Select by color and Unselect, given to the session.
void ExtractPanel::add_fill_options(QVBoxLayout* layout, smart_select::SmartSelectSession* session) {
    // Makes one check box from its label, starting value, tooltip and a function that stores a
    // change. The function is copied into the connection, so it outlives this helper. The starting
    // value is set before connecting, which means the function does not run while the panel is
    // built.
    const auto check = [this, layout](const char* label, bool initial, const char* tooltip, auto write) {
        auto* box = new QCheckBox(tr_panel(label), this);
        box->setChecked(initial);
        box->setToolTip(tip(tooltip));
        connect(box, &QCheckBox::toggled, this, write);
        layout->addWidget(box);
        return box;
    };
    refs_.holes_only_chk = check("Only fill holes", state_.fill_holes_only,
                                 "<b>Only fill holes</b><br/>When checked, Fill only fills the enclosed islands and leaves the outer border untouched (the pass that corrects the penetrating tongues of the contour is skipped). Use it when the tongue correction eats a detail of the border you want to keep.<br/><i>parameter name: fill_holes_only</i>",
                                 [this](bool on) {
                                     // The state is written first and without condition, so the
                                     // choice is kept even when there is no session. The session
                                     // has its own copy of the flag and is updated if it exists;
                                     // the two boxes below follow the same pattern.
                                     state_.fill_holes_only = on;
                                     if (auto* s = tool_.session()) s->fill_holes_only = on;
                                 });
    refs_.by_color_chk = check("Select by color (SHIFT+click)", state_.select_by_color,
                               "<b>Select by color</b><br/>When checked, SHIFT + click selects the contiguous area of the same color as the clicked face, instead of filling up to the selection. For models with painted or imported colors.<br/><i>parameter name: select_by_color</i>",
                               [this](bool on) {
                                   state_.select_by_color = on;
                                   if (auto* s = tool_.session()) s->select_by_color = on;
                               });
    refs_.unselect_chk = check("Unselect (smart selection)", state_.unselect_mode,
                               "<b>Unselect</b><br/>When checked, the smart selection works in reverse: CTRL + click removes the propagated area from the current selection instead of adding it. Handy to carve a region out of a large selection.<br/><i>parameter name: unselect_smart</i>",
                               [this](bool on) {
                                   state_.unselect_mode = on;
                                   if (auto* s = tool_.session()) s->unselect_mode = on;
                               });
    // The boxes do not report their starting values, so the session is given them here. Without
    // this, a new session would keep its own defaults while the boxes show the choices kept in the
    // state.
    if (session) {
        session->fill_holes_only = state_.fill_holes_only;
        session->select_by_color = state_.select_by_color;
        session->unselect_mode = state_.unselect_mode;
    }
}

// The brushes' help lines and the sphere's Size row, hidden until a brush is on.
void ExtractPanel::add_brush_helps(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs) {
    // Paint and Sphere use the same mouse and keyboard gestures, so both help labels share this
    // text. They remain separate labels because each brush shows and hides its own.
    const QString brush_help = QStringLiteral("<b>CTRL+Click</b> Paint &nbsp;·&nbsp; <b>ALT+Click</b> Erase &nbsp;·&nbsp; <b>ESC</b> Exit");
    auto* sphere_help = new QLabel(brush_help, this);
    sphere_help->setTextFormat(Qt::RichText);
    sphere_help->setWordWrap(true);
    sphere_help->hide();
    layout->addWidget(sphere_help);
    refs_.sphere_help = srefs.sphere_help = sphere_help;
    // The caption, slider and value sit in a widget rather than a bare layout, so that the whole
    // row can be shown or hidden with one call.
    auto* sphere_row = new QWidget(this);
    auto* sphere_layout = new QHBoxLayout(sphere_row);
    sphere_layout->setContentsMargins(2, 0, 2, 0);
    sphere_layout->setSpacing(4);
    sphere_layout->addWidget(new QLabel(tr_panel("Size:"), sphere_row));
    auto* sphere_slider = new QSlider(Qt::Horizontal, sphere_row);
    sphere_slider->setObjectName(QStringLiteral("extract_sphere_slider"));
    sphere_slider->setRange(0, 1000);
    // The position and the text 5.0 below are written separately, and the slider is not connected
    // yet, so nothing calculates one from the other here. Whoever changes the starting size has to
    // change both.
    sphere_slider->setValue(459);
    sphere_slider->setToolTip(tip("<b>Brush size</b><br/>Radius of the spherical brush, from 0.1 to 500 mm. You can also resize with CTRL + mouse wheel or the + and - keys while painting.<br/><i>parameter name: sphere_radius</i>"));
    auto* sphere_value = new QLabel(QStringLiteral("5.0"), sphere_row);
    sphere_value->setFixedWidth(36);
    sphere_layout->addWidget(sphere_slider, 1);
    sphere_layout->addWidget(sphere_value);
    sphere_row->hide();
    layout->addWidget(sphere_row);
    refs_.sphere_slider_row = srefs.sphere_slider_row = sphere_row;
    refs_.sphere_slider = srefs.sphere_slider = sphere_slider;
    refs_.sphere_val_lbl = srefs.sphere_val_lbl = sphere_value;
    connect(sphere_slider, &QSlider::valueChanged, this, [this](int v) {
        // The panel neither converts the slider position into a radius nor updates the value
        // label. Both are left to the session, which holds references to the slider and the label.
        if (auto* s = tool_.session()) s->on_sphere_slider_changed(v);
    });
    auto* paint_help = new QLabel(brush_help, this);
    paint_help->setTextFormat(Qt::RichText);
    paint_help->setWordWrap(true);
    paint_help->hide();
    layout->addWidget(paint_help);
    refs_.paint_help = srefs.paint_help = paint_help;
}

// Smooth border and its segment length.
void ExtractPanel::add_smooth_border(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs,
                                     smart_select::SmartSelectSession* session) {
    auto* smooth = new QPushButton(tr_panel("Smooth border"), this);
    smooth->setObjectName(QStringLiteral("extract_smooth_border_btn"));
    smooth->setCheckable(true);
    smooth->setCursor(Qt::PointingHandCursor);
    smooth->setStyleSheet(WIDE_BTN_STYLE);
    smooth->setMinimumHeight(54);
    set_icon(smooth, "smooth.png", PANEL_ICO_SIZE);
    smooth->setToolTip(tip("<b>Smooth border</b><br/>Replace the staircase border of the selection by a smoothed cut line. When pressed, the selection is cleaned, the smoothed line is shown as a preview (magenta) with the rebuilt border triangles, and the next Extract cuts along this line: the band of jagged triangles is replaced by two stitched strips. When released, the extraction keeps the original jagged border.<br/>Recommended: on for visible cut lines; the jagged border remains fine for hidden cuts.<br/><i>parameter name: smooth_border</i>"));
    layout->addWidget(smooth);
    refs_.smooth_border_btn = srefs.smooth_border_btn = smooth;
    // The connection uses toggled, so setting the button from code runs on_smooth_toggled just as
    // a click does. It is made after the button is set up, and the button starts unchecked, in
    // line with the flag that build cleared in the session.
    connect(smooth, &QPushButton::toggled, this, &ExtractPanel::on_smooth_toggled);
    auto* step_row = new QHBoxLayout;
    step_row->setContentsMargins(4, 0, 4, 0);
    step_row->setSpacing(6);
    step_row->addWidget(new QLabel(tr_panel("Segment length:"), this));
    auto* step = new QDoubleSpinBox(this);
    step->setObjectName(QStringLiteral("extract_smooth_step_spin"));
    step->setRange(0.1, 10.0);
    step->setSingleStep(0.1);
    // The number of decimals is set before the value, because the spin box rounds what it is given
    // to this precision: 1.27 becomes 1.3.
    step->setDecimals(1);
    step->setSuffix(QStringLiteral(" mm"));
    step->setValue(state_.smooth_step_mm);
    step->setToolTip(tip("<b>Segment length</b><br/>Sampling step of the smoothed border line, in millimeters. The smooth border is rebuilt from points placed at this interval along the selection border: smaller values follow the original border more closely but create more triangles, larger values give a simpler, straighter line.<br/>Recommended: 1.0 mm in general, 0.1 mm for very small or very dense parts, up to 10 mm for very large parts.<br/><i>parameter name: smooth_segment_length</i>"));
    // The value is read back from the spin box, which limits and rounds it. A stored 12.0 comes
    // back as 10.0, so the state, the session and the display all hold the same number. This has
    // to be done by hand because the change signal is connected further down.
    state_.smooth_step_mm = step->value();
    if (session) session->smooth_step_mm = step->value();
    step_row->addWidget(step);
    step_row->addStretch();
    layout->addLayout(step_row);
    refs_.smooth_step_spin = step;
    connect(step, &QDoubleSpinBox::valueChanged, this, &ExtractPanel::on_step_changed);
}

// The three types of cut, one checked.
void ExtractPanel::add_cut_modes(QGroupBox* group_box, QVBoxLayout* group_layout) {
    auto* modes = row_layout();
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    refs_.interlocking_btn = fill_option("interlocking", "interlocking.png", "Interlocking", tip("<b>Interlocking</b><br/>Close the extracted piece and the remaining body with a conical interlocking rim: the piece clips into the body and self-aligns. Depth and Conicity below control the rim. The fastest mode to compute; needs a reasonably simple border.<br/><i>parameter name: cut_type</i>"));
    refs_.patch_btn = fill_option("patch", "patch.png", "Patch", tip("<b>Patch</b><br/>Close the opening with a membrane cap stretched over the selection border, with an optional pyramidal tenon for alignment. For borders too complex or too curved for Interlocking.<br/><i>parameter name: cut_type</i>"));
    refs_.offset_btn = fill_option("offset", "offset.png", "Offset", tip("<b>Offset</b><br/>Close the opening with an offset collar: the border is grown inward at the given distance, following the shape of the piece. For deep, folded or very complex borders where the two other modes fail.<br/><i>parameter name: cut_type</i>"));
    for (QPushButton* b : {refs_.interlocking_btn.data(), refs_.patch_btn.data(), refs_.offset_btn.data()}) {
        // fill_option creates the buttons as children of the panel. They move to the group box
        // here, as it is the widget whose layout will hold them and a layout manages children of
        // its own widget.
        b->setParent(group_box);
        group->addButton(b);
        modes->addWidget(b);
    }
    modes->addStretch();
    group_layout->addLayout(modes);
    refs_.fill_mode_grp = group;
    // Switching the mode in an exclusive group sends this signal twice, once for the button that
    // goes off and once for the one that goes on. Going from Interlocking to Patch calls the slot
    // with checked false for the first and true for the second, so the slot must look at the flag.
    connect(group, &QButtonGroup::buttonToggled, this, &ExtractPanel::on_fill_mode_clicked);
}

// Preview with Prev. and Next.
void ExtractPanel::add_preview_row(QGroupBox* group_box, QVBoxLayout* group_layout) {
    auto* preview_row = row_layout();
    auto* preview = new QPushButton(tr_panel("Preview"), group_box);
    preview->setObjectName(QStringLiteral("extract_preview_btn"));
    preview->setCheckable(true);
    preview->setCursor(Qt::PointingHandCursor);
    preview->setToolTip(tip("<b>Preview</b><br/>Compute and show the cut preview of the selected mode (Interlocking, Patch or Offset) on the current selection. The button stays pressed while the preview is shown; changing any option recomputes it immediately, releasing the button removes it. The final cut is launched with Extract geometry."));
    widgets::style_preview_button(preview, false);
    auto* prev = new QPushButton(tr_panel("Prev."), group_box);
    auto* next = new QPushButton(tr_panel("Next"), group_box);
    prev->setObjectName(QStringLiteral("extract_prev_loop_btn"));
    next->setObjectName(QStringLiteral("extract_next_loop_btn"));
    prev->setToolTip(tip("<b>Previous border curve</b><br/>Zoom the camera on the previous border curve of the selection (cycles through all of them). While a curve is framed, the type of cut and its parameters (Depth, Conicity, tenons...) apply to that curve only, so each border curve can get its own settings."));
    next->setToolTip(tip("<b>Next border curve</b><br/>Zoom the camera on the next border curve of the selection (cycles through all of them). While a curve is framed, the type of cut and its parameters (Depth, Conicity, tenons...) apply to that curve only, so each border curve can get its own settings."));
    for (QPushButton* b : {prev, next}) {
        // The narrow limit on Prev. and Next, together with the stretch given to Preview below,
        // leaves the rest of the row to Preview.
        b->setMaximumWidth(48);
        b->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 6px; }"));
        b->setCursor(Qt::PointingHandCursor);
    }
    preview_row->addWidget(preview, 1);
    preview_row->addWidget(prev);
    preview_row->addWidget(next);
    group_layout->addLayout(preview_row);
    refs_.preview_btn = preview;
    refs_.prev_btn = prev;
    refs_.next_btn = next;
    connect(preview, &QPushButton::toggled, this, [this](bool pressed) {
        // toggled also fires when code changes the button, for example to release it when a
        // preview ends. Code that sets the guard around such a change keeps it from being taken
        // for a user's request to start or stop a preview.
        if (state_.preview_btn_guard) return;
        // The operation is a replaceable callback and may be empty, and calling an empty one would
        // fail. It is looked up at each toggle, so one installed after the panel was built is used
        // as well.
        if (tool_.operations().preview_toggled) tool_.operations().preview_toggled(pressed);
    });
    connect(prev, &QPushButton::clicked, this, [this] { zoom_to_loop(-1); });
    connect(next, &QPushButton::clicked, this, [this] { zoom_to_loop(+1); });
}

// Interlocking block.
void ExtractPanel::add_interlocking_block(QGroupBox* group_box, QVBoxLayout* group_layout) {
    auto* interlock = new QWidget(group_box);
    auto* form = new QFormLayout(interlock);
    form->setContentsMargins(4, 4, 4, 4);
    form->setSpacing(4);
    auto* depth = new QDoubleSpinBox(interlock);
    depth->setObjectName(QStringLiteral("extract_depth_spin"));
    depth->setRange(0.1, 50.0);
    depth->setSingleStep(0.5);
    depth->setDecimals(1);
    depth->setSuffix(QStringLiteral(" mm"));
    depth->setValue(state_.interlock_depth);
    depth->setToolTip(tip("<b>Depth</b><br/>Height of the interlocking wall built along the border of the extracted piece. The male rim on one piece and the matching female groove on the other piece both use this value, so a deeper interlock gives a stronger and better aligned assembly, but uses more material and requires a thicker part around the cut.<br/>Recommended: 2 mm for small parts, 3 to 5 mm for large ones.<br/><i>parameter name: interlock_depth</i>"));
    auto* conicity = new QDoubleSpinBox(interlock);
    conicity->setObjectName(QStringLiteral("extract_conicity_spin"));
    conicity->setRange(1.0, 49.0);
    conicity->setSingleStep(1.0);
    conicity->setDecimals(1);
    conicity->setSuffix(QStringLiteral(" %"));
    conicity->setValue(state_.interlock_conicity);
    conicity->setToolTip(tip("<b>Conicity</b><br/>Taper of the interlocking wall: the inner curve is reduced by this percentage (10 % means the inner curve is 90 % of the original), which gives the rim a draft angle. A higher value makes the two pieces easier to engage and compensates printing inaccuracies, but reduces the contact area and the holding strength.<br/>Recommended: keep the default 10 % unless assembly is too tight.<br/><i>parameter name: interlock_conicity</i>"));
    auto* swap = new QCheckBox(interlock);
    swap->setObjectName(QStringLiteral("extract_swap_side_chk"));
    swap->setChecked(state_.interlock_swap_side);
    swap->setToolTip(tip("<b>Swap side</b><br/>Invert the direction of the interlocking rim: the male part goes to the other piece. Use it when the extracted area is concave or hollow and the preview shows the rim on the wrong side.<br/><i>parameter name: interlock_swap_side</i>"));
    auto* reset_dir = new QPushButton(tr_panel("Reset direction"), interlock);
    reset_dir->setObjectName(QStringLiteral("extract_reset_dir_btn"));
    reset_dir->setCursor(Qt::PointingHandCursor);
    // The button starts out following the interlocking preview's flag in the state, because the
    // direction it resets is one chosen on the handles of that preview.
    reset_dir->setEnabled(state_.interlock_preview_active);
    reset_dir->setToolTip(tip("<b>Reset direction</b><br/>During the preview, the round handles shown on the border curve let you lean the interlocking rim to choose the direction in which the piece slides in and out. The arrow shows this direction.<br/>This button cancels your choice for the current border curve: its rim goes back to the automatic direction."));
    form->addRow(tr_panel("Depth:"), depth);
    form->addRow(tr_panel("Conicity:"), conicity);
    form->addRow(tr_panel("Swap side:"), swap);
    // Added without a caption, the button spans both columns of the form. Swap side above works
    // the other way round: its check box has no text because the row's caption names it.
    form->addRow(reset_dir);
    group_layout->addWidget(interlock);
    // The spin boxes may have limited or rounded the stored values, so the state takes over what
    // they show. A stored conicity of 0.5 becomes 1.0, the lower end of its range. The signals are
    // connected after this, so nothing is redrawn yet.
    state_.interlock_depth = depth->value();
    state_.interlock_conicity = conicity->value();
    refs_.interlock_params = interlock;
    refs_.depth_spin = depth;
    refs_.conicity_spin = conicity;
    refs_.swap_side_chk = swap;
    refs_.reset_dir_btn = reset_dir;
    connect_interlocking_block(depth, conicity, swap, reset_dir);
}

// Depth, Conicity, Swap side and Reset direction write the state and redraw the preview.
void ExtractPanel::connect_interlocking_block(QDoubleSpinBox* depth, QDoubleSpinBox* conicity, QCheckBox* swap,
                                              QPushButton* reset_dir) {
    connect(depth, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        state_.interlock_depth = v;
        // Depth belongs to the interlocking cut, so the other two previews are left alone, and the
        // first argument marks it as a value that each border curve can have for itself. The
        // redraw is asked for later because holding an arrow or typing sends a run of values, and
        // each would otherwise start a calculation.
        after_param_edit(true, Redraw::later, Redraw::none, Redraw::none);
    });
    connect(conicity, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        state_.interlock_conicity = v;
        after_param_edit(true, Redraw::later, Redraw::none, Redraw::none);
    });
    connect(swap, &QCheckBox::toggled, this, [this](bool on) {
        state_.interlock_swap_side = on;
        // A check box changes once per click, so there is no run of values to wait out and the
        // preview is redrawn at once.
        after_param_edit(true, Redraw::now, Redraw::none, Redraw::none);
    });
    connect(reset_dir, &QPushButton::clicked, this, [this] {
        if (tool_.operations().reset_direction) tool_.operations().reset_direction();
    });
}

// Tenon section.
void ExtractPanel::add_tenon_section(QGroupBox* group_box, QVBoxLayout* group_layout,
                                     smart_select::SelectionPanelRefs& srefs) {
    auto* tenon_sep = separator(group_box);
    auto* tenon = new QCheckBox(tr_panel("Single Pyramidal Tenons"), group_box);
    tenon->setObjectName(QStringLiteral("extract_tenon_chk"));
    tenon->setChecked(state_.tenon_enabled);
    // The switch shows the stored choice but starts disabled. update_run_btn decides when it can
    // be used, so a checked box here does not yet mean that the option is available.
    tenon->setEnabled(false);
    tenon->setToolTip(tip("<b>Single Pyramidal Tenons</b><br/>Add one pyramidal tenon per border curve on the Patch cap: a male pyramid on one piece, the matching female pocket on the other, to align the parts during gluing.<br/><i>parameter name: tenon_enabled</i>"));
    // The caption and the spin box are wrapped in a widget so that the tenon switch can hide the
    // row as a whole; a bare form layout has no visibility of its own.
    auto* size_row = new QWidget(group_box);
    auto* size_form = new QFormLayout(size_row);
    size_form->setContentsMargins(4, 2, 4, 2);
    size_form->setSpacing(2);
    auto* size = new QSpinBox(size_row);
    size->setObjectName(QStringLiteral("extract_tenon_size_spin"));
    size->setRange(10, 150);
    size->setSingleStep(5);
    size->setSuffix(QStringLiteral(" %"));
    size->setValue(state_.tenon_size_pct);
    size->setToolTip(tip("<b>Tenon size</b><br/>Scale of the tenon, as a percentage of the size precomputed from the cap area. 100 % is the computed size; reduce it if the tenon does not fit in a narrow cap, enlarge it for a firmer alignment on big flat caps.<br/><i>parameter name: tenon_size_pct</i>"));
    size_form->addRow(tr_panel("Size:"), size);
    auto* invert = new QCheckBox(tr_panel("Invert tenon"), group_box);
    invert->setObjectName(QStringLiteral("extract_tenon_invert_chk"));
    invert->setChecked(state_.tenon_invert);
    invert->setToolTip(tip("<b>Invert tenon</b><br/>Swap the male and female sides of the tenon: the pyramid goes to the other piece. Use it when the male pyramid would stick out of a thin or visible part.<br/><i>parameter name: tenon_invert</i>"));
    auto* pictures = tenon_pictures(group_box);
    // The casts give the list one element type, since the separator, the check boxes and the plain
    // widgets have different classes. The order of the list is the order from top to bottom in the
    // group box.
    for (QWidget* w : {static_cast<QWidget*>(tenon_sep), static_cast<QWidget*>(tenon), size_row,
                       static_cast<QWidget*>(invert), pictures})
        group_layout->addWidget(w);
    state_.tenon_enabled = tenon->isChecked();
    state_.tenon_size_pct = size->value();
    state_.tenon_invert = invert->isChecked();
    refs_.tenon_sep = tenon_sep;
    refs_.tenon_chk = tenon;
    refs_.tenon_size_row = size_row;
    refs_.tenon_size_spin = size;
    refs_.tenon_invert_chk = invert;
    refs_.tenon_sub = pictures;
    srefs.tenon_chk = tenon;
    srefs.tenon_sub = pictures;
    connect(size, &QSpinBox::valueChanged, this, [this](int v) {
        state_.tenon_size_pct = v;
        // The tenon values apply to a border curve, like Depth, but they redraw the interlocking
        // and patch previews and not the offset one. The size comes from a spin box and waits;
        // Invert and the switch itself are single clicks and redraw at once.
        after_param_edit(true, Redraw::later, Redraw::none, Redraw::later);
    });
    connect(invert, &QCheckBox::toggled, this, [this](bool on) {
        state_.tenon_invert = on;
        after_param_edit(true, Redraw::now, Redraw::none, Redraw::now);
    });
    connect(tenon, &QCheckBox::toggled, this, [this](bool on) {
        state_.tenon_enabled = on;
        // Size, Invert and the pictures follow the switch, so they take up no room while the tenon
        // is off. The references are guarded and turn null when a widget is destroyed, hence the
        // test before each call.
        for (QWidget* w : {static_cast<QWidget*>(refs_.tenon_size_row.data()),
                           static_cast<QWidget*>(refs_.tenon_invert_chk.data()), refs_.tenon_sub.data()})
            if (w) w->setVisible(on);
        after_param_edit(true, Redraw::now, Redraw::none, Redraw::now);
    });
}

// Offset block.
void ExtractPanel::add_offset_block(QGroupBox* group_box, QVBoxLayout* group_layout) {
    auto* offset_block = new QWidget(group_box);
    auto* offset_form = new QFormLayout(offset_block);
    offset_form->setContentsMargins(4, 4, 4, 4);
    offset_form->setSpacing(4);
    auto* offset = new QDoubleSpinBox(offset_block);
    offset->setObjectName(QStringLiteral("extract_offset_spin"));
    offset->setRange(1.0, 50.0);
    offset->setSingleStep(0.5);
    offset->setDecimals(1);
    offset->setSuffix(QStringLiteral(" mm"));
    offset->setValue(state_.offset);
    offset->setToolTip(tip("<b>Offset</b><br/>Thickness of the offset collar: the border is grown inward by this distance to close the piece. Larger values give a stronger, deeper collar but take longer to compute and may not fit in thin areas of the model.<br/>Recommended: the value is pre-filled from the border size when you select the mode; adjust from there.<br/><i>parameter name: offset_distance</i>"));
    auto* resolution = new QDoubleSpinBox(offset_block);
    resolution->setObjectName(QStringLiteral("extract_offset_resolution_spin"));
    // The lower end must stay 0.0: the spin box shows its special text at the minimum, so that
    // position is what the user sees as Auto. The state then holds 0.0, and code that reads it has
    // to treat zero as "choose automatically" and not as a cell size.
    resolution->setRange(0.0, 5.0);
    resolution->setSingleStep(0.05);
    // Two decimals are needed for the step of 0.05. With one decimal the box would round each
    // step, and fine settings such as 0.25 mm could not be entered.
    resolution->setDecimals(2);
    resolution->setSuffix(QStringLiteral(" mm"));
    resolution->setSpecialValueText(QStringLiteral("Auto"));
    resolution->setValue(state_.offset_resolution);
    resolution->setToolTip(tip("<b>Resolution</b><br/>Grid cell size used to compute the offset surface, in millimeters. Smaller cells give a more precise surface but a much longer computation. Auto sets it to one third of the offset value, so precision follows the collar thickness.<br/>Recommended: keep Auto; set a fixed small value only if a thick collar comes out too coarse.<br/><i>parameter name: offset_resolution</i>"));
    offset_form->addRow(tr_panel("Offset:"), offset);
    offset_form->addRow(tr_panel("Resolution:"), resolution);
    group_layout->addWidget(offset_block);
    // As with the interlocking values, the state takes over what the boxes accepted. A stored
    // offset of 0.4 becomes 1.0, while a resolution of 0.0 stays 0.0 and keeps its meaning of
    // Auto.
    state_.offset = offset->value();
    state_.offset_resolution = resolution->value();
    refs_.offset_params = offset_block;
    refs_.offset_spin = offset;
    refs_.offset_resolution_spin = resolution;
    connect(offset, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        state_.offset = v;
        // The false says that the offset is not a value of the framed border curve, unlike Depth
        // or the tenon size: it holds for the cut as a whole. Only the offset preview follows,
        // after the delay used for spin boxes.
        after_param_edit(false, Redraw::none, Redraw::later, Redraw::none);
    });
    connect(resolution, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        state_.offset_resolution = v;
        after_param_edit(false, Redraw::none, Redraw::later, Redraw::none);
    });
}

// Extract geometry.
void ExtractPanel::add_run_button(QVBoxLayout* layout, smart_select::SelectionPanelRefs& srefs) {
    auto* run = new QPushButton(tr_panel("Extract geometry"), this);
    run->setObjectName(QStringLiteral("extract_run_btn"));
    run->setCursor(Qt::PointingHandCursor);
    run->setStyleSheet(WIDE_BTN_STYLE);
    // Starts disabled and is released by update_run_btn, so a freshly built panel cannot start an
    // extraction before that rule has been applied.
    run->setEnabled(false);
    set_icon(run, "extract.png", PANEL_ICO_SIZE);
    // Says what the button does: it runs the extraction at once, a preview is optional.
    run->setProperty("own_tip", tip("<b>Extract geometry</b><br/>Run the extraction: the selection is cut out as a new piece and both parts are closed according to the selected type of cut. The result is added to the Workzone; a backup of the original piece is kept in the hidden area of the Workzone (right click in the Workzone, then Show hidden backup folder, to show the backup files).<br/>A Preview is optional: it shows the cut first, and its OK runs the same extraction."));
    run->setToolTip(run->property("own_tip").toString());
    layout->addWidget(run);
    refs_.run_btn = srefs.run_btn = run;
    // Takes the Preview button that add_preview_row stored earlier in the same build, which is why
    // this step has to come after the Type of Cut group.
    srefs.preview_btn = refs_.preview_btn;
    connect(run, &QPushButton::clicked, this, [this] { tool_.run_extract(); });
}

// The previews' OK and Cancel, hidden until their preview shows.
void ExtractPanel::add_preview_answers(QVBoxLayout* layout) {
    using Preview = ExtractOperations::Preview;
    // One filter serves the six buttons, as it keeps no data about any of them. The panel is its
    // parent, so it is deleted together with the panel.
    auto* reveal = new RevealWhenShown(this);
    // Builds the OK and Cancel of one preview and stores them through the two reference arguments.
    // The name forms the object names: "offset" gives extract_offset_ok_btn and
    // extract_offset_cancel_btn. The helper is used within this function only, but its connections
    // outlive it, so they capture the preview kind by value.
    const auto pair = [this, layout, reveal](Preview which, QPointer<QPushButton>& ok_ref,
                                             QPointer<QPushButton>& cancel_ref, const char* name) {
        auto* row = new QHBoxLayout;
        auto* ok = new QPushButton(tr_panel("✔  Extract"), this);
        auto* cancel = new QPushButton(tr_panel("✖  Cancel"), this);
        ok->setObjectName(QStringLiteral("extract_%1_ok_btn").arg(QString::fromLatin1(name)));
        cancel->setObjectName(QStringLiteral("extract_%1_cancel_btn").arg(QString::fromLatin1(name)));
        ok->setStyleSheet(OK_STYLE);
        set_icon(ok, "extract.png", PANEL_ICO_SIZE);
        for (QPushButton* b : {ok, cancel}) {
            b->setCursor(Qt::PointingHandCursor);
            // An explicit hide is needed: a child that was never hidden would appear together with
            // the panel. Hidden buttons also take no room in the layout, so the three rows do not
            // leave gaps while no preview is shown.
            b->hide();
            b->installEventFilter(reveal);
            row->addWidget(b);
        }
        layout->addLayout(row);
        connect(ok, &QPushButton::clicked, this, [this, which] {
            // Both buttons call the same operation and differ only in the last argument: true
            // accepts the preview and goes on to the extraction, false abandons it. The preview
            // kind tells the operation which of the three to end.
            if (tool_.operations().exit_preview) tool_.operations().exit_preview(which, true);
        });
        connect(cancel, &QPushButton::clicked, this, [this, which] {
            if (tool_.operations().exit_preview) tool_.operations().exit_preview(which, false);
        });
        ok_ref = ok;
        cancel_ref = cancel;
    };
    // The interlocking pair uses the short name "interlock", so its buttons are
    // extract_interlock_ok_btn and extract_interlock_cancel_btn, while the mode button is
    // extract_mode_interlocking_btn. Code that finds widgets by name has to keep the two spellings
    // apart.
    pair(Preview::interlocking, refs_.interlock_ok, refs_.interlock_cancel, "interlock");
    pair(Preview::offset, refs_.offset_ok, refs_.offset_cancel, "offset");
    pair(Preview::patch, refs_.patch_ok, refs_.patch_cancel, "patch");
}

// Exit.
void ExtractPanel::add_exit_button(QVBoxLayout* layout) {
    auto* exit = new QPushButton(tr_panel("Exit"), this);
    exit->setObjectName(QStringLiteral("extract_exit_btn"));
    exit->setCursor(Qt::PointingHandCursor);
    exit->setStyleSheet(QStringLiteral("QPushButton { padding: 2px; }"));
    set_icon(exit, "exit.png", PANEL_ICO_SIZE);
    exit->setToolTip(tip("<b>Exit</b><br/>Leave the SmartSelect / Extract mode. If a selection is active, it is discarded and the selection undo history (CTRL+Z / CTRL+Y) is cleared; a confirmation is asked first. The loaded piece is not modified."));
    // Goes through on_exit rather than calling take_down directly, because leaving discards the
    // selection and its undo history and the user is to be asked first.
    connect(exit, &QPushButton::clicked, this, &ExtractPanel::on_exit);
    layout->addWidget(exit);
    refs_.exit_btn = exit;
}

}  // namespace morcela::extract_ui
