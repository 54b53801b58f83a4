// The intersection child: its exit codes, its private exchange folder, its files; and the parent's
// reading of a child that dies or does not answer.
#include "spline/intersect_isolated.hpp"

#include "geom/polydata.hpp"

#include "mesh_fixtures.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vtkNew.h>
#include <vtkXMLPolyDataWriter.h>

#include <sys/stat.h>

#include <fstream>

using namespace morcela;
using namespace morcela::spline;
namespace fs = std::filesystem;

namespace {

fs::path private_dir(const std::string& name) {
    const auto dir = test::scratch_dir(name);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

void write_vtp(vtkPolyData* pd, const fs::path& path) {
    vtkNew<vtkXMLPolyDataWriter> w;
    w->SetInputData(pd);
    w->SetFileName(path.string().c_str());
    w->Write();
}

int run_in(const fs::path& dir) {
    test::ScopedEnv env(ENV_DIR, dir.string());
    return run_worker();
}

}  // namespace

TEST(SplineIntersectChild, ExitCodesAndFiles) {
    {
        test::ScopedEnv env(ENV_DIR, std::nullopt);
        EXPECT_EQ(run_worker(), EXIT_NO_FOLDER);
    }
    EXPECT_EQ(run_in("/nonexistent/mcl_spline_x"), EXIT_NO_FOLDER);

    const auto open_dir = test::scratch_dir("spline_child_open");
    ::chmod(open_dir.c_str(), 0755);
    const auto body = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 10, 10), {}, {0, 10}));
    const auto sheet = geom::to_polydata(test::extrude(test::rect_ring(-5, 4, 15, 4.5), {}, {-5, 15}));
    write_vtp(body, open_dir / "model.vtp");
    write_vtp(sheet, open_dir / "surface.vtp");
    // A folder others may read is not an exchange folder: nothing is done there.
    EXPECT_EQ(run_in(open_dir), EXIT_NO_FOLDER);
    EXPECT_FALSE(fs::exists(open_dir / "status.json"));

    const auto dir = private_dir("spline_child");
    EXPECT_EQ(run_in(dir), EXIT_NO_INPUT);
    EXPECT_FALSE(fs::exists(dir / "status.json"));
    write_vtp(body, dir / "model.vtp");
    write_vtp(sheet, dir / "surface.vtp");
    EXPECT_EQ(run_in(dir), EXIT_JOB_FAILED);  // no params.json
    auto status = nlohmann::json::parse(std::ifstream(dir / "status.json"));
    EXPECT_EQ(status["ok"], false);
    EXPECT_TRUE(status["error"].is_string());
    EXPECT_FALSE(status.contains("error_type"));

    std::ofstream(dir / "params.json") << R"({"subtriangle_area": null, "split_surface": false})";
    EXPECT_EQ(run_in(dir), EXIT_DONE);
    status = nlohmann::json::parse(std::ifstream(dir / "status.json"));
    EXPECT_EQ(status["ok"], true);
    EXPECT_GT(status["lines"].get<int>(), 0);
    EXPECT_GT(status["split"].get<int>(), 0);
    EXPECT_TRUE(fs::exists(dir / "lines.vtp"));
    EXPECT_TRUE(fs::exists(dir / "split.vtp"));
    EXPECT_FALSE(fs::exists(dir / "surface_split.vtp"));
    std::ofstream(dir / "params.json") << R"({"subtriangle_area": 0.03, "split_surface": true})";
    EXPECT_EQ(run_in(dir), EXIT_DONE);
    EXPECT_TRUE(fs::exists(dir / "surface_split.vtp"));
}

TEST(SplineIntersectChild, ParentReportsADeadOrSilentChild) {
    const auto dir = test::scratch_dir("spline_child_fakes");
    const auto body = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 10, 10), {}, {0, 10}));
    const auto crash = dir / "crash.sh";
    std::ofstream(crash) << "#!/bin/sh\nkill -SEGV $$\n";
    ::chmod(crash.c_str(), 0755);
    try {
        intersect_isolated(crash, body, body, std::nullopt, false);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("VTK crashed while computing the intersection (exit code -11)"), std::string::npos)
            << e.what();
    }
    const auto slow = dir / "slow.sh";
    std::ofstream(slow) << "#!/bin/sh\nsleep 30\n";
    ::chmod(slow.c_str(), 0755);
    try {
        intersect_isolated(slow, body, body, std::nullopt, false, 0.3);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the intersection engine did not answer within 0 s");
    }
}
