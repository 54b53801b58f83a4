#include "cutkit/triangle_crossings.hpp"

#include "core/parallel.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/box_intersection_d.h>
#include <CGAL/intersections.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace morcela::cutkit {

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using P3 = K::Point_3;
using Box = CGAL::Box_intersection_d::Box_with_handle_d<double, 3, std::size_t,
                                                         CGAL::Box_intersection_d::ID_EXPLICIT>;
using Box2 = CGAL::Box_intersection_d::Box_with_handle_d<double, 2, std::size_t,
                                                          CGAL::Box_intersection_d::ID_EXPLICIT>;

struct Stop {};

// Below this many boxes the sweeps compare them all against all (CGAL's default is 10; the thin
// strips of boxes near a cut are swept faster so).
constexpr std::ptrdiff_t kCutoff = 300;

P3 at(const std::vector<Point>& points, std::int32_t id) {
    const Point& p = points[static_cast<std::size_t>(id)];
    return {p[0], p[1], p[2]};
}

using P2 = K::Point_2;

// Whether two triangles in one plane, seen in 2D, overlap with some area. Two convex polygons
// whose insides are apart have a side, of one or the other, whose line leaves the other wholly on
// its outer side or on the line: the pair overlaps exactly when no side of either does so. (Told
// by crossings of sides and corners inside, pairs whose every contact is at a corner or along a
// line were missed.) A triangle without area overlaps nothing.
bool overlap_2d(const std::array<P2, 3>& a, const std::array<P2, 3>& b) {
    const auto apart = [](const std::array<P2, 3>& t, const std::array<P2, 3>& u) {
        const auto turn = CGAL::orientation(t[0], t[1], t[2]);
        if (turn == CGAL::COLLINEAR) return true;
        for (int i = 0; i < 3; ++i) {
            const P2 &p = t[static_cast<std::size_t>(i)], &q = t[static_cast<std::size_t>((i + 1) % 3)];
            bool outside = true;
            for (int j = 0; j < 3 && outside; ++j) outside = CGAL::orientation(p, q, u[static_cast<std::size_t>(j)]) != turn;
            if (outside) return true;
        }
        return false;
    };
    return !apart(a, b) && !apart(b, a);
}

// The same as overlap_2d for triangles sharing one or two corners (by index): beside a shared
// edge they overlap when their third corners lie on one side of it; at a shared corner alone,
// when the angles they open there overlap. A triangle lies within its angle at any corner, so
// these decide.
bool overlap_2d_sharing(const std::array<P2, 3>& a, const std::array<P2, 3>& b, const Tri& ta, const Tri& tb) {
    const auto in = [](const Tri& t, std::int32_t id) { return id == t[0] || id == t[1] || id == t[2]; };
    std::array<std::size_t, 3> order_a{}, order_b{};  // shared corners first, then the others
    std::size_t na = 0, nb = 0, shared = 0;
    for (std::size_t k = 0; k < 3; ++k)
        if (in(tb, ta[k])) order_a[na++] = k, ++shared;
    for (std::size_t k = 0; k < 3; ++k)
        if (!in(tb, ta[k])) order_a[na++] = k;
    for (std::size_t s = 0; s < shared; ++s)
        for (std::size_t k = 0; k < 3; ++k)
            if (tb[k] == ta[order_a[s]]) order_b[nb++] = k;
    for (std::size_t k = 0; k < 3; ++k)
        if (!in(ta, tb[k])) order_b[nb++] = k;
    const P2& v = a[order_a[0]];
    if (shared == 2) {
        const P2& e = a[order_a[1]];
        return CGAL::orientation(v, e, a[order_a[2]]) == CGAL::orientation(v, e, b[order_b[2]]);
    }
    // The angle at v, its sides ordered counter-clockwise.
    const auto sides = [&v](const P2& p, const P2& q) {
        return CGAL::orientation(v, p, q) == CGAL::POSITIVE ? std::array<P2, 2>{p, q} : std::array<P2, 2>{q, p};
    };
    const std::array<P2, 2> sa = sides(a[order_a[1]], a[order_a[2]]), sb = sides(b[order_b[1]], b[order_b[2]]);
    const auto within = [&v](const std::array<P2, 2>& w, const P2& p) {
        return CGAL::orientation(v, w[0], p) == CGAL::POSITIVE && CGAL::orientation(v, p, w[1]) == CGAL::POSITIVE;
    };
    const auto along = [&v](const P2& p, const P2& q) {
        return CGAL::orientation(v, p, q) == CGAL::COLLINEAR && CGAL::angle(p, v, q) == CGAL::ACUTE;
    };
    return within(sa, sb[0]) || within(sa, sb[1]) || within(sb, sa[0]) || within(sb, sa[1]) ||
           (along(sa[0], sb[0]) && along(sa[1], sb[1]));
}

// Width of the overlap of two triangles seen in 2D: the least distance between two parallel
// lines holding it (convex clipping in doubles, for a tolerance). A sliver a rounding flipped
// over its neighbour is no wider than the rounding, however long; a face folded onto another is.
double overlap_width(const std::array<P2, 3>& a, const std::array<P2, 3>& b) {
    std::vector<std::array<double, 2>> poly = {{a[0].x(), a[0].y()}, {a[1].x(), a[1].y()}, {a[2].x(), a[2].y()}};
    const double turn = CGAL::orientation(b[0], b[1], b[2]) == CGAL::POSITIVE ? 1.0 : -1.0;
    for (int e = 0; e < 3 && !poly.empty(); ++e) {
        const P2 &p = b[static_cast<std::size_t>(e)], &q = b[static_cast<std::size_t>((e + 1) % 3)];
        const auto side = [&](const std::array<double, 2>& x) {
            return turn * ((q.x() - p.x()) * (x[1] - p.y()) - (q.y() - p.y()) * (x[0] - p.x()));
        };
        std::vector<std::array<double, 2>> next;
        for (std::size_t i = 0; i < poly.size(); ++i) {
            const auto& u = poly[i];
            const auto& v = poly[(i + 1) % poly.size()];
            const double su = side(u), sv = side(v);
            if (su >= 0) next.push_back(u);
            if ((su >= 0) != (sv >= 0)) {
                const double t = su / (su - sv);
                next.push_back({u[0] + t * (v[0] - u[0]), u[1] + t * (v[1] - u[1])});
            }
        }
        poly.swap(next);
    }
    // A convex polygon's width is taken across one of its sides: the farthest corner from it.
    double width = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const auto& u = poly[i];
        const auto& v = poly[(i + 1) % poly.size()];
        const double dx = v[0] - u[0], dy = v[1] - u[1], len = std::hypot(dx, dy);
        if (len == 0.0) continue;
        double farthest = 0.0;
        for (const auto& x : poly) farthest = std::max(farthest, std::abs(dx * (x[1] - u[1]) - dy * (x[0] - u[0])) / len);
        width = std::min(width, farthest);
    }
    return poly.size() < 3 || width == std::numeric_limits<double>::infinity() ? 0.0 : width;
}

// How far a triangle goes through the plane of another: the lesser of its deepest corners on
// either side (mm).
double depth_through(const P3 (&plane)[3], const P3 (&t)[3]) {
    const K::Vector_3 n = CGAL::cross_product(plane[1] - plane[0], plane[2] - plane[0]);
    const double len = std::sqrt(n.squared_length());
    if (len == 0.0) return 0.0;
    double above = 0.0, below = 0.0;
    for (const P3& p : t) {
        const double d = (p - plane[0]) * n / len;
        above = std::max(above, d);
        below = std::max(below, -d);
    }
    return std::min(above, below);
}

// The axis along which the three corners share one coordinate (a triangle in a box plane), or -1.
int flat_axis(const P3 (&p)[3]) {
    for (int k = 0; k < 3; ++k)
        if (p[0][k] == p[1][k] && p[1][k] == p[2][k]) return k;
    return -1;
}

// The side of the plane of triangle p each corner of t lies on, exactly; a triangle across an
// axis (flat_axis) is told by that coordinate, its sign aside (only straddling matters).
void sides_of(const P3 (&p)[3], int axis, const P3 (&t)[3], CGAL::Orientation (&s)[3]) {
    for (int i = 0; i < 3; ++i) {
        if (axis < 0) {
            s[i] = CGAL::orientation(p[0], p[1], p[2], t[i]);
        } else {
            const double x = t[i][axis], c = p[0][axis];
            s[i] = x > c ? CGAL::POSITIVE : (x < c ? CGAL::NEGATIVE : CGAL::COPLANAR);
        }
    }
}

// Whether two triangles pass through each other (CGAL's rule for meshes, without the contacts
// along an edge or at a corner that a T-junction makes): each has corners strictly on both sides
// of the other's plane, or, lying in one plane, they overlap with some area. Crossings no deeper
// than noise (mm), and overlaps no wider than flat_noise, are float rounding, not faults.
bool meet(const std::vector<Point>& points, const Tri& a, const Tri& b, double noise, double flat_noise) {
    int shared = 0, ia = -1, ib = -1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (a[static_cast<std::size_t>(i)] == b[static_cast<std::size_t>(j)]) ++shared, ia = i, ib = j;
    if (shared >= 3) return true;  // the same triangle twice
    const P3 pa[3] = {at(points, a[0]), at(points, a[1]), at(points, a[2])};
    const P3 pb[3] = {at(points, b[0]), at(points, b[1]), at(points, b[2])};
    const auto straddles = [](const CGAL::Orientation* s) {
        bool pos = false, neg = false;
        for (int i = 0; i < 3; ++i) pos = pos || s[i] == CGAL::POSITIVE, neg = neg || s[i] == CGAL::NEGATIVE;
        return pos && neg;
    };
    // Meeting needs b in a's plane or on both sides of it, and the same of a: most pairs end here.
    const int axis_a = flat_axis(pa), axis_b = flat_axis(pb);
    CGAL::Orientation sb[3], sa[3];
    sides_of(pa, axis_a, pb, sb);
    const bool coplanar = sb[0] == CGAL::COPLANAR && sb[1] == CGAL::COPLANAR && sb[2] == CGAL::COPLANAR;
    if (!coplanar && (shared == 2 || !straddles(sb))) return false;
    if (!coplanar) {
        sides_of(pb, axis_b, pa, sa);
        if (!straddles(sa)) return false;
    }
    if (coplanar) {
        // In one plane: seen along the axis it lies across, or the one its normal leans on most.
        int k = axis_a;
        if (k < 0) {
            if (CGAL::collinear(pa[0], pa[1], pa[2])) return false;
            const K::Vector_3 n = CGAL::normal(pa[0], pa[1], pa[2]);
            const double w[3] = {std::abs(n.x()), std::abs(n.y()), std::abs(n.z())};
            k = w[0] >= w[1] && w[0] >= w[2] ? 0 : (w[1] >= w[2] ? 1 : 2);
        }
        const auto to2 = [k](const P3& p) {
            return k == 0 ? P2(p.y(), p.z()) : (k == 1 ? P2(p.z(), p.x()) : P2(p.x(), p.y()));
        };
        const std::array<P2, 3> a2 = {to2(pa[0]), to2(pa[1]), to2(pa[2])}, b2 = {to2(pb[0]), to2(pb[1]), to2(pb[2])};
        // No area: a fault of its own, counted apart. Across an axis, told in that plane; else
        // b, in a's plane, has area there when its shadow on the plane a is seen through has.
        // (Told by the orientation, whose static filter the collinearity test lacks: the same answer.)
        const auto flat = [](const std::array<P2, 3>& t) { return CGAL::orientation(t[0], t[1], t[2]) == CGAL::COLLINEAR; };
        if ((axis_a >= 0 && flat(a2)) || flat(b2)) return false;
        const bool overlaps = shared > 0 ? overlap_2d_sharing(a2, b2, a, b) : overlap_2d(a2, b2);
        if (!overlaps) return false;
        // Measured in the projection, which only narrows it: a bound on the side of caution.
        return flat_noise <= 0.0 || overlap_width(a2, b2) > flat_noise;
    }
    if (CGAL::collinear(pa[0], pa[1], pa[2]) || CGAL::collinear(pb[0], pb[1], pb[2])) return false;  // no area
    if (noise > 0.0 && (depth_through(pa, pb) <= noise || depth_through(pb, pa) <= noise)) return false;
    const K::Triangle_3 ta(pa[0], pa[1], pa[2]), tb(pb[0], pb[1], pb[2]);
    if (shared == 1) {
        // At a shared corner they cross when the side facing it of one meets the other.
        const auto i = static_cast<std::size_t>(ia), j = static_cast<std::size_t>(ib);
        const K::Segment_3 s_a(pa[(i + 1) % 3], pa[(i + 2) % 3]), s_b(pb[(j + 1) % 3], pb[(j + 2) % 3]);
        return CGAL::do_intersect(ta, s_b) || CGAL::do_intersect(tb, s_a);
    }
    return CGAL::do_intersect(ta, tb);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> crossing_pairs(
    const std::vector<Point>& points, const std::vector<Tri>& triangles, const std::vector<std::size_t>& tested,
    const std::vector<std::size_t>& others, std::size_t limit, const std::function<bool(std::size_t, std::size_t)>& keep,
    double noise, double flat_noise) {
    if (flat_noise < 0.0) flat_noise = noise;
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
    const auto take = [&](std::size_t ta, std::size_t tb) {
        if (keep && !keep(ta, tb)) return false;
        out.emplace_back(std::min(ta, tb), std::max(ta, tb));
        return limit && out.size() >= limit;
    };
    // A pair of tested triangles comes twice: taken once.
    const auto twice = [&](std::size_t ta, std::size_t tb) { return ta == tb || (is_tested[tb] && tb < ta); };

    // A triangle across an axis (a cap in a box plane) meets only those lying in its plane or
    // passing through it: the tested triangles of each such plane are matched against those
    // alone, seen in the plane, each plane on a core of its own.
    constexpr std::size_t kPlaneGroup = 64;
    std::map<std::pair<int, double>, std::vector<Box>> planes;
    for (const Box& box : a)
        for (int k = 0; k < 3; ++k)
            if (box.min_coord(k) == box.max_coord(k)) {
                planes[{k, box.min_coord(k)}].push_back(box);
                break;
            }
    struct Group {
        int axis = 0;
        double at = 0.0;
        const std::vector<Box>* members = nullptr;
        std::vector<std::pair<std::size_t, std::size_t>> meeting;  // in the order found
        bool overflow = false;  // too many to hold: looked at again one by one
    };
    std::vector<Group> groups;
    std::vector<std::int32_t> group_of(triangles.size(), -1);
    for (const auto& [plane, members] : planes) {
        if (members.size() < kPlaneGroup) continue;
        for (const Box& box : members) group_of[box.handle()] = static_cast<std::int32_t>(groups.size());
        groups.push_back({plane.first, plane.second, &members, {}, false});
    }
    std::vector<Box> rest;
    for (const Box& box : a)
        if (group_of[box.handle()] < 0) rest.push_back(box);
    constexpr std::size_t kHeld = std::size_t(1) << 16;
    // Without a keep, every meeting pair counts: a group need not look past the limit, the
    // first pairs of the groups in order being the answer all the same.
    const std::size_t enough = !keep && limit ? limit : kHeld;
    // The pairs of a group: among itself each once, then against the others in or through its
    // plane. Boxes that only touch count as meeting: triangles sharing a point do.
    const auto sweep = [&](const Group& g, std::size_t index, auto&& pair) {
        const std::size_t k = static_cast<std::size_t>(g.axis), u = (k + 1) % 3, v = (k + 2) % 3;
        const auto flat = [&](const Box& box) {
            double lo[2] = {box.min_coord(int(u)), box.min_coord(int(v))};
            double hi[2] = {box.max_coord(int(u)), box.max_coord(int(v))};
            return Box2(lo, hi, box.handle());
        };
        std::vector<Box2> members, partners;
        for (const Box& box : *g.members) members.push_back(flat(box));
        for (const Box& box : b) {
            const double lo = box.min_coord(g.axis), hi = box.max_coord(g.axis);
            if (group_of[box.handle()] != static_cast<std::int32_t>(index) && ((lo < g.at && g.at < hi) || (lo == g.at && hi == g.at)))
                partners.push_back(flat(box));
        }
        CGAL::box_self_intersection_d(
            members.begin(), members.end(),
            [&](const Box2& x, const Box2& y) {
                if (x.handle() != y.handle()) pair(x.handle(), y.handle());
            },
            CGAL::Box_intersection_d::Box_traits_d<Box2>(), kCutoff, CGAL::Box_intersection_d::CLOSED);
        CGAL::box_intersection_d(
            members.begin(), members.end(), partners.begin(), partners.end(),
            [&](const Box2& x, const Box2& y) {
                if (!twice(x.handle(), y.handle())) pair(x.handle(), y.handle());
            },
            kCutoff, CGAL::Box_intersection_d::CLOSED);
    };
    core::parallel_ranges(groups.size(), 1, [&](std::size_t first, std::size_t last, unsigned) {
        for (std::size_t i = first; i < last; ++i) {
            Group& g = groups[i];
            try {
                sweep(g, i, [&](std::size_t ta, std::size_t tb) {
                    if (!meet(points, triangles[ta], triangles[tb], noise, flat_noise)) return;
                    if (g.meeting.size() >= kHeld) throw Stop{};
                    g.meeting.emplace_back(ta, tb);
                    if (g.meeting.size() >= enough) throw Stop{};
                });
            } catch (const Stop&) {
                g.overflow = g.meeting.size() >= kHeld;
            }
        }
    });
    try {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const Group& g = groups[i];
            if (g.overflow) {
                sweep(g, i, [&](std::size_t ta, std::size_t tb) {
                    if (meet(points, triangles[ta], triangles[tb], noise, flat_noise) && take(ta, tb)) throw Stop{};
                });
                continue;
            }
            for (const auto& [ta, tb] : g.meeting)
                if (take(ta, tb)) throw Stop{};
        }
        const auto rest_pair = [&](const Box& x, const Box& y) {
            const std::size_t ta = x.handle(), tb = y.handle();
            if (!twice(ta, tb) && meet(points, triangles[ta], triangles[tb], noise, flat_noise) && take(ta, tb)) throw Stop{};
        };
        // Few left besides the planes' groups (most pieces): each against all, without sorting
        // the many others.
        constexpr std::size_t kDirect = std::size_t(1) << 22;
        if (rest.size() * b.size() <= kDirect) {
            for (const Box& x : rest)
                for (const Box& y : b) {
                    bool apart = false;
                    for (int k = 0; k < 3 && !apart; ++k)
                        apart = x.max_coord(k) < y.min_coord(k) || y.max_coord(k) < x.min_coord(k);
                    if (!apart) rest_pair(x, y);
                }
        } else {
            CGAL::box_intersection_d(rest.begin(), rest.end(), b.begin(), b.end(), rest_pair, kCutoff,
                                     CGAL::Box_intersection_d::CLOSED);
        }
    } catch (const Stop&) {
    }
    return out;
}

}  // namespace morcela::cutkit
