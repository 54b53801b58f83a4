#pragma once

#include "ui/modes/base_mode.hpp"

#include <filesystem>
#include <optional>

namespace morcela::ui::modes {

// Brings the main 3D view back, visible, enabled and focused, and renders it.
void restore_prepare_view(ModeContext& context);
// Keeps a detached worker thread until it ends, then deletes it.
void _retain_fine_zombie(MainWindow& window, QObject* worker);

// The four mode handlers: the side panes, the 3D view, the pre-split and the HUD entries
// of each mode, and the checked states of the mode actions.

class WaitingMode : public BaseMode {
public:
    AppMode app_mode() const override { return AppMode::WAITING; }
    void enter(ModeContext& context) override;
    void exit(ModeContext& context) override;
    void update_action_states(ModeContext& context) override;
};

class PrepareMode : public BaseMode {
public:
    AppMode app_mode() const override { return AppMode::PREPARE; }
    void enter(ModeContext& context) override;
    void exit(ModeContext& context) override;
    void update_action_states(ModeContext& context) override;
};

class PresplitMode : public BaseMode {
public:
    AppMode app_mode() const override { return AppMode::PRESPLIT; }
    void enter(ModeContext& context) override;
    void exit(ModeContext& context) override;
    void update_action_states(ModeContext& context) override;
};

class ExplodeMode : public BaseMode {
public:
    // The results folder to show: the one chosen in the Prepare tree, else the current
    // body's, else the Workzone's only one; none otherwise.
    static std::optional<std::filesystem::path> _resolve_results_root(
        MainWindow& window, const std::optional<std::filesystem::path>& project_dir,
        const std::optional<std::filesystem::path>& source);

    AppMode app_mode() const override { return AppMode::EXPLODE; }
    void enter(ModeContext& context) override;
    void exit(ModeContext& context) override;
    void update_action_states(ModeContext& context) override;
};

}  // namespace morcela::ui::modes
