/*
 * Sorts the connected parts of a face selection into rings, which separate an enclosed region from
 * the body, and ordinary parts. classify_components finds each part's border loops and passes
 * those with two or more to detect_annular_case, which matches the loops against the unselected
 * regions. The index of those regions, with one search tree each, is built when first needed and
 * shared by the later steps. A refusal discards what was found so far and returns only an error
 * text. classify_for_panel runs this once and, if the user agrees, a second time with a lower
 * threshold for the inner border.
 */
#include "extract/ring_classification.hpp"

#include "core/log.hpp"
#include "core/text_error.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/extract_files.hpp"
#include "smart_select/fill_protection.hpp"

#include <algorithm>
#include <stdexcept>

namespace morcela::extract {

namespace ss = smart_select;

// Also serves as a signal: classify_for_panel compares the error with this text before it offers
// the relaxed trial, so the text must reach it unaltered.
const char* const MSG_NO_INNER_REGION =
    core::text_key("extract",
                   "Could not find the region enclosed by the inner border curve.\nAnnular interlocking is impossible "
                   "here, use the Offset cut type.")
        .data();
const char* const MSG_MINOR_OPEN_EDGE =
    core::text_key("extract",
                   "A small border curve of this selection lies on an open edge of the\nmesh (a hole in the source "
                   "model). Repair the model first.")
        .data();
const char* const MSG_NO_OUTER_REGION =
    core::text_key("extract",
                   "The outer border curve of this selection is not attached to the rest\nof the model (open seam). "
                   "Annular interlocking is impossible here.")
        .data();
const char* const MSG_ISLAND_TOO_BIG =
    core::text_key("extract",
                   "A region enclosed by a small border curve of this selection is too\nlarge to be merged into the "
                   "ring piece. Annular interlocking is\nimpossible here.")
        .data();
const char* const MSG_NESTED =
    core::text_key("extract",
                   "Nested or overlapping ring selections detected: the region enclosed\nby one ring contains or "
                   "shares another selected ring.\nExtract them one at a time.")
        .data();
const char* const MSG_CONCENTRIC =
    core::text_key("extract",
                   "This selection has concentric border curves (a ring shape).\nInterlocking and Patch cannot close a "
                   "ring yet:\nuse the Offset cut type.")
        .data();
// Both placeholders take percentages from 0 to 100, the form in which classify_for_panel passes
// its two figures to the question callback.
const char* const MSG_RELAXED_QUESTION =
    core::text_key("extract",
                   "This selection has two border curves but was not recognized as a ring:\nthe region inside the "
                   "inner curve is bordered at {best:.0f}% by a single region ({required:.0f}% required).\nA ring "
                   "extraction may still work. Try it?\n\nNo: one patch on each curve, as before.")
        .data();

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.ring_classification"); }

// Walks both sets side by side, which needs their ids in ascending order. For {1, 4, 9} and {2, 4}
// it steps past 1 and 2 and stops at 4. An empty set shares nothing.
bool shares(const ss::FaceSet& a, const ss::FaceSet& b) {
    auto i = a.begin(), j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) return true;
        if (*i < *j)
            ++i;
        else
            ++j;
    }
    return false;
}

}  // namespace

// comps and trees run in parallel: trees[c] holds the points used by the faces of comps[c]. When
// every face is selected both stay empty, which detect_annular_case takes as no ring.
UnselIndex unselected_index(const ss::PointArray& pts, const ss::FaceArray& faces, const ss::FaceSet& selection,
                            const ss::FaceAdjacency& adj) {
    const std::size_t n = std::size_t(faces.rows());
    const ss::Mask sel = selection.mask(n);
    std::vector<ss::FaceId> rest;
    for (std::size_t f = 0; f < n; ++f)
        if (!sel[f]) rest.push_back(ss::FaceId(f));
    UnselIndex idx;
    if (rest.empty()) return idx;
    idx.comps = ss::split_into_components(ss::FaceSet::from_unsorted(std::move(rest)), adj);
    std::vector<std::uint8_t> seen(std::size_t(pts.rows()), 0);
    for (const auto& c : idx.comps) {
        std::vector<int> verts;
        for (const auto f : c)
            for (int k = 0; k < 3; ++k) {
                const int v = faces(f, k);
                // The index is checked before it is used on seen and pts; a bad one ends the
                // classification with an exception instead of an error text.
                if (v < 0 || v >= pts.rows()) throw std::invalid_argument("a face names a missing point");
                if (!seen[std::size_t(v)]) {
                    seen[std::size_t(v)] = 1;
                    verts.push_back(v);
                }
            }
        Eigen::MatrixX3d xyz(Eigen::Index(verts.size()), 3);
        for (std::size_t i = 0; i < verts.size(); ++i) {
            xyz.row(Eigen::Index(i)) = pts.row(verts[i]);
            // Only the marks this component set are cleared, so one array serves all components
            // without a full reset. A point on the border of two components thus enters both
            // trees.
            seen[std::size_t(verts[i])] = 0;
        }
        idx.trees.push_back(std::make_unique<geom::KdTree>(std::move(xyz)));
    }
    return idx;
}

// The share of loop points, each counting the same whatever its spacing, that lie within
// RING_MATCH_TOL of a point in the tree: 38 of 40 give 0.95. An empty loop, a null tree and an
// empty tree give 0 and so match nothing.
double loop_match_fraction(const ss::PointArray& loop, const geom::KdTree* tree) {
    if (loop.rows() == 0 || !tree || tree->size() == 0) return 0.0;
    std::size_t hit = 0;
    for (Eigen::Index i = 0; i < loop.rows(); ++i)
        if (tree->nearest(loop.row(i).transpose()).distance <= RING_MATCH_TOL) ++hit;
    return double(hit) / double(loop.rows());
}

std::vector<ss::BoundaryLoop> component_loops(const ss::PointArray& pts, const ss::FaceArray& faces,
                                              const ss::FaceSet& comp) {
    // The component is meshed alone, so its seam with the unselected faces becomes an open border
    // that the loop search can find.
    const geom::IndexedMesh m = plain_mesh(pts, faces, comp.ids());
    return ss::detect_boundary_loops(m.V, m.F);
}

// Has three outcomes: a ring; a message, when the shape looks like a ring but cannot be handled;
// or neither, when the part is not a ring and the caller goes on with it as ordinary. The loops
// must come sorted by decreasing area, because the first is taken as the outer border and the
// second as the inner.
AnnularOutcome detect_annular_case(const ss::PointArray& pts, const ss::FaceArray& faces, const ss::FaceSet& comp,
                                   const ss::FaceAdjacency& adj, const std::vector<ss::BoundaryLoop>& loops,
                                   const UnselIndex* given, double inner_fraction, RingDiag* diag) {
    AnnularOutcome out;
    if (!ss::ANNULAR_INTERLOCK || loops.size() < 2) return out;
    // A further loop that is large compared with the second one means more than two main borders,
    // so the part is left to the ordinary path without a message.
    for (std::size_t i = 2; i < loops.size(); ++i)
        if (loops[i].area > MINOR_LOOP_MAX_FRACTION * loops[1].area) return out;
    if (ss::split_into_components(comp, adj).size() != 1) return out;
    UnselIndex own;
    if (!given) {
        // Without a given index, only this component counts as selected. own is declared outside
        // the block so that the pointer to it stays valid.
        own = unselected_index(pts, faces, comp, adj);
        given = &own;
    }
    const UnselIndex& idx = *given;
    if (idx.comps.empty()) return out;

    const ss::PointArray& outer = loops[0].points;
    const ss::PointArray& inner = loops[1].points;
    std::vector<char> is_body(idx.comps.size(), 0);
    int best = -1;
    double best_inner = -1.0;
    bool any_body = false;
    for (std::size_t c = 0; c < idx.comps.size(); ++c) {
        const double fi = loop_match_fraction(inner, idx.trees[c].get());
        const double fo = loop_match_fraction(outer, idx.trees[c].get());
        if (fi >= RING_MATCH_FRACTION && fo >= RING_MATCH_FRACTION) return out;  // the band separates nothing
        // Several regions may border the outer loop, and all of them count as body. The head is
        // the one region among the others with the best inner match, the first on a tie; starting
        // at -1 lets even a match of 0 be recorded.
        if (fo >= RING_MATCH_FRACTION) {
            is_body[c] = 1;
            any_body = true;
        } else if (fi > best_inner) {
            best_inner = fi;
            best = int(c);
        }
    }
    // Filled before the refusals below, so that the caller can read how close the inner match came
    // when the ring is turned down.
    if (diag) {
        diag->loops = loops.size();
        diag->best_inner = best < 0 ? 0.0 : best_inner;
    }
    // Only the inner match uses the adjustable threshold; the outer one stays at
    // RING_MATCH_FRACTION in a relaxed trial too.
    if (best < 0 || best_inner < inner_fraction) {
        out.message = MSG_NO_INNER_REGION;
        return out;
    }
    if (!any_body) {
        out.message = MSG_NO_OUTER_REGION;
        return out;
    }

    RingCase rc;
    rc.outer_pts = outer;
    rc.inner_pts = inner;
    rc.head_ids = idx.comps[std::size_t(best)];
    rc.loop_kinds = {LoopKind::Outer, LoopKind::Inner};
    rc.loop_pts = {outer, inner};
    // Minor loops by decreasing area (the list is sorted so already).
    const std::size_t swallow_cap =
        std::max(SWALLOW_MIN_FACES, std::size_t(SWALLOW_MAX_FRACTION * double(comp.size())));
    std::vector<ss::FaceId> swallow;
    for (std::size_t i = 2; i < loops.size(); ++i) {
        const ss::PointArray& lp = loops[i].points;
        int free_c = -1, other_c = -1;
        for (std::size_t c = 0; c < idx.comps.size(); ++c) {
            if (loop_match_fraction(lp, idx.trees[c].get()) < RING_MATCH_FRACTION) continue;
            const bool bordered = is_body[c] || int(c) == best;
            if (!bordered && free_c < 0) free_c = int(c);
            if (bordered && other_c < 0) other_c = int(c);
        }
        // A region that is neither body nor head comes first: it is an island and its faces are
        // merged into the ring piece. Otherwise the loop belongs to the head if the first
        // bordering region found is the head, and to the body if not.
        if (free_c >= 0) {
            const ss::FaceSet& island = idx.comps[std::size_t(free_c)];
            if (island.size() > swallow_cap) {
                out.message = MSG_ISLAND_TOO_BIG;
                return out;
            }
            swallow.insert(swallow.end(), island.begin(), island.end());
            rc.loop_kinds.push_back(LoopKind::Island);
        } else if (other_c == best) {
            rc.minor_head.push_back(lp);
            rc.loop_kinds.push_back(LoopKind::Head);
        } else if (other_c >= 0) {
            rc.minor_body.push_back(lp);
            rc.loop_kinds.push_back(LoopKind::Body);
        } else {
            // No unselected region touches this loop, so nothing lies across it and it is an open
            // edge of the model itself.
            out.message = MSG_MINOR_OPEN_EDGE;
            return out;
        }
        // Each case that gets here has added one kind, which keeps loop_pts and loop_kinds in
        // step.
        rc.loop_pts.push_back(lp);
    }
    rc.swallow_ids = ss::FaceSet::from_unsorted(std::move(swallow));
    out.ring = std::move(rc);
    return out;
}

Classification classify_components(const ss::PointArray& pts, const ss::FaceArray& faces,
                                   const ss::FaceSet& selection, const ss::FaceAdjacency& adj, double inner_fraction,
                                   RingDiag* diag) {
    Classification res;
    auto fail = [&](const char* msg) {
        Classification e;
        e.error = msg;
        return e;
    };
    std::optional<UnselIndex> idx;
    for (const ss::FaceSet& comp : ss::split_into_components(selection, adj)) {
        const auto loops = component_loops(pts, faces, comp);
        if (ss::ANNULAR_INTERLOCK && loops.size() >= 2) {
            // Built from the whole selection rather than this component, so other selected parts
            // are not mistaken for body, head or island. It is built at most once per call.
            if (!idx) idx = unselected_index(pts, faces, selection, adj);
            AnnularOutcome o = detect_annular_case(pts, faces, comp, adj, loops, &*idx, inner_fraction, diag);
            if (o.ring) {
                res.rings.push_back({comp, std::move(*o.ring)});
                continue;
            }
            // One refused component refuses the whole selection: the result holds the error alone,
            // without the rings and ordinary parts already collected.
            if (!o.message.empty()) {
                Classification e;
                e.error = std::move(o.message);
                return e;
            }
        }
        if (_has_concentric_loops(loops)) return fail(MSG_CONCENTRIC);
        res.ordinary.push_back(comp);
    }
    for (std::size_t i = 0; i < res.rings.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            // Compares what each pair of rings encloses, islands included. A common face means
            // that two rings claim the same region.
            const ss::FaceSet a = ss::set_union(res.rings[i].ring.head_ids, res.rings[i].ring.swallow_ids);
            const ss::FaceSet b = ss::set_union(res.rings[j].ring.head_ids, res.rings[j].ring.swallow_ids);
            if (shares(a, b)) return fail(MSG_NESTED);
        }
    // The test above misses a ring lying inside another's enclosed region, because the inner band
    // cuts that region and the two heads are different components. Here a ring is nested if its
    // outer border runs along another ring's head.
    if (res.rings.size() >= 2 && idx) {
        for (std::size_t i = 0; i < res.rings.size(); ++i) {
            const ss::FaceSet& head = res.rings[i].ring.head_ids;
            const geom::KdTree* tree = nullptr;
            // Finds the tree that belongs to this head. Components have no face in common, so
            // holding the head's first face identifies the right one. If none is found the null
            // tree matches nothing.
            for (std::size_t c = 0; c < idx->comps.size() && !tree; ++c)
                if (idx->comps[c].size() == head.size() && !head.empty() && idx->comps[c].contains(*head.begin()))
                    tree = idx->trees[c].get();
            for (std::size_t j = 0; j < res.rings.size(); ++j)
                if (j != i && loop_match_fraction(res.rings[j].ring.outer_pts, tree) >= RING_MATCH_FRACTION)
                    return fail(MSG_NESTED);
        }
    }
    return res;
}

double inner_fraction_for(bool relaxed) { return relaxed ? RELAXED_INNER_FRACTION : RING_MATCH_FRACTION; }

Classification classify_for_panel(const ss::PointArray& pts, const ss::FaceArray& faces, const ss::FaceSet& selection,
                                  const ss::FaceAdjacency& adj, FillMode mode, bool ask, bool& relaxed,
                                  const RingQuestion& question) {
    // relaxed is both input and output. With ask the strict test always comes first; without it an
    // earlier answer, still held in relaxed, is applied again with no question.
    if (ask) relaxed = false;
    RingDiag diag;
    Classification res = classify_components(pts, faces, selection, adj, inner_fraction_for(relaxed), &diag);
    // The trial is offered only in Patch mode, for exactly two loops, when the inner match missed
    // the strict threshold but reaches the relaxed one. The refusal ended the classification, so
    // diag describes the component that was refused.
    if (!(mode == FillMode::Patch && ask && res.error == MSG_NO_INNER_REGION && diag.loops == 2 &&
          diag.best_inner >= RELAXED_INNER_FRACTION))
        return res;
    // A missing callback counts as a no.
    const bool yes = question && question(diag.best_inner * 100.0, RING_MATCH_FRACTION * 100.0);
    if (!yes) {
        logger().info("ring trial declined: one patch per border curve");
        // Declining returns a result with no rings, no ordinary parts and no error, which the
        // caller must not read as an empty selection.
        return {};
    }
    relaxed = true;
    // The second run can still be refused for other reasons, and relaxed stays true even then.
    return classify_components(pts, faces, selection, adj, RELAXED_INNER_FRACTION);
}

}  // namespace morcela::extract
