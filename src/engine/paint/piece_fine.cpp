/*
 * Gives a piece the colours of a finer render of the table its faces came from, with src_tri
 * naming the table row behind each face (negative: none). Two functions sample those faces against
 * their rows: one answers whether they agree, the other fits the matrix that carries table points
 * onto the piece, which is the xform the rest takes. The soup builder sorts faces into whole,
 * partial and plain. For partial faces the source triangle's (u, v) is the common ground: leaves
 * are turned into it from table space, clipped there by the face and lifted back out into piece
 * space.
 */
#include "paint/piece_fine.hpp"

#include "core/log.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace morcela::paint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.piece_fine"); }

using Tri = std::array<Eigen::Vector3d, 3>;

Tri face_points(const PieceMesh& piece, std::size_t f) {
    Tri t;
    for (int k = 0; k < 3; ++k) t[static_cast<std::size_t>(k)] = piece.points.row(piece.faces(static_cast<Eigen::Index>(f), k)).transpose();
    return t;
}

// Gives the corners in piece space when xform is set and in table space otherwise. The row is not
// checked here; callers compare it with the row count beforehand, through require_row or their own
// test.
Tri row_points(const PaintTable& table, std::int64_t row, const std::optional<Eigen::Matrix4d>& xform) {
    Tri t;
    for (int k = 0; k < 3; ++k) {
        Eigen::Vector3d p = table.verts.row(table.faces(static_cast<Eigen::Index>(row), k)).transpose();
        if (xform) p = xform->topLeftCorner<3, 3>() * p + xform->topRightCorner<3, 1>();
        t[static_cast<std::size_t>(k)] = p;
    }
    return t;
}

bool valid_piece(const PieceMesh& piece) {
    if (!piece.triangles_only) return false;
    const auto np = piece.points.rows();
    // minCoeff and maxCoeff need at least one coefficient, so an empty face list is accepted
    // before they are asked. An index equal to np is already out of range.
    return (piece.faces.size() == 0 || (piece.faces.minCoeff() >= 0 && piece.faces.maxCoeff() < np));
}

std::vector<std::size_t> provenance_faces(const std::vector<std::int32_t>& src_tri) {
    std::vector<std::size_t> out;
    for (std::size_t f = 0; f < src_tri.size(); ++f)
        if (src_tri[f] >= 0) out.push_back(f);
    return out;
}

std::vector<std::size_t> sample(const std::vector<std::size_t>& faces, int n_samples) {
    const std::size_t n = static_cast<std::size_t>(std::max(1, n_samples));
    // The stride is rounded down and the loop stops once n are taken: 200 faces with n = 64 give k
    // = 3 and the picks 0, 3, ... 189, while 127 faces give k = 1 and just the first 64.
    const std::size_t k = std::max<std::size_t>(1, faces.size() / n);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < faces.size() && out.size() < n; i += k) out.push_back(faces[i]);
    return out;
}

void require_row(const PaintTable& table, std::int32_t row) {
    if (row < 0 || static_cast<std::size_t>(row) >= table.rows()) throw std::out_of_range("provenance names a missing table row");
}

// Least squares [q 1] X = p; none when the table points have a numerical rank below 3.
std::optional<Eigen::Matrix4d> fit_affine(const std::vector<Eigen::Vector3d>& p, const std::vector<Eigen::Vector3d>& q) {
    const auto n = static_cast<Eigen::Index>(q.size());
    if (n < 4) return std::nullopt;
    Eigen::MatrixXd Q(n, 3), A(n, 4), P(n, 3);
    // The rank is measured around the centroid. Taken from the origin, a flat sample in the plane
    // z = 5 would show three non-zero singular values and pass as a solid one.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& x : q) mean += x;
    mean /= static_cast<double>(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        Q.row(i) = (q[static_cast<std::size_t>(i)] - mean).transpose();
        A.row(i) << q[static_cast<std::size_t>(i)].transpose(), 1.0;
        P.row(i) = p[static_cast<std::size_t>(i)].transpose();
    }
    const Eigen::JacobiSVD<Eigen::MatrixXd> rank(Q);
    if ((rank.singularValues().array() > 1e-6).count() < 3) return std::nullopt;
    const Eigen::MatrixXd X = A.colPivHouseholderQr().solve(P);
    if (!X.allFinite()) return std::nullopt;
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    // X solves the row form [q 1] X = p, so its top three rows and its last row are transposed to
    // get a matrix that acts on column vectors, as row_points applies it.
    M.topLeftCorner<3, 3>() = X.topRows(3).transpose();
    M.topRightCorner<3, 1>() = X.row(3).transpose();
    return M;
}

}  // namespace

std::optional<UvBasis> _tri_uv_basis(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2) {
    UvBasis b;
    b.b0 = p0;
    b.e1 = p1 - p0;
    b.e2 = p2 - p0;
    b.a11 = b.e1.dot(b.e1);
    b.a12 = b.e1.dot(b.e2);
    b.a22 = b.e2.dot(b.e2);
    b.det = b.a11 * b.a22 - b.a12 * b.a12;
    // det is the squared length of e1 x e2. The last test compares it with the squared edge
    // lengths and so limits the angle at p0, not the size: e1 = (1, 0, 0) with e2 = (1, 1e-7, 0)
    // gives about 1e-14 against 1e-12 and is refused.
    if (!std::isfinite(b.det) || b.det <= 0.0 || b.det < 1e-12 * b.a11 * b.a22) return std::nullopt;
    return b;
}

// Solves the two normal equations by Cramer's rule; the part of d across the plane drops out, so
// an off-plane point gets the (u, v) of its foot. With e1 = (2, 0, 0), e2 = (0, 4, 0) and d = (1,
// 1, 0), r is (2, 4), det 64 and the result (0.5, 0.25).
Uv _uv_of(const Eigen::Vector3d& p, const UvBasis& b) {
    const Eigen::Vector3d d = p - b.b0;
    const double r1 = d.dot(b.e1), r2 = d.dot(b.e2);
    return {(b.a22 * r1 - b.a12 * r2) / b.det, (b.a11 * r2 - b.a12 * r1) / b.det};
}

std::optional<Eigen::Vector3d> _tri_unit_normal(const UvBasis& b) {
    const Eigen::Vector3d& e1 = b.e1;
    const Eigen::Vector3d& e2 = b.e2;
    const Eigen::Vector3d n(e1.y() * e2.z() - e1.z() * e2.y(), e1.z() * e2.x() - e1.x() * e2.z(),
                            e1.x() * e2.y() - e1.y() * e2.x());
    const double len = n.norm();
    if (!(len > 0.0)) return std::nullopt;
    return n / len;
}

std::optional<UvTri> _face_subregion_uv(const Tri& face, const Tri& source, double tol_mm, double eps,
                                        const UvBasis* basis, const Eigen::Vector3d* normal) {
    // These hold what basis and normal point to when the caller passes none, so they must live as
    // long as the loop below. A given basis takes the place of source altogether.
    std::optional<UvBasis> own_basis;
    if (!basis) {
        own_basis = _tri_uv_basis(source[0], source[1], source[2]);
        if (!own_basis) return std::nullopt;
        basis = &*own_basis;
    }
    std::optional<Eigen::Vector3d> own_normal;
    if (!normal) {
        own_normal = _tri_unit_normal(*basis);
        if (!own_normal) return std::nullopt;
        normal = &*own_normal;
    }
    UvTri out;
    for (std::size_t k = 0; k < 3; ++k) {
        // tol_mm is a distance from the plane, whereas eps below is a fraction of the source's
        // edges: along a 100 mm edge, 0.01 lets a vertex lie 1 mm outside.
        if (std::abs((face[k] - basis->b0).dot(*normal)) > tol_mm) return std::nullopt;
        const Uv uv = _uv_of(face[k], *basis);
        if (!(uv[0] >= -eps && uv[1] >= -eps && uv[0] + uv[1] <= 1.0 + eps)) return std::nullopt;
        out[k] = uv;
    }
    return out;
}

std::vector<Uv> _sh_clip_triangle(const UvTri& subject, const UvTri& window) {
    std::vector<Uv> output(subject.begin(), subject.end());
    for (std::size_t i = 0; i < 3 && !output.empty(); ++i) {
        const Uv a = window[i], b = window[(i + 1) % 3];
        auto side = [&](const Uv& c) { return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]); };
        const std::vector<Uv> input = std::move(output);
        output.clear();
        // Starting from the last vertex makes the closing edge the first one tested. Each crossing
        // is written before c, which keeps the vertices in the subject's order.
        Uv p = input.back();
        for (const Uv& c : input) {
            const double sp = side(p), sc = side(c);
            if ((sc >= 0) != (sp >= 0) && sc - sp != 0.0) {
                // With p at -1 and c at 3, t is 0.25. When p lies exactly on the edge and c
                // outside, t is 0 and p is written a second time, so callers judge a result by its
                // area and not by its point count alone.
                const double t = -sp / (sc - sp);
                output.push_back({p[0] + t * (c[0] - p[0]), p[1] + t * (c[1] - p[1])});
            }
            if (sc >= 0) output.push_back(c);
            p = c;
        }
    }
    return output;
}

// Twice the signed area, positive for counter-clockwise order and 0 for an empty polygon. In a
// triangle's own (u, v), the corners (0, 0), (1, 0), (0, 1) give exactly 1.
double _poly_area2(const std::vector<Uv>& polygon) {
    double sum = 0.0;
    for (std::size_t t = 0; t < polygon.size(); ++t) {
        const Uv& a = polygon[t];
        const Uv& b = polygon[(t + 1) % polygon.size()];
        sum += a[0] * b[1] - b[0] * a[1];
    }
    return sum;
}

double _piece_scale_tol(const Eigen::MatrixX3d& points, double floor_mm) {
    if (points.rows() == 0) return floor_mm;
    const double diagonal = (points.colwise().maxCoeff() - points.colwise().minCoeff()).norm();
    // The share of the diagonal takes over from a floor of 0.1 once the diagonal passes 5000: at
    // 10000 the tolerance is 0.2.
    return std::max(floor_mm, 2e-05 * diagonal);
}

// Sorting each axis makes the comparison independent of which vertex comes first and of the
// winding, so a renumbered face still counts as whole.
bool _whole_face(const Tri& face, const Tri& source, double tol) {
    for (int axis = 0; axis < 3; ++axis) {
        std::array<double, 3> a{face[0][axis], face[1][axis], face[2][axis]};
        std::array<double, 3> b{source[0][axis], source[1][axis], source[2][axis]};
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        for (std::size_t k = 0; k < 3; ++k)
            if (!(std::abs(a[k] - b[k]) <= tol)) return false;
    }
    return true;
}

bool piece_matches_table(const PieceMesh& piece, const std::vector<std::int32_t>& src_tri, const PaintTable& table,
                         int n_samples, double tol_mm, const std::optional<Eigen::Matrix4d>& xform) {
    try {
        const std::vector<std::size_t> prov = provenance_faces(src_tri);
        // Asked before the mesh is checked, so a piece without any source row passes even when
        // valid_piece would refuse it.
        if (prov.empty()) return true;
        if (!valid_piece(piece) || src_tri.size() != piece.face_count()) return false;
        const double tol = _piece_scale_tol(piece.points, tol_mm);
        const std::vector<std::size_t> picked = sample(prov, n_samples);
        std::size_t misses = 0;
        for (std::size_t f : picked) {
            require_row(table, src_tri[f]);
            const Tri face = face_points(piece, f);
            const Tri source = row_points(table, src_tri[f], xform);
            if (_whole_face(face, source, tol)) continue;
            if (_face_subregion_uv(face, source, tol, 0.01)) continue;
            ++misses;
        }
        // With 64 samples the limit is 9.6, so 9 misses pass and 10 fail. With 6 samples or fewer
        // it stays below 1 and a single miss is enough to fail.
        return static_cast<double>(misses) <= 0.15 * static_cast<double>(picked.size());
    } catch (const std::exception& error) {
        logger().warning("Paint guard failed: ", error.what());
        return false;
    }
}

std::optional<Eigen::Matrix4d> estimate_body_transform(const PieceMesh& piece, const std::vector<std::int32_t>& src_tri,
                                                       const PaintTable& table, int n_samples) {
    try {
        const std::vector<std::size_t> prov = provenance_faces(src_tri);
        if (prov.size() < 8 || !valid_piece(piece) || src_tri.size() != piece.face_count()) return std::nullopt;
        std::vector<Eigen::Vector3d> p, q;
        for (std::size_t f : sample(prov, n_samples)) {
            require_row(table, src_tri[f]);
            const Tri face = face_points(piece, f);
            const Tri source = row_points(table, src_tri[f], std::nullopt);
            // Corner k of the face is paired with corner k of the row. A face cut out of its row
            // gives pairs that are not the same point, and the residual test further down is what
            // can drop them.
            for (std::size_t k = 0; k < 3; ++k) {
                p.push_back(face[k]);
                q.push_back(source[k]);
            }
        }
        const auto first = fit_affine(p, q);
        if (!first) return std::nullopt;
        std::vector<double> r(p.size());
        for (std::size_t i = 0; i < p.size(); ++i)
            r[i] = ((first->topLeftCorner<3, 3>() * q[i] + first->topRightCorner<3, 1>()) - p[i]).norm();
        // nth_element reorders its input, so it works on a copy: r must stay in step with p and q
        // for the selection below.
        std::vector<double> sorted = r;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
        double median = sorted[sorted.size() / 2];
        if (sorted.size() % 2 == 0) {
            // After nth_element the first half holds nothing larger than the middle element, so
            // its maximum is the lower of the two middle values: for 24 pairs, the 12th beside the
            // 13th.
            const double below = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2));
            median = 0.5 * (median + below);
        }
        std::vector<Eigen::Vector3d> kp, kq;
        // The limit is four medians plus 0.001. The constant matters when the fit is nearly exact:
        // with a median near 0, rounding noise alone would otherwise throw good pairs out.
        for (std::size_t i = 0; i < p.size(); ++i)
            if (r[i] <= 4.0 * median + 0.001) {
                kp.push_back(p[i]);
                kq.push_back(q[i]);
            }
        if (kp.size() < 12) return std::nullopt;
        return fit_affine(kp, kq);
    } catch (const std::exception& error) {
        logger().warning("Body transform estimate failed: ", error.what());
        return std::nullopt;
    }
}

std::optional<FineSoup> build_piece_fine_polydata(const PieceMesh& piece, const std::vector<std::int32_t>& src_tri,
                                                  const FineRender& fine, const PaintTable* table,
                                                  const std::optional<Eigen::Matrix4d>& xform,
                                                  const CancelProbe& cancel, const ProgressCallback& progress) {
    const std::size_t nf = piece.face_count();
    if (src_tri.size() != nf || !valid_piece(piece) || (xform && !table) || !fine.consistent()) return std::nullopt;
    const double tol = _piece_scale_tol(piece.points, 0.1);
    const std::size_t rows = table ? table->rows() : 0;

    // Classify.
    std::vector<std::size_t> partial, plain;
    std::vector<std::uint8_t> whole_row;  // by row, grown on demand without a table
    auto mark_whole = [&](std::int32_t row) {
        if (static_cast<std::size_t>(row) >= whole_row.size()) whole_row.resize(static_cast<std::size_t>(row) + 1, 0);
        whole_row[static_cast<std::size_t>(row)] = 1;
    };
    for (std::size_t f = 0; f < nf; ++f) {
        const std::int32_t row = src_tri[f];
        if (row < 0) {
            plain.push_back(f);
            continue;
        }
        // Without a table there is no source triangle to compare with, so each face that names a
        // row claims all of its leaves.
        if (!table) {
            mark_whole(row);
            continue;
        }
        if (static_cast<std::size_t>(row) >= rows) return std::nullopt;
        if (_whole_face(face_points(piece, f), row_points(*table, row, xform), tol)) mark_whole(row);
        else partial.push_back(f);
    }

    // Leaves of the rows partial faces need, found in one pass.
    std::unordered_map<std::int32_t, std::vector<std::size_t>> leaves_of;
    // Just the keys are entered here; the pass over the leaves below fills in the indices for
    // these rows and ignores the others.
    for (std::size_t f : partial) leaves_of.try_emplace(src_tri[f]);

    FineSoup out;
    const Eigen::Matrix3d R = xform ? Eigen::Matrix3d(xform->topLeftCorner<3, 3>()) : Eigen::Matrix3d::Identity();
    const Eigen::Vector3d T = xform ? Eigen::Vector3d(xform->topRightCorner<3, 1>()) : Eigen::Vector3d::Zero();
    for (std::size_t t = 0; t < fine.src_of_fine.size(); ++t) {
        const std::int32_t row = fine.src_of_fine[t];
        if (row < 0) continue;
        // The marks are per row, so two whole faces naming one row still bring its leaves in once.
        // A partial face may want the same row, so the lookup below runs in either case.
        if (static_cast<std::size_t>(row) < whole_row.size() && whole_row[static_cast<std::size_t>(row)]) {
            const float* p = &fine.soup.points[9 * t];
            if (xform) {
                for (int k = 0; k < 3; ++k) {
                    const Eigen::Vector3d q = R * Eigen::Vector3d(p[3 * k], p[3 * k + 1], p[3 * k + 2]) + T;
                    for (int c = 0; c < 3; ++c) out.points.push_back(static_cast<float>(q[c]));
                }
            } else {
                out.points.insert(out.points.end(), p, p + 9);
            }
            out.rgb.insert(out.rgb.end(), fine.soup.rgb.begin() + static_cast<std::ptrdiff_t>(9 * t),
                           fine.soup.rgb.begin() + static_cast<std::ptrdiff_t>(9 * t + 9));
        }
        if (!leaves_of.empty()) {
            if (const auto it = leaves_of.find(row); it != leaves_of.end()) it->second.push_back(t);
        }
    }

    // Partial faces.
    struct RowCache {
        // source is the row's basis in table space, target the same row's basis in piece space. An
        // affine move keeps (u, v), so leaves measured in the one can be lifted with the other.
        std::optional<UvBasis> source, target;
        std::optional<Eigen::Vector3d> normal;
        std::vector<std::pair<UvTri, Rgb8>> leaves;
        bool ready = false;
    };
    std::unordered_map<std::int32_t, RowCache> cache;
    const double total = static_cast<double>(std::max<std::size_t>(1, partial.size()));
    for (std::size_t i = 0; i < partial.size(); ++i) {
        if (i % 64 == 0) {
            if (cancel && cancel()) return std::nullopt;
            if (progress) progress(std::min(1.0, static_cast<double>(i) / total));
        }
        const std::size_t f = partial[i];
        const std::int32_t row = src_tri[f];
        RowCache& rc = cache[row];
        if (!rc.ready) {
            // Set whatever the outcome, so a degenerate row or one without leaves is worked out
            // once and its remaining faces go straight to plain.
            rc.ready = true;
            const Tri src = row_points(*table, row, std::nullopt);
            const Tri dst = row_points(*table, row, xform);
            rc.source = _tri_uv_basis(src[0], src[1], src[2]);
            rc.target = xform ? _tri_uv_basis(dst[0], dst[1], dst[2]) : rc.source;
            if (rc.target) rc.normal = _tri_unit_normal(*rc.target);
            if (rc.source) {
                for (std::size_t t : leaves_of[row]) {
                    UvTri uv;
                    for (std::size_t k = 0; k < 3; ++k) {
                        const float* p = &fine.soup.points[9 * t + 3 * k];
                        uv[k] = _uv_of(Eigen::Vector3d(p[0], p[1], p[2]), *rc.source);
                    }
                    const std::uint8_t* c = &fine.soup.rgb[9 * t];
                    rc.leaves.push_back({uv, Rgb8{c[0], c[1], c[2]}});
                }
            }
        }
        std::optional<UvTri> window;
        if (rc.source && rc.target && rc.normal && !rc.leaves.empty())
            window = _face_subregion_uv(face_points(piece, f), row_points(*table, row, xform), tol, 0.01, &*rc.target,
                                        &*rc.normal);
        if (!window) {
            plain.push_back(f);
            continue;
        }
        // _sh_clip_triangle keeps what lies left of each window edge, so a clockwise window has to
        // be turned round first; swapping two corners does that.
        if (_poly_area2({(*window)[0], (*window)[1], (*window)[2]}) < 0) std::swap((*window)[1], (*window)[2]);
        const std::size_t before = out.triangles();
        for (const auto& [leaf, colour] : rc.leaves) {
            const std::vector<Uv> poly = _sh_clip_triangle(leaf, *window);
            // In source (u, v) the whole source triangle has doubled area 1, so slivers below a
            // billionth of it are dropped whatever its size in space.
            if (poly.size() < 3 || std::abs(_poly_area2(poly)) < 1e-9) continue;
            auto lift = [&](const Uv& uv) -> Point3 {
                const Eigen::Vector3d p = rc.target->b0 + uv[0] * rc.target->e1 + uv[1] * rc.target->e2;
                return {p.x(), p.y(), p.z()};
            };
            // Two triangles overlap in a convex polygon, so a fan from the first point covers it:
            // five points give three triangles, wound like the leaf.
            for (std::size_t t = 1; t + 1 < poly.size(); ++t)
                out.append_triangle(Tri3{lift(poly[0]), lift(poly[t]), lift(poly[t + 1])}, colour);
        }
        if (out.triangles() == before) plain.push_back(f);
    }

    // Plain faces, in face order.
    const bool has_rgb = piece.point_rgb.size() == static_cast<std::size_t>(piece.points.rows());
    // Plain faces were gathered in two rounds, at classification and from partial faces that got
    // no leaves, so the list is not in order yet.
    std::sort(plain.begin(), plain.end());
    for (std::size_t f : plain) {
        for (int k = 0; k < 3; ++k) {
            const int v = piece.faces(static_cast<Eigen::Index>(f), k);
            for (int c = 0; c < 3; ++c) out.points.push_back(static_cast<float>(piece.points(v, c)));
            const Rgb8 colour = has_rgb ? piece.point_rgb[static_cast<std::size_t>(v)] : Rgb8{200, 200, 200};
            out.rgb.insert(out.rgb.end(), colour.begin(), colour.end());
        }
    }
    if (out.triangles() == 0) return std::nullopt;
    return out;
}

}  // namespace morcela::paint
