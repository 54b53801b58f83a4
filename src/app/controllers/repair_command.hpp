#pragma once

// The Repair command of Prepare: the options dialog, the worker with its progress dialog, the
// new body put in place and the summary box.

#include "workers/repair_worker.hpp"

namespace morcela::tools {
class RepairTool;
}

namespace morcela::controllers {

// Entry: closes Analyze, applies the sewing and project guards, then start_repair_thread.
void start_repair(tools::RepairTool& tool);
// The options dialog and the start of the worker.
void start_repair_thread(tools::RepairTool& tool);

// Handlers of the worker's signals.
void _on_repair_progress(tools::RepairTool& tool, int step, const QString& label);
void _on_repair_sub_progress(tools::RepairTool& tool, int pct, const QString& detail);
void _on_repair_finished(tools::RepairTool& tool, const workers::RepairResults& results);

// The services the next runs use (the platform, the repair programs); tests point the child
// at the program's executable.
void set_repair_environment(workers::RepairEnvironment environment);

}  // namespace morcela::controllers
