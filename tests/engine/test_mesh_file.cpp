// The mesh-file front door: format by name, one reader with its options, polydata reads and
// header queries.
#include "io/mesh_file.hpp"

#include "geom/polydata.hpp"
#include "io/format_error.hpp"
#include "io/mesh_header.hpp"
#include "io/mesh_polydata.hpp"
#include "io/stl.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <vtkCellData.h>
#include <vtkPointData.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// Two triangles sharing an edge plus one collapsed triangle, as ASCII STL.
const std::string kStl =
    "solid s\n"
    "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
    "facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\nendloop\nendfacet\n"
    "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 0 0 0\nvertex 1 1 0\nendloop\nendfacet\n"
    "endsolid s\n";

// Four vertices with colours, two faces.
const std::string kColouredPly =
    "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
    "property uchar red\nproperty uchar green\nproperty uchar blue\n"
    "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
    "0 0 0 255 0 0\n1 0 0 0 255 0\n0 1 0 0 0 255\n1 1 0 9 9 9\n3 0 1 2\n3 1 3 2\n";

// Builds the 84 bytes before the triangles of a binary STL: an 80-byte header of blanks, then the
// count with its low byte first, so 2 becomes 02 00 00 00. The caller appends the triangle
// records, 50 bytes each.
std::string binary_stl_head(std::uint32_t count) {
    std::string head(80, ' ');
    for (int k = 0; k < 4; ++k) head += static_cast<char>((count >> (8 * k)) & 0xFF);
    return head;
}

}  // namespace

TEST(MeshFile, FormatComesFromTheExtensionInAnyCase) {
    const std::vector<std::pair<std::string, io::MeshFormat>> cases = {
        {"a.ply", io::MeshFormat::Ply}, {"a.PLY", io::MeshFormat::Ply}, {"a.obj", io::MeshFormat::Obj},
        {"a.Obj", io::MeshFormat::Obj}, {"a.stl", io::MeshFormat::Stl}, {"a.STL", io::MeshFormat::Stl},
        {"a.ply.stl", io::MeshFormat::Stl}, {"noext", io::MeshFormat::Stl}};
    // Only the last extension counts, so a.ply.stl is an STL, and a name without one falls back to
    // STL.
    for (const auto& [name, format] : cases) EXPECT_EQ(io::mesh_format(name), format) << name;
}

TEST(MeshFile, OptionsChooseStlPointsAndPlyVertexColours) {
    const auto dir = test::scratch_dir("mesh_file_read");
    test::write_all(dir / "m.stl", kStl);
    test::write_all(dir / "m.ply", kColouredPly);

    // Starts with a stale entry, so the emptiness check below proves that the read clears the
    // vector rather than leaving it alone.
    std::vector<geom::Rgb> rgb = {{1, 2, 3}};
    // The nine corners fall on four distinct positions. The collapsed triangle still counts as a
    // face in this reader, unlike in the polydata read with shared points further down.
    const auto shared = io::read_mesh(dir / "m.stl", {.vertex_rgb = &rgb});
    EXPECT_EQ(shared.num_points(), 4);
    EXPECT_EQ(shared.num_faces(), 3);
    EXPECT_TRUE(rgb.empty());  // an STL has no vertex colours
    // Three triangles with three corners of their own each: nine points.
    const auto soup = io::read_mesh(dir / "m.stl", {.stl_points = io::StlPoints::PerTriangle});
    EXPECT_EQ(soup.num_points(), 9);

    const auto ply = io::read_mesh(dir / "m.ply", {.vertex_rgb = &rgb});
    // Must stop the test on failure, since rgb[1] is read next.
    ASSERT_EQ(rgb.size(), 4u);
    EXPECT_EQ(rgb[1], (geom::Rgb{0, 255, 0}));
    EXPECT_EQ(ply.num_faces(), 2);
}

TEST(MeshFile, PolydataReadsKeepWhatTheDisplayNeeds) {
    const auto dir = test::scratch_dir("mesh_file_polydata");
    test::write_all(dir / "m.stl", kStl);
    test::write_all(dir / "m.ply", kColouredPly);

    const auto merged = io::read_mesh_polydata(dir / "m.stl", io::StlPoints::Shared);
    EXPECT_EQ(merged->GetNumberOfPoints(), 4);
    EXPECT_EQ(merged->GetNumberOfCells(), 2);  // the collapsed triangle is dropped
    const auto soup = io::read_mesh_polydata(dir / "m.stl", io::StlPoints::PerTriangle);
    EXPECT_EQ(soup->GetNumberOfPoints(), 9);
    // With a point per corner the collapsed triangle has three different point ids, although two
    // lie at the same position, so it stays as a cell.
    EXPECT_EQ(soup->GetNumberOfCells(), 3);

    const auto ply = io::read_mesh_polydata(dir / "m.ply", io::StlPoints::Shared);
    EXPECT_EQ(ply->GetNumberOfCells(), 2);
    // A fatal check, because the next line calls through this pointer.
    ASSERT_NE(ply->GetPointData()->GetArray(geom::kRgbArray), nullptr);
    // Tuple 2, component 2 is the blue of the third vertex, written as 0 0 255 in the file.
    EXPECT_EQ(ply->GetPointData()->GetArray(geom::kRgbArray)->GetComponent(2, 2), 255.0);
    // The colours belong to the vertices, so they must not show up as face colours too.
    EXPECT_EQ(ply->GetCellData()->GetArray(geom::kRgbArray), nullptr);

    EXPECT_THROW(io::read_mesh_polydata(dir / "missing.ply", io::StlPoints::Shared), io::FormatError);
}

TEST(MeshFile, HeaderQueries) {
    const auto dir = test::scratch_dir("mesh_file_header");
    test::write_all(dir / "coloured.ply", kColouredPly);
    test::write_all(dir / "face_coloured.ply",
                    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                    "element face 1\nproperty list uchar int vertex_indices\nproperty uchar red\n"
                    "property uchar green\nproperty uchar blue\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2 1 2 3\n");
    // The same bytes as coloured.ply under another extension, so the differing answer below
    // depends on the name alone.
    test::write_all(dir / "coloured.txt", kColouredPly);
    // Sixty characters end inside the line of the second coordinate: the first four lines take 55.
    // The colours, the face element and end_header are all gone.
    test::write_all(dir / "cut.ply", kColouredPly.substr(0, 60));
    EXPECT_TRUE(io::ply_vertex_has_colors(dir / "coloured.ply"));
    // Here red, green and blue follow the face element, so finding the property names somewhere in
    // the header is not enough; they must sit under the vertex element.
    EXPECT_FALSE(io::ply_vertex_has_colors(dir / "face_coloured.ply"));
    EXPECT_FALSE(io::ply_vertex_has_colors(dir / "coloured.txt"));
    EXPECT_FALSE(io::ply_vertex_has_colors(dir / "cut.ply"));
    EXPECT_EQ(io::ply_face_count(dir / "coloured.ply"), std::optional<std::uint64_t>(2));
    // An incomplete header gives no count at all, which callers can tell apart from a count of
    // zero.
    EXPECT_EQ(io::ply_face_count(dir / "cut.ply"), std::nullopt);

    test::write_all(dir / "text.stl", kStl);
    // 84 bytes of head plus two records of 50 make 184, so the announced count agrees with the
    // file size checked below.
    test::write_all(dir / "binary.stl", binary_stl_head(2) + std::string(100, '\0'));
    // Too short to hold even the 84-byte head. Like the missing file, it gives an empty result,
    // not an exception.
    test::write_all(dir / "short.stl", "abc");
    const auto text = io::read_stl_head(dir / "text.stl");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->text);
    const auto binary = io::read_stl_head(dir / "binary.stl");
    ASSERT_TRUE(binary);
    EXPECT_FALSE(binary->text);
    EXPECT_EQ(binary->announced, std::optional<std::uint32_t>(2));
    EXPECT_EQ(binary->size, 184u);
    EXPECT_FALSE(io::read_stl_head(dir / "short.stl"));
    EXPECT_FALSE(io::read_stl_head(dir / "missing.stl"));
}
