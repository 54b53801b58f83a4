#pragma once

// Small statistics over plain values.

#include <vector>

namespace morcela::core {

// The middle value, or the mean of the two middle values for an even count; 0 when empty.
double median(std::vector<double> values);

}  // namespace morcela::core
