#include "surfacic/ray_parity_checker.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <vector>

namespace morcela::surfacic {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;

int sign_of(double x) { return (x > 0) - (x < 0); }

// Exact sign of the turn a -> b -> c in the plane of coordinates (i, j).
int turn(const double a[3], const double b[3], const double c[3], int i, int j) {
    return static_cast<int>(CGAL::orientation(Kernel::Point_2(a[i], a[j]), Kernel::Point_2(b[i], b[j]),
                                              Kernel::Point_2(c[i], c[j])));
}

}  // namespace

RayParityChecker::RayParityChecker(vtkPolyData* model, const cutkit::FaceGrid& grid) : model_(model), grid_(grid) {}

// The point is moved by (e, e^2, e^3) along (u, v, axis), e infinitely small: no ray from it
// passes through an edge or a vertex, and it lies on no face, so each test has a strict answer
// that is the same for the two faces of an edge.
bool RayParityChecker::crosses(vtkIdType face, const double p[3], int axis, int sign) const {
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
    if (!triangle) return false;
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    double q[3][3];
    for (int k = 0; k < 3; ++k) model_->GetPoints()->GetPoint(ids[k], q[k]);
    // Seen along the axis, the moved point against each edge: all on one side means the ray
    // meets the triangle, and that side is the triangle's turn.
    int side = 0;
    for (int k = 0; k < 3; ++k) {
        const double* a = q[k];
        const double* b = q[(k + 1) % 3];
        int s = turn(a, b, p, u, v);
        if (s == 0) s = sign_of(a[v] - b[v]);
        if (s == 0) s = sign_of(b[u] - a[u]);
        if (s == 0) return false;  // two corners coincide seen along the axis: no area to cross
        if (side != 0 && s != side) return false;
        side = s;
    }
    // Which side of the face's plane the moved point lies on, against the face's normal.
    int above = static_cast<int>(CGAL::orientation(Kernel::Point_3(q[0][0], q[0][1], q[0][2]),
                                                   Kernel::Point_3(q[1][0], q[1][1], q[1][2]),
                                                   Kernel::Point_3(q[2][0], q[2][1], q[2][2]),
                                                   Kernel::Point_3(p[0], p[1], p[2])));
    if (above == 0) above = turn(q[0], q[1], q[2], v, axis);  // the normal's u component
    if (above == 0) above = turn(q[0], q[1], q[2], axis, u);  // its v component
    if (above == 0) above = side;                             // its axis component, never 0 here
    // The plane lies ahead along the ray when the point is below it, seen along +axis.
    const int ahead = -above * side;
    return ahead == sign;
}

bool RayParityChecker::is_inside(const Xyz& point) { return inside(point, -1); }

bool RayParityChecker::is_inside(const Xyz& point, int body) { return inside(point, body); }

bool RayParityChecker::inside(const Xyz& point, int body) const {
    vtkDataArray* bodies = body >= 0 ? model_->GetCellData()->GetArray(BODY_ID_ARRAY) : nullptr;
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
            for (vtkIdType f : faces)
                if (!bodies || static_cast<int>(bodies->GetComponent(f, 0)) == body) crossings += crosses(f, p, axis, sign) ? 1 : 0;
            (crossings % 2 ? inside : outside) += 1;
        }
    return inside > outside;
}

}  // namespace morcela::surfacic
