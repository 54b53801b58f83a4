#pragma once

// The Simplify command of Prepare: the start of the worker behind its progress dialog, its
// reports, and the end of a run (summary, new body in place, undo entry).

#include "workers/sm_worker.hpp"

#include <filesystem>

namespace morcela::tools {
class SimplifyTool;
}

namespace morcela::controllers {

// Starts a run on the current body; refusals show their message and start nothing.
void start_simplify_thread(tools::SimplifyTool& tool, double target_reduction = 0.5, bool volume_preservation = true,
                           bool check_flipped = true);

// Slots of the worker's signals.
void _on_simplify_sub_progress(tools::SimplifyTool& tool, int pct, const QString& detail);
void _on_simplify_finished(tools::SimplifyTool& tool, const simplify::SimplifyResult& results);

// The executable the next runs start as the decimation child (empty: this program); tests
// point it at the program.
void set_simplify_child_program(std::filesystem::path program);

// Binds the Simplify tool's Run to the command.
void install_simplify_command(tools::SimplifyTool& tool);

}  // namespace morcela::controllers
