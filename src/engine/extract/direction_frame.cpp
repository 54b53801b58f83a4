/*
 * Builds the frame of a loop's handle from its points and an optional stored direction, and turns
 * a handle's axis back into a direction fit for storing. Swap side is a sign flip, which
 * direction_frame applies and accepted_direction undoes. The tilt limit is tested on the unflipped
 * axis against the automatic normal that the frame carries.
 */
#include "extract/direction_frame.hpp"

#include "extract/interlocking_cap.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace morcela::extract {

// The 1e-9 absorbs rounding at the limit: at 90 degrees a perpendicular axis whose dot product
// comes out as -1e-12 still passes.
double min_tilt_cos() { return std::cos(MAX_TILT_DEG * std::numbers::pi / 180.0) - 1e-9; }

Eigen::Matrix4d DirectionFrame::matrix() const {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 0) = u;
    m.block<3, 1>(0, 1) = v;
    m.block<3, 1>(0, 2) = d;
    m.block<3, 1>(0, 3) = center;
    return m;
}

DirectionFrame direction_frame(const Eigen::MatrixX3d& pts, const Eigen::Vector3d& orientation_centroid, bool swap,
                               const std::optional<Eigen::Vector3d>& direction,
                               const std::optional<Eigen::Vector3d>& direction_u) {
    const AutoDirection a = auto_direction(pts, orientation_centroid);
    const std::optional<Eigen::Vector3d> chosen = unit_direction(direction);
    DirectionFrame f;
    f.center = a.center;
    f.auto_normal = a.normal;
    const Eigen::Vector3d base = chosen ? *chosen : a.normal;
    f.d = swap ? Eigen::Vector3d(-base) : base;
    bool has_u = false;
    if (chosen && direction_u && direction_u->allFinite()) {
        // Taking out the part along d leaves u in the cap plane. A remainder of 1e-6 or less is
        // too short to give a reliable direction, so has_u stays false.
        const Eigen::Vector3d across = *direction_u - direction_u->dot(f.d) * f.d;
        if (across.norm() > 1e-6) {
            f.u = across.normalized();
            has_u = true;
        }
    }
    if (!has_u) f.u = plane_axes(f.d, a.vh).first;
    // This operand order keeps the frame right-handed (u x v = d); when Swap side flips d under a
    // stored u, v flips too.
    f.v = f.d.cross(f.u);
    return f;
}

std::optional<Eigen::Vector3d> accepted_direction(const Eigen::Vector3d& axis, bool swap,
                                                  const Eigen::Vector3d& auto_normal) {
    const double len = axis.norm();
    if (!std::isfinite(len) || len < 1e-12) return std::nullopt;
    const Eigen::Vector3d d = axis / len;
    const Eigen::Vector3d base = swap ? Eigen::Vector3d(-d) : d;
    if (base.dot(auto_normal) < min_tilt_cos()) return std::nullopt;
    return base;
}

double angle_deg(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const double na = a.norm(), nb = b.norm();
    if (na == 0.0 || nb == 0.0) return 0.0;
    return std::acos(std::clamp(a.dot(b) / (na * nb), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

}  // namespace morcela::extract
