#include "smart_select/exact_merge.hpp"

#include "core/fill_buffer.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 16;
constexpr std::size_t kGroups = 256;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A point's coordinates as bits, -0 read as +0: equal keys are the points that merge.
template <typename T> struct KeyOf;
template <> struct KeyOf<float> {
    using Bits = std::uint32_t;
    static Bits bits(float v) {
        const auto b = std::bit_cast<std::uint32_t>(v);
        return b == 0x80000000u ? 0 : b;
    }
};
template <> struct KeyOf<double> {
    using Bits = std::uint64_t;
    static Bits bits(double v) {
        const auto b = std::bit_cast<std::uint64_t>(v);
        return b == 0x8000000000000000ull ? 0 : b;
    }
};

template <typename T> struct Key {
    typename KeyOf<T>::Bits x, y, z;
    bool operator==(const Key&) const = default;
};

template <typename T> Key<T> key_of(const T* xyz, std::size_t i) {
    return {KeyOf<T>::bits(xyz[3 * i]), KeyOf<T>::bits(xyz[3 * i + 1]), KeyOf<T>::bits(xyz[3 * i + 2])};
}

template <typename T> std::uint64_t hash_of(const Key<T>& k) {
    std::uint64_t h = std::uint64_t(k.x) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t(k.y) + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full ^
                      (std::uint64_t(k.z) + 0x85EBCA77C2B2AE63ull) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

// Whether every point is its own representative, and the corners use the points in order (each
// corner at most one past the largest point used before it) and all of them. largest: the
// largest corner of each range of parallel_ranges(nc, kGrain). The corners are copied into out
// as they are checked (of no use when the answer is false).
template <typename I>
bool canonical(const core::FillBuffer<std::uint32_t>& rep, std::size_t m, const I* corners, std::size_t nc,
               std::vector<std::int64_t> largest, std::int32_t* out) {
    const unsigned ranges = core::parallel_range_count(nc, kGrain);
    for (unsigned w = 1; w < ranges; ++w) largest[w] = std::max(largest[w], largest[w - 1]);
    if (largest[ranges - 1] != std::int64_t(m) - 1) return false;
    std::atomic<bool> ok{true};
    core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i)
            if (rep[i] != i) {
                ok = false;
                return;
            }
    });
    if (!ok) return false;
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::int64_t hi = w == 0 ? -1 : largest[w - 1];
        for (std::size_t c = b; c < e; ++c) {
            if (corners[c] > hi + 1) {
                ok = false;
                return;
            }
            hi = std::max<std::int64_t>(hi, corners[c]);
            out[c] = std::int32_t(corners[c]);
        }
    });
    return ok;
}

template <typename T, typename I>
MergedCorners merge(const T* xyz, std::size_t m, const I* corners, std::size_t nc) {
    // Every corner names a point; the largest of each range serves the order test below.
    std::atomic<bool> in_range{true};
    std::vector<std::int64_t> largest(core::parallel_range_count(nc, kGrain), -1);
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        bool ok = true;
        std::int64_t hi = -1;
        for (std::size_t c = b; c < e; ++c) {
            ok &= corners[c] >= 0 && std::uint64_t(corners[c]) < m;
            hi = std::max<std::int64_t>(hi, corners[c]);
        }
        largest[w] = hi;
        if (!ok) in_range = false;
    });
    if (!in_range) throw std::invalid_argument("merge_corners_exact: a corner refers to a missing point");

    // rep[i]: the first point of i's coordinates. Points are grouped by a part of their hash and
    // listed with their keys, so that each group's table compares keys it holds in order.
    core::FillBuffer<std::uint32_t> rep(m);
    {
        const unsigned ranges = core::parallel_range_count(m, kGrain);
        core::FillBuffer<std::uint8_t> group(m);
        std::vector<std::array<std::uint32_t, kGroups>> in_group(ranges);
        core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
            auto& counts = in_group[w];
            counts.fill(0);
            for (std::size_t i = b; i < e; ++i) {
                const auto g = static_cast<std::uint8_t>(hash_of(key_of(xyz, i)) >> 56);
                group[i] = g;
                ++counts[g];
            }
        });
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
            Key<T> key;
            std::uint32_t point;
        };
        core::FillBuffer<Listed> listed(m);
        core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
            auto& slot = next[w];
            for (std::size_t i = b; i < e; ++i) listed[slot[group[i]]++] = {key_of(xyz, i), static_cast<std::uint32_t>(i)};
        });
        group = {};
        core::parallel_ranges(kGroups, 1, [&](std::size_t gb, std::size_t ge, unsigned) {
            std::vector<std::uint32_t> table;  // positions in listed
            for (std::size_t g = gb; g < ge; ++g) {
                const std::size_t n = group_begin[g + 1] - group_begin[g];
                std::size_t size = 16;
                while (size < 2 * n) size *= 2;
                table.assign(size, kNone);
                for (std::size_t j = group_begin[g]; j < group_begin[g + 1]; ++j) {
                    const Listed& r = listed[j];
                    std::size_t s = static_cast<std::size_t>(hash_of(r.key)) & (size - 1);
                    while (table[s] != kNone && !(listed[table[s]].key == r.key)) s = (s + 1) & (size - 1);
                    if (table[s] == kNone) table[s] = static_cast<std::uint32_t>(j);
                    rep[r.point] = listed[table[s]].point;
                }
            }
        });
    }

    // Already merged (every point its own, each first used in point order, every point used):
    // the mesh is its own merge. A sewn body comes this way.
    MergedCorners out;
    out.corner_point.resize(Eigen::Index(nc / 3), 3);
    std::int32_t* corner_point = out.corner_point.data();
    if (canonical(rep, m, corners, nc, std::move(largest), corner_point)) {
        out.points.resize(Eigen::Index(m), 3);
        core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i)
                for (int k = 0; k < 3; ++k) out.points(Eigen::Index(i), k) = double(xyz[3 * i + std::size_t(k)]);
        });
        return out;
    }

    // The first corner of each kept point, then ids by a running count over the corners.
    core::FillBuffer<std::uint32_t> first(m);
    core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        std::fill(first.begin() + std::ptrdiff_t(b), first.begin() + std::ptrdiff_t(e), kNone);
    });
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t c = b; c < e; ++c) {
            std::atomic_ref<std::uint32_t> slot(first[rep[std::size_t(corners[c])]]);
            std::uint32_t seen = slot.load(std::memory_order_relaxed);
            while (c < seen && !slot.compare_exchange_weak(seen, std::uint32_t(c), std::memory_order_relaxed)) {
            }
        }
    });
    const unsigned ranges = core::parallel_range_count(nc, kGrain);
    std::vector<std::uint32_t> before(ranges + 1, 0);
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::uint32_t n = 0;
        for (std::size_t c = b; c < e; ++c) n += first[rep[std::size_t(corners[c])]] == c;
        before[w + 1] = n;
    });
    for (unsigned w = 0; w < ranges; ++w) before[w + 1] += before[w];
    out.points.resize(before[ranges], 3);
    core::FillBuffer<std::int32_t> id_of(m);  // read only at kept points' first points
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::uint32_t id = before[w];
        for (std::size_t c = b; c < e; ++c) {
            const auto p = std::size_t(corners[c]);
            const std::uint32_t r = rep[p];
            if (first[r] != c) continue;
            id_of[r] = std::int32_t(id);
            for (int k = 0; k < 3; ++k) out.points(Eigen::Index(id), k) = double(xyz[3 * p + std::size_t(k)]);
            ++id;
        }
    });
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t c = b; c < e; ++c) corner_point[c] = id_of[rep[std::size_t(corners[c])]];
    });
    return out;
}

}  // namespace

MergedCorners merge_corners_exact(const PointView& pts, const CornerView& corners) {
    const std::size_t m = pts.count, nc = corners.count;
    constexpr std::size_t limit = std::size_t(std::numeric_limits<std::int32_t>::max());
    if (m >= limit || nc >= limit) throw std::length_error("merge_corners_exact: too many points or corners");
    if ((pts.floats == nullptr) == (pts.doubles == nullptr) && m > 0)
        throw std::invalid_argument("merge_corners_exact: points must be float or double");
    if ((corners.ids32 == nullptr) == (corners.ids64 == nullptr) && nc > 0)
        throw std::invalid_argument("merge_corners_exact: corners must be 32- or 64-bit ids");
    if (nc % 3 != 0) throw std::invalid_argument("merge_corners_exact: three corners per triangle expected");
    if (nc == 0) return {};
    if (m == 0) throw std::invalid_argument("merge_corners_exact: a corner refers to a missing point");
    if (pts.floats)
        return corners.ids32 ? merge(pts.floats, m, corners.ids32, nc) : merge(pts.floats, m, corners.ids64, nc);
    return corners.ids32 ? merge(pts.doubles, m, corners.ids32, nc) : merge(pts.doubles, m, corners.ids64, nc);
}

}  // namespace morcela::smart_select
