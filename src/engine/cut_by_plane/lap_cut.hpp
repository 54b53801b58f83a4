#pragma once

// The lap joint of a plane cut: the whole body moved into the plane's frame, where the cut
// plane is z = 0 with its normal on +Z, so that the Split's lap engine builds the lip and the
// groove there on its Z faces. Also the frame change itself, shared by the plane cut.

#include "geom/geos_context.hpp"
#include "lap_joint/lap_curves.hpp"
#include "surfacic/contour_set.hpp"

#include <Eigen/Geometry>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <optional>
#include <vector>

namespace morcela::cut_by_plane {

using Vec3 = std::array<double, 3>;

// A cut plane: its origin and the right-handed orthonormal basis (u, v, normal).
struct PlaneFrame {
    Vec3 origin{};
    Vec3 u{1.0, 0.0, 0.0};
    Vec3 v{0.0, 1.0, 0.0};
    Vec3 normal{0.0, 0.0, 1.0};
};

// The face of the half on the +normal side looks towards -Z in the frame, the other towards +Z.
inline constexpr surfacic::BoxFace FACE_PLUS_SIDE = surfacic::BoxFace::NegativeZ;
inline constexpr surfacic::BoxFace FACE_MINUS_SIDE = surfacic::BoxFace::PositiveZ;
// The half on the +normal side gets the groove, the other the lip.
inline constexpr bool MALE_ON_PLUS_SIDE = false;
// Margin around a section polygon's bounds for the face rectangle handed to the lap engine (mm).
inline constexpr double FACE_RECT_MARGIN_MM = 10.0;

// The rigid transform moving origin to 0, u to +X, v to +Y and the normal to +Z: rows
// (u, -u.o), (v, -v.o), (n, -n.o), (0, 0, 0, 1).
Eigen::Isometry3d plane_to_z_transform(const PlaneFrame& plane);
// A copy of the polydata with every point transformed (double points); cells and data shared
// read-only with the input, which is untouched. Null for null.
vtkSmartPointer<vtkPolyData> transform_polydata(vtkPolyData* polydata, const Eigen::Isometry3d& transform);

// The lap surfaces of a cut in the plane frame. model is the whole body moved into the frame;
// plus_cs and minus_cs are the exact cut-face contours of the two halves (faces FACE_PLUS_SIDE
// and FACE_MINUS_SIDE, plane values plus_plane and minus_plane), section the zone polygon in
// frame (x, y). Each half's surfaces close its own contour; handled is the union of the
// section polygons that got a lip (null when none): both faces stay flat elsewhere.
struct LapFaces {
    std::vector<vtkSmartPointer<vtkPolyData>> plus;
    std::vector<vtkSmartPointer<vtkPolyData>> minus;
    geom::GeosGeom handled;
};
// stored_step is the float step of the coordinates the pieces are written in (mm): the lap
// curves are snap-rounded to a grid a few times coarser, so that no two of their points are so
// close that writing the pieces would fold the surfaces between them.
LapFaces build_lap_faces(vtkPolyData* model, const surfacic::ContourSet& plus_cs, const surfacic::ContourSet& minus_cs,
                         const GEOSGeometry* section, const lap_joint::LapParams& params, double stored_step = 0.0);

// The part of a cap that stays flat: null for no cap, a copy of the cap for no region, else
// the cap less the region (null when nothing is left).
geom::GeosGeom residual_cap(const GEOSGeometry* cap, const GEOSGeometry* handled);

}  // namespace morcela::cut_by_plane
