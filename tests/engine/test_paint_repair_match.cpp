/*
 * Matches the faces of a repaired body to those before the repair and rebuilds the paint table
 * from the result. match_faces gives a new face its source face, corner order, mirror flag and
 * residual, or -1 as source when none fits. rebuild_table then copies the paint string of an
 * unmirrored match, while a mirrored or unmatched face loses its string and is left with a single
 * base colour. The tests alter a small painted grid and pass it through both steps.
 */
#include "core/text_error.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_repair_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morcela;
using namespace morcela::paint;

namespace {

const Rgb8 kGrey{128, 128, 128};
const Rgb8 kRed{255, 0, 0};
const Rgb8 kBlue{0, 0, 255};

// A 4 x 4 grid of unit squares on z = 0, two triangles each: 32 faces.
struct Grid {
    Eigen::MatrixX3d v;
    Eigen::MatrixX3i f;
};

Grid grid() {
    Grid g;
    g.v.resize(25, 3);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) g.v.row(j * 5 + i) << i, j, 0;
    g.f.resize(32, 3);
    int k = 0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            const int a = j * 5 + i;
            // A square gives an even row below its diagonal and an odd row above it: rows 0 and 1
            // are 0, 1, 6 and 0, 6, 5.
            g.f.row(k++) << a, a + 1, a + 6;
            g.f.row(k++) << a, a + 6, a + 5;
        }
    return g;
}

// The table of the grid: row r painted "8" (state 2, blue) when r % 4 == 1, "0C" (state 3,
// beyond the palette) when r % 4 == 2, unpainted otherwise; base grey.
PaintTable table_of(const Grid& g) {
    PaintTable t;
    t.verts = g.v;
    t.faces = g.f;
    t.paint_offsets = {0};
    for (Eigen::Index r = 0; r < g.f.rows(); ++r) {
        // Each group of four rows has strings of 0, 1, 2 and 6 characters, so the offsets begin 0,
        // 0, 1, 3, 9, and an empty string shows as two equal neighbours.
        const std::string s = r % 4 == 1 ? "8" : r % 4 == 2 ? "0C" : r % 4 == 3 ? "800C43" : "";
        t.paint_bytes.insert(t.paint_bytes.end(), s.begin(), s.end());
        t.paint_offsets.push_back(static_cast<std::int64_t>(t.paint_bytes.size()));
        t.base_rgb.push_back(kGrey);
    }
    t.palette = {kRed, kBlue};
    return t;
}

std::string row_string(const PaintTable& t, std::size_t r) { return paint_string(t, r).value_or(""); }

}  // namespace

TEST(PaintRepairMatch, UnchangedBodyCopiesEveryRow) {
    const Grid g = grid();
    const PaintTable t = table_of(g);
    const FaceMatch m = match_faces(g.v, g.f, g.v, g.f);
    EXPECT_EQ(m.stats.n_exact, 32u);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(m.src[i], static_cast<std::int64_t>(i));
        EXPECT_EQ(m.perm[i], 0);
    }
    const RebuiltTable r = rebuild_table(t, std::nullopt, m, g.v, g.f);
    EXPECT_EQ(r.n_copied, 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(r.paint_strs[i], row_string(t, i));
    EXPECT_EQ(r.faces, g.f);
    EXPECT_EQ(r.palette, t.palette);
}

TEST(PaintRepairMatch, RotationMirrorAndDoubleWall) {
    Grid g = grid();
    const PaintTable t = table_of(g);
    Grid after = g;
    after.f.row(3) << g.f(3, 1), g.f(3, 2), g.f(3, 0);  // rotated (1, 2, 0)
    after.f.row(5) << g.f(5, 0), g.f(5, 2), g.f(5, 1);  // winding reversed
    FaceMatch m = match_faces(g.v, g.f, after.v, after.f);
    // Here perm 1 stands for the corner order 1, 2, 0 and perm 3 for the reversed order 0, 2, 1,
    // which also sets the mirror flag.
    EXPECT_EQ(m.perm[3], 1);
    EXPECT_FALSE(m.mirror[3]);
    EXPECT_EQ(m.perm[5], 3);
    EXPECT_TRUE(m.mirror[5]);
    const RebuiltTable r = rebuild_table(t, std::nullopt, m, after.v, after.f);
    EXPECT_EQ(r.faces.row(3), g.f.row(3)) << "written back in the source order";
    EXPECT_EQ(r.paint_strs[3], row_string(t, 3));
    EXPECT_EQ(r.paint_strs[5], "");
    EXPECT_EQ(r.base_rgb[5], kBlue) << "row 5 is painted state 2";
    EXPECT_EQ(r.n_dominant, 1u);

    // A double wall: the same three points twice, in both windings.
    Grid wall = g;
    wall.f.conservativeResize(33, 3);
    wall.f.row(32) << g.f(5, 0), g.f(5, 2), g.f(5, 1);
    m = match_faces(wall.v, wall.f, after.v, after.f);
    // The reversed face now has two candidates: row 5 with the opposite winding, and row 32 with
    // the same corners in the same order. The same winding must win.
    EXPECT_EQ(m.src[5], 32);
    EXPECT_EQ(m.perm[5], 0);
    EXPECT_FALSE(m.mirror[5]);
}

TEST(PaintRepairMatch, TolerantPassAndOrphans) {
    const Grid g = grid();
    const PaintTable t = table_of(g);
    struct Case {
        double shift;
        bool matched;
    };
    for (const Case c : {Case{0.05, true}, Case{0.12, false}}) {
        // Face 9 gets its own three points, moved along z.
        Grid after = g;
        // conservativeResize keeps the 25 points already there. The face needs points of its own,
        // because moving shared ones would shift its neighbours too and spoil some of the 31 exact
        // matches.
        after.v.conservativeResize(28, 3);
        for (int k = 0; k < 3; ++k) {
            after.v.row(25 + k) = g.v.row(g.f(9, k));
            after.v(25 + k, 2) += c.shift;
            after.f(9, k) = 25 + k;
        }
        const FaceMatch m = match_faces(g.v, g.f, after.v, after.f);
        EXPECT_EQ(m.stats.n_exact, 31u);
        if (c.matched) {
            EXPECT_EQ(m.src[9], 9);
            EXPECT_NEAR(m.residual[9], 0.05, 1e-6);
            EXPECT_EQ(m.stats.n_tolerant, 1u);
        } else {
            EXPECT_EQ(m.src[9], -1);
            EXPECT_EQ(m.stats.n_orphan, 1u);
            const RebuiltTable r = rebuild_table(t, std::nullopt, m, after.v, after.f);
            EXPECT_EQ(r.paint_strs[9], "");
            EXPECT_EQ(r.base_rgb[9], kBlue) << "the nearest row is row 9 itself, state 2";
        }
    }
}

TEST(PaintRepairMatch, FilledHoleCapsAndBadRows) {
    const Grid g = grid();
    const PaintTable t = table_of(g);
    // A face added by hole filling, above row 5's triangle, and a cap entry in the sidecar.
    Grid after = g;
    after.v.conservativeResize(28, 3);
    // The triangle hangs 0.5 above the upper half of the square from x = 2 to 3, which is row 5.
    // That is too far for the tolerant pass.
    after.v.row(25) << 2.1, 0.2, 0.5;
    after.v.row(26) << 2.8, 0.9, 0.5;
    after.v.row(27) << 2.1, 0.9, 0.5;
    after.f.conservativeResize(33, 3);
    after.f.row(32) << 25, 26, 27;
    std::vector<std::int32_t> sidecar(32);
    for (int i = 0; i < 32; ++i) sidecar[static_cast<std::size_t>(i)] = i;
    // The sidecar is indexed by the faces before the repair and holds table rows. Face 0 still
    // matches, yet without a row it is handled like an unmatched face; with face 32 that makes two
    // dominant colours.
    sidecar[0] = SRC_NONE;
    const FaceMatch m = match_faces(g.v, g.f, after.v, after.f);
    EXPECT_EQ(m.src[32], -1);
    const RebuiltTable r = rebuild_table(t, sidecar, m, after.v, after.f);
    EXPECT_EQ(r.paint_strs[32], "");
    EXPECT_EQ(r.base_rgb[32], kBlue) << "nearest row 5 carries state 2";
    EXPECT_EQ(r.paint_strs[0], "");
    EXPECT_EQ(r.base_rgb[0], kGrey) << "nearest row 0 is unpainted";
    EXPECT_EQ(r.n_dominant, 2u);

    // A mirrored face of a row whose state is beyond the palette keeps the base colour.
    Grid mirrored = g;
    // Row 2 holds "0C", state 3, while the palette has entries for states 1 and 2, so no palette
    // colour can replace the base.
    mirrored.f.row(2) << g.f(2, 0), g.f(2, 2), g.f(2, 1);
    const RebuiltTable beyond = rebuild_table(t, std::nullopt, match_faces(g.v, g.f, mirrored.v, mirrored.f), mirrored.v, mirrored.f);
    EXPECT_EQ(beyond.base_rgb[2], kGrey);

    // Provenance beyond the table fails with a translatable text.
    sidecar[4] = 40;
    try {
        rebuild_table(t, sidecar, m, after.v, after.f);
        FAIL() << "no error";
    } catch (const core::TextError& e) {
        EXPECT_EQ(e.context(), "paint");
        EXPECT_STREQ(e.what(), "rebuild_table: provenance outside the table (40 >= 32)");
    }
}
