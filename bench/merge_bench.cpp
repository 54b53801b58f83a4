// Merge and separation of large pieces with their undo and redo: one JSON line per kind.
//   merge_bench [--triangles N] [--dir FOLDER]
// Two knot pieces of N triangles each (PLY with colours and a paint sidecar, or binary STL)
// are merged into one, the merged piece of 2 N triangles (two bodies) is separated, then the
// separation and the merge are undone and redone. Times in seconds, peak memory in MB.
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "surfacic/piece_merge.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numeric>
#include <string>

namespace fs = std::filesystem;
using namespace morcela;
using bench::seconds_since;

namespace {

template <typename F> double timed(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t triangles = 1'000'000;
    fs::path dir = fs::temp_directory_path() / "morcela_merge_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--triangles" && i + 1 < argc) triangles = std::atoll(argv[++i]);
        else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
        else {
            std::cerr << "usage: merge_bench [--triangles N] [--dir FOLDER]\n";
            return 2;
        }
    }
    try {
        geom::IndexedMesh knot = bench::make_knot_mesh(triangles);
        knot.face_rgb.resize(std::size_t(knot.num_faces()));
        for (std::size_t f = 0; f < knot.face_rgb.size(); ++f) knot.face_rgb[f] = {std::uint8_t(f), 90, 200};
        std::vector<std::int32_t> src(std::size_t(knot.num_faces()));
        std::iota(src.begin(), src.end(), 0);
        for (const std::string ext : {".ply", ".stl"}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            const fs::path a = dir / ("0.0.0_1" + ext), b = dir / ("0.0.1_1" + ext);
            geom::IndexedMesh moved = knot;
            moved.V.col(0).array() += 400.0;
            if (ext == ".ply") {
                io::write_ply(a, knot);
                io::write_ply(b, moved);
                io::write_sidecar(a, src);
                io::write_sidecar(b, src);
            } else {
                io::write_stl(a, knot);
                io::write_stl(b, moved);
            }
            surfacic::MergeHistory history;
            nlohmann::ordered_json line;
            line["kind"] = ext.substr(1);
            line["triangles_per_piece"] = knot.num_faces();
            line["merge_s"] = timed([&] { history.record(surfacic::merge_pieces({a, b})); });
            const fs::path merged = history.history().back().created.front().path;
            std::optional<surfacic::PieceBodies> read;
            line["find_bodies_s"] = timed([&] { read = surfacic::read_piece_bodies(merged); });
            if (!read || read->bodies.size() != 2) throw std::runtime_error("expected two bodies");
            line["separate_s"] = timed([&] { history.record(surfacic::separate_pieces({*read})); });
            read.reset();
            line["undo_separate_s"] = timed([&] { history.undo(); });
            line["undo_merge_s"] = timed([&] { history.undo(); });
            line["redo_merge_s"] = timed([&] { history.redo(); });
            line["redo_separate_s"] = timed([&] { history.redo(); });
            line["peak_rss_mb"] = bench::peak_rss_mb();
            std::cout << line.dump() << std::endl;
        }
        fs::remove_all(dir);
    } catch (const std::exception& error) {
        std::cerr << "merge_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
