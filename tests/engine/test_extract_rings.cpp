/*
 * Checks how a band of selected faces is recognised as a ring, and how body, ring and head are
 * then cut apart, on meshes small enough to count by hand. The finger and torus builders lay out
 * their faces in a fixed order, so a test picks a band by arithmetic on face ids and predicts the
 * head with the same formula. The classification tests look at the verdict and its loops, while
 * the extraction test feeds a classified ring into the cutting step and compares volumes. The cap
 * border comparison is exercised alone, on a hand-written square.
 */
#include "extract/ring_classification.hpp"

#include "extract/extract_files.hpp"
#include "extract/ring_extraction.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"

#include "smart_select/fill_protection.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace morcela;
using namespace morcela::extract;
namespace ss = morcela::smart_select;

namespace {

// A closed finger along z: rings of S points, radius shrinking upwards, a pole at each end.
// Faces: the bottom fan (S), then 2 S per band between ring k and ring k + 1, then the top fan.
// With a seam ring, the faces above it use a copy of that ring whose first share of points is
// moved off by 0.01 mm (an open seam).
struct Finger {
    ss::PointArray pts;
    ss::FaceArray faces;
    ss::FaceAdjacency adj;
    int S, N;
    // Takes the bands from `from` up to but not including `to`. The leading S skips the bottom
    // fan: with S = 24, bands(5, 8) covers the ids 264 to 407. An empty `keep` takes the whole
    // range; otherwise it is asked with each face id and can leave holes in the band.
    ss::FaceSet bands(int from, int to, std::function<bool(int)> keep = {}) const {
        std::vector<ss::FaceId> ids;
        for (int f = S + 2 * S * from; f < S + 2 * S * to; ++f)
            if (!keep || keep(f)) ids.push_back(f);
        return ss::FaceSet::from_unsorted(ids);
    }
};

// Point 0 is the bottom pole, ring i starts at 1 + i * S, the top pole sits at 1 + N * S and the
// seam copy, if there is one, follows it. The tests compute ids and counts from this layout, so a
// change here has to be carried into them.
Finger finger(int S = 24, int N = 16, int seam_ring = -1, double seam_share = 0.0) {
    Finger g;
    g.S = S;
    g.N = N;
    const int extra = seam_ring >= 0 ? S : 0;
    g.pts.resize(2 + N * S + extra, 3);
    g.pts.row(0) << 0, 0, -2;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < S; ++j) {
            // Ring 5 comes out at z = 10 with radius 9.5, ring 8 at z = 16 with radius 8. The z
            // values are what the loop checks compare with.
            const double z = 2.0 * i, r = 12.0 - 0.25 * z, a = 2 * M_PI * j / S;
            g.pts.row(1 + i * S + j) << r * std::cos(a), r * std::sin(a), z;
        }
    const int top = 1 + N * S;
    g.pts.row(top) << 0, 0, 2.0 * N;
    for (int j = 0; j < extra; ++j) {
        g.pts.row(top + 1 + j) = g.pts.row(1 + seam_ring * S + j);
        // With S = 20 and a share of 0.3, the points 0 to 5 are lifted and the other 14 still
        // coincide with the ring they were copied from.
        if (j < seam_share * S) g.pts(top + 1 + j, 2) += 0.01;
    }
    // Turns ring and column into a point index; the column wraps, so j + 1 closes the ring.
    // `upper` is true when the asking face lies above ring i, which is the only case that gets the
    // seam copy.
    auto at = [&](int i, int j, bool upper) {
        j %= S;
        if (seam_ring >= 0 && i == seam_ring && upper) return top + 1 + j;
        return 1 + i * S + j;
    };
    std::vector<std::array<int, 3>> f;
    // The ring points run backwards here and forwards in the top fan, so that both fans face
    // outward like the bands between them.
    for (int j = 0; j < S; ++j) f.push_back({0, at(0, j + 1, false), at(0, j, false)});
    for (int i = 0; i + 1 < N; ++i)
        for (int j = 0; j < S; ++j) {
            f.push_back({at(i, j, true), at(i, j + 1, true), at(i + 1, j + 1, false)});
            f.push_back({at(i, j, true), at(i + 1, j + 1, false), at(i + 1, j, false)});
        }
    for (int j = 0; j < S; ++j) f.push_back({top, at(N - 1, j, true), at(N - 1, j + 1, true)});
    g.faces.resize(Eigen::Index(f.size()), 3);
    for (std::size_t k = 0; k < f.size(); ++k) g.faces.row(Eigen::Index(k)) << f[k][0], f[k][1], f[k][2];
    // The adjacency sees point indices and no coordinates, so faces on the two sides of a seam are
    // not neighbours, even where the copied points coincide with the originals.
    g.adj = ss::build_adjacency_only(g.faces, f.size());
    return g;
}

// A torus of major radius 20 and tube radius 5, wound outward.
Finger torus(int S = 32, int T = 12) {
    Finger g;
    // The fields are reused: S counts steps around the main circle and N the points around the
    // tube. bands() does not fit this mesh, because it has no bottom fan to skip.
    g.S = S;
    g.N = T;
    g.pts.resize(S * T, 3);
    for (int i = 0; i < S; ++i)
        for (int j = 0; j < T; ++j) {
            const double u = 2 * M_PI * i / S, v = 2 * M_PI * j / T;
            g.pts.row(i * T + j) << (20 + 5 * std::cos(v)) * std::cos(u), (20 + 5 * std::cos(v)) * std::sin(u),
                5 * std::sin(v);
        }
    g.faces.resize(2 * S * T, 3);
    int k = 0;
    for (int i = 0; i < S; ++i)
        for (int j = 0; j < T; ++j) {
            // Both directions wrap, which leaves the torus without a border.
            const int a = i * T + j, b = ((i + 1) % S) * T + j, c = ((i + 1) % S) * T + (j + 1) % T,
                      d = i * T + (j + 1) % T;
            g.faces.row(k++) << a, b, c;
            g.faces.row(k++) << a, c, d;
        }
    g.adj = ss::build_adjacency_only(g.faces, std::size_t(g.faces.rows()));
    return g;
}

}  // namespace

TEST(RingClassification, BandAroundAFingerIsARingWithItsHead) {
    const Finger g = finger();
    const ss::FaceSet band = g.bands(5, 8);
    const Classification c = classify_components(g.pts, g.faces, band, g.adj);
    ASSERT_TRUE(c.error.empty()) << c.error;
    ASSERT_EQ(c.rings.size(), 1u);
    EXPECT_TRUE(c.ordinary.empty());
    // Seven bands lie above ring 8 (15 in all, less 8), so the head has 2 * 24 * 7 + 24 = 360
    // faces.
    const RingCase& r = c.rings[0].ring;
    // The head is everything above ring 8: its bands and the top fan.
    EXPECT_EQ(r.head_ids.size(), std::size_t(2 * g.S * (g.N - 1 - 8) + g.S));
    // The last face belongs to the top fan, so this fails if the head were taken from the other
    // side of the band.
    EXPECT_TRUE(r.head_ids.contains(ss::FaceId(g.faces.rows() - 1)));
    EXPECT_NEAR(r.outer_pts.col(2).mean(), 10.0, 1e-9);
    EXPECT_NEAR(r.inner_pts.col(2).mean(), 16.0, 1e-9);
    EXPECT_EQ(r.loop_kinds, (std::vector<LoopKind>{LoopKind::Outer, LoopKind::Inner}));
    EXPECT_TRUE(r.swallow_ids.empty());
}

TEST(RingClassification, IslandInTheBandIsSwallowed) {
    const Finger g = finger();
    // Two neighbouring faces of the band left out: a small island inside a third loop.
    const int hole = g.S + 2 * g.S * 6 + 4;
    // Band 6 starts at id 24 + 48 * 6 = 312, so ids 316 and 317 are the two triangles of one quad,
    // one band away from either edge of the selection.
    const ss::FaceSet band = g.bands(5, 8, [&](int f) { return f != hole && f != hole + 1; });
    const Classification c = classify_components(g.pts, g.faces, band, g.adj);
    ASSERT_TRUE(c.error.empty()) << c.error;
    ASSERT_EQ(c.rings.size(), 1u);
    EXPECT_EQ(c.rings[0].ring.swallow_ids, (ss::FaceSet{hole, hole + 1}));
    EXPECT_EQ(c.rings[0].ring.loop_kinds.back(), LoopKind::Island);
}

TEST(RingClassification, OrdinaryAndRefusedShapes) {
    // A strip around the tube of a torus: both loops border the same region.
    const Finger t = torus();
    std::vector<ss::FaceId> strip;
    // Each step around the main circle adds 2 * N faces, so the first 72 ids form a closed sleeve
    // three steps long. Removing it leaves one connected remainder, so there is no enclosed side
    // to call a head.
    for (int f = 0; f < 2 * 3 * t.N; ++f) strip.push_back(f);
    const Classification c = classify_components(t.pts, t.faces, ss::FaceSet::from_unsorted(strip), t.adj);
    EXPECT_TRUE(c.error.empty()) << c.error;
    EXPECT_TRUE(c.rings.empty());
    EXPECT_EQ(c.ordinary.size(), 1u);

    // Two bands on one finger: the upper ring lies in the region the lower one encloses.
    const Finger g = finger();
    const Classification nested =
        classify_components(g.pts, g.faces, ss::set_union(g.bands(2, 4), g.bands(9, 11)), g.adj);
    // One nested ring refuses the whole selection: the lower band would be a ring by itself, yet
    // no ring is returned.
    EXPECT_EQ(nested.error, MSG_NESTED);
    EXPECT_TRUE(nested.rings.empty());
}

// The inner loop is met at 14 of its 20 points, 70 %. That is below the strict share of 90 % and
// above the relaxed one of 50 %, so the outcome depends on whether the question may be asked and
// how it is answered.
TEST(RingClassification, RelaxedTrialAsksOnlyInPatchMode) {
    // The head meets 70 % of the inner loop: the rest of the seam is open.
    const Finger g = finger(20, 16, 8, 0.3);
    const ss::FaceSet band = g.bands(5, 8);
    struct Case {
        FillMode mode;
        bool answer;
        bool asked;
        std::size_t rings;
        bool error;
    };
    // Declining in Patch mode ends quietly, with neither ring nor error; Interlocking never asks
    // and reports the missing inner region instead.
    for (const Case k : {Case{FillMode::Patch, true, true, 1, false}, Case{FillMode::Patch, false, true, 0, false},
                         Case{FillMode::Interlocking, true, false, 0, true}}) {
        bool relaxed = true;  // asking resets it
        // The callback gets percentages, so -1 can only mean that it was not called.
        double best = -1, required = -1;
        const Classification c = classify_for_panel(g.pts, g.faces, band, g.adj, k.mode, true, relaxed,
                                                    [&](double b, double r) {
                                                        best = b;
                                                        required = r;
                                                        return k.answer;
                                                    });
        EXPECT_EQ(best >= 0, k.asked);
        if (k.asked) {
            EXPECT_NEAR(best, 70.0, 1e-9);
            EXPECT_NEAR(required, 90.0, 1e-9);
        }
        EXPECT_EQ(relaxed, k.asked && k.answer);
        EXPECT_EQ(c.rings.size(), k.rings);
        EXPECT_EQ(!c.error.empty(), k.error);
        if (k.error) {
            EXPECT_EQ(c.error, MSG_NO_INNER_REGION);
        }
    }
    EXPECT_DOUBLE_EQ(inner_fraction_for(true), 0.5);
    EXPECT_DOUBLE_EQ(inner_fraction_for(false), 0.9);
}

TEST(RingExtraction, RingAndHeadComeOutClosed) {
    const Finger g = finger();
    const ss::FaceSet band = g.bands(5, 8);
    const Classification c = classify_components(g.pts, g.faces, band, g.adj);
    ASSERT_EQ(c.rings.size(), 1u);
    const RingCase& rc = c.rings[0].ring;
    std::vector<ss::FaceId> rest;
    for (ss::FaceId f = 0; f < ss::FaceId(g.faces.rows()); ++f)
        if (!band.contains(f) && !rc.head_ids.contains(f)) rest.push_back(f);
    // The body handed to the extraction is what remains after band and head are taken out, still
    // open along the outer loop.
    const geom::IndexedMesh body = plain_mesh(g.pts, g.faces, rest);
    geom::IndexedMesh whole;
    whole.V = g.pts;
    whole.F = g.faces;
    const double volume = geom::signed_volume(whole);
    const WorkingData data{&g.pts, &g.faces, nullptr, nullptr};
    for (const FillMode mode : {FillMode::Patch, FillMode::Interlocking}) {
        RingSettings s;
        s.fill_mode = mode;
        s.tenon_enabled = false;
        std::vector<std::string> steps;
        const RingPieces p = extract_annular_component(data, band, rc, body, std::nullopt,
                                                       [&](const std::string& t) { steps.push_back(t); }, " (1/1)", s);
        double sum = 0.0;
        for (const geom::IndexedMesh* m : {&p.body, &p.ring, &p.head}) {
            // Points with identical coordinates are merged first, since a seam whose two sides
            // hold their own copies of a point would count as open.
            const geom::IndexedMesh w = geom::weld_identical_points(*m);
            EXPECT_TRUE(geom::edge_report(w).closed_manifold()) << fill_mode_name(mode);
            EXPECT_GT(geom::signed_volume(w), 0.0) << fill_mode_name(mode);
            sum += geom::signed_volume(w);
        }
        // A gap or an overlap between the three pieces would shift the sum away from the volume of
        // the uncut finger.
        EXPECT_NEAR(sum, volume, 1e-6 * volume) << fill_mode_name(mode);
        EXPECT_EQ(steps.front(), "Building annular meshes (1/1)...");
        EXPECT_EQ(steps.back(), "Sewing outer cap (1/1)...");
    }
}

TEST(RingExtraction, CapBorderMustBeTheLoop) {
    // A square of four points and its two-triangle cap; a fifth point on the border breaks it.
    Eigen::MatrixX3d loop(4, 3);
    loop << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
    geom::IndexedMesh cap;
    cap.V = loop;
    cap.F.resize(2, 3);
    cap.F << 0, 1, 2, 0, 2, 3;
    BorderMatch m = _cap_border_match(cap, loop);
    EXPECT_TRUE(m.match);
    EXPECT_EQ(m.hits, 4u);
    cap.V.conservativeResize(5, 3);
    // The new point halves the edge from point 0 to point 1 without changing the shape. The four
    // loop points are still found, but the border now has five vertices, so the hit count alone
    // cannot decide the match.
    cap.V.row(4) << 0.5, 0, 0;
    cap.F.resize(3, 3);
    cap.F << 0, 4, 2, 4, 1, 2, 0, 2, 3;
    m = _cap_border_match(cap, loop);
    EXPECT_FALSE(m.match);
    EXPECT_EQ(m.border_vertices, 5u);
    EXPECT_EQ(m.hits, 4u);
    // An empty cap must not pass merely because it has no border vertex that disagrees.
    EXPECT_FALSE(_cap_border_match(geom::IndexedMesh{}, loop).match);
}
