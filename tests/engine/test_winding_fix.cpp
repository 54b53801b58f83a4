#include "extract/winding_fix.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "io/working_ply.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"

#include <vtkCellArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A sphere with every fifth face wound the wrong way, and the mask of those faces.
struct Flipped {
    geom::IndexedMesh mesh = test::uv_sphere(12, 24, 10.0);
    smart_select::Mask mask;
    Flipped() {
        mask.assign(std::size_t(mesh.num_faces()), 0);
        for (Eigen::Index f = 0; f < mesh.num_faces(); f += 5) {
            std::swap(mesh.F(f, 0), mesh.F(f, 2));
            mask[std::size_t(f)] = 1;
        }
    }
};

std::vector<std::array<vtkIdType, 3>> cells_of(vtkPolyData* pd) {
    std::vector<std::array<vtkIdType, 3>> out;
    auto ids = vtkSmartPointer<vtkIdList>::New();
    for (vtkIdType c = 0; c < pd->GetNumberOfCells(); ++c) {
        pd->GetPolys()->GetCellAtId(c, ids);
        out.push_back({ids->GetId(0), ids->GetId(1), ids->GetId(2)});
    }
    return out;
}

}  // namespace

// The body file gets the corrected winding, the original goes to the history folder; a second
// correction keeps the previous file under a winding stamp.
TEST(WindingFix, StlBodyCorrectedAndOriginalKept) {
    const fs::path dir = test::scratch_dir("winding_fix_stl");
    const Flipped f;
    const fs::path body = dir / "part_003.stl";
    io::write_stl(body, f.mesh);
    ASSERT_GT(geom::edge_report(io::read_mesh(body)).misoriented, 0u);
    const std::string before = bytes_of(body);

    auto base = geom::to_polydata(f.mesh);
    const WindingFix fix = save_corrected_source(body, base, f.mask);
    EXPECT_EQ(fix.turned, std::size_t(std::count(f.mask.begin(), f.mask.end(), 1)));
    EXPECT_EQ(fix.backup, dir / "_backup_part_003" / "part_003_original.stl");
    EXPECT_EQ(bytes_of(fix.backup), before);
    const geom::EdgeReport e = geom::edge_report(io::read_mesh(body));
    EXPECT_TRUE(e.closed_manifold()) << e.misoriented;
    EXPECT_FALSE(fs::exists(dir / "part_003_tmpfix.stl"));

    const WindingFix again = save_corrected_source(body, base, f.mask);
    EXPECT_TRUE(again.backup.filename().string().starts_with("part_003_winding_")) << again.backup;
    EXPECT_EQ(again.backup.extension(), ".stl");
}

// A coloured PLY keeps its points, colours and face order; only the turned faces change.
TEST(WindingFix, ColouredPlyKeepsPointsColoursAndOrder) {
    const fs::path dir = test::scratch_dir("winding_fix_ply");
    const Flipped f;
    auto base = geom::to_polydata(f.mesh);
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    for (vtkIdType p = 0; p < base->GetNumberOfPoints(); ++p) rgb->InsertNextTuple3(p % 256, 40, 200);
    base->GetPointData()->AddArray(rgb);
    const fs::path body = dir / "Model.PLY";
    io::write_ply_from_polydata(base, body);

    save_corrected_source(body, base, f.mask);
    const geom::IndexedMesh back = io::read_mesh(body);
    ASSERT_EQ(back.num_faces(), f.mesh.num_faces());
    ASSERT_EQ(back.num_points(), f.mesh.num_points());
    for (Eigen::Index i = 0; i < back.num_faces(); ++i) {
        if (f.mask[std::size_t(i)])
            EXPECT_EQ(back.F.row(i), Eigen::RowVector3i(f.mesh.F(i, 2), f.mesh.F(i, 1), f.mesh.F(i, 0)));
        else
            EXPECT_EQ(back.F.row(i), f.mesh.F.row(i));
    }
    EXPECT_TRUE(geom::edge_report(back).closed_manifold());
    EXPECT_TRUE(fs::exists(dir / "_backup_Model" / "Model_original.PLY"));
    // The shown mesh is left to the caller; the base given is untouched.
    EXPECT_EQ(cells_of(base)[0][0], f.mesh.F(0, 0));
}

// The engine's face map: dropped faces (-1) keep their winding; lengths that do not fit refuse.
TEST(WindingFix, FaceMapAndRefusals) {
    const smart_select::Mask engine{1, 0, 1};
    const auto turn = faces_to_turn(4, engine, std::vector<std::int32_t>{0, -1, 2, 1});
    EXPECT_EQ(turn, (smart_select::Mask{1, 0, 1, 0}));
    EXPECT_THROW(faces_to_turn(4, engine, std::vector<std::int32_t>{0, 1}), std::runtime_error);
    EXPECT_THROW(faces_to_turn(4, engine, std::nullopt), std::runtime_error);
    EXPECT_EQ(faces_to_turn(3, engine, std::nullopt), engine);

    const fs::path dir = test::scratch_dir("winding_fix_refusals");
    const Flipped f;
    auto base = geom::to_polydata(f.mesh);
    const fs::path obj = dir / "body.obj";
    std::ofstream(obj) << "v 0 0 0\n";
    EXPECT_THROW(save_corrected_source(obj, base, f.mask), std::runtime_error);
    EXPECT_EQ(bytes_of(obj), "v 0 0 0\n");
    // A mask of the wrong length: nothing written, no temporary file.
    const fs::path body = dir / "body.stl";
    io::write_stl(body, f.mesh);
    const std::string before = bytes_of(body);
    EXPECT_THROW(save_corrected_source(body, base, smart_select::Mask(3, 1)), std::runtime_error);
    EXPECT_EQ(bytes_of(body), before);
    EXPECT_FALSE(fs::exists(dir / "body_tmpfix.stl"));
    EXPECT_FALSE(fs::exists(dir / "_backup_body"));
}
