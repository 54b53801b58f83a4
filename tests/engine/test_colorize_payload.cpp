/*
 * Checks how face colours and brush strokes become paint strings and a palette, for a new table
 * and for an update of an existing one. The tests build strips of separate triangles, wrap them in
 * a table, and give strokes as regions in each face's (u, v) domain. In the strings, state 0
 * stands for the base colour and state n for the nth palette entry. Faces without a source
 * triangle are adopted by the update and then appended to the table in a second step, which needs
 * the update's strings. The last test covers the check that faces still lie on their table
 * triangles.
 */
#include "colorize/table_payload.hpp"
#include "geom/geos_ops.hpp"
#include "paint/paint_codec.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::colorize;

namespace {

const Rgb RED{255, 0, 0}, BLUE{0, 0, 255}, GREY{128, 128, 128}, WHITE{255, 255, 255};

// A strip of n right triangles of leg size mm along x, each with its own three points.
struct Soup {
    Eigen::MatrixX3d pts;
    Eigen::MatrixX3i faces;
};
// Face f owns point rows 3f to 3f + 2, so a test can move one corner without bending a neighbour.
// Face 1 at the default size has its right angle at (10, 0, 0).
Soup strip(int n, double size = 10.0) {
    Soup s;
    s.pts.resize(3 * n, 3);
    s.faces.resize(n, 3);
    for (int f = 0; f < n; ++f) {
        const double x = f * size;
        s.pts.row(3 * f) << x, 0, 0;
        s.pts.row(3 * f + 1) << x + size, 0, 0;
        s.pts.row(3 * f + 2) << x, size, 0;
        s.faces.row(f) << 3 * f, 3 * f + 1, 3 * f + 2;
    }
    return s;
}

// A table holding exactly the soup's faces.
paint::PaintTable table_of(const Soup& s, std::vector<std::string> strings, std::vector<Rgb> palette,
                           const Rgb& base = GREY) {
    paint::PaintTable t;
    t.verts = s.pts;
    t.faces = s.faces;
    // There is one offset more than there are strings: string f runs from offset f to offset f +
    // 1, and an empty one repeats the offset. The strings "" and "48" give 0, 0, 2.
    t.paint_offsets.push_back(0);
    for (const std::string& str : strings) {
        t.paint_bytes.insert(t.paint_bytes.end(), str.begin(), str.end());
        t.paint_offsets.push_back(static_cast<std::int64_t>(t.paint_bytes.size()));
    }
    t.base_rgb.assign(static_cast<std::size_t>(s.faces.rows()), base);
    t.palette.assign(palette.begin(), palette.end());
    return t;
}

// The legs are half as long as the domain's, so the region covers 0.125 of 0.5, a quarter of the
// face's area.
Region half() {
    geom::Ring ring(3, 2);
    ring << 0, 0, 0.5, 0, 0, 0.5;
    return make_region(geom::make_polygon(ring));
}

// Distinct for the 1 to 17 used here: the red value reaches 170 at most and does not wrap.
Rgb colour(int i) { return {static_cast<std::uint8_t>(10 * i), 7, 9}; }

}  // namespace

TEST(ColorizePayload, DepthFollowsTheLongestEdge) {
    // The expected depths match the number of halvings that bring the edge down to 0.0625, held
    // between 1 and 10: 1.0 takes 4, 0.2 takes 2, and 200 stops at 10.
    const std::vector<std::pair<double, int>> cases{{1.0, 4}, {0.05, 1}, {200.0, 10}, {64.0, 10}, {0.0625, 1}, {0.2, 2}};
    for (const auto& [edge, depth] : cases) EXPECT_EQ(face_depth(edge), depth) << edge;
}

TEST(ColorizePayload, NewTablePaletteStrokesFirstThenFrequentBaseColours) {
    const Soup s = strip(4);
    const std::vector<Rgb> rgb{GREY, GREY, WHITE, GREY};
    const BrushRegions regions{{2, {{_domain_poly(), RED}}}, {0, {{half(), BLUE}}}};
    const NewTablePayload p = build_new_table_payload(s.pts, s.faces, rgb, regions);
    // Stroke colours stand in the order of the regions, face 2 before face 0. WHITE keeps a place
    // although its only face is painted over completely.
    EXPECT_EQ(p.palette, (std::vector<Rgb>{RED, BLUE, GREY, WHITE}));
    EXPECT_EQ(p.strings[2], "4");  // the whole face at state 1
    EXPECT_FALSE(p.strings[0].empty());
    EXPECT_EQ(p.strings[1], "");
    EXPECT_EQ(p.strings[3], "");
    EXPECT_EQ(p.ply_rgb[2], RED);
    EXPECT_EQ(p.ply_rgb[1], GREY);
    // Half blue over grey: the tree holds both states.
    const auto leaves = paint::decode_leaves_uv(p.strings[0]);
    bool has0 = false, has2 = false;
    // The conditional picks which flag to set. BLUE is the second palette entry, hence state 2; a
    // state other than 0 or 2 sets neither flag.
    for (const auto& l : leaves) (l.state == 0 ? has0 : has2) |= (l.state == 0 || l.state == 2);
    EXPECT_TRUE(has0 && has2);
}

TEST(ColorizePayload, PaletteLimitOfSixteen) {
    const Soup s = strip(17);
    std::vector<Rgb> rgb{GREY, GREY, WHITE};
    rgb.resize(17, BLUE);
    BrushRegions sixteen, seventeen;
    for (int i = 0; i < 17; ++i) {
        if (i < 16) sixteen.push_back({i, {{_domain_poly(), colour(i + 1)}}});
        seventeen.push_back({i, {{_domain_poly(), colour(i + 1)}}});
    }
    // The strokes fill all 16 places, so the base colours are left out without an error.
    const NewTablePayload p = build_new_table_payload(s.pts, s.faces, rgb, sixteen);
    ASSERT_EQ(p.palette.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.palette[static_cast<std::size_t>(i)], colour(i + 1));
    try {
        build_new_table_payload(s.pts, s.faces, rgb, seventeen);
        FAIL() << "17 colours were accepted";
    } catch (const PaletteOverflow& e) {
        EXPECT_EQ(e.n, 17);
        // Only the colour that found no place is listed, not all 17.
        EXPECT_EQ(e.colors, std::vector<Rgb>{colour(17)});
        EXPECT_STREQ(e.what(), "17 colours exceed the 16 filament limit");
    }
    // An update: 15 colours in the table and two new OK colours.
    const Soup two = strip(2);
    std::vector<Rgb> pal;
    for (int i = 0; i < 15; ++i) pal.push_back(colour(i + 1));
    const auto table = table_of(two, {"", ""}, pal);
    try {
        build_table_update_payload(table, {0, 1}, {RED, BLUE}, {GREY, GREY}, {}, two.pts, two.faces);
        FAIL() << "17 colours were accepted";
    } catch (const PaletteOverflow& e) {
        EXPECT_EQ(e.n, 17);
        // Here both new colours are listed, although one place was still free after the 15.
        EXPECT_EQ(e.colors, (std::vector<Rgb>{RED, BLUE}));
    }
}

TEST(ColorizePayload, UpdateWithOkOnlyRewritesTheRecolouredTriangles) {
    const Soup s = strip(5);
    const auto table = table_of(s, {"", "48", "", "", "8"}, {RED, BLUE});
    const std::vector<Rgb> rgb0(5, GREY);
    const std::vector<Rgb> rgb{RED, GREY, BLUE, WHITE, GREY};
    const UpdatePayload p = build_table_update_payload(table, {0, 1, 2, 3, 4}, rgb, rgb0, {}, s.pts, s.faces);
    // Faces 1 and 4 have the same colour before and after, so their old strings stay. WHITE is
    // appended as the third colour and gives face 3 the string for state 3.
    EXPECT_EQ(p.strings, (std::vector<std::string>{"4", "48", "8", "0C", "8"}));
    EXPECT_EQ(p.changed, (std::vector<std::int64_t>{0, 2, 3}));
    EXPECT_EQ(p.palette, (std::vector<Rgb>{RED, BLUE, WHITE}));
    EXPECT_TRUE(p.adopted.empty());
}

TEST(ColorizePayload, StrokesOnAWholeFaceAndOnACutFace) {
    // Face 0 is table triangle 0 itself; face 1 is the lower-left quarter of triangle 1.
    const Soup tab = strip(2);
    Soup s = tab;
    // Both moved corners go halfway towards row 3, so the legs shrink from 10 to 5 and the area
    // from 50 to 12.5, while the table keeps the full triangle.
    s.pts.row(4) << 15, 0, 0;
    s.pts.row(5) << 10, 5, 0;
    const auto table = table_of(tab, {"", ""}, {RED});
    const BrushRegions regions{{0, {{half(), BLUE}}}, {1, {{_domain_poly(), BLUE}}}};
    const UpdatePayload p = build_table_update_payload(table, {0, 1}, {GREY, GREY}, {GREY, GREY}, regions, s.pts, s.faces);
    EXPECT_EQ(p.palette, (std::vector<Rgb>{RED, BLUE}));
    EXPECT_EQ(p.changed, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(p.ply_rgb[1], BLUE);  // the cut face is all blue
    // Triangle 1: a quarter blue, the rest of its old (state 0) paint kept.
    const auto leaves = paint::decode_leaves_uv(p.strings[1]);
    double blue = 0, total = 0;
    for (const auto& l : leaves) {
        const double a = 0.5 * std::abs((l.uv[1][0] - l.uv[0][0]) * (l.uv[2][1] - l.uv[0][1]) -
                                        (l.uv[1][1] - l.uv[0][1]) * (l.uv[2][0] - l.uv[0][0]));
        total += a;
        if (l.state == 2) blue += a;
    }
    // The leaves must add up to the whole domain, 0.5, before the blue share means anything: 12.5
    // of 50 is 0.25.
    EXPECT_NEAR(total, 0.5, 1e-9);
    EXPECT_NEAR(blue / total, 0.25, 0.02);
}

TEST(ColorizePayload, CapFacesAreAdoptedAsNewLastTriangles) {
    const Soup tab = strip(3);
    // Body: table triangle 0, then two cap faces sharing an edge, without provenance.
    Soup s;
    s.pts.resize(9, 3);
    s.pts.topRows(3) = tab.pts.topRows(3);
    s.pts.row(3) << 0, 0, 5;
    s.pts.row(4) << 5, 0, 5;
    s.pts.row(5) << 0, 5, 5;
    s.pts.row(6) << 5, 0, 5;
    s.pts.row(7) << 5, 5, 5;
    s.pts.row(8) << 0, 5, 5;
    s.faces.resize(3, 3);
    s.faces << 0, 1, 2, 3, 4, 5, 6, 7, 8;
    const auto table = table_of(tab, {"", "8", ""}, {RED, BLUE});
    const BrushRegions regions{{1, {{_domain_poly(), RED}}}, {2, {{half(), BLUE}}}};
    // A source of -1 marks a face that comes from no table triangle.
    const std::vector<std::int32_t> src{0, -1, -1};
    const UpdatePayload p = build_table_update_payload(table, src, {GREY, GREY, GREY}, {GREY, GREY, GREY}, regions,
                                                       s.pts, s.faces);
    ASSERT_EQ(p.adopted.fids, (std::vector<std::int64_t>{1, 2}));
    // Adopted faces are reported apart from changed, which refers to triangles the table already
    // has.
    EXPECT_TRUE(p.changed.empty());
    const ExtendedTable ext = extend_table_with_adopted(table, p.strings, src, p.adopted);
    // The table has triangles 0 to 2, so the adopted faces become 3 and 4, and their -1 sources
    // are replaced by these numbers.
    EXPECT_EQ(ext.new_ids, (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(ext.src_tri, (std::vector<std::int32_t>{0, 3, 4}));
    EXPECT_EQ(ext.verts.rows(), tab.pts.rows() + 4);  // the two shared points once each
    EXPECT_TRUE(ext.verts.topRows(9).isApprox(table.verts));
    EXPECT_EQ(ext.faces.topRows(3), table.faces);
    // Triangle 1 keeps its paint though no face of the body refers to it.
    EXPECT_EQ(ext.strings[1], "8");
    EXPECT_EQ(ext.strings[3], "4");
    EXPECT_EQ(ext.faces(3, 1), ext.faces(4, 0));
}

TEST(ColorizePayload, LinkCheck) {
    const Soup s = strip(3);
    const auto table = table_of(s, {"", "", ""}, {});
    const std::vector<std::int32_t> none{-1, -1, -1};
    EXPECT_TRUE(faces_match_whole(s.pts, s.faces, none, table, std::nullopt, 64, 0.001, true));
    // The same input fails with the default arguments: without provenance, a match has to be asked
    // for.
    EXPECT_FALSE(faces_match_whole(s.pts, s.faces, none, table));
    EXPECT_TRUE(faces_match_whole(s.pts, s.faces, {0, 1, 2}, table));
    // Vertices in another order still pass.
    Soup turned = s;
    turned.faces.row(1) << 4, 5, 3;
    EXPECT_TRUE(faces_match_whole(turned.pts, turned.faces, {0, 1, 2}, table));
    EXPECT_FALSE(faces_match_whole(s.pts, s.faces, {0, 2, 1}, table));
    // Source 7 is beyond the table's three triangles and must give false.
    EXPECT_FALSE(faces_match_whole(s.pts, s.faces, {0, 1, 7}, table));
    // 1,000 faces with provenance: every 15th face is checked (0, 15, ... 945).
    const Soup big = strip(1000, 1.0);
    const auto big_table = table_of(big, std::vector<std::string>(1000), {});
    std::vector<std::int32_t> src(1000);
    for (int i = 0; i < 1000; ++i) src[static_cast<std::size_t>(i)] = i;
    std::vector<std::int32_t> wrong_960 = src, wrong_945 = src;
    // The samples end at 63 x 15 = 945, so a swap at 960 goes unseen while one at 945 is caught.
    std::swap(wrong_960[960], wrong_960[961]);
    std::swap(wrong_945[945], wrong_945[946]);
    EXPECT_TRUE(faces_match_whole(big.pts, big.faces, wrong_960, big_table));
    EXPECT_FALSE(faces_match_whole(big.pts, big.faces, wrong_945, big_table));
}
