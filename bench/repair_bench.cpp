// The mesh repair engine on generated models with holes, both profiles, one JSON line per run:
//   repair_bench [TRIANGLES...]   (default 1000000 5000000)
// The model is the knot tube with one triangle in 2000 removed (holes to fill); each run is a
// fresh child process, so peak_rss_mb is that run's own high-water mark. seconds covers the
// whole call: load, weld, split, repair, write.
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "io/stl.hpp"
#include "repair/mesh_repair.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

fs::path make_model(std::int64_t triangles, const fs::path& dir) {
    geom::IndexedMesh mesh = bench::make_knot_mesh(triangles);
    geom::IndexedMesh holed;
    holed.V = mesh.V;
    holed.F.resize(mesh.F.rows() - (mesh.F.rows() + 1999) / 2000, 3);
    Eigen::Index row = 0;
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        if (f % 2000 != 0) holed.F.row(row++) = mesh.F.row(f);
    const fs::path path = dir / ("knot_" + std::to_string(triangles) + ".stl");
    io::write_stl(path, holed);
    return path;
}

void run_case(const fs::path& model, const std::string& mode, std::int64_t triangles) {
    repair::RepairOptions options;
    options.mode = repair::repair_mode_from_text(mode).value();
    const fs::path out = model.parent_path() / ("out_" + mode + ".stl");
    const auto start = std::chrono::steady_clock::now();
    const auto [ok, details] = repair::repair(model, out, options);
    const double seconds = bench::seconds_since(start);
    nlohmann::ordered_json line{{"triangles", triangles}, {"mode", mode}, {"ok", ok}, {"seconds", seconds},
                                {"peak_rss_mb", peak_rss_mb()}, {"details", details}};
    std::cout << line.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
    if (sizes.empty()) sizes = {1000000, 5000000};
    char pattern[] = "/tmp/repair_bench_XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    for (std::int64_t triangles : sizes) {
        const fs::path model = dir / ("knot_" + std::to_string(triangles) + ".stl");
        // Each step in its own process: the peak memory of a run is its own.
        if (const pid_t pid = ::fork(); pid == 0) {
            make_model(triangles, dir);
            std::_Exit(0);
        } else {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        for (const std::string mode : {"soft", "mechanical"}) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                run_case(model, mode, triangles);
                std::_Exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
