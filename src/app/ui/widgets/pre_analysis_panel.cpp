/*
 * Builds the pre-analysis panel, where the user sets the small fragments limit, steps through the
 * large bodies and picks what to write. Showing the panel creates a frame of controls whose
 * signals call straight into the session object, and stores a refresh closure on that session. The
 * closure reads the session's result and triage and rewrites the labels through the pre_*_text
 * functions, which only format what they are given. Hiding the panel drops both the frame and the
 * closure, and showing it does this first, so a session has one panel at a time.
 */
#include "ui/widgets/pre_analysis_panel.hpp"

#include "controllers/pre_analysis_ops.hpp"
#include "core/log.hpp"
#include "core/text_error.hpp"
#include "widgets/translation.hpp"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace morcela::ui::widgets {

using morcela::widgets::translated;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.widgets.pre_analysis_panel"); }


// QString::number ignores the locale, so the decimal separator is a point in every language.
std::string fixed(double value, int decimals) { return QString::number(value, 'f', decimals).toStdString(); }

// std::int64_t is long on some platforms and long long on others; the cast gives the text
// arguments one type everywhere.
long long count(std::int64_t n) { return static_cast<long long>(n); }

bool dropped_any(const analyse::Triage& t) { return t.n_debris > 0; }

QFrame* sunken_line(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Held as a text key and translated in show_pre_analysis_panel each time a panel is built. The
// result is the shared tooltip of the title, file name, finding and counts labels.
constexpr std::string_view OVERVIEW_TIP = core::text_key(
    "pre-analysis tooltips",
    "<b>Pre-analysis</b><br/>Morcela has counted the bodies of the model. The slider sorts them before the full analysis.<br/>"
    "Blue, yellow, green...: the pieces that are kept, one colour per large body. An inner shell takes the colour of the body "
    "that contains it.<br/>Red or orange: the pieces that will be removed. Red is a fragment smaller than the limit. Orange is "
    "dropped whatever its size: reversed, without thickness, open or torn.<br/>Then choose what to write:<br/>- One file per "
    "large body, to work on each body separately afterwards.<br/>- One file with all the large bodies, for example to try "
    "Repair #1 (Windows only), which merges the bodies into one.<br/>- Keep everything: not recommended, a file made of many "
    "pieces is slow to analyze and cannot be split reliably.");

// The widgets the panel refreshes.
struct Refreshed {
    // Borrowed pointers: the frame owns these widgets as their Qt parent. The struct is copied
    // into the refresh closure, so the pointers may be used only while the frame is alive.
    QLabel* finding = nullptr;
    QLabel* limit = nullptr;
    QLabel* counts = nullptr;
    QLabel* navigation = nullptr;
    QPushButton* prev = nullptr;
    QPushButton* next = nullptr;
};

// Title, file name and what was found.
void add_header(controllers::PreAnalysisOps* ops, QFrame* frame, QVBoxLayout* column, const QString& overview,
                Refreshed& shown) {
    auto* title = new QLabel(QStringLiteral("<b>%1</b>").arg(translated("pre-analysis panel", "Pre-analysis")), frame);
    title->setTextFormat(Qt::RichText);
    title->setToolTip(overview);
    column->addWidget(title);
    // Without a result the name stays empty and the label is still created.
    const QString name = ops->result ? QFileInfo(QString::fromStdString(ops->result->path)).fileName() : QString();
    auto* file = new QLabel(translated("analysis panel", "File: {name}", {{"name", name.toStdString()}}), frame);
    file->setWordWrap(true);
    file->setToolTip(overview);
    column->addWidget(file);
    // Created without text; the first panel_refresh call fills it. The same holds for the limit,
    // counts and navigation labels.
    shown.finding = new QLabel(frame);
    shown.finding->setObjectName(QStringLiteral("preAnalysisFinding"));
    shown.finding->setTextFormat(Qt::RichText);
    shown.finding->setWordWrap(true);
    shown.finding->setToolTip(overview);
    column->addWidget(shown.finding);
    column->addWidget(sunken_line(frame));
}

// The fragment limit slider, the limit in millimetres and the counts.
void add_limit_and_counts(controllers::PreAnalysisOps* ops, QFrame* frame, QVBoxLayout* column,
                          const QString& overview, Refreshed& shown) {
    column->addWidget(new QLabel(translated("pre-analysis panel", "Small fragments limit"), frame));
    auto* slider = new QSlider(Qt::Horizontal, frame);
    slider->setObjectName(QStringLiteral("preAnalysisLimitSlider"));
    // QSlider holds integers, so one position stands for a tenth of a percent: 2.5 % is position
    // 25. Rounding rather than truncating keeps a product such as 24.999 from losing a step. The
    // same factor of 10 is used for the range, the initial value and the valueChanged handler;
    // change them together.
    slider->setRange(int(std::lround(controllers::LIMIT_MIN_PCT * 10)), int(std::lround(controllers::LIMIT_MAX_PCT * 10)));
    slider->setSingleStep(1);
    // Ten positions, so a page step moves the limit by 1 % and a single step by 0.1 %.
    slider->setPageStep(10);
    // With tracking off, valueChanged comes when the handle is released, so a drag calls set_limit
    // once rather than at every position passed.
    slider->setTracking(false);
    // Set before the signal is connected, so showing the session's present limit does not call
    // set_limit. A value outside the range is clamped by the slider.
    slider->setValue(int(std::lround(ops->limit_pct * 10)));
    slider->setToolTip(translated("pre-analysis tooltips", 
        "<b>Small fragments limit</b><br/>A piece smaller than this share of the largest piece (size of its bounding box) is a "
        "fragment, shown in red. Large pieces are shown in distinct colours; an inner shell takes the colour of the body that "
        "contains it. Orange pieces are dropped whatever their size: reversed pieces outside any body, closed pieces with no real "
        "thickness, and open sheets or torn surfaces (far more edge than surface). Move the slider until the red pieces are the "
        "ones you want to drop."));
    // Passing ops as the context object ends the connection when the session is destroyed, so the
    // captured pointer is not used afterwards. Dividing by 10.0, not 10, keeps the tenths:
    // position 25 gives 2.5.
    QObject::connect(slider, &QSlider::valueChanged, ops, [ops](int position) { ops->set_limit(position / 10.0); });
    column->addWidget(slider);
    shown.limit = new QLabel(frame);
    shown.limit->setObjectName(QStringLiteral("preAnalysisLimit"));
    shown.limit->setWordWrap(true);
    column->addWidget(shown.limit);
    shown.counts = new QLabel(frame);
    shown.counts->setObjectName(QStringLiteral("preAnalysisCounts"));
    // Rich text is required here: pre_counts_text separates its lines with <br/> and sets the
    // numbers in bold.
    shown.counts->setTextFormat(Qt::RichText);
    shown.counts->setWordWrap(true);
    shown.counts->setToolTip(overview);
    column->addWidget(shown.counts);
}

// The mouse hint, the focused piece and the Prev / Next / Show all row.
void add_navigation(controllers::PreAnalysisOps* ops, QFrame* frame, QVBoxLayout* column, Refreshed& shown) {
    auto* hint = new QLabel(translated("pre-analysis panel", "Left click on a piece: focus it (Esc or a click on empty space: show all). "
                                       "Right click: drop it or keep it."),
                            frame);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: palette(mid);"));
    column->addWidget(hint);
    shown.navigation = new QLabel(frame);
    shown.navigation->setObjectName(QStringLiteral("preAnalysisNav"));
    shown.navigation->setWordWrap(true);
    column->addWidget(shown.navigation);

    auto* nav_row = new QHBoxLayout();
    auto* prev = new QPushButton(translated("analysis panel", "Prev"), frame);
    prev->setObjectName(QStringLiteral("preAnalysisPrev"));
    prev->setMaximumWidth(70);
    auto* next = new QPushButton(translated("analysis panel", "Next"), frame);
    next->setObjectName(QStringLiteral("preAnalysisNext"));
    next->setMaximumWidth(70);
    const QString nav_tip = translated("pre-analysis tooltips", "<b>Prev / Next</b><br/>Zoom on each large body in turn, largest first; the other pieces are "
                                "dimmed while a body is focused.");
    prev->setToolTip(nav_tip);
    next->setToolTip(nav_tip);
    auto* show_all = new QPushButton(translated("pre-analysis panel", "Show all"), frame);
    show_all->setObjectName(QStringLiteral("preAnalysisShowAll"));
    show_all->setMaximumWidth(80);
    show_all->setToolTip(translated("pre-analysis tooltips", "<b>Show all</b><br/>Back to the full view: no piece focused, every piece opaque. A left click on "
                             "empty space does the same."));
    // The argument is a direction: -1 for the previous body, 1 for the next. The handlers leave
    // the label and button states alone; those are written by the refresh closure.
    QObject::connect(prev, &QPushButton::clicked, ops, [ops] { ops->nav(-1); });
    QObject::connect(next, &QPushButton::clicked, ops, [ops] { ops->nav(1); });
    QObject::connect(show_all, &QPushButton::clicked, ops, [ops] { ops->unfocus(); });
    nav_row->addWidget(prev);
    nav_row->addWidget(next);
    nav_row->addWidget(show_all);
    nav_row->addStretch();
    column->addLayout(nav_row);
    column->addWidget(sunken_line(frame));
    // Handed back so the refresh can disable both buttons when the limit leaves no large body.
    shown.prev = prev;
    shown.next = next;
}

// The three choices of what to write, the first one checked.
std::vector<QRadioButton*> add_choices(QFrame* frame, QVBoxLayout* column) {
    auto* group = new QButtonGroup(frame);
    group->setExclusive(true);
    // The order of the entries matters: add_apply_and_close finds the one-file choice at index 1
    // and the keep-everything choice at index 2. Inserting or moving an entry means changing those
    // indices too.
    const struct {
        const char* name;
        std::string_view text;
        std::string_view tooltip;
    } choices[] = {
        {"preAnalysisPerBody", core::text_key("pre-analysis panel", "One file per large body"),
         core::text_key("pre-analysis tooltips",
                        "<b>One file per large body</b><br/>Each large body becomes its own file, with the inner shells it "
                        "contains. The fragments are dropped. The original file and the dropped fragments are moved to the "
                        "backup folder (Restore brings them back).")},
        {"preAnalysisOneFile", core::text_key("pre-analysis panel", "One file, fragments removed"),
         core::text_key("pre-analysis tooltips",
                        "<b>One file with all large bodies</b><br/>Keep all the large bodies together in one file under the "
                        "original name; only the fragments are dropped. The original file and the dropped fragments are moved "
                        "to the backup folder.")},
        {"preAnalysisKeepAll", core::text_key("pre-analysis panel", "Keep everything (not recommended)"),
         core::text_key("pre-analysis tooltips",
                        "<b>Keep everything</b><br/>Nothing is written. The full analysis can still run on the file as is, but "
                        "a file made of many pieces is slow to analyze and cannot be split reliably.")},
    };
    std::vector<QRadioButton*> radios;
    for (const auto& choice : choices) {
        // The table holds untranslated keys; they are translated here, as each button is made.
        auto* radio = new QRadioButton(translated("pre-analysis panel", choice.text), frame);
        radio->setObjectName(QString::fromLatin1(choice.name));
        radio->setToolTip(translated("pre-analysis tooltips", choice.tooltip));
        group->addButton(radio);
        column->addWidget(radio);
        radios.push_back(radio);
    }
    // One button starts checked, so the exclusive group has a selection from the start. It matches
    // "per_body", the value Apply uses when neither other choice is checked.
    radios.front()->setChecked(true);
    return radios;
}

// Apply writes the chosen files, Close leaves the file as it is; both run after the click.
void add_apply_and_close(controllers::PreAnalysisOps* ops, QFrame* frame, QVBoxLayout* column,
                         const std::vector<QRadioButton*>& radios) {
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 6, 0, 0);
    auto* apply = new QPushButton(translated("analysis panel", "Apply"), frame);
    apply->setObjectName(QStringLiteral("preAnalysisApply"));
    apply->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 10px; font-weight: bold; }"));
    apply->setMaximumWidth(90);
    apply->setToolTip(translated("pre-analysis tooltips", "<b>Apply</b><br/>Write the files for the selected choice, open the result and offer to analyze it. "
                          "Nothing is written before this click."));
    auto* close = new QPushButton(translated("pre-analysis panel", "Close"), frame);
    close->setObjectName(QStringLiteral("preAnalysisClose"));
    close->setMaximumWidth(90);
    close->setToolTip(translated("pre-analysis tooltips", "<b>Close</b><br/>Leave the file as it is and offer to analyze it now."));
    // The choice is read at click time. The QPointers turn null if a radio button is destroyed,
    // and the test then moves on to the next case, ending at "per_body".
    QObject::connect(apply, &QPushButton::clicked, ops, [ops, one = QPointer<QRadioButton>(radios[1]), all = QPointer<QRadioButton>(radios[2])] {
        const std::string choice = one && one->isChecked() ? "one_file" : all && all->isChecked() ? "keep_all" : "per_body";
        // A zero timer runs apply from the event loop, once the button's click handler has
        // returned, so the panel can be taken down without its button still being in the middle of
        // a signal. The choice is captured as a string because the radio buttons may be gone by
        // then.
        QTimer::singleShot(0, ops, [ops, choice] { ops->apply(choice); });
    });
    // Deferred for the same reason as Apply. With ops as the timer's context, the call is dropped
    // if the session is destroyed first.
    QObject::connect(close, &QPushButton::clicked, ops, [ops] { QTimer::singleShot(0, ops, [ops] { ops->finish(true); }); });
    buttons->addWidget(apply);
    buttons->addWidget(close);
    buttons->addStretch();
    column->addLayout(buttons);
}

// The texts and buttons follow the session, while the panel lives.
void set_refresh(controllers::PreAnalysisOps* ops, QFrame* frame, const Refreshed& shown) {
    // The closure is stored on the session and can outlive the frame. This guard turns null when
    // the frame is destroyed, and it vouches for the raw pointers in shown as well, since those
    // widgets are the frame's children.
    const QPointer<QFrame> alive(frame);
    ops->panel_refresh = [ops, alive, shown] {
        // The guard must come before any use of shown. If the result or the triage is absent, the
        // labels and buttons keep their last state.
        if (!alive || !ops->result || !ops->triage) return;
        const auto& r = *ops->result;
        const auto& t = *ops->triage;
        shown.finding->setText(pre_finding_text(r, t));
        shown.limit->setText(pre_limit_text(ops->limit_pct, t));
        shown.counts->setText(pre_counts_text(t));
        shown.navigation->setText(pre_nav_text(r, t, ops->focus, ops->nav_index));
        shown.prev->setEnabled(!t.bodies.empty());
        shown.next->setEnabled(!t.bodies.empty());
    };
}

}  // namespace

// The count is the number of pieces in the whole file; the triage only selects the sentence,
// according to whether anything is dropped.
QString pre_finding_text(const analyse::PreAnalysisResult& result, const analyse::Triage& triage) {
    const core::TextArgs args{{"n", count(result.n_pieces)}};
    return dropped_any(triage)
               ? translated("pre-analysis panel", "Your file contains <b>{n}</b> separate pieces. It cannot be processed as is: choose below what to keep.", args)
               : translated("pre-analysis panel", "Your file contains <b>{n}</b> separate pieces and no small fragment at this limit.", args);
}

// One decimal for the percentage matches the slider's 0.1 % step. The millimetres come from the
// triage and are not computed here, so both arguments must describe the same limit. For 2.5 and
// 3.2 the text reads "2.5 % of the largest piece = 3.20 mm".
QString pre_limit_text(double limit_pct, const analyse::Triage& triage) {
    return translated("pre-analysis panel", "{pct} % of the largest piece = {mm} mm", {{"pct", fixed(limit_pct, 1)}, {"mm", fixed(triage.limit_mm, 2)}});
}

QString pre_counts_text(const analyse::Triage& t) {
    QStringList lines{
        translated("pre-analysis panel", "Large bodies: <b>{n}</b>", {{"n", count(t.n_bodies())}}),
        translated("pre-analysis panel", "Inner shells: <b>{n}</b>", {{"n", count(t.n_cavities())}}),
        translated("pre-analysis panel", "Reversed pieces outside any body (orange): <b>{n}</b>", {{"n", count(t.n_inverted_out())}}),
        translated("pre-analysis panel", "Closed pieces with no real thickness (orange): <b>{n}</b>", {{"n", count(t.n_thin())}}),
        translated("pre-analysis panel", "Open sheets and torn surfaces (orange): <b>{n}</b>", {{"n", count(t.n_torn())}}),
        translated("pre-analysis panel", "Dropped in total, small fragments included (red): <b>{n}</b> ({tris} triangles)",
                   {{"n", count(t.n_debris)}, {"tris", count(t.debris_tris)}}),
    };
    // The line appears as soon as either list has an entry, and then gives both numbers: two
    // pieces dropped by hand and none kept reads "2 dropped, 0 kept".
    if (!t.manual_drop.empty() || !t.manual_keep.empty())
        lines << translated("pre-analysis panel", "Chosen by hand: {d} dropped, {k} kept",
                            {{"d", count(std::int64_t(t.manual_drop.size()))}, {"k", count(std::int64_t(t.manual_keep.size()))}});
    return lines.join(QStringLiteral("<br/>"));
}

QString pre_nav_text(const analyse::PreAnalysisResult& r, const analyse::Triage& t, std::optional<std::int64_t> focus,
                     std::int64_t nav_index) {
    // Looks up the triangle count and size by piece index, without a range check of its own. The
    // focus is checked against n_pieces before it gets here; entries of t.bodies are used as
    // indices directly.
    const auto figures = [&](std::int64_t p) -> core::TextArgs {
        return {{"tris", count(r.n_tri[std::size_t(p)])}, {"mm", fixed(r.diag[std::size_t(p)], 1)}};
    };
    const bool focus_valid = focus && *focus >= 0 && *focus < r.n_pieces;
    // A focused piece that is not a large body gets its own sentence. A focused large body falls
    // through to the numbered line below, which picks the body by nav_index, not by focus. A
    // missing or out-of-range focus takes that path too.
    if (focus_valid && std::find(t.bodies.begin(), t.bodies.end(), *focus) == t.bodies.end()) {
        auto args = figures(*focus);
        // An index past the end of the kept flags counts as dropped.
        const bool kept = std::size_t(*focus) < t.kept.size() && t.kept[std::size_t(*focus)];
        args.emplace_back("state", (kept ? translated("pre-analysis panel", "kept") : translated("pre-analysis panel", "dropped")).toStdString());
        return translated("pre-analysis panel", "Piece: {tris} triangles, {mm} mm ({state})", args);
    }
    if (!t.bodies.empty()) {
        const auto n = std::int64_t(t.bodies.size());
        // Turns the zero-based nav_index into a position from 1 to n. With five bodies, index 2
        // shows 3/5 and reads bodies[2]; -1 shows 1/5 and 7 shows 5/5. The clamp needs n to be at
        // least 1, which the check for an empty list ensures.
        const auto i = std::clamp<std::int64_t>(nav_index + 1, 1, n);
        auto args = figures(t.bodies[std::size_t(i - 1)]);
        args.emplace_back("i", count(i));
        args.emplace_back("n", count(n));
        return translated("pre-analysis panel", "Large body {i}/{n}: {tris} triangles, {mm} mm", args);
    }
    return translated("pre-analysis panel", "No large body at this limit");
}

// Can be called with no panel open, and again after a first call: the widget steps are then
// skipped and the two members are simply cleared.
void hide_pre_analysis_panel(controllers::PreAnalysisOps& ops) {
    try {
        if (ops.panel) {
            ops.panel->hide();
            // Detaching takes the frame out of its host at once, while deleteLater leaves the
            // destruction to the event loop. A handler of one of the panel's own widgets can
            // therefore still be running when this is called.
            ops.panel->setParent(nullptr);
            ops.panel->deleteLater();
        }
    } catch (...) {
    }
    // Placed after the catch, so both members are cleared even if the removal throws.
    ops.panel = nullptr;
    ops.panel_refresh = nullptr;
}

void show_pre_analysis_panel(controllers::PreAnalysisOps& session, QBoxLayout* layout) {
    // The frame needs a parent widget, taken from the layout. With no layout, or one not installed
    // on a widget, the function returns before touching a panel that is already shown.
    QWidget* host = layout ? layout->parentWidget() : nullptr;
    if (!host) {
        logger().debug("prepare_options_panel not found");
        return;
    }
    // Removes the previous panel before ops->panel and ops->panel_refresh are overwritten;
    // otherwise the old frame would stay in the layout with nothing referring to it.
    hide_pre_analysis_panel(session);
    // The handlers and the closure capture this pointer by value, so they refer to the caller's
    // session and not to a copy.
    controllers::PreAnalysisOps* ops = &session;

    auto* frame = new QFrame(host);
    frame->setObjectName(QStringLiteral("preAnalysisFrame"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(8);
    const QString overview = translated("pre-analysis tooltips", OVERVIEW_TIP);
    Refreshed shown;
    // Each call appends to the column, so the call order is the order on screen. The choices must
    // be built before Apply, which needs their radio buttons.
    add_header(ops, frame, column, overview, shown);
    add_limit_and_counts(ops, frame, column, overview, shown);
    add_navigation(ops, frame, column, shown);
    const std::vector<QRadioButton*> radios = add_choices(frame, column);
    add_apply_and_close(ops, frame, column, radios);

    // The closure must be set before it is called on the next line, since hide_pre_analysis_panel
    // has just cleared it. That first call fills the labels before the frame enters the layout.
    set_refresh(ops, frame, shown);
    ops->panel_refresh();
    // Inserts the frame just before the layout's last item, which stays last: with four items the
    // index is 3. An empty layout would give -1, which insertWidget treats as "append"; the lower
    // bound makes it 0.
    layout->insertWidget(std::max(0, layout->count() - 1), frame);
    ops->panel = frame;
}

}  // namespace morcela::ui::widgets
