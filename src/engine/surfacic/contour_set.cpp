/*
 * Sums cross products of neighbouring corners to measure a ring's signed area.
 */
#include "surfacic/contour_set.hpp"

namespace morcela::surfacic {

double signed_area_2d(const std::vector<Uv>& coords) {
    const std::size_t n = coords.size();
    double twice = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Uv& a = coords[i];
        // Wraps last to first; an already repeated first point adds zero.
        const Uv& b = coords[(i + 1) % n];
        twice += a[0] * b[1] - b[0] * a[1];
    }
    return twice / 2.0;
}

}  // namespace morcela::surfacic
