// The beginning of the closed-curve cut: per-body arrays, the surfaces that cut, the candidate
// pairs of model and membrane triangles, and the chunks of cut line with their exact ends.
#include "spline/patch_state.hpp"

#include "core/parallel.hpp"
#include "core/radix_sort.hpp"
#include "geom/kdtree.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace morcela::spline {

namespace {

using Vec2 = Eigen::Vector2d;

struct Box {
    Vec3 lo, hi;
};

// Boxes are closed: two that only touch on a face, edge or corner count as meeting.
bool boxes_meet(const Box& a, const Box& b) {
    return (a.lo.array() <= b.hi.array()).all() && (b.lo.array() <= a.hi.array()).all();
}

Box triangle_box(const geom::IndexedMesh& m, Eigen::Index t) {
    const Vec3 a = m.V.row(m.F(t, 0)), b = m.V.row(m.F(t, 1)), c = m.V.row(m.F(t, 2));
    return {a.cwiseMin(b).cwiseMin(c), a.cwiseMax(b).cwiseMax(c)};
}

// Canonical numbers: identical points share one, numbered in the order of their first vertex.
// The points are sorted by a hash of their coordinates; only points of equal hash are compared.
void canonical_numbers(const geom::IndexedMesh& m, PatchReuse& r) {
    const std::size_t n = std::size_t(m.V.rows());
    struct Item {
        std::uint32_t hash;
        std::uint32_t vertex;
    };
    // Only the upper 32 bits of the hash are kept, which makes an item 8 bytes and lets the radix
    // sort work on a 32-bit key. Different points may therefore share a hash, and the runs below
    // compare full keys.
    std::vector<Item> items(n);
    core::parallel_ranges(n, 1 << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i)
            items[i] = {std::uint32_t(geom::PointKeyHash{}(point_key(m.V.row(Eigen::Index(i)).transpose())) >> 32),
                        std::uint32_t(i)};
    });
    core::radix_sort(items, std::uint64_t(1) << 32, [](const Item& it) { return it.hash; });
    // first[i] will hold the lowest vertex with the same coordinates as i. Starting from i itself,
    // a point without a twin needs no further work.
    std::vector<std::int32_t> first(n);
    for (std::size_t i = 0; i < n; ++i) first[i] = std::int32_t(i);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && items[j].hash == items[i].hash) ++j;
        // Within a run, each point joins the lowest vertex of identical coordinates.
        if (j - i <= 32) {
            // Quadratic, but at most 32 x 32 comparisons per run. The cheap index test comes
            // before the key comparison, and first[va] only ever decreases, so it ends on the
            // lowest twin whatever order the sort left inside the run.
            for (std::size_t a = i; a < j; ++a)
                for (std::size_t b = i; b < j; ++b) {
                    const auto va = items[a].vertex, vb = items[b].vertex;
                    if (vb < std::uint32_t(first[va]) &&
                        point_key(m.V.row(va).transpose()) == point_key(m.V.row(vb).transpose()))
                        first[va] = std::int32_t(vb);
                }
        } else {  // many points on one hash (a soup of repeated points): by sorting
            std::vector<std::pair<std::array<std::uint64_t, 3>, std::uint32_t>> run;
            for (std::size_t a = i; a < j; ++a) {
                const auto k = point_key(m.V.row(items[a].vertex).transpose());
                run.push_back({{k.x, k.y, k.z}, items[a].vertex});
            }
            // Pairs sort by key and then by vertex, so the head of each group of equal keys is its
            // lowest vertex, the same answer as the pairwise branch gives.
            std::sort(run.begin(), run.end());
            for (std::size_t a = 0; a < run.size();) {
                std::size_t b = a;
                while (b < run.size() && run[b].first == run[a].first) first[run[b++].second] = std::int32_t(run[a].second);
                a = b;
            }
        }
        i = j;
    }
    r.canon.assign(n, 0);
    r.rep.clear();
    // One ascending pass is enough: a vertex that is not its own first points to a lower one,
    // already numbered. For points A, B, A, C, first is 0, 1, 0, 3, canon becomes 0, 1, 0, 2 and
    // rep 0, 1, 3.
    for (std::size_t i = 0; i < n; ++i) {
        if (first[i] == std::int32_t(i)) {
            r.canon[i] = std::int32_t(r.rep.size());
            r.rep.push_back(std::int32_t(i));
        } else {
            r.canon[i] = r.canon[std::size_t(first[i])];
        }
    }
    // Kept at 1 or more so that the edge table still has one bucket for a mesh without vertices.
    r.n_canon = std::max<std::int64_t>(1, std::int64_t(r.rep.size()));
}

// Files the three sides of each triangle under the smaller canonical number of their ends, in one
// flat array cut into buckets by offsets. It reads r.canon and r.n_canon, so canonical_numbers has
// to run first. Working on canonical numbers joins sides whose triangles use different vertices at
// the same place.
void edge_table(const geom::IndexedMesh& m, PatchReuse& r) {
    const std::size_t nt = std::size_t(m.F.rows());
    const std::size_t nc = std::size_t(r.n_canon);
    EdgeTable& e = r.edges;
    // Counts per smaller end, then every side filed under it on every core; each bucket is then
    // sorted by (other end, owner), which is the stable order of the keys.
    std::vector<std::int64_t> count(nc + 1, 0);
    core::parallel_ranges(nt, 1 << 16, [&](std::size_t b, std::size_t end, unsigned) {
        for (std::size_t t = b; t < end; ++t)
            for (int k = 0; k < 3; ++k) {
                const auto x = r.canon[std::size_t(m.F(Eigen::Index(t), k))];
                const auto y = r.canon[std::size_t(m.F(Eigen::Index(t), (k + 1) % 3))];
                // Counted one slot further on, so that the running sum gives bucket starts
                // directly: bucket sizes 2, 0, 1 become offsets 0, 2, 2, 3. Threads may hit the
                // same counter, hence the atomic; relaxed order is enough because only the totals
                // matter.
                std::atomic_ref<std::int64_t>(count[std::size_t(std::min(x, y)) + 1]).fetch_add(1, std::memory_order_relaxed);
            }
    });
    e.offsets.resize(nc + 1);
    e.offsets[0] = 0;
    for (std::size_t i = 1; i <= nc; ++i) e.offsets[i] = e.offsets[i - 1] + count[i];
    // A working copy of the bucket starts. Each fetch_add below hands out a different slot, so
    // threads can write into the same bucket without overwriting each other, while offsets itself
    // stays intact.
    std::vector<std::int64_t> fill(e.offsets.begin(), e.offsets.end() - 1);
    e.other.resize(3 * nt);
    e.owner.resize(3 * nt);
    core::parallel_ranges(nt, 1 << 16, [&](std::size_t b, std::size_t end, unsigned) {
        for (std::size_t t = b; t < end; ++t)
            for (int k = 0; k < 3; ++k) {
                const auto x = r.canon[std::size_t(m.F(Eigen::Index(t), k))];
                const auto y = r.canon[std::size_t(m.F(Eigen::Index(t), (k + 1) % 3))];
                const auto at = std::size_t(
                    std::atomic_ref<std::int64_t>(fill[std::size_t(std::min(x, y))]).fetch_add(1, std::memory_order_relaxed));
                e.other[at] = std::max(x, y);
                e.owner[at] = std::int32_t(t);
            }
    });
    std::vector<std::int64_t> open(core::parallel_range_count(nc, 1 << 14), 0);
    core::parallel_ranges(nc, 1 << 14, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::vector<std::pair<std::int32_t, std::int32_t>> tmp;
        for (std::size_t a = begin; a < end; ++a) {
            const auto b0 = std::size_t(e.offsets[a]), b1 = std::size_t(e.offsets[a + 1]);
            if (b1 - b0 > 1) {
                tmp.clear();
                for (std::size_t i = b0; i < b1; ++i) tmp.emplace_back(e.other[i], e.owner[i]);
                // The order inside a bucket depended on thread timing until here. Sorting makes
                // the table the same on every run, and EdgeTable::find needs it for its binary
                // search.
                std::sort(tmp.begin(), tmp.end());
                for (std::size_t i = b0; i < b1; ++i) e.other[i] = tmp[i - b0].first, e.owner[i] = tmp[i - b0].second;
            }
            for (std::size_t i = b0; i < b1;) {
                std::size_t j = i + 1;
                while (j < b1 && e.other[j] == e.other[i]) ++j;
                // A run of equal other ends holds the triangles on one edge; a run of length one
                // is an open edge. Each range counts in its own slot, so no atomic is needed.
                open[w] += (j - i == 1);
                i = j;
            }
        }
    });
    r.open_edges = 0;
    for (auto o : open) r.open_edges += o;
}

// Finds the triangle pairs whose boxes meet once padded, in two steps: a k-d tree over the
// membrane box centres proposes neighbours within a radius, then the boxes themselves decide.
// Either mesh being empty gives an empty list, not null.
std::shared_ptr<const PairList> candidate_pairs(const geom::IndexedMesh& m, const PatchSurface& patch, double pad) {
    auto out = std::make_shared<PairList>();
    const Eigen::MatrixX3d& P = patch.points;
    const Triangles64& T = *patch.triangles;
    const Eigen::Index mt = T.rows();
    if (mt == 0 || m.F.rows() == 0) return out;
    std::vector<Box> mboxes(static_cast<std::size_t>(mt));
    Box all{Vec3::Constant(std::numeric_limits<double>::infinity()), Vec3::Constant(-std::numeric_limits<double>::infinity())};
    Eigen::MatrixX3d centres(mt, 3);
    std::vector<double> radius(static_cast<std::size_t>(mt));
    double rmax = 0.0;
    for (Eigen::Index s = 0; s < mt; ++s) {
        const Vec3 a = P.row(T(s, 0)), b = P.row(T(s, 1)), c = P.row(T(s, 2));
        Box bx{a.cwiseMin(b).cwiseMin(c), a.cwiseMax(b).cwiseMax(c)};
        mboxes[std::size_t(s)] = bx;
        all.lo = all.lo.cwiseMin(bx.lo);
        all.hi = all.hi.cwiseMax(bx.hi);
        centres.row(s) = (0.5 * (bx.lo + bx.hi)).transpose();
        radius[std::size_t(s)] = 0.5 * (bx.hi - bx.lo).norm();
        rmax = std::max(rmax, radius[std::size_t(s)]);
    }
    // The overall box carries the pad because the quick rejection below tests the model triangle's
    // box before that one is padded.
    all.lo.array() -= pad;
    all.hi.array() += pad;
    const geom::KdTree tree(centres);
    const std::size_t nt = std::size_t(m.F.rows());
    const unsigned ranges = core::parallel_range_count(nt, 1 << 15);
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> found(ranges);
    core::parallel_ranges(nt, 1 << 15, [&](std::size_t begin, std::size_t end, unsigned w) {
        auto& dst = found[w];
        for (std::size_t t = begin; t < end; ++t) {
            Box bx = triangle_box(m, Eigen::Index(t));
            if (!boxes_meet(bx, all)) continue;
            // Only the model side is padded in the pair test; padding both would double the
            // distance allowed.
            bx.lo.array() -= pad;
            bx.hi.array() += pad;
            const Vec3 centre = 0.5 * (bx.lo + bx.hi);
            // The padded box's half diagonal covers the unpadded radius plus the pad.
            const double r = 0.5 * (bx.hi - bx.lo).norm() + rmax;
            // Two boxes that meet have centres no further apart than the sum of their half
            // diagonals. With 2.0 for the padded model box and rmax 1.5, the search radius is 3.5.
            // The tiny enlargement keeps rounding from losing a pair right at the limit.
            auto hits = tree.within_radius(centre, r * (1.0 + 1e-12) + 1e-12);
            // Sorting by membrane index, then joining the ranges by number, makes the pair order
            // independent of tree traversal and thread timing.
            std::sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
            for (const auto& h : hits)
                if (boxes_meet(bx, mboxes[std::size_t(h.index)])) dst.emplace_back(std::int32_t(t), std::int32_t(h.index));
        }
    });
    for (const auto& part : found)
        for (const auto& [t, s] : part) {
            out->tri.push_back(t);
            out->mtri.push_back(s);
        }
    patch_logger().debug("Spline patch cut: ", out->tri.size(), " candidate pair(s) for ", mt, " membrane triangle(s)");
    return out;
}

// Precomputes, for each membrane triangle, its plane and three side directions. The pair list
// names triangles by index, so an offset patch must keep the numbering of the patch the list was
// built from.
CutSurface make_surface(const PatchPtr& patch, int sign, int patch_index, std::shared_ptr<const PairList> pairs) {
    CutSurface s;
    s.patch = patch;
    s.sign = sign;
    s.patch_index = patch_index;
    s.pairs = std::move(pairs);
    const Eigen::MatrixX3d& P = patch->points;
    const Triangles64& T = *patch->triangles;
    s.normal.resize(std::size_t(T.rows()));
    s.origin.resize(std::size_t(T.rows()));
    s.inward.resize(std::size_t(T.rows()));
    for (Eigen::Index t = 0; t < T.rows(); ++t) {
        const std::array<Vec3, 3> c = {P.row(T(t, 0)).transpose(), P.row(T(t, 1)).transpose(), P.row(T(t, 2)).transpose()};
        Vec3 n = (c[1] - c[0]).cross(c[2] - c[0]);
        if (n.norm() > 0.0) n.normalize();
        else n = Vec3::Zero();
        s.normal[std::size_t(t)] = n;
        s.origin[std::size_t(t)] = c[0];
        for (int k = 0; k < 3; ++k) {
            // The normal crossed with a side points into the triangle. For corners (0,0), (1,0),
            // (0,1) the normal is +z and side 0 runs along +x, giving +y, towards the third
            // corner.
            Vec3 w = n.cross(c[std::size_t((k + 1) % 3)] - c[std::size_t(k)]);
            if (w.norm() > 0.0) w.normalize();
            else w = Vec3::Zero();
            s.inward[std::size_t(t)][std::size_t(k)] = w;
        }
    }
    s.frame = frame_of(*patch);
    return s;
}

// Tallies kept per range and summed afterwards. Coplanar and grazed pairs give no chunk, whereas
// an empty one, whose two ends coincide, is counted and still kept.
struct ChunkCounts {
    long coplanar = 0, grazed = 0, empty = 0;
};

// The chunks of one surface's pairs [begin, end).
void surface_chunks(const PatchCutState& st, const CutSurface& surf, int surface_index, std::size_t begin, std::size_t end,
                    std::vector<Chunk>& out, ChunkCounts& counts) {
    // Works in two stages per pair: the model triangle is crossed with the membrane triangle's
    // plane, which gives a segment, and that segment is then clipped against the membrane
    // triangle's three sides.
    const geom::IndexedMesh& m = *st.model;
    const PatchReuse& r = *st.reuse;
    const Eigen::MatrixX3d& P = surf.patch->points;
    const Triangles64& T = *surf.patch->triangles;
    for (std::size_t i = begin; i < end; ++i) {
        const auto t = Eigen::Index(surf.pairs->tri[i]);
        const auto s = std::size_t(surf.pairs->mtri[i]);
        const Vec3& mn = surf.normal[s];
        const Vec3& mo = surf.origin[s];
        std::array<std::int32_t, 3> cv{};
        std::array<double, 3> d{};
        bool above = false, below = false;
        int on = 0;
        for (int k = 0; k < 3; ++k) {
            cv[std::size_t(k)] = r.canon[std::size_t(m.F(t, k))];
            const Vec3 rp = m.V.row(r.rep[std::size_t(cv[std::size_t(k)])]);
            // Signs are taken without tolerance: only a distance of exactly zero puts a corner on
            // the plane.
            d[std::size_t(k)] = (rp - mo).dot(mn);
            above = above || d[std::size_t(k)] > 0.0;
            below = below || d[std::size_t(k)] < 0.0;
            on += d[std::size_t(k)] == 0.0;
        }
        if (on == 3) {
            ++counts.coplanar;
            continue;
        }
        // A triangle that touches the plane by a corner or an edge, with the rest on one side,
        // gives no chunk from this pair.
        if (!above || !below) continue;
        std::array<Vec3, 4> ends;
        std::array<EndLabel, 4> labels;
        int n_ends = 0;
        // Corners on the plane come first, then the crossed edges. Signs +, 0, - give the corner
        // and the edge opposite it; signs +, +, - give two edges.
        for (int k = 0; k < 3; ++k)
            if (d[std::size_t(k)] == 0.0 && n_ends < 4) {
                ends[std::size_t(n_ends)] = m.V.row(m.F(t, k)).transpose();
                labels[std::size_t(n_ends++)] = {END_CORNER, std::int8_t(k), 0.0};
            }
        for (int k = 0; k < 3; ++k) {
            const int j = (k + 1) % 3;
            const double dk = d[std::size_t(k)], dj = d[std::size_t(j)];
            if (!((dk > 0.0 && dj < 0.0) || (dk < 0.0 && dj > 0.0))) continue;
            // Always from the lower canonical number: both triangles of the edge get the same bits.
            const bool k_low = cv[std::size_t(k)] < cv[std::size_t(j)];
            const auto lo = k_low ? cv[std::size_t(k)] : cv[std::size_t(j)];
            const auto hi = k_low ? cv[std::size_t(j)] : cv[std::size_t(k)];
            const double dl = k_low ? dk : dj, dh = k_low ? dj : dk;
            // Fraction of the way from the lower-numbered end to the higher: distances 3 and -1
            // give 3 / (3 + 1) = 0.75.
            const double rr = dl / (dl - dh);
            const Vec3 a = m.V.row(r.rep[std::size_t(lo)]), b = m.V.row(r.rep[std::size_t(hi)]);
            if (n_ends < 4) {
                ends[std::size_t(n_ends)] = a + rr * (b - a);
                // The label's fraction is measured from corner k instead, so it is flipped when k
                // is the higher end: 0.75 becomes 0.25. The point itself keeps the common
                // direction.
                labels[std::size_t(n_ends++)] = {END_EDGE, std::int8_t(k), k_low ? rr : 1.0 - rr};
            }
        }
        if (n_ends != 2) {
            ++counts.grazed;
            continue;
        }
        Chunk c;
        c.p = {ends[0], ends[1]};
        c.label = {labels[0], labels[1]};
        // The part inside the membrane triangle is the interval t_lo to t_hi along the segment.
        // The side that sets each bound is remembered, since the new end is computed from that
        // side and not from the fraction.
        double t_lo = 0.0, t_hi = 1.0;
        int side_lo = -1, side_hi = -1;
        bool outside = false;
        for (int k = 0; k < 3; ++k) {
            const Vec3& w = surf.inward[s][std::size_t(k)];
            const Vec3 ak = P.row(T(Eigen::Index(s), k));
            const double fa = (c.p[0] - ak).dot(w), fb = (c.p[1] - ak).dot(w);
            if (fa < 0.0 && fb < 0.0) {
                outside = true;
                break;
            }
            const double den = fa - fb != 0.0 ? fa - fb : 1.0;
            if (fa < 0.0 && fb >= 0.0) {
                // Here the segment enters: inside distances -1 and 3 give -1 / -4 = 0.25. The
                // latest entry wins, and in the branch below the earliest exit does.
                const double tt = fa / den;
                if (side_lo < 0 || tt > t_lo) t_lo = tt, side_lo = k;
            } else if (fa >= 0.0 && fb < 0.0) {
                const double tt = fa / den;
                if (side_hi < 0 || tt < t_hi) t_hi = tt, side_hi = k;
            }
        }
        // An entry at or after the exit means that the segment passes beyond a corner of the
        // membrane triangle without crossing its inside.
        if (outside || t_lo >= t_hi) continue;
        if (side_lo >= 0 || side_hi >= 0) {
            // Fold points: a membrane side met in the model triangle's plane, from its lower vertex.
            const Vec3 c0 = m.V.row(m.F(t, 0));
            Vec3 tn = (Vec3(m.V.row(m.F(t, 1))) - c0).cross(Vec3(m.V.row(m.F(t, 2))) - c0);
            if (tn.norm() > 0.0) tn.normalize();
            else tn = Vec3::Zero();
            const auto fold = [&](int side) {
                // Taking the side's ends in vertex order gives both membrane triangles on that
                // side the same bits for this model triangle, so their chunks meet in one node.
                // Interpolating along each chunk would round differently.
                const auto va = T(Eigen::Index(s), side), vb = T(Eigen::Index(s), (side + 1) % 3);
                const Vec3 qa = P.row(std::min(va, vb)), qb = P.row(std::max(va, vb));
                const double da = (qa - c0).dot(tn), db = (qb - c0).dot(tn);
                // Equal distances mean a side parallel to the model triangle's plane, or a model
                // triangle without area; the midpoint stands in where the division has no answer.
                if (da == db) return Vec3(0.5 * (qa + qb));
                return Vec3(qa + da / (da - db) * (qb - qa));
            };
            if (side_lo >= 0) c.p[0] = fold(side_lo), c.label[0] = {END_INSIDE, 0, 0.0};
            if (side_hi >= 0) c.p[1] = fold(side_hi), c.label[1] = {END_INSIDE, 0, 0.0};
        }
        c.tri = std::int32_t(t);
        c.surface = surface_index;
        // With a gap, the two offset surfaces carry signs +1 and -1, so their arrows point in
        // opposite directions.
        c.arrow = mn * double(surf.sign);
        if (c.p[0] == c.p[1]) ++counts.empty;
        out.push_back(c);
    }
}

}  // namespace

const core::Logger& patch_logger() { return core::get_logger("morcela.spline.patch_cut"); }

// Returns a half-open range of positions valid in both other and owner, whichever way round the
// ends are given. An unknown edge gives an empty range. The binary search relies on edge_table
// having sorted each bucket.
std::pair<std::int64_t, std::int64_t> EdgeTable::find(std::int32_t a, std::int32_t b) const {
    const auto lo = std::min(a, b), hi = std::max(a, b);
    if (lo < 0 || std::size_t(lo) + 1 >= offsets.size()) return {0, 0};
    const auto first = other.begin() + offsets[std::size_t(lo)], last = other.begin() + offsets[std::size_t(lo) + 1];
    const auto range = std::equal_range(first, last, hi);
    return {range.first - other.begin(), range.second - other.begin()};
}

MembraneFrame frame_of(const PatchSurface& surface) {
    MembraneFrame f;
    f.centre = surface.points.colwise().mean().transpose();
    f.n = surface.normal.normalized();
    int axis = 0;
    // Picks the axis least aligned with the normal, so the cross product stays well away from
    // zero. For n = (0, 0, 1) that is x, giving u = (0, 1, 0) and v = (-1, 0, 0), with u x v = n.
    for (int k = 1; k < 3; ++k)
        if (std::abs(f.n[k]) < std::abs(f.n[axis])) axis = k;
    f.u = f.n.cross(Vec3::Unit(axis)).normalized();
    f.v = f.n.cross(f.u);
    return f;
}

std::shared_ptr<PatchReuse> build_reuse(const geom::IndexedMesh& model) {
    // Vertex and triangle numbers are stored as 32-bit integers; the limit on triangles also keeps
    // the three sides of each within that range.
    if (model.V.rows() >= std::numeric_limits<std::int32_t>::max() / 2 ||
        model.F.rows() >= std::numeric_limits<std::int32_t>::max() / 4)
        throw SplineCutError("the part is too large to be cut");
    auto r = std::make_shared<PatchReuse>();
    r->n_tri = model.F.rows();
    canonical_numbers(model, *r);
    edge_table(model, *r);
    return r;
}

void setup_surfaces(PatchCutState& s) {
    const geom::IndexedMesh& m = *s.model;
    const Vec3 lo = m.V.colwise().minCoeff().transpose(), hi = m.V.colwise().maxCoeff().transpose();
    // The pairs are searched once on the patch as given and serve both of its offset copies, hence
    // the half gap in the pad. It is added whatever s.half_gap is, so a cached list does not
    // depend on it.
    const double pad = BOX_PAD * (hi - lo).norm() + JOINED_HALF_GAP_MM;
    std::vector<std::shared_ptr<const PairList>> pairs;
    for (const auto& patch : s.patches) {
        std::shared_ptr<const PairList> list;
        {
            // The lock covers the lookup and the store but not the search, so other cuts are not
            // held up. Two of them may compute the same list; the later store replaces the
            // earlier, and shared ownership keeps both usable.
            std::lock_guard lock(s.reuse->mutex);
            const auto it = s.reuse->pairs.find(patch->identity());
            if (it != s.reuse->pairs.end()) list = it->second;
        }
        if (!list) {
            list = candidate_pairs(m, *patch, pad);
            std::lock_guard lock(s.reuse->mutex);
            s.reuse->pairs[patch->identity()] = list;
        }
        pairs.push_back(list);
    }
    s.surfaces.clear();
    for (std::size_t i = 0; i < s.patches.size(); ++i) {
        if (s.half_gap > 0.0) {
            s.surfaces.push_back(make_surface(s.patches[i]->offset(s.half_gap), +1, int(i), pairs[i]));
            s.surfaces.push_back(make_surface(s.patches[i]->offset(-s.half_gap), -1, int(i), pairs[i]));
        } else {
            s.surfaces.push_back(make_surface(s.patches[i], +1, int(i), pairs[i]));
        }
    }
    std::string counts;
    for (const auto& p : pairs) counts += (counts.empty() ? "" : "+") + std::to_string(p->tri.size());
    patch_logger().info("Spline patch cut: ", s.patches.size(), " curve(s), ", s.surfaces.size(), " surface(s), ",
                        counts, " pair(s)");
    s.poll();
}

// Needs setup_surfaces to have filled s.surfaces. Chunks are gathered per range and appended by
// range number, surface by surface, so node numbers do not vary with thread timing.
void compute_chunks(PatchCutState& s) {
    ChunkCounts counts;
    s.chunks.clear();
    for (std::size_t si = 0; si < s.surfaces.size(); ++si) {
        const CutSurface& surf = s.surfaces[si];
        const std::size_t n = surf.pairs->tri.size();
        const unsigned ranges = core::parallel_range_count(n, 4096);
        std::vector<std::vector<Chunk>> parts(ranges);
        std::vector<ChunkCounts> part_counts(ranges);
        core::parallel_ranges(n, 4096, [&](std::size_t begin, std::size_t end, unsigned w) {
            surface_chunks(s, surf, int(si), begin, end, parts[w], part_counts[w]);
        });
        for (unsigned w = 0; w < ranges; ++w) {
            s.chunks.insert(s.chunks.end(), parts[w].begin(), parts[w].end());
            counts.coplanar += part_counts[w].coplanar;
            counts.grazed += part_counts[w].grazed;
            counts.empty += part_counts[w].empty;
        }
        s.poll();
    }
    s.stats.coplanar = counts.coplanar;
    s.stats.grazed = counts.grazed;
    s.stats.empty = counts.empty;
    if (s.chunks.empty()) throw SplineCutError("the curve does not cut the part");

    // Nodes by exact coordinates; end vertex numbers: a corner's own number, else a new vertex.
    const geom::IndexedMesh& m = *s.model;
    // Nodes are shared across all chunks and surfaces, matched on exact coordinates. This is where
    // the identical bits produced for shared edges and folds pay off: neighbouring chunks link up
    // without a tolerance.
    std::unordered_map<PointKey, std::int32_t, PointKeyHash> nodes;
    s.nodes.clear();
    for (auto& c : s.chunks) {
        for (int e = 0; e < 2; ++e) {
            const Vec3& p = c.p[std::size_t(e)];
            const auto [it, fresh] = nodes.try_emplace(point_key(p), std::int32_t(s.nodes.size()));
            if (fresh) s.nodes.push_back(p);
            c.node[std::size_t(e)] = it->second;
            std::int64_t vid = -1;
            // An end lying exactly on a corner of its model triangle reuses that vertex, so the
            // cut adds no duplicate there.
            for (int k = 0; k < 3 && vid < 0; ++k)
                if (Vec3(m.V.row(m.F(c.tri, k))) == p) vid = m.F(c.tri, k);
            c.vid[std::size_t(e)] = vid >= 0 ? vid : s.verts.add(p);
        }
    }
}

}  // namespace morcela::spline
