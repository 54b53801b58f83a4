// A closed-curve cut (two loops around the knot's tube) and an open-curve cut of a model, with
// the replay of the closed cut's second stage after a tenon change, against reading and writing
// the model once; prints one JSON line:
//   spline_cut_bench MODEL|knot:N [--keep DIR]
// Every piece is checked closed and manifold and the volumes added up (not timed).
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "bench_mesh.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "spline/cut_engine.hpp"
#include "spline/patch_cut.hpp"
#include "surfacic/piece_io.hpp"
#include "io/mesh_polydata.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
using spline::Vec3;
namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json check(const std::vector<geom::IndexedMesh>& pieces, double volume) {
    bool closed = true;
    double sum = 0;
    for (const auto& p : pieces) {
        closed = closed && geom::edge_report(p).closed_manifold();
        sum += geom::signed_volume(p);
    }
    return {{"pieces", pieces.size()}, {"all_closed", closed}, {"volume_error", std::abs(sum - volume) / volume}};
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep" && i + 1 < argc) keep = fs::path(argv[++i]);
        else model = arg;
    }
    if (model.empty()) {
        std::cerr << "usage: spline_cut_bench MODEL|knot:N [--keep DIR]\n";
        return 2;
    }
    try {
        const fs::path work = keep ? *keep : fs::temp_directory_path() / ("spline_cut_bench_" + std::to_string(::getpid()));
        fs::create_directories(work);
        fs::path path = model;
        if (model.rfind("knot:", 0) == 0) {
            path = work / ("knot_" + model.substr(5) + ".stl");
            surfacic::export_stl(geom::to_polydata(bench::make_knot_mesh(std::stoll(model.substr(5))), geom::PointPrecision::Float), path);
        }
        const bench::ReadWrite floor = bench::read_and_write_stl(path, work / "copy.stl");
        const double read_s = floor.read_s, write_s = floor.write_s;
        // The cut's own load of the body.
        auto start = std::chrono::steady_clock::now();
        auto body = io::read_piece_polydata(path);
        const double load_s = seconds_since(start);
        const double reference_s = read_s + write_s;

        start = std::chrono::steady_clock::now();
        auto mesh = std::make_shared<const geom::IndexedMesh>(geom::from_polydata(body));
        const double arrays_s = seconds_since(start);
        const double volume = geom::signed_volume(*mesh);
        const Vec3 lo = mesh->V.colwise().minCoeff().transpose(), hi = mesh->V.colwise().maxCoeff().transpose();
        const double size = (hi - lo).maxCoeff();

        // Closed cut: two loops of one section of the tube, each a membrane.
        const auto loops = bench::section_loops(*mesh, lo.z() + 0.503 * (hi.z() - lo.z()), 96);
        std::vector<spline::PatchPtr> patches;
        // Each loop a little inside the skin, as a drawn curve runs between its points.
        const double margin = spline::MARGIN_RATIO * size;
        for (std::size_t i = 0; i < loops.size() && i < 2; ++i) {
            Eigen::MatrixX3d loop = loops[i];
            const Eigen::RowVector3d centre = loop.colwise().mean();
            for (Eigen::Index k = 0; k < loop.rows(); ++k) {
                Eigen::RowVector3d in = centre - loop.row(k);
                in(2) = 0.0;
                loop.row(k) += 0.3 * margin * in.normalized();
            }
            patches.push_back(spline::build_patch_surface(loop, size));
        }
        start = std::chrono::steady_clock::now();
        auto prepared = spline::prepare_patch_cut(mesh, patches);
        const double prepare_s = seconds_since(start);
        start = std::chrono::steady_clock::now();
        auto closed = prepared->finalize(spline::TenonSettings{100.0, false});
        const double finalize_s = seconds_since(start);
        start = std::chrono::steady_clock::now();
        auto replay = prepared->finalize(spline::TenonSettings{80.0, true});
        const double replay_s = seconds_since(start);
        nlohmann::ordered_json stages = nlohmann::ordered_json::object();
        for (const auto& [name, s] : closed.stats.stage_seconds) stages[name] = s;
        nlohmann::ordered_json replay_stages = nlohmann::ordered_json::object();
        for (const auto& [name, s] : replay.stats.finalize_stage_seconds) replay_stages[name] = s;
        nlohmann::ordered_json closed_json{{"curves", patches.size()},
                                           {"joined", closed.joined},
                                           {"prepare_s", prepare_s},
                                           {"finalize_s", finalize_s},
                                           {"replay_s", replay_s},
                                           {"replay_over_prepare", replay_s / prepare_s},
                                           {"replay_stages", replay_stages},
                                           {"stages", stages},
                                           {"total_s", prepare_s + finalize_s},
                                           {"ratio", (prepare_s + finalize_s) / reference_s},
                                           {"tenon", closed.closure.tenon.value_or("none")},
                                           {"check", check(closed.pieces, volume)}};
        closed = {};
        replay = {};
        prepared.reset();

        // Open cut: a wavy curve across the model seen from the front.
        spline::CreationPlane plane;
        plane.normal = Vec3(0, -1, 0);
        plane.u = Vec3(1, 0, 0);
        plane.v = Vec3(0, 0, 1);
        const double w = hi.x() - lo.x(), zc = lo.z() + 0.437 * (hi.z() - lo.z());
        std::vector<Vec3> line;
        for (int i = 0; i <= 200; ++i) {
            const double x = lo.x() - 0.5 * w + 2.0 * w * i / 200.0;
            line.emplace_back(x, 0.0, zc + 0.04 * w * std::sin(9.0 * x / w));
        }
        std::array<double, 6> bounds{lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z()};
        start = std::chrono::steady_clock::now();
        const auto open = spline::run_spline_cut(body, line, plane, bounds);
        const double open_s = seconds_since(start);
        nlohmann::ordered_json open_stages = nlohmann::ordered_json::object();
        for (const auto& [name, ms] : open.timings) open_stages[name] = ms / 1000.0;
        std::vector<geom::IndexedMesh> open_pieces;
        for (const auto& p : open.pieces) open_pieces.push_back(geom::from_polydata(p));
        nlohmann::ordered_json open_json{{"total_s", open_s}, {"ratio", open_s / reference_s}, {"stages", open_stages},
                                         {"check", check(open_pieces, volume)}};

        nlohmann::ordered_json out{{"model", path.filename().string()},
                                   {"triangles", mesh->F.rows()},
                                   {"read_s", read_s},
                                   {"write_s", write_s},
                                   {"reference_s", reference_s},
                                   {"load_s", load_s},
                                   {"arrays_s", arrays_s},
                                   {"closed", closed_json},
                                   {"open", open_json},
                                   {"peak_rss_mb", peak_rss_mb()}};
        std::cout << out.dump() << std::endl;
        if (!keep) fs::remove_all(work);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "spline_cut_bench: " << e.what() << "\n";
        return 1;
    }
}
