/*
 * Derives per-face masks and neighbour lists from a triangle mesh: faces that repeat another's
 * corners, faces on edges of three or more faces, unselected faces connected to the outside, and
 * the faces of a pocket that hold together with a selection. One edge pairing feeds defect_data;
 * store_defects puts the result into the selector, and twin_face_mask and defect_edge_neighbors
 * compute it on demand and hand it out. The outside mask picks seed faces near the bounding box,
 * labels the connected unselected faces, and takes every component that holds a seed. Face pairs,
 * centroids, labels and defects stay in the selector between calls, so functions taking it
 * non-const may fill them.
 */
#include "smart_select/region_masks.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/components.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <unordered_map>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 15;

const core::Logger& logger() { return core::get_logger("morcela.smart_select.region_masks"); }

// An id that is negative or past the end of the mask reads as not set, so a mask shorter than the
// faces leaves the remaining faces unselected.
bool is_set(const Mask& mask, FaceId f) { return f >= 0 && std::size_t(f) < mask.size() && mask[std::size_t(f)] != 0; }

// The faces of the non-manifold group holding each listed position.
std::unordered_map<std::int32_t, std::size_t> group_of_position(const EdgePartners& partners) {
    // The value is a group index g, the key an edge position 3 * f + s; the members of group g are
    // many[many_begin[g] .. many_begin[g + 1]). The bound g + 1 < size also covers an empty
    // many_begin.
    std::unordered_map<std::int32_t, std::size_t> at;
    for (std::size_t g = 0; g + 1 < partners.many_begin.size(); ++g)
        for (auto i = partners.many_begin[g]; i < partners.many_begin[g + 1]; ++i) at[partners.many[std::size_t(i)]] = g;
    return at;
}

// Builds one row per marked face, in ascending face order, holding the distinct other faces that
// share any edge with it, including edges of three faces or more, which FaceAdjacency does not
// link. The mask needs one entry per face, and the pairing must list its non-manifold groups.
DefectNeighbours neighbours_of(const FaceArray& faces, const EdgePartners& partners, const Mask& defect) {
    const auto groups = group_of_position(partners);
    std::vector<FaceId> ids;
    std::vector<std::int64_t> off{0};
    std::vector<FaceId> nbr;
    std::vector<FaceId> row;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        if (!defect[std::size_t(f)]) continue;
        row.clear();
        for (int s = 0; s < 3; ++s) {
            const auto p = static_cast<std::int32_t>(3 * f + s);
            const std::int32_t q = partners.partner[std::size_t(p)];
            if (q >= 0) {
                // Positions count three per face, so position 14 is slot 2 of face 4, and 14 / 3
                // gives the face.
                row.push_back(q / 3);
            } else if (q == EDGE_MANY_FACES) {
                // at() throws std::out_of_range when the pairing marks this edge as many-faced but
                // lists no group for it.
                const std::size_t g = groups.at(p);
                for (auto i = partners.many_begin[g]; i < partners.many_begin[g + 1]; ++i)
                    row.push_back(partners.many[std::size_t(i)] / 3);
            }
        }
        // A face can turn up several times, for instance a twin once per shared edge, and a group
        // also contains f itself; sorting, unique and the erase leave each other face once.
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        std::erase(row, FaceId(f));
        ids.push_back(FaceId(f));
        nbr.insert(nbr.end(), row.begin(), row.end());
        off.push_back(std::int64_t(nbr.size()));
    }
    return DefectNeighbours(std::move(ids), std::move(off), std::move(nbr));
}

using SortedTriple = std::array<VertexId, 3>;
// Identifies a face by its corners regardless of winding or starting corner: (5, 2, 9) and (9, 2,
// 5) both give (2, 5, 9).
SortedTriple sorted_triple(const FaceArray& faces, Eigen::Index f) {
    SortedTriple t{faces(f, 0), faces(f, 1), faces(f, 2)};
    std::sort(t.begin(), t.end());
    return t;
}

// Marks the faces among candidates whose sorted triple equals another candidate's.
void mark_equal_triples(const FaceArray& faces, std::vector<FaceId> candidates, Mask& out) {
    // Sorting by triple puts equal faces next to each other, so comparing neighbours in the list
    // is enough to mark every member of a run, however long. The id breaks ties and fixes the
    // order.
    std::sort(candidates.begin(), candidates.end(), [&](FaceId a, FaceId b) {
        const auto ta = sorted_triple(faces, a), tb = sorted_triple(faces, b);
        return ta != tb ? ta < tb : a < b;
    });
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i)
        if (sorted_triple(faces, candidates[i]) == sorted_triple(faces, candidates[i + 1]))
            out[std::size_t(candidates[i])] = out[std::size_t(candidates[i + 1])] = 1;
}

}  // namespace

// Compares all faces with each other through the sort, so every copy is marked, the lowest one
// included.
Mask duplicate_face_mask(const FaceArray& faces) {
    Mask out(std::size_t(faces.rows()), 0);
    std::vector<FaceId> all(out.size());
    for (std::size_t f = 0; f < all.size(); ++f) all[f] = FaceId(f);
    mark_equal_triples(faces, std::move(all), out);
    return out;
}

Mask nonmanifold_face_mask(const FaceArray& faces) {
    Mask out(std::size_t(faces.rows()), 0);
    if (faces.rows() == 0) return out;
    const EdgePartners partners = pair_face_edges(faces, true);
    core::parallel_ranges(out.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f)
            for (std::size_t s = 0; s < 3; ++s) out[f] |= partners.partner[3 * f + s] == EDGE_MANY_FACES;
    });
    return out;
}

// The pairing is skipped, and an empty result returned, when there are no faces, the mask length
// differs from the face count, or nothing is marked.
DefectNeighbours defect_neighbors(const FaceArray& faces, const Mask& defect_mask) {
    if (faces.rows() == 0 || defect_mask.size() != std::size_t(faces.rows()) ||
        std::none_of(defect_mask.begin(), defect_mask.end(), [](std::uint8_t m) { return m != 0; }))
        return {};
    return neighbours_of(faces, pair_face_edges(faces, true, true), defect_mask);
}

// Computes twins, scars (faces with an edge of three faces or more), their union and the
// neighbours of that union. The flags are written as 0 or 1 exactly, which the counting in
// store_defects relies on. The partners must belong to these faces and list the non-manifold
// groups.
DefectData defect_data(const FaceArray& faces, const EdgePartners& partners) {
    const auto n = std::size_t(faces.rows());
    DefectData out;
    out.twins.assign(n, 0);
    out.scars.assign(n, 0);
    std::vector<FaceId> scar_faces;
    std::atomic<bool> any{false};
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        // Collected locally so that the shared atomic is written at most once per range.
        bool here = false;
        for (std::size_t f = b; f < e; ++f) {
            const std::int32_t* q = &partners.partner[3 * f];
            const bool scar = q[0] == EDGE_MANY_FACES || q[1] == EDGE_MANY_FACES || q[2] == EDGE_MANY_FACES;
            out.scars[f] = scar;
            // All three edges shared with one other face: that face has the same corners.
            out.twins[f] = q[0] >= 0 && q[1] >= 0 && q[2] >= 0 && q[0] / 3 == q[1] / 3 && q[1] / 3 == q[2] / 3 &&
                           std::size_t(q[0] / 3) != f;
            here |= scar || out.twins[f];
        }
        if (here) any = true;
    });
    if (any) {
        // A twin with an edge of three faces or more: both are scar faces; compared among those.
        for (std::size_t f = 0; f < n; ++f)
            if (out.scars[f]) scar_faces.push_back(FaceId(f));
        // Faces with equal corners share all three edges. If each edge has just those two faces,
        // the loop above found them; otherwise some edge has three or more and both faces are
        // scars, so the sort can be limited to scars.
        mark_equal_triples(faces, std::move(scar_faces), out.twins);
    }
    if (!any) {
        // The mask still gets full length, because twin_face_mask treats a length other than the
        // face count as not computed.
        out.defects.assign(n, 0);
        return out;
    }
    out.defects.resize(n);
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) out.defects[f] = out.twins[f] | out.scars[f];
    });
    out.neighbours = neighbours_of(faces, partners, out.defects);
    return out;
}

// The selector's _twin_mask receives the union of twins and scars, not the twins alone. Counting
// and logging come before the moves, which empty the masks.
void store_defects(SmartSelector& s, DefectData data, double seconds) {
    const auto count = [](const Mask& m) {
        std::atomic<std::int64_t> total{0};
        core::parallel_ranges(m.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            total += std::count(m.begin() + std::ptrdiff_t(b), m.begin() + std::ptrdiff_t(e), std::uint8_t(1));
        });
        return total.load();
    };
    logger().info("[SmartSelector] defect faces: ", count(data.defects), " (twins ", count(data.twins),
                  ", edges of 3+ faces ", count(data.scars), ") in ", seconds * 1000.0, " ms");
    s._twin_mask = std::move(data.defects);
    s._defect_nbrs = std::move(data.neighbours);
}

// Returns null for a mesh without faces, otherwise a pointer into the selector that holds until
// _twin_mask is replaced or reset. A stored result is reused as long as its length matches the
// face count, so changing faces at an equal count does not trigger a new computation.
const Mask* twin_face_mask(SmartSelector& s) {
    if (s._faces.rows() == 0) return nullptr;
    if (!s._twin_mask || s._twin_mask->size() != s.face_count() || !s._defect_nbrs) {
        const auto start = std::chrono::steady_clock::now();
        DefectData data = defect_data(s._faces, pair_face_edges(s._faces, true, true));
        store_defects(s, std::move(data), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return &*s._twin_mask;
}

// Calls twin_face_mask first because that fills _defect_nbrs; without faces it refers to a shared
// empty object instead.
const DefectNeighbours& defect_edge_neighbors(SmartSelector& s) {
    static const DefectNeighbours none;
    if (!twin_face_mask(s)) return none;
    return *s._defect_nbrs;
}

// Labels each unselected face with the lowest face of its connected component over two-face edges,
// and selected faces with -1. The result is cached for one mask at a time; a caller's shared
// pointer keeps its labels alive after the cache moves on to another mask.
std::shared_ptr<const UnselLabels> _unsel_component_labels(SmartSelector& s, const Mask& sel_mask) {
    const std::size_t n = s.face_count();
    // One bit per mask entry, then a last word with the length: 70 entries take (70 + 63) / 64 = 2
    // words plus 1. The length separates masks of different size whose bits agree, and comparing
    // the full key rules out collisions.
    std::vector<std::uint64_t> key((sel_mask.size() + 63) / 64 + 1, 0);
    key.back() = sel_mask.size();
    for (std::size_t i = 0; i < sel_mask.size(); ++i)
        if (sel_mask[i]) key[i / 64] |= std::uint64_t(1) << (i % 64);
    if (s._unsel_labels_cache && s._unsel_labels_cache->key == key) return s._unsel_labels_cache;

    if (!s._face_pairs) {
        if (s._adj) s._face_pairs = s._adj->pairs_int32();
        else s._face_pairs = face_pairs(s._faces);
    }
    const PairList& pairs = *s._face_pairs;
    const auto unselected = [&](FaceId f) { return !is_set(sel_mask, f); };
    geom::ConcurrentUnionFind sets(n);
    core::parallel_ranges(pairs.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) {
            const auto [f, g] = pairs[i];
            // Uniting only when both ends are unselected makes the selection a barrier between
            // components.
            if (unselected(f) && unselected(g)) sets.unite(std::uint32_t(f), std::uint32_t(g));
        }
    });
    auto out = std::make_shared<UnselLabels>();
    out->key = std::move(key);
    out->labels.resize(n);
    out->sizes.assign(n, 0);
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) {
            if (!unselected(FaceId(f))) {
                out->labels[f] = -1;
                continue;
            }
            const auto label = std::int32_t(sets.find(std::uint32_t(f)));  // the component's lowest face
            out->labels[f] = label;
            // Faces of one component can fall into different ranges, so the shared counter needs
            // an atomic add. Sizes are indexed by label; entries that are no component's lowest
            // face stay 0.
            std::atomic_ref<std::int32_t>(out->sizes[std::size_t(label)]).fetch_add(1, std::memory_order_relaxed);
        }
    });
    s._unsel_labels_cache = out;
    return out;
}

bool WallBox::near_wall(const Eigen::Vector3d& c) const { return wall_distance(c) <= eps; }

// Distance to the nearest of the six walls, 0 for a point outside the box. In a box from 0 to 10
// on each axis, (1, 5, 9.5) is 1 from the nearest low wall and 0.5 from the nearest high one,
// giving 0.5.
double WallBox::wall_distance(const Eigen::Vector3d& c) const {
    return std::max(0.0, std::min((c - lo).minCoeff(), (hi - c).minCoeff()));
}

WallBox wall_box(const SmartSelector& s, double eps_ratio) {
    WallBox box;
    if (s._pts.rows() == 0) return box;
    if (s._point_bounds) {
        const auto& b = *s._point_bounds;
        box.lo = Eigen::Vector3d(b[0], b[1], b[2]);
        box.hi = Eigen::Vector3d(b[3], b[4], b[5]);
    } else {
        box.lo = s._pts.colwise().minCoeff().transpose();
        box.hi = s._pts.colwise().maxCoeff().transpose();
    }
    double diag = (box.hi - box.lo).norm();
    // A box collapsed to one point would otherwise give a tolerance of 0 for any ratio.
    if (diag == 0.0) diag = 1.0;
    box.eps = diag * eps_ratio;
    return box;
}

// Collects unselected faces whose centroid lies near a wall, plus the extreme unselected centroid
// in each of the six axis directions. The extremes guarantee a seed whenever any face is
// unselected, even if large triangles keep every centroid away from the walls. A face may be
// listed more than once.
std::vector<FaceId> outside_seeds(SmartSelector& s, const Mask& selected_mask, double eps_ratio) {
    const std::size_t n = s.face_count();
    if (s._centroids.rows() != s._faces.rows()) face_normals_and_centroids(s._pts, s._faces, nullptr, &s._centroids);
    const WallBox box = wall_box(s, eps_ratio);
    std::vector<FaceId> seeds;
    std::array<FaceId, 6> extreme;
    extreme.fill(-1);
    for (std::size_t f = 0; f < n; ++f) {
        if (is_set(selected_mask, FaceId(f))) continue;
        const Eigen::Vector3d c = s._centroids.row(Eigen::Index(f));
        for (int k = 0; k < 3; ++k) {
            FaceId& lo = extreme[std::size_t(2 * k)];
            FaceId& hi = extreme[std::size_t(2 * k + 1)];
            if (lo < 0 || c[k] < s._centroids(lo, k)) lo = FaceId(f);
            if (hi < 0 || c[k] > s._centroids(hi, k)) hi = FaceId(f);
        }
        if (box.near_wall(c)) seeds.push_back(FaceId(f));
    }
    for (FaceId f : extreme)
        if (f >= 0) seeds.push_back(f);
    return seeds;
}

// An empty mask means there is no adjacency, face or point to work with; a full-length mask of
// zeros means every face is selected. Unselected faces left at 0 belong to components without a
// seed, enclosed by the selection or separate from the rest.
Mask _compute_outside_mask(SmartSelector& s, const Mask& selected_mask, double eps_ratio) {
    if (!s._adj || s._faces.rows() == 0 || s._pts.rows() == 0) return {};
    const std::size_t n = s.face_count();
    Mask out(n, 0);
    const std::vector<FaceId> seeds = outside_seeds(s, selected_mask, eps_ratio);
    if (seeds.empty()) return out;
    const auto labels = _unsel_component_labels(s, selected_mask);
    Mask outside_label(n, 0);
    // Seeds are unselected under the same mask the labels were made from, so their label is never
    // -1 and can be used as an index.
    for (FaceId f : seeds) outside_label[std::size_t(labels->labels[std::size_t(f)])] = 1;
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) {
            const std::int32_t label = labels->labels[f];
            out[f] = label >= 0 && outside_label[std::size_t(label)];
        }
    });
    return out;
}

// Peels the pocket down to the largest set in which every face is supported by the selection or by
// the set itself, then keeps only what connects to the selection. Input ids may be unsorted,
// repeated or out of range. Defect rules apply only when both defect arguments are given and the
// neighbours are not empty.
FaceSet pocket_faces_kept_by_clean(std::span<const FaceId> comp, const FaceAdjacency& adj, const Mask& sel_mask,
                                   const Mask* twin_mask, const DefectNeighbours* defect_nbrs) {
    // Local numbering of the pocket's faces.
    std::vector<FaceId> ids(comp.begin(), comp.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Later reads use adj.row, which does not check its index.
    std::erase_if(ids, [&](FaceId f) { return f < 0 || std::size_t(f) >= adj.size(); });
    const auto local = [&](FaceId f) -> std::ptrdiff_t {
        const auto it = std::lower_bound(ids.begin(), ids.end(), f);
        return it != ids.end() && *it == f ? it - ids.begin() : -1;
    };
    Mask in(ids.size(), 1);
    const auto in_k = [&](FaceId f) {
        const auto i = local(f);
        return i >= 0 && in[std::size_t(i)];
    };
    const bool use_defects = twin_mask && defect_nbrs && !defect_nbrs->empty();
    const auto defect_entry = [&](FaceId f) -> std::optional<std::span<const FaceId>> {
        if (!use_defects || !is_set(*twin_mask, f)) return std::nullopt;
        return defect_nbrs->find(f);
    };
    // A face needs at least two adjacency entries that are selected or still in the set, and a
    // defect face also needs all its defect neighbours there. With neighbours 3 (selected), 8 (in
    // the set) and 9 (neither) the count is 2 and the face stays; once 8 leaves, it is 1 and the
    // face goes. A twin sharing two edges counts twice.
    const auto supported = [&](FaceId f) {
        if (const auto entry = defect_entry(f))
            for (FaceId g : *entry)
                if (!is_set(sel_mask, g) && !in_k(g)) return false;
        int count = 0;
        for (FaceId g : adj.row(f)) count += is_set(sel_mask, g) || in_k(g);
        return count >= 2;
    };
    // Peeling: a face that loses its support leaves, and its links are looked at again.
    std::vector<FaceId> work(ids.rbegin(), ids.rend());
    // Removals only ever take support away, so the final set does not depend on the order. The
    // loop ends because faces are pushed only after a removal and each face is removed at most
    // once.
    while (!work.empty()) {
        const FaceId f = work.back();
        work.pop_back();
        // The stack can hold a face several times, so one already removed is skipped here.
        if (!in_k(f) || supported(f)) continue;
        in[std::size_t(local(f))] = 0;
        for (FaceId g : adj.row(f))
            if (in_k(g)) work.push_back(g);
        if (const auto entry = defect_entry(f))
            for (FaceId g : *entry)
                if (in_k(g)) work.push_back(g);
    }
    // The part reachable by links from the faces that touch the selection.
    const auto for_links = [&](FaceId f, auto&& fn) {
        for (FaceId g : adj.row(f)) fn(g);
        if (const auto entry = defect_entry(f))
            for (FaceId g : *entry) fn(g);
    };
    Mask reached(ids.size(), 0);
    std::vector<FaceId> queue;
    // Starts from the remaining faces linked directly to a selected one; a patch whose faces only
    // support each other is never reached and drops out.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!in[i]) continue;
        bool front = false;
        for_links(ids[i], [&](FaceId g) { front |= is_set(sel_mask, g); });
        if (front) reached[i] = 1, queue.push_back(ids[i]);
    }
    // The queue grows while it is walked, hence the index and the size read anew each round.
    // for_links takes the face by value, so a reallocation in push_back does not disturb the row
    // being visited.
    for (std::size_t q = 0; q < queue.size(); ++q)
        for_links(queue[q], [&](FaceId g) {
            const auto i = local(g);
            if (i >= 0 && in[std::size_t(i)] && !reached[std::size_t(i)]) reached[std::size_t(i)] = 1, queue.push_back(g);
        });
    return FaceSet::from_unsorted(std::move(queue));
}

}  // namespace morcela::smart_select
