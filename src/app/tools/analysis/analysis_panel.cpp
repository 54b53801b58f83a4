/*
 * Builds the analysis side panel and reacts to its controls. The show function first discards any
 * earlier panel, then runs the builder functions in display order, each adding widgets to the
 * frame from the current result and keeping pointers to the ones needed later. Display actions
 * call straight into the tool, while repair and multi-body requests travel as panel signals that
 * are forwarded to the tool's own signals. The focused layer, the repair flags and the
 * transparency states live in the tool, not in the widgets. The repair flags are set while the fix
 * button is built, so that step has to come before the repair row.
 */
#include "tools/analysis/analysis_panel.hpp"

#include "analyse/bodies.hpp"
#include "core/log.hpp"
#include "services/window_services.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_layers.hpp"
#include "tools/analysis/analysis_navigation.hpp"
#include "tools/analysis/analysis_report_export.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/translation.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkProperty.h>

namespace morcela::tools {

using widgets::guarded_debug;
using widgets::guarded_error;
using widgets::translated;

namespace {

using analyse::AnalysisResult;

const core::Logger& logger() { return core::get_logger("morcela.tools.analysis_panel"); }

// Looks the text up without a context, unlike panel_text and tip, which each pass one. A string
// moved from one helper to another is therefore looked up differently and may lose its
// translation.
QString tr_plain(const char* text) { return QString::fromStdString(support::_(text)); }
QString panel_text(const char* text) { return translated("analysis panel", text); }
QString tip(const char* text) { return translated("analysis tooltips", text); }

constexpr char PAD_STYLE[] = "QPushButton { padding: 3px 10px; }";

// Commas go in from the right, every third digit, on the digits without their sign, so a minus
// never counts as a digit. 1234567 has seven digits: i = 4 gives 1234,567 and i = 1 gives
// 1,234,567. With 123456 the loop stops at i = 0, so no comma is put in front.
QString with_separators(std::int64_t value) {
    QString digits = QString::number(value < 0 ? -value : value);
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return value < 0 ? QStringLiteral("-") + digits : digits;
}

// The transparency icons, loaded once (a missing file gives none).
const QIcon& layer_icon(bool transparent) {
    // A path that cannot be resolved and an image that fails to load both leave the pixmap null,
    // and both end in an empty icon. The button then still works, only without a picture.
    static const auto load = [](const char* name) {
        const auto path = widgets::resolve_icon_path(QString::fromLatin1(name));
        QPixmap pixmap;
        if (path) pixmap.load(QString::fromStdString(path->string()));
        if (pixmap.isNull()) return QIcon();
        return QIcon(pixmap.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    };
    // Function statics are filled at the first call, and QPixmap needs a running GUI application,
    // so layer_icon must not be called before that exists.
    static const QIcon opaque = load("prepare/Opaque.png");
    static const QIcon clear = load("prepare/Transparent.png");
    // The icon shows the state the layer is in, not the one a click would lead to. Callers pass
    // the state after the switch.
    return transparent ? clear : opaque;
}

// The parent owns the label, so the caller only has to place it in a layout.
QLabel* _swatch(const std::array<int, 3>& rgb, QWidget* parent) {
    auto* swatch = new QLabel(parent);
    swatch->setFixedSize(16, 16);
    swatch->setStyleSheet(QStringLiteral("background-color: rgb(%1, %2, %3); border: 1px solid #555;")
                              .arg(rgb[0])
                              .arg(rgb[1])
                              .arg(rgb[2]));
    return swatch;
}

QFrame* sunken_line(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The layout is created without a parent. The caller must add it to another layout, which then
// takes ownership; a row that is never added would leak and its widgets would not be arranged.
QHBoxLayout* row_layout(int top) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, top, 0, 0);
    row->setSpacing(6);
    return row;
}

QPushButton* padded_button(const QString& text, QWidget* parent, const char* style = PAD_STYLE) {
    auto* button = new QPushButton(text, parent);
    button->setStyleSheet(QString::fromLatin1(style));
    return button;
}

// The keys have to match those of analysis_layer_table: add_layer_rows reads this map with at(),
// which throws for a layer that has no entry here. The texts are stored untranslated and go
// through tip() each time a panel is built, not once when the map is created.
const std::map<std::string, const char*>& label_tooltips() {
    static const std::map<std::string, const char*> tips{
        {"bodies",
         "<b>Bodies</b><br/>Number of separate shells (connected groups of triangles) found in the file. Click to zoom "
         "on each body with Prev / Next; while a body is focused, Delete removes it. Several bodies in one file are "
         "often unwanted debris, and they become separate pieces when cut."},
        {"open_edges",
         "<b>Holes / open edges</b><br/>Edges that belong to a single triangle: the surface is not closed there. A "
         "model with open edges is not watertight: slicing can produce missing or extra material, and cutting needs a "
         "closed surface to build the caps. Click to zoom on each defect with Prev / Next."},
        {"non_manifold",
         "<b>Non-manifold / internal</b><br/>Edges shared by more than two triangles, or internal walls inside the "
         "volume. The inside and outside of the model are ambiguous there, which can break slicing and cutting "
         "operations. Click to zoom on each defect with Prev / Next."},
        {"pinched",
         "<b>Pinched points</b><br/>Points where two parts of the surface touch only by a single point, like two cones "
         "tip to tip. The surface is not a proper skin there: a slicer cannot tell the inside from the outside around "
         "that point, and repairs can go wrong. Click to zoom on each point with Prev / Next."},
        {"self_intersections",
         "<b>Self-intersections</b><br/>Triangles that cross other triangles of the same body. The volume is ambiguous "
         "there, which can corrupt slicing and cutting. Click to zoom on each defect with Prev / Next."},
        {"si_segments",
         "<b>Crossings</b><br/>The intersection lines themselves, where two triangles cut through each other. Shown as "
         "cyan lines with a dot at each crossing, so they stay visible even when the faces involved are far too small "
         "to see. Click to zoom on each cluster of crossings with Prev / Next, biggest first."},
        {"foldovers",
         "<b>Potential foldovers</b><br/>Pairs of adjacent triangles whose normals are almost exactly opposite, which "
         "usually means the surface folds back on itself. The test is angular only: it cannot tell a real fold from a "
         "genuine sharp edge, such as the trailing edge of a thin wing or the edge of a blade, where two skins meet at "
         "near zero thickness. Check them before repairing: removing them all can destroy correct geometry. Click to "
         "zoom on each defect with Prev / Next."},
        {"overlaps",
         "<b>Overlapping faces</b><br/>Two surfaces lie on top of each other at the same place, in the same plane. This "
         "is often left behind when a modeler fails to join or subtract two shapes that touch along a face. A slicer "
         "cannot tell which surface is the real skin of the part, and repairs can go wrong there. Overlaps smaller than "
         "a square of 0.1 mm are ignored. Click to zoom on each defect with Prev / Next."},
        {"collisions",
         "<b>Body collisions</b><br/>Points where two bodies interpenetrate. Colliding bodies cannot print correctly "
         "and give unpredictable results when cut. Click to zoom on each collision with Prev / Next."},
    };
    return tips;
}

void render(AnalysisTool& tool) { tool.services.render(); }

// Builds the multi-body block into layout.
void add_multibody_block(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout, const AnalysisResult& result) {
    // The lower bound of 1 keeps the range of the spin box below valid, since it runs from 1 to
    // this number. The title shows the count as it stands in the result.
    const int bodies = int(std::max<std::int64_t>(1, result.component_count));
    layout->addWidget(sunken_line(frame));
    auto* title = new QLabel(QStringLiteral("Multiple bodies (%1)").arg(result.component_count), frame);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    // The Body collisions row prints its count in the same way whether or not the check ran, so
    // this note is what tells the user that the number there is not a finding.
    if (result.collisions_skipped) {
        auto* note = new QLabel(
            panel_text("Collisions not checked (too many bodies). Reduce bodies below, Apply, then re-analyze."), frame);
        note->setWordWrap(true);
        note->setStyleSheet(QStringLiteral("color: #b00;"));
        layout->addWidget(note);
    }
    auto* hint = new QLabel(panel_text("Inspect first, then choose. Nothing is written until you click Apply."), frame);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: palette(mid);"));
    layout->addWidget(hint);

    auto* preview = new QCheckBox(panel_text("Preview (hide triangle edges)"), frame);
    preview->setObjectName(QStringLiteral("analysis_preview_checkbox"));
    preview->setToolTip(tip("<b>Preview</b><br/>Show the bodies without their triangle edges (smooth preview). Uncheck "
                            "to see the wireframe and the mesh density."));
    // Connected before setChecked on purpose: a new check box is unchecked, so checking it emits
    // toggled and hides the triangle edges right away. In the opposite order the box would show a
    // preview that had not been applied to the body.
    QObject::connect(preview, &QCheckBox::toggled, frame, [&tool](bool on) { _set_bodies_preview(tool, on); });
    preview->setChecked(true);
    frame->preview_checkbox = preview;
    layout->addWidget(preview);

    // The group makes the choices exclude one another wherever they sit in the layout. One is
    // checked from the start and an exclusive group cannot be emptied by a click, so Apply has a
    // selection to read.
    auto* group = new QButtonGroup(frame);
    group->setExclusive(true);
    // Creates the button and registers it with the group but leaves the layout to the caller,
    // because the N option shares its row with the spin box while the others stand alone.
    const auto radio = [&](const char* text, const char* tooltip, const char* name) {
        auto* button = new QRadioButton(panel_text(text), frame);
        button->setObjectName(QString::fromLatin1(name));
        button->setToolTip(tip(tooltip));
        group->addButton(button);
        return button;
    };
    QRadioButton* largest = radio("Keep only the largest body",
                                  "<b>Keep only the largest body</b><br/>Keep the largest body and delete all the "
                                  "others. The usual choice when the extra bodies are debris.",
                                  "analysis_keep_largest");
    // This default agrees with the starting value of action in the Apply handler, which tests only
    // the other options and falls back to this one.
    largest->setChecked(true);
    layout->addWidget(largest);
    QRadioButton* largest_n = radio("Keep only the N largest bodies:",
                                    "<b>Keep only the N largest bodies</b><br/>Keep the N largest bodies and delete the "
                                    "rest; set N with the box on the right.",
                                    "analysis_keep_largest_n");
    auto* n_box = new QSpinBox(frame);
    n_box->setObjectName(QStringLiteral("analysis_keep_n"));
    n_box->setRange(1, bodies);
    // Three is the proposal, cut down to the number of bodies: 2 bodies start at 2, and 10 bodies
    // start at 3.
    n_box->setValue(std::min(3, bodies));
    n_box->setMaximumWidth(60);
    n_box->setEnabled(false);
    // The tooltip ends with the option's own translated text in quotes, so the two cannot drift
    // apart when the wording of the option changes.
    n_box->setToolTip(tip("<b>N</b><br/>Number of bodies to keep when applying ") + QLatin1Char('"') + largest_n->text() +
                      QStringLiteral("\"."));
    // The box can be edited only while its option is selected. It starts disabled because that
    // option starts unchecked, and no signal is sent for that first state.
    QObject::connect(largest_n, &QRadioButton::toggled, n_box, &QSpinBox::setEnabled);
    auto* n_row = row_layout(0);
    n_row->addWidget(largest_n);
    n_row->addWidget(n_box);
    n_row->addStretch(1);
    layout->addLayout(n_row);
    QRadioButton* all = radio("Keep all bodies (split into files)",
                              "<b>Keep all bodies</b><br/>Save every body as a separate file in the WorkZone.",
                              "analysis_keep_all");
    layout->addWidget(all);
    // Stays null when the result has no colours. The Apply handler tests the pointer before it
    // asks for the state, so the missing option simply cannot be chosen.
    QRadioButton* by_colour = nullptr;
    if (result.has_colors) {
        by_colour = radio("Keep all & sort by colour (one folder per colour)",
                          "<b>Keep all and sort by colour</b><br/>Save every body as a separate file, grouped in one "
                          "folder per colour.",
                          "analysis_sort_colour");
        layout->addWidget(by_colour);
    }
    auto* apply = padded_button(panel_text("Apply"), frame, "QPushButton { padding: 4px 10px; font-weight: bold; }");
    apply->setObjectName(QStringLiteral("analysis_apply_button"));
    apply->setMaximumWidth(90);
    apply->setToolTip(tip("<b>Apply</b><br/>Apply the selected multi-body action. Nothing is written before this click; "
                          "the analysis then closes and the WorkZone is updated."));
    // Guarded pointers, because the handler reads these widgets one event loop turn after the
    // click. They turn null if the widgets are destroyed in between, where plain pointers would
    // dangle.
    QPointer<QRadioButton> n_ptr = largest_n, all_ptr = all, colour_ptr = by_colour;
    QPointer<QSpinBox> box_ptr = n_box;
    QObject::connect(apply, &QPushButton::clicked, frame, [frame, n_ptr, all_ptr, colour_ptr, box_ptr] {
        QPointer<AnalysisPanel> panel = frame;
        // The zero timer lets the button finish handling its click before the request goes out,
        // since acting on it can close the panel that owns the button. The frame is also the
        // timer's context, so nothing fires once the frame is gone.
        QTimer::singleShot(0, frame, [panel, n_ptr, all_ptr, colour_ptr, box_ptr] {
            if (!panel) return;
            using analyse::MultiBodyAction;
            MultiBodyAction action = MultiBodyAction::largest;
            int keep = 1;
            // The comma joins two assignments into one statement, so each branch sets both the
            // action and the number to keep. The N option with 3 in the box gives largest_n and 3,
            // the untouched default gives largest and 1, and the two options that keep all bodies
            // send 0.
            if (n_ptr && n_ptr->isChecked()) action = MultiBodyAction::largest_n, keep = box_ptr ? box_ptr->value() : 1;
            else if (all_ptr && all_ptr->isChecked()) action = MultiBodyAction::all, keep = 0;
            else if (colour_ptr && colour_ptr->isChecked()) action = MultiBodyAction::sort_color, keep = 0;
            emit panel->multibody_apply_requested(action, keep);
        });
    });
    frame->apply_button = apply;
    layout->addWidget(apply);
}

}  // namespace

// The constructor only names the frame. The content comes from show_analysis_options_panel, so a
// panel created on its own is empty.
AnalysisPanel::AnalysisPanel(QWidget* parent) : QFrame(parent) { setObjectName(QStringLiteral("analysisOptionsFrame")); }

// The single list of defect layers: its order is the order of the rows in the panel, and each key
// also links a row to its actors, its tooltip and its widgets. The last field points to the member
// of the result that holds the count. A new layer needs the array size raised here and in the
// declaration, plus an entry in label_tooltips.
const std::array<AnalysisLayerInfo, 9>& analysis_layer_table() {
    static const std::array<AnalysisLayerInfo, 9> table{{
        {"bodies", "Bodies", {160, 160, 160}, &AnalysisResult::component_count},
        {"open_edges", "Holes / open edges", {220, 40, 40}, &AnalysisResult::open_edge_count},
        {"non_manifold", "Non-manifold / internal", {40, 80, 220}, &AnalysisResult::non_manifold_count},
        {"pinched", "Pinched points", {0, 200, 0}, &AnalysisResult::pinched_count},
        {"self_intersections", "Self-intersections", {240, 140, 0}, &AnalysisResult::self_intersection_count},
        {"si_segments", "Crossings", {0, 220, 255}, &AnalysisResult::self_intersection_pair_count},
        {"foldovers", "Potential foldovers", {230, 210, 0}, &AnalysisResult::foldover_count},
        {"overlaps", "Overlapping faces", {170, 0, 220}, &AnalysisResult::overlap_count},
        {"collisions", "Body collisions", {220, 0, 220}, &AnalysisResult::collision_point_count},
    }};
    return table;
}

// Returns the untranslated label. An unknown key comes back as its own text, and that pointer is
// valid only as long as the caller's string, so such a result must not be kept beyond it; the
// labels from the table last for the whole program.
const char* analysis_layer_label(const std::string& key) {
    for (const auto& row : analysis_layer_table())
        if (key == row.key) return row.label;
    return key.c_str();
}

// Turns a count into the text of its row, marking counts that are only a lower limit. Without a
// result, and for a key that is not in the table, the text is 0.
QString analysis_count_text(const AnalysisResult* result, const std::string& key) {
    if (!result) return QStringLiteral("0");
    std::int64_t count = 0;
    // Reads the count through the pointer to member stored in the row, so a new layer needs no
    // branch of its own here.
    for (const auto& row : analysis_layer_table())
        if (key == row.key) count = result->*row.count;
    // A cap above zero means that counting stopped there, so the row shows the cap as a limit and
    // the estimate beside it, not the stored count. A cap of 2000 with an estimate of 15000 reads
    // "> 2,000 (≈ 15,000)".
    if (key == "si_segments" && result->self_intersection_cap > 0)
        return QStringLiteral("> %1 (\u2248 %2)")
            .arg(with_separators(result->self_intersection_cap), with_separators(result->self_intersection_pair_estimate));
    // The faces come from the same capped search as the crossings, so their count is a lower limit
    // under the same cap, while overlaps have a cap of their own. 1234 then reads "≥ 1,234".
    if ((key == "self_intersections" && result->self_intersection_cap > 0) || (key == "overlaps" && result->overlap_cap > 0))
        return QStringLiteral("\u2265 ") + with_separators(count);
    // Exact counts are printed without separators: 1234 stays 1234.
    return QString::number(count);
}

// Joins the parts that apply and puts them in brackets, or returns an empty string so that the
// caller adds no label at all. Two cavities and one residue give "(bodies with 2 cavities, 1
// residue)". One has its own wording because it needs no number or plural; zero adds nothing.
QString analysis_bodies_note(std::int64_t cavities, std::int64_t residues) {
    QStringList parts;
    if (cavities == 1) parts << translated("analysis", "body with cavity");
    else if (cavities > 1)
        parts << QString::fromStdString(support::pgettext("analysis", "bodies with %d cavities"))
                     .replace(QStringLiteral("%d"), QString::number(cavities));
    if (residues == 1) parts << translated("analysis", "1 residue");
    else if (residues > 1)
        parts << QString::fromStdString(support::pgettext("analysis", "%d residues"))
                     .replace(QStringLiteral("%d"), QString::number(residues));
    if (parts.isEmpty()) return {};
    return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral(")");
}

// The kind is the key of a layer. Any other value, the empty string included, gives the text that
// says there is nothing to fix.
QString _fix_btn_tooltip(const std::string& kind) {
    if (kind == "pinched")
        return tip("<b>Try to fix</b><br/>Separate the surface at each pinched point automatically, in memory: the point "
                   "is copied and moved apart by 0.002 mm for each group of faces that meets there. Select the Pinched "
                   "points layer first, then use Undo / Redo to review the result, and Save modifications to write it.");
    if (kind == "foldovers")
        return tip("<b>Try to fix</b><br/>Repair the small foldover groups automatically, in memory. Select the Foldovers "
                   "layer first, then use Undo / Redo to review each repair, and Save modifications to write the result.");
    return tip("<b>Try to fix (nothing to fix)</b><br/>Automatic foldover repair. This model has no foldover to fix.");
}

// Gives null when no panel is shown or when the widget is of another type, so callers must test
// the result.
AnalysisPanel* analysis_panel(AnalysisTool& tool) { return qobject_cast<AnalysisPanel*>(tool.analysis_options_widget.data()); }

// Takes the panel away and forgets what belonged to it. It can be called with no panel open; the
// state of the tool is reset all the same.
void hide_analysis_options_panel(AnalysisTool& tool) {
    if (QFrame* frame = tool.analysis_options_widget) {
        frame->hide();
        frame->setParent(nullptr);
        // Deletion waits for the event loop because this can run from a handler of one of the
        // panel's own buttons, which must outlive its own signal. Hiding and detaching first takes
        // the frame out of the pane at once, so a new panel can be put in its place without the
        // old one showing beside it.
        frame->deleteLater();
    }
    tool.analysis_options_widget = nullptr;
    // The repair flags, the cached stops and the focused layer all describe the result that was on
    // display. Left in place, they would send the next panel to defects of the previous one.
    tool.analysis_has_foldover_fix = false;
    tool.analysis_has_pinch_fix = false;
    tool.analysis_layer_targets.clear();
    tool.analysis_nav_index.clear();
    tool.analysis_active_layer.reset();
}

namespace {

// Title, file, model size, the Layers heading and the no-thickness banner.
void add_header(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout, const AnalysisResult* result) {
    auto* title = new QLabel(QStringLiteral("<b>Analysis</b>"), frame);
    title->setTextFormat(Qt::RichText);
    layout->addWidget(title);
    // Without a result the name is empty and the label still appears. Plain text keeps a file name
    // that contains markup characters from being read as HTML.
    auto* file = new QLabel(translated("analysis panel", "File: {name}", {{"name", result ? result->file_name : std::string()}}), frame);
    file->setObjectName(QStringLiteral("analysis_file_label"));
    file->setTextFormat(Qt::PlainText);
    file->setWordWrap(true);
    layout->addWidget(file);
    // The size can be absent or empty, and both cases leave the line out instead of showing a
    // blank one.
    if (const auto size = tool.services.model_size_text(); size && !size->empty()) {
        auto* size_label = new QLabel(QString::fromStdString(*size), frame);
        size_label->setTextFormat(Qt::PlainText);
        size_label->setWordWrap(true);
        size_label->setStyleSheet(QStringLiteral("color: palette(mid);"));
        layout->addWidget(size_label);
    }
    layout->addWidget(sunken_line(frame));
    layout->addWidget(new QLabel(panel_text("Layers"), frame));

    if (result && result->no_thickness) {
        const analyse::OpenBodies open = analyse::open_bodies(result->components);
        // True only if open and closed bodies are mixed. Open body 2 out of 3 gives 1 < 3, so the
        // banner names that body; 2 open bodies out of 2, or an empty list, give false and the
        // banner speaks of the part as a whole.
        const bool some_closed = !open.numbers.empty() && int(open.numbers.size()) < open.total;
        const core::TextArgs args{{"open", static_cast<long long>(open.numbers.size())},
                                  {"total", static_cast<long long>(open.total)},
                                  {"list", body_list(open.numbers).toStdString()}};
        // The singular and the plural are separate sentences so that each can be translated whole.
        // The wording for the whole part takes no numbers, which is why args is not passed there.
        const QString title = !some_closed ? translated("analysis", "This part has no thickness")
                              : open.numbers.size() == 1
                                  ? translated("analysis", "1 of {total} bodies has no thickness", args)
                                  : translated("analysis", "{open} of {total} bodies have no thickness", args);
        const QString line =
            !some_closed ? translated("analysis", "It is an open surface, not a solid. Morcela cannot cut it.")
            : open.numbers.size() == 1
                ? translated("analysis",
                             "Body {list} is an open surface: the Split cuts it as it is, open, and checks no piece.", args)
                : translated("analysis",
                             "Bodies {list} are open surfaces: the Split cuts them as they are, open, and checks no "
                             "piece.",
                             args);
        // Both texts are escaped because the label is rich text, where a < or & from a translation
        // would otherwise be read as markup. The two-argument form of arg fills both places in one
        // pass, so a %2 inside the title would not be replaced.
        auto* banner = new QLabel(QStringLiteral("<b>%1</b><br/>%2").arg(title.toHtmlEscaped(), line.toHtmlEscaped()), frame);
        banner->setObjectName(QStringLiteral("analysis_no_thickness_banner"));
        banner->setTextFormat(Qt::RichText);
        banner->setWordWrap(true);
        banner->setStyleSheet(QStringLiteral(
            "QLabel { color: #d04040; border: 1px solid #d04040; border-radius: 3px; padding: 5px; }"));
        banner->setToolTip(tip("<b>No thickness</b><br/>The open border of this mesh is as long as the part itself, which "
                               "means it is a single surface and not a closed solid. There is no material between two "
                               "faces, so there is nothing to cut. Give the surface a thickness in your CAD software first."));
        layout->addWidget(banner);
    }
}

// One row per defect layer: show, transparency, swatch, label button, count (and the bodies' note).
void add_layer_rows(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout, const AnalysisResult* result) {
    for (const auto& row : analysis_layer_table()) {
        const std::string key = row.key;
        const auto found = tool.analysis_layer_actors.find(key);
        // A layer without markers keeps its row and its count, but its check box, transparency
        // button and label are disabled, as there is nothing to show or to zoom on. The bodies row
        // is judged by the same map, not by analysis_bodies_actor.
        const bool has_actors = found != tool.analysis_layer_actors.end() && !found->second.empty();
        auto* line = row_layout(0);
        line->setContentsMargins(0, 0, 0, 0);

        auto* show = new QCheckBox(frame);
        show->setObjectName(QStringLiteral("analysis_show_") + QString::fromStdString(key));
        // Checked before the signal is connected, so building the rows does not trigger a switch
        // and a render for each layer.
        show->setChecked(true);
        show->setEnabled(has_actors);
        show->setToolTip(tip("<b>Show layer</b><br/>Show or hide the markers of this defect layer in the 3D view. Display "
                             "only; unchecking does not remove the defects."));
        // The key is copied into the handler because the local string ends with this loop pass.
        // The tool is held by reference and must outlive the panel; the frame as context ends the
        // connection together with the panel.
        QObject::connect(show, &QCheckBox::toggled, frame, [&tool, key](bool on) { _toggle_layer(tool, key, on); });
        line->addWidget(show);

        auto* clear = new QToolButton(frame);
        clear->setObjectName(QStringLiteral("analysis_transparent_") + QString::fromStdString(key));
        clear->setAutoRaise(true);
        clear->setCursor(Qt::PointingHandCursor);
        clear->setIcon(layer_icon(false));
        clear->setEnabled(has_actors);
        clear->setToolTip(tip("<b>Transparent / opaque</b><br/>Toggle this layer between opaque and transparent, to inspect "
                              "defects hidden inside the body."));
        // The handler gets the button itself, so that the icon changes in the same call as the
        // layer's opacity.
        QObject::connect(clear, &QToolButton::clicked, frame, [&tool, key, clear] { _toggle_layer_transparent(tool, key, clear); });
        line->addWidget(clear);
        line->addWidget(_swatch(row.swatch, frame));

        auto* label = new QPushButton(tr_plain(row.label), frame);
        label->setObjectName(QStringLiteral("analysis_layer_") + QString::fromStdString(key));
        label->setFlat(true);
        label->setCursor(Qt::PointingHandCursor);
        label->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; "
                                            "padding: 0px; } QPushButton:hover:enabled { text-decoration: underline; }"));
        label->setEnabled(has_actors);
        label->setToolTip(tip(label_tooltips().at(key)));
        QObject::connect(label, &QPushButton::clicked, frame, [&tool, key] { _start_layer_nav(tool, key); });
        line->addWidget(label);

        const QString count_text = analysis_count_text(result, key);
        auto* count = new QLabel(count_text, frame);
        count->setObjectName(QStringLiteral("analysis_count_") + QString::fromStdString(key));
        count->setTextFormat(Qt::PlainText);
        // A capped count ("> 5,000 (≈ 410,000)") may take a second line in a narrow pane.
        count->setWordWrap(true);
        count->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        line->addWidget(count, 1);
        // Filled only for the bodies row with something to say. The label is created here but
        // placed further down, because its own line has to follow the line of the row.
        QLabel* note_label = nullptr;
        if (key == "bodies" && result) {
            const QString note = analysis_bodies_note(result->cavity_count, result->residue_count);
            if (!note.isEmpty()) {
                note_label = new QLabel(note, frame);
                note_label->setObjectName(QStringLiteral("analysis_bodies_note"));
                note_label->setTextFormat(Qt::PlainText);
                note_label->setStyleSheet(QStringLiteral("color: #999;"));
                note_label->setToolTip(translated(
                    "analysis tooltips",
                    "<b>Not counted as bodies</b><br/>An inner shell is a closed surface of its own, but it is not a "
                    "separate body: it is the cavity of the part. A residue is a leftover of a few faces with a "
                    "negligible volume. Both are shown in the 3D view, and neither is counted as a body."));
                note_label->setWordWrap(true);
            }
        }
        layout->addLayout(line);
        // The note under its row, at the pane's width.
        if (note_label) {
            auto* note_line = row_layout(0);
            note_line->setContentsMargins(0, 0, 0, 0);
            note_line->addSpacing(40);
            note_line->addWidget(note_label, 1);
            layout->addLayout(note_line);
        }
        // Kept by layer key, so that other code can reach the widgets of a row without searching
        // by object name. The pointers are not owning; the frame deletes the widgets as its
        // children.
        frame->layer_checkboxes[key] = show;
        frame->layer_transparency_buttons[key] = clear;
        frame->layer_label_buttons[key] = label;
        frame->layer_count_labels[key] = {count, count_text};
    }
}

// Prev / Next and the focused layer's counter.
void add_navigation_strip(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout) {
    // The buttons on one line, the focused layer and its counter on the next, at the pane's
    // full width (a long layer name and "1/1353" do not fit beside the buttons).
    auto* strip = new QWidget(frame);
    strip->setObjectName(QStringLiteral("analysis_nav_strip"));
    auto* strip_column = new QVBoxLayout(strip);
    strip_column->setContentsMargins(0, 4, 0, 0);
    strip_column->setSpacing(2);
    auto* strip_layout = new QHBoxLayout;
    strip_layout->setContentsMargins(0, 0, 0, 0);
    strip_layout->setSpacing(4);
    strip_column->addLayout(strip_layout);
    auto* prev = padded_button(panel_text("Prev"), strip);
    prev->setObjectName(QStringLiteral("analysis_prev_button"));
    prev->setToolTip(tip("<b>Previous defect</b><br/>Move the camera to the previous defect of the focused layer. Nearby "
                         "defects are grouped into a single stop."));
    auto* next = padded_button(panel_text("Next"), strip);
    next->setObjectName(QStringLiteral("analysis_next_button"));
    next->setToolTip(tip("<b>Next defect</b><br/>Move the camera to the next defect of the focused layer. Nearby defects "
                         "are grouped into a single stop."));
    auto* nav_label = new QLabel(strip);
    nav_label->setObjectName(QStringLiteral("analysis_nav_label"));
    nav_label->setTextFormat(Qt::PlainText);
    nav_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    nav_label->setWordWrap(true);
    strip_layout->addWidget(prev);
    strip_layout->addWidget(next);
    strip_layout->addStretch(1);
    strip_column->addWidget(nav_label);
    // Both buttons share one step function and differ only in the sign of the step.
    QObject::connect(prev, &QPushButton::clicked, frame, [&tool] { _nav_step(tool, -1); });
    QObject::connect(next, &QPushButton::clicked, frame, [&tool] { _nav_step(tool, +1); });
    // Hidden until a layer is focused, but its room is kept: the buttons below stay put
    // under the pointer when it shows up.
    QSizePolicy keep_room = strip->sizePolicy();
    // sizePolicy() returns a copy, so the change takes effect only once it is set back on the
    // strip.
    keep_room.setRetainSizeWhenHidden(true);
    strip->setSizePolicy(keep_room);
    strip->hide();
    layout->addWidget(strip);
    frame->nav_strip = strip;
    frame->nav_label = nav_label;
    frame->prev_button = prev;
    frame->next_button = next;
}

// Try to fix (offered for foldovers and pinched points) and Delete.
void add_fix_and_delete(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout, const AnalysisResult* result) {
    auto* actions = row_layout(2);
    auto* fix = padded_button(panel_text("Try to fix"), frame);
    fix->setObjectName(QStringLiteral("analysis_fix_button"));
    // No layer is focused in a new panel, so the button starts disabled; _update_delete_btn
    // enables it for a layer that has a repair. Delete below starts disabled for the same reason.
    fix->setEnabled(false);
    // These two flags decide whether add_repair_row adds anything and when the fix button can be
    // used, so they must be set before that function runs. Without a result both are false.
    tool.analysis_has_foldover_fix = result && result->foldover_count > 0;
    tool.analysis_has_pinch_fix = result && result->pinched_count > 0;
    // With both kinds of defect present, the foldover text is shown first. Once a layer with a
    // repair is focused, _update_delete_btn replaces it with the text of that layer.
    fix->setToolTip(_fix_btn_tooltip(tool.analysis_has_foldover_fix ? "foldovers"
                                     : tool.analysis_has_pinch_fix  ? "pinched"
                                                                    : ""));
    QObject::connect(fix, &QPushButton::clicked, frame, [&tool, frame] {
        // The flags are read again at the click because they can have changed since the panel was
        // built.
        if (tool.analysis_has_foldover_fix || tool.analysis_has_pinch_fix) emit frame->try_fix_requested();
    });
    auto* remove = padded_button(panel_text("Delete"), frame);
    remove->setObjectName(QStringLiteral("analysis_delete_button"));
    remove->setEnabled(false);
    remove->setToolTip(tip("<b>Delete</b><br/>Remove the focused body from the piece. Available while navigating the "
                           "Bodies layer with Prev / Next. Use it to drop debris or leftover shells without leaving the "
                           "analysis."));
    // Deferred by one event loop turn, so that the deletion does not start inside the button's own
    // click. If the frame is destroyed before that, the call is dropped.
    QObject::connect(remove, &QPushButton::clicked, frame,
                     [&tool, frame] { QTimer::singleShot(0, frame, [&tool] { _delete_active_body(tool); }); });
    actions->addWidget(fix);
    actions->addWidget(remove);
    actions->addStretch(1);
    layout->addLayout(actions);
    frame->fix_button = fix;
    frame->delete_button = remove;
}

// The repair row (Undo, Redo, Save modifications and their keys) while a repair is offered.
void add_repair_row(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout) {
    // Without a repair on offer there is no row, no shortcut, and the tool's button pointers are
    // not set here.
    if (!tool.analysis_has_foldover_fix && !tool.analysis_has_pinch_fix) return;
    auto* repair = row_layout(2);
    auto* undo = padded_button(panel_text("Undo"), frame);
    undo->setObjectName(QStringLiteral("analysis_fix_undo_button"));
    undo->setToolTip(tip("<b>Undo</b><br/>Undo the last foldover repair (CTRL + Z)."));
    auto* redo = padded_button(panel_text("Redo"), frame);
    redo->setObjectName(QStringLiteral("analysis_fix_redo_button"));
    redo->setToolTip(tip("<b>Redo</b><br/>Redo the last undone foldover repair (CTRL + Y)."));
    auto* save = padded_button(panel_text("Save modifications"), frame,
                               "QPushButton { padding: 3px 10px; font-weight: bold; }");
    save->setObjectName(QStringLiteral("analysis_fix_save_button"));
    save->setToolTip(tip("<b>Save modifications</b><br/>Write the repaired model to the piece file (a new PLY; the "
                         "original file is kept as a backup)."));
    // Nothing has been repaired yet when the row is built, so there is nothing to undo, redo or
    // save. The buttons are handed to the tool below, through which their state can be changed
    // later.
    for (QPushButton* button : {undo, redo, save}) button->setEnabled(false);
    // Save on a line of its own: the three do not fit the pane's width side by side.
    repair->addWidget(undo);
    repair->addWidget(redo);
    repair->addStretch(1);
    layout->addLayout(repair);
    auto* save_row = row_layout(2);
    save_row->addWidget(save);
    save_row->addStretch(1);
    layout->addLayout(save_row);
    QObject::connect(undo, &QPushButton::clicked, frame, &AnalysisPanel::fix_undo_requested);
    QObject::connect(redo, &QPushButton::clicked, frame, &AnalysisPanel::fix_redo_requested);
    // Saving is put off until the click has been handled, with a check that the panel still
    // exists. Undo and Redo forward their signal at once.
    QObject::connect(save, &QPushButton::clicked, frame, [frame] {
        QPointer<AnalysisPanel> panel = frame;
        QTimer::singleShot(0, frame, [panel] {
            if (panel) emit panel->save_fix_requested();
        });
    });
    guarded_debug(logger(), "Undo and Redo keys of the repair row", [&] {
        auto* undo_key = new QShortcut(QKeySequence(QKeySequence::Undo), frame);
        auto* redo_key = new QShortcut(QKeySequence(QKeySequence::Redo), frame);
        // With the window context the keys work wherever the focus is in that window, for instance
        // in the 3D view, and not only inside the panel. The shortcuts are children of the frame
        // and vanish with it, so the keys are free again once the panel is deleted.
        undo_key->setContext(Qt::WindowShortcut);
        redo_key->setContext(Qt::WindowShortcut);
        QObject::connect(undo_key, &QShortcut::activated, frame, &AnalysisPanel::fix_undo_requested);
        QObject::connect(redo_key, &QShortcut::activated, frame, &AnalysisPanel::fix_redo_requested);
        frame->fix_shortcuts = {undo_key, redo_key};
    });
    // show_analysis_options_panel tests the first of these pointers to decide whether to announce
    // the row, so they have to be set while the panel is being built.
    tool.analysis_fix_undo_btn = undo;
    tool.analysis_fix_redo_btn = redo;
    tool.analysis_fix_save_btn = save;
}

// The multi-body block, or the edges switch of a single body.
void add_body_display_options(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout, const AnalysisResult* result) {
    // The two blocks exclude each other, since both switch the edges of the same actor. A single
    // body without an actor gets neither.
    if (result && result->component_count > 1) {
        add_multibody_block(tool, frame, layout, *result);
    } else if (tool.analysis_bodies_actor) {
        auto* edges = new QCheckBox(panel_text("Show triangle edges"), frame);
        edges->setObjectName(QStringLiteral("analysis_edges_checkbox"));
        edges->setToolTip(tip("<b>Show triangle edges</b><br/>Draw the triangle edges of the body (wireframe) instead of "
                              "the smooth preview. Helps to judge the mesh density and locate defective areas."));
        // The sense is turned round: this box asks for edges, while the function expects the
        // preview, which means no edges. Unlike the preview box it starts unchecked and sends
        // nothing, so the body keeps the look it already has.
        QObject::connect(edges, &QCheckBox::toggled, frame, [&tool](bool on) { _set_bodies_preview(tool, !on); });
        frame->edges_checkbox = edges;
        layout->addWidget(edges);
    }
}

// Export report and Cancel.
void add_report_and_cancel(AnalysisTool& tool, AnalysisPanel* frame, QVBoxLayout* layout) {
    auto* report_row = row_layout(6);
    auto* report = new QPushButton(panel_text("Export report (PDF)"), frame);
    report->setObjectName(QStringLiteral("analysis_report_button"));
    report->setToolTip(tip("<b>Export report</b><br/>Save a PDF report of the analysis in the WorkZone, with the defect "
                           "counts and screenshots of the defect layers."));
    QObject::connect(report, &QPushButton::clicked, frame, &AnalysisPanel::export_report_requested);
    report_row->addWidget(report);
    report_row->addStretch(1);
    layout->addLayout(report_row);
    frame->report_button = report;

    auto* cancel_row = row_layout(6);
    auto* cancel = new QPushButton(panel_text("Cancel"), frame);
    cancel->setObjectName(QStringLiteral("analysis_cancel_button"));
    cancel->setToolTip(tip("<b>Cancel</b><br/>Close the analysis and return to the normal view. The piece is left "
                           "untouched unless you saved repairs or applied a multi-body action."));
    // Closing the view can take this panel down, button included, so it starts only after the
    // click has been handled.
    QObject::connect(cancel, &QPushButton::clicked, frame,
                     [&tool, frame] { QTimer::singleShot(0, frame, [&tool] { close_analysis_view(tool); }); });
    cancel_row->addWidget(cancel);
    cancel_row->addStretch(1);
    layout->addLayout(cancel_row);
    frame->cancel_button = cancel;
}

// The buttons whose work needs the body files become the tool's requests.
void connect_requests(AnalysisTool& tool, AnalysisPanel* frame) {
    // Signal to signal, so the listeners connect once to the tool and need not know the panel,
    // which is replaced each time it is shown. The connections end with the frame, so a rebuilt
    // panel does not send a request twice. The report is the exception and is handled directly.
    QObject::connect(frame, &AnalysisPanel::try_fix_requested, &tool, &AnalysisTool::try_fix_requested);
    QObject::connect(frame, &AnalysisPanel::fix_undo_requested, &tool, &AnalysisTool::fix_undo_requested);
    QObject::connect(frame, &AnalysisPanel::fix_redo_requested, &tool, &AnalysisTool::fix_redo_requested);
    QObject::connect(frame, &AnalysisPanel::save_fix_requested, &tool, &AnalysisTool::save_fix_requested);
    QObject::connect(frame, &AnalysisPanel::multibody_apply_requested, &tool, &AnalysisTool::multibody_apply_requested);
    QObject::connect(frame, &AnalysisPanel::export_report_requested, frame, [&tool] { _analysis_export_report(tool); });
}

}  // namespace

void show_analysis_options_panel(AnalysisTool& tool) {
    // Tested before anything is taken down: without a pane to build in, the function returns and
    // leaves the current panel and the tool's state as they are.
    QBoxLayout* host_layout = tool.services.options_pane_layout();
    if (!host_layout || !host_layout->parentWidget()) {
        logger().debug("No options pane for the Analyze panel");
        return;
    }
    hide_analysis_options_panel(tool);
    tool.analysis_layer_targets.clear();
    tool.analysis_nav_index.clear();
    // Hiding the panel does not clear the transparency states. They are cleared here because the
    // new buttons all start with the opaque icon; an old entry would make the first click turn the
    // layer opaque instead of transparent.
    tool.analysis_layer_transparent.clear();
    tool.analysis_active_layer.reset();

    // May be null when there is no result. The builders accept that and then show zero counts and
    // no banner.
    const AnalysisResult* result = tool.analysis_result.get();
    auto* frame = new AnalysisPanel(host_layout->parentWidget());
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(8);
    add_header(tool, frame, layout, result);
    add_layer_rows(tool, frame, layout, result);
    add_navigation_strip(tool, frame, layout);
    add_fix_and_delete(tool, frame, layout, result);
    add_repair_row(tool, frame, layout);
    add_body_display_options(tool, frame, layout, result);
    add_report_and_cancel(tool, frame, layout);
    connect_requests(tool, frame);

    // Goes in just before the last item of the pane, which stays at the end: with 4 items the
    // index is 3. An empty layout gives -1, which is raised to 0.
    host_layout->insertWidget(std::max(0, host_layout->count() - 1), frame);
    // From here on analysis_panel() finds the frame. It is registered only when complete, and
    // before the signal below, so that a receiver can already reach its widgets.
    tool.analysis_options_widget = frame;
    if (tool.analysis_fix_undo_btn) guarded_debug(logger(), "Repair row state", [&] { emit tool.fix_row_shown(); });
    frame->show();
}

// For the bodies the current body actor comes first, and the map is used only if there is none.
// The list is a copy of smart pointers, so the props stay alive while a caller walks through it.
// An unknown layer gives an empty list.
std::vector<vtkSmartPointer<vtkProp>> _live_layer_actors(AnalysisTool& tool, const std::string& key) {
    if (key == "bodies" && tool.analysis_bodies_actor) return {tool.analysis_bodies_actor};
    const auto found = tool.analysis_layer_actors.find(key);
    return found == tool.analysis_layer_actors.end() ? std::vector<vtkSmartPointer<vtkProp>>{} : found->second;
}

// Changes visibility only, so the focused layer and its stops stay as they are. The scene is
// rendered once, after all props are set.
void _toggle_layer(AnalysisTool& tool, const std::string& key, bool checked) {
    for (const auto& prop : _live_layer_actors(tool, key))
        if (prop) prop->SetVisibility(checked);
    render(tool);
}

void _toggle_layer_transparent(AnalysisTool& tool, const std::string& key, QAbstractButton* button) {
    // A layer without an entry counts as opaque, because operator[] adds it as false. The first
    // click therefore gives true and opacity 0.3, the second false and 1.0.
    const bool transparent = !tool.analysis_layer_transparent[key];
    tool.analysis_layer_transparent[key] = transparent;
    // Opacity belongs to the property of a vtkActor. Props of another kind, and null ones, give
    // null from the cast and are left unchanged.
    for (const auto& prop : _live_layer_actors(tool, key))
        if (auto* actor = vtkActor::SafeDownCast(prop)) actor->GetProperty()->SetOpacity(transparent ? 0.3 : 1.0);
    if (button) button->setIcon(layer_icon(transparent));
    render(tool);
}

// Serves both the preview box of several bodies and the edges box of a single one, which passes
// the opposite value.
void _set_bodies_preview(AnalysisTool& tool, bool preview_on) {
    guarded_error(logger(), "Failed to switch the body edges", [&] {
        // Leaves only the guarded block, not the function, so the render below still runs.
        if (!tool.analysis_bodies_actor) return;
        vtkProperty* property = tool.analysis_bodies_actor->GetProperty();
        property->SetEdgeVisibility(!preview_on);
        // The width matters only while edges are drawn, so it is set when they are switched on and
        // left alone otherwise.
        if (!preview_on) property->SetLineWidth(float(ANALYSIS_BODY_EDGE_WIDTH));
    });
    render(tool);
}

// Brings Delete and the fix button in line with the focused layer. It has to run after
// analysis_active_layer or the repair flags change; with no panel open it does nothing.
void _update_delete_btn(AnalysisTool& tool) {
    AnalysisPanel* panel = analysis_panel(tool);
    if (!panel) return;
    // No focused layer becomes an empty string, which matches none of the keys below, so both
    // buttons end up disabled.
    const std::string active = tool.analysis_active_layer.value_or("");
    if (panel->delete_button) panel->delete_button->setEnabled(active == "bodies");
    if (!panel->fix_button) return;
    // The focus and the flag must both agree: the pinched layer with no pinch repair on offer
    // falls through to the last branch. There the button is disabled but keeps the tooltip it had.
    if (active == "pinched" && tool.analysis_has_pinch_fix) {
        panel->fix_button->setEnabled(true);
        panel->fix_button->setToolTip(_fix_btn_tooltip("pinched"));
    } else if (active == "foldovers" && tool.analysis_has_foldover_fix) {
        panel->fix_button->setEnabled(true);
        panel->fix_button->setToolTip(_fix_btn_tooltip("foldovers"));
    } else {
        panel->fix_button->setEnabled(false);
    }
}

}  // namespace morcela::tools
