/*
 * Builds the main window's interface and keeps a few of its parts up to date afterwards. The setup
 * loads the form, moves its columns into a three-pane splitter, puts the 3D view where the form
 * had a placeholder, then creates the modes, connects actions and restores the printer. Much of
 * the state is shared through the form's own pointers, which are redirected to the new layouts and
 * widgets as the old ones are deleted, so the setup steps depend on their order. After that, the
 * smaller methods answer events: they refit the options pane, redraw the HUD text, rename the
 * window and store the plane step.
 */
#include "core/log.hpp"
#include "ui/main_window_ui.hpp"
#include "widgets/guarded.hpp"

#include "controllers/projects.hpp"
#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "support/app_identity.hpp"
#include "support/i18n.hpp"
#include "ui/custom_printer_editor.hpp"
#include "ui/empty_hint.hpp"
#include "ui/general_parameters_dialog.hpp"
#include "ui/help_menu.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_handlers.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/printer_ops.hpp"
#include "ui/sidebar_manager.hpp"
#include "ui/tenon_template.hpp"
#include "ui/theme_toggle.hpp"
#include "ui/view_commands.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/theme_loader.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QEvent>
#include <QBoxLayout>
#include <QFrame>
#include <QGroupBox>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QIcon>
#include <QLabel>
#include <QOpenGLWidget>
#include <QScrollArea>
#include <QSettings>
#include <QStyle>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkRenderWindowInteractor.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

namespace morcela::ui {

using morcela::widgets::guarded_debug;
using morcela::widgets::guarded_error;

namespace {

// The window this part of the interface belongs to.
MainWindow& whole(MainWindowUI& part) { return static_cast<MainWindow&>(part); }

namespace fs = std::filesystem;

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window_ui"); }

// Last component of a folder path, also when it ends with a separator.
std::string folder_name(const fs::path& folder) {
    // Normalising keeps a trailing separator, so "/work/Bracket/" still has an empty filename.
    // Stepping to the parent then drops just the separator and gives "Bracket". A bare root has no
    // last component and yields an empty string.
    fs::path normal = folder.lexically_normal();
    if (normal.filename().empty()) normal = normal.parent_path();
    return normal.filename().string();
}

}  // namespace

// Order matters here. The splitter step replaces the layouts that init_view later uses, init_view
// creates the plotter that init_scene needs, and init_modes creates the mode manager whose signal
// is connected right after it.
void MainWindowUI::build_interface() {
    ui = std::make_unique<Ui_MainWindow>();
    ui->setupUi(this);
    _layout_top_toolbars();
    _ensure_prepare_actions();
    ui->actionPreSplitPart->setCheckable(true);

    guarded_debug(logger(), "Title bar theme", [&] { morcela::widgets::apply_titlebar_theme(this); });
    guarded_debug(logger(), "Custom printer controls", [&] {
        _install_custom_printer_controls(whole(*this));
        connect_tenon_base_to_spacing(whole(*this));
    });
    // The Move Planes Step group narrows: the Invert and Hide column goes beside it.
    guarded_error(logger(), "Move Planes Step group sizes", [&] {
        if (!ui || !ui->groupBox) return;
        ui->groupBox->setMaximumWidth(150);
        if (ui->slPlaneStep) {
            ui->slPlaneStep->setMaximumWidth(70);
            ui->slPlaneStep->setMinimumWidth(30);  // the slider gives way to the step's text
        }
        // The label may not shrink below its current text, so in a narrow group the slider is the
        // one that loses width.
        if (ui->lbPlaneStep) ui->lbPlaneStep->setMinimumWidth(ui->lbPlaneStep->sizeHint().width());
    });
    // Before the splitter moves the options column, these rows included, into its page.
    guarded_error(logger(), "Failed to install Optimize buttons", [&] {
        optimizesplit::install_optimize_buttons(*tools.get<optimizesplit::OptimizeTool>());
        optimizesplit::install_side_buttons(*tools.get<optimizesplit::OptimizeTool>());
    });
    guarded_debug(logger(), "Build volume limits", [&] {
        // Filled only when nothing is recorded yet, and before init_printer runs, so the spin box
        // maxima are read ahead of any printer being applied.
        if (!presplit()._default_build_volume_limits)
            presplit()._default_build_volume_limits =
                Size3{ui->XspinBox->maximum(), ui->YYspinBox_2->maximum(), ui->ZspinBox_3->maximum()};
    });

    // The side stack made in the next step starts without pages, so no side widget and no chosen
    // root may be carried into it.
    _prepare_sidebar_widget = nullptr;
    explode()._explode_sidebar_widget = nullptr;
    explode()._explode_chosen_root.reset();
    _initialize_main_splitter();
    init_plane_step();
    _apply_presplit_tooltips();
    _apply_toolbar_tooltips();

    const fs::path icon = core::resource_path({"resources", "icons", "Morcela64.png"});
    // With an error code the file test does not throw. A missing or unreadable icon just leaves
    // the window without this one.
    std::error_code ec;
    if (fs::is_regular_file(icon, ec)) setWindowIcon(QIcon(QString::fromStdString(icon.string())));
    update_window_title();

    init_tenon_fields();
    guarded_debug(logger(), "Custom tenon indicator", [&] { refresh_custom_tenon_indicator(whole(*this)); });

    MainWindow& win = static_cast<MainWindow&>(*this);
    init_view();
    install_event_handling(win);
    _update_plotter_title();
    _ensure_scale_ui();
    init_modes();
    connect_mode_actions();
    QObject::connect(mode_manager.get(), &modes::ModeManager::mode_changed, this, &MainWindowUI::_on_mode_changed);
    // The waiting mode was already set inside init_modes, before the signal was connected, so the
    // handler is run once by hand to bring the window in line with that mode.
    _on_mode_changed(modes::AppMode::WAITING, modes::AppMode::WAITING);

    controllers::connect_file_actions(win);
    connect_view_commands(win);
    setup_help_about(*ui, this);
    insert_file_new_action(*ui);
    connect_custom_tenon_placeholder(win);
    connect_theme_toggle(win);
    connect_general_parameters_dialog(win);
    QObject::connect(ui->actionExit, &QAction::triggered, this, &QWidget::close);
    connect_options_panel();

    init_printer();
    init_scene();
    update_action_states();
    // Comes last because earlier steps, such as fit_options_page, can raise minimum sizes that the
    // window then has to respect.
    fit_to_screen();
}

// Selects the filament material first and then restores the last printer from the settings. The
// skip flag is up across both steps and goes down again only after them, so later changes run
// without it.
void MainWindowUI::init_printer() {
    presplit()._skip_printer_save = true;
    guarded_debug(logger(), "Filament printers", [&] { material_changed(whole(*this), core::Material::Filament); });
    guarded_debug(logger(), "Last printer", [&] { _restore_last_printer_from_settings(whole(*this)); });
    presplit()._skip_printer_save = false;
}

namespace {

// Moves every item of from (widgets, nested layouts, spacers) to the end of to, in order,
// with its stretch; widgets are reparented to to's widget.
void move_layout_items(QBoxLayout* from, QBoxLayout* to) {
    // Taking index 0 until nothing is left preserves the order. The stretch has to be read first,
    // because it leaves the source layout together with the item.
    while (from->count() > 0) {
        const int stretch = from->stretch(0);
        QLayoutItem* item = from->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // Deleting the layout item does not delete its widget. addWidget wraps the widget in a
            // new item, so the alignment must be saved before the old one goes.
            const Qt::Alignment alignment = item->alignment();
            delete item;
            to->addWidget(widget, stretch, alignment);
        } else if (QLayout* nested = item->layout()) {
            // A layout that still has a parent cannot be added to another one, so it is detached
            // first.
            nested->setParent(nullptr);
            to->addLayout(nested, stretch);
        } else {
            // addItem takes no stretch, so it is set afterwards on the last index, where the item
            // has just landed.
            to->addItem(item);
            to->setStretch(to->count() - 1, stretch);
        }
    }
}

// Calls back once after the watched widget's layout asked to be redone.
class LayoutWatcher : public QObject {
public:
    // The parent owns the watcher, so the filter goes away with the widget when that widget is
    // passed as the parent.
    LayoutWatcher(QObject* parent, std::function<void()> then) : QObject(parent), then_(std::move(then)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // One layout change can send many requests in a row. The flag lets the first one schedule
        // the callback and drops the others until it has run.
        if (event->type() == QEvent::LayoutRequest && !pending_) {
            pending_ = true;
            // The zero delay lets the current layout work finish first. Giving this as the context
            // cancels the call if the watcher is destroyed in the meantime.
            QTimer::singleShot(0, this, [this] {
                // Cleared before the callback, so that a layout request caused by the callback
                // itself can schedule another round.
                pending_ = false;
                then_();
            });
        }
        // Returning false lets the event go on to the widget, which still needs it to lay itself
        // out.
        return false;
    }

private:
    std::function<void()> then_;
    bool pending_ = false;
};

QLabel* make_options_title(QWidget* parent) {
    auto* title = new QLabel(morcela::widgets::translated("options panel title", "OPTIONS"), parent);
    title->setObjectName("optionsPanelTitle");
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    return title;
}

// The scroll area takes ownership of the panel and stretches it to the available width. With the
// horizontal bar switched off, anything wider than the pane would be cut, which is why
// fit_options_page keeps the pane wide enough.
QScrollArea* make_options_scroll(const QString& name, QWidget* panel) {
    auto* scroll = new QScrollArea();
    scroll->setObjectName(name);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(panel);
    return scroll;
}

constexpr int SIDEBAR_DEFAULT_WIDTH = 250;
constexpr int OPTIONS_PANE_MIN_WIDTH = 280;

// U+200B after every slash and backslash, so that long paths wrap.
QString with_path_breaks(const std::string& text) {
    QString out;
    for (const QChar c : QString::fromStdString(text)) {
        out += c;
        // The break goes after the separator, so a wrapped line ends with the slash and the next
        // one starts with a name. "a/b" becomes four characters long, the third being the
        // invisible one.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\')) out += QChar(0x200B);
    }
    return out;
}

}  // namespace

// Takes the form's single row apart and rebuilds it as left, centre and right panes in a splitter.
// Contents are moved and not recreated, so pointers to the form's controls stay valid, while the
// two column layouts are deleted and replaced.
void MainWindowUI::_initialize_main_splitter() {
    if (!sidebar_manager) sidebar_manager = new SidebarManager(this);
    if (!presplit_panel_manager) presplit_panel_manager = new SidebarManager(this);

    // PreSplit options: a title, then the form's options column.
    QVBoxLayout* column = ui->verticalLayout_3;
    auto* panel = new QWidget();
    panel->setObjectName("presplitParametersPanel");
    panel->setMinimumWidth(0);
    panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setObjectName(column->objectName());
    panel_layout->setContentsMargins(0, 0, 0, 0);
    panel_layout->setSpacing(column->spacing());
    // Keeps the panel's minimum size equal to what its layout needs, so controls are not squeezed
    // and the scroll area scrolls instead.
    panel_layout->setSizeConstraint(QLayout::SetMinimumSize);
    panel_layout->addWidget(make_options_title(panel));
    move_layout_items(column, panel_layout);
    // The emptied column leaves its parent layout before it is deleted. From here until the form's
    // pointer is reassigned further down, ui->verticalLayout_3 must not be used; panel_layout
    // stands in for it.
    ui->horizontalLayout->removeItem(column);
    delete column;

    // Left pane: the side trees' stack over the HUD text panel.
    auto* left = new QFrame();
    left->setObjectName("sidebarContainer");
    left->setMinimumWidth(0);
    left->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->setSpacing(0);
    auto* stack = new QStackedWidget(left);
    stack->setObjectName("sidebarStack");
    left_layout->addWidget(stack);
    auto* hud = new QLabel(left);
    hud->setObjectName("hudTextPanel");
    hud->setTextFormat(Qt::PlainText);
    hud->setWordWrap(true);
    hud->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    hud->setMargin(6);
    // The ignored horizontal hint keeps a long line from widening the left pane; the text wraps to
    // the width it gets.
    hud->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    hud->hide();
    left_layout->addWidget(hud);
    // The new label is empty, so stored lines must be empty too, or the next render would bring
    // old ones back.
    _hud_panel_lines.clear();

    // Centre pane: the form's viewport column.
    auto* centre = new QFrame();
    centre->setObjectName("viewportContainer");
    centre->setMinimumWidth(0);
    centre->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* centre_layout = new QVBoxLayout(centre);
    centre_layout->setObjectName(ui->verticalLayout_viewport->objectName());
    centre_layout->setContentsMargins(0, 0, 0, 0);
    centre_layout->setSpacing(0);
    // The form's placeholder for the 3D view travels with this column, and init_view later swaps
    // it inside centre_layout.
    move_layout_items(ui->verticalLayout_viewport, centre_layout);
    ui->horizontalLayout->removeItem(ui->verticalLayout_viewport);
    delete ui->verticalLayout_viewport;

    // Right pane: the options pages in a stack.
    QScrollArea* presplit_scroll = make_options_scroll("presplitParametersScroll", panel);
    auto* prepare_inner = new QWidget();
    prepare_inner->setObjectName("prepareOptionsPanel");
    prepare_inner->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* prepare_layout = new QVBoxLayout(prepare_inner);
    prepare_layout->setContentsMargins(0, 0, 0, 0);
    prepare_layout->setSpacing(panel_layout->spacing());
    prepare_layout->addWidget(make_options_title(prepare_inner));
    // The trailing stretch keeps the title at the top while the page has spare height.
    prepare_layout->addStretch(1);
    QScrollArea* prepare_scroll = make_options_scroll("prepareOptionsScroll", prepare_inner);
    // This page is not put in the stack here; only the PreSplit page is. Until it is placed, the
    // window owns it and it stays hidden.
    prepare_scroll->setParent(this);
    prepare_scroll->hide();

    auto* right = new QFrame();
    right->setObjectName("presplitPanelContainer");
    right->setMinimumWidth(OPTIONS_PANE_MIN_WIDTH);
    right->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(0);
    auto* right_stack = new QStackedWidget(right);
    right_stack->setObjectName("presplitPanelStack");
    right_stack->addWidget(presplit_scroll);
    right_layout->addWidget(right_stack);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName("mainSplitter");
    splitter->addWidget(left);
    splitter->addWidget(centre);
    splitter->addWidget(right);
    splitter->setChildrenCollapsible(false);
    // Only the centre pane has a stretch factor, so extra window width goes to the viewport while
    // the side panes keep theirs.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setStretchFactor(2, 0);
    const QList<int> default_sizes{SIDEBAR_DEFAULT_WIDTH, 1, OPTIONS_PANE_MIN_WIDTH};
    splitter->setSizes(default_sizes);

    // Empties whatever the form still had in the row, so that the splitter becomes its only
    // content. Widgets found here are detached and not deleted; only the layout items are.
    while (QLayoutItem* item = ui->horizontalLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->setParent(nullptr);
        delete item;
    }
    ui->horizontalLayout->addWidget(splitter);

    // The members and the form's pointers must name the same objects. init_view reads
    // ui->verticalLayout_viewport and fit_options_page reads the panel members, so these
    // assignments come before either is called.
    main_splitter = splitter;
    sidebar_container = left;
    sidebar_stack = stack;
    presplit_panel_container = right;
    presplit_panel_stack = right_stack;
    presplit_panel = panel;
    presplit_panel_scroll = presplit_scroll;
    prepare_options_panel = prepare_scroll;
    prepare_options_inner = prepare_inner;
    hud_text_panel = hud;
    ui->mainSplitter = splitter;
    ui->sidebarContainer = left;
    ui->sidebarStack = stack;
    ui->presplitPanelContainer = right;
    ui->presplitPanelStack = right_stack;
    ui->verticalLayout_3 = panel_layout;
    ui->verticalLayout_viewport = centre_layout;

    fit_options_page();
    // Measured a second time once control is back in the event loop, because the rest of the setup
    // can still change the size hints.
    QTimer::singleShot(0, this, [this] { fit_options_page(); });
    // A panel put in the Prepare page (Analyze, the sorting, the body tools) widens the pane
    // as much as it needs.
    prepare_inner->installEventFilter(new LayoutWatcher(prepare_inner, [this] { fit_options_page(); }));

    // Both managers work on the same splitter and get the same default sizes, one for the left
    // stack and one for the right. They receive their containers before being told to hide.
    sidebar_manager->set_container(stack, splitter);
    sidebar_manager->set_default_sizes(default_sizes);
    presplit_panel_manager->set_container(right_stack, splitter);
    presplit_panel_manager->set_default_sizes(default_sizes);
    sidebar_manager->hide();
    presplit_panel_manager->hide();

    refresh_hud_panel_visibility();
}

// Fixes the PreSplit page's height to its content and recalculates the right pane's minimum width
// from scratch, so the minimum can fall again when the Prepare page gets narrower. It does nothing
// until the splitter step has set the panel members.
void MainWindowUI::fit_options_page() {
    if (!presplit_panel || !presplit_panel_container) return;
    QLayout* layout = presplit_panel->layout();
    if (!layout) return;
    // Forces pending layout work through, so the hint read next reflects the current controls.
    layout->activate();
    const int height = layout->sizeHint().height();
    // Equal minimum and maximum pin the height. An empty or invalid hint is skipped, as it would
    // collapse the page.
    if (height > 0) {
        presplit_panel->setMinimumHeight(height);
        presplit_panel->setMaximumHeight(height);
    }
    // The pages never scroll sideways: their pane is at least as wide as the widest control of
    // the PreSplit page or of the panel the Prepare page holds.
    const int bar = presplit_panel_container->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // Room for the vertical scroll bar is counted even while it is hidden, so its appearance cuts
    // nothing off. With a 15 pixel bar, pages needing 290 and 330 give 305 and 345, and the pane
    // gets 345; a lone page needing 200 gives 215, and the 280 floor wins.
    int needed = layout->minimumSize().width() + bar;
    if (QLayout* prepare = prepare_options_inner ? prepare_options_inner->layout() : nullptr)
        needed = std::max(needed, prepare->minimumSize().width() + bar);
    presplit_panel_container->setMinimumWidth(std::max(OPTIONS_PANE_MIN_WIDTH, needed));
}

// Only ever shrinks the window. With 1920 by 1040 available, the room is 1904 by 992, and a window
// of 2000 by 900 becomes 1904 by 900, as width and height are limited separately.
void MainWindowUI::fit_to_screen() {
    const QScreen* screen = this->screen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    // Room for the window frame and title bar.
    const QSize room = available.size() - QSize(16, 48);
    if (room.isEmpty()) return;
    // The minimum is lowered first, since resize cannot go below it.
    setMinimumSize(minimumSize().boundedTo(room));
    resize(size().boundedTo(room));
}

void MainWindowUI::refresh_hud_panel_visibility() {
    if (!hud_text_panel) return;
    // Hidden is the fallback: absent parameters, or an exception while reading them, leave the
    // panel off.
    bool wanted = false;
    try {
        const core::GeneralParametersPtr params = core::get_general_parameters();
        wanted = params && params->hud_text_in_panel;
    } catch (const std::exception& e) {
        logger().debug("HUD panel setting: ", e.what());
    }
    hud_text_panel->setVisible(wanted);
}

// Tells whether the label exists, not whether the user's setting currently shows it.
bool MainWindowUI::offers_hud_panel() const { return hud_text_panel != nullptr; }

// Adds, updates or, when the text is empty, removes the line stored under the key. An update may
// change the index but keeps the entry's place in the list, which decides ties when drawing. The
// text is stored even while the panel is hidden.
void MainWindowUI::hud_panel_set_line(const std::string& key, const std::string& text, int line_index) {
    if (!hud_text_panel) return;
    auto it = std::find_if(_hud_panel_lines.begin(), _hud_panel_lines.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (text.empty()) {
        if (it != _hud_panel_lines.end()) _hud_panel_lines.erase(it);
    } else if (it != _hud_panel_lines.end()) {
        it->second = {line_index, text};
    } else {
        _hud_panel_lines.emplace_back(key, std::make_pair(line_index, text));
    }
    render_hud_panel();
}

void MainWindowUI::hud_panel_remove_line(const std::string& key) {
    if (!hud_text_panel) return;
    auto it = std::find_if(_hud_panel_lines.begin(), _hud_panel_lines.end(),
                           [&](const auto& entry) { return entry.first == key; });
    // An unknown key is normal and costs no redraw.
    if (it == _hud_panel_lines.end()) return;
    _hud_panel_lines.erase(it);
    render_hud_panel();
}

// Nothing is left to sort or join, so the label is emptied directly without a render.
void MainWindowUI::hud_panel_clear() {
    if (!hud_text_panel) return;
    _hud_panel_lines.clear();
    hud_text_panel->clear();
}

// Rebuilds the whole text from the stored lines, so callers need only change the list and then
// call this.
void MainWindowUI::render_hud_panel() {
    if (!hud_text_panel) return;
    // These pointers refer into _hud_panel_lines, so the list must not change before the text is
    // joined.
    std::vector<const std::pair<int, std::string>*> lines;
    for (const auto& entry : _hud_panel_lines) lines.push_back(&entry.second);
    // The index is a sort rank, not a row number: lines ranked 0 and 5 end up directly under each
    // other. The stable sort keeps lines of equal rank in the order they were first added.
    std::stable_sort(lines.begin(), lines.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    QStringList texts;
    for (const auto* line : lines) texts << with_path_breaks(line->second);
    hud_text_panel->setText(texts.join(QLatin1Char('\n')));
}

// Opens the settings and loads the saved step. Both happen before the widget check, so the step
// has a usable value even when the form lacks the slider or label.
void MainWindowUI::init_plane_step() {
    settings = morcela::widgets::app_settings();
    presplit().plane_move_step_mm = 5.0;
    bool ok = false;
    const double stored = settings->value("plane_move_step_mm", 5.0).toDouble(&ok);
    // Text that is not a number, infinity and NaN are refused, which leaves the 5.0 set above.
    if (ok && std::isfinite(stored)) presplit().plane_move_step_mm = stored;
    if (!ui->slPlaneStep || !ui->lbPlaneStep) return;
    {
        const morcela::widgets::SignalBlocker blocker{ui->slPlaneStep};
        // The slider counts tenths of a millimetre, so 5.0 mm is position 50. Signals are blocked
        // so that loading the value does not count as a user's change; the label is therefore
        // refreshed by hand below.
        ui->slPlaneStep->setValue(static_cast<int>(presplit().plane_move_step_mm * 10.0));
    }
    _update_plane_step_label();
    QObject::connect(ui->slPlaneStep, &QSlider::valueChanged, this, &MainWindowUI::_on_plane_step_changed);
}

void MainWindowUI::init_view() {
    // The 3D view takes the placeholder's place in the viewport column and its object name.
    vtk_widget = new view::VtkView(ui->centralwidget);
    vtk_widget->setObjectName(ui->openGLWidget->objectName());
    vtk_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    vtk_widget->setMinimumSize(0, 0);
    vtk_layout = ui->verticalLayout_viewport;
    vtk_layout->setContentsMargins(0, 0, 0, 0);
    // replaceWidget returns the old layout item, which now belongs to the caller, and leaves the
    // old widget alive. Both have to be deleted, and the form's pointer is then moved to the new
    // view.
    delete vtk_layout->replaceWidget(ui->openGLWidget, vtk_widget);
    delete ui->openGLWidget;
    ui->openGLWidget = vtk_widget;
    vtk_widget->setAcceptDrops(true);
    vtk_widget->setFocusPolicy(Qt::StrongFocus);
    vtk_widget->setFocus();

    // The plotter draws into the view, so the widget must exist and be in its layout first.
    plt = std::make_unique<view::Plotter>(vtk_widget);
    view::hook_plotter_user_mode(*plt);
}

// The context gets its window, then the overlay manager built on it, and only then goes to the
// mode manager, which therefore sees it complete. The modes are registered before the waiting one
// is selected.
void MainWindowUI::init_modes() {
    mode_context = std::make_unique<modes::ModeContext>();
    mode_context->window = static_cast<MainWindow*>(this);
    overlay_manager = std::make_unique<modes::ModeOverlayManager>(*mode_context);
    mode_context->overlays = overlay_manager.get();
    _configure_mode_overlays();
    mode_manager = std::make_unique<modes::ModeManager>(*mode_context);
    mode_manager->register_mode(std::make_unique<modes::WaitingMode>());
    mode_manager->register_mode(std::make_unique<modes::PrepareMode>());
    mode_manager->register_mode(std::make_unique<modes::PresplitMode>());
    mode_manager->register_mode(std::make_unique<modes::ExplodeMode>());
    mode_manager->set_mode(modes::AppMode::WAITING, false);
}

void MainWindowUI::init_scene() {
    viewer_build_scene();
    guarded_debug(logger(), "Pivot style", [&] {
        // The style is set only when the plotter has an interactor.
        if (auto* interactor = plt->interactor()) interactor->SetInteractorStyle(view::make_trackball_style());
    });
    guarded_debug(logger(), "Left click callback", [&] { plt->remove_callback("left click"); });
}

void MainWindowUI::update_window_title() {
    const std::string version = support::VERSION;
    // A null and an empty project folder both count as unsaved. Otherwise the title shows just the
    // folder's last part, so "/work/Bracket" appears as "Bracket".
    if (project_dir() && !project_dir()->empty())
        setWindowTitle(morcela::widgets::translated("window title", "Morcela {version} - {project_name}",
                                                    {{"version", version}, {"project_name", folder_name(*project_dir())}}));
    else
        setWindowTitle(morcela::widgets::translated("window title", "Morcela {version} - Unsaved Project", {{"version", version}}));
}

void MainWindowUI::_update_plane_step_label() {
    if (!ui || !ui->lbPlaneStep) return;
    const core::TextArgs args{{"value", presplit().plane_move_step_mm}};
    std::string text;
    try {
        text = core::format_text(support::_("Step: {value:.1f} mm"), args);
    } catch (const core::TextFormatError& e) {
        logger().warning("Plane step label: ", e.what());
        // A translated template with broken placeholders must not cost the user the label, so the
        // English text is used in its place.
        text = core::format_text("Step: {value:.1f} mm", args);
    }
    ui->lbPlaneStep->setText(QString::fromStdString(text));
    // Room for the widest step (the slider gives way): the text is never cut.
    ui->lbPlaneStep->setMinimumWidth(std::max(ui->lbPlaneStep->minimumWidth(), ui->lbPlaneStep->sizeHint().width()));
}

// Turns the slider's tenths back into millimetres, so position 37 means 3.7 mm, and stores the
// result on every change, under the key that init_plane_step reads.
void MainWindowUI::_on_plane_step_changed(int value) {
    presplit().plane_move_step_mm = value / 10.0;
    _update_plane_step_label();
    if (settings) settings->setValue("plane_move_step_mm", presplit().plane_move_step_mm);
}

}  // namespace morcela::ui
