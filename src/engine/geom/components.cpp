/*
 * Groups the faces of a triangle mesh into connected pieces and cuts single pieces out as meshes.
 * Faces, points or distinct coordinates become elements of disjoint sets; shared edges or corners
 * unite them, and a final pass in face order turns set roots into consecutive numbers. Numbering
 * by first appearance keeps the result independent of which element happens to be a root. Mesh
 * indices are checked before they are used, since the set classes do no range check of their own.
 */
#include "geom/components.hpp"

#include "core/parallel.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace morcela::geom {

UnionFind::UnionFind(std::size_t n) { reset(n); }

void UnionFind::reset(std::size_t n) {
    parent_.resize(n);
    std::iota(parent_.begin(), parent_.end(), 0u);
    size_.assign(n, 1u);
}

// Each visited element is hung on its grandparent, which shortens later searches. In the chain 3
// -> 2 -> 1 -> 0, find(3) hangs 3 on 1, then moves to 1 and on to 0.
std::uint32_t UnionFind::find(std::uint32_t x) {
    while (parent_[x] != x) {
        parent_[x] = parent_[parent_[x]];
        x = parent_[x];
    }
    return x;
}

bool UnionFind::unite(std::uint32_t x, std::uint32_t y) {
    x = find(x);
    y = find(y);
    if (x == y) return false;
    // The smaller tree goes under the larger, which keeps paths short. Only the size_ of a root is
    // kept up to date.
    if (size_[x] < size_[y]) std::swap(x, y);
    parent_[y] = x;
    size_[x] += size_[y];
    return true;
}

ConcurrentUnionFind::ConcurrentUnionFind(std::size_t n) : n_(n), parent_(new std::uint32_t[n]) {
    // Filled on every core, the fresh memory first touched there.
    core::parallel_ranges(n, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) parent_[i] = static_cast<std::uint32_t>(i);
    });
}

// A parent is never larger than its child, so every step goes down or stops and no cycle can form,
// even while other threads link. Relaxed order is enough because nothing but the parent numbers
// themselves is read through these links.
std::uint32_t ConcurrentUnionFind::find(std::uint32_t x) const {
    for (;;) {
        std::uint32_t p = at(x).load(std::memory_order_relaxed);
        if (p == x) return x;
        const std::uint32_t g = at(p).load(std::memory_order_relaxed);
        // A failed exchange does no harm: it only leaves the path longer, and the walk goes on
        // from g either way.
        if (g != p) at(x).compare_exchange_weak(p, g, std::memory_order_relaxed);  // halving
        x = g;
    }
}

void ConcurrentUnionFind::unite(std::uint32_t x, std::uint32_t y) {
    for (;;) {
        x = find(x);
        y = find(y);
        if (x == y) return;
        // Linking the larger root under the smaller gives all threads the same direction: unite(7,
        // 3) and unite(3, 7) on fresh elements both set the parent of 7 to 3. Without it, two
        // threads could link two roots to each other.
        if (x < y) std::swap(x, y);
        // x is still a root only if nobody linked it meanwhile; otherwise look again.
        std::uint32_t expected = x;
        if (at(x).compare_exchange_strong(expected, y, std::memory_order_relaxed)) return;
    }
}

// Relies on labels lying in 0..count-1, as connected_components gives them.
std::vector<std::vector<int>> Components::groups() const {
    std::vector<std::vector<int>> out(static_cast<std::size_t>(count));
    for (std::size_t f = 0; f < face_label.size(); ++f)
        out[static_cast<std::size_t>(face_label[f])].push_back(static_cast<int>(f));
    return out;
}

namespace {

void check_indices(const Eigen::MatrixX3i& F, Eigen::Index num_points) {
    if (num_points < 0 || num_points > Eigen::Index(UINT32_MAX))
        throw std::invalid_argument("connected components: bad point count");
    // The row test comes first because minCoeff and maxCoeff need a non-empty matrix.
    if (F.rows() > 0 && (F.minCoeff() < 0 || F.maxCoeff() >= num_points))
        throw std::invalid_argument("connected components: a face refers to a point outside 0.." +
                                    std::to_string(num_points - 1));
}

}  // namespace

Components connected_components(const Eigen::MatrixX3i& F, Eigen::Index num_points, FaceLink link) {
    check_indices(F, num_points);
    const auto nf = static_cast<std::size_t>(F.rows());
    Components result;
    result.face_label.assign(nf, -1);

    if (link == FaceLink::Vertex) {
        UnionFind points(static_cast<std::size_t>(num_points));
        for (Eigen::Index f = 0; f < F.rows(); ++f) {
            points.unite(std::uint32_t(F(f, 0)), std::uint32_t(F(f, 1)));
            points.unite(std::uint32_t(F(f, 0)), std::uint32_t(F(f, 2)));
        }
        // A face's component is the set of its first point.
        std::vector<int> label(static_cast<std::size_t>(num_points), -1);
        for (std::size_t f = 0; f < nf; ++f) {
            int& l = label[points.find(std::uint32_t(F(Eigen::Index(f), 0)))];
            // The first face met in a set opens its number, so labels rise in order of first face.
            if (l < 0) l = result.count++;
            result.face_label[f] = l;
        }
        return result;
    }

    // Edge links: sort (edge key, face) pairs and unite faces of equal keys.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
    edges.reserve(nf * 3);
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        for (int k = 0; k < 3; ++k) {
            auto a = std::uint32_t(F(f, k)), b = std::uint32_t(F(f, (k + 1) % 3));
            // A side with both ends on one point is no edge; kept, it would link collapsed faces
            // that share only that point.
            if (a == b) continue;
            // Neighbours usually run along a shared edge in opposite directions. Ordering the ends
            // makes 5 -> 2 and 2 -> 5 the same key, with 2 in the high half and 5 in the low half.
            if (a > b) std::swap(a, b);
            edges.emplace_back((std::uint64_t(a) << 32) | b, std::uint32_t(f));
        }
    }
    std::sort(edges.begin(), edges.end());
    UnionFind faces(nf);
    // After sorting, equal keys are adjacent, so comparing neighbours is enough even where three
    // or more faces meet at an edge.
    for (std::size_t i = 1; i < edges.size(); ++i)
        if (edges[i].first == edges[i - 1].first) faces.unite(edges[i].second, edges[i - 1].second);
    std::vector<int> label(nf, -1);
    for (std::size_t f = 0; f < nf; ++f) {
        int& l = label[faces.find(std::uint32_t(f))];
        if (l < 0) l = result.count++;
        result.face_label[f] = l;
    }
    return result;
}

std::vector<std::vector<int>> split_bodies(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F) {
    check_indices(F, V.rows());
    const auto np = static_cast<std::size_t>(V.rows());
    const auto nf = static_cast<std::size_t>(F.rows());
    if (nf == 0) return {};
    // Rank of each point among the distinct coordinates, in (x, y, z) order: equal points
    // share a rank, and the smallest rank of a body is its smallest vertex.
    std::vector<std::uint32_t> order(np);
    std::iota(order.begin(), order.end(), 0u);
    // Compares coordinates exactly, without tolerance; 0.0 and -0.0 count as equal.
    const auto less = [&V](std::uint32_t a, std::uint32_t b) {
        for (int k = 0; k < 3; ++k)
            if (V(a, k) != V(b, k)) return V(a, k) < V(b, k);
        return false;
    };
    std::sort(order.begin(), order.end(), less);
    std::vector<std::uint32_t> rank(np);
    std::uint32_t distinct = 0;
    for (std::size_t i = 0; i < np; ++i) {
        // In sorted order, a point not greater than its predecessor equals it. Sorted points A, A,
        // B get ranks 0, 0, 1, so distinct ends as the highest rank and distinct + 1 sets are
        // needed.
        if (i > 0 && less(order[i - 1], order[i])) ++distinct;
        rank[order[i]] = distinct;
    }
    UnionFind vertices(np == 0 ? 0 : distinct + 1);
    for (std::size_t f = 0; f < nf; ++f) {
        // Uniting ranks instead of point numbers joins triangles that hold separate copies of the
        // same corner.
        const auto r0 = rank[std::size_t(F(Eigen::Index(f), 0))];
        vertices.unite(r0, rank[std::size_t(F(Eigen::Index(f), 1))]);
        vertices.unite(r0, rank[std::size_t(F(Eigen::Index(f), 2))]);
    }
    struct Body {
        std::vector<int> triangles;
        std::uint32_t smallest = UINT32_MAX;
    };
    std::vector<int> body_of_root(vertices.size(), -1);
    std::vector<Body> bodies;
    for (std::size_t f = 0; f < nf; ++f) {
        int& b = body_of_root[vertices.find(rank[std::size_t(F(Eigen::Index(f), 0))])];
        if (b < 0) {
            b = static_cast<int>(bodies.size());
            bodies.emplace_back();
        }
        // Taken only after emplace_back, which may move the bodies and would leave an earlier
        // reference dangling.
        Body& body = bodies[std::size_t(b)];
        body.triangles.push_back(static_cast<int>(f));
        for (int k = 0; k < 3; ++k) body.smallest = std::min(body.smallest, rank[std::size_t(F(Eigen::Index(f), k))]);
    }
    // Two bodies never share a vertex, so their smallest ranks differ and the order is fully
    // determined, although std::sort is not stable.
    std::sort(bodies.begin(), bodies.end(), [](const Body& a, const Body& b) {
        if (a.triangles.size() != b.triangles.size()) return a.triangles.size() > b.triangles.size();
        return a.smallest < b.smallest;
    });
    std::vector<std::vector<int>> out;
    out.reserve(bodies.size());
    for (Body& body : bodies) out.push_back(std::move(body.triangles));
    return out;
}

BodyMesh body_mesh(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const std::vector<int>& triangles) {
    check_indices(F, V.rows());
    // Holds -1 for an unused point and 0 for a used one until the numbering pass replaces each 0.
    // Triangles using points 2, 5 and 9 give them the numbers 0, 1 and 2.
    std::vector<int> new_id(static_cast<std::size_t>(V.rows()), -1);
    for (int t : triangles) {
        if (t < 0 || t >= F.rows()) throw std::invalid_argument("body mesh: triangle " + std::to_string(t) + " out of range");
        for (int k = 0; k < 3; ++k) new_id[std::size_t(F(t, k))] = 0;
    }
    BodyMesh out;
    // Each slot is tested once and then overwritten, so the mark 0 is not confused with the new
    // number 0.
    for (std::size_t p = 0; p < new_id.size(); ++p)
        if (new_id[p] == 0) {
            new_id[p] = static_cast<int>(out.original_points.size());
            out.original_points.push_back(static_cast<int>(p));
        }
    out.V.resize(static_cast<Eigen::Index>(out.original_points.size()), 3);
    for (std::size_t i = 0; i < out.original_points.size(); ++i) out.V.row(Eigen::Index(i)) = V.row(out.original_points[i]);
    out.F.resize(static_cast<Eigen::Index>(triangles.size()), 3);
    for (std::size_t i = 0; i < triangles.size(); ++i)
        for (int k = 0; k < 3; ++k) out.F(Eigen::Index(i), k) = new_id[std::size_t(F(triangles[i], k))];
    return out;
}

}  // namespace morcela::geom
