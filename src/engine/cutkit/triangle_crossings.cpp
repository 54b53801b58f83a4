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

// The axis on which all six corners share one coordinate (two caps on one box plane), else -1.
int common_plane(const std::vector<Point>& points, const Tri& a, const Tri& b) {
    for (std::size_t k = 0; k < 3; ++k) {
        const double x = points[static_cast<std::size_t>(a[0])][k];
        bool same = true;
        for (const Tri* t : {&a, &b})
            for (const std::int32_t id : *t) same = same && points[static_cast<std::size_t>(id)][k] == x;
        if (same) return static_cast<int>(k);
    }
    return -1;
}

// The same rule in the plane of axis k, exactly and without the 3D predicates' slow path.
bool meet_in_plane(const std::vector<Point>& points, const Tri& a, const Tri& b, int shared, int ia, int ib, int k) {
    const std::size_t u = static_cast<std::size_t>((k + 1) % 3), v = static_cast<std::size_t>((k + 2) % 3);
    const auto at2 = [&](std::int32_t id) {
        const Point& p = points[static_cast<std::size_t>(id)];
        return K::Point_2(p[u], p[v]);
    };
    if (shared == 2) {
        std::int32_t ra = -1, rb = -1, p = -1, q = -1;
        for (const std::int32_t id : a)
            if (id != b[0] && id != b[1] && id != b[2]) ra = id;
        for (const std::int32_t id : b)
            if (id != a[0] && id != a[1] && id != a[2]) rb = id;
        for (const std::int32_t id : a)
            if (id != ra) (p < 0 ? p : q) = id;
        const auto sa = CGAL::orientation(at2(p), at2(q), at2(ra)), sb = CGAL::orientation(at2(p), at2(q), at2(rb));
        return sa != CGAL::COLLINEAR && sa == sb;
    }
    const K::Triangle_2 ta(at2(a[0]), at2(a[1]), at2(a[2])), tb(at2(b[0]), at2(b[1]), at2(b[2]));
    if (ta.is_degenerate() || tb.is_degenerate()) return false;
    if (shared == 1) {
        const auto i = static_cast<std::size_t>(ia), j = static_cast<std::size_t>(ib);
        const K::Segment_2 sa(at2(a[(i + 1) % 3]), at2(a[(i + 2) % 3])), sb(at2(b[(j + 1) % 3]), at2(b[(j + 2) % 3]));
        if (CGAL::do_intersect(ta, sb) || CGAL::do_intersect(tb, sa)) return true;
        // Two triangles fanned the same way from their shared corner overlap without their far
        // sides meeting the other: one's side from the corner runs inside the other.
        const K::Point_2 c = at2(a[i]);
        for (const K::Point_2& d : {at2(b[(j + 1) % 3]), at2(b[(j + 2) % 3])})
            if (ta.bounded_side(CGAL::midpoint(c, d)) == CGAL::ON_BOUNDED_SIDE) return true;
        return false;
    }
    return CGAL::do_intersect(ta, tb);
}

// Whether two triangles meet other than along what they share (CGAL's rule for meshes).
bool meet(const std::vector<Point>& points, const Tri& a, const Tri& b) {
    int shared = 0, ia = -1, ib = -1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (a[static_cast<std::size_t>(i)] == b[static_cast<std::size_t>(j)]) ++shared, ia = i, ib = j;
    if (shared >= 3) return true;  // the same triangle twice
    if (const int k = common_plane(points, a, b); k >= 0) return meet_in_plane(points, a, b, shared, ia, ib, k);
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
    const std::vector<Point>& points, const std::vector<Tri>& triangles, const std::vector<std::size_t>& tested,
    const std::vector<std::size_t>& others, std::size_t limit, const std::function<bool(std::size_t, std::size_t)>& keep) {
    const auto boxes_of = [&](const std::vector<std::size_t>& ids) {
        std::vector<Box> boxes;
        boxes.reserve(ids.size());
        for (const std::size_t t : ids) {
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
        return boxes;
    };
    std::vector<Box> a = boxes_of(tested), b = boxes_of(others);
    std::vector<char> is_tested(triangles.size(), 0);
    for (const std::size_t t : tested) is_tested[t] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const auto test = [&](const Box& x, const Box& y) {
        const std::size_t ta = x.handle(), tb = y.handle();
        // A pair of tested triangles comes twice: taken once.
        if (ta == tb || (is_tested[tb] && tb < ta)) return;
        if (!meet(points, triangles[ta], triangles[tb])) return;
        if (keep && !keep(ta, tb)) return;
        out.emplace_back(std::min(ta, tb), std::max(ta, tb));
        if (limit && out.size() >= limit) throw Stop{};
    };
    try {
        // Boxes that only touch count as meeting: triangles sharing a point do.
        CGAL::box_intersection_d(a.begin(), a.end(), b.begin(), b.end(), test, std::ptrdiff_t(10),
                                 CGAL::Box_intersection_d::CLOSED);
    } catch (const Stop&) {
    }
    return out;
}

}  // namespace morcela::cutkit
