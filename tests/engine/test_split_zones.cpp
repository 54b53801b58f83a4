/*
 * Turns box sweeps into the contact faces between neighbouring boxes and checks the joint zones
 * and lap rectangles laid on them. The path runs from a sweep through build_interfaces and
 * compute_split_zones to build_optimize_cubes. The Sweep is the shared state: compute_split_zones
 * stores its result in sweep.zones, so it has to run before the cubes are built, or their faces
 * would carry no zones. The last two tests feed hand-made slabs and rings to the geometry steps
 * alone, without a body or a rasterizer.
 */
#include "optimizesplit/split_zones.hpp"

#include "body_fixtures.hpp"
#include "mesh_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace morcela::optimizesplit {
namespace {

using planning::BoxFace;

SweepOptions steps_of(double x, double y, double z) {
    SweepOptions o;
    o.steps = {x, y, z};
    return o;
}

// A sweep along Z of a tube (outer radius 40, bore 30, 100 tall): two slabs meeting at z = 59.
Sweep tube_sweep(const BodyArrays& arrays) {
    // The Z step of 60 is shorter than the 100 mm tube, so the sweep needs a second slab, while
    // 200 on X and Y keeps one box across. The cut at 59 equals -1.0 + 60.
    CpuMaskRasterizer raster;
    auto sweep = sweep_axis_boxes(arrays, raster, 2, -1.0, steps_of(200, 200, 60));
    // Throws because a gtest ASSERT can only be used in a function returning void.
    if (!sweep) throw std::runtime_error("no sweep");
    return *sweep;
}

TEST(SplitZones, TubeInterfaceGivesOneZoneWithOneHoleOnBothBoxes) {
    // The levels 0, 25, 75 and 100 leave the cut at 59 between two rows of points, so the section
    // has to come from cutting the walls.
    const BodyArrays arrays = body_arrays_of(
        test::extrude(test::circle_ring(0, 0, 40, 48), {test::circle_ring(0, 0, 30, 48)}, {0, 25, 75, 100}));
    Sweep sweep = tube_sweep(arrays);
    ASSERT_EQ(sweep.slabs.size(), 2u);
    const auto interfaces = build_interfaces(sweep);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].orient, 2);
    EXPECT_DOUBLE_EQ(interfaces[0].pos, 59);

    int progress = 0;
    ASSERT_TRUE(compute_split_zones(arrays, sweep, [&] { ++progress; }));
    // The callback is not called once per interface: this single interface gives two calls.
    EXPECT_EQ(progress, 2);
    const auto cubes = build_optimize_cubes(sweep);
    ASSERT_EQ(cubes.size(), 2u);
    // The lower box's +Z face and the upper box's -Z face are the two sides of one cut, so they
    // must hold equal zones for a joint to fit.
    const auto& lower = cubes[0].tenon_zones[BoxFace::PositiveZ];
    const auto& upper = cubes[1].tenon_zones[BoxFace::NegativeZ];
    ASSERT_TRUE(lower && upper);
    ASSERT_EQ(lower->size(), 1u);
    EXPECT_EQ(*lower, *upper);
    const planning::JointZone& zone = lower->front();
    EXPECT_EQ(zone.holes.size(), 1u);
    EXPECT_EQ(zone.shell.front(), zone.shell.back()) << "rings are closed";
    // An outer face holds no value at all, which differs from an empty list of zones; hence the
    // test for a value before either side is dereferenced above.
    EXPECT_FALSE(cubes[0].tenon_zones[BoxFace::NegativeZ]);
    ASSERT_EQ(cubes[0].lap_rects[BoxFace::PositiveZ].size(), 1u);
    EXPECT_EQ(cubes[0].lap_rects[BoxFace::PositiveZ], cubes[1].lap_rects[BoxFace::NegativeZ]);

    // A second preparation reuses the zones.
    progress = 0;
    EXPECT_TRUE(compute_split_zones(arrays, sweep, [&] { ++progress; }));
    EXPECT_EQ(progress, 0);
}

TEST(SplitZones, SingleBoxHasNoInterface) {
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 50));
    CpuMaskRasterizer raster;
    // Steps of 200 swallow the 50 mm cube whole, so no two boxes touch.
    auto sweep = sweep_axis_boxes(cube, raster, 0, -1.0, steps_of(200, 200, 200));
    ASSERT_TRUE(sweep);
    EXPECT_TRUE(compute_split_zones(cube, *sweep));
    // Ready with empty maps means there was nothing to join, which is a success; a sweep without
    // slabs returns false instead.
    EXPECT_TRUE(sweep->zones.ready);
    EXPECT_TRUE(sweep->zones.tenon_zones.empty());
    EXPECT_TRUE(sweep->zones.lap_rects.empty());
    Sweep empty;
    EXPECT_FALSE(compute_split_zones(cube, empty));
}

TEST(SplitZones, InterfacesInsideASlabAndBetweenOffsetSlabs) {
    Sweep sweep;
    // Swept along axis 0, so u is axis 1 and v is axis 2. A slab lists its start and end, then
    // each box as its (u, v) index and its u and v ranges.
    sweep.ai = 0;
    sweep.dims = {1, 2};
    sweep.slabs.push_back({0, 10, {{{0, 0}, {0, 5, 0, 5}}, {{1, 0}, {5, 10, 0, 5}}}});
    sweep.slabs.push_back({10, 20, {{{0, 0}, {2.5, 7.5, 0, 5}}}});
    sweep.slabs.push_back({25, 30, {{{0, 0}, {0, 5, 0, 5}}}});  // past a gap: no interface
    const auto interfaces = build_interfaces(sweep);
    ASSERT_EQ(interfaces.size(), 3u);
    // Along u inside slab 0: the whole slab thickness by the common v range.
    EXPECT_EQ(interfaces[0].orient, 1);
    EXPECT_DOUBLE_EQ(interfaces[0].pos, 5);
    // The rectangle's axes are the two other than the interface's own, in rising order: here the
    // range 0 to 10 is the slab's thickness and 0 to 5 is v.
    EXPECT_EQ(interfaces[0].rect_dims, (std::array<int, 2>{0, 2}));
    EXPECT_EQ(interfaces[0].rect, (Rect{0, 10, 0, 5}));
    // Box 0.0.0 and 0.1.0 each meet box 1.0.0 on part of their face.
    EXPECT_EQ(interfaces[1].rect, (Rect{2.5, 5, 0, 5}));
    // The common part of u 5 to 10 and u 2.5 to 7.5.
    EXPECT_EQ(interfaces[2].rect, (Rect{5, 7.5, 0, 5}));
    EXPECT_EQ(interfaces[2].boxes[1], (BoxKey{1, 0, 0}));
}

TEST(SplitZones, RingsChainIntoRegionsWithHolesAndIslands) {
    const std::vector<Ring2> outline{test::rect_ring(0, 0, 100, 100)};
    auto segments = [](const std::vector<Ring2>& rings) {
        std::vector<Segment2> out;
        // The index wraps round, so the last point is joined to the first and each ring gives a
        // closed run of segments.
        for (const auto& r : rings)
            for (std::size_t i = 0; i < r.size(); ++i) out.push_back({r[i], r[(i + 1) % r.size()]});
        return out;
    };
    const std::vector<Ring2> nested{test::rect_ring(0, 0, 100, 100), test::rect_ring(20, 20, 80, 80),
                                    test::rect_ring(40, 40, 60, 60)};
    const auto rings = chain_rings_2d(segments(nested));
    ASSERT_EQ(rings.size(), 3u);
    // The rectangle reaches 10 beyond the outer ring on each side, so nothing is clipped and only
    // the nesting counts.
    const auto zones = zones_in_rect(rings, {-10, 110, -10, 110});
    ASSERT_EQ(zones.size(), 2u) << "the island is a zone of its own";
    // Summed over both zones so that their order does not matter: the outer ring owns the hole and
    // the island has none.
    EXPECT_EQ(zones[0].holes.size() + zones[1].holes.size(), 1u);
    // A rectangle beside the section gives nothing.
    EXPECT_TRUE(zones_in_rect(rings, {200, 300, 0, 10}).empty());
    // An open chain is dropped.
    auto open = segments(outline);
    // Three sides of the square remain, which cannot lead back to their start.
    open.pop_back();
    EXPECT_TRUE(chain_rings_2d(open).empty());
}

}  // namespace
}  // namespace morcela::optimizesplit
