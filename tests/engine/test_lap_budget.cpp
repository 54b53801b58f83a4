// Lap joints held to a budget of points per box: a face that would go past it keeps its flat
// cap, says so, and no lip stands over the groove it did not dig.
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "lap_joint/lap_budget.hpp"
#include "lap_joint/lap_curves.hpp"
#include "lap_joint/lap_joints.hpp"
#include "lap_joint/lap_part.hpp"
#include "lap_joint/lap_section.hpp"
#include "lap_joint/lap_surfaces.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/caps.hpp"
#include "surfacic/split_runner.hpp"

#include "box_fixtures.hpp"
#include "log_capture.hpp"
#include "mesh_fixtures.hpp"
#include "lap_split.hpp"
#include "split_pieces.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace morcela;
using namespace morcela::lap_joint;
namespace fs = std::filesystem;

namespace {

using test::block;

double volume_of(vtkPolyData* pd) { return geom::signed_volume(geom::from_polydata(pd)); }

std::size_t points_of(const std::vector<vtkSmartPointer<vtkPolyData>>& surfaces) {
    std::size_t n = 0;
    for (const auto& s : surfaces) n += static_cast<std::size_t>(s->GetNumberOfPoints());
    return n;
}

}  // namespace

TEST(LapBudget, TakesOnlyWhatIsLeft) {
    // 60 of 100 leaves 40, so asking for 41 is refused whole and takes nothing; 40 then fits
    // exactly. A request for zero still succeeds on a spent budget.
    LapBudget budget(100);
    EXPECT_TRUE(budget.take(60));
    EXPECT_FALSE(budget.take(41));
    EXPECT_EQ(budget.taken(), 60u);
    EXPECT_TRUE(budget.take(40));
    EXPECT_EQ(budget.left(), 0u);
    EXPECT_FALSE(budget.take(1));
    EXPECT_TRUE(budget.take(0));

    // Taken from several threads at once, never past the limit.
    LapBudget shared(1000);
    // The threads ask for 4 x 1000 x 3 = 12000 points. Since 333 takes of 3 make 999 and the last
    // point cannot serve another, the total is the same however the threads interleave; a check
    // made apart from its update could let it pass 1000.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 1000; ++i) shared.take(3);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.taken(), 999u);
    EXPECT_EQ(LAP_BOX_BUDGET_POINTS * LAP_BYTES_PER_POINT, LAP_BOX_BUDGET_BYTES);
}

TEST(LapBudget, ASliverInTheCapGivesAFewPointsPerOutlinePointAndNoMoreThanTaken) {
    // A block with a needle 1e-4 mm wide along one side, cut across: the cap's needle leaves
    // refinement nothing it could ever mend, so only its bound stops it.
    const test::Ring2 ring = {{0, 0}, {40, 0}, {40, 15}, {70, 15}, {40, 15.0001}, {40, 30}, {0, 30}};
    // The middle level at 10 lies on the plane where the boxes meet, (-1 + 21) / 2, so the
    // outline, needle included, has vertices right at the cut.
    const auto model = geom::to_polydata(test::extrude(ring, {}, {0, 10, 20}));
    const auto boxes = test::grid_boxes({-1, -1, -1}, {71, 31, 21}, {1, 1, 2});
    const planning::CubeSpec& box = boxes[1];  // above the cut: its negative face gets the groove
    ASSERT_EQ(box.name, "0.0.1");
    const auto part = surfacic::clip_by_box(model, box.center, box.size);
    const auto caps = surfacic::build_all_caps(model, part, box.center, box.size);
    ASSERT_TRUE(caps.contours[planning::BoxFace::NegativeZ].has_value());

    LapBudget budget;
    const LapSurfaces grooves = lap_grooves(part, box, caps, {}, model, nullptr, &budget);
    ASSERT_TRUE(grooves.faces[planning::BoxFace::NegativeZ]);
    const std::size_t made = points_of(grooves.surfaces);
    EXPECT_GT(made, 0u);
    // What was charged bounds what was built: points may be fewer than taken but not more, or the
    // budget would not limit the box's memory.
    EXPECT_LE(made, budget.taken());
    // The cap has 7 outline points, the groove's rings a few hundred (rounded corners).
    EXPECT_LT(budget.taken(), 5000u);
}

TEST(LapBudget, AFaceThatWouldGoPastTheBudgetThrowsBeforeMakingAnything) {
    const auto cs_model = geom::to_polydata(block(0, 0, 40, 30, 0, 20));
    const auto boxes = test::grid_boxes({-1, -1, -1}, {41, 31, 21}, {1, 1, 2});
    const planning::CubeSpec& box = boxes[1];
    const auto part = surfacic::clip_by_box(cs_model, box.center, box.size);
    const auto caps = surfacic::build_all_caps(cs_model, part, box.center, box.size);
    ASSERT_TRUE(caps.contours[planning::BoxFace::NegativeZ].has_value());
    const auto& cs = *caps.contours[planning::BoxFace::NegativeZ];
    const auto section = outer_section_region(cs_model, cs.fixed_idx, cs.plane_value, cs.u_idx, cs.v_idx, "t");
    const auto curves = build_lap_curves(cs, box, {}, section.get(), nullptr, "t");
    // The same groove region feeds the three builds below, so the budget is the one thing that
    // differs between them.
    ASSERT_TRUE(curves && curves->cf);
    const double groove_width = DEFAULT_WIDTH_MM + DEFAULT_CLEARANCE_MM;

    // A first build under the default budget measures what this face costs; the tighter budgets
    // are set from that figure, so the test follows changes in meshing.
    LapBudget whole;
    const auto built = build_lap_face(cs, curves->cf.get(), false, DEFAULT_HEIGHT_MM, "t", groove_width, &whole);
    ASSERT_TRUE(built);
    const std::size_t needed = whole.taken();
    EXPECT_LE(points_of(*built), needed);

    // One point short must throw, and taken() at zero afterwards shows that the face's cost is
    // asked for in one piece: had it been charged in steps, the first steps would still be counted
    // here.
    LapBudget short_by_one(needed - 1);
    EXPECT_THROW(build_lap_face(cs, curves->cf.get(), false, DEFAULT_HEIGHT_MM, "t", groove_width, &short_by_one),
                 LapBudgetExceeded);
    EXPECT_EQ(short_by_one.taken(), 0u);
    // The limit itself is allowed: a cost equal to what is left passes.
    LapBudget exact(needed);
    EXPECT_TRUE(build_lap_face(cs, curves->cf.get(), false, DEFAULT_HEIGHT_MM, "t", groove_width, &exact));
}

TEST(LapBudget, BoxesOverTheirBudgetKeepFlatCapsAndNoLipStandsOverAnUndugGroove) {
    const auto mesh = block(0, 0, 40, 30, 0, 20);
    const auto boxes = test::grid_boxes({-1, -1, -1}, {41, 31, 21}, {1, 1, 2});
    const double volume = geom::signed_volume(mesh);

    test::LogCapture log(core::LogLevel::Info);
    // 100 points are too few for this groove, so the upper box keeps its flat face and the lower
    // one, finding no groove opposite, builds no lip.
    const test::LapSplit flat = test::lap_split("lap_budget_small", mesh, boxes, 100);
    EXPECT_TRUE(flat.outcome.sound()) << (flat.outcome.check_failures.empty() ? "" : flat.outcome.check_failures[0]);
    ASSERT_EQ(flat.meshes.size(), 2u);
    double total = 0;
    for (const auto& pd : flat.meshes) {
        // Coincident points are welded first, since an edge counts as shared only when its
        // triangles use the same point indices.
        const auto rep = geom::edge_report(geom::merge_identical_points(geom::from_polydata(pd)));
        EXPECT_TRUE(rep.closed_manifold());
        EXPECT_GT(volume_of(pd), 0.0);
        total += volume_of(pd);
    }
    EXPECT_NEAR(total, volume, 1e-6 * volume);  // neither groove nor lip
    // GetBounds fills xmin, xmax, ymin, ymax, zmin, zmax, so index 5 is the top of the lower
    // piece: 10 when flat, as the cut lies midway between -1 and 21.
    double lower[6];
    flat.meshes[0]->GetBounds(lower);
    EXPECT_NEAR(lower[5], 10.0, 1e-4);
    EXPECT_TRUE(log.any_containing("over the box's memory budget, flat cap kept"));
    EXPECT_TRUE(log.any_containing("no groove opposite: face stays flat"));

    // The whole budget: the lip stands in its groove.
    const test::LapSplit lapped = test::lap_split("lap_budget_whole", mesh, boxes, LAP_BOX_BUDGET_POINTS);
    EXPECT_TRUE(lapped.outcome.sound());
    ASSERT_EQ(lapped.meshes.size(), 2u);
    lapped.meshes[0]->GetBounds(lower);
    EXPECT_NEAR(lower[5], 10.0 + DEFAULT_HEIGHT_MM, 1e-4);
}
