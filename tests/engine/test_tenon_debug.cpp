// The step viewer's recording: a split with a box face and a piece as targets hands every cap,
// joint and engraving step to the presenter, once per run; without a target, none.
#include "surfacic/split_runner.hpp"
#include "surfacic/tenon_debug.hpp"
#include "surfacic_legacy/worker.hpp"

#include "io/stl.hpp"

#include "box_fixtures.hpp"
#include "glyph_fixtures.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
using namespace morcela;
namespace td = surfacic::tenon_debug;

namespace {

struct Shown {
    int windows = 0;
    std::string title;
    std::vector<std::string> kinds;  // titles up to their first " ("
};

// Steps reach this recorder instead of a window; the state is reset afterwards.
class Recording {
public:
    Recording() {
        td::set_development_run(true);
        td::set_presenter([this](const std::string& title, const std::vector<td::Step>& steps) {
            ++shown.windows;
            shown.title = title;
            shown.kinds.clear();
            for (const auto& s : steps) shown.kinds.push_back(s.title.substr(0, s.title.find(" (")));
        });
    }
    ~Recording() {
        td::configure("", "");
        td::set_presenter({});
        td::set_development_run(false);
    }
    Shown shown;
};

surfacic::SplitJob block_job(const std::string& name, const surfacic::GlyphSet* glyphs) {
    const fs::path dir = test::scratch_dir(name);
    io::write_stl(dir / "block.stl", test::extrude(test::rect_ring(0, 0, 60, 60), {}, {0, 60}));
    surfacic::SplitJob job;
    job.model_path = dir / "block.stl";
    job.output_dir = dir / "out";
    fs::create_directories(job.output_dir);
    job.cube_queue = test::grid_boxes({-1, -1, -1}, {61, 61, 61}, {2, 1, 1});
    job.max_parallel = 1;
    job.joint_mode = core::JointMode::FemaleFemale;
    job.tenon_template = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    if (glyphs) job.engrave = {true, glyphs, 6.0};
    return job;
}

bool has(const std::vector<std::string>& kinds, const std::string& kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

TEST(StepRecording, TargetFaceGetsEveryCapAndJointStepThenOneWindow) {
    Recording rec;
    const auto job = block_job("tenon_debug_faces", nullptr);
    td::configure("0.0.0", "positiveX");
    surfacic::SplitCallbacks callbacks;
    surfacic::run_surfacic_split(job, callbacks);
    EXPECT_EQ(rec.shown.windows, 1);
    EXPECT_EQ(rec.shown.title.rfind("Debug — pièce 0.0.0  face positiveX", 0), 0u) << rec.shown.title;
    for (const std::string kind :
         {"A1 — Segments bruts", "A3 — Polylines chaînées", "A4 — Polylines orientées", "A5 — Snap endpoints",
          "A6 — Rect + cb", "A7 — Boucles tracées", "A8 — Boucles après fix auto-intersection", "A9 — Groupes",
          "A10 — Polygones cap", "B1 — Contour cap", "B2 — Cap polygon", "B3 — Positions", "B4 — Footprints",
          "B6 — Poly final", "B8 — Contour final", "B9 — Triangles finaux"})
        EXPECT_TRUE(has(rec.shown.kinds, kind)) << kind;
    // Other faces and boxes record nothing; the window clears the targets.
    EXPECT_EQ(std::count(rec.shown.kinds.begin(), rec.shown.kinds.end(), "B1 — Contour cap"), 1);
    EXPECT_FALSE(td::has_steps());
    EXPECT_FALSE(td::is_target_cube("0.0.0"));
}

TEST(StepRecording, EngravingTargetGetsItsFiveStepsAndUnknownTargetsNone) {
    Recording rec;
    const auto glyphs = test::block_digit_glyphs();
    auto job = block_job("tenon_debug_engrave", &glyphs);
    job.joint_mode = core::JointMode::None;
    td::configure_engrave("0.0.0_1");
    surfacic::SplitCallbacks callbacks;
    surfacic::run_surfacic_split(job, callbacks);
    EXPECT_EQ(rec.shown.windows, 1);
    EXPECT_EQ(rec.shown.title.rfind("Debug — pièce 0.0.0_1  face -", 0), 0u) << rec.shown.title;
    EXPECT_EQ(rec.shown.kinds,
              (std::vector<std::string>{"1. Face", "2. Zone utilisable", "3. Triangulation 2D — fond gravé",
                                        "4. Bord pièce", "5. Résultat soudé — trous"}));

    // Sockets leave no room for the name: the window still opens with the face step.
    rec.shown = {};
    td::configure_engrave("0.0.0_1");
    surfacic::run_surfacic_split(block_job("tenon_debug_no_room", &glyphs), callbacks);
    EXPECT_EQ(rec.shown.windows, 1);
    EXPECT_EQ(rec.shown.kinds, std::vector<std::string>{"1. Face"});

    // A face that is not a box face name, and a run of the older engine: no step, no window.
    rec.shown = {};
    td::configure("0.0.0", "W+");
    surfacic::run_surfacic_split(block_job("tenon_debug_wrong_face", nullptr), callbacks);
    EXPECT_FALSE(td::has_steps());
    td::configure("0.0.0", "positiveX");
    td::configure_engrave("0.0.0_1");
    surfacic_legacy::run_surfacic_split(block_job("tenon_debug_legacy", &glyphs), callbacks);
    EXPECT_FALSE(td::has_steps());
    EXPECT_EQ(rec.shown.windows, 0);
}
