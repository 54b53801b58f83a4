#pragma once

// What the lap faces of one box may spend, counted in the points of their surfaces, reckoned
// before any is made (Triangle's input and what its refinement may add, and the walls'): each
// costs a few hundred bytes in Triangle and as much again in the meshes made of its triangles.
// A face that would go past what is left keeps its flat cap.

#include <atomic>
#include <cstddef>
#include <stdexcept>

namespace morcela::lap_joint {

// Memory the lap faces of one box may take (bytes).
inline constexpr std::size_t LAP_BOX_BUDGET_BYTES = std::size_t(1) << 30;
// What one point of a lap surface costs, from its triangulation to the welded piece (bytes).
inline constexpr std::size_t LAP_BYTES_PER_POINT = 1024;
inline constexpr std::size_t LAP_BOX_BUDGET_POINTS = LAP_BOX_BUDGET_BYTES / LAP_BYTES_PER_POINT;

// Points left to one box's lap faces; shared by the box's parts, from any thread.
class LapBudget {
public:
    explicit LapBudget(std::size_t points = LAP_BOX_BUDGET_POINTS) : limit_(points) {}
    LapBudget(const LapBudget&) = delete;
    LapBudget& operator=(const LapBudget&) = delete;

    // Takes points when that many are left; otherwise takes nothing and returns false.
    bool take(std::size_t points);
    std::size_t taken() const { return taken_.load(); }
    std::size_t left() const { return limit_ - taken_.load(); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> taken_{0};
};

// A face whose surfaces would take more points than its box has left.
class LapBudgetExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace morcela::lap_joint
