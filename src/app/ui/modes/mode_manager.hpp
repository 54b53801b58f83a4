#pragma once

#include "ui/modes/base_mode.hpp"

#include <QObject>

#include <map>
#include <memory>
#include <optional>

namespace morcela::ui::modes {

// Runs the transitions between the registered mode handlers and signals them.
// GUI thread only; a request made from inside a transition runs a nested one at once.
class ModeManager : public QObject {
    Q_OBJECT
public:
    explicit ModeManager(ModeContext& context, QObject* parent = nullptr);
    ~ModeManager() override;

    ModeContext& context() const { return context_; }
    std::optional<AppMode> current_mode() const { return current_; }

    // Stores the handler under its app_mode, replacing an earlier one for that mode.
    void register_mode(std::unique_ptr<BaseMode> handler);
    BaseMode* handler(AppMode mode) const;

    // The entry point of every caller; the same as set_mode.
    void request(AppMode mode, bool emit_signal = true) { set_mode(mode, emit_signal); }
    // Exit of the old mode, enter of the new one, action refresh, then mode_changed.
    // An exit that throws blocks the change; an enter that throws re-enters the
    // previous mode; either exception reaches the caller.
    void set_mode(AppMode mode, bool emit_signal = true);
    // Asks the current mode's handler to update the actions (the global fallback
    // without a handler, or when the handler throws; its exception reaches the caller).
    void refresh_action_states();

signals:
    void mode_changed(morcela::ui::modes::AppMode previous, morcela::ui::modes::AppMode current);

private:
    void apply_global_fallback();

    ModeContext& context_;
    std::optional<AppMode> current_;
    std::map<AppMode, std::unique_ptr<BaseMode>> handlers_;
};

}  // namespace morcela::ui::modes
