/*
 * Raises a pyramid-shaped peg out of a cap. The pyramid is cut with the cap's triangles, which
 * gives segments; each crossed triangle is divided along its segments, the parts inside the
 * pyramid are removed, and a fan from the apex to the segments closes the hole. The parts are
 * joined by exact coordinates alone, so a point shared by neighbouring triangles or pyramid faces
 * must come out with the same bits on both sides, and the order of the arithmetic in the
 * intersection serves that. The result is kept only when its edge counts show a closed join;
 * otherwise no mesh is returned.
 */
#include "extract/cap_tenon.hpp"

#include "core/log.hpp"
#include "geom/point_key.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace morcela::extract {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.cap_tenon"); }

using Vec3 = Eigen::Vector3d;
using Vec2 = Eigen::Vector2d;

// Corners 0 to 3 are the base and 4 is the apex, in the order tenon_pyramid places them. The
// windings give normals that point outward, on which the inside test and the peg's orientation
// rest. The four sides come first, so a face index below LATERAL_FACES means a side and the rest
// the base.
constexpr std::array<std::array<int, 3>, 6> PYRAMID_FACES = {
    {{4, 0, 1}, {4, 1, 2}, {4, 2, 3}, {4, 3, 0}, {0, 2, 1}, {0, 3, 2}}};
constexpr int LATERAL_FACES = 4;

// Points welded by exact coordinates as triangles are added.
class Welder {
public:
    int add(const Vec3& p) {
        // The new id is the number of points so far, which is right only because the point is
        // pushed at once when the key is fresh.
        const auto [it, fresh] = index_.try_emplace(geom::point_key(p), static_cast<int>(points_.size()));
        if (fresh) points_.push_back(p);
        return it->second;
    }
    void triangle(const Vec3& a, const Vec3& b, const Vec3& c) {
        const int ia = add(a), ib = add(b), ic = add(c);
        // A cut point that coincides with a corner yields triangles with a repeated point. They
        // have no area and would upset the edge counts, so they are left out; their points stay in
        // the list.
        if (ia != ib && ib != ic && ia != ic) faces_.push_back({ia, ib, ic});
    }
    // Only points and faces are filled in, so the result carries no colours or provenance from the
    // cap.
    geom::IndexedMesh mesh() const {
        geom::IndexedMesh m;
        m.V.resize(static_cast<Eigen::Index>(points_.size()), 3);
        for (std::size_t i = 0; i < points_.size(); ++i) m.V.row(Eigen::Index(i)) = points_[i].transpose();
        m.F.resize(static_cast<Eigen::Index>(faces_.size()), 3);
        for (std::size_t i = 0; i < faces_.size(); ++i)
            for (int k = 0; k < 3; ++k) m.F(Eigen::Index(i), k) = faces_[i][std::size_t(k)];
        return m;
    }

private:
    std::vector<Vec3> points_;
    std::vector<std::array<int, 3>> faces_;
    std::unordered_map<geom::PointKey, int, geom::PointKeyHash> index_;
};

// The sides are numbered as the corners: side k starts at q[k]. ids holds the pyramid's corner
// numbers, which both faces at an edge share and by which fold_point's arguments are put in order.
struct Face {
    std::array<Vec3, 3> q;
    std::array<int, 3> ids;
    Vec3 normal;                 // unit, out of the pyramid
    std::array<Vec3, 3> inward;  // side k (q[k] -> q[k+1]): unit, pointing into the face
};

struct CutSegment {
    int cap_tri;
    int face;
    Vec3 a, b;
};

// The crossing of the pyramid edge (lower vertex qa, higher qb) with the plane of a cap
// triangle (unit normal n through c0); both faces of the edge get the same bits.
Vec3 fold_point(const Vec3& qa, const Vec3& qb, const Vec3& n, const Vec3& c0) {
    const double da = (qa - c0).dot(n), db = (qb - c0).dot(n);
    // An edge parallel to the plane has no single crossing, and the division would be by zero; the
    // midpoint stands in. Otherwise distances of 1 and -3 give 1 / 4, a quarter of the way from qa
    // to qb.
    if (da == db) return 0.5 * (qa + qb);
    return qa + da / (da - db) * (qb - qa);
}

// The segments where each cap triangle crosses each pyramid face. Shared points are computed
// from the same inputs in the same order: a cap edge's crossing from its lower vertex, a fold
// from the pyramid edge's lower vertex.
std::vector<CutSegment> intersect(const geom::IndexedMesh& cap, const std::vector<Face>& faces,
                                  const std::vector<Vec3>& pyramid) {
    Vec3 lo = pyramid[0], hi = pyramid[0];
    for (const auto& p : pyramid) lo = lo.cwiseMin(p), hi = hi.cwiseMax(p);
    std::vector<CutSegment> out;
    for (Eigen::Index t = 0; t < cap.F.rows(); ++t) {
        const std::array<int, 3> ids = {cap.F(t, 0), cap.F(t, 1), cap.F(t, 2)};
        const std::array<Vec3, 3> c = {cap.V.row(ids[0]).transpose(), cap.V.row(ids[1]).transpose(),
                                       cap.V.row(ids[2]).transpose()};
        const Vec3 tlo = c[0].cwiseMin(c[1]).cwiseMin(c[2]), thi = c[0].cwiseMax(c[1]).cwiseMax(c[2]);
        // The triangle's box lies apart from the pyramid's on some axis, so the two cannot meet;
        // most of a large cap can be passed over here.
        if ((tlo.array() > hi.array()).any() || (thi.array() < lo.array()).any()) continue;
        Vec3 tn = (c[1] - c[0]).cross(c[2] - c[0]);
        // A triangle without area keeps a zero normal instead of being divided by zero.
        if (tn.norm() > 0.0) tn.normalize();
        for (std::size_t f = 0; f < faces.size(); ++f) {
            const Face& face = faces[f];
            std::array<double, 3> d{};
            bool above = false, below = false;
            for (int k = 0; k < 3; ++k) {
                d[std::size_t(k)] = (c[std::size_t(k)] - face.q[0]).dot(face.normal);
                above = above || d[std::size_t(k)] > 0.0;
                below = below || d[std::size_t(k)] < 0.0;
            }
            // The corners must lie strictly on both sides of the face's plane. A triangle that
            // only touches the plane, or lies in it, gives no segment.
            if (!above || !below) continue;
            std::vector<Vec3> ends;
            for (int k = 0; k < 3; ++k)
                if (d[std::size_t(k)] == 0.0) ends.push_back(c[std::size_t(k)]);
            for (int k = 0; k < 3; ++k) {
                const int j = (k + 1) % 3;
                const double dk = d[std::size_t(k)], dj = d[std::size_t(j)];
                if (!((dk > 0.0 && dj < 0.0) || (dk < 0.0 && dj > 0.0))) continue;
                // From the lower vertex id.
                const bool k_low = ids[std::size_t(k)] < ids[std::size_t(j)];
                const Vec3& pa = k_low ? c[std::size_t(k)] : c[std::size_t(j)];
                const Vec3& pb = k_low ? c[std::size_t(j)] : c[std::size_t(k)];
                const double da = k_low ? dk : dj, db = k_low ? dj : dk;
                // Distances of 2 and -1 give 2 / 3 of the way from pa to pb. The neighbouring
                // triangle holds the same edge, perhaps the other way round; starting from the
                // lower id makes it run the same operations and reach the same bits, so the Welder
                // joins the two points.
                ends.push_back(pa + da / (da - db) * (pb - pa));
            }
            // With corners on both sides there are two ends: two crossed edges, or one corner in
            // the plane and the opposite edge crossed, as with distances 2, -1 and 0.
            if (ends.size() != 2) continue;
            Vec3 p0 = ends[0], p1 = ends[1];
            // The segment still runs across the face's whole plane and is now clipped to the face,
            // one side at a time. t_lo is the latest entry, t_hi the earliest exit, and side_lo
            // and side_hi remember which side set them. A side with both ends inside changes
            // nothing.
            double t_lo = 0.0, t_hi = 1.0;
            int side_lo = -1, side_hi = -1;
            bool outside = false;
            for (int k = 0; k < 3 && !outside; ++k) {
                const double fa = (p0 - face.q[std::size_t(k)]).dot(face.inward[std::size_t(k)]);
                const double fb = (p1 - face.q[std::size_t(k)]).dot(face.inward[std::size_t(k)]);
                if (fa < 0.0 && fb < 0.0) outside = true;
                const double den = fa - fb != 0.0 ? fa - fb : 1.0;
                if (fa < 0.0 && fb >= 0.0) {  // enters the face here
                    const double t = fa / den;
                    if (side_lo < 0 || t > t_lo) t_lo = t, side_lo = k;
                } else if (fa >= 0.0 && fb < 0.0) {  // leaves it here
                    // From 3 inside to 1 outside, the exit lies at 3 / (3 + 1) = 0.75; an entry
                    // from 1 outside to 3 inside lies at -1 / -4 = 0.25.
                    const double t = fa / den;
                    if (side_hi < 0 || t < t_hi) t_hi = t, side_hi = k;
                }
            }
            // An entry after the exit means that the line passes a corner of the face without
            // touching the face itself.
            if (outside || t_lo >= t_hi) continue;
            // The clipped end is not taken from t_lo or t_hi, which serve only to choose the side.
            // It is computed anew from the pyramid's edge and the cap triangle's plane, inputs
            // that are the same for the other face at that edge, so the segments of both faces end
            // in identical bits.
            const auto fold = [&](int side) {
                const int a = face.ids[std::size_t(side)], b = face.ids[std::size_t((side + 1) % 3)];
                return fold_point(pyramid[std::size_t(std::min(a, b))], pyramid[std::size_t(std::max(a, b))], tn, c[0]);
            };
            if (side_lo >= 0) p0 = fold(side_lo);
            if (side_hi >= 0) p1 = fold(side_hi);
            if (p0 == p1) continue;
            out.push_back({static_cast<int>(t), static_cast<int>(f), p0, p1});
        }
    }
    return out;
}

// Ear clipping of one polygon of a cut triangle in its 2-D frame; nothing on failure.
std::optional<std::vector<std::array<int, 3>>> ear_clip(const std::vector<Vec2>& pts) {
    std::vector<std::array<int, 3>> out;
    const int n = static_cast<int>(pts.size());
    if (n < 3) return out;
    double area = 0.0;
    for (int i = 0; i < n; ++i) {
        const Vec2& a = pts[std::size_t(i)];
        const Vec2& b = pts[std::size_t((i + 1) % n)];
        area += a.x() * b.y() - b.x() * a.y();
    }
    std::vector<int> ring(static_cast<std::size_t>(n));
    // area is twice the signed area, so a negative sum means clockwise; the ring is then read
    // backwards and a positive cross product marks a convex corner below. The triples index pts,
    // not the ring.
    for (int i = 0; i < n; ++i) ring[std::size_t(i)] = area < 0.0 ? n - 1 - i : i;
    const auto cross = [&](int o, int a, int b) {
        const Vec2 u = pts[std::size_t(a)] - pts[std::size_t(o)], v = pts[std::size_t(b)] - pts[std::size_t(o)];
        return u.x() * v.y() - u.y() * v.x();
    };
    int guard = 0;
    while (ring.size() > 3 && guard++ < 100000) {
        bool found = false;
        const int m = static_cast<int>(ring.size());
        for (int i = 0; i < m && !found; ++i) {
            const int p = ring[std::size_t((i - 1 + m) % m)], c = ring[std::size_t(i)], q = ring[std::size_t((i + 1) % m)];
            // Reflex and flat corners are no ears. A flat one, such as a cut point on a straight
            // side, waits until a neighbour's ear takes it in.
            if (cross(p, c, q) <= 1e-12) continue;
            bool blocked = false;
            for (int j : ring) {
                if (j == p || j == c || j == q) continue;
                // Only points clearly inside the ear block it. Points on its outline do not, or
                // cut points lying along a side could leave the polygon without any ear.
                if (cross(p, c, j) > 1e-9 && cross(c, q, j) > 1e-9 && cross(q, p, j) > 1e-9) {
                    blocked = true;
                    break;
                }
            }
            if (blocked) continue;
            out.push_back({p, c, q});
            ring.erase(ring.begin() + i);
            found = true;
        }
        // No ear in a full round means that the polygon crosses itself or has collapsed. The
        // caller then leaves the whole triangle uncut.
        if (!found) return std::nullopt;
    }
    if (ring.size() == 3) out.push_back({ring[0], ring[1], ring[2]});
    return out;
}

// The triangles replacing one cap triangle cut by its segments; nothing when it stays whole.
std::optional<std::vector<std::array<Vec3, 3>>> cut_triangle(const std::array<Vec3, 3>& c,
                                                             const std::vector<std::array<Vec3, 2>>& segments) {
    const Vec3 e1 = (c[1] - c[0]).normalized();
    Vec3 normal = (c[1] - c[0]).cross(c[2] - c[0]);
    if (!(normal.norm() > 0.0)) return std::nullopt;
    normal.normalize();
    // e1, e2 and the normal form a right-handed frame, so counterclockwise in 2-D is
    // counterclockwise about the triangle's own normal.
    const Vec3 e2 = normal.cross(e1);
    const auto to2d = [&](const Vec3& p) { return Vec2((p - c[0]).dot(e1), (p - c[0]).dot(e2)); };

    std::vector<Vec3> cut;
    std::vector<std::vector<int>> links;
    // Segments are chained by exact equality, which works because intersect gives shared ends the
    // same bits. A triangle has few segments, so a linear search is enough.
    const auto id_of = [&](const Vec3& p) {
        for (std::size_t i = 0; i < cut.size(); ++i)
            if (cut[i] == p) return static_cast<int>(i);
        cut.push_back(p);
        links.emplace_back();
        return static_cast<int>(cut.size() - 1);
    };
    for (const auto& s : segments) {
        const int a = id_of(s[0]), b = id_of(s[1]);
        if (a == b) continue;
        auto& la = links[std::size_t(a)];
        if (std::find(la.begin(), la.end(), b) == la.end()) {
            la.push_back(b);
            links[std::size_t(b)].push_back(a);
        }
    }
    if (cut.size() < 2) return std::nullopt;

    // Paths between points of one link; a branch or a closed loop leaves the triangle whole.
    std::vector<std::vector<int>> paths;
    std::vector<char> visited(cut.size(), 0);
    for (std::size_t s = 0; s < cut.size(); ++s) {
        // A path starts at a point with one link, where the cut enters or leaves the triangle.
        // Marking the points on the way keeps the far end from starting the same path again.
        if (links[s].size() != 1 || visited[s]) continue;
        std::vector<int> path{static_cast<int>(s)};
        visited[s] = 1;
        int prev = -1, cur = static_cast<int>(s);
        while (true) {
            int next = -1, ways = 0;
            for (int w : links[std::size_t(cur)])
                if (w != prev) ++ways, next = w;
            if (ways == 0) break;
            if (ways > 1 || visited[std::size_t(next)]) return std::nullopt;
            path.push_back(next);
            visited[std::size_t(next)] = 1;
            prev = cur;
            cur = next;
            if (links[std::size_t(cur)].size() == 1) break;
        }
        paths.push_back(std::move(path));
    }
    // A point with links that no path reached belongs to a closed loop, which has no end to start
    // from: here the pyramid pierces the triangle without touching its sides.
    for (std::size_t i = 0; i < cut.size(); ++i)
        if (!links[i].empty() && !visited[i]) return std::nullopt;
    if (paths.empty()) return std::nullopt;

    // Places of the path ends on the sides; polygon entries: -1, -2, -3 the corners, else cut points.
    struct Place {
        int side;
        double t;
        int point;
    };
    std::vector<Place> places;
    // Rounding leaves a path's end slightly off the side it belongs to, so it goes to the nearest
    // one, with t as its place along that side from 0 to 1.
    const auto place_of = [&](int point) {
        const Vec3& p = cut[std::size_t(point)];
        int best = 0;
        double best_d = 0.0, best_t = 0.0;
        for (int k = 0; k < 3; ++k) {
            const Vec3& a = c[std::size_t(k)];
            const Vec3 ab = c[std::size_t((k + 1) % 3)] - a;
            const double len2 = ab.squaredNorm();
            const double t = len2 > 0.0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
            const double d = (a + t * ab - p).norm();
            if (k == 0 || d < best_d) best = k, best_d = d, best_t = t;
        }
        places.push_back({best, best_t, point});
    };
    for (const auto& path : paths) {
        place_of(path.front());
        place_of(path.back());
    }
    std::stable_sort(places.begin(), places.end(),
                     [](const Place& a, const Place& b) { return a.side != b.side ? a.side < b.side : a.t < b.t; });
    // Walks round the triangle: each corner, then the path ends on the side that starts there.
    // With point 0 on side 0 and point 1 on side 2 this gives -1, 0, -2, -3, 1.
    std::vector<int> boundary;
    for (int k = 0; k < 3; ++k) {
        boundary.push_back(-1 - k);
        for (const auto& pl : places)
            if (pl.side == k) boundary.push_back(pl.point);
    }
    std::vector<std::vector<int>> polygons{boundary};
    for (const auto& path : paths) {
        const int a = path.front(), b = path.back();
        if (a == b) return std::nullopt;
        std::size_t which = polygons.size();
        // Each path divides the one polygon that holds both its ends. Paths that cross one another
        // can end up with their ends in different polygons, and the triangle then stays whole.
        for (std::size_t i = 0; i < polygons.size() && which == polygons.size(); ++i) {
            const auto& poly = polygons[i];
            if (std::count(poly.begin(), poly.end(), a) && std::count(poly.begin(), poly.end(), b)) which = i;
        }
        if (which == polygons.size()) return std::nullopt;
        // Copied, because the erase below invalidates references into the list.
        const std::vector<int> poly = polygons[which];
        polygons.erase(polygons.begin() + static_cast<std::ptrdiff_t>(which));
        const std::size_t m = poly.size();
        const std::size_t ia = static_cast<std::size_t>(std::find(poly.begin(), poly.end(), a) - poly.begin());
        const std::size_t ib = static_cast<std::size_t>(std::find(poly.begin(), poly.end(), b) - poly.begin());
        std::vector<int> first, second;
        // Splits the outline between the two ends. For -1, 0, -2, -3, 1 and a path from 0 to 1,
        // first gets 0, -2, -3, 1 and second gets 1, -1, 0.
        for (std::size_t i = ia;; i = (i + 1) % m) {
            first.push_back(poly[i]);
            if (i == ib) break;
        }
        // The path's inner points close each part: from b back to a here, from a to b in second.
        // Both parts thus hold the cut, in opposite directions. For a path 0, 5, 1 the loop adds
        // just 5, since the ends are already in.
        for (std::size_t k = path.size() - 1; k-- > 1;) first.push_back(path[k]);
        for (std::size_t i = ib;; i = (i + 1) % m) {
            second.push_back(poly[i]);
            if (i == ia) break;
        }
        for (std::size_t k = 1; k + 1 < path.size(); ++k) second.push_back(path[k]);
        polygons.push_back(std::move(first));
        polygons.push_back(std::move(second));
    }
    const auto point_of = [&](int entry) -> const Vec3& {
        // Corner entries are turned back into indices: -1 gives corner 0 and -3 gives corner 2.
        return entry < 0 ? c[std::size_t(-1 - entry)] : cut[std::size_t(entry)];
    };
    std::vector<std::array<Vec3, 3>> out;
    for (const auto& poly : polygons) {
        std::vector<Vec2> pts;
        for (int e : poly) pts.push_back(to2d(point_of(e)));
        const auto tris = ear_clip(pts);
        if (!tris) return std::nullopt;
        for (const auto& t : *tris) {
            std::array<Vec3, 3> tri = {point_of(poly[std::size_t(t[0])]), point_of(poly[std::size_t(t[1])]),
                                       point_of(poly[std::size_t(t[2])])};
            // Each part keeps the winding of the triangle it was cut from, so the cut cap still
            // faces one way.
            if ((tri[1] - tri[0]).cross(tri[2] - tri[0]).dot(normal) < 0.0) std::swap(tri[1], tri[2]);
            out.push_back(tri);
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Edges of one face (open) and of three faces or more (shared).
struct EdgeCounts {
    std::size_t open = 0, shared = 0;
};
// Edges are counted without direction, so this tells whether faces join, not whether they are
// wound alike.
EdgeCounts edge_counts(const geom::IndexedMesh& m) {
    std::map<std::pair<int, int>, int> count;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = m.F(f, k), b = m.F(f, (k + 1) % 3);
            ++count[{std::min(a, b), std::max(a, b)}];
        }
    EdgeCounts n;
    for (const auto& [e, c] : count) {
        n.open += c == 1;
        n.shared += c > 2;
    }
    return n;
}

}  // namespace

Eigen::Matrix4d rotation_z_to_normal(const Vec3& direction) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    const Vec3 d = direction.normalized();
    // Near the poles the cross product below is close to zero and gives no reliable axis. The
    // limit stands for about 0.8 degrees; directions nearer than that are treated as the z axis
    // itself.
    if (d.z() > 0.9999) return m;
    if (d.z() < -0.9999) {
        // A half turn about x. Negating z alone would be a mirror image and would turn the
        // pyramid's faces inside out.
        m(1, 1) = -1.0;
        m(2, 2) = -1.0;
        return m;
    }
    const Vec3 axis = Vec3::UnitZ().cross(d).normalized();
    // Rounding can take a normalized component just past 1, where acos gives no number; hence the
    // clamp.
    const double angle = std::acos(std::clamp(d.z(), -1.0, 1.0));
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
    return m;
}

geom::IndexedMesh tenon_pyramid(const Vec3& centre, const Vec3& direction, double size) {
    // The centre lies halfway up: for size 8 the base is 8 by 8 and lies 2 behind the centre, and
    // the apex 2 ahead of it along the direction.
    const double h = size / 2.0, z = size / 4.0;
    const std::array<Vec3, 5> local = {Vec3(h, h, -z), Vec3(-h, h, -z), Vec3(-h, -h, -z), Vec3(h, -h, -z),
                                       Vec3(0.0, 0.0, z)};
    const Eigen::Matrix3d r = rotation_z_to_normal(direction).topLeftCorner<3, 3>();
    geom::IndexedMesh m;
    m.V.resize(5, 3);
    for (int i = 0; i < 5; ++i) m.V.row(i) = (r * local[std::size_t(i)] + centre).transpose();
    m.F.resize(6, 3);
    for (int f = 0; f < 6; ++f)
        for (int k = 0; k < 3; ++k) m.F(f, k) = PYRAMID_FACES[std::size_t(f)][std::size_t(k)];
    return m;
}

std::optional<geom::IndexedMesh> apply_tenon_to_meshes(const geom::IndexedMesh& cap, const Vec3& centre,
                                                       const Vec3& direction, double characteristic_size,
                                                       double tenon_size_ratio) {
    try {
        const double size = characteristic_size * tenon_size_ratio;
        logger().info("Tenon: characteristic size ", characteristic_size, " mm, tenon ", size, " mm");
        // Written as negated comparisons so that a size or direction that is not a number is
        // refused as well.
        if (!(size > 0.0) || !std::isfinite(size) || !(direction.norm() > 0.0) || !centre.allFinite()) {
            logger().warning("tenon: no size or no direction, no tenon.");
            return std::nullopt;
        }
        const geom::IndexedMesh pyramid_mesh = tenon_pyramid(centre, direction, size);
        std::vector<Vec3> pyramid;
        for (int i = 0; i < 5; ++i) pyramid.push_back(pyramid_mesh.V.row(i).transpose());
        const Vec3 apex = pyramid[4];
        std::vector<Face> faces;
        for (const auto& f : PYRAMID_FACES) {
            Face face;
            for (int k = 0; k < 3; ++k) face.q[std::size_t(k)] = pyramid[std::size_t(f[std::size_t(k)])];
            face.ids = f;
            face.normal = (face.q[1] - face.q[0]).cross(face.q[2] - face.q[0]).normalized();
            // For a face that is counterclockwise about its normal, normal x edge points to the
            // left of the edge, which is into the face.
            for (int k = 0; k < 3; ++k)
                face.inward[std::size_t(k)] =
                    face.normal.cross(face.q[std::size_t((k + 1) % 3)] - face.q[std::size_t(k)]).normalized();
            faces.push_back(face);
        }

        const auto segments = intersect(cap, faces, pyramid);
        if (segments.empty()) {
            logger().warning("pyramid does not intersect patch.");
            return std::nullopt;
        }
        // The peg is a fan from the apex over the sides' segments. If the cap also crosses the
        // base, the cut does not run round the four sides alone and such a fan could not close it.
        for (const auto& s : segments) {
            if (s.face >= LATERAL_FACES) {
                logger().warning("the patch reaches the base of the pyramid — no tenon.");
                return std::nullopt;
            }
        }

        // The cap cut along the segments.
        std::map<int, std::vector<std::array<Vec3, 2>>> by_triangle;
        for (const auto& s : segments) by_triangle[s.cap_tri].push_back({s.a, s.b});
        std::vector<std::array<Vec3, 3>> cut_cap;
        cut_cap.reserve(std::size_t(cap.F.rows()) + segments.size() * 3);
        for (Eigen::Index t = 0; t < cap.F.rows(); ++t) {
            const std::array<Vec3, 3> c = {cap.V.row(cap.F(t, 0)).transpose(), cap.V.row(cap.F(t, 1)).transpose(),
                                           cap.V.row(cap.F(t, 2)).transpose()};
            const auto it = by_triangle.find(static_cast<int>(t));
            if (it != by_triangle.end()) {
                // When the triangle cannot be divided it goes on whole. The peg then finds no
                // matching edges there, which the edge counts at the end are there to notice.
                if (auto pieces = cut_triangle(c, it->second)) {
                    cut_cap.insert(cut_cap.end(), pieces->begin(), pieces->end());
                    continue;
                }
            }
            cut_cap.push_back(c);
        }

        // The lid: triangles whose centroid lies inside the closed pyramid.
        const auto inside = [&](const Vec3& p) {
            // The normals point outward, so a point is inside when it lies behind each face. The
            // margin grows with the tenon: at size 8 a point must be more than 0.000008 deep, and
            // one on a face does not count as inside.
            for (const auto& f : faces)
                if ((p - f.q[0]).dot(f.normal) >= -1e-6 * size) return false;
            return true;
        };
        Welder welder;
        std::size_t dropped = 0;
        for (const auto& t : cut_cap) {
            // One point can speak for the whole triangle because the cut triangles no longer cross
            // the pyramid's sides, so each part lies on one side of them.
            if (inside((t[0] + t[1] + t[2]) / 3.0)) {
                ++dropped;
                continue;
            }
            welder.triangle(t[0], t[1], t[2]);
        }
        if (dropped == cut_cap.size()) {
            logger().warning("all patch faces inside pyramid — no tenon.");
            return std::nullopt;
        }
        logger().info("Tenon: ", dropped, " of ", cut_cap.size(), " triangle(s) removed under the tenon");

        std::size_t peg = 0;
        for (const auto& s : segments) {
            std::array<Vec3, 3> t = {apex, s.a, s.b};
            // The apex belongs to all four sides, so the triangle lies in the plane of the
            // segment's face and can be compared with that face's outward normal. Segments come in
            // either direction, so the check is made for each one.
            if ((t[1] - t[0]).cross(t[2] - t[0]).dot(faces[std::size_t(s.face)].normal) < 0.0) std::swap(t[1], t[2]);
            welder.triangle(t[0], t[1], t[2]);
            ++peg;
        }
        if (peg == 0) {
            logger().warning("empty peg — no tenon.");
            return std::nullopt;
        }
        geom::IndexedMesh result = welder.mesh();
        // The peg must close on the cut it rises from: the cap's border, and nothing else, stays open.
        const EdgeCounts edges = edge_counts(result);
        // The cap is counted by its own point ids and the result by welded points. The cap must
        // therefore come with identical points merged, or its seams would count as open and the
        // two numbers would differ.
        const std::size_t open = edges.open, cap_open = edge_counts(cap).open;
        logger().info("Tenon: ", result.F.rows(), " triangles, ", open, " border edge(s)");
        // A cap with 40 border edges must still have 40. More means a gap between peg and cap, or
        // between two triangles of the peg; an edge with three faces means that a part which
        // should have gone is still there. Either way the caller gets nothing and can go on with
        // the plain cap.
        if (open != cap_open || edges.shared > 0) {
            logger().warning("tenon: the peg does not close on the cap (", open, " border edge(s) where the cap has ",
                             cap_open, ") — no tenon.");
            return std::nullopt;
        }
        return result;
    } catch (const std::exception& e) {
        logger().warning("Tenon failed: ", e.what());
        return std::nullopt;
    }
}

}  // namespace morcela::extract
