#include "paint/paint_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <string>

using namespace morcela::paint;

namespace {

const Point3 kA{1, 0, 0};
const Point3 kB{0, 1, 0};
const Point3 kC{0, 0, 1};

std::vector<PaintLeaf> decode(std::string_view text, std::optional<int> max_depth = std::nullopt) {
    NibbleReader reader(text);
    std::vector<PaintLeaf> out;
    decode_paint_triangle(kA, kB, kC, reader, out, 0, max_depth);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A tree whose path of 4-way splits goes 'levels' deep through child 3 (the first read).
std::string deep_string(int levels) {
    NibbleWriter w;
    for (int i = 0; i < levels; ++i) w.push(3);
    w.push(4);  // the deepest leaf, state 1
    // remaining siblings read past the text as state-0 leaves
    return w.to_hex();
}

}  // namespace

TEST(PaintCodec, OneLeafStringsInBothCases) {
    const std::map<std::string, int> cases = {{"4", 1},   {"8", 2},    {"0C", 3},    {"DC", 16},
                                              {"00EC", 17}, {"03EC", 20}, {"0", 0}, {"FFEC", 272}};
    for (const auto& [text, state] : cases) {
        for (const std::string& t : {text, lower(text)}) {
            const auto leaves = decode(t);
            ASSERT_EQ(leaves.size(), 1u) << t;
            EXPECT_EQ(leaves[0].state, state) << t;
            EXPECT_EQ(leaves[0].tri, (Tri3{kA, kB, kC})) << t;
        }
    }
    // N = 15 after the extended code reads as state 18; the writer uses the long form.
    EXPECT_EQ(decode("FC")[0].state, 18);
    EXPECT_EQ(encode_paint_state(18), "01EC");
}

TEST(PaintCodec, EncodeStateTable) {
    const std::map<int, std::string> cases = {{0, "0"},   {1, "4"},     {2, "8"},     {3, "0C"},
                                              {16, "DC"}, {17, "00EC"}, {20, "03EC"}, {272, "FFEC"}};
    for (const auto& [state, text] : cases) {
        EXPECT_EQ(encode_paint_state(state), text) << state;
        EXPECT_EQ(decode(text)[0].state, state) << text;
    }
    EXPECT_THROW(encode_paint_state(273), std::invalid_argument);
    EXPECT_THROW(encode_paint_state(-1), std::invalid_argument);
    EXPECT_EQ(NibbleWriter().to_hex(), "");
}

TEST(PaintCodec, FourWaySplitLeavesInReadingOrder) {
    const auto leaves = decode("800C43");
    ASSERT_EQ(leaves.size(), 4u);
    const Point3 ab = midpoint(kA, kB), bc = midpoint(kB, kC), ca = midpoint(kC, kA);
    EXPECT_EQ(leaves[0].tri, (Tri3{ab, bc, ca}));
    EXPECT_EQ(leaves[0].state, 1);
    EXPECT_EQ(leaves[1].tri, (Tri3{bc, kC, ca}));
    EXPECT_EQ(leaves[1].state, 3);
    EXPECT_EQ(leaves[2].tri, (Tri3{ab, kB, bc}));
    EXPECT_EQ(leaves[2].state, 0);
    EXPECT_EQ(leaves[3].tri, (Tri3{kA, ab, ca}));
    EXPECT_EQ(leaves[3].state, 2);
}

TEST(PaintCodec, TwoSideSplitRotatesToSpecialCorner) {
    // code 6: two split sides, special corner 1, so a = V1, b = V2, c = V0.
    const auto leaves = decode("8406");
    ASSERT_EQ(leaves.size(), 3u);
    const Point3 a = kB, b = kC, c = kA;
    const Point3 ab = midpoint(a, b), ca = midpoint(c, a);
    EXPECT_EQ(leaves[0].tri, (Tri3{b, c, ca}));
    EXPECT_EQ(leaves[1].tri, (Tri3{ab, b, ca}));
    EXPECT_EQ(leaves[2].tri, (Tri3{a, ab, ca}));
    EXPECT_EQ(leaves[0].state, 0);
    EXPECT_EQ(leaves[1].state, 1);
    EXPECT_EQ(leaves[2].state, 2);
}

TEST(PaintCodec, ShortStringsAndBadText) {
    const auto leaves = decode("3");  // children past the text read as state 0
    ASSERT_EQ(leaves.size(), 4u);
    for (const auto& leaf : leaves) EXPECT_EQ(leaf.state, 0);
    for (const char* bad : {"4G", "x", " 4", "-1"}) EXPECT_THROW(NibbleReader{bad}, std::invalid_argument) << bad;
}

TEST(PaintCodec, DepthCapsOfDecodeAndRewrite) {
    // Decoding turns nodes at depth 21 and deeper into state-0 leaves without reading them.
    const auto capped = decode(deep_string(25));
    const double depth21 = std::ldexp(1.0, -42);  // area of a node at depth 21
    int at21 = 0;
    for (const auto& leaf : capped) {
        const double area = tri_bary_area(leaf.tri[0], leaf.tri[1], leaf.tri[2]);
        EXPECT_GE(area, depth21);
        if (area == depth21) {
            ++at21;
            EXPECT_EQ(leaf.state, 0);
        }
    }
    EXPECT_EQ(at21, 16);  // the chain's last split and three sibling splits at depth 20
    // Depth 20 is still read.
    const auto shallow = decode(deep_string(20));
    EXPECT_EQ(std::count_if(shallow.begin(), shallow.end(), [](const auto& l) { return l.state == 1; }), 1);

    EXPECT_NO_THROW(rewrite_paint_states(deep_string(24), [](int s) { return s; }));
    try {
        rewrite_paint_states(deep_string(25), [](int s) { return s; });
        FAIL() << "a node at depth 25 was rewritten";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "paint_color tree too deep");
    }
}

TEST(PaintCodec, RewriteKeepsTheTree) {
    const auto identity = [](int s) { return s; };
    EXPECT_EQ(rewrite_paint_states("800C43", [](int s) { return s == 0 ? 3 : s; }), "80C0C43");
    for (const char* text : {"800C43", "4", "03EC", "8406", "FFEC"})
        EXPECT_EQ(rewrite_paint_states(text, identity), text) << text;
    EXPECT_EQ(rewrite_paint_states("0c", identity), "0C");
    EXPECT_EQ(rewrite_paint_states("4", [](int) { return 17; }), "00EC");
    EXPECT_THROW(rewrite_paint_states("", identity), std::invalid_argument);
}

TEST(PaintCodec, DominantStateByAreaFirstMetWinsTies) {
    // Collapsing at depth 0: "800C43" has three corner children and the centre, all of equal
    // area; the centre (state 1) is met first.
    const auto one = decode("800C43", 0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].state, 1);
    // Centre state 2 and two corners state 1: state 1 has twice the area.
    EXPECT_EQ(decode("044083", 0)[0].state, 1);
    EXPECT_EQ(dominant_state({}), 0);
    // The reader stays aligned after a capped subtree: the sibling after it is read right.
    NibbleWriter w;
    for (int nib : {3, 3, 4, 8, 8, 8, 0, 0, 0}) w.push(nib);
    const auto leaves = decode(w.to_hex(), 1);
    ASSERT_EQ(leaves.size(), 4u);
    EXPECT_EQ(leaves[0].state, 2);  // the first child, split in 4 with three state-2 quarters
}

TEST(PaintCodec, AdaptiveDepthCap) {
    const Point3 o{0, 0, 0};
    EXPECT_FALSE(tri_max_depth(o, {10, 0, 0}, {0, 10, 0}, 1.0, std::nullopt));
    EXPECT_FALSE(tri_max_depth(o, {10, 0, 0}, {0, 10, 0}, 1.0, 0.0));
    EXPECT_EQ(tri_max_depth(o, {0.5, 0, 0}, {0, 0.5, 0}, 1.0, 0.8), 0);
    EXPECT_EQ(tri_max_depth(o, {2, 0, 0}, {1, 0.1, 0}, 1.0, 0.5), 2);
    EXPECT_EQ(tri_max_depth(o, {2, 0, 0}, {1, 0.1, 0}, 2.0, 0.5), 3);
    EXPECT_EQ(tri_max_depth(o, {2.1, 0, 0}, {1, 0.1, 0}, 1.0, 0.5), 3);
}

TEST(PaintCodec, UvLeavesAndEdgeLength) {
    const auto whole = decode_leaves_uv("");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].state, 0);
    EXPECT_EQ(whole[0].uv[1], (std::array<double, 2>{1, 0}));
    const auto split = decode_leaves_uv("800C43");
    ASSERT_EQ(split.size(), 4u);
    EXPECT_EQ(split[0].uv[0], (std::array<double, 2>{0.5, 0}));
    EXPECT_EQ(split[3].uv[0], (std::array<double, 2>{0, 0}));
    EXPECT_DOUBLE_EQ(uv_edge_max(whole[0].uv), std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(uv_edge_max(split[0].uv), std::sqrt(2.0) / 2);
}

namespace {

// Two triangles sharing the edge 1-2: (0,1,2) and (2,1,3).
Eigen::MatrixX3d square() {
    Eigen::MatrixX3d v(4, 3);
    v << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0;
    return v;
}

const Rgb8 kBase{10, 20, 30};
Rgb8 palette_colour(int state) { return {static_cast<std::uint8_t>(state), 0, 0}; }

// Every edge of the output is used by two triangles or lies on the square's border.
void expect_no_t_junctions(const std::vector<ColoredTriangle>& tris) {
    std::map<std::pair<std::array<long long, 3>, std::array<long long, 3>>, int> edges;
    auto key = [](const Point3& p) {
        return std::array<long long, 3>{std::llround(p[0] * 1e9), std::llround(p[1] * 1e9), std::llround(p[2] * 1e9)};
    };
    for (const auto& t : tris)
        for (int k = 0; k < 3; ++k) {
            auto a = key(t.pts[static_cast<std::size_t>(k)]), b = key(t.pts[static_cast<std::size_t>((k + 1) % 3)]);
            if (b < a) std::swap(a, b);
            ++edges[{a, b}];
        }
    for (const auto& [edge, count] : edges) {
        const bool border = (edge.first[0] == edge.second[0] && (edge.first[0] == 0 || edge.first[0] == 1000000000)) ||
                            (edge.first[1] == edge.second[1] && (edge.first[1] == 0 || edge.first[1] == 1000000000));
        EXPECT_EQ(count, border ? 1 : 2) << "edge used " << count << " times";
    }
}

}  // namespace

TEST(PaintCodec, ConformingDecodeHasNoTJunctions) {
    const auto v = square();
    // Unpainted neighbour: the shared edge's midpoint is forced on it, a fan of four.
    std::vector<PaintedTriangle> tris = {{{0, 1, 2}, "800C43"}, {{2, 1, 3}, ""}};
    std::vector<std::int64_t> ids;
    const auto out = conforming_leaves(v, tris, palette_colour, kBase, {.target_mm = std::nullopt, .out_tri_ids = &ids});
    ASSERT_EQ(out.size(), 8u);
    ASSERT_EQ(ids, (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(out[0].rgb, palette_colour(1));
    EXPECT_EQ(out[2].rgb, kBase);
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(out[i].rgb, kBase);
    expect_no_t_junctions(out);

    // Both painted at different depths; still conforming.
    tris = {{{0, 1, 2}, "8000004333"}, {{2, 1, 3}, "4"}};
    expect_no_t_junctions(conforming_leaves(v, tris, palette_colour, kBase, {.target_mm = std::nullopt}));
}

TEST(PaintCodec, ConformingDecodeWholeTrianglesFlagsAndCancel) {
    const auto v = square();
    // No forced points: each triangle comes out as itself.
    std::vector<PaintedTriangle> tris = {{{0, 1, 2}, "4"}, {{2, 1, 3}, ""}};
    auto out = conforming_leaves(v, tris, palette_colour, kBase);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pts, (Tri3{Point3{0, 0, 0}, Point3{1, 0, 0}, Point3{0, 1, 0}}));
    EXPECT_EQ(out[0].rgb, palette_colour(1));
    EXPECT_EQ(out[1].rgb, kBase);

    // An unreadable string counts as unpainted.
    tris = {{{0, 1, 2}, "zz"}, {{2, 1, 3}, ""}};
    out = conforming_leaves(v, tris, palette_colour, kBase);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rgb, kBase);

    // A triangle flagged off still forces its edge points but emits nothing.
    tris = {{{0, 1, 2}, "800C43"}, {{2, 1, 3}, ""}};
    const std::vector<bool> flags = {false, true};
    std::vector<std::int64_t> ids;
    out = conforming_leaves(v, tris, palette_colour, kBase,
                            {.target_mm = std::nullopt, .out_tri_ids = &ids, .emit_flags = &flags});
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 1, 1, 1}));

    EXPECT_THROW(conforming_leaves(v, tris, palette_colour, kBase, {.should_cancel = [] { return true; }}),
                 morcela::Cancelled);
}
