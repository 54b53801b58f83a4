// The slicing queue on a Job of many pieces and a fake slicer that sleeps, against the ideal of
// every core busy: one JSON line with the wall time, the ideal time, the time lost per piece
// against it, and the queue's own work per piece (packaging, starting, reading back and moving
// the outputs, measured inside its steps).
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

struct Times {
    double wall = 0.0;  // whole run
    double own = 0.0;   // inside the queue's steps: packaging, starting, reading back, moving
};

Times run(Job& job, int parallel) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Times t;
    quotation::SlicingQueue queue(job.record, job.settings, {parallel, std::nullopt, quotation::Platform::Linux});
    for (;;) {
        const auto step = Clock::now();
        const bool more = queue.step();
        t.own += std::chrono::duration<double>(Clock::now() - step).count();
        if (!more) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (job.record.slicing->pieces_sliced != static_cast<int>(job.record.pieces.size()))
        throw std::runtime_error("not every piece was sliced");
    return t;
}

}  // namespace

int main(int argc, char** argv) try {
    const int pieces = argc > 1 ? static_cast<int>(bench::parse_count(argv[1], "pieces", 1, 10000)) : 100;
    const std::string sleep = argc > 2 ? argv[2] : "0.5";
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int parallel = argc > 3 ? static_cast<int>(bench::parse_count(argv[3], "parallel runs", 1, 256)) : cores;
    core::set_log_level(core::LogLevel::Error);
    const fs::path dir = fs::temp_directory_path() / "morcela_slicing_queue_bench";
    Job job = make_job(dir, pieces, sleep);
    const Times t = run(job, parallel);
    const double ideal = pieces * std::stod(sleep) / parallel;
    std::printf("{\"pieces\": %d, \"slicer_s\": %s, \"parallel\": %d, \"wall_s\": %.2f, \"ideal_s\": %.2f, "
                "\"overhead_ms_per_piece\": %.1f, \"own_ms_per_piece\": %.1f}\n",
                pieces, sleep.c_str(), parallel, t.wall, ideal, (t.wall - ideal) * 1000.0 / pieces, t.own * 1000.0 / pieces);
    fs::remove_all(dir);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "slicing_queue_bench: %s\n", e.what());
    return 1;
}
