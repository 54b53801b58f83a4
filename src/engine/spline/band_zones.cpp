/*
 * Cuts one triangle along line segments and sorts the resulting pieces into material and exterior
 * triangles. The work is done in a 2-D frame of the triangle's plane: nearby points are merged,
 * points close to a side are moved onto it, and sides and cuts become one set of undirected edges.
 * Walking those edges by angle yields closed faces, and the arrow of a bordering cut edge decides
 * the list each face goes to. Points must reach their final place before the angles are sorted,
 * because the walk relies on that order.
 */
#include "spline/band_zones.hpp"

#include "spline/patch_split.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace morcela::spline {

namespace {

using Vec2 = Eigen::Vector2d;

}  // namespace

std::pair<std::vector<Triangle3>, std::vector<Triangle3>> zones_material(const Vec3& a, const Vec3& b, const Vec3& c,
                                                                         const std::vector<Segment3>& segs,
                                                                         const std::vector<Vec3>& outs) {
    std::pair<std::vector<Triangle3>, std::vector<Triangle3>> result;
    Vec3 e1 = b - a;
    Vec3 n = e1.cross(c - a);
    // This length is twice the triangle's area; below the limit the plane has no usable normal.
    if (n.norm() < 1e-12) return result;
    const double largest = std::max({a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff(), c.cwiseAbs().maxCoeff()});
    // The tolerance grows with the coordinates, as their rounding error does: 1e-5 while the
    // largest is below about 33, 3e-4 at 1000.
    const double border_tol = std::max(1e-5, 3e-7 * largest);
    n.normalize();
    e1 /= e1.norm() + 1e-18;
    // With e2 = n x e1, the corners A, B, C run counter-clockwise in 2-D. The area test and the
    // winding of the lifted triangles both depend on this.
    const Vec3 e2 = n.cross(e1);
    const auto to2d = [&](const Vec3& p) { return Vec2((p - a).dot(e1), (p - a).dot(e2)); };
    const auto to3d = [&](const Vec2& q) { return Vec3(a + q.x() * e1 + q.y() * e2); };

    std::vector<Vec2> pts;
    // Returns the first stored point within 1e-6, so segment ends that nearly coincide share one
    // id and become connected.
    const auto id_of = [&](const Vec2& q) {
        for (std::size_t i = 0; i < pts.size(); ++i)
            if ((pts[i] - q).norm() < 1e-6) return int(i);
        pts.push_back(q);
        return int(pts.size() - 1);
    };
    // The corners go in before any segment end: the side loop addresses them as 0, 1 and 2, and a
    // segment end close to a corner takes the corner's id.
    id_of(to2d(a));
    id_of(to2d(b));
    id_of(to2d(c));

    std::map<std::pair<int, int>, Vec2> cut;  // undirected cut edge -> its arrow in 2-D
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const int ia = id_of(to2d(segs[i][0])), ib = id_of(to2d(segs[i][1]));
        // Both ends merged into one point, so there is no edge left.
        if (ia == ib) continue;
        // outs runs parallel to segs and needs at least as many entries. When two segments join
        // the same points, the later arrow replaces the earlier one.
        Vec2 arrow(outs[i].dot(e1), outs[i].dot(e2));
        arrow = arrow.norm() > 1e-12 ? Vec2(arrow.normalized()) : Vec2::Zero();
        cut[{std::min(ia, ib), std::max(ia, ib)}] = arrow;
    }
    if (cut.empty()) return result;

    std::set<std::pair<int, int>> edges;
    for (const auto& [e, arrow] : cut) edges.insert(e);
    // Points lying on a side are put on it; each side is cut at them.
    for (int side = 0; side < 3; ++side) {
        const int s0 = side, s1 = (side + 1) % 3;
        const Vec2 p0 = pts[std::size_t(s0)], d = pts[std::size_t(s1)] - p0;
        const double len2 = d.squaredNorm() + 1e-18;
        std::vector<std::pair<double, int>> on;
        on.emplace_back(0.0, s0);
        on.emplace_back(1.0, s1);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (int(i) == s0 || int(i) == s1) continue;
            const double t = std::clamp((pts[i] - p0).dot(d) / len2, 0.0, 1.0);
            // Points projecting onto or beyond a corner are clamped to 0 or 1 and left out.
            if (!(t > 0.0 && t < 1.0)) continue;
            const Vec2 proj = p0 + t * d;
            if ((pts[i] - proj).norm() < border_tol) {
                // Cut edges refer to points by id, so a cut ending here moves with the point.
                pts[i] = proj;
                on.emplace_back(t, int(i));
            }
        }
        // Points at 0, 0.3, 0.7 and 1 give three edges. A cut lying along the side coincides with
        // one of them and stays marked in cut.
        std::sort(on.begin(), on.end());
        for (std::size_t i = 1; i < on.size(); ++i)
            if (on[i].second != on[i - 1].second)
                edges.insert({std::min(on[i].second, on[i - 1].second), std::max(on[i].second, on[i - 1].second)});
    }

    // Neighbours of every point by increasing angle.
    std::vector<std::vector<int>> around(pts.size());
    for (const auto& [u, v] : edges) {
        around[std::size_t(u)].push_back(v);
        around[std::size_t(v)].push_back(u);
    }
    for (std::size_t v = 0; v < around.size(); ++v) {
        auto& list = around[v];
        // Sorting by index first gives neighbours at equal angles a fixed order, which the stable
        // sort keeps.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        std::stable_sort(list.begin(), list.end(), [&](int x, int y) {
            const Vec2 dx = pts[std::size_t(x)] - pts[v], dy = pts[std::size_t(y)] - pts[v];
            return std::atan2(dx.y(), dx.x()) < std::atan2(dy.y(), dy.x());
        });
    }
    // Faces: from each unused directed edge, turn to the neighbour just before the one we came from.
    std::set<std::pair<int, int>> used;
    // Each edge can be walked twice, once per direction, so a walk meets a used edge before this
    // bound.
    const std::size_t limit = 4 * edges.size() + 4;
    std::vector<std::vector<int>> faces;
    for (const auto& [x, y] : edges) {
        for (const auto& start : {std::pair{x, y}, std::pair{y, x}}) {
            if (used.count(start)) continue;
            std::vector<int> face;
            auto cur = start;
            for (std::size_t step = 0; step < limit && !used.count(cur); ++step) {
                used.insert(cur);
                face.push_back(cur.first);
                const auto& list = around[std::size_t(cur.second)];
                const auto at = std::find(list.begin(), list.end(), cur.first) - list.begin();
                // The previous neighbour in counter-clockwise order keeps the face on the left.
                // With three neighbours and at = 0 the index wraps to 2; with a single neighbour
                // the walk turns back.
                const int w = list[std::size_t((at - 1 + long(list.size())) % long(list.size()))];
                cur = {cur.second, w};
            }
            if (face.size() >= 3) faces.push_back(std::move(face));
        }
    }
    for (const auto& face : faces) {
        std::vector<Vec2> ring;
        for (int v : face) ring.push_back(pts[std::size_t(v)]);
        // Inner faces come out counter-clockwise, with positive area. This drops the outer
        // contour, walked the other way, and slivers.
        if (signed_area_2d(ring) <= 1e-10) continue;
        {
            // A walk that passes a point twice, for example around a cut ending inside the
            // triangle, is not a simple ring and gives no zone.
            auto sorted = face;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) continue;
        }
        int material = -1;
        for (std::size_t i = 0; i < face.size() && material < 0; ++i) {
            const int u = face[i], v = face[(i + 1) % face.size()];
            const auto it = cut.find({std::min(u, v), std::max(u, v)});
            if (it == cut.end()) continue;
            const Vec2 d = pts[std::size_t(v)] - pts[std::size_t(u)];
            // The left normal points into a counter-clockwise face. For the edge (0,0) to (1,0) it
            // is (0,1); an arrow of (0,-1) gives -1, so it points out of the zone and the zone is
            // material.
            const Vec2 inward(-d.y(), d.x());
            material = inward.dot(it->second) < 0.0 ? 1 : 0;
        }
        // No cut edge borders this face, so nothing tells its side and it goes to neither list.
        if (material < 0) continue;
        const auto tris = triangulate_polygon(ring, {}, "of a zone");
        if (!tris) continue;
        auto& dst = material ? result.first : result.second;
        for (const auto& t : *tris)
            dst.push_back({to3d(ring[std::size_t(t[0])]), to3d(ring[std::size_t(t[1])]), to3d(ring[std::size_t(t[2])])});
    }
    return result;
}

}  // namespace morcela::spline
