#include "core/log.hpp"
#include "ui/modes/mode_handlers.hpp"

#include "ui/main_window.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/optional_operations.hpp"
#include "ui/qt_helpers.hpp"
#include "ui/sidebar_manager.hpp"

#include <QAction>

namespace morcela::ui::modes {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.modes.mode_handlers"); }

void activate_overlays(ModeContext& context, AppMode mode) {
    if (context.overlays) context.overlays->activate(mode);
}

void deactivate_overlays(ModeContext& context, AppMode mode) {
    if (context.overlays) context.overlays->deactivate(mode);
}

void set_checked_quietly(QAction* action, bool checked) {
    if (!action) return;
    const SignalBlocker blocker{action};
    action->setChecked(checked);
}

// The three mode actions show mode as the checked one; move mode goes off outside PRESPLIT.
void sync_mode_actions(ModeContext& context, AppMode mode) {
    MainWindow* window = context.window;
    if (!window) return;
    if (mode != AppMode::PRESPLIT)
        guarded_debug(logger(), "enable_move_mode", [&] { call_optional(window->optional_ops.enable_move_mode, false); });
    if (!window->ui) return;
    set_checked_quietly(window->ui->actionPrepareMode, mode == AppMode::PREPARE);
    set_checked_quietly(window->ui->actionPreSplitPart, mode == AppMode::PRESPLIT);
    set_checked_quietly(window->ui->actionExplode, mode == AppMode::EXPLODE);
}

// Shows widget in a side pane (null hides it); a failure is logged and ignored.
void show_in_pane(SidebarManager* pane, QWidget* widget, AppMode owner) {
    if (!pane) return;
    guarded_debug(logger(), "Side pane", [&] { pane->show(widget, owner); });
}

}  // namespace

void WaitingMode::enter(ModeContext& context) {
    show_in_pane(context.presplit_panel(), nullptr, app_mode());
    show_in_pane(context.sidebar(), nullptr, app_mode());
    activate_overlays(context, app_mode());
}
void WaitingMode::exit(ModeContext& context) { deactivate_overlays(context, app_mode()); }
void WaitingMode::update_action_states(ModeContext& context) { sync_mode_actions(context, app_mode()); }

void PrepareMode::enter(ModeContext& context) {
    if (context.window && context.window->prepare_options_panel)
        show_in_pane(context.presplit_panel(), context.window->prepare_options_panel, app_mode());
    activate_overlays(context, app_mode());
}
void PrepareMode::exit(ModeContext& context) {
    if (context.window)
        guarded_error(logger(), "Prepare exit: closing active tools failed",
                      [&] { context.window->_close_other_overlays(""); });
    deactivate_overlays(context, app_mode());
}
void PrepareMode::update_action_states(ModeContext& context) { sync_mode_actions(context, app_mode()); }

void PresplitMode::enter(ModeContext& context) {
    if (MainWindow* window = context.window) {
        QWidget* options = window->presplit_panel_scroll ? window->presplit_panel_scroll : window->presplit_panel;
        if (options) show_in_pane(context.presplit_panel(), options, app_mode());
    }
    activate_overlays(context, app_mode());
}
void PresplitMode::exit(ModeContext& context) {
    show_in_pane(context.presplit_panel(), nullptr, app_mode());
    deactivate_overlays(context, app_mode());
}
void PresplitMode::update_action_states(ModeContext& context) { sync_mode_actions(context, app_mode()); }

void ExplodeMode::enter(ModeContext& context) { activate_overlays(context, app_mode()); }
void ExplodeMode::exit(ModeContext& context) { deactivate_overlays(context, app_mode()); }
void ExplodeMode::update_action_states(ModeContext& context) { sync_mode_actions(context, app_mode()); }

}  // namespace morcela::ui::modes
