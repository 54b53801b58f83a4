// One capped zone cut of a model by a free plane against reading and writing the model once;
// prints one JSON line:
//   plane_cut_bench MODEL --origin X Y Z --normal X Y Z [--tenons] [--rounds N] [--keep DIR]
// MODEL is a mesh file, spindle:N for the generated closed spindle of about N triangles (thick
// enough for tenons where a plane crosses its middle, e.g. --origin 0 0 0 --normal 1 0.3 0.2),
// or knot:N for the generated knot (too thin for a tenon, and one plane leaves it joined: a slit
// cut). A generated model is written to a temporary STL first, so that the reference reads a
// real file. The zone cut is the one of the largest section. With --rounds, the reference and
// the cut run in turn N times and the times and ratios are the rounds' medians (ratios lists
// each round's); cut_cpu_s is the CPU time of all threads during the cut. Every piece written
// is checked closed and manifold and gives its volume (not timed).
#include "bench_args.hpp"
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "bench_mesh.hpp"
#include "core/large_pages.hpp"
#include "cut_by_plane/local_cut.hpp"
#include "cut_by_plane/processor.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "surfacic/piece_io.hpp"
#include "io/mesh_polydata.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    // As the window's process runs (the watchdog starts it so).
    core::restart_with_large_pages(argv);
    std::string model;
    cut_by_plane::Vec3 origin{0, 0, 0}, normal{0, 0, 1};
    bool tenons = false;
    int rounds = 1;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--origin" && i + 3 < argc) {
            for (int k = 0; k < 3; ++k) origin[std::size_t(k)] = std::atof(argv[++i]);
        } else if (arg == "--normal" && i + 3 < argc) {
            for (int k = 0; k < 3; ++k) normal[std::size_t(k)] = std::atof(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--tenons") {
            tenons = true;
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = fs::path(argv[++i]);
        } else {
            model = arg;
        }
    }
    if (model.empty()) {
        std::cerr << "usage: plane_cut_bench MODEL|spindle:N|knot:N --origin X Y Z --normal X Y Z [--tenons] [--rounds N] [--keep DIR]\n";
        return 2;
    }
    try {
        const fs::path work = keep ? *keep : fs::temp_directory_path() / ("plane_cut_bench_" + std::to_string(::getpid()));
        fs::create_directories(work);
        fs::path path = model;
        bool generated = false;
        for (const auto& [prefix, make] : {std::pair{std::string("knot:"), &bench::make_knot_mesh},
                                           std::pair{std::string("spindle:"), &bench::make_spindle_mesh}}) {
            if (model.rfind(prefix, 0) != 0) continue;
            const auto n = bench::parse_count(model.c_str() + prefix.size(), "the triangle count", 1, 200'000'000);
            path = work / (prefix.substr(0, prefix.size() - 1) + "_" + std::to_string(n) + ".stl");
            surfacic::export_stl(geom::to_polydata(make(n), geom::PointPrecision::Float), path);
            generated = true;
        }

        // Each round reads and writes the model once, then loads, finds the zones and cuts, so
        // that the two see the same machine; the figures are the rounds' medians.
        std::vector<double> reads, writes, loads, zone_times, cuts, cut_cpus, totals, ratios;
        vtkSmartPointer<vtkPolyData> body;
        cut_by_plane::LocalCutResult result;
        std::size_t zone_count = 0;
        for (int round = 0; round < rounds; ++round) {
            const bench::ReadWrite floor = bench::read_and_write_stl(path, work / "copy.stl");
            // The cut's own load of the body.
            auto start = std::chrono::steady_clock::now();
            body = io::read_piece_polydata(path);
            const double load_s = seconds_since(start);

            start = std::chrono::steady_clock::now();
            auto zones = cut_by_plane::generate_separate_cut_planes(body, origin, normal);
            const double zones_s = seconds_since(start);
            if (zones.empty()) throw std::runtime_error("the plane misses the model");
            zone_count = zones.size();
            std::size_t best = 0;
            double size = -1;
            for (std::size_t i = 0; i < zones.size(); ++i) {
                double b[6];
                zones[i].surface->GetBounds(b);
                const double s = (b[1] - b[0]) + (b[3] - b[2]) + (b[5] - b[4]);
                if (s > size) size = s, best = i;
            }
            cut_by_plane::LocalCutOptions options;
            options.joint_mode = tenons ? core::JointMode::FemaleFemale : core::JointMode::None;
            const fs::path step = work / "step";
            fs::remove_all(step);
            fs::create_directories(step);
            start = std::chrono::steady_clock::now();
            const double cpu_start = bench::process_cpu_seconds();
            result = cut_by_plane::run_local_cut(body, zones[best].polyline, origin, normal, step, options);
            const double cut_s = seconds_since(start);
            cut_cpus.push_back(bench::process_cpu_seconds() - cpu_start);

            reads.push_back(floor.read_s);
            writes.push_back(floor.write_s);
            loads.push_back(load_s);
            zone_times.push_back(zones_s);
            cuts.push_back(cut_s);
            totals.push_back(load_s + zones_s + cut_s);
            ratios.push_back(totals.back() / floor.total_s());
        }
        const double read_s = bench::median(reads), write_s = bench::median(writes);
        const double load_s = bench::median(loads), zones_s = bench::median(zone_times), cut_s = bench::median(cuts);

        nlohmann::ordered_json pieces = nlohmann::ordered_json::array();
        bool all_closed = true;
        for (const auto& p : result.written) {
            if (!fs::exists(p)) continue;
            const auto mesh = geom::from_polydata(io::read_piece_polydata(p));
            const bool closed = geom::edge_report(geom::merge_identical_points(mesh)).closed_manifold();
            all_closed = all_closed && closed;
            pieces.push_back({{"file", p.filename().string()},
                              {"triangles", mesh.num_faces()},
                              {"volume", geom::signed_volume(mesh)},
                              {"closed", closed}});
        }
        std::vector<double> references(reads.size()), cut_ratios(reads.size());
        for (std::size_t i = 0; i < reads.size(); ++i)
            references[i] = reads[i] + writes[i], cut_ratios[i] = cuts[i] / references[i];
        const double reference_s = bench::median(references);
        const double total_s = bench::median(totals);
        nlohmann::ordered_json line{{"model", generated ? model + " (generated)" : path.string()},
                                    {"triangles", static_cast<long>(body->GetNumberOfPolys())},
                                    {"zones", zone_count},
                                    {"rounds", rounds},
                                    {"tenons", tenons},
                                    {"joined", result.joined},
                                    {"tenons_placed", result.tenon_centers.size()},
                                    {"read_s", read_s},
                                    {"write_s", write_s},
                                    {"reference_s", reference_s},
                                    {"load_s", load_s},
                                    {"zones_s", zones_s},
                                    {"cut_s", cut_s},
                                    {"cut_cpu_s", bench::median(cut_cpus)},
                                    {"total_s", total_s},
                                    {"ratio", bench::median(ratios)},
                                    {"cut_ratio", bench::median(cut_ratios)},
                                    {"ratios", ratios},
                                    {"pieces", pieces},
                                    {"all_closed", all_closed},
                                    {"peak_rss_mb", peak_rss_mb()}};
        std::cout << line.dump() << std::endl;
        if (!keep) fs::remove_all(work);
        return all_closed ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "plane_cut_bench: " << e.what() << "\n";
        return 1;
    }
}
