#pragma once

// Whether the window can open here, asked before any Qt object exists: Qt ends the process
// (abort) when its platform finds no display, which the watchdog would take for a crash.

#include <functional>
#include <optional>
#include <string>

namespace morcela::bootstrap {

// Environment lookup: the value of a variable, empty when unset.
using EnvRead = std::function<std::string(const char* name)>;
// Tries to connect to an X display name; true when the server accepts.
using XProbe = std::function<bool(const std::string& display)>;

// Why no window can open, in English, or none when a display (or a platform that needs
// none, such as offscreen) is there. The X server named by DISPLAY is asked through x_probe.
std::optional<std::string> display_problem(const EnvRead& env, const XProbe& x_probe);

// The same for this process: its environment and a real connection attempt (libxcb, loaded
// at run time; without it the DISPLAY variable alone decides).
std::optional<std::string> display_problem();

// The line printed before the GUI roles exit without a display.
std::string no_display_message(const std::string& reason);

// Exit code of a GUI start without a display (not a crash: the watchdog files no report).
inline constexpr int NO_DISPLAY_EXIT_CODE = 3;

}  // namespace morcela::bootstrap
