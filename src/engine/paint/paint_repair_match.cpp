/*
 * Carries paint from a body before a repair to the body after it, in two steps. match_faces pairs
 * repaired faces with old ones, first by identical float32 corners through a hash index, then by
 * nearby centroids, and records the corner order that lines each pair up. rebuild_table takes that
 * result, finds the table row behind each pair, and copies the paint string where the winding
 * agrees; mirrored and unmatched faces get one flat colour instead. The stored permutation links
 * the two steps, since rebuild_table uses it to put corners back in the order the copied string
 * expects.
 */
#include "paint/paint_repair_match.hpp"

#include "core/log.hpp"
#include "core/text_error.hpp"
#include "geom/kdtree.hpp"
#include "paint/paint_layer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace morcela::paint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.paint_repair_match"); }

using VertexKey = std::array<unsigned char, 12>;
using FaceKey = std::array<unsigned char, 36>;

// Mixes the key one byte at a time. The map still compares all 36 bytes, so two faces with the
// same hash cost time but are not confused.
struct FaceKeyHash {
    std::size_t operator()(const FaceKey& k) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
        return h;
    }
};

// Keys hold the raw bits of the coordinates after narrowing to float, so points that differ only
// below float precision get the same key. The comparison is on bits, not values: 0.0 and -0.0 give
// different keys, and such a face is left to the tolerant pass.
std::vector<VertexKey> vertex_keys(const Eigen::MatrixX3d& v) {
    std::vector<VertexKey> keys(static_cast<std::size_t>(v.rows()));
    for (Eigen::Index i = 0; i < v.rows(); ++i)
        for (int c = 0; c < 3; ++c) {
            const float f = static_cast<float>(v(i, c));
            std::memcpy(keys[static_cast<std::size_t>(i)].data() + 4 * c, &f, 4);
        }
    return keys;
}

void check_faces(const Eigen::MatrixX3i& f, Eigen::Index n_verts, const char* what) {
    // The size test comes first because minCoeff and maxCoeff need at least one element.
    if (f.size() > 0 && (f.minCoeff() < 0 || f.maxCoeff() >= n_verts))
        throw std::invalid_argument(std::string("match_faces: a face ") + what + " names a missing vertex");
}

const VertexKey& vkey(const std::vector<VertexKey>& keys, const Eigen::MatrixX3i& f, Eigen::Index face, int k) {
    return keys[static_cast<std::size_t>(f(face, k))];
}

// Sorting the three vertex keys makes the face key independent of corner order, so rotated and
// mirrored copies of a face land in the same bucket. The order is by bytes, not by coordinate
// value; it only has to be the same for both bodies.
FaceKey face_key(const std::vector<VertexKey>& keys, const Eigen::MatrixX3i& f, Eigen::Index face) {
    std::array<const VertexKey*, 3> k = {&vkey(keys, f, face, 0), &vkey(keys, f, face, 1), &vkey(keys, f, face, 2)};
    std::sort(k.begin(), k.end(), [](const VertexKey* a, const VertexKey* b) { return *a < *b; });
    FaceKey out;
    for (int i = 0; i < 3; ++i) std::memcpy(out.data() + 12 * i, k[static_cast<std::size_t>(i)]->data(), 12);
    return out;
}

// The first permutation among [first, last) that maps the vertex keys; -1 when none does.
int key_perm(const std::vector<VertexKey>& ka, const Eigen::MatrixX3i& fa, Eigen::Index a,
             const std::vector<VertexKey>& kb, const Eigen::MatrixX3i& fb, Eigen::Index b, int first, int last) {
    // Permutations are tried in table order, so with the range 0 to 6 a rotation is found before a
    // mirrored order whenever both fit.
    for (int p = first; p < last; ++p) {
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) ok = vkey(ka, fa, a, k) == vkey(kb, fb, b, _PERMS[p][static_cast<std::size_t>(k)]);
        if (ok) return p;
    }
    return -1;
}

Eigen::Vector3d centroid(const Eigen::MatrixX3d& v, const Eigen::MatrixX3i& f, Eigen::Index i) {
    return (v.row(f(i, 0)) + v.row(f(i, 1)) + v.row(f(i, 2))).transpose() / 3.0;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const double pos = q * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

[[noreturn]] void fail(std::string_view key, core::TextArgs args = {}) {
    throw core::TextError("paint", key, std::move(args));
}

}  // namespace

// Matching is not one to one: nothing marks a face before as used, so several faces after may
// share one source. Faces that neither pass places keep src and perm at -1.
FaceMatch match_faces(const Eigen::MatrixX3d& v_before, const Eigen::MatrixX3i& f_before,
                      const Eigen::MatrixX3d& v_after, const Eigen::MatrixX3i& f_after, double tol_mm) {
    check_faces(f_before, v_before.rows(), "before");
    check_faces(f_after, v_after.rows(), "after");
    const auto t0 = std::chrono::steady_clock::now();
    const auto n_after = static_cast<std::size_t>(f_after.rows());
    FaceMatch m;
    m.src.assign(n_after, -1);
    m.perm.assign(n_after, -1);
    m.mirror.assign(n_after, 0);
    m.residual.assign(n_after, 0.0f);

    // Exact pass on the float32 bits.
    const std::vector<VertexKey> kb = vertex_keys(v_before), ka = vertex_keys(v_after);
    std::unordered_map<FaceKey, std::vector<Eigen::Index>, FaceKeyHash> index;
    index.reserve(static_cast<std::size_t>(f_before.rows()));
    // Faces before that share the same three points collect in one bucket, in increasing index
    // order.
    for (Eigen::Index i = 0; i < f_before.rows(); ++i) index[face_key(kb, f_before, i)].push_back(i);
    std::size_t n_exact = 0;
    for (Eigen::Index i = 0; i < f_after.rows(); ++i) {
        const auto it = index.find(face_key(ka, f_after, i));
        if (it == index.end()) continue;
        const auto& faces = it->second;
        Eigen::Index src = faces.front();
        int perm = key_perm(ka, f_after, i, kb, f_before, src, 0, 6);
        if (perm < 0) continue;  // a face that names one point twice
        // The first face of the bucket fits only mirrored, but a twin on the same points may have
        // the right winding. Preferring that twin lets the paint string be copied later; if no
        // twin fits by rotation, the mirrored match stays.
        if (perm >= _N_ROTATIONS && faces.size() > 1) {
            for (Eigen::Index other : faces) {
                const int p = key_perm(ka, f_after, i, kb, f_before, other, 0, _N_ROTATIONS);
                if (p >= 0) {
                    src = other, perm = p;
                    break;
                }
            }
        }
        const auto s = static_cast<std::size_t>(i);
        m.src[s] = src;
        m.perm[s] = static_cast<std::int8_t>(perm);
        ++n_exact;
    }
    const auto t1 = std::chrono::steady_clock::now();

    // Tolerant pass on the rest: up to K nearest centroids within the radius, nearest first.
    std::vector<double> residuals;
    std::size_t n_tolerant = 0;
    // The centroid tree is built only when faces are left over and there is something to match
    // them against.
    if (n_exact < n_after && f_before.rows() > 0) {
        Eigen::MatrixX3d centroids(f_before.rows(), 3);
        for (Eigen::Index i = 0; i < f_before.rows(); ++i) centroids.row(i) = centroid(v_before, f_before, i).transpose();
        const geom::KdTree tree(std::move(centroids));
        for (Eigen::Index i = 0; i < f_after.rows(); ++i) {
            const auto s = static_cast<std::size_t>(i);
            if (m.src[s] >= 0) continue;
            double best = 0;
            Eigen::Index best_src = -1;
            int best_perm = -1;
            for (const auto& hit : tree.k_nearest(centroid(v_after, f_after, i), K_CANDIDATES)) {
                // A centroid moves no further than its furthest moving corner. With the default
                // tolerance of 0.1 mm a valid match therefore lies inside the 0.15 mm radius, but
                // a tol_mm above the radius would still be limited by it.
                if (hit.distance > CENTROID_RADIUS_MM) continue;
                double cand = 0;
                int cand_perm = -1;
                // A permutation is scored by its worst corner distance, so one badly placed corner
                // rules it out even if the other two coincide. The strict comparison keeps the
                // earlier permutation on a tie, which favours rotations over mirrored orders.
                for (int p = 0; p < 6; ++p) {
                    double worst = 0;
                    for (int k = 0; k < 3; ++k) {
                        const auto pk = static_cast<std::size_t>(_PERMS[static_cast<std::size_t>(p)][static_cast<std::size_t>(k)]);
                        const double d = (v_after.row(f_after(i, k)) - v_before.row(f_before(hit.index, static_cast<Eigen::Index>(pk)))).norm();
                        worst = std::max(worst, d);
                    }
                    if (cand_perm < 0 || worst < cand) cand = worst, cand_perm = p;
                }
                // An equal score does not replace the earlier hit.
                if (best_src < 0 || cand < best) best = cand, best_src = hit.index, best_perm = cand_perm;
            }
            if (best_src >= 0 && best <= tol_mm) {
                m.src[s] = best_src;
                m.perm[s] = static_cast<std::int8_t>(best_perm);
                m.residual[s] = static_cast<float>(best);
                residuals.push_back(best);
                ++n_tolerant;
            }
        }
    }
    // Orphans have perm -1, which is below _N_ROTATIONS, so they count as not mirrored.
    for (std::size_t s = 0; s < n_after; ++s) m.mirror[s] = m.perm[s] >= _N_ROTATIONS ? 1 : 0;

    FaceMatchStats& st = m.stats;
    st.n_after = n_after;
    st.n_exact = n_exact;
    st.n_tolerant = n_tolerant;
    // The tolerant pass skips faces the exact pass has placed, so no face is counted twice and the
    // subtraction cannot go below zero.
    st.n_orphan = n_after - n_exact - n_tolerant;
    st.n_mirror = static_cast<std::size_t>(std::count(m.mirror.begin(), m.mirror.end(), 1));
    st.tol_mm = tol_mm;
    // Residuals come from tolerant matches alone; exact ones would pull the quantiles towards
    // zero.
    st.res_med = quantile(residuals, 0.5);
    st.res_p90 = quantile(residuals, 0.9);
    st.res_max = residuals.empty() ? 0.0 : *std::max_element(residuals.begin(), residuals.end());
    const auto t2 = std::chrono::steady_clock::now();
    logger().info("Repair paint match: ", n_after, " faces, ", n_exact, " exact, ", n_tolerant, " tolerant, ",
                  st.n_orphan, " orphans, ", st.n_mirror, " mirrored");
    logger().debug("Repair paint match: exact ", std::chrono::duration<double>(t1 - t0).count(), " s, tolerant ",
                   std::chrono::duration<double>(t2 - t1).count(), " s, residual median ", st.res_med, " p90 ",
                   st.res_p90, " max ", st.res_max);
    return m;
}

// Works in two stages: first every face gets a table row or a negative number, and the whole set
// is checked against the table; then each face is filled by copying, by the flat colour of its
// row, or by the flat colour of the nearest row.
RebuiltTable rebuild_table(const PaintTable& table, const std::optional<std::vector<std::int32_t>>& sidecar_src,
                           const FaceMatch& match, const Eigen::MatrixX3d& v_after, const Eigen::MatrixX3i& f_after,
                           const std::optional<Eigen::Matrix4d>& xform) {
    const auto n = static_cast<std::size_t>(f_after.rows());
    if (match.src.size() != n || match.perm.size() != n || match.mirror.size() != n)
        fail(core::text_key("paint", "rebuild_table: the match does not describe the repaired body"));
    if (f_after.size() > 0 && (f_after.minCoeff() < 0 || f_after.maxCoeff() >= v_after.rows()))
        fail(core::text_key("paint", "rebuild_table: a repaired face names a missing vertex"));
    const auto rows = static_cast<std::int64_t>(table.rows());

    // Table row of each face after.
    std::vector<std::int64_t> row(n, -1);
    std::int64_t largest = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t s = match.src[i];
        if (s < 0) continue;
        if (sidecar_src) {
            if (s >= static_cast<std::int64_t>(sidecar_src->size()))
                fail(core::text_key("paint", "rebuild_table: the sidecar is shorter than the body before the repair"));
            // A negative sidecar entry passes through and makes the face count as unmatched, so it
            // gets its colour from the nearest table centroid.
            row[i] = (*sidecar_src)[static_cast<std::size_t>(s)];
        } else {
            row[i] = s;
        }
        largest = std::max(largest, row[i]);
    }
    // One test on the largest row covers all faces, and it must come before the loops below index
    // the table with these rows. Negative rows are legal here.
    if (largest >= rows)
        fail(core::text_key("paint", "rebuild_table: provenance outside the table ({largest} >= {count})"),
             {{"largest", static_cast<long long>(largest)}, {"count", static_cast<long long>(rows)}});

    RebuiltTable out;
    out.verts = v_after.cast<float>();
    out.faces = f_after;
    out.paint_strs.assign(n, std::string());
    out.base_rgb.assign(n, Rgb8{});
    out.palette = table.palette;

    // Many faces can fall back to the same row, so each row's string is decoded at most once.
    std::vector<std::optional<Rgb8>> dominant_cache(table.rows());
    auto dominant = [&](std::int64_t r) -> Rgb8 {
        auto& cached = dominant_cache[static_cast<std::size_t>(r)];
        if (cached) return *cached;
        const Rgb8 base = table.base_rgb[static_cast<std::size_t>(r)];
        Rgb8 colour = base;
        if (const auto pc = paint_string(table, static_cast<std::size_t>(r))) {
            int state = 0;
            try {
                NibbleReader reader(*pc);
                std::vector<PaintLeaf> leaves;
                // The corners are placeholders, because only the state of the first leaf is read.
                decode_paint_triangle({0, 0, 0}, {0, 1, 0}, {0, 0, 1}, reader, leaves, 0, 0);
                state = leaves.empty() ? 0 : leaves.front().state;
            } catch (const std::exception&) {
                fail(core::text_key("paint", "rebuild_table: the paint string of row {row} does not decode"),
                     {{"row", static_cast<long long>(r)}});
            }
            // States count palette entries from 1, so state 2 picks palette[1]. State 0, or one
            // beyond the palette, leaves the row's base colour.
            if (state >= 1 && static_cast<std::size_t>(state) <= table.palette.size())
                colour = table.palette[static_cast<std::size_t>(state - 1)];
        }
        cached = colour;
        return colour;
    };

    std::unique_ptr<geom::KdTree> centroids;
    for (std::size_t i = 0; i < n; ++i) {
        const auto fi = static_cast<Eigen::Index>(i);
        const std::int64_t r = row[i];
        if (r >= 0 && !match.mirror[i]) {
            const int p = match.perm[i];
            // Puts the corners back in the source face's order, which the copied string relies on.
            // With p = 1, the order 1, 2, 0, a face (10, 11, 12) becomes (12, 10, 11). A rotation
            // does not change the winding, and p = 0 needs no work.
            if (p > 0) {
                const Eigen::RowVector3i face = f_after.row(fi);
                for (int k = 0; k < 3; ++k) out.faces(fi, _PERMS[static_cast<std::size_t>(p)][static_cast<std::size_t>(k)]) = face(k);
            }
            if (const auto pc = paint_string(table, static_cast<std::size_t>(r))) out.paint_strs[i] = *pc;
            out.base_rgb[i] = table.base_rgb[static_cast<std::size_t>(r)];
            ++out.n_copied;
            continue;
        }
        // A mirrored face cannot take its string, since no rotation lines up the corners. It keeps
        // its own vertex order and an empty string, with the flat colour as its base.
        if (r >= 0) {
            out.base_rgb[i] = dominant(r);
            ++out.n_dominant;
            continue;
        }
        // An empty table has no colour to offer, so the face keeps the default base, yet it is
        // still counted in n_dominant.
        if (rows == 0) {
            ++out.n_dominant;
            continue;
        }
        // Built once, at the first unmatched face. The table's centroids go through xform before
        // they are compared with centroids of the repaired body. Tree entries follow the table's
        // face order, so a hit's index is also a table row.
        if (!centroids) {
            Eigen::MatrixX3d c(table.faces.rows(), 3);
            for (Eigen::Index t = 0; t < table.faces.rows(); ++t) c.row(t) = centroid(table.verts, table.faces, t).transpose();
            centroids = std::make_unique<geom::KdTree>(apply_xform(xform, c));
        }
        // No distance limit applies here, so an unmatched face takes a colour however far away the
        // nearest row is.
        const auto hit = centroids->nearest(centroid(v_after, f_after, fi));
        out.base_rgb[i] = dominant(hit.index);
        ++out.n_dominant;
    }
    logger().info("Repair paint table: ", out.n_copied, " faces copied, ", out.n_dominant, " by dominant colour");
    return out;
}

}  // namespace morcela::paint
