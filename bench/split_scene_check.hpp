#pragma once

// One Split of a generated scene, run as split_bench runs it, and the checks of what it wrote,
// made apart from the Split's own code: every piece closed, manifold, oriented, of positive
// volume and not crossing itself; in mode none every piece inside its box and every box holding
// the exact volume of the scene inside it.

#include "cad_scenes.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morcela::bench {

struct SceneRun {
    std::uint64_t seed = 0;
    std::string mode = "none";
    Eigen::Vector3d box = Eigen::Vector3d::Zero();
    int threads = 4;
    bool legacy = false;  // the older per-box engine
};

// A kind of fault ("open", "box_volume", "crash", ...) and what was seen, worst case first.
struct Problem {
    std::string kind;
    std::string text;
};

struct RunReport {
    std::vector<Problem> problems;
    // The total volume against the model's in a joint mode (told, not judged).
    std::string note;
};

// Splits model (the scene written as STL) on the grid split_bench makes from its bounds, into
// out_dir, and checks the pieces. Throws what the run or the checks throw.
RunReport split_and_check(const CadScene& scene, const std::filesystem::path& model, const SceneRun& run,
                          const std::filesystem::path& out_dir);

// The report as lines "problem<TAB>kind<TAB>text" and "note<TAB>text", and back.
void write_report(const RunReport& report, const std::filesystem::path& path);
RunReport read_report(const std::filesystem::path& path);

}  // namespace morcela::bench
