// One capped zone cut of a model by a free plane against reading and writing the model once;
// prints one JSON line:
//   plane_cut_bench MODEL --origin X Y Z --normal X Y Z [--tenons | --mode MODE] [--lap D1 W H C]
//                   [--rounds N] [--keep DIR] [--all] [--no-check] [--crossings]
// MODEL is a mesh file, spindle:N for the generated closed spindle of about N triangles (thick
// enough for tenons where a plane crosses its middle, e.g. --origin 0 0 0 --normal 1 0.3 0.2),
// or knot:N for the generated knot (too thin for a tenon, and one plane leaves it joined: a slit
// cut). A generated model is written to a temporary STL first, so that the reference reads a
// real file. The zone cut is the one of the largest section. With --rounds, the reference and
// the cut run in turn N times and the times and ratios are the rounds' medians (ratios lists
// each round's); cut_cpu_s is the CPU time of all threads during the cut. --mode is none,
// female_female (as --tenons), male_female or lap_joint (with the lap values of --lap, by default
// 1 2 2 0.15). The cut judges its pieces before writing them: a refused cut prints "refused" with
// the reason and exits 3; "notes" holds what the step told (pieces not checked, joints left flat).
// Every piece written is checked closed and manifold and gives its volume (not timed); with
// --crossings its crossing faces are counted by an exact test of its own (self_crossings). With
// --all, every zone is cut in turn as the window's Cut All does, each on the piece of the run that
// holds it (the biggest piece is the working body): one line lists the steps and the pieces, and
// a step that fails exits 3. --no-check turns the cut's own judge off, for measuring its cost.
#include "bench_args.hpp"
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "bench_mesh.hpp"
#include "self_crossings.hpp"
#include "core/joint_mode.hpp"
#include "core/json_io.hpp"
#include "core/large_pages.hpp"
#include "cut_by_plane/local_cut.hpp"
#include "cut_by_plane/cut_output.hpp"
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

namespace {

// Cut All: the zones of the plane through the body, each cut on the piece that holds it.
int cut_all(const fs::path& path, const fs::path& work, const cut_by_plane::Vec3& origin,
            const cut_by_plane::Vec3& normal, const cut_by_plane::LocalCutOptions& options) {
    auto body = io::read_piece_polydata(path);
    const auto zones = cut_by_plane::generate_separate_cut_planes(body, origin, normal);
    std::vector<vtkSmartPointer<vtkPolyData>> pieces{body};  // the working body first
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    int code = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t z = 0; z < zones.size() && code == 0; ++z) {
        std::size_t holder = 0, most = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::size_t n = cut_by_plane::zone_crossings(pieces[i], zones[z].polyline, origin, normal);
            if (n > most) most = n, holder = i;
        }
        nlohmann::ordered_json step{{"zone", z}, {"holder", holder}};
        const fs::path folder = work / ("step_" + std::to_string(z));
        fs::remove_all(folder);
        fs::create_directories(folder);
        try {
            const auto result = cut_by_plane::run_local_cut(pieces[holder], zones[z].polyline, origin, normal, folder, options);
            std::vector<vtkSmartPointer<vtkPolyData>> halves;
            for (const auto& p : result.written)
                if (fs::exists(p)) halves.push_back(io::read_piece_polydata(p));
            if (halves.empty()) throw std::runtime_error("no piece written");
            std::sort(halves.begin(), halves.end(), [](const auto& a, const auto& b) {
                return cut_by_plane::mesh_volume(a) > cut_by_plane::mesh_volume(b);
            });
            pieces[holder] = halves[0];
            for (std::size_t i = 1; i < halves.size(); ++i) pieces.push_back(halves[i]);
            step["joined"] = result.joined;
            if (fs::exists(folder / cut_by_plane::CHECK_NOTES)) step["notes"] = core::load_json(folder / cut_by_plane::CHECK_NOTES);
        } catch (const std::exception& e) {
            step["failed"] = e.what();
            code = 3;
        }
        steps.push_back(step);
    }
    const double seconds = seconds_since(start);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    bool all_closed = true;
    double volume = 0.0;
    for (const auto& p : pieces) {
        const auto mesh = geom::merge_identical_points(geom::from_polydata(p));
        const bool closed = geom::edge_report(mesh).closed_manifold();
        all_closed = all_closed && closed;
        volume += geom::signed_volume(mesh);
        out.push_back({{"triangles", mesh.num_faces()}, {"volume", geom::signed_volume(mesh)}, {"closed", closed}});
    }
    nlohmann::ordered_json line{{"model", path.string()},
                                {"mode", std::string(core::joint_mode_name(options.joint_mode))},
                                {"zones", zones.size()},
                                {"steps", steps},
                                {"seconds", seconds},
                                {"pieces", out},
                                {"volume", volume},
                                {"body_volume", geom::signed_volume(geom::merge_identical_points(geom::from_polydata(body)))},
                                {"all_closed", all_closed}};
    std::cout << line.dump() << std::endl;
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // As the window's process runs (the watchdog starts it so).
    core::restart_with_large_pages(argv);
    std::string model;
    cut_by_plane::Vec3 origin{0, 0, 0}, normal{0, 0, 1};
    bool tenons = false;
    std::optional<core::JointMode> mode;
    lap_joint::LapParams lap;
    int rounds = 1;
    bool all = false, check_pieces = true, count_crossings = false;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--origin" && i + 3 < argc) {
            for (int k = 0; k < 3; ++k) origin[std::size_t(k)] = std::atof(argv[++i]);
        } else if (arg == "--normal" && i + 3 < argc) {
            for (int k = 0; k < 3; ++k) normal[std::size_t(k)] = std::atof(argv[++i]);
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--crossings") {
            count_crossings = true;
        } else if (arg == "--no-check") {
            check_pieces = false;
        } else if (arg == "--all") {
            all = true;
        } else if (arg == "--tenons") {
            tenons = true;
        } else if (arg == "--mode" && i + 1 < argc) {
            mode = core::joint_mode_from_name(argv[++i]);
            if (!mode) {
                std::cerr << "plane_cut_bench: unknown mode " << argv[i] << "\n";
                return 2;
            }
        } else if (arg == "--lap" && i + 4 < argc) {
            lap.d1_mm = std::atof(argv[++i]);
            lap.width_mm = std::atof(argv[++i]);
            lap.height_mm = std::atof(argv[++i]);
            lap.clearance_mm = std::atof(argv[++i]);
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = fs::path(argv[++i]);
        } else {
            model = arg;
        }
    }
    if (model.empty()) {
        std::cerr << "usage: plane_cut_bench MODEL|spindle:N|knot:N --origin X Y Z --normal X Y Z [--tenons | --mode MODE] "
                     "[--lap D1 W H C] [--rounds N] [--keep DIR] [--all] [--no-check] [--crossings]\n";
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

        if (all) {
            cut_by_plane::LocalCutOptions options;
            options.joint_mode = mode ? *mode : tenons ? core::JointMode::FemaleFemale : core::JointMode::None;
            options.lap = lap;
            options.check = check_pieces;
            const int code = cut_all(path, work, origin, normal, options);
            if (!keep) fs::remove_all(work);
            return code;
        }
        // Each round reads and writes the model once, then loads, finds the zones and cuts, so
        // that the two see the same machine; the figures are the rounds' medians.
        std::vector<double> reads, writes, loads, zone_times, cuts, cut_cpus, totals, ratios;
        vtkSmartPointer<vtkPolyData> body;
        cut_by_plane::LocalCutResult result;
        std::size_t zone_count = 0;
        nlohmann::ordered_json notes;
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
            options.joint_mode = mode ? *mode : tenons ? core::JointMode::FemaleFemale : core::JointMode::None;
            options.lap = lap;
            options.check = check_pieces;
            const fs::path step = work / "step";
            fs::remove_all(step);
            fs::create_directories(step);
            start = std::chrono::steady_clock::now();
            const double cpu_start = bench::process_cpu_seconds();
            try {
                result = cut_by_plane::run_local_cut(body, zones[best].polyline, origin, normal, step, options);
            } catch (const cut_by_plane::CutCheckError& refused) {
                nlohmann::ordered_json line{{"model", generated ? model + " (generated)" : path.string()},
                                            {"mode", std::string(core::joint_mode_name(options.joint_mode))},
                                            {"refused", refused.what()}};
                std::cout << line.dump() << std::endl;
                if (!keep) fs::remove_all(work);
                return 3;
            }
            const double cut_s = seconds_since(start);
            notes = nlohmann::ordered_json::object();
            if (fs::exists(step / cut_by_plane::CHECK_NOTES)) notes = core::load_json(step / cut_by_plane::CHECK_NOTES);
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
            const bench::CrossingCount crossings = count_crossings ? bench::count_self_crossings(mesh) : bench::CrossingCount{};
            all_closed = all_closed && closed;
            pieces.push_back({{"file", p.filename().string()},
                              {"triangles", mesh.num_faces()},
                              {"volume", geom::signed_volume(mesh)},
                              {"closed", closed},
                              {"crossing_pairs", crossings.pairs},
                              {"flat_pairs", crossings.flat}});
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
                                    {"mode", std::string(core::joint_mode_name(mode ? *mode : tenons ? core::JointMode::FemaleFemale
                                                                                        : core::JointMode::None))},
                                    {"notes", notes},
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
