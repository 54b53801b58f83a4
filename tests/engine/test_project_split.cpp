#include "quotation/project_split.hpp"

#include "core/utils.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/mesh_polydata.hpp"
#include "lap_joint/lap_joints.hpp"
#include "log_capture.hpp"
#include "planning/printers.hpp"
#include "quotation_fixtures.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <set>

namespace morcela::quotation {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A Workzone holding model.stl and a project naming it with the given members.
OpenedProject workzone_with(const fs::path& wz, const geom::IndexedMesh& model, const Json& members) {
    test::write_piece(wz / "model.stl", model);
    Json project{{"stl_path", "model.stl"}};
    for (const auto& [k, v] : members.items()) project[k] = v;
    test::write_all(wz / "model.mcl", project.dump());
    return open_project(wz);
}

// The boxes the window's Split receives for a body once its PreSplit is built: the cut steps
// less the joint's protrusion, every plane position of the layout a cell of its own, the last
// one running a cell size past its plane.
std::vector<planning::CubeSpec> window_boxes(const planning::Bounds& bounds, const Vec3& sizes, core::JointMode mode,
                                             double lap_height, double project_base, bool equal,
                                             const core::GeneralParameters& settings) {
    const double base = planning::split_tenon_base(project_base, settings.pyr_base);
    const Vec3 steps = planning::cut_step_sizes(sizes, planning::cut_protrusion_mm(mode, lap_height, base));
    const planning::GridLayout layout = planning::grid_layout(bounds, steps, GRID_PLANE_MARGIN_MM, equal);
    return planning::generate_grid_cubes(layout.positions, layout.cell_sizes);
}

double pieces_volume(const fs::path& results) {
    double volume = 0;
    for (const fs::path& piece : core::list_split_result_files(results))
        volume += geom::signed_volume(geom::from_polydata(io::read_piece_polydata(piece)));
    return volume;
}

// A body three Z steps tall: the Quotation's boxes are the window's in every joint mode, and the
// top layer of boxes holds the top of the body.
TEST(ProjectSplit, BoxesOfATallBodyAreTheWindows) {
    core::GeneralParameters settings;
    settings.pyr_base = 14.0;  // not the default base, so that a project without one shows which it took
    const planning::Bounds bounds{0, 40, 0, 30, 0, 250};
    struct Case {
        const char* name;
        Json members;
        core::JointMode mode;
        double lap_height, project_base;
        bool equal;
        std::size_t z_layers;
    };
    const std::vector<Case> cases{
        {"none", Json{{"tenon_mode", "none"}}, core::JointMode::None, 2.0, 0.0, false, 3},
        {"female", Json::object(), core::JointMode::FemaleFemale, 2.0, 0.0, false, 3},
        {"male", Json{{"tenon_mode", "male_female"}, {"tenon_template", {{"pyr_base", 16}}}}, core::JointMode::MaleFemale,
         2.0, 16.0, false, 3},
        // No base in the project: the settings' base, as the window's.
        {"male, settings' base", Json{{"tenon_mode", "male_female"}}, core::JointMode::MaleFemale, 2.0, 0.0, false, 3},
        {"lap", Json{{"tenon_mode", "lap_joint"}, {"lap_joint", {{"height", 3}}}}, core::JointMode::LapJoint, 3.0, 0.0,
         false, 3},
        {"equal", Json{{"equal_pieces", true}}, core::JointMode::FemaleFemale, 2.0, 0.0, true, 4},
    };
    for (const Case& c : cases) {
        const fs::path wz = test::scratch_dir(std::string("project_split_boxes_") + c.name);
        const OpenedProject project = workzone_with(wz, test::cuboid({0, 0, 0}, {40, 30, 250}), c.members);
        const surfacic::SplitRequest request = project_split_request(project, wz, {100, 100, 100}, 2, settings);
        const auto window = window_boxes(bounds, {100, 100, 100}, c.mode, c.lap_height, c.project_base, c.equal, settings);
        ASSERT_EQ(request.boxes.size(), window.size()) << c.name;
        std::set<double> z_layers;
        double top = -1e9;
        for (std::size_t i = 0; i < window.size(); ++i) {
            EXPECT_EQ(request.boxes[i].name, window[i].name) << c.name;
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(request.boxes[i].min[a], window[i].min[a], 1e-9) << c.name << " " << window[i].name;
                EXPECT_NEAR(request.boxes[i].max[a], window[i].max[a], 1e-9) << c.name << " " << window[i].name;
            }
            z_layers.insert(request.boxes[i].min[2]);
            top = std::max(top, request.boxes[i].max[2]);
        }
        EXPECT_EQ(z_layers.size(), c.z_layers) << c.name;
        EXPECT_GT(top, 250.0) << c.name << ": the top of the body lies outside every box";
        EXPECT_EQ(request.joint_mode, c.mode) << c.name;
    }
}

// A lap joint project's lip and groove reach the Quotation's Split and its cut steps as the
// project holds them; a project without them takes the window's defaults.
TEST(ProjectSplit, LapValuesOfTheProjectReachTheJob) {
    core::GeneralParameters settings;
    struct Case {
        const char* name;
        Json members;
        core::LapParams expected;
    };
    const std::vector<Case> cases{
        {"stored", Json{{"tenon_mode", "lap_joint"},
                        {"lap_joint", {{"d1", 1.5}, {"width", 3.0}, {"height", 2.5}, {"clearance", 0.2}}}},
         core::LapParams{1.5, 3.0, 2.5, 0.2}},
        {"height only", Json{{"tenon_mode", "lap_joint"}, {"lap_joint", {{"height", 4}}}},
         core::LapParams{core::DEFAULT_LAP_D1_MM, core::DEFAULT_LAP_WIDTH_MM, 4.0, core::DEFAULT_LAP_CLEARANCE_MM}},
        {"absent", Json{{"tenon_mode", "lap_joint"}}, core::LapParams{}},
        {"wrong kinds", Json{{"tenon_mode", "lap_joint"}, {"lap_joint", {{"height", "7"}, {"width", true}}}},
         core::LapParams{}},
    };
    for (const Case& c : cases) {
        const fs::path wz = test::scratch_dir(std::string("project_split_lap_") + c.name);
        Json members = c.members;
        members["x_size"] = 300;
        members["y_size"] = 200;
        members["z_size"] = 200;
        members["printer_size"] = {256, 256, 256};
        const OpenedProject project = workzone_with(wz, test::cuboid({0, 0, 0}, {40, 30, 250}), members);
        const surfacic::SplitRequest request = project_split_request(project, wz, {100, 100, 100}, 2, settings);
        ASSERT_TRUE(request.lap_joints) << c.name;
        const auto joints = request.lap_joints();
        const auto* lap = dynamic_cast<const lap_joint::LapJoints*>(joints.get());
        ASSERT_NE(lap, nullptr) << c.name;
        EXPECT_EQ(lap->params(), c.expected) << c.name;

        Json block = Json::object();
        test::LogCapture quiet(core::LogLevel::Error);
        cap_cut_sizes(project.project, 5.0, block);
        EXPECT_EQ(block["protrusion"], "lap joint lip") << c.name;
        EXPECT_DOUBLE_EQ(block["protrusion_mm"].get<double>(), c.expected.height_mm) << c.name;
        EXPECT_DOUBLE_EQ(block["cut_step_max_mm"][0].get<double>(), 246.0 - c.expected.height_mm) << c.name;
    }
}

// The Quotation's Split (no joint) writes pieces that hold the whole model, its top included.
TEST(ProjectSplit, PiecesHoldTheWholeModel) {
    struct Case {
        std::string name;
        geom::IndexedMesh model;
        Vec3 sizes;
    };
    std::vector<Case> cases{{"block", test::cuboid({0, 0, 0}, {40, 30, 250}), {100, 100, 100}}};
    if (const auto armadillo = test::shared_mesh("armadillo_52k.stl"))
        cases.push_back({"armadillo", io::read_mesh(*armadillo), {200, 200, 200}});
    const Splitter split = engine_splitter(2);
    for (const Case& c : cases) {
        const fs::path wz = test::scratch_dir("project_split_volume_" + c.name);
        const OpenedProject project = workzone_with(wz, c.model, Json{{"tenon_mode", "none"}});
        test::LogCapture quiet(core::LogLevel::Error);
        const SplitOutcome out = split(project, wz, c.sizes, [] { return false; });
        EXPECT_TRUE(out.failures.empty()) << c.name;
        const double model = geom::signed_volume(c.model);
        EXPECT_NEAR(pieces_volume(out.results_dir), model, 1e-6 * model) << c.name;
    }
}

}  // namespace
}  // namespace morcela::quotation
