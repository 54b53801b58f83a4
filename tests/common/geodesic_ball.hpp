/*
 * Builds a closed, finely faceted ball by repeated subdivision: every level cuts each triangle
 * into four through its edge midpoints, and only after the last level are the points pushed out to
 * the sphere and rotated. The face count is 20 x 4^levels, so 0 levels gives the plain icosahedron
 * and 2 levels give 320 faces.
 */
#pragma once

#include "geom/indexed_mesh.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <vector>

namespace morcela::test {

// A geodesic ball: an icosahedron split levels times, on a sphere of that radius, turned off
// the axes.
inline geom::IndexedMesh geodesic_ball(int levels, double radius) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Eigen::Vector3d> points = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                           {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int, 3>> faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                             {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                             {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                             {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int level = 0; level < levels; ++level) {
        std::map<std::pair<int, int>, int> middle;
        const auto mid = [&](int a, int b) {
            // The smaller index comes first, so the two faces that meet at an edge, walking it in
            // opposite directions, find the same midpoint. Without this the surface would split
            // open along its edges.
            const auto key = std::minmax(a, b);
            const auto found = middle.find(key);
            if (found != middle.end()) return found->second;
            points.push_back((points[std::size_t(a)] + points[std::size_t(b)]) / 2.0);
            return middle[key] = int(points.size()) - 1;
        };
        std::vector<std::array<int, 3>> next;
        for (const auto& [a, b, c] : faces) {
            const int ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            // Three corner triangles and the middle one, all wound like their parent, so the
            // normals stay outward.
            next.insert(next.end(), {{a, ab, ca}, {b, bc, ab}, {c, ca, bc}, {ab, bc, ca}});
        }
        faces = std::move(next);
    }
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.37, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    geom::IndexedMesh m;
    m.V.resize(Eigen::Index(points.size()), 3);
    // Midpoints were taken on the flat icosahedron faces, so normalizing here is what puts them at
    // the radius; triangles near a face's centre end up larger than those near its corners.
    for (std::size_t i = 0; i < points.size(); ++i) m.V.row(Eigen::Index(i)) = (turn * points[i].normalized() * radius).transpose();
    m.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f) m.F.row(Eigen::Index(f)) << faces[f][0], faces[f][1], faces[f][2];
    return m;
}

}  // namespace morcela::test
