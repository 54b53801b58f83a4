/*
 * Cuts convex polyhedra with axis planes and measures what is left. A tile is first turned into
 * loose face loops in long double; clip_axis then trims each loop against one plane and closes the
 * hole with a cap built by cap_loop, so the result is again closed and convex and can be clipped
 * once more. Volume and area are read from the loops at any stage.
 */
#include "convex_clip.hpp"

#include <algorithm>
#include <cmath>

namespace morcela::bench {

namespace {

Point3L to_long(const Eigen::Vector3d& p) { return p.cast<long double>(); }

// Twice the vector area of a face loop.
Point3L loop_area_vector(const std::vector<Point3L>& loop) {
    Point3L sum = Point3L::Zero();
    // A fan of triangles from the first corner: a 2 by 3 rectangle gives 6 + 6 = 12, twice its
    // area.
    for (std::size_t i = 1; i + 1 < loop.size(); ++i) sum += (loop[i] - loop[0]).cross(loop[i + 1] - loop[0]);
    return sum;
}

// The new face on the plane from the points found there, ordered around their centre and
// turned to face along `outward`.
std::vector<Point3L> cap_loop(std::vector<Point3L> points, int axis, long double outward) {
    // Neighbouring faces report the same corner or cut point, so sorting brings equal points
    // together for unique. Only exactly equal points merge.
    std::sort(points.begin(), points.end(), [](const Point3L& a, const Point3L& b) {
        return std::lexicographical_compare(a.data(), a.data() + 3, b.data(), b.data() + 3);
    });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() < 3) return {};
    // The mean lies inside a convex face, so the angle around it puts the corners in boundary
    // order.
    Point3L centre = Point3L::Zero();
    for (const auto& p : points) centre += p;
    centre /= static_cast<long double>(points.size());
    // The cyclic choice keeps (u, v, axis) right-handed: for z it is x, y; for y it is z, x.
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;
    std::sort(points.begin(), points.end(), [&](const Point3L& a, const Point3L& b) {
        return std::atan2(a[v] - centre[v], a[u] - centre[u]) < std::atan2(b[v] - centre[v], b[u] - centre[u]);
    });
    // Counter-clockwise in (u, v) faces along +axis.
    if (outward < 0) std::reverse(points.begin(), points.end());
    return points;
}

}  // namespace

ClipPolyhedron clip_polyhedron(const ConvexTile& tile) {
    ClipPolyhedron out;
    for (std::size_t f = 0; f < tile.faces.size(); ++f) {
        std::vector<Point3L> loop;
        for (int i : tile.faces[f]) loop.push_back(to_long(tile.points[static_cast<std::size_t>(i)]));
        out.faces.push_back(std::move(loop));
        out.counted.push_back(tile.surface[f]);
    }
    return out;
}

void clip_axis(ClipPolyhedron& poly, int axis, bool keep_below, long double value) {
    const long double sign = keep_below ? 1.0L : -1.0L;
    // Signed so that the kept side is d <= 0: keeping x >= 10, the point x = 12 gets -2.
    auto dist = [&](const Point3L& p) { return sign * (p[axis] - value); };
    long double lo = 0, hi = 0;
    bool first = true;
    for (const auto& face : poly.faces)
        for (const auto& p : face) {
            const long double d = dist(p);
            lo = first ? d : std::min(lo, d);
            hi = first ? d : std::max(hi, d);
            first = false;
        }
    // Also taken by an empty polyhedron, whose lo and hi stay 0. A face already on the plane keeps
    // its counted flag.
    if (hi <= 0) return;
    if (lo >= 0) {
        poly = {};
        return;
    }
    ClipPolyhedron out;
    std::vector<Point3L> on_plane;
    for (std::size_t f = 0; f < poly.faces.size(); ++f) {
        const auto& face = poly.faces[f];
        std::vector<Point3L> kept;
        for (std::size_t i = 0; i < face.size(); ++i) {
            const Point3L& p = face[i];
            const Point3L& q = face[(i + 1) % face.size()];
            const long double dp = dist(p);
            const long double dq = dist(q);
            if (dp <= 0) kept.push_back(p);
            if (dp == 0) on_plane.push_back(p);
            // Strict on both sides, so a corner lying on the plane is not added a second time as a
            // cut point.
            if ((dp < 0 && dq > 0) || (dp > 0 && dq < 0)) {
                // With dp = -2 and dq = 6 the cut is at -2 / -8 = 0.25 of the edge. The signs
                // differ, so the divisor is never zero.
                Point3L x = p + (q - p) * (dp / (dp - dq));
                // Removes the rounding along the axis, so the point is exactly on the plane.
                x[axis] = value;
                kept.push_back(x);
                on_plane.push_back(x);
            }
        }
        // A face that only touches the plane from the removed side leaves one or two points and is
        // dropped.
        if (kept.size() >= 3) {
            out.faces.push_back(std::move(kept));
            out.counted.push_back(poly.counted[f]);
        }
    }
    auto cap = cap_loop(std::move(on_plane), axis, sign);
    if (!cap.empty()) {
        out.faces.push_back(std::move(cap));
        out.counted.push_back(true);
    }
    poly = std::move(out);
}

long double clip_volume(const ClipPolyhedron& poly) {
    if (poly.empty()) return 0;
    // Measuring from a corner keeps the products small for bodies far from the origin; on a closed
    // surface the choice does not change the volume.
    const Point3L origin = poly.faces.front().front();
    long double sum = 0;
    for (const auto& face : poly.faces)
        for (std::size_t i = 1; i + 1 < face.size(); ++i)
            sum += (face[0] - origin).dot((face[i] - origin).cross(face[i + 1] - origin));
    // Each term is six times a signed tetrahedron volume.
    return sum / 6.0L;
}

long double counted_area(const ClipPolyhedron& poly) {
    long double sum = 0;
    // Lengths are added face by face, since the area vectors of opposite faces would cancel.
    for (std::size_t f = 0; f < poly.faces.size(); ++f)
        if (poly.counted[f]) sum += loop_area_vector(poly.faces[f]).norm() / 2.0L;
    return sum;
}

}  // namespace morcela::bench
