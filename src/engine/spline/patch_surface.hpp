#pragma once

// The cutting membrane of a closed curve: a triangle mesh that is a harmonic height field over
// the loop's mean plane, whose first vertices are the loop points bit for bit, reaching beyond
// the loop by a margin so that it surely crosses the skin all around. Read-only once built.

#include "spline/cut_engine.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace morcela::spline {

inline constexpr double MARGIN_RATIO = 0.00625;  // margin = ratio x model size
inline constexpr int PATCH_SAMPLES_PER_SPAN = 6;
inline constexpr double MESH_FACTOR = 2.0;        // target triangle side = 2 x spacing
inline constexpr double MIN_ANGLE_DEG = 25.0;

// No membrane can be built; the message is meant for the user.
class PatchError : public InputError {
public:
    using InputError::InputError;
};

class PatchSurface;
using PatchPtr = std::shared_ptr<const PatchSurface>;

class PatchSurface {
public:
    Eigen::MatrixX3d points;                  // rows 0..N-1 the loop, N..N+M-1 the rim, then inner points
    std::shared_ptr<const Triangles64> triangles;  // counter-clockwise seen from the normal side
    std::int64_t loop_count = 0;              // N
    std::int64_t outer_count = 0;             // M
    Vec3 normal = Vec3::UnitZ();              // unit normal of the loop's mean plane
    double margin = 0.0;                      // mm, rim beyond the loop
    double spacing = 0.0;                     // mm, mean loop edge in the mean plane

    // An identity no other instance shares: caches are keyed by it.
    std::uint64_t identity() const { return identity_; }

    Eigen::Index outer_id(Eigen::Index k) const { return loop_count + k; }
    // Per vertex: the normalised sum of the (area-weighted) normals of its faces; `normal`
    // where that sum vanishes.
    Eigen::MatrixX3d vertex_normals() const;
    // New instances sharing the triangles: every point moved by delta; every point moved by
    // distance along its vertex normal.
    PatchPtr translated(const Vec3& delta) const;
    PatchPtr offset(double distance) const;

    PatchSurface();

private:
    // A copy with other points and an identity of its own, sharing the triangles.
    PatchPtr with_points(Eigen::MatrixX3d moved) const;
    std::uint64_t identity_;
};

// The membrane of a closed loop (N x 3, ordered, closing point not repeated). model_size is the
// body's largest dimension in mm. Throws PatchError.
PatchPtr build_patch_surface(const Eigen::MatrixX3d& loop_pts, double model_size, double margin_ratio = MARGIN_RATIO);

// A closed 2-D ring resampled at a spacing: round(L / spacing) points, at least 8, evenly
// spread by arc length from the first point. Rings of fewer than 3 points come back as given.
Eigen::MatrixX2d resample_ring(const Eigen::MatrixX2d& ring, double spacing);

}  // namespace morcela::spline
