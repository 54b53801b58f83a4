/*
 * Adds a theme action to the Project menu and carries out the switch. The application's theme
 * changes first and is stored in the settings, then the title bar, the 3D view and the overlay
 * texts are recoloured to match.
 */
#include "ui/theme_toggle.hpp"

#include "core/log.hpp"
#include "ui/main_window.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/viewer.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/theme_loader.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSettings>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.theme_toggle"); }

}  // namespace

void toggle_window_theme(MainWindow& win) {
    try {
        const std::string theme = morcela::widgets::toggle_theme(*qApp);
        // Stored only after the switch succeeded, so a theme that failed to load is not
        // remembered.
        morcela::widgets::app_settings()->setValue(QStringLiteral("ui/theme"), QString::fromStdString(theme));
        logger().info("Theme switched to: ", theme);
    } catch (const std::exception& e) {
        logger().error("Failed to toggle theme: ", e.what());
        // Nothing is recoloured after a failure, as the parts below would follow a theme that may
        // not be active.
        return;
    }
    // The three recolourings are guarded one by one, so that trouble in one does not keep the
    // others from running.
    morcela::widgets::guarded_debug(logger(), "Title bar theme", [&] { morcela::widgets::apply_titlebar_theme(&win); });
    morcela::widgets::guarded_debug(logger(), "Viewport theme", [&] {
        if (win.plt) view::apply_viewport_theme(*win.plt);
    });
    morcela::widgets::guarded_debug(logger(), "HUD text colours", [&] {
        if (win._overlay_engine) win._overlay_engine->refresh_text_colors();
    });
}

void connect_theme_toggle(MainWindow& win) {
    // The menu belongs to the generated interface; without it the action is left out and the
    // window goes on.
    if (!win.ui || !win.ui->menuProject) {
        logger().warning("Failed to add theme toggle action to Project menu");
        return;
    }
    win.ui->menuProject->addSeparator();
    QAction* action = win.ui->menuProject->addAction(morcela::widgets::translated("menu action", "Toggle Theme (Dark/Light)"));
    action->setObjectName(QStringLiteral("actionToggleTheme"));
    // The window is the connection's context object, so the connection ends with it and the
    // captured reference is not used afterwards.
    QObject::connect(action, &QAction::triggered, &win, [&win] { toggle_window_theme(win); });
}

}  // namespace morcela::ui
