/*
 * Answers whether a point is enclosed by a surface. The constructor does the costly work once
 * (cells, bounds, locator, ray directions), and is_inside then reads those members and keeps its
 * scratch objects on its own stack, which lets threads query one tester together.
 */
#include "surfacic_legacy/inside_tester.hpp"

#include "core/error.hpp"
#include "geom/polydata.hpp"

#include <vtkGenericCell.h>
#include <vtkIdList.h>
#include <vtkIntersectionCounter.h>
#include <vtkRandomPool.h>
#include <vtkSelectEnclosedPoints.h>
#include <vtkStaticCellLocator.h>

#include <cmath>

namespace morcela::surfacic_legacy {

InsideTester::InsideTester(vtkPolyData* surface, double tolerance) {
    if (!surface || !surface->GetPoints() || surface->GetNumberOfPolys() == 0)
        throw InternalError("inside tester: the surface has no faces");
    // A polydata of its own over the model's arrays: its cell links are built here, once.
    surface_ = vtkSmartPointer<vtkPolyData>::New();
    surface_->SetPoints(surface->GetPoints());
    surface_->SetPolys(surface->GetPolys());
    // Built before the first query, since building the cells later, inside a query, would write to
    // an object the threads share.
    surface_->BuildCells();
    geom::point_bounds(surface_->GetPoints(), bounds_);
    length_ = std::sqrt((bounds_[1] - bounds_[0]) * (bounds_[1] - bounds_[0]) +
                        (bounds_[3] - bounds_[2]) * (bounds_[3] - bounds_[2]) +
                        (bounds_[5] - bounds_[4]) * (bounds_[5] - bounds_[4]));
    // The fraction becomes a length: a 30 x 40 x 0 surface has a diagonal of 50, so 1e-6 gives
    // 0.00005.
    tolerance_ = tolerance * length_;
    locator_ = vtkSmartPointer<vtkStaticCellLocator>::New();
    locator_->SetDataSet(surface_);
    locator_->BuildLocator();
    // The same ray directions for every query, so answers never depend on their order.
    directions_ = vtkSmartPointer<vtkRandomPool>::New();
    directions_->SetSize(3 * 64);
    directions_->GeneratePool();
}

InsideTester::~InsideTester() = default;

bool InsideTester::is_inside(const surfacic::Xyz& point) {
    double x[3] = {point[0], point[1], point[2]};
    vtkNew<vtkIdList> cell_ids;
    vtkNew<vtkGenericCell> cell;
    vtkIntersectionCounter counter(tolerance_, length_);
    // The final 0 starts each query at the same place in the direction pool.
    return vtkSelectEnclosedPoints::IsInsideSurface(x, surface_, bounds_, length_, tolerance_, locator_, cell_ids,
                                                    cell, counter, directions_, 0) != 0;
}

}  // namespace morcela::surfacic_legacy
