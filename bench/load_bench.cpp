// Times the model loader alone and prints one JSON line per model:
//   load_bench MODEL... [--repeat N] [--digest]
// read_s: the file's bytes read into memory, the floor; load_s: the Split's loader (points
// merged, polydata built); both the best of N runs. --digest adds a digest of the loaded points
// (their stored bytes) and triangles, equal across two builds when they load alike.
#include "bench_clock.hpp"
#include "core/large_pages.hpp"
#include "surfacic/piece_io.hpp"
#include "io/mesh_polydata.hpp"

#include <nlohmann/json.hpp>

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

namespace {

// FNV-1a over the bytes of the points and the point ids of the cells.
std::string mesh_digest(vtkPolyData* mesh) {
    std::uint64_t h = 1469598103934665603ull;
    const auto add = [&](const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    if (vtkDataArray* points = mesh->GetPoints() ? mesh->GetPoints()->GetData() : nullptr) {
        const int type = points->GetDataType();
        add(&type, sizeof type);
        add(points->GetVoidPointer(0), std::size_t(points->GetNumberOfValues()) * std::size_t(points->GetDataTypeSize()));
    }
    vtkCellArray* polys = mesh->GetPolys();
    const vtkIdType* ids = nullptr;
    vtkIdType n = 0;
    for (polys->InitTraversal(); polys->GetNextCell(n, ids);) {
        for (vtkIdType k = 0; k < n; ++k) {
            const std::int64_t id = ids[k];
            add(&id, sizeof id);
        }
        const std::int64_t end = -1;
        add(&end, sizeof end);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's own processes run
    std::vector<std::filesystem::path> models;
    int repeat = 3;
    bool digest = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--digest") digest = true;
        else models.emplace_back(arg);
    }
    if (models.empty()) {
        std::cerr << "usage: load_bench MODEL... [--repeat N] [--digest]\n";
        return 2;
    }
    try {
        for (const auto& model : models) {
            double read_s = 1e300, load_s = 1e300;
            long triangles = 0, points = 0;
            std::string loaded_digest;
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
                if (digest && r == 0) loaded_digest = mesh_digest(mesh);
            }
            nlohmann::ordered_json line{{"model", model.string()}, {"triangles", triangles}, {"points", points},
                                        {"read_s", read_s},        {"load_s", load_s},       {"ratio", load_s / read_s},
                                        {"peak_rss_mb", peak_rss_mb()}};
            if (digest) line["digest"] = loaded_digest;
            std::cout << line.dump() << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "load_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
