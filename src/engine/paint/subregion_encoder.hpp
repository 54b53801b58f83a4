#pragma once

// Paint strings for faces that are only part of a painted source triangle: the face is
// subdivided uniformly (four children per split) and every final cell takes the state the
// source leaves give it there. _encode_subregion is the reference, one face at a time;
// encode_subregions gives the same strings bit for bit, many faces at once, level by level.

#include "paint/paint_codec.hpp"
#include "paint/piece_fine.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::paint {

inline constexpr int SUBREGION_MAX_DEPTH = 12;
inline constexpr double _MARGIN = 1e-06;
inline constexpr double _TIGHT = 1e-12;
inline constexpr std::size_t _BATCH_LEAVES = 10000;
inline constexpr std::size_t _VOTE_CHUNK = 2048;
inline constexpr unsigned _MAX_WORKERS = 3;

// A leaf state to the state written; empty means the identity.
using StateMap = std::function<int(int)>;

// The decoded leaves of one source triangle, built once and shared by every face cut from it.
struct LeafSet {
    std::vector<UvTri> tri;
    std::vector<std::int64_t> st;
    std::vector<std::array<double, 4>> bbox;  // min u, min v, max u, max v
    std::vector<double> edge_max;

    LeafSet() = default;
    explicit LeafSet(const std::vector<UvLeaf>& leaves);
    std::size_t size() const { return st.size(); }
};

// The reference: the paint string of one face given in the source's (u, v) frame. Empty when
// no leaf overlaps the face or the tree is one leaf of state 0 after mapping.
std::string _encode_subregion(const UvTri& face_uv, const std::vector<UvLeaf>& leaves, const StateMap& state_map = {},
                              int max_depth = SUBREGION_MAX_DEPTH, std::optional<double> min_cell_uv = std::nullopt);

struct SubregionItem {
    UvTri face_uv{};
    std::shared_ptr<const LeafSet> leaves;
    StateMap state_map{};
    std::optional<int> max_depth{};      // none: the call's
    std::optional<double> min_cell_uv{};  // none: the call's, else the smallest overlapping leaf
};

// One string per item, in item order; the same as _encode_subregion of each item.
std::vector<std::string> encode_subregions(const std::vector<SubregionItem>& items,
                                           int max_depth = SUBREGION_MAX_DEPTH,
                                           std::optional<double> min_cell_uv = std::nullopt);

std::string encode_subregion(const UvTri& face_uv, std::shared_ptr<const LeafSet> leaves,
                             const StateMap& state_map = {}, int max_depth = SUBREGION_MAX_DEPTH,
                             std::optional<double> min_cell_uv = std::nullopt);

// max(1, min(3, cores - 1)), with 2 cores assumed when the machine cannot tell.
unsigned default_workers();

// (done, total) in source leaves; true asks to stop.
using BatchProgress = std::function<bool(std::size_t done, std::size_t total)>;

// encode_subregions over consecutive batches of at most _BATCH_LEAVES leaves on up to workers
// threads (0: default_workers()). None when progress asked to stop; a batch's error is
// rethrown once the running batches have ended and the others were dropped.
std::optional<std::vector<std::string>> encode_subregions_chunked(const std::vector<SubregionItem>& items,
                                                                  int max_depth = SUBREGION_MAX_DEPTH,
                                                                  std::optional<double> min_cell_uv = std::nullopt,
                                                                  const BatchProgress& progress_cb = {},
                                                                  unsigned workers = 0);

}  // namespace morcela::paint
