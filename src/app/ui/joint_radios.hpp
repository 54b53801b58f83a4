#pragma once

// The PreSplit panel's joint radio buttons: the one place that reads which is checked and
// checks one for a mode.

#include "core/joint_mode.hpp"

namespace morcela::ui {

class Ui_MainWindow;

// The checked joint; female/female when no other is checked.
core::JointMode joint_mode_of(const Ui_MainWindow& form);
// Checks the radio button of the mode (female/female when that button is absent).
void check_joint_mode(Ui_MainWindow& form, core::JointMode mode);

}  // namespace morcela::ui
