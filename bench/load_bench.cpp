// Times the model loader alone and prints one JSON line per model:
//   load_bench MODEL... [--repeat N]
// read_s: the file's bytes read into memory, the floor; load_s: the Split's loader (points
// merged, polydata built); both the best of N runs.
#include "bench_clock.hpp"
#include "core/large_pages.hpp"
#include "surfacic/piece_io.hpp"
#include "io/mesh_polydata.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <iostream>
#include <string>
#include <vector>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's own processes run
    std::vector<std::filesystem::path> models;
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else models.emplace_back(arg);
    }
    if (models.empty()) {
        std::cerr << "usage: load_bench MODEL... [--repeat N]\n";
        return 2;
    }
    try {
        for (const auto& model : models) {
            double read_s = 1e300, load_s = 1e300;
            long triangles = 0, points = 0;
            for (int r = 0; r < repeat; ++r) {
                auto start = std::chrono::steady_clock::now();
                std::ifstream in(model, std::ios::binary | std::ios::ate);
                std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
                in.seekg(0);
                if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
                    throw std::runtime_error("cannot read " + model.string());
                read_s = std::min(read_s, seconds_since(start));
            }
            for (int r = 0; r < repeat; ++r) {
                auto start = std::chrono::steady_clock::now();
                const auto mesh = io::read_piece_polydata(model);
                load_s = std::min(load_s, seconds_since(start));
                points = static_cast<long>(mesh->GetNumberOfPoints());
                triangles = static_cast<long>(mesh->GetNumberOfPolys());
            }
            nlohmann::ordered_json line{{"model", model.string()}, {"triangles", triangles}, {"points", points},
                                        {"read_s", read_s},        {"load_s", load_s},       {"ratio", load_s / read_s},
                                        {"peak_rss_mb", peak_rss_mb()}};
            std::cout << line.dump() << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "load_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
