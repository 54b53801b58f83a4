#include "extract/patch.hpp"

#include "core/log.hpp"
#include "geom/triangle_wrapper.hpp"

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <random>
#include <vector>

namespace morcela::extract {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.patch"); }

constexpr double CLOSE_EPS = 1e-9;
constexpr std::uint64_t FALLBACK_SEED = 12345;

PatchResult failure(std::string message) {
    PatchResult r;
    r.message = std::move(message);
    return r;
}

std::string counts(const char* what, Eigen::Index n, Eigen::Index m) {
    return std::string(what) + ": OK (nV=" + std::to_string(n) + ", nF=" + std::to_string(m) + ")";
}

Eigen::MatrixX3d drop_closing_duplicate(const Eigen::MatrixX3d& loop) {
    if (loop.rows() >= 2 && (loop.row(loop.rows() - 1) - loop.row(0)).norm() <= CLOSE_EPS)
        return loop.topRows(loop.rows() - 1);
    return loop;
}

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
    f.flatness = s(0) <= 1e-9 ? 0.0 : s(2) / s(0);
    return f;
}

// Keeps the polygon vertices and only the inserted points some triangle uses.
Triangulation2 compact(const Eigen::MatrixX2d& pts, Eigen::Index n_fixed, const Eigen::MatrixX3i& tris) {
    std::vector<int> remap(std::size_t(pts.rows()), -1);
    for (Eigen::Index i = 0; i < n_fixed; ++i) remap[std::size_t(i)] = int(i);
    int next = int(n_fixed);
    for (Eigen::Index t = 0; t < tris.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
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

double uniform01(std::mt19937_64& rng) { return double(rng() >> 11) * 0x1.0p-53; }

}  // namespace

const std::map<std::string, PatchSolver>& patch_solvers() {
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

std::optional<Triangulation2> _triangulate_polygon_with_steiner(const Polyline2& poly_uv_closed, int target_n_inner) {
    const Polyline2 closed = _ensure_closed_polyline(_dedupe_consecutive(poly_uv_closed));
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
            const geom::TriangulateResult tri = geom::triangulate(in, "pqY");
            if (tri.triangles.rows() > 0) return compact(tri.points, n, tri.triangles);
            logger().warning("quality triangulation gave no triangle; random interior points instead");
        } catch (const std::exception& e) {
            logger().warning("quality triangulation failed (", e.what(), "); random interior points instead");
        }
    } else {
        logger().warning("projected loop is not a simple polygon; random interior points instead");
    }

    // Random interior points, the same for the same polygon.
    const Eigen::Vector2d lo = P.colwise().minCoeff().transpose(), hi = P.colwise().maxCoeff().transpose();
    std::mt19937_64 rng(FALLBACK_SEED);
    std::vector<Eigen::Vector2d> inner;
    const long long max_draws = 20LL * target_n_inner;
    for (long long draws = 0; draws < max_draws && int(inner.size()) < target_n_inner; ++draws) {
        const double x = lo.x() + (hi.x() - lo.x()) * uniform01(rng);
        const double y = lo.y() + (hi.y() - lo.y()) * uniform01(rng);
        const Eigen::Vector2d p(x, y);
        if (_point_in_poly_2d(p, P)) inner.push_back(p);
    }
    geom::TriangulateInput in;
    in.points.resize(n + Eigen::Index(inner.size()), 2);
    in.points.topRows(n) = P;
    for (std::size_t i = 0; i < inner.size(); ++i) in.points.row(n + Eigen::Index(i)) = inner[i].transpose();
    geom::TriangulateResult tri;
    try {
        tri = geom::triangulate(in, "");
    } catch (const std::exception& e) {
        logger().warning("unconstrained triangulation failed: ", e.what());
        return std::nullopt;
    }
    std::vector<int> kept;
    for (Eigen::Index t = 0; t < tri.triangles.rows(); ++t) {
        Eigen::Vector2d c = Eigen::Vector2d::Zero();
        for (int k = 0; k < 3; ++k) c += tri.points.row(tri.triangles(t, k)).transpose();
        if (_point_in_poly_2d(c / 3.0, P)) kept.push_back(int(t));
    }
    if (kept.empty()) return std::nullopt;
    Eigen::MatrixX3i tris(Eigen::Index(kept.size()), 3);
    for (std::size_t i = 0; i < kept.size(); ++i) tris.row(Eigen::Index(i)) = tri.triangles.row(kept[i]);
    return compact(tri.points, n, tris);
}

PatchResult _solve_harmonic_patch(const Eigen::MatrixX3d& boundary_xyz, bool allow_split) {
    const Eigen::MatrixX3d bnd = drop_closing_duplicate(boundary_xyz);
    const Eigen::Index nb = bnd.rows();
    if (nb < 3) return failure("harmonic: boundary too small");
    if (!bnd.allFinite()) return failure("harmonic: triangulation failed");
    const Frame frame = local_frame(bnd);

    if (allow_split && frame.flatness > NON_PLANAR_FLATNESS) {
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
    const int k = int(closed.rows());
    const int target = std::clamp(6 * k, 200, 1500);

    const auto tri = uv.size() >= 3 ? _triangulate_polygon_with_steiner(closed, target) : std::nullopt;
    if (!tri) return failure("harmonic: triangulation failed");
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
        const Eigen::MatrixX3d rhs = -(LIB * XB);
        Eigen::SparseLU<Eigen::SparseMatrix<double>> lu;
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
            for (int b = (a + 1) % int(nb); b != c; b = (b + 1) % int(nb)) chain.push_back(b);
            chain.push_back(c);
            if (chain.size() == 2) continue;
            bool split = false;
            for (std::size_t f = 0; f < faces.size() && !split; ++f) {
                for (int e = 0; e < 3; ++e) {
                    const int u = faces[f][e], v = faces[f][(e + 1) % 3], x = faces[f][(e + 2) % 3];
                    if (!((u == a && v == c) || (u == c && v == a))) continue;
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
    const int A = std::min(split->first, split->second), B = std::max(split->first, split->second);
    Eigen::MatrixX3d arc1 = bnd.middleRows(A, B - A + 1);
    Eigen::MatrixX3d arc2(n - B + A + 1, 3);
    for (int i = B, r = 0; r < arc2.rows(); ++r, i = (i + 1) % n) arc2.row(r) = bnd.row(i);

    const PatchResult p1 = _solve_harmonic_patch(arc1, false);
    if (!p1.ok()) return failure("split: arc1 failed (" + p1.message + ")");
    const PatchResult p2 = _solve_harmonic_patch(arc2, false);
    if (!p2.ok()) return failure("split: arc2 failed (" + p2.message + ")");

    const int nb1 = int(arc1.rows()), nb2 = int(arc2.rows());
    const int n1 = int(p1.vertices.rows()), inner2 = int(p2.vertices.rows()) - nb2;
    PatchResult out;
    out.vertices.resize(n1 + (nb2 - 2) + inner2, 3);
    out.vertices.topRows(n1) = p1.vertices;
    out.vertices.middleRows(n1, nb2 - 2) = arc2.middleRows(1, nb2 - 2);
    out.vertices.bottomRows(inner2) = p2.vertices.bottomRows(inner2);
    const auto remap = [&](int v) {
        if (v == 0) return nb1 - 1;        // bnd[B]
        if (v == nb2 - 1) return 0;        // bnd[A]
        if (v < nb2) return n1 + (v - 1);  // loop points between B and A
        return n1 + (nb2 - 2) + (v - nb2);
    };
    out.faces.resize(p1.faces.rows() + p2.faces.rows(), 3);
    out.faces.topRows(p1.faces.rows()) = p1.faces;
    for (Eigen::Index f = 0; f < p2.faces.rows(); ++f)
        for (int k = 0; k < 3; ++k) out.faces(p1.faces.rows() + f, k) = remap(p2.faces(f, k));
    out.message = counts("split", out.vertices.rows(), out.faces.rows());
    return out;
}

}  // namespace morcela::extract
