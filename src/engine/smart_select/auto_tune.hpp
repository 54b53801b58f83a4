#pragma once

// The automatic tolerance of a Ctrl+click: the planarity tolerance rises from 0.5 degrees in
// steps of 0.5, the seed's region is grown at each step, and the search stops at the first step
// whose growth takes more than 1.5 times as long as the previous accepted one (or passes that
// deadline), keeping the last region grown in time. Each step is compared with the step before
// it, so a region that leaks across the body through a widening gap stops the search.
//
// This is the search itself, for a worker thread: the interface wraps it in its own thread,
// turns the callbacks into queued signals and asks for an interruption through the probe.

#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

#include <functional>
#include <optional>

namespace morcela::smart_select {

inline constexpr double _ANGLE_MIN = 0.5;
inline constexpr double _ANGLE_STEP = 0.5;
inline constexpr double _ANGLE_MAX = 10.0;
inline constexpr double _SLACK_FACTOR = 1.5;

struct AutoTuneCallbacks {
    // After the first growth and after every accepted step: the angle and the region so far.
    std::function<void(double angle, const FaceSet& region)> angle_done;
    // True once an interruption was asked: the search ends before its next step.
    std::function<bool()> interrupted;
    // A clock in seconds in place of the monotonic one (tests, replays): steps are then timed
    // by it and grown without deadline.
    std::function<double()> clock;
};

struct AutoTuneResult {
    bool failed = false;        // a growth failed with an error other than the deadline
    double best_angle = _ANGLE_MIN;
    FaceSet best_region;
};

// Runs the search on the engine, which must be ready and have a seed. The crease sign is chosen
// once, at the tolerance the engine has when the search starts. max_angle: the largest angle
// tried, raised to at least 0.5 (10 when absent); blocked: faces the growth never enters.
// Whatever the outcome, the engine's flat_tol_deg ends as the best angle (0.5 after a failed
// first growth). While it runs, nothing else may grow on the engine or change its tolerance.
AutoTuneResult run_auto_tune(SmartSelector& selector, std::optional<double> max_angle = std::nullopt,
                             const FaceSet* blocked = nullptr, const AutoTuneCallbacks& callbacks = {});

}  // namespace morcela::smart_select
