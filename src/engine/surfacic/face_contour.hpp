#pragma once

// The older contour of a clipped piece's cut faces: open boundary segments near the plane,
// snapped, chained and cleaned by GEOS (FaceContour).

#include "surfacic/contour_set.hpp"
#include "surfacic/exact_contour.hpp"

#include <optional>

class vtkPolyData;

namespace morcela::surfacic {

// The cleaned contour of one face: open boundary segments near the plane, ends snapped
// within fuse_tol, chained, cleaned by GEOS; the largest polygon of at least 1 mm².
// plane_normal is the face's outward normal.
std::optional<FaceContour> extract_face_contours(vtkPolyData* piece, BoxFace face,
                                                 const Xyz& plane_origin, const Xyz& plane_normal,
                                                 double plane_tol = DEFAULT_PLANE_TOL,
                                                 double fuse_tol = DEFAULT_FUSE_TOL);

// extract_face_contours on the six faces of the box; only faces with a contour are kept.
PerFace<std::optional<FaceContour>> build_face_contour_set(vtkPolyData* piece, const Xyz& center, const Xyz& size,
                                                          double plane_tol = DEFAULT_PLANE_TOL,
                                                          double fuse_tol = DEFAULT_FUSE_TOL);

}  // namespace morcela::surfacic
