#pragma once

// The Repair command of Prepare: the options dialog, the worker with its progress dialog, the
// new body put in place and the summary box.

#include "workers/repair_worker.hpp"

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// Entry: closes Analyze, applies the sewing and project guards, then start_repair_thread.
void start_repair(MainWindow& win);
// The options dialog and the start of the worker.
void start_repair_thread(MainWindow& win);

// Handlers of the worker's signals.
void _on_repair_progress(MainWindow& win, int step, const QString& label);
void _on_repair_sub_progress(MainWindow& win, int pct, const QString& detail);
void _on_repair_finished(MainWindow& win, const workers::RepairResults& results);

// The services the next runs use (the platform, the repair programs); tests point the child
// at the program's executable.
void set_repair_environment(workers::RepairEnvironment environment);

}  // namespace morcela::controllers
