// The entry points of the closed-curve cut: the first stage up to the blocks and the verdict,
// and the replayable second stage (tenon, then the pieces).
#include "spline/patch_state.hpp"

#include "core/parallel.hpp"
#include "geom/components.hpp"
#include "geom/polydata.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace morcela::spline {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Closest point of a triangle to p.
Vec3 closest_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    // The six dot products tell which region of the triangle p projects into. Corners and edges
    // are tried first, each with an early return, and the interior is what remains. Take
    // a=(0,0,0), b=(1,0,0), c=(0,1,0) and p=(0.25,0.25,5): vc=0.25, vb=0.25 and va=0.5, so no
    // early return fires and the result is (0.25,0.25,0).
    const Vec3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Vec3 bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // A point beside edge ab is projected on it. d1 - d3 is the squared length of ab, so the ratio
    // runs from 0 at a to 1 at b; the corner tests above have already taken the points beyond
    // either end.
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + d1 / (d1 - d3) * ab;
    const Vec3 cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + d2 / (d2 - d6) * ac;
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
    const double denom = 1.0 / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

// Disjoint sets whose root is always the smallest member.
struct MinUnion {
    std::vector<int> parent;
    explicit MinUnion(int n) : parent(std::size_t(n)) { std::iota(parent.begin(), parent.end(), 0); }
    int find(int x) {
        // Path halving: every step links a node to its grandparent, which shortens later searches.
        // It moves links only towards the root, so the root itself does not change.
        while (parent[std::size_t(x)] != x) {
            parent[std::size_t(x)] = parent[std::size_t(parent[std::size_t(x)])];
            x = parent[std::size_t(x)];
        }
        return x;
    }
    // The larger root is hung under the smaller, and this alone keeps the smallest member as root.
    // After unite(5, 2) and unite(7, 5), find returns 2 for all three. The renumbering in
    // prepare_shared relies on it.
    void unite(int a, int b) {
        a = find(a), b = find(b);
        if (a == b) return;
        if (a < b) parent[std::size_t(b)] = a;
        else parent[std::size_t(a)] = b;
    }
};

// Returns -1 for an empty list, which callers use to detect a side without sub-triangles. The map
// is walked in increasing label order and only a strictly larger count wins, so a tie goes to the
// smallest label: {4, 2, 4, 2} gives 2.
int most_frequent(const std::vector<int>& labels) {
    if (labels.empty()) return -1;
    std::map<int, int> count;
    for (int l : labels) ++count[l];
    int best = -1, best_n = -1;
    for (const auto& [l, n] : count)
        if (n > best_n) best = l, best_n = n;
    return best;
}

}  // namespace

// ---- The state kept between the stages ----



namespace {

void compute_blocks(PatchCutState& s) {
    // One union-find holds both kinds of triangle: items 0 to nt-1 are the body's triangles and
    // item nt+q is sub-triangle q. Handled body triangles are never united with anything and get
    // no label; their sub-triangles stand in for them.
    const geom::IndexedMesh& m = *s.model;
    const PatchReuse& r = *s.reuse;
    const std::size_t nt = std::size_t(m.F.rows());
    const std::size_t ns = s.subs.size();
    geom::ConcurrentUnionFind uf(nt + ns);

    // Sub-triangles with each other, by output key, the cut line excepted.
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
        keys.reserve(3 * ns);
        for (std::size_t q = 0; q < ns; ++q)
            for (int k = 0; k < 3; ++k) {
                const auto key = s.output_key(s.subs[q].v[std::size_t(k)], s.subs[q].v[std::size_t((k + 1) % 3)]);
                // An edge on the cut line is left out, so the two sides of the cut do not merge
                // through it. Any other edge becomes a link to whichever sub-triangles carry the
                // same key.
                if (!s.cutline.count(key)) keys.emplace_back(key, std::uint32_t(q));
            }
        // Sorting puts equal keys side by side, so uniting each entry with the one before it is
        // enough, even when three or more sub-triangles share an edge.
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < keys.size(); ++i)
            if (keys[i].first == keys[i - 1].first)
                uf.unite(std::uint32_t(nt + keys[i - 1].second), std::uint32_t(nt + keys[i].second));
    }
    // Sub-triangles with the intact owners of their model edges.
    for (std::size_t q = 0; q < ns; ++q)
        for (int k = 0; k < 3; ++k) {
            const std::int64_t a = s.subs[q].v[std::size_t(k)], b = s.subs[q].v[std::size_t((k + 1) % 3)];
            // An intact triangle has only model vertices, so a side with a new vertex at either
            // end cannot match one of its edges and is skipped, as is a side on the cut line.
            if (a >= s.n_model || b >= s.n_model || s.cutline.count(s.output_key(a, b))) continue;
            // The edge table is indexed by canonical vertex numbers, so the two ends go through
            // canon before the lookup. The range found lists the triangles that own this edge;
            // handled owners are passed over because their sub-triangles were linked above.
            const auto [first, last] = r.edges.find(r.canon[std::size_t(a)], r.canon[std::size_t(b)]);
            for (auto e = first; e < last; ++e) {
                const auto owner = r.edges.owner[std::size_t(e)];
                if (!s.handled[std::size_t(owner)]) uf.unite(std::uint32_t(nt + q), std::uint32_t(owner));
            }
        }
    // Intact triangles with each other, across every edge but the cut line's.
    const std::size_t nc = std::size_t(r.n_canon);
    // The ranges run in parallel and may unite triangles of the same block at the same moment,
    // which is why the set is a concurrent one. Each range covers the edges filed under its own
    // first vertices, so no edge is visited twice.
    core::parallel_ranges(nc, 1 << 14, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t a = begin; a < end; ++a) {
            const auto b0 = std::size_t(r.edges.offsets[a]), b1 = std::size_t(r.edges.offsets[a + 1]);
            for (std::size_t i = b0 + 1; i < b1; ++i) {
                // Owners of the same edge stand next to each other in the table, so two equal
                // neighbours in other mean two triangles sharing that edge. An edge with a single
                // owner links nothing.
                if (r.edges.other[i] != r.edges.other[i - 1]) continue;
                const auto t0 = r.edges.owner[i - 1], t1 = r.edges.owner[i];
                if (s.handled[std::size_t(t0)] || s.handled[std::size_t(t1)]) continue;
                // The cut line's model edges are keyed as first vertex times n_canon plus second
                // vertex. With n_canon = 1000, the edge from 3 to 7 has key 3007. The test for an
                // empty set saves a lookup per edge when the line follows no model edge.
                if (!s.model_cutline.empty() &&
                    s.model_cutline.count(std::uint64_t(a) * std::uint64_t(r.n_canon) + std::uint64_t(r.edges.other[i])))
                    continue;
                uf.unite(std::uint32_t(t0), std::uint32_t(t1));
            }
        }
    });

    // Labels in the order of the lowest item: intact triangles, then sub-triangles.
    std::vector<std::int32_t> root_label(nt + ns, -1);
    // Labels are given out when a root is first met in the scan, not from the root's own number.
    // Block numbers therefore do not depend on which root the parallel unions ended with, and the
    // result is repeatable.
    int n = 0;
    s.intact_block.assign(nt, -1);
    for (std::size_t t = 0; t < nt; ++t) {
        if (s.handled[t]) continue;
        const auto root = uf.find(std::uint32_t(t));
        if (root_label[root] < 0) root_label[root] = n++;
        s.intact_block[t] = root_label[root];
    }
    // A sub-triangle connected to intact triangles finds its root already labelled and takes that
    // number. Blocks made of sub-triangles alone come after all those with intact triangles.
    s.sub_block.assign(ns, -1);
    for (std::size_t q = 0; q < ns; ++q) {
        const auto root = uf.find(std::uint32_t(nt + q));
        if (root_label[root] < 0) root_label[root] = n++;
        s.sub_block[q] = root_label[root];
    }
    s.n_blocks = n;
}

// Blocks that no cut reaches (another shell) join the side of surface 0 where their centre lies.
void attach_untouched(PatchCutState& s, MinUnion& glue) {
    // A block with no sub-triangle was touched by no cut. When every block has one there is
    // nothing to attach, and the distance search below is avoided.
    std::vector<char> has_sub(std::size_t(s.n_blocks), 0);
    for (auto b : s.sub_block) has_sub[std::size_t(b)] = 1;
    if (std::all_of(has_sub.begin(), has_sub.end(), [](char c) { return c != 0; })) return;
    std::vector<int> plus, minus;
    for (std::size_t q = 0; q < s.subs.size(); ++q) {
        if (s.subs[q].surface != 0) continue;
        (s.subs[q].side > 0 ? plus : minus).push_back(s.sub_block[q]);
    }
    // Each side of surface 0 is represented by the block holding most of its sub-triangles. If
    // neither side has any, there is no target to attach to and the blocks stay separate.
    const int plus0 = most_frequent(plus), minus0 = most_frequent(minus);
    if (plus0 < 0 && minus0 < 0) return;
    const geom::IndexedMesh& m = *s.model;
    std::vector<Vec3> sum(std::size_t(s.n_blocks), Vec3::Zero());
    std::vector<long> count(std::size_t(s.n_blocks), 0);
    for (Eigen::Index t = 0; t < m.F.rows(); ++t) {
        const auto b = s.intact_block[std::size_t(t)];
        if (b < 0 || has_sub[std::size_t(b)]) continue;
        // The centre is the plain mean of the triangles' centroids, not weighted by area or
        // volume. Densely meshed regions pull it towards them, but it serves only to choose a
        // side.
        sum[std::size_t(b)] += (Vec3(m.V.row(m.F(t, 0))) + Vec3(m.V.row(m.F(t, 1))) + Vec3(m.V.row(m.F(t, 2)))) / 3.0;
        ++count[std::size_t(b)];
    }
    const PatchSurface& patch = *s.surfaces[0].patch;
    const Triangles64& T = *patch.triangles;
    long attached = 0;
    for (int b = 0; b < s.n_blocks; ++b) {
        if (has_sub[std::size_t(b)] || count[std::size_t(b)] == 0) continue;
        const Vec3 centre = sum[std::size_t(b)] / double(count[std::size_t(b)]);
        double best = std::numeric_limits<double>::infinity();
        int side = 1;
        // Every triangle of the patch is tried, so the cost is the number of uncut blocks times
        // the size of the patch. On equal distances the first triangle found decides the side.
        for (Eigen::Index f = 0; f < T.rows(); ++f) {
            const Vec3 a = patch.points.row(T(f, 0)), bb = patch.points.row(T(f, 1)), c = patch.points.row(T(f, 2));
            const Vec3 q = closest_on_triangle(centre, a, bb, c);
            const double d = (q - centre).norm();
            if (d < best) {
                best = d;
                // The sign of the offset along the normal of the nearest triangle gives the side.
                // A centre lying exactly on the patch gives zero and counts as the plus side.
                side = (centre - q).dot(s.surfaces[0].normal[std::size_t(f)]) >= 0.0 ? 1 : -1;
            }
        }
        // When the wanted side has no block, the other one is used. The early return above
        // guarantees that at least one exists, so target is a valid block here.
        int target = side > 0 ? plus0 : minus0;
        if (target < 0) target = side > 0 ? minus0 : plus0;
        // The attachment is only recorded in glue; the block numbers in s stay as they are until
        // prepare_shared renumbers them.
        glue.unite(b, target);
        ++attached;
    }
    patch_logger().info("Spline patch cut: ", attached, " uncut block(s) attached by position");
}

// What one piece is made of, before any vertex is numbered: indices into the state's
// sub-triangles, one block of intact triangles (-1 for none) and the cut faces with their
// orientation.
struct PieceParts {
    std::vector<std::size_t> subs;
    std::int32_t intact_block = -1;  // whose intact triangles the piece takes
    std::vector<BlockCap> caps;
};

// The bulk of each piece, from the blocks of the intact triangles.
void build_skeleton(PatchCutState& s, BlockSkeleton& sk, std::vector<PieceParts> parts) {
    const geom::IndexedMesh& m = *s.model;
    const PatchReuse& r = *s.reuse;
    const std::size_t nt = std::size_t(m.F.rows());
    const std::size_t nb = std::size_t(s.n_blocks);
    // Intact triangles by block, in increasing number.
    std::vector<std::int64_t> offsets(nb + 1, 0);
    // A counting sort. Counts go one slot to the right so that the running sum turns them into
    // start offsets. For blocks {0, 1, -1, 0} the offsets become {0, 2, 3} and ids becomes {0, 3,
    // 1}; the handled triangle with -1 is left out.
    for (std::size_t t = 0; t < nt; ++t)
        if (s.intact_block[t] >= 0) ++offsets[std::size_t(s.intact_block[t]) + 1];
    for (std::size_t b = 1; b < offsets.size(); ++b) offsets[b] += offsets[b - 1];
    std::vector<std::int32_t> ids(std::size_t(offsets.back()));
    {
        // The write positions advance in a copy, because offsets is read again below to find each
        // block's slice of ids.
        std::vector<std::int64_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::size_t t = 0; t < nt; ++t)
            if (s.intact_block[t] >= 0) ids[std::size_t(fill[std::size_t(s.intact_block[t])]++)] = std::int32_t(t);
    }

    // Intact sides that pair inside their block with the same vertex numbers never count as open.
    const std::size_t nc = std::size_t(r.n_canon);
    const unsigned ranges = core::parallel_range_count(nc, 1 << 14);
    // Each range appends to its own list, so the parallel loop needs no lock. The lists are merged
    // by block afterwards, on one thread.
    std::vector<std::vector<std::pair<std::int32_t, std::int8_t>>> found(ranges);
    // Finds which side of triangle t lies on a canonical edge, in either direction. The comparison
    // uses canonical numbers because the edge table does, while the caller goes on to read the
    // triangle's own vertex numbers on that side.
    const auto side_of = [&](std::int32_t t, std::int32_t ca, std::int32_t cb) -> std::int8_t {
        for (int k = 0; k < 3; ++k) {
            const auto x = r.canon[std::size_t(m.F(t, k))], y = r.canon[std::size_t(m.F(t, (k + 1) % 3))];
            if ((x == ca && y == cb) || (x == cb && y == ca)) return std::int8_t(k);
        }
        return 0;
    };
    core::parallel_ranges(nc, 1 << 14, [&](std::size_t begin, std::size_t end, unsigned w) {
        auto& dst = found[w];
        for (std::size_t a = begin; a < end; ++a) {
            const auto b0 = std::size_t(r.edges.offsets[a]), b1 = std::size_t(r.edges.offsets[a + 1]);
            for (std::size_t i = b0; i < b1;) {
                std::size_t j = i + 1;
                while (j < b1 && r.edges.other[j] == r.edges.other[i]) ++j;
                bool internal = false;
                // Only an edge with exactly two owners in the same block can be internal. With one
                // owner, three or more, or owners in different blocks, its sides go to the
                // frontier and are counted later.
                if (j - i == 2) {
                    const auto t0 = r.edges.owner[i], t1 = r.edges.owner[i + 1];
                    const auto b_0 = s.intact_block[std::size_t(t0)], b_1 = s.intact_block[std::size_t(t1)];
                    if (b_0 >= 0 && b_0 == b_1) {
                        const auto k0 = side_of(t0, std::int32_t(a), r.edges.other[i]);
                        const auto k1 = side_of(t1, std::int32_t(a), r.edges.other[i]);
                        const auto u0 = m.F(t0, k0), v0 = m.F(t0, (k0 + 1) % 3);
                        const auto u1 = m.F(t1, k1), v1 = m.F(t1, (k1 + 1) % 3);
                        // Two sides can match canonically and still use different vertex numbers.
                        // Sides 4-9 and 9-4 pair up and are dropped; sides 4-9 and 9-12, with 4
                        // and 12 sharing a canonical number, both stay in the frontier, since
                        // build_piece compares vertex numbers.
                        internal = std::min(u0, v0) == std::min(u1, v1) && std::max(u0, v0) == std::max(u1, v1);
                    }
                }
                if (!internal)
                    for (std::size_t e = i; e < j; ++e) {
                        const auto t = r.edges.owner[e];
                        // Handled owners are skipped. The intact neighbour's side still goes in,
                        // and in build_piece it meets the matching side of a sub-triangle.
                        if (s.intact_block[std::size_t(t)] >= 0)
                            dst.emplace_back(t, side_of(t, std::int32_t(a), r.edges.other[e]));
                    }
                i = j;
            }
        }
    });
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> frontier(nb);
    for (const auto& part : found)
        for (const auto& [t, k] : part)
            frontier[std::size_t(s.intact_block[std::size_t(t)])].emplace_back(m.F(t, k), m.F(t, (k + 1) % 3));

    sk.pieces.clear();
    // One array of marks serves all the pieces in turn. It has to be all zero at the start of
    // each, which the gathering loop below ensures by clearing every mark it reads.
    std::vector<char> mark(std::size_t(s.n_model), 0);
    for (auto& part : parts) {
        PieceSkeleton p;
        p.subs = std::move(part.subs);
        p.intact_block = part.intact_block;
        p.caps = std::move(part.caps);
        const std::int32_t* intact = nullptr;
        std::size_t n_intact = 0;
        if (p.intact_block >= 0) {
            intact = ids.data() + offsets[std::size_t(p.intact_block)];
            n_intact = std::size_t(offsets[std::size_t(p.intact_block) + 1] - offsets[std::size_t(p.intact_block)]);
            // The frontier is moved out, not copied, so no two parts may name the same intact
            // block: the second would get an empty frontier and its open edges would be
            // miscounted.
            p.frontier = std::move(frontier[std::size_t(p.intact_block)]);
        }
        // Model vertices of the intact triangles, the sub-triangles and the bare cut faces.
        core::parallel_ranges(n_intact, 1 << 15, [&](std::size_t b, std::size_t e, unsigned) {
            // Neighbouring triangles in different ranges can mark the same vertex at once, so the
            // store is atomic. Relaxed order is enough, as every writer stores the same value and
            // the marks are read only after the parallel call.
            for (std::size_t i = b; i < e; ++i)
                for (int k = 0; k < 3; ++k) std::atomic_ref<char>(mark[std::size_t(m.F(intact[i], k))]).store(1, std::memory_order_relaxed);
        });
        const auto mark_model = [&](const TriIds& t) {
            for (auto v : t)
                if (v < s.n_model) mark[std::size_t(v)] = 1;
        };
        for (auto q : p.subs) mark_model(s.subs[q].v);
        for (const auto& bc : p.caps)
            for (const auto& t : s.caps[std::size_t(bc.surface)].tris) mark_model(t);
        std::vector<std::int32_t> local(std::size_t(s.n_model), -1);
        for (std::size_t v = 0; v < mark.size(); ++v)
            if (mark[v]) {
                local[v] = std::int32_t(p.model_used.size());
                // The scan goes by increasing vertex number, so model_used comes out sorted.
                // build_piece searches it with lower_bound and depends on that order.
                p.model_used.push_back(std::int32_t(v));
                mark[v] = 0;
            }
        // The bulk of the piece's faces is translated to local numbers once, here in the first
        // stage. Replaying finalize with another tenon then only copies these rows.
        p.intact_local.resize(Eigen::Index(n_intact), 3);
        if (s.has_rgb) p.intact_rgb.resize(n_intact);
        if (s.has_src) p.intact_src.resize(n_intact);
        core::parallel_ranges(n_intact, 1 << 15, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i) {
                for (int k = 0; k < 3; ++k) p.intact_local(Eigen::Index(i), k) = local[std::size_t(m.F(intact[i], k))];
                if (s.has_rgb) p.intact_rgb[i] = m.face_rgb[std::size_t(intact[i])];
                if (s.has_src) p.intact_src[i] = m.src_tri[std::size_t(intact[i])];
            }
        });
        sk.pieces.push_back(std::move(p));
    }
}

}  // namespace


// ---- Assembly ----

namespace {

// True when b is a rotation of a, that is, the same corners with the same facing. {1, 2, 3}
// matches {2, 3, 1} but not {1, 3, 2}.
bool same_turned(const TriIds& a, const TriIds& b) {
    for (int k = 0; k < 3; ++k)
        if (a[0] == b[std::size_t(k)] && a[1] == b[std::size_t((k + 1) % 3)] && a[2] == b[std::size_t((k + 2) % 3)]) return true;
    return false;
}

// Where the cut line turns sharply inside one body triangle (a curve laid on the skin makes the
// membrane meet it almost tangentially), the cap's triangulation closes the turn with the very
// triangle of the body's split that spans the same three cut-line points. The two, facing
// opposite ways on the same corners, bound no volume: both go, so that their shared edges are
// not used four times. Returns how many pairs went.
long drop_flat_pairs(std::vector<TriIds>& subs, std::vector<std::int32_t>& parents, std::vector<TriIds>& caps) {
    // The sorted corners serve as a key that ignores both starting corner and facing, so a
    // candidate pair is found whichever way its triangles turn. The facing is tested afterwards.
    const auto key = [](TriIds t) {
        std::sort(t.begin(), t.end());
        return t;
    };
    std::map<TriIds, std::size_t> cap_of;
    for (std::size_t c = 0; c < caps.size(); ++c) cap_of.emplace(key(caps[c]), c);
    std::vector<char> drop_sub(subs.size(), 0), drop_cap(caps.size(), 0);
    long pairs = 0;
    for (std::size_t q = 0; q < subs.size(); ++q) {
        const auto found = cap_of.find(key(subs[q]));
        // A cap triangle already paired is not used again, so each pair removes exactly one
        // triangle from either list.
        if (found == cap_of.end() || drop_cap[found->second]) continue;
        const TriIds& c = caps[found->second];
        // Swapping two corners of the cap triangle reverses it, so a match means the two face
        // opposite ways. Sub-triangle {5, 8, 9} and cap {8, 5, 9} pair up: the cap reversed is {8,
        // 9, 5}, a rotation of the first. Two triangles facing the same way are kept.
        if (!same_turned(subs[q], {c[0], c[2], c[1]})) continue;
        drop_sub[q] = 1;
        drop_cap[found->second] = 1;
        ++pairs;
    }
    if (pairs == 0) return 0;
    std::size_t kept = 0;
    // The kept entries are packed in place, in their old order. parents moves in step with subs,
    // as build_piece reads colours and source numbers by the same position.
    for (std::size_t q = 0; q < subs.size(); ++q)
        if (!drop_sub[q]) subs[kept] = subs[q], parents[kept] = parents[q], ++kept;
    subs.resize(kept);
    parents.resize(kept);
    kept = 0;
    for (std::size_t c = 0; c < caps.size(); ++c)
        if (!drop_cap[c]) caps[kept++] = caps[c];
    caps.resize(kept);
    return pairs;
}

// One piece: its sub-triangles, its intact triangles and its cut faces, on the vertices it uses
// in increasing number order (model vertices, then new ones).
std::optional<geom::IndexedMesh> build_piece(PatchCutState& s, const PieceSkeleton& p) {
    // The faces are laid out as sub-triangles, then intact triangles, then caps, and the colours
    // and source numbers below follow the same order. The call also adds to the closure counters
    // in s, so finalize has to reset them first and pieces are built one at a time.
    const geom::IndexedMesh& m = *s.model;
    std::vector<TriIds> subs, caps;
    std::vector<std::int32_t> parents;
    for (auto q : p.subs) {
        subs.push_back(s.subs[q].v);
        parents.push_back(s.subs[q].parent);
    }
    // A cut face is stored once and shared by the pieces on its two sides. The piece that takes it
    // reversed gets each triangle with two corners swapped.
    for (const auto& bc : p.caps)
        for (const auto& t : s.caps[std::size_t(bc.surface)].tris) caps.push_back(bc.reversed ? TriIds{t[0], t[2], t[1]} : t);
    s.closure.flat_pairs += drop_flat_pairs(subs, parents, caps);
    const std::size_t n_intact = std::size_t(p.intact_local.rows());
    const std::size_t total = subs.size() + n_intact + caps.size();
    if (total == 0) return std::nullopt;

    // Open sides: the intact ones that do not pair inside, and every side of the rest.
    {
        // The frontier is copied because the skeleton has to survive for the next finalize. Intact
        // sides that pair inside their block are absent from it, which keeps the sort small
        // without changing the count of open edges.
        std::vector<std::pair<std::int64_t, std::int64_t>> edges = p.frontier;
        for (auto& e : edges) e = {std::min(e.first, e.second), std::max(e.first, e.second)};
        for (const auto* list : {&subs, &caps})
            for (const auto& t : *list)
                for (int k = 0; k < 3; ++k) {
                    const auto a = t[std::size_t(k)], b = t[std::size_t((k + 1) % 3)];
                    edges.emplace_back(std::min(a, b), std::max(a, b));
                }
        std::sort(edges.begin(), edges.end());
        long open = 0;
        for (std::size_t i = 0; i < edges.size();) {
            std::size_t j = i + 1;
            while (j < edges.size() && edges[j] == edges[i]) ++j;
            // An edge is open when exactly one side uses it. A frontier side 3-8 and a
            // sub-triangle side 8-3 are both stored as (3, 8), form a run of two and count as
            // closed. Runs of three or more do not add to the count either.
            open += (j - i == 1);
            i = j;
        }
        s.closure.open_edges.push_back(open);
    }

    // The new vertices are collected after the flat pairs are gone, so one that only a dropped
    // triangle used does not get into the piece.
    std::vector<std::int64_t> new_used;
    for (const auto* list : {&subs, &caps})
        for (const auto& t : *list)
            for (auto v : t)
                if (v >= s.n_model) new_used.push_back(v);
    std::sort(new_used.begin(), new_used.end());
    new_used.erase(std::unique(new_used.begin(), new_used.end()), new_used.end());
    const std::size_t nm = p.model_used.size();
    // The local number is the vertex's rank in its sorted list, with new vertices placed after the
    // nm model ones. With n_model = 5000, nm = 100 and new_used = {5000, 5003}, vertex 5003
    // becomes 101. There is no check for a missing vertex: every model vertex of a cap has to be
    // in model_used already.
    const auto local = [&](std::int64_t v) -> int {
        if (v < s.n_model) return int(std::lower_bound(p.model_used.begin(), p.model_used.end(), std::int32_t(v)) - p.model_used.begin());
        return int(nm + std::size_t(std::lower_bound(new_used.begin(), new_used.end(), v) - new_used.begin()));
    };

    geom::IndexedMesh piece;
    piece.V.resize(Eigen::Index(nm + new_used.size()), 3);
    core::parallel_ranges(nm, 1 << 15, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) piece.V.row(Eigen::Index(i)) = m.V.row(p.model_used[i]);
    });
    for (std::size_t i = 0; i < new_used.size(); ++i) piece.V.row(Eigen::Index(nm + i)) = s.point(new_used[i]).transpose();
    piece.F.resize(Eigen::Index(total), 3);
    Eigen::Index row = 0;
    for (const auto& t : subs) {
        for (int k = 0; k < 3; ++k) piece.F(row, k) = local(t[std::size_t(k)]);
        ++row;
    }
    core::parallel_ranges(n_intact, 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
        piece.F.middleRows(row + Eigen::Index(b), Eigen::Index(e - b)) = p.intact_local.middleRows(Eigen::Index(b), Eigen::Index(e - b));
    });
    row += Eigen::Index(n_intact);
    for (const auto& t : caps) {
        for (int k = 0; k < 3; ++k) piece.F(row, k) = local(t[std::size_t(k)]);
        ++row;
    }
    // Sub-triangles inherit the colour of the body triangle they were cut from and intact ones
    // keep their own. The final resize fills the remaining rows, which are exactly the caps, with
    // the cap colour.
    if (s.has_rgb) {
        piece.face_rgb.reserve(total);
        for (auto q : parents) piece.face_rgb.push_back(m.face_rgb[std::size_t(q)]);
        piece.face_rgb.insert(piece.face_rgb.end(), p.intact_rgb.begin(), p.intact_rgb.end());
        piece.face_rgb.resize(total, s.cap_color);
    }
    if (s.has_src) {
        piece.src_tri.reserve(total);
        for (auto q : parents) piece.src_tri.push_back(m.src_tri[std::size_t(q)]);
        piece.src_tri.insert(piece.src_tri.end(), p.intact_src.begin(), p.intact_src.end());
        // Cap triangles come from no source triangle and are given -1.
        piece.src_tri.resize(total, -1);
    }
    return piece;
}

}  // namespace

// ---- PatchCutPrepared ----

PatchCutPrepared::PatchCutPrepared(std::unique_ptr<PatchCutState> state) : state_(std::move(state)) {}
// Defined where PatchCutState is a complete type, which unique_ptr needs in order to delete it.
PatchCutPrepared::~PatchCutPrepared() = default;

// Reports the verdict of the first stage. A pre-cut also ends with joined set in its result, but
// finalize sets it there, so this returns false for it.
bool PatchCutPrepared::joined() const { return state_->joined_result.has_value(); }

// May be called again with other tenon settings, since each run first puts the state back as the
// first stage left it. It works directly on that shared state, so two calls on the same object
// must not overlap. A joined body returns its stored result at once, with no tenon, pieces or
// check.
PatchCutResult PatchCutPrepared::finalize(const std::optional<TenonSettings>& tenon, const CancelProbe& should_cancel,
                                          bool check) {
    PatchCutState& s = *state_;
    if (s.joined_result) return *s.joined_result;
    const auto t0 = std::chrono::steady_clock::now();
    s.cancel = should_cancel;
    // Vertices and cut faces go back to their bare form before a tenon is placed. Without this, a
    // second call would start from the faces and vertices left by the first tenon.
    s.verts.truncate(s.bare_vertex_count);
    s.caps = s.bare_caps;
    s.closure.open_edges.clear();
    s.closure.flat_pairs = 0;
    s.closure.tenon.reset();

    if (tenon) {
        if (s.precut) {
            patch_logger().info("Spline patch cut: no tenon in a pre-cut");
        } else {
            // The tenon goes on the non-empty cut face with the largest area; on equal areas the
            // lowest index is kept. When every face is empty, best stays -1 and closure.tenon
            // stays unset.
            int best = -1;
            for (std::size_t i = 0; i < s.caps.size(); ++i)
                if (!s.caps[i].tris.empty() && (best < 0 || s.caps[i].area > s.caps[std::size_t(best)].area)) best = int(i);
            if (best >= 0) {
                bool placed = false;
                // A tenon that cannot be placed does not stop the cut: the failure is logged and
                // recorded in closure.tenon, and the pieces are still built.
                try {
                    placed = place_tenon(s, best, *tenon);
                } catch (const std::exception& e) {
                    patch_logger().warning("Spline patch cut: tenon failed on face ", best, ": ", e.what());
                    placed = false;
                }
                s.closure.tenon = placed ? "ok" : "failed";
            }
        }
    }
    s.stats.cap_triangles.clear();
    for (const auto& c : s.caps) s.stats.cap_triangles.push_back(long(c.tris.size()));
    s.stats.finalize_stage_seconds.clear();
    s.stats.finalize_stage_seconds.emplace_back("tenon", seconds_since(t0));
    const auto t_pieces = std::chrono::steady_clock::now();
    s.poll();

    PatchCutResult result;
    // An empty face still gets an entry, so the index in result.caps remains the surface number.
    for (const auto& c : s.caps) {
        if (c.tris.empty()) result.caps.emplace_back();
        else result.caps.emplace_back(cap_mesh(s, c));
    }
    if (!s.precut) s.poll("Spline patch cut: interrupted on request (assembly)");
    // build_piece returns nothing for a piece without triangles, so there may be fewer result
    // pieces than skeleton pieces.
    for (const auto& p : s.skeleton.pieces)
        if (auto piece = build_piece(s, p)) result.pieces.push_back(std::move(*piece));
    if (s.precut) {
        result.joined = true;
        s.stats.pieces = long(result.pieces.size());
    }
    s.stats.finalize_stage_seconds.emplace_back("pieces", seconds_since(t_pieces));
    s.stats.finalize_seconds = seconds_since(t0);
    s.stats.seconds = s.stats.prepare_seconds + s.stats.finalize_seconds;
    long open = 0;
    for (auto n : s.closure.open_edges) open += n;
    patch_logger().info("Spline patch cut: ", result.pieces.size(), " piece(s), area gap ", s.stats.area_gap, ", ",
                        s.n_model + std::int64_t(s.verts.size()), " vertex(es), ", s.stats.prepare_seconds, " s + ",
                        s.stats.finalize_seconds, " s, welds ", s.closure.welds_1e7, "/", s.closure.welds_1e4, ", forced ",
                        s.closure.forced, ", fans ", s.closure.fan_caps, ", flat pairs ", s.closure.flat_pairs, ", open edges ",
                        open);
    // Open edges are a reason to refuse only if the body had none of its own. A body that was
    // already open is expected to give open pieces, so it gets a warning and the result is
    // returned.
    if (open > 0 && s.reuse->open_edges == 0) {
        patch_logger().warning("Spline patch cut: ", open, " open edge(s) in the pieces of a closed body, cut refused");
        throw SplineCutError("the cut faces do not close the pieces (" + std::to_string(open) +
                             " open edges); move some points of the curve slightly and try again");
    }
    if (open > 0)
        patch_logger().warning("Spline patch cut: the body already had ", s.reuse->open_edges, " open edge(s)");
    if (check) {
        const auto t_check = std::chrono::steady_clock::now();
        std::shared_ptr<const cut_by_plane::CheckedBody> checked;
        {
            // The checked form of the body is built on first use and kept in reuse, which can be
            // shared by several cuts. The lock is held while it is built, so others wait instead
            // of repeating the work; the comparison itself runs outside the lock on a shared
            // pointer.
            std::lock_guard lock(s.reuse->mutex);
            if (!s.reuse->checked)
                s.reuse->checked = std::make_shared<const cut_by_plane::CheckedBody>(
                    cut_by_plane::checked_body(geom::to_polydata(*s.model)));
            checked = s.reuse->checked;
        }
        result.verdict = check_spline_pieces(*checked, result.pieces, s.precut);
        s.stats.finalize_stage_seconds.emplace_back("check", seconds_since(t_check));
        // The totals are taken again so that they include the check; the figures logged above do
        // not.
        s.stats.finalize_seconds = seconds_since(t0);
        s.stats.seconds = s.stats.prepare_seconds + s.stats.finalize_seconds;
    }
    result.contour = s.contour;
    result.stats = s.stats;
    result.closure = s.closure;
    result.reuse = s.reuse;
    return result;
}

// ---- First stage ----

namespace {

// Runs the first stage in a fixed order, each step reading what the previous ones left in the
// state. It ends in one of three ways: a pre-cut with a single piece, a joined body with its
// result already stored, or separate blocks with a skeleton ready for finalize.
std::shared_ptr<PatchCutPrepared> prepare_shared(std::shared_ptr<const geom::IndexedMesh> model,
                                                 const std::vector<PatchPtr>& patches,
                                                 const std::optional<geom::Rgb>& cap_color, double half_gap,
                                                 std::shared_ptr<PatchReuse> reuse, const CancelProbe& should_cancel) {
    auto state = std::make_unique<PatchCutState>();
    PatchCutState& s = *state;
    s.started = std::chrono::steady_clock::now();
    if (model->F.rows() == 0) throw SplineCutError("the part has no triangle");
    if (patches.empty()) throw SplineCutError("the curve does not cut the part");
    s.model = std::move(model);
    const geom::IndexedMesh& m = *s.model;
    s.n_model = m.V.rows();
    // Colours and source numbers are carried over only when there is exactly one per triangle;
    // otherwise the pieces are built without them.
    s.has_rgb = m.face_rgb.size() == std::size_t(m.F.rows());
    s.has_src = m.src_tri.size() == std::size_t(m.F.rows());
    s.cap_color = cap_color.value_or(DEFAULT_CAP_COLOR);
    s.half_gap = half_gap;
    s.precut = half_gap > 0.0;
    s.patches = patches;
    s.cancel = should_cancel;
    s.verts = ExactVertices(s.n_model);
    auto step = std::chrono::steady_clock::now();
    const auto lap = [&](const char* name) {
        s.stats.stage_seconds.emplace_back(name, seconds_since(step));
        step = std::chrono::steady_clock::now();
    };
    // A reuse object is accepted when its triangle count matches, and nothing else is compared
    // here, so the caller has to pass one built from this same body. With none, or with another
    // count, it is built afresh.
    s.reuse = reuse && reuse->n_tri == m.F.rows() ? std::move(reuse) : build_reuse(m);
    lap("body");
    setup_surfaces(s);
    compute_chunks(s);
    lap("chunks");
    form_curves(s);
    select_main_curves(s);
    lap("curves");
    split_passes(s);
    lap("split");
    build_caps(s);
    lap("caps");
    // The faces and the vertex count are saved before any tenon exists; finalize returns to them
    // at the start of each run.
    s.bare_caps = s.caps;
    s.bare_vertex_count = s.verts.size();

    // A pre-cut does not separate the body: all intact triangles form block 0 and only the
    // sub-triangles on the plus side of their surface are kept, so the material between the paired
    // surfaces is left out.
    if (s.precut) {
        s.n_blocks = 1;
        s.intact_block.assign(std::size_t(m.F.rows()), -1);
        for (std::size_t t = 0; t < s.intact_block.size(); ++t)
            if (!s.handled[t]) s.intact_block[t] = 0;
        PieceParts parts;
        for (std::size_t q = 0; q < s.subs.size(); ++q)
            if (s.subs[q].side > 0) parts.subs.push_back(q);
        parts.intact_block = 0;
        // Surfaces go in pairs, 2i and 2i+1, one for each wall of the gap; four surfaces give (0,
        // 1) and (2, 3). The first of a pair is reversed and the second is not. The bound is
        // written so that a surface without a partner is not read.
        for (std::size_t i = 0; 2 * i + 1 < s.surfaces.size(); ++i) {
            if (!s.caps[2 * i].tris.empty()) parts.caps.push_back({int(2 * i), true});
            if (!s.caps[2 * i + 1].tris.empty()) parts.caps.push_back({int(2 * i + 1), false});
        }
        build_skeleton(s, s.skeleton, {std::move(parts)});
        s.stats.prepare_seconds = seconds_since(s.started);
        return std::make_shared<PatchCutPrepared>(std::move(state));
    }

    compute_blocks(s);
    lap("blocks");
    MinUnion glue(s.n_blocks);
    attach_untouched(s, glue);
    // A cut face is given to one block on each side, so all the blocks touching it on that side
    // have to be one piece. Sub-triangles on the same side of a surface are therefore glued even
    // where the body's skin does not connect them. Surfaces with no face glue nothing.
    for (std::size_t si = 0; si < s.surfaces.size(); ++si) {
        if (s.caps[si].tris.empty()) continue;
        for (int side : {1, -1}) {
            int first = -1;
            for (std::size_t q = 0; q < s.subs.size(); ++q) {
                if (s.subs[q].surface != int(si) || s.subs[q].side != side) continue;
                if (first < 0) first = s.sub_block[q];
                else glue.unite(first, s.sub_block[q]);
            }
        }
    }
    // Blocks renumbered by increasing root.
    std::vector<int> renumber(std::size_t(s.n_blocks), -1);
    int n = 0;
    // Each root is the smallest member of its group, so this scan numbers the groups from 0
    // without gaps. With five blocks, 3 glued to 1 and 4 glued to 0, the roots are 0, 1 and 2; old
    // block 3 becomes 1 and old block 4 becomes 0.
    for (int b = 0; b < s.n_blocks; ++b)
        if (glue.find(b) == b) renumber[std::size_t(b)] = n++;
    for (auto& b : s.intact_block)
        if (b >= 0) b = renumber[std::size_t(glue.find(b))];
    for (auto& b : s.sub_block) b = renumber[std::size_t(glue.find(b))];
    s.n_blocks = n;
    s.stats.pieces = n;

    // Verdict: a surface with the same block on both sides leaves the body joined.
    std::vector<int> joined;
    // This has to run after the gluing and renumbering, because two blocks that looked separate
    // may have become one. Surfaces with an empty face are tested too.
    for (std::size_t si = 0; si < s.surfaces.size(); ++si) {
        std::vector<char> plus(std::size_t(n), 0), minus(std::size_t(n), 0);
        for (std::size_t q = 0; q < s.subs.size(); ++q) {
            if (s.subs[q].surface != int(si)) continue;
            (s.subs[q].side > 0 ? plus : minus)[std::size_t(s.sub_block[q])] = 1;
        }
        for (int b = 0; b < n; ++b)
            if (plus[std::size_t(b)] && minus[std::size_t(b)]) {
                joined.push_back(int(si));
                break;
            }
    }
    // The result is stored complete and no skeleton is built. finalize hands it back as it is,
    // with the surfaces that failed to separate the body listed in joined_surfaces.
    if (!joined.empty()) {
        std::string names;
        for (int j : joined) names += (names.empty() ? "" : ", ") + std::to_string(j);
        patch_logger().info("Spline patch cut: joined cut (surface(s) ", names, ")");
        s.stats.prepare_seconds = seconds_since(s.started);
        s.stats.seconds = s.stats.prepare_seconds;
        PatchCutResult r;
        r.joined = true;
        r.joined_surfaces = joined;
        r.contour = s.contour;
        r.stats = s.stats;
        r.closure = s.closure;
        r.reuse = s.reuse;
        s.joined_result = std::move(r);
        return std::make_shared<PatchCutPrepared>(std::move(state));
    }

    s.block_caps.assign(std::size_t(n), {});
    for (std::size_t si = 0; si < s.surfaces.size(); ++si) {
        if (s.caps[si].tris.empty()) continue;
        std::vector<int> plus, minus;
        for (std::size_t q = 0; q < s.subs.size(); ++q) {
            if (s.subs[q].surface != int(si)) continue;
            (s.subs[q].side > 0 ? plus : minus).push_back(s.sub_block[q]);
        }
        // The plus block takes the face reversed and the minus block takes it as stored, so the
        // two copies face opposite ways. A value of -1 means that the side has no sub-triangle;
        // the face is then given to the other side alone and a warning is logged.
        const int bp = most_frequent(plus), bm = most_frequent(minus);
        if (bp >= 0) s.block_caps[std::size_t(bp)].push_back({int(si), true});
        if (bm >= 0) s.block_caps[std::size_t(bm)].push_back({int(si), false});
        if (bp < 0 || bm < 0)
            patch_logger().warning("Spline patch cut: cut face ", si, ": piece missing on one side (+", plus.size(),
                                   " / -", minus.size(), ")");
    }
    // Size is the number of triangles, intact and cut, not a volume; the cut faces are not
    // counted.
    std::vector<long> size(std::size_t(n), 0);
    for (auto b : s.intact_block)
        if (b >= 0) ++size[std::size_t(b)];
    for (auto b : s.sub_block) ++size[std::size_t(b)];
    s.block_order.resize(std::size_t(n));
    std::iota(s.block_order.begin(), s.block_order.end(), 0);
    // The largest piece comes first and, as the sort is stable, equal sizes keep the order of
    // their block numbers. Sizes {10, 50, 10} give the order 1, 0, 2.
    std::stable_sort(s.block_order.begin(), s.block_order.end(),
                     [&](int a, int b) { return size[std::size_t(a)] > size[std::size_t(b)]; });
    std::vector<std::vector<std::size_t>> subs_of(static_cast<std::size_t>(n));
    for (std::size_t q = 0; q < s.subs.size(); ++q) subs_of[std::size_t(s.sub_block[q])].push_back(q);
    std::vector<PieceParts> parts;
    // Each block appears once in block_order, so its list of sub-triangles can be moved out.
    for (int b : s.block_order) parts.push_back({std::move(subs_of[std::size_t(b)]), b, s.block_caps[std::size_t(b)]});
    build_skeleton(s, s.skeleton, std::move(parts));
    lap("skeleton");
    s.stats.prepare_seconds = seconds_since(s.started);
    patch_logger().info("Spline patch cut: ", n, " block(s), first step in ", s.stats.prepare_seconds, " s");
    return std::make_shared<PatchCutPrepared>(std::move(state));
}

}  // namespace

// The mesh is copied into shared ownership, so the prepared cut does not depend on how long the
// caller's model lives. The overload taking a shared pointer avoids this copy.
std::shared_ptr<PatchCutPrepared> prepare_patch_cut(const geom::IndexedMesh& model, const std::vector<PatchPtr>& patches,
                                                    const std::optional<geom::Rgb>& cap_color, double half_gap,
                                                    std::shared_ptr<PatchReuse> reuse, const CancelProbe& should_cancel) {
    return prepare_shared(std::make_shared<const geom::IndexedMesh>(model), patches, cap_color, half_gap, std::move(reuse),
                          should_cancel);
}

std::shared_ptr<PatchCutPrepared> prepare_patch_cut(std::shared_ptr<const geom::IndexedMesh> model,
                                                    const std::vector<PatchPtr>& patches,
                                                    const std::optional<geom::Rgb>& cap_color, double half_gap,
                                                    std::shared_ptr<PatchReuse> reuse, const CancelProbe& should_cancel) {
    // prepare_shared reads the model straight away, so a null pointer is refused here with the
    // same message as a body without triangles.
    if (!model) throw SplineCutError("the part has no triangle");
    return prepare_shared(std::move(model), patches, cap_color, half_gap, std::move(reuse), should_cancel);
}

std::shared_ptr<PatchCutPrepared> prepare_patch_cut(vtkPolyData* model, const std::vector<PatchPtr>& patches,
                                                    const std::optional<geom::Rgb>& cap_color, double half_gap,
                                                    std::shared_ptr<PatchReuse> reuse, const CancelProbe& should_cancel) {
    if (!model) throw SplineCutError("the part has no triangle");
    // The input is passed through ensure_triangles before conversion, as the cut works on faces of
    // three corners.
    auto mesh = std::make_shared<geom::IndexedMesh>(geom::from_polydata(ensure_triangles(model)));
    return prepare_shared(std::move(mesh), patches, cap_color, half_gap, std::move(reuse), should_cancel);
}

PatchCutResult run_patch_cut(const geom::IndexedMesh& model, const std::vector<PatchPtr>& patches,
                             const std::optional<geom::Rgb>& cap_color, double half_gap, std::shared_ptr<PatchReuse> reuse,
                             const CancelProbe& should_cancel, const std::optional<TenonSettings>& tenon) {
    auto prepared = prepare_patch_cut(model, patches, cap_color, half_gap, std::move(reuse), should_cancel);
    PatchCutResult result = prepared->finalize(tenon, should_cancel);
    // The first stage travels with the result, so the caller can call finalize again with another
    // tenon without repeating the cut.
    result.prepared = prepared;
    return result;
}

}  // namespace morcela::spline
