// Radix sort: the order a stable sort by key gives, for keys of one to several passes.
#include "core/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using morcela::core::radix_sort;

TEST(RadixSort, OrdersByKeyAndKeepsTiesInTheirOrder) {
    struct Item {
        std::uint64_t key;
        std::uint32_t at;  // where the item stood
    };
    // Keys are drawn below bound, so 2048 allows keys up to 2047, which fit in 11 bits, while 2049
    // also allows 2048, which needs a twelfth. A bound of 1 makes all 300 keys zero, so the input
    // order must come back unchanged.
    const struct {
        std::size_t count;
        std::uint64_t bound;
    } cases[] = {
        {0, 10}, {1, 10}, {200, 5}, {300, 1}, {5000, 2048}, {5000, 2049}, {20000, 3000000}, {20000, std::uint64_t(1) << 63},
    };
    // The fixed seed gives the same keys on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (const auto& c : cases) {
        std::vector<Item> items;
        for (std::size_t i = 0; i < c.count; ++i) items.push_back({random() % c.bound, std::uint32_t(i)});
        // Copied before the call below, which sorts items in place.
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
        radix_sort(items, c.bound, [](const Item& item) { return item.key; });
        ASSERT_EQ(items.size(), expected.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            ASSERT_EQ(items[i].key, expected[i].key) << c.count << " below " << c.bound << " at " << i;
            ASSERT_EQ(items[i].at, expected[i].at) << c.count << " below " << c.bound << " at " << i;
        }
    }
}
