#pragma once

// The body's skin for pointing: its triangles with a static cell locator, built once and used
// for every click, drag move and loop projection. A projected point sits just off the skin, on
// the side its triangle faces, away from the triangle's edges and corners.

#include "spline/curve.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>
#include <vtkStaticCellLocator.h>

#include <optional>

namespace morcela::spline {

inline constexpr double PROJECT_MIN_WEIGHT = 0.01;   // smaller barycentric weights are pushed off the edges
inline constexpr double PROJECT_PUSH = 0.03;         // fraction of the way toward the centroid
inline constexpr double PROJECT_LIFT_MM = 0.001;     // lift along the triangle's normal
inline constexpr double PROJECT_MAX_ERROR_MM = 0.1;  // largest accepted distance to the skin
inline constexpr double PICK_SURFACE_TOL_MM = 0.5;
inline constexpr double PICK_SURFACE_TOL_REL = 0.001;  // of the bounding box diagonal

class Skin {
public:
    // The body (world coordinates, any polygons): its triangles and their locator. A body
    // without a triangle gives an empty skin.
    explicit Skin(vtkPolyData* body);
    ~Skin();
    Skin(const Skin&) = delete;
    Skin& operator=(const Skin&) = delete;

    bool empty() const { return !locator_; }
    vtkPolyData* triangles() const { return triangles_; }
    vtkStaticCellLocator* locator() const { return locator_; }

    // Distance from p to the skin; infinity for an empty skin.
    double distance(const Vec3& p) const;
    // The first point where the segment from a to b meets the skin, or nothing.
    std::optional<Vec3> ray_hit(const Vec3& a, const Vec3& b) const;
    // A picked position lies on the skin: within max(0.5 mm, 0.001 x diagonal).
    double surface_tolerance() const { return tolerance_; }

private:
    vtkSmartPointer<vtkPolyData> triangles_;
    vtkSmartPointer<vtkStaticCellLocator> locator_;
    double tolerance_ = PICK_SURFACE_TOL_MM;
};

// The point laid on the skin (see Skin), or nothing when the closest cell is not a usable
// triangle or the laid point ends farther than PROJECT_MAX_ERROR_MM from the skin.
std::optional<Vec3> project_point_on_skin(const Skin& skin, const Vec3& point);

}  // namespace morcela::spline
