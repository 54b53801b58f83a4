#pragma once

// The watchdog parent of a plain launch: runs the GUI child, relays its output,
// keeps the session log with -d and reports the child's crash.
namespace morcela::bootstrap {

// Starts /proc/self/exe with the same arguments and MORCELA_SUBPROCESS=1, waits for
// it and returns its exit code (a signal N gives -N). Throws when the child cannot
// be started.
int run_watchdog(int argc, char** argv);

}  // namespace morcela::bootstrap
