/*
 * Builds the parts of a move-and-rotate gizmo and answers two questions about the camera. Arrows,
 * arcs and the centre sphere are modelled around the origin with their orientation baked into the
 * points, and are returned without being added to a renderer. ray_plane_hit turns a display
 * position into a point on a plane, and clipping_range_holding works out a wider clipping range
 * when visible props would be cut off, leaving it to the caller to apply it.
 */
#include "cut_by_plane/geometry.hpp"

#include "cut_by_plane/config.hpp"

#include <vtkArrowSource.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkMath.h>
#include <vtkPlane.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>
#include <vtkTransform.h>
#include <vtkTransformPolyDataFilter.h>
#include <vtkTubeFilter.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morcela::cut_by_plane {

namespace {

// Moves the points themselves, so the actor's own transform stays free for placing the gizmo. The
// returned smart pointer keeps the output alive after the filter is gone.
vtkSmartPointer<vtkPolyData> transformed(vtkPolyData* input, vtkTransform* transform) {
    auto filter = vtkSmartPointer<vtkTransformPolyDataFilter>::New();
    filter->SetInputData(input);
    filter->SetTransform(transform);
    filter->Update();
    return filter->GetOutput();
}

vtkSmartPointer<vtkActor> actor_of(vtkPolyData* data, const Rgb& colour) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    mapper->ScalarVisibilityOff();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    actor->GetProperty()->LightingOn();
    return actor;
}

}  // namespace

vtkSmartPointer<vtkActor> _make_arrow_along_axis(int axis) {
    auto source = vtkSmartPointer<vtkArrowSource>::New();
    source->SetShaftRadius(ARROW_SHAFT_RADIUS);
    source->SetTipRadius(ARROW_TIP_RADIUS);
    source->SetTipLength(ARROW_TIP_LENGTH);
    source->SetShaftResolution(24);
    source->SetTipResolution(32);
    source->Update();

    auto transform = vtkSmartPointer<vtkTransform>::New();
    // Makes the calls below apply in the order written: scale first, then rotate.
    transform->PostMultiply();
    transform->Scale(ARROW_LENGTH, ARROW_LENGTH, ARROW_LENGTH);
    // VTK's arrow points along +X, so axis 0 needs no turn. A turn of 90 degrees about Z takes +X
    // to +Y, and -90 about Y takes it to +Z.
    if (axis == 1) transform->RotateZ(90.0);
    else if (axis == 2) transform->RotateY(-90.0);
    return actor_of(transformed(source->GetOutput(), transform), AXIS_COLORS[axis]);
}

vtkSmartPointer<vtkActor> _make_ring_for_axis(int axis) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    auto line = vtkSmartPointer<vtkCellArray>::New();
    // Declares the cell's length in advance, so the loop must insert exactly this many points.
    line->InsertNextCell(ARC_SEGMENTS);
    for (int i = 0; i < ARC_SEGMENTS; ++i) {
        // Dividing by one less than the point count puts a point on both ends of the arc; three
        // points from 0 to 90 degrees would fall at 0, 45 and 90.
        const double deg = ARC_START_DEG + (ARC_END_DEG - ARC_START_DEG) * i / (ARC_SEGMENTS - 1);
        const double rad = deg * M_PI / 180.0;
        line->InsertCellPoint(points->InsertNextPoint(ARC_RADIUS * std::cos(rad), ARC_RADIUS * std::sin(rad), 0.0));
    }
    auto arc = vtkSmartPointer<vtkPolyData>::New();
    arc->SetPoints(points);
    arc->SetLines(line);

    auto transform = vtkSmartPointer<vtkTransform>::New();
    // The arc is drawn in the XY plane, which already suits Z. These turns carry it into the YZ
    // plane for X and the XZ plane for Y.
    if (axis == 0) transform->RotateY(-90.0);
    else if (axis == 1) transform->RotateX(90.0);

    auto tube = vtkSmartPointer<vtkTubeFilter>::New();
    tube->SetInputData(transformed(arc, transform));
    tube->SetRadius(ARC_TUBE_RADIUS);
    tube->SetNumberOfSides(32);
    // Closes the tube's ends, which would otherwise be open holes on a partial arc.
    tube->CappingOn();
    tube->Update();

    auto actor = actor_of(tube->GetOutput(), AXIS_COLORS[axis]);
    vtkProperty* p = actor->GetProperty();
    p->SetOpacity(1.0);
    p->SetDiffuse(1.0);
    p->SetAmbient(0.2);
    p->SetSpecular(0.1);
    p->SetSpecularPower(20.0);
    p->SetInterpolationToPhong();
    return actor;
}

vtkSmartPointer<vtkActor> _make_center_sphere() {
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetRadius(CENTER_SPHERE_RADIUS);
    source->SetThetaResolution(20);
    source->SetPhiResolution(20);
    source->Update();
    return actor_of(source->GetOutput(), CENTER_SPHERE_COLOR);
}

GizmoActors create_gizmo_actors() {
    GizmoActors actors;
    const char* arrow_keys[3] = {"X", "Y", "Z"};
    const char* ring_keys[3] = {"RX", "RY", "RZ"};
    for (int axis = 0; axis < 3; ++axis) {
        actors.arrows[arrow_keys[axis]] = _make_arrow_along_axis(axis);
        actors.rings[ring_keys[axis]] = _make_ring_for_axis(axis);
    }
    actors.center = _make_center_sphere();
    return actors;
}

// Unprojects the display position at depths 0 and 1, the near and far clipping planes, and cuts
// the segment between them with the plane. A plane parallel to the ray, or met outside the
// clipping range, gives no hit.
std::optional<std::array<double, 3>> ray_plane_hit(vtkRenderer* renderer, double x, double y,
                                                   const std::array<double, 3>& origin,
                                                   const std::array<double, 3>& normal) {
    if (!renderer) return std::nullopt;
    std::array<double, 3> ends[2];
    for (int i = 0; i < 2; ++i) {
        renderer->SetDisplayPoint(x, y, double(i));
        renderer->DisplayToWorld();
        double w[4];
        renderer->GetWorldPoint(w);
        // The world point is homogeneous, and a zero w cannot be divided out.
        if (w[3] == 0.0) return std::nullopt;
        ends[i] = {w[0] / w[3], w[1] / w[3], w[2] / w[3]};
    }
    // Copies are needed because VTK takes the normal and origin as non-const pointers.
    std::array<double, 3> n = normal, o = origin, hit{};
    double t = 0.0;
    if (!vtkPlane::IntersectWithLine(ends[0].data(), ends[1].data(), n.data(), o.data(), t, hit.data()))
        return std::nullopt;
    if (!std::isfinite(hit[0]) || !std::isfinite(hit[1]) || !std::isfinite(hit[2])) return std::nullopt;
    return hit;
}

std::optional<std::array<double, 2>> clipping_range_holding(vtkRenderer* renderer, vtkCamera* camera) {
    if (!renderer || !camera) return std::nullopt;
    double bounds[6];
    renderer->ComputeVisiblePropBounds(bounds);
    if (!vtkMath::AreBoundsInitialized(bounds)) return std::nullopt;
    double eye[3], direction[3];
    camera->GetPosition(eye);
    camera->GetDirectionOfProjection(direction);
    double nearest = std::numeric_limits<double>::infinity(), farthest = -nearest;
    for (int i = 0; i < 8; ++i) {
        // The three bits of i choose the low or high bound on each axis: i = 5 gives high x, low
        // y, high z.
        const double corner[3] = {bounds[i & 1], bounds[2 + ((i >> 1) & 1)], bounds[4 + ((i >> 2) & 1)]};
        double depth = 0.0;
        // Depth is measured along the view direction rather than as distance from the eye, because
        // the clipping planes are perpendicular to it.
        for (int k = 0; k < 3; ++k) depth += (corner[k] - eye[k]) * direction[k];
        nearest = std::min(nearest, depth);
        farthest = std::max(farthest, depth);
    }
    double range[2];
    camera->GetClippingRange(range);
    if (nearest >= range[0] && farthest <= range[1]) return std::nullopt;  // the usual case
    // The small constant keeps some margin when the bounds have no depth.
    const double pad = 0.01 * (farthest - nearest) + 1e-9;
    const double far_plane = std::max(range[1], farthest + pad);
    // Props reaching behind the eye would make the near plane negative, so it is held at a small
    // share of the far one. With a range of 10 to 100 and depths of -5 to 200, the pad is 2.05,
    // the far plane 202.05 and the near plane about 0.02.
    const double near_plane = std::max(std::min(range[0], nearest - pad), far_plane * 1e-4);
    return std::array<double, 2>{near_plane, far_plane};
}

}  // namespace morcela::cut_by_plane
