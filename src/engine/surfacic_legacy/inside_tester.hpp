#pragma once

// Whether a point lies inside the model, by VTK's enclosed-points ray test, answered for
// several threads at once with no tester object shared between them: the cell locator and the
// ray directions are built once, and every query brings its own scratch objects.

#include "surfacic/cube_pipeline.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

class vtkRandomPool;
class vtkStaticCellLocator;

namespace morcela::surfacic_legacy {

class InsideTester final : public surfacic::EnclosedPointChecker {
public:
    // tolerance is a fraction of the surface's bounding-box diagonal. The surface's points and
    // cells are only read, from now on and by every query. Throws InternalError for a
    // surface without faces.
    explicit InsideTester(vtkPolyData* surface, double tolerance = 1e-6);
    ~InsideTester() override;
    bool is_inside(const surfacic::Xyz& point) override;

private:
    vtkSmartPointer<vtkPolyData> surface_;
    vtkSmartPointer<vtkStaticCellLocator> locator_;
    vtkSmartPointer<vtkRandomPool> directions_;
    double bounds_[6] = {};
    double length_ = 0.0;
    double tolerance_ = 0.0;
};

}  // namespace morcela::surfacic_legacy
