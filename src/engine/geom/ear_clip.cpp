#include "geom/ear_clip.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morcela::geom {
namespace {

double cross(const Point2& a, const Point2& b, const Point2& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

double signed_area(const std::vector<Point2>& ring) {
    double s = 0.0;
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
        s += (ring[j][0] - ring[i][0]) * (ring[j][1] + ring[i][1]);
    return 0.5 * s;
}

// Segments ab and cd cross at a point inside both.
bool properly_cross(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
    const double d1 = cross(a, b, c), d2 = cross(a, b, d), d3 = cross(c, d, a), d4 = cross(c, d, b);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Ring indices in the wanted orientation (counter-clockwise when ccw).
std::vector<int> ring_indices(const std::vector<Point2>& ring, int first, bool ccw) {
    std::vector<int> ids(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) ids[i] = first + static_cast<int>(i);
    if ((signed_area(ring) > 0.0) != ccw) std::reverse(ids.begin(), ids.end());
    return ids;
}

// The hole spliced into the outline by a bridge from its rightmost point to the nearest
// outline point the bridge can reach without crossing an edge (else the nearest one).
void splice_hole(std::vector<int>& outline, const std::vector<int>& hole, const std::vector<Point2>& pts,
                 const std::vector<std::vector<int>>& rings_left) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < hole.size(); ++i)
        if (pts[std::size_t(hole[i])][0] > pts[std::size_t(hole[start])][0]) start = i;
    const Point2& h = pts[std::size_t(hole[start])];
    std::vector<std::size_t> order(outline.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto d2 = [&](std::size_t i) {
        const Point2& p = pts[std::size_t(outline[i])];
        return (p[0] - h[0]) * (p[0] - h[0]) + (p[1] - h[1]) * (p[1] - h[1]);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d2(a) < d2(b); });
    auto clear = [&](const Point2& p) {
        auto crosses_ring = [&](const std::vector<int>& ring) {
            for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++)
                if (properly_cross(p, h, pts[std::size_t(ring[j])], pts[std::size_t(ring[i])])) return true;
            return false;
        };
        if (crosses_ring(outline) || crosses_ring(hole)) return false;
        return std::none_of(rings_left.begin(), rings_left.end(), crosses_ring);
    };
    std::size_t at = order.front();
    for (std::size_t k = 0; k < std::min<std::size_t>(order.size(), 64); ++k)
        if (clear(pts[std::size_t(outline[order[k]])])) {
            at = order[k];
            break;
        }
    // A point an earlier bridge passes through comes twice in the outline: the bridge leaves
    // from the copy whose corner opens towards the hole.
    const std::size_t n = outline.size();
    auto opens_towards = [&](std::size_t i) {
        const Point2 &a = pts[std::size_t(outline[(i + n - 1) % n])], &p = pts[std::size_t(outline[i])],
                     &c = pts[std::size_t(outline[(i + 1) % n])];
        const bool left_of_in = cross(a, p, h) >= 0.0, left_of_out = cross(p, c, h) >= 0.0;
        return cross(a, p, c) >= 0.0 ? left_of_in && left_of_out : left_of_in || left_of_out;
    };
    if (!opens_towards(at))
        for (std::size_t i = 0; i < n; ++i)
            if (outline[i] == outline[at] && opens_towards(i)) {
                at = i;
                break;
            }
    std::vector<int> spliced;
    spliced.reserve(outline.size() + hole.size() + 2);
    spliced.insert(spliced.end(), outline.begin(), outline.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    for (std::size_t k = 0; k <= hole.size(); ++k) spliced.push_back(hole[(start + k) % hole.size()]);
    spliced.insert(spliced.end(), outline.begin() + static_cast<std::ptrdiff_t>(at), outline.end());
    outline = std::move(spliced);
}

}  // namespace

std::vector<std::array<int, 3>> ear_clip(const std::vector<Point2>& exterior, const std::vector<std::vector<Point2>>& holes,
                                         std::size_t max_points) {
    std::vector<std::array<int, 3>> out;
    std::size_t total = exterior.size();
    for (const auto& h : holes) total += h.size();
    if (exterior.size() < 3 || total > max_points) return out;

    std::vector<Point2> pts(exterior);
    std::vector<int> outline = ring_indices(exterior, 0, true);
    std::vector<std::vector<int>> hole_ids;
    for (const auto& h : holes) {
        if (h.size() < 3) {
            pts.insert(pts.end(), h.begin(), h.end());
            continue;
        }
        hole_ids.push_back(ring_indices(h, static_cast<int>(pts.size()), false));
        pts.insert(pts.end(), h.begin(), h.end());
    }
    // Rightmost holes first, so that later bridges do not cross earlier ones.
    auto max_x = [&](const std::vector<int>& ring) {
        double m = -std::numeric_limits<double>::infinity();
        for (int i : ring) m = std::max(m, pts[std::size_t(i)][0]);
        return m;
    };
    std::stable_sort(hole_ids.begin(), hole_ids.end(),
                     [&](const auto& a, const auto& b) { return max_x(a) > max_x(b); });
    for (std::size_t k = 0; k < hole_ids.size(); ++k) {
        const std::vector<std::vector<int>> left(hole_ids.begin() + static_cast<std::ptrdiff_t>(k) + 1, hole_ids.end());
        splice_hole(outline, hole_ids[k], pts, left);
    }

    // A circular list over the outline; an ear is a convex corner with no other point
    // inside. When none is left (rings crossing), the flattest convex corner goes, then any.
    const std::size_t n = outline.size();
    std::vector<std::size_t> prev(n), next(n);
    for (std::size_t i = 0; i < n; ++i) prev[i] = (i + n - 1) % n, next[i] = (i + 1) % n;
    auto at = [&](std::size_t i) -> const Point2& { return pts[std::size_t(outline[i])]; };
    // Inside, or on the new diagonal c-a. A point on the sides a-b or b-c does not block:
    // sheets lying on one another put the other sheet's points there.
    auto blocks_ear = [&](const Point2& p, const Point2& a, const Point2& b, const Point2& c) {
        if (p == a || p == b || p == c) return false;
        return cross(a, b, p) > 0 && cross(b, c, p) > 0 && cross(c, a, p) >= 0;
    };
    auto is_ear = [&](std::size_t i) {
        const Point2 &a = at(prev[i]), &b = at(i), &c = at(next[i]);
        if (!(cross(a, b, c) > 0)) return false;
        for (std::size_t j = next[next[i]]; j != prev[i]; j = next[j])
            if (blocks_ear(at(j), a, b, c)) return false;
        return true;
    };
    out.reserve(n - 2);
    std::size_t left = n, cur = 0, stalled = 0;
    int mode = 0;  // 0: true ears, 1: convex or flat corners, 2: any corner
    while (left > 3) {
        const std::size_t p = prev[cur], q = next[cur];
        if (outline[p] == outline[q]) {  // a bridge folded back on itself: its two sides cancel
            next[p] = next[q];
            prev[next[q]] = p;
            left -= 2;
            cur = p;
            stalled = 0;
            continue;
        }
        const bool take = mode == 0 ? is_ear(cur) : mode == 1 ? !(cross(at(p), at(cur), at(q)) < 0) : true;
        if (take) {
            out.push_back({outline[p], outline[cur], outline[q]});
            next[p] = q;
            prev[q] = p;
            --left;
            cur = p;
            stalled = 0;
            mode = 0;
            continue;
        }
        cur = q;
        if (++stalled >= left) {
            ++mode;
            stalled = 0;
        }
    }
    out.push_back({outline[prev[cur]], outline[cur], outline[next[cur]]});
    return out;
}

}  // namespace morcela::geom
