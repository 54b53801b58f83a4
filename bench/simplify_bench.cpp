// Simplify at 50 % end to end on generated models, one JSON line per run:
//   simplify_bench [TRIANGLES...]   (default 1000000 5000000)
// Two cases per size: an STL decimated in one block, and a PLY whose faces carry 10 colours
// (bands along x) decimated colour group by colour group with the frontiers frozen. Each run is
// a fresh process; this program is also the decimation child. seconds covers read, decimation
// (child start, exchange files), duplicate removal, the flipped-normal check and the write;
// base_s is the same knot's STL read into a mesh and written back once in that process, ratio
// seconds / base_s; stages: when each announced stage began; peak_rss_mb is the run's own high-water mark, child_peak_rss_mb the child's.
//   simplify_bench --decimators [TRIANGLES...]
// The two decimators alone on the closed knot, at 50 % and at 90 %: seconds, whether the result
// is closed and manifold, and its estimated flipped faces.
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "bench_mesh.hpp"
#include "core/large_pages.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "geom/mesh_metrics.hpp"
#include "simplify/sm_decimate.hpp"
#include "simplify/sm_engine.hpp"
#include "simplify/sm_mesh.hpp"
#include "simplify/sm_meshopt.hpp"
#include "simplify/sm_run.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace morcela;
using namespace morcela::simplify;
namespace fs = std::filesystem;

namespace {

// This program doubles as the decimation child when started with the engine flag.
const bool child_role = [] {
    if (const char* flag = std::getenv("MORCELA_SIMPLIFY_ENGINE"); flag && std::string(flag) == "1") {
        const int code = simplify::run_worker();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return false;
}();

void make_models(std::int64_t triangles, const fs::path& dir) {
    geom::IndexedMesh mesh = bench::make_knot_mesh(triangles);
    io::write_stl(dir / ("knot_" + std::to_string(triangles) + ".stl"), mesh);
    const double x0 = mesh.V.col(0).minCoeff(), x1 = mesh.V.col(0).maxCoeff();
    mesh.face_rgb.resize(static_cast<std::size_t>(mesh.F.rows()));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        const double x = mesh.V(mesh.F(f, 0), 0);
        const int band = std::min(9, static_cast<int>(10.0 * (x - x0) / std::max(1e-9, x1 - x0)));
        mesh.face_rgb[static_cast<std::size_t>(f)] = {static_cast<std::uint8_t>(20 * band), 100,
                                                      static_cast<std::uint8_t>(200 - 15 * band)};
    }
    io::write_ply(dir / ("knot_" + std::to_string(triangles) + ".ply"), mesh);
}

void run_case(const fs::path& model, const fs::path& stl, const std::string& kind, std::int64_t triangles) {
    simplify::SimplifyOptions options;
    options.input_path = model;
    options.target_reduction = 0.5;
    options.program = fs::read_symlink("/proc/self/exe");
    const auto start = std::chrono::steady_clock::now();
    // Each stage the run announces (progress -1), with the time it began.
    nlohmann::ordered_json stages = nlohmann::ordered_json::array();
    simplify::SimplifyHooks hooks;
    hooks.progress = [&](int pct, const std::string& text) {
        if (pct < 0) stages.push_back({{"at_s", bench::seconds_since(start)}, {"stage", text}});
    };
    const simplify::SimplifyResult result = simplify::run_simplify(options, hooks);
    const double seconds = bench::seconds_since(start);
    const long peak_mb = bench::peak_rss_mb();
    const bench::ReadWrite floor = bench::read_and_write_stl(stl, stl.parent_path() / "floor_copy.stl");
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    nlohmann::ordered_json line{{"triangles", triangles},
                                {"case", kind},
                                {"ok", result.ok},
                                {"engine", result.engine},
                                {"faces_after", result.n_cells_after},
                                {"duplicates_removed", result.duplicates_removed},
                                {"flipped_faces", result.flipped_faces},
                                {"seconds", seconds},
                                {"base_s", floor.total_s()},
                                {"ratio", seconds / floor.total_s()},
                                {"peak_rss_mb", peak_mb},
                                {"child_peak_rss_mb", children.ru_maxrss / 1024},
                                {"stages", stages}};
    if (result.error) line["error"] = *result.error;
    std::cout << line.dump() << std::endl;
}

geom::IndexedMesh mesh_of(const Decimated& d) {
    geom::IndexedMesh mesh;
    mesh.V = d.points;
    mesh.F = d.faces.cast<int>();
    return mesh;
}

bool closed(const Decimated& d) { return geom::edge_report(mesh_of(d)).closed_manifold(); }

void compare_decimators(std::int64_t triangles) {
    const geom::IndexedMesh mesh = bench::make_knot_mesh(triangles);
    for (const double reduction : {0.5, 0.9}) {
        const std::int64_t target = target_count(mesh.F.rows(), reduction);
        nlohmann::ordered_json line{{"triangles", mesh.F.rows()}, {"target", target}};
        auto start = std::chrono::steady_clock::now();
        const Decimated edge_collapse = _simplify_one(mesh.V, mesh.F, target, false);
        line["edge_collapse_s"] = bench::seconds_since(start);
        line["edge_collapse_faces"] = edge_collapse.faces.rows();
        line["edge_collapse_closed"] = closed(edge_collapse);
        line["edge_collapse_flipped"] = _count_flipped_normals(mesh, mesh_of(edge_collapse));
        start = std::chrono::steady_clock::now();
        const std::optional<Decimated> meshopt = _simplify_meshopt(mesh.V, mesh.F, target, false);
        line["meshopt_s"] = bench::seconds_since(start);
        line["meshopt_faces"] = meshopt ? meshopt->faces.rows() : -1;
        line["meshopt_closed"] = meshopt && closed(*meshopt);
        line["meshopt_flipped"] = meshopt ? _count_flipped_normals(mesh, mesh_of(*meshopt)) : -1;
        std::cout << line.dump() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As the program's own processes run (the watchdog starts them so), the decimation child too.
    core::restart_with_large_pages(argv);
    std::vector<std::int64_t> sizes;
    const bool decimators = argc > 1 && std::string(argv[1]) == "--decimators";
    for (int i = decimators ? 2 : 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
    if (sizes.empty()) sizes = {1000000, 5000000};
    if (decimators) {
        for (const std::int64_t triangles : sizes) compare_decimators(triangles);
        return 0;
    }
    char pattern[] = "/tmp/simplify_bench_XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    for (const std::int64_t triangles : sizes) {
        if (const pid_t pid = ::fork(); pid == 0) {
            make_models(triangles, dir);
            std::_Exit(0);
        } else {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        for (const std::string kind : {"one_block", "colors10"}) {
            const fs::path stl = dir / ("knot_" + std::to_string(triangles) + ".stl");
            const fs::path model = kind == "one_block" ? stl : fs::path(stl).replace_extension(".ply");
            if (const pid_t pid = ::fork(); pid == 0) {
                run_case(model, stl, kind, triangles);
                std::_Exit(0);
            } else {
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
