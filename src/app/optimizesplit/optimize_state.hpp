#pragma once

// What the Optimize tool keeps between refreshes: the body arrays and their key, the mask
// rasteriser, the per-axis sweep memo, the winning sweep, the handle planes and the guard
// against nested refreshes.

#include "optimizesplit/box_sweep.hpp"
#include "optimizesplit/material_mask.hpp"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace morcela::view {
struct PlaneSpec;
}

namespace morcela::optimizesplit {

// The body's triangle data object and its modification stamp.
struct BodyKey {
    const void* data = nullptr;
    unsigned long mtime = 0;
    bool operator==(const BodyKey&) const = default;
};

// What one axis's sweep was computed for.
struct SweepKey {
    BodyKey body;
    double anchor = 0.0;
    Vec3 steps{};
    bool centered = false;
    bool invert = false;
    bool equal_pieces = false;
    bool operator==(const SweepKey&) const = default;
};

// One memoised sweep: the sweep, or why it was refused, or nothing (no sweep).
struct MemoEntry {
    SweepKey key;
    std::shared_ptr<Sweep> sweep;
    std::string refused;
};

struct OptimizeState {
    std::optional<BodyKey> cache_key;
    std::shared_ptr<BodyArrays> arrays;
    std::unique_ptr<MaskRasterizer> rasterizer;
    bool rasterizer_is_offscreen = false;
    std::array<std::optional<MemoEntry>, 3> memo;
    std::shared_ptr<Sweep> winner;
    std::optional<std::pair<int, SweepKey>> displayed;
    // Why the last refresh found no plan ("" when it found one or did not try).
    std::string refusal;
    std::map<std::string, std::shared_ptr<view::PlaneSpec>> ref_planes;  // "x", "y", "z"
    MaskCounters counters;
    bool refreshing = false;
    bool refresh_pending = false;
};

class OptimizeTool;

// Runs a refresh unless one runs already; then the request only marks one more refresh
// (through the refresh entry) once the running one ends. Failures are logged.
void run_unnested(OptimizeTool& tool, const std::function<void()>& refresh);

}  // namespace morcela::optimizesplit
