#pragma once

// Whether a point lies inside a closed model, by the parity of the model's faces that rays
// from it cross: six rays along the axes, each walked through the model's face grid; a ray
// that grazes an edge or a vertex does not vote, the others decide by majority.

#include "surfacic/cube_pipeline.hpp"
#include "surfacic/face_grid.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

namespace morcela::surfacic {

class RayParityChecker final : public EnclosedPointChecker {
public:
    // The model and its face grid are only read, and must outlive the checker.
    RayParityChecker(vtkPolyData* model, const FaceGrid& grid);
    // Safe from several threads at once.
    bool is_inside(const Xyz& point) override;

private:
    // +1 crossed, 0 missed, -1 grazed (the ray does not vote).
    int crossing(vtkIdType face, const double p[3], int axis, int sign) const;

    vtkSmartPointer<vtkPolyData> model_;
    const FaceGrid& grid_;
};

}  // namespace morcela::surfacic
