/*
 * Encodes the paint of a face as a hex tree and holds the batched encoder to the answers of the
 * plain reference, _encode_subregion. Paint comes as leaves, triangles in UV space with a state,
 * obtained by decoding a tree or written by hand; a face is another UV triangle whose paint is
 * read off them. Fixed tables pin the expected text, random trees and faces compare the two
 * encoders, and the last tests cover chunking, worker counts, progress and stopping.
 */
#include "paint/subregion_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace morcela::paint;

namespace {

const UvTri kUnit = {Uv{0, 0}, Uv{1, 0}, Uv{0, 1}};

std::vector<UvLeaf> one_leaf(int state) { return {UvLeaf{kUnit, state}}; }

// Both encoders must agree; the reference's answer is returned.
std::string both(const UvTri& face, const std::vector<UvLeaf>& leaves, const StateMap& map = {},
                 int depth = SUBREGION_MAX_DEPTH, std::optional<double> floor = std::nullopt) {
    // The expectation does not end the test on a mismatch, so the caller still compares the
    // reference's text with its own expected value.
    const std::string ref = _encode_subregion(face, leaves, map, depth, floor);
    EXPECT_EQ(encode_subregion(face, std::make_shared<LeafSet>(leaves), map, depth, floor), ref);
    return ref;
}

// A random valid paint tree: splits of 1 to 3 sides and leaves of states 0 to 20.
void random_tree(std::mt19937& rng, NibbleWriter& w, int depth) {
    std::uniform_real_distribution<double> unit(0, 1);
    if (depth >= 5 || unit(rng) < 0.35) {
        // About seven leaves in ten are folded to states 0 to 2, so that neighbours often agree
        // and can merge; the rest range over 0 to 20.
        const int state = static_cast<int>(rng() % 21) % (unit(rng) < 0.7 ? 3 : 21);
        for (int nib : state_nibbles(state)) w.push(nib);
        return;
    }
    // A split puts its number of divided sides in the low two bits and the special side above
    // them: n = 2 with side 1 gives 6. With all three sides divided none is special, so 0 is
    // written. A split into n sides has n + 1 children, which must all follow.
    const int n = 1 + static_cast<int>(rng() % 3);
    const int special = n == 3 ? 0 : static_cast<int>(rng() % 3);
    w.push((special << 2) | n);
    for (int k = 0; k <= n; ++k) random_tree(rng, w, depth + 1);
}

// The two coordinates are drawn independently, so points also fall outside the unit triangle and
// faces may cover unpainted ground.
Uv random_point(std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-0.1, 1.0);
    return {d(rng), d(rng)};
}

}  // namespace

TEST(SubregionEncoder, ReferenceTable) {
    // The text is read from its end: 3 splits the root on three sides, then come the four children
    // 4 (state 1), C0 (state 3), 0 (state 0) and 8 (state 2).
    const auto leaves_800 = decode_leaves_uv("800C43");
    // Swapping the first and last corners swaps the two children at those corners, so states 2 and
    // 3 trade places in the text: 800C43 becomes 0C0843.
    const UvTri reversed = {Uv{0, 1}, Uv{1, 0}, Uv{0, 0}};
    const UvTri corner = {Uv{0, 0}, Uv{0.5, 0}, Uv{0, 0.5}};
    const StateMap zero_to_two = [](int s) { return s == 0 ? 2 : s; };
    struct Case {
        const char* name;
        UvTri face;
        std::vector<UvLeaf> leaves;
        StateMap map;
        const char* expected;
    };
    // An empty text stands for a face without paint, whether its only state is 0 or no leaf
    // touches it. The map is applied before that is decided, so state 0 mapped to 2 gives 8.
    const std::vector<Case> cases = {
        {"whole face state 1", kUnit, one_leaf(1), {}, "4"},
        {"whole face state 0", kUnit, one_leaf(0), {}, ""},
        {"state 0 mapped to 2", kUnit, one_leaf(0), zero_to_two, "8"},
        {"tree comes back", kUnit, leaves_800, {}, "800C43"},
        {"tree follows the written order", reversed, leaves_800, {}, "0C0843"},
        {"four equal leaves collapse", kUnit, decode_leaves_uv("44443"), {}, "4"},
        {"face inside the state 2 leaf", corner, leaves_800, {}, "8"},
        {"no leaf overlaps", {Uv{2, 2}, Uv{3, 2}, Uv{2, 3}}, one_leaf(1), {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(both(c.face, c.leaves, c.map), c.expected) << c.name;
}

TEST(SubregionEncoder, DepthZeroAndSliverAndTies) {
    // Two halves of states 1 and 2 split along u = v.
    const std::vector<UvLeaf> halves = {{{Uv{0, 0}, Uv{1, 0}, Uv{0.5, 0.5}}, 1}, {{Uv{0, 0}, Uv{0.5, 0.5}, Uv{0, 1}}, 2}};
    EXPECT_EQ(both(kUnit, halves, {}, 0).size(), 1u) << "max_depth 0 keeps the root a leaf";

    // State 3 everywhere but a sliver of state 1 far below the significance share.
    const std::vector<UvLeaf> sliver = {{{Uv{0, 0}, Uv{1e-5, 0}, Uv{0, 1e-5}}, 1}, {kUnit, 3}};
    // The sliver covers 5e-11 of the face's 0.5, a share of 1e-10, so it neither splits the root
    // nor changes its state. State 3 takes two digits, 0C.
    EXPECT_EQ(both(kUnit, sliver), "0C");

    // Equal areas at the depth limit: the vote decides, equal counts give the smaller state.
    const std::string tie = both(kUnit, halves, {}, 0);
    // Each half covers 0.25, so neither state wins by area, and 4 is the text of state 1.
    EXPECT_EQ(tie, "4");
}

TEST(SubregionEncoder, HalvesSplitAndShareVotes) {
    // The halves meet along the line from (0, 0) to (0.4, 0.6), v = 1.5 u, which follows no
    // midpoint split, so cells along it hold both states.
    const std::vector<UvLeaf> halves = {{{Uv{0, 0}, Uv{1, 0}, Uv{0.4, 0.6}}, 1}, {{Uv{0, 0}, Uv{0.4, 0.6}, Uv{0, 1}}, 2}};
    const std::string text = both(kUnit, halves, {}, SUBREGION_MAX_DEPTH, 0.25);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '3');
    // Hypotenuse twins (cells sharing one square) vote in the same window: same state.
    const auto cells = decode_leaves_uv(text);
    std::size_t twins = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
        for (std::size_t j = i + 1; j < cells.size(); ++j) {
            // The two right triangles of one square have the same bounding box, which is how twins
            // are found without knowing their place in the tree.
            auto box = [](const UvLeaf& l) {
                return std::array<double, 4>{std::min({l.uv[0][0], l.uv[1][0], l.uv[2][0]}),
                                             std::min({l.uv[0][1], l.uv[1][1], l.uv[2][1]}),
                                             std::max({l.uv[0][0], l.uv[1][0], l.uv[2][0]}),
                                             std::max({l.uv[0][1], l.uv[1][1], l.uv[2][1]})};
            };
            if (box(cells[i]) != box(cells[j])) continue;
            ++twins;
            EXPECT_EQ(cells[i].state, cells[j].state) << i << " " << j;
        }
    // Without a single pair the loop above would pass while checking nothing.
    EXPECT_GT(twins, 0u);
    // Decoded again, the cells' states agree with the halves away from the border.
    for (const UvLeaf& leaf : decode_leaves_uv(text)) {
        const double cu = (leaf.uv[0][0] + leaf.uv[1][0] + leaf.uv[2][0]) / 3;
        const double cv = (leaf.uv[0][1] + leaf.uv[1][1] + leaf.uv[2][1]) / 3;
        // Only cells whose centre is more than 0.3 in v from the border are judged, as those
        // nearer may straddle it. A centre at (0.5, 0.2) is below 0.75 - 0.3 = 0.45 and must be
        // state 1; one at (0.1, 0.5) is above 0.15 + 0.3 and must be state 2.
        if (cv < 0.6 * cu / 0.4 - 0.3) {
            EXPECT_EQ(leaf.state, 1);
        }
        if (cv > 0.6 * cu / 0.4 + 0.3) {
            EXPECT_EQ(leaf.state, 2);
        }
    }
}

TEST(SubregionEncoder, BatchedMatchesReferenceOnRandomFaces) {
    // The seed is fixed so that a failure repeats. The standard leaves the algorithm of
    // uniform_real_distribution open, so another library may draw other faces.
    std::mt19937 rng(7);
    std::vector<std::shared_ptr<const LeafSet>> sets;
    std::vector<std::vector<UvLeaf>> leaf_lists;
    for (int s = 0; s < 12; ++s) {
        NibbleWriter w;
        random_tree(rng, w, 0);
        // The same leaves are kept twice: as plain lists for the reference and as shared sets for
        // the batched encoder, where many items refer to one set.
        leaf_lists.push_back(decode_leaves_uv(w.to_hex()));
        sets.push_back(std::make_shared<LeafSet>(leaf_lists.back()));
    }
    std::vector<SubregionItem> items;
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::size_t s = rng() % sets.size();
        UvTri face = {random_point(rng), random_point(rng), random_point(rng)};
        if (i % 50 == 0) face[2] = face[1];  // degenerate: never votes
        // Map, depth and floor vary with periods 3, 7 and 5, so each combination comes up within
        // 105 items and the 400 faces meet them all.
        const StateMap map = i % 3 == 0 ? StateMap([](int st) { return st == 0 ? 4 : st; }) : StateMap{};
        const int depth = i % 7 == 0 ? 3 : SUBREGION_MAX_DEPTH;
        const std::optional<double> floor = i % 5 == 0 ? std::optional<double>(0.05) : std::nullopt;
        items.push_back({face, sets[s], map, depth, floor});
        expected.push_back(_encode_subregion(face, leaf_lists[s], map, depth, floor));
    }
    EXPECT_EQ(encode_subregions(items), expected);
    // Guards the comparison itself: if most faces gave a bare leaf, the two encoders would agree
    // without subdividing anything.
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const std::string& e) { return e.size() > 8; }), 50)
        << "the faces' trees are subdivided";
    // The number of workers may change neither the texts nor their order. Items limited to depth 3
    // must keep that limit although the call passes the full depth.
    for (unsigned workers : {1u, 2u, 3u}) {
        const auto chunked = encode_subregions_chunked(items, SUBREGION_MAX_DEPTH, std::nullopt, {}, workers);
        ASSERT_TRUE(chunked.has_value());
        EXPECT_EQ(*chunked, expected) << workers << " workers";
    }
}

TEST(SubregionEncoder, ChunkedBatchesAndStop) {
    // 6000 leaves each: every item is a batch of its own; one of more than 10000 leaves too.
    std::vector<UvLeaf> six(6000, UvLeaf{kUnit, 2});
    const auto set6k = std::make_shared<LeafSet>(six);
    std::vector<UvLeaf> many;
    for (int i = 0; i < 10001; ++i) many.push_back({kUnit, 1});
    const auto set10k = std::make_shared<LeafSet>(many);
    const UvTri face = {Uv{0.1, 0.1}, Uv{0.6, 0.1}, Uv{0.1, 0.6}};
    const std::vector<SubregionItem> items = {{face, set10k, {}, {}, {}}, {face, set6k, {}, {}, {}},
                                              {face, set6k, {}, {}, {}}, {face, set6k, {}, {}, {}}};

    std::vector<std::size_t> reports;
    const auto all = encode_subregions_chunked(items, SUBREGION_MAX_DEPTH, std::nullopt,
                                               [&](std::size_t done, std::size_t) {
                                                   reports.push_back(done);
                                                   // Returning false lets the run go on; the four
                                                   // reports are one for each item.
                                                   return false;
                                               },
                                               1);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(reports.size(), 4u);
    EXPECT_EQ((*all)[0], "4");

    for (unsigned workers : {1u, 3u}) {
        int calls = 0;
        // Returning true stops the run. The caller then gets no value instead of a partial list,
        // and the callback is not called again, even with three workers.
        const auto stopped = encode_subregions_chunked(items, SUBREGION_MAX_DEPTH, std::nullopt,
                                                       [&](std::size_t, std::size_t) {
                                                           ++calls;
                                                           return true;
                                                       },
                                                       workers);
        EXPECT_FALSE(stopped.has_value()) << workers;
        EXPECT_EQ(calls, 1) << workers;
    }
    EXPECT_TRUE(encode_subregions({}).empty());
}
