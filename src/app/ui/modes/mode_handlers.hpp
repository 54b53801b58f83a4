#pragma once

#include "ui/modes/base_mode.hpp"

namespace morcela::ui::modes {

// The four mode handlers in their first form: each shows its mode's overlay entries
// while the mode lasts and keeps the checked states of the mode actions in step.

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
    AppMode app_mode() const override { return AppMode::EXPLODE; }
    void enter(ModeContext& context) override;
    void exit(ModeContext& context) override;
    void update_action_states(ModeContext& context) override;
};

}  // namespace morcela::ui::modes
