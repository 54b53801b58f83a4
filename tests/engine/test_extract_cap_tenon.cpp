// The pyramid tenon of a cap: its size and place, the exact weld of peg and cap, the refusals.
#include "extract/cap_tenon.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/triangle_wrapper.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace morcela;
using Vec3 = Eigen::Vector3d;

namespace {

// A flat square cap in z = 0, centred on the origin, triangulated with inner points.
geom::IndexedMesh flat_cap(double half) {
    geom::TriangulateInput in;
    in.points.resize(4, 2);
    in.points << -half, -half, half, -half, half, half, -half, half;
    in.segments.resize(4, 2);
    in.segments << 0, 1, 1, 2, 2, 3, 3, 0;
    const auto t = geom::triangulate(in, "pq30a4");
    geom::IndexedMesh m;
    m.V.resize(t.points.rows(), 3);
    m.V.leftCols(2) = t.points;
    m.V.col(2).setZero();
    m.F = t.triangles;
    return m;
}

}  // namespace

TEST(ExtractCapTenon, FlatCapGetsAHoleAndAPeg) {
    const auto cap = flat_cap(20.0);
    const auto r = extract::apply_tenon_to_meshes(cap, Vec3(0.3, -0.2, 0), Vec3(0, 0, 1), 40.0);
    ASSERT_TRUE(r);
    // T = 24: a 12 mm square hole, a peg 6 mm high.
    EXPECT_NEAR(r->V.col(2).maxCoeff(), 6.0, 1e-12);
    EXPECT_NEAR(r->V.col(2).minCoeff(), 0.0, 0.0);
    const auto report = geom::edge_report(*r);
    EXPECT_EQ(report.non_manifold, 0u);
    EXPECT_EQ(report.misoriented, 0u);
    // The only open edges are the cap's own border: the seam between cap and peg is closed.
    const auto bare = geom::edge_report(cap);
    EXPECT_EQ(report.boundary, bare.boundary) << "seam left open";
    // Area: the cap less the 12 x 12 hole plus four walls of 12 x (6 * sqrt 2) / 2.
    const double expected = 40.0 * 40.0 - 144.0 + 4 * 0.5 * 12.0 * 6.0 * std::sqrt(2.0);
    EXPECT_NEAR(geom::surface_area(*r), expected, 1e-9 * expected);
    // Cap points outside the peg's 12 mm footprint are all there, with their bits.
    for (Eigen::Index i = 0; i < cap.V.rows(); ++i) {
        if (std::max(std::abs(cap.V(i, 0) - 0.3), std::abs(cap.V(i, 1) + 0.2)) <= 6.0 + 1e-9) continue;
        bool found = false;
        for (Eigen::Index j = 0; j < r->V.rows() && !found; ++j) found = (cap.V.row(i).array() == r->V.row(j).array()).all();
        EXPECT_TRUE(found) << cap.V.row(i);
    }
    // Every face keeps facing up, or out of the pyramid.
    for (Eigen::Index f = 0; f < r->F.rows(); ++f) {
        const Vec3 a = r->V.row(r->F(f, 0)), b = r->V.row(r->F(f, 1)), c = r->V.row(r->F(f, 2));
        EXPECT_GT((b - a).cross(c - a).z(), 0.0);
    }
}

TEST(ExtractCapTenon, DirectionSizeAndMisses) {
    const auto cap = flat_cap(20.0);
    const auto down = extract::apply_tenon_to_meshes(cap, Vec3::Zero(), Vec3(0, 0, -1), 40.0);
    ASSERT_TRUE(down);
    EXPECT_NEAR(down->V.col(2).minCoeff(), -6.0, 1e-12);
    const auto big = extract::apply_tenon_to_meshes(cap, Vec3::Zero(), Vec3(0, 0, 1), 40.0, 0.9);
    ASSERT_TRUE(big);
    EXPECT_NEAR(big->V.col(2).maxCoeff(), 9.0, 1e-12);
    EXPECT_FALSE(extract::apply_tenon_to_meshes(cap, Vec3(200, 0, 0), Vec3(0, 0, 1), 40.0));
    EXPECT_FALSE(extract::apply_tenon_to_meshes(flat_cap(3.0), Vec3::Zero(), Vec3(0, 0, 1), 40.0));
    EXPECT_FALSE(extract::apply_tenon_to_meshes(cap, Vec3::Zero(), Vec3::Zero(), 40.0));
    // Direction +Z keeps the square's sides along X and Y.
    const auto p = extract::tenon_pyramid(Vec3::Zero(), Vec3(0, 0, 1), 24.0);
    EXPECT_TRUE(p.V.row(0).isApprox(Eigen::RowVector3d(12, 12, -6)));
    EXPECT_TRUE(p.V.row(4).isApprox(Eigen::RowVector3d(0, 0, 6)));
}
