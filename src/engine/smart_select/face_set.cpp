/*
 * Keeps sets of face ids as an ascending vector without repeats, the order that the binary
 * searches and linear merges here depend on. A set gets that order by sorting, by scanning a mask
 * in index order or by merging two ordered sets. Whole-set changes build a new vector and replace
 * the old one, while a single insert or erase shifts the tail of the vector. Mask scans and writes
 * are split into ranges of at least kGrain entries to run on several cores.
 */
#include "smart_select/face_set.hpp"

#include "core/parallel.hpp"
#include "core/radix_sort.hpp"

#include <algorithm>
#include <iterator>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 16;

void sort_unique(std::vector<FaceId>& ids) {
    // A negative id would turn into a huge unsigned radix key, so lists holding one take the
    // comparison sort, which puts them first. Empty lists go there too, because max_element would
    // return an end iterator that must not be read.
    const bool non_negative = std::all_of(ids.begin(), ids.end(), [](FaceId id) { return id >= 0; });
    if (non_negative && !ids.empty()) {
        // One past the largest id, so {7, 2, 7} gives 8. The id is widened before the addition,
        // which keeps the largest FaceId from overflowing.
        const auto bound = static_cast<std::uint64_t>(*std::max_element(ids.begin(), ids.end())) + 1;
        core::radix_sort(ids, bound, [](FaceId id) { return static_cast<std::uint64_t>(id); });
    } else {
        std::sort(ids.begin(), ids.end());
    }
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

FaceSet::FaceSet(std::initializer_list<FaceId> ids) : ids_(ids) { sort_unique(ids_); }

FaceSet FaceSet::from_unsorted(std::vector<FaceId> ids) {
    FaceSet out;
    // is_sorted accepts equal neighbours, so repeats need their own check. Input already in order
    // skips the sort.
    if (!std::is_sorted(ids.begin(), ids.end()) || std::adjacent_find(ids.begin(), ids.end()) != ids.end())
        sort_unique(ids);
    out.ids_ = std::move(ids);
    return out;
}

FaceSet FaceSet::from_mask(std::span<const std::uint8_t> mask) {
    // Counted per range, then written in order on every core.
    const unsigned ranges = core::parallel_range_count(mask.size(), kGrain);
    std::vector<std::size_t> before(ranges + 1, 0);
    core::parallel_ranges(mask.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::size_t n = 0;
        for (std::size_t i = b; i < e; ++i) n += mask[i] != 0;
        // Stored one place up so that the running sum turns counts into start offsets: counts 3,
        // 0, 2 become 0, 3, 3, 5, where before[w] is the first slot of range w and the last entry
        // is the total. Both passes must use the same size and grain, or the offsets would not
        // match the ranges.
        before[w + 1] = n;
    });
    for (unsigned w = 0; w < ranges; ++w) before[w + 1] += before[w];
    FaceSet out;
    out.ids_.resize(before[ranges]);
    core::parallel_ranges(mask.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::size_t at = before[w];
        for (std::size_t i = b; i < e; ++i)
            if (mask[i] != 0) out.ids_[at++] = static_cast<FaceId>(i);
    });
    return out;
}

bool FaceSet::contains(FaceId id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

bool FaceSet::insert(FaceId id) {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
}

bool FaceSet::erase(FaceId id) {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return false;
    ids_.erase(it);
    return true;
}

void FaceSet::insert_all(const FaceSet& other) {
    if (other.empty()) return;
    *this = set_union(*this, other);
}

void FaceSet::erase_all(const FaceSet& other) {
    if (other.empty() || empty()) return;
    *this = set_difference(*this, other);
}

Mask FaceSet::mask(std::size_t n) const {
    Mask out(n, 0);
    mark(out);
    return out;
}

void FaceSet::mark(std::span<std::uint8_t> mask, std::uint8_t value) const {
    // Narrows the ids to those that index the mask. The cap keeps the size within FaceId, and the
    // second search skips negative ids. The remaining ids are distinct, so the parallel ranges
    // write different entries.
    const auto end = std::lower_bound(ids_.begin(), ids_.end(), static_cast<FaceId>(std::min<std::size_t>(mask.size(), 0x7fffffff)));
    const auto begin = std::lower_bound(ids_.begin(), end, 0);
    const std::size_t count = static_cast<std::size_t>(end - begin);
    core::parallel_ranges(count, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) mask[static_cast<std::size_t>(begin[std::ptrdiff_t(i)])] = value;
    });
}

FaceSet set_union(const FaceSet& a, const FaceSet& b) {
    std::vector<FaceId> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return FaceSet::from_unsorted(std::move(out));  // already sorted: only checked
}

FaceSet set_difference(const FaceSet& a, const FaceSet& b) {
    std::vector<FaceId> out;
    out.reserve(a.size());
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return FaceSet::from_unsorted(std::move(out));
}

FaceSet set_intersection(const FaceSet& a, const FaceSet& b) {
    std::vector<FaceId> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return FaceSet::from_unsorted(std::move(out));
}

}  // namespace morcela::smart_select
