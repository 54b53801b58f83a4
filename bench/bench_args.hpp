#pragma once

// Command-line numbers of the benchmark programs.

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace morcela::bench {

// A whole number from min to max, or an error naming the option.
inline long long parse_count(const char* text, const char* name, long long min, long long max) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (!end || *end != '\0' || value < min || value > max)
        throw std::invalid_argument(std::string(name) + " wants a whole number from " + std::to_string(min) + " to " +
                                    std::to_string(max) + ", not \"" + text + "\"");
    return value;
}

}  // namespace morcela::bench
