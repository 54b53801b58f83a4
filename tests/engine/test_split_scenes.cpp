// Generated CAD-like scenes split in every joint mode and judged apart from the Split's code
// (every piece closed, manifold, oriented, not crossing itself; in mode none inside its box and
// every box holding the scene's exact volume): a fixed set of seeds, a slice of the many that
// bench/split_scenes.sh runs.

#include "cad_scenes.hpp"
#include "io/stl.hpp"
#include "split_scene_check.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

constexpr std::uint64_t kSeedsPerSlice = 20;
constexpr int kSlices = 10;
// Under the address sanitizer a few seeds of each slice look for memory faults; the rest would
// only repeat the geometry at five times the cost.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kSeedsRun = 4;
#else
constexpr std::uint64_t kSeedsRun = kSeedsPerSlice;
#endif

// Runs that still fail, by (seed, mode): the faults left open, each seen by the Split's own
// check too (a run that fails here without the check speaking fails the test). None among
// these seeds at present.
const std::set<std::pair<std::uint64_t, std::string>> kKnownFaults = {};

std::string describe(const bench::RunReport& report) {
    std::ostringstream out;
    for (const auto& p : report.problems) out << "\n  " << p.kind << ": " << p.text;
    return out.str();
}

class SplitScenes : public testing::TestWithParam<int> {};

}  // namespace

TEST_P(SplitScenes, SplitCleanOrSaySo) {
    const std::uint64_t first = 1 + static_cast<std::uint64_t>(GetParam()) * kSeedsPerSlice;
    const fs::path dir = test::scratch_dir("split_scenes_" + std::to_string(GetParam()));
    for (std::uint64_t seed = first; seed < first + kSeedsRun; ++seed) {
        const bench::CadScene scene = bench::make_cad_scene(seed);
        const fs::path model = dir / ("scene_" + std::to_string(seed) + ".stl");
        io::write_stl(model, scene.mesh);
        for (const char* mode : {"none", "male_female", "female_female", "lap_joint"}) {
            bench::SceneRun run;
            run.seed = seed;
            run.mode = mode;
            run.box = scene.box_sizes.front();
            run.threads = 2;
            const bench::RunReport report = bench::split_and_check(scene, model, run, dir / "out");
            const bool silent = std::any_of(report.problems.begin(), report.problems.end(),
                                            [](const auto& p) { return p.kind == "check_silent"; });
            EXPECT_FALSE(silent) << "seed " << seed << " " << mode << " (" << scene.description
                                 << "): a fault the Split's check did not see" << describe(report);
            if (kKnownFaults.count({seed, mode})) continue;
            EXPECT_TRUE(report.problems.empty())
                << "seed " << seed << " " << mode << " (" << scene.description << ")" << describe(report)
                << "\n  reproduce: build/bench/split_scenes --seed " << seed << " --mode " << mode << " --box "
                << run.box.x() << " " << run.box.y() << " " << run.box.z();
        }
        fs::remove(model);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SplitScenes, testing::Range(0, kSlices));
