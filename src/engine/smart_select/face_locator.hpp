#pragma once

// The engine's pick locator: the faces of the engine mesh binned by their centroid on a uniform
// grid (about eight faces per cell), built on every core in linear time. A face reaches at most
// its reach (the largest distance from a centroid to its corners, at most one cell) beyond its
// cell; the rare larger faces are kept apart and looked at by every query. It answers the two
// questions of the selection tools: the face and surface point closest to a picked world point,
// and the faces whose bounds meet a box (the sphere brush's candidates). Face ids are engine
// face ids.

#include "core/fill_buffer.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace morcela::smart_select {

class FaceLocator {
public:
    // Throws std::invalid_argument for a face outside the points.
    FaceLocator(const PointArray& points, const FaceArray& faces);
    // The same from the faces' centroids (mean of the corners, as face_normals_and_centroids
    // gives them) and the points' bounds (point_bounds), when they are at hand.
    FaceLocator(const PointArray& points, const FaceArray& faces, const PointArray& centroids,
                const std::pair<Eigen::Vector3d, Eigen::Vector3d>& bounds);

    std::size_t face_count() const { return faces_; }

    struct Closest {
        FaceId face = -1;
        Eigen::Vector3d point = Eigen::Vector3d::Zero();
        double distance = 0.0;
    };
    // The face closest to p and the closest point on it (ties: the lowest face id); nothing
    // for an empty mesh. The points and faces must be those the locator was built on.
    std::optional<Closest> closest_point(const PointArray& points, const FaceArray& faces, const Eigen::Vector3d& p) const;

    // Every face whose bounds meet the box [lo, hi], ascending.
    std::vector<FaceId> faces_in_box(const PointArray& points, const FaceArray& faces, const Eigen::Vector3d& lo,
                                     const Eigen::Vector3d& hi) const;

    // A face rewritten in place (a tip fix) may now reach past its cell: it is then looked at by
    // every query.
    void note_rewritten(FaceId face);

private:
    void build(const PointArray& points, const FaceArray& faces, const PointArray* centroids,
               const std::pair<Eigen::Vector3d, Eigen::Vector3d>& bounds);

    // The cell holding p, clamped to the grid (a coordinate that is not finite counts as 0).
    std::array<int, 3> cell_of(const Eigen::Vector3d& p) const {
        std::array<int, 3> c{};
        for (int k = 0; k < 3; ++k) {
            const double t = (p[k] - origin_[k]) * per_unit_[k];
            // t < inf: false for NaN and inf; truncation is the floor once t is not negative.
            c[std::size_t(k)] = t >= 0 && t < std::numeric_limits<double>::infinity()
                                    ? static_cast<int>(std::min(t, double(dims_[std::size_t(k)] - 1)))
                                    : 0;
        }
        return c;
    }
    std::size_t cell_index(int i, int j, int k) const {
        return (std::size_t(i) * std::size_t(dims_[1]) + std::size_t(j)) * std::size_t(dims_[2]) + std::size_t(k);
    }

    std::size_t faces_ = 0;
    Eigen::Vector3d origin_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d cell_size_ = Eigen::Vector3d::Ones();
    Eigen::Vector3d per_unit_ = Eigen::Vector3d::Ones();  // cells per millimetre
    double reach_ = 0.0;                                  // how far a binned face reaches from its centroid
    std::array<int, 3> dims_{1, 1, 1};
    std::vector<std::uint32_t> cell_begin_;  // cells + 1
    core::FillBuffer<FaceId> ids_;           // faces of each cell
    std::vector<FaceId> apart_;              // faces reaching further, and rewritten ones; ascending
};

// The bounds of the points (lowest and highest of each coordinate); infinite for none.
std::pair<Eigen::Vector3d, Eigen::Vector3d> point_bounds(const PointArray& points);

// The point of triangle (a, b, c) closest to p.
Eigen::Vector3d closest_point_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                          const Eigen::Vector3d& c);

}  // namespace morcela::smart_select
