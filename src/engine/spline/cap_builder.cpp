/*
 * Closes the open border of a cut body with a cap triangulated on the unrolled surface. The open
 * edges form a graph, the graph is traced into loops, and SurfacePattern flattens them to distance
 * along the line and height. The flat loops are then nested into outer rings and holes.
 * unroll_outline runs these steps in that order and also serves the band-wise cap builder;
 * build_cap triangulates the result and rolls new points back to 3-D. An outline that cannot be
 * closed ends in a CapError, which carries the points lying off the sheet once those are known.
 */
#include "spline/cap_builder.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "geom/geos_ops.hpp"
#include "geom/triangle_wrapper.hpp"
#include "spline/patch_split.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.cap_builder"); }

using Vec2 = Eigen::Vector2d;


}  // namespace

std::string positional(double value, int decimals) {
    const core::ClassicNumbers classic;
    char text[512];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    // Zeros are stripped only behind a decimal point; otherwise 100 printed with 0 decimals would
    // become 1.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

// ---- SurfacePattern ----

SurfacePattern::SurfacePattern(const std::vector<Vec3>& line, const CreationPlane& p) : plane(p) {
    for (const auto& x : line) line_2d.push_back(plane.to_plane(x));
    cumulative.push_back(0.0);
    for (std::size_t j = 0; j + 1 < line_2d.size(); ++j) {
        starts.push_back(line_2d[j]);
        deltas.push_back(line_2d[j + 1] - line_2d[j]);
        lengths.push_back(deltas.back().norm());
        cumulative.push_back(cumulative.back() + lengths.back());
    }
}

// Maps each point to the closest place on the line and its height along the plane normal. residual
// receives the distance to the line for each point and is overwritten by every call.
Eigen::MatrixX2d SurfacePattern::unroll(const Eigen::MatrixX3d& points) {
    Eigen::MatrixX2d out(points.rows(), 2);
    residual.assign(std::size_t(points.rows()), 0.0);
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const Vec3 p = points.row(i);
        const Vec2 f = plane.to_plane(p);
        const double height = (p - plane.origin).dot(plane.normal);
        double best = std::numeric_limits<double>::infinity(), abscissa = 0.0;
        for (std::size_t j = 0; j < starts.size(); ++j) {
            // The clamp keeps the foot on the segment, so points beyond an end of the line land on
            // that end. The 1e-30 prevents a division by zero on a zero-length segment.
            const double r = std::clamp((f - starts[j]).dot(deltas[j]) / std::max(deltas[j].squaredNorm(), 1e-30), 0.0, 1.0);
            const double d2 = (f - (starts[j] + r * deltas[j])).squaredNorm();
            // With segments of 3 and 5, a foot at 0.4 of the second gives 3 + 0.4 * 5 = 5. On a
            // tie the earlier segment wins, and at a shared corner both give the same abscissa.
            if (d2 < best) best = d2, abscissa = cumulative[j] + r * lengths[j];
        }
        out(i, 0) = abscissa;
        out(i, 1) = height;
        residual[std::size_t(i)] = std::sqrt(best);
    }
    return out;
}

// The inverse of unroll for points on the sheet. The line needs at least two points, since a
// segment must exist to place the result on.
Vec3 SurfacePattern::roll(double abscissa, double height) const {
    const long m = long(lengths.size());
    // With cumulative 0, 3, 8, abscissa 5 gives segment 1 and local 0.4. Abscissa 8 would give 2
    // and is clamped to 1, with local 1. Where a repeated point doubles an entry, upper_bound
    // steps past the zero-length segment.
    long j = long(std::upper_bound(cumulative.begin(), cumulative.end(), abscissa) - cumulative.begin()) - 1;
    j = std::clamp(j, 0L, m - 1);
    // local is not clamped, so an abscissa outside the line continues straight along the first or
    // last segment.
    const double local = (abscissa - cumulative[std::size_t(j)]) / std::max(lengths[std::size_t(j)], 1e-30);
    const Vec2 f = starts[std::size_t(j)] + local * deltas[std::size_t(j)];
    return plane.origin + f.x() * plane.u + f.y() * plane.v + height * plane.normal;
}

// ---- Boundary ----

BoundaryGraph boundary_graph(const HalfMesh& half) {
    const auto edges = open_edges(half.points.rows(), half.triangles);
    if (edges.empty()) throw CapError("the cut left no boundary to close");
    BoundaryGraph g;
    std::unordered_map<std::int64_t, std::int64_t> local;
    std::vector<std::int64_t> order;
    // Numbers the border points in the order they are met, so the graph holds only these points
    // and its segments index them from 0.
    const auto id = [&](std::int64_t v) {
        const auto [it, fresh] = local.try_emplace(v, std::int64_t(order.size()));
        if (fresh) order.push_back(v);
        return it->second;
    };
    for (const auto& e : edges) g.segments.push_back({id(e[0]), id(e[1])});
    g.points.resize(Eigen::Index(order.size()), 3);
    for (std::size_t i = 0; i < order.size(); ++i) g.points.row(Eigen::Index(i)) = half.points.row(order[i]);
    return g;
}

BoundaryGraph boundary_graph(vtkPolyData* polydata) {
    // Triangles that repeat their corner points instead of sharing them would show every edge as
    // open, so equal points are merged before the border is sought.
    HalfMesh h;
    const auto body = ensure_triangles(polydata);
    h.points = points_array(body);
    const Triangles64 t = triangles_array(body);
    for (Eigen::Index i = 0; i < t.rows(); ++i) h.triangles.push_back({t(i, 0), t(i, 1), t(i, 2)});
    // Exactly coincident points are one.
    std::unordered_map<std::string, std::int64_t> seen;
    std::vector<std::int64_t> remap(std::size_t(h.points.rows()));
    for (Eigen::Index i = 0; i < h.points.rows(); ++i) {
        const Vec3 p = h.points.row(i);
        // The key is the raw bytes of three doubles, so points merge only when they match bit for
        // bit.
        const std::string key(reinterpret_cast<const char*>(p.data()), sizeof(double) * 3);
        // Every duplicate maps to the first point with its coordinates. The duplicates stay in
        // h.points unused, and boundary_graph does not copy them.
        remap[std::size_t(i)] = seen.try_emplace(key, i).first->second;
    }
    for (auto& tri : h.triangles)
        for (auto& v : tri) v = remap[std::size_t(v)];
    return boundary_graph(h);
}

// Traces segments into closed loops, each point appearing once and the first not repeated at the
// end. Loops start in the order their points appear in the segments, so the result is the same
// from run to run.
std::vector<std::vector<std::int64_t>> boundary_loops(const Eigen::MatrixX3d& points,
                                                      const std::vector<std::array<std::int64_t, 2>>& segments) {
    const std::size_t n = std::size_t(points.rows());
    std::vector<std::vector<std::int64_t>> adj(n);
    std::vector<std::int64_t> order;
    std::vector<char> seen(n, 0);
    for (const auto& s : segments) {
        adj[std::size_t(s[0])].push_back(s[1]);
        adj[std::size_t(s[1])].push_back(s[0]);
        for (auto v : s)
            if (!seen[std::size_t(v)]) seen[std::size_t(v)] = 1, order.push_back(v);
    }
    std::vector<std::int64_t> irregular;
    // On a closed loop each point has exactly two neighbours. One means an open end and more means
    // loops touching there, and the walk below could not choose its way.
    for (auto v : order)
        if (adj[std::size_t(v)].size() != 2) irregular.push_back(v);
    if (!irregular.empty()) {
        for (std::size_t i = 0; i < irregular.size() && i < 10; ++i) {
            const auto v = irregular[i];
            logger().debug("Spline cap: point ", v, " of degree ", adj[std::size_t(v)].size(), " at (", points(v, 0), ", ",
                           points(v, 1), ", ", points(v, 2), ")");
        }
        throw CapError("the cut outline is not a set of clean loops (" + std::to_string(irregular.size()) +
                       " irregular points)");
    }
    std::vector<char> visited(n, 0);
    std::vector<std::vector<std::int64_t>> loops;
    for (auto start : order) {
        if (visited[std::size_t(start)]) continue;
        std::vector<std::int64_t> loop{start};
        visited[std::size_t(start)] = 1;
        std::int64_t prev = -1, cur = start;
        while (true) {
            std::int64_t next = -1;
            // Takes the neighbour it did not come from; at the start prev is -1, so the first one
            // serves. When two segments join the same pair, no other neighbour is left, next stays
            // -1, and the two-point loop is refused below.
            for (auto w : adj[std::size_t(cur)])
                if (w != prev) {
                    next = w;
                    break;
                }
            if (next < 0 || next == start) break;
            if (visited[std::size_t(next)]) throw CapError("the cut outline crosses itself");
            visited[std::size_t(next)] = 1;
            loop.push_back(next);
            prev = cur;
            cur = next;
        }
        if (loop.size() < 3) throw CapError("a cut outline has only " + std::to_string(loop.size()) + " points");
        loops.push_back(std::move(loop));
    }
    return loops;
}

// Sorts loops into outer rings and their holes by nesting depth. nest.holes runs parallel to
// nest.outer, and both hold indices into loops.
LoopNest polygons_with_holes(const std::vector<std::vector<Vec2>>& loops, const std::vector<Defect>& defects) {
    std::vector<double> area(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
        bool valid = false;
        try {
            const auto poly = geom::make_polygon(to_ring(loops[i]));
            valid = geom::is_valid(poly.get());
            area[i] = geom::area(poly.get());
        } catch (const std::exception&) {
            valid = false;
        }
        if (!valid) {
            double xmin = 1e300, xmax = -1e300, ymin = 1e300, ymax = -1e300;
            for (const auto& p : loops[i]) xmin = std::min(xmin, p.x()), xmax = std::max(xmax, p.x()), ymin = std::min(ymin, p.y()), ymax = std::max(ymax, p.y());
            logger().debug("Spline cap: loop ", i, " of ", loops[i].size(), " points, x ", xmin, " .. ", xmax,
                           ", heights ", ymin, " .. ", ymax);
            throw CapError("loop " + std::to_string(i) + " of the cut outline is not a valid area", defects);
        }
    }
    std::vector<long> parent(loops.size(), -1);
    for (std::size_t i = 0; i < loops.size(); ++i)
        for (std::size_t j = 0; j < loops.size(); ++j) {
            // One point is enough to test containment as long as the loops do not cross each
            // other.
            if (i == j || !point_in_ring(loops[i][0], loops[j])) continue;
            // The smallest containing loop is the direct parent. For nested loops of area 100, 25
            // and 4, the innermost gets the one of 25; their depths are 0, 1 and 2, which makes
            // them outer, hole and outer.
            if (parent[i] < 0 || area[j] < area[std::size_t(parent[i])]) parent[i] = long(j);
        }
    const auto depth = [&](std::size_t i) {
        int d = 0;
        // The bound on d ends the climb even if parents were to form a cycle.
        for (long p = parent[i]; p >= 0 && d <= int(loops.size()); p = parent[std::size_t(p)]) ++d;
        return d;
    };
    LoopNest nest;
    std::vector<long> outer_index(loops.size(), -1);
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (depth(i) % 2 == 0) {
            outer_index[i] = long(nest.outer.size());
            nest.outer.push_back(i);
            nest.holes.emplace_back();
        }
    // Needs its own pass: a hole may come before its parent in loops, and outer_index must be
    // complete by then.
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (depth(i) % 2 == 1 && outer_index[std::size_t(parent[i])] >= 0)
            nest.holes[std::size_t(outer_index[std::size_t(parent[i])])].push_back(i);
    return nest;
}

UnrolledOutline unroll_outline(const HalfMesh& half, SurfacePattern& pattern, const char* log_prefix) {
    UnrolledOutline out;
    out.graph = boundary_graph(half);
    out.loops = boundary_loops(out.graph.points, out.graph.segments);
    logger().info(log_prefix, ": ", out.graph.points.rows(), " outline point(s) in ", out.loops.size(), " loop(s)");
    out.unrolled = pattern.unroll(out.graph.points);
    double worst = 0.0;
    // A copy, because nth_element below reorders it while pattern.residual must stay aligned with
    // the points.
    std::vector<double> res = pattern.residual;
    for (Eigen::Index i = 0; i < out.graph.points.rows(); ++i) {
        const double r = pattern.residual[std::size_t(i)];
        worst = std::max(worst, r);
        // Each defect pairs the real point with its place on the sheet. It does not stop the cap,
        // but goes along with any later error.
        if (r > RESIDUAL_TOLERANCE)
            out.defects.push_back({out.graph.points.row(i).transpose(), pattern.roll(out.unrolled(i, 0), out.unrolled(i, 1))});
    }
    if (!out.defects.empty())
        logger().warning(log_prefix, ": ", out.defects.size(), " border point(s) off the sheet, max gap ", worst);
    if (!res.empty()) {
        std::nth_element(res.begin(), res.begin() + long(res.size() / 2), res.end());
        logger().info(log_prefix, ": gap to the sheet, median ", res[res.size() / 2], ", max ", worst);
    }
    // Same order as out.loops, so the indices in nest are valid for both lists.
    for (const auto& loop : out.loops) {
        std::vector<Vec2> ring;
        for (auto v : loop) ring.emplace_back(out.unrolled(v, 0), out.unrolled(v, 1));
        out.loops2d.push_back(std::move(ring));
    }
    out.nest = polygons_with_holes(out.loops2d, out.defects);
    return out;
}

CapMesh build_cap(const HalfMesh& half, const std::vector<Vec3>& line, const CreationPlane& plane) {
    SurfacePattern pattern(line, plane);
    UnrolledOutline outline = unroll_outline(half, pattern, "Spline cap");
    Vertices store(false);
    CapMesh cap;
    for (std::size_t o = 0; o < outline.nest.outer.size(); ++o) {
        // Ring 0 is the outer loop and ring r is hole r - 1 of the nest, which the hole seeds
        // below rely on.
        std::vector<std::vector<std::int64_t>> rings{outline.loops[outline.nest.outer[o]]};
        for (auto h : outline.nest.holes[o]) rings.push_back(outline.loops[h]);
        geom::TriangulateInput in;
        std::size_t total = 0;
        for (const auto& r : rings) total += r.size();
        in.points.resize(Eigen::Index(total), 2);
        in.segments.resize(Eigen::Index(total), 2);
        in.holes.resize(Eigen::Index(rings.size() - 1), 2);
        std::vector<std::int64_t> ids;
        Eigen::Index at = 0;
        for (std::size_t r = 0; r < rings.size(); ++r) {
            const Eigen::Index first = at;
            for (std::size_t k = 0; k < rings[r].size(); ++k, ++at) {
                in.points.row(at) = outline.unrolled.row(rings[r][k]);
                in.segments.row(at) << int(at), int(k + 1 < rings[r].size() ? at + 1 : first);
                // Remembers which outline point each input row stands for, since the rows are
                // numbered afresh for every area.
                ids.push_back(rings[r][k]);
            }
            if (r > 0) {
                const auto hole = geom::make_polygon(to_ring(outline.loops2d[outline.nest.holes[o][r - 1]]));
                const auto p = geom::representative_point(hole.get());
                if (p) in.holes.row(Eigen::Index(r - 1)) << (*p)[0], (*p)[1];
            }
        }
        geom::TriangulateResult res;
        try {
            // p keeps the outline segments, q adds inner points for better-shaped triangles, and Y
            // forbids new points on the border, where the body would have no matching vertex.
            res = geom::triangulate(in, "pqY");
        } catch (const std::exception&) {
            throw CapError("the cut face could not be triangulated", outline.defects);
        }
        // The ids below are matched by row, so the input points must come back first, in order and
        // in place.
        for (Eigen::Index i = 0; i < Eigen::Index(total); ++i)
            if ((res.points.row(i) - in.points.row(i)).norm() > 1e-9)
                throw CapError("the triangulation moved the outline points", outline.defects);
        // Outline rows take their original 3-D coordinates, so the cap meets the body's border;
        // inner points are rolled onto the sheet.
        std::vector<std::int64_t> vid(std::size_t(res.points.rows()));
        for (Eigen::Index i = 0; i < res.points.rows(); ++i)
            vid[std::size_t(i)] = i < Eigen::Index(total)
                                      ? store.add(outline.graph.points.row(ids[std::size_t(i)]).transpose())
                                      : store.add(pattern.roll(res.points(i, 0), res.points(i, 1)));
        for (Eigen::Index t = 0; t < res.triangles.rows(); ++t) {
            const Tri64 tri = {vid[std::size_t(res.triangles(t, 0))], vid[std::size_t(res.triangles(t, 1))],
                               vid[std::size_t(res.triangles(t, 2))]};
            // Points merged by the store can leave a triangle with a repeated corner, which has no
            // area.
            if (tri[0] != tri[1] && tri[1] != tri[2] && tri[0] != tri[2]) cap.triangles.push_back(tri);
        }
    }
    if (cap.triangles.empty()) throw CapError("no cut face was produced", outline.defects);
    // Filled after the last area, because all areas share one store and its ids are the row
    // numbers.
    cap.points.resize(Eigen::Index(store.size()), 3);
    for (std::size_t i = 0; i < store.size(); ++i) cap.points.row(Eigen::Index(i)) = store.points()[i].transpose();
    return cap;
}

}  // namespace morcela::spline
