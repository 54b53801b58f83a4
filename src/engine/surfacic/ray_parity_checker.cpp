#include "surfacic/ray_parity_checker.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <vector>

namespace morcela::surfacic {

RayParityChecker::RayParityChecker(vtkPolyData* model, const FaceGrid& grid) : model_(model), grid_(grid) {}

int RayParityChecker::crossing(vtkIdType face, const double p[3], int axis, int sign) const {
    vtkCellArray* cells = model_->GetPolys();
    vtkIdType ids[3];
    const auto read = [&](const auto* off, const auto* conn) {
        if (off[face + 1] - off[face] != 3) return false;
        for (int k = 0; k < 3; ++k) ids[k] = static_cast<vtkIdType>(conn[off[face] + k]);
        return true;
    };
    const bool triangle = cells->IsStorage64Bit()
                              ? read(cells->GetOffsetsArray64()->GetPointer(0), cells->GetConnectivityArray64()->GetPointer(0))
                              : read(cells->GetOffsetsArray32()->GetPointer(0), cells->GetConnectivityArray32()->GetPointer(0));
    if (!triangle) return 0;
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    double q[3][3];
    for (int k = 0; k < 3; ++k) model_->GetPoints()->GetPoint(ids[k], q[k]);
    // Where the ray's line meets the triangle's plane, seen along the axis: signed areas of
    // the point with each edge.
    double w[3];
    for (int k = 0; k < 3; ++k) {
        const double* a = q[k];
        const double* b = q[(k + 1) % 3];
        w[k] = (b[u] - a[u]) * (p[v] - a[v]) - (b[v] - a[v]) * (p[u] - a[u]);
    }
    const bool any_neg = w[0] < 0 || w[1] < 0 || w[2] < 0;
    const bool any_pos = w[0] > 0 || w[1] > 0 || w[2] > 0;
    if (any_neg && any_pos) return 0;  // outside the triangle's shadow
    const double area = w[0] + w[1] + w[2];
    if (area == 0.0) return 0;  // the triangle lies along the ray
    if (w[0] == 0 || w[1] == 0 || w[2] == 0) return -1;  // on an edge or a vertex of the shadow
    double along = 0.0;
    for (int k = 0; k < 3; ++k) along += w[(k + 1) % 3] / area * q[k][axis];
    const double d = sign * (along - p[axis]);
    if (d == 0.0) return -1;  // the point lies on the face
    return d > 0 ? 1 : 0;
}

bool RayParityChecker::is_inside(const Xyz& point) {
    const double p[3] = {point[0], point[1], point[2]};
    int inside = 0, outside = 0;
    std::vector<vtkIdType> faces;
    for (int axis = 0; axis < 3; ++axis)
        for (int sign : {1, -1}) {
            faces.clear();
            grid_.faces_along(p, axis, sign, [&](vtkIdType f) { faces.push_back(f); });
            std::sort(faces.begin(), faces.end());
            faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
            int crossings = 0;
            bool grazed = false;
            for (vtkIdType f : faces) {
                const int c = crossing(f, p, axis, sign);
                if (c < 0) {
                    grazed = true;
                    break;
                }
                crossings += c;
            }
            if (grazed) continue;
            (crossings % 2 ? inside : outside) += 1;
        }
    return inside > outside;
}

}  // namespace morcela::surfacic
