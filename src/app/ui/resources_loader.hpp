#pragma once

namespace morcela::ui {

// Starts the disk-based icon provider; true when an icons folder was found.
// Call once the Qt application exists and before any window is built.
bool load_qt_icons_module();

}  // namespace morcela::ui
