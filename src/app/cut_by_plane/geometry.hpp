#pragma once

#include <vtkActor.h>
#include <vtkSmartPointer.h>

#include <array>
#include <map>
#include <optional>
#include <string>

class vtkCamera;
class vtkRenderer;

// The actors of the transform gizmo, built at the origin with unit scale and no transform.
namespace morcela::cut_by_plane {

struct GizmoActors {
    std::map<std::string, vtkSmartPointer<vtkActor>> arrows;  // "X", "Y", "Z"
    std::map<std::string, vtkSmartPointer<vtkActor>> rings;   // "RX", "RY", "RZ"
    vtkSmartPointer<vtkActor> center;
};

// An arrow from the origin along +X, +Y or +Z (axis 0, 1, 2), ARROW_LENGTH long, in its axis colour.
vtkSmartPointer<vtkActor> _make_arrow_along_axis(int axis);

// A quarter ring of radius ARC_RADIUS about axis 0, 1 or 2: about X from +Z to +Y,
// about Y from +X to +Z, about Z from +X to +Y; in that axis' colour.
vtkSmartPointer<vtkActor> _make_ring_for_axis(int axis);

// The centre sphere (no handle).
vtkSmartPointer<vtkActor> _make_center_sphere();

GizmoActors create_gizmo_actors();

// Where the line through display point (x, y) at depths 0 and 1 of renderer meets the plane
// through origin with that normal; none when it misses or the point is not finite.
std::optional<std::array<double, 3>> ray_plane_hit(vtkRenderer* renderer, double x, double y,
                                                   const std::array<double, 3>& origin,
                                                   const std::array<double, 3>& normal);

// The camera's clipping range widened to hold every visible prop of renderer (an overlay that
// shares the scene's camera, whose range follows the scene alone); none when it holds them already.
std::optional<std::array<double, 2>> clipping_range_holding(vtkRenderer* renderer, vtkCamera* camera);

}  // namespace morcela::cut_by_plane
