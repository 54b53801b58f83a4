#pragma once

#include <QObject>

#include <optional>
#include <string_view>

namespace morcela::view {
class Plotter;
}

namespace morcela::ui {
class MainWindow;
class SidebarManager;  // manager of one side pane; made by the interface build
}  // namespace morcela::ui

namespace morcela::ui::modes {

Q_NAMESPACE

// The four application modes; the window is always in one of them.
enum class AppMode {
    WAITING,   // no body loaded
    PREPARE,   // body shown, Prepare tools available
    PRESPLIT,  // cut planes and boxes shown over the body
    EXPLODE,   // split pieces shown apart in the Explode view
};
Q_ENUM_NS(AppMode)

// The lower-case name of a mode, as written in the log lines: "waiting", "prepare", ...
std::string_view mode_value(AppMode mode);

// What the action refresh found, read by the handlers when they update the actions.
struct ActionState {
    bool has_stl = false;            // a current body exists
    bool has_presplit_data = false;  // a body exists and boxes or pending planes exist
    bool has_explode_files = false;  // the Workzone holds a results folder with pieces
};

class ModeOverlayManager;

// The record handed to every mode handler and overlay callback; lives as long as the window.
struct ModeContext {
    MainWindow* window = nullptr;
    ModeOverlayManager* overlays = nullptr;
    std::optional<AppMode> next_mode;          // the target while a transition runs
    ActionState action_state;
    bool overlay_refresh = false;  // true only while an overlay's show callback runs as a refresh

    // The window's main plotter, or null (read each time).
    view::Plotter* plotter() const;
    // The managers of the left side pane and of the right options pane, or null (read each
    // time: the interface build makes them after the context).
    SidebarManager* sidebar() const;
    SidebarManager* presplit_panel() const;
    // The mode being entered while a transition runs, else current.
    std::optional<AppMode> effective_mode(std::optional<AppMode> current) const {
        return next_mode ? next_mode : current;
    }
};

// A mode handler: what the window does when it enters and leaves one mode.
class BaseMode {
public:
    virtual ~BaseMode() = default;

    virtual AppMode app_mode() const = 0;
    virtual void enter(ModeContext& context) = 0;
    virtual void exit(ModeContext& context) = 0;
    // Sets the checked states of the mode actions; the base does nothing.
    virtual void update_action_states(ModeContext& context);
};

}  // namespace morcela::ui::modes
