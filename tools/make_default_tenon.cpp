// Writes the default tenon template: a double-ended square frustum, symmetric about z = 0,
// with a 10 x 10 mm base at z = 0 and 4 x 4 mm flat tips at z = +5 and z = -5 mm.
// Usage: make_default_tenon <output.stl>

#include "io/stl.hpp"
#include "geom/indexed_mesh.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << (argc > 0 ? argv[0] : "make_default_tenon") << " <output.stl>\n";
        return 2;
    }
    constexpr double base = 5.0;    // half of the base side
    constexpr double tip = 2.0;     // half of the tip side
    constexpr double height = 5.0;  // tip height on each side of the base plane
    const double corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};  // counter-clockwise seen from +z

    morcela::geom::IndexedMesh mesh;
    mesh.V.resize(12, 3);
    for (int i = 0; i < 4; ++i) {
        mesh.V.row(i) << base * corners[i][0], base * corners[i][1], 0.0;          // base ring
        mesh.V.row(4 + i) << tip * corners[i][0], tip * corners[i][1], height;     // upper tip
        mesh.V.row(8 + i) << tip * corners[i][0], tip * corners[i][1], -height;    // lower tip
    }
    mesh.F.resize(20, 3);
    int f = 0;
    mesh.F.row(f++) << 4, 5, 6;
    mesh.F.row(f++) << 4, 6, 7;
    mesh.F.row(f++) << 8, 10, 9;
    mesh.F.row(f++) << 8, 11, 10;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        mesh.F.row(f++) << i, j, 4 + j;  // upper sides, facing out and up
        mesh.F.row(f++) << i, 4 + j, 4 + i;
        mesh.F.row(f++) << i, 8 + j, j;  // lower sides, facing out and down
        mesh.F.row(f++) << i, 8 + i, 8 + j;
    }
    try {
        morcela::io::write_stl(argv[1], mesh);
    } catch (const std::exception& e) {
        std::cerr << "make_default_tenon: " << e.what() << "\n";
        return 1;
    }
    std::cout << "wrote " << argv[1] << " (" << mesh.F.rows() << " triangles)\n";
    return 0;
}
