/*
 * Turns brush dabs into face sets and light overlay meshes. A sphere is resolved to faces through
 * a locator cached on the engine, and the resulting list can feed both the selection and the
 * record of the current stroke. An overlay is built from such a set on top of the engine's own
 * point memory, so it depends on that array staying in place.
 */
#include "smart_select/brush_stroke.hpp"

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <cmath>

namespace morcela::smart_select {

// Clamping first keeps the result within 0 and _SLIDER_STEPS and the logarithm away from zero and
// negative input. A radius of 5 gives 1000 * ln(50) / ln(5000), about 459.3, hence 459, which
// _slider_to_radius turns back into about 4.99: the round trip is not exact.
int _radius_to_slider(double radius) {
    const double r = std::clamp(radius, _SPHERE_RADIUS_MIN, _SPHERE_RADIUS_MAX);
    return static_cast<int>(std::lround(_SLIDER_STEPS * std::log(r / _SPHERE_RADIUS_MIN) /
                                        std::log(_SPHERE_RADIUS_MAX / _SPHERE_RADIUS_MIN)));
}

double _slider_to_radius(int value) {
    return _SPHERE_RADIUS_MIN * std::pow(_SPHERE_RADIUS_MAX / _SPHERE_RADIUS_MIN, double(value) / _SLIDER_STEPS);
}

std::shared_ptr<FaceLocator> pick_locator(SmartSelector& s) {
    if (s._faces.rows() == 0 || s._pts.rows() == 0) return nullptr;
    if (!s._pick_cell_locator || s._pick_cell_locator->face_count() != std::size_t(s._faces.rows()))
        s._pick_cell_locator = std::make_shared<FaceLocator>(s._pts, s._faces);
    return s._pick_cell_locator;
}

std::vector<FaceId> sphere_faces(SmartSelector& s, const Eigen::Vector3d& centre, double radius) {
    std::vector<FaceId> hits;
    const auto locator = pick_locator(s);
    // The negated test refuses a NaN radius as well as zero and negative ones.
    if (!locator || !(radius > 0)) return hits;
    const Eigen::Vector3d half = Eigen::Vector3d::Constant(radius);
    const double r2 = radius * radius;
    // The box only narrows the search; the corner test below decides. Three corners are enough
    // because a ball is convex, and a corner exactly at the radius still counts.
    for (FaceId f : locator->faces_in_box(s._pts, s._faces, centre - half, centre + half)) {
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k)
            inside = (s._pts.row(s._faces(f, k)).transpose() - centre).squaredNorm() <= r2;
        if (inside) hits.push_back(f);
    }
    return hits;
}

// The two sets stay disjoint, so the last action on a face wins: adding face 7 and then erasing it
// leaves 7 in erased_ only.
void BrushStroke::record(const std::vector<FaceId>& faces, bool erase) {
    const FaceSet set = FaceSet::from_unsorted(faces);
    if (erase) {
        erased_.insert_all(set);
        added_.erase_all(set);
    } else {
        added_.insert_all(set);
        erased_.erase_all(set);
    }
}

void apply_dab(SmartSelector& s, const std::vector<FaceId>& faces, bool erase) {
    const FaceSet set = FaceSet::from_unsorted(faces);
    if (erase) s._sel.erase_all(set);
    else s._sel.insert_all(set);
}

// The const_cast is needed because VTK takes a mutable pointer; writing through the returned
// points would change the engine's mesh.
vtkSmartPointer<vtkPoints> shared_engine_points(const SmartSelector& s) {
    auto data = vtkSmartPointer<vtkDoubleArray>::New();
    data->SetNumberOfComponents(3);
    // Row-major n x 3 doubles: the layout VTK reads; the engine keeps ownership.
    data->SetArray(const_cast<double*>(s._pts.data()), s._pts.rows() * 3, 1);
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(data);
    return points;
}

vtkSmartPointer<vtkPolyData> faces_polydata(vtkPoints* points, const FaceArray& faces, const FaceSet& ids) {
    auto conn = vtkSmartPointer<vtkIdTypeArray>::New();
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    conn->SetNumberOfValues(vtkIdType(ids.size()) * 3);
    offsets->SetNumberOfValues(vtkIdType(ids.size()) + 1);
    vtkIdType i = 0;
    // Ids outside the mesh are skipped, so i counts the triangles really written and can end below
    // ids.size().
    for (FaceId f : ids) {
        if (f < 0 || f >= faces.rows()) continue;
        offsets->SetValue(i, i * 3);
        for (int k = 0; k < 3; ++k) conn->SetValue(i * 3 + k, faces(f, k));
        ++i;
    }
    // The closing offset marks the end of the last triangle: two triangles give offsets 0, 3, 6
    // and six connectivity values. Both arrays are then trimmed to what was written.
    offsets->SetValue(i, i * 3);
    conn->Resize(i * 3);
    conn->SetNumberOfValues(i * 3);
    offsets->SetNumberOfValues(i + 1);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, conn);
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(cells);
    return pd;
}

}  // namespace morcela::smart_select
