/*
 * Fills a closed 3D loop with a triangle mesh whose first vertices are the loop's own points.
 * try_build_patch looks the solver up by name and turns its exceptions into failed results. The
 * harmonic solver cuts a self-touching loop into runs, tries to split a strongly bent one into two
 * arcs, and otherwise triangulates a flat layout of the loop and solves for the inner points. Runs
 * and arcs go back through the same solver as shorter loops and meet again in join_parts, which
 * relies on each part beginning with its points in order. Failure travels as a PatchResult with
 * empty arrays, so ok() has to be asked before the arrays are used.
 */
#include "extract/patch.hpp"

#include "core/log.hpp"
#include "geom/point_key.hpp"
#include "geom/triangle_wrapper.hpp"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morcela::extract {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.patch"); }

// An absolute distance in the units of the input. It decides when a loop's last point repeats the
// first, when neighbouring projected points merge, and when a split chord has no length.
constexpr double CLOSE_EPS = 1e-9;

// Leaves vertices and faces empty, which is what makes ok() false; the message alone does not mark
// a failure.
PatchResult failure(std::string message) {
    PatchResult r;
    r.message = std::move(message);
    return r;
}

std::string counts(const char* what, Eigen::Index n, Eigen::Index m) {
    return std::string(what) + ": OK (nV=" + std::to_string(n) + ", nF=" + std::to_string(m) + ")";
}

// Removes one row at most. The loop is treated as open from here on, with the edge from the last
// row back to row 0 implied by index arithmetic modulo the row count.
Eigen::MatrixX3d drop_closing_duplicate(const Eigen::MatrixX3d& loop) {
    if (loop.rows() >= 2 && (loop.row(loop.rows() - 1) - loop.row(0)).norm() <= CLOSE_EPS)
        return loop.topRows(loop.rows() - 1);
    return loop;
}

// Orthogonal unit axes ordered by spread: ex along the widest direction, ez along the narrowest,
// so ex and ey span the best-fit plane. A flatness of 0 is a planar loop.
struct Frame {
    Eigen::RowVector3d origin;
    Eigen::RowVector3d ex, ey, ez;
    double flatness = 0.0;
};

// Origin at the centroid, axes from the singular vectors of the centred points.
Frame local_frame(const Eigen::MatrixX3d& pts) {
    Frame f;
    f.origin = pts.colwise().mean();
    const Eigen::MatrixX3d centred = pts.rowwise() - f.origin;
    // Eigen gives the singular values in decreasing order with the columns of V to match, so the
    // last column is the normal of the best-fit plane.
    const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(centred, Eigen::ComputeFullV);
    const Eigen::Matrix3d v = svd.matrixV();
    f.ex = v.col(0).transpose();
    f.ey = v.col(1).transpose();
    f.ez = v.col(2).transpose();
    if (f.ex.cross(f.ey).dot(f.ez) < 0) {
        f.ey = -f.ey;
        f.ez = -f.ez;
    }
    const Eigen::Vector3d s = svd.singularValues();
    // With singular values 10, 4 and 0.5 the flatness is 0.05, below NON_PLANAR_FLATNESS; with 1.5
    // as the last it is 0.15 and the loop is split. A loop of almost no extent counts as flat,
    // which also avoids dividing by zero. Reading s(2) needs at least three points, which the
    // solver has checked before.
    f.flatness = s(0) <= 1e-9 ? 0.0 : s(2) / s(0);
    return f;
}

// Keeps the polygon vertices and only the inserted points some triangle uses.
Triangulation2 compact(const Eigen::MatrixX2d& pts, Eigen::Index n_fixed, const Eigen::MatrixX3i& tris) {
    std::vector<int> remap(std::size_t(pts.rows()), -1);
    // Polygon vertices keep their own index even if no triangle uses them, because the solver
    // tells border from interior by comparing an index with the polygon's size.
    for (Eigen::Index i = 0; i < n_fixed; ++i) remap[std::size_t(i)] = int(i);
    int next = int(n_fixed);
    for (Eigen::Index t = 0; t < tris.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            // Inserted points are numbered by first use. With 4 fixed points and triangles that
            // name point 6 and later point 4, 6 becomes 4, 4 becomes 5, and an unused 5 stays at
            // -1 and is dropped. At the end next is the number of vertices kept.
            int& r = remap[std::size_t(tris(t, k))];
            if (r < 0) r = next++;
        }
    Triangulation2 out;
    out.vertices.resize(next, 2);
    for (Eigen::Index i = 0; i < pts.rows(); ++i)
        if (remap[std::size_t(i)] >= 0) out.vertices.row(remap[std::size_t(i)]) = pts.row(i);
    out.triangles.resize(tris.rows(), 3);
    for (Eigen::Index t = 0; t < tris.rows(); ++t)
        for (int k = 0; k < 3; ++k) out.triangles(t, k) = remap[std::size_t(tris(t, k))];
    return out;
}

geom::PointKey key_of(const Eigen::MatrixX3d& pts, Eigen::Index i) { return geom::point_key(pts.row(i).transpose()); }

// Copies coordinates unchanged and in the order of ids. join_parts depends on this, since it
// compares a part's first vertices with these rows exactly, without a tolerance.
Eigen::MatrixX3d rows_of(const Eigen::MatrixX3d& pts, const std::vector<int>& ids) {
    Eigen::MatrixX3d out(Eigen::Index(ids.size()), 3);
    for (std::size_t k = 0; k < ids.size(); ++k) out.row(Eigen::Index(k)) = pts.row(ids[k]);
    return out;
}

// Whether the points lie on one line (no second direction of spread).
bool on_one_line(const Eigen::MatrixX3d& pts) {
    if (pts.rows() < 3) return true;
    const Eigen::MatrixX3d centred = pts.rowwise() - pts.colwise().mean();
    const Eigen::Vector3d s = Eigen::JacobiSVD<Eigen::MatrixX3d>(centred).singularValues();
    // The negated test also catches points all at one place and a NaN. The second test is relative
    // to the loop's size: with a spread of 100 along the line, up to 1e-7 across it still counts
    // as a line.
    return !(s(0) > 0) || s(1) <= 1e-9 * s(0);
}

// The loop's points and a fan of faces from the first point: faces without area for a loop on one line.
PatchResult line_fan(const Eigen::MatrixX3d& pts) {
    PatchResult out;
    out.vertices = pts;
    // Needs three points or more. Five points give (0,1,2), (0,2,3) and (0,3,4), so every loop
    // edge, the closing one from 4 to 0 included, is carried by one face in loop direction.
    out.faces.resize(pts.rows() - 2, 3);
    for (Eigen::Index i = 1; i + 1 < pts.rows(); ++i) out.faces.row(i - 1) << 0, int(i), int(i + 1);
    out.message = counts("line fan", out.vertices.rows(), out.faces.rows());
    return out;
}

// One closed run of the loop (loop indices, in loop order) and its own patch.
struct LoopPart {
    // Patch vertex v stands for loop point loop_ids[v] while v is below the size of this list;
    // later patch vertices are inner points that belong to this part alone.
    std::vector<int> loop_ids;
    PatchResult patch;
};

// The patches of runs that together make the loop, as one patch: the loop's points in order,
// then each part's inner points. Every patch here begins with its run's points in order; a part
// whose border runs against its run is turned, so the parts agree. Fails when a part does not
// begin with its run.
PatchResult join_parts(const Eigen::MatrixX3d& bnd, const std::vector<LoopPart>& parts, const std::string& what) {
    const int nb = int(bnd.rows());
    std::vector<Eigen::RowVector3d> inner;
    std::vector<Eigen::Vector3i> faces;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const LoopPart& part = parts[p];
        const Eigen::Index m = Eigen::Index(part.loop_ids.size());
        const Eigen::MatrixX3d& pv = part.patch.vertices;
        // The row count is tested first because topRows(m) needs that many rows. A part comes back
        // short when its first and last points are within CLOSE_EPS and the solver took the last
        // for a closing duplicate; its faces could then not be mapped back to loop indices.
        if (pv.rows() < m || pv.topRows(m) != rows_of(bnd, part.loop_ids))
            return failure(what + ": part " + std::to_string(p + 1) + " lost loop points");
        // Has to be read before this part's inner points are added. In a loop of 10 points, a
        // first part with 3 inner points gets 10 to 12 and the second part starts at 13.
        const int first_inner = nb + int(inner.size());
        for (Eigen::Index v = m; v < pv.rows(); ++v) inner.push_back(pv.row(v));
        const auto to = [&](int v) { return v < m ? part.loop_ids[std::size_t(v)] : first_inner + int(v - m); };

        const std::size_t first = faces.size();
        std::unordered_set<std::int64_t> directed;
        // Start in the high half, end in the low half, so 1 to 2 and 2 to 1 are different keys and
        // the set records direction.
        const auto edge = [](int a, int b) { return (std::int64_t(a) << 32) | std::uint32_t(b); };
        for (Eigen::Index f = 0; f < part.patch.faces.rows(); ++f) {
            const Eigen::Vector3i t(to(part.patch.faces(f, 0)), to(part.patch.faces(f, 1)), to(part.patch.faces(f, 2)));
            faces.push_back(t);
            for (int k = 0; k < 3; ++k) directed.insert(edge(t[k], t[(k + 1) % 3]));
        }
        // The first run edge the part carries tells its winding.
        for (Eigen::Index k = 0; k < m; ++k) {
            // The last step of this walk is the run's closing edge, which for a split arc is the
            // chord. An edge found in neither direction says nothing, and the walk goes on to the
            // next one.
            const int a = part.loop_ids[std::size_t(k)], b = part.loop_ids[std::size_t((k + 1) % m)];
            if (directed.count(edge(a, b))) break;
            if (directed.count(edge(b, a))) {
                // Swapping two corners reverses a face. The whole part is turned, starting at its
                // own first face, so that its inner edges stay consistent and earlier parts are
                // left alone.
                for (std::size_t f = first; f < faces.size(); ++f) std::swap(faces[f][1], faces[f][2]);
                break;
            }
        }
    }
    PatchResult out;
    out.vertices.resize(nb + Eigen::Index(inner.size()), 3);
    // The loop is written once, so points used by two parts, such as the ends of a chord, are one
    // vertex and the parts are truly connected. Loop points that belong to no run still keep their
    // row, which preserves the loop's numbering.
    out.vertices.topRows(nb) = bnd;
    for (std::size_t i = 0; i < inner.size(); ++i) out.vertices.row(nb + Eigen::Index(i)) = inner[i];
    out.faces.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f) out.faces.row(Eigen::Index(f)) = faces[f].transpose();
    out.message = counts(what.c_str(), out.vertices.rows(), out.faces.rows());
    return out;
}

}  // namespace

// Walks the loop with path as a stack of points not yet closed off. For positions A B C A D E,
// index 3 meets A again: run 0, 1, 2 is cut out, path falls back to 0, and the rest ends as 0, 4,
// 5. The index of the second visit, 3 here, is in no run; the first visit stands for both.
std::vector<std::vector<int>> _touching_runs(const Eigen::MatrixX3d& loop) {
    std::vector<std::vector<int>> runs;
    std::vector<int> path;
    std::unordered_map<geom::PointKey, std::size_t, geom::PointKeyHash> place;  // position -> index in path
    for (int i = 0; i < int(loop.rows()); ++i) {
        const geom::PointKey key = key_of(loop, i);
        const auto it = place.find(key);
        // A point equal to the one just before it is kept as an edge of no length. emplace leaves
        // an existing key alone, so place goes on naming the first of the repeats.
        if (it == place.end() || key == key_of(loop, path.back())) {
            place.emplace(key, path.size());
            path.push_back(i);
            continue;
        }
        const std::size_t from = it->second;
        std::vector<int> run(path.begin() + std::ptrdiff_t(from), path.end());
        // Points cut out with the run must be forgotten, or a later visit would look up a place in
        // path that no longer exists. The touching point stays, along with its key, since the loop
        // may come through it a third time. Immediate repeats share that key and are therefore
        // skipped.
        for (std::size_t k = from + 1; k < path.size(); ++k)
            if (key_of(loop, path[k]) != key) place.erase(key_of(loop, path[k]));
        path.resize(from + 1);
        // Going out to a point and straight back, as in A B A, gives a run of two points, which is
        // dropped.
        if (run.size() >= 3) runs.push_back(std::move(run));
    }
    if (path.size() >= 3) runs.push_back(std::move(path));
    return runs;
}

// The size is compared as well as the number of runs, because a dropped two-point run can leave a
// single run that lacks some indices. A loop of fewer than three points has no run and so counts
// as touching; the solver refuses those earlier.
bool _touches_itself(const Eigen::MatrixX3d& loop) {
    const auto runs = _touching_runs(loop);
    return runs.size() != 1 || runs.front().size() != std::size_t(loop.rows());
}

const std::map<std::string, PatchSolver>& patch_solvers() {
    // Built on the first call and constant afterwards. The lambda is needed because the solver
    // takes a second parameter, and a default argument is not applied through a std::function of
    // one parameter.
    static const std::map<std::string, PatchSolver> registry{
        {"harmonic", PatchSolver{"harmonic", [](const Eigen::MatrixX3d& b) { return _solve_harmonic_patch(b); }, true}}};
    return registry;
}

PatchResult try_build_patch(const Eigen::MatrixX3d& boundary_xyz, const std::string& method) {
    const auto& solvers = patch_solvers();
    const auto it = solvers.find(method);
    if (it == solvers.end() || !it->second.enabled) return failure("Patch disabled");
    try {
        return it->second.solve(boundary_xyz);
    } catch (const std::exception& e) {
        return failure(std::string("Exception: ") + e.what());
    }
}

// Each corner adds half its cotangent to the opposite edge, and setFromTriplets sums repeated
// entries, so an edge between two triangles gets both halves. In the triangle (0,0), (1,0), (0,1)
// the right angle adds 0 to the edge facing it and each 45 degree corner adds 0.5 to its own. Rows
// sum to zero apart from rounding.
Eigen::SparseMatrix<double> _cotangent_laplacian_2d(const Eigen::MatrixX2d& V2, const Eigen::MatrixX3i& F) {
    const Eigen::Index n = V2.rows();
    std::vector<Eigen::Triplet<double>> w;
    w.reserve(std::size_t(F.rows()) * 6);
    std::vector<double> diag(std::size_t(n), 0.0);
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        for (int c = 0; c < 3; ++c) {
            const int i = F(t, c), j = F(t, (c + 1) % 3), k = F(t, (c + 2) % 3);
            // The angle at k faces the edge (i, j).
            const Eigen::Vector2d a = V2.row(i) - V2.row(k), b = V2.row(j) - V2.row(k);
            // The absolute value makes the weight independent of the triangle's winding. The tiny
            // addend keeps a triangle without area from dividing by zero.
            const double cot = a.dot(b) / (std::abs(a.x() * b.y() - a.y() * b.x()) + 1e-30);
            const double half = 0.5 * cot;
            w.emplace_back(i, j, -half);
            w.emplace_back(j, i, -half);
            diag[std::size_t(i)] += half;
            diag[std::size_t(j)] += half;
        }
    }
    for (Eigen::Index i = 0; i < n; ++i) w.emplace_back(int(i), int(i), diag[std::size_t(i)]);
    Eigen::SparseMatrix<double> L(n, n);
    L.setFromTriplets(w.begin(), w.end());
    return L;
}

std::optional<Triangulation2> _triangulate_polygon_with_steiner(const Polyline2& poly_uv_closed) {
    const Polyline2 closed = _ensure_closed_polyline(_dedupe_consecutive(poly_uv_closed));
    // The closing row repeats the first point, so four rows are the least that hold a triangle.
    // The caller maps the first vertices of the result to loop points through its own list, so it
    // has to merge repeated points before calling.
    if (closed.rows() < 4) return std::nullopt;
    const Polyline2 P = closed.topRows(closed.rows() - 1);
    const Eigen::Index n = P.rows();

    if (_polygon_2d_is_valid(P)) {
        geom::TriangulateInput in;
        in.points = P;
        in.segments.resize(n, 2);
        for (Eigen::Index i = 0; i < n; ++i) {
            in.segments(i, 0) = int(i);
            in.segments(i, 1) = int((i + 1) % n);
        }
        try {
            // In Triangle's switches, p keeps the given segments, q inserts points for better
            // angles and Y forbids inserting them on the boundary. Without Y a border edge could
            // be split and no longer match the loop's edge.
            const geom::TriangulateResult tri = geom::triangulate(in, "pqY");
            if (tri.triangles.rows() > 0) return compact(tri.points, n, tri.triangles);
            logger().warning("quality triangulation gave no triangle");
        } catch (const std::exception& e) {
            logger().warning("quality triangulation failed (", e.what(), ")");
        }
    } else {
        logger().debug("projected loop is not a simple polygon");
    }

    return std::nullopt;
}

std::optional<Triangulation2> _triangulate_on_circle(const Eigen::MatrixX3d& loop) {
    const Eigen::Index n = loop.rows();
    if (n < 3 || !loop.allFinite()) return std::nullopt;
    // A loop on one line bounds nothing.
    if (on_one_line(loop)) return std::nullopt;
    // Places on the circle by arc length; an edge of no length still gets a share, so that no
    // two places coincide.
    std::vector<double> length(static_cast<std::size_t>(n));
    double perimeter = 0.0;
    // Stores each edge length and sums it in the same statement; the last edge runs back to point
    // 0.
    for (Eigen::Index i = 0; i < n; ++i) perimeter += length[std::size_t(i)] = (loop.row((i + 1) % n) - loop.row(i)).norm();
    // A thousandth of the mean edge. For lengths 10, 10, 0 and 20 the perimeter is 40 and the
    // least share 0.01, so the third edge gets 0.01 and total becomes 40.01.
    const double least = 1e-3 * perimeter / double(n);
    double total = 0.0;
    for (double& l : length) total += l = std::max(l, least);
    const double radius = perimeter / (2.0 * std::numbers::pi);
    geom::TriangulateInput in;
    in.points.resize(n, 2);
    in.segments.resize(n, 2);
    double along = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        // Dividing by total, which includes the raised lengths, keeps the last point short of a
        // full turn, so it cannot land on the first. The radius only sets the scale, which
        // cotangents do not depend on.
        const double a = 2.0 * std::numbers::pi * along / total;
        in.points.row(i) << radius * std::cos(a), radius * std::sin(a);
        in.segments.row(i) << int(i), int((i + 1) % n);
        along += length[std::size_t(i)];
    }
    try {
        const geom::TriangulateResult tri = geom::triangulate(in, "pqY");
        if (tri.triangles.rows() > 0) return compact(tri.points, n, tri.triangles);
    } catch (const std::exception& e) {
        logger().warning("triangulation on the circle failed: ", e.what());
    }
    return std::nullopt;
}

// The order of the steps matters: finite coordinates are checked before the keys and the SVD use
// them, and touches are cut before projection, since a loop through one point twice is no simple
// polygon. A run no longer touches itself, and arcs are solved with allow_split false, so the
// recursion ends.
PatchResult _solve_harmonic_patch(const Eigen::MatrixX3d& boundary_xyz, bool allow_split) {
    const Eigen::MatrixX3d bnd = drop_closing_duplicate(boundary_xyz);
    const Eigen::Index nb = bnd.rows();
    if (nb < 3) return failure("harmonic: boundary too small");
    if (!bnd.allFinite()) return failure("harmonic: triangulation failed");

    // A loop through one point twice: each closed run patched on its own, sharing that point.
    if (_touches_itself(bnd)) {
        const auto runs = _touching_runs(bnd);
        logger().info("loop of ", nb, " points touches itself; patched as ", runs.size(), " loop(s)");
        if (runs.empty()) return failure("touch: no part encloses an area");
        std::vector<LoopPart> parts;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            PatchResult p = _solve_harmonic_patch(rows_of(bnd, runs[r]), allow_split);
            // A run on one line (the border round a sliver of the model) encloses nothing: a fan
            // of faces without area closes it.
            if (!p.ok() && on_one_line(rows_of(bnd, runs[r]))) p = line_fan(rows_of(bnd, runs[r]));
            if (!p.ok())
                return failure("touch: part " + std::to_string(r + 1) + " of " + std::to_string(runs.size()) +
                               " failed (" + p.message + ")");
            parts.push_back({runs[r], std::move(p)});
        }
        return join_parts(bnd, parts, "touch");
    }
    const Frame frame = local_frame(bnd);

    if (allow_split && frame.flatness > NON_PLANAR_FLATNESS) {
        // A failed split is not final: the loop is then projected whole, and if that folds over,
        // the circle layout takes it.
        PatchResult split = _split_and_patch(bnd);
        if (split.ok()) return split;
        logger().warning("non-planar loop not split (", split.message, "); patching it whole");
    }

    // Projection, keeping which loop point each polygon vertex is.
    std::vector<int> poly_idx;
    std::vector<Eigen::Vector2d> uv;
    for (Eigen::Index i = 0; i < nb; ++i) {
        const Eigen::RowVector3d d = bnd.row(i) - frame.origin;
        const Eigen::Vector2d q(d.dot(frame.ex), d.dot(frame.ey));
        // Only neighbours along the loop are merged, and uv and poly_idx grow together. If point 2
        // of a loop of 5 projects onto point 1, poly_idx is 0, 1, 3, 4; point 2 is put back into
        // the border further down.
        if (!uv.empty() && (q - uv.back()).norm() <= CLOSE_EPS) continue;
        uv.push_back(q);
        poly_idx.push_back(int(i));
    }
    // A last vertex on the first closes the polyline itself and leaves the polygon.
    if (uv.size() >= 2 && (uv.back() - uv.front()).norm() <= CLOSE_EPS) {
        uv.pop_back();
        poly_idx.pop_back();
    }
    Polyline2 closed(Eigen::Index(uv.size()) + 1, 2);
    for (std::size_t i = 0; i < uv.size(); ++i) closed.row(Eigen::Index(i)) = uv[i].transpose();
    if (!uv.empty()) closed.row(closed.rows() - 1) = uv.front().transpose();
    auto tri = uv.size() >= 3 ? _triangulate_polygon_with_steiner(closed) : std::nullopt;
    if (!tri) {
        // The projection folds over itself: the loop laid out on a circle instead, every loop
        // point a place of its own.
        tri = _triangulate_on_circle(bnd);
        if (!tri) return failure("harmonic: triangulation failed");
        logger().debug("harmonic: loop of ", nb, " points laid out on a circle");
        // From here on only the size of uv is read, so zeros will do. With all nb points in the
        // polygon, np equals nb and no merged points need restoring.
        uv.assign(std::size_t(nb), Eigen::Vector2d::Zero());
        poly_idx.resize(std::size_t(nb));
        for (Eigen::Index i = 0; i < nb; ++i) poly_idx[std::size_t(i)] = int(i);
    }
    // Triangulation indices below np are border vertices and the rest are inner ones; the split of
    // the matrix and vertex_of both rest on this.
    const Eigen::Index np = Eigen::Index(uv.size());
    const Eigen::Index n = tri->vertices.rows();
    const Eigen::Index n_inner = n - np;

    // Interior points: L[I, I] X_I = -L[I, B] X_B, the three coordinates at once.
    Eigen::MatrixX3d inner(n_inner, 3);
    if (n_inner > 0) {
        const Eigen::SparseMatrix<double> L = _cotangent_laplacian_2d(tri->vertices, tri->triangles);
        std::vector<Eigen::Triplet<double>> lii, lib;
        for (int col = 0; col < L.outerSize(); ++col)
            for (Eigen::SparseMatrix<double>::InnerIterator it(L, col); it; ++it) {
                // Rows of border points are skipped because those points are fixed. In the
                // remaining rows, inner columns are unknowns and border columns go to the
                // right-hand side.
                if (it.row() < np) continue;
                if (it.col() >= np)
                    lii.emplace_back(int(it.row() - np), int(it.col() - np), it.value());
                else
                    lib.emplace_back(int(it.row() - np), int(it.col()), it.value());
            }
        Eigen::SparseMatrix<double> LII(n_inner, n_inner), LIB(n_inner, np);
        LII.setFromTriplets(lii.begin(), lii.end());
        LIB.setFromTriplets(lib.begin(), lib.end());
        Eigen::MatrixX3d XB(np, 3);
        for (Eigen::Index i = 0; i < np; ++i) XB.row(i) = bnd.row(poly_idx[std::size_t(i)]);
        // An inner point with four border neighbours of weight 1 has 4 in LII and four times -1 in
        // LIB. With neighbour heights 0, 0, 2 and 2 the right-hand side is 4 and the point lands
        // at height 1, their mean.
        const Eigen::MatrixX3d rhs = -(LIB * XB);
        Eigen::SparseLU<Eigen::SparseMatrix<double>> lu;
        // An inner point without triangles would give a zero row and a singular matrix; compact
        // has already dropped such points.
        lu.compute(LII);
        if (lu.info() != Eigen::Success) return failure("harmonic: solver failed (" + lu.lastErrorMessage() + ")");
        inner = lu.solve(rhs);
        if (lu.info() != Eigen::Success || !inner.allFinite())
            return failure("harmonic: solver failed (" + (lu.lastErrorMessage().empty() ? std::string("no finite solution")
                                                                                       : lu.lastErrorMessage()) +
                           ")");
    }

    // The loop's own points first, then the interior.
    PatchResult out;
    out.vertices.resize(nb + n_inner, 3);
    out.vertices.topRows(nb) = bnd;
    out.vertices.bottomRows(n_inner) = inner;
    // With nb 5, np 4 and poly_idx 0, 1, 3, 4, triangulation vertex 3 is loop point 4, and vertex
    // 4, the first inner one, becomes 5.
    const auto vertex_of = [&](int t) { return t < np ? poly_idx[std::size_t(t)] : int(nb + (t - np)); };
    std::vector<Eigen::Vector3i> faces;
    faces.reserve(std::size_t(tri->triangles.rows()) + std::size_t(nb - np) * 2);
    for (Eigen::Index t = 0; t < tri->triangles.rows(); ++t)
        faces.emplace_back(vertex_of(tri->triangles(t, 0)), vertex_of(tri->triangles(t, 1)), vertex_of(tri->triangles(t, 2)));

    // Loop points merged away by the projection: the triangle over the merged edge is split
    // through them, so the border keeps every loop edge.
    if (np < nb) {
        for (Eigen::Index i = 0; i < np; ++i) {
            const int a = poly_idx[std::size_t(i)], c = poly_idx[std::size_t((i + 1) % np)];
            std::vector<int> chain{a};
            // Collects the loop points from a to c, wrapping past the end, so points merged across
            // the loop's start are found too. With point 2 merged into 1, the polygon edge from 1
            // to 3 gives the chain 1, 2, 3; a chain of two means nothing was merged there.
            for (int b = (a + 1) % int(nb); b != c; b = (b + 1) % int(nb)) chain.push_back(b);
            chain.push_back(c);
            if (chain.size() == 2) continue;
            bool split = false;
            for (std::size_t f = 0; f < faces.size() && !split; ++f) {
                for (int e = 0; e < 3; ++e) {
                    const int u = faces[f][e], v = faces[f][(e + 1) % 3], x = faces[f][(e + 2) % 3];
                    if (!((u == a && v == c) || (u == c && v == a))) continue;
                    // The triangle may run with or against the loop, and the new faces keep its
                    // direction. Triangle (1, 3, x) becomes (1, 2, x) and (2, 3, x). The corners
                    // were copied out, so erasing the face first is harmless.
                    const bool forward = u == a;
                    faces.erase(faces.begin() + std::ptrdiff_t(f));
                    for (std::size_t s = 0; s + 1 < chain.size(); ++s)
                        faces.push_back(forward ? Eigen::Vector3i(chain[s], chain[s + 1], x)
                                                : Eigen::Vector3i(chain[s + 1], chain[s], x));
                    split = true;
                    break;
                }
            }
            if (!split) logger().warning("harmonic: loop points ", chain[1], "..", chain[chain.size() - 2], " left off the patch border");
        }
    }
    out.faces.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f) out.faces.row(Eigen::Index(f)) = faces[f].transpose();
    out.message = counts("harmonic", out.vertices.rows(), out.faces.rows());
    return out;
}

// Tries each start i with each step d from m up to n - m - 1. For 12 points m is 3 and d runs from
// 3 to 8, so both arcs have at least 4 points, ends included. The second index may wrap below the
// first. The work grows with the square of the loop's size.
std::optional<std::pair<int, int>> _find_split_points(const Eigen::MatrixX3d& bnd) {
    const int n = int(bnd.rows());
    const int m = std::max(3, n / 4);
    if (n <= 2 * m) return std::nullopt;
    double best = std::numeric_limits<double>::infinity();
    std::optional<std::pair<int, int>> pair;
    for (int i = 0; i < n; ++i)
        for (int d = m; d < n - m; ++d) {
            const int j = (i + d) % n;
            const double dist = (bnd.row(i) - bnd.row(j)).norm();
            if (dist < best) {
                best = dist;
                pair = std::make_pair(i, j);
            }
        }
    return pair;
}

PatchResult _split_and_patch(const Eigen::MatrixX3d& bnd) {
    const auto split = _find_split_points(bnd);
    if (!split) return failure("split: no valid split points found");
    const int n = int(bnd.rows());
    // Sorted because the second index may have wrapped. With 12 points, A 2 and B 7, arc1 is 2 to
    // 7 and arc2 is 7 to 11 and then 0 to 2: 6 and 8 points, the two ends being in both.
    const int A = std::min(split->first, split->second), B = std::max(split->first, split->second);
    // Arcs closed by a chord of no length would lose their last point to the closing check.
    if ((bnd.row(A) - bnd.row(B)).norm() <= CLOSE_EPS) return failure("split: the split points are at one place");
    std::vector<int> arc1, arc2;
    for (int i = A; i <= B; ++i) arc1.push_back(i);
    for (int i = B;; i = (i + 1) % n) {
        arc2.push_back(i);
        if (i == A) break;
    }
    std::vector<LoopPart> parts;
    for (const auto* arc : {&arc1, &arc2}) {
        // Each arc is closed by the chord, arc1 from B to A and arc2 from A to B. These opposite
        // directions let the faces on both sides of the chord agree once join_parts has turned
        // each part to its run. One failed arc fails the whole split.
        PatchResult p = _solve_harmonic_patch(rows_of(bnd, *arc), false);
        if (!p.ok()) return failure(std::string("split: arc") + (arc == &arc1 ? "1" : "2") + " failed (" + p.message + ")");
        parts.push_back({*arc, std::move(p)});
    }
    return join_parts(bnd, parts, "split");
}

}  // namespace morcela::extract
