#pragma once

// A whole Split by the older per-box engine, on the same job and callbacks as the current one:
// the model read once, the shared data prepared, the boxes run on a pool and judged before
// their pieces are written, progress reported, the loose-tenon count written, finished()
// emitted once on every path and the outcome returned.

#include "surfacic/split_runner.hpp"

namespace morcela::surfacic_legacy {

// Runs the job on the calling thread (plus its pool) and tells how it ended. A lap-joint job
// runs as female/female. Never throws; no exception leaves a pool thread. stats, when given,
// receive stage times.
surfacic::SplitOutcome run_surfacic_split(const surfacic::SplitJob& job, surfacic::SplitCallbacks& callbacks,
                        surfacic::PipelineStats* stats = nullptr);

}  // namespace morcela::surfacic_legacy
