// The pre-analysis of a generated many-piece body: time of the piece count, of the
// measurements and of one triage, and the peak memory. One JSON line per run.
//
//   pre_analysis_bench <pieces> <triangles per piece> [shuffled]
//
// Every piece is a closed torus on a grid of positions; "shuffled" mixes the face order so
// that the pieces do not sit in blocks of the file.

#include "analyse/pre_analysis.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace morcela;

namespace {

// Looks for the line that starts with the key and a colon. std::stol skips the padding after the
// colon and stops at the unit, and the kB figure is divided down to whole MB, so 204800 kB gives
// 200. The result is -1 when no line has the key.
long proc_status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1)) / 1024;
    return -1;
}

// Writing 5 here makes Linux set the process's peak resident size (VmHWM) back to its current
// size, so a later reading leaves out earlier peaks. The temporary stream flushes and closes at
// the end of the statement.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A torus of ring x tube quads (2 * ring * tube triangles), outward, centred at (cx, cy, 0).
void add_torus(std::vector<float>& points, std::vector<std::int64_t>& faces, int ring, int tube, double cx, double cy) {
    // Index of this torus's first vertex, taken before any are added, so that its faces refer only
    // to its own points.
    const auto base = std::int64_t(points.size() / 3);
    const double R = 4.0, r = 1.5;
    for (int i = 0; i < ring; ++i)
        for (int j = 0; j < tube; ++j) {
            const double u = 2 * std::numbers::pi * i / ring, v = 2 * std::numbers::pi * j / tube;
            points.push_back(float(cx + (R + r * std::cos(v)) * std::cos(u)));
            points.push_back(float(cy + (R + r * std::cos(v)) * std::sin(u)));
            points.push_back(float(r * std::sin(v)));
        }
    // The modulo joins the last ring and the last tube step back to the first, which closes the
    // surface without duplicate vertices: with tube = 5, at(i, 5) is at(i, 0).
    const auto at = [&](int i, int j) { return base + std::int64_t((i % ring) * tube + (j % tube)); };
    for (int i = 0; i < ring; ++i)
        for (int j = 0; j < tube; ++j) {
            faces.insert(faces.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            faces.insert(faces.end(), {at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: pre_analysis_bench <pieces> <triangles per piece> [shuffled]\n";
        return 2;
    }
    const int pieces = std::stoi(argv[1]);
    const int per_piece = std::stoi(argv[2]);
    const bool shuffled = argc > 3 && std::string(argv[3]) == "shuffled";
    // Each ring step gives 10 triangles, so the request is rounded down: 1234 becomes 123 rings
    // and 1230 triangles. Anything under 40 gives the minimum of 3 rings, 30 triangles.
    const int tube = 5, ring = std::max(3, per_piece / (2 * tube));
    const int columns = int(std::ceil(std::sqrt(double(pieces))));

    std::vector<float> points;
    std::vector<std::int64_t> faces;
    points.reserve(std::size_t(pieces) * std::size_t(ring * tube) * 3);
    faces.reserve(std::size_t(pieces) * std::size_t(2 * ring * tube) * 3);
    // A torus is 2 * (4 + 1.5) = 11 wide, so a pitch of 12 keeps neighbours from touching and
    // merging into one piece.
    for (int p = 0; p < pieces; ++p) add_torus(points, faces, ring, tube, 12.0 * (p % columns), 12.0 * (p / columns));
    if (shuffled) {
        const std::size_t m = faces.size() / 3;
        std::vector<std::size_t> order(m);
        for (std::size_t i = 0; i < m; ++i) order[i] = i;
        // The fixed seed repeats the same order on each run. Whole triangles move, so their
        // winding is kept.
        std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
        std::vector<std::int64_t> mixed(faces.size());
        for (std::size_t i = 0; i < m; ++i) std::copy_n(faces.begin() + std::ptrdiff_t(3 * order[i]), 3, mixed.begin() + std::ptrdiff_t(3 * i));
        faces.swap(mixed);
    }

    // Read once the input arrays are built, as the baseline for the peak.
    const long before_mb = proc_status_mb("VmRSS");
    reset_peak();
    analyse::PreAnalysisTimes times;
    const auto result = analyse::run_pre_analysis("bench.stl", points, faces, {}, &times);
    // Taken before the triage, so the peak covers the analysis alone, input arrays included.
    const long peak_mb = proc_status_mb("VmHWM");
    const auto t0 = std::chrono::steady_clock::now();
    const auto triage = analyse::classify(*result, 5.0);
    const double classify_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::int64_t closed = 0;
    for (const auto e : result->open_edges) closed += e == 0;
    nlohmann::json out{{"triangles", result->face_count},
                       {"points", result->point_count},
                       {"pieces", result->n_pieces},
                       {"closed_pieces", closed},
                       {"bodies", triage.n_bodies()},
                       {"layout", shuffled ? "shuffled" : "blocks"},
                       {"count_s", times.count_s},
                       {"measure_s", times.measure_s},
                       {"classify_s", classify_s},
                       {"arrays_mb", before_mb},
                       {"peak_mb", peak_mb}};
    std::cout << out.dump() << "\n";
    // The exit code also checks the result: each generated torus must be counted as one piece with
    // no open edges.
    return result->n_pieces == pieces && closed == pieces ? 0 : 1;
}
