#include "colorize/smooth_strings.hpp"
#include "paint/paint_codec.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::colorize;

namespace {

const Rgb RED{255, 0, 0}, BLUE{0, 0, 255}, GREY{128, 128, 128}, GREEN{0, 200, 0};

// Three table triangles: 0 painted (left half state 1, right half state 2 at the first split),
// 1 unpainted, 2 painted whole at state 2. Base colours grey.
paint::PaintTable table() {
    paint::PaintTable t;
    t.verts.resize(3, 3);
    t.verts << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    t.faces.resize(3, 3);
    t.faces << 0, 1, 2, 0, 1, 2, 0, 1, 2;
    const std::vector<std::string> strs{"4", "", "8"};
    t.paint_offsets.push_back(0);
    for (const auto& s : strs) {
        t.paint_bytes.insert(t.paint_bytes.end(), s.begin(), s.end());
        t.paint_offsets.push_back(static_cast<std::int64_t>(t.paint_bytes.size()));
    }
    t.base_rgb.assign(3, GREY);
    t.palette = {RED, BLUE};
    return t;
}

void add(SmoothResult& r, std::int64_t src, bool verbatim, const UvTri& uv, const Rgb& rgb, bool stroke) {
    r.new_rgb.push_back(rgb);
    r.new_src.push_back(src);
    r.verbatim.push_back(verbatim);
    r.piece_uv.push_back(uv);
    r.from_stroke.push_back(stroke);
}

}  // namespace

TEST(ColorizeSmoothStrings, PiecesKeepReencodeOrBecomePlainColours) {
    const paint::PaintTable t = table();
    // Soup faces 0, 1, 2 are table triangles 0, 1, 2; face 3 also triangle 1.
    const std::vector<std::int32_t> st{0, 1, 2, 1};
    SmoothResult r;
    add(r, 0, true, _DOMAIN_UV, RED, false);   // 0: kept verbatim
    add(r, 1, true, _DOMAIN_UV, GREY, false);  // 1: unpainted, same colour: unchanged
    add(r, 3, true, _DOMAIN_UV, GREEN, false); // 2: unpainted, other colour: changed
    add(r, 2, false, {{{0, 0}, {0.5, 0}, {0, 0.5}}}, BLUE, false);  // 3, 4: cut from triangle 2
    add(r, 2, false, {{{0.5, 0}, {0.5, 0.5}, {0, 0.5}}}, BLUE, false);
    add(r, 0, false, {{{0, 0}, {1, 0}, {0, 1}}}, GREEN, true);  // 5: a stroke piece
    const SmoothStrings s = build_smooth_table_strings(t, st, {false, false, false, false}, r);
    EXPECT_EQ(s.strings[0], "4");
    EXPECT_EQ(s.base[0], GREY);
    EXPECT_EQ(s.strings[1], "");
    EXPECT_EQ(s.strings[2], "");
    EXPECT_EQ(s.base[2], GREEN);
    EXPECT_FALSE(s.strings[3].empty());
    EXPECT_FALSE(s.strings[4].empty());
    EXPECT_EQ(s.base[3], GREY);
    EXPECT_EQ(s.ply_rgb[3], BLUE);  // triangle 2 is all state 2
    EXPECT_EQ(s.strings[5], "");
    EXPECT_EQ(s.base[5], GREEN);
    EXPECT_EQ(s.changed, (std::vector<std::int64_t>{2, 3, 4, 5}));
    // A sub-region of a one-state triangle reads back as that state.
    for (const auto& leaf : paint::decode_leaves_uv(s.strings[3])) EXPECT_EQ(leaf.state, 2);

    // An OK-recoloured verbatim piece becomes its own colour, changed.
    const SmoothStrings ok = build_smooth_table_strings(t, st, {true, false, false, false}, r);
    EXPECT_EQ(ok.strings[0], "");
    EXPECT_EQ(ok.base[0], RED);
    EXPECT_EQ(ok.changed.front(), 0);

    // Everything verbatim and unchanged: nothing changed, nothing encoded.
    SmoothResult same;
    add(same, 0, true, _DOMAIN_UV, RED, false);
    add(same, 1, true, _DOMAIN_UV, GREY, false);
    EXPECT_TRUE(build_smooth_table_strings(t, st, {false, false, false, false}, same).changed.empty());
}
