#pragma once

// The engine a Split job runs on: the current one, or the older per-box engine when the job was
// made with the settings' use_legacy_split_engine.

#include "surfacic/split_runner.hpp"

namespace morcela::surfacic_legacy {

// Runs the job on its engine (see surfacic::run_surfacic_split and run_surfacic_split of this
// folder); a lap-joint job on the older engine runs as female/female.
surfacic::SplitOutcome run_split_job(const surfacic::SplitJob& job, surfacic::SplitCallbacks& callbacks,
                                     surfacic::PipelineStats* stats = nullptr);

}  // namespace morcela::surfacic_legacy
