/*
 * Checks how a request and the general settings are combined into a split job, and what that
 * leaves in the tenon folder on disk. The first three tests start from the same two-box request,
 * change a few fields, build the job and read its values back. The last one calls the tenon
 * helpers directly: naming by base, scaling, counting from manifests, renaming by count and
 * writing the scaled copy. File checks work in scratch folders, and their steps build on one
 * another, so the files must be laid down before the call that reads or removes them.
 */
#include "surfacic/split_job.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"

#include "body_fixtures.hpp"
#include "box_fixtures.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <memory>

using namespace morcela;
using namespace morcela::surfacic;
namespace fs = std::filesystem;

namespace {

// A request for two boxes side by side, its pieces going to a scratch folder of the test.
SplitRequest two_boxes(const std::string& name) {
    SplitRequest request;
    // No test here writes this file; the path serves only to see that the job carries it over
    // unchanged.
    request.model_path = "model.stl";
    request.output_dir = test::scratch_dir("split_job_" + name);
    request.boxes = test::grid_boxes({0, 0, 0}, {20, 10, 10}, {2, 1, 1});
    // Cleared so that the neighbour checks on the job's queue prove the job's own work and not
    // what the fixture filled in.
    for (auto& box : request.boxes) box.neighbors.reset();  // the job finds them
    return request;
}

// Reads the mesh back from disk, so a check on it covers the written file and not just values held
// in memory.
double volume_of(const fs::path& stl) { return geom::signed_volume(geom::from_polydata(io::read_piece_polydata(stl))); }

}  // namespace

TEST(SplitJob, TenonSizesFollowTheMaterialAndTheBase) {
    struct Case {
        const char* name;
        core::Material material;
        double project_base;
        double settings_base;
        double resin_factor;
        // base, height, scale, spacing, margin
        std::array<double, 5> expected;
    };
    // Every row fits height = base / 2, spacing = 2 * base * scale and margin = 10 * scale, while
    // base and height themselves stay unscaled. The last row gives 2 * 20 * 0.25 = 10 for spacing
    // and 10 * 0.25 = 2.5 for margin. A project base of 0 means unset and yields to the settings'
    // base; a resin factor of 0 falls back to 0.5. Filament keeps scale 1 whatever the factor.
    const Case cases[] = {
        {"filament, settings' base", core::Material::Filament, 0.0, 10.0, 0.5, {10, 5, 1, 20, 10}},
        {"resin, settings' base", core::Material::Resin, 0.0, 10.0, 0.5, {10, 5, 0.5, 10, 5}},
        {"project base over settings", core::Material::Filament, 12.5, 8.0, 0.5, {12.5, 6.25, 1, 25, 10}},
        {"settings' base", core::Material::Filament, 0.0, 8.0, 0.5, {8, 4, 1, 16, 10}},
        {"resin factor unset", core::Material::Resin, 0.0, 10.0, 0.0, {10, 5, 0.5, 10, 5}},
        {"resin factor of the settings", core::Material::Resin, 20.0, 10.0, 0.25, {20, 10, 0.25, 10, 2.5}},
    };
    test::LogCapture quiet(core::LogLevel::Error);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitRequest request = two_boxes("sizes");
        request.material = c.material;
        request.project_tenon_base_mm = c.project_base;
        request.clearance_mm = 0.2;
        core::GeneralParameters settings;
        settings.pyr_base = c.settings_base;
        settings.resin_scale_factor = c.resin_factor;
        const TenonSizes t = make_split_job(request, settings).tenons;
        EXPECT_DOUBLE_EQ(t.base_mm, c.expected[0]);
        EXPECT_DOUBLE_EQ(t.height_mm, c.expected[1]);
        EXPECT_DOUBLE_EQ(t.scale, c.expected[2]);
        EXPECT_DOUBLE_EQ(t.spacing_mm, c.expected[3]);
        EXPECT_DOUBLE_EQ(t.margin_mm, c.expected[4]);
        EXPECT_DOUBLE_EQ(t.gap_mm, core::GAP);
        EXPECT_DOUBLE_EQ(t.clearance_mm, 0.2);
        EXPECT_EQ(t.max_per_face, settings.max_tenons_per_face);
    }
}

TEST(SplitJob, ThreadsBoxesAndJoints) {
    test::LogCapture quiet(core::LogLevel::Error);
    core::GeneralParameters settings;
    settings.max_tenons_per_face = 6;
    settings.small_part_max_diagonal_mm = 3.5;
    SplitRequest request = two_boxes("boxes");
    // Only the second box sets a limit of its own, so the queue must show 2 there and the
    // settings' 6 on the first.
    request.boxes[1].max_tenons_per_face = 2;
    request.joint_mode = core::JointMode::LapJoint;
    // A factory returning null is enough, because the test asks only whether the job has lap
    // joints and never uses one.
    request.lap_joints = [] { return std::unique_ptr<PartJoints>(); };

    struct Threads {
        int asked, setting, expected;
    };
    // A positive request wins, then a positive setting, then the built-in default. Zero and
    // negative requests both count as unset, as -2 with a setting of 1 shows.
    for (const Threads t : {Threads{3, 7, 3}, Threads{0, 7, 7}, Threads{0, 0, core::DEFAULT_MAX_PARALLEL}, Threads{-2, 1, 1}}) {
        request.max_parallel = t.asked;
        settings.max_parallel = t.setting;
        EXPECT_EQ(make_split_job(request, settings).max_parallel, t.expected) << t.asked << " " << t.setting;
    }

    const SplitJob job = make_split_job(request, settings);
    EXPECT_EQ(job.model_path, request.model_path);
    EXPECT_EQ(job.output_dir, request.output_dir);
    EXPECT_EQ(job.small_part_max_diagonal_mm, 3.5);
    ASSERT_EQ(job.cube_queue.size(), 2u);
    // The boxes meet at x = 10, so each has a neighbour on that side only; the first box's outer
    // -x face must stay without one.
    EXPECT_TRUE(job.cube_queue[0].has_neighbor(planning::BoxFace::PositiveX));
    EXPECT_TRUE(job.cube_queue[1].has_neighbor(planning::BoxFace::NegativeX));
    EXPECT_FALSE(job.cube_queue[0].has_neighbor(planning::BoxFace::NegativeX));
    EXPECT_EQ(job.cube_queue[0].max_tenons_per_face, 6);
    EXPECT_EQ(job.cube_queue[1].max_tenons_per_face, 2);
    EXPECT_TRUE(job.lap_joints);
    // The factory is still set on the request here, so the joint mode alone makes the job drop it.
    request.joint_mode = core::JointMode::MaleFemale;
    EXPECT_FALSE(make_split_job(request, settings).lap_joints) << "lap joints only for a lap-joint run";
}

TEST(SplitJob, TemplateAndItsScaledCopy) {
    test::LogCapture quiet(core::LogLevel::Error);
    SplitRequest request = two_boxes("copy");
    const fs::path used = request.output_dir / TENON_USED_SUBDIR;
    fs::create_directories(used);
    // Both files must be in place before the job is built: building it clears the earlier STL copy
    // but has to leave files of other kinds alone.
    std::ofstream(used / "older x3.stl") << "solid";
    std::ofstream(used / "notes.txt") << "kept";
    const fs::path custom = test::scratch_dir("split_job_custom") / "peg.stl";
    // A cube with an edge of 2, hence the volume of 8 that the scaled copy is measured against.
    test::write_box_stl(custom, 0.0, 2.0);

    // The user's template, scaled for resin on a base of 12.5 mm.
    request.tenon_template_kind = core::TenonTemplateKind::custom;
    request.custom_tenon_template = custom;
    request.material = core::Material::Resin;
    request.project_tenon_base_mm = 12.5;
    const SplitJob job = make_split_job(request, core::GeneralParameters{});
    EXPECT_EQ(job.tenon_template, custom);
    // Asserted rather than expected, since the next line dereferences the copy's path. The name
    // carries the unscaled base, 12.5, although the mesh inside is scaled by 12.5 / 10 * 0.5 =
    // 0.625.
    ASSERT_EQ(job.tenon_copy, used / "peg_12.5.stl");
    EXPECT_NEAR(volume_of(*job.tenon_copy), 8.0 * std::pow(0.625, 3), 1e-4);
    EXPECT_FALSE(fs::exists(used / "older x3.stl"));
    EXPECT_TRUE(fs::exists(used / "notes.txt"));

    // A custom template that is gone, or the built-in kind: the bundled tenon.
    request.custom_tenon_template = custom.parent_path() / "gone.stl";
    EXPECT_EQ(make_split_job(request, {}).tenon_template->filename(), "default_tenon.stl");
    request.tenon_template_kind = core::TenonTemplateKind::pyramide;
    // The custom file exists again here, so it is the template kind that decides for the bundled
    // tenon, not a missing file.
    request.custom_tenon_template = custom;
    EXPECT_EQ(make_split_job(request, {}).tenon_template->filename(), "default_tenon.stl");
}

TEST(SplitJob, TenonCopyNamesAndCounts) {
    struct Case {
        double base;
        const char* text;
    };
    // Values no field allows still give a name, never a converted integer out of its range.
    for (const Case& c : {Case{10.0, "10"}, Case{12.5, "12.5"}, Case{7.999, "8"}, Case{10.25, "10.25"}, Case{8.0000001, "8"},
                          Case{1e308, "1e+308"}, Case{-1e300, "-1e+300"}, Case{1e15, "1e+15"}})
        EXPECT_EQ(tenon_base_text(c.base), c.text) << c.base;

    // Base 10 and height 5 are the size at which the template is taken as it is, so only the scale
    // of 0.5 remains on each axis.
    TenonSizes resin;
    resin.base_mm = 10.0;
    resin.height_mm = 5.0;
    resin.scale = 0.5;
    EXPECT_EQ(tenon_scale_vector(resin), (std::array<double, 3>{0.5, 0.5, 0.5}));

    // Counts: lists, objects with points, unreadable files; then the copy's name.
    const fs::path zone = test::scratch_dir("split_job_tenon_copy");
    const fs::path dir = zone / "splits_m";
    fs::create_directories(dir / "_tenon_manifests");
    fs::create_directories(dir / TENON_USED_SUBDIR);
    EXPECT_EQ(count_tenons_from_manifests(dir), 0);
    std::ofstream(dir / "_tenon_manifests" / "surfacic_count.json") << "[{}, {}, {}]";
    std::ofstream(dir / "_tenon_manifests" / "cut.json") << R"({"points": [1, 2]})";
    // Adds nothing and must not stop the count: three list entries and two points make the 5
    // expected below.
    std::ofstream(dir / "_tenon_manifests" / "bad.json") << "not json";
    EXPECT_EQ(count_tenons_from_manifests(dir), 5);
    test::write_box_stl(dir / TENON_USED_SUBDIR / "default_tenon_10.stl", 0.0, 1.0);
    // A count of zero leaves the name alone. This has to run before the call with 5, which moves
    // the file to its new name.
    rename_tenon_with_count(dir, 0);
    EXPECT_TRUE(fs::exists(dir / TENON_USED_SUBDIR / "default_tenon_10.stl"));
    rename_tenon_with_count(dir, 5);
    EXPECT_TRUE(fs::exists(dir / TENON_USED_SUBDIR / "default_tenon_10 x5.stl"));

    // The scaled copy of the real template, and the plain copy of an unreadable one.
    test::LogCapture quiet(core::LogLevel::Error);
    const fs::path tenon = fs::path(MORCELA_SOURCE_DIR) / "resources" / "tenons" / "default_tenon.stl";
    if (fs::exists(tenon)) {
        persist_scaled_tenon(tenon, zone / "half.stl", {0.5, 0.5, 0.5});
        const auto src = geom::from_polydata(io::read_piece_polydata(tenon));
        const auto half = geom::from_polydata(io::read_piece_polydata(zone / "half.stl"));
        // Halving each axis divides the volume by 2 * 2 * 2 = 8. The tolerance is relative to the
        // source's volume, so it holds whatever the template's size.
        EXPECT_TRUE(std::abs(geom::signed_volume(half) - geom::signed_volume(src) / 8.0) < 1e-3 * std::abs(geom::signed_volume(src)));
    }
    std::ofstream(zone / "broken.stl") << "not a mesh";
    persist_scaled_tenon(zone / "broken.stl", zone / "copy.stl", {2, 2, 2});
    // With no mesh to scale, the factor of 2 has no effect and the file is copied as it is; equal
    // sizes stand as the evidence.
    EXPECT_EQ(fs::file_size(zone / "copy.stl"), fs::file_size(zone / "broken.stl"));
}
