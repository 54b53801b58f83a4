/*
 * Splits face selections into edge-connected pieces by a search over the adjacency, and traces
 * mesh borders as ordered chains. For a VTK mesh, _detect_boundary_loops first asks
 * _mesh_triangles for a triangle array. With one, detect_boundary_loops takes vertex chains from
 * _boundary_loops_indexed and adds coordinates, areas and the degenerate filter; without one,
 * fallback_loops chains polygon edges by point id alone. Both routes end in finish_detection,
 * which sorts by area and logs, so positions in the result mean something only after it has run.
 */
#include "smart_select/selection_components.hpp"

#include "core/log.hpp"
#include "geom/components.hpp"
#include "geom/polydata.hpp"

#include <vtkCellArray.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.selection_components"); }

// The pattern must hold exactly one conversion for a double. Text beyond 63 characters is cut by
// snprintf rather than overrunning the buffer.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

// ---- components ----

std::vector<FaceSet> split_into_components(const FaceSet& selection, const FaceAdjacency& adj) {
    const std::size_t rows = adj.size();
    Mask selected(rows, 0), visited(rows, 0);
    // The flags let the search test whether a neighbour is selected by one array read per
    // adjacency entry, instead of a lookup in the set.
    selection.mark(selected);
    std::vector<std::vector<FaceId>> parts;
    std::vector<FaceId> stack;
    for (FaceId start : selection) {
        // This test must come before visited is indexed, since an id outside the rows has no flag.
        // Such a face is also never reached from another piece's search.
        if (start < 0 || std::size_t(start) >= rows) {
            parts.push_back({start});  // no neighbours known
            continue;
        }
        if (visited[std::size_t(start)]) continue;
        std::vector<FaceId> part;
        stack.assign(1, start);
        while (!stack.empty()) {
            const FaceId f = stack.back();
            stack.pop_back();
            // A face can be pushed several times before it is first popped, once for each
            // neighbour that saw it unvisited. Testing again here keeps it from entering the part
            // twice.
            if (visited[std::size_t(f)]) continue;
            visited[std::size_t(f)] = 1;
            part.push_back(f);
            for (FaceId g : adj.row(f))
                if (selected[std::size_t(g)] && !visited[std::size_t(g)]) stack.push_back(g);
        }
        parts.push_back(std::move(part));
    }
    // Stability matters: parts are found in selection order, and equal sizes must keep that order
    // for the result to be repeatable.
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::vector<FaceSet> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.push_back(FaceSet::from_unsorted(std::move(p)));
    return out;
}

// Runs the full split, including its sort, just to count the pieces; a caller that needs the
// pieces as well should split once and take the size. An empty selection gives 0.
std::size_t count_connected_components(const FaceSet& selection, const FaceAdjacency& adj) {
    return split_into_components(selection, adj).size();
}

double _polygon_area_3d(const PointArray& polygon) {
    const Eigen::Index k = polygon.rows();
    if (k < 3) return 0.0;
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (Eigen::Index i = 0; i < k; ++i) {
        const Eigen::Index j = (i + 1) % k;
        const double xi = polygon(i, 0), yi = polygon(i, 1), zi = polygon(i, 2);
        const double xj = polygon(j, 0), yj = polygon(j, 1), zj = polygon(j, 2);
        // Each edge adds its share of twice the vector area. For the unit square (0,0), (1,0),
        // (1,1), (0,1) at z = 0, the z terms are 0, 0, (1 - 0) * (1 + 1) = 2 and 0, so the sum has
        // length 2 and the area is 1. The result does not depend on the winding, because only the
        // length is used.
        sum += Eigen::Vector3d((yi - yj) * (zi + zj), (zi - zj) * (xi + xj), (xi - xj) * (yi + yj));
    }
    return 0.5 * sum.norm();
}

// ---- exact chaining ----

namespace {

// The faces around each vertex, ascending, each once: those of vertex v are
// faces[off[v]] .. faces[off[v + 1] - 1].
struct VertexFans {
    std::vector<std::int32_t> off;
    std::vector<FaceId> faces;
};

// Counting sort in two passes over the faces: count per vertex, then place. Faces (0,1,2) and
// (2,1,3) give off = 0, 1, 3, 5, 6 and faces = 0, 0, 1, 0, 1, 1. Every vertex id must be below nv,
// as the counts are indexed by it without a check.
VertexFans vertex_fans(const FaceArray& faces, std::size_t nv) {
    // True when an earlier corner of the same face already holds this vertex. A face (5,5,7) is
    // thus entered once around vertex 5. Both passes must apply the same test, or the counts and
    // the placed entries would disagree.
    const auto repeated = [&](std::size_t f, int k) {
        const VertexId v = faces(Eigen::Index(f), k);
        return (k > 0 && faces(Eigen::Index(f), 0) == v) || (k > 1 && faces(Eigen::Index(f), 1) == v);
    };
    const auto nf = static_cast<std::size_t>(faces.rows());
    VertexFans out;
    std::vector<std::int32_t>& fan_off = out.off;
    fan_off.assign(nv + 1, 0);
    for (std::size_t f = 0; f < nf; ++f)
        for (int k = 0; k < 3; ++k)
            if (!repeated(f, k)) ++fan_off[std::size_t(faces(Eigen::Index(f), k)) + 1];
    std::partial_sum(fan_off.begin(), fan_off.end(), fan_off.begin());
    std::vector<FaceId>& fan = out.faces;
    fan.resize(std::size_t(fan_off.back()));
    {
        // Write positions are a copy, so that off keeps the start of each fan. Faces are placed in
        // increasing order, which is what makes every fan ascending.
        std::vector<std::int32_t> at(fan_off.begin(), fan_off.end() - 1);
        for (std::size_t f = 0; f < nf; ++f)
            for (int k = 0; k < 3; ++k)
                if (!repeated(f, k)) fan[std::size_t(at[std::size_t(faces(Eigen::Index(f), k))]++)] = FaceId(f);
    }
    return out;
}

}  // namespace

std::vector<IndexedLoop> _boundary_loops_indexed(const FaceArray& input) {
    // Has to precede the sign test: Eigen's minCoeff needs at least one coefficient.
    if (input.rows() == 0) return {};
    if (input.minCoeff() < 0) throw std::invalid_argument("_boundary_loops_indexed: a face has a negative vertex id");

    // The used vertices renumbered in increasing order, so that the work is on the faces' size.
    std::vector<VertexId> used(input.data(), input.data() + input.size());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // Position of an id in the sorted list: with used = 7, 10, 40, vertex 10 becomes 1. The
    // mapping keeps the order of ids, so sorting edges by renumbered vertices gives the same order
    // as sorting by the original ones.
    const auto local = [&](VertexId v) { return VertexId(std::lower_bound(used.begin(), used.end(), v) - used.begin()); };
    FaceArray faces(input.rows(), 3);
    for (Eigen::Index i = 0; i < input.size(); ++i) faces.data()[i] = local(input.data()[i]);
    const auto nv = used.size();

    // Border half-edges, numbered by their undirected key.
    const EdgePartners partners = pair_face_edges(faces, true);
    std::vector<std::int32_t> border;
    for (std::size_t p = 0; p < partners.partner.size(); ++p)
        if (partners.partner[p] == EDGE_BORDER) border.push_back(std::int32_t(p));
    const auto key = [&](std::int32_t p) {
        const VertexId a = edge_start(faces, p), b = edge_end(faces, p);
        return std::pair(std::min(a, b), std::max(a, b));
    };
    // The main loop takes half-edges in this numbering, so the sort decides both the order of the
    // loops and the edge at which each walk begins, independently of the face order.
    std::sort(border.begin(), border.end(), [&](std::int32_t x, std::int32_t y) { return key(x) < key(y); });
    const std::size_t nh = border.size();
    if (nh == 0) return {};
    const auto from = [&](std::size_t h) { return edge_start(faces, border[h]); };
    const auto to = [&](std::size_t h) { return edge_end(faces, border[h]); };
    const auto face_of = [&](std::size_t h) { return FaceId(border[h] / 3); };

    // Outgoing and incoming border half-edges of each vertex, in numbering order.
    std::vector<std::int32_t> out_off(nv + 1, 0), in_off(nv + 1, 0);
    // Counts are stored one slot to the right, so the running sums below turn them into start
    // offsets: vertex v owns the slots from off[v] up to off[v + 1].
    for (std::size_t h = 0; h < nh; ++h) ++out_off[std::size_t(from(h)) + 1], ++in_off[std::size_t(to(h)) + 1];
    std::partial_sum(out_off.begin(), out_off.end(), out_off.begin());
    std::partial_sum(in_off.begin(), in_off.end(), in_off.begin());
    std::vector<std::int32_t> outgoing(nh), incoming(nh);
    {
        std::vector<std::int32_t> oa(out_off.begin(), out_off.end() - 1), ia(in_off.begin(), in_off.end() - 1);
        // Filling in increasing h leaves each vertex's list ascending, so the first candidate
        // taken from it later is the lowest-numbered one.
        for (std::size_t h = 0; h < nh; ++h) {
            outgoing[std::size_t(oa[std::size_t(from(h))]++)] = std::int32_t(h);
            incoming[std::size_t(ia[std::size_t(to(h))]++)] = std::int32_t(h);
        }
    }
    // Faces around each vertex, ascending, each once (for the turns at pinch vertices).
    const VertexFans fans = vertex_fans(faces, nv);
    const std::vector<std::int32_t>& fan_off = fans.off;
    const std::vector<FaceId>& fan = fans.faces;
    const auto corner_index = [&](FaceId f, VertexId v) {
        for (int k = 0; k < 3; ++k)
            if (faces(f, k) == v) return k;
        return -1;
    };
    // The face around v holding the directed edge a -> b (the latest in face order), or -1.
    const auto face_with_edge = [&](VertexId v, VertexId a, VertexId b) {
        // Only the fan of v is searched, so the edge asked for must touch v; turn passes either w
        // -> v or v -> w.
        FaceId found = -1;
        for (auto i = fan_off[std::size_t(v)]; i < fan_off[std::size_t(v) + 1]; ++i) {
            const FaceId f = fan[std::size_t(i)];
            for (int k = 0; k < 3; ++k)
                if (faces(f, k) == a && faces(f, (k + 1) % 3) == b) found = f;
        }
        return found;
    };
    const auto fan_size = [&](VertexId v) { return fan_off[std::size_t(v) + 1] - fan_off[std::size_t(v)]; };

    // forward: the successor at v among candidates (edges v -> w), turning from face f.
    const auto turn = [&](VertexId v, FaceId f, const std::vector<std::int32_t>& candidates, bool forward) {
        // Rotates around v one face at a time. Going forward, the current face offers its edge v
        // -> w; if that is no candidate, the face holding w -> v lies across it and comes next.
        // Arriving by 1 -> 0 in face (1,0,2) with (2,0,3) beside it: 0 -> 2 is inner, the face
        // with 2 -> 0 is (2,0,3), and its edge 0 -> 3 is the border taken. Backward mirrors this
        // with the edges entering v.
        FaceId current = f;
        // The bound ends the rotation when the faces around v form a cycle that never meets a
        // candidate. Every -1 result makes the caller keep its first candidate.
        for (int step = 0; step <= fan_size(v); ++step) {
            const int k = corner_index(current, v);
            if (k < 0) return -1;
            const VertexId w = faces(current, forward ? (k + 1) % 3 : (k + 2) % 3);
            std::int32_t chosen = -1;
            for (std::int32_t h : candidates)
                if ((forward ? to(std::size_t(h)) : from(std::size_t(h))) == w) chosen = h;
            if (chosen >= 0) return chosen;
            const FaceId next = forward ? face_with_edge(v, w, v) : face_with_edge(v, v, w);
            if (next < 0 || next == current) return -1;
            current = next;
        }
        return -1;
    };

    std::vector<std::uint8_t> used_edge(nh, 0);
    std::vector<IndexedLoop> loops;
    std::vector<std::int32_t> candidates;
    // Each half-edge joins exactly one chain, marked in used_edge when taken, which also
    // guarantees that both walks end. For the lone triangle (0,1,2) the walk starts with 0 -> 1,
    // follows 1 -> 2 and 2 -> 0, meets its first edge again and yields 0, 1, 2.
    for (std::size_t h0 = 0; h0 < nh; ++h0) {
        if (used_edge[h0]) continue;
        used_edge[h0] = 1;
        IndexedLoop loop;
        loop.closed = false;
        std::vector<VertexId>& chain = loop.vertices;
        chain.push_back(from(h0));
        std::size_t cur = h0;
        for (;;) {
            const VertexId v = to(cur);
            candidates.clear();
            for (auto i = out_off[std::size_t(v)]; i < out_off[std::size_t(v) + 1]; ++i) {
                const std::int32_t h = outgoing[std::size_t(i)];
                // The starting half-edge stays eligible although it is marked used; otherwise the
                // walk could never come back to it and no loop would close.
                if (!used_edge[std::size_t(h)] || std::size_t(h) == h0) candidates.push_back(h);
            }
            if (candidates.empty()) {
                // The end vertex is written here because the chain otherwise receives a vertex
                // only when a further edge leaves it.
                chain.push_back(v);
                break;
            }
            std::int32_t next = candidates.front();
            if (candidates.size() > 1) {
                const std::int32_t turned = turn(v, face_of(cur), candidates, true);
                if (turned >= 0) next = turned;
            }
            // Tested before v is appended: at this point v is the start of h0, already first in
            // the chain, and must not appear twice.
            if (std::size_t(next) == h0) {
                loop.closed = true;
                break;
            }
            chain.push_back(v);
            used_edge[std::size_t(next)] = 1;
            cur = std::size_t(next);
        }
        // The first edge is the lowest-numbered one, not necessarily the beginning of an open
        // chain, so the part before it is gathered by walking backward. Here h0 gets no exception,
        // as the forward walk has already shown that the chain does not close.
        if (!loop.closed) {
            std::vector<VertexId> front;
            cur = h0;
            for (;;) {
                const VertexId u = from(cur);
                candidates.clear();
                for (auto i = in_off[std::size_t(u)]; i < in_off[std::size_t(u) + 1]; ++i) {
                    const std::int32_t h = incoming[std::size_t(i)];
                    if (!used_edge[std::size_t(h)]) candidates.push_back(h);
                }
                if (candidates.empty()) break;
                std::int32_t prev = candidates.front();
                if (candidates.size() > 1) {
                    const std::int32_t turned = turn(u, face_of(cur), candidates, false);
                    if (turned >= 0) prev = turned;
                }
                used_edge[std::size_t(prev)] = 1;
                front.push_back(from(std::size_t(prev)));
                cur = std::size_t(prev);
            }
            // Predecessors were collected from near to far, hence the reversed insertion: chain 5,
            // 9 with front 4, 3 becomes 3, 4, 5, 9.
            chain.insert(chain.begin(), front.rbegin(), front.rend());
        }
        // Back to the caller's vertex ids; until here the chain holds renumbered ones.
        for (VertexId& v : chain) v = used[std::size_t(v)];
        loops.push_back(std::move(loop));
    }
    return loops;
}

// ---- detection ----

namespace {

// The ids are used as rows without a check; detect_boundary_loops has tested the faces they come
// from against the points beforehand.
PointArray loop_points(const PointArray& points, const std::vector<VertexId>& ids) {
    PointArray out(static_cast<Eigen::Index>(ids.size()), 3);
    for (std::size_t i = 0; i < ids.size(); ++i) out.row(Eigen::Index(i)) = points.row(ids[i]);
    return out;
}

double bbox_diagonal(const PointArray& p) {
    // The empty case is answered first, since Eigen's column maxima and minima need at least one
    // row.
    return p.rows() == 0 ? 0.0 : (p.colwise().maxCoeff() - p.colwise().minCoeff()).norm();
}

// Sorts by area (largest first, stable), fills open_out and writes the summary lines.
std::vector<BoundaryLoop> finish_detection(std::vector<BoundaryLoop> loops, std::vector<int>* open_out,
                                           bool mark_open) {
    // Must run before open_out is filled, because the positions reported there refer to the sorted
    // list.
    std::stable_sort(loops.begin(), loops.end(), [](const BoundaryLoop& a, const BoundaryLoop& b) { return a.area > b.area; });
    std::string areas;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        if (!areas.empty()) areas += ", ";
        areas += format("%.1f", loops[i].area);
        if (mark_open && !loops[i].closed) {
            areas += " (OPEN)";
            // Positions are appended without clearing, so entries the caller already had in the
            // vector remain.
            if (open_out) open_out->push_back(int(i));
        }
    }
    logger().info("[Boundary] ", loops.size(), " loop(s) \u2014 areas: ", areas);
    // The level is tested outside the loop so that bounding boxes and text are not computed for
    // lines nobody will see.
    if (logger().enabled(core::LogLevel::Debug))
        for (std::size_t i = 0; i < loops.size(); ++i) {
            char line[160];
            std::snprintf(line, sizeof line, "[Boundary]   loop %d: %d pts, area=%.3f, bbox diag=%.3f%s", int(i),
                          int(loops[i].points.rows()), loops[i].area, bbox_diagonal(loops[i].points),
                          mark_open && !loops[i].closed ? " OPEN" : "");
            logger().debug(line);
        }
    return loops;
}

void log_dropped(double area) { logger().info(format("[Boundary] dropping degenerate loop (area=%.4f)", area)); }

// The edges of exactly one polygon chained into polylines, one per connected piece.
std::vector<BoundaryLoop> fallback_loops(vtkPolyData* mesh) {
    vtkCellArray* polys = mesh->GetPolys();
    const PointArray points = mesh_points(mesh);
    std::unordered_map<std::uint64_t, int> uses;
    const auto edge_key = [](vtkIdType a, vtkIdType b) {
        // Same key for both directions: edges 5-2 and 2-5 both give 2 in the upper half and 5 in
        // the lower. Point ids must fit in 32 bits for keys to stay distinct.
        return (std::uint64_t(std::min(a, b)) << 32) | std::uint64_t(std::max(a, b));
    };
    std::vector<std::pair<vtkIdType, vtkIdType>> edges;
    geom::visit_cells(polys, [&](const auto* off, const auto* conn, vtkIdType cells) {
        for (vtkIdType c = 0; c < cells; ++c) {
            const auto k = off[c + 1] - off[c];
            for (auto i = off[c]; i < off[c + 1]; ++i) {
                // The last corner pairs with the first one of its polygon: with offsets 4 to 8, i
                // = 7 would go on to 8, which is past the end, and wraps to 4.
                const auto a = vtkIdType(conn[i]), b = vtkIdType(conn[i + 1 < off[c] + k ? i + 1 : off[c]]);
                if (a == b) continue;
                // Stored at first sight only, which keeps the list in discovery order and free of
                // repeats. Whether the edge is a border is known only after all polygons are
                // counted, hence the filter afterwards.
                if (++uses[edge_key(a, b)] == 1) edges.emplace_back(a, b);
            }
        }
    });
    std::erase_if(edges, [&](const auto& e) { return uses[edge_key(e.first, e.second)] != 1; });
    std::vector<BoundaryLoop> loops;
    if (edges.empty()) return loops;
    std::unordered_map<vtkIdType, std::vector<std::size_t>> at;  // point -> its border edges
    for (std::size_t i = 0; i < edges.size(); ++i) at[edges[i].first].push_back(i), at[edges[i].second].push_back(i);
    std::vector<std::uint8_t> done(edges.size(), 0);
    for (std::size_t start = 0; start < edges.size(); ++start) {
        if (done[start]) continue;
        // Walk from an end of the piece when it has one.
        vtkIdType p = edges[start].first;
        {
            // Searches the points linked to p by border edges for one with a single border edge.
            // Starting in the middle of an open polyline would split it in two; when no such end
            // exists, as in a ring, p stays the first point of the starting edge.
            std::vector<vtkIdType> stack{p};
            std::unordered_map<vtkIdType, bool> seen{{p, true}};
            while (!stack.empty()) {
                const vtkIdType q = stack.back();
                stack.pop_back();
                if (at[q].size() == 1) {
                    p = q;
                    break;
                }
                for (std::size_t e : at[q])
                    for (vtkIdType r : {edges[e].first, edges[e].second})
                        if (!seen[r]) seen[r] = true, stack.push_back(r);
            }
        }
        std::vector<vtkIdType> chain{p};
        for (;;) {
            std::size_t next = edges.size();
            for (std::size_t e : at[p])
                if (!done[e]) {
                    next = e;
                    break;
                }
            if (next == edges.size()) break;
            done[next] = 1;
            p = edges[next].first == p ? edges[next].second : edges[next].first;
            chain.push_back(p);
        }
        PointArray pts(static_cast<Eigen::Index>(chain.size()), 3);
        for (std::size_t i = 0; i < chain.size(); ++i) pts.row(Eigen::Index(i)) = points.row(Eigen::Index(chain[i]));
        // A walk around a ring ends on its starting point, giving a, b, c, a; the repeat is
        // removed so that the point count and the area see each corner once. The comparison is on
        // coordinates, so two different points within 1e-9 count as the same too.
        if (pts.rows() >= 2 && (pts.row(0) - pts.row(pts.rows() - 1)).norm() <= 1e-9) pts.conservativeResize(pts.rows() - 1, 3);
        if (pts.rows() < 3) continue;
        BoundaryLoop loop;
        loop.area = _polygon_area_3d(pts);
        loop.points = std::move(pts);
        if (loop.area < DEGENERATE_LOOP_AREA) {
            log_dropped(loop.area);
            continue;
        }
        loops.push_back(std::move(loop));
    }
    return loops;
}

}  // namespace

std::vector<BoundaryLoop> detect_boundary_loops(const PointArray& points, const FaceArray& faces, bool keep_degenerate,
                                                std::vector<int>* open_out) {
    // The row count is tested first because the minimum and maximum of an empty array are not
    // defined.
    if (faces.rows() > 0 && (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()))
        throw std::invalid_argument("detect_boundary_loops: a face refers to a missing point");
    std::vector<BoundaryLoop> loops;
    int open = 0;
    for (IndexedLoop& chain : _boundary_loops_indexed(faces)) {
        if (chain.vertices.size() < 3) continue;
        BoundaryLoop loop;
        loop.points = loop_points(points, chain.vertices);
        loop.area = _polygon_area_3d(loop.points);
        loop.vertices = std::move(chain.vertices);
        loop.closed = chain.closed;
        // The area of an open chain is that of the polygon obtained by joining its two ends with a
        // straight line, so a small value there says little about the chain; only closed loops are
        // subject to the limit.
        if (loop.closed && loop.area < DEGENERATE_LOOP_AREA && !keep_degenerate) {
            log_dropped(loop.area);
            continue;
        }
        open += !loop.closed;
        loops.push_back(std::move(loop));
    }
    if (open > 0)
        logger().warning("[Boundary] ", open,
                         " UNCLOSED border chain(s) (broken border: edge of 3+ faces, twin, flipped face) "
                         "kept");
    return finish_detection(std::move(loops), open_out, true);
}

std::optional<FaceArray> _mesh_triangles(vtkPolyData* mesh) {
    if (!mesh) return std::nullopt;
    vtkCellArray* polys = mesh->GetPolys();
    if (!polys || polys->GetNumberOfCells() == 0) return FaceArray(0, 3);
    // Both conditions are needed: a triangle plus a two-point cell has maximum size 3 but 5 ids
    // instead of 6. With no cell above three points and a total of three per cell, each one has
    // exactly three.
    if (polys->GetMaxCellSize() != 3 || polys->GetNumberOfConnectivityIds() != 3 * polys->GetNumberOfCells())
        return std::nullopt;
    try {
        return mesh_faces(mesh);
    } catch (const std::exception& e) {
        // A failed read is not passed on to the caller: it becomes the same empty answer as a mesh
        // with other polygons, which sends _detect_boundary_loops to the fallback.
        logger().debug("[Boundary] triangles unreadable (", e.what(), ")");
        return std::nullopt;
    }
}

std::vector<BoundaryLoop> _detect_boundary_loops(vtkPolyData* mesh, bool keep_degenerate, std::vector<int>* open_out) {
    // A null mesh still goes through finish_detection, so the log shows a line with 0 loops;
    // open_out is left untouched.
    if (!mesh) return finish_detection({}, nullptr, false);
    const std::optional<FaceArray> triangles = _mesh_triangles(mesh);
    if (!triangles) {
        logger().warning("[Boundary] the mesh is not triangulated: border edges chained without the winding");
        return finish_detection(fallback_loops(mesh), nullptr, false);
    }
    return detect_boundary_loops(mesh_points(mesh), *triangles, keep_degenerate, open_out);
}

}  // namespace morcela::smart_select
