/*
 * Builds a triangle sheet that spans a closed 3-D loop and reaches past it. The loop is flattened
 * onto its mean plane, triangulated there together with a grown outline, then lifted back with
 * heights from a sparse linear solve. One vertex order, loop first, then rim, then points added by
 * the triangulator, is fixed when the input is assembled, and the height solve and the finished
 * surface both depend on it. Moved copies share the triangle array and differ in points and
 * identity.
 */
#include "spline/patch_surface.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "geom/geos_ops.hpp"
#include "geom/triangle_wrapper.hpp"

#include <Eigen/SVD>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.patch_surface"); }

// The atomic increment gives two threads different values. Counting starts at 1, so 0 is not
// handed out.
std::uint64_t next_identity() {
    static std::atomic<std::uint64_t> counter{1};
    return counter++;
}

const char* OVERLAP = "the curve overlaps itself when seen from its average plane; move the crossing points apart";

}  // namespace

PatchSurface::PatchSurface() : identity_(next_identity()) {}

// The cross product is as long as twice the face's area, so plain summing already weights by area:
// a right triangle with legs 2 and 2 adds a vector of length 4, one with legs 1 and 1 a vector of
// length 1.
Eigen::MatrixX3d PatchSurface::vertex_normals() const {
    Eigen::MatrixX3d sum = Eigen::MatrixX3d::Zero(points.rows(), 3);
    const Triangles64& t = *triangles;
    for (Eigen::Index f = 0; f < t.rows(); ++f) {
        const Vec3 a = points.row(t(f, 0)), b = points.row(t(f, 1)), c = points.row(t(f, 2));
        const Vec3 n = (b - a).cross(c - a);
        for (int k = 0; k < 3; ++k) sum.row(t(f, k)) += n.transpose();
    }
    for (Eigen::Index i = 0; i < sum.rows(); ++i) {
        const double len = sum.row(i).norm();
        // Covers a vertex no face uses and one whose face normals cancel out; dividing by such a
        // length would give NaN or noise.
        if (len <= 1e-15) sum.row(i) = normal.transpose();
        else sum.row(i) /= len;
    }
    return sum;
}

PatchPtr PatchSurface::with_points(Eigen::MatrixX3d moved) const {
    auto out = std::make_shared<PatchSurface>(*this);
    // The copy constructor duplicates the identity too, so it has to be replaced before the copy
    // is handed out; otherwise a cache keyed by it would return results for the old points. The
    // normal, margin and spacing stay those of the source surface.
    out->identity_ = next_identity();
    out->points = std::move(moved);
    return out;
}

PatchPtr PatchSurface::translated(const Vec3& delta) const {
    Eigen::MatrixX3d moved = points;
    moved.rowwise() += delta.transpose();
    return with_points(std::move(moved));
}

// Loop vertices move along with the rest, so the result no longer passes through the original
// curve. A negative distance moves to the other side.
PatchPtr PatchSurface::offset(double distance) const { return with_points(points + distance * vertex_normals()); }

Eigen::MatrixX2d resample_ring(const Eigen::MatrixX2d& ring, double spacing) {
    const Eigen::Index n = ring.rows();
    if (n < 3) return ring;
    // Running arc length: entry i is where edge i starts, and the extra last entry is the full
    // perimeter, closing edge included.
    std::vector<double> start(std::size_t(n) + 1, 0.0);
    for (Eigen::Index i = 0; i < n; ++i)
        start[std::size_t(i) + 1] = start[std::size_t(i)] + (ring.row((i + 1) % n) - ring.row(i)).norm();
    const double total = start[std::size_t(n)];
    const double step = std::max(spacing, 1e-9);
    // A perimeter of 10 at spacing 0.4 gives 25 points; at spacing 3 it rounds to 3 and is raised
    // to 8.
    const auto count = static_cast<Eigen::Index>(std::max(8.0, std::nearbyint(total / step)));
    Eigen::MatrixX2d out(count, 2);
    // Targets grow with k, so the edge index only moves forward and the ring is walked once.
    Eigen::Index edge = 0;
    for (Eigen::Index k = 0; k < count; ++k) {
        // Dividing by count, not count - 1, keeps the last target short of the perimeter, so the
        // first point is not repeated: with perimeter 10 and 25 points the last one sits at 9.6.
        const double target = static_cast<double>(k) * total / static_cast<double>(count);
        // The last edge whose start lies at or before the target.
        while (edge + 1 < n && start[std::size_t(edge) + 1] <= target) ++edge;
        const double len = start[std::size_t(edge) + 1] - start[std::size_t(edge)];
        // Reached when all points coincide: the perimeter is 0 and the division below would be 0 /
        // 0.
        if (len <= 0.0) {
            out.row(k) = ring.row(edge);
            continue;
        }
        const double r = (target - start[std::size_t(edge)]) / len;
        out.row(k) = ring.row(edge) + r * (ring.row((edge + 1) % n) - ring.row(edge));
    }
    return out;
}

PatchPtr build_patch_surface(const Eigen::MatrixX3d& loop_pts, double model_size, double margin_ratio) {
    const Eigen::Index n = loop_pts.rows();
    // Three rows are also what gives the thin V matrix below its third column, which is read as
    // the normal.
    if (n < 3) throw PatchError("the curve needs at least three points");
    if (!loop_pts.allFinite()) throw PatchError(OVERLAP);

    // Mean plane: the least-spread principal axis is the normal.
    const Vec3 centre = loop_pts.colwise().mean().transpose();
    const Eigen::MatrixX3d centred = loop_pts.rowwise() - centre.transpose();
    // Singular values come in decreasing order, so column 0 is the direction of widest spread and
    // column 2 that of least. The sign of a singular vector is arbitrary: the normal's side does
    // not follow the direction in which the loop is drawn.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinV);
    const Vec3 normal = svd.matrixV().col(2);
    const Vec3 u = svd.matrixV().col(0);
    // Taken in this order, u, v and normal form a right-handed frame, so a triangle
    // counter-clockwise in 2-D is counter-clockwise seen from the normal side.
    Vec3 v = normal.cross(u);
    v /= std::max(v.norm(), 1e-15);

    Eigen::MatrixX2d loop2d(n, 2);
    Eigen::VectorXd height(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Vec3 d = centred.row(i);
        loop2d(i, 0) = d.dot(u);
        loop2d(i, 1) = d.dot(v);
        height(i) = d.dot(normal);
    }

    double area2d = 0.0;
    geom::GeosGeom polygon;
    try {
        polygon = geom::make_polygon(loop2d);
        // A projected outline that crosses itself has no single inside to mesh, so it is refused
        // here, before any buffering.
        if (!geom::is_valid(polygon.get())) throw PatchError(OVERLAP);
        area2d = geom::area(polygon.get());
    } catch (const PatchError&) {
        throw;
    } catch (const std::exception&) {
        throw PatchError(OVERLAP);
    }
    // Written as a negation so that a NaN area is refused along with a nearly collinear loop.
    if (!(area2d > 1e-9)) throw PatchError(OVERLAP);

    const double margin = model_size * margin_ratio;
    double perimeter = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) perimeter += (loop2d.row((i + 1) % n) - loop2d.row(i)).norm();
    const double spacing = std::max(perimeter / static_cast<double>(n), 0.000001);

    Eigen::MatrixX2d outer;
    try {
        const geom::GeosGeom grown = geom::buffer(polygon.get(), margin, 8);
        const auto rings = geom::polygon_rings(grown.get());
        if (rings.empty()) throw std::runtime_error("empty outline");
        // Only the exterior ring is used. Resampling it at the loop's mean edge length gives both
        // boundaries edges of similar size.
        outer = resample_ring(rings.front().exterior, spacing);
    } catch (const std::exception& e) {
        throw PatchError(std::string("the cutting surface could not be meshed: ") + e.what());
    }
    const Eigen::Index m = outer.rows();

    geom::TriangulateInput in;
    // Loop rows come first and rim rows second; the checks, the height solve and the final copy
    // all index by this layout.
    in.points.resize(n + m, 2);
    in.points.topRows(n) = loop2d;
    in.points.bottomRows(m) = outer;
    in.segments.resize(n + m, 2);
    for (Eigen::Index i = 0; i < n; ++i) in.segments.row(i) << int(i), int((i + 1) % n);
    // Rim indices are shifted by n and wrap within the rim: with n = 100 and m = 120 the last
    // segment joins 219 to 100.
    for (Eigen::Index i = 0; i < m; ++i) in.segments.row(n + i) << int(n + i), int(n + (i + 1) % m);
    // Area of an equilateral triangle whose side is MESH_FACTOR times the spacing: spacing 0.5
    // gives side 1 and area 0.433.
    const double max_area = (spacing * MESH_FACTOR) * (spacing * MESH_FACTOR) * std::sqrt(3.0) / 4.0;
    char switches[96];
    {
        // snprintf writes the C locale's decimal separator, and a comma would break the area in
        // the switch string, so the number is formatted while this guard lives.
        const core::ClassicNumbers classic;
        // Spacing 0.5 yields "pq25a0.433012702YY". The doubled Y forbids extra points on the
        // segments, so loop and rim edges stay whole.
        std::snprintf(switches, sizeof switches, "pq%.0fa%.9gYY", MIN_ANGLE_DEG, max_area);
    }
    geom::TriangulateResult tri;
    try {
        tri = geom::triangulate(in, switches);
    } catch (const std::exception& e) {
        throw PatchError(std::string("the cutting surface could not be meshed: ") + e.what());
    }
    if (tri.triangles.rows() == 0) throw PatchError("the cutting surface is empty");
    if (tri.points.rows() < n + m) throw PatchError("the cutting surface lost points of the curve");
    // Confirms that the first n output rows are still the loop, since they are overwritten with
    // the input points later. The tolerance grows with distance from the centre: about 0.0005 for
    // a point 50 away.
    for (Eigen::Index i = 0; i < n; ++i) {
        const double gap = (tri.points.row(i) - loop2d.row(i)).norm();
        if (gap > 1e-9 + 1e-5 * loop2d.row(i).norm()) throw PatchError("the cutting surface lost points of the curve");
    }

    // Harmonic heights: the loop is fixed, every other vertex is the mean of its neighbours.
    const Eigen::Index total = tri.points.rows();
    std::vector<std::pair<Eigen::Index, Eigen::Index>> edges;
    edges.reserve(std::size_t(tri.triangles.rows()) * 3);
    for (Eigen::Index f = 0; f < tri.triangles.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const Eigen::Index a = tri.triangles(f, k), b = tri.triangles(f, (k + 1) % 3);
            // Smaller index first makes (7, 3) and (3, 7) the same pair. An edge shared by two
            // triangles appears twice, and without the deduplication below it would count double
            // in the averages.
            edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Eigen::VectorXd z = Eigen::VectorXd::Zero(total);
    z.head(n) = height;
    // The unknowns are the rim and inner heights; vertex a is unknown a - n.
    const Eigen::Index free_count = total - n;
    if (free_count > 0) {
        std::vector<Eigen::Triplet<double>> entries;
        Eigen::VectorXd rhs = Eigen::VectorXd::Zero(free_count);
        std::vector<double> degree(std::size_t(free_count), 0.0);
        // Each edge adds one to the degree of its free ends, and a fixed neighbour's height goes
        // to the right-hand side. A free vertex i with loop neighbours at heights 1 and 3 and one
        // free neighbour j gives 3 z_i - z_j = 4. Edges between two loop points add nothing.
        for (const auto& [a, b] : edges) {
            const bool fa = a >= n, fb = b >= n;
            if (fa) degree[std::size_t(a - n)] += 1.0;
            if (fb) degree[std::size_t(b - n)] += 1.0;
            if (fa && fb) {
                entries.emplace_back(a - n, b - n, -1.0);
                entries.emplace_back(b - n, a - n, -1.0);
            } else if (fa) {
                rhs(a - n) += height(b);
            } else if (fb) {
                rhs(b - n) += height(a);
            }
        }
        // A point no triangle uses (none without holes) keeps height 0 rather than a singular row.
        for (Eigen::Index i = 0; i < free_count; ++i)
            entries.emplace_back(i, i, degree[std::size_t(i)] > 0.0 ? degree[std::size_t(i)] : 1.0);
        Eigen::SparseMatrix<double> a(free_count, free_count);
        a.setFromTriplets(entries.begin(), entries.end());
        Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(a);
        if (solver.info() != Eigen::Success)
            throw PatchError("the cutting surface could not be smoothed: the factorisation failed");
        const Eigen::VectorXd solved = solver.solve(rhs);
        // A nearly singular system can pass the status check and still yield NaN or infinity,
        // hence the test on the values.
        if (solver.info() != Eigen::Success || !solved.allFinite())
            throw PatchError("the cutting surface could not be smoothed: the solve failed");
        z.tail(free_count) = solved;
    }

    auto out = std::make_shared<PatchSurface>();
    out->points.resize(total, 3);
    for (Eigen::Index i = 0; i < total; ++i)
        out->points.row(i) = (centre + tri.points(i, 0) * u + tri.points(i, 1) * v + z(i) * normal).transpose();
    // The trip through 2-D leaves rounding errors, so the loop rows are replaced by the exact
    // input coordinates.
    out->points.topRows(n) = loop_pts;
    auto triangles = std::make_shared<Triangles64>(tri.triangles.rows(), 3);
    for (Eigen::Index f = 0; f < tri.triangles.rows(); ++f)
        for (int k = 0; k < 3; ++k) (*triangles)(f, k) = tri.triangles(f, k);
    out->triangles = triangles;
    out->loop_count = n;
    out->outer_count = m;
    out->normal = normal;
    out->margin = margin;
    out->spacing = spacing;
    logger().info("Spline patch: loop of ", n, " points, normal (", std::round(normal.x() * 1000) / 1000, ", ",
                  std::round(normal.y() * 1000) / 1000, ", ", std::round(normal.z() * 1000) / 1000, "), area ", area2d,
                  " mm2, margin ", margin, " mm, spacing ", spacing, " mm, ", total, " points, ", tri.triangles.rows(),
                  " triangles");
    return out;
}

}  // namespace morcela::spline
