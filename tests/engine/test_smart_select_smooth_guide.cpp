/*
 * These tests follow the border guide from a selected patch of cells to a smoothed line. A closed
 * loop is first resampled at an even step, then _smooth_centered moves the samples, given the body
 * surface and the raw loop for reference. The results are checked for what must stay put (square
 * corners), what must move (a staircase) and how far it may move. The preview test runs the same
 * path through smooth_border_preview, from faces to samples.
 */
#include "smart_select/smooth_border_guide.hpp"

#include "selection_grid.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace morcela;
using namespace morcela::smart_select;
namespace ss = morcela::smart_select;

namespace {

using Grid = test::SelectionGrid;
Grid grid(int n, double cell = 1.0) { return test::selection_grid(n, cell); }

// The four corners are listed without repeating the first, so the closing edge is left to the
// resampler. A side of 0 gives a loop of no length.
ss::PointArray square_loop(double side) {
    ss::PointArray l(4, 3);
    l << 0, 0, 0, side, 0, 0, side, side, 0, 0, side, 0;
    return l;
}

}  // namespace

TEST(SmoothBorderGuide, Resampling) {
    // The 40 mm loop below gets 40 samples at the same step, so a proportional count here would be
    // 5. Getting 8 shows that short loops have a floor.
    EXPECT_EQ(_resample_closed(square_loop(1.25), STEP_MM)->size(), 8u);  // 5 mm long
    EXPECT_EQ(_resample_closed(square_loop(10.0), STEP_MM)->size(), 40u);
    EXPECT_EQ(_resample_closed(square_loop(10.0), 2.0)->front(), Eigen::Vector3d(0, 0, 0));
    EXPECT_FALSE(_resample_closed(square_loop(0.0), STEP_MM));
}

TEST(SmoothBorderGuide, SquareCornersAreAnchorsAndStay) {
    const Grid g = grid(21);
    // Cells 5 to 14 span coordinates 5 to 15, so the border is 4 x 10 = 40 mm long and gives 40
    // samples at 1 mm.
    const ss::FaceSet sel = g.cells([](int i, int j) { return i >= 5 && i < 15 && j >= 5 && j < 15; });
    for (const double step : {0.0, -1.0, 1.0}) {  // 0 and below mean the default step
        const auto lines = smooth_border_preview(g.pts, g.faces, sel, step);
        ASSERT_TRUE(lines);
        ASSERT_EQ(lines->size(), 1u);
        const Samples& l = lines->front();
        EXPECT_EQ(l.size(), 40u);
        for (const Eigen::Vector3d& corner : {Eigen::Vector3d(5, 5, 0), Eigen::Vector3d(15, 5, 0),
                                             Eigen::Vector3d(15, 15, 0), Eigen::Vector3d(5, 15, 0)})
            EXPECT_TRUE(std::any_of(l.begin(), l.end(), [&](const Eigen::Vector3d& p) { return p == corner; }))
                << corner.transpose();
    }
    const BodySurface body(g.pts, g.faces);
    const auto loops = ss::_selection_loops(g.pts, g.faces, sel);
    const GuideLine line = _smooth_centered(*_resample_closed(loops[0].points, 1.0), body, loops[0].points, 1.0);
    EXPECT_EQ(line.anchors.size(), 12u);  // each corner and its two neighbours
    EXPECT_EQ(line.cells.size(), line.points.size());
}

TEST(SmoothBorderGuide, StaircaseRunsThroughTheMiddleOfItsSteps) {
    const Grid g = grid(21);
    const ss::FaceSet sel = g.cells([](int i, int j) { return i + j < 20; });
    const BodySurface body(g.pts, g.faces);
    const auto loops = ss::_selection_loops(g.pts, g.faces, sel);
    ASSERT_EQ(loops.size(), 1u);
    const GuideLine line = _smooth_centered(*_resample_closed(loops[0].points, 1.0), body, loops[0].points, 1.0);
    int checked = 0;
    for (std::size_t i = 0; i < line.points.size(); ++i) {
        const Eigen::Vector3d& p = line.points[i];
        if (p.x() < 4 || p.y() < 4) continue;  // the straight sides and the corners of the triangle
        // Border corners alternate between x + y = 20 and 21, so the middle is 20.5. The 0.3
        // tolerance is below the 0.5 that an unsmoothed corner would be off.
        EXPECT_NEAR(p.x() + p.y(), 20.5, 0.3) << p.transpose();
        EXPECT_TRUE(std::find(line.anchors.begin(), line.anchors.end(), int(i)) == line.anchors.end());
        ++checked;
    }
    // Without this count the test would pass even if the filter above skipped all the points.
    EXPECT_GT(checked, 10);
}

TEST(SmoothBorderGuide, DriftIsBoundedByTheRawBorder) {
    // A raw loop far from its samples: every sample comes back to 1.5 median edges of a raw point.
    const Grid g = grid(21);
    const BodySurface body(g.pts, g.faces);
    ss::PointArray raw(4, 3);
    raw << 2, 2, 0, 3, 2, 0, 3, 3, 0, 2, 3, 0;
    Samples far;
    // The circle of radius 1 around (10, 10) stays more than 8 mm from the nearest raw corner (3,
    // 3), so the bound acts on all eight samples and the distance is checked as equal to 1.5, not
    // just below it.
    for (int i = 0; i < 8; ++i) far.emplace_back(10 + std::cos(i * M_PI / 4), 10 + std::sin(i * M_PI / 4), 0);
    const GuideLine line = _smooth_centered(far, body, raw, 1.0);
    for (const auto& p : line.points) {
        double best = 1e9;
        for (int r = 0; r < 4; ++r) best = std::min(best, (p - raw.row(r).transpose()).norm());
        EXPECT_NEAR(best, 1.5, 1e-5);
    }
}
