/*
 * Compares the outermost planes of each axis with the body's extent and stops at the first axis
 * that fails; optimize turns the test from covering the body into not straying beyond it.
 */
#include "planning/plane_fit.hpp"

namespace morcela::planning {

namespace {

constexpr double FIT_TOLERANCE_MM = 0.5;

}  // namespace

bool planes_fit_bounds(const std::vector<GridPlane>& planes, const std::optional<std::array<double, 3>>& sizes,
                       bool optimize, const std::array<double, 6>& bounds, double margin) {
    if (planes.empty()) return true;
    const auto positions = grid_axis_positions(planes);
    for (int axis = 0; axis < 3; ++axis) {
        const std::vector<double>& at = positions[static_cast<std::size_t>(axis)];
        if (at.empty()) continue;
        const double lo = bounds[2 * static_cast<std::size_t>(axis)], hi = bounds[2 * static_cast<std::size_t>(axis) + 1];
        if (optimize) {
            if (at.front() < lo - margin - FIT_TOLERANCE_MM || at.back() > hi + margin + FIT_TOLERANCE_MM) return false;
            continue;
        }
        // With one position and no sizes the spacing stays 0. Planes at 0 and 100 count as
        // reaching 200, which accepts a body maximum up to 200.5.
        double spacing = 0.0;
        if (at.size() >= 2) spacing = at[1] - at[0];
        else if (sizes) spacing = (*sizes)[static_cast<std::size_t>(axis)];
        if (at.front() > lo + FIT_TOLERANCE_MM || at.back() + spacing < hi - FIT_TOLERANCE_MM) return false;
    }
    return true;
}

}  // namespace morcela::planning
