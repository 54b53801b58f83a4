#pragma once

// The frame of a loop's direction handle and the rule that bounds its tilt. The frame's third
// axis is the direction the loop's interlocking cap is built along (Swap side applied), its
// first axis lies in the cap plane and its origin is the loop's center. A chosen direction is
// stored before Swap side, with the first axis, so that the handle comes back with its spin.

#include <Eigen/Core>

#include <optional>

namespace morcela::extract {

// Largest angle between a chosen direction and the automatic one (both before Swap side).
inline constexpr double MAX_TILT_DEG = 90.0;
// A tilt is refused when its cosine to the automatic direction falls below this.
double min_tilt_cos();

struct DirectionFrame {
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Vector3d u = Eigen::Vector3d::UnitX();  // first axis of the cap plane
    Eigen::Vector3d v = Eigen::Vector3d::UnitY();  // direction x u
    Eigen::Vector3d d = Eigen::Vector3d::UnitZ();  // effective direction (Swap side applied)
    Eigen::Vector3d auto_normal = Eigen::Vector3d::UnitZ();  // automatic direction, before Swap side

    // Columns u, v, d, center.
    Eigen::Matrix4d matrix() const;
};

// The frame of a loop (points, orientation centroid) for its Swap side and its stored direction
// and first axis (either may be absent). A first axis too close to the direction, or absent,
// gives way to the cap plane's own first axis. Throws when the direction leaves no plane axis.
DirectionFrame direction_frame(const Eigen::MatrixX3d& pts, const Eigen::Vector3d& orientation_centroid, bool swap,
                               const std::optional<Eigen::Vector3d>& direction,
                               const std::optional<Eigen::Vector3d>& direction_u);

// The direction to store (before Swap side) for a handle's third axis; none when that axis is
// too short or leans more than MAX_TILT_DEG from the automatic direction.
std::optional<Eigen::Vector3d> accepted_direction(const Eigen::Vector3d& axis, bool swap,
                                                  const Eigen::Vector3d& auto_normal);

// Angle in degrees between two directions (cosine clamped to [-1, 1]).
double angle_deg(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

}  // namespace morcela::extract
