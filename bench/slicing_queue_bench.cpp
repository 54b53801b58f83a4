// The slicing queue on a Job of many pieces and a fake slicer that sleeps, against the ideal of
// every core busy: one JSON line with the wall time, the ideal time and the queue's own work per
// piece (packaging, starting, reading back and moving the outputs).
//   slicing_queue_bench [pieces (100)] [slicer seconds (0.5)] [parallel runs (cores)]
#include "bench_args.hpp"
#include "core/log.hpp"
#include "quotation/slicing_queue.hpp"
#include "quotation_fixtures.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

struct Job {
    fs::path dir;
    quotation::WorkzoneRecord record;
    quotation::QuotationSettings settings;
};

Job make_job(const fs::path& dir, int pieces, const std::string& sleep) {
    fs::remove_all(dir);
    fs::create_directories(dir / "fixtures");
    Job job{dir, {}, {}};
    test::write_profile(dir / "profile.3mf", test::kPlateSettings);
    test::write_all(dir / "fixtures" / "result.json", test::result_json({{600, 12.5}}, 0, {"x"}));
    test::write_sliced(dir / "fixtures" / "piece.gcode.3mf", test::slice_info({{600, 12.5, {"x"}}}));
    test::write_all(dir / "fixtures" / "plate_1.gcode", "; gcode");
    job.settings.slice_enabled = true;
    job.settings.slicer_profile = (dir / "profile.3mf").string();
    job.settings.slicer_program = test::fake_slicer(dir, "sleep " + sleep + "\ncp \"$fixtures\"/* \"$out\"/").string();
    job.record.workzone = "bench";
    job.record.workzone_path = dir;
    // Pieces of a few thousand triangles, as a small print is.
    for (int i = 1; i <= pieces; ++i) {
        quotation::PieceEntry e;
        e.id = i;
        e.file = "splits/0.0.0_" + std::to_string(i) + ".stl";
        std::vector<geom::IndexedMesh> parts;
        for (int k = 0; k < 200; ++k) parts.push_back(test::cuboid({k * 2.0, 0, 0}, {k * 2.0 + 1, 10.0, 10.0 + i % 7}));
        test::write_piece(dir / e.file, test::joined(parts));
        job.record.pieces.push_back(e);
    }
    return job;
}

double run(Job& job, int parallel) {
    const auto start = std::chrono::steady_clock::now();
    quotation::SlicingQueue queue(job.record, job.settings, {parallel, std::nullopt, quotation::Platform::Linux});
    queue.run_to_end(std::chrono::milliseconds(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (job.record.slicing->pieces_sliced != static_cast<int>(job.record.pieces.size()))
        throw std::runtime_error("not every piece was sliced");
    return seconds;
}

}  // namespace

int main(int argc, char** argv) try {
    const int pieces = argc > 1 ? static_cast<int>(bench::parse_count(argv[1], "pieces", 1, 10000)) : 100;
    const std::string sleep = argc > 2 ? argv[2] : "0.5";
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int parallel = argc > 3 ? static_cast<int>(bench::parse_count(argv[3], "parallel runs", 1, 256)) : cores;
    core::set_log_level(core::LogLevel::Error);
    const fs::path dir = fs::temp_directory_path() / "morcela_slicing_queue_bench";
    // The queue's own work: the same pieces with a slicer that returns at once, one run at a time.
    Job quick = make_job(dir, pieces, "0");
    const double own = run(quick, 1) / pieces;
    Job job = make_job(dir, pieces, sleep);
    const double wall = run(job, parallel);
    const double ideal = pieces * std::stod(sleep) / parallel;
    std::printf("{\"pieces\": %d, \"slicer_s\": %s, \"parallel\": %d, \"wall_s\": %.2f, \"ideal_s\": %.2f, "
                "\"overhead_ms_per_piece\": %.1f, \"own_ms_per_piece_serial\": %.1f}\n",
                pieces, sleep.c_str(), parallel, wall, ideal, (wall - ideal) * 1000.0 / pieces, own * 1000.0);
    fs::remove_all(dir);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "slicing_queue_bench: %s\n", e.what());
    return 1;
}
