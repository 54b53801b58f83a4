#include "extract/extract_tool.hpp"

#include "core/log.hpp"
#include "paint/paint_layer.hpp"
#include "smart_select/auto_tune_worker.hpp"
#include "smart_select/selection_display.hpp"
#include "smart_select/selection_store.hpp"
#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/optional_operations.hpp"
#include "ui/ui_helpers.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSlider>
#include <QVBoxLayout>

#include <vtkCommand.h>
#include <vtkRenderWindowInteractor.h>

#include <algorithm>
#include <cstdlib>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.extract_tool"); }

QString text(const char* key) { return ui::translated("extract", key); }

bool developer_run() {
#ifdef MORCELA_DEVELOPER_BUILD
    const char* flag = std::getenv("MORCELA_DEVELOPER");
    return flag && std::string(flag) == "1";
#else
    return false;
#endif
}

// One row of widgets; stretch, when given, takes the row's spare width.
void add_row(QVBoxLayout* layout, std::initializer_list<QWidget*> widgets, QWidget* stretch = nullptr) {
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets) row->addWidget(w, w == stretch ? 1 : 0);
    layout->addLayout(row);
}

}  // namespace

ExtractTool::ExtractTool(ui::MainWindow& win) : QObject(&win), win_(win), developer_dump_(developer_run()) {
    setObjectName(QStringLiteral("extract_tool"));
}

ExtractTool::~ExtractTool() = default;

bool ExtractTool::open() {
    if (session_) return true;
    if (!win_.mesh || !win_.polydata || win_.polydata->GetNumberOfCells() == 0) {
        ui::_emit_status_message(win_, text("Open a body first."), 5000);
        return false;
    }
    win_._close_other_overlays("extract");
    auto selector = std::make_shared<smart_select::SmartSelector>();
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        vtkSmartPointer<vtkPolyData> world = ui::MainWindowOps::_get_world_polydata(win_.mesh);
        vtkPolyData* shown = world ? world.Get() : win_.polydata.Get();
        // The body's paint provenance; a sidecar that does not read means none.
        std::optional<std::vector<std::int32_t>> src_tri;
        if (const auto& body = win_.current_stl_path()) {
            try {
                src_tri = paint::load_sidecar(*body, static_cast<std::size_t>(shown->GetNumberOfCells()));
            } catch (const std::exception& e) {
                logger().debug("Paint provenance not read: ", e.what());
            }
        }
        try {
            selector->ingest_mesh(shown, src_tri ? &*src_tri : nullptr);
        } catch (const std::exception& e) {
            logger().error("Selection engine build failed: ", e.what());
        }
    }
    if (!selector->_topology_ready) {
        ui::_emit_status_message(win_, text("The selection engine could not be built for this body (see log)."), 8000);
        return false;
    }
    win_._extract_selector = selector;
    win_._extract_stop_fn = [this](ui::MainWindow&) { close(); };
    session_ = new smart_select::SmartSelectSession(win_, selector);
    build_panel();
    connect_vtk_events();
    add_menu_entries();
    // A gloss changed in the General Parameters shows at once.
    gloss_connection_ = connect(&win_, &ui::MainWindowOps::general_parameters_changed, this, [this] {
        if (session_) smart_select::apply_selection_gloss(*session_);
    });
    session_->refresh_visuals();
    return true;
}

void ExtractTool::add_menu_entries() {
    QMenu* menu = ui::_ensure_scene_context_menu(win_);
    if (!menu) return;
    menu_entries_.push_back(menu->addSeparator());
    QAction* save = menu->addAction(text("Save Selection"));
    save->setObjectName(QStringLiteral("extract_save_selection_action"));
    connect(save, &QAction::triggered, this, [this] {
        if (session_) smart_select::save_selection(*session_);
    });
    QAction* load = menu->addAction(text("Load Selection"));
    load->setObjectName(QStringLiteral("extract_load_selection_action"));
    connect(load, &QAction::triggered, this, [this] {
        if (session_) smart_select::load_selection_dialog(*session_);
    });
    menu_entries_.push_back(save);
    menu_entries_.push_back(load);
}

void ExtractTool::remove_menu_entries() {
    for (QPointer<QAction>& entry : menu_entries_)
        if (entry) {
            if (auto* menu = qobject_cast<QMenu*>(entry->parent())) menu->removeAction(entry);
            entry->deleteLater();
        }
    menu_entries_.clear();
}

void ExtractTool::close() {
    if (!session_) return;
    session_->exit_paint_mode();
    session_->exit_sphere_mode();
    disconnect_vtk_events();
    remove_menu_entries();
    disconnect(gloss_connection_);
    smart_select::clear_selection_visuals(*session_);
    take_down_panel();
    // The session's end asks a running scan to stop and waits for the step under way.
    delete session_.data();
    session_ = nullptr;
    win_._extract_selector.reset();
    win_._extract_stop_fn = nullptr;
    if (QAction* action = win_.ui ? win_.ui->actionPrepareExtract : nullptr) {
        const QSignalBlocker block(action);
        action->setChecked(false);
    }
}

void ExtractTool::set_developer_dump(bool on) {
    developer_dump_ = on;
    if (session_) {
        disconnect_vtk_events();
        connect_vtk_events();
    }
}

void ExtractTool::connect_vtk_events() {
    view::Plotter* plt = win_.plt.get();
    if (!plt || !session_) return;
    if (vtkRenderWindowInteractor* iren = plt->interactor()) {
        auto command = vtkSmartPointer<view::FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long) {
            if (session_) session_->on_left_click();
        });
        // Before the camera style, so that a brush press can take the drag from it.
        click_observer_ = iren->AddObserver(vtkCommand::LeftButtonPressEvent, command, 1.0f);
    }
    const auto add = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, &win_);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
        shortcuts_.push_back(shortcut);
        return shortcut;
    };
    add(QKeySequence::Undo, [this] {
        if (session_) session_->handle_smart_action("undo");
    });
    add(QKeySequence::Redo, [this] {
        if (session_) session_->handle_smart_action("redo");
    });
    const QKeySequence ctrl_y(Qt::CTRL | Qt::Key_Y);
    if (!QKeySequence::keyBindings(QKeySequence::Redo).contains(ctrl_y))
        add(ctrl_y, [this] {
            if (session_) session_->handle_smart_action("redo");
        });
    add(QKeySequence(Qt::CTRL | Qt::Key_S), [this] {
        if (session_) smart_select::save_selection(*session_);
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_L), [this] {
        if (session_) smart_select::load_selection_dialog(*session_);
    });
    if (developer_dump_)
        dump_shortcut_ = add(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] {
            if (session_) smart_select::_save_selection_debug(*session_);
        });
    session_->undo_stacks().clear_stacks();
}

void ExtractTool::disconnect_vtk_events() {
    view::Plotter* plt = win_.plt.get();
    if (plt && click_observer_)
        if (vtkRenderWindowInteractor* iren = plt->interactor()) iren->RemoveObserver(click_observer_);
    click_observer_ = 0;
    for (QPointer<QShortcut>& shortcut : shortcuts_)
        if (shortcut) {
            shortcut->setEnabled(false);
            shortcut->deleteLater();
        }
    shortcuts_.clear();
    dump_shortcut_ = nullptr;
    if (session_ && session_->scan_running()) {
        session_->autotune_worker()->requestInterruption();
        session_->autotune_worker()->wait(500);
    }
}

void ExtractTool::build_panel() {
    take_down_panel();
    QWidget* host = win_.prepare_options_inner ? win_.prepare_options_inner.data() : win_.prepare_options_panel.data();
    if (auto* scroll = qobject_cast<QScrollArea*>(host)) host = scroll->widget();
    auto* host_layout = host ? qobject_cast<QBoxLayout*>(host->layout()) : nullptr;
    auto* panel = new QFrame(host);
    panel->setObjectName(QStringLiteral("extract_panel"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    smart_select::SelectionPanelRefs& refs = session_->panel();
    smart_select::SmartSelectSession* session = session_;

    auto* title = new QLabel(QStringLiteral("<b>%1</b>").arg(text("SmartSelect / Extract")), panel);
    layout->addWidget(title);
    auto* help = new QLabel(text("<b>CTRL+click</b>: smart selection<br/><b>SHIFT+click</b>: fill up to the border<br/>"
                                 "<b>CTRL+Z</b> / <b>CTRL+Y</b>: undo / redo<br/><b>CTRL+S</b> / <b>CTRL+L</b>: save / "
                                 "load a selection"),
                            panel);
    help->setWordWrap(true);
    layout->addWidget(help);

    const auto button = [&](const char* label, const char* name, bool checkable = false) {
        auto* b = new QPushButton(text(label), panel);
        b->setObjectName(QString::fromLatin1(name));
        b->setCheckable(checkable);
        return b;
    };
    // A button that runs one of the session's actions.
    const auto action_button = [&](const char* label, const char* name, const char* action, bool checkable = false) {
        auto* b = button(label, name, checkable);
        connect(b, &QPushButton::clicked, session, [session, action] { session->handle_smart_action(action); });
        return b;
    };

    // Propagation limit: the slider on its own row, its steps and Stop below.
    auto* slider = new QSlider(Qt::Horizontal, panel);
    slider->setObjectName(QStringLiteral("extract_prop_slider"));
    slider->setRange(5, 150);
    slider->setValue(session->smart_prop_pct);
    slider->setMinimumWidth(120);
    auto* value = new QLabel(QString::number(session->smart_prop_pct) + "%", panel);
    add_row(layout, {new QLabel(text("Limit"), panel), slider, value}, slider);
    add_row(layout, {action_button("-", "extract_minus_btn", "minus"), action_button("+", "extract_plus_btn", "plus"),
                     action_button("Stop", "extract_stop_btn", "stop")});
    refs.prop_slider = slider;
    refs.prop_val_lbl = value;
    auto drag_start = std::make_shared<int>(session->smart_prop_pct);
    connect(slider, &QSlider::sliderPressed, session, [session, drag_start] { *drag_start = session->smart_prop_pct; });
    connect(slider, &QSlider::valueChanged, session, [session, value](int v) {
        value->setText(QString::number(v) + "%");
        // The scan sets the tolerance on its thread until it ends.
        if (session->scan_running() || !session->_selector()) return;
        session->_selector()->flat_tol_deg = v / 10.0;
        session->smart_prop_pct = v;
        session->set_status(QStringLiteral("Limit: %1%").arg(v));
    });
    connect(slider, &QSlider::sliderReleased, session, [session, slider, drag_start] {
        if (session->scan_running()) {
            session->refuse_while_scanning();
            return;
        }
        if (session->refresh_tol_selection() == "cancelled") {
            const QSignalBlocker block(slider);
            slider->setValue(*drag_start);
            session->smart_prop_pct = *drag_start;
            if (session->_selector()) session->_selector()->flat_tol_deg = *drag_start / 10.0;
        }
    });

    // Brushes and Erase.
    auto* paint = action_button("Paint", "extract_paint_btn", "paint", true);
    auto* sphere = action_button("Sphere", "extract_sphere_btn", "paintsphere", true);
    add_row(layout, {paint, sphere});
    refs.paint_btn = paint;
    refs.sphere_btn = sphere;
    auto* paint_help = new QLabel(text("<b>CTRL</b>: paint &nbsp;&#183;&nbsp; <b>ALT</b>: erase &nbsp;&#183;&nbsp; "
                                       "<b>ESC</b>: leave the brush"),
                                  panel);
    paint_help->setWordWrap(true);
    paint_help->hide();
    layout->addWidget(paint_help);
    refs.paint_help = paint_help;
    auto* sphere_help = new QLabel(text("<b>CTRL</b>: paint &nbsp;&#183;&nbsp; <b>ALT</b>: erase &nbsp;&#183;&nbsp; "
                                        "<b>CTRL/ALT+wheel</b> or <b>+</b>/<b>-</b>: size &nbsp;&#183;&nbsp; <b>ESC</b>: leave"),
                                   panel);
    sphere_help->setWordWrap(true);
    sphere_help->hide();
    layout->addWidget(sphere_help);
    refs.sphere_help = sphere_help;
    auto* sphere_row = new QWidget(panel);
    auto* sphere_layout = new QHBoxLayout(sphere_row);
    sphere_layout->setContentsMargins(0, 0, 0, 0);
    sphere_layout->addWidget(new QLabel(text("Size"), sphere_row));
    auto* sphere_slider = new QSlider(Qt::Horizontal, sphere_row);
    sphere_slider->setObjectName(QStringLiteral("extract_sphere_slider"));
    sphere_slider->setRange(0, smart_select::_SLIDER_STEPS);
    auto* sphere_value = new QLabel(sphere_row);
    sphere_layout->addWidget(sphere_slider, 1);
    sphere_layout->addWidget(sphere_value);
    sphere_row->hide();
    layout->addWidget(sphere_row);
    refs.sphere_slider_row = sphere_row;
    refs.sphere_slider = sphere_slider;
    refs.sphere_val_lbl = sphere_value;
    connect(sphere_slider, &QSlider::valueChanged, session, [session](int v) { session->on_sphere_slider_changed(v); });

    // Border tools.
    auto* clean = action_button("Clean", "extract_clean_btn", "clean", true);
    auto* smooth = button("Smooth border", "extract_smooth_border_btn", true);
    add_row(layout, {action_button("Erase", "extract_erase_btn", "erase"), action_button("Fill", "extract_fill_btn", "fill")});
    add_row(layout, {clean, smooth});
    refs.clean_btn = clean;
    refs.smooth_border_btn = smooth;
    connect(smooth, &QPushButton::toggled, session, [session](bool on) {
        if (session->scan_running()) {
            const QSignalBlocker block(session->panel().smooth_border_btn);
            session->panel().smooth_border_btn->setChecked(!on);
            session->refuse_while_scanning();
            return;
        }
        session->smooth_border = on;
        session->handle_smart_action(on ? "smooth_border" : "smooth_border_off");
    });
    auto* holes_only = new QCheckBox(text("Only fill holes"), panel);
    connect(holes_only, &QCheckBox::toggled, session, [session](bool on) { session->fill_holes_only = on; });
    layout->addWidget(holes_only);

    auto* status = new QLabel(panel);
    status->setObjectName(QStringLiteral("extract_status_label"));
    status->setWordWrap(true);
    auto* info = new QLabel(panel);
    info->setObjectName(QStringLiteral("extract_sel_info_label"));
    info->setWordWrap(true);
    layout->addWidget(status);
    layout->addWidget(info);
    refs.status_label = status;
    refs.sel_info_label = info;

    // The extraction's own controls: shown with their states, their actions come later.
    auto* run = button("Extract geometry", "extract_run_btn");
    run->setProperty("own_tip", text("Cut the selected region off the body and close both sides."));
    run->setToolTip(run->property("own_tip").toString());
    auto* preview = button("Preview", "extract_preview_btn");
    auto* tenon = new QCheckBox(text("Tenon"), panel);
    auto* tenon_sub = new QWidget(panel);
    layout->addWidget(preview);
    layout->addWidget(run);
    layout->addWidget(tenon);
    layout->addWidget(tenon_sub);
    refs.run_btn = run;
    refs.preview_btn = preview;
    refs.tenon_chk = tenon;
    refs.tenon_sub = tenon_sub;

    session->clean_active = false;
    session->update_run_btn();
    if (host_layout)
        host_layout->insertWidget(std::max(0, host_layout->count() - 1), panel);  // above the closing stretch
    else
        logger().warning("No host for the Extract panel");
    panel->show();
    panel_ = panel;
}

void ExtractTool::take_down_panel() {
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
    panel_ = nullptr;
}

ExtractTool* extract_tool_of(ui::MainWindow& win) {
    return win.findChild<ExtractTool*>(QStringLiteral("extract_tool"), Qt::FindDirectChildrenOnly);
}

void install_extract_tool(ui::MainWindow& win) {
    auto* tool = new ExtractTool(win);
    win.optional_ops.toggle_extract_mode = [tool](bool active) {
        if (active)
            tool->open();
        else
            tool->close();
    };
}

}  // namespace morcela::extract_ui
