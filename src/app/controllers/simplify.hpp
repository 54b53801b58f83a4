#pragma once

// The Simplify command of Prepare: the start of the worker behind its progress dialog, its
// reports, and the end of a run (summary, new body in place, undo entry).

#include "workers/sm_worker.hpp"

#include <filesystem>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// Starts a run on the current body; refusals show their message and start nothing.
void start_simplify_thread(MainWindow& win, double target_reduction = 0.5, bool volume_preservation = true,
                           bool check_flipped = true);

// Slots of the worker's signals.
void _on_simplify_sub_progress(MainWindow& win, int pct, const QString& detail);
void _on_simplify_finished(MainWindow& win, const simplify::SimplifyResult& results);

// The executable the next runs start as the decimation child (empty: this program); tests
// point it at the program.
void set_simplify_child_program(std::filesystem::path program);

// Binds the Simplify tool's panel operations and its Run to the window.
void install_simplify_command(MainWindow& win);

}  // namespace morcela::controllers
