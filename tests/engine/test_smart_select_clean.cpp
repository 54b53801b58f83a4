#include "selection_fixtures.hpp"
#include "smart_select/assessment.hpp"
#include "smart_select/border_tips.hpp"
#include "smart_select/clean.hpp"
#include "smart_select/fill.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/selection_components.hpp"
#include "smart_select/selector_grow.hpp"
#include "sphere_fixture.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::smart_select;

namespace {

FaceSet all_faces(const SmartSelector& s) {
    std::vector<FaceId> ids(s.face_count());
    for (std::size_t f = 0; f < ids.size(); ++f) ids[f] = FaceId(f);
    return FaceSet::from_unsorted(ids);
}

std::vector<std::vector<FaceId>> sorted_rows(const FaceAdjacency& adj) {
    std::vector<std::vector<FaceId>> out;
    for (std::size_t f = 0; f < adj.size(); ++f) {
        std::vector<FaceId> row(adj.row(FaceId(f)).begin(), adj.row(FaceId(f)).end());
        std::sort(row.begin(), row.end());
        out.push_back(row);
    }
    return out;
}

// A 10 x 4 plate whose top border has a notch at D, from which a two-triangle spike rises to a
// tip B: the tooth the staircase detection cuts by flipping the spike's diagonal D-B into A-C.
geom::IndexedMesh plate_with_spike() {
    geom::IndexedMesh m;
    m.V.resize(8, 3);
    m.V << 0, 0, 0,  // P0
        10, 0, 0,    // P1
        10, 4, 0,    // P2
        6, 4, 0,     // C
        5, 3.5, 0,   // D
        4, 4, 0,     // A
        0, 4, 0,     // P6
        5, 10, 0;    // B
    m.F.resize(7, 3);
    m.F << 0, 1, 4,  // P0 P1 D
        1, 2, 3,     // P1 P2 C
        1, 3, 4,     // P1 C D
        0, 4, 5,     // P0 D A
        0, 5, 6,     // P0 A P6
        5, 4, 7,     // A D B  (T1)
        4, 3, 7;     // D C B  (T2)
    return m;
}

}  // namespace

TEST(SmartSelectClean, SingleFaceAndOneTriangleStrip) {
    const auto engine = test::engine_of(test::flat_grid(30, 1));  // one row of 60 triangles
    engine->_sel = FaceSet{10};
    std::vector<std::string> lines;
    do_clean(*engine, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(engine->_sel.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"Clean: topo-clean -> changed=1", "Clean: border-smooth removed=0",
                                               "Clean: border-staircase changed=0"}));
    // The strip's two end triangles go in each of the ten topology passes and the ten smoothing passes.
    engine->_sel = all_faces(*engine);
    EXPECT_EQ(clean_selection_topology(*engine), 20);
    EXPECT_EQ(smooth_selection_borders(*engine), 20);
    EXPECT_EQ(engine->_sel.size(), 20u);
    EXPECT_EQ(find_topology_faces_to_remove(FaceArray(0, 3)).size(), 0u);
}

TEST(SmartSelectClean, ScarFaceOnTheBorderLeavesAndInsideStays) {
    // A fin on the edge between faces 10 and 11 of a selected plate.
    geom::IndexedMesh plate = test::flat_grid(4, 4);
    const int a = plate.F(10, 0), c = plate.F(10, 2);  // the cell's diagonal, shared with face 11
    plate.V.conservativeResize(plate.V.rows() + 1, 3);
    plate.V.row(plate.V.rows() - 1) << 2.5, 2.5, 1.0;
    plate.F.conservativeResize(plate.F.rows() + 1, 3);
    plate.F.row(plate.F.rows() - 1) << a, c, int(plate.V.rows() - 1);
    const auto engine = test::engine_of(plate);
    const FaceId fin = FaceId(plate.F.rows() - 1);
    EXPECT_EQ((*twin_face_mask(*engine))[10], 1);
    engine->_sel = all_faces(*engine);
    EXPECT_EQ(remove_twin_faces(*engine), 0);  // every edge-neighbour selected
    engine->_sel.erase(fin);
    EXPECT_EQ(remove_twin_faces(*engine), 2);  // faces 10 and 11 see the unselected fin
    EXPECT_FALSE(engine->_sel.contains(10));
    EXPECT_FALSE(engine->_sel.contains(11));
}

TEST(SmartSelectClean, TwinPairInsideASelectedSurface) {
    // Face 20 doubled with the opposite winding: each of its edges carried by three faces.
    geom::IndexedMesh plate = test::flat_grid(6, 6);
    plate.F.conservativeResize(plate.F.rows() + 1, 3);
    plate.F.row(plate.F.rows() - 1) << plate.F(20, 2), plate.F(20, 1), plate.F(20, 0);
    const auto engine = test::engine_of(plate);
    const FaceId twin = FaceId(plate.F.rows() - 1);
    // Every face but the plate's two corner ears, which hang by one neighbour anyway.
    engine->_sel = all_faces(*engine);
    for (std::size_t f = 0; f < engine->face_count(); ++f)
        if (engine->_adj->row(FaceId(f)).size() == 1) engine->_sel.erase(FaceId(f));
    ASSERT_EQ(engine->_sel.size(), engine->face_count() - 2);
    EXPECT_EQ(remove_twin_faces(*engine), 0);
    EXPECT_EQ(smooth_selection_borders(*engine), 2);
    EXPECT_FALSE(engine->_sel.contains(20));
    EXPECT_FALSE(engine->_sel.contains(twin));
    // The opening left is debris, not a hole.
    EXPECT_EQ(count_enclosed_holes(*engine), 0);
    EXPECT_EQ(fill_enclosed_unselected(*engine), 0);
}

TEST(SmartSelectClean, TinyIslands) {
    // Components of 100 mm^2 and 1.5 mm^2: the small one leaves. Only small ones: nothing leaves.
    const auto engine = test::engine_of(test::flat_grid(40, 40, 0.5));  // cells of 0.25 mm^2
    FaceSet big, small, smaller;
    for (Eigen::Index f = 0; f < engine->_centroids.rows(); ++f) {
        const double x = engine->_centroids(f, 0), y = engine->_centroids(f, 1);
        if (x < 10 && y < 10) big.insert(FaceId(f));                           // 400 cells: 100 mm^2
        if (x > 15 && x < 16.5 && y > 15 && y < 16) small.insert(FaceId(f));   // 6 cells: 1.5 mm^2
        if (x > 18 && x < 19 && y > 18 && y < 19) smaller.insert(FaceId(f));   // 4 cells: 1 mm^2
    }
    engine->_sel = set_union(small, smaller);
    EXPECT_EQ(remove_tiny_islands(*engine), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    engine->_sel = set_union(big, small);
    EXPECT_EQ(remove_tiny_islands(*engine), (std::pair<std::int64_t, std::int64_t>{1, std::int64_t(small.size())}));
    EXPECT_EQ(engine->_sel, big);
}

// Ids a caller holds from another body (an undo entry, a saved selection, an old seed) name no
// engine face: every operation passes them over and acts as on the valid ids alone.
TEST(SmartSelectClean, IdsOutsideTheEngineArePassedOver) {
    // A selected sphere with a three-face hole, inside an unselected one that holds the walls.
    const geom::IndexedMesh inner = test::uv_sphere(30, 60, 50.0), outer = test::uv_sphere(10, 20, 80.0);
    geom::IndexedMesh both;
    both.V.resize(inner.V.rows() + outer.V.rows(), 3);
    both.V << inner.V, outer.V;
    both.F.resize(inner.F.rows() + outer.F.rows(), 3);
    both.F << inner.F, (outer.F.array() + int(inner.V.rows())).matrix();
    const auto engine = test::engine_of(both);
    const std::size_t n = engine->face_count();
    const FaceId f = test::face_towards(*engine, Eigen::Vector3d(1, 0.3, 0.2));
    ASSERT_LT(f, inner.F.rows());
    FaceSet sphere;
    for (Eigen::Index g = 0; g < inner.F.rows(); ++g) sphere.insert(FaceId(g));
    const FaceSet valid = set_difference(sphere, test::first_faces(*engine, f, 3));
    const FaceSet stale{-5, -1, FaceId(n), FaceId(n) + 1000};
    const auto engine_ids = [&](const FaceSet& s) {
        FaceSet out;
        for (FaceId g : s)
            if (g >= 0 && std::size_t(g) < n) out.insert(g);
        return out;
    };
    struct Outcome {
        std::int64_t holes = 0, damaged = 0, broken = 0, filled = 0;
        std::size_t parts = 0;
        FaceSet after_fill, after_clean;
        bool operator==(const Outcome&) const = default;
    };
    const auto run = [&](const FaceSet& extra) {
        Outcome o;
        engine->_sel = set_union(valid, extra);
        o.holes = count_enclosed_holes(*engine);
        o.damaged = count_damaged_borders(*engine);
        o.broken = count_broken_borders(*engine);
        o.parts = split_into_components(engine->_sel, *engine->_adj).size() - extra.size();
        o.filled = do_fill(*engine);
        o.after_fill = engine_ids(engine->_sel);
        engine->_sel.erase(f);
        do_clean(*engine);
        o.after_clean = engine_ids(engine->_sel);
        return o;
    };
    const Outcome plain = run({});
    EXPECT_EQ(plain.holes, 1);
    EXPECT_EQ(plain.filled, 3);
    EXPECT_EQ(run(stale), plain);

    // A seed outside the faces grows nothing and changes nothing.
    for (FaceId seed : {FaceId(-3), FaceId(n), FaceId(n) + 7}) {
        SCOPED_TRACE(seed);
        engine->_sel = valid;
        engine->_seed = seed;
        EXPECT_TRUE(compute_region_at_tolerance(*engine, 5.0).empty());
        EXPECT_TRUE(_grow_same_color(*engine, seed).empty());
        EXPECT_TRUE(_grow_fixed_type(*engine, seed, 1).empty());
        EXPECT_EQ(_auto_pick_sign(*engine, seed), 1);
        grow_color(*engine);
        grow_until_selected_boundary_topo(*engine);
        EXPECT_EQ(engine->_sel, valid);
    }
}

TEST(SmartSelectBorderTips, SpikeIsFlippedAndTheAdjacencyEqualsARebuild) {
    const auto engine = test::engine_of(plate_with_spike());
    engine->_sel = all_faces(*engine);
    smooth_border_staircase(*engine);
    ASSERT_TRUE(engine->_debug_border_segments);
    EXPECT_EQ(engine->_debug_border_segments->size(), 7u);
    const auto count = [&](SegmentColour c) {
        return std::count_if(engine->_debug_border_segments->begin(), engine->_debug_border_segments->end(),
                             [&](const BorderSegment& s) { return s.colour == c; });
    };
    EXPECT_EQ(count(SegmentColour::red), 1);
    EXPECT_EQ(count(SegmentColour::blue), 1);
    EXPECT_EQ(count(SegmentColour::white), 1);
    ASSERT_EQ(engine->_debug_tip_fixes.size(), 1u);
    const TipFix fix = engine->_debug_tip_fixes.front();
    EXPECT_EQ(fix.fi1, 6);  // D C B keeps the selection
    EXPECT_EQ(fix.fi2, 5);  // A D B leaves it

    EXPECT_EQ(apply_tip_fixes(*engine), 1);
    EXPECT_FALSE(engine->_sel.contains(5));
    EXPECT_FALSE(engine->_debug_border_segments);
    EXPECT_EQ(sorted_rows(*engine->_adj), sorted_rows(build_adjacency_only(engine->_faces, engine->face_count())));
    // Normals of the new faces: both still face +z.
    EXPECT_NEAR(engine->_cell_n(5, 2), 1.0, 1e-12);
    EXPECT_NEAR(engine->_cell_n(6, 2), 1.0, 1e-12);
    EXPECT_EQ(apply_tip_fixes(*engine), 0);
    // A new Clean counts on the rewired adjacency and proposes nothing more.
    do_clean(*engine);
    EXPECT_TRUE(engine->_debug_tip_fixes.empty());
    EXPECT_TRUE(engine->_sel.contains(6));
}

TEST(SmartSelectBorderTips, OneTriangleToothAndOpenChains) {
    // A single triangle as the tooth: T1 = T2, no fix.
    geom::IndexedMesh m = plate_with_spike();  // D (point 4) left unused
    m.F.resize(5, 3);
    m.F << 0, 1, 3,  // P0 P1 C
        1, 2, 3,     // P1 P2 C
        0, 3, 5,     // P0 C A
        0, 5, 6,     // P0 A P6
        5, 3, 7;     // A C B
    const FaceSet all{0, 1, 2, 3, 4};
    TipDetection found = detect_border_tips(m.V, all, m.F);
    ASSERT_TRUE(found.segments);
    EXPECT_TRUE(found.fixes.empty());

    // An open chain of five points and one of three: magenta segments, no fix.
    const FaceArray open = test::face_rows({{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 1, 5}});
    PointArray p(6, 3);
    p << 0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0, -4, 4, 0, 2, -4, 0;
    std::vector<int> broken;
    found = detect_border_tips(p, FaceSet{0, 1, 2, 3}, open, TIP_ANGLE1_DEG, TIP_ANGLE2_DEG, &broken);
    ASSERT_TRUE(found.segments);
    EXPECT_EQ(found.segments->size(), 6u);
    for (const BorderSegment& s : *found.segments) EXPECT_EQ(s.colour, SegmentColour::magenta);
    EXPECT_EQ(broken.size(), 2u);
    EXPECT_TRUE(found.fixes.empty());
}

TEST(SmartSelectBorderTips, HelpersTable) {
    using Tri = std::array<VertexId, 3>;
    EXPECT_TRUE(_follows(Tri{1, 2, 3}, 3, 1));
    EXPECT_FALSE(_follows(Tri{1, 2, 3}, 1, 3));
    // T1 running A -> B needs T2 running D -> B; T1 running A -> D needs T2 running B -> D.
    const int A = 0, B = 1, C = 2, D = 3;
    auto w = _flip_windings(Tri{A, B, D}, Tri{D, B, C}, A, B, C, D);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, (Tri{A, C, D}));
    EXPECT_EQ(w->second, (Tri{A, B, C}));
    w = _flip_windings(Tri{A, D, B}, Tri{B, D, C}, A, B, C, D);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first, (Tri{A, D, C}));
    EXPECT_FALSE(_flip_windings(Tri{A, D, B}, Tri{D, B, C}, A, B, C, D));  // both run D -> B
    const Eigen::Vector3d z(0, 0, 1);
    EXPECT_DOUBLE_EQ(_interior_angle_deg({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, z), 90.0);
    EXPECT_DOUBLE_EQ(_interior_angle_deg({0, 1, 0}, {0, 0, 0}, {1, 0, 0}, z), 270.0);
    EXPECT_DOUBLE_EQ(_interior_angle_deg({0, 0, 0}, {0, 0, 0}, {1, 0, 0}, z), 180.0);
    PointArray square(4, 3);
    square << 0, 0, 0, 4, 0, 0, 4, 1, 0, 0, 1, 0;
    const auto [centre, normal] = _fit_plane(square);
    EXPECT_NEAR(std::abs(normal.z()), 1.0, 1e-12);
    EXPECT_NEAR(centre.x(), 2.0, 1e-12);
    EXPECT_EQ(_find_start_segment_coords(square, normal), 0);  // the longer of the perpendicular ones
}
