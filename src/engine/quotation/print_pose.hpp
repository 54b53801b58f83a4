#pragma once

// The pose in which a piece is printed: a quarter or half turn that lays a cut face (or its flat
// side) on the bed, checked against the size a laid piece must fit, and the turn that lays the
// largest flat face of a part without cut faces down.

#include "quotation/cut_faces.hpp"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morcela::quotation {

inline constexpr double FLAT_CONTACT_TOL_MM = 0.01;
inline constexpr double FLAT_CONTACT_MIN_MM2 = 1.0;
inline constexpr double FIT_TOLERANCE_MM = 0.01;

// The turn that brings a face to the bottom (p becomes R p): integer entries, determinant +1.
// No face: the identity.
Eigen::Matrix3d rotation_matrix(std::optional<BoxFace> face);
// |R size|.
Vec3 rotated_size(const Vec3& size, std::optional<BoxFace> face);
// Taller than tall_ratio times the smaller footprint side (which must be above 0).
bool is_tall(const Vec3& rotated, double tall_ratio);
// Whether a laid size fits the limits, the footprint allowed a quarter turn on the bed; none when
// the limits are unknown (absent or not all above 0).
std::optional<bool> fits_in(const Vec3& rotated, const std::optional<Vec3>& cut_size);
Eigen::MatrixX3d rotate_points(const Eigen::MatrixX3d& points, const Eigen::Matrix3d& R);

// Per side of the piece's own bounding box, the area of the triangles lying on it (within
// FLAT_CONTACT_TOL_MM).
planning::PerFace<double> flat_contact_areas(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                             const Bounds& box);

// Cut faces with their areas, in FACES order.
using CapAreas = std::vector<std::pair<BoxFace, double>>;

// The chosen pose.
struct Pose {
    std::optional<BoxFace> down_face;  // none: the model's own orientation
    std::string rule;                  // "largest cut face", "other cut face", "largest flat face", "lying flat", "as is"
    std::optional<bool> fits;          // none when the limits are unknown
    bool fallback = false;             // the first candidate was not kept
    Vec3 size_mm{0.0, 0.0, 0.0};       // size after the turn
};

// The first candidate (usable cut faces by decreasing area, tall ones deferred behind a larger
// flat side; the flat side; deferred faces; "as is") that fits or whose fit is unknown; the first
// candidate, not fitting, when none does. blocked: male faces, never laid down.
Pose choose_orientation(const Vec3& size, const CapAreas& cap_areas, double tall_ratio,
                        const std::optional<Vec3>& cut_size, const std::vector<BoxFace>& blocked,
                        const planning::PerFace<double>& contact);

// The turn that lays the largest flat face down (triangles grouped by rounded normal and offset).
struct FaceDownTurn {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    std::string rule;            // "largest face down", or "no face found, kept as is"
    double face_area_mm2 = 0.0;  // 3 decimals
    Vec3 face_normal{0.0, 0.0, 0.0};  // 6 decimals
};
FaceDownTurn largest_face_down(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces);

}  // namespace morcela::quotation
