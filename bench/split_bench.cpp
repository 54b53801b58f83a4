// Times a whole Split of a model on a grid of boxes and prints one JSON line. The job is built
// as the window builds it, from the user settings (MORCELA_USER_CONFIG_DIR chooses them).
//   split_bench MODEL --box SX SY SZ [--mode none|male_female|female_female|lap_joint] [--threads N] [--engrave [MM]]
//               [--material filament|resin] [--engine current|legacy] --out DIR
//   --engine legacy: the older per-box engine (a lap-joint split runs as female/female there).
//   --engrave: piece names engraved (glyphs built from the bundled font, height MM, 14 by default).
//   --no-check: the pieces are written without the check before writing (to measure its cost).
//   split_bench MODEL --baseline --out DIR   (the floor: the model read into a mesh by the program's
//                                             reader and written back as binary STL once)
//   Exit status 3 when a box or piece did not reach the disk or failed the check before it was written.
//   split_bench --tunables   (the malloc settings the program hands the processes it starts, for
//                             a script to start this one as the program starts its own)
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "core/general_parameters.hpp"
#include "core/large_pages.hpp"
#include "core/utils.hpp"
#include "io/mesh_file.hpp"
#include "lap_joint/lap_joints.hpp"
#include "planning/cubes.hpp"
#include "surfacic/engraving_text.hpp"
#include "surfacic/split_job.hpp"
#include "surfacic/split_runner.hpp"
#include "surfacic_legacy/worker.hpp"
#include "workers/engraving_glyphs.hpp"

#include <QGuiApplication>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;

namespace {

int usage() {
    std::cerr << "usage: split_bench MODEL --box SX SY SZ [--mode none|male_female|female_female|lap_joint] [--threads N] "
                 "[--engrave [MM]] [--material filament|resin] [--engine current|legacy] [--no-check] --out DIR\n       split_bench MODEL --baseline --out DIR\n       split_bench --tunables\n";
    return 2;
}


}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--tunables") {
        core::request_large_pages_for_children();
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        std::cout << (tunables ? tunables : "") << "\n";
        return 0;
    }
    // As the program's own processes run (the watchdog starts them so).
    core::restart_with_large_pages(argv);
    if (argc < 2) return usage();
    const fs::path model = argv[1];
    planning::Vec3 box{0, 0, 0};
    std::string mode_name = "none";
    std::string material_name = "filament";
    int threads = 8;
    fs::path out;
    bool baseline = false;
    bool engrave = false;
    bool legacy = false;
    bool check = true;
    double engrave_height = 14.0;
    // Font outlines need a GUI application; it ends with main, before Qt's own statics.
    int qt_argc = 1;
    std::unique_ptr<QGuiApplication> qt_app;
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--box" && i + 3 < argc) {
            for (int a = 0; a < 3; ++a) box[a] = std::atof(argv[++i]);
        } else if (key == "--mode" && i + 1 < argc) {
            mode_name = argv[++i];
        } else if (key == "--material" && i + 1 < argc) {
            material_name = argv[++i];
        } else if (key == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (key == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (key == "--engrave") {
            engrave = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') engrave_height = std::atof(argv[++i]);
        } else if (key == "--engine" && i + 1 < argc) {
            const std::string engine = argv[++i];
            if (engine != "current" && engine != "legacy") return usage();
            legacy = engine == "legacy";
        } else if (key == "--no-check") {
            check = false;
        } else if (key == "--baseline") {
            baseline = true;
        } else {
            return usage();
        }
    }
    if (out.empty() || (!baseline && (box[0] <= 0 || box[1] <= 0 || box[2] <= 0))) return usage();
    const auto mode = core::joint_mode_from_name(mode_name);
    const auto material = core::material_from_name(material_name);
    if (!mode || !material) return usage();

    try {
        fs::create_directories(out);
        if (baseline) {
            const bench::ReadWrite floor =
                bench::read_and_write_stl(model, out / (model.stem().string() + "_copy.stl"));
            nlohmann::ordered_json line{{"model", model.string()},
                                        {"triangles", floor.triangles},
                                        {"read_s", floor.read_s},
                                        {"write_s", floor.write_s},
                                        {"total_s", floor.total_s()},
                                        {"peak_rss_mb", peak_rss_mb()}};
            std::cout << line.dump() << std::endl;
            return 0;
        }

        const auto start = std::chrono::steady_clock::now();
        std::array<std::size_t, 3> cells{};
        std::array<double, 6> bounds{};
        surfacic::SplitRequest request;
        // From the file's bounds, without loading the model (the Split loads it once); the job
        // finds the boxes' neighbours.
        bounds = io::read_mesh_bounds(model);
        request.boxes = bench::grid_boxes(bounds, box, &cells);
        const double planning_s = seconds_since(start);
        request.model_path = model;
        request.output_dir = surfacic::recreate_split_results_dir(out, model);
        request.max_parallel = threads;
        request.joint_mode = *mode;
        request.material = *material;
        if (*mode == core::JointMode::LapJoint) request.lap_joints = lap_joint::lap_joints_factory({});
        surfacic::SplitJob job = surfacic::make_split_job(request, *core::get_general_parameters());
        job.check = check;

        // Glyphs as the Split builds them: once, on the GUI thread, from the bundled font.
        std::optional<surfacic::GlyphSet> glyphs;
        double glyphs_s = 0.0;
        if (engrave) {
            if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
            qt_app = std::make_unique<QGuiApplication>(qt_argc, argv);
            const auto glyph_start = std::chrono::steady_clock::now();
            glyphs = workers::build_glyph_set(engrave_height);
            glyphs_s = seconds_since(glyph_start);
            if (!glyphs) {
                std::cerr << "split_bench: no engraving glyphs could be built\n";
                return 1;
            }
            job.engrave.enabled = true;
            job.engrave.glyph_set = &*glyphs;
            job.engrave.height_mm = engrave_height;
        }

        surfacic::PipelineStats stats;
        surfacic::SplitCallbacks callbacks;
        const auto run_start = std::chrono::steady_clock::now();
        const surfacic::SplitOutcome outcome = legacy ? surfacic_legacy::run_surfacic_split(job, callbacks, &stats)
                                                      : surfacic::run_surfacic_split(job, callbacks, &stats);
        const double run_s = seconds_since(run_start);

        nlohmann::ordered_json stages;
        for (int s = 0; s < surfacic::PipelineStats::StageCount; ++s) {
            const auto stage = static_cast<surfacic::PipelineStats::Stage>(s);
            stages[surfacic::PipelineStats::stage_name(stage)] = stats.seconds(stage);
        }
        nlohmann::ordered_json line{{"model", model.string()},
                                    {"engine", legacy ? "legacy" : "current"},
                                    {"mode", mode_name},
                                    {"material", core::material_name(*material)},
                                    {"threads", threads},
                                    {"engrave", engrave},
                                    {"glyphs_s", glyphs_s},
                                    {"bounds", bounds},
                                    {"grid", cells},
                                    {"boxes", job.cube_queue.size()},
                                    {"tenon_template", job.tenon_template ? job.tenon_template->string() : ""},
                                    {"planning_s", planning_s},
                                    {"run_s", run_s},
                                    {"stage_s", stages},
                                    {"pieces", stats.pieces.load()},
                                    {"failed", outcome.failures.size()},
                                    {"check_failed", outcome.check_failures.size()},
                                    {"unchecked", outcome.unchecked},
                                    {"peak_rss_mb", peak_rss_mb()}};
        std::cout << line.dump() << std::endl;
        // A run that lost or broke a piece is not a success.
        for (const std::string& failure : outcome.failures) std::cerr << "split_bench: not written: " << failure << "\n";
        for (const std::string& failure : outcome.check_failures)
            std::cerr << "split_bench: check failed: " << failure << "\n";
        if (outcome.fatal) std::cerr << "split_bench: " << *outcome.fatal << "\n";
        if (!outcome.sound()) return 3;
    } catch (const std::exception& e) {
        std::cerr << "split_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
