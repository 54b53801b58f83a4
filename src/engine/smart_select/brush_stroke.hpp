#pragma once

// The hand brushes of the selection: the faces a sphere takes (wholly inside it), one stroke's
// added and erased faces, and the light overlay mesh of a stroke over the engine's own points.
// A dab costs in proportion to the sphere and the stroke, not to the body.

#include "smart_select/face_locator.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/smart_selector.hpp"

#include <vtkSmartPointer.h>

class vtkPoints;
class vtkPolyData;

namespace morcela::smart_select {

inline constexpr double _SPHERE_RADIUS_DEFAULT = 5.0;
inline constexpr double _SPHERE_RADIUS_STEP = 1.0;
inline constexpr double _SPHERE_RADIUS_MIN = 0.1;
inline constexpr double _SPHERE_RADIUS_MAX = 500.0;
inline constexpr int _SLIDER_STEPS = 1000;
inline constexpr double SPHERE_WHEEL_FACTOR = 1.05;

// The sphere-radius slider's logarithmic scale: 0 is 0.1 mm, 1000 is 500 mm.
int _radius_to_slider(double radius);
double _slider_to_radius(int value);

// The engine's pick locator, built and kept on the engine when it has none; null without faces.
std::shared_ptr<FaceLocator> pick_locator(SmartSelector& selector);

// The faces whose three corners lie within radius of centre (ascending).
std::vector<FaceId> sphere_faces(SmartSelector& selector, const Eigen::Vector3d& centre, double radius);

// One stroke's faces: a face erased leaves the add set and joins the erase set, and the reverse.
class BrushStroke {
public:
    void record(const std::vector<FaceId>& faces, bool erase);
    bool empty() const { return added_.empty() && erased_.empty(); }
    const FaceSet& added() const { return added_; }
    const FaceSet& erased() const { return erased_; }
    void clear() { added_.clear(), erased_.clear(); }

private:
    FaceSet added_;
    FaceSet erased_;
};

// Applies a dab to the selection: the faces join it, or leave it when erase.
void apply_dab(SmartSelector& selector, const std::vector<FaceId>& faces, bool erase);

// The engine's points as VTK points sharing the engine's memory (no copy): valid while the
// engine's point array is neither resized nor freed.
vtkSmartPointer<vtkPoints> shared_engine_points(const SmartSelector& selector);
// A triangle mesh of the given faces over points (the engine's, shared).
vtkSmartPointer<vtkPolyData> faces_polydata(vtkPoints* points, const FaceArray& faces, const FaceSet& ids);

}  // namespace morcela::smart_select
