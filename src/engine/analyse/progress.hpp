#pragma once

// What the analysis tells its caller while it runs: a stage and a percentage, with the
// numbers the built texts carry. The caller turns the stage into a text.

#include <cstdint>
#include <functional>

namespace morcela::analyse {

enum class Stage {
    loading,
    sewing,
    bodies,
    pieces,
    volumes,
    shells,
    shells_body,  // one candidate host body: done / total
    edges,
    pinched,
    thickness,
    self_intersections,
    si_faults,  // the search so far: faults
    foldovers,
    collisions,
    collisions_done,  // one finished pair check: done / total
    done,
};

struct Progress {
    Stage stage = Stage::loading;
    int percent = 0;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::int64_t faults = 0;
};

using ProgressFn = std::function<void(const Progress&)>;
// Answers true once the caller asked the run to stop.
using CancelFn = std::function<bool()>;

// Worker threads of the analysis pools: the hardware threads less one, at least 1.
unsigned max_workers();

}  // namespace morcela::analyse
