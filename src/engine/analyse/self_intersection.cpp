/*
 * Finds pairs of mesh triangles that cut through each other or lie flat on one another, and
 * records the pairs, segments, areas and affected faces in the analysis result.
 * search_self_intersections plans separate search sets, sorts their faces into size classes with
 * one k-d tree per class, and hands spatial regions of faces to a job pool. A region job gathers
 * near pairs from the trees, drops those whose bounding boxes are apart and runs the exact
 * triangle tests in slices. The calling thread alone merges job results, reports progress and
 * decides when to stop; the result is filled after the pool is gone.
 */
#include "analyse/self_intersection.hpp"

#include "analyse/detectors.hpp"
#include "core/job_pool.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"

#include <nanoflann.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <numeric>
#include <random>

namespace morcela::analyse {

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.self_intersection"); }

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Signed parallelogram area: positive when b turns left from a, twice the signed area of the
// triangle they span.
double cross2(const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() * b.y() - a.y() * b.x(); }

// Centres of the faces of one size class, seen by the k-d tree through the class's members.
struct ClassCloud {
    const double* centers = nullptr;
    const std::uint32_t* members = nullptr;
    std::size_t n = 0;
    std::size_t kdtree_get_point_count() const { return n; }
    // Two steps of indexing: i is a number within the class, members turns it into a set-local
    // face, and that face's centre starts at 3 times its number. The tree therefore answers with
    // class-local numbers, which region_job maps back.
    double kdtree_get_pt(std::size_t i, std::size_t d) const { return centers[3 * std::size_t(members[i]) + d]; }
    // Returning false makes nanoflann compute the bounding box from the points itself.
    template <class Box> bool kdtree_get_bbox(Box&) const { return false; }
};
using ClassTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, ClassCloud>, ClassCloud, 3, std::uint32_t>;

// Every point within the radius, inclusive.
struct WithinRadius {
    double radius_sq;
    std::vector<std::uint32_t>& out;
    void init() {}
    void clear() { out.clear(); }
    std::size_t size() const { return out.size(); }
    // The set counts as full from the start so that the fixed radius limits the tree walk at once;
    // there is no best-so-far distance to wait for.
    bool full() const { return true; }
    bool addPoint(double d, std::uint32_t index) {
        if (d <= radius_sq) out.push_back(index);
        // True tells nanoflann to go on; false would end the search with neighbours still unseen.
        return true;
    }
    double worstDist() const { return radius_sq; }
};

// One search set with its broad-phase data, in set-local numbers.
struct SearchSet {
    std::vector<std::uint32_t> faces;  // set-local -> analysed-mesh face
    std::vector<double> centers;       // x, y, z per face
    std::vector<double> radius;        // floored
    std::vector<std::uint8_t> can_overlap;  // area above the overlap minimum
    std::vector<std::uint16_t> cls;
    int class_count = 0;
    std::vector<std::vector<std::uint32_t>> members;  // per class, ascending
    std::vector<double> class_rmax;
    std::vector<std::uint8_t> class_can_overlap;
    // Each tree refers to its cloud, and each cloud to the centers and members arrays, so none of
    // these vectors may be resized once the trees exist.
    std::vector<ClassCloud> clouds;
    std::vector<std::unique_ptr<ClassTree>> trees;
};

Triangle triangle_of(const geom::IndexedMesh& mesh, std::uint32_t f) {
    return {mesh.V.row(mesh.F(f, 0)).transpose(), mesh.V.row(mesh.F(f, 1)).transpose(),
            mesh.V.row(mesh.F(f, 2)).transpose()};
}

// Works out centre, reach radius and overlap eligibility per face, then the size classes and one
// tree per class. The steps depend on each other: the classes need the radii, and the clouds need
// the finished member lists.
std::unique_ptr<SearchSet> prepare_set(const geom::IndexedMesh& mesh, std::vector<std::uint32_t> faces) {
    auto set = std::make_unique<SearchSet>();
    set->faces = std::move(faces);
    const std::size_t n = set->faces.size();
    set->centers.resize(3 * n);
    set->radius.resize(n);
    set->can_overlap.resize(n);
    // Each thread writes only the entries of its own index range, and the flags are whole bytes
    // rather than packed bits, so the ranges need no lock.
    core::parallel_ranges(n, 1 << 14, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto t = triangle_of(mesh, set->faces[i]);
            const Eigen::Vector3d c = (t[0] + t[1] + t[2]) / 3.0;
            for (int d = 0; d < 3; ++d) set->centers[3 * i + std::size_t(d)] = c[d];
            // The farthest corner from the centroid gives a sphere that holds the whole triangle.
            // Two triangles that touch therefore have centres no farther apart than the sum of
            // their radii, the bound region_job searches by.
            const double r = std::max({(t[0] - c).norm(), (t[1] - c).norm(), (t[2] - c).norm()});
            // The floor keeps degenerate faces from having a radius of zero, which would break the
            // division by the smallest radius in si_size_classes.
            set->radius[i] = std::max(r, SI_RADIUS_FLOOR_MM);
            set->can_overlap[i] = 0.5 * (t[1] - t[0]).cross(t[2] - t[0]).norm() > OVERLAP_MIN_AREA_MM2;
        }
    });
    const auto t_classes = Clock::now();
    set->cls = si_size_classes(set->radius, &set->class_count);
    const auto nc = static_cast<std::size_t>(set->class_count);
    set->members.resize(nc);
    set->class_rmax.assign(nc, 0.0);
    set->class_can_overlap.assign(nc, 0);
    // Serial and in ascending order, so the members of a class stay sorted by set-local number.
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = set->cls[i];
        set->members[c].push_back(static_cast<std::uint32_t>(i));
        set->class_rmax[c] = std::max(set->class_rmax[c], set->radius[i]);
        // One eligible face is enough to mark the class, since a query does not yet know which
        // members it will meet.
        set->class_can_overlap[c] |= set->can_overlap[i];
    }
    set->clouds.resize(nc);
    set->trees.resize(nc);
    for (std::size_t c = 0; c < nc; ++c)
        set->clouds[c] = ClassCloud{set->centers.data(), set->members[c].data(), set->members[c].size()};
    core::parallel_ranges(nc, 1, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t c = begin; c < end; ++c)
            set->trees[c] = std::make_unique<ClassTree>(3, set->clouds[c], nanoflann::KDTreeSingleIndexAdaptorParams(16));
    });
    log().debug("Search set of ", n, " faces: classes and trees in ", seconds_since(t_classes), " s");
    return set;
}

// What one region's job returns.
struct JobOut {
    // cross_pairs and segments share one index, as do the three overlap vectors; entries must be
    // added to each group together. Pairs hold face numbers of the analysed mesh, not set-local
    // ones.
    std::vector<std::array<std::uint32_t, 2>> cross_pairs;
    std::vector<std::array<double, 6>> segments;
    std::vector<std::array<std::uint32_t, 2>> overlap_pairs;
    std::vector<double> overlap_areas;
    std::vector<Eigen::Vector3d> overlap_centers;
    // Within one job within_reach >= candidates >= tested. The last two are equal unless the job
    // stopped with pairs still in its buffer.
    std::int64_t candidates = 0, within_reach = 0, tested = 0, faces_searched = 0, short_ignored = 0;
};

// Runs both exact tests on each pair, so one pair may be recorded as a crossing and as an overlap.
void test_slice(const geom::IndexedMesh& mesh, const std::vector<std::array<std::uint32_t, 2>>& pairs,
                std::int64_t keep_max, JobOut& out) {
    for (const auto& p : pairs) {
        const auto A = triangle_of(mesh, p[0]);
        const auto B = triangle_of(mesh, p[1]);
        if (auto c = triangle_crossing(A, B)) {
            // Only a segment with two measured ends can be called short. A single hit has its end
            // set equal to its start, so its length of 0 says nothing and the crossing is kept.
            if (c->hits >= 2 && (c->end - c->start).norm() < SLICER_TOL_MM) {
                ++out.short_ignored;
            } else {
                out.cross_pairs.push_back(p);
                out.segments.push_back(
                    {c->start.x(), c->start.y(), c->start.z(), c->end.x(), c->end.y(), c->end.z()});
            }
        }
        // Up to keep_max + 1 overlaps are held: the extra one lets record_overlaps see that the
        // cap was exceeded. After that the overlap test is skipped, while crossings go on being
        // tested.
        if (std::int64_t(out.overlap_pairs.size()) <= keep_max)
            if (auto o = triangle_overlap(A, B)) {
                out.overlap_pairs.push_back(p);
                out.overlap_areas.push_back(o->area);
                out.overlap_centers.push_back(o->center);
            }
    }
    out.tested += static_cast<std::int64_t>(pairs.size());
}

// Broad and narrow phase of one region: the pairs it owns, tested slice by slice. Stops early
// when asked to or once it holds the cap of crossings (the search stops then anyway).
JobOut region_job(const geom::IndexedMesh& mesh, const SearchSet& set, const std::vector<std::uint32_t>& region,
                  const std::atomic<bool>& stop, std::int64_t cap, std::int64_t slice) {
    JobOut out;
    std::vector<std::array<std::uint32_t, 2>> buffer;
    buffer.reserve(static_cast<std::size_t>(std::min<std::int64_t>(slice, 1 << 20)));
    std::vector<std::uint32_t> hits;
    // Relaxed order is enough because the flag only asks the job to end; no other data is handed
    // over through it.
    const auto halted = [&] { return stop.load(std::memory_order_relaxed) || std::int64_t(out.cross_pairs.size()) >= cap; };
    const auto flush = [&] {
        test_slice(mesh, buffer, cap, out);
        buffer.clear();
    };
    std::vector<std::vector<std::uint32_t>> by_class(static_cast<std::size_t>(set.class_count));
    // Grouping by class lets a face query its own class and larger ones only. A pair from two
    // classes is thus found once, from its smaller face, and belongs to the region holding that
    // face.
    for (auto q : region) by_class[set.cls[q]].push_back(q);
    for (std::size_t ci = 0; ci < by_class.size(); ++ci) {
        const auto& qs = by_class[ci];
        if (qs.empty()) continue;
        for (std::size_t cj = ci; cj < by_class.size(); ++cj) {
            // Leaving here skips the flush and the faces_searched count of this class. Tested then
            // may stay below candidates and searched below faces, which is how record_crossings
            // knows the search was cut short.
            if (halted()) return out;
            const double rj = set.class_rmax[cj];
            for (auto q : qs) {
                const bool widen = set.can_overlap[q] && set.class_can_overlap[cj];
                // The class maximum stands in for the unknown partner's radius: a query of radius
                // 1 against a class reaching 3 looks 4 far. Coplanar overlaps may sit apart by the
                // plane tolerance, so the reach grows by it when both sides can overlap.
                const double reach = set.radius[q] + rj + (widen ? OVERLAP_PLANE_TOL_MM : 0.0);
                // The tree compares squared distances. The tiny factor gives room for rounding, so
                // a pair lying exactly at the reach is not lost.
                WithinRadius found{reach * reach * (1 + 1e-12), hits};
                hits.clear();
                // Zero epsilon asks for an exact search, and sorting is off because the order of
                // the hits does not matter to the tests below.
                set.trees[cj]->findNeighbors(found, &set.centers[3 * std::size_t(q)], nanoflann::SearchParams(32, 0, false));
                const auto tq = triangle_of(mesh, set.faces[q]);
                const Eigen::Vector3d qlo = tq[0].cwiseMin(tq[1]).cwiseMin(tq[2]);
                const Eigen::Vector3d qhi = tq[0].cwiseMax(tq[1]).cwiseMax(tq[2]);
                for (auto h : hits) {
                    const std::uint32_t j = set.members[cj][h];
                    // Inside one class both faces find each other, so only the lower number keeps
                    // the pair; this also drops the face meeting itself. If 4 and 7 lie in
                    // different regions, the region of 4 owns the pair and that of 7 skips it.
                    if (cj == ci && !(q < j)) continue;
                    ++out.within_reach;
                    // The margin is applied again per face, because the class flag used for the
                    // reach may have been set by another member.
                    const double margin = (set.can_overlap[q] && set.can_overlap[j]) ? OVERLAP_PLANE_TOL_MM : 0.0;
                    const auto tj = triangle_of(mesh, set.faces[j]);
                    const Eigen::Vector3d jlo = tj[0].cwiseMin(tj[1]).cwiseMin(tj[2]);
                    const Eigen::Vector3d jhi = tj[0].cwiseMax(tj[1]).cwiseMax(tj[2]);
                    // Boxes that only touch pass, since the comparison is strict; a gap on one
                    // axis larger than the margin rules the pair out.
                    if ((qlo.array() > jhi.array() + margin).any() || (jlo.array() > qhi.array() + margin).any())
                        continue;
                    ++out.candidates;
                    // The lower set-local number goes first, so a pair has the same orientation
                    // whichever face ran the query.
                    const std::uint32_t a = std::min(q, j), b = std::max(q, j);
                    buffer.push_back({set.faces[a], set.faces[b]});
                    if (std::int64_t(buffer.size()) >= slice) {
                        flush();
                        if (halted()) return out;
                    }
                }
            }
        }
        // Tests the remainder below one slice before the class counts as searched.
        flush();
        out.faces_searched += static_cast<std::int64_t>(qs.size());
    }
    return out;
}

}  // namespace

unsigned max_workers() { return std::max(1u, core::parallel_workers() - 1); }

// Intersects the segment P + t * D with the triangle at C spanned by e1 and e2, in the manner of
// Möller and Trumbore. Hits on the triangle's border count; hits at the segment's own ends do not,
// so a corner resting on a face is no crossing. t is written only on a hit and may be null.
bool segment_triangle_hit(const Eigen::Vector3d& P, const Eigen::Vector3d& D, const Eigen::Vector3d& C,
                          const Eigen::Vector3d& e1, const Eigen::Vector3d& e2, double* t) {
    const Eigen::Vector3d h = D.cross(e2);
    const double a = e1.dot(h);
    // a is minus D . (e1 x e2): parallel is judged against the segment's and triangle's own size.
    const double scale = D.norm() * e1.cross(e2).norm();
    // Written as a negated comparison so that zero-length segments, zero-area triangles and NaN
    // are refused too: with a and scale both 0, 0 > 0 is false. Dividing by a is only possible
    // after this line.
    if (!(std::abs(a) > SI_EPSILON * scale)) return false;
    const double f = 1.0 / a;
    const Eigen::Vector3d s = P - C;
    const double u = f * s.dot(h);
    if (u < 0.0 || u > 1.0) return false;
    const Eigen::Vector3d q = s.cross(e1);
    const double v = f * D.dot(q);
    if (v < 0.0 || u + v > 1.0) return false;
    const double tt = f * e2.dot(q);
    if (!(tt > SI_EPSILON && tt < 1.0 - SI_EPSILON)) return false;
    if (t) *t = tt;
    return true;
}

// Tests the three edges of each triangle against the other. Both directions are needed, because
// the ends of the common segment may come from two edges of one triangle or from one edge of each.
std::optional<Crossing> triangle_crossing(const Triangle& A, const Triangle& B) {
    // Cheap rejection: a triangle strictly on one side of the other's plane touches nothing.
    const auto one_side = [](const Triangle& P, const Triangle& Q) {
        const Eigen::Vector3d n = (P[1] - P[0]).cross(P[2] - P[0]);
        const double d0 = n.dot(Q[0] - P[0]), d1 = n.dot(Q[1] - P[0]), d2 = n.dot(Q[2] - P[0]);
        // Only signs matter, so n is not normalised. A distance of exactly 0 does not reject,
        // which lets coplanar pairs through; their edges are then parallel to the plane and give
        // no hit, leaving them to triangle_overlap.
        return (d0 > 0 && d1 > 0 && d2 > 0) || (d0 < 0 && d1 < 0 && d2 < 0);
    };
    if (one_side(A, B) || one_side(B, A)) return std::nullopt;
    Crossing c;
    const auto test = [&](const Triangle& S, const Triangle& T) {
        const Eigen::Vector3d e1 = T[1] - T[0], e2 = T[2] - T[0];
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d& P = S[std::size_t(k)];
            const Eigen::Vector3d D = S[std::size_t((k + 1) % 3)] - P;
            double t = 0;
            if (!segment_triangle_hit(P, D, T[0], e1, e2, &t)) continue;
            const Eigen::Vector3d point = P + t * D;
            // The first two hits become the ends of the segment. Later ones are only counted.
            if (c.hits == 0) c.start = point;
            else if (c.hits == 1) c.end = point;
            ++c.hits;
        }
    };
    test(A, B);
    test(B, A);
    if (c.hits == 0) return std::nullopt;
    if (c.hits == 1) c.end = c.start;
    return c;
}

// Accepts two nearly parallel triangles whose planes are within tolerance, flattens both into A's
// plane and measures the area they share. Returns none for degenerate triangles, for mere edge or
// corner contact and for an area not above the minimum.
std::optional<Overlap> triangle_overlap(const Triangle& A, const Triangle& B) {
    Eigen::Vector3d nA = (A[1] - A[0]).cross(A[2] - A[0]);
    Eigen::Vector3d nB = (B[1] - B[0]).cross(B[2] - B[0]);
    if (!(nA.norm() > 1e-18) || !(nB.norm() > 1e-18)) return std::nullopt;
    nA.normalize();
    nB.normalize();
    // The absolute value accepts opposite normals as well, so faces lying back to back count like
    // faces pointing the same way.
    if (std::abs(nA.dot(nB)) < std::cos(OVERLAP_ANGLE_DEG * M_PI / 180.0)) return std::nullopt;
    const Eigen::Vector3d cA = (A[0] + A[1] + A[2]) / 3.0;
    for (const auto& b : B)
        if (std::abs(nA.dot(b - cA)) > OVERLAP_PLANE_TOL_MM) return std::nullopt;

    // Builds two unit axes in A's plane. The helper axis must not be near parallel to the normal:
    // for a normal of (1, 0, 0) the cross product with X would vanish, so Y is used.
    const Eigen::Vector3d ex =
        (std::abs(nA.x()) < 0.9 ? nA.cross(Eigen::Vector3d::UnitX()) : nA.cross(Eigen::Vector3d::UnitY())).normalized();
    const Eigen::Vector3d ey = nA.cross(ex);
    std::array<Eigen::Vector2d, 3> a, b;
    for (std::size_t i = 0; i < 3; ++i) {
        a[i] = {(A[i] - cA).dot(ex), (A[i] - cA).dot(ey)};
        b[i] = {(B[i] - cA).dot(ex), (B[i] - cA).dot(ey)};
    }
    // Separating axes: the normals of the six projected edges.
    for (const auto* tri : {&a, &b})
        for (std::size_t k = 0; k < 3; ++k) {
            const Eigen::Vector2d d = (*tri)[(k + 1) % 3] - (*tri)[k];
            const Eigen::Vector2d axis(-d.y(), d.x());
            double amin = INFINITY, amax = -INFINITY, bmin = INFINITY, bmax = -INFINITY;
            for (std::size_t i = 0; i < 3; ++i) {
                const double pa = a[i].dot(axis), pb = b[i].dot(axis);
                amin = std::min(amin, pa), amax = std::max(amax, pa);
                bmin = std::min(bmin, pb), bmax = std::max(bmax, pb);
            }
            // The axis is not unit length, so projected widths are scaled by its norm and the
            // limit is scaled alike. Triangles that share only an edge or a corner have no common
            // width on some axis and end here.
            if (std::min(amax, bmax) - std::max(amin, bmin) <= 1e-9 * axis.norm()) return std::nullopt;
        }
    // The common polygon: corners inside the other triangle and edge crossings.
    const auto ccw = [](std::array<Eigen::Vector2d, 3>& t) {
        // The inside test expects the interior on the left of each edge, so clockwise triangles
        // get two corners swapped.
        if (cross2(t[1] - t[0], t[2] - t[0]) < 0) std::swap(t[1], t[2]);
    };
    ccw(a);
    ccw(b);
    const auto inside = [](const Eigen::Vector2d& p, const std::array<Eigen::Vector2d, 3>& t) {
        for (std::size_t k = 0; k < 3; ++k)
            if (cross2(t[(k + 1) % 3] - t[k], p - t[k]) < -1e-9) return false;
        return true;
    };
    std::vector<Eigen::Vector2d> pts;
    // At most 3 corners from each triangle and 9 edge crossings: 3 + 3 + 9 = 15.
    pts.reserve(15);
    for (const auto& p : a)
        if (inside(p, b)) pts.push_back(p);
    for (const auto& p : b)
        if (inside(p, a)) pts.push_back(p);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            const Eigen::Vector2d p = a[i], r = a[(i + 1) % 3] - a[i];
            const Eigen::Vector2d q = b[j], s = b[(j + 1) % 3] - b[j];
            const double rxs = cross2(r, s);
            // Parallel edges have no single crossing point; where such edges coincide, the corner
            // tests supply the ends of the common stretch.
            if (std::abs(rxs) < 1e-15) continue;
            const double t = cross2(q - p, s) / rxs, u = cross2(q - p, r) / rxs;
            if (t >= -1e-9 && t <= 1 + 1e-9 && u >= -1e-9 && u <= 1 + 1e-9) pts.push_back(p + t * r);
        }
    if (pts.empty()) return std::nullopt;
    Eigen::Vector2d center = Eigen::Vector2d::Zero();
    for (const auto& p : pts) center += p;
    // A plain mean of the collected points, repeats included, so not the exact area centroid. The
    // common region is convex, so the mean lies within it and can serve as pivot for the sort by
    // angle.
    center /= double(pts.size());
    double area = 0.0;
    if (pts.size() >= 3) {
        // Sorting by angle puts the points in order round the polygon, as the area sum below
        // requires. Repeated points end up side by side and add practically no area.
        std::sort(pts.begin(), pts.end(), [&](const Eigen::Vector2d& p, const Eigen::Vector2d& q) {
            return std::atan2(p.y() - center.y(), p.x() - center.x()) < std::atan2(q.y() - center.y(), q.x() - center.x());
        });
        for (std::size_t i = 0; i < pts.size(); ++i) area += cross2(pts[i], pts[(i + 1) % pts.size()]);
        area = std::abs(area) / 2.0;
    }
    if (!(area > OVERLAP_MIN_AREA_MM2)) return std::nullopt;
    // Turns the plane coordinates back into a point in space, starting from the centroid of A.
    return Overlap{area, cA + center.x() * ex + center.y() * ey};
}

// Groups radii by doublings over the smallest one, then numbers the levels in use without gaps.
// Radii 1, 1.5 and 9 give levels 0, 0 and 3, hence classes 0, 0 and 1. Within a class the largest
// radius is about twice the smallest at most, which keeps the search reach tight. Radii must be
// above zero.
std::vector<std::uint16_t> si_size_classes(const std::vector<double>& floored_radii, int* class_count) {
    std::vector<std::uint16_t> cls(floored_radii.size(), 0);
    if (class_count) *class_count = floored_radii.empty() ? 0 : 1;
    if (floored_radii.empty()) return cls;
    const double rmin = *std::min_element(floored_radii.begin(), floored_radii.end());
    std::vector<int> level(floored_radii.size());
    for (std::size_t i = 0; i < level.size(); ++i)
        level[i] = static_cast<int>(std::floor(std::log2(floored_radii[i] / rmin)));
    std::vector<int> distinct(level);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::size_t i = 0; i < level.size(); ++i)
        cls[i] = static_cast<std::uint16_t>(std::lower_bound(distinct.begin(), distinct.end(), level[i]) - distinct.begin());
    if (class_count) *class_count = static_cast<int>(distinct.size());
    return cls;
}

// Halves the faces along the longest extent of their centres until each group has at most
// max_tris. Ten faces with a limit of 3 become 5 and 5, then regions of 2, 3, 2 and 3. Each face
// lands in exactly one region, and empty input gives no region.
std::vector<std::vector<std::uint32_t>> si_regions(const std::vector<double>& centers, std::int64_t max_tris) {
    const std::size_t n = centers.size() / 3;
    std::vector<std::vector<std::uint32_t>> regions;
    std::vector<std::vector<std::uint32_t>> stack;
    stack.emplace_back(n);
    std::iota(stack.back().begin(), stack.back().end(), 0u);
    // With a limit of at least 1, a group that gets split has two or more faces, so both halves
    // are non-empty and the loop ends.
    max_tris = std::max<std::int64_t>(1, max_tris);
    while (!stack.empty()) {
        auto group = std::move(stack.back());
        stack.pop_back();
        if (std::int64_t(group.size()) <= max_tris) {
            if (!group.empty()) regions.push_back(std::move(group));
            continue;
        }
        int axis = 0;
        double best = -1.0;
        for (int d = 0; d < 3; ++d) {
            double lo = INFINITY, hi = -INFINITY;
            for (auto i : group) lo = std::min(lo, centers[3 * i + std::size_t(d)]), hi = std::max(hi, centers[3 * i + std::size_t(d)]);
            if (hi - lo > best) best = hi - lo, axis = d;
        }
        // The lower half: the first size / 2 by that coordinate, ties by face number.
        const std::size_t half = group.size() / 2;
        std::nth_element(group.begin(), group.begin() + std::ptrdiff_t(half), group.end(),
                         [&](std::uint32_t p, std::uint32_t q) {
                             const double cp = centers[3 * p + std::size_t(axis)], cq = centers[3 * q + std::size_t(axis)];
                             // Ties by number make the order strict, so the same faces go to the
                             // lower half each time even when many centres share a coordinate.
                             return cp < cq || (cp == cq && p < q);
                         });
        std::vector<std::uint32_t> lower(group.begin(), group.begin() + std::ptrdiff_t(half));
        std::vector<std::uint32_t> upper(group.begin() + std::ptrdiff_t(half), group.end());
        stack.push_back(std::move(upper));
        // Pushed last and so taken first: regions come out from the lower side upwards.
        stack.push_back(std::move(lower));
    }
    return regions;
}

// Scales the crossings found by the untested share of candidates and the unsearched share of
// faces, then rounds to two leading digits. For 1234 found with 50 of 100 candidates tested and
// every face searched, E is 2468, m is 100 and the answer 2500. Below 100 m is 1, so the value is
// only rounded to a whole number.
std::int64_t estimate_crossings(std::int64_t found, std::int64_t candidates, std::int64_t tested, std::int64_t faces,
                                std::int64_t searched) {
    const double E = double(found) * (double(candidates) / double(std::max<std::int64_t>(1, tested))) *
                     (double(faces) / double(std::max<std::int64_t>(1, searched)));
    const double m = std::pow(10.0, std::max(0.0, std::floor(std::log10(std::max(E, 1.0))) - 1.0));
    return static_cast<std::int64_t>(std::nearbyint(E / m) * m);
}

namespace {

// Search sets: the faces outside attached cavities, then each attached cavity apart, each cut
// into regions searched in a shuffled order.
struct SearchPlan {
    std::vector<std::unique_ptr<SearchSet>> sets;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // (set, region)
    // Indexed by set, then region, holding set-local face numbers. Jobs keep raw pointers into
    // sets and regions, so the plan must outlive the pool and stay unchanged while it runs.
    std::vector<std::vector<std::vector<std::uint32_t>>> regions;
};

SearchPlan plan_search(const geom::IndexedMesh& mesh, const std::vector<std::vector<std::int64_t>>& attached_cavities,
                       const SearchOptions& options, SearchStats& stats, Clock::time_point t0) {
    const auto n = static_cast<std::size_t>(mesh.F.rows());
    SearchPlan plan;
    auto& sets = plan.sets;
    auto& order = plan.order;
    auto& regions = plan.regions;
    if (n >= 2) {
        std::vector<std::uint8_t> in_cavity(n, 0);
        std::vector<std::vector<std::uint32_t>> lists(1);
        for (const auto& cav : attached_cavities) {
            lists.emplace_back();
            for (auto f : cav) {
                // Marked faces are left out of the main list, so a pair made of a cavity face and
                // an outside face is not searched.
                in_cavity[static_cast<std::size_t>(f)] = 1;
                lists.back().push_back(static_cast<std::uint32_t>(f));
            }
            log().info("Attached cavity searched apart: ", cav.size(), " face(s)");
        }
        for (std::size_t f = 0; f < n; ++f)
            if (!in_cavity[f]) lists[0].push_back(static_cast<std::uint32_t>(f));
        std::size_t classes = 0;
        for (auto& list : lists) {
            // One face alone forms no pair. Such a list is also left out of stats.faces, otherwise
            // the search would look unfinished.
            if (list.size() < 2) continue;
            stats.faces += static_cast<std::int64_t>(list.size());
            sets.push_back(prepare_set(mesh, std::move(list)));
            auto& set = *sets.back();
            classes += std::size_t(set.class_count);
            const std::int64_t size = std::int64_t(set.faces.size());
            // The division rounds up, aiming at about SI_REGION_COUNT regions, while small sets
            // are kept from being cut finer than region_min_tris.
            const std::int64_t max_tris = std::max(options.region_min_tris, (size + SI_REGION_COUNT - 1) / SI_REGION_COUNT);
            const auto t_regions = Clock::now();
            regions.push_back(si_regions(set.centers, max_tris));
            log().debug("Regions in ", seconds_since(t_regions), " s");
            std::vector<std::size_t> perm(regions.back().size());
            std::iota(perm.begin(), perm.end(), std::size_t(0));
            // The fixed seed repeats the same order on each run. Shuffling spreads the first
            // regions over the set, which matters when the cap ends the search early and the
            // estimate scales up from the part searched. Sets themselves still follow one another.
            std::mt19937_64 gen(0);
            std::shuffle(perm.begin(), perm.end(), gen);
            for (auto r : perm) order.emplace_back(sets.size() - 1, r);
        }
        log().info("Self-intersection set-up: ", n, " faces, ", classes, " size classes, ", order.size(),
                   " regions, ", seconds_since(t0), " s");
    }
    return plan;
}

// The crossing pairs and their segments into the result, cut to the cap with the estimate of
// all when the search stopped short.
void record_crossings(std::vector<std::array<std::uint32_t, 2>>& cross_pairs, std::vector<std::array<double, 6>>& segments,
                      const SearchStats& stats, std::int64_t cap, std::int64_t faulty_count, AnalysisResult& result) {
    // Finding exactly cap crossings with nothing left over is a complete search and sets neither
    // cap nor estimate.
    const bool capped = stats.crossings_found > cap || stats.tested < stats.candidates ||
                        stats.faces_searched < stats.faces;
    if (capped) {
        result.self_intersection_pair_estimate =
            estimate_crossings(stats.crossings_found, stats.candidates, stats.tested, stats.faces, stats.faces_searched);
        result.self_intersection_cap = cap;
        log().info("Self-intersection cap ", cap, " reached: ", stats.crossings_found, " crossings found, ",
                   stats.tested, "/", stats.candidates, " pairs tested, ", stats.faces_searched, "/", stats.faces,
                   " faces searched, estimate ", result.self_intersection_pair_estimate, ", ", faulty_count,
                   " faulty faces");
        if (std::int64_t(cross_pairs.size()) > cap) {
            cross_pairs.resize(std::size_t(cap));
            segments.resize(std::size_t(cap));
        }
    }
    PairArray pairs(Eigen::Index(cross_pairs.size()), 2);
    SegmentArray segs(Eigen::Index(segments.size()), 6);
    for (std::size_t i = 0; i < cross_pairs.size(); ++i) {
        pairs(Eigen::Index(i), 0) = cross_pairs[i][0];
        pairs(Eigen::Index(i), 1) = cross_pairs[i][1];
        for (int k = 0; k < 6; ++k) segs(Eigen::Index(i), k) = segments[i][std::size_t(k)];
    }
    result.self_intersection_pairs = std::move(pairs);
    result.self_intersection_segments = std::move(segs);
    result.self_intersection_pair_count = std::int64_t(cross_pairs.size());
}

// The overlapping pairs, their areas, centres, faces and layers into the result, cut to the cap.
void record_overlaps(const geom::IndexedMesh& mesh, std::vector<std::array<std::uint32_t, 2>>& overlap_pairs,
                     std::vector<double>& overlap_areas, std::vector<Eigen::Vector3d>& overlap_centers, std::int64_t cap,
                     AnalysisResult& result) {
    if (std::int64_t(overlap_pairs.size()) > cap) {
        overlap_pairs.resize(std::size_t(cap));
        overlap_areas.resize(std::size_t(cap));
        overlap_centers.resize(std::size_t(cap));
        result.overlap_cap = cap;
        log().info("Overlapping pairs cut to the first ", cap);
    }
    PairArray pairs(Eigen::Index(overlap_pairs.size()), 2);
    PointArray centers(Eigen::Index(overlap_pairs.size()), 3);
    std::vector<std::int64_t> faces;
    for (std::size_t i = 0; i < overlap_pairs.size(); ++i) {
        pairs(Eigen::Index(i), 0) = overlap_pairs[i][0];
        pairs(Eigen::Index(i), 1) = overlap_pairs[i][1];
        centers.row(Eigen::Index(i)) = overlap_centers[i].transpose();
        faces.push_back(overlap_pairs[i][0]);
        faces.push_back(overlap_pairs[i][1]);
    }
    // A face may occur in several pairs; sorting first lets unique drop the repeats, so
    // overlap_count counts faces rather than pairs.
    std::sort(faces.begin(), faces.end());
    faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
    const double largest = *std::max_element(overlap_areas.begin(), overlap_areas.end());
    result.overlap_pairs = std::move(pairs);
    result.overlap_areas = std::move(overlap_areas);
    result.overlap_centers = std::move(centers);
    result.overlap_pair_count = result.overlap_pairs->rows();
    result.overlap_count = std::int64_t(faces.size());
    // A failure while building the layers is logged only; the pairs, areas and counts stored above
    // remain.
    try {
        result.overlap_faces = layer_mesh(mesh.V, mesh.F, faces);
        if (auto halo = layer_halo(mesh.V, mesh.F, faces)) {
            result.overlap_halo = std::move(halo->mesh);
            result.overlap_halo_inner = std::move(halo->inner);
        }
    } catch (const std::exception& e) {
        log().error("Overlap layer failed: ", e.what());
    }
    log().info("Overlaps: ", result.overlap_pair_count, " pair(s) over ", faces.size(), " face(s), largest ",
               largest, " mm2");
    result.overlap_face_indices = std::move(faces);
}

}  // namespace

// Returns false only when cancelled, leaving result untouched; stats_out is filled in either case.
// Reaching the cap is a normal end that returns true with a partial list and an estimate.
bool search_self_intersections(const geom::IndexedMesh& mesh,
                               const std::vector<std::vector<std::int64_t>>& attached_cavities,
                               AnalysisResult& result, const ProgressFn& progress, const CancelFn& cancelled,
                               const SearchOptions& options, SearchStats* stats_out) {
    const auto t0 = Clock::now();
    const auto n = static_cast<std::size_t>(mesh.F.rows());
    const unsigned workers = options.workers ? options.workers : max_workers();
    const std::int64_t cap = std::max<std::int64_t>(1, options.cap);
    SearchStats stats;
    std::vector<std::uint8_t> faulty(n, 0);
    std::int64_t faulty_count = 0;
    int shown = 20;
    const auto report = [&] {
        // Maps the searched share onto 20 to 80 percent: 600 of 1200 faces shows 50. Before
        // planning stats.faces is 0, and the lower bound of 1 avoids a division by zero.
        const int p = 20 + int(std::floor(60.0 * double(stats.faces_searched) / double(std::max<std::int64_t>(1, stats.faces))));
        shown = std::max(shown, std::min(80, p));
        if (progress) progress({Stage::si_faults, shown, 0, 0, faulty_count});
    };
    report();

    SearchPlan plan = plan_search(mesh, attached_cavities, options, stats, t0);
    auto& sets = plan.sets;
    auto& order = plan.order;
    auto& regions = plan.regions;

    std::vector<std::array<std::uint32_t, 2>> cross_pairs, overlap_pairs;
    std::vector<std::array<double, 6>> segments;
    std::vector<double> overlap_areas;
    std::vector<Eigen::Vector3d> overlap_centers;
    std::vector<std::int64_t> job_faces;
    bool canceled = false;
    {
        std::atomic<bool> stop{false};  // outlives the pool, whose jobs read it
        core::JobPool<JobOut> pool(workers);
        // Runs only on the calling thread, through drain, so the totals and lists it changes need
        // no lock; jobs write to their own JobOut alone.
        const auto absorb = [&](core::JobPool<JobOut>::Finished& f) {
            if (!f.result) {
                ++stats.failed_jobs;
                // The failed region counts as searched so that progress can still reach its end.
                // This relies on f.id being the position in job_faces, so each submit must keep
                // its one push_back.
                stats.faces_searched += job_faces[f.id];
                try {
                    std::rethrow_exception(f.error);
                } catch (const std::exception& e) {
                    log().error("Self-intersection job failed: ", e.what());
                } catch (...) {
                    log().error("Self-intersection job failed");
                }
                return;
            }
            auto& r = *f.result;
            stats.candidates += r.candidates;
            stats.within_reach += r.within_reach;
            stats.tested += r.tested;
            stats.faces_searched += r.faces_searched;
            stats.short_ignored += r.short_ignored;
            // A job's list is taken whole, so the total may pass the cap; record_overlaps cuts it.
            if (!r.overlap_pairs.empty() && std::int64_t(overlap_pairs.size()) < cap + 1) {
                overlap_pairs.insert(overlap_pairs.end(), r.overlap_pairs.begin(), r.overlap_pairs.end());
                overlap_areas.insert(overlap_areas.end(), r.overlap_areas.begin(), r.overlap_areas.end());
                overlap_centers.insert(overlap_centers.end(), r.overlap_centers.begin(), r.overlap_centers.end());
            }
            stats.crossings_found += std::int64_t(r.cross_pairs.size());
            // Faces are marked for each crossing returned, even once the pair list below is full,
            // so the faulty faces can outnumber those in the listed pairs.
            for (const auto& p : r.cross_pairs)
                for (auto face : p)
                    if (!faulty[face]) faulty[face] = 1, ++faulty_count;
            if (std::int64_t(cross_pairs.size()) <= cap) {
                cross_pairs.insert(cross_pairs.end(), r.cross_pairs.begin(), r.cross_pairs.end());
                segments.insert(segments.end(), r.segments.begin(), r.segments.end());
            }
        };
        const auto drain = [&](std::chrono::milliseconds wait) {
            for (auto& f : pool.take_finished(wait)) absorb(f);
            report();
        };
        const auto halt = [&] {
            // The answer is remembered, so cancelled is not asked again once it has said yes.
            if (!canceled && cancelled && cancelled()) canceled = true;
            return canceled || stats.crossings_found >= cap;
        };
        for (const auto& [s, r] : order) {
            // Keeps at most two regions per worker in flight, so that little queued work remains
            // when the cap or a cancel ends the search. The short wait lets progress and
            // cancellation be looked at regularly.
            if (halt()) break;
            while (pool.in_flight() >= 2 * std::size_t(workers) && !halt()) drain(std::chrono::milliseconds(200));
            if (halt()) break;
            const SearchSet* set = sets[s].get();
            const auto* region = &regions[s][r];
            job_faces.push_back(std::int64_t(region->size()));
            pool.submit([&mesh, set, region, &stop, cap, slice = std::max<std::int64_t>(1, options.slice)] {
                return region_job(mesh, *set, *region, stop, cap, slice);
            });
            drain(std::chrono::milliseconds(0));
        }
        if (halt()) {
            stop = true;
            pool.withdraw_pending();
        }
        // Running jobs still have to be collected after a stop: their partial counts and crossings
        // belong in the totals. A cap or cancel arriving only now is handled in the same way.
        while (pool.in_flight() > 0) {
            drain(std::chrono::milliseconds(200));
            if (halt()) {
                stop = true;
                pool.withdraw_pending();
            }
        }
    }
    log().info("Self-intersection search: ", stats.candidates, " candidate pairs, ", stats.within_reach,
               " within reach, ", stats.tested, " tested, ", stats.faces_searched, "/", stats.faces,
               " faces searched, ", seconds_since(t0), " s");
    if (stats_out) *stats_out = stats;
    if (canceled) return false;

    if (faulty_count > 0) {
        if (progress) progress({Stage::self_intersections, 89});
        std::vector<std::int64_t> faces;
        faces.reserve(std::size_t(faulty_count));
        for (std::size_t f = 0; f < n; ++f)
            if (faulty[f]) faces.push_back(std::int64_t(f));
        result.self_intersections = layer_mesh(mesh.V, mesh.F, faces);
        result.self_intersection_count = faulty_count;
        // The halo is an addition to the faulty layer; if it fails, the layer and the count above
        // stay valid.
        try {
            if (auto halo = layer_halo(mesh.V, mesh.F, faces)) {
                result.self_intersection_halo = std::move(halo->mesh);
                result.self_intersection_halo_inner = std::move(halo->inner);
            }
        } catch (const std::exception& e) {
            log().error("Self-intersection halo failed: ", e.what());
        }
    }
    if (!cross_pairs.empty()) record_crossings(cross_pairs, segments, stats, cap, faulty_count, result);
    if (stats.short_ignored > 0)
        log().info("Ignored ", stats.short_ignored, " crossing(s) shorter than ", SLICER_TOL_MM, " mm");
    if (!overlap_pairs.empty()) record_overlaps(mesh, overlap_pairs, overlap_areas, overlap_centers, cap, result);
    return true;
}

}  // namespace morcela::analyse
