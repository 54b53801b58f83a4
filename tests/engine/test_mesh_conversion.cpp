// Whole-mesh conversions: a vertex-coloured PLY, and a model exported to another file type.
#include "io/mesh_conversion.hpp"

#include "core/error.hpp"
#include "io/format_error.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// A corner tetrahedron with legs of 10 along the axes. Its four faces share four points, each edge
// is walked once in each direction, and the faces are wound outward, so the mesh is closed.
geom::IndexedMesh tetra() {
    geom::IndexedMesh mesh;
    mesh.V.resize(4, 3);
    mesh.V << 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0, 10;
    mesh.F.resize(4, 3);
    mesh.F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    return mesh;
}

}  // namespace

TEST(MeshConversion, VertexColouredPlyReadsBackWithItsColours) {
    const auto dir = test::scratch_dir("mesh_conversion_ply");
    const std::vector<geom::Rgb> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    io::write_trimesh_ply_colored(tetra(), colours, dir / "t.ply");
    std::vector<geom::Rgb> read_colours;
    const auto back = io::read_ply(dir / "t.ply", &read_colours);
    EXPECT_EQ(back.num_points(), 4);  // shared vertices stay shared
    EXPECT_EQ(back.num_faces(), 4);
    EXPECT_EQ(read_colours, colours);
    // One colour for four vertices must be refused, and the next check wants no file left under
    // the output name.
    EXPECT_THROW(io::write_trimesh_ply_colored(tetra(), {{1, 2, 3}}, dir / "u.ply"), InternalError);
    EXPECT_FALSE(fs::exists(dir / "u.ply"));
}

TEST(MeshConversion, ExportWritesTheTypeOfTheOutputName) {
    const auto dir = test::scratch_dir("mesh_conversion_export");
    io::write_stl(dir / "t.stl", tetra());
    // The upper-case name shows that case does not matter, and copy.stl covers an output of the
    // same type as its source.
    for (const char* name : {"t.obj", "t.PLY", "copy.stl"}) {
        SCOPED_TRACE(name);
        io::export_mesh(dir / "t.stl", dir / name);
        const auto back = io::read_mesh(dir / name);
        EXPECT_EQ(back.num_faces(), 4);
        // The bounds can be compared exactly because the coordinates are just 0 and 10, which
        // survive both binary floats and decimal text unchanged.
        EXPECT_EQ(io::read_mesh_bounds(dir / name), io::read_mesh_bounds(dir / "t.stl"));
    }
}

TEST(MeshConversion, ExportRefusesAnEmptyModelAndUnknownTypes) {
    const auto dir = test::scratch_dir("mesh_conversion_refusals");
    // The file exists and has a known extension, so the refusal below can only come from its lack
    // of geometry.
    test::write_all(dir / "empty.obj", "# nothing\n");
    try {
        io::export_mesh(dir / "empty.obj", dir / "out.stl");
        // Reached only when export_mesh returns normally; without it the test would pass with no
        // exception at all.
        FAIL() << "an empty model was exported";
    } catch (const io::FormatError& e) {
        // The message has to name the input path, not the output.
        EXPECT_EQ(std::string(e.what()), "Mesh is empty or invalid: " + (dir / "empty.obj").string());
    }
    io::write_stl(dir / "t.stl", tetra());
    // The source is a sound model here, which leaves the output extension as the only reason to
    // refuse.
    EXPECT_THROW(io::export_mesh(dir / "t.stl", dir / "out.amf"), io::FormatError);
    EXPECT_FALSE(fs::exists(dir / "out.stl"));
    EXPECT_FALSE(fs::exists(dir / "out.amf"));
}
