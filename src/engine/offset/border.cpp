/*
 * Finds the border of a triangle patch and computes, for its points, a smoothed direction leading
 * away from the patch. Edges belonging to exactly one face are chained into loops, and the face of
 * each is remembered. The field then takes a tangent from the loop neighbours, crosses it with the
 * point normal, and uses the remembered face to choose the side before smoothing along the loop.
 * Loops and edge faces must therefore come from the same F that is passed to the field.
 */
#include "offset/border.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace morcela::offset {

using Eigen::Vector3d;
using V3s = std::vector<Vector3d>;

namespace {

Vector3d row(const Eigen::MatrixX3d& m, Eigen::Index i) { return m.row(i).transpose(); }

}  // namespace

// Counts the faces on each edge, keeps the edges with a count of one, and walks them end to end.
// An edge shared by three or more faces is not border either.
BorderLoops _border_loops(const Eigen::MatrixX3i& F) {
    BorderLoops out;
    std::map<EdgeKey, int> count;
    std::vector<std::pair<EdgeKey, int>> met;  // edges in the order met, with their face
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const EdgeKey e = key_of(F(f, k), F(f, (k + 1) % 3));
            // Recorded at the first meeting only, so for an edge that ends with a count of one,
            // the face kept is its sole face.
            if (count[e]++ == 0) met.push_back({{F(f, k), F(f, (k + 1) % 3)}, int(f)});
        }
    std::vector<std::pair<int, int>> border;  // directed as met
    // Point to the positions in border of the edges touching it, entered at both ends so the walk
    // can go through an edge either way.
    std::unordered_map<int, std::vector<std::size_t>> at;
    for (const auto& [e, f] : met) {
        const EdgeKey k = key_of(e.first, e.second);
        if (count[k] != 1) continue;
        out.edge_face.emplace(k, f);
        at[e.first].push_back(border.size());
        at[e.second].push_back(border.size());
        border.push_back(e);
    }
    std::vector<char> used(border.size(), 0);
    for (std::size_t s = 0; s < border.size(); ++s) {
        if (used[s]) continue;
        used[s] = 1;
        BorderLoop loop;
        const int start = border[s].first;
        loop.points = {start, border[s].second};
        int cur = border[s].second;
        while (true) {
            std::size_t next = border.size();
            for (const std::size_t e : at[cur])
                if (!used[e]) {
                    next = e;
                    break;
                }
            // A dead end: the chain is stored with closed left false.
            if (next == border.size()) break;
            used[next] = 1;
            const int other = border[next].first == cur ? border[next].second : border[next].first;
            // The start is not repeated: edges 0-1, 1-2 and 2-0 give the points 0, 1, 2 and closed
            // set.
            if (other == start) {
                loop.closed = true;
                break;
            }
            loop.points.push_back(other);
            cur = other;
        }
        out.loops.push_back(std::move(loop));
    }
    return out;
}

BorderOutField _border_out_field(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const Eigen::MatrixX3d& fn,
                                 const BorderLoops& bl) {
    // Sum of unit normals per point, so large and small faces weigh the same; a face with a zero
    // normal adds nothing.
    Eigen::MatrixX3d vsum = Eigen::MatrixX3d::Zero(V.rows(), 3);
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        Vector3d n = fn.row(f).transpose();
        const double len = n.norm();
        if (len > 0) n /= len;
        for (int k = 0; k < 3; ++k) vsum.row(F(f, k)) += n.transpose();
    }
    auto centre = [&](int f) { return Vector3d((row(V, F(f, 0)) + row(V, F(f, 1)) + row(V, F(f, 2))) / 3.0); };
    BorderOutField field;
    for (const BorderLoop& loop : bl.loops) {
        const std::size_t n = loop.points.size();
        if (n < 2) continue;
        V3s outs(n), norms(n);
        for (std::size_t i = 0; i < n; ++i) {
            const int p = loop.points[i];
            Vector3d nrm = vsum.row(p).transpose();
            nrm = nrm.norm() < 1e-9 ? Vector3d(0, 0, 1) : Vector3d(nrm.normalized());
            Vector3d prev, next;
            // A closed loop wraps around; the ends of an open one use the point itself in place of
            // the missing neighbour, giving a one-sided tangent.
            if (loop.closed) {
                prev = row(V, loop.points[(i + n - 1) % n]);
                next = row(V, loop.points[(i + 1) % n]);
            } else {
                prev = row(V, loop.points[i == 0 ? i : i - 1]);
                next = row(V, loop.points[i + 1 == n ? i : i + 1]);
            }
            Vector3d tan = next - prev;
            tan = tan.norm() < 1e-12 ? Vector3d(1, 0, 0) : Vector3d(tan.normalized());
            // Lies in the surface and across the border, but its sign depends on the walking
            // direction and is settled below.
            Vector3d out = tan.cross(nrm);
            out = out.norm() < 1e-12 ? Vector3d(0, 0, 1) : Vector3d(out.normalized());
            // Away from the face of the border edge beside the point, told by the edge walked
            // along the face's winding (the face lies on its left). The face centre seen from
            // the point is no guide on a zigzag border: there the walking direction and the
            // edge differ, and the smoothing below would average opposite vectors.
            const bool ahead = loop.closed || i + 1 < n;
            const int a = ahead ? p : loop.points[i - 1], b = ahead ? loop.points[(i + 1) % n] : p;
            const auto it = bl.edge_face.find(key_of(a, b));
            if (it != bl.edge_face.end()) {
                const int f = it->second;
                bool along = false;
                // Normal cross edge points to the left of the edge: (0, 0, 1) x (1, 0, 0) = (0, 1,
                // 0). When the face runs from b to a instead, its inside is on the other side,
                // hence the negation.
                for (int c = 0; c < 3; ++c) along = along || (F(f, c) == a && F(f, (c + 1) % 3) == b);
                Vector3d inward = Vector3d(fn.row(f).transpose()).cross(row(V, b) - row(V, a));
                if (!along) inward = -inward;
                // A zero-length edge or a zero normal gives no side, so the face centre decides
                // after all.
                if (inward.norm() < 1e-12) inward = centre(f) - row(V, p);
                if (out.dot(inward) > 0) out = -out;
            }
            outs[i] = out;
            norms[i] = nrm;
        }
        // The averaging below wraps around the loop; holding two points at each end keeps one end
        // of an open chain from mixing with the other.
        const bool pin_ends = !loop.closed && n > 4;
        for (int pass = 0; pass < 5; ++pass) {
            // Written apart from outs so that a pass reads only the results of the one before.
            V3s next(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (pin_ends && (i < 2 || i + 2 >= n)) {
                    next[i] = outs[i];
                    continue;
                }
                Vector3d s = Vector3d::Zero();
                // Adding 3 * n keeps the index from going negative: with n = 10, i = 0 and d = -2
                // it is 28 % 10 = 8.
                for (int d = -2; d <= 2; ++d) s += outs[std::size_t(std::ptrdiff_t(i + 3 * n) + d) % n];
                const double len = s.norm();
                // Vectors that cancel out have no mean direction, so the point keeps its own.
                next[i] = len > 1e-12 ? Vector3d(s / len) : outs[i];
            }
            outs.swap(next);
        }
        for (std::size_t i = 0; i < n; ++i) {
            field.point.push_back(loop.points[i]);
            field.out.push_back(outs[i]);
            field.normal.push_back(norms[i]);
        }
    }
    return field;
}

}  // namespace morcela::offset
