/*
 * Keeps the show and hide callbacks in registration order and runs them with the shared context as
 * modes come and go. Whether an entry is shown is held apart from its callbacks, in active_, under
 * mode and name; an empty mode stands for the always-on entries, so both groups can use the same
 * name. activate and the two refreshes go through apply, deactivate through hide.
 */
#include "ui/modes/mode_overlay_manager.hpp"

namespace morcela::ui::modes {

// The active flag is left alone: a new show callback for an entry already shown does not run until
// a refresh, or an activation after a hide.
void ModeOverlayManager::put(Entries& entries, const std::string& name, _OverlayEntry entry) {
    for (auto& [existing, slot] : entries)
        if (existing == name) {
            slot = std::move(entry);
            return;
        }
    entries.emplace_back(name, std::move(entry));
}

void ModeOverlayManager::register_always_on(const std::string& name, OverlayCallback show, OverlayCallback hide) {
    put(always_on_, name, {std::move(show), std::move(hide)});
}

void ModeOverlayManager::register_mode_overlay(AppMode mode, const std::string& name, OverlayCallback show,
                                               OverlayCallback hide) {
    put(per_mode_[mode], name, {std::move(show), std::move(hide)});
}

bool ModeOverlayManager::is_active(std::optional<AppMode> mode, const std::string& name) const {
    const auto it = active_.find({mode, name});
    return it != active_.end() && it->second;
}

void ModeOverlayManager::apply(std::optional<AppMode> mode, const Entries& entries, bool refresh, bool only_active) {
    // A callback may register entries: walk a copy. Map references stay valid meanwhile.
    const Entries snapshot = entries;
    for (const auto& [name, entry] : snapshot) {
        bool& active = active_[{mode, name}];
        // Without refresh, entries already shown are skipped; with refresh, shown ones run again,
        // and hidden ones too unless only_active is set.
        if ((only_active && !active) || (active && !refresh)) continue;
        const bool was_active = active;
        context_.overlay_refresh = refresh;
        try {
            // An entry without a show callback still becomes active, so its hide callback can run
            // later.
            if (entry.show) entry.show(context_);
            active = true;
        } catch (...) {
            active = was_active;
            context_.overlay_refresh = false;
            throw;
        }
        context_.overlay_refresh = false;
    }
}

void ModeOverlayManager::hide(std::optional<AppMode> mode, const std::string& name, const _OverlayEntry& entry) {
    bool& active = active_[{mode, name}];
    if (!active) return;
    try {
        if (entry.hide) entry.hide(context_);
    } catch (...) {
        active = false;  // inactive also when the callback throws
        throw;
    }
    active = false;
}

void ModeOverlayManager::activate(AppMode mode) {
    apply(std::nullopt, always_on_, false);
    const auto it = per_mode_.find(mode);
    if (it != per_mode_.end()) apply(mode, it->second, false);
}

void ModeOverlayManager::deactivate(AppMode mode) {
    const auto it = per_mode_.find(mode);
    if (it == per_mode_.end()) return;
    // Copied because a hide callback may register entries too, which can move the vector's
    // elements.
    const Entries snapshot = it->second;
    for (auto entry = snapshot.rbegin(); entry != snapshot.rend(); ++entry) hide(mode, entry->first, entry->second);
}

void ModeOverlayManager::refresh_always_on() { apply(std::nullopt, always_on_, true); }

void ModeOverlayManager::refresh_mode(AppMode mode) {
    const auto it = per_mode_.find(mode);
    if (it != per_mode_.end()) apply(mode, it->second, true, true);
}

}  // namespace morcela::ui::modes
