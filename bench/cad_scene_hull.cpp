#include "cad_scene_builder.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <map>
#include <stdexcept>
#include <utility>

namespace morcela::bench::scene_detail {

// Incremental hull over the points in their order, with CGAL's exact orientation test: the
// same triangles on every run, where a library hull may triangulate flat parts its own way.
std::vector<std::array<int, 3>> convex_hull_triangles(const std::vector<Eigen::Vector3d>& points) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    std::vector<K::Point_3> p;
    for (const auto& q : points) p.emplace_back(q.x(), q.y(), q.z());
    const int n = static_cast<int>(p.size());
    auto sees = [&](const std::array<int, 3>& f, int x) {
        return CGAL::orientation(p[f[0]], p[f[1]], p[f[2]], p[x]) == CGAL::POSITIVE;
    };

    // A first tetrahedron of points not in one plane.
    int i1 = 1;
    while (i1 < n && p[i1] == p[0]) ++i1;
    int i2 = i1 + 1;
    while (i2 < n && CGAL::collinear(p[0], p[i1], p[i2])) ++i2;
    int i3 = i2 + 1;
    while (i3 < n && CGAL::coplanar(p[0], p[i1], p[i2], p[i3])) ++i3;
    if (i3 >= n) throw std::invalid_argument("convex_hull_triangles: the points lie in one plane");
    const int corner[4] = {0, i1, i2, i3};
    std::vector<std::array<int, 3>> faces;
    for (int skip = 0; skip < 4; ++skip) {
        std::array<int, 3> f{};
        int k = 0;
        for (int c = 0; c < 4; ++c)
            if (c != skip) f[static_cast<std::size_t>(k++)] = corner[c];
        if (sees(f, corner[skip])) std::swap(f[1], f[2]);
        faces.push_back(f);
    }

    for (int x = 1; x < n; ++x) {
        if (x == i1 || x == i2 || x == i3) continue;
        std::vector<std::array<int, 3>> kept;
        std::map<std::pair<int, int>, int> visible_edges;
        for (const auto& f : faces) {
            if (!sees(f, x)) {
                kept.push_back(f);
                continue;
            }
            for (int e = 0; e < 3; ++e) ++visible_edges[{f[e], f[(e + 1) % 3]}];
        }
        if (visible_edges.empty()) continue;
        // The horizon: edges of seen faces whose other face is not seen.
        for (const auto& [edge, count] : visible_edges)
            if (!visible_edges.count({edge.second, edge.first})) kept.push_back({edge.first, edge.second, x});
        faces = std::move(kept);
    }
    return faces;
}

}  // namespace morcela::bench::scene_detail
