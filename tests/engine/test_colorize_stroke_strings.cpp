/*
 * Checks that strings encoded ahead of a Save are the ones the Save would encode itself. A
 * StrokeJournal collects strokes, StrokeStrings::encode works through its snapshot and returns how
 * many faces it had to encode, and find gives a string back only while the pieces, the order of
 * the colour states, the longest edge and the border width still fit. build_new_table_payload
 * takes the StrokeStrings as an optional last argument, so payloads built with and without it can
 * be compared.
 */
#include "colorize/stroke_strings.hpp"
#include "geom/geos_ops.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::colorize;

namespace {

const Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, GREY{128, 128, 128};

// n right triangles of leg 10 mm along x, each with its own three points.
struct Soup {
    Eigen::MatrixX3d pts;
    Eigen::MatrixX3i faces;
    StrokeStrings::Corners corners() const {
        // The callable keeps a pointer to this Soup, so the Soup must outlive it and stay where it
        // is.
        return [this](std::int64_t f) {
            return std::array<Eigen::Vector3d, 3>{pts.row(faces(f, 0)).transpose(), pts.row(faces(f, 1)).transpose(),
                                                  pts.row(faces(f, 2)).transpose()};
        };
    }
};
Soup strip(int n) {
    Soup s;
    s.pts.resize(3 * n, 3);
    s.faces.resize(n, 3);
    for (int f = 0; f < n; ++f) {
        s.pts.row(3 * f) << 10.0 * f, 0, 0;
        s.pts.row(3 * f + 1) << 10.0 * f + 10, 0, 0;
        s.pts.row(3 * f + 2) << 10.0 * f, 10, 0;
        s.faces.row(f) << 3 * f, 3 * f + 1, 3 * f + 2;
    }
    return s;
}

Region tri(double u0, double v0, double size) {
    geom::Ring ring(3, 2);
    ring << u0, v0, u0 + size, v0, u0, v0 + size;
    return make_region(geom::make_polygon(ring));
}

// Two colours: face 0's first (blue) entry wholly painted over, so that a Save numbers red
// first; overlapping strokes and an eraser on face 2, a whole face, a red-only face 3.
StrokeJournal painted() {
    StrokeJournal j;
    j.apply_footprints({{0, tri(0.2, 0.1, 0.2)}, {1, _domain_poly()}, {2, tri(0.1, 0.1, 0.5)}}, BLUE);
    // On face 0 the blue triangle reaches u + v = 0.5 and lies inside the red one, which reaches
    // 0.6, so no blue is left there.
    j.apply_footprints({{0, tri(0.0, 0.0, 0.6)}, {2, tri(0.3, 0.0, 0.4)}, {3, tri(0.1, 0.1, 0.3)}}, RED);
    j.apply_footprints({{2, tri(0.0, 0.2, 0.3)}}, std::nullopt);
    return j;
}

std::map<Rgb, int> states(const BrushRegions& regions) {
    std::map<Rgb, int> out;
    // The size is read before the insertion, so numbers start at 1 in the order of stroke_colours;
    // a repeated colour would keep its first number.
    for (const Rgb& c : stroke_colours(regions)) out.emplace(c, static_cast<int>(out.size()) + 1);
    return out;
}

void expect_same(const NewTablePayload& a, const NewTablePayload& b) {
    EXPECT_EQ(a.strings, b.strings);
    EXPECT_EQ(a.palette, b.palette);
    EXPECT_EQ(a.ply_rgb, b.ply_rgb);
}

}  // namespace

TEST(ColorizeStrokeStrings, SaveTakesTheStringsEncodedAheadAsItWouldEncodeThem) {
    const Soup s = strip(4);
    const StrokeJournal j = painted();
    StrokeStrings ahead;
    EXPECT_EQ(ahead.encode(j.snapshot(), s.corners()), 4u);
    EXPECT_EQ(ahead.encode(j.snapshot(), s.corners()), 0u);  // nothing changed since
    const BrushRegions regions = j.get_regions();
    ASSERT_EQ(regions.size(), 4u);
    const auto state_of = states(regions);
    // Blue was painted first, but the numbering follows the regions that remain, and face 0 now
    // holds only red.
    EXPECT_EQ(state_of, (std::map<Rgb, int>{{RED, 1}, {BLUE, 2}}));
    for (const FaceRegions& fr : regions)
        EXPECT_TRUE(ahead.find(fr.face, fr.pieces, state_of, longest_edge(s.corners()(fr.face)), TARGET_BORDER_MM))
            << "face " << fr.face;
    const std::vector<Rgb> grey(4, GREY);
    // The reference payload gets no strings from ahead, so it encodes all the faces itself.
    const NewTablePayload cold = build_new_table_payload(s.pts, s.faces, grey, j.get_regions());
    expect_same(build_new_table_payload(s.pts, s.faces, grey, regions, MAX_FILAMENTS, TARGET_BORDER_MM, {}, &ahead), cold);
    EXPECT_FALSE(cold.strings[0].empty());
    EXPECT_EQ(cold.ply_rgb[1], BLUE);
}

TEST(ColorizeStrokeStrings, ChangedFacesAndOtherNumberingsAreEncodedAgain) {
    const Soup s = strip(4);
    StrokeJournal j = painted();
    StrokeStrings ahead;
    ahead.encode(j.snapshot(), s.corners());
    // This stroke reaches u + v = 0.7, past the red at 0.6, so face 0 gains a blue piece while the
    // other faces keep theirs.
    j.apply_footprints({{0, tri(0.0, 0.3, 0.4)}}, BLUE);
    const BrushRegions regions = j.get_regions();
    const auto state_of = states(regions);
    // The index is a position in the list, not a face id; the two agree here because all four
    // faces are painted.
    const FaceRegions& f0 = regions[0];
    const FaceRegions& f2 = regions[2];
    // The triangles of the strip are congruent, so face 0's longest edge, about 14.14 mm, serves
    // for face 2 too.
    const double edge = longest_edge(s.corners()(0));
    EXPECT_FALSE(ahead.find(0, f0.pieces, state_of, edge, TARGET_BORDER_MM));  // its pieces changed
    EXPECT_TRUE(ahead.find(2, f2.pieces, state_of, edge, TARGET_BORDER_MM));
    EXPECT_FALSE(ahead.find(2, f2.pieces, {{BLUE, 1}, {RED, 2}}, edge, TARGET_BORDER_MM));  // their order changed
    EXPECT_FALSE(ahead.find(2, f2.pieces, state_of, 2.0 * edge, TARGET_BORDER_MM));        // another body
    EXPECT_FALSE(ahead.find(2, f2.pieces, state_of, edge, 2.0 * TARGET_BORDER_MM));
    // The Save encodes what is missing and gives what it gives without the strings.
    const std::vector<Rgb> grey(4, GREY);
    expect_same(build_new_table_payload(s.pts, s.faces, grey, regions, MAX_FILAMENTS, TARGET_BORDER_MM, {}, &ahead),
                build_new_table_payload(s.pts, s.faces, grey, j.get_regions()));
    // Only face 0 is encoded again. The count also shows that the payload build above did not add
    // its string to ahead.
    EXPECT_EQ(ahead.encode(j.snapshot(), s.corners()), 1u);
}

TEST(ColorizeStrokeStrings, OneColourFacesAreRenumbered) {
    const Soup s = strip(4);
    const StrokeJournal j = painted();
    StrokeStrings ahead;
    ahead.encode(j.snapshot(), s.corners());
    const BrushRegions regions = j.get_regions();
    // Both colours get other numbers than states() gives them: blue 1 instead of 2, red 3 instead
    // of 1. With a single colour on a face there is no order to break, so find can still answer,
    // and its string must equal a fresh encoding.
    const std::map<Rgb, int> other{{BLUE, 1}, {GREEN, 2}, {RED, 3}};
    for (const std::size_t i : {1, 3}) {
        const FaceRegions& fr = regions[i];
        const double edge = longest_edge(s.corners()(fr.face));
        const auto found = ahead.find(fr.face, fr.pieces, other, edge, TARGET_BORDER_MM);
        const auto fresh = encode_stroke_face(fr.pieces, other, edge);
        ASSERT_TRUE(found && fresh) << "face " << fr.face;
        EXPECT_EQ(found->str, fresh->str);
        EXPECT_EQ(found->dominant, fresh->dominant);
    }
}
