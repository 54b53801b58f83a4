/*
 * Closes a boundary loop with a flat triangulated patch. The loop is stripped of its repeated end
 * point, projected onto its best-fit plane, checked in 2D for crossings, triangulated and lifted
 * back to 3D. The checks run from cheap to costly, and each one protects the next step. Refusals
 * and exceptions from the triangulation come back as an empty patch with a message, so callers
 * should test ok().
 */
#include "geom/direct_patch.hpp"

#include "geom/triangle_wrapper.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace morcela::geom {

namespace {

constexpr double MERGE_TOL = 1e-9;

DirectPatch failure(std::string message) {
    DirectPatch out;
    out.message = std::move(message);
    return out;
}

// Twice the signed area of abc: positive when c lies to the left of a -> b, zero when the three
// are in line. (0,0), (1,0), (0,1) gives 1.
double orient(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
    return (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
}

// Only a bounding-box test, so it is valid only for a p already known to lie on the line ab;
// segments_meet calls it only when orient gives exactly 0.
bool on_segment(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& p) {
    return std::min(a.x(), b.x()) <= p.x() && p.x() <= std::max(a.x(), b.x()) && std::min(a.y(), b.y()) <= p.y() &&
           p.y() <= std::max(a.y(), b.y());
}

// Closed segments ab and cd share a point.
bool segments_meet(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c, const Eigen::Vector2d& d) {
    const double o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
    // A proper crossing: each segment has its ends strictly on opposite sides of the other.
    // Touching and overlapping segments are left to the tests below.
    if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0))) return true;
    return (o1 == 0 && on_segment(a, b, c)) || (o2 == 0 && on_segment(a, b, d)) || (o3 == 0 && on_segment(c, d, a)) ||
           (o4 == 0 && on_segment(c, d, b));
}

// A simple polygon with some area: no two edges meet except neighbours at their common
// corner, and no neighbour folds back along the other.
bool simple_polygon(const std::vector<Eigen::Vector2d>& p) {
    const std::size_t n = p.size();
    double area2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) area2 += p[i].x() * p[(i + 1) % n].y() - p[(i + 1) % n].x() * p[i].y();
    // The loop may run either way round, hence the absolute value; written this way, the test
    // refuses a NaN area as well.
    if (!(std::abs(area2) > 0.0)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = p[i];
        const auto& b = p[(i + 1) % n];
        const auto& c = p[(i + 2) % n];
        // Neighbours at b: a spike back along the previous edge.
        if (orient(a, b, c) == 0 && (c - b).dot(a - b) > 0) return false;
        // Starting at i + 2 leaves out the next edge, which rightly shares a corner with this one.
        // With n = 5, edge 0 is tested against edges 2 and 3 only.
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) continue;  // neighbours through the closing corner
            if (segments_meet(a, b, p[j], p[(j + 1) % n])) return false;
        }
    }
    return true;
}

}  // namespace

DirectPatch try_build_direct_triangle_patch(const Eigen::MatrixX3d& loop_in) {
    Eigen::MatrixX3d loop = loop_in;
    if (loop.rows() >= 2 && (loop.row(loop.rows() - 1) - loop.row(0)).norm() <= MERGE_TOL)
        loop.conservativeResize(loop.rows() - 1, 3);
    if (loop.rows() < 3) return failure("direct_triangle: boundary too small");
    // Must come before the decomposition, which gives no usable axes for infinite or NaN
    // coordinates.
    if (!loop.allFinite()) return failure("direct_triangle: degenerate boundary");

    const Eigen::RowVector3d mean = loop.colwise().mean();
    const Eigen::MatrixX3d centred = loop.rowwise() - mean;
    // Not divided by the number of points: that would scale the eigenvalues but leave the axes as
    // they are.
    const Eigen::Matrix3d cov = centred.transpose() * centred;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(cov);
    // Eigen values ascend: the two largest span the plane.
    const Eigen::Vector3d ex = eig.eigenvectors().col(2).normalized();
    Eigen::Vector3d ey = eig.eigenvectors().col(1);
    // Removes any remaining part along ex, so that the two axes are perpendicular and lifting back
    // uses the same lengths.
    ey = (ey - ey.dot(ex) * ex).normalized();
    if (!ex.allFinite() || !ey.allFinite()) return failure("direct_triangle: degenerate boundary");

    std::vector<Eigen::Vector2d> uv;
    uv.reserve(std::size_t(loop.rows()));
    for (Eigen::Index i = 0; i < loop.rows(); ++i) {
        const Eigen::Vector3d d = centred.row(i).transpose();
        const Eigen::Vector2d q(d.dot(ex), d.dot(ey));
        // Points apart in 3D can coincide here when they differ only along the plane's normal. The
        // loop after this one does the same across the closing corner.
        if (!uv.empty() && (q - uv.back()).norm() < MERGE_TOL) continue;
        uv.push_back(q);
    }
    while (uv.size() >= 2 && (uv.back() - uv.front()).norm() < MERGE_TOL) uv.pop_back();
    if (uv.size() < 3) return failure("direct_triangle: degenerate boundary");
    if (!simple_polygon(uv)) return failure("direct_triangle: 2D polygon self-intersecting (skipped pqY)");

    TriangulateInput in;
    const auto n = Eigen::Index(uv.size());
    // Segment i joins point i to the next and the last returns to 0, so the outline is closed.
    in.points.resize(n, 2);
    in.segments.resize(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        in.points.row(i) = uv[std::size_t(i)].transpose();
        in.segments(i, 0) = int(i);
        in.segments(i, 1) = int((i + 1) % n);
    }
    TriangulateResult tri;
    try {
        // p triangulates within the given segments, q asks for well-shaped triangles and may add
        // inner points, and Y forbids new points on the boundary.
        tri = triangulate(in, "pqY");
    } catch (const std::exception& e) {
        return failure(std::string("direct_triangle: failed (") + e.what() + ")");
    }
    if (tri.triangles.rows() == 0) return failure("direct_triangle: no triangles produced");

    DirectPatch out;
    // Lifting uses the plane axes only, so the height of a loop point above the plane is lost: one
    // that lay 0.2 off the plane comes back 0.2 away from its source.
    out.points.resize(tri.points.rows(), 3);
    for (Eigen::Index i = 0; i < tri.points.rows(); ++i)
        out.points.row(i) = mean + tri.points(i, 0) * ex.transpose() + tri.points(i, 1) * ey.transpose();
    out.triangles = tri.triangles;
    out.message = "direct_triangle: OK (nV=" + std::to_string(out.points.rows()) +
                  ", nF=" + std::to_string(out.triangles.rows()) + ")";
    return out;
}

}  // namespace morcela::geom
