#pragma once

// The Split command of the main window: its checks, the progress window, the worker's start,
// the handlers of its reports and the landing in the Explode mode.

#include "surfacic/split_job.hpp"
#include "surfacic/split_runner.hpp"

#include <QString>

#include <filesystem>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

using ui::MainWindow;

// Most progress bars and box threads of one Split.
inline constexpr int MAX_SPLIT_WORKERS = 12;

// The Split the window asks for: its model, boxes, joint mode and sizes, material, tenon
// template and the engraving glyphs of the settings (built here, GUI thread); the output folder
// is left to the runner's caller.
surfacic::SplitRequest split_request_of(const MainWindow& win);

// The Split command; a run started when win._split_worker is set afterwards.
void generate_split_models(MainWindow& win);

// Handlers of one run, on the GUI thread.
void _on_overall(MainWindow& win, int step, const QString& label);
void _on_thread(MainWindow& win, int bar, int percent, const QString& label);
void _on_cancel(MainWindow& win);
void _on_finished(MainWindow& win);

// Settles a run's pieces, written into staging: a whole set takes the place of results and
// the window enters Explode; a failed or cancelled run is discarded and the previous results
// stay, with a message; an incomplete set is kept, marked incomplete, only when the user
// says so; a set some of whose pieces failed their check (those in to-check/), or were not
// checked, is kept with a message that says so.
void settle_split_result(MainWindow& win, const surfacic::SplitOutcome& outcome, const std::filesystem::path& staging,
                         const std::filesystem::path& results);

// Registers a finished result and enters the Explode mode when it holds a piece.
void _post_split_models(MainWindow& win);

}  // namespace morcela::controllers
