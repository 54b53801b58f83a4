#include "core/log.hpp"
#include "ui/main_window_ui.hpp"

#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "support/app_identity.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_handlers.hpp"
#include "ui/empty_hint.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/qt_helpers.hpp"
#include "ui/theme_loader.hpp"
#include "ui/ui_helpers.hpp"
#include "view/camera_pivot.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include <QAction>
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

#include <cmath>
#include <filesystem>
#include <system_error>

namespace morcela::ui {

namespace {

namespace fs = std::filesystem;

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window_ui"); }

// Last component of a folder path, also when it ends with a separator.
std::string folder_name(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (normal.filename().empty()) normal = normal.parent_path();
    return normal.filename().string();
}

}  // namespace

void MainWindowUI::build_interface() {
    ui = std::make_unique<Ui_MainWindow>();
    ui->setupUi(this);
    ui->actionPreSplitPart->setCheckable(true);

    guarded_debug(logger(), "Title bar theme", [&] { apply_titlebar_theme(this); });
    guarded_debug(logger(), "Build volume limits", [&] {
        if (!_default_build_volume_limits)
            _default_build_volume_limits =
                Size3{ui->XspinBox->maximum(), ui->YYspinBox_2->maximum(), ui->ZspinBox_3->maximum()};
    });

    init_options_column();
    init_plane_step();

    const fs::path icon = core::resource_path({"resources", "icons", "Morcela64.png"});
    std::error_code ec;
    if (fs::is_regular_file(icon, ec)) setWindowIcon(QIcon(QString::fromStdString(icon.string())));
    update_window_title();

    init_view();
    init_modes();
    init_scene();
    connect_view_commands(static_cast<MainWindow&>(*this));
    QObject::connect(ui->actionExit, &QAction::triggered, this, &QWidget::close);
}

void MainWindowUI::init_options_column() {
    // The options column is taller than a small window: it scrolls, at its own fixed size.
    auto* panel = new QWidget();
    panel->setObjectName("presplitParametersPanel");
    ui->horizontalLayout->removeItem(ui->verticalLayout_3);
    ui->verticalLayout_3->setParent(nullptr);
    panel->setLayout(ui->verticalLayout_3);

    auto* scroll = new QScrollArea(ui->centralwidget);
    scroll->setObjectName("presplitParametersScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(panel);
    scroll->setMinimumWidth(panel->sizeHint().width() + scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    scroll->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    ui->horizontalLayout->insertWidget(0, scroll, 0);
    ui->horizontalLayout->setStretch(1, 1);

    presplit_panel = panel;
    presplit_panel_scroll = scroll;
}

void MainWindowUI::init_plane_step() {
    settings = app_settings();
    plane_move_step_mm = 5.0;
    bool ok = false;
    const double stored = settings->value("plane_move_step_mm", 5.0).toDouble(&ok);
    if (ok && std::isfinite(stored)) plane_move_step_mm = stored;
    if (!ui->slPlaneStep || !ui->lbPlaneStep) return;
    {
        const SignalBlocker blocker{ui->slPlaneStep};
        ui->slPlaneStep->setValue(static_cast<int>(plane_move_step_mm * 10.0));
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
    delete vtk_layout->replaceWidget(ui->openGLWidget, vtk_widget);
    delete ui->openGLWidget;
    ui->openGLWidget = vtk_widget;
    vtk_widget->setAcceptDrops(true);
    vtk_widget->setFocusPolicy(Qt::StrongFocus);
    vtk_widget->setFocus();

    plt = std::make_unique<view::Plotter>(vtk_widget);
    view::hook_plotter_user_mode(*plt);
}

void MainWindowUI::init_modes() {
    mode_context = std::make_unique<modes::ModeContext>();
    mode_context->window = static_cast<MainWindow*>(this);
    overlay_manager = std::make_unique<modes::ModeOverlayManager>(*mode_context);
    mode_context->overlays = overlay_manager.get();
    mode_manager = std::make_unique<modes::ModeManager>(*mode_context);
    mode_manager->register_mode(std::make_unique<modes::WaitingMode>());
    mode_manager->register_mode(std::make_unique<modes::PrepareMode>());
    mode_manager->register_mode(std::make_unique<modes::PresplitMode>());
    mode_manager->register_mode(std::make_unique<modes::ExplodeMode>());
    overlay_manager->register_mode_overlay(
        modes::AppMode::WAITING, "empty-hint",
        [](modes::ModeContext& context) { if (context.window) show_empty_hint(*context.window); },
        [](modes::ModeContext& context) { if (context.window) hide_empty_hint(*context.window, true); });
    mode_manager->set_mode(modes::AppMode::WAITING, false);
}

void MainWindowUI::init_scene() {
    viewer_build_scene();
    guarded_debug(logger(), "Pivot style", [&] {
        if (auto* interactor = plt->interactor()) interactor->SetInteractorStyle(view::make_trackball_style());
    });
    guarded_debug(logger(), "Left click callback", [&] { plt->remove_callback("left click"); });
}

void MainWindowUI::update_window_title() {
    const std::string version = support::VERSION;
    if (project_dir() && !project_dir()->empty())
        setWindowTitle(translated("window title", "Morcela {version} - {project_name}",
                                  {{"version", version}, {"project_name", folder_name(*project_dir())}}));
    else
        setWindowTitle(translated("window title", "Morcela {version} - Unsaved Project", {{"version", version}}));
}

void MainWindowUI::_update_plane_step_label() {
    if (!ui || !ui->lbPlaneStep) return;
    const core::TextArgs args{{"value", plane_move_step_mm}};
    std::string text;
    try {
        text = core::format_text(support::_("Step: {value:.1f} mm"), args);
    } catch (const core::TextFormatError& e) {
        logger().warning("Plane step label: ", e.what());
        text = core::format_text("Step: {value:.1f} mm", args);
    }
    ui->lbPlaneStep->setText(QString::fromStdString(text));
}

void MainWindowUI::_on_plane_step_changed(int value) {
    plane_move_step_mm = value / 10.0;
    _update_plane_step_label();
    if (settings) settings->setValue("plane_move_step_mm", plane_move_step_mm);
}

}  // namespace morcela::ui
