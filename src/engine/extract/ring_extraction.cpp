/*
 * Cuts a closed band out of the body as two pieces, the band and the region it encloses, by
 * capping their shared openings and sewing the caps on. The order is fixed: the inner caps are
 * sewn between the enclosed piece and the ring, and the ring that comes out of that sewing goes
 * into the second one, against the body. Open loops are counted on the three meshes before any
 * sewing, and each result is checked against those counts. Each cap comes from loop_cap, which
 * lets per-loop parameters override the general settings and falls back to a flat patch only where
 * its caller permits.
 */
#include "extract/ring_extraction.hpp"

#include "core/log.hpp"
#include "core/text_error.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/cap_tenon.hpp"
#include "extract/extract_files.hpp"
#include "geom/point_merge.hpp"

#include <Eigen/SVD>

#include <map>
#include <set>

namespace morcela::extract {

namespace ss = smart_select;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.ring_extraction"); }

void say(const StepFn& step, const std::string& text) {
    if (step) step(text);
}

// Counts open border loops for the before and after checks of the sewing. An exception from the
// detection is logged and the result is then 0, the same value a mesh without open loops gives.
std::size_t n_loops(const geom::IndexedMesh& m, const char* what) {
    std::size_t n = 0;
    try {
        n = ss::detect_boundary_loops(m.V, m.F).size();
    } catch (const std::exception& e) {
        logger().warning(what, ": loops not counted: ", e.what());
    }
    logger().debug(what, ": ", n, " open loop(s)");
    return n;
}

// Joins the caps of one sewing into a single mesh, because the sewing takes one cap mesh. A lone
// cap is moved out unchanged, so the vector's contents are spent after the call; several are
// appended and their identical points welded.
geom::IndexedMesh merged(std::vector<geom::IndexedMesh>& caps) {
    if (caps.size() == 1) return std::move(caps.front());
    std::vector<const geom::IndexedMesh*> parts;
    for (const auto& c : caps) parts.push_back(&c);
    return geom::weld_identical_points(append_meshes(parts));
}

// The fallbacks for one loop: depth, scale and swap apply only where the loop has no parameter of
// its own. The reference pointer is not owned and must outlive the call.
struct LoopCapArgs {
    const geom::IndexedMesh* reference;
    Eigen::Vector3d centroid;
    double depth, scale;
    bool swap;
    std::string label;
    bool patch_fallback;
};

// Builds the cap of one loop. Any mode but Patch tries the interlocking cap first; when that
// fails, the loop either gets a patch or the whole extraction throws, depending on patch_fallback.
geom::IndexedMesh loop_cap(const Eigen::MatrixX3d& loop, const LoopCapArgs& a, const RingSettings& s) {
    const LoopParams* p = loop_params_for(s.loop_params, loop);
    const FillMode mode = p && p->mode ? *p->mode : s.fill_mode;
    if (mode != FillMode::Patch) {
        InterlockOptions o;
        o.offset_mm = p && p->depth ? *p->depth : a.depth;
        // Conicity is a percentage taken off the full scale: 10 gives 1 - 10/100 = 0.9.
        o.scale = p && p->conicity ? 1.0 - *p->conicity / 100.0 : a.scale;
        o.swap_side = p && p->swap ? *p->swap : a.swap;
        o.direction = p ? p->direction : std::nullopt;
        o.label = a.label;
        o.isolated = true;
        o.launch = s.launch;
        if (auto cap = _build_interlocking_cap(loop, a.centroid, o)) return std::move(cap->mesh);
        if (!a.patch_fallback)
            throw AnnularError(core::text_key("extract", "Annular extract: interlocking cap failed ({label})."),
                               {{"label", a.label}});
        logger().warning(a.label, ": interlocking cap failed; patch instead");
    }
    auto patch = build_ring_patch_cap(loop, *a.reference, *a.reference, a.label + " (patch)");
    if (!patch) throw AnnularError("Annular extract: cap failed (" + a.label + ").");
    const bool tenon = p && p->tenon ? *p->tenon : s.tenon_enabled;
    // The tenon belongs to the chosen Patch mode only; a patch standing in for a failed
    // interlocking cap stays bare.
    if (mode == FillMode::Patch && tenon) {
        try {
            const Eigen::Vector3d c = patch->cap.V.colwise().mean().transpose();
            const Eigen::MatrixX3d rel = loop.rowwise() - c.transpose();
            // Singular values come in decreasing order, so the first two columns of V are the
            // directions in which the loop spreads most, in effect the axes of its plane. The
            // third, close to the loop's normal, is left out.
            const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(rel, Eigen::ComputeFullV);
            double extents = 0.0;
            for (int k = 0; k < 2; ++k) {
                const Eigen::VectorXd d = rel * svd.matrixV().col(k);
                extents += d.maxCoeff() - d.minCoeff();
            }
            const double size = p && p->tenon_size ? *p->tenon_size : s.tenon_size_pct;
            const bool invert = p && p->tenon_invert ? *p->tenon_invert : s.tenon_invert;
            const Eigen::Vector3d dir = _orient_tenon_normal(*a.reference, c, patch->normal, invert);
            std::optional<geom::IndexedMesh> t;
            // Half the sum of the two spans is their mean: a loop of 20 by 10 gives 15. A
            // direction of almost zero length or a loop without extent gets no tenon.
            if (dir.norm() >= 1e-12 && extents > 0)
                t = apply_tenon_to_meshes(patch->cap, c, dir, 0.5 * extents, TENON_BASE_RATIO * size / 100.0);
            if (t) return std::move(*t);
            logger().warning(a.label, ": tenon not made; bare patch kept");
        } catch (const std::exception& e) {
            // A tenon is optional, so a failure here costs only the tenon and the patch is still
            // returned.
            logger().warning(a.label, ": tenon failed (", e.what(), "); bare patch kept");
        }
    }
    return std::move(patch->cap);
}

}  // namespace

// Finds the cap's border from its triangles alone: an edge used by exactly one triangle is a
// border edge. Triangles 0,1,2 and 0,2,3 share edge 0-2, so the border is the other four edges and
// vertices 0 to 3. Empty input, an index out of range or a cap without border gives no match.
BorderMatch _cap_border_match(const geom::IndexedMesh& cap, const Eigen::MatrixX3d& loop) {
    BorderMatch m;
    if (cap.F.rows() == 0 || cap.V.rows() == 0 || loop.rows() == 0) return m;
    std::map<std::pair<int, int>, int> uses;
    for (Eigen::Index f = 0; f < cap.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = cap.F(f, k), b = cap.F(f, (k + 1) % 3);
            if (a < 0 || b < 0 || a >= cap.V.rows() || b >= cap.V.rows()) return m;
            // The smaller index goes first, so neighbouring triangles that run along an edge in
            // opposite directions count under one key.
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    std::set<int> border;
    for (const auto& [e, n] : uses)
        if (n == 1) border.insert({e.first, e.second});
    if (border.empty()) return m;
    std::set<std::array<double, 3>> on_loop;
    for (Eigen::Index i = 0; i < loop.rows(); ++i) on_loop.insert({loop(i, 0), loop(i, 1), loop(i, 2)});
    m.border_vertices = border.size();
    for (const int v : border) m.hits += on_loop.count({cap.V(v, 0), cap.V(v, 1), cap.V(v, 2)});
    // The count is compared with the loop's rows, repeats included: a loop listing its first point
    // again at the end has 5 rows for 4 border vertices and does not match.
    m.match = m.border_vertices == std::size_t(loop.rows()) && m.hits == m.border_vertices;
    return m;
}

// Tries the standard cap, then the outside engines, and accepts either only if its border is the
// loop itself. Gives nothing when the outside engine is unavailable or its border strays; other
// exceptions reach the caller.
std::optional<RingPatchCap> build_ring_patch_cap(const Eigen::MatrixX3d& loop, const geom::IndexedMesh& piece,
                                                 const geom::IndexedMesh& wall, const std::string& label,
                                                 const EnginePump& pump, const EngineProgress& progress) {
    if (auto std_cap = _build_one_cap(loop, piece, label)) {
        const BorderMatch m = _cap_border_match(std_cap->mesh, loop);
        if (m.match) return RingPatchCap{std::move(std_cap->mesh), std_cap->normal, "standard"};
        logger().warning(label, ": standard cap border of ", m.border_vertices, " vertices, ", m.hits,
                         " on the loop; trying the outside engines");
    }
    OutsideCap out;
    try {
        out = build_smooth_cap(loop, wall, pump, label + " smooth", progress);
    } catch (const MinareaUnavailable& e) {
        logger().warning(label, " smooth: ", e.what());
        return std::nullopt;
    }
    RingPatchCap r;
    r.cap.V = out.V;
    r.cap.F = out.F;
    r.engine = out.note ? "minarea" : "smooth";
    const BorderMatch m = _cap_border_match(r.cap, loop);
    if (!m.match) {
        logger().warning(label, " smooth: cap border leaves the loop (", m.border_vertices, " vertices, ", m.hits, " hits)");
        return std::nullopt;
    }
    // The flip must come before the normal is averaged, since the normal follows the winding of
    // the faces.
    if (_cap_needs_flip(r.cap, piece) == FlipVerdict::Flip) reverse_faces(r.cap);
    r.normal = average_normal(r.cap);
    return r;
}

// Runs the two sewings in turn and throws as soon as a loop count does not add up, so pieces are
// returned only when every check has passed.
RingPieces extract_annular_component(const WorkingData& d, const ss::FaceSet& comp, const RingCase& rc,
                                     const geom::IndexedMesh& body, const std::optional<geom::Rgb>& body_rgb,
                                     const StepFn& step, const std::string& comp_label, const RingSettings& s) {
    const ss::FaceSet ring_ids = ss::set_union(comp, rc.swallow_ids);
    if (!rc.swallow_ids.empty()) logger().info("ring", comp_label, ": ", rc.swallow_ids.size(), " island face(s) merged");
    say(step, "Building annular meshes" + comp_label + "...");
    auto mesh_of = [&](const ss::FaceSet& ids) {
        return d.face_rgb ? _build_colored_mesh(*d.pts, *d.faces, ids.ids(), *d.face_rgb, d.src_tri)
                          : plain_mesh(*d.pts, *d.faces, ids.ids());
    };
    const geom::IndexedMesh ring = mesh_of(ring_ids);
    const geom::IndexedMesh head = mesh_of(rc.head_ids);
    // These counts are the baseline for the checks below and must be taken before the first sewing
    // closes anything.
    const std::size_t head_open = n_loops(head, "enclosed piece"), ring_open = n_loops(ring, "ring"),
                      body_open = n_loops(body, "body");
    const Eigen::Vector3d head_c = head.V.colwise().mean().transpose(), ring_c = ring.V.colwise().mean().transpose();

    say(step, "Building inner interlocking cap" + comp_label + "...");
    std::vector<geom::IndexedMesh> inner;
    // The main inner loop may not fall back to a patch, while the minor loops below may: a failed
    // interlocking cap here ends the extraction.
    inner.push_back(loop_cap(rc.inner_pts, {&head, head_c, INNER_DEPTH_MM, INNER_SCALE, INNER_SWAP,
                                            "annular inner" + comp_label, false}, s));
    for (std::size_t i = 0; i < rc.minor_head.size(); ++i)
        inner.push_back(loop_cap(rc.minor_head[i], {&head, head_c, INNER_DEPTH_MM, INNER_SCALE, INNER_SWAP,
                                                    "annular minor head " + std::to_string(i) + comp_label, true}, s));
    geom::IndexedMesh inner_cap = merged(inner);
    std::optional<geom::Rgb> ring_rgb;
    if (d.face_rgb) {
        // The inner cap takes the main colour of the enclosed region. The ring's own colour is
        // kept for its side of this sewing and for the outer cap, and is set exactly when face
        // colours exist.
        _colorize_cap(inner_cap, _dominant_rgb(*d.face_rgb, rc.head_ids.ids()), d.src_tri != nullptr);
        ring_rgb = _dominant_rgb(*d.face_rgb, ring_ids.ids());
    } else {
        inner_cap.face_rgb.clear();
        inner_cap.src_tri.clear();
    }

    say(step, "Sewing inner cap" + comp_label + "...");
    const SewnMeshes first = _sew_cap_onto_meshes(head, ring, inner_cap, ring_rgb);
    // Each cap must close one loop, so the loops left plus the caps sewn must equal the loops at
    // the start. An enclosed piece with 2 loops and one minor cap must end at 0, as 0 + 2 = 2.
    const std::size_t inner_count = 1 + rc.minor_head.size();
    if (n_loops(first.piece, "enclosed piece") + inner_count != head_open)
        throw AnnularError(
            core::text_key("extract", "Annular extract: inner sew failed on the enclosed piece (open boundary left)."));
    if (n_loops(first.body, "ring") + inner_count != ring_open)
        throw AnnularError(core::text_key("extract", "Annular extract: inner sew failed on the ring (open boundary left)."));

    say(step, "Building outer interlocking cap" + comp_label + "...");
    std::vector<geom::IndexedMesh> outer;
    // The outer caps are shaped against the ring as it was before the inner sewing, with its
    // original centroid.
    outer.push_back(loop_cap(rc.outer_pts, {&ring, ring_c, s.interlock_depth, s.interlock_scale, s.interlock_swap_side,
                                            "annular outer" + comp_label, false}, s));
    for (std::size_t i = 0; i < rc.minor_body.size(); ++i)
        outer.push_back(loop_cap(rc.minor_body[i], {&ring, ring_c, INNER_DEPTH_MM, INNER_SCALE, INNER_SWAP,
                                                    "annular minor body " + std::to_string(i) + comp_label, true}, s));
    geom::IndexedMesh outer_cap = merged(outer);
    if (d.face_rgb) {
        _colorize_cap(outer_cap, *ring_rgb, d.src_tri != nullptr);
    } else {
        outer_cap.face_rgb.clear();
        outer_cap.src_tri.clear();
    }

    say(step, "Sewing outer cap" + comp_label + "...");
    // The ring enters as first.body, already carrying the inner cap; using the original ring here
    // would lose that cap.
    const SewnMeshes second = _sew_cap_onto_meshes(first.body, body, outer_cap, body_rgb);
    const std::size_t outer_count = 1 + rc.minor_body.size();
    // The baseline predates both sewings, so both cap counts are added: a ring of 4 loops with 2
    // inner and 2 outer caps must end with none.
    if (n_loops(second.piece, "ring") + inner_count + outer_count != ring_open)
        throw AnnularError(core::text_key("extract", "Annular extract: outer sew failed on the ring (open boundary left)."));
    if (n_loops(second.body, "body") + outer_count != body_open)
        throw AnnularError(core::text_key("extract", "Annular extract: outer sew failed on the body (open boundary left)."));
    return {second.body, second.piece, first.piece};
}

}  // namespace morcela::extract
