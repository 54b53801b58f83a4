#pragma once

// Small builders of the selection's overlay actors: unlit tubes, dots, spheres of a radius in
// millimetres and triangle sets, none pickable, pulled towards the viewer where asked so that
// they draw over the body's own faces.

#include "smart_select/mesh_arrays.hpp"

#include <Eigen/Core>

#include <vtkSmartPointer.h>

#include <array>
#include <vector>

class vtkActor;
class vtkPoints;

namespace morcela::smart_select {

using OverlayColour = std::array<double, 3>;

inline constexpr OverlayColour OVERLAY_GREEN{0.0, 0.8, 0.0};
inline constexpr OverlayColour OVERLAY_MAGENTA{1.0, 0.0, 1.0};
inline constexpr OverlayColour OVERLAY_RED{1.0, 0.0, 0.0};
inline constexpr OverlayColour OVERLAY_BLUE{0.0, 0.3, 1.0};
inline constexpr OverlayColour OVERLAY_CYAN{0.0, 0.9, 0.9};
inline constexpr OverlayColour OVERLAY_BLACK{0.0, 0.0, 0.0};
inline constexpr OverlayColour OVERLAY_WHITE{1.0, 1.0, 1.0};
inline constexpr OverlayColour OVERLAY_GRAY{0.5, 0.5, 0.5};
inline constexpr OverlayColour OVERLAY_ORANGE{1.0, 0.55, 0.0};

using Polyline = std::vector<Eigen::Vector3d>;

// Polylines (a closed one repeats its first point) as unlit tubes of a width in pixels; with
// offset, pulled towards the viewer by the line offset (-2, -20000).
vtkSmartPointer<vtkActor> line_actor(const std::vector<Polyline>& lines, bool closed, const OverlayColour& colour,
                                     double width, bool offset = true);

// Points drawn as unlit round dots of a size in pixels, pulled towards the viewer.
vtkSmartPointer<vtkActor> dots_actor(const std::vector<Eigen::Vector3d>& points, const OverlayColour& colour,
                                     double size);

// Unlit spheres of a radius in millimetres, one per centre; null without centres.
vtkSmartPointer<vtkActor> spheres_actor(const std::vector<Eigen::Vector3d>& centres, const OverlayColour& colour,
                                        double radius_mm);

struct TriangleStyle {
    bool wireframe = false;
    bool lit = true;
    double line_width = 1.0;
    bool line_offset = false;     // line offset (-2, -20000)
    bool polygon_offset = false;  // polygon offset (-3, -3)
};

// The given rows of faces over points (shared, not copied); null without rows.
vtkSmartPointer<vtkActor> triangles_actor(vtkPoints* points, const FaceArray& faces, const std::vector<FaceId>& rows,
                                          const OverlayColour& colour, const TriangleStyle& style);

// The given rows of faces over their own used points only (compacted).
vtkSmartPointer<vtkActor> compact_triangles_actor(const PointArray& points, const FaceArray& faces,
                                                  const std::vector<FaceId>& rows, const OverlayColour& colour,
                                                  const TriangleStyle& style);

}  // namespace morcela::smart_select
