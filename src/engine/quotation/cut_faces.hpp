#pragma once

// The cut faces of a piece: the triangles it has on the planes of its box that face a neighbour
// box, their planar outline with holes and tenon sockets, how far a joint stands out of them,
// and the overlap of two facing cut faces.

#include "geom/geos_context.hpp"
#include "planning/box_face.hpp"
#include "quotation/geometry.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace morcela::quotation {

using planning::BoxFace;

inline constexpr double CAP_PLANE_TOL_MM = 0.0001;
inline constexpr double PLANE_MATCH_TOL_MM = 1e-6;
inline constexpr double PROTRUSION_MIN_MM = 0.1;
inline constexpr double HOLE_AREA_MIN_FACTOR = 0.25;
inline constexpr double HOLE_AREA_MAX_FACTOR = 4.0;

// A box the Split cut with, by its corners.
struct CutBox {
    Vec3 min{0.0, 0.0, 0.0};
    Vec3 max{0.0, 0.0, 0.0};
};
using CutBoxes = std::map<std::string, CutBox>;

// Names of the boxes across each face.
using FaceNeighbours = planning::PerFace<std::vector<std::string>>;
// For every box, the boxes across each of its faces (the Split's own neighbour rule).
std::map<std::string, FaceNeighbours> cube_neighbors(const CutBoxes& boxes);

// The coordinate of a face's plane: the box's max on its axis for a positive face, min otherwise.
double face_plane(const CutBox& box, BoxFace face);

// Triangles lying on a face's plane (all three points within CAP_PLANE_TOL_MM of it), per face in
// the order of allowed, ascending; faces without such a triangle are left out.
using FaceTriangles = std::vector<std::pair<BoxFace, std::vector<int>>>;
FaceTriangles classify_caps(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const CutBox& box,
                            const std::vector<BoxFace>& allowed);

// How far the piece passes the face's plane outwards; 0 when it stops at the plane.
double face_protrusion_mm(const Bounds& piece, const CutBox& box, BoxFace face);

// The union of the triangles projected on the two other axes in increasing order (X faces on
// Y, Z ...), triangles of doubled projected area at most 1e-12 left out; null when none is left.
geom::GeosGeom cap_polygon(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                           const std::vector<int>& indices, int axis);
// The area of every hole of every polygon part (null gives none).
std::vector<double> polygon_holes(const GEOSGeometry* geometry);
// Holes of tenon size: 0.25 b^2 <= area <= 4 b^2; none for a base of 0 or less.
int count_tenon_sockets(const std::vector<double>& hole_areas, double tenon_base_mm);
// Area of the intersection (0 when either is null); retried on cleaned geometries, and 0
// (logged) when that fails too.
double overlap_area(const GEOSGeometry* a, const GEOSGeometry* b);

}  // namespace morcela::quotation
