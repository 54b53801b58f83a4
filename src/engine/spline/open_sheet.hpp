#pragma once

// What a drawn curve is cut with: the creation plane frozen on the view, the extended polyline
// of an open curve and the sheet swept from it along the plane's normal, and the loop of a
// closed curve laid on the skin.

#include "spline/creation_plane.hpp"
#include "spline/curve.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <Eigen/Core>

#include <array>
#include <optional>
#include <vector>

namespace morcela::spline {

class Skin;

using Bounds = std::array<double, 6>;  // xmin, xmax, ymin, ymax, zmin, zmax

inline constexpr double SURFACE_MARGIN = 0.2;             // sheet depth = extent along the normal x 1.2
inline constexpr double SURFACE_END_MARGIN_RATIO = 0.02;  // end margin = 0.02 x 1.2 x diagonal
inline constexpr double SURFACE_MAX_ASPECT = 15.0;        // cells at most 15 times higher than wide
inline constexpr int SURFACE_MAX_ROWS = 200;

// The plane of a new curve from the camera: normal along the view, v the view-up made
// orthogonal (a fallback axis when it is along the view), u = normal x v, origin the centre of
// the bounds. Nothing when the camera's position and focal point coincide.
std::optional<CreationPlane> creation_plane_from_view(const Vec3& position, const Vec3& focal, const Vec3& view_up,
                                                      const Bounds& bounds);

// How far a ray from p along the unit direction d runs, in the plane, before it leaves the cut
// rectangle; 0 when it is outside already and moving away, or has no in-plane component.
double exit_length(const Vec3& p, const Vec3& d, const CreationPlane& plane, const Bounds& bounds);

// The largest dimension of the bounds, at least 1e-6.
double model_size(const Bounds& bounds);

// The open curve's sheet: the extended polyline (samples and one straight extension at each end
// past the cut rectangle) and the same polyline slid onto the plane through the body's centre,
// from which the sheet is meshed, with the extrusion normal and depth.
struct OpenSheet {
    std::vector<Vec3> line;
    std::vector<Vec3> slid;
    Vec3 normal = Vec3::UnitZ();
    double depth = 0.0;
};
std::optional<OpenSheet> extend_open_curve(const SplineCurve& curve, const CreationPlane& plane, const Bounds& bounds);

// Rows of cells across the depth: ceil(depth / (15 x median segment)), 1 .. 200.
int surface_row_count(const std::vector<Vec3>& polyline, double depth);
// The sheet of a polyline extruded along the normal, centred on it; rows absent: computed.
vtkSmartPointer<vtkPolyData> build_surface_mesh(const std::vector<Vec3>& polyline, const Vec3& normal, double depth,
                                                std::optional<int> rows = std::nullopt);

// The loop of an effectively closed curve, 6 samples per span, each laid on the skin when one is
// given (a sample that cannot be laid stays as it is); nothing otherwise.
std::optional<Eigen::MatrixX3d> closed_loop_points(const SplineCurve& curve, const Skin* skin);

}  // namespace morcela::spline
