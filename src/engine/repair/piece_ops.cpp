/*
 * Cleans triangle meshes in place and rebuilds a damaged piece into a closed one with the help of
 * CGAL. The in-place steps drop bad or repeated faces, renumber points, close tiny holes and
 * settle the winding. The edge tests rest on one sorted list of edge keys, in which the number of
 * entries under a key tells how many faces meet there. The rebuild works on a copy without
 * colours: it cuts out the faces around non-manifold edges, turns the rest into a CGAL surface
 * mesh, fills the holes and converts back. It repeats this, welding the points between passes,
 * until no open or non-manifold edge is left or the passes run out.
 */
#include "repair/piece_ops.hpp"

#include "core/log.hpp"
#include "geom/components.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "repair/foldovers.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_degeneracies.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/repair_self_intersections.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Polygon_mesh_processing/stitch_borders.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/boost/graph/Euler_operations.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morcela::repair {

namespace PMP = CGAL::Polygon_mesh_processing;
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;
using Polygon = std::array<std::size_t, 3>;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.repair.piece_ops"); }

// Keeps the faces whose flag is set, with their colour and provenance.
void keep_faces(Mesh& mesh, const std::vector<char>& keep) {
    // Compacts in place: out never runs ahead of f, so a row is read before it can be overwritten.
    // keep needs one entry per face. The points stay as they are, so some may end up unused until
    // remove_unused_vertices runs.
    Eigen::Index out = 0;
    const bool rgb = mesh.has_rgb(), src = mesh.has_src_tri();
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        if (!keep[static_cast<std::size_t>(f)]) continue;
        mesh.F.row(out) = mesh.F.row(f);
        if (rgb) mesh.face_rgb[static_cast<std::size_t>(out)] = mesh.face_rgb[static_cast<std::size_t>(f)];
        if (src) mesh.src_tri[static_cast<std::size_t>(out)] = mesh.src_tri[static_cast<std::size_t>(f)];
        ++out;
    }
    // conservativeResize keeps the rows just moved up; a plain resize of the matrix would lose
    // them.
    mesh.F.conservativeResize(out, 3);
    if (rgb) mesh.face_rgb.resize(static_cast<std::size_t>(out));
    if (src) mesh.src_tri.resize(static_cast<std::size_t>(out));
}

// The same key for both directions of an edge. n must be the point count, above both a and b, or
// two edges could share a key. With n = 10, (3, 7) and (7, 3) both give 3 * 10 + 7 = 37.
std::uint64_t edge_key(std::uint64_t a, std::uint64_t b, std::uint64_t n) {
    return a < b ? a * n + b : b * n + a;
}

// (edge key, face) for the three edges of every face, sorted by key.
std::vector<std::pair<std::uint64_t, std::uint32_t>> sorted_edges(const Mesh& mesh) {
    const auto n = static_cast<std::uint64_t>(mesh.V.rows());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
    edges.reserve(static_cast<std::size_t>(mesh.F.rows()) * 3);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            edges.emplace_back(edge_key(static_cast<std::uint64_t>(mesh.F(f, k)),
                                        static_cast<std::uint64_t>(mesh.F(f, (k + 1) % 3)), n),
                               static_cast<std::uint32_t>(f));
    // Equal keys now lie side by side, and the callers walk them run by run: one entry is a border
    // edge, two an ordinary edge, three or more a non-manifold one. Within a run the faces come in
    // ascending order.
    std::sort(edges.begin(), edges.end());
    return edges;
}

// Swapping two corners reverses the winding; corner 0 stays in place.
void flip(Mesh& mesh, Eigen::Index f) { std::swap(mesh.F(f, 1), mesh.F(f, 2)); }

Mesh from_surface_mesh(SurfaceMesh& sm) {
    // Removed elements leave gaps in the numbering until they are collected. Without this, idx()
    // could exceed the number of points and write past the rows of V.
    sm.collect_garbage();
    Mesh out;
    out.V.resize(static_cast<Eigen::Index>(sm.number_of_vertices()), 3);
    for (auto v : sm.vertices()) {
        const Point& p = sm.point(v);
        out.V.row(static_cast<Eigen::Index>(v.idx())) << p.x(), p.y(), p.z();
    }
    out.F.resize(static_cast<Eigen::Index>(sm.number_of_faces()), 3);
    Eigen::Index row = 0;
    for (auto f : sm.faces()) {
        int k = 0;
        for (auto v : CGAL::vertices_around_face(sm.halfedge(f), sm)) {
            if (k < 3) out.F(row, k) = static_cast<int>(v.idx());
            ++k;
        }
        // The row advances just for triangles. A face with another number of corners is
        // overwritten by the next one, and the leftover rows are cut off below.
        if (k == 3) ++row;
    }
    out.F.conservativeResize(row, 3);
    return out;
}

// Closes a hole by a fan around a new point at the centre of its border.
void fan_fill(SurfaceMesh& sm, SurfaceMesh::Halfedge_index border) {
    CGAL::Euler::fill_hole(border, sm);
    CGAL::Euler::add_center_vertex(border, sm);
}

}  // namespace

// Drops faces that repeat a point or have no area. The points they used stay.
void remove_degenerate_faces(Mesh& mesh) {
    std::vector<char> keep(static_cast<std::size_t>(mesh.F.rows()), 1);
    bool any = false;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const int a = mesh.F(f, 0), b = mesh.F(f, 1), c = mesh.F(f, 2);
        bool bad = a == b || b == c || a == c;
        if (!bad) {
            const Eigen::Vector3d n =
                (mesh.V.row(b) - mesh.V.row(a)).transpose().cross((mesh.V.row(c) - mesh.V.row(a)).transpose());
            // Written as a negated comparison so that a NaN area counts as bad too. The square can
            // also underflow: edges around 1e-90 long give a normal of about 1e-180, whose square
            // is zero, so such a face goes as well.
            bad = !(n.squaredNorm() > 0.0);
        }
        if (bad) keep[static_cast<std::size_t>(f)] = 0, any = true;
    }
    if (any) keep_faces(mesh, keep);
}

// Two faces are duplicates when they use the same three points, whatever their winding: (4, 2, 9)
// and (9, 2, 4) both sort to (2, 4, 9). Returns how many faces were dropped, so three copies count
// as two.
std::size_t remove_duplicate_faces(Mesh& mesh) {
    std::vector<std::pair<std::array<int, 3>, std::uint32_t>> keys(static_cast<std::size_t>(mesh.F.rows()));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        std::array<int, 3> k{mesh.F(f, 0), mesh.F(f, 1), mesh.F(f, 2)};
        std::sort(k.begin(), k.end());
        keys[static_cast<std::size_t>(f)] = {k, static_cast<std::uint32_t>(f)};
    }
    // Ties are ordered by face index, so the first face of each group is the one that survives.
    std::sort(keys.begin(), keys.end());
    std::vector<char> keep(keys.size(), 1);
    std::size_t removed = 0;
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (keys[i].first == keys[i - 1].first) keep[keys[i].second] = 0, ++removed;
    if (removed) keep_faces(mesh, keep);
    return removed;
}

// Renumbers the points that faces use and keeps their order. If faces use points 0, 2 and 4 of
// five, these become 0, 1 and 2. Indices held outside the mesh are stale afterwards.
void remove_unused_vertices(Mesh& mesh) {
    // -1 means unused. Used points are first marked 0 and then get their new number; each entry is
    // visited once, so the point that is given number 0 is not counted again.
    std::vector<int> map(static_cast<std::size_t>(mesh.V.rows()), -1);
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) map[static_cast<std::size_t>(mesh.F(f, k))] = 0;
    int next = 0;
    for (auto& m : map)
        if (m == 0) m = next++;
    if (next == mesh.V.rows()) return;
    Eigen::MatrixX3d V(next, 3);
    for (std::size_t i = 0; i < map.size(); ++i)
        if (map[i] >= 0) V.row(map[i]) = mesh.V.row(static_cast<Eigen::Index>(i));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) mesh.F(f, k) = map[static_cast<std::size_t>(mesh.F(f, k))];
    mesh.V = std::move(V);
}

void remove_non_finite(Mesh& mesh) {
    std::vector<char> keep(static_cast<std::size_t>(mesh.F.rows()), 1);
    bool any = false;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k)
            if (!mesh.V.row(mesh.F(f, k)).allFinite()) keep[static_cast<std::size_t>(f)] = 0, any = true;
    if (any) keep_faces(mesh, keep);
    // Runs even when no face was dropped, because a non-finite point that no face uses has to go
    // too.
    remove_unused_vertices(mesh);
}

void merge_vertices(Mesh& mesh) { mesh = geom::weld_identical_points(mesh); }

// Closes holes of three or four border edges with one or two triangles and adds no points. Longer
// borders, and those passing a point where several border edges start, are left alone. Returns the
// number of holes closed, not of faces added.
std::size_t close_small_holes(Mesh& mesh) {
    const auto edges = sorted_edges(mesh);
    // Border edges in the direction their face walks them; a point that starts two is skipped.
    std::unordered_map<int, int> next;
    // How many border edges start at a point. next holds just one successor per point, so a count
    // above 1 means the way on is ambiguous.
    std::unordered_map<int, int> starts;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i;
        while (j < edges.size() && edges[j].first == edges[i].first) ++j;
        if (j - i == 1) {
            const auto f = static_cast<Eigen::Index>(edges[i].second);
            const auto n = static_cast<std::uint64_t>(mesh.V.rows());
            for (int k = 0; k < 3; ++k) {
                const int a = mesh.F(f, k), b = mesh.F(f, (k + 1) % 3);
                // The key has lost the direction, so the face's own edges are searched to get it
                // back.
                if (edge_key(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b), n) == edges[i].first) {
                    next[a] = b;
                    ++starts[a];
                    break;
                }
            }
        }
        i = j;
    }
    std::vector<std::array<int, 3>> added;
    std::unordered_map<int, char> seen;
    std::size_t closed = 0;
    for (const auto& [start, unused] : next) {
        (void)unused;
        if (seen.count(start)) continue;
        std::vector<int> loop{start};
        int v = start;
        bool ok = true;
        while (true) {
            // v is a key of next at this point: start comes from next, and w is checked before it
            // becomes v. The lookups here and below therefore insert nothing into next while the
            // outer loop iterates over it.
            if (starts[v] != 1) { ok = false; break; }
            const int w = next[v];
            if (w == start) break;
            // With four points collected the next step must return to start, otherwise the hole
            // has more than four edges.
            if (loop.size() >= 4 || !next.count(w)) { ok = false; break; }
            loop.push_back(w);
            v = w;
        }
        // Points of a failed walk are marked too, so that they are not tried again as starts.
        for (int p : loop) seen[p] = 1;
        // A loop of two points, there and back, encloses nothing and has no loop[2] to use.
        if (!ok || loop.size() < 3) continue;
        // The new faces walk the border the other way round.
        added.push_back({loop[0], loop[2], loop[1]});
        // A border 5, 6, 7, 8 gives (5, 7, 6) and (5, 8, 7). The two walk their shared diagonal
        // 5-7 in opposite directions, as neighbours with the same winding must.
        if (loop.size() == 4) added.push_back({loop[0], loop[3], loop[2]});
        ++closed;
    }
    if (added.empty()) return 0;
    const Eigen::Index old = mesh.F.rows();
    mesh.F.conservativeResize(old + static_cast<Eigen::Index>(added.size()), 3);
    for (std::size_t i = 0; i < added.size(); ++i)
        mesh.F.row(old + static_cast<Eigen::Index>(i)) << added[i][0], added[i][1], added[i][2];
    // The per-face arrays must stay as long as F. New faces get the default colour and -1 as their
    // source, having come from no input triangle.
    if (mesh.has_rgb()) mesh.face_rgb.resize(static_cast<std::size_t>(mesh.F.rows()), geom::DEFAULT_RGB);
    if (mesh.has_src_tri()) mesh.src_tri.resize(static_cast<std::size_t>(mesh.F.rows()), -1);
    return closed;
}

// Makes the winding consistent between neighbours, then turns each part outward. Only F changes:
// the points and the order of faces stay, so colours and provenance still fit. Each part is judged
// by itself, so the shell of a cavity ends up facing outward as well.
void orient_outward(Mesh& mesh) {
    if (mesh.F.rows() == 0) return;
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(mesh.V.rows()));
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i) points.emplace_back(mesh.V(i, 0), mesh.V(i, 1), mesh.V(i, 2));
    std::vector<Polygon> polygons(static_cast<std::size_t>(mesh.F.rows()));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        polygons[static_cast<std::size_t>(f)] = {static_cast<std::size_t>(mesh.F(f, 0)),
                                                 static_cast<std::size_t>(mesh.F(f, 1)),
                                                 static_cast<std::size_t>(mesh.F(f, 2))};
    PMP::orient_polygon_soup(points, polygons);
    // Points split at non-manifold places share the position of their original: map them back.
    std::vector<int> origin(points.size());
    for (std::size_t i = 0; i < origin.size(); ++i) origin[i] = static_cast<int>(i);
    // Split points are appended after the original ones, so a longer list is the sign that some
    // were added.
    if (points.size() > static_cast<std::size_t>(mesh.V.rows())) {
        auto hash = [](const Point& p) {
            return std::hash<double>()(p.x()) ^ (std::hash<double>()(p.y()) * 31) ^ (std::hash<double>()(p.z()) * 131);
        };
        std::unordered_multimap<std::size_t, int> by_hash;
        for (Eigen::Index i = 0; i < mesh.V.rows(); ++i) by_hash.emplace(hash(points[static_cast<std::size_t>(i)]), static_cast<int>(i));
        for (std::size_t i = static_cast<std::size_t>(mesh.V.rows()); i < points.size(); ++i) {
            auto range = by_hash.equal_range(hash(points[i]));
            // Different positions can share a hash, so the exact comparison decides. It can be
            // exact because a split point is an unaltered copy.
            for (auto it = range.first; it != range.second; ++it)
                if (points[static_cast<std::size_t>(it->second)] == points[i]) { origin[i] = it->second; break; }
        }
    }
    for (std::size_t f = 0; f < polygons.size(); ++f)
        for (int k = 0; k < 3; ++k) {
            const std::size_t p = polygons[f][static_cast<std::size_t>(k)];
            mesh.F(static_cast<Eigen::Index>(f), k) = p < origin.size() ? origin[p] : 0;
        }
    // Outward: each edge-connected part with a negative volume is turned over.
    const geom::Components parts = geom::connected_components(mesh.F, mesh.V.rows(), geom::FaceLink::Edge);
    std::vector<double> volume(static_cast<std::size_t>(parts.count), 0.0);
    // One reference point per part, its first corner met; NAN marks it as not set yet. Measuring
    // from a point on the part keeps the terms small when the model lies far from the origin,
    // where large terms would cancel badly.
    std::vector<Eigen::Vector3d> anchor(static_cast<std::size_t>(parts.count), Eigen::Vector3d::Constant(NAN));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const auto c = static_cast<std::size_t>(parts.face_label[static_cast<std::size_t>(f)]);
        if (std::isnan(anchor[c].x())) anchor[c] = mesh.V.row(mesh.F(f, 0)).transpose();
        const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0)).transpose() - anchor[c];
        const Eigen::Vector3d b = mesh.V.row(mesh.F(f, 1)).transpose() - anchor[c];
        const Eigen::Vector3d d = mesh.V.row(mesh.F(f, 2)).transpose() - anchor[c];
        // Six times the signed volume of the tetrahedron between anchor and face. The factor is
        // left in since just the sign matters: a unit corner tetrahedron wound outward and
        // anchored at its right-angled corner sums to 1 for a volume of 1/6. A sum of exactly zero
        // leaves the winding alone.
        volume[c] += a.dot(b.cross(d));
    }
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        if (volume[static_cast<std::size_t>(parts.face_label[static_cast<std::size_t>(f)])] < 0.0) flip(mesh, f);
}

// True when each edge has exactly two face entries. Winding and crossing faces are not looked at,
// and an empty mesh is not watertight.
bool is_watertight(const Mesh& mesh) {
    if (mesh.F.rows() == 0) return false;
    const auto edges = sorted_edges(mesh);
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i;
        while (j < edges.size() && edges[j].first == edges[i].first) ++j;
        if (j - i != 2) return false;
        i = j;
    }
    return true;
}

namespace {

// rings: how far around the non-manifold edges the faces go too (a hole of another shape).
std::optional<Mesh> rebuild_pass(const Mesh& input, int rings) {
    // Works on a copy without colour and provenance, as the faces that come out no longer match
    // those that went in.
    Mesh mesh = input;
    mesh.face_rgb.clear();
    mesh.src_tri.clear();
    remove_non_finite(mesh);
    remove_degenerate_faces(mesh);
    // Must precede the edge count: a doubled triangle would put three faces on its edges and take
    // its sound neighbours out with it.
    remove_duplicate_faces(mesh);
    // The faces around an edge shared by three faces or more go; their hole is filled below.
    {
        const auto edges = sorted_edges(mesh);
        std::vector<char> keep(static_cast<std::size_t>(mesh.F.rows()), 1);
        bool any = false;
        for (std::size_t i = 0; i < edges.size();) {
            std::size_t j = i;
            while (j < edges.size() && edges[j].first == edges[i].first) ++j;
            // No face of such an edge is preferred to the others; they all go and leave an
            // ordinary hole.
            if (j - i > 2)
                for (std::size_t k = i; k < j; ++k) keep[edges[k].second] = 0, any = true;
            i = j;
        }
        if (any && rings > 0) {
            std::vector<int> bad;
            for (std::size_t f = 0; f < keep.size(); ++f)
                if (!keep[f]) bad.push_back(static_cast<int>(f));
            for (int f : _expand_to_neighbors(mesh.F, bad, rings)) keep[static_cast<std::size_t>(f)] = 0;
        }
        if (any) keep_faces(mesh, keep);
    }
    remove_unused_vertices(mesh);
    if (mesh.F.rows() == 0) return std::nullopt;

    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(mesh.V.rows()));
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i) points.emplace_back(mesh.V(i, 0), mesh.V(i, 1), mesh.V(i, 2));
    std::vector<std::vector<std::size_t>> polygons(static_cast<std::size_t>(mesh.F.rows()));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        polygons[static_cast<std::size_t>(f)] = {static_cast<std::size_t>(mesh.F(f, 0)),
                                                 static_cast<std::size_t>(mesh.F(f, 1)),
                                                 static_cast<std::size_t>(mesh.F(f, 2))};
    // The geometry now lives in points and polygons, so the copy is let go before the heavier
    // steps.
    mesh = Mesh();
    PMP::repair_polygon_soup(points, polygons);
    PMP::orient_polygon_soup(points, polygons);
    // The conversion below requires a soup that forms a valid polygon mesh, so this test has to
    // come after orienting, which splits the points at non-manifold places.
    if (polygons.empty() || !PMP::is_polygon_soup_a_polygon_mesh(polygons)) return std::nullopt;
    SurfaceMesh sm;
    PMP::polygon_soup_to_polygon_mesh(points, polygons, sm);
    points = {};
    polygons = {};

    // Joins borders that lie on each other. This has to happen before the borders are collected,
    // or a mere seam would be treated as a hole and filled.
    PMP::stitch_borders(sm);
    // Best effort: an exception is logged and the pass goes on with the mesh as it then stands.
    // Crossing faces may remain, so a caller that cares has to count them with
    // self_intersection_pairs.
    try {
        if (PMP::does_self_intersect<CGAL::Parallel_if_available_tag>(sm))
            PMP::experimental::remove_self_intersections(sm);
    } catch (const std::exception& error) {
        logger().debug("self-intersection removal failed: ", error.what());
    }
    try {
        PMP::remove_degenerate_faces(sm);
    } catch (const std::exception& error) {
        logger().debug("degenerate face removal failed: ", error.what());
    }
    if (sm.number_of_faces() == 0) return std::nullopt;

    // Borders are collected up front because filling alters the mesh being walked. Each one is
    // therefore tested again before it is filled.
    std::vector<SurfaceMesh::Halfedge_index> borders;
    PMP::extract_boundary_cycles(sm, std::back_inserter(borders));
    std::size_t fans = 0;
    for (auto h : borders) {
        if (!sm.is_border(h)) continue;
        std::vector<SurfaceMesh::Face_index> patch;
        try {
            PMP::triangulate_and_refine_hole(sm, h, std::back_inserter(patch), CGAL::Emptyset_iterator());
        } catch (const std::exception& error) {
            logger().debug("hole triangulation failed: ", error.what());
        }
        // Reached with no new faces either after an exception or when no triangulation was found.
        // The border test keeps a hole that has been closed after all from being filled twice.
        if (patch.empty() && sm.is_border(h)) {
            fan_fill(sm, h);
            ++fans;
        }
    }
    if (fans) logger().debug(fans, " hole(s) closed by a fan");
    Mesh out = from_surface_mesh(sm);
    if (out.F.rows() == 0) return std::nullopt;
    return out;
}

}  // namespace

// Counts pairs of crossing faces and leaves the mesh untouched. With first_only the answer is just
// 0 or 1, which spares collecting the pairs. Faces that repeat a point are left out.
std::size_t self_intersection_pairs(const Mesh& mesh, bool first_only) {
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(mesh.V.rows()));
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i) points.emplace_back(mesh.V(i, 0), mesh.V(i, 1), mesh.V(i, 2));
    std::vector<std::vector<std::size_t>> polygons;
    polygons.reserve(static_cast<std::size_t>(mesh.F.rows()));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const std::size_t a = static_cast<std::size_t>(mesh.F(f, 0)), b = static_cast<std::size_t>(mesh.F(f, 1)),
                          c = static_cast<std::size_t>(mesh.F(f, 2));
        if (a != b && b != c && a != c) polygons.push_back({a, b, c});
    }
    // Neighbours must share their points by index. Triangles that merely touch through separate
    // copies of a point would otherwise be reported as crossing.
    PMP::merge_duplicate_points_in_polygon_soup(points, polygons);
    if (!PMP::is_polygon_soup_a_polygon_mesh(polygons)) PMP::orient_polygon_soup(points, polygons);
    if (polygons.empty()) return 0;
    SurfaceMesh sm;
    PMP::polygon_soup_to_polygon_mesh(points, polygons, sm);
    if (first_only) return PMP::does_self_intersect<CGAL::Parallel_if_available_tag>(sm) ? 1 : 0;
    std::vector<std::pair<SurfaceMesh::Face_index, SurfaceMesh::Face_index>> pairs;
    PMP::self_intersections<CGAL::Parallel_if_available_tag>(sm, std::back_inserter(pairs));
    return pairs.size();
}

// Returns none if the first pass gives nothing. Otherwise the result is the best reached, not a
// guarantee: it may still have open or non-manifold edges when the passes run out or a later pass
// fails, so the caller has to check it.
std::optional<Mesh> rebuild_closed(const Mesh& input) {
    // Points split apart by a pass (at pinched places) meet again when the file is read back,
    // and the fills of two holes may then share an edge: such places are rebuilt again.
    constexpr int MAX_PASSES = 6;
    std::optional<Mesh> out = rebuild_pass(input, 0);
    for (int pass = 1; out && pass < MAX_PASSES; ++pass) {
        // Welding comes before the count, since split points hide the non-manifold edges that
        // appear once they coincide again.
        merge_vertices(*out);
        const geom::EdgeReport edges = geom::edge_report(*out);
        if (edges.boundary == 0 && edges.non_manifold == 0) break;
        logger().debug("rebuild pass ", pass + 1, ": ", edges.boundary, " open and ", edges.non_manifold,
                       " non-manifold edges left");
        // The pass number serves as the ring count, so the cut widens from 0 rings in the first
        // pass to 5 in the sixth. Repeating the same cut could produce the same fill and the same
        // clash.
        std::optional<Mesh> next = rebuild_pass(*out, pass);
        // The previous result is kept when a wider cut leaves nothing usable.
        if (!next) break;
        out = std::move(next);
    }
    return out;
}

}  // namespace morcela::repair
