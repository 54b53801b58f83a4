#pragma once

// Whether a point lies inside a closed model, by the parity of the model's faces that rays
// from it cross: six rays along the axes, each walked through the model's face grid. Every
// crossing is decided by exact predicates on a symbolically perturbed point, so a ray that
// meets an edge or a vertex still counts each face once; on a closed model all six agree,
// and the majority decides for a model with holes.

#include "surfacic/cube_pipeline.hpp"
#include "cutkit/face_grid.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

namespace morcela::surfacic {

class RayParityChecker final : public EnclosedPointChecker {
public:
    // The model and its face grid are only read, and must outlive the checker.
    RayParityChecker(vtkPolyData* model, const cutkit::FaceGrid& grid);
    // Safe from several threads at once.
    bool is_inside(const Xyz& point) override;
    // Counts only the faces of that body (the model's BODY_ID_ARRAY; all faces without it).
    bool is_inside(const Xyz& point, int body) override;

private:
    bool inside(const Xyz& point, int body) const;
    // Whether the ray from p along axis, towards + (sign > 0) or -, crosses the face.
    bool crosses(vtkIdType face, const double p[3], int axis, int sign) const;

    vtkSmartPointer<vtkPolyData> model_;
    const cutkit::FaceGrid& grid_;
};

}  // namespace morcela::surfacic
