// The cutting membrane of a closed loop: its refusals, its exact loop, its flatness, its copies.
#include "spline/patch_surface.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace morcela::spline;

namespace {

// A circle around (3, -2) at height 7, with three height waves per turn when wave is not zero. The
// first point is not repeated at the end: the loop closes from the last row to the first.
Eigen::MatrixX3d loop(int n, double r, double wave = 0.0) {
    Eigen::MatrixX3d pts(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n;
        pts.row(i) << r * std::cos(a) + 3.0, r * std::sin(a) - 2.0, 7.0 + wave * std::sin(3 * a);
    }
    return pts;
}

// Only PatchError is turned into text; any other exception leaves the helper and fails the test
// that called it.
std::string refusal_of(const Eigen::MatrixX3d& pts) {
    try {
        build_patch_surface(pts, 100.0);
    } catch (const PatchError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(SplinePatchSurface, RefusesLoopsThatCannotBeFilled) {
    const std::string overlap =
        "the curve overlaps itself when seen from its average plane; move the crossing points apart";
    Eigen::MatrixX3d two(2, 3);
    two << 0, 0, 0, 1, 0, 0;
    EXPECT_EQ(refusal_of(two), "the curve needs at least three points");
    // Three points pass the count check, but on one line they enclose no area in any plane, and
    // the refusal is the overlap one.
    Eigen::MatrixX3d collinear(3, 3);
    collinear << 0, 0, 0, 1, 1, 1, 2, 2, 2;
    EXPECT_EQ(refusal_of(collinear), overlap);
    // A figure-eight, also when lifted so that it does not cross itself in space.
    Eigen::MatrixX3d eight(24, 3);
    for (int i = 0; i < 24; ++i) {
        const double t = 2 * M_PI * i / 24;
        // Samples 0 and 12 both fall on x = y = 0, up to rounding, but at heights 0.5 and -0.5:
        // the strands cross in the projection while staying 1 apart in space.
        eight.row(i) << 20 * std::sin(t), 10 * std::sin(2 * t), (i < 12 ? 0.5 : -0.5);
    }
    EXPECT_EQ(refusal_of(eight), overlap);
}

TEST(SplinePatchSurface, PlanarLoopGivesAFlatMembraneOnTheExactLoop) {
    const auto pts = loop(40, 25.0);
    const auto m = build_patch_surface(pts, 800.0);
    EXPECT_EQ(m->loop_count, 40);
    EXPECT_DOUBLE_EQ(m->margin, 5.0);  // 0.00625 x 800
    // The loop's points take the first rows, in their order, and are compared without tolerance:
    // the membrane must not move them.
    EXPECT_TRUE((m->points.topRows(40).array() == pts.array()).all());
    // The normal may point up or down, so only its size along z is tested.
    EXPECT_NEAR(std::abs(m->normal.z()), 1.0, 1e-12);
    for (Eigen::Index i = 0; i < m->points.rows(); ++i) EXPECT_NEAR(m->points(i, 2), 7.0, 1e-9);
    // Every face points to the normal side.
    const auto& t = *m->triangles;
    for (Eigen::Index f = 0; f < t.rows(); ++f) {
        const Vec3 a = m->points.row(t(f, 0)), b = m->points.row(t(f, 1)), c = m->points.row(t(f, 2));
        // Strictly positive, so a face of zero area fails as well as a flipped one.
        EXPECT_GT((b - a).cross(c - a).dot(m->normal), 0.0);
    }
    // The rim lies a margin beyond the loop.
    for (Eigen::Index k = 0; k < m->outer_count; ++k) {
        const Vec3 p = m->points.row(m->outer_id(k));
        // Radius 25 plus the margin 5. The tolerance leaves room for straight edges: a chord
        // between 40 corners on a circle of 30 dips about 0.09 inside it.
        EXPECT_NEAR(std::hypot(p.x() - 3.0, p.y() + 2.0), 30.0, 0.1);
    }
}

TEST(SplinePatchSurface, WavyLoopIsAHarmonicHeightField) {
    const auto pts = loop(36, 20.0, 2.0);
    const auto m = build_patch_surface(pts, 100.0);
    EXPECT_TRUE((m->points.topRows(36).array() == pts.array()).all());
    // Inner points stay within the loop's heights (mean of their neighbours).
    const double lo = pts.col(2).minCoeff(), hi = pts.col(2).maxCoeff();
    for (Eigen::Index i = 36; i < m->points.rows(); ++i) {
        // Height along the normal from the loop's centre. The loop spans -2 to 2 around it, so the
        // bounds hold whichever way the normal points.
        const double h = (Vec3(m->points.row(i)) - Vec3(3, -2, 7)).dot(m->normal);
        EXPECT_GE(h, lo - 7.0 - 1e-6);
        EXPECT_LE(h, hi - 7.0 + 1e-6);
    }
}

TEST(SplinePatchSurface, TranslatedAndOffsetCopies) {
    const auto m = build_patch_surface(loop(30, 15.0, 1.0), 200.0);
    const auto t = m->translated(Vec3(1, 2, 3));
    EXPECT_NE(t->identity(), m->identity());
    EXPECT_EQ(t->triangles, m->triangles);
    EXPECT_EQ(t->loop_count, m->loop_count);
    EXPECT_EQ(t->outer_count, m->outer_count);
    EXPECT_EQ(t->normal, m->normal);
    EXPECT_EQ(t->margin, m->margin);
    EXPECT_EQ(t->spacing, m->spacing);
    // A shift moves the points alone; the faces, counts, normal, margin and spacing compared above
    // stay equal.
    EXPECT_TRUE(t->points.row(0).isApprox(m->points.row(0) + Eigen::RowVector3d(1, 2, 3)));
    const auto zero = m->offset(0.0);
    EXPECT_TRUE((zero->points.array() == m->points.array()).all());
    const auto moved = m->offset(0.5);
    const auto normals = m->vertex_normals();
    // An offset moves a point along its own vertex normal, not along the membrane's single normal.
    // As normals have unit length, 0.5 is the distance moved.
    EXPECT_TRUE(moved->points.row(0).isApprox(m->points.row(0) + 0.5 * normals.row(0)));
    EXPECT_NEAR(normals.row(5).norm(), 1.0, 1e-12);
}

TEST(SplinePatchSurface, ShortRingsAreResampledToEightPoints) {
    Eigen::MatrixX2d square(4, 2);
    square << 0, 0, 1, 0, 1, 1, 0, 1;
    const auto r = resample_ring(square, 10.0);
    ASSERT_EQ(r.rows(), 8);
    // The perimeter is 4, so a spacing of 10 would give less than one point. The minimum of eight
    // applies, with a step of 0.5 from the first corner.
    EXPECT_TRUE(r.row(1).isApprox(Eigen::RowVector2d(0.5, 0.0)));
    EXPECT_EQ(resample_ring(square, 0.5).rows(), 8);
    // Above the minimum the spacing decides: 4 / 0.25 = 16.
    EXPECT_EQ(resample_ring(square, 0.25).rows(), 16);
    Eigen::MatrixX2d two(2, 2);
    two << 0, 0, 1, 1;
    // Two points enclose nothing and come back as two rows: the minimum of eight does not apply to
    // them.
    EXPECT_EQ(resample_ring(two, 0.1).rows(), 2);
}
