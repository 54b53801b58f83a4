/*
 * Checks the analysis of a triangle soup from counting its pieces to sorting them into bodies,
 * cavities and debris. Soup assembles points and faces by hand; count_pieces labels the faces by
 * piece and lists the open edges, run_pre_analysis adds figures for each piece, classify sorts the
 * pieces by a size limit, and apply_manual_choices changes that sorting by hand. The count is
 * compared with a separate edge table under several hash multipliers, so hash collisions must not
 * alter it. Piece numbers in the triage tests follow the order in which the boxes were added.
 */
#include "analyse/mesh_edges.hpp"
#include "analyse/pre_analysis.hpp"
#include "io/stl.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

using namespace morcela;
using namespace morcela::analyse;

namespace {

// Points and faces in the sewn layout, built piece by piece.
struct Soup {
    // Flat x, y, z triples, and below them flat corner triples; a point's id is its position
    // divided by three.
    std::vector<float> points;
    std::vector<std::int64_t> faces;

    // Adds a point without looking for an equal one, so pieces touch only where a test reuses an
    // id. Coordinates are narrowed to float here.
    std::int64_t point(double x, double y, double z) {
        points.insert(points.end(), {float(x), float(y), float(z)});
        return std::int64_t(points.size() / 3) - 1;
    }
    void tri(std::int64_t a, std::int64_t b, std::int64_t c) { faces.insert(faces.end(), {a, b, c}); }
    // A closed box, faces outward (or inward), 12 triangles.
    void box(std::array<double, 3> lo, std::array<double, 3> hi, bool inward = false, bool hole = false) {
        // The three low bits of i choose between lo and hi for x, y and z: corner 5 (binary 101)
        // has high x, low y and high z. The eight points are new on each call, so two boxes never
        // share an edge.
        std::int64_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = point(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]);
        // Two triangles for each side, wound so that the normals point out: 0, 2, 3 on the low z
        // side gives a normal along -z.
        const int t[12][3] = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                              {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
        // Swapping the last two corners turns a face round. A hole leaves out triangle 0, 2, 3,
        // which opens three edges: two box edges and the diagonal 0-3 of that side.
        for (int f = hole ? 1 : 0; f < 12; ++f) inward ? tri(v[t[f][0]], v[t[f][2]], v[t[f][1]]) : tri(v[t[f][0]], v[t[f][1]], v[t[f][2]]);
    }
    std::int64_t n_points() const { return std::int64_t(points.size() / 3); }
    std::size_t n_faces() const { return faces.size() / 3; }
};

// Runs without an interrupt callback, so a result is expected; the interrupted run has its own
// test at the end.
PreAnalysisResult analyse_soup(const Soup& s) {
    auto r = run_pre_analysis("test.stl", s.points, s.faces);
    EXPECT_TRUE(r.has_value());
    return *r;
}

// Exact reference: components of the existing edge table, and its one-face edges.
std::pair<std::vector<std::int32_t>, std::size_t> reference_count(const Soup& s) {
    Eigen::MatrixX3i F(Eigen::Index(s.n_faces()), 3);
    for (std::size_t i = 0; i < s.faces.size(); ++i) F(Eigen::Index(i / 3), Eigen::Index(i % 3)) = int(s.faces[i]);
    const EdgeTable edges(F, s.n_points());
    std::int32_t count = 0;
    auto labels = manifold_face_components(edges, s.n_faces(), &count);
    std::size_t open = 0;
    // An edge is open when exactly one face uses it. Edges with three or more faces are neither
    // open here nor a link between pieces.
    edges.for_each_edge([&](std::uint32_t, std::uint32_t, const std::uint32_t*, std::size_t n) { open += n == 1; });
    return {labels, open};
}

// Hash multipliers: the real one, and ones that put many different edges under one hash.
const std::uint64_t kMults[] = {MULT, 0, 1, 3};

}  // namespace

TEST(PreAnalysisCount, PieceCountTable) {
    struct Case {
        const char* name;
        Soup soup;
        std::int64_t pieces;
        // Open edges expected for each piece, indexed by piece label.
        std::vector<std::int64_t> open_per_piece;
    };
    std::vector<Case> cases;
    cases.push_back({"no face", {}, 0, {}});
    {
        Soup s;
        s.tri(s.point(0, 0, 0), s.point(1, 0, 0), s.point(0, 1, 0));
        cases.push_back({"one triangle", s, 1, {3}});
    }
    {
        Soup s;
        const auto a = s.point(0, 0, 0), b = s.point(1, 0, 0), c = s.point(0, 1, 0), d = s.point(1, 1, 0);
        s.tri(a, b, c);
        s.tri(b, d, c);
        // Six face sides less the two that meet on edge b-c leave four open.
        cases.push_back({"two sharing an edge", s, 1, {4}});
    }
    {
        Soup s;
        const auto a = s.point(0, 0, 0), b = s.point(1, 0, 0);
        // Three faces on edge a-b do not join through it, so each is a piece of its own. The
        // shared edge is not open either, which leaves two open edges for each face instead of
        // three.
        for (int k = 0; k < 3; ++k) s.tri(a, b, s.point(0.5, std::cos(k), std::sin(k)));
        cases.push_back({"three on one edge", s, 3, {2, 2, 2}});
    }
    {
        Soup s;
        const auto a = s.point(0, 0, 0);
        // Only point a is common. Pieces join across edges, so a shared corner keeps the triangles
        // apart and all three edges of each stay open.
        s.tri(a, s.point(1, 0, 0), s.point(0, 1, 0));
        s.tri(a, s.point(-1, 0, 0), s.point(0, -1, 0));
        cases.push_back({"two sharing a corner", s, 2, {3, 3}});
    }
    {
        Soup s;
        s.box({0, 0, 0}, {1, 1, 1});
        cases.push_back({"closed cube", s, 1, {0}});
    }
    for (const auto& c : cases)
        for (const auto mult : kMults) {
            SCOPED_TRACE(std::string(c.name) + ", multiplier " + std::to_string(mult));
            const auto n = count_pieces(c.soup.faces, c.soup.n_points(), mult);
            EXPECT_EQ(n.n_pieces, c.pieces);
            EXPECT_EQ(n.labels.size(), c.soup.n_faces());
            ASSERT_EQ(n.boundary.face.size(), n.boundary.slot.size());
            std::vector<std::int64_t> open(std::size_t(n.n_pieces), 0);
            // The boundary names faces, and the labels turn each face into its piece, so this also
            // checks that open edges land on the right piece and not just that their total fits.
            for (const auto f : n.boundary.face) ++open[std::size_t(n.labels[std::size_t(f)])];
            EXPECT_EQ(open, c.open_per_piece);
        }
}

TEST(PreAnalysisCount, ForcedCollisionsGiveTheExactCount) {
    // Boxes, a fan of three faces on one edge, loose and corner-sharing triangles, interleaved.
    Soup s;
    s.box({0, 0, 0}, {10, 10, 10});
    s.box({2, 2, 2}, {4, 4, 4}, true);
    s.box({20, 0, 0}, {21, 1, 1}, false, true);
    const auto a = s.point(30, 0, 0), b = s.point(31, 0, 0);
    for (int k = 0; k < 3; ++k) s.tri(a, b, s.point(30.5, std::cos(k), std::sin(k)));
    // Touches the fan at corner a alone. The soup then has seven pieces and twelve open edges: six
    // from the fan, three from this triangle and three from the box with a hole.
    s.tri(a, s.point(29, 0, 0), s.point(29, 1, 0));
    // Reverse the face order so that pieces do not sit in blocks.
    Soup r = s;
    // Moves whole faces and leaves the corner order inside each one alone, so the winding stays
    // the same and only the face numbers change.
    for (std::size_t f = 0; f < s.n_faces(); ++f)
        std::copy_n(s.faces.begin() + std::ptrdiff_t(3 * (s.n_faces() - 1 - f)), 3, r.faces.begin() + std::ptrdiff_t(3 * f));

    for (const Soup* soup : {&s, &r}) {
        const auto [labels, open] = reference_count(*soup);
        // Kept per soup, because the reversed one numbers its faces differently. Sets are compared
        // so that the order in which open edges are listed does not matter.
        std::set<std::pair<std::int64_t, std::int64_t>> boundary0;
        for (const auto mult : kMults) {
            SCOPED_TRACE("multiplier " + std::to_string(mult));
            const auto n = count_pieces(soup->faces, soup->n_points(), mult);
            // Equal label by label: the pieces must be numbered like the reference, not merely
            // split the same way.
            EXPECT_EQ(n.labels, labels);
            EXPECT_EQ(n.boundary.face.size(), open);
            std::set<std::pair<std::int64_t, std::int64_t>> boundary;
            for (std::size_t e = 0; e < n.boundary.face.size(); ++e) boundary.emplace(n.boundary.face[e], n.boundary.slot[e]);
            // This relies on MULT standing first in kMults; the other multipliers are then held to
            // its boundary.
            if (mult == MULT) boundary0 = boundary;
            EXPECT_EQ(boundary, boundary0);
        }
    }
}

TEST(PreAnalysisCount, RealMeshesMatchTheEdgeTable) {
    const auto path = test::shared_mesh("platform_6bodies_17k.stl");
    const auto holes = test::shared_mesh("elephant_holes_4k.stl");
    if (!path || !holes) GTEST_SKIP() << "shared meshes absent";
    for (const auto& [file, pieces_min] : {std::pair{*path, 6}, std::pair{*holes, 1}}) {
        const auto mesh = io::read_stl(file);
        Soup s;
        for (Eigen::Index i = 0; i < mesh.V.rows(); ++i) s.point(mesh.V(i, 0), mesh.V(i, 1), mesh.V(i, 2));
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) s.tri(mesh.F(f, 0), mesh.F(f, 1), mesh.F(f, 2));
        const auto [labels, open] = reference_count(s);
        for (const std::uint64_t mult : {MULT, std::uint64_t(1)}) {
            const auto n = count_pieces(s.faces, s.n_points(), mult);
            EXPECT_EQ(n.labels, labels);
            EXPECT_EQ(n.boundary.face.size(), open);
            // A lower bound only, since the exact number of pieces is already tied to the
            // reference labels.
            EXPECT_GE(n.n_pieces, pieces_min);
        }
        const auto r = analyse_soup(s);
        std::int64_t tris = 0;
        for (const auto t : r.n_tri) tris += t;
        // Each face belongs to one piece, so the triangle counts must add up to the whole mesh.
        EXPECT_EQ(tris, std::int64_t(s.n_faces()));
    }
}

TEST(PreAnalysisCount, RefusesBadIndices) {
    const std::vector<std::int64_t> faces{0, 1, 5};
    EXPECT_THROW(count_pieces(faces, 3), std::invalid_argument);
    // Two entries do not make a whole face.
    const std::vector<std::int64_t> ragged{0, 1};
    EXPECT_THROW(count_pieces(ragged, 3), std::invalid_argument);
    const std::vector<float> points(9, 0.f);
    const std::vector<std::int32_t> labels{4};
    const std::vector<std::int64_t> ok{0, 1, 2};
    // Label 4 is out of range when there is only one piece; points and faces are valid here, so
    // the label alone is refused.
    EXPECT_THROW(piece_stats(points, ok, labels, 1, nullptr), std::invalid_argument);
}

TEST(PreAnalysisStats, CubeVolumeAreaAndBox) {
    for (const bool inward : {false, true}) {
        Soup s;
        s.box({1, 2, 3}, {3, 4, 6}, inward);
        const auto r = analyse_soup(s);
        ASSERT_EQ(r.n_pieces, 1);
        // The volume is signed by the winding: sides 2, 2 and 3 give 12 outward and -12 inward.
        // The area, 2 * (4 + 6 + 6) = 32, does not depend on it.
        EXPECT_NEAR(r.volume[0], inward ? -12.0 : 12.0, 1e-9);
        EXPECT_NEAR(r.area[0], 2 * (4 + 6 + 6), 1e-9);
        EXPECT_EQ(r.open_edges[0], 0);
        EXPECT_EQ(r.n_tri[0], 12);
        EXPECT_NEAR(r.diag[0], std::sqrt(4 + 4 + 9.0), 1e-9);
        EXPECT_EQ(r.bmin[0], (std::array<double, 3>{1, 2, 3}));
        EXPECT_EQ(r.bmax[0], (std::array<double, 3>{3, 4, 6}));
    }
    Soup open;
    open.box({0, 0, 0}, {1, 1, 1}, false, true);
    const auto r = analyse_soup(open);
    EXPECT_EQ(r.open_edges[0], 3);
    // The missing triangle of the unit cube leaves two sides of length 1 and their diagonal, the
    // square root of 2.
    EXPECT_NEAR(r.open_len[0], 2 + std::sqrt(2.0), 1e-6);
}

TEST(PreAnalysisTriage, KindsOfPieces) {
    struct Case {
        const char* name;
        Soup soup;
        double limit_pct;
        std::int64_t bodies, cavities, inverted, thin, torn, debris;
    };
    std::vector<Case> cases;
    {
        Soup s;
        s.box({0, 0, 0}, {30, 30, 30});
        s.box({5, 5, 5}, {15, 15, 15}, true);
        cases.push_back({"inner shell", s, 10, 1, 1, 0, 0, 0, 0});
    }
    {
        Soup s;
        // The inward winding alone does not make a piece inverted or a cavity: the only piece of
        // the file still counts as a body.
        s.box({5, 5, 5}, {15, 15, 15}, true);
        cases.push_back({"file inside out", s, 10, 1, 0, 0, 0, 0, 0});
    }
    {
        Soup s;
        s.box({0, 0, 0}, {30, 30, 30});
        // Inward like a cavity but outside the large box, so it counts as inverted and goes to the
        // debris.
        s.box({50, 5, 5}, {60, 15, 15}, true);
        cases.push_back({"inverted outside", s, 10, 1, 0, 1, 0, 0, 1});
    }
    {
        Soup s;
        // Both plates have a diagonal of about 14.1, so size does not separate them; only the
        // thickness, 0.1 against 0.5, does.
        s.box({0, 0, 0}, {10, 10, 0.1});
        s.box({20, 0, 0}, {30, 10, 0.5});
        cases.push_back({"thin plate and thick plate", s, 10, 1, 0, 0, 1, 0, 1});
    }
    {
        Soup s;
        const auto a = s.point(0, 0, 0), b = s.point(10, 0, 0), c = s.point(10, 10, 0), d = s.point(0, 10, 0);
        // Two triangles with four open edges. The sheet is flat as well, yet it is counted as torn
        // and not as thin, while the box with three open edges stays a body.
        s.tri(a, b, c);
        s.tri(a, c, d);
        s.box({20, 0, 0}, {30, 10, 10}, false, true);
        cases.push_back({"open sheet torn, box with a hole kept", s, 10, 1, 0, 0, 0, 1, 1});
    }
    {
        Soup s;
        s.box({0, 0, 0}, {30, 30, 30});
        // Its diagonal is about 1.7 against 52 for the large box, some 3 percent and so under the
        // limit of 10.
        s.box({40, 0, 0}, {41, 1, 1});
        cases.push_back({"small piece is debris", s, 10, 1, 0, 0, 0, 0, 1});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = analyse_soup(c.soup);
        const auto t = classify(r, c.limit_pct);
        EXPECT_EQ(t.n_bodies(), c.bodies);
        EXPECT_EQ(t.n_cavities(), c.cavities);
        EXPECT_EQ(t.n_inverted_out(), c.inverted);
        EXPECT_EQ(t.n_thin(), c.thin);
        EXPECT_EQ(t.n_torn(), c.torn);
        EXPECT_EQ(t.n_debris, c.debris);
        std::int64_t kept_tris = 0;
        for (std::size_t p = 0; p < t.kept.size(); ++p)
            if (t.kept[p]) kept_tris += r.n_tri[p];
        // No triangle may be lost or counted twice between the kept pieces and the debris.
        EXPECT_EQ(kept_tris + t.debris_tris, r.face_count);
    }
}

TEST(PreAnalysisTriage, LimitIsInclusiveAndBodiesSortByDiagonal) {
    Soup s;
    s.box({0, 0, 0}, {3, 4, 0.0}, false);  // flat: diagonal 5, thin
    s.box({10, 0, 0}, {12, 2, 2});
    s.box({20, 0, 0}, {24, 4, 4});
    const auto r = analyse_soup(s);
    const double d1 = r.diag[1], d2 = r.diag[2];
    // The limit is a percentage of the largest diagonal. Here d1 / d2 is one half, so 50 percent
    // puts the limit exactly on piece 1, which must still count as big.
    const auto t = classify(r, 100.0 * d1 / d2);
    EXPECT_TRUE(t.big[1]);
    // Largest first. Piece 0, with a diagonal of 5, would stand between the two but is left out
    // for being flat.
    EXPECT_EQ(t.bodies, (std::vector<std::int64_t>{2, 1}));
    const auto none = classify(PreAnalysisResult{}, 5);
    EXPECT_EQ(none.n_bodies(), 0);
    EXPECT_EQ(none.limit_mm, 0.0);
}

TEST(PreAnalysisTriage, ManualChoices) {
    Soup s;
    s.box({0, 0, 0}, {30, 30, 30});         // 0: host
    s.box({5, 5, 5}, {15, 15, 15}, true);   // 1: its shell
    s.box({40, 0, 0}, {60, 20, 20});        // 2: second body
    s.box({70, 0, 0}, {72, 2, 2});          // 3: debris
    const auto r = analyse_soup(s);
    const auto t = classify(r, 10);
    ASSERT_EQ(t.bodies, (std::vector<std::int64_t>{0, 2}));
    ASSERT_EQ(t.hosts, (std::map<std::int64_t, std::int64_t>{{1, 0}}));

    // The arguments are the pieces to drop, then those to keep. Pieces -1 and 99 do not exist and
    // are ignored, not recorded.
    const auto same = apply_manual_choices(r, t, {-1, 99}, {});
    EXPECT_TRUE(same.manual_drop.empty());
    EXPECT_EQ(same.bodies, t.bodies);

    const auto dropped = apply_manual_choices(r, t, {0}, {});
    EXPECT_EQ(dropped.bodies, (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(dropped.kept[0]);
    EXPECT_FALSE(dropped.kept[1]);
    EXPECT_FALSE(dropped.cavity[1]);
    EXPECT_TRUE(dropped.hosts.empty());
    EXPECT_TRUE(dropped.candidates.empty());
    // Pieces 0, 1 and 3: the shell leaves with its host, although only the host is recorded as
    // dropped by hand.
    EXPECT_EQ(dropped.n_debris, 3);
    EXPECT_EQ(dropped.manual_drop, (std::set<std::int64_t>{0}));

    const auto shell_kept = apply_manual_choices(r, dropped, {0}, {1, 3});
    // With its host gone, the shell kept by hand becomes a body of its own, and so does the small
    // piece 3. Both take their place by diagonal: about 34.6, 17.3 and 3.5.
    EXPECT_EQ(shell_kept.bodies, (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_TRUE(shell_kept.kept[1]);
    EXPECT_TRUE(shell_kept.kept[3]);
    EXPECT_EQ(shell_kept.n_debris, 1);

    const auto both = apply_manual_choices(r, t, {3}, {3});
    // When a piece is in both sets, dropping wins.
    EXPECT_FALSE(both.kept[3]);
    EXPECT_TRUE(both.manual_keep.empty());
    EXPECT_EQ(both.n_thin(), t.n_thin());
}

TEST(PreAnalysisTriage, ExactHostByVerticesInside) {
    Soup s;
    s.box({40, 40, 40}, {50, 50, 50}, true);  // 0: the shell
    s.box({0, 0, 0}, {30, 30, 30});           // 1: does not hold it
    s.box({0, 0, 0}, {100, 100, 100});        // 2: holds it
    const auto r = analyse_soup(s);
    EXPECT_EQ(exact_host(s.points, s.faces, r.labels, 0, {1, 2}), std::optional<std::int64_t>(2));
    EXPECT_EQ(exact_host(s.points, s.faces, r.labels, 0, {1}), std::nullopt);
    // There is no piece 7, so there is nothing to find a host for, and the answer is empty instead
    // of an error.
    EXPECT_EQ(exact_host(s.points, s.faces, r.labels, 7, {1, 2}), std::nullopt);
}

TEST(PreAnalysisRun, InterruptedAfterTheCount) {
    Soup s;
    s.box({0, 0, 0}, {1, 1, 1});
    int asked = 0;
    // The callback says stop from its first call. The count of one shows that the run ends there
    // and does not ask again.
    EXPECT_FALSE(run_pre_analysis("x.stl", s.points, s.faces, [&] { return ++asked > 0; }).has_value());
    EXPECT_EQ(asked, 1);
}
