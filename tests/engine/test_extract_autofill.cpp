#include "extract/extract_autofill.hpp"

#include "sphere_fixture.hpp"

#include <gtest/gtest.h>

using namespace morcela;
using namespace morcela::extract;

namespace {

// A fan from the origin over a closed loop of points, appended to m.
void add_fan(geom::IndexedMesh& m, const std::vector<Eigen::RowVector3d>& loop, const Eigen::RowVector3d& centre) {
    const Eigen::Index base = m.V.rows(), nf = m.F.rows();
    const int n = int(loop.size());
    m.V.conservativeResize(base + n + 1, 3);
    m.V.row(base) = centre;
    for (int i = 0; i < n; ++i) m.V.row(base + 1 + i) = loop[std::size_t(i)];
    m.F.conservativeResize(nf + n, 3);
    for (int i = 0; i < n; ++i) m.F.row(nf + i) << int(base), int(base) + 1 + i, int(base) + 1 + (i + 1) % n;
}

}  // namespace

TEST(BorderComplexity, RatiosOfFlatAndSaddleLoops) {
    geom::IndexedMesh m;
    m.V.resize(0, 3);
    m.F.resize(0, 3);
    // A flat square of side 20 far away, and a saddle of extents 10 x 4 x 2 whose corners lie 1
    // from its median plane.
    add_fan(m, {{100, 0, 0}, {120, 0, 0}, {120, 20, 0}, {100, 20, 0}}, {110, 10, 0});
    add_fan(m, {{5, 2, 1}, {-5, 2, -1}, {-5, -2, 1}, {5, -2, -1}}, {0, 0, 0});
    const BorderComplexity c = measure_border_complexity(m);
    ASSERT_EQ(c.loops.size(), 2u);
    const LoopComplexity& flat = c.loops[0];  // the larger area first
    EXPECT_NEAR(flat.obb_H, 0.0, 1e-9);
    EXPECT_NEAR(flat.ratio, 0.0, 1e-9);
    EXPECT_NEAR(flat.diameter, std::sqrt(800.0), 1e-9);
    const LoopComplexity& saddle = c.loops[1];
    EXPECT_NEAR(saddle.obb_L, 10.0, 1e-9);
    EXPECT_NEAR(saddle.obb_W, 4.0, 1e-9);
    EXPECT_NEAR(saddle.obb_H, 2.0, 1e-9);
    EXPECT_NEAR(saddle.max_dev, 1.0, 1e-9);
    EXPECT_NEAR(saddle.h_w, 0.5, 1e-9);
    EXPECT_NEAR(saddle.h_l, 0.2, 1e-9);
    EXPECT_NEAR(saddle.depth_w, 0.25, 1e-9);
    EXPECT_NEAR(saddle.ratio, 0.5, 1e-9);
    EXPECT_EQ(saddle.n_pts, 4u);
    EXPECT_NEAR(c.worst_ratio, 0.5, 1e-9);  // the worst is not the largest

    const BorderComplexity closed = measure_border_complexity(test::uv_sphere(8, 16, 10.0));
    EXPECT_EQ(closed.worst_ratio, 0.0);
    EXPECT_TRUE(closed.loops.empty());
}
