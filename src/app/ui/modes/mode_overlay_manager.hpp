#pragma once

#include "ui/modes/base_mode.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::ui::modes {

using OverlayCallback = std::function<void(ModeContext&)>;

// One HUD entry: a show callback and an optional hide callback.
struct _OverlayEntry {
    OverlayCallback show;
    OverlayCallback hide;  // may be empty
};

// Switches the HUD entries bound to each mode. Always-on entries apply in every mode;
// per-mode entries are shown by activate and hidden by deactivate. A failing callback
// stops the loop it runs in and its exception reaches the caller; the active flags
// stay truthful (a failed show keeps its old flag, a failed hide is inactive).
class ModeOverlayManager {
public:
    explicit ModeOverlayManager(ModeContext& context) : context_(context) {}

    ModeContext& context() const { return context_; }

    // Registering a name again replaces its callbacks and keeps its place.
    void register_always_on(const std::string& name, OverlayCallback show, OverlayCallback hide = {});
    void register_mode_overlay(AppMode mode, const std::string& name, OverlayCallback show,
                               OverlayCallback hide = {});

    // Shows the always-on entries, then those of mode, each once, in registration order.
    void activate(AppMode mode);
    // Hides the active entries of mode in reverse registration order.
    void deactivate(AppMode mode);
    // Shows every always-on entry again, active or not, as a refresh.
    void refresh_always_on();
    // Shows the active entries of mode again, as a refresh.
    void refresh_mode(AppMode mode);

    bool is_active(std::optional<AppMode> mode, const std::string& name) const;

private:
    using Entries = std::vector<std::pair<std::string, _OverlayEntry>>;
    using Key = std::pair<std::optional<AppMode>, std::string>;

    static void put(Entries& entries, const std::string& name, _OverlayEntry entry);
    void apply(std::optional<AppMode> mode, const Entries& entries, bool refresh, bool only_active = false);
    void hide(std::optional<AppMode> mode, const std::string& name, const _OverlayEntry& entry);

    ModeContext& context_;
    Entries always_on_;
    std::map<AppMode, Entries> per_mode_;
    std::map<Key, bool> active_;
};

}  // namespace morcela::ui::modes
