#pragma once

// Sorting by unsigned keys below a known bound in linear time: a stable least-significant-digit
// radix sort, 11 bits a pass, as many passes as the bound needs. The id lists of a piece (tens of
// thousands of ids below a model's count) sort several times faster than by comparisons.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace morcela::core {

// Sorts items by key(item), ascending and stable; every key must be below bound.
template <typename T, typename Key> void radix_sort(std::vector<T>& items, std::uint64_t bound, Key&& key) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr int kBits = 11;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << kBits) - 1;
    if (items.size() < 2 || bound <= 1) return;
    if (items.size() < 256) {  // a few compares beat the passes' tables
        std::stable_sort(items.begin(), items.end(),
                         [&](const T& a, const T& b) { return std::uint64_t(key(a)) < std::uint64_t(key(b)); });
        return;
    }
    std::vector<T> moved(items.size());
    std::vector<std::size_t> start(kMask + 1);
    for (int shift = 0; shift < 64 && (bound - 1) >> shift != 0; shift += kBits) {
        std::fill(start.begin(), start.end(), 0);
        for (const T& item : items) ++start[(std::uint64_t(key(item)) >> shift) & kMask];
        if (*std::max_element(start.begin(), start.end()) == items.size()) continue;  // one digit for all
        std::size_t at = 0;
        for (std::size_t& s : start) at += std::exchange(s, at);
        for (const T& item : items) moved[start[(std::uint64_t(key(item)) >> shift) & kMask]++] = item;
        items.swap(moved);
    }
}

}  // namespace morcela::core
