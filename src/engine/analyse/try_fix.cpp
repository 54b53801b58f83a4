/*
 * Two mesh repairs that return a new vertex and face set and leave the input as it was. The first
 * cuts out connected groups of listed foldover faces and closes each hole with a patch, accepting
 * a group as a whole or leaving it alone. The second splits vertices where separate fans of faces
 * meet in one point, giving every fan after the first its own slightly shifted copy. Both validate
 * the mesh first, append new points after the input ones so that input vertex ids stay valid, and
 * hand back an unchanged result when nothing could be done. Kept or untouched faces come first in
 * the output and replaced or moved ones last.
 */
#include "analyse/try_fix.hpp"

#include "analyse/detectors.hpp"
#include "core/log.hpp"
#include "geom/components.hpp"
#include "geom/direct_patch.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace morcela::analyse {

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.try_fix"); }

using Key = std::uint64_t;

// The smaller id goes into the high 32 bits, so both directions of an edge give one key: (7, 3)
// and (3, 7) both become (3 << 32) | 7. This needs non-negative ids below 2^32, which check_mesh
// ensures for input vertices.
Key edge_key(std::int64_t a, std::int64_t b) {
    const auto lo = std::uint64_t(std::min(a, b)), hi = std::uint64_t(std::max(a, b));
    return (lo << 32) | hi;
}

// The vertex limit keeps input ids within int, which the face matrix stores, and within the 32-bit
// halves of an edge key. The row test comes first because minCoeff and maxCoeff may not be called
// on an empty matrix.
void check_mesh(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F) {
    if (V.rows() >= std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument("too many vertices");
    if (F.rows() > 0 && (F.minCoeff() < 0 || F.maxCoeff() >= V.rows()))
        throw std::invalid_argument("a face refers to a missing vertex");
}

// Colours whose count differs from the vertex count are dropped without an error, so later code
// can index them by vertex id unchecked.
std::optional<std::vector<Rgba>> usable_colours(const Eigen::MatrixX3d& V, const std::optional<std::vector<Rgba>>& c) {
    if (c && Eigen::Index(c->size()) == V.rows()) return c;
    return std::nullopt;
}

FixResult unchanged(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, std::optional<std::vector<Rgba>> colours,
                    std::int64_t left) {
    FixResult out;
    out.V = V;
    out.F = F;
    out.colors = std::move(colours);
    out.n_left = left;
    out.keep_mask.assign(std::size_t(F.rows()), 1);
    return out;
}

// A triangle with almost no area gives the zero vector. It then adds nothing to a sum of normals,
// and its dot product with a reference is 0, which counts as not reversed.
Eigen::Vector3d unit_normal(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2) {
    const Eigen::Vector3d n = (p1 - p0).cross(p2 - p0);
    const double len = n.norm();
    return len > 1e-12 ? Eigen::Vector3d(n / len) : Eigen::Vector3d::Zero();
}

// Every undirected edge of the mesh with the faces that carry it, sorted by key.
class EdgeFaces {
public:
    // Each face adds three entries, so an edge shared by two faces occupies two neighbouring
    // entries after sorting. Ties are broken by face index, which makes for_faces visit the faces
    // of an edge in ascending order.
    explicit EdgeFaces(const Eigen::MatrixX3i& F) {
        entries_.reserve(std::size_t(F.rows()) * 3);
        for (Eigen::Index f = 0; f < F.rows(); ++f)
            for (int c = 0; c < 3; ++c) entries_.push_back({edge_key(F(f, c), F(f, (c + 1) % 3)), std::uint32_t(f)});
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.face < b.face; });
    }
    // Binary search finds the first entry of the key and the walk stops at the first different
    // key; an edge the mesh lacks simply calls nothing.
    template <typename Fn> void for_faces(Key key, Fn&& fn) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key, [](const Entry& e, Key k) { return e.key < k; });
        for (; it != entries_.end() && it->key == key; ++it) fn(std::int64_t(it->face));
    }

private:
    struct Entry {
        Key key;
        std::uint32_t face;
    };
    std::vector<Entry> entries_;
};


// Connected groups of foldover faces over shared edges, each ascending, in the order of their
// first face in the given list.
std::vector<std::vector<std::int64_t>> group_foldovers(const Eigen::MatrixX3i& F, const EdgeFaces& edges,
                                                       const std::vector<std::int64_t>& ids) {
    // Repeated ids collapse here. With ids 9, 4, 9, 5 and faces 4 and 5 sharing an edge, unique is
    // 9, 4, 5 and the groups come out as {9} and {4, 5}.
    std::vector<std::int64_t> unique;
    std::unordered_map<std::int64_t, std::size_t> local;
    for (auto f : ids)
        if (local.emplace(f, unique.size()).second) unique.push_back(f);
    geom::UnionFind uf(unique.size());
    for (std::size_t i = 0; i < unique.size(); ++i)
        for (int c = 0; c < 3; ++c)
            edges.for_faces(edge_key(F(unique[i], c), F(unique[i], (c + 1) % 3)), [&](std::int64_t g) {
                // Neighbours outside the list are ignored, so two listed faces joined merely
                // through an unlisted one stay in separate groups. A face also finds itself here,
                // which changes nothing.
                if (auto it = local.find(g); it != local.end()) uf.unite(i, it->second);
            });
    std::vector<std::vector<std::int64_t>> groups;
    std::unordered_map<std::size_t, std::size_t> group_of_root;
    for (std::size_t i = 0; i < unique.size(); ++i) {
        const auto [it, fresh] = group_of_root.emplace(uf.find(i), groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(unique[i]);
    }
    for (auto& g : groups) std::sort(g.begin(), g.end());
    return groups;
}

// The group's border as simple loops of vertex ids; none when it is closed, when loops touch
// at a vertex or a loop has fewer than 3 vertices.
std::optional<std::vector<std::vector<std::int64_t>>> boundary_loops(const Eigen::MatrixX3i& F,
                                                                     const std::vector<std::int64_t>& group) {
    // An edge used once within the group lies on its border, whatever the rest of the mesh does
    // there. For faces (0, 1, 2) and (0, 2, 3), edge 0-2 counts twice and drops out, and the walk
    // below yields the loop 0, 1, 2, 3.
    std::map<Key, int> uses;
    for (auto f : group)
        for (int c = 0; c < 3; ++c) ++uses[edge_key(F(f, c), F(f, (c + 1) % 3))];
    std::map<std::int64_t, std::vector<std::int64_t>> next;
    for (const auto& [key, n] : uses)
        if (n == 1) {
            const auto a = std::int64_t(key >> 32), b = std::int64_t(key & 0xffffffffu);
            next[a].push_back(b);
            next[b].push_back(a);
        }
    if (next.empty()) return std::nullopt;
    // Two border neighbours per vertex make the walk unambiguous. Four would mean that loops touch
    // there, and the group is then refused rather than split by guesswork.
    for (const auto& [v, around] : next)
        if (around.size() != 2) return std::nullopt;
    std::vector<std::vector<std::int64_t>> loops;
    std::map<std::int64_t, bool> seen;
    // The map is ordered by vertex id, so a loop starts at its lowest vertex and the result is
    // repeatable. The direction of the walk ignores the winding of the faces; group_patch settles
    // orientation afterwards.
    for (const auto& [start, around] : next) {
        if (seen[start]) continue;
        std::vector<std::int64_t> loop{start};
        seen[start] = true;
        std::int64_t prev = start, cur = around[0];
        while (cur != start) {
            if (seen[cur]) return std::nullopt;
            seen[cur] = true;
            loop.push_back(cur);
            const auto& n = next[cur];
            // Going on to the neighbour that is not the one just left keeps the walk from turning
            // back.
            const std::int64_t step = n[0] == prev ? n[1] : n[0];
            prev = cur;
            cur = step;
        }
        // A face that repeats a vertex, such as (a, a, b), can leave the border edge a-a, whose
        // walk ends at once with a loop of one vertex.
        if (loop.size() < 3) return std::nullopt;
        loops.push_back(std::move(loop));
    }
    return loops;
}

}  // namespace

std::int64_t FixResult::kept_count() const {
    return std::count_if(keep_mask.begin(), keep_mask.end(), [](std::uint8_t k) { return k != 0; });
}

// Colours are packed into 24-bit numbers and sorted, so equal ones form runs and the longest run
// wins. With two of (255, 0, 0) and two of (0, 0, 255) the result is (0, 0, 255), the smaller
// packed value. An empty list gives black.
std::array<std::uint8_t, 3> most_frequent_rgb(const std::vector<std::array<std::uint8_t, 3>>& colours) {
    if (colours.empty()) return {0, 0, 0};
    std::vector<std::uint32_t> packed;
    packed.reserve(colours.size());
    for (const auto& c : colours) packed.push_back((std::uint32_t(c[0]) << 16) | (std::uint32_t(c[1]) << 8) | c[2]);
    std::sort(packed.begin(), packed.end());
    std::uint32_t best = packed.front();
    std::size_t best_n = 0;
    for (std::size_t i = 0; i < packed.size();) {
        std::size_t j = i;
        while (j < packed.size() && packed[j] == packed[i]) ++j;
        if (j - i > best_n) best = packed[i], best_n = j - i;  // ascending: the first of equals wins
        i = j;
    }
    return {std::uint8_t(best >> 16), std::uint8_t(best >> 8), std::uint8_t(best)};
}

namespace {

// One repair of foldover groups: each group accepted adds its patch triangles and points.
struct FoldoverRepair {
    // Mesh, colours and edge table are held by reference and must outlive this object. Every face
    // starts out as kept.
    FoldoverRepair(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const std::optional<std::vector<Rgba>>& colours,
                   const EdgeFaces& edges)
        : V(V), F(F), colours(colours), edges(edges), n_input(V.rows()), keep(std::size_t(F.rows()), 1) {}

    const Eigen::MatrixX3d& V;
    const Eigen::MatrixX3i& F;
    const std::optional<std::vector<Rgba>>& colours;
    const EdgeFaces& edges;
    const std::int64_t n_input;
    // Points, colours and patches of accepted groups. Point k here has the vertex id n_input + k,
    // so entries may only be appended.
    std::vector<Eigen::Vector3d> new_points;
    std::vector<Rgba> new_colours;
    std::vector<std::array<std::int64_t, 3>> patches;
    // Inner edges between input points used by accepted patches. The edge table describes the
    // input mesh alone, so without this set two patches could run over the same edge unnoticed.
    std::unordered_set<Key> accepted_inner;
    std::vector<std::uint8_t> keep;
    // Points and colours of the group being patched, not yet accepted.
    std::vector<Eigen::Vector3d> pending_points;
    std::vector<Rgba> pending_colours;

    // Ids run through the input points, then the accepted new ones, then the pending ones. With
    // 100 input, 3 accepted and 2 pending points, id 104 gives k = 4 and so pending point 1.
    Eigen::Vector3d position(std::int64_t id) const {
        if (id < n_input) return V.row(id).transpose();
        const auto k = std::size_t(id - n_input);
        return k < new_points.size() ? new_points[k] : pending_points[k - new_points.size()];
    }

    // The triangles that close one boundary loop: the loop itself for three points, else a
    // direct patch whose points on the loop take the loop's ids and whose others are new
    // points of the loop's colour; none when the patch fails or misses a loop point.
    std::optional<std::vector<std::array<std::int64_t, 3>>> loop_patch(const std::vector<std::int64_t>& loop,
                                                                       const Rgba& loop_rgba) {
        const std::size_t n = loop.size();
        std::vector<std::array<std::int64_t, 3>> loop_tris;
        if (n == 3) {
            loop_tris.push_back({loop[0], loop[1], loop[2]});
            return loop_tris;
        }
        Eigen::MatrixX3d pts(Eigen::Index(n), 3);
        double shortest = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            pts.row(Eigen::Index(i)) = V.row(loop[i]);
            const double len = (V.row(loop[i]) - V.row(loop[(i + 1) % n])).norm();
            if (len > 0) shortest = std::min(shortest, len);
        }
        // Just under half the shortest loop edge, so a patch point cannot be in reach of both ends
        // of a loop edge with length: for a shortest edge of 2 mm the reach is 0.98 mm. Edges of
        // zero length are left out, as they would shrink the reach to nothing; if no edge has
        // length, a tiny fixed reach is used.
        const double match = std::isfinite(shortest) ? 0.49 * shortest : 1e-6;
        const auto patch = geom::try_build_direct_triangle_patch(pts);
        if (!patch.ok()) return std::nullopt;
        // A patch point gets its id when a triangle first uses it, and -1 marks one not yet seen.
        // Points shared by several triangles are therefore added once, and unused ones not at all.
        std::vector<std::int64_t> id_of(std::size_t(patch.points.rows()), -1);
        std::vector<std::uint8_t> matched(n, 0);
        bool ok = true;
        for (Eigen::Index t = 0; t < patch.triangles.rows() && ok; ++t) {
            std::array<std::int64_t, 3> tri{};
            for (int c = 0; c < 3; ++c) {
                const auto p = std::size_t(patch.triangles(t, c));
                if (id_of[p] < 0) {
                    std::size_t best = 0;
                    double best_d = std::numeric_limits<double>::infinity();
                    for (std::size_t i = 0; i < n; ++i) {
                        const double d = (patch.points.row(Eigen::Index(p)) - V.row(loop[i])).norm();
                        if (d < best_d) best_d = d, best = i;
                    }
                    if (best_d <= match) {
                        id_of[p] = loop[best];
                        matched[best] = 1;
                    } else {
                        // The id must be taken before the push: the current count of accepted and
                        // pending points is exactly the slot the new point will fill.
                        id_of[p] = n_input + std::int64_t(new_points.size() + pending_points.size());
                        pending_points.push_back(patch.points.row(Eigen::Index(p)).transpose());
                        pending_colours.push_back(loop_rgba);
                    }
                }
                tri[std::size_t(c)] = id_of[p];
            }
            // Two patch points on one loop vertex would give a flat triangle.
            if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) ok = false;
            loop_tris.push_back(tri);
        }
        // A loop vertex that no patch point matched would leave the patch detached from the kept
        // mesh there, so the whole patch is refused. Points already pending are discarded when
        // fix_group clears the lists for the next group.
        if (!ok || std::count(matched.begin(), matched.end(), 1) != std::ptrdiff_t(n)) return std::nullopt;
        return loop_tris;
    }

    // The patch of a group: every boundary loop closed, its triangles turned along the normals
    // of the kept faces around the loop; none when a loop cannot be closed.
    std::optional<std::vector<std::array<std::int64_t, 3>>> group_patch(
        const std::vector<std::vector<std::int64_t>>& loops, const std::unordered_set<std::int64_t>& in_group) {
        std::vector<std::array<std::int64_t, 3>> tris;
        for (const auto& loop : loops) {
            const std::size_t n = loop.size();
            // Sums the unit normals of faces outside the group that carry a loop edge, so large
            // and small neighbours weigh the same. If there are none, or they cancel out, no
            // reference exists and the triangles keep the winding the patch gave them.
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (std::size_t i = 0; i < n; ++i)
                edges.for_faces(edge_key(loop[i], loop[(i + 1) % n]), [&](std::int64_t g) {
                    if (!in_group.count(g))
                        sum += unit_normal(V.row(F(g, 0)).transpose(), V.row(F(g, 1)).transpose(), V.row(F(g, 2)).transpose());
                });
            const bool has_ref = sum.norm() > 1e-9;
            const Eigen::Vector3d ref = has_ref ? Eigen::Vector3d(sum.normalized()) : Eigen::Vector3d::Zero();
            Rgba loop_rgba{0, 0, 0, 255};
            if (colours) {
                // New points get the most frequent colour on the loop rather than a blend, so no
                // colour foreign to the loop appears. Alpha is set to 255 whatever the loop
                // vertices have.
                std::vector<std::array<std::uint8_t, 3>> rgb;
                for (auto v : loop) rgb.push_back({(*colours)[v][0], (*colours)[v][1], (*colours)[v][2]});
                const auto dom = most_frequent_rgb(rgb);
                loop_rgba = {dom[0], dom[1], dom[2], 255};
            }
            auto loop_tris = loop_patch(loop, loop_rgba);
            if (!loop_tris) return std::nullopt;
            for (auto& tri : *loop_tris) {
                if (has_ref) {
                    const Eigen::Vector3d nrm = unit_normal(position(tri[0]), position(tri[1]), position(tri[2]));
                    // Swapping two corners reverses the normal without changing the triangle's
                    // place. The test runs per triangle against one reference for the loop.
                    if (nrm.dot(ref) < 0) std::swap(tri[1], tri[2]);
                }
                tris.push_back(tri);
            }
        }
        return tris;
    }

    // Whether the group's patch would reuse an edge or a face of the kept mesh, or an inner edge
    // of a patch accepted before; inner receives the patch's inner edges between input points.
    bool clashes(const std::vector<std::array<std::int64_t, 3>>& tris, const std::unordered_set<std::int64_t>& in_group,
                 const std::unordered_set<Key>& loop_edges, std::vector<Key>& inner) const {
        bool clash = false;
        for (const auto& tri : tris) {
            // A triangle with a new point cannot equal an input face, so the duplicate test is
            // needed just for three input points. It looks up one edge and compares the third
            // corner, which finds the same face in either winding.
            const bool all_existing = tri[0] < n_input && tri[1] < n_input && tri[2] < n_input;
            if (all_existing)
                edges.for_faces(edge_key(tri[0], tri[1]), [&](std::int64_t g) {
                    if (in_group.count(g)) return;
                    for (int c = 0; c < 3; ++c)
                        if (F(g, c) == tri[2]) clash = true;
                });
            for (int c = 0; c < 3 && !clash; ++c) {
                const auto a = tri[std::size_t(c)], b = tri[std::size_t((c + 1) % 3)];
                if (a >= n_input || b >= n_input) continue;
                const Key key = edge_key(a, b);
                // Loop edges are where the patch is meant to meet the kept faces, so sharing them
                // is no clash. Any other edge between input points would gain extra faces if a
                // face outside the group already carried it.
                if (loop_edges.count(key)) continue;
                inner.push_back(key);
                if (accepted_inner.count(key)) clash = true;
                // The lookup covers the input mesh, so a face of another group counts as present
                // even if that group has already been replaced.
                edges.for_faces(key, [&](std::int64_t g) {
                    if (!in_group.count(g)) clash = true;
                });
            }
            if (clash) break;
        }
        return clash;
    }

    // One group replaced by its patch when it has one that clashes with nothing; false when
    // the group is left intact.
    bool fix_group(const std::vector<std::int64_t>& group, int max_group_faces) {
        if (std::int64_t(group.size()) > max_group_faces) return false;
        const auto loops = boundary_loops(F, group);
        if (!loops) return false;
        const std::unordered_set<std::int64_t> in_group(group.begin(), group.end());
        std::unordered_set<Key> loop_edges;
        for (const auto& loop : *loops)
            for (std::size_t i = 0; i < loop.size(); ++i) loop_edges.insert(edge_key(loop[i], loop[(i + 1) % loop.size()]));
        pending_points.clear();
        pending_colours.clear();
        const auto tris = group_patch(*loops, in_group);
        if (!tris) return false;
        std::vector<Key> inner;
        if (clashes(*tris, in_group, loop_edges, inner)) {
            log().info("Try to fix: group of ", group.size(),
                       " foldover faces left intact (its patch would reuse an edge or a face of the kept mesh)");
            return false;
        }
        for (auto f : group) keep[std::size_t(f)] = 0;
        patches.insert(patches.end(), tris->begin(), tris->end());
        // Appending the pending points in order, right after the accepted ones, keeps the ids
        // already written into the patch triangles correct.
        new_points.insert(new_points.end(), pending_points.begin(), pending_points.end());
        new_colours.insert(new_colours.end(), pending_colours.begin(), pending_colours.end());
        accepted_inner.insert(inner.begin(), inner.end());
        return true;
    }

    // The input's points then the new ones; the kept faces then the patches.
    FixResult result(std::int64_t fixed, std::int64_t left) {
        FixResult out;
        out.n_fixed = fixed;
        out.n_left = left;
        out.keep_mask = std::move(keep);
        out.V.resize(n_input + Eigen::Index(new_points.size()), 3);
        out.V.topRows(n_input) = V;
        for (std::size_t i = 0; i < new_points.size(); ++i) out.V.row(n_input + Eigen::Index(i)) = new_points[i].transpose();
        const std::int64_t kept = out.kept_count();
        out.F.resize(kept + Eigen::Index(patches.size()), 3);
        Eigen::Index row = 0;
        for (Eigen::Index f = 0; f < F.rows(); ++f)
            if (out.keep_mask[std::size_t(f)]) out.F.row(row++) = F.row(f);
        for (const auto& tri : patches) {
            for (int c = 0; c < 3; ++c) out.F(row, c) = int(tri[std::size_t(c)]);
            ++row;
        }
        if (colours) {
            out.colors = *colours;
            out.colors->insert(out.colors->end(), new_colours.begin(), new_colours.end());
        }
        return out;
    }
};

}  // namespace

// Groups are tried in turn and the outcome can depend on their order, since an accepted patch can
// make a later one clash. n_fixed and n_left count groups, not faces. A face id outside the mesh
// throws before any work is done.
FixResult repair_foldovers(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F,
                           const std::optional<std::vector<Rgba>>& vertex_colors,
                           const std::vector<std::int64_t>& foldover_indices, int max_group_faces) {
    check_mesh(V, F);
    for (auto f : foldover_indices)
        if (f < 0 || f >= F.rows()) throw std::invalid_argument("foldover face id outside the mesh");
    const auto colours = usable_colours(V, vertex_colors);
    const EdgeFaces edges(F);
    const auto groups = group_foldovers(F, edges, foldover_indices);
    if (groups.empty()) return unchanged(V, F, colours, 0);

    FoldoverRepair repair(V, F, colours, edges);
    std::int64_t fixed = 0, left = 0;
    for (const auto& group : groups) {
        if (repair.fix_group(group, max_group_faces))
            ++fixed;
        else
            ++left;
    }
    if (fixed == 0) return unchanged(V, F, colours, left);
    return repair.result(fixed, left);
}

// Faces around a pinched vertex are sorted into fans; the first keeps the vertex and the others
// move to copies shifted by offset_mm towards their own centre. No face is added or removed. Ids
// supplied by the caller are handled in the given order, detected ones in ascending order.
FixResult unpinch(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F_in,
                  const std::optional<std::vector<Rgba>>& vertex_colors,
                  const std::optional<std::vector<std::int64_t>>& pinched_ids, double offset_mm) {
    check_mesh(V, F_in);
    const auto colours = usable_colours(V, vertex_colors);
    std::vector<std::int64_t> pinched = pinched_ids ? *pinched_ids : pinched_vertices(F_in, V.rows());
    if (!pinched_ids) std::sort(pinched.begin(), pinched.end());
    for (auto v : pinched)
        if (v < 0 || v >= V.rows()) throw std::invalid_argument("pinched vertex id outside the mesh");
    if (pinched.empty()) return unchanged(V, F_in, colours, 0);

    // Candidate faces, by pinched vertex, in ascending face order.
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> faces_of;
    // Faces are visited in ascending order, so comparing with the last entry is enough to list a
    // face once even if it repeats the vertex. The lists stay valid during the splitting, which
    // rewrites corner ids but never face indices.
    for (auto v : pinched) faces_of.emplace(v, std::vector<std::int64_t>{});
    for (Eigen::Index f = 0; f < F_in.rows(); ++f)
        for (int c = 0; c < 3; ++c)
            if (auto it = faces_of.find(F_in(f, c)); it != faces_of.end() &&
                                                    (it->second.empty() || it->second.back() != std::int64_t(f)))
                it->second.push_back(std::int64_t(f));

    Eigen::MatrixX3i F = F_in;
    std::vector<Eigen::Vector3d> copies;
    std::vector<std::int64_t> copy_of;  // the vertex each copy copies
    std::vector<std::uint8_t> moved(std::size_t(F.rows()), 0);
    std::int64_t fixed = 0, left = 0;
    const std::int64_t n_input = V.rows();
    // Maps a copy back to the input vertex it stands for, because V has no row for the ids of
    // copies.
    const auto original = [&](std::int64_t id) { return id < n_input ? id : copy_of[std::size_t(id - n_input)]; };

    for (auto v : pinched) {
        const auto& faces = faces_of[v];
        // Fans: faces joined through an edge from v (another shared vertex), as the faces are now.
        geom::UnionFind uf(faces.size());
        std::map<std::int64_t, std::size_t> first_with;
        for (std::size_t i = 0; i < faces.size(); ++i)
            for (int c = 0; c < 3; ++c) {
                const std::int64_t w = F(faces[i], c);
                if (w == v) continue;
                const auto [it, fresh] = first_with.emplace(w, i);
                if (!fresh) uf.unite(i, it->second);
            }
        std::map<std::size_t, std::vector<std::int64_t>> fans;  // lowest member -> faces
        // The root a union-find picks depends on its merging. Keying fans by their lowest member
        // instead makes the order fixed, and the fan with the lowest face index is the one that
        // keeps v.
        std::unordered_map<std::uint32_t, std::size_t> lowest_of_root;
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const auto root = uf.find(static_cast<std::uint32_t>(i));
            fans[lowest_of_root.emplace(root, i).first->second].push_back(faces[i]);
        }
        // A vertex with a single fan, or no faces, has nothing to split and counts neither as
        // fixed nor as left.
        if (fans.size() < 2) continue;
        bool all = true;
        bool first = true;
        for (const auto& [root, fan] : fans) {
            if (first) {
                first = false;
                continue;
            }
            std::vector<std::int64_t> ids;
            for (auto f : fan)
                for (int c = 0; c < 3; ++c) ids.push_back(F(f, c));
            // Corners shared by neighbouring faces are reduced to one, so the centre is the mean
            // of distinct vertices, v among them. For one face with v at (0, 0, 0) and corners (3,
            // 0, 0) and (0, 3, 0) the centre is (1, 1, 0), and an offset of 0.1 puts the copy near
            // (0.071, 0.071, 0).
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            Eigen::Vector3d centre = Eigen::Vector3d::Zero();
            for (auto id : ids) centre += V.row(original(id)).transpose();
            centre /= double(ids.size());
            const Eigen::Vector3d dir = centre - V.row(v).transpose();
            const double len = dir.norm();
            // Without a direction the fan stays on v, and the vertex counts as left even if its
            // other fans were split. Written as a negation, the test also catches a NaN length.
            if (!(len > 1e-12)) {
                all = false;
                continue;
            }
            const std::int64_t copy = n_input + std::int64_t(copies.size());
            copies.push_back(V.row(v).transpose() + offset_mm * dir / len);
            copy_of.push_back(v);
            for (auto f : fan) {
                for (int c = 0; c < 3; ++c)
                    if (F(f, c) == v) F(f, c) = int(copy);
                moved[std::size_t(f)] = 1;
            }
        }
        (all ? fixed : left) += 1;
    }
    if (copies.empty()) return unchanged(V, F_in, colours, left);

    FixResult out;
    out.n_fixed = fixed;
    out.n_left = left;
    out.V.resize(n_input + Eigen::Index(copies.size()), 3);
    out.V.topRows(n_input) = V;
    for (std::size_t i = 0; i < copies.size(); ++i) out.V.row(n_input + Eigen::Index(i)) = copies[i].transpose();
    out.keep_mask.resize(moved.size());
    // A mask of 0 marks a face whose corner was replaced, not one that is gone: its rewritten form
    // follows the untouched faces in the output.
    for (std::size_t f = 0; f < moved.size(); ++f) out.keep_mask[f] = moved[f] ? 0 : 1;
    out.F.resize(F.rows(), 3);
    Eigen::Index row = 0;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        if (!moved[std::size_t(f)]) out.F.row(row++) = F.row(f);
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        if (moved[std::size_t(f)]) out.F.row(row++) = F.row(f);
    if (colours) {
        out.colors = *colours;
        // Copies were recorded in the order they were appended to V, so the colours stay aligned
        // with the vertex rows.
        for (auto v : copy_of) out.colors->push_back((*colours)[std::size_t(v)]);
    }
    return out;
}

}  // namespace morcela::analyse
