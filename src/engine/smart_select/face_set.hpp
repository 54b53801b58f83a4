#pragma once

// A set of engine face ids: an ascending vector without repeats. Iteration is in increasing
// id order; membership is a binary search; whole-set operations are linear merges. A selection
// of a million faces costs 4 MB and copies in a millisecond (the undo stacks keep copies).

#include "smart_select/mesh_arrays.hpp"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace morcela::smart_select {

class FaceSet {
public:
    FaceSet() = default;
    FaceSet(std::initializer_list<FaceId> ids);

    // Any ids, in any order, repeats allowed.
    static FaceSet from_unsorted(std::vector<FaceId> ids);
    // The ids whose mask entry is not 0.
    static FaceSet from_mask(std::span<const std::uint8_t> mask);

    bool empty() const { return ids_.empty(); }
    std::size_t size() const { return ids_.size(); }
    bool contains(FaceId id) const;
    const std::vector<FaceId>& ids() const { return ids_; }
    auto begin() const { return ids_.begin(); }
    auto end() const { return ids_.end(); }

    // True when the id was not there (insert) or was there (erase).
    bool insert(FaceId id);
    bool erase(FaceId id);
    void insert_all(const FaceSet& other);
    void erase_all(const FaceSet& other);
    void clear() { ids_.clear(); }

    // One entry per face 0 .. n - 1, 1 for the ids held; ids outside that range are ignored.
    Mask mask(std::size_t n) const;
    // Sets the entries of the held ids below mask.size() to value.
    void mark(std::span<std::uint8_t> mask, std::uint8_t value = 1) const;

    bool operator==(const FaceSet&) const = default;

private:
    std::vector<FaceId> ids_;
};

FaceSet set_union(const FaceSet& a, const FaceSet& b);
FaceSet set_difference(const FaceSet& a, const FaceSet& b);
FaceSet set_intersection(const FaceSet& a, const FaceSet& b);

}  // namespace morcela::smart_select
