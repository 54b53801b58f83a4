/*
 * Builds a cap for a surface patch: a surface called the pillow is made from the patch's face
 * centres, cut down to its material side and joined to the patch's border by a collar.
 * compute_offset_cap runs the steps of Build in a fixed order, each reading arrays the earlier
 * ones filled. Sign fields per pillow point, negative for material, decide both what is kept and
 * where edges are cut, so flags and fields must change together. A step that cannot go on throws a
 * Failure, which compute_offset_cap turns into a result with key and message. offset_that_works
 * repeats whole builds with other offsets.
 */
#include "offset/engine.hpp"

#include "offset/border.hpp"
#include "offset/collar.hpp"
#include "offset/cut_chain.hpp"
#include "offset/guide.hpp"
#include "offset/pillow.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/statistics.hpp"
#include "core/text_error.hpp"
#include "geom/kdtree.hpp"
#include "smart_select/mesh_core.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace morcela::offset {

using Eigen::Vector3d;
using V3s = std::vector<Vector3d>;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.offset.engine"); }

// Compared by value in compute_offset_cap, so a cancelled build travels the same Failure path as a
// reported error.
constexpr const char* CANCELED = "canceled";
const char* const MSG_R = core::text_key("offset", "Offset must be greater than 0.").data();
const char* const MSG_EMPTY =
    core::text_key("offset",
                   "Offset is impossible: the offset surface is empty. Change the Offset value (increase or decrease).")
        .data();
const char* const MSG_NO_BORDER = core::text_key("offset", "The selection has no border to offset.").data();
const char* const MSG_NO_NAPPE =
    core::text_key("offset",
                   "Offset is impossible: no material nappe left. Change the Offset value (increase or decrease).")
        .data();
const char* const MSG_NO_RIM = core::text_key("offset",
                                              "Offset is impossible: the offset surface has no rim to stitch. Change "
                                              "the Offset value (increase or decrease).")
                                   .data();
const char* const MSG_ORPHANS =
    core::text_key("offset",
                   "Offset is impossible for this selection: {count} rim(s) could not be stitched (largest near "
                   "X={x:.0f} Y={y:.0f} Z={z:.0f}, marked in the preview). Change the Offset value (increase or "
                   "decrease).")
        .data();
const char* const MSG_NO_COLLAR =
    core::text_key("offset",
                   "Offset is impossible: no collar could be stitched. Change the Offset value (increase or decrease).")
        .data();
const char* const MSG_TOO_FINE =
    core::text_key("offset",
                   "Offset is impossible: a grid step of {step:.3f} mm needs {samples} million samples for this "
                   "selection (at most {limit} million). Choose a larger step or the automatic one.")
        .data();
const char* const MSG_FAILED = core::text_key("offset", "Offset build failed ({error}). Try reducing the Offset value.").data();

// A stop that carries a failure message to the top of the build.
struct Failure {
    // Doubles as the text that format_text fills, so placeholders such as {count} need entries of
    // the same name in args.
    std::string key;
    core::TextArgs args;
};
// Its text becomes the result's key as it stands, whereas other exceptions are wrapped in
// MSG_FAILED.
struct OffsetError : InternalError {
    using InternalError::InternalError;
};

void stage(const OffsetCallbacks& cb, const char* key) {
    if (!cb.progress) return;
    try {
        cb.progress(key);
    } catch (...) {
        // a failing progress display never stops the build
    }
}
void cancel_point(const OffsetCallbacks& cb) {
    if (!cb.check_cancel) return;
    bool stop = false;
    try {
        stop = cb.check_cancel();
    } catch (...) {
        // A callback that throws counts as not cancelled, so the build goes on.
        stop = false;
    }
    if (stop) throw Failure{CANCELED, {}};
}

Vector3d row(const Eigen::MatrixX3d& m, Eigen::Index i) { return m.row(i).transpose(); }

// Union-find with path halving.
struct Dsu {
    // Parent of each element; a root is its own parent.
    std::vector<int> p;
    explicit Dsu(std::size_t n) : p(n) { std::iota(p.begin(), p.end(), 0); }
    int find(int x) {
        while (p[std::size_t(x)] != x) x = p[std::size_t(x)] = p[std::size_t(p[std::size_t(x)])];
        return x;
    }
    void unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a != b) p[std::size_t(a)] = b;
    }
};

// A point that no face uses keeps an empty list.
std::vector<std::vector<int>> vertex_faces(const Eigen::MatrixX3i& F, Eigen::Index n) {
    std::vector<std::vector<int>> vf(static_cast<std::size_t>(n));
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) vf[std::size_t(F(f, k))].push_back(int(f));
    return vf;
}

// Faces sharing an edge.
std::vector<std::vector<int>> face_adjacency(const Eigen::MatrixX3i& F) {
    // An edge with more than two faces makes all of them neighbours of one another, and two faces
    // sharing two edges list each other twice, so a walk over the result needs its own seen marks.
    std::unordered_map<EdgeKey, std::vector<int>, EdgeKeyHash> by_edge;
    by_edge.reserve(std::size_t(F.rows()) * 2);
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) by_edge[key_of(F(f, k), F(f, (k + 1) % 3))].push_back(int(f));
    std::vector<std::vector<int>> adj(std::size_t(F.rows()));
    for (const auto& [k, fs] : by_edge)
        for (const int a : fs)
            for (const int b : fs)
                if (a != b) adj[std::size_t(a)].push_back(b);
    return adj;
}

// One build of the cap; each step fills the arrays the next ones read, and every reported
// outcome is a Failure.
struct Build {
    // Only references to the patch, the callbacks and the diagnostics are kept, so these must
    // outlive the Build.
    Build(const geom::IndexedMesh& patch, double R, double s, const OffsetCallbacks& cb, OffsetDiagnostics& diag)
        : PV(patch.V), PF(patch.F), nf(patch.F.rows()), R(R), s(s), cb(cb), diag(diag) {}

    const Eigen::MatrixX3d& PV;
    const Eigen::MatrixX3i& PF;
    const Eigen::Index nf;
    const double R, s;
    const OffsetCallbacks& cb;
    OffsetDiagnostics& diag;

    Eigen::MatrixX3d fn, fc;  // face normals (raw when degenerate) and centres
    BorderLoops bl;
    Pillow pil;
    Eigen::Index np = 0;
    // In both fields negative means material. The size matters as well as the sign, since
    // first_cut_point interpolates between the values of two points.
    std::vector<double> side, foot;  // per pillow point: the side vote and the border foot field
    std::vector<char> kept;          // per pillow point, after the first classification
    BorderOutField of;
    Chained first;                   // the first cut
    std::vector<V3s> wl;             // the waterline loops fitted onto the ideal curve
    std::vector<char> wl_closed;
    std::vector<V3s> guides;
    std::vector<char> hairpin;  // all fitted points end to end
    std::vector<double> cutv;   // per pillow point: the guided cut's value
    std::vector<char> kept2;    // per pillow point, after the guided cut
    Chained fin;                // the final cut

    void measure_patch() {
        if (nf == 0) throw Failure{MSG_NO_BORDER, {}};
        // Later steps index by these numbers without a check, so a bad one must stop here;
        // compute_offset_cap reports it through MSG_FAILED.
        for (Eigen::Index f = 0; f < nf; ++f)
            for (int k = 0; k < 3; ++k)
                if (PF(f, k) < 0 || PF(f, k) >= PV.rows()) throw std::invalid_argument("a face names a missing point");
        fn.resize(nf, 3);
        fc.resize(nf, 3);
        for (Eigen::Index f = 0; f < nf; ++f) {
            const Vector3d a = row(PV, PF(f, 0)), b = row(PV, PF(f, 1)), c = row(PV, PF(f, 2));
            Vector3d n = (b - a).cross(c - a);
            // The cross product of a sliver is too short to give a direction; left unscaled, it
            // adds next to nothing to the side vote.
            if (n.norm() >= 1e-10) n.normalize();
            fn.row(f) = n.transpose();
            fc.row(f) = ((a + b + c) / 3.0).transpose();
        }
    }

    // 1. Distance field and pillow.
    void make_pillow() {
        stage(cb, core::text_key("offset progress", "Computing distance field...").data());
        bl = _border_loops(PF);
        if (bl.edge_face.empty()) throw Failure{MSG_NO_BORDER, {}};
        const PillowGrid grid = pillow_grid(fc, R, s);
        // Recorded ahead of the limit check, so the caller can read the step and the sample count
        // even when the grid is refused.
        diag.step = s;
        // The count is a double and may exceed what a signed 64-bit integer holds (about 9.22e18);
        // the cap keeps the cast defined.
        diag.grid_samples = std::int64_t(std::min(grid.samples, 9e18));
        // Refused before build_pillow does any work. The message gives millions, at least 1, since
        // 300,000 samples would otherwise round to 0.
        if (grid.samples > double(cb.max_grid_samples))
            throw Failure{MSG_TOO_FINE,
                          {{"step", s},
                           {"samples", (long long)std::max(1.0, std::round(grid.samples / 1e6))},
                           {"limit", (long long)(cb.max_grid_samples / 1'000'000)}}};
        pil = build_pillow(fc, R, s, grid);
        cancel_point(cb);
        if (pil.F.rows() == 0) throw Failure{MSG_EMPTY, {}};
        np = pil.V.rows();
        logger().debug("pillow: ", np, " points, ", pil.F.rows(), " triangles, step ", s);
    }

    // 2a. Side vote; 2b. border foot field.
    void vote_sides() {
        stage(cb, core::text_key("offset progress", "Classifying the pillow...").data());
        const geom::KdTree centre_tree(fc);
        // A patch with fewer faces than SIGN_KNN votes with all of them.
        const std::size_t k = std::size_t(std::min<Eigen::Index>(SIGN_KNN, nf));
        side.assign(static_cast<std::size_t>(np), 0.0);
        // Starts as material, so a point with no border face among its nearest is judged by the
        // side vote alone.
        foot.assign(static_cast<std::size_t>(np), -1.0);

        of = _border_out_field(PV, PF, fn, bl);
        // Inverse of of.point: leads from a patch point to its entry in the out field, or to -1 if
        // it has none.
        std::vector<int> out_of_point(std::size_t(PV.rows()), -1);
        for (std::size_t i = 0; i < of.point.size(); ++i) out_of_point[std::size_t(of.point[i])] = int(i);
        std::vector<std::vector<int>> face_border_pts(static_cast<std::size_t>(nf));
        // Both ends of a border edge go to the face that owns it. A corner between two border
        // edges of one face is listed twice and so counts double in the foot field.
        for (const auto& [e, f] : bl.edge_face) {
            face_border_pts[std::size_t(f)].push_back(e.first);
            face_border_pts[std::size_t(f)].push_back(e.second);
        }
        // Each range writes only its own entries of side and foot and merely reads the shared
        // data, so no lock is needed.
        core::parallel_ranges(static_cast<std::size_t>(np), 4096, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) {
                const Vector3d x = row(pil.V, Eigen::Index(i));
                const auto hits = centre_tree.k_nearest(x, k);
                double sv = 0.0, fv = 0.0;
                bool near_border = false;
                for (const auto& h : hits) {
                    // Weighting by the inverse squared distance lets the nearest faces decide; the
                    // 1e-9 avoids a division by zero for a point lying on a centre.
                    const double w = 1.0 / (h.distance * h.distance + 1e-9);
                    // Height over the face's plane, signed by its normal: a point 2 straight
                    // behind a centre has weight 1/4 and adds about -0.5.
                    sv += w * (x - row(fc, h.index)).dot(fn.row(h.index).transpose());
                    for (const int p : face_border_pts[std::size_t(h.index)]) {
                        near_border = true;
                        const int o = out_of_point[std::size_t(p)];
                        if (o < 0) continue;
                        const Vector3d d = x - row(PV, p);
                        // Positive where x lies beyond the border point along its out direction,
                        // fading with distance: for a unit direction, a point 2 away straight
                        // along it adds 2/4 = 0.5.
                        fv += d.dot(of.out[std::size_t(o)]) / (d.squaredNorm() + 1e-9);
                    }
                }
                side[i] = sv;
                if (near_border) foot[i] = fv;
            }
        });
    }

    // Kept: material by both the side vote and the foot field; whether any is.
    bool classify() {
        bool any = false;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            // Strictly below zero in both fields, so a value of exactly 0 counts as void.
            kept[i] = side[i] < 0 && foot[i] < 0;
            any = any || kept[i];
        }
        return any;
    }

    // 2c. Classification with noise islands.
    void classify_with_islands() {
        kept.assign(static_cast<std::size_t>(np), 0);
        // The answer is ignored here, since the island changes may still add or remove material.
        classify();
        {
            const auto ch = island_changes(pil.F, np, kept);
            for (std::size_t i = 0; i < ch.size(); ++i) {
                // One positive field is enough to drop a point, while keeping one takes two
                // negative fields. Only signs change, so the magnitudes still steer the
                // interpolation in first_cut_point.
                if (ch[i] == 1) side[i] = std::abs(side[i]);
                if (ch[i] == 2) {
                    side[i] = -std::abs(side[i]);
                    foot[i] = -std::abs(foot[i]);
                }
            }
        }
        // Flags are derived afresh from the changed fields, so both agree again before the cut
        // relies on them.
        if (!classify()) throw Failure{MSG_NO_NAPPE, {}};
        cancel_point(cb);
    }

    // Finds the zero of the field that separates p from q by linear interpolation; if both fields
    // do, the foot field wins. When the foot signs agree, both are negative because one of the two
    // points is kept, so the side values must differ in sign. With vp = -1 and vq = 3, t = -1 / -4
    // = 0.25, a quarter of the way from p to q.
    Vector3d first_cut_point(int p, int q) const {
        const bool foot_cross = (foot[std::size_t(p)] < 0) != (foot[std::size_t(q)] < 0);
        const double vp = foot_cross ? foot[std::size_t(p)] : side[std::size_t(p)];
        const double vq = foot_cross ? foot[std::size_t(q)] : side[std::size_t(q)];
        const double den = vp - vq;
        const double t = den != 0 ? vp / den : 0.5;
        return Vector3d(row(pil.V, p) + t * (row(pil.V, q) - row(pil.V, p)));
    }

    // 3. First cut along the waterline.
    void cut_waterline() {
        stage(cb, core::text_key("offset progress", "Cutting along the waterline...").data());
        first = split_and_chain(pil.F, kept, [this](int p, int q) { return first_cut_point(p, q); });
        resolve_micro_rings();
    }

    // A micro ring of the first cut whose pocket on one side is small and has an inner point
    // is resolved by moving that pocket to the other side; the cut is then made again.
    void resolve_micro_rings() {
        const auto adj = face_adjacency(pil.F);
        const auto vf = vertex_faces(pil.F, np);
        // 1 sends a point to void and 2 to material, the same code as in island_changes.
        std::vector<std::int8_t> marks(static_cast<std::size_t>(np), 0);
        bool resolved_any = false;
        for (const ChainLoop& loop : first.loops) {
            if (!loop.closed || int(loop.keys.size()) > MICRO_RING_PTS) continue;
            // The ring's own triangles form the wall between its two sides, which the flood below
            // must not cross.
            std::vector<char> in_s(std::size_t(pil.F.rows()), 0);
            for (const int mi : loop.tris) in_s[std::size_t(first.mixed[std::size_t(mi)].tri)] = 1;
            std::vector<int> seeds[2];  // material, void
            for (const int mi : loop.tris)
                for (const int g : adj[std::size_t(first.mixed[std::size_t(mi)].tri)]) {
                    if (in_s[std::size_t(g)]) continue;
                    // A neighbour may itself be cut by another ring, so the majority of its
                    // corners decides: two kept corners make it material.
                    int nk = 0;
                    for (int c = 0; c < 3; ++c) nk += kept[std::size_t(pil.F(g, c))];
                    seeds[nk >= 2 ? 0 : 1].push_back(g);
                }
            for (int sidei = 0; sidei < 2; ++sidei) {
                if (seeds[sidei].empty()) continue;
                std::vector<char> seen(std::size_t(pil.F.rows()), 0);
                std::vector<int> pocket, stack;
                // A triangle can neighbour several ring triangles; seen lets it in once and keeps
                // the pocket's count true.
                for (const int g : seeds[sidei])
                    if (!seen[std::size_t(g)]) {
                        seen[std::size_t(g)] = 1;
                        stack.push_back(g);
                        pocket.push_back(g);
                    }
                bool large = int(pocket.size()) >= MIN_SIGN_ISLAND;
                // The flood gives up as soon as the pocket reaches MIN_SIGN_ISLAND triangles, so
                // the large side of a ring costs little.
                while (!stack.empty() && !large) {
                    const int g = stack.back();
                    stack.pop_back();
                    for (const int h : adj[std::size_t(g)]) {
                        if (seen[std::size_t(h)] || in_s[std::size_t(h)]) continue;
                        seen[std::size_t(h)] = 1;
                        pocket.push_back(h);
                        stack.push_back(h);
                        if (int(pocket.size()) >= MIN_SIGN_ISLAND) {
                            large = true;
                            break;
                        }
                    }
                }
                if (large) continue;
                std::vector<char> region(std::size_t(pil.F.rows()), 0);
                for (const int g : pocket) region[std::size_t(g)] = 1;
                for (const int mi : loop.tris) region[std::size_t(first.mixed[std::size_t(mi)].tri)] = 1;
                std::vector<int> interior;
                for (const int g : pocket)
                    for (int c = 0; c < 3; ++c) {
                        const int v = pil.F(g, c);
                        bool all = true;
                        // A point qualifies only if every face around it lies in the pocket or the
                        // ring, so moving it alters no triangle outside them.
                        for (const int h : vf[std::size_t(v)]) all = all && region[std::size_t(h)];
                        if (all) interior.push_back(v);
                    }
                if (interior.empty()) {
                    logger().debug("micro ring pocket without interior vertex left as it is");
                    continue;
                }
                for (const int v : interior) marks[std::size_t(v)] = sidei == 0 ? 1 : 2;
                resolved_any = true;
                // One side is enough. The material pocket is tried first, and the void one only if
                // the first was absent, too large or without an inner point.
                break;
            }
        }
        if (!resolved_any) return;
        // Applied once all rings have been looked at, so that each is judged against the same
        // flags and the same first cut.
        for (std::size_t i = 0; i < marks.size(); ++i) {
            if (marks[i] == 1) side[i] = std::abs(side[i]);
            if (marks[i] == 2) {
                side[i] = -std::abs(side[i]);
                foot[i] = -std::abs(foot[i]);
            }
        }
        classify();
        // The old loops, keys and cut points no longer fit the changed flags, so the whole cut is
        // replaced.
        first = split_and_chain(pil.F, kept, [this](int p, int q) { return first_cut_point(p, q); });
    }

    // 4. Fitting the waterline onto the ideal curve.
    void fit_waterline() {
        // The ideal curve holds each border point moved back by R against its normal: with R = 3,
        // a point at z = 10 with normal +z gives z = 7.
        Eigen::MatrixX3d ideal(Eigen::Index(of.point.size()), 3);
        for (std::size_t i = 0; i < of.point.size(); ++i)
            ideal.row(Eigen::Index(i)) = (row(PV, of.point[i]) - R * of.normal[i]).transpose();
        {
            const geom::KdTree ideal_tree(ideal);
            for (const ChainLoop& loop : first.loops) {
                const std::size_t n = loop.keys.size();
                // P moves, P0 remembers the first cut for the open ends, and e0 and ev are the
                // start and span of the pillow edge each point must stay on.
                V3s P(n), P0(n), e0(n), ev(n);
                for (std::size_t i = 0; i < n; ++i) {
                    P[i] = P0[i] = first.cut.at(loop.keys[i]);
                    e0[i] = row(pil.V, loop.keys[i].first);
                    ev[i] = row(pil.V, loop.keys[i].second) - e0[i];
                }
                // Shorter loops, and loops with no ideal point to aim at, pass on with their first
                // cut points.
                if (n >= 5 && ideal.rows() > 0) {
                    auto project = [&](std::size_t i, const Vector3d& target) {
                        double t = (target - e0[i]).dot(ev[i]) / (ev[i].squaredNorm() + 1e-18);
                        // Keeps the point away from the edge's ends. On an edge from x = 0 to x =
                        // 2, a target at x = 3 gives t = 1.5, clamped to 0.95, so the point lands
                        // at x = 1.9.
                        t = std::clamp(t, 0.05, 0.95);
                        return Vector3d(e0[i] + t * ev[i]);
                    };
                    for (int pass = 0; pass < TRAIT_SMOOTH_PASSES; ++pass)
                        for (std::size_t i = 0; i < n; ++i) P[i] = project(i, row(ideal, ideal_tree.nearest(P[i]).index));
                    // Each point blends half of itself with a quarter of each neighbour, then
                    // returns to its edge. Q is separate so that all points read the positions
                    // from before the pass.
                    for (int pass = 0; pass < 2; ++pass) {
                        V3s Q(n);
                        for (std::size_t i = 0; i < n; ++i) {
                            // At the end of an open chain the point itself stands in for the
                            // missing neighbour.
                            const Vector3d& prev = loop.closed ? P[(i + n - 1) % n] : P[i == 0 ? 0 : i - 1];
                            const Vector3d& next = loop.closed ? P[(i + 1) % n] : P[i + 1 == n ? i : i + 1];
                            Q[i] = project(i, 0.5 * P[i] + 0.25 * (prev + next));
                        }
                        if (!loop.closed) {
                            // Open ends go back to where the first cut put them, undoing the pull
                            // towards the ideal curve.
                            Q.front() = P0.front();
                            Q.back() = P0.back();
                        }
                        P.swap(Q);
                    }
                }
                // One entry per loop of the first cut, in the same order, even for loops left
                // unfitted; guides and wl_closed are matched to it by index.
                wl.push_back(std::move(P));
                wl_closed.push_back(loop.closed);
            }
        }
        if (wl.empty()) throw Failure{MSG_NO_RIM, {}};
        cancel_point(cb);
    }

    // 5. Guide.
    void build_guides() {
        stage(cb, core::text_key("offset progress", "Building the guide...").data());
        const double g = TRAIT_STEP_RATIO * s;
        for (std::size_t l = 0; l < wl.size(); ++l) {
            if (wl[l].size() < 5) {
                guides.push_back(wl[l]);
                // Short loops add their marks too, because guided_cut reads hairpin with indices
                // into wl_all, which holds the points of every loop end to end.
                hairpin.insert(hairpin.end(), wl[l].size(), 0);
                continue;
            }
            const auto mask = _danger_mask(wl[l], wl_closed[l], g);
            guides.push_back(_hybrid_guide(wl[l], wl_closed[l], mask, g));
            hairpin.insert(hairpin.end(), mask.begin(), mask.end());
        }
    }

    // 6. Guided cut.
    void guided_cut() {
        stage(cb, core::text_key("offset progress", "Cutting along the guide...").data());
        // The side directions below read the normal of whichever pillow point is nearest, so each
        // point needs one.
        if (pil.N.rows() != np) throw OffsetError("iso surface has no point normals");
        const geom::KdTree pillow_tree(pil.V);
        std::vector<V3s> lateral(guides.size());
        std::vector<Eigen::MatrixX3d> guide_mats(guides.size());
        for (std::size_t l = 0; l < guides.size(); ++l) {
            const V3s& G = guides[l];
            const std::size_t n = G.size();
            guide_mats[l] = to_matrix(G);
            lateral[l].resize(n);
            // The guide's direction at a point runs from its previous to its next point, or along
            // the one adjoining segment at an open end. A lone point has no direction, so its
            // lateral is zero.
            for (std::size_t i = 0; i < n; ++i) {
                Vector3d t;
                if (n < 2)
                    t = Vector3d::Zero();
                else if (wl_closed[l])
                    t = G[(i + 1) % n] - G[(i + n - 1) % n];
                else
                    t = i == 0 ? G[1] - G[0] : (i + 1 == n ? G[i] - G[i - 1] : G[i + 1] - G[i - 1]);
                if (t.norm() > 1e-12) t.normalize();
                // Perpendicular to both the guide and the pillow's normal, so it points across the
                // guide along the surface. Which side it favours depends on the way the loop runs;
                // the flip below settles that.
                Vector3d lat = t.cross(row(pil.N, pillow_tree.nearest(G[i]).index));
                if (lat.norm() > 1e-12) lat.normalize();
                lateral[l][i] = lat;
            }
        }
        // The loop of each fitted point and the guide point nearest to it, so that one lookup in
        // wl_tree leads a pillow point to its place on the guide.
        std::vector<int> wl_loop, wl_anchor;  // per fitted point
        V3s wl_all;
        for (std::size_t l = 0; l < wl.size(); ++l) {
            const geom::KdTree gt(guide_mats[l]);
            for (const Vector3d& p : wl[l]) {
                wl_all.push_back(p);
                wl_loop.push_back(int(l));
                wl_anchor.push_back(int(gt.nearest(p).index));
            }
        }
        const geom::KdTree wl_tree(to_matrix(wl_all));
        cutv.assign(static_cast<std::size_t>(np), 0.0);
        std::vector<double> dist(static_cast<std::size_t>(np));
        std::vector<int> corridor_wp(static_cast<std::size_t>(np), -1);
        const double corridor = TRAIT_CORRIDOR_RATIO * s;
        core::parallel_ranges(static_cast<std::size_t>(np), 4096, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) {
                const Vector3d x = row(pil.V, Eigen::Index(i));
                const auto h = wl_tree.nearest(x);
                dist[i] = h.distance;
                // Near the guide the value is the signed offset across it, which moves the cut
                // onto the guide. Further away, or beside a hairpin point, it is the plain
                // distance signed by the first classification: a kept point 2 away gets -2.
                if (h.distance < corridor && !hairpin[std::size_t(h.index)]) {
                    corridor_wp[i] = int(h.index);
                    const int l = wl_loop[std::size_t(h.index)], a = wl_anchor[std::size_t(h.index)];
                    cutv[i] = (x - guides[std::size_t(l)][std::size_t(a)]).dot(lateral[std::size_t(l)][std::size_t(a)]);
                } else {
                    cutv[i] = kept[i] ? -h.distance : h.distance;
                }
            }
        });
        {
            // Collects the values of the kept points in each loop's corridor, to find out whether
            // that loop's laterals point towards material or away from it.
            std::vector<std::vector<double>> kept_lat(wl.size());
            for (std::size_t i = 0; i < std::size_t(np); ++i)
                if (corridor_wp[i] >= 0 && kept[i]) kept_lat[std::size_t(wl_loop[std::size_t(corridor_wp[i])])].push_back(cutv[i]);
            std::vector<char> flip(wl.size(), 0);
            for (std::size_t l = 0; l < wl.size(); ++l) {
                if (kept_lat[l].empty()) {
                    logger().warning("waterline loop ", l, ": no kept vertex in its corridor; its sign is left as it is");
                    continue;
                }
                // Kept points should be negative, and the median ignores a few strays: 0.4, 0.3
                // and -0.1 give 0.3, so every corridor value of that loop changes sign, those of
                // void points included.
                flip[l] = core::median(kept_lat[l]) > 0;
            }
            for (std::size_t i = 0; i < std::size_t(np); ++i)
                if (corridor_wp[i] >= 0 && flip[std::size_t(wl_loop[std::size_t(corridor_wp[i])])]) cutv[i] = -cutv[i];
        }
        kept2.assign(static_cast<std::size_t>(np), 0);
        for (std::size_t i = 0; i < kept2.size(); ++i) kept2[i] = cutv[i] < 0;
        {
            const auto ch = island_changes(pil.F, np, kept2);
            for (std::size_t i = 0; i < ch.size(); ++i) {
                // The value is changed and not just the flag, because kept2 is derived from it
                // again below and the final split interpolates it.
                if (ch[i] == 1) cutv[i] = std::abs(cutv[i]);
                if (ch[i] == 2) cutv[i] = -std::abs(cutv[i]);
            }
        }
        bool any_kept = false;
        for (std::size_t i = 0; i < kept2.size(); ++i) {
            kept2[i] = cutv[i] < 0;
            any_kept = any_kept || kept2[i];
        }
        if (!any_kept) throw Failure{MSG_NO_NAPPE, {}};
    }

    // 7. Exact split of the cut triangles.
    void final_split() {
        // The same interpolation as in first_cut_point, on a single field. kept2 follows the sign
        // of cutv, so on a cut edge the signs differ and t stays between 0 and 1.
        auto cut_point2 = [&](int p, int q) {
            const double cp = cutv[std::size_t(p)], cq = cutv[std::size_t(q)];
            const double den = cp - cq;
            const double t = den != 0 ? cp / den : 0.5;
            return Vector3d(row(pil.V, p) + t * (row(pil.V, q) - row(pil.V, p)));
        };
        fin = split_and_chain(pil.F, kept2, cut_point2);
        // Ends of chains that did not close are reported in the diagnostics, but do not stop the
        // build here.
        for (const EdgeKey& k : fin.open_ends) diag.open_ends.push_back(fin.cut.at(k));
        if (fin.loops.size() != wl.size())
            logger().warning("final cut has ", fin.loops.size(), " loop(s) for ", wl.size(), " guide loop(s)");
        if (fin.loops.empty()) throw Failure{MSG_NO_RIM, {}};
        cancel_point(cb);
    }

    // 8. Collar; every rim left unstitched is reported.
    std::vector<Tri3> stitch_collar() {
        stage(cb, core::text_key("offset progress", "Stitching the collar...").data());
        // The prefix reaches the free function; the bare name would find this member instead.
        Collar collar = offset::stitch_collar(PV, PF, fn, bl, fin, R);
        if (!collar.orphans.empty()) {
            // All centres go into the diagnostics, while the message names only the first, which
            // belongs to the largest rim.
            for (const CollarOrphan& o : collar.orphans) diag.orphan_rings.push_back(o.centre);
            const Vector3d& c = collar.orphans.front().centre;
            throw Failure{MSG_ORPHANS,
                          {{"count", (long long)collar.orphans.size()}, {"x", c[0]}, {"y", c[1]}, {"z", c[2]}}};
        }
        if (collar.strip.empty()) throw Failure{MSG_NO_COLLAR, {}};
        // A member of a local object is not moved by a plain return, so without the explicit move
        // the strip would be copied.
        return std::move(collar.strip);
    }
};

// The whole build; throws Failure for every reported outcome.
geom::IndexedMesh build(const geom::IndexedMesh& patch, double R, double s, const OffsetCallbacks& cb,
                        OffsetDiagnostics& diag) {
    // Lives until sew_cap has returned, since the pillow, the final cut and the flags are read
    // straight from it.
    Build b(patch, R, s, cb, diag);
    b.measure_patch();
    b.make_pillow();
    b.vote_sides();
    b.classify_with_islands();
    b.cut_waterline();
    b.fit_waterline();
    b.build_guides();
    b.guided_cut();
    b.final_split();
    const std::vector<Tri3> collar = b.stitch_collar();
    cancel_point(cb);
    stage(cb, core::text_key("offset progress", "Sewing the cap...").data());
    return sew_cap(b.pil.V, b.pil.F, b.fin, b.kept2, collar);
}

}  // namespace

// No value, or 0, selects the automatic step. A requested one is held between the minimum and half
// the offset: with R = 4, a request of 5 becomes 2.
double grid_step(double R, std::optional<double> res) {
    if (!res || *res == 0.0) return R / SPACING_RATIO;
    return std::clamp(*res, MIN_RESOLUTION_MM, R / 2.0);
}

// Proposes a change for each point: 1 from kept to void, 2 from void to kept, 0 for none. Points
// joined by edges of equal flag form a region, and all regions are judged by the flags passed in,
// which stay untouched; the caller applies the result to its own fields.
std::vector<std::int8_t> island_changes(const Eigen::MatrixX3i& tris, Eigen::Index n, const std::vector<char>& kept) {
    Dsu dsu(static_cast<std::size_t>(n));
    std::vector<char> touches(static_cast<std::size_t>(n), 0);
    for (Eigen::Index t = 0; t < tris.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            const int a = tris(t, k), b = tris(t, (k + 1) % 3);
            if (kept[std::size_t(a)] == kept[std::size_t(b)])
                dsu.unite(a, b);
            else
                touches[std::size_t(a)] = touches[std::size_t(b)] = 1;
        }
    std::vector<int> size(static_cast<std::size_t>(n), 0);
    // Whether any point of the region has an edge to a point of the other flag; stored at the
    // region's root, like its size.
    std::vector<char> region_touches(static_cast<std::size_t>(n), 0);
    for (Eigen::Index v = 0; v < n; ++v) {
        const int r = dsu.find(int(v));
        ++size[std::size_t(r)];
        if (touches[std::size_t(v)]) region_touches[std::size_t(r)] = 1;
    }
    std::vector<std::int8_t> change(static_cast<std::size_t>(n), 0);
    for (Eigen::Index v = 0; v < n; ++v) {
        const int r = dsu.find(int(v));
        // Large regions stay. A small kept region turns void in any case, but a small void one is
        // filled only if it borders on kept points, so a separate void piece stays void.
        if (size[std::size_t(r)] >= MIN_SIGN_ISLAND) continue;
        if (kept[std::size_t(v)])
            change[std::size_t(v)] = 1;
        else if (region_touches[std::size_t(r)])
            change[std::size_t(v)] = 2;
    }
    return change;
}

OffsetResult compute_offset_cap(const geom::IndexedMesh& patch, double R, const OffsetCallbacks& cb,
                                std::optional<double> resolution_mm) {
    OffsetResult res;
    // Clears the cap but leaves the diagnostics, so a failed result still carries what the build
    // recorded before it stopped.
    auto fail = [&](std::string key, core::TextArgs args) {
        res.ok = false;
        res.cap.reset();
        res.message = key;
        // If the text cannot be formatted, the message stays the raw key.
        try {
            res.message = core::format_text(key, args);
        } catch (const std::exception&) {
        }
        res.key = std::move(key);
        res.args = std::move(args);
        return res;
    };
    // Written as a negation so that NaN is refused along with zero and negative offsets.
    if (!(R > 0)) return fail(MSG_R, {});
    try {
        // The count serves the log alone, so an exception here becomes a warning and the build
        // still runs.
        smart_select::FaceArray fa = patch.F;
        logger().info("patch: ", smart_select::count_incoherent_edges(fa, patch.V.rows()), " incoherent edge(s)");
    } catch (const std::exception& e) {
        logger().warning("incoherent-edge count failed: ", e.what());
    }
    try {
        const double s = grid_step(R, resolution_mm);
        // The diagnostics are filled in place while the build runs, so they survive a throw; the
        // cap is set only on success.
        geom::IndexedMesh cap = build(patch, R, s, cb, res.diag);
        res.cap = std::move(cap);
        res.ok = true;
        return res;
    } catch (const Failure& f) {
        if (f.key == CANCELED) logger().info("offset build canceled");
        return fail(f.key, f.args);
    } catch (const OffsetError& e) {
        // Handlers are tried in order, so this one and the memory one must stand before the
        // general std::exception.
        return fail(e.what(), {});
    } catch (const std::bad_alloc&) {
        return fail(MSG_FAILED, {{"error", std::string("out of memory")}});
    } catch (const std::exception& e) {
        return fail(MSG_FAILED, {{"error", std::string(e.what())}});
    }
}

// Gives other offsets in the order to try them, rounded to halves and clamped to the allowed
// range. Before clamping, 1.3 leads to 2.5, 4, 2, 5 and 0.5: the first from 2 * 1.3 = 2.6, rounded
// to 2.5.
std::vector<double> offsets_to_try(double failed) {
    std::vector<double> out;
    // Zero, negative, NaN and infinite inputs give an empty list, so no build is tried.
    if (!(failed > 0) || !std::isfinite(failed)) return out;
    for (const double k : {2.0, 3.0, 1.5, 4.0, 0.5}) {
        const double v = std::clamp(std::round(2.0 * k * failed) / 2.0, OFFSET_MIN_MM, OFFSET_MAX_MM);
        // Rounding and clamping can make two factors meet, or lead back to the failed offset; such
        // values are left out to save a useless build.
        if (v != failed && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return out;
}

// Returns the first offset that builds, not its cap. Each try is a full build, so this can take
// several times as long as one.
std::optional<double> offset_that_works(const geom::IndexedMesh& patch, double failed, const OffsetCallbacks& cb,
                                        std::optional<double> resolution_mm) {
    for (const double v : offsets_to_try(failed)) {
        const OffsetResult r = compute_offset_cap(patch, v, cb, resolution_mm);
        // A cancel ends the whole search, not just the current try.
        if (r.cancelled()) return std::nullopt;
        logger().info("Offset ", v, " mm instead of ", failed, " mm: ", r.ok ? std::string("builds") : r.message);
        if (r.ok && r.cap) return v;
    }
    return std::nullopt;
}

}  // namespace morcela::offset
