// The chunks chained into curves, the first closure fallback, the main curve of each surface,
// and the split passes with the wall rule and the one-sided rule.
#include "spline/patch_state.hpp"

#include "geom/components.hpp"
#include "geom/geos_ops.hpp"
#include "geom/kdtree.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

namespace morcela::spline {

namespace {

using Vec2 = Eigen::Vector2d;

// Projects p on the line through a and b and clamps the parameter to 0..1, so beyond an end the
// distance is to that end. With a=(0,0,0), b=(2,0,0) and p=(5,4,0), t is 10/4 = 2.5, clamped to 1,
// and the distance is 5. A segment of zero length uses t = 0, which avoids dividing by zero.
double segment_distance(const Vec3& p, const Vec3& a, const Vec3& b) {
    const Vec3 ab = b - a;
    const double len2 = ab.squaredNorm();
    const double t = len2 > 0.0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
    return (a + t * ab - p).norm();
}

// Degrees, curves, open and kept flags from the chunks as they stand.
void chain_curves(PatchCutState& s) {
    // A chunk with both ends on the same node adds two to its degree, so such a node does not
    // count as a free end.
    std::vector<int> degree(s.nodes.size(), 0);
    std::vector<int> a, b;
    a.reserve(s.chunks.size());
    b.reserve(s.chunks.size());
    for (const auto& c : s.chunks) {
        ++degree[std::size_t(c.node[0])];
        ++degree[std::size_t(c.node[1])];
        a.push_back(c.node[0]);
        b.push_back(c.node[1]);
    }
    // The components run over nodes, not chunks: a node that no chunk uses still gets a label and
    // a curve entry of its own. The losing node of a weld ends up like this, so a curve index does
    // not imply that the curve has chunks.
    const auto [count, label] = components(int(s.nodes.size()), a, b);
    s.curves.assign(std::size_t(count), Curve{});
    s.chunk_curve.resize(s.chunks.size());
    // Either end would give the same label, since the chunk itself joined its two nodes in one
    // component.
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        const int curve = label[std::size_t(s.chunks[i].node[0])];
        s.chunk_curve[i] = curve;
        s.curves[std::size_t(curve)].surface = s.chunks[i].surface;  // the last chunk's surface
    }
    // A single node of degree 1 opens the whole curve. Nodes where three or more chunk ends meet
    // do not.
    for (std::size_t n = 0; n < s.nodes.size(); ++n)
        if (degree[n] == 1) s.curves[std::size_t(label[n])].open = true;
    // Open curves start as not kept, and the later passes only ever clear this flag, so an open
    // curve takes no part in the main curve choice or the splits.
    for (auto& c : s.curves) c.kept = !c.open;
    s.stats.curves = count;
}

// Counts from the chunks as they are now, so a result taken before a weld is stale after it.
std::vector<int> node_degrees(const PatchCutState& s) {
    std::vector<int> degree(s.nodes.size(), 0);
    for (const auto& c : s.chunks) {
        ++degree[std::size_t(c.node[0])];
        ++degree[std::size_t(c.node[1])];
    }
    return degree;
}

// The surface of a node: that of the first chunk starting there, else of the first ending there.
std::vector<int> node_surfaces(const PatchCutState& s) {
    std::vector<int> start(s.nodes.size(), -1), end(s.nodes.size(), -1);
    for (const auto& c : s.chunks) {
        if (start[std::size_t(c.node[0])] < 0) start[std::size_t(c.node[0])] = c.surface;
        if (end[std::size_t(c.node[1])] < 0) end[std::size_t(c.node[1])] = c.surface;
    }
    for (std::size_t n = 0; n < start.size(); ++n)
        if (start[n] < 0) start[n] = end[n];
    // A node without chunks stays at -1, which weld_free_ends skips.
    return start;
}

// A node's vertex number: that of the first chunk end on it.
std::vector<std::int64_t> node_vertices(const PatchCutState& s) {
    std::vector<std::int64_t> vid(s.nodes.size(), -1);
    for (const auto& c : s.chunks)
        for (int e = 0; e < 2; ++e)
            if (vid[std::size_t(c.node[std::size_t(e)])] < 0) vid[std::size_t(c.node[std::size_t(e)])] = c.vid[std::size_t(e)];
    return vid;
}

// Welds free ends of one surface closer than the tolerance; the number of welds.
long weld_free_ends(PatchCutState& s, double tol) {
    // These three tables are taken once, before the first weld. They stay usable through the loop
    // below because a node takes part in at most one weld per call.
    const auto degree = node_degrees(s);
    const auto surface = node_surfaces(s);
    const auto vid = node_vertices(s);
    std::vector<int> cand;
    for (std::size_t n = 0; n < s.nodes.size(); ++n) {
        if (degree[n] != 1 || surface[n] < 0) continue;
        // A free end on the outer border of the cutting surface is where that surface stops, not a
        // gap between two chunks, so it must not be pulled to another end.
        if (rim_distance(s.surfaces[std::size_t(surface[n])], s.nodes[n]) <= RIM_TOL_MM) continue;
        cand.push_back(int(n));
    }
    // Minus one differs from zero on purpose: form_curves stops trying levels on a negative result
    // but goes on to the next level after zero welds.
    if (cand.size() < 2) return -1;
    Eigen::MatrixX3d pts(Eigen::Index(cand.size()), 3);
    for (std::size_t i = 0; i < cand.size(); ++i) pts.row(Eigen::Index(i)) = s.nodes[std::size_t(cand[i])].transpose();
    const geom::KdTree tree(pts);
    struct Pair {
        double d;
        std::size_t i, j;
    };
    std::vector<Pair> pairs;
    // The search radius is a hair wider than the tolerance, so rounding in the tree cannot lose a
    // pair lying right at the limit; the distance computed below decides. Requiring j > i records
    // each pair once and leaves out a point paired with itself.
    for (std::size_t i = 0; i < cand.size(); ++i)
        for (const auto& h : tree.within_radius(pts.row(Eigen::Index(i)).transpose(), tol * (1.0 + 1e-9))) {
            const auto j = std::size_t(h.index);
            if (j <= i || surface[std::size_t(cand[i])] != surface[std::size_t(cand[j])]) continue;
            const double d = (s.nodes[std::size_t(cand[i])] - s.nodes[std::size_t(cand[j])]).norm();
            if (d <= tol) pairs.push_back({d, i, j});
        }
    // Shortest pairs weld first, with ties settled by candidate index so that the result does not
    // depend on the order of the tree's hits. If A-B is 0.00003 apart and B-C 0.00005, A and B are
    // welded and C stays free, because B is taken.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
        return x.d != y.d ? x.d < y.d : (x.i != y.i ? x.i < y.i : x.j < y.j);
    });
    std::vector<char> taken(cand.size(), 0);
    long welds = 0;
    // Decides which vertex number survives: one below n_model wins over one that is not, then the
    // smaller wins. With n_model = 100, 99 survives against 250, and 250 survives against 300.
    const auto rank_less = [&](std::int64_t a, std::int64_t b) {
        const bool ma = a < s.n_model, mb = b < s.n_model;
        return ma != mb ? ma : a < b;
    };
    for (const auto& p : pairs) {
        if (taken[p.i] || taken[p.j]) continue;
        taken[p.i] = taken[p.j] = 1;
        int keep = cand[p.i], lose = cand[p.j];
        if (rank_less(vid[std::size_t(lose)], vid[std::size_t(keep)])) std::swap(keep, lose);
        const std::int64_t keep_v = vid[std::size_t(keep)], lose_v = vid[std::size_t(lose)];
        const Vec3 keep_p = s.nodes[std::size_t(keep)];
        // Number, position and node change together, on every chunk end that carries the losing
        // number or node, so that the three never disagree. s.nodes keeps the losing entry, now
        // without chunks, and the curve labels are out of date until chain_curves runs again.
        for (auto& c : s.chunks)
            for (int e = 0; e < 2; ++e) {
                if (c.vid[std::size_t(e)] == lose_v || c.node[std::size_t(e)] == lose) {
                    c.vid[std::size_t(e)] = keep_v;
                    c.p[std::size_t(e)] = keep_p;
                    c.node[std::size_t(e)] = keep;
                }
            }
        patch_logger().info("Spline patch cut: free end ", lose_v, " welded to ", keep_v, " (", p.d, " mm)");
        ++welds;
    }
    return welds;
}

// The mean distance from the surface's loop points to the curve's nearest node.
double loop_distance(const PatchCutState& s, const std::vector<int>& nodes, int surface) {
    // A curve without nodes gets an infinite distance, so it loses to any curve with nodes and
    // fails the callers' test against a finite margin.
    if (nodes.empty()) return std::numeric_limits<double>::infinity();
    Eigen::MatrixX3d pts(Eigen::Index(nodes.size()), 3);
    for (std::size_t i = 0; i < nodes.size(); ++i) pts.row(Eigen::Index(i)) = s.nodes[std::size_t(nodes[i])].transpose();
    const geom::KdTree tree(pts);
    const PatchSurface& patch = *s.surfaces[std::size_t(surface)].patch;
    double sum = 0.0;
    // The loop points are the first loop_count rows of the patch points. Distances go to nodes,
    // not to the chunks between them, so long chunks raise the mean a little. Loop points at 0.1,
    // 0.2 and 0.3 mm from their nearest nodes give 0.2 mm.
    for (Eigen::Index i = 0; i < patch.loop_count; ++i) sum += tree.nearest(patch.points.row(i).transpose()).distance;
    return sum / double(std::max<std::int64_t>(1, patch.loop_count));
}

// Lists each node once under its curve, in order of first appearance. One seen table for all
// curves is enough because a node belongs to exactly one component. The chunk labels must be
// current.
std::vector<std::vector<int>> curve_nodes(const PatchCutState& s) {
    std::vector<std::vector<int>> out(s.curves.size());
    std::vector<char> seen(s.nodes.size(), 0);
    for (std::size_t i = 0; i < s.chunks.size(); ++i)
        for (int e = 0; e < 2; ++e) {
            const auto n = std::size_t(s.chunks[i].node[std::size_t(e)]);
            if (!seen[n]) seen[n] = 1, out[std::size_t(s.chunk_curve[i])].push_back(int(n));
        }
    return out;
}

// The kept curve of the surface nearest to its loop, and its distance; -1 without one.
std::pair<int, double> nearest_kept(const PatchCutState& s, const std::vector<std::vector<int>>& nodes, int surface) {
    int best = -1;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < s.curves.size(); ++c) {
        if (!s.curves[c].kept || s.curves[c].surface != surface) continue;
        const double d = loop_distance(s, nodes[c], surface);
        // The test on best lets the first candidate in even at an infinite distance; at equal
        // distances the lower curve index stays.
        if (best < 0 || d < best_d) best = int(c), best_d = d;
    }
    return {best, best_d};
}

// The flattened form of one closed curve, as wall_rule needs it: the polygon for containment
// between curves, the ring for the point test, and the area to find the smallest curve around a
// point.
struct CurvePolygon {
    geom::GeosGeom polygon;
    double area = 0.0;
    std::vector<Vec2> ring;
};

// The polygon of a curve in its surface's frame, or nothing when it does not close flat.
std::optional<CurvePolygon> curve_polygon(const PatchCutState& s, int curve, int surface) {
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    for (std::size_t i = 0; i < s.chunks.size(); ++i)
        if (s.chunk_curve[i] == curve && s.chunks[i].node[0] != s.chunks[i].node[1])
            edges.emplace_back(s.chunks[i].node[0], s.chunks[i].node[1]);
    // The curve must form exactly one closed chain. One pinched into two loops at a shared node is
    // refused, since the walk then leaves either several chains or an open one.
    const auto chains = chain_loops_by_ids(edges);
    if (chains.size() != 1 || !chains[0].second) return std::nullopt;
    CurvePolygon out;
    geom::Ring ring(Eigen::Index(chains[0].first.size()), 2);
    const MembraneFrame& f = s.surfaces[std::size_t(surface)].frame;
    for (std::size_t i = 0; i < chains[0].first.size(); ++i) {
        const Vec2 p = f.to2d(s.nodes[std::size_t(chains[0].first[i])]);
        ring.row(Eigen::Index(i)) = p.transpose();
        out.ring.push_back(p);
    }
    // Flattening can make a curve cross itself. An invalid polygon and an exception from the
    // geometry library both count as a curve that cannot be used.
    try {
        out.polygon = geom::make_polygon(ring);
        if (!geom::is_valid(out.polygon.get())) return std::nullopt;
        out.area = geom::area(out.polygon.get());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Written as a negation so that an area that is not a number is refused together with zero.
    if (!(out.area > 0.0)) return std::nullopt;
    return out;
}

// Keeps, among the surface's kept curves, the wall around the material next to the main curve
// and its direct holes; true when a curve was dropped.
bool wall_rule(PatchCutState& s, int surface, const std::vector<std::vector<int>>& nodes) {
    std::vector<int> cands;
    for (std::size_t c = 0; c < s.curves.size(); ++c)
        if (s.curves[c].kept && s.curves[c].surface == surface) cands.push_back(int(c));
    if (cands.size() < 2) return false;
    // The main curve must be one of them: otherwise the nearest of them to the loop serves.
    int main = s.main_curve[std::size_t(surface)];
    // The main curve may have been dropped in an earlier pass. Its replacement must meet the same
    // margin as in select_main_curves, and it is stored so that later passes start from it.
    if (std::find(cands.begin(), cands.end(), main) == cands.end()) {
        const auto [best, d] = nearest_kept(s, nodes, surface);
        if (best < 0 || d > s.surfaces[std::size_t(surface)].patch->margin) {
            patch_logger().info("Spline patch cut: surface ", surface, ": no main curve left, wall rule ignored");
            return false;
        }
        main = best;
        s.main_curve[std::size_t(surface)] = best;
    }
    std::map<int, CurvePolygon> polygons;
    // One curve that cannot be flattened stops the rule for the whole surface, because the nesting
    // could then be judged only in part. No curve has been dropped at this point.
    for (int c : cands) {
        auto poly = curve_polygon(s, c, surface);
        if (!poly) {
            patch_logger().warning("Spline patch cut: surface ", surface, ": curves cannot be flattened, wall rule ignored");
            return false;
        }
        polygons.emplace(c, std::move(*poly));
    }
    const MembraneFrame& f = s.surfaces[std::size_t(surface)].frame;
    const geom::IndexedMesh& m = *s.model;
    double best_len = -1.0;
    Vec3 dir = Vec3::Zero();
    Vec3 mid = Vec3::Zero();
    // Looks along the main curve for the chunk whose model triangle stands steepest to the cutting
    // plane, that is, whose unit normal has the longest part within the plane. There the direction
    // across the curve is clearest; on a triangle nearly parallel to the plane it would be mostly
    // rounding noise. Triangles without area are skipped, as they have no normal.
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        if (s.chunk_curve[i] != main) continue;
        const auto t = s.chunks[i].tri;
        const Vec3 a = m.V.row(m.F(t, 0)), b = m.V.row(m.F(t, 1)), c = m.V.row(m.F(t, 2));
        Vec3 n = (b - a).cross(c - a);
        if (!(n.norm() > 0.0)) continue;
        n.normalize();
        const Vec3 proj = n - n.dot(f.n) * f.n;
        if (proj.norm() > best_len) {
            best_len = proj.norm();
            dir = proj;
            mid = 0.5 * (s.chunks[i].p[0] + s.chunks[i].p[1]);
        }
    }
    // Still -1 when every triangle was skipped, and 0 when all were parallel to the plane. Neither
    // gives a direction that could be normalized below.
    if (best_len <= 0.0) return false;
    dir.normalize();
    // The test point sits beside the curve, one step against the outward direction and so on the
    // material side. The step scales with the size of the main curve: an area of 400 gives 0.001 *
    // 20 = 0.02.
    const double eps = 0.001 * std::sqrt(polygons.at(main).area);
    const Vec2 test = f.to2d(mid) - eps * Vec2(dir.dot(f.u), dir.dot(f.v));
    // The wall is the smallest curve around the test point. If the main curve is a hole of area
    // 100 in an outline of area 900, the point lies just outside the hole, only the outline
    // contains it, and the outline becomes the wall.
    int wall = -1;
    for (int c : cands) {
        if (!point_in_ring(test, polygons.at(c).ring)) continue;
        if (wall < 0 || polygons.at(c).area < polygons.at(wall).area) wall = c;
    }
    if (wall < 0) {
        patch_logger().warning("Spline patch cut: surface ", surface, ": material outside every closed curve, wall rule ignored");
        return false;
    }
    // GEOS answers 1 for true, 0 for false and 2 for an error, so only 1 counts as contained.
    const auto within = [&](int inner, int outer) {
        const char r = GEOSContains_r(geom::geos_context(), polygons.at(outer).polygon.get(), polygons.at(inner).polygon.get());
        return r == 1;
    };
    std::vector<int> inside;
    for (int c : cands)
        if (c != wall && within(c, wall)) inside.push_back(c);
    // Only holes directly inside the wall stay. If the wall W contains A and A contains B, then W
    // and A are kept, while B, which bounds separate material inside the hole, is dropped.
    std::vector<int> keep{wall};
    for (int c : inside) {
        bool nested = false;
        for (int o : inside)
            if (o != c && within(c, o)) nested = true;
        if (!nested) keep.push_back(c);
    }
    bool dropped = false;
    // Only candidates of this surface are touched. The triangles already split along a dropped
    // curve are not undone here; split_passes repeats its pass when this returns true.
    for (int c : cands) {
        if (std::find(keep.begin(), keep.end(), c) != keep.end()) continue;
        s.curves[std::size_t(c)].kept = false;
        ++s.stats.dropped_other_wall;
        dropped = true;
        patch_logger().info("Spline patch cut: surface ", surface, ": curve ", c, " outside the wall, dropped");
    }
    return dropped;
}

}  // namespace

// Labels the elements 0..count-1 by connected group, where a[i] and b[i] are joined. Groups are
// numbered by their lowest element, whichever root the union-find picks, so labels are repeatable.
// Five elements with the pairs (1,3) and (3,4) give 3 groups and the labels 0,1,2,1,1. b must be
// at least as long as a, and the values must lie within the range.
std::pair<int, std::vector<int>> components(int count, const std::vector<int>& a, const std::vector<int>& b) {
    if (count <= 0) return {0, {}};
    geom::UnionFind uf(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < a.size(); ++i) uf.unite(std::uint32_t(a[i]), std::uint32_t(b[i]));
    std::vector<int> label(std::size_t(count), -1), root_label(std::size_t(count), -1);
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const auto r = uf.find(std::uint32_t(i));
        if (root_label[r] < 0) root_label[r] = n++;
        label[std::size_t(i)] = root_label[r];
    }
    return {n, label};
}

// Walks the edges into chains of ids, each with a flag telling whether it closes. Edges from a
// node to itself and repeats in either direction are ignored. (1,2),(2,3),(3,1) gives 1,2,3
// closed, with the first id not repeated at the end; without the last edge it gives 1,2,3 open.
// Each id appears in one chain only, so a branching graph falls into several chains.
std::vector<std::pair<std::vector<std::int64_t>, bool>> chain_loops_by_ids(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& edges) {
    // Starts are taken from this list rather than from the unordered map, whose order is not
    // fixed, so equal input gives equal chains.
    std::vector<std::int64_t> order;  // numbers in order of first appearance
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> adj;
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (const auto& [a, b] : edges) {
        if (a == b) continue;
        if (!seen.insert({std::min(a, b), std::max(a, b)}).second) continue;
        for (auto v : {a, b})
            if (!adj.count(v)) order.push_back(v), adj[v];
        adj[a].push_back(b);
        adj[b].push_back(a);
    }
    // Ends of degree 1 come first so that an open path is walked from one end to the other.
    // Starting 1-2-3 at its middle would give the chain 2,1 and leave 3 on its own.
    std::vector<std::int64_t> starts;
    for (auto v : order)
        if (adj[v].size() == 1) starts.push_back(v);
    for (auto v : order)
        if (adj[v].size() != 1) starts.push_back(v);
    std::unordered_set<std::int64_t> used;
    std::vector<std::pair<std::vector<std::int64_t>, bool>> out;
    for (auto start : starts) {
        if (used.count(start)) continue;
        std::vector<std::int64_t> chain{start};
        used.insert(start);
        std::int64_t prev = std::numeric_limits<std::int64_t>::min(), cur = start;
        while (true) {
            std::int64_t next = 0;
            bool found = false;
            for (auto w : adj[cur])
                if (w != prev && !used.count(w)) {
                    next = w;
                    found = true;
                    break;
                }
            if (!found) break;
            chain.push_back(next);
            used.insert(next);
            prev = cur;
            cur = next;
        }
        const auto& first_adj = adj[start];
        // Two nodes joined by one edge are neighbours too, so without the minimum of three a
        // single edge would pass as closed.
        const bool closed = chain.size() >= 3 &&
                            std::find(first_adj.begin(), first_adj.end(), chain.back()) != first_adj.end();
        out.emplace_back(std::move(chain), closed);
    }
    return out;
}

// Tests every segment of the outer border, the one from the last point back to the first included.
// The cost grows with the border length for each call, and a patch without border points gives
// infinity.
double rim_distance(const CutSurface& surface, const Vec3& p) {
    const PatchSurface& patch = *surface.patch;
    double best = std::numeric_limits<double>::infinity();
    const Eigen::Index m = patch.outer_count;
    for (Eigen::Index k = 0; k < m; ++k) {
        const Vec3 a = patch.points.row(patch.outer_id(k)), b = patch.points.row(patch.outer_id((k + 1) % m));
        best = std::min(best, segment_distance(p, a, b));
    }
    return best;
}

// Fills the error with the section as it stands, each chunk stored twice: under its curve and in
// the flat list. The curve labels must be current, since chunk_curve indexes the new list, and
// surface must be a valid index.
void attach_refusal_data(const PatchCutState& s, SplineCutError& error, int surface) {
    std::vector<SectionCurve> curves(s.curves.size());
    for (std::size_t c = 0; c < s.curves.size(); ++c) {
        curves[c].index = int(c);
        curves[c].open = s.curves[c].open;
        curves[c].surface = s.curves[c].surface;
    }
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        const Segment3 seg = {s.chunks[i].p[0], s.chunks[i].p[1]};
        curves[std::size_t(s.chunk_curve[i])].segments.push_back(seg);
        error.raw_segments.push_back(seg);
    }
    error.section_curves = std::move(curves);
    error.retry_shift = true;
    error.reuse = s.reuse;
    error.surface_index = surface;
    error.patch_index = s.surfaces[std::size_t(surface)].patch_index;
}

// Chains the chunks, then tries to close gaps level by level, each level working on what the one
// before left. It must run before select_main_curves and split_passes, which read the curves and
// labels set here.
void form_curves(PatchCutState& s) {
    chain_curves(s);
    for (const auto& [name, tol] : WELD_LEVELS) {
        const long welds = weld_free_ends(s, tol);
        if (welds < 0) break;  // fewer than two candidates: no further level
        if (welds == 0) continue;
        // Sorts the welds into two counters by level: a tolerance below 1e-6 goes to the first,
        // any other to the second.
        if (tol < 1e-6) s.closure.welds_1e7 += welds;
        else s.closure.welds_1e4 += welds;
        // Welds move chunk ends to other nodes, so labels, open flags and the curve count must be
        // rebuilt before the next level or any reader uses them.
        chain_curves(s);
        patch_logger().warning("Spline patch cut: fallback ", name, ": ", welds, " free-end merge(s), ",
                               s.curves.size(), " curve(s)");
    }
    patch_logger().info("Spline patch cut: ", s.chunks.size(), " chunk(s), ", s.curves.size(), " curve(s), ",
                        s.nodes.size(), " node(s)");
    // The boxes serve only the messages below, so they are not computed when those would not be
    // printed. They start inverted, at 1e300 and -1e300, so that the first point sets both
    // corners.
    if (patch_logger().enabled(core::LogLevel::Info)) {
        std::vector<long> count(s.curves.size(), 0);
        std::vector<Vec3> lo(s.curves.size(), Vec3::Constant(1e300)), hi(s.curves.size(), Vec3::Constant(-1e300));
        for (std::size_t i = 0; i < s.chunks.size(); ++i) {
            const auto c = std::size_t(s.chunk_curve[i]);
            ++count[c];
            for (const auto& p : s.chunks[i].p) lo[c] = lo[c].cwiseMin(p), hi[c] = hi[c].cwiseMax(p);
        }
        for (std::size_t c = 0; c < s.curves.size(); ++c)
            if (s.curves[c].open) {
                const Vec3 centre = 0.5 * (lo[c] + hi[c]);
                patch_logger().info("Spline patch cut: open curve ", c, ": ", count[c], " chunk(s), centre (",
                                    centre.x(), ", ", centre.y(), ", ", centre.z(), "), extent ", (hi[c] - lo[c]).norm(), " mm");
            }
    }
    s.poll();
}

// Gives each surface the kept curve nearest to its loop, provided the mean distance is within the
// patch margin. The first surface without such a curve ends the whole cut with an error.
void select_main_curves(PatchCutState& s) {
    const auto nodes = curve_nodes(s);
    const auto degree = node_degrees(s);
    const auto surface_of = node_surfaces(s);
    s.main_curve.assign(s.surfaces.size(), -1);
    for (std::size_t si = 0; si < s.surfaces.size(); ++si) {
        const auto [best, d] = nearest_kept(s, nodes, int(si));
        const double margin = s.surfaces[si].patch->margin;
        if (best >= 0 && d <= margin) {
            s.main_curve[si] = best;
            long kept = 0;
            for (const auto& c : s.curves) kept += c.kept && c.surface == int(si);
            patch_logger().info("Spline patch cut: surface ", si, ": main curve ", best, " at ", d, " mm from the loop, ",
                                kept, " closed curve(s)");
            continue;
        }
        // Free ends on the border show that the cutting surface stops inside the part; without
        // any, the surface is taken to graze it. This count only chooses between the two messages.
        long on_rim = 0;
        for (std::size_t n = 0; n < s.nodes.size(); ++n)
            if (degree[n] == 1 && surface_of[n] == int(si) && rim_distance(s.surfaces[si], s.nodes[n]) <= RIM_TOL_MM) ++on_rim;
        patch_logger().warning("Spline patch cut: surface ", si, " without a main curve (distance ", d, " mm, margin ",
                               margin, " mm, ", on_rim, " free end(s) on the border)");
        SplineCutError error(on_rim > 0
                                 ? "the cutting surface ends inside the part next to the curve (the curve probably touches "
                                   "a flat area such as the base), so the cut cannot be closed; move the curve points away "
                                   "from it and try again"
                                 : "the cutting surface only grazes the part along the curve and does not cut through it; "
                                   "move some points of the curve away from flat areas and try again");
        attach_refusal_data(s, error, int(si));
        throw error;
    }
}

// Splits the model triangles along the kept curves, then drops curves by the wall rule and the
// one-sided rule. A drop makes the splits of that pass out of date, so everything is split again
// with the curves that remain, in four passes at most. The main curves must have been selected
// before.
void split_passes(PatchCutState& s) {
    const geom::IndexedMesh& m = *s.model;
    const PatchReuse& r = *s.reuse;
    // Sorting by triangle puts the chunks of one triangle side by side, so that the loop below can
    // read them as one run; the stable sort keeps their original order within it. Chunks on
    // triangles 7, 3, 7 give the order 1, 0, 2.
    s.chunk_order.resize(s.chunks.size());
    std::iota(s.chunk_order.begin(), s.chunk_order.end(), 0);
    std::stable_sort(s.chunk_order.begin(), s.chunk_order.end(),
                     [&](std::int32_t a, std::int32_t b) { return s.chunks[std::size_t(a)].tri < s.chunks[std::size_t(b)].tri; });
    const auto lookup = [&](std::int64_t id) { return s.point(id); };
    const std::function<Vec3(std::int64_t)> lookup_fn = lookup;

    for (int pass = 1; pass <= 4; ++pass) {
        s.poll();
        // The results of the previous pass are cleared because they may include curves dropped
        // since. The counters of dropped curves are not reset and add up over the passes.
        s.subs.clear();
        s.handled.assign(std::size_t(m.F.rows()), 0);
        s.contour.clear();
        s.stats.split = s.stats.barren = s.stats.profile = 0;
        s.stats.area_gap = 0.0;
        // What a split triangle says about one of its original edges: the side it lies on and the
        // curve that put it there, or -1 when several curves are involved.
        struct SideRecord {
            int side;
            int curve;
            bool conflict;
        };
        std::unordered_map<std::uint64_t, SideRecord> records;
        std::vector<std::int32_t> picked;
        for (std::size_t i = 0; i < s.chunk_order.size();) {
            const auto t = s.chunks[std::size_t(s.chunk_order[i])].tri;
            std::size_t j = i;
            picked.clear();
            for (; j < s.chunk_order.size() && s.chunks[std::size_t(s.chunk_order[j])].tri == t; ++j)
                if (s.curves[std::size_t(s.chunk_curve[std::size_t(s.chunk_order[j])])].kept) picked.push_back(s.chunk_order[j]);
            // Moves on to the next run before any of the continue statements below; without this
            // the loop would stay on the same triangle.
            i = j;
            if (picked.empty()) continue;
            // Curve and surface become -1 when the chunks of the triangle disagree, so that later
            // steps do not credit one of them alone.
            int curve = s.chunk_curve[std::size_t(picked[0])], surface = s.chunks[std::size_t(picked[0])].surface;
            for (auto c : picked) {
                if (s.chunk_curve[std::size_t(c)] != curve) curve = -1;
                if (s.chunks[std::size_t(c)].surface != surface) surface = -1;
            }
            const std::array<Vec3, 3> corners = {m.V.row(m.F(t, 0)).transpose(), m.V.row(m.F(t, 1)).transpose(),
                                                 m.V.row(m.F(t, 2)).transpose()};
            const TriIds ids = {m.F(t, 0), m.F(t, 1), m.F(t, 2)};
            // Counts triangles where a chunk's arrow is nearly parallel to the normal, leaving
            // almost no direction within the triangle. The break counts a triangle once however
            // many chunks are like this, and the triangle is still split.
            Vec3 tn = (corners[1] - corners[0]).cross(corners[2] - corners[0]);
            const double area = 0.5 * tn.norm();
            if (area > 0.0) {
                tn.normalize();
                for (auto c : picked) {
                    const Vec3& arrow = s.chunks[std::size_t(c)].arrow;
                    if ((arrow - arrow.dot(tn) * tn).norm() < 0.000001) {
                        ++s.stats.profile;
                        break;
                    }
                }
            }
            std::vector<SplitItem> items;
            items.reserve(picked.size());
            for (auto c : picked) {
                const Chunk& ch = s.chunks[std::size_t(c)];
                items.push_back({ch.vid[0], ch.vid[1], ch.label[0], ch.label[1], ch.arrow});
            }
            const auto split = split_exact(corners, ids, items, lookup_fn);
            // The triangle stays unhandled, so the contact check below treats it like any whole
            // triangle.
            if (!split) {
                ++s.stats.barren;
                patch_logger().debug("Spline patch cut: triangle ", t, " without a region, left whole");
                continue;
            }
            const std::size_t first_sub = s.subs.size();
            double sub_area = 0.0;
            // Stores the sub-triangles with their side, -1 for material and +1 for exterior. Those
            // that repeat a vertex number are skipped, and the area is summed to compare with the
            // whole triangle.
            const auto file = [&](const std::vector<TriIds>& list, std::int8_t side) {
                for (const auto& v : list) {
                    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) continue;
                    s.subs.push_back({v, side, t, surface});
                    sub_area += 0.5 * (s.point(v[1]) - s.point(v[0])).cross(s.point(v[2]) - s.point(v[0])).norm();
                }
            };
            file(split->material, -1);
            file(split->exterior, +1);
            // Looks for original edges that a sub-triangle still spans from corner to corner. The
            // side of that sub-triangle is the side on which a neighbour across the edge must lie.
            // An edge that none of them spans gets no record.
            for (int k = 0; k < 3; ++k) {
                const std::int64_t a = ids[std::size_t(k)], b = ids[std::size_t((k + 1) % 3)];
                for (std::size_t q = first_sub; q < s.subs.size(); ++q) {
                    const auto& v = s.subs[q].v;
                    if (std::find(v.begin(), v.end(), a) == v.end() || std::find(v.begin(), v.end(), b) == v.end()) continue;
                    const auto key = s.model_key(a, b);
                    // The neighbour sharing the edge may have recorded it already. Opposite sides
                    // make a conflict; the same side from another curve only removes the credit to
                    // a single curve.
                    const auto [it, fresh] = records.try_emplace(key, SideRecord{s.subs[q].side, curve, false});
                    if (!fresh) {
                        if (it->second.side != s.subs[q].side) it->second.conflict = true;
                        else if (it->second.curve != curve) it->second.curve = -1;
                    }
                    break;
                }
            }
            s.stats.area_gap = std::max(s.stats.area_gap, std::abs(sub_area - area));
            for (auto c : picked) s.contour.push_back({s.chunks[std::size_t(c)].p[0], s.chunks[std::size_t(c)].p[1]});
            s.handled[std::size_t(t)] = 1;
            ++s.stats.split;
        }

        bool wall_dropped = false;
        const auto nodes = curve_nodes(s);
        // The call stands first in the expression so that it runs for every surface; with the flag
        // first, the short circuit would skip the surfaces after the first drop.
        for (std::size_t si = 0; si < s.surfaces.size(); ++si) wall_dropped = wall_rule(s, int(si), nodes) || wall_dropped;
        if (wall_dropped && pass < 4) continue;

        long conflicts = 0;
        // For each curve, whether it borders a whole triangle on the exterior side (index 0) and
        // on the material side (index 1).
        std::vector<std::array<bool, 2>> contact(s.curves.size(), {false, false});
        for (const auto& [key, rec] : records) {
            if (rec.conflict) {
                ++conflicts;
                continue;
            }
            if (rec.curve < 0) continue;
            // Takes the edge key apart into its two vertex numbers: with n_canon = 1000, key 12045
            // gives 12 and 45. The triangles on that edge are then searched for one that was not
            // split.
            const auto a = std::int32_t(key / std::uint64_t(r.n_canon)), b = std::int32_t(key % std::uint64_t(r.n_canon));
            const auto [first, last] = r.edges.find(a, b);
            for (auto e = first; e < last; ++e)
                if (!s.handled[std::size_t(r.edges.owner[std::size_t(e)])])
                    contact[std::size_t(rec.curve)][rec.side > 0 ? 0 : 1] = true;
        }
        s.stats.edge_conflicts = conflicts;
        // A precut stops here, so its curves are not put to the one-sided rule.
        if (s.precut) break;
        std::vector<int> one_sided;
        // A real cut has whole triangles on both sides; a curve that lacks them on either side
        // only skims the surface.
        for (std::size_t c = 0; c < s.curves.size(); ++c)
            if (s.curves[c].kept && !(contact[c][0] && contact[c][1])) one_sided.push_back(int(c));
        // The last pass stops before dropping anything by this rule, since no further pass would
        // split the triangles again without those curves.
        if (one_sided.empty() || pass == 4) break;
        for (int c : one_sided) {
            s.curves[std::size_t(c)].kept = false;
            ++s.stats.dropped_one_sided;
            patch_logger().info("Spline patch cut: curve ", c, " on one side only (graze), dropped");
        }
    }
    if (s.stats.split == 0) throw SplineCutError("the curve does not cut the part");
    // Triangles crossed by chunks but left without a region count as whole here, because only
    // successful splits are subtracted.
    s.stats.intact = long(m.F.rows()) - s.stats.split;
    for (const auto& c : s.curves) s.stats.dropped_open += c.open;
    long kept = 0;
    for (const auto& c : s.curves) kept += c.kept;
    patch_logger().info("Spline patch cut: ", kept, " curve(s) kept, ", s.stats.split, " triangle(s) split, ",
                        s.stats.intact, " whole, area gap ", s.stats.area_gap);
    if (s.stats.coplanar || s.stats.grazed || s.stats.empty || s.stats.barren || s.stats.profile)
        patch_logger().warning("Spline patch cut: ", s.stats.coplanar, " coplanar, ", s.stats.grazed,
                               " graze(s), ", s.stats.empty, " empty stroke(s), ", s.stats.barren, " without a region, ",
                               s.stats.profile, " edge-on");
}

}  // namespace morcela::spline
