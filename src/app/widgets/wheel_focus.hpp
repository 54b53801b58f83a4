#pragma once

// The mouse wheel changes a value only where the user put the focus: a spin box, slider or combo
// box without the focus passes the wheel on, so the panel around it scrolls.

namespace morcela::widgets {

// Applies the rule to every widget of the application from now on (once; later calls do nothing).
// Such widgets no longer take the focus from the wheel.
void install_wheel_focus_rule();

}  // namespace morcela::widgets
