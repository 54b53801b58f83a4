/*
 * Finds the separate pieces of a mesh that lie inside another piece and flags their faces. Faces
 * are grouped into pieces by union-find over their vertices, each piece gets a box and a vertex
 * list, and hosts are then tried from the smallest box up. A box test picks the candidates of a
 * host, and a ray-parity test on sampled vertices decides. A piece found enclosed loses its
 * pending flag, so larger hosts skip it and the search can stop early.
 */
#include "smart_select/inner_shells.hpp"

#include "core/parallel.hpp"
#include "geom/components.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 14;

int sign_of(double v) { return (v > 0) - (v < 0); }

// Which side of the edge u -> v the query (qy, qz) lies on in the (y, z) plane: +1 left, -1
// right. The query is moved by (e, e^2) for an infinitely small e, so that it lies on no line:
// the edge is evaluated with its ends in id order, which gives both faces of an edge opposite
// answers. 0 only for an edge that projects to a point.
struct Side {
    double value;  // the unperturbed determinant, in the edge's own direction
    int sign;
};
Side side_of(const PointArray& pts, VertexId u, VertexId v, double qy, double qz) {
    // Both faces of an edge compute the determinant from the same ordered ends, so rounding is the
    // same for both and the two answers differ only in sign. Evaluated in each face's own
    // direction, a query close to the edge could be counted twice or not at all.
    const bool swapped = u > v;
    const VertexId p = swapped ? v : u, r = swapped ? u : v;
    const double py = pts(p, 1), pz = pts(p, 2), ry = pts(r, 1), rz = pts(r, 2);
    const double d = (ry - py) * (qz - pz) - (rz - pz) * (qy - py);
    int s = sign_of(d);
    // The shift (e, e^2) adds -(rz - pz) e + (ry - py) e^2 to the determinant, so the first term
    // decides a tie and the second only when the first is zero. For p = (0, 0), r = (1, 0) and q =
    // (0.5, 0), d and the first term are 0 and the second gives +1: the query counts as left of p
    // -> r, and right of r -> p.
    if (s == 0) s = sign_of(-(rz - pz));
    if (s == 0) s = sign_of(ry - py);
    return swapped ? Side{-d, -s} : Side{d, s};
}

}  // namespace

Mask _points_inside_surface(const PointArray& points, const FaceArray& faces, const PointArray& queries) {
    const auto nq = static_cast<std::size_t>(queries.rows());
    Mask inside(nq, 0);
    if (nq == 0 || faces.rows() == 0) return inside;
    // Must follow the return for empty input, since Eigen's minCoeff and maxCoeff need at least
    // one coefficient.
    if (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows())
        throw std::invalid_argument("_points_inside_surface: a face refers to a missing point");
    const std::size_t n = static_cast<std::size_t>(faces.rows());
    const unsigned ranges = core::parallel_range_count(n, kGrain);
    // One counter per query for each range, so the ranges count without locks; the totals are
    // integers, so the order of adding them does not matter.
    std::vector<std::vector<std::uint32_t>> crossings(ranges, std::vector<std::uint32_t>(nq, 0));
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        auto& count = crossings[w];
        for (auto f = Eigen::Index(b); f < Eigen::Index(e); ++f) {
            const VertexId a = faces(f, 0), c1 = faces(f, 1), c2 = faces(f, 2);
            const double ymin = std::min({points(a, 1), points(c1, 1), points(c2, 1)});
            const double ymax = std::max({points(a, 1), points(c1, 1), points(c2, 1)});
            const double zmin = std::min({points(a, 2), points(c1, 2), points(c2, 2)});
            const double zmax = std::max({points(a, 2), points(c1, 2), points(c2, 2)});
            for (std::size_t i = 0; i < nq; ++i) {
                const double qy = queries(Eigen::Index(i), 1), qz = queries(Eigen::Index(i), 2);
                // Strict compares keep a query on the border of the box, because the shift in
                // side_of may still put it inside the triangle.
                if (qy < ymin || qy > ymax || qz < zmin || qz > zmax) continue;
                const Side s0 = side_of(points, a, c1, qy, qz), s1 = side_of(points, c1, c2, qy, qz),
                           s2 = side_of(points, c2, a, qy, qz);
                // Three equal signs mean inside the projected triangle for either winding. A sign
                // of 0 means an edge along the ray, so the face has no projected area to cross.
                if (s0.sign == 0 || s0.sign != s1.sign || s1.sign != s2.sign) continue;
                // Where the ray meets the face's plane: barycentric weights from the same determinants.
                const double sum = s0.value + s1.value + s2.value;
                if (sum == 0) continue;  // seen edge-on
                // Each corner is weighted by the determinant of the edge opposite to it. With (y,
                // z) corners a = (0, 0), c1 = (1, 0), c2 = (0, 1) and q = (0.25, 0.25), the values
                // s0, s1, s2 are 0.25, 0.5, 0.25, so a weighs one half and c1 and c2 a quarter
                // each.
                const double x = (s1.value * points(a, 0) + s2.value * points(c1, 0) + s0.value * points(c2, 0)) / sum;
                if (x > queries(Eigen::Index(i), 0)) ++count[i];
            }
        }
    });
    for (std::size_t i = 0; i < nq; ++i) {
        std::uint32_t total = 0;
        for (const auto& count : crossings) total += count[i];
        inside[i] = total % 2 == 1;
    }
    return inside;
}

Mask _enclosed_separate_faces(const PointArray& points, const FaceArray& faces, const Mask& changed) {
    const auto n = static_cast<std::size_t>(faces.rows());
    if (changed.size() != n) throw std::invalid_argument("_enclosed_separate_faces: one flag per face expected");
    Mask marks(n, 0);
    // Without a changed face no piece can be pending, so the union-find is skipped.
    if (n == 0 || std::none_of(changed.begin(), changed.end(), [](std::uint8_t c) { return c != 0; })) return marks;
    if (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows())
        throw std::invalid_argument("_enclosed_separate_faces: a face refers to a missing point");

    // Two links per face join all three corners, so c-a needs none. Pieces are linked by vertex
    // ids, not positions: coincident points with different ids keep their pieces apart.
    geom::UnionFind vertices(static_cast<std::size_t>(points.rows()));
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        vertices.unite(std::uint32_t(faces(f, 0)), std::uint32_t(faces(f, 1)));
        vertices.unite(std::uint32_t(faces(f, 1)), std::uint32_t(faces(f, 2)));
    }
    // Pieces numbered in order of their first face.
    std::vector<std::int32_t> piece_of_root(static_cast<std::size_t>(points.rows()), -1);
    std::vector<std::int32_t> piece(n);
    std::int32_t pieces = 0;
    for (std::size_t f = 0; f < n; ++f) {
        std::int32_t& p = piece_of_root[vertices.find(std::uint32_t(faces(Eigen::Index(f), 0)))];
        if (p < 0) p = pieces++;
        piece[f] = p;
    }
    if (pieces < 2) return marks;

    struct Piece {
        // An inverted infinite box, which the first vertex replaces whole.
        Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
        Eigen::Vector3d hi = -Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
        std::vector<FaceId> faces;
        std::vector<VertexId> used;  // ascending
        // True while the piece holds a changed face and no host has been found for it.
        bool pending = false;
    };
    std::vector<Piece> all(static_cast<std::size_t>(pieces));
    // One mask serves all the pieces, since a vertex belongs to a single piece.
    Mask seen(static_cast<std::size_t>(points.rows()), 0);
    for (std::size_t f = 0; f < n; ++f) {
        Piece& p = all[std::size_t(piece[f])];
        p.faces.push_back(FaceId(f));
        p.pending |= changed[f] != 0;
        for (int k = 0; k < 3; ++k) {
            const VertexId v = faces(Eigen::Index(f), k);
            p.lo = p.lo.cwiseMin(points.row(v).transpose());
            p.hi = p.hi.cwiseMax(points.row(v).transpose());
            if (!seen[std::size_t(v)]) {
                seen[std::size_t(v)] = 1;
                p.used.push_back(v);
            }
        }
    }
    for (Piece& p : all) std::sort(p.used.begin(), p.used.end());

    std::vector<std::int32_t> hosts(static_cast<std::size_t>(pieces));
    std::iota(hosts.begin(), hosts.end(), 0);
    const auto volume = [&](std::int32_t i) { return (all[std::size_t(i)].hi - all[std::size_t(i)].lo).prod(); };
    // Smallest boxes first, ties in piece order. A flat piece has volume 0 and comes before the
    // solid ones.
    std::stable_sort(hosts.begin(), hosts.end(), [&](std::int32_t a, std::int32_t b) { return volume(a) < volume(b); });

    const auto any_pending = [&] { return std::any_of(all.begin(), all.end(), [](const Piece& p) { return p.pending; }); };
    for (std::int32_t h : hosts) {
        if (!any_pending()) break;
        const Piece& host = all[std::size_t(h)];
        std::vector<std::int32_t> candidates;
        for (std::int32_t c = 0; c < pieces; ++c) {
            const Piece& p = all[std::size_t(c)];
            if (c == h || !p.pending) continue;
            // Boxes that touch still pass; the test only spares the ray test for pieces that
            // cannot be wholly inside.
            if ((p.lo.array() >= host.lo.array()).all() && (p.hi.array() <= host.hi.array()).all()) candidates.push_back(c);
        }
        if (candidates.empty()) continue;
        // Every candidate's samples tested in one pass over the host's faces.
        std::vector<std::vector<VertexId>> samples(candidates.size());
        std::size_t total = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& used = all[std::size_t(candidates[i])].used;
            const std::size_t k = used.size();
            const std::size_t s = std::min<std::size_t>(_CAVITY_SAMPLE_VERTS, k);
            for (std::size_t j = 0; j < s; ++j) {
                // Spreads the samples from the first to the last used vertex: with k = 100 and s =
                // 32, j = 1 takes index 99 / 31 = 3 and j = 31 takes 99. A single sample is
                // handled apart because s - 1 would be 0.
                const std::size_t at = s == 1 ? 0 : j * (k - 1) / (s - 1);
                if (samples[i].empty() || samples[i].back() != used[at]) samples[i].push_back(used[at]);
            }
            total += samples[i].size();
        }
        PointArray queries(static_cast<Eigen::Index>(total), 3);
        Eigen::Index row = 0;
        for (const auto& list : samples)
            for (VertexId v : list) queries.row(row++) = points.row(v);
        FaceArray host_faces(static_cast<Eigen::Index>(host.faces.size()), 3);
        // The host's faces keep their ids into the full point array, so no renumbering is needed.
        for (std::size_t i = 0; i < host.faces.size(); ++i) host_faces.row(Eigen::Index(i)) = faces.row(host.faces[i]);
        const Mask inside = _points_inside_surface(points, host_faces, queries);
        // Walks the answers in the order the queries were laid out, candidate by candidate.
        std::size_t at = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            std::size_t in = 0;
            for (std::size_t j = 0; j < samples[i].size(); ++j) in += inside[at++];
            // Of 32 samples, 16 inside are enough and 15 are not.
            if (samples[i].empty() || double(in) < _CAVITY_MIN_INSIDE * double(samples[i].size())) continue;
            Piece& p = all[std::size_t(candidates[i])];
            p.pending = false;
            // The whole piece is marked, including its faces that were not changed.
            for (FaceId f : p.faces) marks[std::size_t(f)] = 1;
        }
    }
    return marks;
}

}  // namespace morcela::smart_select
