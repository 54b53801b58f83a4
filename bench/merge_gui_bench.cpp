// How long the GUI thread goes without turning its event loop while a merge and a separation
// of two 1M-triangle PLY pieces run the way the results tree runs them (run off the GUI thread):
//   QT_QPA_PLATFORM=offscreen merge_gui_bench [--triangles N] [--dir FOLDER]
// One JSON line: wall times and the longest gap between 10 ms timer ticks on the GUI thread.
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "surfacic/piece_merge.hpp"
#include "workers/background_call.hpp"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>

namespace fs = std::filesystem;
using namespace morcela;
using Clock = std::chrono::steady_clock;

// Builds the input pieces first, then runs both operations through call_in_background while a
// timer on this thread measures how long its event loop stands still. Arguments it does not know
// are skipped silently.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::int64_t triangles = 1'000'000;
    fs::path dir = fs::temp_directory_path() / "morcela_merge_gui_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--triangles" && i + 1 < argc) triangles = std::atoll(argv[++i]);
        else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    }
    try {
        // Everything already in the folder is deleted, also when it came from --dir, so it must
        // not hold files worth keeping. After an exception the pieces stay on disk, because only
        // the success path removes them.
        fs::remove_all(dir);
        fs::create_directories(dir);
        geom::IndexedMesh knot = bench::make_knot_mesh(triangles);
        knot.face_rgb.assign(std::size_t(knot.num_faces()), {200, 90, 40});
        std::vector<std::int32_t> src(std::size_t(knot.num_faces()));
        // Face i gets source index i, and both sidecars are written from this same list.
        std::iota(src.begin(), src.end(), 0);
        const fs::path a = dir / "0.0.0_1.ply", b = dir / "0.0.1_1.ply";
        io::write_ply(a, knot);
        // Shifted in place only after the first piece is written; done earlier, both files would
        // hold the knot at the same position.
        knot.V.col(0).array() += 400.0;
        io::write_ply(b, knot);
        io::write_sidecar(a, src);
        io::write_sidecar(b, src);

        QWidget window;
        window.show();
        auto last = Clock::now();
        double longest = 0;
        QTimer tick;
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            // The gap includes the timer's own interval: ticks at 0, 10 and 250 ms give 0.24 s,
            // and an idle loop reads about 0.01 s rather than 0.
            longest = std::max(longest, std::chrono::duration<double>(now - last).count());
            last = now;
        });
        tick.start();
        nlohmann::ordered_json line;
        line["triangles_per_piece"] = knot.num_faces();
        surfacic::MergeHistory history;
        auto start = Clock::now();
        // Restarts the gap here, so that setup time before the merge is not counted as a stall.
        last = start;
        history.record(workers::call_in_background<surfacic::MergeEntry>(
            &window, "merge", "merge", [&] { return surfacic::merge_pieces({a, b}); }));
        line["merge_s"] = bench::seconds_since(start);
        const fs::path merged = history.history().back().created.front().path;
        start = Clock::now();
        // Only the gap's start is reset; longest carries over, so the one figure covers both
        // operations.
        last = start;
        history.record(workers::call_in_background<surfacic::MergeEntry>(&window, "separate", "separate", [&] {
            // The merged file is read back inside the background call, so separate_s includes that
            // reading.
            return surfacic::separate_pieces({*surfacic::read_piece_bodies(merged)});
        }));
        line["separate_s"] = bench::seconds_since(start);
        line["longest_gui_gap_s"] = longest;
        line["peak_rss_mb"] = bench::peak_rss_mb();
        std::cout << line.dump() << std::endl;
        fs::remove_all(dir);
    } catch (const std::exception& error) {
        std::cerr << "merge_gui_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
