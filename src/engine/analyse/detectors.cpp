/*
 * Finds the defects of a whole mesh and turns them into counts, points, segments and small display
 * meshes in the result. Edge defects come from the number of faces on each edge, pinched points
 * from how the faces around a vertex connect, and foldovers from the normals across an edge.
 * detect_edges must run before detect_thickness, which needs the open edges it kept. Pinched
 * points and foldovers share layer_mesh and layer_halo, which cut the faulty faces and their
 * neighbours out of the mesh. All stages but detect_edges log their own failures and let the
 * analysis go on.
 */
#include "analyse/detectors.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/components.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>

namespace morcela::analyse {

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.detectors"); }

// Gives a column vector by value, so that cross and dot products can be chained on it.
Eigen::Vector3d corner(const Eigen::MatrixX3d& V, int v) { return V.row(v).transpose(); }

// Border groups: the connected components of the open edges over their vertices. Returns the
// group of each edge and the number of groups.
std::vector<std::uint32_t> border_groups(const std::vector<Edge>& be, std::size_t* count) {
    // The vertices in use are renumbered densely, so the union-find is as large as the border and
    // not the mesh. Edges {7,9}, {9,12}, {40,41} give the list 7, 9, 12, 40, 41, local numbers 0
    // to 4 and groups 0, 0, 1.
    std::vector<std::uint32_t> verts;
    verts.reserve(be.size() * 2);
    for (const auto& e : be) verts.push_back(e[0]), verts.push_back(e[1]);
    std::sort(verts.begin(), verts.end());
    verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
    const auto local = [&](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::lower_bound(verts.begin(), verts.end(), v) - verts.begin());
    };
    geom::UnionFind sets(verts.size());
    for (const auto& e : be) sets.unite(local(e[0]), local(e[1]));
    std::vector<std::int64_t> label(verts.size(), -1);
    std::vector<std::uint32_t> group(be.size());
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < be.size(); ++i) {
        // Both ends of an edge are in one set by now, so looking up the first is enough. A set
        // gets its number when its first edge is met, so groups are numbered from 0 without gaps.
        auto& l = label[sets.find(local(be[i][0]))];
        if (l < 0) l = next++;
        group[i] = static_cast<std::uint32_t>(l);
    }
    if (count) *count = next;
    return group;
}

// One row per edge: x, y, z of its first end, then of its second. An empty list leaves zero rows,
// replacing earlier content.
void fill_segments(SegmentArray& out, const std::vector<Edge>& edges, const Eigen::MatrixX3d& V) {
    out.resize(static_cast<Eigen::Index>(edges.size()), 6);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const auto r = static_cast<Eigen::Index>(i);
        out.block<1, 3>(r, 0) = V.row(edges[i][0]);
        out.block<1, 3>(r, 3) = V.row(edges[i][1]);
    }
}

// Runs one stage and logs whatever it throws. Fields the stage wrote before failing keep their
// values, so the order of writes inside fn matters.
template <typename Fn> void guarded(const char* what, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log().error(what, ": ", e.what());
    } catch (...) {
        log().error(what, ": unknown failure");
    }
}

}  // namespace

// Edges shared by exactly two faces are the regular case and go in neither list.
EdgeCounts edge_counts(const EdgeTable& edges) {
    EdgeCounts out;
    edges.for_each_edge([&](std::uint32_t a, std::uint32_t b, const std::uint32_t*, std::size_t n) {
        if (n == 1) out.open.push_back({a, b});
        else if (n > 2) out.non_manifold.push_back({a, b});
    });
    return out;
}

// A group is judged as a whole, by the diagonal of its bounding box: a wide hole made of tiny
// edges stays. With a tolerance of 0.001 mm, a hole spanning 0.0005 by 0.0005 has a diagonal of
// about 0.0007 and is dropped; a diagonal equal to the tolerance is kept.
std::vector<Edge> drop_micro_loops(const std::vector<Edge>& be, const Eigen::MatrixX3d& V, double tol_mm,
                                   std::size_t* groups_dropped) {
    if (groups_dropped) *groups_dropped = 0;
    if (be.empty()) return {};
    std::size_t ngroups = 0;
    const auto group = border_groups(be, &ngroups);
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The boxes start inverted so that the first vertex sets both corners. Every group owns at
    // least one edge, so none stays infinite.
    std::vector<Eigen::Vector3d> lo(ngroups, Eigen::Vector3d::Constant(inf)), hi(ngroups, Eigen::Vector3d::Constant(-inf));
    for (std::size_t i = 0; i < be.size(); ++i)
        for (auto v : be[i]) {
            lo[group[i]] = lo[group[i]].cwiseMin(corner(V, int(v)));
            hi[group[i]] = hi[group[i]].cwiseMax(corner(V, int(v)));
        }
    std::vector<std::uint8_t> small(ngroups, 0);
    for (std::size_t g = 0; g < ngroups; ++g) {
        small[g] = (hi[g] - lo[g]).norm() < tol_mm;
        if (small[g] && groups_dropped) ++*groups_dropped;
    }
    std::vector<Edge> kept;
    kept.reserve(be.size());
    for (std::size_t i = 0; i < be.size(); ++i)
        if (!small[group[i]]) kept.push_back(be[i]);
    return kept;
}

// Adds up the edge lengths of each group, so the result is a perimeter and not an extent: a square
// hole of side 1 gives 4.
double longest_border_mm(const std::vector<Edge>& be, const Eigen::MatrixX3d& V) {
    if (be.empty()) return 0.0;
    std::size_t ngroups = 0;
    const auto group = border_groups(be, &ngroups);
    std::vector<double> length(ngroups, 0.0);
    for (std::size_t i = 0; i < be.size(); ++i)
        length[group[i]] += (corner(V, int(be[i][0])) - corner(V, int(be[i][1]))).norm();
    return *std::max_element(length.begin(), length.end());
}

// Lists the faces at each vertex, then counts the fans they form by linking faces that share a
// second vertex. Two cones meeting only at their tips make the tip pinched, while a vertex on a
// plain open border has one fan and is not.
std::vector<std::int64_t> pinched_vertices(const Eigen::MatrixX3i& F, std::int64_t num_vertices) {
    // The face indices are used below as array positions without further tests, so this check has
    // to come first.
    check_face_indices(F, num_vertices);
    const auto nv = static_cast<std::size_t>(num_vertices);
    // Both passes over the faces must apply this same test, or the corners filled in would not
    // match the room counted for them.
    const auto proper = [&](Eigen::Index f) { return F(f, 0) != F(f, 1) && F(f, 1) != F(f, 2) && F(f, 0) != F(f, 2); };
    // The corners of each vertex, by face.
    std::vector<std::uint64_t> offset(nv + 1, 0);
    // Counts go one slot ahead so that the running sum turns them into start positions: 2, 0 and 3
    // corners give offsets 0, 2, 2, 5, and vertex v owns the range from offset[v] to offset[v +
    // 1].
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        if (proper(f))
            for (int k = 0; k < 3; ++k) ++offset[static_cast<std::size_t>(F(f, k)) + 1];
    std::partial_sum(offset.begin(), offset.end(), offset.begin());
    std::vector<std::uint32_t> corner_face(offset[nv]);
    {
        // A copy of the starts serves as write cursors, because offset itself is still needed to
        // read the ranges.
        std::vector<std::uint64_t> fill(offset.begin(), offset.end() - 1);
        for (Eigen::Index f = 0; f < F.rows(); ++f)
            if (proper(f))
                for (int k = 0; k < 3; ++k) corner_face[fill[static_cast<std::size_t>(F(f, k))]++] = std::uint32_t(f);
    }
    // Around each vertex, two corners whose faces share another vertex are in one fan.
    const unsigned ranges = core::parallel_range_count(nv, 1 << 15);
    // One list per worker, so the threads share no output. The vertex count and the grain must be
    // the same in both calls, or a worker number could exceed the lists.
    std::vector<std::vector<std::int64_t>> found(std::max(1u, ranges));
    core::parallel_ranges(nv, 1 << 15, [&](std::size_t begin, std::size_t end, unsigned worker) {
        std::vector<std::uint64_t> keys;
        geom::UnionFind fans;
        for (std::size_t v = begin; v < end; ++v) {
            const std::uint64_t lo = offset[v], hi = offset[v + 1];
            const std::size_t k = static_cast<std::size_t>(hi - lo);
            // With no corner or a single one there cannot be two fans.
            if (k < 2) continue;
            keys.clear();
            for (std::size_t i = 0; i < k; ++i) {
                const auto f = static_cast<Eigen::Index>(corner_face[lo + i]);
                // Each key holds the neighbouring vertex in the high 32 bits and the corner's
                // position in this vertex's list in the low 32 bits. After sorting, corners
                // sharing a neighbour stand side by side, and linking adjacent keys joins them
                // all.
                for (int c = 0; c < 3; ++c)
                    if (static_cast<std::size_t>(F(f, c)) != v) keys.push_back((std::uint64_t(F(f, c)) << 32) | i);
            }
            std::sort(keys.begin(), keys.end());
            fans.reset(k);
            // Starts with every corner as its own fan and takes one off for each union that really
            // joins two. Two closed cones of three faces each start at 6, lose 2 per cone and end
            // at 2, so the vertex is pinched.
            std::size_t groups = k;
            for (std::size_t i = 1; i < keys.size(); ++i)
                if ((keys[i] >> 32) == (keys[i - 1] >> 32) &&
                    fans.unite(std::uint32_t(keys[i] & 0xffffffffu), std::uint32_t(keys[i - 1] & 0xffffffffu)))
                    --groups;
            if (groups > 1) found[worker].push_back(static_cast<std::int64_t>(v));
        }
    });
    std::vector<std::int64_t> out;
    // The lists are joined in worker order; the ascending result depends on worker numbers
    // following the order of the vertex ranges.
    for (auto& part : found) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Compares cosines instead of angles: at 179 degrees the limit is about -0.99985, so a
// right-angled edge with product 0 passes and a face folded back onto its neighbour, near -1, is
// marked. Only edges with exactly two faces are looked at.
std::vector<std::int64_t> detect_foldovers_angle(const EdgeTable& edges, const Eigen::MatrixX3i& F,
                                                 const Eigen::MatrixX3d& V, double angle_deg) {
    if (F.rows() == 0) return {};
    const double limit = std::cos(angle_deg * M_PI / 180.0);
    const auto normal = [&](std::uint32_t f) {
        const Eigen::Vector3d a = corner(V, F(f, 0));
        Eigen::Vector3d n = (corner(V, F(f, 1)) - a).cross(corner(V, F(f, 2)) - a);
        const double len = n.norm();
        // A face with almost no area keeps its tiny raw normal, which avoids dividing by zero. Its
        // products stay near 0, so at the default angle it never counts as folded.
        if (len >= 1e-12) n /= len;
        return n;
    };
    // Marking faces first lists a face once even when it folds over several edges, and puts the
    // list in ascending order.
    std::vector<std::uint8_t> fold(static_cast<std::size_t>(F.rows()), 0);
    edges.for_each_edge([&](std::uint32_t, std::uint32_t, const std::uint32_t* faces, std::size_t n) {
        if (n != 2) return;
        if (normal(faces[0]).dot(normal(faces[1])) < limit) fold[faces[0]] = fold[faces[1]] = 1;
    });
    std::vector<std::int64_t> out;
    for (std::size_t f = 0; f < fold.size(); ++f)
        if (fold[f]) out.push_back(static_cast<std::int64_t>(f));
    return out;
}

// remap is filled in two passes: used vertices are first set to 0, then numbered in ascending
// order, with -1 left for the unused. Faces on vertices 2, 5 and 9 get 0, 1 and 2. Only the
// vertices and faces of the returned component are set here.
MeshComponent layer_mesh(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F, const std::vector<std::int64_t>& faces) {
    std::vector<std::int64_t> remap(static_cast<std::size_t>(V.rows()), -1);
    for (auto f : faces)
        for (int c = 0; c < 3; ++c) remap[static_cast<std::size_t>(F(f, c))] = 0;
    std::int64_t next = 0;
    for (auto& r : remap)
        if (r == 0) r = next++;
    MeshComponent out;
    out.vertices.resize(next, 3);
    for (std::size_t v = 0; v < remap.size(); ++v)
        if (remap[v] >= 0) out.vertices.row(remap[v]) = V.row(static_cast<Eigen::Index>(v));
    out.faces.resize(static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t i = 0; i < faces.size(); ++i)
        for (int c = 0; c < 3; ++c)
            out.faces(static_cast<Eigen::Index>(i), c) = remap[static_cast<std::size_t>(F(faces[i], c))];
    return out;
}

// Marks the vertices of the faulty faces, then takes each other face touching a marked vertex,
// which gives one ring of neighbours.
std::optional<Halo> layer_halo(const Eigen::MatrixX3d& V, const Eigen::MatrixX3i& F,
                               const std::vector<std::int64_t>& bad_idx) {
    if (bad_idx.empty()) return std::nullopt;
    std::vector<std::uint8_t> marked(static_cast<std::size_t>(V.rows()), 0), bad(static_cast<std::size_t>(F.rows()), 0);
    for (auto f : bad_idx) {
        bad[static_cast<std::size_t>(f)] = 1;
        for (int c = 0; c < 3; ++c) marked[static_cast<std::size_t>(F(f, c))] = 1;
    }
    std::vector<std::int64_t> halo;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        if (!bad[static_cast<std::size_t>(f)] &&
            (marked[static_cast<std::size_t>(F(f, 0))] || marked[static_cast<std::size_t>(F(f, 1))] ||
             marked[static_cast<std::size_t>(F(f, 2))]))
            halo.push_back(f);
    // Happens when the faulty faces share no vertex with the rest, for example when they make up a
    // whole separate piece.
    if (halo.empty()) return std::nullopt;
    Halo out;
    out.mesh = layer_mesh(V, F, halo);
    // The halo's vertices are its used vertices ascending: walk them in the same order.
    std::vector<std::uint8_t> used(static_cast<std::size_t>(V.rows()), 0);
    for (auto f : halo)
        for (int c = 0; c < 3; ++c) used[static_cast<std::size_t>(F(f, c))] = 1;
    out.inner.reserve(static_cast<std::size_t>(out.mesh.vertices.rows()));
    // inner must have one entry per row of the halo mesh. This holds only as long as layer_mesh
    // numbers vertices in ascending order.
    for (std::size_t v = 0; v < used.size(); ++v)
        if (used[v]) out.inner.push_back(marked[v]);
    return out;
}

// Sums the signed tetrahedra between the origin and each face: the triangle (1,0,0), (0,1,0),
// (0,0,1) adds 1/6. The sign is positive when faces wind outwards, and the total is independent of
// the origin only for a closed mesh.
double mesh_signed_volume(const geom::IndexedMesh& mesh) {
    double sum = 0.0;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        sum += corner(mesh.V, mesh.F(f, 0)).dot(corner(mesh.V, mesh.F(f, 1)).cross(corner(mesh.V, mesh.F(f, 2))));
    return sum / 6.0;
}

// Each cross product is twice the area of its triangle, so the sum is halved once at the end.
double mesh_area(const geom::IndexedMesh& mesh) {
    double sum = 0.0;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const Eigen::Vector3d a = corner(mesh.V, mesh.F(f, 0));
        sum += (corner(mesh.V, mesh.F(f, 1)) - a).cross(corner(mesh.V, mesh.F(f, 2)) - a).norm();
    }
    return sum / 2.0;
}

// Open edges are filtered by border group, non-manifold ones one by one on their own length. The
// counts and segments in result describe what is left after filtering, and kept_open carries the
// same open edges on to the thickness test.
void detect_edges(const geom::IndexedMesh& mesh, const EdgeTable& edges, AnalysisResult& result,
                  std::vector<Edge>& kept_open) {
    auto counts = edge_counts(edges);
    std::size_t groups = 0;
    kept_open = drop_micro_loops(counts.open, mesh.V, SLICER_TOL_MM, &groups);
    if (groups > 0)
        log().info("Ignored ", groups, " open border group(s) of ", counts.open.size() - kept_open.size(),
                   " edge(s) within the slicer tolerance (", SLICER_TOL_MM, " mm)");
    fill_segments(result.open_edges, kept_open, mesh.V);
    result.open_edge_count = static_cast<std::int64_t>(kept_open.size());

    std::vector<Edge> nm;
    // An edge of exactly the tolerance is kept; only shorter ones are ignored.
    for (const auto& e : counts.non_manifold)
        if ((corner(mesh.V, int(e[0])) - corner(mesh.V, int(e[1]))).norm() >= SLICER_TOL_MM) nm.push_back(e);
    if (nm.size() < counts.non_manifold.size())
        log().info("Ignored ", counts.non_manifold.size() - nm.size(), " non-manifold edge(s) shorter than ",
                   SLICER_TOL_MM, " mm");
    fill_segments(result.non_manifold_edges, nm, mesh.V);
    result.non_manifold_count = static_cast<std::int64_t>(nm.size());
}

// The count is stored first, then the points, then the layer meshes, so a failure while building a
// layer still leaves the count. Without pinched points the layer fields are not touched.
void detect_pinched(const geom::IndexedMesh& mesh, AnalysisResult& result) {
    guarded("Pinched point detection failed", [&] {
        const auto pinched = pinched_vertices(mesh.F, mesh.V.rows());
        result.pinched_count = static_cast<std::int64_t>(pinched.size());
        log().info("Pinched points: ", pinched.size());
        if (pinched.empty()) return;
        PointArray points(static_cast<Eigen::Index>(pinched.size()), 3);
        for (std::size_t i = 0; i < pinched.size(); ++i) points.row(Eigen::Index(i)) = mesh.V.row(pinched[i]);
        result.pinched_points = std::move(points);
        std::vector<std::uint8_t> is_pinched(static_cast<std::size_t>(mesh.V.rows()), 0);
        for (auto v : pinched) is_pinched[static_cast<std::size_t>(v)] = 1;
        // The layer shows every face with at least one pinched vertex, so the halo is the ring of
        // faces around those.
        std::vector<std::int64_t> faces;
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
            if (is_pinched[std::size_t(mesh.F(f, 0))] || is_pinched[std::size_t(mesh.F(f, 1))] ||
                is_pinched[std::size_t(mesh.F(f, 2))])
                faces.push_back(f);
        result.pinched_faces = layer_mesh(mesh.V, mesh.F, faces);
        if (auto halo = layer_halo(mesh.V, mesh.F, faces)) {
            result.pinched_halo = std::move(halo->mesh);
            result.pinched_halo_inner = std::move(halo->inner);
        }
        log().info("Faces around pinched points: ", faces.size(), ", halo faces: ",
                   result.pinched_halo ? result.pinched_halo->faces.rows() : 0);
    });
}

// Tells an open surface from a solid by its longest border alone; the summed length of all borders
// only goes to the log.
void detect_thickness(const geom::IndexedMesh& mesh, const std::vector<Edge>& kept_open, AnalysisResult& result) {
    guarded("Thickness check failed", [&] {
        const double area = mesh_area(mesh);
        const double longest = longest_border_mm(kept_open, mesh.V);
        double total = 0.0;
        for (const auto& e : kept_open) total += (corner(mesh.V, int(e[0])) - corner(mesh.V, int(e[1]))).norm();
        // Dividing by the root of the area makes the ratio independent of scale. A flat 10 by 10
        // sheet has a border of 40 and a ratio of 4, above 0.5, so it has no thickness; a cube of
        // side 10 with a 1 by 1 hole gives about 0.16 and counts as solid. A mesh without area
        // gets 0.
        result.border_area_ratio = area > 0 ? longest / std::sqrt(area) : 0.0;
        result.no_thickness = result.border_area_ratio > NO_THICKNESS_BORDER_RATIO;
        // Half the area stands for one side of a plate: 100 by 100 by 2 mm has a volume of 20000
        // and a half area of 10400, so about 1.92 mm. The absolute value makes the winding
        // direction irrelevant.
        result.equivalent_thickness_mm = area > 0 ? std::abs(mesh_signed_volume(mesh)) / (area / 2.0) : 0.0;
        log().info("Thickness: area ", area, " mm2, open border ", total, " mm over ", kept_open.size(),
                   " edge(s), longest border ", longest, " mm, ratio ", result.border_area_ratio, ": ",
                   result.no_thickness ? "open surface" : "solid");
    });
}

void detect_foldovers(const geom::IndexedMesh& mesh, const EdgeTable& edges, AnalysisResult& result,
                      const std::function<void()>& faces_known) {
    guarded("Foldover detection failed", [&] {
        auto faces = detect_foldovers_angle(edges, mesh.F, mesh.V);
        result.foldover_count = static_cast<std::int64_t>(faces.size());
        // Called after the count is set and before the slower layers are built, also when no face
        // is folded. It runs inside the guard, so an exception from it is logged and skips the
        // layers.
        if (faces_known) faces_known();
        log().info("Foldovers: ", faces.size(), " face(s) above ", FOLDOVER_ANGLE_DEG, " degrees");
        if (faces.empty()) return;
        result.foldover_faces = layer_mesh(mesh.V, mesh.F, faces);
        // Has a guard of its own so that a failing halo still lets the face indices be stored
        // below.
        guarded("Foldover halo failed", [&] {
            if (auto halo = layer_halo(mesh.V, mesh.F, faces)) {
                result.foldover_halo = std::move(halo->mesh);
                result.foldover_halo_inner = std::move(halo->inner);
            }
        });
        // Comes last because the move empties faces, which the layer and the halo read before.
        result.foldover_face_indices = std::move(faces);
    });
}

}  // namespace morcela::analyse
