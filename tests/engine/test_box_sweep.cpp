/*
 * Checks the sweep that cuts a body into boxes no larger than the printer, slab by slab along one
 * axis from an anchor plane. A synthetic or file mesh becomes BodyArrays, sweep_axis_boxes cuts it
 * with a mask rasterizer, and the resulting Sweep is checked for coverage, box size, slab order
 * and names. Missing input yields an empty optional, while a sweep that cannot be honoured throws
 * SweepRefused with a kind and an axis. The sweeps of several axes meet in pick_winner, and the
 * chosen one becomes named cubes through build_optimize_cubes.
 */
#include "optimizesplit/box_sweep.hpp"

#include "optimizesplit/split_zones.hpp"

#include "body_fixtures.hpp"
#include "io/mesh_file.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace morcela::optimizesplit {
namespace {

// Only the steps are set. The margin and the invert, centered and equal_pieces switches keep their
// defaults, so a test that needs them changes the returned copy.
SweepOptions steps_of(double x, double y, double z) {
    SweepOptions o;
    o.steps = {x, y, z};
    return o;
}

// Bounds are stored as min, max pairs per axis, so entry 2 * axis is the minimum: for a cube
// starting at 0 the anchor is -1. An anchor below the body leaves no material behind it, hence no
// tail slab.
double anchor_below(const BodyArrays& arrays, int axis) { return arrays.bounds()[static_cast<std::size_t>(2 * axis)] - 1.0; }

// Boxes use the same min, max pairs as the bounds. The limits are closed and widened by 1e-6, so a
// point on the face between two boxes counts as covered despite rounding.
bool inside_some_box(const std::vector<std::array<double, 6>>& boxes, const std::array<double, 3>& p) {
    constexpr double tol = 1e-6;
    for (const auto& b : boxes)
        if (p[0] >= b[0] - tol && p[0] <= b[1] + tol && p[1] >= b[2] - tol && p[1] <= b[3] + tol &&
            p[2] >= b[4] - tol && p[2] <= b[5] + tol)
            return true;
    return false;
}

// Every vertex and the centroid of every triangle lie in some box.
void expect_covered(const BodyArrays& arrays, const Sweep& sweep, const std::string& what) {
    // Four points are tested per triangle. A vertex shared by several triangles is tested once for
    // each of them, so the count is of misses per face corner and not of distinct vertices.
    const auto& pts = arrays.points();
    const auto& tri = arrays.faces();
    std::size_t missed = 0;
    for (std::size_t f = 0; f < arrays.n_faces(); ++f) {
        std::array<double, 3> centroid{};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t p = 3 * static_cast<std::size_t>(tri[3 * f + k]);
            const std::array<double, 3> v{pts[p], pts[p + 1], pts[p + 2]};
            if (!inside_some_box(sweep.boxes, v)) ++missed;
            for (std::size_t a = 0; a < 3; ++a) centroid[a] += v[a] / 3;
        }
        if (!inside_some_box(sweep.boxes, centroid)) ++missed;
    }
    EXPECT_EQ(missed, 0u) << what;
}

TEST(BoxSweep, SmallCubeGivesOneBoxPerAxisAndXWinsTheTie) {
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 50));
    CpuMaskRasterizer raster;
    const SweepOptions o = steps_of(200, 200, 200);
    std::array<std::optional<Sweep>, 3> sweeps;
    for (int a = 0; a < 3; ++a) sweeps[static_cast<std::size_t>(a)] = sweep_axis_boxes(cube, raster, a, anchor_below(cube, a), o);
    // The view holds pointers into sweeps, which therefore has to stay alive and unmoved while the
    // view is in use.
    const std::array<const Sweep*, 3> view{&*sweeps[0], &*sweeps[1], &*sweeps[2]};
    EXPECT_EQ(pick_winner(view), 0);
    EXPECT_EQ(boxes_detail(view), "X 1 / Y 1 / Z 1");
    const auto cubes = build_optimize_cubes(*sweeps[0]);
    ASSERT_EQ(cubes.size(), 1u);
    EXPECT_EQ(cubes[0].name, "0.0.0");
    EXPECT_EQ(cubes[0].inner_cap_probe_delta, 0.2);
    EXPECT_FALSE(cubes[0].has_tenon_zones());
    EXPECT_NEAR(cubes[0].min[0], -1, 1e-9);  // the slab starts at the handle plane
    // The Y cell starts one margin below the body, at -1, and is a full step long: -1 + 200 = 199.
    // The looser tolerance leaves room for the pixel grid.
    EXPECT_NEAR(cubes[0].max[1], 199, 0.01);  // a printer-sized cell from the margin, to the pixel
}

TEST(BoxSweep, WinnerIsTheFewestBoxesFirstAxisOnTies) {
    // The choice depends on the number of boxes alone, so the boxes can stay without real
    // contents.
    Sweep a, b, c;
    a.boxes.resize(5), b.boxes.resize(3), c.boxes.resize(3);
    EXPECT_EQ(pick_winner({&a, &b, &c}), 1);
    // A null pointer stands for an axis without a sweep. It is passed over, it shows as n/a in the
    // detail text, and with three of them there is no winner.
    EXPECT_EQ(pick_winner({nullptr, nullptr, &c}), 2);
    EXPECT_EQ(pick_winner({nullptr, nullptr, nullptr}), std::nullopt);
    EXPECT_EQ(boxes_detail({&a, &b, nullptr}), "X 5 / Y 3 / Z n/a");
}

TEST(BoxSweep, LargeCubeOfTwelveTrianglesIsCoveredByPrinterSizedBoxes) {
    // The middle slabs hold only the side walls, which lie along the sweep axis.
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 500));
    CpuMaskRasterizer raster;
    const SweepOptions o = steps_of(200, 150, 180);
    for (int a = 0; a < 3; ++a) {
        const auto sweep = sweep_axis_boxes(cube, raster, a, anchor_below(cube, a), o);
        ASSERT_TRUE(sweep);
        expect_covered(cube, *sweep, "axis " + std::to_string(a));
        EXPECT_TRUE(boxes_fit(sweep->boxes, o.steps, o.margin));
        // A solid block: every cell of every slab, the interior ones included.
        std::size_t expected = 1;
        // Along the sweep axis the span is 501, from the anchor at -1 to 500; across it the margin
        // counts on both sides, giving 502. For axis 0 this makes ceil(501/200) = 3, ceil(502/150)
        // = 4 and ceil(502/180) = 3, so 36 boxes.
        for (int k = 0; k < 3; ++k)
            expected *= static_cast<std::size_t>(std::ceil((k == a ? 501.0 : 502.0) / o.steps[static_cast<std::size_t>(k)]));
        EXPECT_EQ(sweep->boxes.size(), expected) << a;
    }
}

TEST(BoxSweep, EqualEdgesAndFaceCells) {
    // 250 over a step of 100 needs three cells of 83.33, hence four edges. The margin moves only
    // the two outer edges, to -1 and 251; the inner edges still divide the bare span.
    const auto three = equal_edges(0, 250, 100, 1);
    ASSERT_EQ(three.size(), 4u);
    EXPECT_NEAR(three[1] - 0, 250.0 / 3, 1e-9);
    EXPECT_DOUBLE_EQ(three.front(), -1);
    EXPECT_DOUBLE_EQ(three.back(), 251);
    // An exact multiple is not rounded up: 200 / 100 stays at two cells, three edges.
    EXPECT_EQ(equal_edges(0, 200, 100, 1).size(), 3u);

    // Touching an edge does not pull in the neighbouring cell: 5 to 10 stays in cell 0 and 10 to
    // 15 in cell 1. A flat interval lying on an edge goes to the upper cell, and one outside the
    // edges is clamped to the first or last cell.
    const std::vector<double> edges{0, 10, 20, 30};
    struct Case {
        double lo, hi;
        std::pair<int, int> cells;
    };
    for (const Case& c : {Case{10, 15, {1, 1}}, Case{5, 10, {0, 0}}, Case{5, 25, {0, 2}}, Case{-50, -40, {0, 0}},
                         Case{40, 50, {2, 2}}, Case{10, 10, {1, 1}}})
        EXPECT_EQ(face_cells(edges, c.lo, c.hi), c.cells) << c.lo << " " << c.hi;
}

TEST(BoxSweep, TailBoxBelowAMovedAnchorIsNamedLast) {
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 100));
    CpuMaskRasterizer raster;
    const SweepOptions o = steps_of(30, 200, 200);
    // The anchor lies inside the cube, so upward slabs leave the part from -1 to 25 uncut. That
    // remainder is 26 long, within the step of 30, and fits in one tail slab.
    const auto sweep = sweep_axis_boxes(cube, raster, 0, 25.0, o);
    ASSERT_TRUE(sweep);
    ASSERT_EQ(sweep->slabs.size(), 4u);  // [25, 55], [55, 85], [85, 115], then the tail [-1, 25]
    EXPECT_DOUBLE_EQ(sweep->slabs.back().lo, -1);
    EXPECT_DOUBLE_EQ(sweep->slabs.back().hi, 25);
    // The first number of the name is the slab's index, so the fourth slab gives 3 even though it
    // is the lowest in space.
    EXPECT_EQ(build_optimize_cubes(*sweep).back().name, "3.0.0");
    expect_covered(cube, *sweep, "tail");
    // From below the body there is no tail.
    EXPECT_EQ(sweep_axis_boxes(cube, raster, 0, -1.0, o)->slabs.size(), 4u);
}

TEST(BoxSweep, InvertRunsDownwardsAndCenteredRunsBothWays) {
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 100));
    CpuMaskRasterizer raster;
    SweepOptions o = steps_of(40, 200, 200);
    o.invert = true;
    const auto down = sweep_axis_boxes(cube, raster, 0, 101.0, o);
    ASSERT_TRUE(down);
    EXPECT_DOUBLE_EQ(down->slabs.front().hi, 101);
    EXPECT_DOUBLE_EQ(down->slabs.front().lo, 61);
    // invert is still set here, yet the third slab ends at the anchor: the centered sweep lists
    // the upward side first and then the downward one.
    o.centered = true;
    const auto both = sweep_axis_boxes(cube, raster, 0, 50.0, o);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->slabs.size(), 4u);  // [50, 90], [90, 130], [10, 50], [-30, 10]
    EXPECT_DOUBLE_EQ(both->slabs[2].hi, 50);
    expect_covered(cube, *both, "centered");
}

TEST(BoxSweep, TailLargerThanThePrinterIsRefused) {
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 500));
    CpuMaskRasterizer raster;
    try {
        // Below the anchor remain 251, from -1 to 250, which is more than the step of 200. A tail
        // is a single box, so the sweep has to refuse it.
        sweep_axis_boxes(cube, raster, 0, 250.0, steps_of(200, 200, 200));
        FAIL() << "an oversized tail was accepted";
    } catch (const SweepRefused& e) {
        EXPECT_EQ(e.kind(), SweepRefused::Kind::OversizedBox);
        EXPECT_EQ(e.axis(), 0);
    }
}

TEST(BoxSweep, MoreThanTheSlabBoundIsRefusedNotCutShort) {
    // Two small blocks 1.5 m apart: the slabs between them are empty.
    const auto body = test::concat({test::box_mesh(0, 1), test::box_mesh(1499, 1500)});
    const BodyArrays arrays = body_arrays_of(body);
    CpuMaskRasterizer raster;
    try {
        // A step of 1 needs about 1501 slabs from -1 to 1500, and a step of 2 about half as many.
        // The blocks touch only a few of them, so the refusal shows that the empty slabs count
        // towards the bound.
        sweep_axis_boxes(arrays, raster, 0, -1.0, steps_of(1, 2000, 2000));
        FAIL() << "the sweep stopped at the bound silently";
    } catch (const SweepRefused& e) {
        EXPECT_EQ(e.kind(), SweepRefused::Kind::TooManySlabs);
    }
    const auto fits = sweep_axis_boxes(arrays, raster, 0, -1.0, steps_of(2, 2000, 2000));
    ASSERT_TRUE(fits);
    expect_covered(arrays, *fits, "750 slabs");
}

TEST(BoxSweep, NoAnchorOrNoStepGivesNoSweep) {
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 50));
    CpuMaskRasterizer raster;
    EXPECT_FALSE(sweep_axis_boxes(cube, raster, 0, std::nullopt, steps_of(10, 10, 10)));
    EXPECT_FALSE(sweep_axis_boxes(cube, raster, 0, -1.0, steps_of(0, 10, 10)));
    // From -1 to 50 there are 51 to cover, and 51 / 10 rounds up to six.
    EXPECT_EQ(estimate_slab_count(-1.0, 10, 0, 50, steps_of(10, 10, 10)), 7);  // six slabs and the tail step
    EXPECT_EQ(estimate_slab_count(std::nullopt, 10, 0, 50, steps_of(10, 10, 10)), 0);
}

TEST(BoxSweep, EqualPiecesSplitsTheMaterialEvenly) {
    const BodyArrays cube = body_arrays_of(test::box_mesh(0, 250));
    CpuMaskRasterizer raster;
    SweepOptions o = steps_of(100, 100, 100);
    o.equal_pieces = true;
    const auto sweep = sweep_axis_boxes(cube, raster, 0, -1.0, o);
    ASSERT_TRUE(sweep);
    EXPECT_EQ(sweep->slabs.size(), 3u);
    // Three pieces on each axis, 3 x 3 x 3. Each is about 83.3 long, which leaves room for the
    // margin within the step of 100.
    EXPECT_EQ(sweep->boxes.size(), 27u);
    EXPECT_TRUE(boxes_fit(sweep->boxes, o.steps, o.margin));
    expect_covered(cube, *sweep, "equal pieces");
}

TEST(BoxSweep, RealMeshesAreCoveredByBoxesThatFit) {
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared data folder absent";
    CpuMaskRasterizer raster;
    for (const char* name : {"anchor_1k.stl", "armadillo_52k.stl", "cheese_18k.stl", "fandisk_13k.stl",
                             "platform_6bodies_17k.stl", "elephant_holes_4k.stl", "shark_holes_10k.stl",
                             "diplodocus_nonmanifold_48k.stl"}) {
        const auto path = test::shared_mesh(name);
        // A mesh missing from the folder is skipped on its own, so the test also runs with part of
        // the set.
        if (!path) continue;
        const BodyArrays arrays = body_arrays_of(io::read_mesh(*path));
        const auto& b = arrays.bounds();
        // About three cells per axis.
        SweepOptions o = steps_of((b[1] - b[0]) / 2.6, (b[3] - b[2]) / 2.6, (b[5] - b[4]) / 2.6);
        for (const bool equal : {false, true}) {
            o.equal_pieces = equal;
            for (int a = 0; a < 3; ++a) {
                auto sweep = sweep_axis_boxes(arrays, raster, a, anchor_below(arrays, a), o);
                ASSERT_TRUE(sweep) << name;
                expect_covered(arrays, *sweep, std::string(name) + " axis " + std::to_string(a));
                EXPECT_TRUE(boxes_fit(sweep->boxes, o.steps, o.margin)) << name;
                EXPECT_TRUE(compute_split_zones(arrays, *sweep)) << name;
            }
        }
    }
}

}  // namespace
}  // namespace morcela::optimizesplit
