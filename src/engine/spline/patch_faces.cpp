// The cut faces of the closed-curve cut: one exact cap per surface on the vertex numbers of the
// cut line and the membrane's own inner points, with counted fallbacks (border welds, forced
// closing edges, fan caps), and the pyramid tenon on the largest one.
#include "spline/patch_state.hpp"

#include "extract/cap_tenon.hpp"
#include "geom/geos_ops.hpp"
#include "geom/triangle_wrapper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace morcela::spline {

namespace {

using Vec2 = Eigen::Vector2d;
using Loops = std::vector<std::vector<std::int64_t>>;

// Rebuilds the lookup tables of the cut line from the chunks. It clears all three first, so
// replace_vertex can call it again after each weld. close_border and border_loops read only what
// it leaves here.
void build_tables(PatchCutState& s) {
    s.cutline.clear();
    s.model_cutline.clear();
    s.barren.assign(s.surfaces.size(), {});
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        const Chunk& c = s.chunks[i];
        // A weld can bring both ends of a chunk to the same number. Such a chunk has no length
        // left and must not become an edge of the cut line.
        if (!s.curves[std::size_t(s.chunk_curve[i])].kept || c.vid[0] == c.vid[1]) continue;
        s.cutline[s.output_key(c.vid[0], c.vid[1])] = c.surface;
        if (c.vid[0] < s.n_model && c.vid[1] < s.n_model) s.model_cutline.insert(s.model_key(c.vid[0], c.vid[1]));
        // A triangle that is not handled gives its chunks straight to the border, because
        // border_loops otherwise finds edges only by walking the sides of the split triangles.
        if (!s.handled[std::size_t(c.tri)]) s.barren[std::size_t(c.surface)].emplace_back(c.vid[0], c.vid[1]);
    }
}

// Collects the edges of one surface's cut border and chains them. It starts from the barren
// chunks, adds each side of a split triangle on side 1 that the cut line assigns to this surface,
// then the caller's extra edges. An edge that comes in twice does no harm, since the chaining uses
// it once.
std::vector<std::pair<std::vector<std::int64_t>, bool>> border_loops(
    const PatchCutState& s, int surface, const std::vector<std::pair<std::int64_t, std::int64_t>>& extra = {}) {
    std::vector<std::pair<std::int64_t, std::int64_t>> edges = s.barren[std::size_t(surface)];
    for (const auto& sub : s.subs) {
        if (sub.side != 1) continue;
        for (int k = 0; k < 3; ++k) {
            const std::int64_t a = sub.v[std::size_t(k)], b = sub.v[std::size_t((k + 1) % 3)];
            const auto it = s.cutline.find(s.output_key(a, b));
            if (it != s.cutline.end() && it->second == surface) edges.emplace_back(a, b);
        }
    }
    // The extra edges go in before the chaining, so that a forced straight edge can join two open
    // chains or close one on itself.
    edges.insert(edges.end(), extra.begin(), extra.end());
    return chain_loops_by_ids(edges);
}

// A closed chain of fewer than three numbers encloses no area and is dropped, so a surface can end
// up with no loop at all.
Loops closed_of(const std::vector<std::pair<std::vector<std::int64_t>, bool>>& chains) {
    Loops out;
    for (const auto& [chain, closed] : chains)
        if (closed && chain.size() >= 3) out.push_back(chain);
    return out;
}

// Decides which number survives a weld: a model vertex goes before an added one, then the lower
// number wins. With n_model at 100, vertex 40 survives against 120, and 120 against 130.
bool rank_less(const PatchCutState& s, std::int64_t a, std::int64_t b) {
    const bool ma = a < s.n_model, mb = b < s.n_model;
    return ma != mb ? ma : a < b;
}

// A border weld: the old number becomes the survivor everywhere.
void replace_vertex(PatchCutState& s, std::int64_t old_id, std::int64_t survivor) {
    std::vector<SubTri> kept;
    kept.reserve(s.subs.size());
    for (auto sub : s.subs) {
        for (auto& v : sub.v)
            if (v == old_id) v = survivor;
        // A triangle that held both welded numbers has collapsed to a line. Keeping it would leave
        // a face without area in the pieces.
        if (sub.v[0] == sub.v[1] || sub.v[1] == sub.v[2] || sub.v[0] == sub.v[2]) continue;
        kept.push_back(sub);
    }
    s.subs.swap(kept);
    for (auto& c : s.chunks)
        for (auto& v : c.vid)
            if (v == old_id) v = survivor;
    // The tables hold keys made from the old numbers, so a lookup before this rebuild would miss
    // the welded edges.
    build_tables(s);
}

// The closed border loops of a surface, and whether straight edges were forced in.
std::pair<Loops, bool> close_border(PatchCutState& s, int surface) {
    // Works in three steps, each tried only while open chains remain: the border as it stands,
    // then welds of nearby ends at each tolerance, then straight edges. Welds change the split
    // triangles and chunks for the surfaces handled later too, whereas the straight edges exist
    // only in the returned loops.
    auto chains = border_loops(s, surface);
    const auto open_chains = [](const auto& list) {
        std::vector<std::vector<std::int64_t>> open;
        for (const auto& [chain, closed] : list)
            if (!closed && chain.size() >= 2) open.push_back(chain);
        return open;
    };
    auto open = open_chains(chains);
    if (open.empty()) return {closed_of(chains), false};
    {
        std::ostringstream sizes;
        for (std::size_t i = 0; i < open.size() && i < 6; ++i) sizes << (i ? ", " : "") << open[i].size();
        patch_logger().warning("Spline patch cut: surface ", surface, ": ", open.size(), " OPEN border chain(s) (",
                               sizes.str(), " vertices), fallback");
    }
    // The tighter tolerance goes first, so that a wider weld is made only where it is needed. Two
    // ends 0.00005 mm apart pass the 1e-7 level untouched and are welded at 1e-4.
    for (const auto& [name, tol] : WELD_LEVELS) {
        // Fronts come first, then backs, so with three open chains the ends of chain 0 sit at
        // positions 0 and 3. Both ends of one chain may pair up, which closes that chain on
        // itself.
        std::vector<std::int64_t> ends;
        for (const auto& c : open) ends.push_back(c.front());
        for (const auto& c : open) ends.push_back(c.back());
        struct Pair {
            double d;
            std::size_t i, j;
        };
        std::vector<Pair> pairs;
        for (std::size_t i = 0; i < ends.size(); ++i)
            for (std::size_t j = i + 1; j < ends.size(); ++j) {
                if (ends[i] == ends[j]) continue;
                const double d = (s.point(ends[i]) - s.point(ends[j])).norm();
                if (d <= tol) pairs.push_back({d, i, j});
            }
        // The closest pairs are welded first. Equal distances fall back on the positions, so the
        // result does not depend on how the sort treats ties.
        std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
            return x.d != y.d ? x.d < y.d : (x.i != y.i ? x.i < y.i : x.j < y.j);
        });
        std::vector<char> taken(ends.size(), 0);
        long welds = 0;
        for (const auto& p : pairs) {
            // An end takes part in one weld per level at most. Without this, a row of close ends
            // could be pulled together one after another, over more than the tolerance.
            if (taken[p.i] || taken[p.j]) continue;
            taken[p.i] = taken[p.j] = 1;
            std::int64_t keep = ends[p.i], lose = ends[p.j];
            if (rank_less(s, lose, keep)) std::swap(keep, lose);
            replace_vertex(s, lose, keep);
            // Several entries can carry the number that has just gone. They must follow the
            // survivor, or a later pair would look up a vertex no longer in use.
            for (auto& e : ends)
                if (e == lose) e = keep;
            patch_logger().info("Spline patch cut: surface ", surface, ": border end ", lose, " welded to ", keep, " (", p.d,
                                " mm)");
            ++welds;
        }
        // Nothing moved at this level, so the chains already found still hold and the next
        // tolerance can use them.
        if (welds == 0) continue;
        (tol < 1e-6 ? s.closure.welds_1e7 : s.closure.welds_1e4) += welds;
        // The welds renumbered the border, so the chains are built again before deciding whether
        // anything is still open.
        chains = border_loops(s, surface);
        open = open_chains(chains);
        if (open.empty()) return {closed_of(chains), false};
    }
    // Forced closing: each free end joined to the nearest other free end.
    struct End {
        std::int64_t id;
        std::size_t chain;
    };
    std::vector<End> ends;
    for (std::size_t c = 0; c < open.size(); ++c) ends.push_back({open[c].front(), c});
    for (std::size_t c = 0; c < open.size(); ++c) ends.push_back({open[c].back(), c});
    std::vector<char> free_end(ends.size(), 1);
    std::vector<std::pair<std::int64_t, std::int64_t>> extra;
    // Each round takes the first free end in list order and its nearest partner, then retires
    // both. Every chain brings two ends, so the count stays even.
    while (std::count(free_end.begin(), free_end.end(), 1) > 1) {
        const std::size_t i = std::size_t(std::find(free_end.begin(), free_end.end(), 1) - free_end.begin());
        // A chain may be closed on itself only when its two ends are the last ones free. With
        // chains A and B, the front of A must go to an end of B, and the two ends left over then
        // close both into a single loop. A lone chain is closed directly.
        const bool last_two = std::count(free_end.begin(), free_end.end(), 1) == 2;
        std::size_t best = ends.size();
        double best_d = 0.0;
        for (std::size_t j = 0; j < ends.size(); ++j) {
            if (j == i || !free_end[j]) continue;
            if (ends[j].chain == ends[i].chain && !last_two) continue;
            const double d = (s.point(ends[i].id) - s.point(ends[j].id)).norm();
            if (best == ends.size() || d < best_d) best = j, best_d = d;
        }
        if (best == ends.size()) break;
        extra.emplace_back(ends[i].id, ends[best].id);
        free_end[i] = free_end[best] = 0;
    }
    s.closure.forced += long(extra.size());
    patch_logger().warning("Spline patch cut: surface ", surface, ": border closure FORCED by ", extra.size(),
                           " straight edge(s)");
    // The border is chained once more with the forced edges included, because the loops have to
    // contain them as ordinary sides.
    return {closed_of(border_loops(s, surface, extra)), true};
}

// Gives one point per vertex, in loop order. build_one_cap relies on this match when it pairs ring
// points with vertex numbers by position.
std::vector<Vec2> ring2d(const PatchCutState& s, const MembraneFrame& f, const std::vector<std::int64_t>& loop) {
    std::vector<Vec2> out;
    out.reserve(loop.size());
    for (auto id : loop) out.push_back(f.to2d(s.point(id)));
    return out;
}


// The fallback face: one triangle from each side of the loop to a new vertex at the mean of its
// corners, so a loop of 5 gives 5 triangles. It uses every border vertex and adds none on the
// border, so the face still meets the split triangles. Only the loop passed in is filled.
void fan_cap(PatchCutState& s, Cap& cap, const std::vector<std::int64_t>& loop, const std::vector<Vec2>& ring) {
    Vec3 centre = Vec3::Zero();
    for (auto id : loop) centre += s.point(id);
    centre /= double(loop.size());
    const std::int64_t c = s.verts.add(centre);
    // A negative area means the loop runs clockwise in the membrane's frame. Swapping a and b
    // makes the triangles counterclockwise whichever way the chaining walked the border.
    const bool reverse = signed_area_2d(ring) < 0.0;
    for (std::size_t q = 0; q < loop.size(); ++q) {
        const std::int64_t a = loop[q], b = loop[(q + 1) % loop.size()];
        cap.tris.push_back(reverse ? TriIds{b, a, c} : TriIds{a, b, c});
    }
    ++s.closure.fan_caps;
    // The missing polygon marks the face as having no exact outline, and place_tenon then refuses
    // it.
    cap.polygon.reset();
}

// Builds the face of one surface: close the border, flatten it into the membrane's frame, add the
// membrane's inner points and triangulate under the constraint of the border. If the outline is
// invalid or the triangulation is unusable, the outer loop gets a fan. With no loop the cap comes
// back without triangles.
Cap build_one_cap(PatchCutState& s, int surface) {
    Cap cap;
    // Only the loops: a lambda below takes them, which clang 14 cannot capture from a binding.
    const Loops loops = close_border(s, surface).first;
    if (loops.empty()) {
        patch_logger().warning("Spline patch cut: surface ", surface, ": no border loop, face missing");
        return cap;
    }
    const CutSurface& surf = s.surfaces[std::size_t(surface)];
    const MembraneFrame& f = surf.frame;
    std::vector<std::vector<Vec2>> rings;
    for (const auto& loop : loops) rings.push_back(ring2d(s, f, loop));
    // The ring with the largest area in either direction is the outer border, and the others are
    // passed on as holes. On a tie the first one wins. Starting from -1 lets even a ring of zero
    // area be chosen, so ext is always a real choice.
    std::size_t ext = 0;
    double best = -1.0;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const double a = std::abs(signed_area_2d(rings[i]));
        if (a > best) best = a, ext = i;
    }
    // This is the area inside the outer ring alone, with the holes not taken off.
    cap.area = best;
    cap.exterior_ids = loops[ext];
    cap.exterior2d = rings[ext];

    geom::GeosGeom polygon;
    geom::PolygonRings prings;
    bool valid = false;
    try {
        prings.exterior = to_ring(rings[ext]);
        for (std::size_t i = 0; i < rings.size(); ++i)
            if (i != ext) prings.holes.push_back(to_ring(rings[i]));
        polygon = geom::make_polygon(prings.exterior, prings.holes);
        valid = geom::is_valid(polygon.get()) && geom::area(polygon.get()) > 0.0;
    } catch (const std::exception&) {
        valid = false;
    }
    if (!valid) {
        patch_logger().warning("Spline patch cut: surface ", surface, ": cut border cannot be flattened (", loops.size(),
                               " loop(s)), fan face");
        fan_cap(s, cap, loops[ext], rings[ext]);
        return cap;
    }

    // The membrane's points strictly inside the polygon join the face.
    const geom::GeosPrepared prepared(polygon.get());
    const GEOSContextHandle_t ctx = geom::geos_context();
    const Eigen::MatrixX3d& P = surf.patch->points;
    std::vector<Vec3> inner;
    std::vector<Vec2> inner2d;
    // The margin grows with the size of the face: an area of 400 gives 1e-9 x 20 = 2e-8 mm. Faces
    // of less than 1 square mm use 1e-9.
    const double guard = 1e-9 * std::max(1.0, std::sqrt(cap.area));
    const geom::GeosGeom boundary(GEOSBoundary_r(ctx, polygon.get()));
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
        const Vec3 p = P.row(i);
        const Vec2 q = f.to2d(p);
        geom::GeosGeom pt(GEOSGeom_createPointFromXY_r(ctx, q.x(), q.y()));
        // Comparing with 1 also rejects the value GEOS returns on an error, so a point is used
        // only when it is known to be strictly inside.
        if (!pt || GEOSPreparedContainsProperly_r(ctx, prepared.get(), pt.get()) != 1) continue;
        double d = 0.0;
        // A point almost on the border would make needle-thin triangles against it, so it is left
        // out even though it counts as inside.
        if (boundary && GEOSDistance_r(ctx, boundary.get(), pt.get(), &d) == 1 && d <= guard) continue;
        inner.push_back(p);
        inner2d.push_back(q);
    }
    std::vector<std::int64_t> ids;
    std::vector<Vec2> all;
    std::size_t total = 0;
    for (const auto& r : rings) total += r.size();
    geom::TriangulateInput in;
    // Border points come first, ring after ring, then the inner points. The vertex numbers in ids
    // are filled in the same order, which is what lets a result index be turned into a vertex
    // number.
    in.points.resize(Eigen::Index(total + inner2d.size()), 2);
    in.segments.resize(Eigen::Index(total), 2);
    Eigen::Index at = 0;
    // Appends a ring with its closing segment. Four points starting at row 0 give the segments
    // 0-1, 1-2, 2-3 and 3-0.
    const auto add_ring = [&](std::size_t i) {
        const Eigen::Index first = at;
        for (std::size_t k = 0; k < rings[i].size(); ++k, ++at) {
            in.points.row(at) = rings[i][k].transpose();
            in.segments.row(at) << int(at), int(k + 1 < rings[i].size() ? at + 1 : first);
            ids.push_back(loops[i][k]);
        }
    };
    add_ring(ext);
    std::vector<Vec2> seeds;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (i == ext) continue;
        add_ring(i);
        try {
            const auto hole = geom::make_polygon(to_ring(rings[i]));
            // A point inside the ring tells the triangulation which region to leave empty. The
            // segments alone only bound the hole.
            if (const auto p = geom::representative_point(hole.get())) seeds.emplace_back((*p)[0], (*p)[1]);
        } catch (const std::exception&) {
        }
    }
    for (std::size_t k = 0; k < inner2d.size(); ++k, ++at) in.points.row(at) = inner2d[k].transpose();
    in.holes.resize(Eigen::Index(seeds.size()), 2);
    for (std::size_t k = 0; k < seeds.size(); ++k) in.holes.row(Eigen::Index(k)) = seeds[k].transpose();
    geom::TriangulateResult res;
    try {
        // The "p" switch keeps the border segments as edges. No quality switch is given, as that
        // would ask for extra points.
        res = geom::triangulate(in, "p");
    } catch (const std::exception& e) {
        patch_logger().warning("Spline patch cut: surface ", surface, ": face triangulation failed (", e.what(),
                               "), fan face");
        fan_cap(s, cap, loops[ext], rings[ext]);
        return cap;
    }
    // An added point has no vertex number, and one on the border would split an edge that the
    // neighbouring split triangle still holds whole. The exact face is given up in that case.
    if (res.points.rows() != in.points.rows()) {
        patch_logger().warning("Spline patch cut: surface ", surface, ": the triangulation added ",
                               res.points.rows() - in.points.rows(), " point(s), fan face");
        fan_cap(s, cap, loops[ext], rings[ext]);
        return cap;
    }
    // The inner points become vertices only now, after the last fallback, so a face that ends as a
    // fan leaves no unused ones behind.
    for (const auto& p : inner) ids.push_back(s.verts.add(p));
    for (Eigen::Index t = 0; t < res.triangles.rows(); ++t)
        cap.tris.push_back({ids[std::size_t(res.triangles(t, 0))], ids[std::size_t(res.triangles(t, 1))],
                            ids[std::size_t(res.triangles(t, 2))]});
    cap.polygon = std::move(prings);
    patch_logger().info("Spline patch cut: surface ", surface, ": face of ", cap.tris.size(), " triangle(s), ", loops.size(),
                        " loop(s), ", inner.size(), " inner point(s)");
    return cap;
}

// Where the line through p along n meets the triangles nearest to p, else the closest point on them.
Vec3 place_on(const geom::IndexedMesh& mesh, const Vec3& p, const Vec3& n, double reach) {
    // Both passes look at every triangle. The first keeps the crossing nearest to p on either
    // side, so crossings at -2 and 5 along n give the one at -2. The second runs only if nothing
    // was crossed within reach. An empty mesh returns p itself.
    double best = std::numeric_limits<double>::infinity();
    Vec3 hit = p;
    bool found = false;
    for (Eigen::Index t = 0; t < mesh.F.rows(); ++t) {
        const Vec3 a = mesh.V.row(mesh.F(t, 0)), b = mesh.V.row(mesh.F(t, 1)), c = mesh.V.row(mesh.F(t, 2));
        const Vec3 e1 = b - a, e2 = c - a;
        // The usual ray and triangle test, solved for the barycentric coordinates u and v and the
        // signed distance along n. A determinant near zero means that the line runs parallel to
        // the triangle, or that the triangle has no area.
        const Vec3 h = n.cross(e2);
        const double det = e1.dot(h);
        if (std::abs(det) < 1e-300) continue;
        const Vec3 sv = p - a;
        const double u = sv.dot(h) / det;
        if (u < 0.0 || u > 1.0) continue;
        const Vec3 q = sv.cross(e1);
        const double v = n.dot(q) / det;
        if (v < 0.0 || u + v > 1.0) continue;
        const double t_line = e2.dot(q) / det;
        // The caller passes a unit n, so t_line is a distance in mm and can be compared with reach
        // directly.
        if (std::abs(t_line) > reach) continue;
        if (std::abs(t_line) < best) best = std::abs(t_line), hit = p + t_line * n, found = true;
    }
    if (found) return hit;
    // Closest point of the triangles.
    best = std::numeric_limits<double>::infinity();
    for (Eigen::Index t = 0; t < mesh.F.rows(); ++t) {
        const Vec3 a = mesh.V.row(mesh.F(t, 0)), b = mesh.V.row(mesh.F(t, 1)), c = mesh.V.row(mesh.F(t, 2));
        // Project onto the plane, then clamp to the triangle through its edges.
        Vec3 nn = (b - a).cross(c - a);
        Vec3 q = p;
        if (nn.norm() > 0.0) {
            nn.normalize();
            q = p - (p - a).dot(nn) * nn;
        }
        const auto inside = [&](const Vec3& x) {
            return (b - a).cross(x - a).dot(nn) >= 0 && (c - b).cross(x - b).dot(nn) >= 0 && (a - c).cross(x - c).dot(nn) >= 0;
        };
        // When the projection falls outside, the closest point lies on one of the three sides, so
        // the nearest of the three side points replaces it.
        if (!inside(q)) {
            const auto on_seg = [](const Vec3& x, const Vec3& s0, const Vec3& s1) {
                const Vec3 d = s1 - s0;
                const double l2 = d.squaredNorm();
                // Clamping keeps the point between the two ends. A side of zero length gives its
                // start instead of dividing by zero.
                const double tt = l2 > 0 ? std::clamp((x - s0).dot(d) / l2, 0.0, 1.0) : 0.0;
                return Vec3(s0 + tt * d);
            };
            Vec3 cands[3] = {on_seg(p, a, b), on_seg(p, b, c), on_seg(p, c, a)};
            q = cands[0];
            for (const auto& x : cands)
                if ((x - p).norm() < (q - p).norm()) q = x;
        }
        const double d = (q - p).norm();
        if (d < best) best = d, hit = q;
    }
    return hit;
}

// The triangles turned so that every shared edge is run both ways (a walk over the neighbours
// from the first triangle of each connected part).
void make_consistent(std::vector<TriIds>& tris) {
    // The sides are stored with the smaller number first, so turning a triangle later does not
    // change its entry here.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>> owners;
    for (std::size_t t = 0; t < tris.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            const auto a = tris[t][std::size_t(k)], b = tris[t][std::size_t((k + 1) % 3)];
            owners[{std::min(a, b), std::max(a, b)}].push_back(t);
        }
    const auto runs = [](const TriIds& t, std::int64_t a, std::int64_t b) {
        for (int k = 0; k < 3; ++k)
            if (t[std::size_t(k)] == a && t[std::size_t((k + 1) % 3)] == b) return true;
        return false;
    };
    std::vector<char> done(tris.size(), 0);
    for (std::size_t seed = 0; seed < tris.size(); ++seed) {
        if (done[seed]) continue;
        done[seed] = 1;
        std::vector<std::size_t> stack{seed};
        while (!stack.empty()) {
            const std::size_t t = stack.back();
            stack.pop_back();
            for (int k = 0; k < 3; ++k) {
                const auto a = tris[t][std::size_t(k)], b = tris[t][std::size_t((k + 1) % 3)];
                const auto& list = owners[{std::min(a, b), std::max(a, b)}];
                // A side with one owner has no neighbour, and one with three or more has no single
                // opposite triangle. The walk does not cross either, so parts that meet only there
                // are oriented separately.
                if (list.size() != 2) continue;
                const std::size_t o = list[0] == t ? list[1] : list[0];
                if (done[o]) continue;
                // Two neighbours agree when they run their shared side in opposite directions. If
                // both go from a to b, the neighbour is turned by swapping its last two corners.
                // It is then marked done and not turned again.
                if (runs(tris[o], a, b)) std::swap(tris[o][1], tris[o][2]);
                done[o] = 1;
                stack.push_back(o);
            }
        }
    }
}

}  // namespace

// Makes a compact mesh of the cap with its own numbering. The vertex numbers are sorted and made
// unique, and the position in that list is the local index: a triangle {7, 3, 12} gives the list
// 3, 7, 12 and the local corners 1, 0, 2. used_out receives the list, for the way back.
geom::IndexedMesh cap_mesh(const PatchCutState& s, const Cap& cap, std::vector<std::int64_t>* used_out) {
    std::vector<std::int64_t> used;
    for (const auto& t : cap.tris) used.insert(used.end(), t.begin(), t.end());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    geom::IndexedMesh mesh;
    mesh.V.resize(Eigen::Index(used.size()), 3);
    for (std::size_t i = 0; i < used.size(); ++i) mesh.V.row(Eigen::Index(i)) = s.point(used[i]).transpose();
    mesh.F.resize(Eigen::Index(cap.tris.size()), 3);
    for (std::size_t t = 0; t < cap.tris.size(); ++t)
        for (int k = 0; k < 3; ++k)
            mesh.F(Eigen::Index(t), k) = int(std::lower_bound(used.begin(), used.end(), cap.tris[t][std::size_t(k)]) - used.begin());
    if (used_out) *used_out = std::move(used);
    return mesh;
}

void build_caps(PatchCutState& s) {
    s.poll();
    // The base is set and checked before build_tables makes the first key. A part too large for it
    // is refused here, before any cap is built.
    s.big = std::uint64_t(s.reuse->n_canon) + s.verts.size() + 1;
    if (!PatchCutState::key_base_fits(s.big)) throw SplineCutError("the part is too large to be cut");
    build_tables(s);
    s.caps.clear();
    // The surfaces are taken in order, and the order matters: a weld made for one of them rewrites
    // the split triangles and tables that the next one reads.
    for (std::size_t si = 0; si < s.surfaces.size(); ++si) s.caps.push_back(build_one_cap(s, int(si)));
    s.stats.cap_triangles.clear();
    for (const auto& c : s.caps) s.stats.cap_triangles.push_back(long(c.tris.size()));
    s.poll();
}

// Puts the tenon on one face and returns true, or returns false with the triangles of the cap
// unchanged. It sizes the tenon from the flat outline, builds it on a local mesh, maps the result
// back to the shared vertex numbers, and replaces the triangles only after the border has been
// checked.
bool place_tenon(PatchCutState& s, int surface, const TenonSettings& tenon) {
    Cap& cap = s.caps[std::size_t(surface)];
    if (cap.tris.empty() || !cap.polygon) {
        patch_logger().info("Spline patch cut: face ", surface, " without an exact outline, no tenon");
        return false;
    }
    const MembraneFrame& f = s.surfaces[std::size_t(surface)].frame;
    std::vector<std::int64_t> used;
    const geom::IndexedMesh mesh = cap_mesh(s, cap, &used);

    Vec3 n = f.u.cross(f.v).normalized();
    const geom::GeosGeom polygon = geom::make_polygon(cap.polygon->exterior, cap.polygon->holes);
    const double area = geom::area(polygon.get());
    const GEOSContextHandle_t ctx = geom::geos_context();
    // The tolerance is a hundredth of the face's rough width, never below 0.001. An area of 400
    // gives 0.01 x 20 = 0.2 mm.
    geom::GeosGeom circle(GEOSMaximumInscribedCircle_r(ctx, polygon.get(), std::max(0.001, 0.01 * std::sqrt(area))));
    if (!circle) return false;
    double r_max = 0.0;
    // GEOS returns the circle as a line from its centre to the border, so the length is the radius
    // and the start point is the centre.
    GEOSLength_r(ctx, circle.get(), &r_max);
    double px = 0.0, py = 0.0;
    {
        geom::GeosGeom start(GEOSGeomGetStartPoint_r(ctx, circle.get()));
        if (!start || !GEOSGeomGetX_r(ctx, start.get(), &px) || !GEOSGeomGetY_r(ctx, start.get(), &py)) return false;
    }
    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    for (const auto& p : cap.exterior2d) {
        umin = std::min(umin, p.x()), umax = std::max(umax, p.x());
        vmin = std::min(vmin, p.y()), vmax = std::max(vmax, p.y());
    }
    const double ext_u = umax - umin, ext_v = vmax - vmin;
    if (std::min(ext_u, ext_v) < TENON_MIN_FACE_MM) {
        patch_logger().info("Spline patch cut: face ", surface, " of ", ext_u, " x ", ext_v, " mm, under the minimum of ",
                            TENON_MIN_FACE_MM, " mm: no tenon");
        return false;
    }
    const double chr = (ext_u + ext_v) / 2.0;
    // The smaller bound wins. A face of 40 x 20 mm with an inscribed radius of 10 has chr 30, so
    // min(18, 25) gives 18 mm. A strip of 100 x 12 with radius 6 has chr 56, so min(33.6, 15)
    // gives 15 mm. The percentage comes on top of this, so more than 100 can exceed both bounds.
    const double automatic = std::min(0.6 * chr, TENON_FIT_FACTOR * r_max);
    const double pct = tenon.size_pct / 100.0;
    const Vec3 pole = f.centre + px * f.u + py * f.v;
    // The pole lies in the membrane's mean plane, while the face itself can bulge away from it.
    // The centre is therefore moved along the normal onto the actual triangles.
    const Vec3 centre = place_on(mesh, pole, n, 5.0 * std::max(chr, 1.0));
    if (tenon.invert) n = -n;
    patch_logger().info("Spline patch cut: tenon on face ", surface, ", inscribed circle ", 2.0 * r_max, " mm, size ",
                        automatic * pct, " mm (bounds ", 0.6 * chr, " / ", TENON_FIT_FACTOR * r_max, "), ", tenon.size_pct, " %");
    // The last two arguments multiply to the base size: for 18 mm at 100 %, 30 x 0.6 = 18, and at
    // 50 %, 30 x 0.3 = 9.
    const auto result = extract::apply_tenon_to_meshes(mesh, centre, n, automatic / 0.6, 0.6 * pct);
    if (!result || result->F.rows() == 0) {
        patch_logger().warning("Spline patch cut: tenon not placed on face ", surface);
        return false;
    }
    // Points of the cap keep their numbers; the others are new vertices.
    std::unordered_map<PointKey, std::int64_t, PointKeyHash> cap_points;
    for (std::size_t i = 0; i < used.size(); ++i) cap_points.emplace(point_key(mesh.V.row(Eigen::Index(i)).transpose()), used[i]);
    // Remembers the vertex count, so that a refused tenon can take its new points back.
    const std::size_t before = s.verts.size();
    std::vector<std::int64_t> number(std::size_t(result->V.rows()));
    for (Eigen::Index i = 0; i < result->V.rows(); ++i) {
        const Vec3 p = result->V.row(i);
        const auto it = cap_points.find(point_key(p));
        number[std::size_t(i)] = it != cap_points.end() ? it->second : s.verts.add(p);
    }
    // The split triangles around the face still use every vertex of the outer border. If the tenon
    // step dropped one, the face would no longer meet them, so the result is discarded.
    std::unordered_set<std::int64_t> present(number.begin(), number.end());
    long lost = 0;
    for (auto id : cap.exterior_ids) lost += !present.count(id);
    if (lost > 0) {
        s.verts.truncate(before);
        patch_logger().warning("Spline patch cut: tenon: ", lost, " border vertex(es) lost, face kept bare");
        return false;
    }
    std::vector<TriIds> tris;
    tris.reserve(std::size_t(result->F.rows()));
    for (Eigen::Index t = 0; t < result->F.rows(); ++t)
        tris.push_back({number[std::size_t(result->F(t, 0))], number[std::size_t(result->F(t, 1))],
                        number[std::size_t(result->F(t, 2))]});
    // This has to come before the orientation check, which looks at a single triangle and then
    // turns either all of them or none.
    make_consistent(tris);
    // Orientation: the first triangle that the bare cap has too decides.
    std::set<TriIds> bare;
    for (const auto& t : cap.tris) {
        TriIds r = t;
        // Rotating the smallest number to the front makes equal triangles compare equal without
        // changing their direction: {9, 4, 6} becomes {4, 6, 9}, while the reversed {9, 6, 4}
        // becomes {4, 9, 6}.
        std::rotate(r.begin(), std::min_element(r.begin(), r.end()), r.end());
        bare.insert(r);
    }
    for (const auto& t : tris) {
        TriIds r = t;
        std::rotate(r.begin(), std::min_element(r.begin(), r.end()), r.end());
        if (bare.count(r)) break;
        TriIds rev = {t[0], t[2], t[1]};
        std::rotate(rev.begin(), std::min_element(rev.begin(), rev.end()), rev.end());
        // The bare face holds this triangle the other way round, so the whole new face runs
        // backwards and every triangle is turned. One match is enough, in either direction, and
        // the search stops there.
        if (bare.count(rev)) {
            for (auto& x : tris) std::swap(x[1], x[2]);
            break;
        }
    }
    cap.tris = std::move(tris);
    patch_logger().info("Spline patch cut: tenon placed on face ", surface, ": ", cap.tris.size(), " triangle(s), base ",
                        automatic * pct, " mm");
    return true;
}

}  // namespace morcela::spline
