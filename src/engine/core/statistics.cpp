/*
 * Finds the median by partial selection on its own copy, without a full sort.
 */
#include "core/statistics.hpp"

#include <algorithm>
#include <cstddef>

namespace morcela::core {

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const std::size_t m = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(m), values.end());
    if (values.size() % 2) return values[m];
    const double hi = values[m];
    // The m smaller values lie unsorted before m: 4, 1, 3, 2 gives 2 and 3, so 2.5.
    const double lo = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(m));
    return 0.5 * (lo + hi);
}

}  // namespace morcela::core
