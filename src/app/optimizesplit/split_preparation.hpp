#pragma once

// The Optimize side of a Split launch: joint zones of the winning sweep, then its boxes as
// the boxes the Split cuts.

#include <QString>

namespace morcela::optimizesplit {

class OptimizeTool;

// True when the Split's boxes are ready (or Optimize is off). On false, why holds the reason.
bool prepare_split_cubes(OptimizeTool& tool, QString* why = nullptr);

}  // namespace morcela::optimizesplit
