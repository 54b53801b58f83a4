/*
 * Generates parametric shells as indexed meshes: closed spheres, and open bowls and strips with a
 * border. inverted and lower_half work on a finished mesh, so a sphere can be turned inside out or
 * cut down to a bowl. Point numbering follows a fixed formula in each generator, and the faces are
 * wound from it.
 */
#pragma once

// Small shells for the repair tests: spheres, bowls, strips.

#include "geom/indexed_mesh.hpp"

#include <cmath>
#include <numbers>
#include <vector>

namespace morcela::test {

// A closed, outward latitude-longitude sphere: 2 x segments x (rings - 1) triangles.
inline geom::IndexedMesh uv_sphere(double radius, int rings = 6, int segments = 8, double cx = 0.0, double cy = 0.0,
                                   double cz = 0.0) {
    geom::IndexedMesh mesh;
    // Two poles plus rings - 1 circles of points: the defaults give 2 + 5 * 8 = 42 points. At
    // least 2 rings and 3 segments are needed for a closed surface.
    const int n = 2 + (rings - 1) * segments;
    mesh.V.resize(n, 3);
    mesh.V.row(0) << cx, cy, cz + radius;
    mesh.V.row(n - 1) << cx, cy, cz - radius;
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const double theta = std::numbers::pi * r / rings, phi = 2 * std::numbers::pi * s / segments;
            mesh.V.row(1 + (r - 1) * segments + s) << cx + radius * std::sin(theta) * std::cos(phi),
                cy + radius * std::sin(theta) * std::sin(phi), cz + radius * std::cos(theta);
        }
    std::vector<std::array<int, 3>> faces;
    // The modulo joins the last segment to the first: with 8 segments at(1, 8) is point 1 again,
    // so no seam is left open.
    auto at = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        faces.push_back({0, at(1, s), at(1, s + 1)});
        // The order of s + 1 and s is swapped against the top cap, since the circle runs the other
        // way round when seen from below.
        faces.push_back({n - 1, at(rings - 1, s + 1), at(rings - 1, s)});
    }
    for (int r = 1; r < rings - 1; ++r)
        for (int s = 0; s < segments; ++s) {
            faces.push_back({at(r, s), at(r + 1, s), at(r + 1, s + 1)});
            faces.push_back({at(r, s), at(r + 1, s + 1), at(r, s + 1)});
        }
    mesh.F.resize(static_cast<Eigen::Index>(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f)
        mesh.F.row(static_cast<Eigen::Index>(f)) << faces[f][0], faces[f][1], faces[f][2];
    return mesh;
}

// Every triangle turned over.
inline geom::IndexedMesh inverted(geom::IndexedMesh mesh) {
    // Swapping two corners reverses the winding; the mesh was taken by value, so the caller's
    // stays as it was.
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) std::swap(mesh.F(f, 1), mesh.F(f, 2));
    return mesh;
}

// The faces whose centroid lies below z = cz: an open bowl from a sphere with even rings.
inline geom::IndexedMesh lower_half(const geom::IndexedMesh& sphere, double cz = 0.0) {
    geom::IndexedMesh bowl;
    // All points are kept so the face indices stay valid, which leaves the upper ones unused.
    bowl.V = sphere.V;
    std::vector<Eigen::Index> kept;
    // With even rings a circle of points lies at the centre height and becomes the rim. With odd
    // rings the middle band straddles it and loses one triangle of each pair, leaving a zigzag
    // rim. The cz given must be the sphere's own.
    for (Eigen::Index f = 0; f < sphere.F.rows(); ++f)
        if ((sphere.V(sphere.F(f, 0), 2) + sphere.V(sphere.F(f, 1), 2) + sphere.V(sphere.F(f, 2), 2)) / 3 < cz)
            kept.push_back(f);
    bowl.F.resize(static_cast<Eigen::Index>(kept.size()), 3);
    for (std::size_t i = 0; i < kept.size(); ++i) bowl.F.row(static_cast<Eigen::Index>(i)) = sphere.F.row(kept[i]);
    return bowl;
}

// An open flat strip of exactly n triangles, starting at x0 in the plane z = z0.
inline geom::IndexedMesh strip(int n, double x0, double z0) {
    geom::IndexedMesh mesh;
    // Enough columns for odd n too, with some points to spare: n = 5 makes 8 points and uses 0 to
    // 6.
    const int cols = n / 2 + 2;
    mesh.V.resize(2 * cols, 3);
    for (int i = 0; i < cols; ++i) {
        mesh.V.row(2 * i) << x0 + i, 0.0, z0;
        mesh.V.row(2 * i + 1) << x0 + i, 1.0, z0;
    }
    mesh.F.resize(n, 3);
    for (int t = 0; t < n; ++t) {
        const int i = t / 2;
        // Even and odd triangles split each unit square along its diagonal, and both orders face
        // up (+z).
        if (t % 2 == 0) mesh.F.row(t) << 2 * i, 2 * i + 2, 2 * i + 1;
        else mesh.F.row(t) << 2 * i + 1, 2 * i + 2, 2 * i + 3;
    }
    return mesh;
}

}  // namespace morcela::test
