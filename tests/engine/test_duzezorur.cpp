// Hollowing: names, the voxel erosion against VTK's kernel, and whole runs on boxes.

#include "duzezorur/algorithm.hpp"
#include "duzezorur/shell_names.hpp"
#include "duzezorur/voxel_ops.hpp"

#include "body_fixtures.hpp"
#include "test_paths.hpp"

#include "geom/components.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_conversion.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"

#include <gtest/gtest.h>

#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include <cmath>
#include <cstring>
#include <random>

namespace morcela::duzezorur {
namespace {

namespace fs = std::filesystem;

// A closed box from lo to hi, outward.
geom::IndexedMesh box(const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
    // Moving the corners of a unit box keeps the order of each triangle's corners, so the faces
    // stay outward as long as lo is below hi on each axis; one swapped axis would mirror the box
    // and turn them inward.
    geom::IndexedMesh mesh = test::box_mesh(0.0, 1.0);
    for (int i = 0; i < 8; ++i)
        for (int a = 0; a < 3; ++a) mesh.V(i, a) = mesh.V(i, a) > 0.5 ? hi[a] : lo[a];
    return mesh;
}

std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they meet the literal
    // lists. By character code '+' comes before '.', and '.' before '_', which is why
    // "cube+She_28.0mm.stl" precedes both "cube+She_28.0mm_02.stl" and "cube.stl".
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DuzeZorurNames, ThicknessLabels) {
    // A label has at least one decimal and at most two, so 28.0 keeps its zero; the tie 6.125 goes
    // to the even digit, 6.12.
    const std::pair<double, const char*> cases[] = {
        {28.0, "28.0mm"}, {28.5, "28.5mm"}, {12.25, "12.25mm"}, {100.0, "100.0mm"}, {6.125, "6.12mm"}};
    for (const auto& [value, label] : cases) EXPECT_EQ(thickness_label(value), label) << value;
}

TEST(DuzeZorurNames, ShelledStems) {
    // The stem must end with the marker, a number and "mm", in either case, with at most a
    // two-digit counter such as "_02" behind it. "-R1" or a single-digit "_2" after it makes the
    // answer false.
    EXPECT_TRUE(stem_ends_shelled("vase+She_28.0mm.stl"));
    EXPECT_TRUE(stem_ends_shelled("vase+SHE_28.0mm_02.ply"));
    EXPECT_TRUE(stem_ends_shelled("vase+she_30mm.stl"));
    EXPECT_FALSE(stem_ends_shelled("vase+She_28.0mm-R1.stl"));
    EXPECT_FALSE(stem_ends_shelled("vase+She_28.0mm_2.stl"));
    EXPECT_FALSE(stem_ends_shelled("vase.stl"));

    // Here the marker may be followed by more text, but a number is still required after "+She_",
    // which rules out "+She_.stl" and "+Shell".
    EXPECT_TRUE(looks_shelled("vase+She_28.0mm-R1.stl"));
    EXPECT_TRUE(looks_shelled("VASE+SHE_30.5MM.ply"));
    EXPECT_TRUE(looks_shelled("/some/dir/a+She_9mm+Sca.stl"));
    EXPECT_FALSE(looks_shelled("vase+She_.stl"));
    EXPECT_FALSE(looks_shelled("vase+Shell.stl"));
    EXPECT_FALSE(looks_shelled(""));
}

TEST(DuzeZorurNames, ErosionRadius) {
    // Thickness over voxel size is rounded up so that the wall does not come out thinner than
    // asked: 28 / 3 = 9.33 gives 10 voxels, or 30 mm, while 30 / 3 stays 10.
    EXPECT_EQ(erosion_radius(28.0, 3.0), 10);
    EXPECT_EQ(erosion_radius(6.0, 3.0), 2);
    EXPECT_EQ(erosion_radius(1.0, 3.0), 1);
    EXPECT_EQ(erosion_radius(30.0, 3.0), 10);
}

TEST(DuzeZorurNames, GridOverBox) {
    // The margin of 80 goes on both sides of each axis, and the last 1 turns steps into points.
    // The flat z axis gives trunc(160 / 3) + 1 = 54.
    const GridSpec spec = grid_over({0, 200, 0, 10, 0, 0}, 3.0, 80.0);
    EXPECT_EQ(spec.dims[0], 121);  // 360 / 3 + 1
    EXPECT_EQ(spec.dims[1], 57);   // trunc(170 / 3) + 1
    EXPECT_EQ(spec.dims[2], 54);
    EXPECT_DOUBLE_EQ(spec.origin[0], -80.0);
    // An empty box without margin would give 0 / 3 + 1 = 1 point; the result is raised to two.
    EXPECT_EQ(grid_over({0, 0, 0, 0, 0, 0}, 3.0, 0.0).dims[0], 2);
}

// Random material (with blobs that touch the grid's border) eroded both ways.
TEST(DuzeZorurErosion, SameVoxelsAsVtkKernel) {
    // The fixed seed repeats the same grids on each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    // Two of the grids have unequal sides, so a mix-up of axes would show; a radius of 5 spans 11
    // points, more than the 9 on the second grid's first axis.
    for (const auto& dims : {std::array<int, 3>{17, 19, 21}, std::array<int, 3>{9, 30, 12}, std::array<int, 3>{24, 24, 24}}) {
        for (double fill : {0.55, 0.9, 0.995}) {
            auto grid = vtkSmartPointer<vtkImageData>::New();
            grid->SetDimensions(dims.data());
            grid->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
            auto* values = static_cast<std::uint8_t*>(grid->GetScalarPointer());
            std::bernoulli_distribution material(fill);
            for (vtkIdType i = 0; i < grid->GetNumberOfPoints(); ++i) values[i] = material(random) ? 1 : 0;
            for (int radius : {1, 2, 3, 5}) {
                auto ours = erode_material(grid, radius);
                auto theirs = erode_material_vtk(grid, radius);
                // This has to stop the test before memcmp, which reads the same number of bytes
                // from both buffers.
                ASSERT_EQ(ours->GetNumberOfPoints(), theirs->GetNumberOfPoints());
                const auto* a = static_cast<const std::uint8_t*>(ours->GetScalarPointer());
                const auto* b = static_cast<const std::uint8_t*>(theirs->GetScalarPointer());
                vtkIdType kept = 0;
                // Voxels are 0 or 1, so their sum is the number of material points left.
                for (vtkIdType i = 0; i < grid->GetNumberOfPoints(); ++i) kept += b[i];
                EXPECT_EQ(std::memcmp(a, b, std::size_t(grid->GetNumberOfPoints())), 0)
                    << "dims " << dims[0] << "x" << dims[1] << "x" << dims[2] << " fill " << fill << " r " << radius;
                // At the densest fill and smallest radius something must survive, which shows that
                // the two results do not agree merely by being all air.
                if (fill > 0.99 && radius == 1) {
                    EXPECT_GT(kept, 0);
                }
            }
        }
    }
}

TEST(DuzeZorurErosion, SkinMarkingCoversTheTriangleBoxes) {
    // With spacing 1 and margin 3 the points fall on whole numbers from -3 to 13, so the box from
    // 0.7 to 9.3 holds points 1 to 9 on each axis.
    const GridSpec spec = grid_over({0, 10, 0, 10, 0, 10}, 1.0, 3.0);
    auto grid = rasterize_inside(read_geometry([] {
        const fs::path dir = test::scratch_dir("duzezorur_skin");
        io::write_stl(dir / "box.stl", box({0.7, 0.7, 0.7}, {9.3, 9.3, 9.3}));
        return dir / "box.stl";
    }()), spec);
    const auto* in = static_cast<const std::uint8_t*>(grid->GetScalarPointer());
    vtkIdType inside = 0;
    for (vtkIdType i = 0; i < grid->GetNumberOfPoints(); ++i) inside += in[i];
    EXPECT_EQ(inside, 9 * 9 * 9);  // grid points 1..9 per axis lie inside
    SkinMarks marks;
    auto source = geom::to_polydata(box({0.7, 0.7, 0.7}, {9.3, 9.3, 9.3}));
    auto marked = mark_skin_as_air(grid, source, &marks);
    const auto* out = static_cast<const std::uint8_t*>(marked->GetScalarPointer());
    vtkIdType left = 0;
    for (vtkIdType i = 0; i < marked->GetNumberOfPoints(); ++i) left += out[i];
    // The cube around point 1 spans 0.5 to 1.5 and meets the face at 0.7, so that point becomes
    // air; the cube around point 2 starts at 1.5 and is clear of it. Points 2 to 8 remain, and the
    // difference is 729 - 343 = 386.
    EXPECT_EQ(left, 7 * 7 * 7);  // the outer layer of points (their cubes meet the faces) is air
    EXPECT_EQ(marks.solid_to_air, 9 * 9 * 9 - 7 * 7 * 7);
    EXPECT_STREQ(marked->GetPointData()->GetScalars()->GetName(), grid->GetPointData()->GetScalars()->GetName());
}

// Each test works in a scratch folder named after itself, so the tests can compare the whole
// folder listing and notice a leftover file.
class DuzeZorurRun : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = test::scratch_dir(std::string("duzezorur_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
};

// A 200 mm cube hollowed at 28 mm: two closed shells, the inner one facing inward, the wall
// rounded up to whole voxels; hollowing the cube again takes the next free name.
TEST_F(DuzeZorurRun, CubeGetsAnInnerShell) {
    const fs::path cube = dir / "cube.stl";
    io::write_stl(cube, box({0, 0, 0}, {200, 200, 200}));
    std::vector<int> steps;
    ShellOptions options;
    options.progress = [&](int step, const std::string&) { steps.push_back(step); };
    std::optional<WallThickness> wall;
    // The caller owns the optional and generate_shell fills it through this pointer, so it must
    // live until the call has returned.
    options.wall = &wall;
    const fs::path shell = generate_shell(cube, dir / "cube+She.stl", options);
    // The requested name has no thickness; the label is added from the default of 28 mm, since
    // none is set here.
    EXPECT_EQ(shell, dir / "cube+She_28.0mm.stl");
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"cube+She_28.0mm.stl", "cube.stl"}));

    // STL stores separate corners for each triangle, so equal points must be joined before the
    // split can find which triangles belong together.
    const geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(shell));
    const auto bodies = geom::split_bodies(mesh.V, mesh.F);
    ASSERT_EQ(bodies.size(), 2u);
    // The skin comes first, untouched: its 12 triangles.
    EXPECT_EQ(bodies[1].size(), 12u);
    // The split lists the inner shell at index 0 and the 12-triangle skin at index 1; the checks
    // below depend on that order.
    const auto inner = geom::body_mesh(mesh.V, mesh.F, bodies[0]);
    const auto outer = geom::body_mesh(mesh.V, mesh.F, bodies[1]);
    geom::IndexedMesh inner_mesh{inner.V, inner.F, {}, {}}, outer_mesh{outer.V, outer.F, {}, {}};
    EXPECT_TRUE(geom::edge_report(inner_mesh).closed_manifold());
    EXPECT_TRUE(geom::edge_report(outer_mesh).closed_manifold());
    EXPECT_NEAR(geom::signed_volume(outer_mesh), 8e6, 1.0);
    const double cavity = geom::signed_volume(inner_mesh);
    ASSERT_LT(cavity, 0.0);  // reversed: facing the material
    // Skin points lie on grid points 1 mm inside the faces and are air; 10 more grid points of
    // 3 mm are eroded, and the iso-surface runs half a voxel further out: a 135 mm cavity.
    const double side = std::cbrt(-cavity);
    // The side is that of a cube with the cavity's volume. On one axis the point at 1 mm is air,
    // those from 4 to 31 are eroded and 34 is the first kept, so the surface lies at 32.5 and 200
    // - 2 * 32.5 = 135.
    EXPECT_NEAR(side, 135.0, 3.0);
    const double mean_wall = (200.0 - side) / 2.0;
    EXPECT_GE(mean_wall, 28.0);
    EXPECT_LE(mean_wall, 28.0 + 2 * 3.0);
    // The wall measured: each inner point's distance to the nearest face of the cube.
    const auto [thinnest, thickest] = test::wall_to_box_faces(inner.V, 0.0, 200.0);
    ASSERT_TRUE(wall.has_value());
    EXPECT_GT(wall->points, std::size_t(1000));
    EXPECT_NEAR(wall->min_mm, thinnest, 1e-3);  // the flat sides, where most points lie
    // The maximum is compared exactly only if at least as many points were measured as the inner
    // shell has. With fewer, the thickest spot may have been passed over, so only the upper bound
    // below holds.
    if (wall->points >= std::size_t(inner.V.rows())) {
        EXPECT_NEAR(wall->max_mm, thickest, 1e-3);
    }
    EXPECT_LE(wall->max_mm, thickest + 1e-3);
    EXPECT_GE(wall->min_mm, 30.0);  // 10 voxels of 3 mm, rounded up from 28

    // An existing result is not overwritten: the first has no counter and the next gets "_02".
    // This call also shows that the callbacks and the wall pointer may be left out.
    const fs::path again = generate_shell(cube, dir / "cube+She.stl");
    EXPECT_EQ(again, dir / "cube+She_28.0mm_02.stl");
    EXPECT_EQ(folder_names(dir),
              (std::vector<std::string>{"cube+She_28.0mm.stl", "cube+She_28.0mm_02.stl", "cube.stl"}));
}

// A small second body leaves a cavity crumb of a few triangles: dropped, the large cavity kept.
TEST_F(DuzeZorurRun, CavityCrumbsAreDropped) {
    geom::IndexedMesh both = box({0, 0, 0}, {200, 200, 200});
    // With grid points on multiples of 5, those from 305 to 335 lie inside. The skin takes the two
    // end points, and a radius of 10 / 5 = 2 takes two more at each end, leaving only 320.
    const geom::IndexedMesh small = box({303, 3, 3}, {337, 37, 37});  // one grid point survives the erosion
    // The old row count is read before the resize, because the second body's faces must be shifted
    // by it: its vertex 0 becomes vertex 8. conservativeResize keeps the rows already filled.
    const Eigen::Index n = both.V.rows();
    both.V.conservativeResize(n + small.V.rows(), 3);
    both.V.bottomRows(small.V.rows()) = small.V;
    both.F.conservativeResize(both.F.rows() + small.F.rows(), 3);
    both.F.bottomRows(small.F.rows()) = small.F.array() + int(n);
    const fs::path source = dir / "two.stl";
    io::write_stl(source, both);
    ShellOptions options;
    options.thickness_mm = 10.0;
    options.voxel_mm = 5.0;
    options.internal_shell_path = dir / "kept" / "internal.stl";
    const fs::path shell = generate_shell(source, dir / "two+She.stl", options);
    const auto inner = geom::weld_identical_points(io::read_mesh(*options.internal_shell_path));
    EXPECT_EQ(geom::split_bodies(inner.V, inner.F).size(), 1u);
    // The whole small box is only 34 cubed = 39304, so a volume above 3375000 can only be the
    // large cavity.
    EXPECT_GT(geom::signed_volume(inner), 150.0 * 150.0 * 150.0);
    const auto out = geom::weld_identical_points(io::read_mesh(shell));
    // Only the cavity's crumb is dropped; the skin of the small body stays in the output.
    EXPECT_EQ(geom::split_bodies(out.V, out.F).size(), 3u);  // two skins, one inner shell
}

TEST_F(DuzeZorurRun, ThinPlateHasNoInnerShell) {
    const fs::path plate = dir / "plate.stl";
    // Two walls of 28 mm need 56 mm, and the plate is 40 mm thick.
    io::write_stl(plate, box({0, 0, 0}, {200, 200, 40}));
    try {
        generate_shell(plate, dir / "plate+She.stl");
        FAIL() << "a plate of 40 mm has no room for two walls of 28 mm";
    } catch (const DuzeZorurError& e) {
        EXPECT_STREQ(e.what(), "No internal shell: the part is thinner than twice the requested thickness everywhere");
        EXPECT_FALSE(e.translated());
    }
    // The failure leaves no partial output beside the source.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"plate.stl"});
}

TEST_F(DuzeZorurRun, ShelledSourceIsRefused) {
    // The name alone brings the refusal: the mesh inside is a plain box.
    const fs::path shelled = dir / "vase+She_28.0mm.stl";
    io::write_stl(shelled, box({0, 0, 0}, {100, 100, 100}));
    try {
        generate_shell(shelled, dir / "x.stl");
        FAIL();
    } catch (const DuzeZorurError& e) {
        EXPECT_TRUE(e.translated());
        EXPECT_EQ(e.context(), "duzezorur");
        // The text is translated, so only the file name in brackets is looked for.
        EXPECT_NE(std::string(e.what()).find("(vase+She_28.0mm.stl)"), std::string::npos);
    }
    EXPECT_THROW(generate_shell(dir / "missing.stl", dir / "x.stl"), DuzeZorurError);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"vase+She_28.0mm.stl"});
}

TEST_F(DuzeZorurRun, RepairedShellIsHollowedAgain) {
    // The "-R1" after the marker means the stem no longer ends as shelled, so the body is
    // accepted; the result is named from the source's stem with a second marker, and the requested
    // "out" does not appear.
    const fs::path body = dir / "vase+She_28.0mm-R1.stl";
    io::write_stl(body, box({0, 0, 0}, {120, 120, 120}));
    ShellOptions options;
    options.thickness_mm = 12.0;
    options.voxel_mm = 4.0;
    EXPECT_EQ(generate_shell(body, dir / "out.stl", options).filename(), "vase+She_28.0mm-R1+She_12.0mm.stl");
}

TEST_F(DuzeZorurRun, CancelDuringRasterisationLeavesNothing) {
    const fs::path cube = dir / "cube.stl";
    io::write_stl(cube, box({0, 0, 0}, {200, 200, 200}));
    bool cancel = false;
    int last_step = -1;
    ShellOptions options;
    options.progress = [&](int step, const std::string&) {
        last_step = step;
        // The flag is raised from inside the progress call of step 1, so the next check_cancel
        // ends the run before step 2 is reported.
        if (step == 1) cancel = true;
    };
    options.check_cancel = [&] { return cancel; };
    EXPECT_THROW(generate_shell(cube, dir / "cube+She.stl", options), Cancelled);
    EXPECT_EQ(last_step, 1);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"cube.stl"});
}

TEST_F(DuzeZorurRun, KeptShellsAreWritten) {
    const fs::path cube = dir / "cube.stl";
    io::write_stl(cube, box({0, 0, 0}, {150, 150, 150}));
    ShellOptions options;
    options.thickness_mm = 20.0;
    options.voxel_mm = 5.0;
    options.external_shell_path = dir / "kept" / "external_shell_001.stl";
    options.internal_shell_path = dir / "kept" / "internal_shell_001.stl";
    generate_shell(cube, dir / "cube+She.stl", options);
    const auto external = geom::weld_identical_points(io::read_mesh(*options.external_shell_path));
    const auto internal = geom::weld_identical_points(io::read_mesh(*options.internal_shell_path));
    EXPECT_TRUE(geom::edge_report(external).closed_manifold());
    // The kept files have the opposite orientation to the joined shell, where the outer skin has a
    // positive volume and the inner one a negative one.
    EXPECT_LT(geom::signed_volume(external), 0.0);  // turned inward
    EXPECT_GT(geom::signed_volume(internal), 0.0);  // as extracted
}

// A coloured PLY keeps its faces first, in order and colour; the shell takes the dominant colour.
TEST_F(DuzeZorurRun, ColouredPlyKeepsItsFacesFirst) {
    geom::IndexedMesh cube = box({0, 0, 0}, {160, 160, 160});
    std::vector<geom::Rgb> colours(8, geom::Rgb{200, 10, 10});
    // One corner of eight differs, so the faces do not all share a colour while the first colour
    // still dominates.
    colours[7] = {0, 0, 250};
    const fs::path source = dir / "painted.ply";
    io::write_trimesh_ply_colored(cube, colours, source);
    ShellOptions options;
    options.thickness_mm = 20.0;
    options.voxel_mm = 5.0;
    const fs::path shell = generate_shell(source, dir / "painted+She.stl", options);
    // A PLY source gives a PLY although the requested name ends in .stl.
    EXPECT_EQ(shell.filename(), "painted+She_20.0mm.ply");
    std::vector<geom::Rgb> out_colours;
    const geom::IndexedMesh out = io::read_ply(shell, &out_colours);
    const geom::IndexedMesh in = io::read_ply(source);
    ASSERT_GT(out.F.rows(), in.F.rows());
    for (Eigen::Index f = 0; f < in.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            // Corner positions are compared instead of vertex numbers, so the check holds even if
            // the output numbers its vertices differently.
            EXPECT_EQ(out.V.row(out.F(f, k)), in.V.row(in.F(f, k)));
            EXPECT_EQ(out.face_rgb[f], in.face_rgb[f]);
        }
    // The faces after the source's own belong to the inner shell.
    for (Eigen::Index f = in.F.rows(); f < out.F.rows(); ++f) EXPECT_EQ(out.face_rgb[f], (geom::Rgb{200, 10, 10}));

    // An STL source whose requested output is a PLY gives a PLY without colours.
    const fs::path plain = dir / "plain.stl";
    io::write_stl(plain, cube);
    const fs::path plain_shell = generate_shell(plain, dir / "plain+She.ply", options);
    EXPECT_EQ(plain_shell.extension(), ".ply");
    std::vector<geom::Rgb> none;
    io::read_ply(plain_shell, &none);
    EXPECT_TRUE(none.empty());
}

TEST(DuzeZorurColour, DominantByArea) {
    geom::IndexedMesh two;
    two.V.resize(6, 3);
    // The first triangle has an area of 10 * 10 / 2 = 50 and the second 0.5, so the first decides
    // the colour.
    two.V << 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1;
    two.F.resize(2, 3);
    two.F << 0, 1, 2, 3, 4, 5;
    auto mesh = geom::to_polydata(two);
    // Without a colour array the answer is a fixed grey.
    EXPECT_EQ(dominant_color(mesh), (std::array<unsigned char, 3>{180, 180, 180}));
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    const unsigned char values[6][3] = {{9, 9, 9}, {9, 9, 9}, {10, 9, 9}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}};
    for (const auto& v : values) rgb->InsertNextTypedTuple(v);
    // The colours belong to points, and AddArray does not make them the active scalars. The large
    // triangle's colour is the mean of its corners: (9 + 9 + 10) / 3 = 9.33 for red.
    mesh->GetPointData()->AddArray(rgb);
    EXPECT_EQ(dominant_color(mesh), (std::array<unsigned char, 3>{9, 9, 9}));  // mean 9.33 rounds to 9
}

}  // namespace
}  // namespace morcela::duzezorur
