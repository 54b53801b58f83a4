/*
 * Decimates a mesh with meshoptimizer and accepts the result only if its edges are no worse than
 * those of the input. A rejected attempt marks the points of overused edges, and the next starts
 * again from the original faces with these points held. After three rejections the caller gets no
 * value. An accepted face list is compacted into a mesh with just the points it uses.
 */
#include "simplify/sm_meshopt.hpp"

#include "core/log.hpp"
#include "geom/mesh_metrics.hpp"
#include "simplify/sm_mesh.hpp"

#include <meshoptimizer.h>

#include <algorithm>
#include <cfloat>
#include <stdexcept>
#include <string>
#include <vector>

namespace morcela::simplify {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.simplify.sm_meshopt"); }

// Builds a mesh from a flat list with three indices per face, so the input and each attempt are
// measured by the same report.
geom::EdgeReport report_of(const Eigen::MatrixX3d& points, const std::vector<unsigned>& indices) {
    geom::IndexedMesh mesh;
    mesh.V = points;
    mesh.F.resize(static_cast<Eigen::Index>(indices.size() / 3), 3);
    for (std::size_t i = 0; i < indices.size(); ++i)
        mesh.F(static_cast<Eigen::Index>(i / 3), static_cast<Eigen::Index>(i % 3)) = static_cast<int>(indices[i]);
    return geom::edge_report(mesh);
}

}  // namespace

std::optional<Decimated> _simplify_meshopt(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                           std::int64_t target, bool preserve_border) {
    const std::size_t n_points = static_cast<std::size_t>(points.rows());
    // meshoptimizer reads float positions. These serve the computation only; the returned points
    // are copied from the double input.
    std::vector<float> positions(n_points * 3);
    for (std::size_t i = 0; i < n_points; ++i)
        for (int c = 0; c < 3; ++c) positions[i * 3 + c] = static_cast<float>(points(static_cast<Eigen::Index>(i), c));
    // Faces with a repeated corner have no area: they are left out, as the edge collapse does.
    std::vector<unsigned> indices;
    indices.reserve(static_cast<std::size_t>(faces.rows()) * 3);
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const int a = faces(f, 0), b = faces(f, 1), c = faces(f, 2);
        // Negative values are ruled out first, because the cast to an unsigned type would turn
        // them into huge numbers.
        if (a < 0 || b < 0 || c < 0 || static_cast<std::size_t>(std::max({a, b, c})) >= n_points)
            throw std::invalid_argument("face " + std::to_string(f) + " refers to a missing point");
        if (a == b || b == c || a == c) continue;
        indices.insert(indices.end(), {unsigned(a), unsigned(b), unsigned(c)});
    }

    // A negative target becomes 0 before the cast, which would otherwise make it a huge count and
    // skip the simplification.
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(target, 0));
    // Stays the answer when the mesh already has no more faces than wanted; then only the faces
    // with repeated corners are gone.
    std::vector<unsigned> kept = indices;
    if (indices.size() / 3 > wanted) {
        // Measured after the faces with repeated corners were left out, so both reports cover
        // comparable lists.
        const geom::EdgeReport before = report_of(points, indices);
        // Points where a collapse left the surface non-manifold are held still in the next
        // round: the faces around them take copies of their own, which meshoptimizer never moves.
        std::vector<char> held(n_points, 0);
        bool any_held = false;
        for (int round = 0; round < 3; ++round) {
            // Each round starts from the full input, not from the rejected result. Only held
            // carries over, and it only grows.
            std::vector<unsigned> input = indices;
            std::vector<unsigned> original(n_points);
            for (std::size_t i = 0; i < n_points; ++i) original[i] = unsigned(i);
            std::vector<float> xyz = positions;
            if (any_held)
                for (unsigned& v : input)
                    if (held[v]) {
                        // Each corner at a held point gets its own copy, and original remembers
                        // its source. With 100 points, the first copy of point 7 gets index 100
                        // and original[100] is 7.
                        original.push_back(v);
                        xyz.insert(xyz.end(), {positions[3 * v], positions[3 * v + 1], positions[3 * v + 2]});
                        v = unsigned(original.size() - 1);
                    }
            // Sized for the case where nothing can be removed; the returned count then cuts it
            // down.
            std::vector<unsigned> out(input.size());
            // No error bound: the face count alone stops it, as the edge collapse's stop does.
            const std::size_t n_out = meshopt_simplify(
                out.data(), input.data(), input.size(), xyz.data(), original.size(), sizeof(float) * 3, wanted * 3,
                FLT_MAX, preserve_border || any_held ? unsigned(meshopt_SimplifyLockBorder) : 0u, nullptr);
            out.resize(n_out);
            // Copies turn back into their source points before any check, so the reports see the
            // faces joined again.
            for (unsigned& v : out) v = original[v];
            // A collapse may fold two triangles onto one another: such pairs go, as after any decimation.
            Eigen::MatrixX3i result(static_cast<Eigen::Index>(n_out / 3), 3);
            for (std::size_t i = 0; i < n_out; ++i)
                result(static_cast<Eigen::Index>(i / 3), static_cast<Eigen::Index>(i % 3)) = static_cast<int>(out[i]);
            // Removing folds may open new borders, so it comes before the report that judges the
            // result.
            const DedupStats folds = _drop_duplicate_triangles(points, result).second;
            if (folds.removed > 0) {
                std::vector<unsigned> unfolded;
                unfolded.reserve(out.size());
                for (std::size_t f = 0; f < folds.keep.size(); ++f)
                    if (folds.keep[f]) unfolded.insert(unfolded.end(), out.begin() + 3 * f, out.begin() + 3 * f + 3);
                out = std::move(unfolded);
            }
            const geom::EdgeReport after = report_of(points, out);
            // The input is the measure, not a perfect surface: a mesh with 12 boundary edges may
            // come back with up to 12. Degenerate faces are refused outright.
            if (after.boundary <= before.boundary && after.non_manifold <= before.non_manifold &&
                after.misoriented <= before.misoriented && after.degenerate_faces == 0) {
                if (folds.removed > 0) logger().info("meshoptimizer folded ", folds.removed, " triangle(s): removed");
                kept = std::move(out);
                break;
            }
            logger().info("meshoptimizer's result is less closed than its input (boundary ", before.boundary, " -> ",
                          after.boundary, ", non-manifold ", before.non_manifold, " -> ", after.non_manifold,
                          ", misoriented ", before.misoriented, " -> ", after.misoriented, ")");
            // The third attempt was the last. No value means that no acceptable result was found,
            // not that the mesh is empty.
            if (round == 2) return std::nullopt;
            // The points of every edge used by more than two faces are held in the next round.
            std::vector<std::uint64_t> edges;
            edges.reserve(out.size());
            for (std::size_t f = 0; f + 2 < out.size(); f += 3)
                for (int k = 0; k < 3; ++k) {
                    const unsigned a = out[f + k], b = out[f + (k + 1) % 3];
                    // The smaller index goes into the upper 32 bits, so both directions of an edge
                    // give the same key: 5 to 2 and 2 to 5 both become (2, 5).
                    edges.push_back((std::uint64_t(std::min(a, b)) << 32) | std::max(a, b));
                }
            std::sort(edges.begin(), edges.end());
            for (std::size_t i = 0; i < edges.size();) {
                std::size_t j = i;
                while (j < edges.size() && edges[j] == edges[i]) ++j;
                // After sorting, the length of a run is the number of faces on that edge. Two is
                // the normal case; from three on, both end points are held.
                if (j - i > 2) {
                    held[edges[i] >> 32] = held[edges[i] & 0xffffffffu] = 1;
                    any_held = true;
                }
                i = j;
            }
        }
    }

    // The used points in input order.
    std::vector<std::int64_t> row(n_points, -1);
    // In row, -1 means unused and 0 marks a used point until the next loop replaces the mark with
    // its new number. Used points 2, 5 and 7 become 0, 1 and 2.
    for (const unsigned v : kept) row[v] = 0;
    Decimated out;
    std::int64_t n_out = 0;
    for (std::size_t i = 0; i < n_points; ++i)
        if (row[i] == 0) row[i] = n_out++;
    out.points.resize(n_out, 3);
    // The points keep their exact double coordinates, since simplification selects among the
    // existing points and creates none.
    for (std::size_t i = 0; i < n_points; ++i)
        if (row[i] >= 0) out.points.row(row[i]) = points.row(static_cast<Eigen::Index>(i));
    out.faces.resize(static_cast<Eigen::Index>(kept.size() / 3), 3);
    for (std::size_t i = 0; i < kept.size(); ++i)
        out.faces(static_cast<Eigen::Index>(i / 3), static_cast<Eigen::Index>(i % 3)) = row[kept[i]];
    return out;
}

}  // namespace morcela::simplify
