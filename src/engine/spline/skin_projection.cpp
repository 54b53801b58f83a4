/*
 * Answers nearest-distance and segment-hit queries against a triangulated body, and places a given
 * point just off its surface. The constructor builds the triangles and the locator once, and the
 * queries share them. Projection starts from the nearest surface point, shifts it away from
 * triangle borders, lifts it along the face normal, then measures the result again through the
 * same locator.
 */
#include "spline/skin_projection.hpp"

#include "core/log.hpp"
#include "spline/cut_engine.hpp"

#include <vtkCell.h>
#include <vtkGenericCell.h>
#include <vtkStaticCellLocator.h>

#include <cmath>
#include <limits>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.skin_projection"); }

}  // namespace

Skin::Skin(vtkPolyData* body) {
    // Returning early leaves the locator null; the queries then report infinity or no hit instead
    // of failing.
    if (!body || body->GetNumberOfCells() == 0) return;
    triangles_ = ensure_triangles(body);
    if (!triangles_ || triangles_->GetNumberOfCells() == 0) {
        triangles_ = nullptr;
        return;
    }
    locator_ = vtkSmartPointer<vtkStaticCellLocator>::New();
    locator_->SetDataSet(triangles_);
    locator_->BuildLocator();
    double b[6];
    triangles_->GetBounds(b);
    const double diagonal = std::sqrt((b[1] - b[0]) * (b[1] - b[0]) + (b[3] - b[2]) * (b[3] - b[2]) + (b[5] - b[4]) * (b[5] - b[4]));
    // A fixed floor serves small bodies and a share of the box diagonal large ones; a box of 30 x
    // 40 x 0 has diagonal 50.
    tolerance_ = std::max(PICK_SURFACE_TOL_MM, PICK_SURFACE_TOL_REL * diagonal);
}

Skin::~Skin() = default;

double Skin::distance(const Vec3& p) const {
    if (!locator_) return std::numeric_limits<double>::infinity();
    double q[3] = {p.x(), p.y(), p.z()}, closest[3];
    vtkIdType cell = -1;
    int sub = 0;
    double d2 = 0.0;
    locator_->FindClosestPoint(q, closest, cell, sub, d2);
    // The locator returns a squared distance: 9 means 3. The result is unsigned, so it does not
    // tell inside from outside.
    return cell < 0 ? std::numeric_limits<double>::infinity() : std::sqrt(d2);
}

// Only the stretch from a to b is tested; a surface beyond b is not reported.
std::optional<Vec3> Skin::ray_hit(const Vec3& a, const Vec3& b) const {
    if (!locator_) return std::nullopt;
    double p0[3] = {a.x(), a.y(), a.z()}, p1[3] = {b.x(), b.y(), b.z()};
    double t = 0.0, x[3], pcoords[3];
    int sub = 0;
    vtkIdType cell = -1;
    auto generic = vtkSmartPointer<vtkGenericCell>::New();
    if (!locator_->IntersectWithLine(p0, p1, 0.0, t, x, pcoords, sub, cell, generic) || cell < 0) return std::nullopt;
    return Vec3(x[0], x[1], x[2]);
}

std::optional<Vec3> project_point_on_skin(const Skin& skin, const Vec3& point) {
    if (skin.empty()) return std::nullopt;
    double q[3] = {point.x(), point.y(), point.z()}, closest[3];
    vtkIdType cell = -1;
    int sub = 0;
    double d2 = 0.0;
    skin.locator()->FindClosestPoint(q, closest, cell, sub, d2);
    if (cell < 0) return std::nullopt;
    vtkCell* c = skin.triangles()->GetCell(cell);
    if (!c || c->GetCellType() != VTK_TRIANGLE) return std::nullopt;
    double pa[3], pb[3], pc[3];
    skin.triangles()->GetPoint(c->GetPointId(0), pa);
    skin.triangles()->GetPoint(c->GetPointId(1), pb);
    skin.triangles()->GetPoint(c->GetPointId(2), pc);
    const Vec3 A(pa[0], pa[1], pa[2]), B(pb[0], pb[1], pb[2]), C(pc[0], pc[1], pc[2]);
    Vec3 p(closest[0], closest[1], closest[2]);
    // Barycentric weights of the closest point.
    const Vec3 e0 = B - A, e1 = C - A, e2 = p - A;
    const double d00 = e0.dot(e0), d01 = e0.dot(e1), d11 = e1.dot(e1), d20 = e2.dot(e0), d21 = e2.dot(e1);
    const double det = d00 * d11 - d01 * d01;
    // The determinant equals the squared length of e0 x e1, so it is zero for a collapsed
    // triangle; the negated test also catches NaN.
    if (!(det > 0.0)) return std::nullopt;
    // For A (0,0,0), B (4,0,0), C (0,3,0) and p (1,1,0) the determinant is 144, wb is 36 / 144 =
    // 0.25, wc is 48 / 144 = 0.333 and wa is the remaining 0.417.
    const double wb = (d11 * d20 - d01 * d21) / det;
    const double wc = (d00 * d21 - d01 * d20) / det;
    const double wa = 1.0 - wb - wc;
    // A small weight means the point lies near an edge or corner. Moving it part of the way to the
    // centroid keeps it in the triangle's plane.
    if (std::min({wa, wb, wc}) < PROJECT_MIN_WEIGHT) p += PROJECT_PUSH * ((A + B + C) / 3.0 - p);
    Vec3 normal = e0.cross(e1);
    const double length = normal.norm();
    if (!(length > 0.0)) return std::nullopt;
    // The lift direction follows the triangle's winding, so it points outward only where the faces
    // are wound that way.
    p += normal / length * PROJECT_LIFT_MM;
    const double error = skin.distance(p);
    // Measured after both shifts and against the whole skin, not just this triangle. The negated
    // comparison refuses NaN as well as infinity.
    if (!(error <= PROJECT_MAX_ERROR_MM)) {
        logger().debug("Spline: projection ", error, " mm from the skin, refused");
        return std::nullopt;
    }
    return p;
}

}  // namespace morcela::spline
