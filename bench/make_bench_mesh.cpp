// Writes a closed, manifold binary STL of about the requested triangle count, or a comb of
// strips for the lap-joint benchmark.
//   make_bench_mesh --triangles 1000000 --out knot_1m.stl
//   make_bench_mesh --comb 120 --out comb_120.stl
//   make_bench_mesh --triangles 4800000 --spindle --out spindle_4m8.stl
#include "bench_mesh.hpp"
#include "io/stl.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    long long triangles = 0;
    int comb = 0;
    bool spindle = false;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--spindle") {
            spindle = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (key == "--triangles") triangles = std::atoll(argv[i + 1]);
        else if (key == "--comb") comb = std::atoi(argv[i + 1]);
        else if (key == "--out") out = argv[i + 1];
        ++i;
    }
    if ((triangles <= 0 && comb <= 0) || out.empty()) {
        std::cerr << "usage: make_bench_mesh (--triangles N [--spindle] | --comb STRIPS) --out FILE.stl\n";
        return 2;
    }
    try {
        const auto mesh = comb > 0   ? morcela::bench::make_comb_mesh(comb)
                          : spindle ? morcela::bench::make_spindle_mesh(triangles)
                                    : morcela::bench::make_knot_mesh(triangles);
        morcela::io::write_stl(out, mesh);
        std::cout << out << ": " << mesh.F.rows() << " triangles, " << mesh.V.rows() << " points\n";
    } catch (const std::exception& e) {
        std::cerr << "make_bench_mesh: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
