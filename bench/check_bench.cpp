// Times the parts of the Split's check on the pieces a split_bench run wrote in mode none (read
// back from their files, as a slicer reads them): the model's edges, the model's volume in each
// box and the judge of each box's pieces, the least of REPS runs of each, summed over the boxes;
// wall time (*_s) and the CPU time of every thread (*_cpu_s, least of the runs too). One JSON line.
//   check_bench MODEL PIECES_DIR --box SX SY SZ [--reps N]
//   e.g. split_bench knot.stl --box 70 70 70 --no-check --out /tmp/k, then
//        check_bench knot.stl /tmp/k/splits_knot --box 70 70 70
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "cutkit/face_grid.hpp"
#include "io/mesh_file.hpp"
#include "io/mesh_polydata.hpp"
#include "surfacic/box_check.hpp"
#include "surfacic/box_clip.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

int usage() {
    std::cerr << "usage: check_bench MODEL PIECES_DIR --box SX SY SZ [--reps N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const fs::path model_path = argv[1], dir = argv[2];
    planning::Vec3 box{0, 0, 0};
    int reps = 5;
    try {
        for (int i = 3; i < argc; ++i) {
            const std::string key = argv[i];
            if (key == "--box" && i + 3 < argc) {
                for (std::size_t k = 0; k < 3; ++k) box[k] = std::stod(argv[++i]);
            } else if (key == "--reps" && i + 1 < argc) {
                reps = std::stoi(argv[++i]);
            } else {
                return usage();
            }
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (box[0] <= 0 || box[1] <= 0 || box[2] <= 0 || reps < 1) return usage();

    try {
        auto model = io::read_piece_polydata(model_path);
        const auto boxes = bench::grid_boxes(io::read_mesh_bounds(model_path), box);
        const cutkit::FaceGrid grid(model);
        // The least wall time of the runs; the least CPU time added to cpu.
        const auto least_with_cpu = [&](double& cpu, auto&& f) {
            double best = std::numeric_limits<double>::infinity(), best_cpu = best;
            for (int r = 0; r < reps; ++r) {
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = bench::process_cpu_seconds();
                f();
                best = std::min(best, bench::seconds_since(start));
                best_cpu = std::min(best_cpu, bench::process_cpu_seconds() - cpu_start);
            }
            cpu += best_cpu;
            return best;
        };
        surfacic::CheckedModel checked;
        double edges_cpu_s = 0.0, volume_cpu_s = 0.0, judge_cpu_s = 0.0;
        const double edges_s = least_with_cpu(edges_cpu_s, [&] { checked = surfacic::check_model(model); });
        const surfacic::ModelAccount account = checked.account(&grid);
        if (!checked.unchecked.empty()) {  // timed on a closed model only
            std::cerr << "check_bench: " << checked.unchecked << "\n";
            return 1;
        }
        double volume_s = 0.0, judge_s = 0.0;
        std::size_t pieces_n = 0, problems = 0;
        for (const auto& b : boxes) {
            std::vector<surfacic::PieceAccount> pieces;
            for (int k = 1;; ++k) {
                const fs::path file = dir / (b.name + "_" + std::to_string(k) + ".stl");
                if (!fs::exists(file)) break;
                surfacic::PieceAccount p;
                p.label = file.stem().string();
                p.piece = io::read_piece_polydata(file);
                pieces.push_back(std::move(p));
            }
            // With the clip's list of the faces near the box, as the Split does.
            const std::vector<vtkIdType> near = surfacic::clip_candidates(b.center, b.size, grid);
            std::optional<double> expected;
            volume_s += least_with_cpu(volume_cpu_s, [&] {
                expected = surfacic::model_volume_in_box(b, account, near.empty() ? nullptr : &near);
            });
            if (pieces.empty()) continue;
            pieces_n += pieces.size();
            surfacic::BoxVerdict verdict;
            judge_s += least_with_cpu(judge_cpu_s, [&] { verdict = surfacic::check_box(b, pieces, account, {}, expected); });
            problems += verdict.problems.size();
        }
        const nlohmann::ordered_json line{{"model", model_path.string()}, {"pieces", pieces_n}, {"problems", problems},
                                          {"edges_s", edges_s}, {"volume_s", volume_s}, {"judge_s", judge_s},
                                          {"edges_cpu_s", edges_cpu_s}, {"volume_cpu_s", volume_cpu_s},
                                          {"judge_cpu_s", judge_cpu_s}};
        std::cout << line.dump() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "check_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
