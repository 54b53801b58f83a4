/*
 * Creates the widgets of the Spline block and wires their signals to the callbacks it is given.
 * The builder makes a hidden box, lets one helper per section append its widgets from top to
 * bottom, and connects the signals last, because the wiring reads the pointers the helpers stored.
 * Start values come in as arguments and later changes leave through the callbacks, so the block
 * keeps no settings beyond what its widgets show. The tenon callback already runs once during the
 * build, before the caller has received the widgets.
 */
#include "cut_by_plane/cut_spline_panel.hpp"

#include "spline/cut_engine.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/preview_button.hpp"
#include "widgets/translation.hpp"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace morcela::cut_by_plane {

namespace {

// The literal handed in is the lookup key itself, so rewording a text also changes the key it is
// looked up by. The three helpers differ in the translation context they search.
QString tip(const char* key) { return widgets::translated("cut by plane tooltips", key); }
QString dialog(const char* key) { return widgets::translated("cut by plane dialog", key); }
QString extract(const char* key) { return widgets::translated("extract panel", key); }

// The first picture found under the icons or their prepare folder, scaled down to max_width.
QLabel* picture_label(QWidget* parent, const char* name, int max_width) {
    // The label is made before the search, so the caller gets a label to lay out even when no
    // picture is found; it then stays blank.
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The bare name has priority over the folder: "Pyramide64.png" is tried first, then
    // "prepare/Pyramide64.png".
    for (const QString& candidate : {QString::fromLatin1(name), QStringLiteral("prepare/") + QString::fromLatin1(name)}) {
        const auto path = widgets::resolve_icon_path(candidate);
        if (!path) continue;
        QPixmap pixmap(QString::fromStdString(path->string()));
        // A file that resolves but cannot be decoded is passed over like a missing one, and the
        // next candidate gets its turn.
        if (pixmap.isNull()) continue;
        // Pictures are shrunk but never enlarged: with a limit of 110, one 220 pixels wide comes
        // out at half its width and height, while one of 60 stays as it is.
        if (pixmap.width() > max_width) pixmap = pixmap.scaledToWidth(max_width, Qt::SmoothTransformation);
        label->setPixmap(pixmap);
        break;
    }
    return label;
}

// Adds one line with a label and a spin box and returns the spin box, so that the caller can store
// it. Label and spin share the tooltip, which makes the help reachable from either.
QDoubleSpinBox* area_row(QWidget* box, QVBoxLayout* layout, const char* label_text, double value, const QString& tooltip,
                         const char* name) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* label = new QLabel(widgets::translated("cut by plane panel", label_text), box);
    label->setToolTip(tooltip);
    auto* spin = new QDoubleSpinBox(box);
    spin->setObjectName(QString::fromLatin1(name));
    // The decimals are set before the value because the spin box rounds a value to the decimals in
    // force: with Qt's default of two, 0.0325 would be stored as 0.03.
    spin->setDecimals(4);
    // The value is a fraction of a triangle's area: 1.0 is the whole triangle, and the lower bound
    // stays above zero so that no zero area can be entered.
    spin->setRange(0.0001, 1.0);
    spin->setSingleStep(0.01);
    spin->setValue(value);
    spin->setToolTip(tooltip);
    row->addWidget(label);
    // The stretch factor gives the spin box the width the label leaves over.
    row->addWidget(spin, 1);
    layout->addLayout(row);
    return spin;
}

}  // namespace

// Used both when the block is built and when Closed curve is toggled, so the two paths cannot show
// different help for the same mode.
QString spline_help_text(bool closed) {
    return closed ? dialog("Click points on the model: each point sits on the surface, and the view keeps rotating freely so you "
                           "can reach the hidden side. From the fourth point the curve closes itself.<br/><b>Esc</b> or "
                           "<b>Enter</b> ends the curve &nbsp;&#183;&nbsp; <b>CTRL+Z</b> steps back one point<br/><b>Right "
                           "click</b> opens the menu: load a saved curve, add or delete a point, end the curve")
                  : dialog("Click points on the model to draw the cutting curve in the current view plane. The view stops "
                           "rotating as soon as the first point is placed.<br/><b>Esc</b> or <b>Enter</b> ends the curve "
                           "&nbsp;&#183;&nbsp; <b>CTRL+Z</b> steps back one point &nbsp;&#183;&nbsp; pan and zoom stay free");
}

// Like the help text, this is read at build time and again at each toggle, so the tooltip follows
// the mode without the button being rebuilt.
QString spline_cut_tooltip(bool closed) {
    return closed ? tip("<b>Cut</b><br/>Write the pieces exactly as the preview shows them, tenon included; nothing is "
                        "recomputed.<br/>Recommended: the button stays greyed until a preview has passed; any change to the "
                        "curve asks for a new preview.")
                  : tip("<b>Cut</b><br/>Cut the active part along the curve. The cutting surface is the curve pushed straight "
                        "through the whole part, so both pieces follow the shape you drew. No tenons are added in this "
                        "mode.<br/>Recommended: draw the curve so that both of its ends leave the outline of the part.");
}

namespace {

// The Closed curve choice and the help of the current mode.
void add_closed_and_help(SplinePanelWidgets& w, QWidget* box, QVBoxLayout* layout, bool closed) {
    // The start state is set while nothing is connected yet, so checking the box here does not
    // reach the on_closed callback.
    w.closed = new QCheckBox(dialog("Closed curve"), box);
    w.closed->setObjectName(QStringLiteral("cut_spline_closed_check"));
    w.closed->setChecked(closed);
    w.closed->setToolTip(tip("<b>Closed curve</b><br/>Checked: the points are placed on the surface of the part, the view keeps "
                             "rotating freely so you can reach the hidden side, and the curve closes itself from the fourth "
                             "point. The cut face fills that loop.<br/>Unchecked: the curve is open, drawn in the view plane of "
                             "the first point and pushed straight through the part; its two ends must leave the outline of the "
                             "part."));
    layout->addWidget(w.closed);

    w.help = new QLabel(spline_help_text(closed), box);
    w.help->setObjectName(QStringLiteral("cut_spline_help"));
    // The format is stated instead of being left to Qt's detection, since the help relies on line
    // breaks, bold text and character entities.
    w.help->setTextFormat(Qt::RichText);
    // Without wrapping, the long sentences would force the panel to their full width.
    w.help->setWordWrap(true);
    layout->addWidget(w.help);
}

// The re-cut fractions of the part and of the cutting surface.
void add_recut_rows(SplinePanelWidgets& w, QWidget* box, QVBoxLayout* layout) {
    // The explanation shared by both spins is looked up once and placed between the heading and
    // the recommendation of each, so each tooltip is joined from three separately translated
    // pieces.
    const QString recut = tip("How finely VTK is allowed to re-cut a triangle crossed by the curve, as a fraction of that "
                              "triangle's area. Below the right value the re-cut folds over itself and the cut is refused; "
                              "above it, points of the curve are dropped instead.");
    // Start values come from the spline engine's constants, not from the caller. Neither re-cut
    // spin is connected to a callback in this block, so whoever needs the fractions has to read
    // the spins at that moment.
    w.area = area_row(box, layout, "Part re-cut", spline::SUBTRIANGLE_AREA,
                      tip("<b>Part re-cut</b><br/>") + recut +
                          tip("<br/>Recommended: 0.03. Raise it if the message says points of the outline are missing from the "
                              "part."),
                      "cut_spline_area_spin");
    w.surface_area = area_row(box, layout, "Cut surface re-cut", spline::SUBTRIANGLE_AREA_SURFACE,
                              tip("<b>Cut surface re-cut</b><br/>") + recut +
                                  tip("<br/>Recommended: 0.10. This one drives the cut faces, which are carved straight out "
                                      "of the cutting surface."),
                              "cut_spline_surface_spin");
}

// The rows the tenon checkbox shows and hides.
struct TenonRows {
    // Carries the two containers that SplinePanelWidgets has no place for from the frame builder
    // to the wiring. The pointers are plain and meant for the build alone; connect_block turns
    // them into guarded ones before a handler keeps them.
    QWidget* size_row = nullptr;
    QWidget* pictures = nullptr;
};

// The tenon size as a percentage of the computed one.
QWidget* add_tenon_size_row(SplinePanelWidgets& w, QWidget* frame, QVBoxLayout* frame_layout, double tenon_size_pct) {
    // The form sits in a widget of its own so that the label and the spin box can be hidden
    // together with one call.
    auto* size_row = new QWidget(frame);
    auto* form = new QFormLayout(size_row);
    form->setContentsMargins(4, 2, 4, 2);
    form->setSpacing(2);
    w.tenon_size = new QDoubleSpinBox(size_row);
    w.tenon_size->setObjectName(QStringLiteral("cut_spline_tenon_size"));
    w.tenon_size->setRange(10.0, 150.0);
    w.tenon_size->setSingleStep(5.0);
    w.tenon_size->setDecimals(0);
    w.tenon_size->setSuffix(QStringLiteral(" %"));
    // The spin box fits the incoming percentage to its own rules: 200 becomes 150, 5 becomes 10,
    // and 87.6 is rounded to 88.
    w.tenon_size->setValue(tenon_size_pct);
    w.tenon_size->setToolTip(tip("<b>Tenon size</b><br/>Scale of the tenon, as a percentage of the size computed from the cut "
                                 "face. 100 % is the computed size; reduce it if the tenon does not fit, enlarge it for a "
                                 "firmer alignment on big faces."));
    form->addRow(extract("Size:"), w.tenon_size);
    frame_layout->addWidget(size_row);
    return size_row;
}

// The pictures of the tenon type and template, side by side.
QWidget* add_tenon_pictures(QWidget* frame, QVBoxLayout* frame_layout) {
    // Both picture columns share one container, which lets the tenon checkbox hide them, titles
    // included, in a single step.
    auto* pictures = new QWidget(frame);
    auto* pictures_row = new QHBoxLayout(pictures);
    pictures_row->setContentsMargins(4, 2, 4, 2);
    pictures_row->setSpacing(8);
    // Each column puts a translated title over its picture. The lambda captures by reference,
    // which is fine because it is called just below and not stored.
    const auto column = [&](const char* title, const char* name, int max_width) {
        auto* col = new QVBoxLayout;
        col->addWidget(new QLabel(extract(title), pictures));
        col->addWidget(picture_label(pictures, name, max_width));
        pictures_row->addLayout(col);
    };
    column("Type of Tenons", "single_tenon_mal-fem.png", 110);
    column("Tenon Template", "Pyramide64.png", 64);
    // The trailing stretch takes up the spare width and keeps both columns at the left.
    pictures_row->addStretch(1);
    frame_layout->addWidget(pictures);
    return pictures;
}

// The tenon frame of a closed cut: the checkbox, the size, Invert and the pictures.
TenonRows add_tenon_frame(SplinePanelWidgets& w, QWidget* box, QVBoxLayout* layout, bool tenon_enabled, double tenon_size_pct,
                          bool tenon_invert, bool closed) {
    // The frame groups all that concerns the tenon, including the separating line, so an open
    // curve can hide the whole section at once. Inside it, the checkbox controls its own rows.
    auto* frame = new QWidget(box);
    frame->setObjectName(QStringLiteral("cut_spline_tenon_frame"));
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    frame_layout->setSpacing(4);
    auto* line = new QFrame(frame);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    frame_layout->addWidget(line);
    w.tenon_chk = new QCheckBox(extract("Single Pyramidal Tenons"), frame);
    w.tenon_chk->setObjectName(QStringLiteral("cut_spline_tenon_check"));
    w.tenon_chk->setChecked(tenon_enabled);
    w.tenon_chk->setToolTip(tip("<b>Single Pyramidal Tenon</b><br/>Add one pyramidal tenon on the largest cut face: a male "
                                "pyramid on one piece, the matching female pocket on the other, to align the parts during "
                                "gluing. Same tenon as the Patch mode."));
    frame_layout->addWidget(w.tenon_chk);
    TenonRows rows;
    rows.size_row = add_tenon_size_row(w, frame, frame_layout, tenon_size_pct);
    w.tenon_invert = new QCheckBox(extract("Invert tenon"), frame);
    w.tenon_invert->setObjectName(QStringLiteral("cut_spline_tenon_invert"));
    w.tenon_invert->setChecked(tenon_invert);
    w.tenon_invert->setToolTip(
        tip("<b>Invert tenon</b><br/>Swap the male and female sides of the tenon: the pyramid goes to the other piece."));
    frame_layout->addWidget(w.tenon_invert);
    rows.pictures = add_tenon_pictures(frame, frame_layout);
    // Visibility of the frame depends on the curve mode alone and does not touch the checkbox, so
    // the tenon choice survives a switch to an open curve and back.
    frame->setVisible(closed);
    w.tenon_frame = frame;
    layout->addWidget(frame);
    return rows;
}

// Load..., Clear, Preview and Cut, greyed until a curve allows them.
void add_buttons(SplinePanelWidgets& w, QWidget* box, QVBoxLayout* layout, bool closed) {
    // Each call appends its button to the layout, so the order of the calls below is the order on
    // screen. The buttons start disabled and nothing in this block enables them; that is left to
    // the holder of the returned widgets.
    const auto button = [&](const char* text, const char* name, const QString& tooltip) {
        auto* b = new QPushButton(widgets::translated("dialog button", text), box);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(tooltip);
        b->setEnabled(false);
        layout->addWidget(b);
        return b;
    };
    w.load = button("Load...", "cut_spline_load_button",
                    tip("<b>Load...</b><br/>Reload a saved curve, with its preview picture. A finished curve already on screen "
                        "is kept as a grey curve and cut together with the loaded one.<br/>Recommended: finish or clear the "
                        "curve you are drawing first."));
    w.clear = button("Clear", "cut_spline_clear_button",
                     tip("<b>Clear</b><br/>Delete the current curve and start again from the first point. The model itself is "
                         "not modified.<br/>Recommended: use it when the curve no longer follows the shape you want to cut "
                         "along."));
    w.preview = button("Preview", "cut_spline_preview_button",
                       tip("<b>Preview</b><br/>Cut the part along the curve and show the cut faces, with the tenon if enabled, "
                           "without writing anything. While the preview is shown you can invert or resize the tenon; Cut then "
                           "writes exactly what is shown, nothing is recomputed.<br/>Recommended: the button turns orange as "
                           "soon as a closed curve is finished; click it, check the faces and the tenon, then Cut."));
    // Being checkable, the button has already flipped its checked state by the time the clicked
    // handler runs, so on_preview meets the new state and not the old one.
    w.preview->setCheckable(true);
    w.preview->setStyleSheet(QString::fromLatin1(widgets::PREVIEW_IDLE_STYLE));
    // Preview belongs to closed curves; the toggle handler in connect_block keeps applying this
    // same rule later.
    w.preview->setVisible(closed);
    w.cut = button("Cut", "cut_spline_cut_button", spline_cut_tooltip(closed));
}

// Behaviour inside the block.
void connect_block(const SplinePanelWidgets& w, const TenonRows& rows, const SplinePanelCallbacks& cb, bool tenon_enabled) {
    // The box serves as the context object of the connections, so Qt drops them when the box is
    // destroyed and no handler outlives the block.
    QWidget* box = w.box;
    // Handlers capture guarded pointers by value. A widget deleted ahead of the box then reads as
    // null and is skipped.
    const QPointer<QLabel> help = w.help;
    const QPointer<QWidget> tenon_frame = w.tenon_frame;
    const QPointer<QPushButton> preview = w.preview, cut = w.cut;
    QObject::connect(w.closed, &QCheckBox::toggled, box, [=, on_closed = cb.on_closed](bool checked) {
        if (help) help->setText(spline_help_text(checked));
        if (cut) cut->setToolTip(spline_cut_tooltip(checked));
        if (tenon_frame) tenon_frame->setVisible(checked);
        if (preview) preview->setVisible(checked);
        // The callback comes last, so the owner finds the help, the tooltip and the visibility
        // already matching the new mode.
        if (on_closed) on_closed(checked);
    });
    const QPointer<QWidget> size_widget = rows.size_row, invert = w.tenon_invert.data(), pictures_widget = rows.pictures;
    // Shows or hides the tenon rows and then reports "enable" as the source, for checking and
    // unchecking alike; the receiver has to read the checkbox to learn which it was.
    const auto tenon_rule = [=, on_tenon = cb.on_tenon_changed](bool checked) {
        if (size_widget) size_widget->setVisible(checked);
        if (invert) invert->setVisible(checked);
        if (pictures_widget) pictures_widget->setVisible(checked);
        if (on_tenon) on_tenon(QStringLiteral("enable"));
    };
    QObject::connect(w.tenon_chk, &QCheckBox::toggled, box, tenon_rule);
    // The checkbox got its start value before it was connected, so the rule is applied once by
    // hand. Without this the rows would show even with the tenon off. It also runs
    // on_tenon_changed during the build, so that callback must cope with not having the widgets
    // yet.
    tenon_rule(tenon_enabled);
    if (cb.on_tenon_changed) {
        // The source text tells the receiver which control moved. The spin box reports each step,
        // so going from 100 to 110 in steps of 5 gives two "size" calls.
        QObject::connect(w.tenon_size, &QDoubleSpinBox::valueChanged, box,
                         [f = cb.on_tenon_changed](double) { f(QStringLiteral("size")); });
        QObject::connect(w.tenon_invert, &QCheckBox::toggled, box, [f = cb.on_tenon_changed](bool) { f(QStringLiteral("invert")); });
    }
    // The small lambdas drop the checked flag that clicked carries, and copy the callback so that
    // the caller's structure may go away after the build.
    if (cb.on_clear) QObject::connect(w.clear, &QPushButton::clicked, box, [f = cb.on_clear] { f(); });
    if (cb.on_cut) QObject::connect(w.cut, &QPushButton::clicked, box, [f = cb.on_cut] { f(); });
    if (cb.on_load) QObject::connect(w.load, &QPushButton::clicked, box, [f = cb.on_load] { f(); });
    if (cb.on_preview) QObject::connect(w.preview, &QPushButton::clicked, box, [f = cb.on_preview] { f(); });
}

}  // namespace

SplinePanelWidgets build_spline_panel(QWidget* parent, const SplinePanelCallbacks& cb, bool tenon_enabled,
                                      double tenon_size_pct, bool tenon_invert, bool closed) {
    SplinePanelWidgets w;
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("cut_spline_box"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // A child hidden explicitly stays hidden when its parent is shown, so the block waits until it
    // is shown on purpose.
    box->hide();
    w.box = box;

    add_closed_and_help(w, box, layout, closed);
    add_recut_rows(w, box, layout);
    const TenonRows rows = add_tenon_frame(w, box, layout, tenon_enabled, tenon_size_pct, tenon_invert, closed);
    add_buttons(w, box, layout, closed);
    // Has to follow the helpers above, since it dereferences the widgets they created.
    connect_block(w, rows, cb, tenon_enabled);
    // The box has a parent but has not been put into a layout of that parent; placing it is up to
    // the caller.
    return w;
}

}  // namespace morcela::cut_by_plane
