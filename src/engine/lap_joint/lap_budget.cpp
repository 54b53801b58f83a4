/*
 * Takes points from a budget shared between threads, retrying when another thread changed the
 * count first.
 */
#include "lap_joint/lap_budget.hpp"

namespace morcela::lap_joint {

bool LapBudget::take(std::size_t points) {
    std::size_t now = taken_.load();
    do {
        // Subtracting cannot wrap, as now never exceeds limit_; now + points could.
        if (points > limit_ - now) return false;
    } while (!taken_.compare_exchange_weak(now, now + points));
    return true;
}

}  // namespace morcela::lap_joint
