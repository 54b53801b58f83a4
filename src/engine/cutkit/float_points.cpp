/*
 * Numbers float points by exact value, either a whole batch in one sort or one at a time through
 * an open-addressed hash table. Both ways share hash_of and number points by first appearance, so
 * the same sequence gets the same numbers. The hash reads bits while equality compares floats, so
 * points must come with -0 already turned into 0, as as_float does; otherwise two equal points
 * could hash apart and stay separate.
 */
#include "cutkit/float_points.hpp"

#include "core/radix_sort.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace morcela::cutkit {

namespace {

// The shifts fold the high half into the low one, since both get used: in the table the low bits
// pick the slot and the high half is the tag.
std::uint64_t hash_of(const FloatPoint& p) {
    std::uint32_t b[3];
    std::memcpy(b, p.x.data(), sizeof b);
    std::uint64_t h = b[0] * 0x9e3779b97f4a7c15ULL ^ b[1] * 0xc2b2ae3d27d4eb4fULL ^ b[2] * 0x165667b19e3779f9ULL;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
}

}  // namespace

MergedPoints merge_float_points(const std::vector<FloatPoint>& points) {
    // Point numbers are returned as signed 32-bit integers.
    if (points.size() >= 0x7fffffffu) throw std::length_error("too many points");
    struct Entry {
        std::uint32_t hash;
        std::uint32_t index;
    };
    std::vector<Entry> order(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        order[i] = {static_cast<std::uint32_t>(hash_of(points[i]) >> 32), static_cast<std::uint32_t>(i)};
    core::radix_sort(order, std::uint64_t{1} << 32, [](const Entry& e) { return e.hash; });
    // Each point's first occurrence among its equals (runs of one hash, points compared).
    std::vector<std::uint32_t> first(points.size());
    for (std::size_t a = 0; a < order.size();) {
        std::size_t b = a + 1;
        while (b < order.size() && order[b].hash == order[a].hash) ++b;
        // A run may mix different points whose hashes collide, so every pair in it is compared.
        // Taking the lowest index makes the result independent of the order within the run: for A,
        // B, A, first becomes 0, 1, 0.
        for (std::size_t i = a; i < b; ++i) {
            std::uint32_t rep = order[i].index;
            for (std::size_t j = a; j < b; ++j)
                if (points[order[j].index] == points[order[i].index]) rep = std::min(rep, order[j].index);
            first[order[i].index] = rep;
        }
        a = b;
    }
    MergedPoints out;
    out.number.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (first[i] == i) {
            out.number[i] = static_cast<std::int32_t>(out.points.size());
            out.points.push_back(points[i]);
        } else {
            // The first occurrence has a lower index, so its number is already set.
            out.number[i] = out.number[first[i]];
        }
    }
    return out;
}

// A slot holds the point's number + 1 in its low half and its hash's high half above: most
// probes are told apart without reading the point.
FloatPointSet::FloatPointSet(std::size_t expected) {
    // A power of two, so that the mask can replace a modulo: 100 expected points give 256 slots.
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, 2 * expected));
    table_.assign(size, 0);
    mask_ = size - 1;
    points_.reserve(expected);
}

// Returns the slot that holds p or, when p is absent, the free slot where it belongs. The probe
// ends because insert keeps at least half of the table free.
std::size_t FloatPointSet::slot(const FloatPoint& p) const {
    const std::uint64_t h = hash_of(p);
    const std::uint64_t tag = h & 0xffffffff00000000ULL;
    std::size_t i = static_cast<std::size_t>(h) & mask_;
    for (;; i = (i + 1) & mask_) {
        const std::uint64_t e = table_[i];
        if (e == 0) return i;
        if ((e & 0xffffffff00000000ULL) == tag && points_[static_cast<std::size_t>((e & 0xffffffffULL) - 1)] == p) return i;
    }
}

void FloatPointSet::grow() {
    const std::size_t size = 2 * table_.size();
    table_.assign(size, 0);
    mask_ = size - 1;
    // The stored points are distinct, so each needs only the next free slot, with no comparison.
    for (std::size_t n = 0; n < points_.size(); ++n) {
        const std::uint64_t h = hash_of(points_[n]);
        std::size_t i = static_cast<std::size_t>(h) & mask_;
        while (table_[i] != 0) i = (i + 1) & mask_;
        table_[i] = (h & 0xffffffff00000000ULL) | (n + 1);
    }
}

std::int32_t FloatPointSet::insert(const FloatPoint& p) {
    std::size_t i = slot(p);
    if (table_[i] != 0) return static_cast<std::int32_t>((table_[i] & 0xffffffffULL) - 1);
    if (points_.size() >= 0x7ffffffe) throw std::length_error("too many points");
    // Keeps the table at most half full: with 16 slots the ninth point makes it grow. Growing
    // moves every entry, so the slot found before no longer holds.
    if (2 * (points_.size() + 1) > table_.size()) {
        grow();
        i = slot(p);
    }
    points_.push_back(p);
    // The point is already pushed, so size() is its number + 1, which is never the 0 of a free
    // slot.
    table_[i] = (hash_of(p) & 0xffffffff00000000ULL) | points_.size();
    return static_cast<std::int32_t>(points_.size() - 1);
}

std::int32_t FloatPointSet::find(const FloatPoint& p) const {
    const std::size_t i = slot(p);
    // A free slot reads 0 and so gives -1.
    return static_cast<std::int32_t>((table_[i] & 0xffffffffULL)) - 1;
}

}  // namespace morcela::cutkit
