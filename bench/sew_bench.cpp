// Times the sewing of STL models and its cache, one JSON line per model:
//   sew_bench MODEL... [--repeat N] [--zone DIR]
// read_s: the file's bytes read into memory, the floor; soup_s: read_stl_soup; soup_polydata_s:
// build_polydata of the soup with corner j as point j; sew_s: sew_arrays of the soup;
// write_cache_s: write_cache into DIR/_cache (a temporary folder unless given); hit_s:
// cache_matches, load_cache and build_polydata of the sewn arrays. Times are the best of N
// runs; *_mb is the peak resident memory during that step, peak_rss_mb the highest of them.
#include "bench_clock.hpp"
#include "core/large_pages.hpp"
#include "geom/sewing.hpp"
#include "io/sew_cache.hpp"
#include "io/stl.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

using namespace morcela;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

// Peak resident memory since the last reset (MB), from the kernel's high-water mark.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long peak_since_reset_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return 0;
}

// The best time of repeat runs of step and the highest memory peak among them.
struct Timing {
    double seconds = 1e300;
    long peak_mb = 0;
};

Timing best_of(int repeat, const std::function<void()>& step) {
    Timing t;
    for (int r = 0; r < repeat; ++r) {
        reset_peak();
        const auto start = std::chrono::steady_clock::now();
        step();
        t.seconds = std::min(t.seconds, seconds_since(start));
        t.peak_mb = std::max(t.peak_mb, peak_since_reset_mb());
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    core::restart_with_large_pages(argv);  // as the program's own processes run
    std::vector<fs::path> models;
    int repeat = 3;
    fs::path zone;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--zone" && i + 1 < argc) zone = argv[++i];
        else models.emplace_back(arg);
    }
    if (models.empty()) {
        std::cerr << "usage: sew_bench MODEL... [--repeat N] [--zone DIR]\n";
        return 2;
    }
    const bool own_zone = zone.empty();
    if (own_zone) zone = fs::temp_directory_path() / ("sew_bench_" + std::to_string(::getpid()));
    try {
        for (const auto& model : models) {
            const Timing read = best_of(repeat, [&] {
                std::ifstream in(model, std::ios::binary | std::ios::ate);
                std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
                in.seekg(0);
                if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
                    throw std::runtime_error("cannot read " + model.string());
            });

            std::unique_ptr<float[]> soup;
            std::size_t triangles = 0;
            const Timing read_soup = best_of(repeat, [&] {
                soup.reset();
                io::read_stl_soup(model, [&](std::size_t n) {
                    triangles = n;
                    soup.reset(new float[9 * n]);  // left uninitialised: the reader fills it
                    return soup.get();
                });
            });
            const std::span<const float> points(soup.get(), 9 * triangles);
            std::vector<std::int64_t> conn(3 * triangles);
            std::iota(conn.begin(), conn.end(), std::int64_t{0});

            const Timing soup_polydata = best_of(repeat, [&] { geom::build_polydata(points, conn); });

            geom::SewnArrays sewn;
            const Timing sew = best_of(repeat, [&] {
                sewn = geom::SewnArrays{};
                sewn = geom::sew_arrays(points, conn);
            });
            soup.reset();
            std::vector<std::int64_t>().swap(conn);

            fs::path cache;
            const Timing write = best_of(repeat, [&] { cache = io::write_cache(zone / io::SEW_CACHE_DIR / "x", model, sewn); });
            const std::size_t points_sewn = sewn.num_points();
            sewn = geom::SewnArrays{};

            const Timing hit = best_of(repeat, [&] {
                if (!io::cache_matches(cache, model)) throw std::runtime_error("the cache does not match");
                const auto loaded = io::load_cache(cache, model);
                if (!loaded) throw std::runtime_error("the cache does not load");
                geom::build_polydata(loaded->points, loaded->faces);
            });

            // The kernel's high-water mark was reset before each step: the peak is the highest of theirs.
            const long peak = std::max({read.peak_mb, read_soup.peak_mb, soup_polydata.peak_mb, sew.peak_mb,
                                        write.peak_mb, hit.peak_mb});
            const double mtri = double(triangles) / 1e6;
            nlohmann::ordered_json line{
                {"model", model.string()},
                {"triangles", triangles},
                {"points", points_sewn},
                {"read_s", read.seconds},
                {"soup_s", read_soup.seconds},
                {"soup_polydata_s", soup_polydata.seconds},
                {"sew_s", sew.seconds},
                {"write_cache_s", write.seconds},
                {"hit_s", hit.seconds},
                {"soup_mb", read_soup.peak_mb},
                {"soup_polydata_mb", soup_polydata.peak_mb},
                {"sew_mb", sew.peak_mb},
                {"write_cache_mb", write.peak_mb},
                {"hit_mb", hit.peak_mb},
                {"cache_file_mb", double(fs::file_size(cache)) / (1 << 20)},
                {"peak_rss_mb", peak},
                {"mb_per_mtri", mtri > 0 ? double(peak) / mtri : 0.0},
            };
            std::cout << line.dump() << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "sew_bench: " << e.what() << "\n";
        if (own_zone) fs::remove_all(zone);
        return 1;
    }
    if (own_zone) fs::remove_all(zone);
    return 0;
}
