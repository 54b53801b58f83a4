#include "smart_select/smooth_border.hpp"
#include "smart_select/smooth_border_band.hpp"
#include "smart_select/smooth_border_zipper.hpp"

#include "paint/paint_layer.hpp"
#include "smart_select/smart_selector.hpp"

#include "selection_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numeric>

using namespace morcela;
using namespace morcela::smart_select;
namespace ss = morcela::smart_select;
using Eigen::Vector3d;

namespace {

using Grid = test::SelectionGrid;
Grid grid(int n, double cell = 1.0) { return test::selection_grid(n, cell); }

// Undirected edge -> number of faces.
std::map<std::pair<int, int>, int> edge_counts(const ss::FaceArray& faces) {
    std::map<std::pair<int, int>, int> c;
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = faces(f, k), b = faces(f, (k + 1) % 3);
            ++c[{std::min(a, b), std::max(a, b)}];
        }
    return c;
}

std::vector<Vector3d> circle(int k, double r, double z = 0) {
    std::vector<Vector3d> p;
    for (int i = 0; i < k; ++i) p.emplace_back(r * std::cos(2 * M_PI * i / k), r * std::sin(2 * M_PI * i / k), z);
    return p;
}

VertexIds ids(int from, int count) {
    VertexIds v(std::size_t(count), 0);
    for (int i = 0; i < count; ++i) v[std::size_t(i)] = from + i;
    return v;
}

}  // namespace

// ---- the band ----

TEST(SmoothBorderBand, RegionVotes) {
    struct Case {
        long pos, neg;
        RegionVote vote;
    } const cases[] = {
        {3, 8, RegionVote::both_sides},  // 11 voters, 3 > 0.2 * 11
        {3, 7, RegionVote::unselect},    // 10 voters: not more than 10, the region goes right
        {8, 3, RegionVote::both_sides},
        {9, 2, RegionVote::select},      // 2 < 0.2 * 11
        {0, 0, RegionVote::keep},        // does not touch the trace
        {4, 4, RegionVote::keep},        // a tie keeps its faces
        {1, 0, RegionVote::select},
    };
    for (const auto& c : cases) EXPECT_EQ(_region_vote(c.pos, c.neg), c.vote) << c.pos << "/" << c.neg;
}

TEST(SmoothBorderBand, FacePathBridgesAVertexWithinItsBound) {
    const Grid g = grid(6);
    const FaceAdjacency adj = ss::build_adjacency_only(g.faces, std::size_t(g.faces.rows()));
    // Two faces that only share the vertex (2, 2): the path runs around it.
    const ss::FaceId c1 = g.face(1, 1, 0), c2 = g.face(2, 2, 1);
    const auto path = _face_path(c1, c2, adj, TRACE_PATH_MAX_STEPS);
    ASSERT_TRUE(path);
    EXPECT_FALSE(path->empty());
    for (std::size_t i = 0; i + 1 < path->size(); ++i) {
        const auto row = adj.row((*path)[i]);
        EXPECT_NE(std::find(row.begin(), row.end(), (*path)[i + 1]), row.end());
    }
    EXPECT_FALSE(_face_path(c1, c2, adj, 1));
    EXPECT_FALSE(_face_path(c1, g.face(4, 4, 1), adj, 3));
}

TEST(SmoothBorderBand, CleaningAbsorbsTeethAndGivesNotchesBack) {
    const Grid g = grid(21);
    const FaceAdjacency adj = ss::build_adjacency_only(g.faces, std::size_t(g.faces.rows()));
    const ss::Mask none(std::size_t(g.faces.rows()), 0);
    const ss::Mask rows = g.mask([](int, int j) { return j >= 8 && j <= 11; });
    // A face missing from the band's edge has two edges onto it: it is absorbed.
    ss::Mask dented = rows;
    dented[std::size_t(g.face(5, 11, 1))] = 0;
    const CleanedBand a = _clean_band(dented, none, none, none, adj);
    EXPECT_EQ(a.band, rows);
    EXPECT_EQ(a.absorbed, 1);
    // A band face sticking out with two edges onto its own side is given back, unless it is on
    // the loop (rank 0) or protected.
    ss::Mask spiked = rows;
    const auto spike = std::size_t(g.face(5, 12, 0));
    spiked[spike] = 1;
    const CleanedBand b = _clean_band(spiked, none, none, none, adj);
    EXPECT_EQ(b.band, rows);
    EXPECT_EQ(b.given_back, 1);
    ss::Mask on_loop = none;
    on_loop[spike] = 1;
    EXPECT_EQ(_clean_band(spiked, on_loop, none, none, adj).band, spiked);
    EXPECT_EQ(_clean_band(spiked, none, on_loop, none, adj).band, spiked);
}

TEST(SmoothBorderBand, EnclosedIslandsJoinTheBandUnlessTheyAreAllThatRemainsOfTheirSide) {
    const Grid g = grid(21);
    const FaceAdjacency adj = ss::build_adjacency_only(g.faces, std::size_t(g.faces.rows()));
    const VertexFaces vf(g.faces, g.pts.rows());
    const auto in_hole = [](int i, int j) { return i >= 9 && i < 11 && j >= 9 && j < 11; };
    const ss::Mask band = g.mask([&](int i, int j) { return i >= 5 && i < 15 && j >= 5 && j < 15 && !in_hole(i, j); });
    // The hole is on the body side, like the faces beyond the band: it joins the band.
    const ss::Mask body_side(std::size_t(g.faces.rows()), 0);
    const IslandAbsorption joined = _absorb_enclosed_islands(band, g.faces, adj, vf, &body_side);
    EXPECT_EQ(joined.islands, 1);
    EXPECT_EQ(joined.island_faces, 8);
    EXPECT_EQ(joined.band, g.mask([](int i, int j) { return i >= 5 && i < 15 && j >= 5 && j < 15; }));
    // The hole is all that remains of the selection side: it stays out.
    const ss::Mask hole_selected = g.mask(in_hole);
    const IslandAbsorption kept = _absorb_enclosed_islands(band, g.faces, adj, vf, &hole_selected);
    EXPECT_EQ(kept.islands, 0);
    EXPECT_EQ(kept.band, band);
}

TEST(SmoothBorderBand, AdjustmentFollowsTheLineOrRefusesTooManyFlips) {
    const Grid g = grid(21);
    const FaceAdjacency adj = ss::build_adjacency_only(g.faces, std::size_t(g.faces.rows()));
    const BodySurface body(g.pts, g.faces);
    const ss::Mask square = g.mask([](int i, int j) { return i >= 6 && i < 14 && j >= 6 && j < 14; });
    auto ring = [](double r) {
        Samples s;
        for (const auto& p : circle(64, r)) s.push_back(p + Vector3d(10, 10, 0));
        return s;
    };
    // A circle of the square's area: corners leave, the middles of the sides come in.
    const Adjustment a = _adjust_selection_to_lines(g.pts, g.faces, square, {ring(std::sqrt(64 / M_PI))}, body, adj);
    ASSERT_TRUE(a.mask) << a.reason->english();
    EXPECT_FALSE(a.stats.in_ids.empty());
    EXPECT_FALSE(a.stats.out_ids.empty());
    for (const auto f : a.stats.out_ids) EXPECT_TRUE(square[std::size_t(f)]);
    EXPECT_FALSE((*a.mask)[std::size_t(g.face(6, 6, 0))]);  // a corner of the square
    EXPECT_TRUE((*a.mask)[std::size_t(g.face(14, 9, 1))]);  // beside the middle of a side
    EXPECT_TRUE((*a.mask)[std::size_t(g.face(10, 10, 0))]);
    // A circle far larger: more than half of the selected faces would change.
    const Adjustment big = _adjust_selection_to_lines(g.pts, g.faces, square, {ring(7.0)}, body, adj);
    EXPECT_FALSE(big.mask);
    ASSERT_TRUE(big.reason);
    EXPECT_EQ(big.reason->context, "smooth border");
    EXPECT_NE(big.reason->english().find("more than half of the 128 selected faces"), std::string::npos)
        << big.reason->english();
    EXPECT_TRUE(big.stats.in_ids.empty());
}

TEST(SmoothBorderBand, PartsGuard) {
    // Body of 300 faces; before: parts of 60 (faces 0..59) and 80 (100..179).
    std::vector<ss::FaceId> p60(60), p80(80);
    std::iota(p60.begin(), p60.end(), 0);
    std::iota(p80.begin(), p80.end(), 100);
    const Parts before{p60, p80};
    std::vector<ss::FaceId> src(300);
    std::iota(src.begin(), src.end(), 0);  // kept face i comes from body face i
    // Merged into one part of 140: refused.
    std::vector<ss::FaceId> merged = p60;
    merged.insert(merged.end(), p80.begin(), p80.end());
    const auto refused = parts_guard(before, {merged}, src, 300, 300);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->english(), "the rebuild changed the number of selection parts (2 -> 1)");
    // The 60-face part shrinks to 45 faces but stays a part of its own: accepted.
    const std::vector<ss::FaceId> p45(p60.begin(), p60.begin() + 45);
    EXPECT_FALSE(parts_guard(before, {p45, p80}, src, 300, 300));
    // A part of new triangles only (ids past the kept faces) is a detached strip.
    std::vector<ss::FaceId> strip(60);
    std::iota(strip.begin(), strip.end(), 240);
    const Identity id = _components_identity(before, {p80, strip}, src, 200, 300);
    EXPECT_FALSE(id.same);
    EXPECT_NE(id.reason.find("detached strip"), std::string::npos) << id.reason;
    EXPECT_TRUE(parts_guard(before, {p60, p80, strip}, src, 200, 300));
    EXPECT_FALSE(parts_guard(before, {p80, strip}, src, 200, 300));  // equal counts pass untested
}

TEST(SmoothBorderBand, EdgeTableFacesOfAnEdge) {
    ss::FaceArray f(4, 3);
    f << 0, 1, 2, 2, 1, 3, 1, 2, 4, 0, 3, 5;  // edge 1-2 carried by three faces
    const EdgeTable t = build_edge_table(f, 6);
    // Table order: first edges of every face, then second edges (face 0 carries 1-2 second).
    EXPECT_EQ(_edge_faces(t, 2, 1), (std::vector<ss::FaceId>{1, 2, 0}));
    EXPECT_EQ(_edge_faces(t, 0, 1), (std::vector<ss::FaceId>{0}));
    EXPECT_TRUE(_edge_faces(t, 4, 5).empty());
    const ss::Mask scar = scar_faces(f, t);
    EXPECT_EQ(scar, (ss::Mask{1, 1, 1, 1}));  // every face has a vertex on an open or scar edge
    // A fan of 40 triangles around vertex 0 and a grid: the table is the stable sort of the
    // entries by key.
    const Grid g = grid(9);
    ss::FaceArray mix(g.faces.rows() + 40, 3);
    mix.topRows(g.faces.rows()) = g.faces;
    for (int i = 0; i < 40; ++i) mix.row(g.faces.rows() + i) << 0, 1 + (i * 7) % 40, 1 + (i * 7 + 1) % 40;
    const std::int64_t np = g.pts.rows();
    std::vector<std::pair<std::int64_t, ss::FaceId>> ref;
    for (int k = 0; k < 3; ++k)
        for (Eigen::Index f = 0; f < mix.rows(); ++f) {
            const std::int64_t a = mix(f, k), b = mix(f, (k + 1) % 3);
            ref.emplace_back(std::min(a, b) * np + std::max(a, b), ss::FaceId(f));
        }
    std::stable_sort(ref.begin(), ref.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    const EdgeTable mt = build_edge_table(mix, np);
    ASSERT_EQ(mt.keys.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(mt.keys[i], ref[i].first) << i;
        EXPECT_EQ(mt.faces[i], ref[i].second) << i;
    }
    ss::FaceArray bad(1, 3);
    bad << 0, 1, 7;
    EXPECT_THROW(build_edge_table(bad, 6), InputError);
}

// ---- chaining and zipper ----

TEST(SmoothBorderZipper, ZipsTwoLoopsIntoAClosedStrip) {
    const auto b = circle(10, 10.0), c = circle(14, 12.0);
    const auto z = _zipper(b, ids(0, 10), c, ids(100, 14));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->strip.size(), 24u);
    EXPECT_EQ(z->measures.used_b + z->measures.rabots, 10);
    EXPECT_EQ(z->measures.used_c, 14);
    EXPECT_FALSE(is_fan(*z));
    // Every link of both loops is an edge of exactly one triangle: the strip closes on itself.
    std::map<std::pair<std::int64_t, std::int64_t>, int> use;
    for (const auto& t : z->strip)
        for (int k = 0; k < 3; ++k) {
            const auto a = t[std::size_t(k)], e = t[std::size_t((k + 1) % 3)];
            ++use[{std::min(a, e), std::max(a, e)}];
        }
    for (int i = 0; i < 10; ++i) EXPECT_EQ((use[{std::min(i, (i + 1) % 10), std::max(i, (i + 1) % 10)}]), 1) << i;
    for (int i = 0; i < 14; ++i) {
        const std::int64_t a = 100 + i, e = 100 + (i + 1) % 14;
        EXPECT_EQ((use[{std::min(a, e), std::max(a, e)}]), 1) << i;
    }
    for (const auto& [edge, n] : use) EXPECT_LE(n, 2);
    EXPECT_FALSE(_zipper({b[0], b[1]}, ids(0, 2), c, ids(100, 14)));
}

TEST(SmoothBorderZipper, TiesAdvanceTheBorderAndFewBorderPointsMakeAFan) {
    const std::vector<Vector3d> b{{0, 0, 0}, {1, 0, 0}, {1, -1, 0}, {0, -1, 0}};
    const std::vector<Vector3d> c{{0, 1, 0}, {1, 1, 0}, {1, 3, 0}, {0, 3, 0}};
    const auto z = _zipper(b, ids(0, 4), c, ids(10, 4));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->strip.front(), (std::array<std::int64_t, 3>{0, 10, 1}));  // equal diagonals: the border
    const auto fan = _zipper(circle(3, 1.0), ids(0, 3), circle(100, 20.0), ids(10, 100));
    ASSERT_TRUE(fan);
    EXPECT_EQ(fan->strip.size(), 103u);
    EXPECT_TRUE(is_fan(*fan));
    EXPECT_LT(fan->measures.max_id, 3);
}

TEST(SmoothBorderZipper, ChainsTheReducedBorderWithTheKeptRegionOnItsLeft) {
    const Grid g = grid(21);
    const ss::Mask none(std::size_t(g.faces.rows()), 0);
    const EdgeTable t = build_edge_table(g.faces, g.pts.rows());
    const ss::Mask kept = g.mask([](int i, int j) { return i >= 5 && i < 15 && j >= 5 && j < 15; });
    const ss::Mask band = g.mask([](int i, int j) {
        return i >= 3 && i < 17 && j >= 3 && j < 17 && !(i >= 5 && i < 15 && j >= 5 && j < 15);
    });
    const ChainResult r = _chain_reduced_border(g.faces, kept, band, band, t);
    ASSERT_FALSE(r.reason) << r.reason->english();
    ASSERT_EQ(r.loops.size(), 1u);
    const VertexIds& loop = r.loops[0];
    EXPECT_EQ(loop.size(), 40u);
    // Each link is a directed edge of a kept face.
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const auto u = loop[i], v = loop[(i + 1) % loop.size()];
        bool found = false;
        for (Eigen::Index f = 0; f < g.faces.rows() && !found; ++f)
            for (int k = 0; k < 3; ++k)
                found = found || (kept[std::size_t(f)] && g.faces(f, k) == u && g.faces(f, (k + 1) % 3) == v);
        EXPECT_TRUE(found) << u << " -> " << v;
    }
    // No kept face next to the band.
    const ChainResult empty = _chain_reduced_border(g.faces, none, band, band, t);
    ASSERT_TRUE(empty.reason);
    EXPECT_EQ(empty.reason->key, "no boundary edge");
    EXPECT_EQ(empty.reason->context, "smooth border");
    // Two kept squares touching at one vertex: two loops, never a figure eight.
    const ss::Mask pinch = g.mask([](int i, int j) { return (i >= 5 && i < 10 && j >= 5 && j < 10) || (i >= 10 && i < 15 && j >= 10 && j < 15); });
    const ss::Mask around = g.mask([&](int i, int j) { return i >= 3 && i < 17 && j >= 3 && j < 17; });
    ss::Mask ring = around;
    for (std::size_t f = 0; f < ring.size(); ++f) ring[f] = ring[f] && !pinch[f];
    const ChainResult two = _chain_reduced_border(g.faces, pinch, ring, ring, t);
    ASSERT_FALSE(two.reason) << two.reason->english();
    EXPECT_EQ(two.loops.size(), 2u);
    for (const auto& l : two.loops) EXPECT_EQ(l.size(), 20u);
}

TEST(SmoothBorderZipper, NestedReasonsTranslateOnTheirOwn) {
    core::LocalText inner{"smooth border", "unpaired edge ({count} face(s), non-manifold or open border)", {{"count", 3LL}}, {}};
    core::LocalText outer{"smooth border", "{reason} (despite {count} rescue candidate(s))", {{"count", 0LL}}, {{"reason", inner}}};
    EXPECT_EQ(outer.english(), "unpaired edge (3 face(s), non-manifold or open border) (despite 0 rescue candidate(s))");
}

// ---- materialisation and cache ----

namespace {

// A staircase disc of radius r cells in the middle of a flat grid.
struct Disc {
    Grid g;
    ss::FaceSet sel;
};
Disc disc(int n = 41, double r = 8.0) {
    Disc d{grid(n), {}};
    const double c = (n - 1) / 2.0;
    d.sel = d.g.cells([&](int i, int j) { return std::hypot(i + 0.5 - c, j + 0.5 - c) < r; });
    return d;
}

double area(const ss::PointArray& p, const ss::FaceArray& f, const ss::FaceSet& s) {
    double a = 0;
    for (const auto i : s) {
        const Vector3d x = p.row(f(i, 0)), y = p.row(f(i, 1)), z = p.row(f(i, 2));
        a += 0.5 * (y - x).cross(z - x).norm();
    }
    return a;
}

}  // namespace

TEST(SmoothBorder, StaircaseDiscIsRebuiltClosedAlongItsGuideLine) {
    const Disc d = disc();
    const std::size_t n = std::size_t(d.g.faces.rows());
    std::vector<std::int32_t> src(n);
    std::iota(src.begin(), src.end(), 1000);
    std::vector<geom::Rgb> rgb(n, geom::Rgb{0, 0, 255});
    // A few selected faces along the border are red: the strip takes the colour of larger area.
    for (const auto f : d.sel)
        if (d.g.pts(d.g.faces(f, 0), 0) < 14) rgb[std::size_t(f)] = {255, 0, 0};
    SmoothBorderDebug dbg;
    std::vector<std::string> ticks;
    SmoothBorderOptions o;
    o.colours = &rgb;
    o.provenance = &src;
    o.debug = &dbg;
    o.progress = [&](const std::string& t) { ticks.push_back(t); };
    const auto res = materialize_smooth_border(d.g.pts, d.g.faces, d.sel, o);
    ASSERT_TRUE(res) << (dbg.fail_reason ? dbg.fail_reason->english() : "no reason");
    EXPECT_FALSE(dbg.partial_reason);
    EXPECT_EQ(ticks.front(), "Smooth border: analysing selection border…");
    EXPECT_EQ(ticks.back(), "Smooth border: assembling mesh…");
    // Input points first, at their own indices.
    ASSERT_GT(res->points.rows(), d.g.pts.rows());
    EXPECT_EQ(res->points.topRows(d.g.pts.rows()), d.g.pts);
    // Closed along the seam: the only open edges are the grid's outer border, none has 3 faces.
    int open = 0;
    for (const auto& [e, c] : edge_counts(res->faces)) {
        EXPECT_LE(c, 2);
        open += c == 1;
    }
    EXPECT_EQ(open, 4 * (d.g.n - 1));
    // The selection is one part whose border is the guide line, of about the disc's area.
    const auto parts = _sel_components(res->selection.mask(std::size_t(res->faces.rows())), *res->adjacency);
    EXPECT_EQ(parts.size(), 1u);
    EXPECT_NEAR(area(res->points, res->faces, res->selection), M_PI * 64, 0.06 * M_PI * 64);
    std::map<std::pair<int, int>, int> sel_edges;
    for (const auto f : res->selection)
        for (int k = 0; k < 3; ++k) {
            const int a = res->faces(f, k), b = res->faces(f, (k + 1) % 3);
            ++sel_edges[{std::min(a, b), std::max(a, b)}];
        }
    for (const auto& [e, c] : sel_edges)
        if (c == 1) {
            EXPECT_TRUE(e.first >= d.g.pts.rows() && e.second >= d.g.pts.rows());
        }
    // Kept faces keep their provenance, strip triangles are re-sewn; strips of the selection
    // side take the colour of larger area along their border.
    ASSERT_TRUE(res->provenance && res->colours);
    const std::size_t kept = n - dbg.cut_faces.size();
    for (std::size_t f = 0; f < res->provenance->size(); ++f) {
        if (f < kept) {
            EXPECT_EQ((*res->provenance)[f], 1000 + dbg.new_srcface[f]);
        } else {
            EXPECT_EQ((*res->provenance)[f], paint::SRC_RESEWN);
            if (res->selection.contains(ss::FaceId(f))) {
                EXPECT_EQ((*res->colours)[f], (geom::Rgb{0, 0, 255}));
            }
        }
    }
    EXPECT_EQ(dbg.reduced_borders.size(), 2u);
    EXPECT_EQ(dbg.zip_starts.size(), 2u);
}

TEST(SmoothBorder, ASmallHoleKeepsNoLineAndIsFilledThePartialReasonSaysWhy) {
    Disc d = disc();
    for (const int i : {19, 20})
        for (const int j : {19, 20})
            for (const int k : {0, 1}) d.sel.erase(d.g.face(i, j, k));
    SmoothBorderDebug dbg;
    SmoothBorderOptions o;
    o.debug = &dbg;
    const auto res = materialize_smooth_border(d.g.pts, d.g.faces, d.sel, o);
    ASSERT_TRUE(res) << (dbg.fail_reason ? dbg.fail_reason->english() : "no reason");
    ASSERT_TRUE(dbg.partial_reason);
    EXPECT_EQ(*dbg.partial_reason, "loop 1 ignored (perimeter 8.0 mm < 12 mm)");
    ASSERT_EQ(dbg.jagged_loops.size(), 1u);
    EXPECT_EQ(dbg.jagged_loops[0].loop, 1);
    EXPECT_TRUE(dbg.jagged_loops[0].closed);
    // The hole lies in the region inside the outer line: it is filled.
    EXPECT_EQ(dbg.adjust_in.size() >= 8, true);
    const auto parts = _sel_components(res->selection.mask(std::size_t(res->faces.rows())), *res->adjacency);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_NEAR(area(res->points, res->faces, res->selection), M_PI * 64, 0.06 * M_PI * 64);
}

TEST(SmoothBorder, FailuresAndTheirReasons) {
    // A loop of 10 mm: nothing can be smoothed, and the note says why.
    const Grid g = grid(21, 0.5);
    const ss::FaceSet small = g.cells([](int i, int j) { return i >= 5 && i < 10 && j >= 5 && j < 10; });
    SmoothBorderDebug dbg;
    SmoothBorderOptions o;
    o.debug = &dbg;
    EXPECT_FALSE(materialize_smooth_border(g.pts, g.faces, small, o));
    ASSERT_TRUE(dbg.fail_reason);
    EXPECT_EQ(dbg.fail_reason->english(), "no border loop could be smoothed (loop 0 ignored (perimeter 10.0 mm < 12 mm))");
    ASSERT_EQ(dbg.fail_reason->inner.size(), 1u);
    EXPECT_EQ(dbg.fail_reason->inner[0].text.key, "no border loop could be smoothed");
    // A closed body wholly selected has no border loop; an empty selection records nothing.
    ss::PointArray tp(4, 3);
    tp << 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0, 10;
    ss::FaceArray tf(4, 3);
    tf << 0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2;
    SmoothBorderDebug all;
    o.debug = &all;
    EXPECT_FALSE(materialize_smooth_border(tp, tf, ss::FaceSet{0, 1, 2, 3}, o));
    ASSERT_TRUE(all.fail_reason);
    EXPECT_EQ(all.fail_reason->english(), "the selection has no border loop");
    SmoothBorderDebug nothing;
    o.debug = &nothing;
    EXPECT_FALSE(materialize_smooth_border(g.pts, g.faces, {}, o));
    EXPECT_FALSE(nothing.fail_reason);
    // Ids outside the mesh are refused.
    EXPECT_THROW(materialize_smooth_border(g.pts, g.faces, ss::FaceSet{ss::FaceId(g.faces.rows())}, o), InputError);
    ss::FaceArray broken = g.faces;
    broken(3, 1) = int(g.pts.rows());
    EXPECT_THROW(materialize_smooth_border(g.pts, broken, small, o), InputError);
    const std::vector<geom::Rgb> short_rgb(3);
    o.colours = &short_rgb;
    EXPECT_THROW(materialize_smooth_border(g.pts, g.faces, small, o), InputError);
}

TEST(SmoothBorder, CacheRebuildsOnlyWhenTheKeyChanges) {
    const Disc d = disc(31, 6.0);
    ss::SmartSelector s;
    s._pts = d.g.pts;
    s._faces = d.g.faces;
    s._sel = d.sel;
    SmoothBorderCache cache;
    SmoothBorderOptions preview;
    preview.need_adj = false;
    const auto first = cache.get(s, preview);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->adjacency);
    EXPECT_EQ(cache.rebuilds(), 1);
    // The extraction wants the adjacency: built from the cached faces, no rebuild.
    const auto second = cache.get(s, {});
    EXPECT_EQ(second, first);
    ASSERT_TRUE(second->adjacency);
    EXPECT_EQ(second->adjacency->size(), std::size_t(second->faces.rows()));
    EXPECT_EQ(cache.rebuilds(), 1);
    EXPECT_FALSE(cache.fail_reason());
    // Another step, one face less, replaced colours, or a rewritten mesh rebuild.
    SmoothBorderOptions other_step;
    other_step.step_mm = 0.5;
    cache.get(s, other_step);
    EXPECT_EQ(cache.rebuilds(), 2);
    cache.get(s, other_step);
    EXPECT_EQ(cache.rebuilds(), 2);
    s._sel.erase(*s._sel.begin());
    cache.get(s, other_step);
    EXPECT_EQ(cache.rebuilds(), 3);
    std::vector<geom::Rgb> rgb(std::size_t(s._faces.rows()), geom::Rgb{1, 2, 3});
    other_step.colours = &rgb;
    cache.get(s, other_step);
    cache.get(s, other_step);
    EXPECT_EQ(cache.rebuilds(), 4);
    rgb[0] = {9, 9, 9};  // same array, other contents
    cache.get(s, other_step);
    EXPECT_EQ(cache.rebuilds(), 5);
    s._faces(0, 0) = s._faces(0, 0);
    s.drop_derived_caches();
    cache.get(s, other_step);
    EXPECT_EQ(cache.rebuilds(), 5);  // same contents after a new revision: still a hit
    std::swap(s._faces(0, 1), s._faces(0, 2));
    s.drop_derived_caches();
    cache.get(s, other_step);
    EXPECT_EQ(cache.rebuilds(), 6);
    // A cached failure answers at once with its reason.
    s._sel = ss::FaceSet{0};
    EXPECT_FALSE(cache.get(s, {}));
    EXPECT_FALSE(cache.get(s, {}));
    EXPECT_EQ(cache.rebuilds(), 7);
    ASSERT_TRUE(cache.fail_reason());
    EXPECT_FALSE(cache.partial_reason());
}
