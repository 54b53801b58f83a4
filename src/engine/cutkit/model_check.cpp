/*
 * Finds out whether a triangle model is closed and, if it is not, which of its bodies are open.
 * point_corners lists the triangle corners around each point, and model_edges uses that list to
 * tally the faces running along each edge in either direction, noting a point of every bad edge.
 * open_bodies then groups triangles by shared points and marks the groups that hold a noted point.
 * edge_problems puts the tallies into words, and is_model_point is a separate lookup through the
 * face grid.
 */
#include "cutkit/model_check.hpp"

#include "cutkit/float_points.hpp"
#include "cutkit/piece_judge.hpp"

#include "core/parallel.hpp"
#include "geom/components.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

namespace morcela::cutkit {

namespace {

constexpr std::size_t kGrain = 1 << 15;

}  // namespace

ModelEdges model_edges(const ModelSurface& model) { return model_edges(point_corners(model)); }

PointCorners point_corners(const ModelSurface& model) {
    const std::size_t np = model.point_count(), nt = model.triangle_count();
    // Points and corners are numbered in 32 bits from here on. Corner c is corner c % 3 of
    // triangle c / 3, which model_edges relies on.
    if (np >= 0xffffffffu || 3 * nt >= 0xffffffffu) throw std::length_error("model too large to check");
    std::vector<std::uint32_t> corners(3 * nt);
    core::parallel_ranges(nt, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t t = b; t < e; ++t)
            for (int k = 0; k < 3; ++k)
                corners[3 * t + static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(model.id(t, k));
    });
    return point_corners(std::move(corners), np);
}

// A counting sort of the corners by point. Corners 0 1 2, 2 1 3 over 4 points give start 0, 1, 3,
// 5, 6, so point 1 owns around[1] and around[2], which hold corners 1 and 4 in either order. Each
// entry must be below point_count, as it indexes start unchecked.
PointCorners point_corners(std::vector<std::uint32_t> corners, std::size_t point_count) {
    PointCorners out;
    out.corners = std::move(corners);
    const std::size_t nc = out.corners.size();
    out.start.assign(point_count + 1, 0);
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t c = b; c < e; ++c)
            std::atomic_ref<std::uint32_t>(out.start[out.corners[c] + 1]).fetch_add(1, std::memory_order_relaxed);
    });
    for (std::size_t i = 0; i < point_count; ++i) out.start[i + 1] += out.start[i];
    out.around.resize(nc);
    // A copy to advance while placing; start itself must keep the beginnings for the readers.
    std::vector<std::uint32_t> fill(out.start.begin(), out.start.end() - 1);
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t c = b; c < e; ++c) {
            const std::uint32_t at =
                std::atomic_ref<std::uint32_t>(fill[out.corners[c]]).fetch_add(1, std::memory_order_relaxed);
            out.around[at] = static_cast<std::uint32_t>(c);
        }
    });
    return out;
}

// When faces is given, the faces sharing an edge are also united there, whether the edge is good
// or bad.
ModelEdges model_edges(const PointCorners& m, geom::ConcurrentUnionFind* faces) {
    const std::size_t np = m.start.empty() ? 0 : m.start.size() - 1;
    std::atomic<std::size_t> open{0}, non_manifold{0}, misoriented{0};
    // The bad points of each range, joined in order.
    std::vector<std::vector<std::uint32_t>> bad(core::parallel_range_count(np, kGrain));
    core::parallel_ranges(np, kGrain, [&](std::size_t b, std::size_t e, unsigned range) {
        std::size_t o = 0, n = 0, mis = 0;
        std::vector<std::uint32_t>& own = bad[range];
        // The edges at a point to the points above it: the far end, then the face and 1 when the
        // edge leaves the point. Each edge is counted once, at its lower end (its faces are all
        // around that end).
        std::vector<std::uint64_t> ends;
        // The low half holds face * 2 plus the direction bit. It cannot overflow into the far end,
        // because a face is a third of a 32-bit corner number.
        const auto face_of = [](std::uint64_t end) { return static_cast<std::uint32_t>((end & 0xffffffffu) >> 1); };
        for (std::size_t a = b; a < e; ++a) {
            const auto ai = static_cast<std::uint32_t>(a);
            ends.clear();
            for (std::uint32_t j = m.start[a]; j < m.start[a + 1]; ++j) {
                // The triangle 5, 7, 9 gives, at point 5, the edge to 7 as leaving and the one to
                // 9 as arriving; at point 7, the edge to 9 as leaving; at point 9, nothing. So
                // each of its three edges is entered once.
                const std::uint32_t c = m.around[j], face = c / 3, k = c % 3;
                const std::uint32_t next = m.corners[3 * face + (k + 1) % 3], prev = m.corners[3 * face + (k + 2) % 3];
                const std::uint64_t at = std::uint64_t(face) << 1;
                // A corner repeated makes no edge.
                if (next > ai) ends.push_back(std::uint64_t(next) << 32 | at | 1);
                if (prev > ai) ends.push_back(std::uint64_t(prev) << 32 | at);
            }
            // The far end is in the high half, so sorting puts all the faces of one edge side by
            // side.
            std::sort(ends.begin(), ends.end());
            for (std::size_t i = 0; i < ends.size();) {
                std::size_t forward = 0, backward = 0, next = i;
                for (; next < ends.size() && ends[next] >> 32 == ends[i] >> 32; ++next) {
                    (ends[next] & 1 ? forward : backward) += 1;
                    if (faces && next > i) faces->unite(face_of(ends[i]), face_of(ends[next]));
                }
                i = next;
                // A good edge has exactly two faces, running along it in opposite directions. One
                // face makes it open, three or more non-manifold, and two in the same direction
                // misoriented.
                if (forward == 1 && backward == 1) continue;
                if (forward + backward == 1) ++o;
                else if (forward + backward >= 3) ++n;
                else ++mis;
                // Only the lower end is noted, once for each bad edge, so a point can appear
                // several times.
                own.push_back(ai);
            }
        }
        // Tallied locally and added once per range, so the threads seldom touch the shared
        // counters.
        open += o;
        non_manifold += n;
        misoriented += mis;
    });
    ModelEdges out{open.load(), non_manifold.load(), misoriented.load(), {}};
    for (const auto& own : bad) out.bad_points.insert(out.bad_points.end(), own.begin(), own.end());
    return out;
}

// Gives an empty result for a closed model. When no body is closed there is nothing to tell apart,
// so some_closed stays false and both face and bounds are empty.
OpenBodies open_bodies(const ModelSurface& model, const ModelEdges& edges) {
    OpenBodies out;
    if (edges.closed()) return out;
    const std::size_t np = model.point_count(), nt = model.triangle_count();
    // Bodies by shared points: coarser than by shared edges, so a body counted closed is one.
    std::vector<std::uint32_t> parent(np);
    for (std::size_t i = 0; i < np; ++i) parent[i] = static_cast<std::uint32_t>(i);
    const auto find = [&](std::uint32_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    };
    const auto join = [&](std::uint32_t a, std::uint32_t b) {
        a = find(a), b = find(b);
        // The lower index becomes the root, so a parent is never above its child and find always
        // ends.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    };
    for (std::size_t t = 0; t < nt; ++t) {
        const auto a = static_cast<std::uint32_t>(model.id(t, 0));
        join(a, static_cast<std::uint32_t>(model.id(t, 1)));
        join(a, static_cast<std::uint32_t>(model.id(t, 2)));
    }
    // Must follow all the joins: only then are the roots final, and a bad point marks its whole
    // body.
    std::vector<char> open(np, 0);
    for (const std::uint32_t p : edges.bad_points)
        if (p < np) open[find(p)] = 1;
    std::vector<char> face(nt, 0);
    std::vector<std::int64_t> body_index(np, -1);
    for (std::size_t t = 0; t < nt; ++t) {
        // Any corner would do, since the three were joined above.
        const std::uint32_t root = find(static_cast<std::uint32_t>(model.id(t, 0)));
        if (!open[root]) {
            out.some_closed = true;
            continue;
        }
        face[t] = 1;
        // Open bodies are numbered by their first triangle, which fixes the order of bounds.
        if (body_index[root] < 0) {
            body_index[root] = static_cast<std::int64_t>(out.bounds.size());
            constexpr double inf = std::numeric_limits<double>::infinity();
            // Inverted bounds, so that the first corner sets both ends.
            out.bounds.push_back({Xyz{inf, inf, inf}, Xyz{-inf, -inf, -inf}});
        }
        auto& [lo, hi] = out.bounds[static_cast<std::size_t>(body_index[root])];
        Xyz c[3];
        model.corners(t, c);
        for (const Xyz& p : c)
            for (std::size_t k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    }
    if (out.some_closed) out.face = std::move(face);
    else out.bounds.clear();
    return out;
}

std::string edge_problems(const ModelEdges& edges) {
    PieceReport r;  // told by its edges only
    // Fixed values that do not describe the model; only the three edge counts below come from it.
    r.triangles = 1;
    r.volume = 1.0;
    r.open_edges = edges.open;
    r.non_manifold_edges = edges.non_manifold;
    r.misoriented_edges = edges.misoriented;
    return r.problems();
}

// Compares as floats, so a point matches a corner that rounds to the same three values. Only the
// faces listed in the grid cell of p are looked at, so grid must have been built from this same
// model.
bool is_model_point(const ModelSurface& model, const FaceGrid& grid, const Xyz& p) {
    const FloatPoint key = as_float(p);
    const double at[3] = {p[0], p[1], p[2]};
    bool found = false;
    if (const float* floats = model.float_points()) {
        // Kept as floats: compared as they are (a float is its own rounding, and -0 equals 0).
        grid.faces_at(at, [&](vtkIdType f) {
            // found is assigned rather than accumulated, so the loop condition is what keeps a
            // later face from overwriting a match. faces_at cannot be stopped early; the remaining
            // calls just do nothing.
            for (int k = 0; k < 3 && !found; ++k) {
                const float* c = floats + 3 * model.id(static_cast<std::size_t>(f), k);
                found = c[0] == key.x[0] && c[1] == key.x[1] && c[2] == key.x[2];
            }
        });
        return found;
    }
    Xyz corners[3];
    grid.faces_at(at, [&](vtkIdType f) {
        if (found) return;
        model.corners(static_cast<std::size_t>(f), corners);
        // Corners kept in another type are rounded the same way as p before comparing, which also
        // turns -0 into 0.
        for (const Xyz& c : corners) found = found || as_float(c) == key;
    });
    return found;
}

}  // namespace morcela::cutkit
