/*
 * Tests the frame a cap is posed in, built from a loop, a point of the piece and an optional
 * chosen direction. direction_frame takes a chosen direction as it stands before the swap and
 * negates it itself. accepted_direction goes the other way: it takes the swapped arrow, undoes the
 * swap and returns a unit direction or nothing, so its result can go back into direction_frame
 * with the same swap flag.
 */
#include "extract/direction_frame.hpp"
#include "extract/interlocking_cap.hpp"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

using namespace morcela::extract;

namespace {

constexpr double kPi = std::numbers::pi;

// An ellipse in the plane z = 0, longest along x, so the cap plane's first axis is +-x.
Eigen::MatrixX3d ellipse(int n = 48) {
    // Equal steps of the angle put the mean of the points at the origin. The variance is 450 along
    // x against 50 along y, so the first axis is certain up to its sign.
    Eigen::MatrixX3d L(n, 3);
    for (int i = 0; i < n; ++i) {
        const double a = 2 * kPi * i / n;
        L.row(i) << 30 * std::cos(a), 10 * std::sin(a), 0.0;
    }
    return L;
}

// Turns +z by deg degrees about the x axis: 30 gives (0, -0.5, 0.866).
Eigen::Vector3d tilted_about_x(double deg) {
    const double r = deg * kPi / 180.0;
    return {0.0, -std::sin(r), std::cos(r)};
}

// A NaN in either vector makes the norm NaN and the comparison false, so it is never near.
bool near(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double tol = 1e-9) { return (a - b).norm() < tol; }

}  // namespace

// The piece lies below the loop (orientation centroid at z = -5), so the automatic direction is +z.
TEST(ExtractDirectionFrame, PosesTheFrameOfALoop) {
    struct Case {
        std::string name;
        bool swap;
        std::optional<Eigen::Vector3d> direction, direction_u;
        Eigen::Vector3d d;                // expected third axis
        std::optional<Eigen::Vector3d> u;  // expected first axis; none: +-x from the loop's spread
    };
    const Eigen::Vector3d t30 = tilted_about_x(30);
    // The fourth row's direction has length 4 (4 + 12 = 16, squared) and scales to t30. Where the
    // first axis is made square, (1, 1, 1) loses its part along z and leaves (1, 1, 0).
    const std::vector<Case> cases{
        {"automatic", false, {}, {}, {0, 0, 1}, {}},
        {"automatic, swapped", true, {}, {}, {0, 0, -1}, {}},
        {"first axis without a direction is ignored", false, {}, Eigen::Vector3d(0, 1, 0), {0, 0, 1}, {}},
        {"chosen, not unit", false, Eigen::Vector3d(0, -2, 2 * std::sqrt(3.0)), {}, t30, {}},
        {"chosen, swapped", true, t30, {}, -t30, {}},
        {"chosen with its first axis", false, t30, Eigen::Vector3d(0, std::cos(kPi / 6), std::sin(kPi / 6)), t30,
         Eigen::Vector3d(0, std::cos(kPi / 6), std::sin(kPi / 6))},
        {"first axis made square to the direction", false, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 1, 1),
         {0, 0, 1}, Eigen::Vector3d(1, 1, 0).normalized()},
        {"first axis along the direction falls back", false, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 3),
         {0, 0, 1}, {}},
        {"unusable direction is the automatic one", false, Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 1, 0),
         {0, 0, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DirectionFrame f = direction_frame(ellipse(), {0, 0, -5}, c.swap, c.direction, c.direction_u);
        EXPECT_TRUE(near(f.center, Eigen::Vector3d::Zero()));
        EXPECT_TRUE(near(f.auto_normal, {0, 0, 1}));
        EXPECT_TRUE(near(f.d, c.d));
        if (c.u) {
            EXPECT_TRUE(near(f.u, *c.u));
        } else {
            EXPECT_NEAR(std::abs(f.u.x()), 1.0, 1e-6);
        }
        // Orthonormal and right-handed: the matrix is a pure rotation about the loop's center.
        const Eigen::Matrix4d m = f.matrix();
        const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
        EXPECT_TRUE((r.transpose() * r).isIdentity(1e-9));
        // A mirrored frame would pass the identity check too, but its determinant would be -1.
        EXPECT_NEAR(r.determinant(), 1.0, 1e-9);
        EXPECT_TRUE(near(m.block<3, 1>(0, 2), c.d));
    }
}

TEST(ExtractDirectionFrame, TiltBeyondTheLimitIsRefused) {
    const Eigen::Vector3d automatic(0, 0, 1);
    struct Case {
        std::string name;
        Eigen::Vector3d axis;
        bool swap;
        std::optional<Eigen::Vector3d> stored;  // none: refused
    };
    // The limit of 90 degrees holds for the direction once the swap is undone:
    // -tilted_about_x(120) with the swap becomes tilted_about_x(120) and is refused, while
    // -tilted_about_x(60) is kept as tilted_about_x(60).
    const std::vector<Case> cases{
        {"along the automatic direction", {0, 0, 1}, false, Eigen::Vector3d(0, 0, 1)},
        {"not unit", {0, 0, 5}, false, Eigen::Vector3d(0, 0, 1)},
        {"tilted 89 degrees", tilted_about_x(89), false, tilted_about_x(89)},
        {"tilted 90 degrees", tilted_about_x(90), false, tilted_about_x(90)},
        {"tilted 91 degrees", tilted_about_x(91), false, {}},
        {"opposite", {0, 0, -1}, false, {}},
        {"swapped: the arrow points the other way", {0, 0, -1}, true, Eigen::Vector3d(0, 0, 1)},
        {"swapped, tilted 60 degrees", -tilted_about_x(60), true, tilted_about_x(60)},
        {"swapped, tilted 120 degrees", -tilted_about_x(120), true, {}},
        {"too short", {0, 0, 1e-13}, false, {}},
        {"not finite", {0, std::nan(""), 1}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = accepted_direction(c.axis, c.swap, automatic);
        // Stops the test on a mismatch, so *c.stored is read only when it holds a value.
        ASSERT_EQ(got.has_value(), c.stored.has_value());
        if (got) {
            EXPECT_TRUE(near(*got, *c.stored, 1e-12));
        }
    }
}

TEST(ExtractDirectionFrame, AngleBetweenDirections) {
    EXPECT_NEAR(angle_deg({0, 0, 1}, tilted_about_x(30)), 30.0, 1e-9);
    EXPECT_NEAR(angle_deg({0, 0, 2}, {0, 0, -3}), 180.0, 1e-9);
    // The true angle is about 6e-8 degrees; a cosine rounded past 1 would give NaN and fail here.
    EXPECT_NEAR(angle_deg({1, 0, 0}, {1, 1e-9, 0}), 0.0, 1e-6);
    EXPECT_EQ(angle_deg({0, 0, 0}, {0, 0, 1}), 0.0);
}
