/*
 * Works out which faces a border rebuild replaces, then judges the outcome. The sorted edge table
 * comes first: it rejects vertex ids outside the mesh, and the face adjacency and the scar mask
 * are derived from it. The adjacency then carries the flood fills and ring growth that move the
 * selection onto the guide lines, grow a band around a border loop, clean it and fill its holes.
 * The parts guard finally compares the selection's connected parts before and after. The functions
 * share no state beyond the logger and pass masks with one entry per face, so a mask, the
 * adjacency and the face array must describe the same mesh.
 */
#include "smart_select/smooth_border_band.hpp"

#include "core/log.hpp"
#include "geom/kdtree.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace morcela::smart_select {

using Eigen::Vector3d;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.smooth_border_band"); }

core::LocalText text(std::string_view key, core::TextArgs args = {}) {
    return {SMOOTH_BORDER_CONTEXT, std::string(key), std::move(args), {}};
}

Vector3d corner(const PointArray& pts, const FaceArray& faces, FaceId f, int k) {
    return pts.row(faces(f, k)).transpose();
}

}  // namespace

// ---- edge table ----

EdgeTable build_edge_table(const FaceArray& faces, std::int64_t n_pts) {
    EdgeTable t;
    t.n_pts = n_pts;
    const std::int64_t n = faces.rows();
    // The ids are used as array indices below without further checks, so a bad one has to stop the
    // build here, before the first count.
    for (std::int64_t f = 0; f < n; ++f)
        for (int k = 0; k < 3; ++k)
            if (faces(f, k) < 0 || faces(f, k) >= n_pts)
                throw InputError("face " + std::to_string(f) + " names a point outside the mesh");
    // The stable sort by key as a counting sort by the smaller vertex, in entry order, then
    // each vertex's few entries ordered by the larger vertex (insertion sort keeps ties in order).
    std::vector<std::int64_t> start(std::size_t(n_pts) + 1, 0);
    // Counts go one slot to the right, so that after the running sum start[v] is the first entry
    // of vertex v and start[v + 1] is its end. Counts of 2, 0 and 3 give the starts 0, 2, 2, 5.
    for (int k = 0; k < 3; ++k)
        for (std::int64_t f = 0; f < n; ++f) ++start[std::size_t(std::min(faces(f, k), faces(f, (k + 1) % 3))) + 1];
    for (std::size_t v = 0; v < std::size_t(n_pts); ++v) start[v + 1] += start[v];
    std::vector<std::int64_t> larger(std::size_t(3 * n));
    t.faces.resize(std::size_t(3 * n));
    {
        // The write positions are a copy because start is read again below as the bounds of each
        // vertex's entries.
        std::vector<std::int64_t> at(start.begin(), start.end() - 1);
        // Must walk the edges in the same order as the table promises, edge number outside and
        // face inside: equal keys keep this order through the sort, and with it the order of the
        // two faces in a pair.
        for (int k = 0; k < 3; ++k)
            for (std::int64_t f = 0; f < n; ++f) {
                const std::int64_t a = faces(f, k), b = faces(f, (k + 1) % 3);
                const auto i = std::size_t(at[std::size_t(std::min(a, b))]++);
                larger[i] = std::max(a, b);
                t.faces[i] = FaceId(f);
            }
    }
    t.keys.resize(std::size_t(3 * n));
    for (std::size_t v = 0; v < std::size_t(n_pts); ++v) {
        const auto lo = std::size_t(start[v]), hi = std::size_t(start[v + 1]);
        // Insertion sort takes quadratic time, so a vertex with more than 32 entries goes through
        // stable_sort. Both keep ties in order, so the threshold changes the speed and not the
        // result.
        if (hi - lo > 32) {  // a large fan
            std::vector<std::pair<std::int64_t, FaceId>> run;
            for (std::size_t i = lo; i < hi; ++i) run.emplace_back(larger[i], t.faces[i]);
            std::stable_sort(run.begin(), run.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t i = lo; i < hi; ++i) std::tie(larger[i], t.faces[i]) = run[i - lo];
        } else {
            for (std::size_t i = lo + 1; i < hi; ++i)
                for (std::size_t j = i; j > lo && larger[j - 1] > larger[j]; --j) {
                    std::swap(larger[j - 1], larger[j]);
                    std::swap(t.faces[j - 1], t.faces[j]);
                }
        }
        // The larger id is below n_pts, so each edge has its own key and can be read back from it:
        // with n_pts = 100, edge (3, 7) gives 307. Keys ascend across the whole table because v
        // ascends and each vertex's entries are already sorted.
        for (std::size_t i = lo; i < hi; ++i) t.keys[i] = std::int64_t(v) * n_pts + larger[i];
    }
    // Each pass takes one run of equal keys, i to j. A run of one is an open edge and a run of
    // three or more is an edge with too many faces; neither makes a pair, so no neighbour link
    // crosses them.
    for (std::size_t i = 0; i < t.keys.size();) {
        std::size_t j = i + 1;
        while (j < t.keys.size() && t.keys[j] == t.keys[i]) ++j;
        if (j - i == 2) {
            t.pair_pos.push_back(std::int64_t(i));
            t.pair_fa.push_back(t.faces[i]);
            t.pair_fb.push_back(t.faces[i + 1]);
        }
        i = j;
    }
    return t;
}

std::vector<FaceId> _edge_faces(const EdgeTable& t, VertexId u, VertexId v) {
    // The ends may come in either order. Both must lie in [0, n_pts), or the key can fall on
    // another edge: with n_pts = 100, (3, 107) gives 407, which is edge (4, 7). An edge not in the
    // table gives an empty list.
    const std::int64_t key = std::int64_t(std::min(u, v)) * t.n_pts + std::max(u, v);
    const auto lo = std::lower_bound(t.keys.begin(), t.keys.end(), key);
    const auto hi = std::upper_bound(lo, t.keys.end(), key);
    std::vector<FaceId> out;
    for (auto it = lo; it != hi; ++it) out.push_back(t.faces[std::size_t(it - t.keys.begin())]);
    return out;
}

FaceAdjacency adjacency_from_pairs(const EdgeTable& t, std::size_t n_faces) {
    std::vector<std::int64_t> off(n_faces + 1, 0);
    for (std::size_t i = 0; i < t.pair_fa.size(); ++i) {
        // A face that repeats a vertex can hold both entries of an edge: (5, 5, 9) lists edge 5-9
        // twice. It must not become its own neighbour, and the filling loop below has to skip the
        // same pairs or the rows would no longer match their counts.
        if (t.pair_fa[i] == t.pair_fb[i]) continue;
        ++off[std::size_t(t.pair_fa[i]) + 1];
        ++off[std::size_t(t.pair_fb[i]) + 1];
    }
    for (std::size_t f = 0; f < n_faces; ++f) off[f + 1] += off[f];
    std::vector<FaceId> nbr(std::size_t(off.back()));
    std::vector<std::int64_t> at(off.begin(), off.end() - 1);
    for (std::size_t i = 0; i < t.pair_fa.size(); ++i) {
        const FaceId a = t.pair_fa[i], b = t.pair_fb[i];
        if (a == b) continue;
        nbr[std::size_t(at[std::size_t(a)]++)] = b;
        nbr[std::size_t(at[std::size_t(b)]++)] = a;
    }
    return FaceAdjacency(std::move(off), std::move(nbr));
}

Mask scar_faces(const FaceArray& faces, const EdgeTable& t) {
    // Marks vertices first and faces afterwards, so a face that only touches a bad edge at one
    // corner is caught too, not just the faces that carry the edge.
    Mask vert(std::size_t(std::max<std::int64_t>(t.n_pts, 0)), 0);
    for (std::size_t i = 0; i < t.keys.size();) {
        std::size_t j = i + 1;
        while (j < t.keys.size() && t.keys[j] == t.keys[i]) ++j;
        if (j - i != 2) {
            // Undoes the key: with n_pts = 100, 307 / 100 is vertex 3 and 307 % 100 is vertex 7.
            vert[std::size_t(t.keys[i] / t.n_pts)] = 1;
            vert[std::size_t(t.keys[i] % t.n_pts)] = 1;
        }
        i = j;
    }
    Mask out(std::size_t(faces.rows()), 0);
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            if (vert[std::size_t(faces(f, k))]) out[std::size_t(f)] = 1;
    return out;
}

// Counts, sums and fills as the edge table does: the faces of v are ids[off[v]] up to but not
// including ids[off[v + 1]], ascending. Vertex ids are not checked here and must already lie in
// [0, n_pts). A face that repeats a vertex is listed once for each time.
VertexFaces::VertexFaces(const FaceArray& faces, std::int64_t n_pts) : off(std::size_t(n_pts) + 1, 0) {
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        for (int k = 0; k < 3; ++k) ++off[std::size_t(faces(f, k)) + 1];
    for (std::size_t v = 0; v < std::size_t(n_pts); ++v) off[v + 1] += off[v];
    ids.resize(std::size_t(off.back()));
    std::vector<std::int64_t> at(off.begin(), off.end() - 1);
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        for (int k = 0; k < 3; ++k) ids[std::size_t(at[std::size_t(faces(f, k))]++)] = FaceId(f);
}

// ---- trace ----

std::optional<std::vector<FaceId>> _face_path(FaceId c1, FaceId c2, const FaceAdjacency& adj, int max_steps) {
    // Also serves as the visited set: a face is entered when it is first seen, which in a
    // breadth-first search is at its smallest depth.
    std::unordered_map<FaceId, std::pair<FaceId, int>> parent;  // face -> (parent, depth)
    std::deque<FaceId> queue{c1};
    parent[c1] = {-1, 0};
    while (!queue.empty()) {
        const FaceId f = queue.front();
        queue.pop_front();
        const int d = parent[f].second;
        // Faces at the limit are not expanded, so c2 is found at depth max_steps at the latest.
        // With 16 steps that leaves at most 15 faces in between.
        if (d >= max_steps) continue;
        for (const FaceId g : adj.row(f)) {
            if (parent.count(g)) continue;
            parent[g] = {f, d + 1};
            if (g == c2) {
                std::vector<FaceId> path;
                // Walks back from the face before c2 and stops at c1, so neither end is included.
                // Direct neighbours give an empty path, which is still a success and differs from
                // none.
                for (FaceId x = f; x != c1; x = parent[x].first) path.push_back(x);
                std::reverse(path.begin(), path.end());
                return path;
            }
            queue.push_back(g);
        }
    }
    return std::nullopt;
}

Mask _cl_trace(const Samples& line, const BodySurface& body, const FaceAdjacency& adj, double step) {
    Mask trace(std::size_t(body.faces->rows()), 0);
    std::vector<FaceId> seq;
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Vector3d a = line[i], b = line[(i + 1) % n];
        // Splits the segment into pieces no longer than step: 0.6 at a step of 0.25 gives
        // ceil(2.4) = 3 samples, at 0, 1/3 and 2/3. The end is left out because the next segment
        // starts there. The inner limit prevents division by zero, and the outer one gives a
        // segment of zero length one sample.
        const int k = std::max(1, int(std::ceil((b - a).norm() / std::max(step, 1e-6))));
        for (int j = 0; j < k; ++j) {
            const FaceId f = _project(body, a + (b - a) * (double(j) / k)).second;
            // Samples with a negative face id are dropped, and a run on one face is stored once,
            // so the bridging below looks only at real changes of face.
            if (f >= 0 && (seq.empty() || seq.back() != f)) seq.push_back(f);
        }
    }
    for (const FaceId f : seq) trace[std::size_t(f)] = 1;
    int gaps = 0, bridged = 0;
    // The index wraps around because the line is closed, so the step from the last face to the
    // first is bridged too. Only at that step can both faces be the same.
    for (std::size_t i = 0; i < seq.size() && seq.size() > 1; ++i) {
        const FaceId c1 = seq[i], c2 = seq[(i + 1) % seq.size()];
        if (c1 == c2) continue;
        const auto row = adj.row(c1);
        if (std::find(row.begin(), row.end(), c2) != row.end()) continue;
        // Two faces that meet only at a vertex, or lie further apart, would leave an opening. The
        // flood fill over shared edges could pass through it and join the regions on both sides of
        // the line.
        if (const auto path = _face_path(c1, c2, adj, TRACE_PATH_MAX_STEPS)) {
            for (const FaceId f : *path) trace[std::size_t(f)] = 1;
            bridged += int(path->size());
        } else if (++gaps <= 5) {
            logger().warning("trace gap between faces ", c1, " and ", c2);
        }
    }
    logger().debug("trace: ", seq.size(), " faces, ", bridged, " bridge faces, ", gaps, " gaps");
    return trace;
}

RegionVote _region_vote(long pos, long neg) {
    const long tot = pos + neg;
    // More than ten votes with over a fifth on the weaker side count as a region seen from both
    // sides. 8 to 3 is refused, since 3 > 2.2, while 9 to 2 selects. With ten votes or fewer the
    // plain majority wins, and a tie, 0 to 0 included, changes nothing.
    if (tot > 10 && double(std::min(pos, neg)) > ADJUST_MIXED_FRACTION * double(tot)) return RegionVote::both_sides;
    if (pos > neg) return RegionVote::select;
    if (neg > pos) return RegionVote::unselect;
    return RegionVote::keep;
}

// On refusal the mask stays empty, the reason is set and the stats are blank; the input selection
// is never written to. A line's direction matters: faces on its left, seen with the face normal
// pointing at the viewer, become selected and those on its right unselected.
Adjustment _adjust_selection_to_lines(const PointArray& pts, const FaceArray& faces, const Mask& sel,
                                      const std::vector<Samples>& lines, const BodySurface& body,
                                      const FaceAdjacency& adj, double step,
                                      const DefectNeighbours* defect) {
    const std::size_t n = std::size_t(faces.rows());
    Adjustment out;
    Mask trace(n, 0);
    for (const auto& line : lines) {
        const Mask t = _cl_trace(line, body, adj, step);
        for (std::size_t f = 0; f < n; ++f) trace[f] |= t[f];
    }
    // Also catches an empty list of lines, so the search tree below is not built without samples.
    if (std::find(trace.begin(), trace.end(), 1) == trace.end()) {
        out.reason = text(core::text_key("smooth border", "the smoothed line has no trace on the surface"));
        return out;
    }
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size();
    Eigen::MatrixX3d samples(Eigen::Index(total), 3);
    std::vector<Vector3d> tangent;
    tangent.reserve(total);
    {
        Eigen::Index r = 0;
        for (const auto& l : lines)
            for (std::size_t i = 0; i < l.size(); ++i) {
                samples.row(r++) = l[i].transpose();
                // The direction at a sample runs from the sample before it to the one after,
                // wrapping at the ends. Where those two coincide the vector is near zero and is
                // not normalised, which avoids dividing by zero.
                Vector3d t = l[(i + 1) % l.size()] - l[(i + l.size() - 1) % l.size()];
                if (t.norm() > 1e-12) t /= t.norm();
                tangent.push_back(t);
            }
    }
    // Row r of the samples and entry r of the tangents belong to the same point; the lookup in
    // side relies on that.
    const geom::KdTree tree{samples};
    auto side = [&](FaceId f) {
        const Vector3d a = corner(pts, faces, f, 0), b = corner(pts, faces, f, 1), c = corner(pts, faces, f, 2);
        const Vector3d centre = (a + b + c) / 3.0, nrm = (b - a).cross(c - a);
        const auto h = tree.nearest(centre);
        // Normal cross tangent points to the left of the line: normal (0, 0, 1) and tangent (1, 0,
        // 0) give (0, 1, 0), so a centre with a larger y than the sample is positive. Only the
        // sign is used, so the normal needs no scaling. A face without area has a zero normal and
        // takes no side.
        const double s = nrm.cross(tangent[std::size_t(h.index)]).dot(centre - samples.row(h.index).transpose());
        return s > 0 ? 1 : s < 0 ? -1 : 0;
    };

    // Regions of the faces outside the trace.
    std::vector<std::int32_t> region(n, -1);
    std::int32_t n_regions = 0;
    std::vector<FaceId> stack;
    for (std::size_t s = 0; s < n; ++s) {
        // Trace faces keep region -1, so they act as walls for the fill; later code must test the
        // trace before using a region as an index.
        if (trace[s] || region[s] >= 0) continue;
        region[s] = n_regions;
        stack.push_back(FaceId(s));
        while (!stack.empty()) {
            const FaceId f = stack.back();
            stack.pop_back();
            for (const FaceId g : adj.row(f))
                if (!trace[std::size_t(g)] && region[std::size_t(g)] < 0) {
                    region[std::size_t(g)] = n_regions;
                    stack.push_back(g);
                }
        }
        ++n_regions;
    }
    std::vector<long> pos(std::size_t(n_regions), 0), neg(std::size_t(n_regions), 0);
    std::vector<FaceId> trace_faces;
    for (std::size_t f = 0; f < n; ++f) {
        if (trace[f]) {
            trace_faces.push_back(FaceId(f));
            continue;
        }
        bool voter = false;
        // The side is measured against the tangent at the nearest sample, which says little far
        // from the line, so only faces sharing an edge with the trace vote. A region without such
        // a face gets no votes and keeps its selection.
        for (const FaceId g : adj.row(FaceId(f))) voter = voter || trace[std::size_t(g)];
        if (!voter) continue;
        const int sd = side(FaceId(f));
        if (sd > 0) ++pos[std::size_t(region[f])];
        else if (sd < 0) ++neg[std::size_t(region[f])];
    }
    std::vector<RegionVote> decision(static_cast<std::size_t>(n_regions));
    long mixed = 0;
    for (std::size_t r = 0; r < decision.size(); ++r) {
        decision[r] = _region_vote(pos[r], neg[r]);
        if (decision[r] == RegionVote::both_sides) {
            if (++mixed <= 5) logger().warning("region ", r, " touches the line from both sides: ", pos[r], " left, ", neg[r], " right");
        }
    }
    // A single mixed region refuses the whole adjustment, since its faces cannot all be given one
    // side.
    if (mixed > 0) {
        out.reason = text(core::text_key(
                              "smooth border",
                              "the trace of the smoothed line is not closed ({count} region(s) touch it from both sides)"),
                          {{"count", mixed}});
        return out;
    }
    Mask next = sel;
    for (std::size_t f = 0; f < n; ++f) {
        if (trace[f]) continue;
        const RegionVote d = decision[std::size_t(region[f])];
        if (d == RegionVote::select) next[f] = 1;
        else if (d == RegionVote::unselect) next[f] = 0;
    }
    // Trace faces belong to no region, so each one goes by its own centre. A centre with no side
    // keeps its old value.
    for (const FaceId f : trace_faces) {
        const int sd = side(f);
        if (sd > 0) next[std::size_t(f)] = 1;
        else if (sd < 0) next[std::size_t(f)] = 0;
    }
    // A selected defect face with an unselected neighbour leaves the selection. The mask is
    // changed while the loop runs, so a removal can trigger another for a defect face visited
    // later, but not for one already passed.
    if (defect) {
        long left = 0;
        for (const FaceId f : defect->faces()) {
            if (f < 0 || std::size_t(f) >= n || !next[std::size_t(f)]) continue;
            const auto nb = defect->find(f);
            if (!nb) continue;
            for (const FaceId g : *nb)
                if (g >= 0 && std::size_t(g) < n && !next[std::size_t(g)]) {
                    next[std::size_t(f)] = 0;
                    ++left;
                    break;
                }
        }
        if (left) logger().info(left, " defect faces left the border of the selection");
    }
    long changed = 0, selected = 0;
    for (std::size_t f = 0; f < n; ++f) {
        changed += next[f] != sel[f];
        selected += sel[f] != 0;
    }
    // Measured against the old selection: with 200 faces selected, 100 changes are accepted and
    // 101 refused. For an empty selection the limit is 0.5, so any change is refused.
    if (double(changed) > ADJUST_MAX_FLIP_FRACTION * double(std::max(1L, selected))) {
        out.reason = text(core::text_key("smooth border", "adjusting the selection to the smoothed line would change "
                                                          "{changed} faces (more than half of the {selected} selected "
                                                          "faces)"),
                          {{"changed", changed}, {"selected", selected}});
        return out;
    }
    // The lists are filled only after the last refusal, and before the mask is moved out below.
    for (std::size_t f = 0; f < n; ++f)
        if (next[f] != sel[f]) (next[f] ? out.stats.in_ids : out.stats.out_ids).push_back(FaceId(f));
    logger().info("selection adjusted to the smoothed line: ", out.stats.n_in(), " faces in, ", out.stats.n_out(),
                  " out");
    out.mask = std::move(next);
    return out;
}

// ---- band ----

BandMask _band_mask(const FaceArray& faces, const std::vector<VertexId>& loop, const FaceAdjacency& adj, int rings,
                    std::int64_t n_pts) {
    BandMask b;
    const std::size_t n = std::size_t(faces.rows());
    Mask vert(std::size_t(n_pts), 0);
    // Loop ids outside the mesh are skipped. Faces that touch the loop at even one vertex form the
    // first ring, which is also kept apart as rank0 because the cleaning may not remove it.
    for (const VertexId v : loop)
        if (v >= 0 && v < n_pts) vert[std::size_t(v)] = 1;
    b.rank0.assign(n, 0);
    std::vector<FaceId> last;
    for (std::size_t f = 0; f < n; ++f)
        if (vert[std::size_t(faces(Eigen::Index(f), 0))] || vert[std::size_t(faces(Eigen::Index(f), 1))] ||
            vert[std::size_t(faces(Eigen::Index(f), 2))]) {
            b.rank0[f] = 1;
            last.push_back(FaceId(f));
        }
    b.band = b.rank0;
    // Later rings grow over shared edges, from the newest ring only. With rings = 0 the band is
    // just the faces on the loop.
    for (int r = 0; r < rings && !last.empty(); ++r) {
        std::vector<FaceId> added;
        for (const FaceId f : last)
            for (const FaceId g : adj.row(f))
                if (!b.band[std::size_t(g)]) {
                    b.band[std::size_t(g)] = 1;
                    added.push_back(g);
                }
        last.swap(added);
    }
    return b;
}

CleanedBand _clean_band(const Mask& band_in, const Mask& rank0, const Mask& prot, const Mask& sel,
                        const FaceAdjacency& adj, int max_iterations) {
    CleanedBand out{band_in, 0, 0};
    Mask& band = out.band;
    const std::size_t n = band.size();
    // The zone the cleaning can reach: 2 rings an iteration, one more for the counts.
    Mask in_zone(n, 0);
    std::vector<FaceId> zone, last;
    for (std::size_t f = 0; f < n; ++f)
        if (band[f]) {
            in_zone[f] = 1;
            zone.push_back(FaceId(f));
        }
    last = zone;
    // With the default of 10 iterations this is 21 rings. Restricting the work to this zone spares
    // a scan of the whole mesh in each pass.
    for (int r = 0; r < 2 * max_iterations + 1 && !last.empty(); ++r) {
        std::vector<FaceId> added;
        for (const FaceId f : last)
            for (const FaceId g : adj.row(f))
                if (!in_zone[std::size_t(g)]) {
                    in_zone[std::size_t(g)] = 1;
                    added.push_back(g);
                }
        zone.insert(zone.end(), added.begin(), added.end());
        last.swap(added);
    }
    std::sort(zone.begin(), zone.end());
    auto side_of = [&](FaceId f) { return sel[std::size_t(f)] != 0; };
    for (int it = 0; it < max_iterations; ++it) {
        bool changed = false;
        // The selected side is handled and applied before the other one, so the second pass
        // already sees the faces the first one added.
        for (const bool s : {true, false}) {  // spike erosion
            // Faces are collected first and marked afterwards, so each decision in a pass sees the
            // same band and the order of the zone has no effect.
            std::vector<FaceId> join;
            for (const FaceId f : zone) {
                if (band[std::size_t(f)] || side_of(f) != s) continue;
                int c = 0;
                for (const FaceId g : adj.row(f)) c += band[std::size_t(g)] != 0;
                // With at least two edges on the band, a face would stick into it as a spike, so
                // it joins.
                if (c >= 2) join.push_back(f);
            }
            for (const FaceId f : join) band[std::size_t(f)] = 1;
            out.absorbed += long(join.size());
            changed = changed || !join.empty();
        }
        for (const bool s : {true, false}) {  // re-entrant filling
            std::vector<FaceId> leave;
            for (const FaceId f : zone) {
                // The faces on the loop and the protected ones stay whatever their neighbours are.
                // Without this the filling could open the band at the border itself.
                if (!band[std::size_t(f)] || side_of(f) != s || rank0[std::size_t(f)] || prot[std::size_t(f)]) continue;
                int c = 0;
                for (const FaceId g : adj.row(f)) c += !band[std::size_t(g)] && side_of(g) == s;
                if (c >= 2) leave.push_back(f);
            }
            for (const FaceId f : leave) band[std::size_t(f)] = 0;
            // Both totals count moves, not the net change: a face that joins in one iteration and
            // leaves in another adds to each.
            out.given_back += long(leave.size());
            changed = changed || !leave.empty();
        }
        // A full iteration without a move would repeat itself unchanged. Otherwise max_iterations
        // ends the loop, as joins and leaves can keep triggering each other.
        if (!changed) break;
    }
    return out;
}

IslandAbsorption _absorb_enclosed_islands(const Mask& band_in, const FaceArray& faces, const FaceAdjacency& adj,
                                          const VertexFaces& vf, const Mask* sel, int rings) {
    IslandAbsorption out{band_in, 0, 0};
    Mask& band = out.band;
    const std::size_t n = band.size();
    Mask zone = band;
    std::vector<FaceId> last;
    for (std::size_t f = 0; f < n; ++f)
        if (band[f]) last.push_back(FaceId(f));
    std::vector<FaceId> candidates;
    Mask in_last(n, 0);
    // Rings grow over shared vertices here, so they also get past corners where faces share no
    // edge. The components below are linked by edges only.
    for (int r = 0; r < rings && !last.empty(); ++r) {
        std::vector<FaceId> added;
        for (const FaceId f : last)
            for (int k = 0; k < 3; ++k) {
                const auto v = std::size_t(faces(f, k));
                for (std::int64_t i = vf.off[v]; i < vf.off[v + 1]; ++i) {
                    const FaceId g = vf.ids[std::size_t(i)];
                    if (zone[std::size_t(g)]) continue;
                    zone[std::size_t(g)] = 1;
                    added.push_back(g);
                }
            }
        candidates.insert(candidates.end(), added.begin(), added.end());
        last.swap(added);
    }
    if (candidates.empty()) return out;
    // After the loop, last is the outermost ring. If the surface ran out before that, it is empty,
    // so every component counts as enclosed; the side check below exists for that case.
    for (const FaceId f : last) in_last[std::size_t(f)] = 1;
    // Components of the candidates; those that never reach the last ring are islands.
    std::sort(candidates.begin(), candidates.end());
    std::unordered_map<FaceId, int> comp;
    std::vector<std::vector<FaceId>> islands;
    for (const FaceId s : candidates) {
        if (comp.count(s)) continue;
        std::vector<FaceId> members{s}, stack{s};
        comp[s] = 1;
        bool reaches = in_last[std::size_t(s)] != 0;
        while (!stack.empty()) {
            const FaceId f = stack.back();
            stack.pop_back();
            for (const FaceId g : adj.row(f)) {
                // Stays among the candidates: inside the zone but not in the band. Reaching a face
                // of the last ring means the component may continue outwards, so it is not
                // enclosed.
                if (!zone[std::size_t(g)] || band[std::size_t(g)] || comp.count(g)) continue;
                comp[g] = 1;
                members.push_back(g);
                stack.push_back(g);
                reaches = reaches || in_last[std::size_t(g)];
            }
        }
        if (!reaches) islands.push_back(std::move(members));
    }
    bool keep_side[2] = {false, false};  // [body, selection]: a side whose only remains are islands
    if (sel && !islands.empty())
        for (const int s : {1, 0}) {
            bool any = false, reaches = false;
            // Looks at all candidates of one side together. If there are some and none reaches the
            // last ring, absorbing them could wipe out that side near the band, so its faces are
            // kept.
            for (const FaceId f : candidates)
                if (((*sel)[std::size_t(f)] != 0) == (s == 1)) {
                    any = true;
                    reaches = reaches || in_last[std::size_t(f)];
                }
            if (any && !reaches) {
                keep_side[s] = true;
                logger().info("islands on the ", s ? "selection" : "body", " side are all that remains of it: kept");
            }
        }
    for (const auto& island : islands) {
        long joined = 0;
        for (const FaceId f : island) {
            // Tested for each face, as an island can hold faces of both sides. Then only the part
            // on the other side joins, and an island with no joined face is not counted.
            if (sel && keep_side[(*sel)[std::size_t(f)] ? 1 : 0]) continue;
            band[std::size_t(f)] = 1;
            ++joined;
        }
        if (joined) {
            ++out.islands;
            out.island_faces += joined;
        }
    }
    return out;
}

// Changes the band in place. Growth passes only through scar faces, so a chain of them is followed
// one vertex ring per pass, three by default, and ordinary faces stop it.
long absorb_scar_faces(Mask& band, const Mask& scar, const FaceArray& faces, const VertexFaces& vf, int passes) {
    long total = 0;
    std::vector<FaceId> last;
    for (std::size_t f = 0; f < band.size(); ++f)
        if (band[f]) last.push_back(FaceId(f));
    for (int p = 0; p < passes; ++p) {
        std::vector<FaceId> added;
        for (const FaceId f : last)
            for (int k = 0; k < 3; ++k) {
                const auto v = std::size_t(faces(f, k));
                for (std::int64_t i = vf.off[v]; i < vf.off[v + 1]; ++i) {
                    const FaceId g = vf.ids[std::size_t(i)];
                    if (band[std::size_t(g)] || !scar[std::size_t(g)]) continue;
                    // Marked at once, so a face reached through several vertices is added and
                    // counted only once.
                    band[std::size_t(g)] = 1;
                    added.push_back(g);
                }
            }
        if (added.empty()) break;
        total += long(added.size());
        last.swap(added);
    }
    return total;
}

// ---- parts ----

Parts _sel_components(const Mask& sel, const FaceAdjacency& adj) {
    Parts parts;
    Mask seen(sel.size(), 0);
    // Seeds are tried in ascending order, so each part is found from its smallest face, which also
    // settles the order of the parts.
    for (std::size_t s = 0; s < sel.size(); ++s) {
        if (!sel[s] || seen[s]) continue;
        std::vector<FaceId> part{FaceId(s)}, stack{FaceId(s)};
        seen[s] = 1;
        while (!stack.empty()) {
            const FaceId f = stack.back();
            stack.pop_back();
            // A mask may be longer than the adjacency. Faces beyond it have no neighbours to
            // follow, so they are not extended from here.
            if (std::size_t(f) >= adj.size()) continue;
            for (const FaceId g : adj.row(f))
                if (std::size_t(g) < sel.size() && sel[std::size_t(g)] && !seen[std::size_t(g)]) {
                    seen[std::size_t(g)] = 1;
                    part.push_back(g);
                    stack.push_back(g);
                }
        }
        std::sort(part.begin(), part.end());
        parts.push_back(std::move(part));
    }
    return parts;
}

// Follows faces back to their origin: face f of the new mesh with f < n_kept came from body face
// kept_src[f], and the rest are new. The parts are the same only if each new part leads to exactly
// one old part and each old part is reached exactly once.
Identity _components_identity(const Parts& before, const Parts& after, const std::vector<FaceId>& kept_src,
                              std::size_t n_kept, std::size_t body_faces) {
    std::vector<std::int32_t> owner(body_faces, -1);
    for (std::size_t p = 0; p < before.size(); ++p)
        for (const FaceId f : before[p])
            if (f >= 0 && std::size_t(f) < body_faces) owner[std::size_t(f)] = std::int32_t(p);
    std::vector<int> found(before.size(), 0);
    for (std::size_t a = 0; a < after.size(); ++a) {
        std::set<std::int32_t> leads;
        bool kept = false, orphan = false;
        for (const FaceId f : after[a]) {
            // New triangles have no origin and say nothing about identity, so they are passed
            // over. A part made of nothing else fails below.
            if (f < 0 || std::size_t(f) >= n_kept || std::size_t(f) >= kept_src.size()) continue;
            kept = true;
            const FaceId src = kept_src[std::size_t(f)];
            const std::int32_t o = src >= 0 && std::size_t(src) < body_faces ? owner[std::size_t(src)] : -1;
            if (o < 0) orphan = true;
            else leads.insert(o);
        }
        if (!kept) return {false, "after-part " + std::to_string(a) + " is made of new triangles only (a detached strip)"};
        // A single kept face from outside the old selection is enough to fail the part.
        if (orphan || leads.empty())
            return {false, "after-part " + std::to_string(a) + " leads back to no part of the selection before"};
        if (leads.size() > 1)
            return {false, "after-part " + std::to_string(a) + " merges " + std::to_string(leads.size()) + " parts"};
        ++found[std::size_t(*leads.begin())];
    }
    long lost = 0, cut = 0;
    // Two old parts and three new ones leading to 0, 0 and 1 give counts of 2 and 1: nothing lost,
    // one part cut. A count of zero means the old part has no successor.
    for (const int c : found) {
        lost += c == 0;
        cut += c > 1;
    }
    if (lost || cut) return {false, std::to_string(lost) + " part(s) lost, " + std::to_string(cut) + " part(s) cut in two"};
    return {true, ""};
}

std::optional<core::LocalText> parts_guard(const Parts& before, const Parts& after, const std::vector<FaceId>& kept_src,
                                           std::size_t n_kept, std::size_t body_faces) {
    // Counts only parts of at least 50 faces, so specks that appear or vanish do not trip the
    // guard.
    auto big = [](const Parts& p) {
        return std::count_if(p.begin(), p.end(), [](const auto& x) { return x.size() >= MIN_COMPONENT_FACES; });
    };
    // Equal counts pass without the identity check. Sizes 400 and 60 turning into 410 and 48 count
    // as 2 and 1, so the check runs, and it accepts the change if both parts still lead back one
    // to one.
    if (big(before) == big(after)) return std::nullopt;
    const Identity id = _components_identity(before, after, kept_src, n_kept, body_faces);
    if (id.same) {
        logger().info("selection parts counted differently but all kept: accepted");
        return std::nullopt;
    }
    logger().warning("parts guard: ", id.reason);
    return text(core::text_key("smooth border", "the rebuild changed the number of selection parts ({before} -> {after})"),
                {{"before", (long long)before.size()}, {"after", (long long)after.size()}});
}

}  // namespace morcela::smart_select
