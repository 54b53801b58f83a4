#include "ui/theme_toggle.hpp"

#include "core/log.hpp"
#include "ui/guarded.hpp"
#include "ui/main_window.hpp"
#include "ui/qt_helpers.hpp"
#include "ui/theme_loader.hpp"
#include "ui/ui_helpers.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/viewer.hpp"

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
        const std::string theme = toggle_theme(*qApp);
        app_settings()->setValue(QStringLiteral("ui/theme"), QString::fromStdString(theme));
        logger().info("Theme switched to: ", theme);
    } catch (const std::exception& e) {
        logger().error("Failed to toggle theme: ", e.what());
        return;
    }
    guarded_debug(logger(), "Title bar theme", [&] { apply_titlebar_theme(&win); });
    guarded_debug(logger(), "Viewport theme", [&] {
        if (win.plt) view::apply_viewport_theme(*win.plt);
    });
    guarded_debug(logger(), "HUD text colours", [&] {
        if (win._overlay_engine) win._overlay_engine->refresh_text_colors();
    });
}

void connect_theme_toggle(MainWindow& win) {
    if (!win.ui || !win.ui->menuProject) {
        logger().warning("Failed to add theme toggle action to Project menu");
        return;
    }
    win.ui->menuProject->addSeparator();
    QAction* action = win.ui->menuProject->addAction(translated("menu action", "Toggle Theme (Dark/Light)"));
    action->setObjectName(QStringLiteral("actionToggleTheme"));
    QObject::connect(action, &QAction::triggered, &win, [&win] { toggle_window_theme(win); });
}

}  // namespace morcela::ui
