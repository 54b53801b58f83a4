/*
 * Checks the grid of cut planes laid over a body, and the sections those planes make through a
 * mesh. The grid tests compare tables of worked-out positions: grid_layout places planes from
 * bounds and steps, respaced_axis and redistribution_moves shift them, apply_boundary_rule trims
 * or extends the outcome, and further tests judge stored planes for fit, refusal and round trip.
 * The section tests flatten a mesh into MeshBuffers, pass views of it to PlaneSectioner, and
 * measure the cut with section_stats or count its segments against a plain loop over the
 * triangles.
 */
#include "planning/plane_fit.hpp"
#include "planning/plane_sections.hpp"
#include "planning/planes.hpp"

#include "core/error.hpp"

#include "bench_mesh.hpp"
#include "body_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

using namespace morcela::planning;

namespace {

// Writes one normal component and leaves the others at their GridPlane defaults. The position
// starts from three different non-zero fillers, so plane(1, 30) sits at {5, 30, 7} and code that
// reads the coordinate of the wrong axis gives a visibly wrong number.
GridPlane plane(int axis, double value) {
    GridPlane p;
    p.normal[std::size_t(axis)] = 1.0;
    p.position = {5.0, 6.0, 7.0};
    p.position[std::size_t(axis)] = value;
    return p;
}

std::vector<GridPlane> planes_on(int axis, const std::vector<double>& values) {
    std::vector<GridPlane> out;
    for (double v : values) out.push_back(plane(axis, v));
    return out;
}

// The size check comes first because the loop indexes both vectors by the length of want.
// ASSERT_EQ leaves only this helper on a mismatch, so the calling test goes on to its next check.
void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " #" << i;
}

// The section index over an indexed mesh's arrays, in the layout a mesh library keeps.
struct MeshBuffers {
    std::vector<float> points;
    std::vector<std::int64_t> triangles;
    // Flattens row by row, so coordinate k of vertex i lands at points[3 * i + k]; the slab test
    // below indexes by that order. The spans from arrays() point into these vectors and hold only
    // while this object lives unchanged.
    explicit MeshBuffers(const morcela::geom::IndexedMesh& mesh) {
        for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)
            for (int k = 0; k < 3; ++k) points.push_back(float(mesh.V(i, k)));
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
            for (int k = 0; k < 3; ++k) triangles.push_back(mesh.F(f, k));
    }
    MeshArrays arrays() const { return {std::span<const float>(points), std::span<const std::int64_t>(triangles)}; }
};

}  // namespace

// The step is the size less the protrusion, but not below 1: size 150 with 2.5 gives 147.5, while
// size 1 would give -1.5 and comes out as 1.
TEST(Planes, CutStepsTakeTheProtrusionOffEveryAxisDownToOneMillimetre) {
    struct Case {
        Vec3 sizes;
        double protrusion;
        Vec3 steps;
    };
    const Case cases[] = {
        {{200, 200, 200}, 2.5, {197.5, 197.5, 197.5}},
        {{1, 150, 300}, 2.5, {1, 147.5, 297.5}},
        {{220, 220, 250}, 0.0, {220, 220, 250}},
        {{220, 220, 250}, -4.0, {220, 220, 250}},  // a negative protrusion removes nothing
        {{3, 3, 3}, 10.0, {1, 1, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_step_sizes(c.sizes, c.protrusion), c.steps) << c.protrusion;
}

// X and Y take the fewest whole steps that cover the body plus its margin of 1, centred on the
// body: 0 to 450 needs 452 mm, so 3 cells of 200, and 600 mm centred on 225 runs from -75 to 525.
// Z starts at the bottom margin, -1, and adds planes while they are not past the top one: 399
// stays, 599 would lie beyond 451. A plane exactly on the top margin, 99 in the last case, is
// kept.
TEST(Planes, GridIsCentredOnXAndYAndStartsAtTheBottomOnZ) {
    struct Case {
        const char* what;
        Bounds bounds;
        Vec3 steps;
        std::vector<double> x, y, z;
    };
    const Case cases[] = {
        {"450 mm cube, step 200",
         {0, 450, 0, 450, 0, 450},
         {200, 200, 200},
         {-75, 125, 325, 525},
         {-75, 125, 325, 525},
         {-1, 199, 399}},
        {"small body: one cell on X and Y, two planes",
         {10, 20, -5, 5, 0, 8},
         {100, 100, 100},
         {-35, 65},
         {-50, 50},
         {-1}},
        {"margin box exactly two steps wide",
         {-99, 99, 0, 198, 0, 98},
         {100, 100, 100},
         {-100, 0, 100},
         {-1, 99, 199},
         {-1, 99}},
    };
    for (const Case& c : cases) {
        const GridLayout layout = grid_layout(c.bounds, c.steps, 1.0, false);
        expect_near_all(layout.positions[0], c.x, std::string(c.what) + " X");
        expect_near_all(layout.positions[1], c.y, std::string(c.what) + " Y");
        expect_near_all(layout.positions[2], c.z, std::string(c.what) + " Z");
        EXPECT_EQ(layout.cell_sizes, c.steps) << c.what;
        EXPECT_DOUBLE_EQ(layout.quad_extent[0][0], c.x.front()) << c.what;
        EXPECT_DOUBLE_EQ(layout.quad_extent[0][1], c.x.back()) << c.what;
        // On Z the quads span the body with its margin, not the planes: -1 to 451 in the first
        // case, although the last plane is at 399.
        EXPECT_DOUBLE_EQ(layout.quad_extent[2][0], c.bounds[4] - 1.0) << c.what;
        EXPECT_DOUBLE_EQ(layout.quad_extent[2][1], c.bounds[5] + 1.0) << c.what;
    }
}

// The number of cells is the extent without margin over the step, rounded up: 450 / 200 gives 3
// cells of 150. Only the two outer planes move out by the margin, to -1 and 451. An excess of
// 1e-10 must not turn 2 cells into 3, and a body without extent still gets one cell, between 9 and
// 11.
TEST(Planes, EqualPiecesShareEachAxisInTheFewestEqualCells) {
    struct Case {
        double lo, hi, step;
        std::vector<double> positions;
        double cell;
    };
    const Case cases[] = {
        {0, 450, 200, {-1, 150, 300, 451}, 150},
        {0, 400.0000000001, 200, {-1, 200.00000000005, 401.0000000001}, 200.00000000005},  // rounding: still 2
        {0, 400, 200, {-1, 200, 401}, 200},
        {10, 10, 50, {9, 11}, 50},  // no extent: one cell of the plain step
        {-30, 30, 100, {-31, 31}, 60},
    };
    for (const Case& c : cases) {
        // The three axes get the same range, so in this mode Z must follow the same rule as X and
        // Y instead of starting at the bottom with whole steps.
        const GridLayout layout = grid_layout({c.lo, c.hi, c.lo, c.hi, c.lo, c.hi}, {c.step, c.step, c.step}, 1.0, true);
        for (int axis = 0; axis < 3; ++axis) {
            expect_near_all(layout.positions[std::size_t(axis)], c.positions, "equal " + std::to_string(c.hi));
            EXPECT_NEAR(layout.cell_sizes[std::size_t(axis)], c.cell, 1e-9);
            EXPECT_DOUBLE_EQ(layout.quad_extent[std::size_t(axis)][0], c.lo - 1.0);
        }
    }
}

// Of several planes beyond one side the nearest stays: 460 is kept, 470 and 480 go. Where none
// lies beyond, one is added a single spacing out from the outermost plane, even if it lands inside
// the box: {200} becomes 100, 200, 300. An empty axis stays empty.
TEST(Planes, BoundaryRuleKeepsExactlyOnePlaneBeyondEachSide) {
    struct Case {
        const char* what;
        std::vector<double> coordinates;
        std::vector<double> after;
    };
    // Margin box -1 .. 451, spacing 100.
    const Case cases[] = {
        {"already one on each side", {-75, 125, 325, 525}, {-75, 125, 325, 525}},
        {"moved up past the bottom: one added below", {-70, 130, 330, 530}, {-70, 130, 330, 530}},
        {"all moved up: low side empty", {5, 205, 405, 605}, {-95, 5, 205, 405, 605}},
        {"all moved down: two beyond the low side", {-150, -50, 150, 350}, {-50, 150, 350, 450}},
        {"three above: the two highest go", {-5, 200, 460, 470, 480}, {-5, 200, 460}},
        {"single plane inside", {200}, {100, 200, 300}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) expect_near_all(apply_boundary_rule(c.coordinates, -1, 451, 100), c.after, c.what);
}

// Each gap changes by the difference of the steps, not by their ratio. From step 200 to 190, the
// planes -75, 125, 300, 525 have gaps 200, 175, 225, which become 190, 165, 215; with the start
// moved to -60 this gives -60, 130, 295, 510. Planes are added at the top if the box is no longer
// covered, like 525 after 375.
TEST(Planes, RespacingForAnotherProtrusionKeepsTheUsersPlacement) {
    struct Case {
        const char* what;
        std::vector<double> coordinates;
        // The fresh values are where an untouched grid starts at the old and the new step. They
        // carry the user's shift over: -45 lies 30 above -75, so the new start is -71.25 + 30 =
        // -41.25.
        double old_step, new_step, fresh_old, fresh_new;
        std::vector<double> after;
    };
    // Margin box -1 .. 451 centred on 225: a fresh grid of step 200 starts at -75, of 197.5 at
    // -71.25, of 190 at -60, of 150 at -75, of 100 at -25.
    const Case cases[] = {
        {"grid moved up 30, lap lip of 2.5 mm", {-45, 155, 355, 555}, 200, 197.5, -75, -71.25,
         {-41.25, 156.25, 353.75, 551.25}},
        {"and back: the same planes again", {-41.25, 156.25, 353.75, 551.25}, 197.5, 200, -71.25, -75,
         {-45, 155, 355, 555}},
        {"one plane dragged: its gaps change alike", {-75, 125, 300, 525}, 200, 190, -75, -60, {-60, 130, 295, 510}},
        {"shorter step: a plane added at the top", {-75, 125, 325, 525}, 200, 150, -75, -75, {-75, 75, 225, 375, 525}},
        {"half the step: as many planes as it takes", {-75, 125, 325, 525}, 200, 100, -75, -25,
         {-25, 75, 175, 275, 375, 475}},
        {"planes added below by the boundary rule: the one at the grid's start anchors",
         {-201, -1, 199, 399, 599}, 200, 197.5, -1, -1, {-198.5, -1, 196.5, 394, 591.5}},
        {"nothing", {}, 200, 100, -75, -25, {}},
    };
    for (const Case& c : cases)
        expect_near_all(respaced_axis(c.coordinates, c.old_step, c.new_step, c.fresh_old, c.fresh_new, -1, 451), c.after,
                        c.what);
    // Numbers that make no grid leave the planes as they are.
    expect_near_all(respaced_axis({0, 100}, 100, 50, 0, 0, -1, std::nan("")), {0, 100}, "no bounds");
}

// The new position against the start tells which side was left. From 100 up to 130, the planes
// below are laid out in steps of 100 down from 130, so 0 becomes 30, while 200 and 300 stay. From
// 200 down to 170, the plane above goes from 300 to 270. The boundary rule then adds the ends; a
// plane exactly on the margin is not yet beyond it, so -1 still gets -101 below.
TEST(Planes, RedistributionLaysOutTheSideTheDraggedPlaneLeft) {
    struct Case {
        const char* what;
        std::vector<double> sorted;  // after the drag
        std::size_t dragged;
        double start;
        std::vector<double> after_rule;  // body 0 .. 300, margin 1
    };
    const Case cases[] = {
        {"100 to 130", {0, 130, 200, 300}, 1, 100, {-70, 30, 130, 200, 300, 400}},
        {"200 to 170", {0, 100, 170, 300}, 2, 200, {-100, 0, 100, 170, 270, 370}},
        {"released where it started", {0, 100, 200, 300}, 1, 100, {-100, 0, 100, 200, 300, 400}},
        {"pulled below the body", {-1.0, 0, 200, 300}, 0, 100, {-101, -1, 99, 199, 299, 399}},
    };
    for (const Case& c : cases) {
        std::vector<double> coords = c.sorted;
        for (const auto& [index, value] :
             redistribution_moves(c.sorted, c.dragged, c.sorted[c.dragged], c.start, 100.0))
            coords[index] = value;
        expect_near_all(apply_boundary_rule(coords, -1, 301, 100), c.after_rule, c.what);
    }
}

// Without optimize, the last plane plus one spacing must reach the top of the body: 0 and 100 end
// at 200, short of 250. With optimize, a plane is held against the body widened by the margin, -1
// to 251, with a slack between 0.4 and 0.6. Y and Z have no planes here and do not count against
// the fit.
TEST(Planes, FitTestOfAStoredConfiguration) {
    struct Case {
        const char* what;
        std::vector<GridPlane> planes;
        bool optimize;
        bool fits;
    };
    const Bounds body{0, 250, 0, 100, 0, 100};
    const Case cases[] = {
        {"X 0 and 100 cover only to 200", planes_on(0, {0, 100}), false, false},
        {"X -1, 99, 199 cover to 299", planes_on(0, {-1, 99, 199}), false, true},
        {"low end above the body by 0.6", planes_on(0, {0.6, 100.6, 200.6}), false, false},
        {"low end above the body by 0.4", planes_on(0, {0.4, 100.4, 200.4}), false, true},
        {"handle at bmin - 1.4", planes_on(0, {-1.4}), true, true},
        {"handle at bmin - 1.6", planes_on(0, {-1.6}), true, false},
        {"handle at bmax + 1.6", planes_on(0, {251.6}), true, false},
        {"empty configuration", {}, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(planes_fit_bounds(c.planes, std::nullopt, c.optimize, body, 1.0), c.fits) << c.what;
    // One plane: the spacing comes from the sizes.
    EXPECT_TRUE(planes_fit_bounds(planes_on(0, {-1}), Vec3{260, 0, 0}, false, body, 1.0));
    // From -1, a size of 200 reaches 199, short of 250, while the 260 above reaches 259.
    EXPECT_FALSE(planes_fit_bounds(planes_on(0, {-1}), Vec3{200, 0, 0}, false, body, 1.0));
}

TEST(Planes, StoredGridsThatNoPrinterNeedsAreRefused) {
    // A grid the window lays out for a 4.5 m model at 200 mm, then one plane dragged onto its
    // neighbour and the cut size raised since: kept.
    const GridLayout layout = grid_layout({0, 4500, 0, 3000, 0, 2000}, {190, 190, 190}, 1.0, false);
    std::vector<GridPlane> real;
    for (int axis = 0; axis < 3; ++axis)
        for (double v : layout.positions[std::size_t(axis)]) real.push_back(plane(axis, v));
    // X was pushed first and has 25 planes, so both indices are neighbours on X. The gap of 0.05
    // has to pass although an even spacing of 0.5 is refused below: one narrow gap does not stand
    // for the whole grid.
    real[3].position[0] = real[4].position[0] - 0.05;
    EXPECT_FALSE(grid_config_problem(real, {2000, 200, 200}));
    EXPECT_FALSE(grid_config_problem({}, {0, 0, 0}));

    const auto evenly = [](int per_axis, double gap) {
        std::vector<GridPlane> out;
        for (int axis = 0; axis < 3; ++axis)
            for (int i = 0; i < per_axis; ++i) out.push_back(plane(axis, i * gap));
        return out;
    };
    struct Case {
        const char* what;
        std::vector<GridPlane> planes;
        Vec3 sizes;
        const char* reason;  // nullptr: accepted
    };
    // 46 planes per axis make about 46 cubed, or 97,336 boxes, and pass; 100 make about a million
    // and do not. 1100 per axis would give far more boxes still, yet the reason has to name the
    // planes. Spacing finer than the cut size is accepted at 20 mm for 300 mm, but not at 4 mm.
    const Case cases[] = {
        {"46 per axis at the cut size", evenly(46, 100), {100, 100, 100}, nullptr},
        {"100 per axis at the cut size", evenly(100, 100), {100, 100, 100}, "boxes"},
        {"1100 per axis", evenly(1100, 100), {100, 100, 100}, "cut planes"},
        {"30 per axis 0.5 mm apart", evenly(30, 0.5), {0, 0, 0}, "0.50 mm apart"},
        {"30 per axis 4 mm apart for a 300 mm cut", evenly(30, 4), {300, 300, 300}, "300 mm"},
        {"30 per axis 20 mm apart for a 300 mm cut", evenly(30, 20), {300, 300, 300}, nullptr},
    };
    for (const Case& c : cases) {
        const auto problem = grid_config_problem(c.planes, c.sizes);
        if (!c.reason) {
            EXPECT_FALSE(problem) << c.what << ": " << problem.value_or("");
        } else {
            ASSERT_TRUE(problem) << c.what;
            EXPECT_NE(problem->find(c.reason), std::string::npos) << c.what << ": " << *problem;
        }
    }
}

TEST(Planes, ConfigurationRoundTripRestoresPositionsCellSizesAndBoxes) {
    const GridLayout layout = grid_layout({0, 450, 0, 300, 0, 200}, {200, 150, 120}, 1.0, false);
    std::vector<GridPlane> config;
    for (int axis = 0; axis < 3; ++axis)
        for (double v : layout.positions[std::size_t(axis)]) config.push_back(plane(axis, v));
    // With several planes on an axis, their spacing must win over the zero current sizes and over
    // the fallback, whose values differ from the layout's on each axis.
    const Vec3 sizes = config_cell_sizes(config, {0, 0, 0}, {220, 220, 250});
    EXPECT_NEAR(sizes[0], 200, 1e-9);
    EXPECT_NEAR(sizes[1], 150, 1e-9);
    EXPECT_NEAR(sizes[2], 120, 1e-9);
    EXPECT_EQ(grid_axis_positions(config), layout.positions);
    EXPECT_EQ(generate_grid_cubes(config, sizes).size(), generate_grid_cubes(layout.positions, layout.cell_sizes).size());

    // One plane on an axis keeps a known size, else takes the fallback, else 1.
    struct Case {
        Vec3 current, fallback, want;
    };
    const auto single = std::vector<GridPlane>{plane(0, 5), plane(1, 5), plane(2, 5)};
    // X keeps its 80, Y has no size and takes 210, and Z has neither and ends at 1, so no axis is
    // left with a cell of zero.
    const Case cases[] = {{{80, 0, 0}, {200, 210, 0}, {80, 210, 1}}, {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}}};
    for (const Case& c : cases) EXPECT_EQ(config_cell_sizes(single, c.current, c.fallback), c.want);
}

TEST(Planes, AxisHelpersReadNormalsAsTheWindowDoes) {
    EXPECT_EQ(axis_of_normal({1, 0, 0}), 0);
    EXPECT_EQ(axis_of_normal({0, 1, 0}), 1);
    EXPECT_EQ(axis_of_normal({0, 0, 1}), 2);
    // A tilted normal reads as Z even though Y is its largest component; the nearest axis is not
    // searched for.
    EXPECT_EQ(axis_of_normal({0.6, 0.8, 0}), 2);
    EXPECT_EQ(axis_from_letter("Y"), 1);
    EXPECT_EQ(axis_from_letter("w"), std::nullopt);
    EXPECT_EQ(axis_from_letter("xy"), std::nullopt);
}

TEST(Planes, HudTextsRoundToOneDecimal) {
    const std::array<AxisSectionStats, 3> stats{{{2, 123.456}, {0, 0.0}, {1, 0.05}}};
    // A visible count of 0 leaves out the last line, which the call with 5 below adds.
    EXPECT_EQ(presplit_stats_text(stats, 12, 0),
              "X Plane : 2 curves - 123.5 mm\nY Plane : 0 curves - 0.0 mm\nZ Plane : 1 curves - 0.1 mm\n"
              "Cubes (data)   : 12");
    EXPECT_TRUE(presplit_stats_text(stats, 12, 5).ends_with("0.1 mm\nCubes (data)   : 12\nCubes (visibles): 5"));
    EXPECT_EQ(plane_move_perf_text(12.345, 4096), "Planes moved | Time: 12.3 ms | Points: 4096");
}

// A section of the 40 mm cube is a square of 4 x 40 = 160 mm. At 0 no vertex is below the plane,
// so nothing crosses it; at 40 the side triangles have vertices below and still do.
TEST(PlaneSections, BoxSectionIsOneClosedSquare) {
    const MeshBuffers box(morcela::test::box_mesh(0.0, 40.0));
    const PlaneSectioner sectioner(box.arrays());
    struct Case {
        int axis;
        double value;
        int count;
        double length;
    };
    const Case cases[] = {
        {0, 10.0, 1, 160.0}, {1, 39.5, 1, 160.0}, {2, 0.25, 1, 160.0},
        {0, -0.5, 0, 0.0},   {2, 40.5, 0, 0.0},
        {0, 0.0, 0, 0.0},  // on the lowest face: every vertex counts as above
        {0, 40.0, 1, 160.0},  // on the highest face: the loop runs through its vertices
    };
    for (const Case& c : cases) {
        const SectionLines lines = sectioner.cut(c.axis, c.value);
        const AxisSectionStats stats = section_stats(lines);
        EXPECT_EQ(stats.count, c.count) << c.axis << " " << c.value;
        EXPECT_NEAR(stats.length, c.length, 1e-4) << c.axis << " " << c.value;
        for (const auto& p : lines.points) EXPECT_DOUBLE_EQ(p[std::size_t(c.axis)], c.value);
    }
}

TEST(PlaneSections, OpenSheetGivesOpenPolylinesAndClosedKnotGivesLoops) {
    // A flat 10 x 10 sheet cut across: one open polyline 10 mm long.
    const MeshBuffers sheet(morcela::test::grid_mesh(10));
    const AxisSectionStats across = section_stats(PlaneSectioner(sheet.arrays()).cut(0, 3.5));
    EXPECT_EQ(across.count, 1);
    EXPECT_NEAR(across.length, 10.0, 0.05);

    // A tube knot: every section is made of closed loops, each point shared by two segments.
    const MeshBuffers knot(morcela::bench::make_knot_mesh(20000));
    const PlaneSectioner sectioner(knot.arrays());
    const SectionLines lines = sectioner.cut(2, 0.3);
    ASSERT_FALSE(lines.segments.empty());
    EXPECT_EQ(lines.points.size(), lines.segments.size());
    // Equal counts alone do not prove closed loops, since an open line has one point more than
    // segments and a branching shape could make up for it. Two uses per point rule out both loose
    // ends and branches.
    std::vector<int> uses(lines.points.size(), 0);
    for (const auto& s : lines.segments) {
        ++uses[std::size_t(s[0])];
        ++uses[std::size_t(s[1])];
    }
    for (int u : uses) EXPECT_EQ(u, 2);
    EXPECT_GE(section_stats(lines).count, 2);
}

TEST(PlaneSections, SlabsGiveTheSameSectionAsVisitingEveryTriangle) {
    const auto mesh = morcela::bench::make_knot_mesh(40000);
    const MeshBuffers buffers(mesh);
    const PlaneSectioner sectioner(buffers.arrays());
    for (int axis = 0; axis < 3; ++axis)
        for (double value : {-61.3, -20.0, 0.0, 17.77, 55.5}) {
            std::size_t crossing = 0;
            for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
                // A vertex on the plane is not below it. One vertex below gives a segment even
                // when the other two are on the plane; the neighbour across that edge, if it lies
                // above, has none below and adds nothing, so the edge is not counted twice. Two
                // below need the third strictly above.
                int below = 0, on = 0;
                for (int c = 0; c < 3; ++c) {
                    const float v = buffers.points[std::size_t(3 * mesh.F(f, c) + axis)];
                    below += v < value;
                    on += v == value;
                }
                // A triangle that only touches the plane at one corner gives no segment.
                crossing += below == 1 || (below == 2 && on == 0);
            }
            EXPECT_EQ(sectioner.cut(axis, value).segments.size(), crossing) << axis << " " << value;
        }
}

TEST(PlaneSections, BadArraysAreRefused) {
    const std::vector<float> points{0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Three points allow the indices 0 to 2, so 3 is the first one out of range.
    const std::vector<std::int32_t> bad{0, 1, 3};
    EXPECT_THROW(PlaneSectioner({std::span<const float>(points), std::span<const std::int32_t>(bad)}),
                 morcela::InputError);
    const std::vector<std::int32_t> none;
    EXPECT_TRUE(PlaneSectioner({std::span<const float>(points), std::span<const std::int32_t>(none)})
                    .cut(0, 0.5)
                    .segments.empty());
}
