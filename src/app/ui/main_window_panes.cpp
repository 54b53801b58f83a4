/*
 * Builds and wires the window's Prepare toolbar, menu, side trees and options panel. A side tree
 * is made by the pane factory on first request and kept in a guarded pointer. A relay object,
 * child of that tree, then turns its string signals into calls on the window's free functions.
 * Each later request returns the same tree after handing its current selection to the window
 * again, and releasing a tree clears the pointer so that the next request builds a new one. Tree
 * signals and option controls reach their handlers through a logging guard, with the window cast
 * to its full type just before the call.
 */
#include "core/log.hpp"
#include "ui/main_window_ui.hpp"
#include "widgets/guarded.hpp"

#include "core/utils.hpp"
#include "extract/extract_tool.hpp"
#include "support/i18n.hpp"
#include "ui/joint_radios.hpp"
#include "ui/main_window.hpp"
#include "ui/pane_factory.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/printer_ops.hpp"
#include "ui/sidebar_manager.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "widgets/qt_helpers.hpp"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QIcon>
#include <QMenu>
#include <QMetaMethod>
#include <QPointer>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStringList>
#include <QToolBar>
#include <QToolButton>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace morcela::ui {

using morcela::widgets::connect_if;
using morcela::widgets::guarded_debug;

namespace {

// The window this part of the interface belongs to.
MainWindow& whole(MainWindowUI& part) { return static_cast<MainWindow&>(part); }

namespace fs = std::filesystem;

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window_ui"); }

constexpr QSize STEP_ICON_SIZE{48, 48};

// No path gives an empty string, which is how the trees are told that there is no folder or body.
QString path_text(const std::optional<fs::path>& path) {
    return path ? QString::fromStdString(path->string()) : QString();
}

// Order and duplicates are kept, and an empty list gives an empty vector, so a cleared selection
// still reaches the handler.
std::vector<fs::path> to_paths(const QStringList& texts) {
    std::vector<fs::path> paths;
    paths.reserve(static_cast<std::size_t>(texts.size()));
    for (const QString& text : texts) paths.emplace_back(text.toStdString());
    return paths;
}

using SelectionHandler = void (*)(MainWindow&, const std::vector<fs::path>&);

// Forwards a side tree's signals to the window's handlers. Lives as a child of the tree.
class SideTreeRelay : public QObject {
    Q_OBJECT

public:
    // The tree is the QObject parent, so the relay and its connections go away with the tree and
    // no caller has to delete it.
    SideTreeRelay(QObject* tree, MainWindowUI* window, SelectionHandler selection)
        : QObject(tree), window_(window), selection_(selection) {}

    // Connects each signal of the tree whose signature is given and which this relay
    // answers by a slot of the same signature; others are skipped.
    void listen(QObject* tree, std::initializer_list<const char*> signatures) {
        // Signals are looked up by name at run time, so the tree needs no common signal-bearing
        // base class. The slot must carry the signal's name and argument types: a renamed slot
        // compiles but is silently left unconnected.
        const QMetaObject* source = tree->metaObject();
        const QMetaObject* own = metaObject();
        for (const char* signature : signatures) {
            // Normalising drops spaces and const references, so a slot declared with "const
            // QString&, bool" is found as "(QString,bool)".
            const QByteArray normal = QMetaObject::normalizedSignature(signature);
            const int signal = source->indexOfSignal(normal.constData());
            const int slot = own->indexOfSlot(normal.constData());
            // Either lookup gives -1 when there is no match; testing both keeps an invalid index
            // out of method() below.
            if (signal < 0 || slot < 0) continue;
            // Both indexes count inherited methods too, which is the numbering that
            // QMetaObject::method() expects.
            QObject::connect(tree, source->method(signal), this, own->method(slot));
        }
    }

public slots:
    void file_activated(const QString& path) {
        run("file_activated", [&](MainWindow& win) { _on_prepare_file_activated(win, fs::path(path.toStdString())); });
    }
    void file_visibility_changed(const QString& path, bool visible) {
        run("file_visibility_changed", [&](MainWindow& win) {
            _on_prepare_file_visibility_changed(win, fs::path(path.toStdString()), visible);
        });
    }
    void file_ghost_mode_changed(const QString& path, bool ghost) {
        run("file_ghost_mode_changed", [&](MainWindow& win) {
            _on_prepare_file_ghost_mode_changed(win, fs::path(path.toStdString()), ghost);
        });
    }
    // The one slot whose handler differs between trees: it calls the function given at
    // construction, so the Prepare and Explode trees share this class.
    void selection_changed(const QStringList& paths) {
        run("selection_changed", [&](MainWindow& win) { selection_(win, to_paths(paths)); });
    }

private:
    template <typename Step>
    void run(std::string_view what, Step step) {
        // The window may be destroyed before a late signal arrives; the guarded pointer then reads
        // null and the signal is dropped.
        if (!window_) return;
        guarded_debug(logger(), what, [&] { step(whole(*window_)); });
    }

    QPointer<MainWindowUI> window_;
    // Called without a null check, so the creator must pass a real function.
    SelectionHandler selection_;
};

// Hands the tree's current selection to the window's handler.
void apply_selection(MainWindow& win, QWidget* tree, SelectionHandler handler) {
    // The widget is asked at run time which tree interface it implements. A null widget or one
    // with neither interface leaves the handler uncalled, while an empty selection is still passed
    // on.
    if (auto* workzone = dynamic_cast<sidebars::WorkzoneTreeApi*>(tree))
        handler(win, to_paths(workzone->selected_paths()));
    else if (auto* results = dynamic_cast<sidebars::ResultsTreeApi*>(tree))
        handler(win, to_paths(results->selected_paths()));
}

// The expanding horizontal policy makes the spacer take up free width; one on each side of the
// step buttons shares that width and centres them.
QWidget* make_toolbar_spacer(QWidget* parent) {
    auto* spacer = new QWidget(parent);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
}

// A side tree from the window's factory, placed in the left pane's stack; null without a
// factory.
QWidget* make_side_tree(PaneFactory* factory, QWidget* (PaneFactory::*make)(QWidget*), QWidget* stack_widget) {
    if (!factory) return nullptr;
    // The factory method is given as a member pointer, so both kinds of tree share the placement
    // below.
    QWidget* tree = (factory->*make)(stack_widget);
    if (!tree) return nullptr;
    // The tree is added only if the stack does not hold it yet, as the factory receives the stack
    // as parent and may have placed it already. With another kind of container it is returned
    // without being added.
    if (auto* stack = qobject_cast<QStackedWidget*>(stack_widget); stack && stack->indexOf(tree) < 0)
        stack->addWidget(tree);
    return tree;
}

}  // namespace

// ---- Top toolbar row ----

void MainWindowUI::_layout_top_toolbars() {
    if (!ui || !ui->toolBar) return;
    const std::array<QAction*, 4> steps{ui->actionPrepareMode, ui->actionPreSplitPart, ui->actionSplit_Part_2,
                                        ui->actionExplode};
    // Kept alive, out of the layout: the form's texts still reach it.
    if (ui->Prepare_toolBar) {
        // Removing an action from a toolbar does not delete it, so the same four objects can be
        // inserted into the main toolbar below.
        for (QAction* step : steps)
            if (step) ui->Prepare_toolBar->removeAction(step);
        removeToolBar(ui->Prepare_toolBar);
    }
    if (ui->File_toolBar && ui->actionGeneralParameters) ui->File_toolBar->removeAction(ui->actionGeneralParameters);

    // Qt stretches only the last toolbar of a row: the centring happens inside it.
    QToolBar* bar = ui->toolBar;
    // Everything is inserted before the action that was first at this point, so the calls below
    // run in left-to-right order. A bar holding A, B becomes spacer, four steps, spacer, General
    // Parameters, A, B. On an empty bar the anchor is null, and Qt then appends, giving the same
    // order.
    QAction* before = bar->actions().value(0, nullptr);
    bar->insertWidget(before, make_toolbar_spacer(bar));
    for (QAction* step : steps)
        if (step) bar->insertAction(before, step);
    bar->insertWidget(before, make_toolbar_spacer(bar));
    if (ui->actionGeneralParameters) bar->insertAction(before, ui->actionGeneralParameters);

    // This has to follow the insertion, because the bar has a button for an action only once the
    // action is in it.
    for (QAction* step : steps) {
        if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(step))) {
            button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            button->setIconSize(STEP_ICON_SIZE);
        }
    }
    for (QToolBar* movable : {ui->File_toolBar, ui->toolBar})
        if (movable) movable->setMovable(true);
}

// ---- Prepare actions ----

void MainWindowUI::_ensure_prepare_actions() {
    if (!ui) return;
    // The member pointer lets one table both read the form's action and store a newly made one
    // back into the form.
    struct Row {
        QAction* Ui_MainWindow::*member;
        const char* name;
        std::string label;
    };
    const std::array<Row, 10> rows{{
        {&Ui_MainWindow::actionPrepareScale, "actionPrepareScale", support::_("Scale")},
        {&Ui_MainWindow::actionPrepareSimplify, "actionPrepareSimplify", support::_("Simplify")},
        {&Ui_MainWindow::actionPrepareAnalyze, "actionPrepareAnalyze", support::_("Analyze")},
        {&Ui_MainWindow::actionPrepareRepair, "actionPrepareRepair", support::_("Repair")},
        {&Ui_MainWindow::actionPrepareRotate, "actionPrepareRotate", support::_("Rotate")},
        {&Ui_MainWindow::actionPrepareColorize, "actionPrepareColorize", support::_("Colorize")},
        {&Ui_MainWindow::actionPrepareExtract, "actionPrepareExtract", support::_("Extract")},
        {&Ui_MainWindow::actionPrepareDuzeZorur, "actionPrepareDuzeZorur", support::_("Auto-Shell")},
        {&Ui_MainWindow::actionPrepareCreateCutPlane, "actionPrepareCreateCutPlane", support::_("Create Cut Plane")},
        {&Ui_MainWindow::actionPrepareCutByPlane, "actionPrepareCutByPlane", support::_("Cut by Plane/Spline")},
    }};

    std::vector<QAction*> actions;
    for (const Row& row : rows) {
        // A reference to the form's own pointer, so the assignment below fills the form's field
        // and a later call finds the action there.
        QAction*& action = (*ui).*(row.member);
        // An action the form already has keeps its text and object name; the label in the table
        // serves only those created here, which the window owns.
        if (!action) {
            action = new QAction(QString::fromStdString(row.label), this);
            action->setObjectName(row.name);
        }
        actions.push_back(action);
    }

    // A missing icon file leaves the action as it is. The error_code overload reports a failed
    // lookup as false instead of throwing.
    morcela::widgets::guarded_error(logger(), "Simplify menu icon", [&] {
        const fs::path icon = core::resource_path({"resources", "icons", "prepare", "simplify.png"});
        std::error_code ec;
        if (fs::is_regular_file(icon, ec))
            ui->actionPrepareSimplify->setIcon(QIcon(QString::fromStdString(icon.string())));
    });

    if (!ui->menuPrepare) return;
    // All are taken out before any is added back, so they end up in table order after the menu's
    // other entries, and a repeated call makes no duplicates.
    for (QAction* action : actions) ui->menuPrepare->removeAction(action);
    for (QAction* action : actions) ui->menuPrepare->addAction(action);
}

// ---- Side trees ----

QWidget* MainWindowUI::get_prepare_sidebar() {
    // The pointer is null before the first request, after a release and after the tree's deletion,
    // and each case leads to a fresh build.
    if (!_prepare_sidebar_widget) {
        QWidget* tree = make_side_tree(pane_factory.get(), &PaneFactory::make_workzone_tree, sidebar_stack.data());
        if (!tree) return nullptr;
        _prepare_sidebar_widget = tree;
        // The folder and current body are set before the relay is connected, so signals emitted by
        // this initial fill do not reach the window through it.
        if (auto* workzone = dynamic_cast<sidebars::WorkzoneTreeApi*>(tree)) {
            workzone->set_project_dir(path_text(project_dir()));
            workzone->set_current_stl_path(path_text(current_stl_path()));
        }
        auto* relay = new SideTreeRelay(tree, this, &_on_prepare_selection_changed);
        relay->listen(tree, {"file_activated(QString)", "file_visibility_changed(QString,bool)",
                             "file_ghost_mode_changed(QString,bool)", "selection_changed(QStringList)"});
        morcela::widgets::guarded_error(logger(), "Failed to attach ExtractSidebarPanel", [&] {
            if (auto* extract = tools.get<extract_ui::ExtractTool>()) extract->attach_sidebar_panel(tree);
        });
    }
    // From here on the code runs at every request, not just the first: the previews are refreshed,
    // then the tree's selection is applied again. Each has its own guard, and the tree is returned
    // after both.
    QWidget* tree = _prepare_sidebar_widget.data();
    guarded_debug(logger(), "Prepare preview refresh",
                  [&] { _refresh_prepare_preview_state(whole(*this)); });
    guarded_debug(logger(), "Prepare selection",
                  [&] { apply_selection(whole(*this), tree, &_on_prepare_selection_changed); });
    return tree;
}

QWidget* MainWindowUI::get_explode_sidebar() {
    // The tree pointer lives in the Explode tool, not in the window, but follows the same
    // build-once pattern as the Prepare tree.
    if (!explode()._explode_sidebar_widget) {
        QWidget* tree = make_side_tree(pane_factory.get(), &PaneFactory::make_results_tree, sidebar_stack.data());
        if (!tree) return nullptr;
        explode()._explode_sidebar_widget = tree;
        if (auto* results = dynamic_cast<sidebars::ResultsTreeApi*>(tree)) results->set_project_dir(path_text(project_dir()));
        auto* relay = new SideTreeRelay(tree, this, &_on_explode_selection_changed);
        relay->listen(tree, {"selection_changed(QStringList)"});
    }
    QWidget* tree = explode()._explode_sidebar_widget.data();
    // Applied at every request, so showing a tree that already has a selection brings the window
    // in line without a new click.
    guarded_debug(logger(), "Explode selection",
                  [&] { apply_selection(whole(*this), tree, &_on_explode_selection_changed); });
    return tree;
}

// Takes the field by reference and clears it before anything else, so code run while the pane
// hides no longer finds the outgoing tree. A field that is already null makes the call harmless to
// repeat.
void MainWindowUI::_release_sidebar_widget(QPointer<QWidget>& field) {
    QWidget* widget = field.data();
    field = nullptr;
    if (!widget) return;
    // The pane is hidden only if it shows this very widget; another tree on display stays visible.
    if (sidebar_manager && sidebar_manager->current_widget() == widget) sidebar_manager->hide();
    // Detaching takes the widget out of its stack at once, while deleteLater leaves the deletion
    // to the event loop, so a release may come from one of the tree's own signals.
    widget->setParent(nullptr);
    widget->deleteLater();
}

void MainWindowUI::release_explode_sidebar() { _release_sidebar_widget(explode()._explode_sidebar_widget); }

// ---- Workzone folder ----

void MainWindowUI::_on_project_dir_changed(const OptPath& folder) {
    const QString source = path_text(current_stl_path());
    // A tree not built yet gives null here and is skipped; it reads the folder when it is first
    // requested.
    if (auto* tree = dynamic_cast<sidebars::WorkzoneTreeApi*>(_prepare_sidebar_widget.data())) {
        guarded_debug(logger(), "Workzone tree re-root", [&] {
            tree->set_project_dir(path_text(folder));
            tree->set_current_stl_path(source);
        });
    }
    if (auto* tree = dynamic_cast<sidebars::ResultsTreeApi*>(explode()._explode_sidebar_widget.data())) {
        guarded_debug(logger(), "Results tree re-root", [&] { tree->set_project_dir(path_text(folder)); });
        // Guarded apart from the re-root above, so that the split source has its own attempt and
        // its own log label.
        guarded_debug(logger(), "Results tree split source", [&] { tree->set_split_source_path(source); });
    }
    guarded_debug(logger(), "Prepare preview refresh",
                  [&] { _refresh_prepare_preview_state(whole(*this)); });
}

// ---- Options panel ----

void MainWindowUI::_update_tenon_option_zones(bool) {
    // The toggled state is ignored and the mode is read from the form. Switching radios emits one
    // signal for the button going off and one for the button going on, and the last of these runs
    // leaves the groups matching the final choice.
    morcela::widgets::guarded_error(logger(), "Failed to update tenon option zones visibility", [&] {
        if (!ui) return;
        const bool lap = joint_mode_of(*ui) == core::JointMode::LapJoint;
        if (ui->groupBox_LapJoint) ui->groupBox_LapJoint->setVisible(lap);
        for (QGroupBox* group :
             {ui->groupBox_TenonSize, ui->groupBox_TenonTemplate, ui->groupBox_TenonMargin, ui->groupBox_Clearance})
            if (group) group->setVisible(!lap);
        // The page takes the height of the groups now shown.
        fit_options_page();
    });
}

void MainWindowUI::_connect_build_volume_spinboxes() {
    // The flag, kept in the PreSplit tool, stops a second call from connecting the boxes again,
    // which would run the handler twice for one edit.
    if (!ui || presplit()._build_volume_spinboxes_connected) return;
    presplit()._build_volume_spinboxes_connected = true;
    // The new number is not passed on: one handler serves all three axes and receives only the
    // window.
    for (QSpinBox* box : {ui->XspinBox, ui->YYspinBox_2, ui->ZspinBox_3}) {
        connect_if(box, &QSpinBox::valueChanged, this, [this](int) {
            guarded_debug(logger(), "Build volume change", [&] { _on_manual_build_volume_change(whole(*this)); });
        });
    }
}

// Meant to be called once per form: apart from the build volume boxes, the connections made here
// have no flag against being doubled.
void MainWindowUI::connect_options_panel() {
    if (!ui) return;
    const auto on_material = [this](QRadioButton* radio, core::Material material) {
        connect_if(radio, &QAbstractButton::toggled, this, [this, material](bool checked) {
            // Changing material toggles two radios, one off and one on; ignoring the one going off
            // gives a single material_changed call with the new material.
            if (!checked) return;
            guarded_debug(logger(), "Material change", [&] { material_changed(whole(*this), material); });
        });
    };
    on_material(ui->radioFilament, core::Material::Filament);
    on_material(ui->radioResin, core::Material::Resin);

    const std::array<QRadioButton*, 4> joints{ui->radioButton_FemFem, ui->radioButton_MaleFem,
                                              ui->radioButton_NoTenon, ui->radioButton_LapJoint};
    // Unlike the material radios, both the off and the on signal are forwarded, and the handler
    // gets the state to tell them apart.
    for (QRadioButton* radio : joints) {
        connect_if(radio, &QAbstractButton::toggled, this, [this](bool checked) {
            guarded_debug(logger(), "Tenon mode change", [&] { _on_tenon_mode_changed(whole(*this), checked); });
        });
    }
    connect_if(ui->doubleSpinBox_LapHeight, &QDoubleSpinBox::valueChanged, this, [this](double value) {
        guarded_debug(logger(), "Lap height change", [&] { _on_lap_height_changed(whole(*this), value); });
    });
    // Connected after the mode handler, and Qt calls slots in connection order, so for each signal
    // the mode change is handled before the groups are shown or hidden.
    for (QRadioButton* radio : joints)
        connect_if(radio, &QAbstractButton::toggled, this, &MainWindowUI::_update_tenon_option_zones);
    // Connecting emits nothing, so this direct call sets the groups for the radio that is already
    // checked.
    _update_tenon_option_zones();

    // Go by the handlers, not the object names: comboBox_Model reports a brand change, and
    // comboBox_Brand below reports a printer change.
    connect_if(ui->comboBox_Model, &QComboBox::currentTextChanged, this, [this](const QString&) {
        guarded_debug(logger(), "Brand change", [&] { brand_changed(whole(*this)); });
    });
    connect_if(ui->comboBox_Brand, &QComboBox::currentTextChanged, this, [this](const QString&) {
        guarded_debug(logger(), "Printer change", [&] { printer_changed(whole(*this)); });
    });
    _connect_build_volume_spinboxes();
}

}  // namespace morcela::ui

#include "main_window_panes.moc"
