#pragma once

// Small model files for the loading tests.

#include "core/utils.hpp"
#include "geom/indexed_mesh.hpp"
#include "io/stl.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace morcela::test {

// A closed axis-aligned box from lo to hi: 8 points, 12 triangles.
inline geom::IndexedMesh box_mesh(double lo, double hi) {
    geom::IndexedMesh mesh;
    mesh.V.resize(8, 3);
    for (int i = 0; i < 8; ++i) mesh.V.row(i) << (i & 1 ? hi : lo), (i & 2 ? hi : lo), (i & 4 ? hi : lo);
    const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    mesh.F.resize(12, 3);
    for (int f = 0; f < 12; ++f) mesh.F.row(f) << faces[f][0], faces[f][1], faces[f][2];
    return mesh;
}

// The smallest and largest distance of points inside the cube [lo, hi]^3 to its nearest face:
// the wall a hollowed cube received, measured at its inner shell's points.
struct WallRange {
    double thinnest = 0.0;
    double thickest = 0.0;
};
template <typename Points>
inline WallRange wall_to_box_faces(const Points& inside, double lo, double hi) {
    WallRange wall{std::numeric_limits<double>::infinity(), 0.0};
    for (Eigen::Index v = 0; v < inside.rows(); ++v) {
        double d = std::numeric_limits<double>::infinity();
        for (Eigen::Index a = 0; a < 3; ++a) d = std::min({d, inside(v, a) - lo, hi - inside(v, a)});
        wall.thinnest = std::min(wall.thinnest, d);
        wall.thickest = std::max(wall.thickest, d);
    }
    return wall;
}

inline void write_box_stl(const std::filesystem::path& path, double lo, double hi) {
    io::write_stl(path, box_mesh(lo, hi));
}

// A split results folder of source in the Workzone zone, holding one piece; returns it.
inline std::filesystem::path write_split_results(const std::filesystem::path& zone, const std::filesystem::path& source) {
    const std::filesystem::path dir = core::results_dir_for(zone, source, "split");
    std::filesystem::create_directories(dir);
    write_box_stl(dir / (source.stem().string() + "_1.stl"), 0.0, 10.0);
    return dir;
}

// A flat grid of n x n squares, two triangles each.
inline geom::IndexedMesh grid_mesh(int n, double step = 1.0) {
    geom::IndexedMesh mesh;
    mesh.V.resize((n + 1) * (n + 1), 3);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) mesh.V.row(j * (n + 1) + i) << i * step, j * step, 0.01 * ((i * j) % 7);
    mesh.F.resize(2 * n * n, 3);
    int f = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            mesh.F.row(f++) << a, b, d;
            mesh.F.row(f++) << a, d, c;
        }
    return mesh;
}

// A binary STL that announces no triangle.
inline void write_empty_stl(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string header(80, ' ');
    out.write(header.data(), 80);
    const std::uint32_t zero = 0;
    out.write(reinterpret_cast<const char*>(&zero), 4);
}

// An ASCII PLY of one triangle, with vertex colours when asked.
inline void write_triangle_ply(const std::filesystem::path& path, bool colours, double size = 20.0) {
    std::ofstream out(path);
    out << "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    if (colours) out << "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    out << "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
    out << "0 0 0" << (colours ? " 255 0 0" : "") << "\n";
    out << size << " 0 0" << (colours ? " 0 255 0" : "") << "\n";
    out << "0 " << size << " 0" << (colours ? " 0 0 255" : "") << "\n";
    out << "3 0 1 2\n";
}

}  // namespace morcela::test
