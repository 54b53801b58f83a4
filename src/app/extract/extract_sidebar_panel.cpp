/*
 * Builds the tool's sidebar in one constructor: a title, a short help text, a checkable selection
 * button, a row of small action buttons and the button that starts the extraction. No geometry is
 * touched here. Clicks on the small buttons leave as one signal carrying an action word, and a
 * click on the extraction button is passed on to extract_requested. The checkable button has no
 * connection made here; it is kept in a member, as is the extraction button, so that its state can
 * be reached after construction. Icons are optional, and each button still shows text when its
 * file is absent.
 */
#include "extract/extract_sidebar_panel.hpp"

#include "core/utils.hpp"
#include "widgets/translation.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace morcela::extract_ui {

namespace {

// Selected by object name, so the rule stays off the child frames: the separators and the labels
// are QFrames too.
const char* const PANEL_STYLE = "QFrame#extractPanel { background: transparent; }";
const char* const SECTION_TITLE_STYLE =
    "QLabel { font-weight: bold; font-size: 12px; color: #2d3748; padding-top: 4px; padding-bottom: 2px; }";
const char* const HELP_STYLE = "QLabel { color: #5a6478; font-size: 11px; line-height: 1.5; }";
const char* const HUD_BTN_STYLE =
    "QPushButton { background: white; border: 1px solid rgba(0,0,0,30); border-radius: 5px; }"
    "QPushButton:hover { background: #eef3fb; border: 1px solid rgba(45,125,210,100); }"
    "QPushButton:pressed { background: #dde8f8; }";
// The checked rule shows only because the button is made checkable in the constructor.
const char* const SMART_BTN_STYLE =
    "QPushButton { background: #f8f9fb; border: 1px solid rgba(0,0,0,30); border-radius: 5px; padding: 5px 10px; "
    "text-align: left; }"
    "QPushButton:hover { background: #eef3fb; }"
    "QPushButton:checked { background: #ddeeff; border: 1px solid #2d7dd2; color: #1a52a0; }";
const char* const EXTRACT_BTN_STYLE =
    "QPushButton { background: #2d7dd2; color: white; font-weight: bold; border: none; border-radius: 5px; "
    "padding: 7px 12px; text-align: left; }"
    "QPushButton:hover { background: #2267b8; }"
    "QPushButton:pressed { background: #1a52a0; }"
    "QPushButton:disabled { background: #a0b8d8; }";

// resources/icons/<name> only.
QIcon load_icon(const std::string& name) {
    // The error_code overload keeps a failed lookup from throwing; it counts as no icon. The test
    // has to come first because a QIcon built from a missing file's name is not null, and the
    // callers choose their fallback by isNull().
    const auto path = core::resource_path({"resources", "icons", name});
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    return QIcon(QString::fromStdString(path.string()));
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

ExtractSidebarPanel::ExtractSidebarPanel(QWidget* parent) : QFrame(parent) {
    // Must match the name in PANEL_STYLE, or the rule applies to nothing.
    setObjectName(QStringLiteral("extractPanel"));
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(PANEL_STYLE);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 12);
    layout->setSpacing(8);
    layout->addWidget(separator(this));
    auto* title = new QLabel(widgets::translated("extract panel title", "SmartSelect / Extract"), this);
    title->setStyleSheet(SECTION_TITLE_STYLE);
    layout->addWidget(title);
    auto* help = new QLabel(QStringLiteral("<span><b>CTRL + Clic</b> &nbsp;→&nbsp; SmartSelection<br><b>SHIFT + Clic</b> "
                                           "&nbsp;→&nbsp; Remplir jusqu'à la sélection</span>"),
                            this);
    help->setTextFormat(Qt::RichText);
    help->setWordWrap(true);
    help->setStyleSheet(HELP_STYLE);
    layout->addWidget(help);

    auto* smart = new QPushButton(QStringLiteral("  ") + widgets::translated("extract panel button", "SmartSelection"), this);
    smart->setObjectName(QStringLiteral("extractSmartSelectBtn"));
    smart->setCheckable(true);
    // Starts pressed; since nothing is connected yet, this first change of state reaches no
    // handler.
    smart->setChecked(true);
    smart->setMinimumHeight(36);
    smart->setCursor(Qt::PointingHandCursor);
    smart->setStyleSheet(SMART_BTN_STYLE);
    QIcon smart_icon = load_icon("smart_select.png");
    // Two tries: its own picture, then the one of the extraction button; with neither, the text
    // stands alone.
    if (smart_icon.isNull()) smart_icon = load_icon("extract.png");
    if (!smart_icon.isNull()) {
        smart->setIcon(smart_icon);
        smart->setIconSize(QSize(20, 20));
    }
    layout->addWidget(smart);
    smart_select_btn = smart;

    // Created without a parent; addLayout below hands it to the panel's layout. The buttons get
    // the panel as parent directly.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    struct Hud {
        const char* icon;
        const char* tooltip;
        const char* fallback;
        const char* action;
    };
    // The action word serves twice: "minus" gives the object name extractHud_minus and is also the
    // argument of smart_action_requested. Changing one therefore affects whoever looks up the
    // button or compares the word.
    for (const Hud& h : {Hud{"smart_minus.png", "Shrink selection", "−", "minus"},
                         Hud{"smart_plus.png", "Grow selection", "+", "plus"},
                         Hud{"smart_stop.png", "Stop selection scan", "■", "stop"},
                         Hud{"smart_erase.png", "Erase component", "✕", "erase"},
                         Hud{"smart_fill.png", "Fill holes", "⬛", "fill"},
                         Hud{"smart_clean.png", "Clean selection", "✂", "clean"}}) {
        auto* b = new QPushButton(this);
        b->setObjectName(QStringLiteral("extractHud_") + QString::fromLatin1(h.action));
        b->setFixedSize(34, 34);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(HUD_BTN_STYLE);
        b->setToolTip(widgets::translated("", h.tooltip));
        if (const QIcon icon = load_icon(h.icon); !icon.isNull()) {
            b->setFlat(true);
            b->setIcon(icon);
            b->setIconSize(QSize(22, 22));
        } else {
            // Decoded as UTF-8 because signs such as "−" and "✂" lie outside Latin-1; the action
            // words are plain ASCII.
            b->setText(QString::fromUtf8(h.fallback));
        }
        // Copied into the lambda by value, as h is gone once the loop ends while the click comes
        // much later.
        const QString action = QString::fromLatin1(h.action);
        connect(b, &QPushButton::clicked, this, [this, action] { emit smart_action_requested(action); });
        row->addWidget(b);
    }
    // Takes up the spare width, so the fixed 34-pixel buttons stay together on the left.
    row->addStretch();
    layout->addLayout(row);
    layout->addWidget(separator(this));

    auto* run = new QPushButton(QStringLiteral("  ") + widgets::translated("extract panel button", "Extract geometry"), this);
    run->setObjectName(QStringLiteral("extractRunBtn"));
    run->setMinimumHeight(38);
    run->setCursor(Qt::PointingHandCursor);
    run->setStyleSheet(EXTRACT_BTN_STYLE);
    if (const QIcon icon = load_icon("extract.png"); !icon.isNull()) {
        run->setIcon(icon);
        run->setIconSize(QSize(22, 22));
    }
    connect(run, &QPushButton::clicked, this, &ExtractSidebarPanel::extract_requested);
    layout->addWidget(run);
    extract_btn = run;
}

}  // namespace morcela::extract_ui
