/*
 * Carries out mode changes by calling exit on the handler of the current mode and enter on that of
 * the next, and only then records the new mode, refreshes the actions and emits the signal. Until
 * that point current_ keeps the old mode, so an exit or enter that throws leaves it as it was.
 * While the change runs, context_.next_mode names the target for the handlers. A mode's handler
 * must be registered before the mode is requested, or its enter is not run.
 */
#include "core/log.hpp"
#include "ui/modes/mode_manager.hpp"

#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"

#include <QAction>

#include <vtkRenderWindowInteractor.h>

#include <exception>
#include <string>

namespace morcela::ui::modes {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.modes.mode_manager"); }

// An exception_ptr gives no access to its message, so the error is thrown again here and caught by
// type.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

ModeManager::ModeManager(ModeContext& context, QObject* parent) : QObject(parent), context_(context) {}

ModeManager::~ModeManager() = default;

// A null handler is ignored. Replacing a handler destroys the earlier one, so a pointer got from
// handler() does not outlive a new registration for its mode.
void ModeManager::register_mode(std::unique_ptr<BaseMode> handler) {
    if (!handler) return;
    const AppMode mode = handler->app_mode();
    handlers_[mode] = std::move(handler);
}

BaseMode* ModeManager::handler(AppMode mode) const {
    const auto it = handlers_.find(mode);
    return it == handlers_.end() ? nullptr : it->second.get();
}

void ModeManager::set_mode(AppMode mode, bool emit_signal) {
    if (current_ == mode) return;
    const std::optional<AppMode> previous = current_;
    BaseMode* old_handler = previous ? handler(*previous) : nullptr;
    BaseMode* new_handler = handler(mode);

    // The steps of a change show, hide and resize the panes around the body view, and a GL
    // view renders at once for each: it paints once, when the change is done.
    MainWindow* window = context_.window;
    const morcela::widgets::PaintsHeld body_paints{window ? window->vtk_widget : nullptr};
    context_.next_mode = mode;
    if (old_handler) {
        logger().info("Leaving ", mode_value(*previous), " mode");
        try {
            old_handler->exit(context_);
        } catch (...) {
            context_.next_mode.reset();
            throw;
        }
    }

    if (new_handler) {
        logger().info("Entering ", mode_value(mode), " mode");
        try {
            new_handler->enter(context_);
        } catch (...) {
            // Kept before the old mode is re-entered, so that the caller gets this first failure
            // even when the restoring throws too; that second one is only logged.
            const std::exception_ptr failure = std::current_exception();
            logger().error("Error while entering ", mode_value(mode), " mode: ", describe(failure));
            if (old_handler) {
                logger().info("Restoring ", previous ? mode_value(*previous) : "unknown", " mode after failure");
                try {
                    old_handler->enter(context_);
                } catch (...) {
                    logger().debug("Restoring the previous mode failed: ", describe(std::current_exception()));
                }
            }
            context_.next_mode.reset();
            std::rethrow_exception(failure);
        }
        if (view::Plotter* plotter = context_.plotter()) {
            morcela::widgets::guarded_debug(logger(), "Interactor initialisation", [&] {
                if (auto* interactor = plotter->interactor()) interactor->Initialize();
            });
            morcela::widgets::guarded_debug(logger(), "Render after mode change", [&] { plotter->render(); });
        }
    } else {
        // The mode still becomes current without a handler; the refresh below then ends in the
        // fallback.
        logger().warning("No handler registered for mode ", mode_value(mode));
    }

    context_.next_mode.reset();
    // Set before the refresh, which finds its handler through current_. If that handler throws,
    // the mode stays changed but mode_changed is not emitted.
    current_ = mode;
    refresh_action_states();
    // The first change has no previous mode and reports the new one twice: a first request for
    // WAITING emits (WAITING, WAITING).
    if (emit_signal) emit mode_changed(previous.value_or(mode), mode);
}

void ModeManager::refresh_action_states() {
    BaseMode* current_handler = current_ ? handler(*current_) : nullptr;
    if (!current_handler) {
        apply_global_fallback();
        return;
    }
    try {
        current_handler->update_action_states(context_);
    } catch (...) {
        apply_global_fallback();
        throw;
    }
}

void ModeManager::apply_global_fallback() {
    MainWindow* window = context_.window;
    if (!window) return;
    morcela::widgets::guarded_debug(logger(), "enable_move_mode", [&] { enable_move_mode(*window, false); });
    morcela::widgets::guarded_debug(logger(), "Mode actions fallback", [&] {
        if (!window->ui) return;
        for (QAction* action : {window->ui->actionExplode, window->ui->actionPreSplitPart}) {
            if (!action) continue;
            // Unchecks without signals, so that slots tied to the action do not react to it.
            const morcela::widgets::SignalBlocker blocker{action};
            action->setChecked(false);
        }
    });
}

}  // namespace morcela::ui::modes
