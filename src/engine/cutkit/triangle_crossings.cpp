#include "cutkit/triangle_crossings.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/box_intersection_d.h>
#include <CGAL/intersections.h>

#include <algorithm>

namespace morcela::cutkit {

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using P3 = K::Point_3;
using Box = CGAL::Box_intersection_d::Box_with_handle_d<double, 3, std::size_t,
                                                         CGAL::Box_intersection_d::ID_EXPLICIT>;

struct Stop {};

P3 at(const std::vector<Point>& points, std::int32_t id) {
    const Point& p = points[static_cast<std::size_t>(id)];
    return {p[0], p[1], p[2]};
}

// Whether two triangles meet other than along what they share (CGAL's rule for meshes).
bool meet(const std::vector<Point>& points, const Tri& a, const Tri& b) {
    int shared = 0, ia = -1, ib = -1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (a[static_cast<std::size_t>(i)] == b[static_cast<std::size_t>(j)]) ++shared, ia = i, ib = j;
    if (shared >= 3) return true;  // the same triangle twice
    if (shared == 2) {
        // Along a shared edge pq they overlap only when flat together and on the same side.
        std::int32_t ra = -1, rb = -1;
        for (const std::int32_t id : a)
            if (id != b[0] && id != b[1] && id != b[2]) ra = id;
        for (const std::int32_t id : b)
            if (id != a[0] && id != a[1] && id != a[2]) rb = id;
        std::int32_t p = -1, q = -1;
        for (const std::int32_t id : a)
            if (id != ra) (p < 0 ? p : q) = id;
        const P3 pp = at(points, p), pq = at(points, q), pa = at(points, ra), pb = at(points, rb);
        return CGAL::coplanar(pp, pq, pa, pb) && CGAL::coplanar_orientation(pp, pq, pa, pb) == CGAL::POSITIVE;
    }
    const K::Triangle_3 ta(at(points, a[0]), at(points, a[1]), at(points, a[2]));
    const K::Triangle_3 tb(at(points, b[0]), at(points, b[1]), at(points, b[2]));
    if (shared == 1) {
        // At a shared corner they cross when the side facing it of one meets the other.
        const auto i = static_cast<std::size_t>(ia), j = static_cast<std::size_t>(ib);
        const K::Segment_3 sa(at(points, a[(i + 1) % 3]), at(points, a[(i + 2) % 3]));
        const K::Segment_3 sb(at(points, b[(j + 1) % 3]), at(points, b[(j + 2) % 3]));
        return CGAL::do_intersect(ta, sb) || CGAL::do_intersect(tb, sa);
    }
    return CGAL::do_intersect(ta, tb);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> crossing_pairs(
    const std::vector<Point>& points, const std::vector<Tri>& triangles, const std::vector<std::size_t>& candidates,
    std::size_t limit, const std::function<bool(std::size_t, std::size_t)>& keep) {
    std::vector<Box> boxes;
    boxes.reserve(candidates.size());
    for (const std::size_t t : candidates) {
        const Tri& tri = triangles[t];
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) continue;
        double lo[3], hi[3];
        for (std::size_t k = 0; k < 3; ++k) {
            lo[k] = hi[k] = points[static_cast<std::size_t>(tri[0])][k];
            for (std::size_t c = 1; c < 3; ++c) {
                const double x = points[static_cast<std::size_t>(tri[c])][k];
                lo[k] = std::min(lo[k], x);
                hi[k] = std::max(hi[k], x);
            }
        }
        boxes.emplace_back(lo, hi, t);
    }
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const auto test = [&](const Box& a, const Box& b) {
        const std::size_t ta = a.handle(), tb = b.handle();
        if (!meet(points, triangles[ta], triangles[tb])) return;
        if (keep && !keep(ta, tb)) return;
        out.emplace_back(std::min(ta, tb), std::max(ta, tb));
        if (limit && out.size() >= limit) throw Stop{};
    };
    try {
        // Boxes that only touch count as meeting: triangles sharing a point do.
        CGAL::box_self_intersection_d(boxes.begin(), boxes.end(), test, std::ptrdiff_t(10),
                                      CGAL::Box_intersection_d::CLOSED);
    } catch (const Stop&) {
    }
    return out;
}

}  // namespace morcela::cutkit
