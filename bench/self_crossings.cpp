#include "self_crossings.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace morcela::bench {

CrossingCount count_self_crossings(const geom::IndexedMesh& mesh) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Mesh = CGAL::Surface_mesh<K::Point_3>;
    namespace PMP = CGAL::Polygon_mesh_processing;

    std::map<std::array<double, 3>, std::size_t> ids;
    std::vector<K::Point_3> points;
    std::vector<std::size_t> index(static_cast<std::size_t>(mesh.num_points()));
    for (Eigen::Index i = 0; i < mesh.num_points(); ++i) {
        const std::array<double, 3> p{mesh.V(i, 0), mesh.V(i, 1), mesh.V(i, 2)};
        auto [it, fresh] = ids.emplace(p, points.size());
        if (fresh) points.emplace_back(p[0], p[1], p[2]);
        index[static_cast<std::size_t>(i)] = it->second;
    }
    std::vector<std::vector<std::size_t>> faces;
    std::size_t collapsed = 0;
    for (Eigen::Index t = 0; t < mesh.num_faces(); ++t) {
        std::vector<std::size_t> f;
        for (int k = 0; k < 3; ++k) f.push_back(index[static_cast<std::size_t>(mesh.F(t, k))]);
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) {
            ++collapsed;
            continue;
        }
        faces.push_back(std::move(f));
    }
    if (!PMP::is_polygon_soup_a_polygon_mesh(faces)) PMP::orient_polygon_soup(points, faces);
    Mesh m;
    PMP::polygon_soup_to_polygon_mesh(points, faces, m);
    std::vector<std::pair<Mesh::Face_index, Mesh::Face_index>> pairs;
    PMP::self_intersections(m, std::back_inserter(pairs));
    CrossingCount count{collapsed + pairs.size(), 0};
    for (const auto& [f, g] : pairs) {
        std::vector<K::Point_3> a, b;
        for (auto v : m.vertices_around_face(m.halfedge(f))) a.push_back(m.point(v));
        for (auto v : m.vertices_around_face(m.halfedge(g))) b.push_back(m.point(v));
        if (std::all_of(b.begin(), b.end(), [&](const K::Point_3& p) { return CGAL::coplanar(a[0], a[1], a[2], p); }))
            ++count.flat;
    }
    return count;
}

std::size_t self_crossings(const geom::IndexedMesh& mesh) { return count_self_crossings(mesh).pairs; }

}  // namespace morcela::bench
