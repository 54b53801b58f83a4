/*
 * Re-encodes the colours of a fine triangle soup onto a coarser mesh and checks the paint strings,
 * colours and statistics that come back per face. The tests build a flat body whose faces and
 * coloured leaves cover the same ground, and pass it to reencode_paint_on_mesh with a one-row
 * table. Two tests compare runs with each other: 512 faces against 511, and in-process encoding
 * against a shell script that takes the helper's place through the environment.
 */
#include "core/text_error.hpp"
#include "paint/paint_reencode.hpp"

#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace morcela;
using namespace morcela::paint;
namespace fs = std::filesystem;

namespace {

// Grey is the base colour of the test table, red and blue are its palette, so a face wholly in one
// of them comes back as "", "4" or "8".
const Rgb8 kGrey{128, 128, 128};
const Rgb8 kRed{255, 0, 0};
const Rgb8 kBlue{0, 0, 255};

PaintTable one_row_table() {
    PaintTable t;
    t.base_rgb = {kGrey};
    t.palette = {kRed, kBlue};
    return t;
}

void add_leaf(FineRender& fine, const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
              const Rgb8& rgb) {
    fine.soup.append_triangle({Point3{a.x(), a.y(), a.z()}, Point3{b.x(), b.y(), b.z()}, Point3{c.x(), c.y(), c.z()}}, rgb);
    // Source rows run parallel to the soup's triangles, so each triangle needs its entry; 0 is the
    // single row of one_row_table.
    fine.src_of_fine.push_back(0);
}

// An n x n grid of unit squares on z = 0; colour_of(x, y) colours the fine leaves, 4 per square.
struct Body {
    Eigen::MatrixX3d points;
    Eigen::MatrixX3i faces;
    FineRender fine;
};

// Points are numbered row by row. The leaves use half the spacing of the faces over the same
// square, so a colour border can run through the middle of a face.
template <class Colour>
Body grid_body(int n, Colour colour_of) {
    Body b;
    b.points.resize((n + 1) * (n + 1), 3);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) b.points.row(j * (n + 1) + i) << i, j, 0;
    b.faces.resize(2 * n * n, 3);
    int k = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Point a has a + 1 to its right and a + n + 1 above it. With n = 6 the first square
            // gives the faces 0, 1, 8 and 0, 8, 7, both counter-clockwise seen from +z.
            const int a = j * (n + 1) + i;
            b.faces.row(k++) << a, a + 1, a + n + 2;
            b.faces.row(k++) << a, a + n + 2, a + n + 1;
        }
    for (int j = 0; j < 2 * n; ++j)
        for (int i = 0; i < 2 * n; ++i) {
            const double x = i * 0.5, y = j * 0.5;
            // Sampled at the centre of the half-unit cell, so a border on a multiple of 0.5 does
            // not hit a sample: around 3.5 the samples are 3.25 and 3.75.
            const Rgb8 c = colour_of(x + 0.25, y + 0.25);
            add_leaf(b.fine, {x, y, 0}, {x + 0.5, y, 0}, {x + 0.5, y + 0.5, 0}, c);
            add_leaf(b.fine, {x, y, 0}, {x + 0.5, y + 0.5, 0}, {x, y + 0.5, 0}, c);
        }
    return b;
}

}  // namespace

TEST(PaintReencode, SingleColourGivesOneLeafEverywhere) {
    const Body b = grid_body(6, [](double, double) { return kRed; });
    const ReencodeResult r = reencode_paint_on_mesh(b.points, b.faces, b.fine, one_row_table());
    EXPECT_EQ(r.stats.n_mixed, 0u);
    for (const std::string& s : r.paint_strs) EXPECT_EQ(s, "4");
    for (const Rgb8& c : r.dominant_rgb) EXPECT_EQ(c, kRed);
    for (const Rgb8& c : r.base_rgb) EXPECT_EQ(c, kGrey);
}

TEST(PaintReencode, BorderFacesAreEncodedAndOthersStayPlain) {
    // Left of x = 3.5 the base colour, right of it blue: the border crosses a column of faces.
    const Body b = grid_body(6, [](double x, double) { return x < 3.5 ? kGrey : kBlue; });
    const ReencodeResult r = reencode_paint_on_mesh(b.points, b.faces, b.fine, one_row_table());
    EXPECT_GT(r.stats.n_mixed, 0u);
    for (Eigen::Index f = 0; f < b.faces.rows(); ++f) {
        double xmin = 1e9, xmax = -1e9;
        for (int k = 0; k < 3; ++k) {
            xmin = std::min(xmin, b.points(b.faces(f, k), 0));
            xmax = std::max(xmax, b.points(b.faces(f, k), 0));
        }
        const auto i = static_cast<std::size_t>(f);
        if (xmax <= 1) {
            EXPECT_EQ(r.paint_strs[i], "") << f;
            EXPECT_EQ(r.dominant_rgb[i], kGrey) << f;
        }
        if (xmin >= 5) {
            EXPECT_EQ(r.paint_strs[i], "8") << f;
        }
    }
    // Faces touching the border keep both colours in their decoded trees.
    std::size_t two_states = 0;
    for (const std::string& s : r.paint_strs) {
        if (s.empty()) continue;
        bool zero = false, two = false;
        // The conditional yields one of the two flags as an lvalue: state 0 sets zero, and any
        // other state sets two.
        for (const UvLeaf& leaf : decode_leaves_uv(s)) (leaf.state == 0 ? zero : two) = true;
        if (zero && two) ++two_states;
    }
    EXPECT_GT(two_states, 0u);
}

TEST(PaintReencode, ParallelAndSequentialPathsAgree) {
    // Separate 1 mm faces 2 mm apart, each over a patch of red and blue leaves: every face is
    // mixed. 512 faces take the pool, 511 (one from the middle left out) the sequential path.
    const int cols = 23;
    auto build = [&](int count, int skip) {
        Body b;
        std::vector<Eigen::Vector3d> pts;
        std::vector<Eigen::Vector3i> tris;
        for (int c = 0; c < count; ++c) {
            if (c == skip) continue;
            const double x = 2.0 * (c % cols), y = 2.0 * (c / cols);
            // Taken from the points stored so far and not from 3 * c, because the skipped face
            // leaves no points behind.
            const int base = static_cast<int>(pts.size());
            pts.push_back({x, y, 0});
            pts.push_back({x + 1, y, 0});
            pts.push_back({x, y + 1, 0});
            tris.push_back({base, base + 1, base + 2});
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    // The patch runs from x - 0.25 to x + 1.25, past the face on both sides, and
                    // ends before the next patch begins at x + 1.75.
                    const double u = x - 0.25 + 0.375 * i, v = y - 0.25 + 0.375 * j;
                    // For column i the left side is x plus -0.06, 0.315, 0.69 or 1.065, and the
                    // limit is x plus 0.45, 0.55 or 0.65. Columns 0 and 1 are red, 2 and 3 blue,
                    // and the border crosses the face at x + 0.5.
                    const Rgb8 colour = (u + 0.19 < x + 0.45 + 0.1 * (c % 3)) ? kRed : kBlue;
                    add_leaf(b.fine, {u, v, 0}, {u + 0.375, v, 0}, {u + 0.375, v + 0.375, 0}, colour);
                    add_leaf(b.fine, {u, v, 0}, {u + 0.375, v + 0.375, 0}, {u, v + 0.375, 0}, colour);
                }
        }
        b.points.resize(static_cast<Eigen::Index>(pts.size()), 3);
        for (std::size_t i = 0; i < pts.size(); ++i) b.points.row(static_cast<Eigen::Index>(i)) = pts[i].transpose();
        b.faces.resize(static_cast<Eigen::Index>(tris.size()), 3);
        for (std::size_t i = 0; i < tris.size(); ++i) b.faces.row(static_cast<Eigen::Index>(i)) = tris[i].transpose();
        return b;
    };
    const Body full = build(512, -1);
    // Face 200 sits in column 16 of row 8, inside the layout, so both bodies span the same extent;
    // their detail floors are expected to be equal as well.
    const Body less = build(512, 200);
    const ReencodeResult a = reencode_paint_on_mesh(full.points, full.faces, full.fine, one_row_table());
    const ReencodeResult b = reencode_paint_on_mesh(less.points, less.faces, less.fine, one_row_table());
    EXPECT_EQ(a.stats.n_mixed, 512u);
    EXPECT_TRUE(a.stats.multiprocessing);
    EXPECT_EQ(b.stats.n_mixed, 511u);
    EXPECT_FALSE(b.stats.multiprocessing);
    EXPECT_DOUBLE_EQ(a.stats.floor_mm, b.stats.floor_mm);
    std::size_t split = 0;
    for (std::size_t f = 0, g = 0; f < 512; ++f) {
        // g does not advance here, so face 201 of the full body is compared with face 200 of the
        // smaller one.
        if (f == 200) continue;
        EXPECT_EQ(a.paint_strs[f], b.paint_strs[g]) << f;
        if (a.paint_strs[f].find('3') != std::string::npos) ++split;
        ++g;
    }
    EXPECT_GT(split, 100u) << "the faces' trees are subdivided";
}

TEST(PaintReencode, RefusesBadInput) {
    const Body b = grid_body(2, [](double, double) { return kRed; });
    struct Case {
        Eigen::MatrixX3i faces;
        FineRender fine;
        int divisor;
        const char* text;
    };
    FineRender no_rgb = b.fine;
    no_rgb.soup.rgb.clear();
    const std::vector<Case> cases = {
        {Eigen::MatrixX3i(0, 3), b.fine, 3000, "the decimated mesh is empty or names a missing point"},
        {b.faces, no_rgb, 3000, "the fine render has no colours"},
        {b.faces, b.fine, 0, "invalid detail target"},
    };
    for (const Case& c : cases) {
        try {
            reencode_paint_on_mesh(b.points, c.faces, c.fine, one_row_table(), c.divisor);
            ADD_FAILURE() << c.text;
        } catch (const core::TextError& e) {
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.context(), "paint");
        }
    }
    int calls = 0;
    // The callback answers true from its first call, so a single poll is enough to end the run
    // with Cancelled.
    EXPECT_THROW(reencode_paint_on_mesh(b.points, b.faces, b.fine, one_row_table(), 3000, std::nullopt, {},
                                        [&] { return ++calls > 0; }),
                 Cancelled);
}

namespace {

// A stand-in for the helper: answers every mixed face with "4" and state 1, or with a face
// count one too many when FAKE_MODE is "count".
constexpr const char* kFakeEncoder = R"(#!/bin/sh
nf=$(od -An -t d8 -j 8 -N 8 "$1" | tr -d ' ')
[ "${FAKE_MODE:-ok}" = count ] && nf_out=$((nf + 1)) || nf_out=$nf
le() { printf "\\$(printf '%03o' "$1")\000\000\000\000\000\000\000"; }
{
  printf 'MCPR\001\000\000\000'; le "$nf_out"
  i=0; while [ "$i" -lt "$nf" ]; do printf '\001\000\000\000'; i=$((i + 1)); done
  i=0; while [ "$i" -le "$nf" ]; do le "$i"; i=$((i + 1)); done
  i=0; while [ "$i" -lt "$nf" ]; do printf '4'; i=$((i + 1)); done
} > "$2"
echo "P 1"
)";

}  // namespace

TEST(PaintReencode, HelperAnswersAreUsedOrRefused) {
    const Body b = grid_body(6, [](double x, double) { return x < 3.5 ? kGrey : kBlue; });
    // The in-process reference has to be taken before the variable below points to the script.
    const ReencodeResult local = reencode_paint_on_mesh(b.points, b.faces, b.fine, one_row_table());
    ASSERT_GT(local.stats.n_mixed, 0u);
    ASSERT_LT(local.stats.n_mixed, 200u);
    const fs::path dir = test::scratch_dir("reencode_helper");
    const fs::path exe = dir / "compute_color";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before it is run.
    std::ofstream(exe) << kFakeEncoder;
    fs::permissions(exe, fs::perms::owner_all);
    test::ScopedEnv helper("MORCELA_COMPUTE_COLOR_EXE", exe.string());
    {
        // In this block the script writes nf + 1 into the header while its arrays still hold nf
        // entries. The answer must be dropped and the strings encoded locally.
        test::ScopedEnv mode("FAKE_MODE", "count");
        const ReencodeResult refused = reencode_paint_on_mesh(b.points, b.faces, b.fine, one_row_table());
        EXPECT_FALSE(refused.stats.via_exe);
        EXPECT_EQ(refused.paint_strs, local.paint_strs);
    }
    const ReencodeResult served = reencode_paint_on_mesh(b.points, b.faces, b.fine, one_row_table());
    EXPECT_TRUE(served.stats.via_exe);
    std::size_t fours = 0;
    for (std::size_t f = 0; f < served.paint_strs.size(); ++f) {
        // Faces that are not mixed keep the local string; where the two runs differ, the string
        // must be the helper's "4".
        if (local.paint_strs[f] != served.paint_strs[f]) {
            EXPECT_EQ(served.paint_strs[f], "4") << f;
            ++fours;
        }
    }
    EXPECT_GT(fours, 0u) << "the mixed faces took the helper's strings";
}
