#pragma once

// Small meshes for the selection engine's tests: plane grids, two plates meeting at a crease, a
// subdivided closed cube, and an engine ingested from a mesh as the view would show it.

#include "geom/indexed_mesh.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "smart_select/mesh_arrays.hpp"
#include "smart_select/smart_selector.hpp"

#include <cmath>
#include <initializer_list>
#include <memory>
#include <numbers>
#include <vector>

namespace morcela::test {

inline smart_select::FaceArray face_rows(std::initializer_list<std::array<int, 3>> rows) {
    smart_select::FaceArray F(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& r : rows) F.row(i++) << r[0], r[1], r[2];
    return F;
}

// A surface of nx x ny cells over (x, y) in [0, nx h] x [0, ny h], z = height(x, y), two
// triangles a cell, wound counter-clockwise seen from +z. Point (i, j) is i * (ny + 1) + j.
template <typename Height>
geom::IndexedMesh grid_surface(int nx, int ny, double h, Height&& height) {
    geom::IndexedMesh m;
    m.V.resize((nx + 1) * (ny + 1), 3);
    for (int i = 0; i <= nx; ++i)
        for (int j = 0; j <= ny; ++j) m.V.row(i * (ny + 1) + j) << i * h, j * h, height(i * h, j * h);
    m.F.resize(2 * nx * ny, 3);
    int f = 0;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            const int a = i * (ny + 1) + j, b = (i + 1) * (ny + 1) + j, c = (i + 1) * (ny + 1) + j + 1, d = i * (ny + 1) + j + 1;
            m.F.row(f++) << a, b, c;
            m.F.row(f++) << a, c, d;
        }
    return m;
}

inline geom::IndexedMesh flat_grid(int nx, int ny, double h = 1.0) {
    return grid_surface(nx, ny, h, [](double, double) { return 0.0; });
}

// Two plates meeting along x = half: the second rises at angle_deg (a valley for normals +z).
inline geom::IndexedMesh valley_plates(int half, int ny, double angle_deg, double h = 1.0) {
    const double t = std::tan(angle_deg * std::numbers::pi / 180.0), x0 = half * h;
    return grid_surface(2 * half, ny, h, [&](double x, double) { return x > x0 ? (x - x0) * t : 0.0; });
}

// A closed cube [0, n h]^3, each side an n x n grid, wound outward; points welded exactly.
inline geom::IndexedMesh subdivided_cube(int n, double h = 1.0) {
    geom::IndexedMesh soup;
    const double s = n * h;
    struct Side {
        Eigen::Vector3d o, u, v;
    };
    const Side sides[6] = {
        {{0, 0, 0}, {0, s, 0}, {s, 0, 0}},  // z = 0, outward -z
        {{0, 0, s}, {s, 0, 0}, {0, s, 0}},  // z = s
        {{0, 0, 0}, {s, 0, 0}, {0, 0, s}},  // y = 0
        {{0, s, 0}, {0, 0, s}, {s, 0, 0}},  // y = s
        {{0, 0, 0}, {0, 0, s}, {0, s, 0}},  // x = 0
        {{s, 0, 0}, {0, s, 0}, {0, 0, s}},  // x = s
    };
    std::vector<Eigen::Vector3d> pts;
    std::vector<std::array<int, 3>> tris;
    for (const Side& side : sides) {
        const int base = int(pts.size());
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= n; ++j) pts.push_back(side.o + side.u * (double(i) / n) + side.v * (double(j) / n));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const int a = base + i * (n + 1) + j, b = base + (i + 1) * (n + 1) + j, c = b + 1, d = a + 1;
                tris.push_back({a, b, c});
                tris.push_back({a, c, d});
            }
    }
    soup.V.resize(Eigen::Index(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) soup.V.row(Eigen::Index(i)) = pts[i];
    soup.F.resize(Eigen::Index(tris.size()), 3);
    for (std::size_t i = 0; i < tris.size(); ++i) soup.F.row(Eigen::Index(i)) << tris[i][0], tris[i][1], tris[i][2];
    return geom::weld_identical_points(soup);
}

// The engine built from the mesh as the view shows it (double points unless told).
inline std::unique_ptr<smart_select::SmartSelector> engine_of(const geom::IndexedMesh& mesh,
                                                              geom::PointPrecision precision = geom::PointPrecision::Double) {
    auto engine = std::make_unique<smart_select::SmartSelector>();
    engine->ingest_mesh(geom::to_polydata(mesh, precision));
    return engine;
}

// The rows of an adjacency, each as a list.
inline std::vector<std::vector<smart_select::FaceId>> rows_of(const smart_select::FaceAdjacency& adj) {
    std::vector<std::vector<smart_select::FaceId>> out;
    for (std::size_t f = 0; f < adj.size(); ++f) {
        const auto r = adj.row(smart_select::FaceId(f));
        out.emplace_back(r.begin(), r.end());
    }
    return out;
}

inline smart_select::FaceArray faces_of(const geom::IndexedMesh& m) { return m.F; }
inline smart_select::PointArray points_of(const geom::IndexedMesh& m) { return m.V; }

}  // namespace morcela::test
