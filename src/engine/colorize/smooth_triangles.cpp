/*
 * Cuts the faces of a mesh along the borders of brush strokes, so that each resulting triangle has
 * one colour. Each brushed face is handled in its own (u, v) frame: region outlines become a
 * planar graph, which is triangulated and coloured by centroid. Points that land on a face's edges
 * are passed by 3-D position to the faces beside it, which are split as fans. Both sides of a
 * shared edge are then brought onto one list of points, and folded or collapsed pieces are removed
 * before the rows are written in face order.
 */
#include "colorize/smooth_triangles.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "geom/triangle_wrapper.hpp"

#include <geos_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

namespace morcela::colorize {

namespace {

using V3 = Eigen::Vector3d;
using PKey = std::array<long long, 3>;
using EdgeKey = std::pair<PKey, PKey>;

const core::Logger& logger() { return core::get_logger("morcela.colorize.smooth_triangles"); }

// Distance in (u, v) within which a point counts as lying on a segment; border parameters closer
// than this also count as one.
constexpr double kTol = 1e-7;
// A squared distance: 1e-12 here means points 1e-6 apart.
constexpr double kMerge2 = 1e-12;

// Rounds through single precision and back, so that positions computed by different routes on the
// two sides of an edge can compare exactly equal.
double q32(double x) { return static_cast<double>(static_cast<float>(x)); }
V3 q32(const V3& p) { return {q32(p.x()), q32(p.y()), q32(p.z())}; }
// Grid cell of 1e-6 used for keys: 0.1234567 gives 123457. Two points closer than a cell can still
// get neighbouring numbers, which is why Pslg::merge also looks around.
long long r6(double x) { return std::llround(x * 1e6); }
double round7(double t) { return std::round(t * 1e7) / 1e7; }
PKey pkey(const V3& p) { return {r6(p.x()), r6(p.y()), r6(p.z())}; }
// The ends are put in order, so two faces that run along an edge in opposite directions find the
// same entry. Keys come from positions and not point indices, so faces without shared vertices
// still meet.
EdgeKey edge_key(const V3& a, const V3& b) {
    PKey ka = pkey(a), kb = pkey(b);
    if (kb < ka) std::swap(ka, kb);
    return {ka, kb};
}

const std::array<Uv, 3> kCorner{{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}};

struct Piece {
    std::array<V3, 3> p;
    UvTri uv;
    Rgb rgb{};
    bool stroke = false;
};

// Maps (u, v) to space as p0 + u * e1 + v * e2: the corners are (0,0), (1,0) and (0,1), and (1/3,
// 1/3) is the centroid.
struct FaceFrame {
    V3 p0, e1, e2;
    V3 at(const Uv& uv) const { return p0 + uv[0] * e1 + uv[1] * e2; }
};

// border holds, per face edge, the points strictly between its corners with their parameter t
// along it. Neighbouring faces must take up these points, or the edge would open into T-junctions.
struct FaceOut {
    std::vector<Piece> pieces;
    std::array<std::vector<std::pair<double, Uv>>, 3> border;
};

geom::GeosGeom make_point(double u, double v) {
    return geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), u, v), "point");
}

// Holes lie inside their exterior ring and cannot widen the box. With no rings the box stays
// inverted, so the test in materialize_face rejects the geometry for any centroid.
std::array<double, 4> bounds_of(const GEOSGeometry* g) {
    std::array<double, 4> b{1e300, 1e300, -1e300, -1e300};
    for (const auto& rings : geom::polygon_rings(g))
        for (Eigen::Index i = 0; i < rings.exterior.rows(); ++i) {
            b[0] = std::min(b[0], rings.exterior(i, 0));
            b[1] = std::min(b[1], rings.exterior(i, 1));
            b[2] = std::max(b[2], rings.exterior(i, 0));
            b[3] = std::max(b[3], rings.exterior(i, 1));
        }
    return b;
}

double cross2(const Uv& a, const Uv& b, const Uv& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// The planar straight-line graph of one face in (u, v).
class Pslg {
public:
    // The corners go in first and so get ids 0, 1 and 2; the border chains in materialize_face
    // start and end on these numbers.
    explicit Pslg(std::array<std::vector<std::pair<double, Uv>>, 3>& border) : border_(border) {
        for (const Uv& c : kCorner) point(c);
    }

    // Returns the id already held by the same 1e-6 cell, keeping the coordinates stored first. A
    // new point inside a face edge is also recorded in the border, wherever it came from: an
    // outline, a crossing or the triangulation.
    int point(const Uv& uv) {
        const auto key = std::make_pair(r6(uv[0]), r6(uv[1]));
        if (auto it = index_.find(key); it != index_.end()) return it->second;
        const int id = static_cast<int>(pts.size());
        pts.push_back(uv);
        index_.emplace(key, id);
        if (auto e = _edge_of(uv)) border_[static_cast<std::size_t>(e->edge)].push_back({e->t, uv});
        return id;
    }
    bool known(const Uv& uv) const { return index_.count({r6(uv[0]), r6(uv[1])}) != 0; }

    // Stores the pair with the lower id first, so the same segment added in either direction is
    // kept once. Zero-length and sub-1e-6 segments are dropped.
    void segment(int a, int b) {
        if (a == b) return;
        const double du = pts[a][0] - pts[b][0], dv = pts[a][1] - pts[b][1];
        if (du * du + dv * dv < kMerge2) return;
        segs.insert({std::min(a, b), std::max(a, b)});
    }

    // Points closer than 1e-6 join the class of the lowest index; segments follow.
    void merge() {
        // Points are visited by rising id and look at lower ids, whose class is already final, so
        // chains collapse: if 3 is near 1 and 5 is near 3, rep[3] is 1 and rep[5] becomes 1 too.
        // Merged points stay in pts but no segment refers to them afterwards.
        std::vector<int> rep(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            rep[i] = static_cast<int>(i);
            const long long ku = r6(pts[i][0]), kv = r6(pts[i][1]);
            for (long long du = -1; du <= 1; ++du)
                for (long long dv = -1; dv <= 1; ++dv) {
                    // A cell holds one point, so its own cell has nothing to offer.
                    if (du == 0 && dv == 0) continue;
                    auto it = index_.find({ku + du, kv + dv});
                    if (it == index_.end() || it->second >= static_cast<int>(i)) continue;
                    const Uv& q = pts[static_cast<std::size_t>(it->second)];
                    const double x = q[0] - pts[i][0], y = q[1] - pts[i][1];
                    if (x * x + y * y < kMerge2) rep[i] = std::min(rep[i], rep[static_cast<std::size_t>(it->second)]);
                }
        }
        std::set<std::pair<int, int>> out;
        for (auto [a, b] : segs) {
            const int ra = rep[static_cast<std::size_t>(a)], rb = rep[static_cast<std::size_t>(b)];
            if (ra != rb) out.insert({std::min(ra, rb), std::max(ra, rb)});
        }
        segs = std::move(out);
    }

    // Cuts segments at the ends of others lying on them and at proper crossings; false when
    // nothing was cut.
    bool node_pass() {
        std::vector<std::pair<int, int>> list(segs.begin(), segs.end());
        const std::size_t s = list.size();
        std::vector<std::vector<std::pair<double, int>>> cuts(s);
        std::vector<std::array<double, 4>> box(s);
        for (std::size_t i = 0; i < s; ++i) {
            const Uv &a = pts[list[i].first], &b = pts[list[i].second];
            // Padded by the tolerance so that an end just touching another segment is not thrown
            // out by the box test.
            box[i] = {std::min(a[0], b[0]) - kTol, std::min(a[1], b[1]) - kTol, std::max(a[0], b[0]) + kTol,
                      std::max(a[1], b[1]) + kTol};
        }
        // Gives the parameter of a point's projection on segment si, or nothing when it is within
        // kTol of an end or farther than kTol from the line. Leaving out the ends keeps a cut from
        // producing a tiny leftover segment.
        auto on_interior = [&](std::size_t si, int pi) -> std::optional<double> {
            const Uv &a = pts[list[si].first], &b = pts[list[si].second], &p = pts[pi];
            const double dx = b[0] - a[0], dy = b[1] - a[1];
            const double len = std::hypot(dx, dy);
            if (len < kTol) return std::nullopt;
            const double t = ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / (len * len);
            if (t <= kTol / len || t >= 1.0 - kTol / len) return std::nullopt;
            if (std::abs(dx * (p[1] - a[1]) - dy * (p[0] - a[0])) / len > kTol) return std::nullopt;
            return t;
        };
        bool any = false;
        for (std::size_t i = 0; i < s; ++i)
            for (std::size_t j = i + 1; j < s; ++j) {
                if (box[i][0] > box[j][2] || box[j][0] > box[i][2] || box[i][1] > box[j][3] || box[j][1] > box[i][3])
                    continue;
                const auto [a0, a1] = list[i];
                const auto [b0, b1] = list[j];
                for (int p : {b0, b1})
                    if (p != a0 && p != a1)
                        if (auto t = on_interior(i, p)) cuts[i].push_back({*t, p}), any = true;
                for (int p : {a0, a1})
                    if (p != b0 && p != b1)
                        if (auto t = on_interior(j, p)) cuts[j].push_back({*t, p}), any = true;
                // Segments with a common end either meet just there or overlap along a line, and
                // the end tests above have dealt with overlaps.
                if (a0 == b0 || a0 == b1 || a1 == b0 || a1 == b1) continue;
                const Uv &p = pts[a0], &q = pts[a1], &r = pts[b0], &w = pts[b1];
                const double dx = q[0] - p[0], dy = q[1] - p[1], ex = w[0] - r[0], ey = w[1] - r[1];
                const double den = dx * ey - dy * ex;
                // Near-parallel segments have no usable crossing point; overlaps were cut at their
                // ends above.
                if (std::abs(den) < 1e-14) continue;
                const double ta = ((r[0] - p[0]) * ey - (r[1] - p[1]) * ex) / den;
                const double tb = ((r[0] - p[0]) * dy - (r[1] - p[1]) * dx) / den;
                const double ma = kTol / std::max(std::hypot(dx, dy), kTol);
                const double mb = kTol / std::max(std::hypot(ex, ey), kTol);
                if (ta <= ma || ta >= 1 - ma || tb <= mb || tb >= 1 - mb) continue;
                // point() may grow pts and move its storage, so the references p, q, r and w must
                // not be used after this call. It may also return an existing vertex, and when
                // that is one of the four ends there is nothing to cut.
                const int x = point({p[0] + ta * dx, p[1] + ta * dy});
                if (x == a0 || x == a1 || x == b0 || x == b1) continue;
                cuts[i].push_back({ta, x});
                cuts[j].push_back({tb, x});
                any = true;
            }
        if (!any) return false;
        segs.clear();
        // Each segment is rebuilt as a chain through its cuts in order of t. Segment 4-9 with cuts
        // (0.25, 12) and (0.7, 11) becomes 4-12, 12-11 and 11-9; segment() drops pieces that
        // became too short or repeat one already stored.
        for (std::size_t i = 0; i < s; ++i) {
            auto& c = cuts[i];
            std::sort(c.begin(), c.end());
            int prev = list[i].first;
            for (const auto& [t, p] : c) {
                segment(prev, p);
                prev = p;
            }
            segment(prev, list[i].second);
        }
        return true;
    }

    std::vector<Uv> pts;
    std::set<std::pair<int, int>> segs;

private:
    std::map<std::pair<long long, long long>, int> index_;
    std::array<std::vector<std::pair<double, Uv>>, 3>& border_;
};

struct Entry {
    const RegionPiece* piece;
    std::array<double, 4> box;
    geom::GeosPrepared prepared;
};

// Positive area in (u, v) means the same winding as the source face, so the pieces keep facing the
// way it did.
UvTri ccw(UvTri t) {
    if (cross2(t[0], t[1], t[2]) < 0) std::swap(t[1], t[2]);
    return t;
}

// Builds the pieces of one face. Region outlines and the face's own border go into one graph,
// which is triangulated as a whole, so neighbouring regions share their points. An exception
// raised before the triangulation step reaches treat_faces, which then leaves the face uncut.
FaceOut materialize_face(const FaceFrame& fr, const std::vector<RegionPiece>& entries, const Rgb& base,
                         double target_mm) {
    FaceOut out;
    std::vector<const RegionPiece*> kept;
    for (const RegionPiece& e : entries)
        if (e.geom && e.geom->get() && !geom::is_empty(e.geom->get())) kept.push_back(&e);
    // With no usable region the result has no pieces, which treat_faces takes as nothing to cut.
    if (kept.empty()) return out;

    Pslg g(out.border);
    for (const RegionPiece* e : kept)
        for (const GEOSGeometry* poly : _iter_polys(e->geom->get()))
            for (const auto& rings : geom::polygon_rings(poly)) {
                std::vector<const geom::Ring*> all{&rings.exterior};
                for (const auto& h : rings.holes) all.push_back(&h);
                for (const geom::Ring* ring : all) {
                    const Eigen::Index n = ring->rows();
                    for (Eigen::Index i = 0; i < n; ++i) {
                        const Uv a{(*ring)(i, 0), (*ring)(i, 1)};
                        const Uv b{(*ring)((i + 1) % n, 0), (*ring)((i + 1) % n, 1)};
                        const auto ea = _edge_of(a), eb = _edge_of(b);
                        // An outline edge running along one side of the face adds its end points
                        // and no segment: the border chain built below supplies the segments
                        // there. _edge_of gives nothing for a corner, so an edge starting at a
                        // corner takes the general path.
                        if (ea && eb && ea->edge == eb->edge) {
                            g.point(a);
                            g.point(b);
                            continue;
                        }
                        // Measured in space rather than in (u, v), because the frame may stretch
                        // the two directions differently. A length of 2.5 with target_mm 1 is cut
                        // into 3 parts. The floor of 1e-6 guards the division against a zero or
                        // negative target.
                        const double len = (fr.e1 * (b[0] - a[0]) + fr.e2 * (b[1] - a[1])).norm();
                        const int parts = std::max(1, static_cast<int>(std::ceil(len / std::max(target_mm, 1e-6))));
                        int prev = g.point(a);
                        for (int k = 1; k <= parts; ++k) {
                            const double s = static_cast<double>(k) / parts;
                            // The last step uses b itself rather than the interpolated value, so
                            // the ring closes on the exact vertex.
                            const int cur = k == parts ? g.point(b) : g.point({a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1])});
                            g.segment(prev, cur);
                            prev = cur;
                        }
                    }
                }
            }
    // Closes the graph along the face's three sides, joining the border points in order of t from
    // corner k to the next. Sorting is done on a copy, since out.border is the container that g
    // writes to.
    for (int k = 0; k < 3; ++k) {
        auto pts = out.border[static_cast<std::size_t>(k)];
        std::sort(pts.begin(), pts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        int prev = k;
        for (const auto& [t, uv] : pts) {
            const int cur = g.point(uv);
            g.segment(prev, cur);
            prev = cur;
        }
        g.segment(prev, (k + 1) % 3);
    }
    // Cutting can create points close to existing ones, and merging can move segments onto each
    // other, so the two alternate until a pass cuts nothing, three times at most.
    for (int pass = 0; pass < 3; ++pass) {
        g.merge();
        if (g.segs.size() < 2 || !g.node_pass()) break;
    }

    bool triangulated = false;
    std::vector<UvTri> tris;
    try {
        // Passes on just the points that segments use, so those merged away do not reach the
        // triangulator as stray vertices. Ids are renumbered: with 0, 1, 2 and 7 in use, 7 becomes
        // 3.
        std::vector<int> used;
        for (auto [a, b] : g.segs) used.push_back(a), used.push_back(b);
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        std::unordered_map<int, int> local;
        geom::TriangulateInput in;
        in.points.resize(static_cast<Eigen::Index>(used.size()), 2);
        for (std::size_t i = 0; i < used.size(); ++i) {
            local[used[i]] = static_cast<int>(i);
            in.points(static_cast<Eigen::Index>(i), 0) = g.pts[static_cast<std::size_t>(used[i])][0];
            in.points(static_cast<Eigen::Index>(i), 1) = g.pts[static_cast<std::size_t>(used[i])][1];
        }
        in.segments.resize(static_cast<Eigen::Index>(g.segs.size()), 2);
        Eigen::Index r = 0;
        for (auto [a, b] : g.segs) in.segments.row(r++) << local[a], local[b];
        const geom::TriangulateResult res = geom::triangulate(in, TRIANGLE_OPTS);
        if (res.points.rows() == 0 || res.triangles.rows() == 0) throw geom::TriangulateError("no triangles");
        // Rows past the input count are taken as points added by the triangulation. Recording them
        // through point() puts those on a face edge in the border list, so the neighbouring face
        // gets them too.
        for (Eigen::Index i = in.points.rows(); i < res.points.rows(); ++i) {
            const Uv uv{res.points(i, 0), res.points(i, 1)};
            if (!g.known(uv)) g.point(uv);  // refinement points on the face's edges become border points
        }
        for (Eigen::Index i = 0; i < res.triangles.rows(); ++i) {
            UvTri t;
            for (int k = 0; k < 3; ++k) t[k] = {res.points(res.triangles(i, k), 0), res.points(res.triangles(i, k), 1)};
            tris.push_back(t);
        }
        triangulated = true;
    } catch (const std::exception& e) {
        logger().warning("smooth: triangulate \"", TRIANGLE_OPTS, "\" failed, fallback per-region (", e.what(), ")");
    }

    // Space positions come from the (u, v) corners after the winding is settled, so both arrays
    // list the corners in the same order.
    auto emit = [&](const UvTri& t, const Rgb& rgb, bool stroke) {
        Piece p;
        p.uv = ccw(t);
        for (int k = 0; k < 3; ++k) p.p[k] = fr.at(p.uv[k]);
        p.rgb = rgb;
        p.stroke = stroke;
        out.pieces.push_back(p);
    };
    if (triangulated) {
        std::vector<Entry> prepared;
        for (const RegionPiece* e : kept) prepared.push_back({e, bounds_of(e->geom->get()), geom::GeosPrepared(e->geom->get())});
        for (const UvTri& t : tris) {
            // The outlines are edges of the triangulation, so a triangle lies on one side of them
            // and its centroid can stand for it. The box test spares most of the costlier covers
            // calls. Where regions overlap, the first one in the list gives the colour; a triangle
            // outside them keeps the base colour and is not marked as stroke.
            const double cu = (t[0][0] + t[1][0] + t[2][0]) / 3, cv = (t[0][1] + t[1][1] + t[2][1]) / 3;
            const Entry* hit = nullptr;
            for (const Entry& e : prepared) {
                if (cu < e.box[0] || cu > e.box[2] || cv < e.box[1] || cv > e.box[3]) continue;
                if (e.prepared.covers(make_point(cu, cv).get())) {
                    hit = &e;
                    break;
                }
            }
            emit(t, hit ? hit->piece->rgb : base, hit != nullptr);
        }
    } else {
        // Fallback when the common graph could not be triangulated: each region is triangulated on
        // its own, and what remains of the face after subtracting them takes the base colour.
        geom::GeosGeom rest = _domain_poly()->clone();
        for (const RegionPiece* e : kept) {
            for (const UvTri& t : _triangulate_geom(e->geom)) emit(t, e->rgb, true);
            try {
                rest = geom::difference(rest.get(), e->geom->get());
            } catch (const std::exception&) {
            }
        }
        for (const UvTri& t : _triangulate_geom(rest.get())) emit(t, base, false);
    }
    // The points arrived in order of discovery. After sorting, those within 1e-7 of the last one
    // kept are dropped, so 0.5 and 0.50000005 leave one entry.
    for (auto& pts : out.border) {
        std::sort(pts.begin(), pts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<std::pair<double, Uv>> kept_pts;
        for (const auto& p : pts)
            if (kept_pts.empty() || p.first - kept_pts.back().first > kTol) kept_pts.push_back(p);
        pts = std::move(kept_pts);
    }
    return out;
}

// Inverse of the parameters in _dom_edges_t, with edge d running from corner d to the next. On
// edge 2, t = 0.25 gives (0, 0.75), whose t there is again 1 - 0.75 = 0.25.
Uv on_edge(int d, double t) {
    const Uv& a = kCorner[static_cast<std::size_t>(d)];
    const Uv& b = kCorner[static_cast<std::size_t>((d + 1) % 3)];
    return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])};
}

}  // namespace

// Gives the edge that holds the point strictly between its ends. Corners give nothing, since they
// belong to two edges and are not border points to pass on.
std::optional<DomEdgeT> _edge_of(const Uv& p) {
    for (const DomEdgeT& e : _dom_edges_t(p))
        if (e.t > _EPS_UV && e.t < 1.0 - _EPS_UV) return e;
    return std::nullopt;
}

// Lists each edge line the point lies on, so a corner appears twice: (1, 0) is edge 0 at t = 1 and
// edge 1 at t = 0. The conformity steps depend on this to match corners as well. The range of t is
// not checked.
std::vector<DomEdgeT> _dom_edges_t(const Uv& p) {
    std::vector<DomEdgeT> out;
    if (std::abs(p[1]) < _EPS_UV) out.push_back({0, p[0]});
    if (std::abs(1.0 - p[0] - p[1]) < _EPS_UV) out.push_back({1, p[1]});
    if (std::abs(p[0]) < _EPS_UV) out.push_back({2, 1.0 - p[1]});
    return out;
}

namespace {

// The strokes of one mesh made into triangles: each step fills what the next ones read.
struct Materialize {
    Materialize(const Eigen::MatrixX3d& spts, const Eigen::MatrixX3i& sfaces, const std::vector<Rgb>& face_rgb,
                double target_mm, const std::function<void(double)>& progress_cb)
        : spts(spts), sfaces(sfaces), n(sfaces.rows()), target_mm(target_mm), progress_cb(progress_cb), rgb(face_rgb) {}

    // The mesh and the callback are held by reference, so they must outlive this object. The
    // colours are copied, because wholly covered faces are recoloured.
    const Eigen::MatrixX3d& spts;
    const Eigen::MatrixX3i& sfaces;
    const std::int64_t n;
    const double target_mm;
    const std::function<void(double)>& progress_cb;

    std::vector<Rgb> rgb;
    std::vector<char> whole, retri;
    std::map<std::int64_t, std::vector<Piece>> faces_pieces;  // re-triangulated and fan faces
    std::vector<std::int64_t> retri_order;
    // Border points in space, keyed by edge position. A neighbour has its own (u, v) frame and may
    // run the edge backwards, so a parameter from this side would mean nothing to it.
    std::map<EdgeKey, std::vector<V3>> forced;
    std::vector<std::int64_t> fans;
    std::vector<std::int64_t> order;  // re-triangulated faces, then fans
    // canonical points per (face, domain edge), in the side's own parameter
    std::map<std::pair<std::int64_t, int>, std::vector<std::pair<double, V3>>> canon;

    void report(double x) const {
        if (!progress_cb) return;
        try {
            progress_cb(x);
        } catch (const std::exception&) {
        }
    }
    V3 vert(std::int64_t f, int k) const { return spts.row(sfaces(f, k)).transpose(); }
    FaceFrame frame(std::int64_t f) const { return FaceFrame{vert(f, 0), vert(f, 1) - vert(f, 0), vert(f, 2) - vert(f, 0)}; }

    // A face wholly covered by one colour takes it; the others with strokes are re-triangulated,
    // their border points forced onto the faces beside them.
    void treat_faces(const BrushRegions& brush_regions) {
        std::vector<const FaceRegions*> treat;
        for (const FaceRegions& fr : brush_regions)
            if (fr.face >= 0 && fr.face < n && !fr.pieces.empty()) treat.push_back(&fr);

        whole.assign(static_cast<std::size_t>(n), 0);
        retri.assign(static_cast<std::size_t>(n), 0);
        for (std::size_t j = 0; j < treat.size(); ++j) {
            if (j % 16 == 0) report(0.7 * static_cast<double>(j) / static_cast<double>(treat.size()));
            const FaceRegions& fr = *treat[j];
            const std::size_t f = static_cast<std::size_t>(fr.face);
            const Rgb c0 = fr.pieces.front().rgb;
            bool one_colour = true;
            double sum = 0.0;
            for (const RegionPiece& e : fr.pieces) {
                one_colour = one_colour && e.rgb == c0;
                if (e.geom && e.geom->get()) sum += geom::area(e.geom->get());
            }
            // The unit triangle has area 0.5, so a smaller sum cannot cover it and the costly
            // subtraction is skipped. The sum alone proves nothing: two coincident regions of 0.3
            // add up to 0.6 but leave 0.2 uncovered. The difference decides, with up to 1e-9 of
            // leftover area tolerated.
            if (one_colour && sum >= 0.499999999999) {
                geom::GeosGeom rest = _domain_poly()->clone();
                bool failed = false;
                for (const RegionPiece& e : fr.pieces) {
                    if (!e.geom || !e.geom->get()) continue;
                    try {
                        rest = geom::difference(rest.get(), e.geom->get());
                    } catch (const std::exception&) {
                        failed = true;
                        break;
                    }
                    if (geom::is_empty(rest.get())) break;
                }
                if (!failed && (geom::is_empty(rest.get()) || geom::area(rest.get()) <= 1e-9)) {
                    // The face keeps its single triangle and just changes colour. It is not marked
                    // in retri, so fan_split may still divide it when a neighbour put points on
                    // its edges.
                    whole[f] = 1;
                    rgb[f] = c0;
                    continue;
                }
            }
            const FaceFrame fa = frame(fr.face);
            FaceOut out;
            const auto t0 = std::chrono::steady_clock::now();
            try {
                out = materialize_face(fa, fr.pieces, rgb[f], target_mm);
            } catch (const std::exception& e) {
                // retri stays 0 here, so the face can still be fan-split to meet its neighbours.
                logger().warning("smooth: face ", fr.face, " failed, kept as-is (", e.what(), ")");
                continue;
            }
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (secs > 1.0) logger().debug("smooth: face ", fr.face, " took ", secs, " s");
            if (out.pieces.empty()) continue;
            retri[f] = 1;
            retri_order.push_back(fr.face);
            for (int d = 0; d < 3; ++d) {
                if (out.border[static_cast<std::size_t>(d)].empty()) continue;
                auto& list = forced[edge_key(vert(fr.face, d), vert(fr.face, (d + 1) % 3))];
                for (const auto& [t, uv] : out.border[static_cast<std::size_t>(d)]) list.push_back(fa.at(uv));
            }
            faces_pieces[fr.face] = std::move(out.pieces);
        }
    }

    // Fan split of the faces next to forced points.
    void fan_split() {
        if (!forced.empty()) {
            for (std::int64_t f = 0; f < n; ++f) {
                // Re-triangulated faces already have points of their own along their edges; the
                // canonical step settles those against the neighbour's.
                if (retri[static_cast<std::size_t>(f)]) continue;
                std::array<std::vector<std::pair<double, V3>>, 3> on;
                bool any = false;
                for (int k = 0; k < 3; ++k) {
                    const V3 a = vert(f, k), b = vert(f, (k + 1) % 3);
                    auto it = forced.find(edge_key(a, b));
                    if (it == forced.end()) continue;
                    const double l2 = (b - a).squaredNorm();
                    if (l2 <= 0) continue;
                    auto& pts = on[static_cast<std::size_t>(k)];
                    // The stored position is projected onto this face's edge to get its own
                    // parameter. With an edge of length 4 and a point 1 from a, t = 4 / 16 = 0.25.
                    for (const V3& p : it->second) pts.push_back({(p - a).dot(b - a) / l2, p});
                    std::sort(pts.begin(), pts.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
                    any = any || !pts.empty();
                }
                if (!any) continue;
                const FaceFrame fa = frame(f);
                // Walks the outline once: each corner, followed by the forced points on the edge
                // leaving it. Every consecutive pair then makes a triangle with the centroid, so 3
                // corners and 2 forced points give 5 pieces.
                std::vector<std::pair<Uv, V3>> loop;
                for (int k = 0; k < 3; ++k) {
                    loop.push_back({kCorner[static_cast<std::size_t>(k)], vert(f, k)});
                    for (const auto& [t, p] : on[static_cast<std::size_t>(k)]) loop.push_back({on_edge(k, t), p});
                }
                const Uv cuv{1.0 / 3.0, 1.0 / 3.0};
                const V3 centre = fa.at(cuv);
                // A wholly covered face hands its stroke mark to the fan pieces, so the paint
                // strings later treat them as brushed and not as cuts of the old paint.
                const bool is_whole = whole[static_cast<std::size_t>(f)] != 0;
                std::vector<Piece> pieces;
                for (std::size_t i = 0; i < loop.size(); ++i) {
                    const auto& a = loop[i];
                    const auto& b = loop[(i + 1) % loop.size()];
                    pieces.push_back({{centre, a.second, b.second}, {cuv, a.first, b.first}, rgb[static_cast<std::size_t>(f)], is_whole});
                }
                faces_pieces[f] = std::move(pieces);
                fans.push_back(f);
            }
        }
    }

    // Shared-edge conformity: the points of every side of an edge shared by split faces, merged.
    void canonical_edge_points() {
        // Later steps visit faces in this order, and the first side met on an edge fixes the
        // direction its merged list runs in.
        order = retri_order;
        order.insert(order.end(), fans.begin(), fans.end());
        struct Side {
            std::int64_t face;
            int d;
            bool forward;  // runs like the first side of its edge
            std::map<double, V3> pts;
        };
        std::vector<Side> sides;
        std::map<EdgeKey, std::vector<std::size_t>> by_edge;
        for (std::int64_t f : order)
            for (int d = 0; d < 3; ++d) {
                Side s{f, d, true, {}};
                // Collects the piece corners lying on this side. Keys rounded to 7 decimals let
                // corners shared by several pieces fall together, and the first position met is
                // kept.
                for (const Piece& p : faces_pieces[f])
                    for (int k = 0; k < 3; ++k)
                        for (const DomEdgeT& e : _dom_edges_t(p.uv[k]))
                            if (e.edge == d) s.pts.emplace(round7(e.t), q32(p.p[k]));
                by_edge[edge_key(vert(f, d), vert(f, (d + 1) % 3))].push_back(sides.size());
                sides.push_back(std::move(s));
            }
        for (const auto& [key, ids] : by_edge) {
            // An edge with one split side has nothing to agree with and gets no canonical list.
            // More than two sides are handled like two.
            if (ids.size() < 2) continue;
            const Side& first = sides[ids.front()];
            const V3 a0 = vert(first.face, first.d), b0 = vert(first.face, (first.d + 1) % 3);
            std::map<double, V3> merged;
            for (std::size_t id : ids) {
                Side& s = sides[id];
                // Sides starting at the other end have their parameters mirrored to share one
                // direction: 0.3 on a backward side is 0.7 in the merged list.
                s.forward = pkey(vert(s.face, s.d)) == pkey(a0);
                for (const auto& [t, p] : s.pts) merged.emplace(s.forward ? t : round7(1.0 - t), p);
            }
            // The edge's ends are overwritten with the true corners, whatever the pieces had
            // computed there.
            merged[0.0] = q32(a0);
            merged[1.0] = q32(b0);
            std::vector<std::pair<double, V3>> list;
            for (const auto& [t, p] : merged) {
                // Drops a point too close to the previous one, or equal to it after rounding,
                // since it would make a sliver or a collapsed piece. The end at 1.0 replaces its
                // predecessor instead, so the corner is not lost.
                if (!list.empty() && (t - list.back().first <= _CONFORM_T_TOL || p == list.back().second)) {
                    if (t == 1.0) list.back() = {t, p};
                    continue;
                }
                list.push_back({t, p});
            }
            for (std::size_t id : ids) {
                const Side& s = sides[id];
                std::vector<std::pair<double, V3>> own;
                // Each side gets the same positions in its own direction, sorted again because
                // mirroring reverses the order.
                for (const auto& [t, p] : list) own.push_back({s.forward ? t : 1.0 - t, p});
                std::sort(own.begin(), own.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
                canon[{s.face, s.d}] = std::move(own);
            }
        }
    }

    // Pieces moved onto the canonical points of their sides and split at the others.
    void conform_shared_edges() {
        for (std::int64_t f : order) {
            std::array<const std::vector<std::pair<double, V3>>*, 3> shared{};
            bool any = false;
            for (int d = 0; d < 3; ++d)
                if (auto it = canon.find({f, d}); it != canon.end()) shared[static_cast<std::size_t>(d)] = &it->second, any = true;
            if (!any) continue;
            std::vector<Piece>& pieces = faces_pieces[f];
            // Snaps piece corners on a shared side to the canonical position within tolerance. The
            // list is sorted, so the first entry not clearly below the corner's t settles the
            // matter.
            for (Piece& p : pieces)
                for (int k = 0; k < 3; ++k)
                    for (const DomEdgeT& e : _dom_edges_t(p.uv[k])) {
                        const auto* c = shared[static_cast<std::size_t>(e.edge)];
                        if (!c) continue;
                        for (const auto& [t, pos] : *c)
                            if (t >= e.t - _CONFORM_T_TOL) {
                                if (std::abs(t - e.t) <= _CONFORM_T_TOL) p.p[k] = pos;
                                break;
                            }
                    }
            // One side at a time, with pieces replaced after each round, so a corner piece with
            // edges on two sides is split for the first and its parts are then looked at for the
            // second.
            for (int d = 0; d < 3; ++d) {
                const auto* c = shared[static_cast<std::size_t>(d)];
                if (!c) continue;
                std::vector<Piece> next;
                for (const Piece& p : pieces) {
                    bool split = false;
                    for (int k = 0; k < 3 && !split; ++k) {
                        std::optional<double> ta, tb;
                        for (const DomEdgeT& e : _dom_edges_t(p.uv[k])) if (e.edge == d) ta = e.t;
                        for (const DomEdgeT& e : _dom_edges_t(p.uv[(k + 1) % 3])) if (e.edge == d) tb = e.t;
                        if (!ta || !tb) continue;
                        const double lo = std::min(*ta, *tb), hi = std::max(*ta, *tb);
                        std::vector<std::pair<double, V3>> inner;
                        // Canonical points strictly inside this piece's edge. Left alone they
                        // would be vertices on the neighbour and none here, which is a T-junction.
                        for (const auto& q : *c)
                            if (q.first > lo + _CONFORM_T_TOL && q.first < hi - _CONFORM_T_TOL) inner.push_back(q);
                        if (inner.empty()) continue;
                        // The list rises in t, but the piece may run its edge the other way;
                        // reversing it keeps the winding of the new pieces.
                        if (*ta > *tb) std::reverse(inner.begin(), inner.end());
                        std::vector<std::pair<Uv, V3>> chain{{p.uv[k], p.p[k]}};
                        for (const auto& [t, pos] : inner) chain.push_back({on_edge(d, t), pos});
                        chain.push_back({p.uv[(k + 1) % 3], p.p[(k + 1) % 3]});
                        // Each link of the chain forms a triangle with the corner opposite the
                        // edge, so two inner points turn one piece into three. Colour and stroke
                        // mark are carried over.
                        const int o = (k + 2) % 3;
                        for (std::size_t i = 0; i + 1 < chain.size(); ++i)
                            next.push_back({{chain[i].second, chain[i + 1].second, p.p[o]},
                                            {chain[i].first, chain[i + 1].first, p.uv[o]},
                                            p.rgb,
                                            p.stroke});
                        split = true;
                    }
                    if (!split) next.push_back(p);
                }
                pieces = std::move(next);
            }
        }
    }

    // Cleaning: single precision, collapsed pieces dropped, folds cancelled.
    void clean_pieces() {
        for (std::int64_t f : order) {
            std::vector<Piece>& pieces = faces_pieces[f];
            std::vector<Piece> live;
            for (Piece p : pieces) {
                // Rounding comes first because corners that differ in double precision may
                // coincide in single precision, and such a piece has collapsed.
                for (V3& v : p.p) v = q32(v);
                if (p.p[0] == p.p[1] || p.p[1] == p.p[2] || p.p[0] == p.p[2]) continue;
                live.push_back(p);
            }
            // Sorted corner positions, the same for a triangle whatever its starting corner or
            // winding, so copies and folded-over twins land in one group.
            auto key = [](const Piece& p) {
                std::array<std::array<double, 3>, 3> k;
                for (int i = 0; i < 3; ++i) k[i] = {p.p[i].x(), p.p[i].y(), p.p[i].z()};
                std::sort(k.begin(), k.end());
                return k;
            };
            std::map<std::array<std::array<double, 3>, 3>, std::vector<std::size_t>> groups;
            for (std::size_t i = 0; i < live.size(); ++i) groups[key(live[i])].push_back(i);
            std::vector<char> keep(live.size(), 1);
            for (const auto& [k, members] : groups) {
                if (members.size() < 2) continue;
                const Piece& first = live[members.front()];
                std::vector<std::size_t> same, other;
                for (std::size_t m : members) {
                    const Piece& p = live[m];
                    bool rot = false;
                    // The same corners in rotated order mean the same winding as the first member;
                    // otherwise the piece faces the other way.
                    for (int r = 0; r < 3; ++r)
                        rot = rot || (p.p[r] == first.p[0] && p.p[(r + 1) % 3] == first.p[1] && p.p[(r + 2) % 3] == first.p[2]);
                    (rot ? same : other).push_back(m);
                }
                for (std::size_t m : members) keep[m] = 0;
                // Opposite windings cancel: one against one leaves nothing, two against one leaves
                // a single piece with the winding of the majority. Two alike also leave one. The
                // survivor takes the first member's place, keeping the output order stable.
                if (same.size() != other.size()) {
                    const std::size_t survivor = same.size() > other.size() ? same.front() : other.front();
                    live[members.front()] = live[survivor];
                    keep[members.front()] = 1;
                }
            }
            std::vector<Piece> cleaned;
            for (std::size_t i = 0; i < live.size(); ++i)
                if (keep[i]) cleaned.push_back(live[i]);
            pieces = std::move(cleaned);
        }
    }

    // Assembly: every face replaced in place by its rows.
    SmoothResult assemble() {
        // Counts the rows beforehand, so new_pts is sized once. A face without an entry gives one
        // row; one whose pieces were all removed by the cleaning gives none.
        std::size_t m = 0;
        for (std::int64_t f = 0; f < n; ++f) {
            auto it = faces_pieces.find(f);
            m += it == faces_pieces.end() ? 1 : it->second.size();
        }
        SmoothResult r;
        r.new_pts.resize(static_cast<Eigen::Index>(3 * m), 3);
        r.new_rgb.reserve(m);
        r.new_src.reserve(m);
        r.piece_uv.reserve(m);
        Eigen::Index row = 0;
        std::size_t done = 0;
        const std::size_t split_faces = faces_pieces.size();
        for (std::int64_t f = 0; f < n; ++f) {
            auto it = faces_pieces.find(f);
            if (it == faces_pieces.end()) {
                for (int k = 0; k < 3; ++k) r.new_pts.row(row++) = spts.row(sfaces(f, k));
                const bool w = whole[static_cast<std::size_t>(f)] != 0;
                r.new_rgb.push_back(rgb[static_cast<std::size_t>(f)]);
                r.new_src.push_back(f);
                // A wholly covered face keeps its outline but is not verbatim, and counts as
                // stroke. build_smooth_table_strings then gives it a plain colour instead of
                // copying the old string.
                r.verbatim.push_back(!w);
                r.piece_uv.push_back(_DOMAIN_UV);
                r.from_stroke.push_back(w);
                continue;
            }
            for (const Piece& p : it->second) {
                for (int k = 0; k < 3; ++k) r.new_pts.row(row++) = p.p[k].transpose();
                r.new_rgb.push_back(p.rgb);
                r.new_src.push_back(f);
                r.verbatim.push_back(false);
                r.piece_uv.push_back(p.uv);
                r.from_stroke.push_back(p.stroke);
            }
            // Goes on from the 0.7 at which treat_faces ends its range. The divisor cannot be
            // zero, since this point is reached just for faces found in faces_pieces.
            if (done % 1024 == 0) report(0.7 + 0.3 * static_cast<double>(done) / static_cast<double>(split_faces));
            ++done;
        }
        std::sort(fans.begin(), fans.end());
        r.split_ids = fans;
        logger().debug("smooth: ", n, " faces in, ", m, " out, ", retri_order.size(), " re-triangulated, ", fans.size(),
                       " fan-split");
        return r;
    }
};

}  // namespace

// Bad sizes and point indices are refused with InputError before work starts, because the steps
// read points and colours without checking again.
SmoothResult materialize_strokes(const Eigen::MatrixX3d& spts, const Eigen::MatrixX3i& sfaces,
                                 const std::vector<Rgb>& face_rgb, const BrushRegions& brush_regions, double target_mm,
                                 const std::function<void(double)>& progress_cb) {
    const std::int64_t n = sfaces.rows();
    if (static_cast<std::int64_t>(face_rgb.size()) != n) throw InputError("smooth: one colour per face is needed");
    for (Eigen::Index f = 0; f < sfaces.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            if (sfaces(f, k) < 0 || sfaces(f, k) >= spts.rows()) throw InputError("smooth: face point out of range");
    Materialize m(spts, sfaces, face_rgb, target_mm, progress_cb);
    // The order matters: forced points must be complete before fans are cut, the fans must exist
    // before sides are compared, and pieces must be snapped and split before rounding and
    // cancelling, so that both sides of an edge end on equal positions.
    m.treat_faces(brush_regions);
    m.fan_split();
    m.canonical_edge_points();
    m.conform_shared_edges();
    m.clean_pieces();
    return m.assemble();
}

}  // namespace morcela::colorize
