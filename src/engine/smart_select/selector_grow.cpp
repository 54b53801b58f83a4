/*
 * Grows regions of faces from a seed across shared edges. Each adjacency entry gets a kind from
 * its crease: 0 within the flat tolerance, else 1 or -1 by the side it bends to; a growth by kind
 * crosses entries of kind 0 and of one sign. The crease data is stored on the selector as signs
 * and one-byte levels, with angles added when a tolerance is off the grid. A growth starts breadth
 * first and, past a size limit, may switch to union-find over the body, whose sets can be kept and
 * extended at a larger tolerance. Colour, mask and boundary growths need no kinds.
 */
#include "smart_select/selector_grow.hpp"

#include "core/log.hpp"
#include "core/fill_buffer.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 14;

const core::Logger& logger() { return core::get_logger("morcela.smart_select.selector_grow"); }

using Clock = std::chrono::steady_clock;

struct Crease {
    double angle;      // -1: always flat
    double triple;
    bool same_way;     // both faces run the shared edge the same way
};

// The crease before its angle: the cosine between the normals, clamped to [-1, 1].
struct CreaseParts {
    bool flat;  // always flat: no angle
    double cosine;
    double triple;
    bool same_way;
};

// The crease between f and g. Shared corners are f's corners found in g, in f's order; with
// exactly two at distinct positions they give the edge, oriented as f runs it.
CreaseParts crease_parts(const SmartSelector& s, FaceId f, FaceId g, bool three_as_two) {
    int shared[3];
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        const VertexId v = s._faces(f, k);
        if (v == s._faces(g, 0) || v == s._faces(g, 1) || v == s._faces(g, 2)) shared[count++] = k;
    }
    // Two faces on the same three points share no single edge; f's first edge then stands for it.
    // Without three_as_two such a pair counts as flat.
    if (count == 3 && three_as_two) count = 2;  // shared[0] = 0, shared[1] = 1
    if (count != 2) return {true, 1.0, 0.0, false};
    int k1 = shared[0], k2 = shared[1];
    // Corners 0 and 2 are f's closing edge, which runs from 2 to 0; the pairs 0, 1 and 1, 2 are
    // already in f's order.
    if (k1 == 0 && k2 == 2) std::swap(k1, k2);  // f runs c -> a
    const VertexId a = s._faces(f, k1), b = s._faces(f, k2);
    Eigen::Vector3d e = s._pts.row(b) - s._pts.row(a);
    const double len = e.norm();
    if (len == 0.0) return {true, 1.0, 0.0, false};
    e /= len;
    const Eigen::Vector3d nf = s._cell_n.row(f), ng = s._cell_n.row(g);
    const double cosine = std::clamp(nf.dot(ng), -1.0, 1.0);
    bool same_way = false;
    // Faces wound alike run their shared edge opposite ways, and the triple product is then the
    // same seen from f or from g. When both run it a->b, swapping them turns its sign, so the two
    // entries of the edge can get different kinds.
    for (int k = 0; k < 3; ++k)
        if (s._faces(g, k) == a && s._faces(g, (k + 1) % 3) == b) same_way = true;
    // For a cube's top (normal +z) and its side facing +x, the top runs the edge along +y and z
    // cross x is y, so the product is 1: positive means convex when the normals point outward.
    return {false, cosine, nf.cross(ng).dot(e), same_way};
}

Crease crease_between(const SmartSelector& s, FaceId f, FaceId g, bool three_as_two) {
    const CreaseParts c = crease_parts(s, f, g, three_as_two);
    if (c.flat) return {-1.0, 0.0, false};
    return {std::acos(c.cosine), c.triple, c.same_way};
}

int kind_of(double angle, double triple, double tol) {
    // A product of exactly 0 beyond the tolerance, as for a face folded right back onto the other,
    // counts as -1.
    if (angle <= tol) return 0;
    return triple > 0 ? 1 : -1;
}

bool engine_face(const SmartSelector& s, FaceId f) { return f >= 0 && std::size_t(f) < s.face_count(); }

// A growth past this many faces finishes as the seed's connected component over the admitted
// entries, labelled on every core: the same faces, in a fraction of the time on large regions.
constexpr std::size_t kComponentSwitch = std::size_t(1) << 17;

// Union-find sets rooted at their least face, shared by all threads: atomic, with path halving.
struct SharedSets {
    std::uint32_t* parent;
    // Each step hangs x under its grandparent and goes there. A failed exchange costs only the
    // shortcut, since g is still an ancestor of x.
    std::uint32_t find(std::uint32_t x) const {
        for (;;) {
            std::uint32_t p = std::atomic_ref<std::uint32_t>(parent[x]).load(std::memory_order_relaxed);
            if (p == x) return x;
            const std::uint32_t g = std::atomic_ref<std::uint32_t>(parent[p]).load(std::memory_order_relaxed);
            if (g != p) std::atomic_ref<std::uint32_t>(parent[x]).compare_exchange_weak(p, g, std::memory_order_relaxed);
            x = g;
        }
    }
    // Hangs the greater root under the lesser, so parents only decrease and no cycle can form
    // between threads. The exchange succeeds only while x is still a root: if 7 is to go under 3
    // but another thread has put it under 2, the loop starts again and hangs 3 under 2.
    void unite(std::uint32_t x, std::uint32_t y) const {
        for (;;) {
            x = find(x);
            y = find(y);
            if (x == y) return;
            if (x < y) std::swap(x, y);
            std::uint32_t expected = x;
            if (std::atomic_ref<std::uint32_t>(parent[x]).compare_exchange_strong(expected, y, std::memory_order_relaxed)) return;
        }
    }
};

// The faces connected to seed through entries of kind 0 or sign between faces that are not
// blocked (state 2; the seed counts as free; with_blocked false: no face is). Throws
// SelectionTimeout past the deadline. keep: given, receives the sets and the region's flags.
template <bool with_blocked, typename Kind>
FaceSet seed_component(const FaceAdjacency& adj, Kind&& kind, int sign, FaceId seed, const Mask& state,
                       const Deadline& deadline, GrowthLabels* keep) {
    // Works in three parallel phases: join the links inside each range, join the links between
    // ranges, then flag the faces whose root is the seed's. Links are taken as undirected, so
    // kinds must be the same from both sides; may_label in grow stands for that.
    const std::size_t n = adj.size();
    core::FillBuffer<std::uint32_t> parent(n);
    core::parallel_ranges(n, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) parent[f] = std::uint32_t(f);
    });
    const SharedSets sets{parent.data()};
    const auto find = [&sets](std::uint32_t x) { return sets.find(x); };
    const auto unite = [&sets](std::uint32_t x, std::uint32_t y) { sets.unite(x, y); };
    // Within one range's own faces: only its thread reaches them (their sets stay inside the range).
    const auto find_own = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    const auto free_face = [&](FaceId f) { return !with_blocked || f == seed || state[std::size_t(f)] != 2; };
    std::atomic<bool> late{false};
    const std::int64_t* off = adj.offsets().data();
    const FaceId* nbr = adj.neighbours().data();
    // Links inside a range joined by its thread alone; those that leave it afterwards, by all.
    constexpr std::size_t kRange = std::size_t(1) << 14;
    constexpr std::uint32_t kNoRoot = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::vector<std::array<std::uint32_t, 2>>> crossing(core::parallel_range_count(n, kRange));
    core::parallel_ranges(n, kRange, [&](std::size_t b, std::size_t e, unsigned w) {
        auto& out = crossing[w];
        for (std::size_t f = b; f < e; ++f) {
            // The clock is read only at multiples of 65536. late stops the other ranges at their
            // own next such face, and the exception waits until the parallel pass is over.
            if ((f & 0xffff) == 0 && deadline && (late || Clock::now() > *deadline)) {
                late = true;
                return;
            }
            if (!free_face(FaceId(f))) continue;
            std::uint32_t x = kNoRoot;  // f's root, once looked for
            for (std::int64_t k = off[f], end = off[f + 1]; k < end; ++k) {
                const FaceId g = nbr[k];
                // Each link is handled from its lower face alone. It also means that g is above f,
                // so a g outside the range can only lie past its end.
                if (g <= FaceId(f) || !free_face(g)) continue;
                const int kk = kind(k);
                if (kk != 0 && kk != sign) continue;
                if (std::size_t(g) >= e) {
                    out.push_back({std::uint32_t(f), std::uint32_t(g)});
                    continue;
                }
                if (x == kNoRoot) x = find_own(std::uint32_t(f));
                const std::uint32_t y = find_own(std::uint32_t(g));
                // The lower root wins, as in SharedSets::unite, and x follows it: with f's root 5
                // and g's root 2, 5 goes under 2 and x becomes 2 for the next neighbour.
                if (x < y) parent[y] = x;
                else if (y < x) parent[x] = y, x = y;
            }
        }
    });
    if (late || (deadline && Clock::now() > *deadline)) throw SelectionTimeout();
    core::parallel_ranges(crossing.size(), 1, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t w = b; w < e; ++w)
            for (const auto& [f, g] : crossing[w]) unite(f, g);
    });
    const std::uint32_t root = find(std::uint32_t(seed));
    core::FillBuffer<std::uint8_t> in(n);
    core::parallel_ranges(n, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) in[f] = find(std::uint32_t(f)) == root;
    });
    FaceSet out = FaceSet::from_mask(in);
    // The buffers are moved out last, once out has been built from them. The blocked flags are
    // copied too, because join_admitted must respect the same barrier.
    if (keep) {
        keep->parent = std::move(parent);
        keep->region = std::move(in);
        if (with_blocked) keep->barrier = state;
    }
    return out;
}

// The kept sets of a growth at a smaller whole half degree joined over the entries admitted at
// grid and not before (their kind then was the other sign), and the faces their seed's set now
// holds added to the region.
template <bool with_blocked>
FaceSet join_admitted(const FaceAdjacency& adj, const std::uint8_t* bytes, int grid, GrowthLabels& labels,
                      const Deadline& deadline) {
    const std::size_t n = adj.size();
    const int before = labels.grid;
    // Entries of the growth's own sign were crossed at any tolerance, so only those of the other
    // sign can become passable. With sign 1, a step from 4 to 6 joins byte 0x05 (level 5, top bit
    // clear); 0x85 was joined before and 0x07 still waits.
    const std::uint8_t other_sign = labels.sign > 0 ? 0 : 0x80;  // the top bit of the other sign
    const Mask& state = labels.barrier;
    const FaceId seed = labels.seed;
    const auto free_face = [&](FaceId f) { return !with_blocked || f == seed || state[std::size_t(f)] != 2; };
    const SharedSets sets{labels.parent.data()};
    const std::int64_t* off = adj.offsets().data();
    const FaceId* nbr = adj.neighbours().data();
    std::atomic<bool> late{false};
    core::parallel_ranges(n, std::size_t(1) << 14, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) {
            if ((f & 0xffff) == 0 && deadline && (late || Clock::now() > *deadline)) {
                late = true;
                return;
            }
            for (std::int64_t k = off[f], end = off[f + 1]; k < end; ++k) {
                const std::uint8_t byte = bytes[k];
                const int level = byte & 0x7f;
                if ((byte & 0x80) != other_sign || level <= before || level > grid) continue;
                const FaceId g = nbr[k];
                if (g <= FaceId(f) || !free_face(FaceId(f)) || !free_face(g)) continue;
                sets.unite(std::uint32_t(f), std::uint32_t(g));
            }
        }
    });
    if (late || (deadline && Clock::now() > *deadline)) throw SelectionTimeout();
    const std::uint32_t root = sets.find(std::uint32_t(seed));
    std::uint8_t* in = labels.region.data();
    core::parallel_ranges(n, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        // Joining never splits a set, so flagged faces stay in the region and only the others are
        // looked up.
        for (std::size_t f = b; f < e; ++f)
            if (!in[f]) in[f] = sets.find(std::uint32_t(f)) == root;
    });
    labels.grid = grid;
    return FaceSet::from_mask(labels.region);
}

// The region list as a set: from the visited flags when the region is a good share of the
// body, else by sorting the list.
FaceSet region_set(std::vector<FaceId>& list, const Mask& visited) {
    // With 1,600,000 faces, a list of more than 100,000 goes by the flags. visited must flag
    // exactly the list's faces, since both ways have to give the same set.
    if (list.size() > visited.size() / 16) return FaceSet::from_mask(visited);
    return FaceSet::from_unsorted(std::move(list));
}

}  // namespace

namespace {

// An entry's kind at grid tolerance k from its byte (EdgeKinds::grid_kinds).
int grid_kind(std::uint8_t byte, int k) {
    // The low seven bits are the level; the top bit is set for a positive triple product. 0x85
    // gives 0 at k = 5 and 1 at k = 4, where 0x05 gives -1. GRID_TOLERANCES itself is stored as a
    // level, so it must stay below 128.
    if ((byte & 0x7f) <= k) return 0;
    return byte & 0x80 ? 1 : -1;
}

// The first grid tolerance that holds the angle (grid: grid_tolerance_rad of every k),
// GRID_TOLERANCES when none does.
std::uint8_t grid_level(double angle, const double* grid) {
    if (angle <= grid[0]) return 0;
    // The two returns bound the walks below: above grid[0] the first stops at k = 1 at the latest,
    // and at or under the last entry the second stops inside the grid. NaN fails the comparison
    // and gets GRID_TOLERANCES.
    if (!(angle <= grid[GRID_TOLERANCES - 1])) return std::uint8_t(GRID_TOLERANCES);
    // A first guess from the step, then the exact comparisons decide.
    int k = std::clamp(static_cast<int>(angle * (1.0 / grid[1])) + 1, 1, GRID_TOLERANCES - 1);
    while (angle <= grid[k - 1]) --k;
    while (!(angle <= grid[k])) ++k;
    return std::uint8_t(k);
}

// grid_level of the angle whose cosine is given, without the angle: the first k whose cosine
// the given one reaches; within a hair of a threshold, the angle itself decides.
std::uint8_t grid_level_of_cosine(double cosine, const double* cosines, const double* grid) {
    int lo = 0, hi = GRID_TOLERANCES;  // cosines fall with k
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (cosine >= cosines[mid]) hi = mid;
        else lo = mid + 1;
    }
    // Near 0 the cosine barely moves: angles up to about 4.5e-5 rad lie within 1e-9 of cos 0 = 1,
    // so rounding could pick the wrong side. There acos and the thresholds in radians decide, as
    // they do where angles are compared directly.
    constexpr double kHair = 1e-9;
    if ((lo < GRID_TOLERANCES && std::abs(cosine - cosines[lo]) <= kHair) || (lo > 0 && std::abs(cosine - cosines[lo - 1]) <= kHair))
        return grid_level(std::acos(cosine), grid);
    return std::uint8_t(lo);
}

}  // namespace

// Stored kinds are accepted as they stand, so they must be reset whenever faces, points, normals
// or adjacency change. Returns false when one of these is lacking or the normals do not match the
// faces in number.
bool _ensure_edge_kinds(SmartSelector& s) {
    if (s._edge_kinds) return true;
    if (!s._adj || s._faces.rows() == 0 || s._pts.rows() == 0 || s._cell_n.rows() != s._faces.rows()) return false;
    const auto start = Clock::now();
    const FaceAdjacency& adj = *s._adj;
    auto kinds = std::make_shared<EdgeKinds>();
    const std::size_t entries = adj.neighbours().size();
    kinds->signs.resize(entries);
    kinds->grid_kinds.resize(entries);
    std::array<double, GRID_TOLERANCES> grid{}, cosines{};
    for (int k = 0; k < GRID_TOLERANCES; ++k) {
        grid[std::size_t(k)] = grid_tolerance_rad(k);
        cosines[std::size_t(k)] = std::cos(grid[std::size_t(k)]);
    }
    std::atomic<bool> asymmetric{false};
    const std::size_t n = adj.size();
    const std::int64_t* off = adj.offsets().data();
    const FaceId* nbr = adj.neighbours().data();
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        bool any = false;
        for (std::size_t f = b; f < e; ++f)
            for (std::int64_t k = off[f]; k < off[f + 1]; ++k) {
                const CreaseParts c = crease_parts(s, FaceId(f), nbr[k], false);
                const std::uint8_t level = c.flat ? 0 : grid_level_of_cosine(c.cosine, cosines.data(), grid.data());
                // A flat crease has product 0 and so gets sign -1, but its level 0 makes grid_kind
                // return 0 before the sign is looked at.
                kinds->signs[std::size_t(k)] = c.triple > 0 ? 1 : -1;
                kinds->grid_kinds[std::size_t(k)] = std::uint8_t(level | (c.triple > 0 ? 0x80 : 0));
                any |= c.same_way && !c.flat;
            }
        if (any) asymmetric = true;
    });
    kinds->asymmetric = asymmetric;
    s._edge_kinds = std::move(kinds);
    s._edge_kind_map.reset();
    logger().debug("[CHRONO edge_kinds] ", entries, " directed edges in ",
                   std::chrono::duration<double>(Clock::now() - start).count(), " s");
    return true;
}

bool _ensure_edge_angles(SmartSelector& s) {
    if (!_ensure_edge_kinds(s)) return false;
    const EdgeKinds& data = *s._edge_kinds;
    if (data.angles.size() == data.signs.size()) return true;
    const auto start = Clock::now();
    // Fills a copy and swaps it in, so holders of the old record see no change. References and
    // pointers into the old one must be fetched again after this call.
    auto kinds = std::make_shared<EdgeKinds>(data);
    const FaceAdjacency& adj = *s._adj;
    kinds->angles.resize(adj.neighbours().size());
    const std::int64_t* off = adj.offsets().data();
    const FaceId* nbr = adj.neighbours().data();
    core::parallel_ranges(adj.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f)
            for (std::int64_t k = off[f]; k < off[f + 1]; ++k) kinds->angles[std::size_t(k)] = crease_between(s, FaceId(f), nbr[k], false).angle;
    });
    s._edge_kinds = std::move(kinds);
    logger().debug("[CHRONO edge_angles] ", adj.neighbours().size(), " directed edges in ",
                   std::chrono::duration<double>(Clock::now() - start).count(), " s");
    return true;
}

std::shared_ptr<const KindMap> _edge_kind_array(SmartSelector& s) {
    if (!_ensure_edge_kinds(s)) return nullptr;
    const double tol = s._tol_rad();
    if (s._edge_kind_map && s._edge_kind_map->tol_rad == tol) return s._edge_kind_map;
    auto map = std::make_shared<KindMap>();
    map->tol_rad = tol;
    map->kinds.resize(s._edge_kinds->signs.size());
    const int grid = grid_tolerance_index(s.flat_tol_deg);
    if (grid < 0 && !_ensure_edge_angles(s)) return nullptr;
    // Taken only now, since _ensure_edge_angles may have replaced the record.
    const EdgeKinds& data = *s._edge_kinds;
    core::parallel_ranges(data.signs.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        if (grid >= 0)
            for (std::size_t i = b; i < e; ++i) map->kinds[i] = std::int8_t(grid_kind(data.grid_kinds[i], grid));
        else
            for (std::size_t i = b; i < e; ++i) map->kinds[i] = data.angles[i] <= tol ? 0 : data.signs[i];
    });
    s._edge_kind_map = map;
    return map;
}

// Uses the quickest source at hand: the map for this tolerance, the levels, the stored angles, and
// last the crease worked out anew. 0 is also the answer for faces that are not neighbours, so it
// does not prove a shared edge.
int _kind_between(SmartSelector& s, FaceId f, FaceId g) {
    if (!s._adj || !engine_face(s, f) || !engine_face(s, g)) return 0;
    const auto row = s._adj->row(f);
    const auto it = std::find(row.begin(), row.end(), g);
    if (it == row.end()) return 0;
    if (s._edge_kinds) {
        const auto k = std::size_t(s._adj->offsets()[std::size_t(f)] + (it - row.begin()));
        const double tol = s._tol_rad();
        if (s._edge_kind_map && s._edge_kind_map->tol_rad == tol) return s._edge_kind_map->kinds[k];
        if (const int grid = grid_tolerance_index(s.flat_tol_deg); grid >= 0) return grid_kind(s._edge_kinds->grid_kinds[k], grid);
        if (!s._edge_kinds->angles.empty()) return s._edge_kinds->angles[k] <= tol ? 0 : s._edge_kinds->signs[k];
        const Crease c = crease_between(s, f, g, false);  // as the angles would hold it
        return c.angle <= tol ? 0 : s._edge_kinds->signs[k];
    }
    // With no stored kinds, twins on the same three points are measured along one edge; the stored
    // kinds hold them as flat.
    const Crease c = crease_between(s, f, g, true);
    return kind_of(c.angle, c.triple, s._tol_rad());
}

int _auto_pick_sign(SmartSelector& s, FaceId seed) {
    if (!s._adj || !engine_face(s, seed)) return 1;
    int convex = 0, concave = 0;
    for (FaceId g : s._adj->row(seed)) {
        const int k = _kind_between(s, seed, g);
        convex += k > 0;
        concave += k < 0;
    }
    // A tie, including a seed with only flat edges, goes to convex.
    return convex >= concave ? 1 : -1;
}

namespace {

// The breadth-first growth with kind(entry, f, g) giving each entry's kind.
template <typename Kind>
FaceSet grow(SmartSelector& s, FaceId seed, int sign, const Deadline& deadline, const GrowProgress& progress_cb,
             const FaceSet* blocked, Kind&& kind, bool may_label, GrowthLabels* keep = nullptr) {
    const FaceAdjacency& adj = *s._adj;
    const std::size_t n = s.face_count();
    // 1 in the region, 2 blocked.
    Mask state(n, 0);
    if (blocked) blocked->mark(state, 2);
    const std::int64_t* off = adj.offsets().data();
    const FaceId* nbr = adj.neighbours().data();
    std::vector<FaceId> region{seed};
    // Set after the blocked marks, so a blocked seed still starts its growth.
    state[std::size_t(seed)] = 1;
    std::size_t taken = 0;
    while (taken < region.size()) {
        // region is queue and result in one: faces before taken are expanded, the rest wait. f is
        // a copy because push_back may move the list.
        const FaceId f = region[taken++];
        for (std::int64_t k = off[f]; k < off[f + 1]; ++k) {
            const FaceId g = nbr[k];
            if (state[std::size_t(g)] != 0) continue;
            const int kk = kind(k, f, g);
            if (kk == 0 || kk == sign) {
                state[std::size_t(g)] = 1;
                region.push_back(g);
            }
        }
        if (deadline && taken % 256 == 0 && Clock::now() > *deadline) throw SelectionTimeout();
        if (may_label && region.size() > kComponentSwitch) {
            // The component pass starts over from the seed and reads kinds by entry alone, hence
            // the -1 faces; a kind that needs f and g must come with may_label false.
            const auto by_entry = [&](std::int64_t k) { return kind(k, -1, -1); };
            return blocked && !blocked->empty() ? seed_component<true>(adj, by_entry, sign, seed, state, deadline, keep)
                                                : seed_component<false>(adj, by_entry, sign, seed, state, deadline, keep);
        }
        // Cancel throws the growth away; stop keeps the faces reached so far, although the last
        // ones may not have been expanded.
        if (progress_cb && taken % 4096 == 0) {
            const GrowOrder order = progress_cb(region.size());
            if (order == GrowOrder::cancel) throw Cancelled();
            if (order == GrowOrder::stop) break;
        }
    }
    for (std::uint8_t& v : state) v = v == 1;  // blocked faces are not in the region
    return region_set(region, state);
}

}  // namespace

// Picks how to read a kind, then hands over to grow: the map of this tolerance if there is one,
// else the levels, else angles and signs. Labels are used and filled only on the level path, with
// no progress callback and symmetric kinds.
FaceSet _grow_fixed_type(SmartSelector& s, FaceId seed, int sign, Deadline deadline, const GrowProgress& progress_cb,
                         const FaceSet* blocked, GrowthLabels* labels) {
    if (seed < 0 || !s._adj || s._adj->size() != s.face_count()) return {};
    if (!engine_face(s, seed)) {
        logger().warning("grow: seed ", seed, " is not a face of the engine (", s.face_count(), ")");
        return {};
    }
    if (!_ensure_edge_kinds(s)) {
        logger().warning("grow: edge kinds unavailable, growing by calls (slow)");
        return grow(s, seed, sign, deadline, progress_cb, blocked, [&](std::int64_t, FaceId f, FaceId g) { return _kind_between(s, f, g); },
                    false);
    }
    // Undirected components answer a large growth when every entry's kind is its reverse's.
    const bool may_label = !progress_cb && !s._edge_kinds->asymmetric;
    const double tol = s._tol_rad();
    if (s._edge_kind_map && s._edge_kind_map->tol_rad == tol) {
        const std::int8_t* kinds = s._edge_kind_map->kinds.data();
        return grow(s, seed, sign, deadline, progress_cb, blocked, [kinds](std::int64_t k, FaceId, FaceId) { return int(kinds[k]); },
                    may_label);
    }
    // Kinds read off the crease data as the growth goes: no pass over every entry first; at a
    // whole half degree (the automatic search's steps) off the one-byte levels.
    const std::int8_t* signs = s._edge_kinds->signs.data();
    if (const int grid = grid_tolerance_index(s.flat_tol_deg); grid >= 0) {
        const std::uint8_t* bytes = s._edge_kinds->grid_kinds.data();
        if (!labels || !may_label)
            return grow(s, seed, sign, deadline, progress_cb, blocked,
                        [bytes, grid](std::int64_t k, FaceId, FaceId) { return grid_kind(bytes[k], grid); }, may_label);
        GrowthLabels& kept = *labels;
        const bool with_blocked = blocked && !blocked->empty();
        // Sets can be joined but not split, so kept ones serve only a larger tolerance with all
        // else equal. blocked, adjacency and kinds are compared by address: the caller must not
        // change the blocked set between such calls.
        if (!kept.parent.empty() && kept.grid < grid && kept.seed == seed && kept.sign == sign && kept.blocked == blocked &&
            kept.adjacency == s._adj.get() && kept.kinds == s._edge_kinds.get() && kept.parent.size() == s.face_count()) {
            try {
                return with_blocked ? join_admitted<true>(*s._adj, bytes, grid, kept, deadline)
                                    : join_admitted<false>(*s._adj, bytes, grid, kept, deadline);
            } catch (...) {
                kept.clear();  // part joined: kept no longer
                throw;
            }
        }
        kept.clear();
        FaceSet region = grow(s, seed, sign, deadline, progress_cb, blocked,
                              [bytes, grid](std::int64_t k, FaceId, FaceId) { return grid_kind(bytes[k], grid); }, may_label, &kept);
        // parent is filled only when the growth went over to components; a small region leaves the
        // labels empty and the next call grows anew.
        if (!kept.parent.empty()) {
            kept.grid = grid, kept.sign = sign, kept.seed = seed, kept.blocked = blocked;
            kept.adjacency = s._adj.get(), kept.kinds = s._edge_kinds.get();
        }
        return region;
    }
    if (!_ensure_edge_angles(s)) return {};
    const double* angles = s._edge_kinds->angles.data();
    // Read again: _ensure_edge_angles may have replaced the record that signs pointed into.
    signs = s._edge_kinds->signs.data();
    return grow(s, seed, sign, deadline, progress_cb, blocked,
                [angles, signs, tol](std::int64_t k, FaceId, FaceId) { return angles[k] <= tol ? 0 : int(signs[k]); }, may_label);
}

FaceSet compute_region_at_tolerance(SmartSelector& s, double tolerance_deg, const GrowProgress& progress_cb,
                                    const FaceSet* blocked) {
    if (!s._topology_ready || s._seed < 0) return {};
    // Puts the tolerance back on every way out, including the Cancelled that a progress callback
    // can cause.
    struct Restore {
        SmartSelector& s;
        double tol;
        ~Restore() { s.flat_tol_deg = tol; }
    } restore{s, s.flat_tol_deg};
    s.flat_tol_deg = tolerance_deg;
    // Comes after the tolerance is set, because the kinds that are counted depend on it.
    const int sign = _auto_pick_sign(s, s._seed);
    return _grow_fixed_type(s, s._seed, sign, {}, progress_cb, blocked);
}

// Each neighbour is compared with the seed's colour, not with the face before it, so a gradient is
// not followed. Without colours or adjacency the seed alone is returned.
FaceSet _grow_same_color(SmartSelector& s, FaceId seed) {
    if (!engine_face(s, seed)) return {};
    if (!s._face_rgb || !s._adj) return {seed};
    const auto& rgb = *s._face_rgb;
    const geom::Rgb colour = rgb[std::size_t(seed)];
    Mask seen(s.face_count(), 0);
    std::vector<FaceId> region{seed};
    seen[std::size_t(seed)] = 1;
    for (std::size_t i = 0; i < region.size(); ++i)
        for (FaceId g : s._adj->row(region[i]))
            if (!seen[std::size_t(g)] && rgb[std::size_t(g)] == colour) {
                seen[std::size_t(g)] = 1;
                region.push_back(g);
            }
    return region_set(region, seen);
}

void grow_color(SmartSelector& s, const Mask* mask) {
    if (!s._topology_ready || s._seed < 0 || !s._adj || !engine_face(s, s._seed)) return;
    FaceSet region;
    if (mask) {
        Mask seen(s.face_count(), 0);
        // The seed is taken without asking the mask; a face past the mask's end counts as outside
        // it.
        std::vector<FaceId> list{s._seed};
        seen[std::size_t(s._seed)] = 1;
        for (std::size_t i = 0; i < list.size(); ++i)
            for (FaceId g : s._adj->row(list[i]))
                if (!seen[std::size_t(g)] && std::size_t(g) < mask->size() && (*mask)[std::size_t(g)]) {
                    seen[std::size_t(g)] = 1;
                    list.push_back(g);
                }
        region = region_set(list, seen);
    } else {
        region = _grow_same_color(s, s._seed);
    }
    if (!region.empty()) s._sel.insert_all(region);
}

void grow_until_selected_boundary_topo(SmartSelector& s) {
    if (!s._topology_ready || s._seed < 0 || !s._adj || !engine_face(s, s._seed)) return;
    // A snapshot from before the growth. A selected seed ends it at once; with no selected face in
    // the way, the seed's whole connected part gets selected.
    const Mask selected = s._sel.mask(s.face_count());
    if (selected[std::size_t(s._seed)]) return;
    Mask seen(s.face_count(), 0);
    std::vector<FaceId> list{s._seed};
    seen[std::size_t(s._seed)] = 1;
    for (std::size_t i = 0; i < list.size(); ++i)
        for (FaceId g : s._adj->row(list[i]))
            if (!seen[std::size_t(g)]) {
                seen[std::size_t(g)] = 1;
                if (!selected[std::size_t(g)]) list.push_back(g);  // a selected face is reached, not expanded
            }
    s._sel.insert_all(FaceSet::from_unsorted(std::move(list)));
}

}  // namespace morcela::smart_select
