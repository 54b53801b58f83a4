#pragma once

// One analysis of a body, headless: loading and welding, components with their kinds and
// hosts, the defect detectors, the self-intersection and overlap search, and collisions.

#include "analyse/analysis_result.hpp"
#include "analyse/progress.hpp"
#include "analyse/self_intersection.hpp"
#include "geom/sewing.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::analyse {

struct AnalysisInput {
    std::filesystem::path path;  // the model file; read when no arrays are given
    // The body's arrays in file face order (taken over and released once the mesh exists).
    std::optional<geom::SewnArrays> arrays;
    bool sewn = true;                 // the arrays are already welded
    std::optional<bool> has_colors;   // given with the arrays
};

struct AnalysisOptions {
    SearchOptions search;
    unsigned collision_workers = 0;  // 0: max_workers()
};

// Seconds per stage, in run order, for measurements.
using StageTimes = std::vector<std::pair<std::string, double>>;

// Runs every stage and returns the result. Never throws: a failure sets result.error (and the
// fields filled so far stay), an interruption sets result.canceled.
AnalysisResult run_analysis(AnalysisInput input, const ProgressFn& progress, const CancelFn& cancelled,
                            const AnalysisOptions& options = {}, StageTimes* times = nullptr);

// "<kind>: <message>" of the exception being handled (call inside a catch block).
std::string current_failure_text();

}  // namespace morcela::analyse
