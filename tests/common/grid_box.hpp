#pragma once

// A closed cube whose every side is an n x n grid of squares (two triangles each), normals
// outward; corners on shared edges are the same point.

#include "geom/indexed_mesh.hpp"

#include <array>
#include <map>

namespace morcela::test {

inline geom::IndexedMesh grid_box(int n, double lo, double hi, std::array<double, 3> offset = {0, 0, 0}) {
    geom::IndexedMesh mesh;
    std::map<std::array<int, 3>, int> index;
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<int, 3>> faces;
    const auto point = [&](std::array<int, 3> k) {
        auto [it, fresh] = index.emplace(k, int(points.size()));
        if (fresh) {
            std::array<double, 3> p{};
            for (int d = 0; d < 3; ++d) p[std::size_t(d)] = offset[std::size_t(d)] + lo + (hi - lo) * k[std::size_t(d)] / n;
            points.push_back(p);
        }
        return it->second;
    };
    // (axis of e1, axis of e2, fixed axis, fixed value index): e1 x e2 points outward.
    const int sides[6][4] = {{1, 2, 0, 1}, {2, 1, 0, 0}, {2, 0, 1, 1}, {0, 2, 1, 0}, {0, 1, 2, 1}, {1, 0, 2, 0}};
    for (const auto& s : sides)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const auto at = [&](int u, int v) {
                    std::array<int, 3> k{};
                    k[std::size_t(s[0])] = u;
                    k[std::size_t(s[1])] = v;
                    k[std::size_t(s[2])] = s[3] * n;
                    return point(k);
                };
                const int a = at(i, j), b = at(i + 1, j), c = at(i, j + 1), d = at(i + 1, j + 1);
                faces.push_back({a, b, d});
                faces.push_back({a, d, c});
            }
    mesh.V.resize(Eigen::Index(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) mesh.V.row(Eigen::Index(i)) << points[i][0], points[i][1], points[i][2];
    mesh.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f) mesh.F.row(Eigen::Index(f)) << faces[f][0], faces[f][1], faces[f][2];
    return mesh;
}

// The face of the top side (+z) at grid cell (i, j), first or second triangle.
inline int grid_box_top_face(int n, int i, int j, int half) { return 4 * n * n * 2 + 2 * (j * n + i) + half; }

}  // namespace morcela::test
