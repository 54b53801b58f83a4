// The selection engine on one body, one JSON line:
//   smart_select_bench (--faces N | MODEL.stl) [--repeat R]
// load_s: the STL loader reading the body's file (points merged); ingest_s: the engine built
// from the body as the view shows it (float points, shared); ratio = ingest_s / load_s;
// grow_10_s: one growth at 10 degrees from face 0 with the crease data ready; peak_rss_mb.
// Each timing is the best of R runs. One body per run, so that the peak memory is its own.
#include "bench_args.hpp"
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "core/log.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "smart_select/selector_grow.hpp"
#include "smart_select/smart_selector.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    long long faces = 1'000'000;
    int repeat = 3;
    fs::path model;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--faces" && i + 1 < argc) faces = bench::parse_count(argv[++i], "--faces", 1, 100'000'000);
            else if (arg == "--debug") core::set_log_level(core::LogLevel::Debug);
            else if (arg == "--repeat" && i + 1 < argc) repeat = int(bench::parse_count(argv[++i], "--repeat", 1, 100));
            else model = arg;
        }
        const fs::path file = model.empty() ? fs::temp_directory_path() / ("smart_select_bench_" + std::to_string(faces) + ".stl")
                                            : model;
        if (model.empty()) io::write_stl(file, bench::make_knot_mesh(faces));

        double load_s = 1e300;
        geom::IndexedMesh body;
        for (int r = 0; r < repeat; ++r) {
            const auto t = std::chrono::steady_clock::now();
            body = io::read_stl(file);
            load_s = std::min(load_s, seconds_since(t));
        }
        const auto shown = geom::to_polydata(body, geom::PointPrecision::Float);
        double ingest_s = 1e300;
        std::unique_ptr<smart_select::SmartSelector> engine;
        for (int r = 0; r < repeat; ++r) {
            engine.reset();
            engine = std::make_unique<smart_select::SmartSelector>();
            const auto t = std::chrono::steady_clock::now();
            engine->ingest_mesh(shown);
            ingest_s = std::min(ingest_s, seconds_since(t));
        }
        smart_select::_ensure_edge_kinds(*engine);
        double grow_s = 1e300;
        std::size_t grown = 0;
        for (int r = 0; r < repeat; ++r) {
            engine->flat_tol_deg = 9.5;
            smart_select::_edge_kind_array(*engine);
            engine->flat_tol_deg = 10.0;
            const auto t = std::chrono::steady_clock::now();
            const smart_select::FaceSet region = smart_select::_grow_fixed_type(*engine, 0, 1);
            grow_s = std::min(grow_s, seconds_since(t));
            grown = region.size();
        }
        nlohmann::ordered_json line{{"model", model.empty() ? "knot" : model.string()},
                                    {"faces", engine->face_count()},
                                    {"load_s", load_s},
                                    {"ingest_s", ingest_s},
                                    {"ratio", ingest_s / load_s},
                                    {"grow_10_s", grow_s},
                                    {"grown_faces", grown},
                                    {"peak_rss_mb", peak_rss_mb()}};
        std::cout << line.dump() << std::endl;
        if (model.empty()) fs::remove(file);
    } catch (const std::exception& e) {
        std::cerr << "smart_select_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
