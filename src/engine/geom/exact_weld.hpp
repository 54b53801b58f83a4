#pragma once

// The exact weld: points of bit-identical coordinates (0 and -0 alike; a NaN only with the
// same bits) are one point. Keys are float or double coordinates as bits; the work runs on
// every core. The templates take the keys from a callable so that a caller reads its points
// where they lie (a file's facets, a polydata's arrays) without a copy.

#include "core/parallel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

namespace morcela::geom {

// A point's coordinates as bits, -0 read as +0: equal keys are the points that weld.
template <typename T> struct WeldKey;
template <> struct WeldKey<float> {
    std::uint32_t x, y, z;
    bool operator==(const WeldKey&) const = default;
};
template <> struct WeldKey<double> {
    std::uint64_t x, y, z;
    bool operator==(const WeldKey&) const = default;
};

inline std::uint32_t weld_bits(float v) {
    const auto b = std::bit_cast<std::uint32_t>(v);
    return b == 0x80000000u ? 0u : b;
}
inline std::uint64_t weld_bits(double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return b == 0x8000000000000000ull ? 0u : b;
}

template <typename T> WeldKey<T> weld_key(const T* p) { return {weld_bits(p[0]), weld_bits(p[1]), weld_bits(p[2])}; }

// The key of three floats stored as a file holds them (little-endian, 12 bytes): integer work
// only, as a float compare costs a load loop dearly.
inline WeldKey<float> weld_key_of_bytes(const char* p) {
    std::uint32_t b[3];
    std::memcpy(b, p, 12);
    const auto canonical = [](std::uint32_t v) { return v == 0x80000000u ? 0u : v; };
    return {canonical(b[0]), canonical(b[1]), canonical(b[2])};
}

inline std::uint64_t weld_hash(const WeldKey<float>& k) {
    std::uint64_t h = k.x * 0x9E3779B97F4A7C15ull ^ k.y * 0xC2B2AE3D27D4EB4Full ^ k.z * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

// Every bit of a double's coordinates reaches every bit of the hash (round coordinates differ
// in their upper bits only).
inline std::uint64_t weld_hash(const WeldKey<double>& k) {
    const auto mix = [](std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    };
    return mix(k.x + mix(k.y + mix(k.z)));
}

namespace weld_detail {
constexpr std::size_t kGrain = std::size_t(1) << 16;
constexpr std::size_t kGroups = 256;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
}  // namespace weld_detail

// first[i], for each item i < n: the least item j whose key_at(j) equals key_at(i). key_at is
// called from several threads, twice per item. The items are dealt into groups by a part of
// their hash and listed with their keys, group by group in order, so that each group's table,
// which stays in cache, compares keys it holds. False, and first left unset, when valid
// refuses some key (looked at in the first pass, before anything else is done). n < 2^32 - 1.
template <typename Key, typename KeyAt, typename Valid>
bool first_of_equal_keys(std::size_t n, const KeyAt& key_at, const Valid& valid, std::uint32_t* first) {
    using namespace weld_detail;
    const unsigned ranges = core::parallel_range_count(n, kGrain);
    // Each item's group, and how many items of each range fall in each group. Buffers are
    // left unset here: pages are first touched on every core.
    auto group = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::vector<std::array<std::uint32_t, kGroups>> in_group(ranges);
    std::atomic<bool> all_valid{true};
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        auto& counts = in_group[w];
        counts.fill(0);
        bool ok = true;
        for (std::size_t i = begin; i < end; ++i) {
            const Key key = key_at(i);
            ok &= valid(key);
            const auto g = static_cast<std::uint8_t>(weld_hash(key) >> 56);
            group[i] = g;
            ++counts[g];
        }
        if (!ok) all_valid = false;
    });
    if (!all_valid) return false;

    std::vector<std::size_t> group_begin(kGroups + 1, 0);
    std::vector<std::array<std::uint32_t, kGroups>> next(ranges);
    std::size_t at = 0;
    for (std::size_t g = 0; g < kGroups; ++g) {
        group_begin[g] = at;
        for (unsigned w = 0; w < ranges; ++w) {
            next[w][g] = static_cast<std::uint32_t>(at);
            at += in_group[w][g];
        }
    }
    group_begin[kGroups] = at;
    struct Listed {
        Key key;
        std::uint32_t item;
    };
    auto listed = std::make_unique_for_overwrite<Listed[]>(n);
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        auto& slot = next[w];
        for (std::size_t i = begin; i < end; ++i) listed[slot[group[i]]++] = {key_at(i), static_cast<std::uint32_t>(i)};
    });
    group.reset();

    core::parallel_ranges(kGroups, 1, [&](std::size_t gb, std::size_t ge, unsigned) {
        std::vector<std::uint32_t> table;  // positions in listed
        for (std::size_t g = gb; g < ge; ++g) {
            const std::size_t count = group_begin[g + 1] - group_begin[g];
            std::size_t size = 16;
            while (size < 2 * count) size *= 2;
            table.assign(size, kNone);
            for (std::size_t j = group_begin[g]; j < group_begin[g + 1]; ++j) {
                const Listed& r = listed[j];
                std::size_t s = static_cast<std::size_t>(weld_hash(r.key)) & (size - 1);
                while (table[s] != kNone && !(listed[table[s]].key == r.key)) s = (s + 1) & (size - 1);
                if (table[s] == kNone) table[s] = static_cast<std::uint32_t>(j);
                first[r.item] = listed[table[s]].item;
            }
        }
    });
    return true;
}

template <typename Key, typename KeyAt>
void first_of_equal_keys(std::size_t n, const KeyAt& key_at, std::uint32_t* first) {
    first_of_equal_keys<Key>(n, key_at, [](const Key&) { return true; }, first);
}

// The corners of a soup: corner c is item c, so an item's first is its first corner.
struct CornersAreItems {
    std::size_t operator()(std::size_t c) const { return c; }
};

// Numbers the welded points in order of first use by the corners. Corner c uses item
// item_of(c) < m, of first first[item] (first_of_equal_keys). sized(points) is called once,
// then put_point(id, item), with the item of the first corner that uses the point, for each
// point, and put_corner(c, id) for each corner, both from several threads.
template <typename ItemOf, typename Sized, typename PutPoint, typename PutCorner>
void number_in_order_of_use(std::size_t m, std::size_t nc, const std::uint32_t* first, const ItemOf& item_of,
                            Sized&& sized, PutPoint&& put_point, PutCorner&& put_corner) {
    using namespace weld_detail;
    constexpr bool soup = std::is_same_v<ItemOf, CornersAreItems>;
    // first_corner[r]: the first corner on a point of first item r. In a soup that is r.
    std::unique_ptr<std::uint32_t[]> first_corner_of;
    if constexpr (!soup) {
        first_corner_of = std::make_unique_for_overwrite<std::uint32_t[]>(m);
        core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            std::fill(first_corner_of.get() + b, first_corner_of.get() + e, kNone);
        });
        core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t c = b; c < e; ++c) {
                std::atomic_ref<std::uint32_t> slot(first_corner_of[first[item_of(c)]]);
                std::uint32_t seen = slot.load(std::memory_order_relaxed);
                while (c < seen && !slot.compare_exchange_weak(seen, std::uint32_t(c), std::memory_order_relaxed)) {
                }
            }
        });
    }
    const auto opens = [&](std::size_t c) {
        if constexpr (soup) return first[c] == c;
        else return first_corner_of[first[item_of(c)]] == c;
    };
    const unsigned ranges = core::parallel_range_count(nc, kGrain);
    std::vector<std::uint32_t> before(ranges + 1, 0);
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::uint32_t count = 0;
        for (std::size_t c = b; c < e; ++c) count += opens(c);
        before[w + 1] = count;
    });
    for (unsigned w = 0; w < ranges; ++w) before[w + 1] += before[w];
    sized(static_cast<std::size_t>(before[ranges]));
    // id_of[r]: the point of first item r (read only at first items).
    auto id_of = std::make_unique_for_overwrite<std::uint32_t[]>(soup ? nc : m);
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::uint32_t id = before[w];
        for (std::size_t c = b; c < e; ++c) {
            if (!opens(c)) continue;
            const std::size_t item = item_of(c);
            put_point(id, item);
            id_of[first[item]] = id++;
        }
    });
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t c = b; c < e; ++c) put_corner(c, id_of[first[item_of(c)]]);
    });
}

// The weld of points in their own order: new_id[i] is the point of point i, numbered in order
// of first appearance; kept[k] is the first point of point k. xyz: x, y, z per point.
struct PointOrderWeld {
    std::vector<int> new_id;
    std::vector<int> kept;
};
PointOrderWeld weld_in_point_order(const double* xyz, std::size_t points);

}  // namespace morcela::geom
