/*
 * Welds an array of points in two steps: first_of_equal_keys finds the earliest equal of each
 * point, then one ordered pass hands out the new numbers.
 */
#include "geom/exact_weld.hpp"

#include <stdexcept>

namespace morcela::geom {

PointOrderWeld weld_in_point_order(const double* xyz, std::size_t points) {
    if (points >= std::size_t(std::numeric_limits<int>::max()))
        throw std::length_error("weld_in_point_order: too many points");
    std::vector<std::uint32_t> first(points);
    first_of_equal_keys<WeldKey<double>>(points, [&](std::size_t i) { return weld_key(xyz + 3 * i); }, first.data());
    PointOrderWeld out;
    out.new_id.resize(points);
    for (std::size_t i = 0; i < points; ++i) {
        if (first[i] != i) {
            // first[i] is below i here, so its number is already set: first 0, 1, 0, 3 gives
            // new_id 0, 1, 0, 2.
            out.new_id[i] = out.new_id[first[i]];
            continue;
        }
        out.new_id[i] = static_cast<int>(out.kept.size());
        out.kept.push_back(static_cast<int>(i));
    }
    return out;
}

}  // namespace morcela::geom
