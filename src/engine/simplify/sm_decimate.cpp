/*
 * Turns a triangle list into a CGAL surface mesh, collapses edges by Garland-Heckbert plane
 * quadrics until a face count is met, and reads points and faces back out. Two vertex properties
 * carry state through the run: "fixed" marks vertices that must not move, "origin" names the input
 * point a vertex stands for. The placement reads "fixed" before a collapse, the visitor updates
 * both after it, and the output step uses both to join points that were split for the collapse.
 * The marks must therefore be complete before the collapse starts.
 */
#include "simplify/sm_decimate.hpp"

// The quadric storage of CGAL's Garland-Heckbert policies default-constructs Eigen 4x4 matrices
// in a dynamic property map, which GCC reports as possibly uninitialized; they are set before use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Surface_mesh_simplification/Edge_collapse_visitor_base.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Bounded_normal_change_filter.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/GarlandHeckbert_plane_policies.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <array>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace morcela::simplify {

namespace {

namespace SMS = CGAL::Surface_mesh_simplification;
namespace PMP = CGAL::Polygon_mesh_processing;
using Kernel = CGAL::Simple_cartesian<double>;
using Point = Kernel::Point_3;
using Mesh = CGAL::Surface_mesh<Point>;
using VertexIndex = Mesh::Vertex_index;
using FixedMap = Mesh::Property_map<VertexIndex, bool>;
using OriginMap = Mesh::Property_map<VertexIndex, std::int64_t>;

// The placement of the base policy, unless an end of the edge is fixed: then that end's own
// point (no collapse when both are fixed).
template <class Base>
struct FixedPlacement {
    Base base;
    FixedMap fixed;
    template <typename Profile>
    boost::optional<typename Profile::Point> operator()(const Profile& profile) const {
        const bool f0 = get(fixed, profile.v0()), f1 = get(fixed, profile.v1());
        // An empty placement makes CGAL skip the edge, so two fixed points are never merged into
        // one.
        if (f0 && f1) return boost::none;
        if (f0) return get(profile.vertex_point_map(), profile.v0());
        if (f1) return get(profile.vertex_point_map(), profile.v1());
        return base(profile);
    }
};

// Stops at the wanted triangle count.
struct FaceCountStop {
    // Tested between collapses, and an inner collapse removes two faces, so the result can end one
    // below the target: 101 faces with target 100 become 99.
    std::size_t target;
    template <typename F, typename Profile>
    bool operator()(const F&, const Profile& profile, std::size_t, std::size_t) const {
        return profile.surface_mesh().number_of_faces() <= target;
    }
};

// The kept vertex of a collapse onto a fixed end stays fixed and keeps that end's origin.
struct KeepFixed : SMS::Edge_collapse_visitor_base<Mesh> {
    FixedMap fixed;
    OriginMap origin;
    template <typename Profile>
    void OnCollapsed(const Profile& profile, VertexIndex kept) {
        // At most one end can be fixed here, because FixedPlacement refuses an edge with two. The
        // removed end can still be read, since Surface_mesh only marks elements as removed until
        // garbage is collected. Example: fixed 5 and free 9 collapse and 9 is kept; 9 becomes
        // fixed with origin 5, so later collapses cannot move it.
        for (const VertexIndex end : {profile.v0(), profile.v1()}) {
            if (get(fixed, end)) {
                put(origin, kept, get(origin, end));
                put(fixed, kept, true);
                return;
            }
        }
    }
};

// Collects the copies the orientation makes of non-manifold points and the polygons it turns.
struct OrientationLog : PMP::Default_orientation_visitor {
    // Pointers, so that a copy of the visitor still writes into the vectors of _simplify_one.
    std::vector<std::pair<std::size_t, std::size_t>>* copies = nullptr;
    std::vector<char>* reversed = nullptr;
    void duplicated_vertex(std::size_t original, std::size_t copy) { copies->emplace_back(original, copy); }
    void polygon_orientation_reversed(std::size_t polygon) { (*reversed)[polygon] = 1; }
};

}  // namespace

Decimated _simplify_one(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, std::int64_t target,
                        bool preserve_border) {
    const std::size_t n_points = static_cast<std::size_t>(points.rows());
    std::vector<Point> soup_points;
    soup_points.reserve(n_points);
    for (std::size_t i = 0; i < n_points; ++i) {
        const auto r = static_cast<Eigen::Index>(i);
        soup_points.emplace_back(points(r, 0), points(r, 1), points(r, 2));
    }
    // Faces with a repeated corner have no place in a surface mesh; they have no area either.
    std::vector<std::array<std::size_t, 3>> polygons;
    polygons.reserve(static_cast<std::size_t>(faces.rows()));
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const int a = faces(f, 0), b = faces(f, 1), c = faces(f, 2);
        // The sign test comes first: a negative index cast to size_t would become a huge number.
        // The message gives the input's face number, which can differ from the polygon number once
        // faces are dropped below.
        if (a < 0 || b < 0 || c < 0 || static_cast<std::size_t>(std::max({a, b, c})) >= n_points)
            throw std::invalid_argument("face " + std::to_string(f) + " refers to a missing point");
        if (a == b || b == c || a == c) continue;
        polygons.push_back({static_cast<std::size_t>(a), static_cast<std::size_t>(b), static_cast<std::size_t>(c)});
    }

    std::vector<std::pair<std::size_t, std::size_t>> copies;
    std::vector<char> reversed;
    // A list that already forms a consistently wound manifold skips this block; copies and
    // reversed then stay empty and the repair steps further down do nothing.
    if (!PMP::is_polygon_soup_a_polygon_mesh(polygons)) {
        // Sized before the call, because the visitor writes into it by polygon number.
        reversed.assign(polygons.size(), 0);
        OrientationLog log;
        log.copies = &copies;
        log.reversed = &reversed;
        PMP::orient_polygon_soup(soup_points, polygons, CGAL::parameters::visitor(log));
        if (!PMP::is_polygon_soup_a_polygon_mesh(polygons))
            throw std::runtime_error("the mesh cannot be cut into a surface for decimation");
    }
    Mesh mesh;
    PMP::polygon_soup_to_polygon_mesh(soup_points, polygons, mesh);
    // A matching count also matters for the winding step, which reads reversed by face index and
    // so needs face k to be polygon k.
    if (mesh.number_of_faces() != polygons.size())
        throw std::runtime_error("the surface for decimation lost faces");

    FixedMap fixed = mesh.add_property_map<VertexIndex, bool>("v:fixed", false).first;
    OriginMap origin = mesh.add_property_map<VertexIndex, std::int64_t>("v:origin", -1).first;
    // Relies on vertex k being soup point k, with the copies made by the orientation standing
    // after the input points.
    for (const VertexIndex v : mesh.vertices()) put(origin, v, static_cast<std::int64_t>(v.idx()));
    // If point 5 was copied as 12, both get origin 5 and both are fixed. Were either left free,
    // the two could drift apart and could no longer be joined in the output.
    for (const auto& [original, copy] : copies) {
        put(origin, VertexIndex(static_cast<Mesh::size_type>(copy)), static_cast<std::int64_t>(original));
        put(fixed, VertexIndex(static_cast<Mesh::size_type>(copy)), true);
        put(fixed, VertexIndex(static_cast<Mesh::size_type>(original)), true);
    }
    // Where the orientation turned most of a piece, the piece goes back to the input's winding.
    if (!reversed.empty()) {
        auto component = mesh.add_property_map<Mesh::Face_index, std::size_t>("f:cc", 0).first;
        const std::size_t n_cc = PMP::connected_components(mesh, component);
        std::vector<std::size_t> turned(n_cc, 0), total(n_cc, 0);
        for (const auto f : mesh.faces()) {
            ++total[component[f]];
            if (reversed[f.idx()]) ++turned[component[f]];
        }
        // The choice is made per connected piece, because turning only some faces of a piece would
        // break its consistent winding. With 3 of 5 faces turned, 6 > 5 and the piece goes back;
        // with 2 of 4, 4 > 4 fails and it stays.
        std::vector<Mesh::Face_index> back;
        for (const auto f : mesh.faces())
            if (2 * turned[component[f]] > total[component[f]]) back.push_back(f);
        if (!back.empty()) PMP::reverse_face_orientations(back, mesh);
        mesh.remove_property_map(component);
    }
    if (preserve_border)
        for (const auto h : mesh.halfedges())
            if (mesh.is_border(h)) put(fixed, mesh.target(h), true);

    // A negative target counts as 0. A mesh already at or below the target skips the collapse and
    // keeps its points unmoved.
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(target, 0));
    if (mesh.number_of_faces() > wanted) {
        using Policies = SMS::GarlandHeckbert_plane_policies<Mesh, Kernel>;
        Policies policies(mesh);
        // A property map is a handle onto storage inside the mesh, so the placement and the
        // visitor share one set of marks: what KeepFixed sets after a collapse, FixedPlacement
        // sees at the next.
        FixedPlacement<Policies::Get_placement> placement{policies.get_placement(), fixed};
        // Rejects a collapse that would turn a neighbouring triangle's normal by more than 90
        // degrees, which is one reason the target may not be reached.
        SMS::Bounded_normal_change_filter<> no_flip;
        KeepFixed visitor;
        visitor.fixed = fixed;
        visitor.origin = origin;
        SMS::edge_collapse(mesh, FaceCountStop{wanted},
                           CGAL::parameters::get_cost(policies.get_cost())
                               .get_placement(placement)
                               .filter(no_flip)
                               .visitor(visitor));
    }

    // Output: surviving points, the copies of one fixed point joined again.
    std::unordered_map<std::int64_t, Eigen::Index> row_of_origin;
    // num_vertices counts removed vertices too, and number_of_vertices does not. The table is
    // indexed by v.idx(), which still runs over the removed ones, so it needs the larger size.
    std::vector<Eigen::Index> row(mesh.num_vertices(), -1);
    Decimated out;
    out.points.resize(static_cast<Eigen::Index>(mesh.number_of_vertices()), 3);
    Eigen::Index n_out = 0;
    for (const VertexIndex v : mesh.vertices()) {
        Eigen::Index r = -1;
        if (get(fixed, v)) {
            // With origin 5 first stored at row 3, a second fixed vertex of origin 5 finds that
            // row and adds no point. Taking the first one's coordinates is exact, as fixed points
            // do not move. Free vertices skip this and get a row of their own.
            const auto [it, fresh] = row_of_origin.emplace(get(origin, v), n_out);
            if (!fresh) r = it->second;
        }
        if (r < 0) {
            const Point& p = mesh.point(v);
            out.points.row(n_out) << p.x(), p.y(), p.z();
            r = n_out++;
        }
        row[v.idx()] = r;
    }
    // The rows were sized for the unjoined vertices; this cuts off those that joining left unused.
    out.points.conservativeResize(n_out, 3);
    out.faces.resize(static_cast<Eigen::Index>(mesh.number_of_faces()), 3);
    Eigen::Index n_faces = 0;
    for (const auto f : mesh.faces()) {
        int c = 0;
        // Walks the face along its halfedges, which keeps the winding, though the first corner may
        // differ from the input's.
        for (const VertexIndex v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) out.faces(n_faces, c++) = row[v.idx()];
        ++n_faces;
    }
    return out;
}

}  // namespace morcela::simplify
