#pragma once

// The entry point's dispatch: one executable, one role per process.
namespace morcela::bootstrap {

// Chooses the role from argv and the environment before any Qt object exists and
// runs it; returns the exit code (engine workers end the process themselves).
int run_process(int argc, char** argv);

}  // namespace morcela::bootstrap
